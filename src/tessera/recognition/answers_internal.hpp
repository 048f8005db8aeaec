// Strict reading of the recognition services' JSON answers: a member that is absent, null
// or empty counts as absent, and a member read as an object or a list that holds another
// kind of value makes the answer unreadable (AnswerShapeError).
// Used by the Shazam answer mapping and the ACRCloud client of this folder.
// Thread-safety: pure functions.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessera::recognition::answers {

// An answer that does not have the shape the reader needs.
struct AnswerShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// True for a missing value and for null, false, zero, "", [] and {}.
bool absent(const nlohmann::json& value);
// The member `key` of an object (null when missing). Throws AnswerShapeError when `object`
// is not an object.
const nlohmann::json& member(const nlohmann::json& object, std::string_view key);
// The member as an object: an empty object when it is absent; throws AnswerShapeError
// when it is present and not an object.
const nlohmann::json& object_member(const nlohmann::json& object, std::string_view key);
// The member as a list, in the same way.
const nlohmann::json& list_member(const nlohmann::json& object, std::string_view key);
// The text form of a value: a text as it is, a whole number in decimal, another number in
// its shortest form, true/false as "True"/"False", null or missing as "", anything else as
// compact JSON.
std::string text(const nlohmann::json& value);

}  // namespace tessera::recognition::answers
