// A simulated clock for the pacers: sleeping moves the time on at once and is recorded,
// and the random draws come from a list (then repeat the last). Safe from any thread.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "tessera/online/pacing.hpp"

namespace testing_support {

class SimClock {
 public:
  double now() const {
    std::lock_guard guard(lock_);
    return now_;
  }
  void advance(double seconds) {
    std::lock_guard guard(lock_);
    now_ += seconds;
  }
  std::vector<double> sleeps() const {
    std::lock_guard guard(lock_);
    return sleeps_;
  }
  void set_draws(std::vector<double> draws) {
    std::lock_guard guard(lock_);
    draws_ = std::move(draws);
    next_ = 0;
  }
  tessera::pacing::World world() {
    tessera::pacing::World world;
    world.clock = [this] { return now(); };
    world.sleep = [this](double seconds) {
      std::lock_guard guard(lock_);
      sleeps_.push_back(seconds);
      now_ += seconds;
    };
    world.uniform = [this] {
      std::lock_guard guard(lock_);
      if (draws_.empty()) return 0.0;
      const double draw = draws_[std::min(next_, draws_.size() - 1)];
      ++next_;
      return draw;
    };
    return world;
  }

 private:
  mutable std::mutex lock_;
  double now_ = 1000.0;
  std::vector<double> sleeps_;
  std::vector<double> draws_;
  std::size_t next_ = 0;
};

}  // namespace testing_support
