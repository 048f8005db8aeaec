// The JSON forms of the tag cleaner's records in the answers of /api/cleaner (a scanned
// file's row with its proposed changes, the outcome of one correction), and the reading of
// a correction the page sends. Answers sort their keys when they are written; the forms
// keep the members in the order the page documents.
// Called by the cleaner's routes (cleaner_routes.cpp). Thread-safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "tessera/tags/tagfiles.hpp"

namespace app {

// {"field", "label", "old", "new", "notes"}.
nlohmann::ordered_json change_form(const tessera::tagfiles::ChangeDetail& detail);
// {"path", "name", "folder", "artist", "title", "fields", "new_artist", "new_title",
// "new_name", "new_fields", "details", "changed", "error", "doubtful"}; the fields as
// objects in their own order.
nlohmann::ordered_json scan_row_form(const tessera::tagfiles::ScanRow& row);
// {"path", "new_path", "status", "message"}.
nlohmann::ordered_json result_row_form(const tessera::tagfiles::ResultRow& row);

// A correction read leniently from the page's item: missing keys are empty, other values
// than texts are taken in their text form (null, false and zero as ""), an "extra" that is
// not an object counts as empty and only its EXTRA_FIELDS members are kept (null as "",
// other values than texts as their JSON text). Never throws.
tessera::tagfiles::ChangeItem change_item_of(const nlohmann::json& item);

}  // namespace app
