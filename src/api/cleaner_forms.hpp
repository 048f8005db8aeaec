// The JSON forms of the tag cleaner's answers under /api/cleaner (a scanned file's row
// with its proposed changes, the outcome of one correction, an advice, an identification,
// a lookup), and the reading of what the page sends (a correction, the values of a body).
// Answers sort their keys when they are written; the forms keep the members in the order
// the page documents.
// Called by the cleaner's route group (cleaner_api.cpp). Thread-safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/tag_cleaner.hpp"
#include "tessera/tags/tagfiles.hpp"

namespace api::cleaner_api {

// {"field", "label", "old", "new", "notes"}.
nlohmann::ordered_json change_form(const tessera::tagfiles::ChangeDetail& detail);
// {"path", "name", "folder", "artist", "title", "fields", "new_artist", "new_title",
// "new_name", "new_fields", "details", "changed", "error", "doubtful"}; the fields as
// objects in their own order.
nlohmann::ordered_json scan_row_form(const tessera::tagfiles::ScanRow& row);
// The scan_row_form of each row, in order.
nlohmann::ordered_json scan_rows_form(const std::vector<tessera::tagfiles::ScanRow>& rows);
// {"path", "new_path", "status", "message"}.
nlohmann::ordered_json result_row_form(const tessera::tagfiles::ResultRow& row);

// A request value as text: texts as they are, null (or a missing member) as empty,
// anything else in its JSON form.
std::string as_text(const nlohmann::json& value);
// A body member's text when it is present and not false-like (null, false, zero, an
// empty text, list or object); the empty text otherwise.
std::string given(const nlohmann::json& body, const char* name);
// A JSON object as a map of texts (keys and values as as_text gives them); anything else
// gives an empty map.
std::map<std::string, std::string> text_fields(const nlohmann::json& value);

// A correction read leniently from the page's item: missing keys are empty, other values
// than texts are taken in their text form (null, false and zero as ""), an "extra" that is
// not an object counts as empty and only its EXTRA_FIELDS members are kept (null as "",
// other values than texts as their JSON text). Never throws.
tessera::tagfiles::ChangeItem change_item_of(const nlohmann::json& item);
// The items of an application's body: its "items", each an object, read as corrections
// with their "path" and "playlist_id" as texts; at most tagfiles::MAX_FILES of them.
// Nothing when "items" is missing, not a list or holds anything but objects.
std::optional<std::vector<services::FilingItem>> filing_items_of(const nlohmann::json& body);

// An advice's request: "path" as text, the names as given.
services::AdviceRequest advice_request_of(const nlohmann::json& body);
// The opinion with, after a Mixed In Key step, "mixed_in_key" {"status", "energy", "key"}
// and, once its analysis is done, the file's new "file" row.
nlohmann::ordered_json advice_form(const services::Advice& advice);
// {"found": false}, or {"found": true, "artist", "title", "engine", "confirmed", "note",
// "doubtful"}.
nlohmann::ordered_json identified_form(const std::optional<services::Identified>& identified);
// {"found": false, "details": []}, or {"found": true, "source" (the release's, else the
// year's), "url", "details": each suggestion {"field", "label", "old", "new", "notes",
// "optional"}}.
nlohmann::ordered_json lookup_form(const std::optional<services::LookupFound>& found);

}  // namespace api::cleaner_api
