// The playlist review part of the collection manager's route group "manage": the profile
// card of one playlist with the language model's opinion already given for the library
// as it stands (GET /review/<playlist_id>), and a new opinion asked of the model
// (POST /review/<playlist_id>, reserved in the public edition). The opinions are the
// manager's (services/reviews.hpp).
// Callers: `managing` registers the routes on its group after the batch history.
// Thread-safety: no lock is held while the model is asked, so two requests may ask at
// once and the last to finish stays.
#pragma once

#include <memory>

#include "http/web.hpp"
#include "services/manager.hpp"

namespace api::manage_api {

// Registers GET and POST /review/<playlist_id> on `group`.
void review_routes(web::RouteGroup& group, const std::shared_ptr<services::Manager>& manager);

}  // namespace api::manage_api
