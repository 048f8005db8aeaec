/*
 * Carries the tag cleaner's records across the JSON boundary in both directions. Scan and result
 * rows go out as objects whose members keep the order of assignment. A change sent by the page
 * comes back through change_item_of, which does not reject a malformed one: values are turned into
 * text, and what is missing or unknown is left empty or dropped, so the item returned may have an
 * empty path.
 */
#include "app/cleaner_forms.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "base/jsontext.hpp"

namespace app {
namespace {

namespace tagfiles = tessera::tagfiles;
using nlohmann::json;
using nlohmann::ordered_json;

ordered_json fields_form(const tagfiles::Fields& fields) {
  // An explicit object, so that no fields give {} rather than null.
  ordered_json out = ordered_json::object();
  for (const auto& [name, value] : fields) out[name] = value;
  return out;
}

// A page value in its text form; absent and empty values are the empty text.
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  // True gives "True", while false counts as empty, as zero does below: 0 and 0.0 give "", 12
  // gives "12".
  if (v.is_boolean()) return v.get<bool>() ? "True" : "";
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
  // Set before the loop, so that a row without details still carries [] and not null.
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

tagfiles::ChangeItem change_item_of(const json& item) {
  tagfiles::ChangeItem out;
  if (!item.is_object()) return out;
  // contains comes first because operator[] on a constant object requires the key to exist.
  auto get = [&](const char* key) { return item.contains(key) ? text_of(item[key]) : std::string(); };
  out.path = get("path");
  out.artist = get("artist");
  out.title = get("title");
  out.folder = get("folder");
  if (item.contains("extra") && item["extra"].is_object()) {
    // The parsed object holds its keys sorted, so the extras are added in alphabetical order, not
    // in the page's.
    for (const auto& [key, value] : item["extra"].items()) {
      if (std::find(tagfiles::EXTRA_FIELDS.begin(), tagfiles::EXTRA_FIELDS.end(), key) == tagfiles::EXTRA_FIELDS.end())
        continue;
      // Unlike in text_of, numbers and booleans keep their JSON text here: 0 stays "0" and false
      // becomes "false".
      out.extra.emplace_back(key, value.is_null() ? std::string()
                                                  : (value.is_string() ? value.get<std::string>() : value.dump()));
    }
  }
  return out;
}

}  // namespace app
