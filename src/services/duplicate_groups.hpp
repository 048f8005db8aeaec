// The duplicate groups of the last collection snapshot asked, found once per snapshot: the
// duplicates' listing and its merge ask them at each request.
// Callers: the route group "duplicates" keeps one (api/duplicates_api.cpp).
// Thread-safety: every member may be called from any thread; the lock is never held while
// groups are found, so two requests meeting a new snapshot may both find its groups (the
// last to end is kept). Throws what tessera::duplicates::find_groups throws, keeping
// nothing then.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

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

}  // namespace services
