/*
 * Turns loosely shaped JSON answers into texts, integers and sub-objects, so callers need not test
 * each key first. The function absent decides what counts as nothing, and member finds a key
 * without inserting or throwing; object_of and array_of build on both. These lookups return
 * references, either into the caller's JSON or to a function-local static, so the JSON passed in
 * must outlive the result. A present value of the wrong kind makes object_of, array_of and
 * whole_number throw std::invalid_argument.
 */
#include "tessera/online/json_read_internal.hpp"

#include <cmath>
#include <stdexcept>

#include "base/jsontext.hpp"
#include "base/text.hpp"

namespace tessera::online::detail {

bool absent(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return true;
    case nlohmann::json::value_t::boolean:
      return !value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return value.get<double>() == 0.0;
    case nlohmann::json::value_t::string:
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      // nlohmann's empty() is false for a string, even "", so the empty text needs its own test.
      return value.empty() || (value.is_string() && value.get_ref<const std::string&>().empty());
    default:
      return false;
  }
}

const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json null_value;
  if (!object.is_object()) return null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

std::string text_of(const nlohmann::json& value) {
  if (absent(value)) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return "True";
  return base::jsontext::text_or_json(value);
}

const nlohmann::json& object_of(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json empty = nlohmann::json::object();
  const auto& value = member(object, key);
  // Covers false, 0, "" and [] as well as null, so only a present value of another kind, such as
  // "x", reaches the throw.
  if (absent(value)) return empty;
  if (!value.is_object()) throw std::invalid_argument("réponse inattendue : \"" + std::string(key) + "\" n'est pas un objet");
  return value;
}

const nlohmann::json& array_of(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json empty = nlohmann::json::array();
  const auto& value = member(object, key);
  if (absent(value)) return empty;
  if (!value.is_array()) throw std::invalid_argument("réponse inattendue : \"" + std::string(key) + "\" n'est pas une liste");
  return value;
}

std::int64_t whole_number(const nlohmann::json& value, std::string_view what) {
  if (absent(value)) return 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    const double x = value.get<double>();
    // The bound stays below 2^63 (about 9.22e18), past which the cast is undefined. NaN,
    // infinities and larger values fall through to the final throw; -3.7 gives -3.
    if (std::isfinite(x) && std::fabs(x) < 9.0e18) return static_cast<std::int64_t>(std::trunc(x));
  }
  if (value.is_boolean()) return 1;
  if (value.is_string()) {
    if (auto parsed = base::text::parse_int(value.get_ref<const std::string&>())) return *parsed;
  }
  throw std::invalid_argument("valeur entière attendue pour \"" + std::string(what) + "\" : " + value.dump());
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string year_of_date(const nlohmann::json& value) {
  // "2019-05-03" gives "2019", while "May 2019" is cut to "May " and gives "".
  std::string year = base::text::first_code_points(text_of(value), 4);
  return all_digits(year) ? year : std::string();
}

}  // namespace tessera::online::detail
