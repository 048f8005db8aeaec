// The truth of a decoded JSON value as the requests and stored records mean it: null,
// false, 0, 0.0, "", [] and {} are false, every other value true.
// Callers: the routes and stores that read confirmation flags and optional members.
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace base::jsontext {

bool truthy(const nlohmann::json& value);
bool truthy(const nlohmann::ordered_json& value);

}  // namespace base::jsontext
