/*
 * Looks up members of JSON answers and returns them by reference. object_member and list_member
 * fetch the value through member, test it with absent, and only then check its kind, so an empty
 * value of the wrong kind, such as 0 or "" where a list is expected, reads as an empty list and
 * not as an error.
 */
#include "tessera/recognition/answers_internal.hpp"

namespace tessera::recognition::answers {
namespace {

// Static, so that member can hand out a reference that outlives the call.
const nlohmann::json& null_value() {
  static const nlohmann::json value;
  return value;
}
const nlohmann::json& empty_object() {
  static const nlohmann::json value = nlohmann::json::object();
  return value;
}
const nlohmann::json& empty_list() {
  static const nlohmann::json value = nlohmann::json::array();
  return value;
}

}  // namespace

bool absent(const nlohmann::json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) throw AnswerShapeError("réponse illisible : objet attendu");
  auto it = object.find(key);
  // A found member is a reference into object, so it is valid only as long as the parsed answer
  // lives and is not modified.
  return it == object.end() ? null_value() : *it;
}

const nlohmann::json& object_member(const nlohmann::json& object, std::string_view key) {
  const auto& value = member(object, key);
  if (absent(value)) return empty_object();
  if (!value.is_object()) throw AnswerShapeError("réponse illisible : « " + std::string(key) + " » n'est pas un objet");
  return value;
}

const nlohmann::json& list_member(const nlohmann::json& object, std::string_view key) {
  const auto& value = member(object, key);
  if (absent(value)) return empty_list();
  if (!value.is_array()) throw AnswerShapeError("réponse illisible : « " + std::string(key) + " » n'est pas une liste");
  return value;
}

std::string text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

}  // namespace tessera::recognition::answers
