// The filing plan one write takes from the page's choices, and the proposals noted from it.
#include "tessera/filing/filing_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessera/filing/rangement_classement.hpp"

namespace {

namespace rg = tessera::rangement;

// Flattens the plan's playlists into a vector in their iteration order, so one EXPECT_EQ checks
// the order of the playlists as well as the tracks under each.
std::vector<std::pair<std::string, std::vector<std::string>>> plan_entries(const rg::FilingPlan& plan) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [playlist, tracks] : plan.playlists) out.emplace_back(playlist, tracks);
  return out;
}

TEST(FilingPlan, GroupsTracksByPlaylistInTheOrderOfTheirFirstChoice) {
  // Each choice holds a track, the chosen playlist and the proposed one. Track 1 is chosen for B
  // twice and stays twice, giving B the tracks 1, 3, 1; the proposal "A" on track 3 plays no part
  // in the grouping.
  const std::vector<rg::FilingChoice> choices{
      {"1", "B", ""}, {"2", "A", ""}, {"3", "B", "A"}, {"1", "B", ""}, {"4", "C", ""}};
  const auto plan = rg::filing_plan(choices, 10);
  using Entry = std::pair<std::string, std::vector<std::string>>;
  EXPECT_EQ(plan_entries(plan), (std::vector<Entry>{{"B", {"1", "3", "1"}}, {"A", {"2"}}, {"C", {"4"}}}));
  EXPECT_TRUE(plan.left_out.empty());
}

TEST(FilingPlan, LeavesTheChoicesPastTheLimitForTheNextFiling) {
  const std::vector<rg::FilingChoice> choices{{"1", "A", ""}, {"2", "B", "x"}, {"3", "C", ""}, {"4", "A", ""}};
  // The limit counts choices, not playlists: with 2, track 4 is left out although its playlist A
  // already has an entry. What is left out keeps its order.
  const auto plan = rg::filing_plan(choices, 2);
  using Entry = std::pair<std::string, std::vector<std::string>>;
  EXPECT_EQ(plan_entries(plan), (std::vector<Entry>{{"A", {"1"}}, {"B", {"2"}}}));
  EXPECT_EQ(plan.left_out, (std::vector<rg::FilingChoice>{{"3", "C", ""}, {"4", "A", ""}}));
  // Exactly the limit: nothing left out.
  EXPECT_TRUE(rg::filing_plan(std::vector<rg::FilingChoice>(choices.begin(), choices.begin() + 2), 2).left_out.empty());
}

TEST(FilingPlan, NotesOnlyTheProposalsWithinTheLimitThatTheUserDidNotFollow) {
  tessera::rekordbox::Library library;
  for (const char* id : {"1", "2", "3", "4"}) {
    library.tracks.insert_or_assign(id, rg::Track{id, std::string("Titre ") + id, "Artiste", "House", 124.0, 7, 2019, "8A"});
  }
  const std::vector<rg::FilingChoice> choices{
      {"1", "A", "B"},  // changed: noted
      {"2", "A", "A"},  // followed: nothing
      {"3", "C", ""},   // nothing proposed
      {"4", "D", "E"},  // past the limit
  };
  rg::note_proposals(library, choices, 3);
  // The records are read without passing the library, so the count of one below also needs a store
  // that held none before this test.
  const auto records = rg::lire_corrections();
  // Stops the test here on a wrong count, since the checks below index records[0].
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["track"]["id"], "1");
  EXPECT_EQ(records[0]["proposee"], "B");
  EXPECT_EQ(records[0]["choisie"], "A");
}

}  // namespace
