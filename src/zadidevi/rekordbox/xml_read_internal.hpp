// What the collection file's reader shares among its sources (xml_read.cpp, xml_tracks.cpp,
// xml_values.cpp); nothing else includes it. Thread-safety: pure functions, and a
// TrackScratch belongs to one thread.
#pragma once

#include <pugixml.hpp>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zadidevi/keys.hpp"
#include "zadidevi/rekordbox/xml.hpp"

namespace zadidevi::rekordbox::xml::detail {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A read number as read_int gives it: truncated, 0 beyond int64 and for no number.
inline std::int64_t whole_of(double v) {
  // 2^63 is the first double beyond int64.
  if (!std::isfinite(v) || std::fabs(v) >= 9223372036854775808.0) return 0;
  return static_cast<std::int64_t>(std::trunc(v));
}

inline std::optional<std::string_view> attr(const pugi::xml_node& node, const char* name) {
  const pugi::xml_attribute a = node.attribute(name);
  if (!a) return std::nullopt;
  return std::string_view(a.value());
}

inline std::string text_or_empty(std::optional<std::string_view> value) {
  return value ? std::string(*value) : std::string();
}

// Texts that parse_key has already read, with its answers, during one read.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using KeyCache = std::unordered_map<std::string, std::optional<Key>, TextHash, std::equal_to<>>;

// What one track's reading uses again for the next: the key texts read and room for the
// TEMPO and POSITION_MARK elements.
struct TrackScratch {
  KeyCache keys;
  std::vector<pugi::xml_node> tempos;
  std::vector<pugi::xml_node> marks;
};

// The track of a TRACK element of the file at `path`; throws as the reader throws for a
// track it cannot read.
Track track_of(const pugi::xml_node& elem, const std::filesystem::path& path, TrackScratch& scratch);

}  // namespace zadidevi::rekordbox::xml::detail
