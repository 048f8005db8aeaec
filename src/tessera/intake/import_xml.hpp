// The rekordbox import file of the intake: a DJ_PLAYLISTS document that lists every ledger
// entry as a collection track and groups them, under one import folder, into one playlist
// per target. Rewritten by the intake routes after every change of the ledger (the
// ledger gives its entries as ImportTracks).
// Thread-safety: pure functions and a whole-file replacement; no state, no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/rekordbox/installation.hpp"

namespace tessera::intake {

// A ledger entry as a track of the import file: each value in the text the file gives it.
struct ImportTrack {
  std::string path;
  std::string title;
  std::string artist;
  std::string genre;
  std::string seconds = "0";  // TotalTime
  std::string year = "0";
  double bpm = 0.0;           // AverageBpm, written with two decimals
  std::string when;           // "YYYY-MM-DD HH:MM": DateAdded is its first ten characters
  std::string bitrate = "0";
  std::string sample_rate = "0";
  std::string comment;
  std::string key;            // Tonality
  std::string label;
  std::string folder;                     // the playlist's folder; "" for none
  std::string playlist = "Sans playlist";  // the playlist's name
};

// The import folder node's name (en dash, "à") and the file's name beside the filed tracks.
inline constexpr std::string_view IMPORT_FOLDER_NAME = "Mira Bel \u2013 \u00e0 importer";
inline constexpr std::string_view XML_NAME = "Mira Bel - a importer.xml";

// "file://localhost" and the path's UTF-8 bytes, all but ASCII letters, digits and
// "_.-~/" written %XX (upper-case hex). For a file of a Wine library (an installation with
// drive letters), the path is first put in the drive-letter form rekordbox for Windows
// reads (rekordbox::stored_path), and written "file://localhost/C:/..." with its colon.
std::string location_of(std::string_view path, const rekordbox::Installation& installation = {});
// The file's size in bytes (links followed); 0 when it cannot be examined.
std::uintmax_t size_of(const std::filesystem::path& path);

// The whole document for `tracks` (in ledger order), each line ended by a line feed, the
// locations as location_of writes them for the library's `installation`; a track whose
// file rekordbox of that installation could not open (rekordbox::program_opens) is left
// out. Characters XML 1.0 does not allow are left out of the values.
std::string rekordbox_xml(const std::vector<ImportTrack>& tracks, const rekordbox::Installation& installation = {});

// Replaces `xml_path` whole (temporary sibling, flush, rename) with rekordbox_xml(tracks,
// installation), creating its folder; returns `xml_path`. Throws std::system_error /
// filesystem_error.
std::filesystem::path write_xml(const std::vector<ImportTrack>& tracks, const std::filesystem::path& xml_path,
                                const rekordbox::Installation& installation = {});

}  // namespace tessera::intake
