/*
 * Keeps opinions in a map under one mutex; find hands out shared ownership of an immutable object,
 * so a reader's opinion survives its replacement by store.
 */
#include "services/reviews.hpp"

#include <nlohmann/json.hpp>

namespace services {

std::shared_ptr<const nlohmann::ordered_json> Reviews::find(const std::string& signature,
                                                            const std::string& playlist_id) const {
  std::lock_guard lock(mutex_);
  const auto it = opinions_.find({signature, playlist_id});
  return it == opinions_.end() ? nullptr : it->second;
}

void Reviews::store(const std::string& signature, const std::string& playlist_id, nlohmann::ordered_json opinion) {
  // Built before the lock is taken, so the allocation doesn't hold up lookups.
  auto kept = std::make_shared<const nlohmann::ordered_json>(std::move(opinion));
  std::lock_guard lock(mutex_);
  opinions_.insert_or_assign({signature, playlist_id}, std::move(kept));
}

}  // namespace services
