#include "tessera/intake/import_xml.hpp"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/rounding.hpp"

namespace tessera::intake {

namespace fs = std::filesystem;

namespace {

bool is_blank(const Json& value) {
  return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
         (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         (value.is_number() && value.get<double>() == 0.0);
}

// A member in its plain text form; `fallback` when missing (or, with `numeric`, empty).
std::string member_text(const Json& entry, const char* name, const std::string& fallback, bool numeric = false) {
  const auto found = entry.find(name);
  if (found == entry.end() || (numeric && is_blank(*found))) return fallback;
  const Json& value = *found;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return jsontext::float_repr(value.get<double>());
  if (value.is_null()) return "";
  return value.dump();
}

// Drops what XML 1.0 forbids: C0 controls other than tab, line feed and carriage return,
// and the non-characters U+FFFE and U+FFFF.
std::string xml_allowed(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') continue;
    if (byte == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
      i += 2;
      continue;
    }
    kept.push_back(text[i]);
  }
  return kept;
}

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

std::string average_bpm(const Json& entry) {
  const auto found = entry.find("bpm");
  if (found == entry.end() || is_blank(*found) || !found->is_number()) return "0.00";
  return fmt::format("{:.2f}", round_half_even(found->get<double>(), 2));
}

}  // namespace

std::string location_of(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded = "file://localhost";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '_' || byte == '.' || byte == '-' || byte == '~' || byte == '/';
    if (keep) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0F]);
    }
  }
  return encoded;
}

std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::string rekordbox_xml(const std::vector<Json>& entries) {
  std::string xml;
  xml += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<DJ_PLAYLISTS Version=\"1.0.0\">\n";
  xml += "  <PRODUCT Name=\"Mira Bel\" Version=\"1.0\" Company=\"Tindercastle\"/>\n";
  xml += fmt::format("  <COLLECTION Entries=\"{}\">\n", entries.size());
  // (folder, playlist) -> track numbers; std::string compares bytes, the code-point order
  // of UTF-8, and the empty folder sorts first.
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> groups;
  std::size_t number = 0;
  for (const auto& entry : entries) {
    ++number;
    const std::string path = member_text(entry, "path", "");
    const std::string when = member_text(entry, "when", "", true);
    const std::vector<std::pair<const char*, std::string>> attributes = {
        {"TrackID", std::to_string(number)},
        {"Name", member_text(entry, "title", "")},
        {"Artist", member_text(entry, "artist", "")},
        {"Album", ""},
        {"Genre", member_text(entry, "genre", "")},
        {"Kind", kind_of(path)},
        {"Size", std::to_string(size_of(path))},
        {"TotalTime", member_text(entry, "seconds", "0", true)},
        {"Year", member_text(entry, "year", "0", true)},
        {"AverageBpm", average_bpm(entry)},
        {"DateAdded", when.substr(0, 10)},
        {"BitRate", member_text(entry, "bitrate", "0", true)},
        {"SampleRate", member_text(entry, "sample_rate", "0", true)},
        {"Comments", member_text(entry, "comment", "")},
        {"PlayCount", "0"},
        {"Rating", "0"},
        {"Location", location_of(path)},
        {"Tonality", member_text(entry, "key", "")},
        {"Label", member_text(entry, "label", "")},
    };
    xml += "    <TRACK";
    for (const auto& [name, value] : attributes) xml += fmt::format(" {}={}", name, attribute_value(value));
    xml += "/>\n";
    groups[{member_text(entry, "folder", ""), member_text(entry, "playlist", "Sans playlist")}].push_back(number);
  }
  xml += "  </COLLECTION>\n";
  xml += "  <PLAYLISTS>\n";
  xml += "    <NODE Type=\"0\" Name=\"ROOT\" Count=\"1\">\n";
  xml += fmt::format("      <NODE Name={} Type=\"0\" Count=\"{}\">\n", attribute_value(IMPORT_FOLDER_NAME), groups.size());
  for (const auto& [target, numbers] : groups) {
    const auto& [folder, playlist] = target;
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

fs::path write_xml(const std::vector<Json>& entries, const fs::path& xml_path) {
  fsutil::write_atomically(xml_path, rekordbox_xml(entries));
  return xml_path;
}

}  // namespace tessera::intake
