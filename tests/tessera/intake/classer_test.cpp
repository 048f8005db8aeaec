// The blend of local playlist suggestions with the cloud service's playlists: scores,
// order, and when the first proposal is sure.
#include "tessera/intake/classer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;
using tessera::intake::classer;

// Only the id and the share vary; the other members are constants that the blend is expected to
// carry through unchanged.
Json local(const std::string& id, double share) {
  return Json{{"playlist_id", id}, {"name", id}, {"folder", "F"}, {"share", share}, {"examples", Json::array()},
              {"voisins", 3},      {"tempo_ecart", 1.5}, {"cles_proches", 1}, {"cles_connues", 2}};
}
// An empty exemple is left out of the entry altogether, which lets a test cover a cloud playlist
// that lacks the member.
Json cloud(const std::string& id, int morceaux, int sets = 0, const std::string& exemple = "") {
  Json entry{{"playlist_id", id}, {"name", "Nom " + id}, {"morceaux", morceaux}, {"sets", sets}};
  if (!exemple.empty()) entry["exemple"] = exemple;
  return entry;
}

// In qm, nullopt stands for no cloud answer at all, while locales is simply empty when nothing is
// suggested. The order and scores lists run in parallel, best proposal first.
struct Case {
  const char* name;
  std::vector<Json> locales;
  std::optional<std::vector<Json>> qm;
  std::vector<std::string> order;
  std::vector<double> scores;
  bool sure;
};

TEST(Classer, ScoresOrderAndVerdictTable) {
  // The first number is the score needed to be sure, reached at equality; the second is the lead
  // over the runner-up as a ratio. 0.6 / 0.45 is about 1.33, under 1.5, so that row is not sure.
  const std::pair<double, double> defaults{0.45, 1.5};
  // Without cloud tracks the score is the local share. With them it is 0.55 x share + 0.45 x the
  // playlist's part of the cloud's tracks: B with share 0.5 and 1 track of 3 gives 0.275 + 0.15 =
  // 0.425, and A with 2 of 3 gives 0.3. X is sure at 0.412, below the threshold, because the cloud
  // ranks it first too; a score of 0.45 owed to the cloud alone is not.
  const std::vector<Case> cases = {
      {"single local at the threshold is sure", {local("A", 0.45)}, std::nullopt, {"A"}, {0.45}, true},
      {"0.6 beside 0.45 lacks the lead", {local("A", 0.6), local("B", 0.45)}, std::nullopt, {"A", "B"}, {0.6, 0.45},
       false},
      {"nothing at all", {}, std::nullopt, {}, {}, false},
      {"cloud A(2) B(1), local B 0.5", {local("B", 0.5)}, std::vector<Json>{cloud("A", 2), cloud("B", 1)}, {"B", "A"},
       {0.425, 0.3}, false},
      {"cloud X(2) W(2), local X 0.34: the cloud's favourite", {local("X", 0.34)},
       std::vector<Json>{cloud("X", 2), cloud("W", 2)}, {"X", "W"}, {0.412, 0.225}, true},
      {"a playlist only the cloud names is never sure", {}, std::vector<Json>{cloud("C", 5)}, {"C"}, {0.45}, false},
      {"cloud playlists without tracks are left out", {local("A", 0.5)}, std::vector<Json>{cloud("Z", 0)}, {"A"},
       {0.5}, true},
      {"equal scores: higher share first, then the map's order", {local("A", 0.0), local("B", 0.2)},
       std::vector<Json>{cloud("A", 1)}, {"A", "B"}, {0.45, 0.11}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [ranked, sure] = classer(c.locales, c.qm, defaults);
    std::vector<std::string> order;
    std::vector<double> scores;
    for (const auto& p : ranked) {
      order.push_back(p["playlist_id"]);
      scores.push_back(p["score"]);
    }
    EXPECT_EQ(order, c.order);
    // The doubles are compared exactly, so a change in how scores are rounded fails here.
    EXPECT_EQ(scores, c.scores);
    EXPECT_EQ(sure, c.sure);
  }
}

TEST(Classer, ProposalMembersForLocalAndCloudOnlyPlaylists) {
  const auto [ranked, sure] =
      classer({local("B", 0.5)}, std::vector<Json>{cloud("A", 2, 7, "Ana – Tune"), cloud("B", 1, 3)}, {0.45, 1.5});
  ASSERT_EQ(ranked.size(), 2u);
  // The ordered JSON type keeps insertion order, so this pins the sequence: the local members
  // first, then the three from the cloud, and the score last.
  std::vector<std::string> keys;
  for (const auto& [k, v] : ranked[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"playlist_id", "name", "folder", "share", "examples", "voisins",
                                            "tempo_ecart", "cles_proches", "cles_connues", "qm_morceaux", "qm_sets",
                                            "qm_exemple", "score"}));
  EXPECT_EQ(ranked[0]["qm_sets"], 3);
  // The cloud entry for B has no exemple, yet the member is still present as an empty text.
  EXPECT_EQ(ranked[0]["qm_exemple"], "");
  // A playlist known only to the cloud gets a share of 0.0 and no neighbours, and has no folder,
  // tempo or key members at all.
  EXPECT_EQ(ranked[1], (Json{{"playlist_id", "A"}, {"name", "Nom A"}, {"share", 0.0}, {"examples", Json::array()},
                             {"voisins", 0}, {"qm_morceaux", 2}, {"qm_sets", 7}, {"qm_exemple", "Ana – Tune"},
                             {"score", 0.3}}));
  // The calibrated thresholds are used as given.
  EXPECT_TRUE(classer({local("A", 0.3)}, std::nullopt, {0.25, 1.5}).second);
  // The same 0.3 is sure against 0.25 and not against 0.35, so the threshold comes from the
  // argument and not from a constant.
  EXPECT_FALSE(classer({local("A", 0.3)}, std::nullopt, {0.35, 1.5}).second);
}

}  // namespace
