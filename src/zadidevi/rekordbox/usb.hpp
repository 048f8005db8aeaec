// rekordbox USB sticks: the reader that turns a stick's device database and analysis files
// into a toolkit Library, the writer that puts a Library on a stick (audio under
// "Contents", three analysis files per track, export.pdb and exportExt.pdb, and
// exportLibrary.db when asked), and the copy routine that places one audio file on a drive.
// Reached through the table of formats (register_rekordbox_formats); tests call them here.
// Thread-safety: every call runs on the caller's thread and holds no state between calls.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "zadidevi/formats.hpp"
#include "zadidevi/model.hpp"
#include "zadidevi/rekordbox/waveform.hpp"

namespace zadidevi::rekordbox::usb {

// The setting without which no OneLibrary database is written, whatever the options ask:
// its cipher settings are not rekordbox's, and no player has been seen to read it.
inline constexpr std::string_view kOneLibrarySetting = "QUILLMARSH_ONELIBRARY";

// Whether the setting is "on" (any case, blanks around ignored). Reads the environment,
// which the settings files fill at start.
bool onelibrary_allowed();

// Warnings of the writer, as its callers show them.
inline constexpr std::string_view kOneLibraryWritten =
    "Wrote a OneLibrary database (exportLibrary.db) too. This is experimental: test it on your player before "
    "relying on it.";
inline constexpr std::string_view kOneLibraryFailed = "OneLibrary not written: ";

// The stick's Library. The root is find_stick_root(path); export.pdb is read, else
// exportLibrary.db. Track ids are "rbusb:" and the database id; locations are the root's
// path followed by the track's stick path. Grids and cues come from the track's .DAT and
// .EXT files; tracks without a readable .DAT are counted in a warning. Sends "Reading
// tracks i/n" at every 500th track. Playlists whose parents loop are left out. Throws
// NotFound when no stick root is found, NestingTooDeep when folders nest more than
// base::nesting::kMaxDepth levels, and the device-database readers' errors.
Library read_rekordbox_usb(const std::filesystem::path& path, const Progress& progress);

// Copies `file` below `drive` as "Contents/<artist>/<album>/<file name>" (names made safe
// for FAT and cut to 120 bytes, "Unknown Artist" and "Unknown Album" when missing) and answers its
// drive-relative path (leading "/") and whether it copied: a file of the same size there
// is reused. The copy goes to a ".part" file first, renamed when whole. Throws
// std::filesystem::filesystem_error.
std::pair<std::string, bool> copy_to_stick(const std::filesystem::path& file, const Track& track,
                                           const std::filesystem::path& drive);

// What the writer reaches outside the process; tests replace them.
struct World {
  // Today's date as YYYY-MM-DD (UTC), written into the databases.
  std::function<std::string()> today;
  // Converts `in` to an MP3 file at `out`; throws on failure. Empty: no conversion possible.
  std::function<void(const std::filesystem::path& in, const std::filesystem::path& out)> to_mp3;
  // Measures a track's waveforms, or gives the reason it could not.
  std::function<std::variant<waveform::Waveforms, std::string>(const std::string& path)> measure;
};
// The real clock, ffmpeg when it is found, and waveform::measure_track.
World real_world();

// Writes `library` as a complete rekordbox export into `folder`. Earlier databases of
// the stick are set aside (renamed with ".old") before anything is written, so none is
// left stale. A track whose audio is not found, or that the players cannot play and that
// cannot be converted, is left out and named in a warning. Each track gets .DAT, .EXT and
// .2EX files: the stick's own are reused when their recorded path is the track's, else the
// waveforms are measured, `workers` tracks at once (0: one per core), on threads of this
// call (flat placeholders when they cannot be, or when `waveforms` is off). Tracks and
// playlists are numbered from 1; a track read from master.db keeps its content id and its
// library's id in master_content_id and master_db_id, and exportExt.pdb names that
// library. sample_depth is the file's bits per sample (16 for lossy formats).
// exportLibrary.db is written with OneLibraryMode::ON and onelibrary_allowed() only; when
// that write fails, a warning carries the reason and no file is left. Throws on any other
// failure (file system, device database).
UsbWriteResult write_rekordbox_usb(const Library& library, const std::filesystem::path& folder,
                                   const UsbWriteOptions& options, const Resolver& resolve,
                                   const Progress& progress, const World& world = real_world());

}  // namespace zadidevi::rekordbox::usb
