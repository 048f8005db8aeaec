// recettes_api (the recipes' routes): the route group "recettes" (URL prefix
// /api/recettes): the recipe catalogue, the preview of a recipe over a selection and the
// application of the ticked preview rows.
// The rules and the preview memo are tessera::recettes'; the handlers read the request,
// call one operation and answer its result. Bad request values answer 400 and an
// unavailable rekordbox library 503 through the group's error handler; the memo's
// refusals of an application answer 409, and the write's refusals as the manager's write
// routes answer them (api/batch_refusal.hpp).
// Thread-safety: the handlers share one Previews, which locks its own memo.
#pragma once

#include <memory>

#include "http/web.hpp"
#include "tessera/recettes/recettes.hpp"

namespace api {

// The group, its routes registered in order: GET /catalogue, POST /apercu, POST /appliquer.
web::RouteGroup recettes_bp(std::shared_ptr<tessera::recettes::Previews> previews);

}  // namespace api
