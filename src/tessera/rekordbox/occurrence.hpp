// The occurrence order of a playlist: a playlist may hold a track several times, so each
// entry is named by its track and its occurrence rank. `differences` finds what leaves,
// what comes in and what moves between two orders, moving as few entries as possible.
// Callers: the occurrence-order edit (rbops::edit_occurrence_order) and the mobile sync.
// Thread-safety: pure functions, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tessera::occurrence {

// (track id, rank from 1 among the earlier elements with that id).
using Key = std::pair<std::string, std::int64_t>;

// The numbered entries of an order: A, B, A gives (A, 1), (B, 1), (A, 2).
std::vector<Key> numeroter(const std::vector<std::string>& ordre);

// The entries that stay in place: a longest chain of entries common to both numbered
// orders whose old positions rise, found by patience sorting (n log n).
std::set<Key> conservees(const std::vector<Key>& avant, const std::vector<Key>& apres);

// One operation of an order change: "remove" an entry of the old order, "place" an entry
// of both orders that moves, or "add" an entry only the new order has. The entry is the
// `occurrence`-th appearance (from 1) of `track` in `playlist`; `position` (from 1, in the
// new order) is given for "place" and "add" only.
struct Difference {
  std::string op;
  std::string playlist;
  std::string track;
  std::int64_t occurrence = 1;
  std::optional<std::int64_t> position{};
  bool operator==(const Difference&) const = default;
};

// The operations turning `avant` into `apres` in playlist `pid`: first "remove" for each
// entry of `avant` that `apres` lacks, in `avant` order; then, by increasing position,
// "place" or "add" for each entry of `apres` not kept in place. Empty when the orders are
// equal.
std::vector<Difference> differences(const std::string& pid, const std::vector<std::string>& avant,
                                    const std::vector<std::string>& apres);

}  // namespace tessera::occurrence
