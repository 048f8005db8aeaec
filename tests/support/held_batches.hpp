// The batches of connections the acceptor hands to the I/O threads (web::Server's batch
// hook), held until released; once released, the next ones run at once. Used by the
// server's tests and by the test program that runs a server under its own descriptor limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "http/web.hpp"

namespace testing_support {

class HeldBatches {
 public:
  // The first `pass_first` batches run at once; the next ones are held.
  explicit HeldBatches(std::size_t pass_first = 0) : pass_first_(pass_first) {}
  ~HeldBatches() { release_all(); }
  HeldBatches(const HeldBatches&) = delete;
  HeldBatches& operator=(const HeldBatches&) = delete;

  web::Server::BatchHook hook() {
    return [this](std::function<void()> batch) {
      {
        std::lock_guard lock(mutex_);
        ++seen_;
        arrived_.notify_all();
        if (!passing_ && seen_ > pass_first_) {
          held_.push_back(std::move(batch));
          return;
        }
      }
      batch();
    };
  }
  // Whether `count` batches came (the bound only ends a failing test).
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_ >= count; });
  }
  void release_all() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mutex_);
      passing_ = true;
      held.swap(held_);
    }
    for (auto& batch : held) batch();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::function<void()>> held_;
  const std::size_t pass_first_;
  std::size_t seen_ = 0;
  bool passing_ = false;
};

}  // namespace testing_support
