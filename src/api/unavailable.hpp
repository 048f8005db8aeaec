// The answer of a rekordbox library that cannot be read, the same for every route group:
// 503 with the exception's French text as {"error": text}. A group mounts
// unavailable_handler as its error handler, or answers with unavailable_answer from its own;
// code that builds its answers as a body and a status takes error_answer.
// Callers: the route groups of api/ and app/.
// Thread-safety: pure functions; any thread.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "http/web.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace api {

// ({"error": the text of `error`}, 503).
std::pair<nlohmann::ordered_json, int> error_answer(const tessera::rekordbox::RekordboxUnavailable& error);

// 503 {"error": the text of `error`}: error_answer as an HTTP answer.
web::Response unavailable_answer(const tessera::rekordbox::RekordboxUnavailable& error);

// unavailable_answer for a RekordboxUnavailable; none for any other error, which passes on.
std::optional<web::Response> unavailable_handler(web::Request& request, std::exception_ptr error);

}  // namespace api
