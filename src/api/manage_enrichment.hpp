// The enrichment part of the collection manager's route group "manage" (/api/manage): the
// background jobs over chosen tracks (online enrichment, scan, energy computation,
// calibration) with their progress, results and cancellation, the one-track tools (sound
// neighbours, Mixed In Key data, mashup partners, set ordering) and the energy routes.
// Routes: POST /enrich, POST /scan, GET /jobs, DELETE /jobs/<job_id>, GET /scan/<job_id>,
// POST /scan/<job_id>/cancel, GET /sound/<track_id>, GET /mik/<track_id>,
// GET /mashups/<track_id>, POST /order, GET /energy, GET /energy/mirabel,
// POST /energy/mirabel/compute, POST /energy/mirabel/propose, POST /energy/calibrate.
// Callers: `managing` registers them on its group; the manager holds their state
// (services/enrichment_state.hpp).
// Thread-safety: the enrichment state's (see its header).
#pragma once

#include <memory>

#include "http/web.hpp"
#include "services/manager.hpp"

namespace api::manage_api {

// Registers the routes above on `group`.
void enrichment_routes(web::RouteGroup& group, const std::shared_ptr<services::Manager>& manager);

}  // namespace api::manage_api
