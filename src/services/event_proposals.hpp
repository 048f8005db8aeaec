// The events' proposals kept for the last few kinds and thresholds asked: the threshold has
// no upper bound, so the one asked longest ago goes when one more is kept. What is kept for
// each is the caller's (the events route group keeps the answer of one collection snapshot,
// rebuilt when the snapshot changes).
// Callers: the route group "events" keeps one (api/events_api.cpp).
// Thread-safety: `of` may be called from any thread; the lock is held only while the
// entries are looked up and reordered, never while a kept value is used.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace services {

template <class Kept>
class KeptProposals {
 public:
  // A kind of event and the least number of events asked.
  using Key = std::pair<std::string, std::int64_t>;

  // Keeps at most `capacity` entries (at least one).
  explicit KeptProposals(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  // The value kept for `key`, a new default one when it is not kept; `key` becomes the last
  // asked. The value that goes stays alive for whoever still holds it.
  std::shared_ptr<Kept> of(const Key& key) {
    const std::lock_guard<std::mutex> guard(lock_);
    auto found = std::find_if(kept_.begin(), kept_.end(), [&key](const auto& entry) { return entry.first == key; });
    if (found != kept_.end()) {
      kept_.splice(kept_.begin(), kept_, found);
      return kept_.front().second;
    }
    kept_.emplace_front(key, std::make_shared<Kept>());
    if (kept_.size() > capacity_) kept_.pop_back();
    return kept_.front().second;
  }

 private:
  const std::size_t capacity_;
  std::mutex lock_;
  std::list<std::pair<Key, std::shared_ptr<Kept>>> kept_;  // the last asked first
};

}  // namespace services
