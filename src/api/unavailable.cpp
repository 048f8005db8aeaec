/*
 * Turns an unreadable library's exception into a 503: the handler rethrows the captured error to
 * learn its type and passes a match through unavailable_answer to error_answer, the one place
 * where body and status are set.
 */
#include "api/unavailable.hpp"

#include <nlohmann/json.hpp>

namespace api {

std::pair<nlohmann::ordered_json, int> error_answer(const tessera::rekordbox::RekordboxUnavailable& error) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = error.what();
  return {body, 503};
}

web::Response unavailable_answer(const tessera::rekordbox::RekordboxUnavailable& error) {
  const auto [body, status] = error_answer(error);
  return web::Response::json(body, status);
}

std::optional<web::Response> unavailable_handler(web::Request&, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
    return unavailable_answer(e);
  } catch (...) {
    // Catching everything keeps a foreign error from escaping the handler itself.
    return std::nullopt;
  }
}

}  // namespace api
