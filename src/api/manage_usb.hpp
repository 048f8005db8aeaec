// The stick-state part of the collection manager's route group "manage" (/api/manage):
// GET /usb compares every rekordbox stick that is plugged in with the current collection.
// Callers: `managing` registers the route on its group.
// Thread-safety: each request reads its own sticks; the catalogue is a shared snapshot.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "api/manage_api.hpp"
#include "tessera/usbexport/compare.hpp"

namespace api::manage_api {

// The report of one stick as the page reads it, members in the report's order.
nlohmann::ordered_json stick_report_json(const tessera::usbexport::StickReport& report);

// Registers GET /usb (usb_state) on `group`: the catalogue first (the group answers 503
// when rekordbox's library is missing), then the interrupted publications of the plugged
// sticks completed or removed (complete_publications()), then each stick of
// find_devices() read and compared in turn; a stick that fails is reported alone with
// "Export illisible : ".
void usb_routes(web::RouteGroup& group, const std::shared_ptr<services::Manager>& manager);

}  // namespace api::manage_api
