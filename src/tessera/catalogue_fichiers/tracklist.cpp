#include "tessera/catalogue_fichiers/tracklist.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "tessera/quillmarsh/quillmarsh.hpp"

namespace tessera::catalogue_fichiers {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// UTF-8 with every maximal ill-formed subpart replaced by one U+FFFD, as Python's
// "replace" error handler does.
std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = byte_at(s, i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += base::text::to_utf8(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < s.size()) {
      const unsigned char c = byte_at(s, j);
      const unsigned char low = got == 0 ? lo : 0x80;
      const unsigned char high = got == 0 ? hi : 0xBF;
      if (c < low || c > high) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(s.substr(i, j - i));
    } else {
      out += base::text::to_utf8(kReplacement);
    }
    i = j;
  }
  return out;
}

std::string from_utf16_bytes(std::string_view s, bool little_endian) {
  std::u16string units(s.size() / 2, u'\0');
  for (std::size_t k = 0; k < units.size(); ++k) {
    const auto a = byte_at(s, 2 * k);
    const auto b = byte_at(s, 2 * k + 1);
    units[k] = static_cast<char16_t>(little_endian ? a | b << 8 : a << 8 | b);
  }
  std::string out = base::text::from_utf16(units);
  if (s.size() % 2 != 0) out += base::text::to_utf8(kReplacement);
  return out;
}

// The code point at `i` of well-formed UTF-8 and its length in bytes.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const unsigned char b = byte_at(s, i);
  if (b < 0x80) return {b, 1};
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  n = std::min(n, s.size() - i);
  char32_t cp = b & (n == 4 ? 0x07 : n == 3 ? 0x0F : 0x1F);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte_at(s, i + k) & 0x3F);
  return {cp, n};
}

// Calls `line` for every line of `text`, split at the Unicode line boundaries (LF, CR,
// CR LF, VT, FF, 1C to 1E, NEL, U+2028, U+2029); a final line end makes no empty line.
// Views into `text`: nothing is copied, whatever the number of lines.
template <class F>
void for_each_line(std::string_view text, F&& line) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = byte_at(text, i);
    std::size_t end_len = 0;
    if (b == '\n' || b == 0x0B || b == 0x0C || b == 0x1C || b == 0x1D || b == 0x1E) {
      end_len = 1;
    } else if (b == '\r') {
      end_len = (i + 1 < text.size() && text[i + 1] == '\n') ? 2u : 1u;
    } else if (b == 0xC2 && i + 1 < text.size() && byte_at(text, i + 1) == 0x85) {
      end_len = 2;
    } else if (b == 0xE2 && i + 2 < text.size() && byte_at(text, i + 1) == 0x80 &&
               (byte_at(text, i + 2) == 0xA8 || byte_at(text, i + 2) == 0xA9)) {
      end_len = 3;
    }
    if (end_len == 0) {
      ++i;
      continue;
    }
    if (!line(text.substr(start, i - start))) return;
    i += end_len;
    start = i;
  }
  if (start < text.size()) line(text.substr(start));
}

std::string_view first_line(std::string_view text) {
  std::string_view first;
  for_each_line(text, [&](std::string_view l) {
    first = l;
    return false;
  });
  return first;
}

// `s` without Unicode white space at either end; a view, so a huge field costs no copy.
std::string_view trim_view(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto [cp, n] = code_point_at(s, begin);
    if (!base::text::is_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (byte_at(s, start) & 0xC0) == 0x80) --start;
    if (!base::text::is_space(code_point_at(s, start).first)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool starts_with_space_then_lt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [cp, n] = code_point_at(text, i);
    if (!base::text::is_space(cp)) return cp == U'<';
    i += n;
  }
  return false;
}

// The last extension of a file name as os.path.splitext gives it: from the last "."
// that is not among the name's leading dots; empty when none.
std::size_t extension_start(std::string_view name) {
  const std::size_t first = name.find_first_not_of('.');
  if (first == std::string_view::npos) return name.size();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < first) return name.size();
  return dot;
}

// The last path component of `path` ("\" read as "/") without its last extension.
std::string stem_of(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  const auto slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  name.resize(extension_start(name));
  return name;
}

class Reader {
 public:
  TracklistReading reading;

  // The shared step of every format; true when a track was appended.
  bool ajouter(std::string_view artiste, std::string_view titre) {
    const std::string_view title = trim_view(titre);
    if (title.empty()) {
      ++reading.dropped;
      return false;
    }
    if (reading.pistes.size() >= MAX_PISTES) throw InputError(std::string(kTooManyTracksMessage));
    auto [base, label] = quillmarsh::separer_titre(std::string(title));
    reading.pistes.push_back(TracklistTrack{base::text::first_code_points(trim_view(artiste), kMaxMember),
                                            base::text::first_code_points(base, kMaxMember),
                                            base::text::first_code_points(label, kMaxMember)});
    return true;
  }

  void read_xml(std::string& buffer) {
    pugi::xml_document doc;
    // No parse_doctype: a document type declaration is skipped whole, so no entity is
    // ever declared, and references other than XML's own stay as written. PCDATA is
    // embedded in its element to keep the tree small.
    constexpr unsigned kFlags =
        pugi::parse_escapes | pugi::parse_wconv_attribute | pugi::parse_eol | pugi::parse_embed_pcdata;
    const auto result = doc.load_buffer_inplace(buffer.data(), buffer.size(), kFlags, pugi::encoding_utf8);
    std::size_t roots = 0;
    for (const auto child : doc.children()) roots += child.type() == pugi::node_element ? 1u : 0u;
    if (!result || roots != 1) throw InputError(std::string(kXmlUnreadableMessage));
    const pugi::xml_node root = doc.document_element();
    const std::string_view name = root.name();
    if (name == "DJ_PLAYLISTS") {
      read_rekordbox(root);
    } else if (name == "NML") {
      for (const auto collection : root.children("COLLECTION")) {
        for (const auto entry : collection.children("ENTRY")) {
          ajouter(entry.attribute("ARTIST").value(), entry.attribute("TITLE").value());
        }
      }
    } else {
      throw InputError(std::string(kXmlRootMessage));
    }
  }

  void read_rekordbox(const pugi::xml_node root) {
    std::unordered_map<std::string_view, std::size_t> by_id;
    std::unordered_map<std::string_view, std::size_t> by_location;
    for (const auto collection : root.children("COLLECTION")) {
      for (const auto track : collection.children("TRACK")) {
        const std::size_t n = reading.pistes.size();
        if (!ajouter(track.attribute("Artist").value(), track.attribute("Name").value())) continue;
        // A track without TrackID cannot be named by a playlist that uses ids.
        if (const auto id = track.attribute("TrackID")) by_id[id.value()] = n;
        const std::string_view location = track.attribute("Location").value();
        if (!location.empty()) by_location[location] = n;
      }
    }
    for (const auto playlists : root.children("PLAYLISTS")) {
      // Document order without recursion: a deeply nested file cannot exhaust the stack.
      pugi::xml_node node = playlists.first_child();
      while (node && node != playlists) {
        if (node.type() == pugi::node_element && std::string_view(node.name()) == "NODE" &&
            std::string_view(node.attribute("Type").value()) == "1") {
          const auto& keys = std::string_view(node.attribute("KeyType").value()) == "1" ? by_location : by_id;
          ReadPlaylist playlist{node.attribute("Name").value(), {}};
          for (const auto entry : node.children("TRACK")) {
            const auto key = entry.attribute("Key");
            if (!key) continue;
            if (const auto found = keys.find(key.value()); found != keys.end()) {
              playlist.indices.push_back(found->second);
            }
          }
          reading.playlists.push_back(std::move(playlist));
        }
        if (node.first_child()) {
          node = node.first_child();
          continue;
        }
        while (node && node != playlists && !node.next_sibling()) node = node.parent();
        if (node && node != playlists) node = node.next_sibling();
      }
    }
  }

  // CSV: true when a separator gave both columns (the text reading then does not run).
  bool read_csv(std::string_view text, std::string_view header) {
    for (const char sep : {'\t', ';', ','}) {
      std::optional<std::size_t> artist_col, title_col;
      parse_csv(header, sep, [&](std::size_t index, std::string&& field) {
        const std::string_view name = trim_view(field);
        // No header name is longer than this, even before folding shrinks it.
        if (name.size() > 64) return;
        const std::string folded = base::text::casefold(name);
        if (!artist_col && (folded == "artist" || folded == "artist name" || folded == "artists" ||
                            folded == "artiste" || folded == "artistes")) {
          artist_col = index;
        }
        if (!title_col && (folded == "track" || folded == "name" || folded == "track title" ||
                           folded == "nom du morceau" || folded == "titre" || folded == "title")) {
          title_col = index;
        }
      }, [](std::size_t) { return false; });
      if (!artist_col || !title_col) continue;
      const std::size_t needed = std::max(*artist_col, *title_col);
      bool first = true;
      std::string artist, title;
      parse_csv(text, sep, [&](std::size_t index, std::string&& field) {
        if (index == *artist_col) artist = std::move(field);
        if (index == *title_col) title = std::move(field);
      }, [&](std::size_t count) {
        if (!first && count > needed) ajouter(artist, title);
        first = false;
        artist.clear();
        title.clear();
        return true;
      });
      return true;
    }
    return false;
  }

  void read_text(std::string_view text, std::string_view header, std::string_view extension) {
    static const base::Regex kNumber(R"(^(?:\d{1,4}[.)]\s+|\[?\d{1,2}:\d{2}(?::\d{2})?\]?\s+))");
    static const base::Regex kSeparator(R"(\s+[-–—]\s+)");
    static const base::Regex kDrive(R"(^[a-zA-Z]:[/\\])");
    const bool m3u = extension == ".m3u" || extension == ".m3u8" || trim_view(header) == "#EXTM3U";
    bool precedent = false;
    for_each_line(text, [&](std::string_view raw_line) {
      const std::string_view line = trim_view(raw_line);
      if (line.empty()) return true;
      std::string value;
      if (m3u && line.starts_with("#EXTINF:")) {
        const auto comma = line.find(',');
        value = comma == std::string_view::npos ? std::string() : std::string(line.substr(comma + 1));
        precedent = true;
      } else if (line.starts_with("#")) {
        return true;
      } else if (m3u) {
        if (precedent) {
          precedent = false;
          return true;
        }
        value = stem_of(percent_decode(line));
      } else {
        value = std::string(line);
      }
      if (base::text::casefold(base::text::first_code_points(value, 8)).starts_with("file://")) {
        value = percent_decode(url_path(value));
      }
      if (value.starts_with("/") || value.starts_with("~/") || value.starts_with("\\") || kDrive.contains(value)) {
        value = stem_of(value);
      }
      if (const auto number = kNumber.search(value)) value.erase(0, number->end());
      if (const auto sep = kSeparator.search(value)) {
        ajouter(std::string_view(value).substr(0, sep->begin()), std::string_view(value).substr(sep->end()));
      } else {
        ++reading.dropped;
      }
      return true;
    });
  }

 private:
  // The path of a URL: after "scheme://host", up to a query or fragment.
  static std::string url_path(std::string_view url) {
    auto rest = url.substr(std::min(url.size(), url.find("//") == std::string_view::npos ? url.size()
                                                                                           : url.find("//") + 2));
    const auto host_end = rest.find_first_of("/?#");
    rest = host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end);
    return std::string(rest.substr(0, rest.find_first_of("?#")));
  }

  // Spreadsheet records: fields split at `sep`, records at CR, LF or CR LF outside
  // quotes; a field may be quoted (separators and line ends plain inside, "" for ").
  // `on_field(index, text)` for each field, `on_record(count)` at each record's end;
  // on_record returning false stops. Only what the callbacks keep is stored.
  template <class Field, class Record>
  static void parse_csv(std::string_view text, char sep, Field&& on_field, Record&& on_record) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
      std::size_t index = 0;
      bool record_end = false;
      // A blank line is a record without fields.
      if (text[i] == '\r' || text[i] == '\n') {
        i += (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2u : 1u;
        if (!on_record(0)) return;
        continue;
      }
      while (!record_end) {
        std::string field;
        bool quoted = i < n && text[i] == '"';
        if (quoted) ++i;
        while (i < n) {
          const char c = text[i];
          if (quoted) {
            if (c == '"') {
              if (i + 1 < n && text[i + 1] == '"') {
                field.push_back('"');
                i += 2;
              } else {
                quoted = false;
                ++i;
              }
            } else {
              field.push_back(c);
              ++i;
            }
            continue;
          }
          std::size_t stop = i;
          while (stop < n && text[stop] != sep && text[stop] != '\r' && text[stop] != '\n' && text[stop] != '"') ++stop;
          if (stop == i) {
            if (c != '"') break;
            ++stop;  // a quote inside an unquoted field is a plain character
          }
          field.append(text.substr(i, stop - i));
          i = stop;
        }
        on_field(index++, std::move(field));
        if (i >= n) {
          record_end = true;
        } else if (text[i] == sep) {
          ++i;
        } else {
          i += (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2u : 1u;
          record_end = true;
        }
      }
      if (!on_record(index)) return;
    }
  }
};

}  // namespace

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(s[i]);
    }
  }
  return base::text::is_valid_utf8(bytes) ? bytes : repair_utf8(bytes);
}

std::string decoder(std::string raw) {
  const std::string_view view(raw);
  if (view.starts_with("\xFF\xFE")) return from_utf16_bytes(view.substr(2), true);
  if (view.starts_with("\xFE\xFF")) return from_utf16_bytes(view.substr(2), false);
  if (view.starts_with("\xEF\xBB\xBF")) raw.erase(0, 3);
  if (base::text::is_valid_utf8(raw)) return raw;
  return repair_utf8(raw);
}

TracklistReading lire_tracklist(std::string raw, std::string_view nom) {
  if (raw.size() > MAX_OCTETS) throw InputError(std::string(kFileTooLargeMessage));
  std::string text = decoder(std::move(raw));
  std::string_view name = nom;
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);
  const std::string extension = base::text::lower(name.substr(extension_start(name)));

  Reader reader;
  if (extension == ".xml" || extension == ".nml" || starts_with_space_then_lt(text)) {
    reader.read_xml(text);
  } else {
    const std::string_view header = first_line(text);
    if (!reader.read_csv(text, header)) reader.read_text(text, header, extension);
  }
  if (reader.reading.pistes.empty()) throw InputError(std::string(kNothingReadableMessage));
  return std::move(reader.reading);
}

}  // namespace tessera::catalogue_fichiers
