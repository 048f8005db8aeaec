// The duplicate groups of the last collection snapshot asked, found once per snapshot: the
// duplicates' listing and its merge ask them at each request.
// Callers: DuplicateListing keeps one, for the route group "duplicates".
// Thread-safety: every member may be called from any thread; the lock is never held while
// groups are found, so two requests meeting a new snapshot may both find its groups (the
// last to end is kept). Throws what tessera::duplicates::find_groups throws, keeping
// nothing then.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "services/snapshot_answer.hpp"
#include "tessera/insights/duplicates.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace services {

class DuplicateGroups {
 public:
  // The groups of `library`: the kept ones when it is the snapshot they were found in,
  // else those found now (`exists` tells whether a copy's file is there), kept in their
  // place with the snapshot.
  std::vector<tessera::duplicates::Group> groups(const std::shared_ptr<const tessera::rekordbox::Library>& library,
                                                 const tessera::duplicates::Exists& exists);

 private:
  std::mutex mutex_;
  // Held with its groups: comparing the pointer is only sound while the snapshot is kept
  // alive, since a freed one's address can return.
  std::shared_ptr<const tessera::rekordbox::Library> library_;
  std::vector<tessera::duplicates::Group> groups_;
};

// The duplicates listing kept per snapshot: the groups of the collection as read now, or,
// while a changed one is read again and its groups found aside, those of the snapshot
// before; the first ones found by the request that finds none (see SnapshotAnswer).
// Callers: the route group "duplicates" keeps one (api/duplicates_api.cpp).
// Thread-safety: every member may be called from any thread. A search aside that fails is
// logged and leaves the groups before listed.
class DuplicateListing {
 public:
  using Listed = OfSnapshot<std::vector<tessera::duplicates::Group>>;

  // `exists` tells whether a copy's file is there.
  DuplicateListing(SnapshotReads reads, tessera::duplicates::Exists exists);

  // The groups to list, with the snapshot they were found in. Throws what SnapshotAnswer's
  // `get` throws (the reading, tessera::duplicates::find_groups).
  std::shared_ptr<const Listed> listed() const;

  // The groups of `library` now, found again only when it is not the snapshot searched
  // last (see DuplicateGroups), for a merge. Throws what find_groups throws.
  std::vector<tessera::duplicates::Group> groups(
      const std::shared_ptr<const tessera::rekordbox::Library>& library) const;

 private:
  std::shared_ptr<const SnapshotReads> reads_;
  tessera::duplicates::Exists exists_;
  std::shared_ptr<DuplicateGroups> groups_ = std::make_shared<DuplicateGroups>();
  SnapshotAnswer<std::vector<tessera::duplicates::Group>> listed_;
  std::function<void(std::exception_ptr failure)> failed_;
};

}  // namespace services
