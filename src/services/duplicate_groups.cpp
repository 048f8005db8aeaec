/*
 * Answers with duplicate groups through two layers. `DuplicateListing::listed` goes through the
 * per-snapshot answer, whose searches land in the same `DuplicateGroups` that a merge asks
 * directly, so a snapshot searched for one is not searched again for the other. `DuplicateGroups`
 * holds a single snapshot, matched by pointer.
 */
#include "services/duplicate_groups.hpp"

#include <utility>

namespace services {

std::vector<tessera::duplicates::Group> DuplicateGroups::groups(
    const std::shared_ptr<const tessera::rekordbox::Library>& library, const tessera::duplicates::Exists& exists) {
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (library_ == library) return groups_;
  }
  auto fresh = tessera::duplicates::find_groups(*library, exists);
  const std::lock_guard<std::mutex> guard(mutex_);
  // Snapshot and groups change under one lock, so a reader cannot match one snapshot and receive
  // another's groups.
  library_ = library;
  groups_ = fresh;
  return fresh;
}

DuplicateListing::DuplicateListing(SnapshotReads reads, tessera::duplicates::Exists exists)
    : reads_(std::make_shared<const SnapshotReads>(std::move(reads))),
      exists_(std::move(exists)),
      failed_(logged_failure("duplicates", "Doublons non recalculés")) {}

std::shared_ptr<const DuplicateListing::Listed> DuplicateListing::listed() const {
  return listed_.get(
      reads_,
      [groups = groups_, exists = exists_](const std::shared_ptr<const tessera::rekordbox::Library>& library) {
        // Works on captured copies, so the search does not go through `this`.
        return groups->groups(library, exists);
      },
      failed_);
}

std::vector<tessera::duplicates::Group> DuplicateListing::groups(
    const std::shared_ptr<const tessera::rekordbox::Library>& library) const {
  return groups_->groups(library, exists_);
}

}  // namespace services
