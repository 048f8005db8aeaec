/*
 * Finds, checks, builds and evicts indexes in a vector ordered by use: a hit moves to the back,
 * and eviction takes the front.
 */
#include "services/studio_indexes.hpp"

#include <algorithm>

namespace services {

std::pair<StudioIndexes::Revision, std::shared_ptr<tessera::studio::CollectionIndex>> StudioIndexes::index_of(
    const tessera::studio::Rule& rule, const Source& source) {
  const std::pair<std::string, std::string> key{rule.source, rule.playlist};
  const Revision revision = source.signature(rule.source);
  auto cached = std::find_if(indexes_.begin(), indexes_.end(), [&](const CachedIndex& c) { return c.key == key; });
  if (cached != indexes_.end() && cached->revision == revision) {
    // Taken out before the erase, which invalidates `cached`.
    CachedIndex entry = std::move(*cached);
    indexes_.erase(cached);
    indexes_.push_back(entry);
    return {entry.revision, entry.index};
  }
  auto index = std::make_shared<tessera::studio::CollectionIndex>(source.rows(rule.source, rule.playlist));
  ++built_;
  // Rows read while the source moved could mix two states, so the new index is dropped, though
  // already counted in built_.
  if (source.signature(rule.source) != revision) throw tessera::studio::Invalid(std::string(kChangedWhileIndexing));
  // A stale entry goes, and with it its in-memory database.
  if (cached != indexes_.end()) indexes_.erase(cached);
  indexes_.push_back(CachedIndex{key, revision, index});
  // With A, B and C cached, building D makes four entries and drops A.
  if (indexes_.size() > kMaxIndexes) indexes_.erase(indexes_.begin());
  return {revision, index};
}

}  // namespace services
