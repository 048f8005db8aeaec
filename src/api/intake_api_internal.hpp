// The helpers the intake route group's two sources share: reading the body, the error
// answers, the library of a route or its 503. Private to src/api/intake_api*.cpp.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "api/intake_api.hpp"
#include "services/intake.hpp"

namespace api::intake_api::detail {

using State = services::IntakeState;

// The body as an object; anything else gives an empty object.
Json body_of(const web::Request& request);
// {"error": message} with `status`.
web::Response error(int status, std::string_view message);
// 503 {"error": the exception's text}.
web::Response unavailable(const tessera::rekordbox::RekordboxUnavailable& exc);
// A value as text: texts as they are, null/absent as "", numbers in their JSON form.
std::string text_of(const Json& object, const char* name);

// `answer(library)` with the library in use, or 503 when rekordbox is unavailable; only
// the library's reading is answered so, what `answer` throws passes on.
template <class Answer>
web::Response with_library(const State& state, Answer&& answer) {
  std::shared_ptr<const Library> library;
  try {
    library = state.library();
  } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
    return unavailable(e);
  }
  return answer(*library);
}

// The route bodies of the filing side (intake_api_filing.cpp).
web::Response stamp_route(State& state, web::Request& request);
web::Response prepare_route(State& state, web::Request& request);
web::Response finalize_route(State& state, web::Request& request);
web::Response add_route(State& state, web::Request& request);
web::Response forget_route(State& state, web::Request& request);
web::Response identify_route(State& state, web::Request& request);
web::Response reveal_route(State& state, web::Request& request);

}  // namespace api::intake_api::detail
