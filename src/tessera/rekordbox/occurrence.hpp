// The occurrence order of a playlist: a playlist may hold a track several times, so each
// entry is named by its track and its occurrence rank. `differences` finds what leaves,
// what comes in and what moves between two orders, moving as few entries as possible.
// Callers: the occurrence-order edit (rbops::edit_occurrence_order) and the mobile sync.
// Thread-safety: pure functions, no state.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tessera::occurrence {

// (track id, rank from 1 among the earlier elements with that id).
using Key = std::pair<std::string, std::int64_t>;

// The numbered entries of an order: A, B, A gives (A, 1), (B, 1), (A, 2).
std::vector<Key> numeroter(const std::vector<std::string>& ordre);

// The entries that stay in place: a longest chain of entries common to both numbered
// orders whose old positions rise, found by patience sorting (n log n).
std::set<Key> conservees(const std::vector<Key>& avant, const std::vector<Key>& apres);

// The operations turning `avant` into `apres`: first {"op": "remove", "playlist", "track",
// "occurrence"} for each entry of `avant` that `apres` lacks, in `avant` order; then, by
// increasing position, {"op": "place"|"add", "playlist", "track", "occurrence", "position"}
// for each entry of `apres` not kept in place. Empty when the orders are equal.
nlohmann::ordered_json differences(const std::string& pid, const std::vector<std::string>& avant,
                                   const std::vector<std::string>& apres);

}  // namespace tessera::occurrence
