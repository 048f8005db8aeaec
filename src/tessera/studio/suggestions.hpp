// What to play after a track of a set: the tracks the user's own history played after it,
// then the cloud's, each found again in the collection where it can be.
// Callers: the studio's "after" route. Thread-safety: the index is used as the studio's
// lock allows (the caller holds it); nothing else is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tessera/studio/studio.hpp"

namespace tessera::studio {

// One row of the cloud's tracks played after a track.
struct CloudRow {
  std::string titre, remix, artistes;
};

// The cloud rows weighed: the first ones only.
inline constexpr std::size_t kMostCloudRows = 8;

struct Suggestion {
  std::string title;
  std::string artist;
  std::optional<std::string> local;       // the collection's track, when it is known
  std::optional<std::int64_t> sessions;   // the history's count; none for the cloud's
  bool present = false;                   // already in the set
  bool operator==(const Suggestion&) const = default;
};

// The history's tracks (`counts`: id and count, in their order) that `index` holds, then
// the first kMostCloudRows cloud rows, titled "titre (remix)" when they have a remix: the
// local track is the one collection track of that folded title and artist (none when
// there are none or several), and a cloud row whose local track the history already
// suggested is left out. `present` tells whether the local track is in `in_set`.
std::vector<Suggestion> suggestions_after(const std::vector<std::pair<std::string, std::int64_t>>& counts,
                                          const std::vector<CloudRow>& rows, CollectionIndex& index,
                                          const std::set<std::string>& in_set);

}  // namespace tessera::studio
