// Lenient reading of the online services' JSON answers: a missing key and a null, false,
// zero, empty text, empty array or empty object value count as absent.
// Used by the sources of this folder only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessera::online::detail {

// True when `value` counts as absent.
bool absent(const nlohmann::json& value);
// The member `key` of `object` (null when `object` is no object or lacks it).
const nlohmann::json& member(const nlohmann::json& object, std::string_view key);
// The text form of a value: a text itself, a number in decimal, true as "True", other
// values as JSON; the empty text when absent.
std::string text_of(const nlohmann::json& value);
inline std::string text_of(const nlohmann::json& object, std::string_view key) { return text_of(member(object, key)); }
// The member as an object or array, an empty one when absent or of another type.
const nlohmann::json& object_of(const nlohmann::json& object, std::string_view key);
const nlohmann::json& array_of(const nlohmann::json& object, std::string_view key);
// A whole number: 0 when absent, a fraction cut towards zero, a decimal text read; throws
// std::invalid_argument naming `what` for anything else.
std::int64_t whole_number(const nlohmann::json& value, std::string_view what);
// The first four characters of the text of a date when they are decimal digits, else "".
std::string year_of_date(const nlohmann::json& value);
// True for a non-empty text of ASCII digits.
bool all_digits(std::string_view s);

}  // namespace tessera::online::detail
