// The JSON forms of the intake's records in the answers of /api/intake (a scan's record,
// its rows and their proposals, what stamping and filing did), and the reading of what
// comes in as JSON: the rows the page sends back, the cloud client's record of a new track.
// Answers sort their keys when they are written; the forms keep the members in the order
// the records are built.
// Called by the intake route group (intake_api*.cpp). Thread-safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "tessera/intake/row.hpp"
#include "tessera/intake/scan.hpp"
#include "tessera/intake/stamp.hpp"

namespace api::intake_api {

using Json = nlohmann::ordered_json;

// A scan's record: {"id", "total", "progress", "results", "done", "cancel", "error",
// "started", "files"}, each file {"path", "name", "order"}.
Json record_form(const tessera::intake::scan::Record& record);
// A row: the members of tessera::intake::Row under their keys, absent ones left out.
Json row_form(const tessera::intake::Row& row);
// {"path", "ok": true, "target", "name", "done"}, or {"path", "ok": false, "why"} and
// "target" after a refused rename.
Json stamped_form(const tessera::intake::Stamped& stamped);
// {"path", "ok": true, "target", "playlist"}, or {"path", "ok": false, "why"}.
Json filed_form(const tessera::intake::Filed& filed);
// {"path", "ok": false, "why"}: a row the routes refuse themselves.
Json refused_form(const std::string& path, std::string_view why);

// A page's row as stamping reads it: "path", "artist", "title", "genre", "label" as texts
// (absent or null: ""), "year" and "energy" as whole numbers (absent, null, false, 0 or
// "": 0; a text read as a decimal number and cut), "energy_source" only beside an
// energy, "comment" only beside an estimated one. Throws nlohmann::json::exception for a
// text member of another kind, std::invalid_argument for a number text that is no number.
tessera::intake::Item stamp_item_of(const Json& row);
// The same as filing reads it: as stamping, with "comment" and "key_source" always,
// "key" unless the key is estimated, "playlist_id" (a number in its JSON text; empty
// values ""), "bpm" as a number, "seconds", "bitrate" and "sample_rate" as whole numbers.
tessera::intake::Item filing_item_of(const Json& row);
// The members of a page's row that its probe track reads: "path", "title", "artist",
// "genre" and "key" as texts, "bpm", "energy" and "year" as numbers (absent, null, false,
// 0 or "": 0). Throws nlohmann::json::exception for a member of another kind.
tessera::intake::Row probe_row_of(const Json& row);

}  // namespace api::intake_api
