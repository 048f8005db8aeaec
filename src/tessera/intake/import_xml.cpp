/*
 * Writes the ledger's tracks as an XML document that rekordbox can import. Tracks it could not
 * open are dropped first; the others are numbered and written into the collection, and those
 * numbers are gathered by folder and playlist on the way. The playlist nodes are then written from
 * the groups and refer to the tracks by number alone. Texts that vary pass through
 * attribute_value, which filters, escapes and quotes them. The document is built whole in memory
 * before it replaces the file on disk.
 */
#include "tessera/intake/import_xml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

#include "base/fsutil.hpp"
#include "base/rounding.hpp"

namespace tessera::intake {

namespace fs = std::filesystem;

namespace {

// Drops what XML 1.0 forbids: C0 controls other than tab, line feed and carriage return,
// and the non-characters U+FFFE and U+FFFF.
std::string xml_allowed(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Testing single bytes is enough, because every byte of a multi-byte UTF-8 character is 0x80
    // or higher.
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') continue;
    // In UTF-8, U+FFFE is EF BF BE and U+FFFF is EF BF BF. The index moves on by two here and the
    // loop's own step passes the third byte.
    if (byte == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
      i += 2;
      continue;
    }
    kept.push_back(text[i]);
  }
  return kept;
}

// Returns the value with its quotes included, so callers must not add their own. Tabs and line
// ends become character references because an XML parser turns literal ones in an attribute into
// spaces.
std::string attribute_value(std::string_view raw) {
  std::string text;
  for (const char c : xml_allowed(raw)) {
    switch (c) {
      case '&': text += "&amp;"; break;
      case '>': text += "&gt;"; break;
      case '<': text += "&lt;"; break;
      case '\n': text += "&#10;"; break;
      case '\r': text += "&#13;"; break;
      case '\t': text += "&#9;"; break;
      default: text.push_back(c);
    }
  }
  // Double quotes are the default. A text holding only double quotes is wrapped in single ones and
  // needs no escape; a text holding both kinds is wrapped in double quotes, with its own written
  // as &quot;.
  const bool has_double = text.find('"') != std::string::npos;
  const bool has_single = text.find('\'') != std::string::npos;
  if (!has_double) return "\"" + text + "\"";
  if (!has_single) return "'" + text + "'";
  std::string escaped;
  for (const char c : text) {
    if (c == '"') {
      escaped += "&quot;";
    } else {
      escaped.push_back(c);
    }
  }
  return "\"" + escaped + "\"";
}

// Judges by the extension alone, without opening the file: "Set.AIF" gives "AIFF File". An
// extension not listed, or none, gives "Audio File".
std::string kind_of(std::string_view path) {
  const std::string name = fs::path(path).filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return "Audio File";
  std::string extension = name.substr(dot);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension == ".mp3") return "MP3 File";
  if (extension == ".aiff" || extension == ".aif") return "AIFF File";
  if (extension == ".wav") return "WAV File";
  if (extension == ".flac") return "FLAC File";
  if (extension == ".m4a") return "M4A File";
  return "Audio File";
}

// Rounded half to even before formatting, so the format only prints the two decimals.
std::string average_bpm(double bpm) { return fmt::format("{:.2f}", base::round_half_even(bpm, 2)); }

}  // namespace

std::string location_of(std::string_view path, const rekordbox::Installation& installation) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // rekordbox for Windows takes a path without a drive letter on its current drive.
  const std::string stored = installation.drives.empty() ? std::string(path) : rekordbox::stored_path(path, installation);
  const bool drive = rekordbox::drive_path(stored);
  // A drive path has no leading slash, so the prefix supplies it; otherwise the path brings its
  // own.
  std::string encoded = drive ? "file://localhost/" : "file://localhost";
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const char c = stored[i];
    const auto byte = static_cast<unsigned char>(c);
    // The ranges are spelled out so that the result does not depend on the locale. The colon is
    // kept only as the second character of a drive path; elsewhere it is written %3A.
    const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '_' || byte == '.' || byte == '-' || byte == '~' || byte == '/' || (drive && i == 1);
    if (keep) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      // The high four bits give the first hex digit and the low four the second: 0xC3 gives "C",
      // then "3".
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0F]);
    }
  }
  return encoded;
}

// The error_code overload keeps a missing file from throwing, so one moved track does not stop the
// whole document.
std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::string rekordbox_xml(const std::vector<ImportTrack>& all, const rekordbox::Installation& installation) {
  // A location rekordbox under Wine cannot open would import a track it never finds.
  std::vector<ImportTrack> tracks;
  // Filtering comes before any counting or numbering, so Entries, the TrackIDs and the playlist
  // keys all agree on the tracks that are kept.
  std::copy_if(all.begin(), all.end(), std::back_inserter(tracks),
               [&installation](const ImportTrack& track) { return rekordbox::program_opens(track.path, installation); });
  std::string xml;
  xml += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<DJ_PLAYLISTS Version=\"1.0.0\">\n";
  xml += "  <PRODUCT Name=\"Mira Bel\" Version=\"1.0\" Company=\"Tindercastle\"/>\n";
  xml += fmt::format("  <COLLECTION Entries=\"{}\">\n", tracks.size());
  // (folder, playlist) -> track numbers; std::string compares bytes, the code-point order
  // of UTF-8, and the empty folder sorts first.
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> groups;
  // Numbers start at 1 and hold only within this document; a later document may give the same
  // track another number.
  std::size_t number = 0;
  for (const auto& track : tracks) {
    ++number;
    // A vector and not a map, so that the attributes are written in the order listed.
    const std::vector<std::pair<const char*, std::string>> attributes = {
        {"TrackID", std::to_string(number)},
        {"Name", track.title},
        {"Artist", track.artist},
        {"Album", ""},
        {"Genre", track.genre},
        {"Kind", kind_of(track.path)},
        {"Size", std::to_string(size_of(track.path))},
        {"TotalTime", track.seconds},
        {"Year", track.year},
        {"AverageBpm", average_bpm(track.bpm)},
        {"DateAdded", track.when.substr(0, 10)},
        {"BitRate", track.bitrate},
        {"SampleRate", track.sample_rate},
        {"Comments", track.comment},
        {"PlayCount", "0"},
        {"Rating", "0"},
        {"Location", location_of(track.path, installation)},
        {"Tonality", track.key},
        {"Label", track.label},
    };
    xml += "    <TRACK";
    // No quotes in the format, since attribute_value brings them.
    for (const auto& [name, value] : attributes) xml += fmt::format(" {}={}", name, attribute_value(value));
    xml += "/>\n";
    // The number must be the TrackID written just above, as the playlist entries below find their
    // track by it. Tracks keep their ledger order within a group.
    groups[{track.folder, track.playlist}].push_back(number);
  }
  xml += "  </COLLECTION>\n";
  xml += "  <PLAYLISTS>\n";
  xml += "    <NODE Type=\"0\" Name=\"ROOT\" Count=\"1\">\n";
  // Count is the number of playlists, not of tracks. A group exists only once a track has been put
  // in it, so no playlist is written empty.
  xml += fmt::format("      <NODE Name={} Type=\"0\" Count=\"{}\">\n", attribute_value(IMPORT_FOLDER_NAME), groups.size());
  for (const auto& [target, numbers] : groups) {
    const auto& [folder, playlist] = target;
    // Folders do not become nodes of their own: folder "House" with playlist "Deep" gives one
    // playlist named "House / Deep".
    const std::string label = folder.empty() ? playlist : folder + " / " + playlist;
    xml += fmt::format("        <NODE Name={} Type=\"1\" KeyType=\"0\" Entries=\"{}\">\n", attribute_value(label),
                       numbers.size());
    for (const std::size_t key : numbers) xml += fmt::format("          <TRACK Key=\"{}\"/>\n", key);
    xml += "        </NODE>\n";
  }
  xml += "      </NODE>\n";
  xml += "    </NODE>\n";
  xml += "  </PLAYLISTS>\n";
  xml += "</DJ_PLAYLISTS>\n";
  return xml;
}

// The text is complete before the write begins, so a failure while building it leaves the existing
// file as it was.
fs::path write_xml(const std::vector<ImportTrack>& tracks, const fs::path& xml_path,
                   const rekordbox::Installation& installation) {
  base::fsutil::write_atomically(xml_path, rekordbox_xml(tracks, installation));
  return xml_path;
}

}  // namespace tessera::intake
