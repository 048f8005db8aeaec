// The collection manager's route group "manage" (URL prefix /api/manage): requests turned
// into calls on the collection manager (services/manager.hpp) and its answers in JSON.
// Routes here: POST /reprise-lancement, GET /catalog, GET /tracks, GET /entries/<id>, the
// sync-state audit (GET /sync), the My Tag proposals (POST /mytags/propose), the
// edit routes (POST /playlists, /tracks, /mytags, /collection/remove, /tree, /tree/delete)
// through one write wrapper, and the batch history (GET /batches, GET /batches/<name>,
// POST /batches/<name>/seen, /undo, /resume, /restore) with the undo links of
// lots-annules.json; then the playlist review routes (api/manage_review.hpp), the
// enrichment routes (api/manage_enrichment.hpp) and the stick state (api/manage_usb.hpp).
// Callers: the application mounts the group twelfth.
// Thread-safety: the manager's (see its header).
#pragma once

#include <memory>

#include "http/web.hpp"
#include "services/manager.hpp"

namespace api {

// The group "manage", its routes registered in order on `manager` (the application's; one of
// the group's own when null).
web::RouteGroup managing(std::shared_ptr<services::Manager> manager = nullptr);

}  // namespace api
