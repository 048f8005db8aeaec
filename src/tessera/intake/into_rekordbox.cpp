#include "tessera/intake/into_rekordbox.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/jsontext.hpp"
#include "tessera/intake/import_xml.hpp"

namespace tessera::intake {

namespace fs = std::filesystem;

namespace {

// A row's value as text: texts as they are, null or absent as "", numbers in their JSON form.
std::string row_text(const Json& row, const char* name) {
  const auto it = row.find(name);
  if (it == row.end() || it->is_null()) return {};
  return base::jsontext::text_or_json(*it);
}

}  // namespace

std::vector<Json> drop_entries(const fs::path& ledger, const std::set<std::string>& paths, const fs::path& xml,
                               const PlaceOf& place) {
  return update_ledger(ledger, [&](std::vector<Json> entries) {
    std::vector<Json> kept;
    for (auto& entry : entries)
      if (!paths.count(row_text(entry, "path"))) kept.push_back(std::move(entry));
    if (!kept.empty()) {
      write_xml(import_tracks(kept), xml, place());
    } else if (std::error_code ec; fs::is_regular_file(xml, ec)) {
      fs::remove(xml);
    }
    return kept;
  });
}

std::vector<Json> rewrite_xml(const fs::path& ledger, const fs::path& xml, const PlaceOf& place) {
  return update_ledger(ledger, [&](std::vector<Json> fresh) {
    if (!fresh.empty()) write_xml(import_tracks(fresh), xml, place());
    return fresh;
  });
}

Json new_tracks(const std::vector<Json>& rows, const std::set<std::string>& playlist_ids,
                const std::set<std::string>& wanted) {
  Json items = Json::array();
  for (const auto& row : rows) {
    if (row.value("in_rekordbox", false) || !row.value("file_exists", false)) continue;
    if (!playlist_ids.count(row_text(row, "playlist_id"))) continue;
    if (!wanted.empty() && !wanted.count(row_text(row, "path"))) continue;
    Json item;
    item["path"] = row["path"];
    item["playlist_id"] = row["playlist_id"];
    for (const char* name : {"title", "artist", "genre", "key", "comment"})
      item[name] = row.contains(name) && !row[name].is_null() ? row[name] : Json("");
    for (const char* name : {"year", "bpm", "seconds", "bitrate", "sample_rate"})
      item[name] = row.contains(name) && !row[name].is_null() ? row[name] : Json(0);
    items.push_back(std::move(item));
  }
  return items;
}

Finishing finishing(const std::vector<Json>& rows, const std::map<std::string, std::string>& names) {
  Finishing out;
  for (const auto& row : rows) {
    if (!row.value("in_rekordbox", false)) ++out.waiting;
    const std::string playlist_id = row_text(row, "playlist_id");
    if (row.value("already_filed", false)) {
      out.finished.insert(row_text(row, "path"));
    } else if (row.value("in_rekordbox", false) && names.count(playlist_id)) {
      out.additions[playlist_id].push_back(row_text(row, "track_id"));
    }
  }
  return out;
}

void add_finished(std::set<std::string>& finished, const std::vector<Json>& rows, const Json& added) {
  for (const auto& [playlist_id, ids] : added.items()) {
    std::set<std::string> track_ids;
    for (const auto& id : ids) track_ids.insert(base::jsontext::text_or_json(id));
    for (const auto& row : rows)
      if (row_text(row, "playlist_id") == playlist_id && track_ids.count(row_text(row, "track_id")))
        finished.insert(row_text(row, "path"));
  }
}

}  // namespace tessera::intake
