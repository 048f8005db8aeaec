// The tracks of a Lexicon snapshot as the Lexicon page lists them: those of a playlist or
// of the whole library, narrowed by a search in their folded texts.
// Callers: the Lexicon routes, which keep the folded texts of the snapshot in use.
// Thread-safety: pure functions over their arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ordered_map.hpp"
#include "tessera/lexicon/lexicon_reader.hpp"

namespace tessera::lexicon {

// Per track id, in the snapshot's order: the case-folded title, artist and genre, then
// each tag case-folded.
using FoldedTexts = base::OrderedMap<std::vector<std::string>>;
FoldedTexts folded_texts(const Snapshot& snapshot);

// The ids of `playlist`'s tracks in its order; every track's, in the snapshot's order,
// when `playlist` is empty. The ids point into the snapshot. Throws what
// Snapshot::playlist throws for a playlist it refuses.
std::vector<const std::string*> listed(const Snapshot& snapshot, std::string_view playlist);

// Keeps the ids one of whose folded texts contains `folded_query` (an empty query is
// found in every text), in their order.
void keep_found(std::vector<const std::string*>& ids, const FoldedTexts& texts, std::string_view folded_query);

}  // namespace tessera::lexicon
