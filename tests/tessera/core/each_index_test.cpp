// Work shared out in runs: every index once, each thread named, failures passed on.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "tessera/core/tache.hpp"

namespace {

using tessera::tache::each_index;

TEST(EachIndex, VisitsEveryIndexOnceAndNamesTheThreads) {
  struct Case {
    std::size_t count;
    std::size_t workers;
  };
  const std::vector<Case> cases{{0, 4}, {1, 4}, {7, 1}, {1000, 4}, {1000, 0}, {5, 100}, {100000, 3}};
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> seen(c.count);
    std::atomic<std::size_t> highest_worker{0};
    each_index(c.count, c.workers, [&](std::size_t i, std::size_t worker) {
      ++seen[i];
      std::size_t now = highest_worker.load();
      while (worker > now && !highest_worker.compare_exchange_weak(now, worker)) {
      }
    });
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i].load(), 1) << c.count << " " << c.workers << " at " << i;
    // Thread names stay below the threads there are: one per index at most, at least one.
    const std::size_t threads = std::max<std::size_t>(1, std::min(c.workers, c.count));
    EXPECT_LT(highest_worker.load(), threads) << c.count << " " << c.workers;
  }
}

TEST(EachIndex, PassesOnTheFailureOnceAllThreadsStopped) {
  std::atomic<int> running{0};
  std::atomic<int> after{0};
  EXPECT_THROW(each_index(10000, 4,
                          [&](std::size_t i, std::size_t) {
                            ++running;
                            if (i == 500) throw std::runtime_error("boom");
                            --running;
                            ++after;
                          }),
               std::runtime_error);
  // Only the failing call is left counted: every other call had finished when it returned.
  EXPECT_EQ(running.load(), 1);
  // The others stop at their next run instead of working through the rest.
  EXPECT_LT(after.load(), 9999);
}

}  // namespace
