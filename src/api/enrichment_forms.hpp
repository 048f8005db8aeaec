// The JSON forms of the collection manager's enrichment records: a scanned track with its
// proposal rows, as a scan job gives it per track. Answers sort their keys when they are
// written; the forms keep the members in the order the page reads them.
// Called by the enrichment routes (manage_enrichment_routes.cpp). Thread-safety: pure
// functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "tessera/enrichment/scan.hpp"

namespace api::manage_api {

using Json = nlohmann::ordered_json;

// {"field", "label", "current", "value", "shown", "source"}, then "confidence" and
// "checked" when the row has them; values as texts or whole numbers.
Json proposal_form(const tessera::enrichment::Proposal& row);
// {"id", "found": false, "why"} or {"id", "found": true, "note", "proposals"}.
Json scan_form(const tessera::enrichment::ScanResult& result);

}  // namespace api::manage_api
