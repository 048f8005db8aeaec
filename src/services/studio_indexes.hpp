// The set studio's cache of collection indexes: at most kMaxIndexes of them, one by source
// and playlist, each valid for the revision of its source it was built at; a moved
// revision builds the index again, and the least recently used one goes first when the
// cache is full. The studio reads its sources (the collection, Lexicon DJ) and hands
// them over at each request.
// Callers: the studio's route group keeps one cache per studio (api/studio_api.hpp).
// Thread-safety: none of its own; callers hold one lock around every call (the studio's
// preview sessions' lock), which is also held while an index is built.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/studio/studio.hpp"

namespace services {

inline constexpr std::size_t kMaxIndexes = 3;
inline constexpr std::string_view kChangedWhileIndexing = "La collection vient de changer. Actualise la sélection.";

class StudioIndexes {
 public:
  // A source's change signature as text; only compared for equality.
  using Revision = std::string;
  // How a source is read: its revision, and its tracks for a playlist (empty: the whole
  // library), in source order; both throw what the source throws.
  struct Source {
    std::function<Revision(const std::string& source)> signature;
    std::function<std::vector<tessera::studio::TrackInput>(const std::string& source, const std::string& playlist)>
        rows;
  };

  // The cached or newly built index of the rule's source and playlist with its revision.
  // Throws what `source` throws, and tessera::studio::Invalid(kChangedWhileIndexing) when
  // the source's revision moved during the build (nothing is kept then).
  std::pair<Revision, std::shared_ptr<tessera::studio::CollectionIndex>> index_of(const tessera::studio::Rule& rule,
                                                                                  const Source& source);

  // How many indexes are cached, and how many were built since the start.
  std::size_t size() const { return indexes_.size(); }
  std::size_t built() const { return built_; }

 private:
  struct CachedIndex {
    std::pair<std::string, std::string> key;
    Revision revision;
    std::shared_ptr<tessera::studio::CollectionIndex> index;
  };
  std::vector<CachedIndex> indexes_;  // least recently used first
  std::size_t built_ = 0;
};

}  // namespace services
