/*
 * Keeps the import XML in step with the ledger and sorts pending rows by what can still be done
 * with them. The two ledger functions work inside the callback of update_ledger, so the XML
 * changes under the intake lock and before the ledger itself is written. The others work only on
 * their arguments: new_tracks picks what to import, finishing what to file, and add_finished
 * records what a write has filed.
 */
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
  // Takes the same steps as value_text in ledger.cpp, so a path copied from PendingRow::path
  // matches its entry again in drop_entries.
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
    // The entries must be handed back even though they are unchanged, since update_ledger writes
    // whatever is returned as the new ledger.
    return fresh;
  });
}

std::vector<PendingRow> new_tracks(const std::vector<PendingRow>& rows, const std::set<std::string>& playlist_ids,
                                   const std::set<std::string>& wanted) {
  std::vector<PendingRow> taken;
  for (const auto& row : rows) {
    if (row.in_rekordbox || !row.file_exists) continue;
    if (!playlist_ids.count(row.playlist_id)) continue;
    if (!wanted.empty() && !wanted.count(row.path)) continue;
    taken.push_back(row);
  }
  return taken;
}

Finishing finishing(const std::vector<PendingRow>& rows, const std::map<std::string, std::string>& names) {
  Finishing out;
  for (const auto& row : rows) {
    if (!row.in_rekordbox) ++out.waiting;
    // Tested first because a filed row is in rekordbox too, and would otherwise be added to its
    // playlist again.
    if (row.already_filed) {
      out.finished.insert(row.path);
    } else if (row.in_rekordbox && names.count(row.playlist_id)) {
      out.additions[row.playlist_id].push_back(row.track_id);
    }
  }
  return out;
}

void add_finished(std::set<std::string>& finished, const std::vector<PendingRow>& rows,
                  const std::map<std::string, std::vector<std::string>>& added) {
  for (const auto& [playlist_id, ids] : added) {
    // A row must match on playlist and track together: with "7" -> ["12"] in `added`, a row for
    // track 12 in playlist 8 adds nothing.
    const std::set<std::string> track_ids(ids.begin(), ids.end());
    for (const auto& row : rows)
      if (row.playlist_id == playlist_id && track_ids.count(row.track_id)) finished.insert(row.path);
  }
}

}  // namespace tessera::intake
