// The events' proposals kept for the last kinds and thresholds asked: the same key gives
// the same kept value, the one asked longest ago goes first, and a value that goes stays
// alive for whoever holds it.
#include "services/event_proposals.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using Kept = services::KeptProposals<int>;

TEST(KeptProposals, AKeyKeepsItsValueUntilItIsTheOneAskedLongestAgo) {
  Kept kept(2);
  const auto tous = kept.of({"tous", 2});
  *tous = 1;
  EXPECT_EQ(kept.of({"tous", 2}), tous);
  // The kind and the threshold both make the key.
  EXPECT_NE(kept.of({"tous", 3}), tous);
  EXPECT_NE(kept.of({"mariage", 2}), tous);
  // Three kept for two places: "tous" 2 was asked longest ago.
  const auto again = kept.of({"tous", 2});
  EXPECT_NE(again, tous);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(*tous, 1);
}

TEST(KeptProposals, AskingAgainMakesAKeyTheLastAsked) {
  Kept kept(2);
  const auto first = kept.of({"tous", 2});
  const auto second = kept.of({"tous", 3});
  EXPECT_EQ(kept.of({"tous", 2}), first);
  kept.of({"tous", 4});  // "tous" 3 goes, not "tous" 2
  EXPECT_EQ(kept.of({"tous", 2}), first);
  EXPECT_NE(kept.of({"tous", 3}), second);
}

TEST(KeptProposals, NoPlaceKeepsOne) {
  Kept kept(0);
  const auto only = kept.of({"tous", 2});
  EXPECT_EQ(kept.of({"tous", 2}), only);
  EXPECT_NE(kept.of({"tous", 3}), only);
  EXPECT_NE(kept.of({"tous", 2}), only);
}

}  // namespace
