// What the sources of the studio's route group share: the body reader and its name
// member, the answers of files and downloads, and the handlers of each route file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "api/studio_api.hpp"
#include "http/web.hpp"

namespace api::studio_api::detail {

inline constexpr std::string_view kUnreadable = "Sélection illisible.";

// The request body as a JSON object; HttpError 415 for a body sent with a Content-Type that
// is not JSON, as on every JSON route; Invalid(kUnreadable) for any other body and for
// invalid JSON.
nlohmann::ordered_json body_object(const web::Request& req);
// The body's "name" when it is a text; none when it is absent or of another type.
std::optional<std::string> name_member(const nlohmann::ordered_json& body);

// A Content-Disposition value ("inline" or "attachment") naming `filename`: quoted ASCII,
// plus the UTF-8 form of RFC 5987 when the name holds other characters.
std::string disposition(std::string_view kind, const std::string& filename);

// The rule of `rule` over its whole library (playlist emptied).
Rule whole_library(const Rule& rule);

// Route handlers, by route file.
web::Response list_rules(Studio& studio);
web::Response save_rule(Studio& studio, web::Request& req);
web::Response forget_rule(Studio& studio, const std::string& rule_id);
web::Response save_set(Studio& studio, web::Request& req, const std::string& token);
web::Response open_set(Studio& studio, const std::string& saved_id);

web::Response publish(Studio& studio, web::Request& req, const std::string& token);
web::Response after(Studio& studio, const std::string& token, std::size_t position);
web::Response insert(Studio& studio, web::Request& req, const std::string& token);

}  // namespace api::studio_api::detail
