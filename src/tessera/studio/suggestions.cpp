/*
 * Builds one list in two passes: history counts first, noting the ids they suggest, then cloud
 * rows, which are matched to the collection and checked against those ids.
 */
#include "tessera/studio/suggestions.hpp"

namespace tessera::studio {

std::vector<Suggestion> suggestions_after(const std::vector<std::pair<std::string, std::int64_t>>& counts,
                                          const std::vector<CloudRow>& rows, CollectionIndex& index,
                                          const std::set<std::string>& in_set) {
  std::vector<Suggestion> out;
  std::set<std::string> suggested;
  for (const auto& [id, count] : counts) {
    const auto row = index.find(id);
    if (!row) continue;
    out.push_back(Suggestion{row->title, row->artist, id, count, in_set.contains(id)});
    suggested.insert(id);
  }
  // The cap counts rows examined, not rows kept, so a dropped row is not replaced by a ninth.
  for (std::size_t i = 0; i < rows.size() && i < kMostCloudRows; ++i) {
    const auto& r = rows[i];
    const std::string title = r.remix.empty() ? r.titre : r.titre + " (" + r.remix + ")";
    const auto matches = index.matching(title, r.artistes);
    std::optional<std::string> local;
    if (matches.size() == 1) local = matches.front();
    // A row without a single match stays, with no local track.
    if (local && suggested.contains(*local)) continue;
    out.push_back(Suggestion{title, r.artistes, local, std::nullopt, local && in_set.contains(*local)});
  }
  return out;
}

}  // namespace tessera::studio
