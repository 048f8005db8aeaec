// The exact text forms of JSON that the system writes. HTTP answers use one fixed form
// (sorted keys, compact, non-ASCII escaped, final line end); stored files and event
// streams use the member order and separators their format gives. Numbers follow the
// shortest round-trip form with a decimal point on every float ("1.0", "1e+16").
// Also the one bounded reading of JSON text: every request body and every JSON file the
// system reads goes through `parse`, which refuses nesting deeper than kMaxDepth before a
// tree is built (copying, comparing or writing a value is recursive: a body of a few
// hundred kilobytes nested 75,000 levels deep would overflow the stack).
// Thread-safety: pure functions.
#pragma once

#include <cstddef>

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/nesting.hpp"
#include "base/text.hpp"

namespace base::jsontext {

struct Style {
  std::string item_separator = ", ";  // between members and between elements
  std::string key_separator = ": ";   // between a member's name and its value
  bool ensure_ascii = true;           // write characters outside ASCII as \u escapes
  bool sort_keys = false;             // members by code point order of their names
  int indent = -1;                    // >= 0: one member or element a line, this many blanks a level
  bool final_newline = false;
};

// Compact, sorted, ASCII, with a line end: the form of every HTTP JSON answer.
Style http_answer();
// ", " and ": ", members in their own order, non-ASCII written as itself: the form of
// stored records and of server-sent events.
Style stored_utf8();
// As stored_utf8 but with non-ASCII escaped.
Style stored_ascii();

// Writes `value` in the given style, exactly as Python's json.dumps writes the same value
// with these separators, ensure_ascii, sort_keys and indent (the item separator is kept
// whole at line ends, blank included). Texts holding invalid UTF-8 are written with U+FFFD
// in place of each bad byte. NaN and infinities are written NaN, Infinity, -Infinity.
// With ensure_ascii, DEL (0x7f) is escaped too, as Python does. nlohmann::json has no
// member order of its own: its members come sorted whatever sort_keys says.
// Throws std::invalid_argument for binary and discarded values.
std::string dump(const nlohmann::ordered_json& value, const Style& style);
std::string dump(const nlohmann::json& value, const Style& style);

// The shortest text that reads back as `x`, in the notation Python's repr uses:
// fixed notation for exponents -4 to 15, else d.ddde+XX; always a "." or an exponent.
// Non-finite values give Python's "nan", "inf", "-inf" (dump writes NaN, Infinity).
std::string float_repr(double x);

// The deepest nesting of arrays and objects a JSON text the system reads may have: the
// bound every reader of outside input shares.
inline constexpr std::size_t kMaxDepth = base::nesting::kMaxDepth;

// True when no array or object of `text` opens more than `max_depth` levels deep.
// Brackets inside strings do not count; the rest of the syntax is not checked. One pass,
// no allocation.
bool nesting_within(std::string_view text, std::size_t max_depth = kMaxDepth);

// Thrown by `parse` for a text nested deeper than kMaxDepth: a json parse_error (id 101),
// so readers that already treat malformed JSON treat it the same way.
[[noreturn]] void throw_too_deep();

// nlohmann's Json::parse of `text` (json or ordered_json), behind the nesting bound.
// With `allow_exceptions`, throws nlohmann::json::parse_error for a malformed or too
// deep text; without, gives a discarded value for both.
template <class Json>
Json parse(std::string_view text, bool allow_exceptions = true) {
  if (!nesting_within(text)) {
    if (!allow_exceptions) return Json(Json::value_t::discarded);
    throw_too_deep();
  }
  return Json::parse(text, nullptr, allow_exceptions);
}

// A document the system stored and reads back: the object `text` holds, or none when the
// text is not UTF-8, malformed, too deep or not an object. Never throws for the text.
template <class Json>
std::optional<Json> parse_object(std::string_view text) {
  if (!base::text::is_valid_utf8(text)) return std::nullopt;
  Json parsed = parse<Json>(text, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

// The text member `key` of `object` (json or ordered_json), "" when the member is missing
// or not a text, or `object` is not an object.
template <class Json>
std::string text_member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->template get<std::string>() : std::string();
}

// A value that may be a text or any other JSON value, as one text: a text as it is, any
// other value as its compact JSON text (1, 2.5, true, null, [1,2], {"a":1}). The readers
// that share it add their own rules for absent values before calling it.
template <class Json>
std::string text_or_json(const Json& value) {
  return value.is_string() ? value.template get<std::string>() : value.dump();
}

// Whether a Content-Type header names JSON: application/json or application/<anything>+json,
// parameters (charset) ignored, case-insensitive.
bool is_json_content_type(std::string_view content_type);

}  // namespace base::jsontext
