/*
 * Judges the truth of a decoded JSON value through one template, so the sorted and the
 * insertion-ordered nlohmann types follow the same rules.
 */
#include "base/json_truth.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace base::jsontext {
namespace {

template <class J>
bool truth_of(const J& value) {
  switch (value.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
      return false;
    case J::value_t::boolean:
      return value.template get<bool>();
    case J::value_t::number_integer:
      return value.template get<std::int64_t>() != 0;
    case J::value_t::number_unsigned:
      return value.template get<std::uint64_t>() != 0;
    case J::value_t::number_float:
      // Negative zero equals 0.0 and is false; NaN compares unequal to 0.0 and is true.
      return value.template get<double>() != 0.0;
    case J::value_t::string:
      // nlohmann's empty() is false for every text: a text is judged by its own length.
      return !value.template get_ref<const std::string&>().empty();
    case J::value_t::array:
    case J::value_t::object:
      return !value.empty();
    case J::value_t::binary:
      return !value.template get_ref<const typename J::binary_t&>().empty();
  }
  // The types listed above all return inside the switch, so only a tag outside them gets here, and
  // it counts as true.
  return true;
}

}  // namespace

bool truthy(const nlohmann::json& value) { return truth_of(value); }
bool truthy(const nlohmann::ordered_json& value) { return truth_of(value); }

}  // namespace base::jsontext
