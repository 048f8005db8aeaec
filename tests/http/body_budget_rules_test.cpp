// The budget's arithmetic at each of its edges: how a whole body's buffer grows, what it
// takes at most while it grows, what a read buffer counts, and where the part kept for
// small bodies begins. The server's tests show the same through its sockets; these name
// each edge and a case on either side of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "http/server_internal.hpp"

namespace {

using web::detail::BodyBudget;

constexpr std::uint64_t kKib = 1024;
constexpr std::uint64_t kMib = 1024 * kKib;

TEST(BudgetRules, ABodyBufferGrowsByPowersOfTwoFromFourKibNeverPastItsLength) {
  struct Case {
    std::uint64_t needed, most, capacity;
  };
  const std::vector<Case> cases = {
      {1, UINT64_MAX, 4 * kKib},          {4 * kKib - 1, UINT64_MAX, 4 * kKib}, {4 * kKib, UINT64_MAX, 4 * kKib},
      {4 * kKib + 1, UINT64_MAX, 8 * kKib}, {8 * kKib, UINT64_MAX, 8 * kKib},   {5 * kMib, UINT64_MAX, 8 * kMib},
      {1, 100, 100},                        {100, 100, 100},                      {3000, 5000, 4 * kKib},
      {5000, 6000, 6000},                   {6000, 6000, 6000},                   {7000, 6000, 7000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::detail::next_capacity(c.needed, c.most), c.capacity) << c.needed << " of at most " << c.most;
  }
}

TEST(BudgetRules, ABodyTakesItsLastBufferAndTheOneBeforeWhileItGrows) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {0, 0},
      {1, 1},
      {4 * kKib - 1, 4 * kKib - 1},
      {4 * kKib, 4 * kKib},                      // made once, to its length
      {4 * kKib + 1, 8 * kKib + 1},              // 4 KiB, then its length
      {8 * kKib, 12 * kKib},
      {8 * kKib + 1, 16 * kKib + 1},
      {512 * kKib, 768 * kKib},
      {512 * kKib + 1, 1024 * kKib + 1},
  };
  for (const auto& [length, peak] : cases) EXPECT_EQ(web::detail::growth_peak(length), peak) << length;
}

TEST(BudgetRules, AReadBufferCountsWholeOncePastItsFreePart) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {0, 0}, {4 * kKib - 1, 0}, {4 * kKib, 0}, {4 * kKib + 1, 4 * kKib + 1}, {64 * kKib, 64 * kKib}};
  for (const auto& [capacity, counted] : cases) {
    EXPECT_EQ(web::detail::counted_read_buffer(capacity), counted) << capacity;
  }
}

TEST(BudgetRules, TheLastEighthIsForBuffersOfOneMibAtMost) {
  // 16 MiB: 14 MiB for everything, the last 2 MiB for buffers of 1 MiB at most.
  BodyBudget budget(16 * kMib);
  EXPECT_FALSE(budget.take(14 * kMib + 1, kMib + 1));
  EXPECT_TRUE(budget.take(14 * kMib, kMib + 1));
  EXPECT_FALSE(budget.take(1, kMib + 1)) << "a large buffer takes nothing of the last eighth";
  EXPECT_FALSE(budget.take(2 * kMib + 1, kMib));
  EXPECT_TRUE(budget.take(2 * kMib, kMib));
  EXPECT_FALSE(budget.take(1, 1));
  EXPECT_EQ(budget.held(), 16 * kMib);
  EXPECT_EQ(budget.peak(), 16 * kMib);
  budget.give(16 * kMib);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.peak(), 16 * kMib);
  EXPECT_FALSE(budget.take(16 * kMib + 1, 1));
  EXPECT_TRUE(budget.take(16 * kMib, 1));
}

TEST(BudgetRules, ABodyFitsWithItsGrowthAndItsReadBuffer) {
  BodyBudget budget(16 * kMib);
  ASSERT_TRUE(budget.take(5 * kMib, kMib + 1));
  // A large body: 5 MiB held, 9 MiB left to large ones.
  const std::uint64_t large = 5 * kMib - 64 * kKib;  // takes 9 MiB - 64 KiB while it grows
  EXPECT_TRUE(budget.fits(large, 64 * kKib));
  EXPECT_FALSE(budget.fits(large + 1, 64 * kKib));
  EXPECT_FALSE(budget.fits(large, 64 * kKib + 1));
  EXPECT_TRUE(budget.fits(large + 64 * kKib, 0));
  // A small one may use the last eighth: 11 MiB left to it.
  EXPECT_TRUE(budget.fits(kMib, 11 * kMib - kMib - kMib / 2));
  EXPECT_FALSE(budget.fits(kMib, 11 * kMib - kMib - kMib / 2 + 1));
  EXPECT_FALSE(budget.fits(20 * kMib, 0));
  // The buffers are counted apart as well, and within the same whole.
  EXPECT_TRUE(budget.take_buffer(64 * kKib, 64 * kKib));
  EXPECT_EQ(budget.buffers(), 64 * kKib);
  EXPECT_EQ(budget.held(), 5 * kMib + 64 * kKib);
  EXPECT_FALSE(budget.fits(large, 64 * kKib));
  EXPECT_FALSE(budget.take_buffer(11 * kMib, 64 * kKib));
  EXPECT_EQ(budget.buffers(), 64 * kKib);
  budget.give_buffer(64 * kKib);
  EXPECT_EQ(budget.buffers(), 0u);
  EXPECT_EQ(budget.held(), 5 * kMib);
}

}  // namespace
