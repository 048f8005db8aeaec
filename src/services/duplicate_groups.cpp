#include "services/duplicate_groups.hpp"

namespace services {

std::vector<tessera::duplicates::Group> DuplicateGroups::groups(
    const std::shared_ptr<const tessera::rekordbox::Library>& library, const tessera::duplicates::Exists& exists) {
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (library_ == library) return groups_;
  }
  auto fresh = tessera::duplicates::find_groups(*library, exists);
  const std::lock_guard<std::mutex> guard(mutex_);
  library_ = library;
  groups_ = fresh;
  return fresh;
}

}  // namespace services
