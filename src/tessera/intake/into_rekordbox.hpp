// The ledger's entries on their way into rekordbox: the import XML kept in line with the
// ledger, the entries rekordbox can take as new tracks, and those whose filing into their
// playlist is finished or can be finished now.
// Callers: the intake routes (add, prepare, finalise, forget).
// Thread-safety: the ledger changes go through update_ledger and its intake lock; the
// other functions are pure over their arguments.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/ordered_map.hpp"
#include "tessera/intake/ledger.hpp"
#include "tessera/rekordbox/installation.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::intake {

// The installation of the library the import XML is for; asked only when an XML is written.
using PlaceOf = std::function<rekordbox::Installation()>;

// Under the intake lock: the ledger less the entries whose "path" is in `paths`, and the
// import XML rewritten from what is left, or removed when nothing is left, so that the two
// never disagree. Returns what is left. Throws what update_ledger and write_xml throw.
std::vector<Json> drop_entries(const std::filesystem::path& ledger, const std::set<std::string>& paths,
                               const std::filesystem::path& xml, const PlaceOf& place);

// Under the intake lock: the import XML rewritten from the whole ledger, read afresh; left
// as it is when the ledger is empty. Returns the ledger's entries.
std::vector<Json> rewrite_xml(const std::filesystem::path& ledger, const std::filesystem::path& xml,
                              const PlaceOf& place);

// The rows of pending_state that rekordbox can take as new tracks, in their order: not in
// rekordbox yet, their file present, their playlist one of `playlist_ids`, and their path
// among `wanted` (every path when `wanted` is empty).
std::vector<PendingRow> new_tracks(const std::vector<PendingRow>& rows, const std::set<std::string>& playlist_ids,
                                   const std::set<std::string>& wanted);

// What finishing the rows of pending_state does.
struct Finishing {
  // The paths of the rows whose track their playlist already lists.
  std::set<std::string> finished;
  // Playlist id -> the track ids to add to it: rows in rekordbox whose playlist is still
  // there (a key of `names`), not filed yet; the playlists in the order of their first row.
  base::OrderedMap<std::vector<std::string>> additions;
  // The rows not in rekordbox yet.
  std::size_t waiting = 0;
};
Finishing finishing(const std::vector<PendingRow>& rows, const std::map<std::string, std::string>& names);

// Adds to `finished` the paths of the rows whose track `added` (playlist id -> the track
// ids the write added) lists under the row's playlist.
void add_finished(std::set<std::string>& finished, const std::vector<PendingRow>& rows,
                  const std::map<std::string, std::vector<std::string>>& added);

}  // namespace tessera::intake
