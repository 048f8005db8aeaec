#include "api/unavailable.hpp"

namespace api {

web::Response unavailable_answer(const tessera::rekordbox::RekordboxUnavailable& error) {
  return web::Response::error(503, error.what());
}

std::optional<web::Response> unavailable_handler(web::Request&, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
    return unavailable_answer(e);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace api
