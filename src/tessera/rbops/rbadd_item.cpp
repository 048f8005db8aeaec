// An item of the track addition read from a JSON record: the edit route's request and the
// intake ledger's entries hold the same members.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/jsontext.hpp"
#include "base/text.hpp"
#include "tessera/rbops/rbadd.hpp"

namespace tessera::rbadd {

namespace {

using nlohmann::ordered_json;

// A text member: missing or null gives "", another kind its JSON text.
std::string item_text(const ordered_json& item, const char* key) {
  const auto it = item.find(key);
  if (it == item.end() || it->is_null()) return {};
  return base::jsontext::text_or_json(*it);
}

// A decimal number: missing, null and "" give none.
Reading<double> item_decimal(const ordered_json& item, const char* key) {
  const auto it = item.find(key);
  if (it == item.end() || it->is_null()) return {};
  if (it->is_number()) return {it->get<double>()};
  if (!it->is_string()) return {std::nullopt, false};
  const std::string s = base::text::strip(it->get<std::string>());
  if (s.empty()) return {};
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return {std::nullopt, false};
  return {value};
}

// A whole number: a number drops its fraction, a text must spell a whole number; missing,
// null, "" and 0 give none.
Reading<std::int64_t> item_whole(const ordered_json& item, const char* key) {
  const auto it = item.find(key);
  if (it == item.end() || it->is_null()) return {};
  std::int64_t n = 0;
  if (it->is_number_integer()) {
    n = it->get<std::int64_t>();
  } else if (it->is_number()) {
    const double d = it->get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e15) return {std::nullopt, false};
    n = static_cast<std::int64_t>(std::trunc(d));
  } else if (it->is_string()) {
    const std::string s = base::text::strip(it->get<std::string>());
    if (s.empty()) return {};
    const auto parsed = base::text::parse_int(s);
    if (!parsed) return {std::nullopt, false};
    n = *parsed;
  } else {
    return {std::nullopt, false};
  }
  if (n == 0) return {};
  return {n};
}

}  // namespace

AddItem item_of(const ordered_json& item) {
  AddItem out;
  if (!item.is_object()) return out;
  out.path = base::jsontext::text_member(item, "path");
  out.playlist_id = base::jsontext::text_member(item, "playlist_id");
  out.title = item_text(item, "title");
  out.artist = item_text(item, "artist");
  out.genre = item_text(item, "genre");
  out.key = item_text(item, "key");
  out.comment = item_text(item, "comment");
  out.bpm = item_decimal(item, "bpm");
  out.seconds = item_whole(item, "seconds");
  out.bitrate = item_whole(item, "bitrate");
  out.bit_depth = item_whole(item, "bit_depth");
  out.sample_rate = item_whole(item, "sample_rate");
  out.year = item_whole(item, "year");
  return out;
}

}  // namespace tessera::rbadd
