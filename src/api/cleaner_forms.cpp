/*
 * Converts between the page's loosely typed JSON and the tag cleaner's records, in both
 * directions. Reading goes through three text conversions that differ on empty-like values:
 * as_text blanks null alone, given() also blanks false, zero and empty containers, and page_text
 * serves the fields of a correction. Writing builds ordered objects, so members come out in the
 * order of the lines. Nothing here touches a file or keeps state.
 */
#include "api/cleaner_forms.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <string>

#include "base/jsontext.hpp"

namespace api::cleaner_api {
namespace {

namespace tagfiles = tessera::tagfiles;
using nlohmann::json;
using nlohmann::ordered_json;

ordered_json fields_form(const tagfiles::Fields& fields) {
  // A name met twice would keep its first place and take the last value.
  ordered_json out = ordered_json::object();
  for (const auto& [name, value] : fields) out[name] = value;
  return out;
}

// A page value in its text form; absent and empty values are the empty text.
std::string page_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "";
  // Comparing the dumped text handles signed and unsigned integers alike: 0 becomes empty and 1998
  // becomes the text 1998. An empty array is not blanked and comes out as [].
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump() == "0" ? "" : v.dump();
  if (v.is_number_float()) return v.get<double>() == 0.0 ? "" : base::jsontext::float_repr(v.get<double>());
  return v.dump();
}

}  // namespace

ordered_json change_form(const tagfiles::ChangeDetail& detail) {
  ordered_json out;
  out["field"] = detail.field;
  out["label"] = detail.label;
  out["old"] = detail.old_value;
  out["new"] = detail.new_value;
  out["notes"] = detail.notes;
  return out;
}

// Puts the current values beside the proposed ones, which carry the prefix "new_", so the page can
// compare them without another request.
ordered_json scan_row_form(const tagfiles::ScanRow& row) {
  ordered_json out;
  out["path"] = row.path;
  out["name"] = row.name;
  out["folder"] = row.folder;
  out["artist"] = row.artist;
  out["title"] = row.title;
  out["fields"] = fields_form(row.fields);
  out["new_artist"] = row.new_artist;
  out["new_title"] = row.new_title;
  out["new_name"] = row.new_name;
  out["new_fields"] = fields_form(row.new_fields);
  // Set before the loop so that a row without changes still has an empty array; without this line
  // the member would be missing from it.
  out["details"] = ordered_json::array();
  for (const auto& d : row.details) out["details"].push_back(change_form(d));
  out["changed"] = row.changed;
  out["error"] = row.error;
  out["doubtful"] = row.doubtful;
  return out;
}

ordered_json result_row_form(const tagfiles::ResultRow& row) {
  ordered_json out;
  out["path"] = row.path;
  out["new_path"] = row.new_path;
  out["status"] = row.status;
  out["message"] = row.message;
  return out;
}

ordered_json scan_rows_form(const std::vector<tagfiles::ScanRow>& rows) {
  ordered_json out = ordered_json::array();
  for (const auto& row : rows) out.push_back(scan_row_form(row));
  return out;
}

// Null is settled here, before the general conversion, so an absent value handed over as null
// reads as empty text.
std::string as_text(const json& value) { return value.is_null() ? std::string() : base::jsontext::text_or_json(value); }

// Reads an optional member, treating "nothing given" broadly: a missing member, null, false, 0,
// 0.0, [] and {} all give the empty text. A year sent as 0 therefore counts as no year, while true
// is kept and converted.
std::string given(const json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return {};
  if (it->is_boolean() && !it->get<bool>()) return {};
  if (it->is_number() && it->get<double>() == 0.0) return {};
  if ((it->is_string() || it->is_array() || it->is_object()) && it->empty()) return {};
  return as_text(*it);
}

// Anything but an object gives an empty map. A null value keeps its key with an empty text, so it
// stays distinct from a field that was not sent.
std::map<std::string, std::string> text_fields(const json& value) {
  std::map<std::string, std::string> out;
  if (!value.is_object()) return out;
  for (const auto& [key, item] : value.items()) out.insert_or_assign(key, as_text(item));
  return out;
}

tagfiles::ChangeItem change_item_of(const json& item) {
  tagfiles::ChangeItem out;
  // An item of another type gives a blank record rather than an error; filing_items_of has already
  // refused such items.
  if (!item.is_object()) return out;
  auto get = [&](const char* key) { return item.contains(key) ? page_text(item[key]) : std::string(); };
  out.path = get("path");
  out.artist = get("artist");
  out.title = get("title");
  out.folder = get("folder");
  if (item.contains("extra") && item["extra"].is_object()) {
    for (const auto& [key, value] : item["extra"].items()) {
      // Names outside EXTRA_FIELDS are dropped silently, so the page cannot add a tag field that
      // the list does not hold.
      if (std::find(tagfiles::EXTRA_FIELDS.begin(), tagfiles::EXTRA_FIELDS.end(), key) == tagfiles::EXTRA_FIELDS.end())
        continue;
      // A null extra is kept as an empty text: the field is still listed, unlike one the page left
      // out.
      out.extra.emplace_back(key, value.is_null() ? std::string()
                                                  : base::jsontext::text_or_json(value));
    }
  }
  return out;
}

// No value means that the list is missing, is not an array or holds something other than objects.
// An empty array is valid and gives an empty vector.
std::optional<std::vector<services::FilingItem>> filing_items_of(const json& body) {
  const auto items = body.find("items");
  if (items == body.end() || !items->is_array() ||
      !std::all_of(items->begin(), items->end(), [](const json& i) { return i.is_object(); }))
    return std::nullopt;
  // Items past MAX_FILES are left out without an error and get no result row, though the check
  // above has covered them too.
  const std::size_t handled = std::min(items->size(), tagfiles::MAX_FILES);
  std::vector<services::FilingItem> out;
  out.reserve(handled);
  for (auto it = items->begin(); it != items->begin() + static_cast<std::ptrdiff_t>(handled); ++it) {
    const auto playlist = it->find("playlist_id");
    // The path is stored both beside the playlist and inside the change. An item without a
    // playlist carries an empty playlist id.
    out.push_back(services::FilingItem{it->contains("path") ? as_text((*it)["path"]) : std::string(),
                                       playlist != it->end() ? as_text(*playlist) : std::string(),
                                       change_item_of(*it)});
  }
  return out;
}

services::AdviceRequest advice_request_of(const json& body) {
  // The path goes through as_text while the tags go through given(), so a tag sent as 0 or false
  // reaches the advice as empty.
  return services::AdviceRequest{body.contains("path") ? as_text(body["path"]) : std::string(), given(body, "title"),
                                 given(body, "artist"), given(body, "genre"), given(body, "year")};
}

ordered_json advice_form(const services::Advice& advice) {
  // The opinion's own members come first; the two below are added after them, or replace members
  // of the same name.
  ordered_json out = advice.opinion;
  // An empty status leaves the whole member out, so the page has to test for its presence.
  if (!advice.mik_status.empty())
    out["mixed_in_key"] =
        ordered_json{{"status", advice.mik_status}, {"energy", advice.marks.energy}, {"key", advice.marks.key}};
  if (advice.file) out["file"] = scan_row_form(*advice.file);
  return out;
}

ordered_json identified_form(const std::optional<services::Identified>& identified) {
  // Without a result the names are absent, so "found" has to be read before the other members.
  if (!identified) return ordered_json{{"found", false}};
  return ordered_json{{"found", true},
                      {"artist", identified->names.artist},
                      {"title", identified->names.title},
                      {"engine", identified->engine},
                      {"confirmed", identified->confirmed},
                      {"note", identified->names.note},
                      {"doubtful", identified->names.doubtful}};
}

ordered_json lookup_form(const std::optional<services::LookupFound>& found) {
  // Even without a release the answer has an empty list of details, so the page can go through it
  // in both cases.
  if (!found) return ordered_json{{"found", false}, {"details", ordered_json::array()}};
  ordered_json details = ordered_json::array();
  for (const auto& s : found->suggestions)
    details.push_back(ordered_json{{"field", s.field}, {"label", s.label}, {"old", s.old}, {"new", s.found},
                                   {"notes", s.notes}, {"optional", s.optional}});
  const auto& info = found->info;
  // When the release names no source, the one that supplied the year is shown instead; it may be
  // empty as well.
  return ordered_json{{"found", true},
                      {"source", info.source.empty() ? info.year_source : info.source},
                      {"url", info.url},
                      {"details", details}};
}

}  // namespace api::cleaner_api
