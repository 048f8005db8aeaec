// The ranking arithmetic on small hand-made inputs whose answers are worked out by hand:
// the weight of a correction, the reshaping of suggestions, the blend with its folder
// guard, and the learning of the metadata share with its tie-breaks.
#include "tessera/filing/rangement_classement.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>


namespace {

namespace rg = tessera::rangement;
using rg::Json;
using rg::SampledTrack;
using rg::Scores;
using rg::Track;
using tessera::rekordbox::Library;
using tessera::rekordbox::Playlist;

const Track kCurrent{"t", "Current", "x", "g", 120.0, 5, 2000, ""};

rg::Correction correction(const Track& other, const std::string& proposee, const std::string& choisie) {
  return rg::Correction{other, proposee, choisie};
}

rg::SuggestionItem suggestion(const std::string& id, double share) { return {id, "Name " + id, share, std::nullopt}; }

Scores scores(std::initializer_list<std::pair<const char*, double>> items) {
  Scores s;
  for (const auto& [k, v] : items) s.insert_or_assign(k, v);
  return s;
}

TEST(Ranking, SimilarityCeilingIsTheSumOfTheWeights) { EXPECT_DOUBLE_EQ(rg::SIM_MAX(), 9.0); }

TEST(Ranking, CorrectionWeightFollowsRelativeSimilarity) {
  struct Case {
    const char* what;
    Track other;
    double expected;
  };
  const std::vector<Case> cases = {
      {"same id, all else differs", {"t", "Other", "y", "h", 80.0, 1, 1970, "1A"}, 1.0},
      {"identical metadata", {"o", "", "x", "g", 120.0, 5, 2000, ""}, 1.0},
      {"energy far (8/9)", {"o", "", "x", "g", 120.0, 10, 2000, ""}, 0.79},
      {"artist differs (7/9)", {"o", "", "y", "g", 120.0, 5, 2000, ""}, 0.605},
      {"genre differs (6/9)", {"o", "", "x", "h", 120.0, 5, 2000, ""}, 0.444},
      {"genre and energy differ (5/9)", {"o", "", "x", "h", 120.0, 10, 2000, ""}, 0.309},
      {"genre and artist differ (4/9)", {"o", "", "y", "h", 120.0, 5, 2000, ""}, 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(rg::poids(kCurrent, correction(c.other, "A", "B")), c.expected) << c.what;
}

// A relative similarity of exactly 0.45 is no double's quotient here (4.05 / 9 rounds
// past it), so the threshold is pinned by the two tempos on either side of it: the other
// track shares the genre and the energy, and its tempo alone moves its similarity.
TEST(Ranking, ACorrectionWeighsFromARelativeSimilarityOf0_45) {
  const auto relative = [](double bpm) {
    return tessera::playlists::similarity(kCurrent, Track{"o", "", "y", "g", bpm, 5, 0, ""}) / rg::SIM_MAX();
  };
  double near = 120.0;  // relative 4/9 + 1/9 > 0.45
  double far = 130.0;   // below 0.45
  while (std::nextafter(near, far) < far) {
    const double mid = near + (far - near) / 2;
    if (mid == near || mid == far) break;
    (relative(mid) >= rg::PROCHE ? near : far) = mid;
  }
  ASSERT_GE(relative(near), rg::PROCHE);
  ASSERT_LT(relative(far), rg::PROCHE);
  ASSERT_EQ(std::nextafter(near, far), far);
  EXPECT_EQ(rg::poids(kCurrent, correction(Track{"o", "", "y", "g", near, 5, 0, ""}, "A", "B")), 0.203);
  EXPECT_EQ(rg::poids(kCurrent, correction(Track{"o", "", "y", "g", far, 5, 0, ""}, "A", "B")), 0.0);
}

TEST(Ranking, AdjustmentFollowsTheWorkedExample) {
  const std::vector<rg::SuggestionItem> in = {suggestion("A", 0.7), suggestion("B", 0.2)};
  const auto out = rg::ajuster(in, kCurrent, {correction(kCurrent, "A", "B")});
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0].playlist_id, "B");
  EXPECT_DOUBLE_EQ(out[0].share, 0.637);
  EXPECT_EQ(out[0].appris, 1);
  EXPECT_EQ(out[0].name, "Name B");  // the caller's name kept
  EXPECT_EQ(out[1].playlist_id, "A");
  EXPECT_DOUBLE_EQ(out[1].share, 0.363);
  EXPECT_EQ(out[1].appris, 1);
  EXPECT_EQ(in[0].appris, std::nullopt);  // inputs untouched
}

TEST(Ranking, AdjustmentWithoutWeighingCorrectionsChangesNothing) {
  const std::vector<rg::SuggestionItem> in = {suggestion("A", 0.2), suggestion("B", 0.7)};  // not even sorted
  EXPECT_EQ(rg::ajuster(in, kCurrent, {}), in);
  const Track far{"o", "", "y", "h", 120.0, 5, 2000, ""};
  EXPECT_EQ(rg::ajuster(in, kCurrent, {correction(far, "A", "C")}), in);
}

TEST(Ranking, AChosenPlaylistMissingFromTheSuggestionsIsAppended) {
  const std::unordered_map<std::string, std::string> noms{{"N", "Named"}};
  const Track near{"o", "", "y", "g", 120.0, 5, 2000, ""};  // weight 0.605
  const auto out = rg::ajuster({suggestion("A", 0.3)}, kCurrent,
                               {correction(near, "", "N"), correction(near, "Z", "Q")}, &noms);
  // N and Q get 0.6 x 0.605 = 0.363 each; A keeps 0.3; the total 1.026 renormalises.
  ASSERT_EQ(out.size(), 3U);
  EXPECT_EQ(out[0].playlist_id, "N");
  EXPECT_EQ(out[0].name, "Named");
  EXPECT_EQ(out[0].appris, 1);
  EXPECT_DOUBLE_EQ(out[0].share, 0.354);
  EXPECT_EQ(out[1].playlist_id, "Q");
  EXPECT_EQ(out[1].name, "Q");
  EXPECT_EQ(out[2].playlist_id, "A");
  EXPECT_EQ(out[2].appris, std::nullopt);  // an empty or unknown proposal brakes nothing
  EXPECT_DOUBLE_EQ(out[2].share, 0.292);
}

TEST(Ranking, SharesAtMostOneStayUnrounded) {
  const Track near{"o", "", "y", "g", 120.0, 5, 2000, ""};  // weight 0.605
  const auto out = rg::ajuster({suggestion("A", 0.1), suggestion("B", 0.1)}, kCurrent, {correction(near, "", "B")});
  EXPECT_DOUBLE_EQ(out[0].share, 0.1 + 0.6 * 0.605);
  EXPECT_EQ(out[0].playlist_id, "B");
  // A total of exactly one is no excess: 0.0625 keeps its fourth decimal.
  const auto whole =
      rg::ajuster({suggestion("A", 0.0625), suggestion("B", 0.3375)}, kCurrent, {correction(kCurrent, "", "C")});
  ASSERT_EQ(whole.size(), 3U);
  EXPECT_EQ(whole[2].playlist_id, "A");
  EXPECT_EQ(whole[2].share, 0.0625);
}

// A push stops at 1.0 before the shares are renormalised: A reaches 0.7 + 0.6 = 1.3, is
// held at 1.0, and the total 1.1 then divides both.
TEST(Ranking, APushStopsAtOne) {
  const auto out = rg::ajuster({suggestion("A", 0.7), suggestion("B", 0.1)}, kCurrent, {correction(kCurrent, "", "A")});
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0].playlist_id, "A");
  EXPECT_EQ(out[0].share, 0.909);
  EXPECT_EQ(out[1].share, 0.091);
}

TEST(Ranking, OnlyTheTenHeaviestCorrectionsCount) {
  std::vector<rg::Correction> corrections;
  for (int i = 0; i < 11; ++i) corrections.push_back(correction(kCurrent, "", "P" + std::to_string(i)));
  const auto out = rg::ajuster({}, kCurrent, corrections);
  ASSERT_EQ(out.size(), 10U);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].playlist_id, "P" + std::to_string(i));  // equal shares keep their order
    EXPECT_DOUBLE_EQ(out[i].share, 0.1);                     // 0.6 each, total 6
  }
}

TEST(Ranking, HeavierCorrectionsActFirst) {
  const Track near{"o", "", "y", "g", 120.0, 5, 2000, ""};  // 0.605, listed first
  // The heavier correction (same track) pushes B to 0.6 first; then the lighter one
  // brakes B to 0.6 x (1 - 0.35 x 0.605) and pushes C to 0.6 x 0.605; 0.836 in all.
  const auto out = rg::ajuster({}, kCurrent, {correction(near, "B", "C"), correction(kCurrent, "", "B")});
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0].playlist_id, "B");
  EXPECT_DOUBLE_EQ(out[0].share, 0.6 * (1 - 0.35 * 0.605));
  EXPECT_EQ(out[0].appris, 2);
  EXPECT_EQ(out[1].playlist_id, "C");
  EXPECT_DOUBLE_EQ(out[1].share, 0.6 * 0.605);
}

TEST(Ranking, BlendFollowsTheWorkedExampleWithItsFolderGuard) {
  const auto vm = scores({{"A", 0.6}, {"B", 0.4}});
  const auto vs = scores({{"B", 0.5}, {"C", 0.5}});
  const auto plain = rg::classement(vm, vs, 0.6);
  ASSERT_EQ(plain.size(), 3U);
  EXPECT_EQ(plain[0].first, "B");
  EXPECT_DOUBLE_EQ(plain[0].second, 0.6 * 0.4 + 0.4 * 0.5);
  EXPECT_EQ(plain[1].first, "A");
  EXPECT_EQ(plain[2].first, "C");

  const std::unordered_map<std::string, std::string> folders{{"A", "X"}, {"C", "X"}, {"B", "Y"}};
  const auto guarded = rg::classement(vm, vs, 0.6, rg::folder_lookup(folders));
  std::vector<std::string> order;
  for (const auto& [id, score] : guarded) order.push_back(id);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_DOUBLE_EQ(guarded[0].second, 0.36);
}

TEST(Ranking, FolderGuardLeavesAWeakHeadBehind) {
  // Folder X sums 0.5 against 0.45, but its head 0.25 is below 2/3 of 0.45.
  const auto vm = scores({{"B", 0.45}, {"A", 0.25}, {"C", 0.25}});
  const std::unordered_map<std::string, std::string> folders{{"A", "X"}, {"C", "X"}};
  const auto r = rg::classement(vm, {}, 0.5, rg::folder_lookup(folders));
  EXPECT_EQ(r[0].first, "B");
  // Playlists without a folder group under "": here A and C at the root beat B in X.
  const std::unordered_map<std::string, std::string> other{{"B", "X"}};
  const auto moved = rg::classement(scores({{"B", 0.4}, {"A", 0.3}, {"C", 0.3}}), {}, 0.5, rg::folder_lookup(other));
  EXPECT_EQ(moved[0].first, "A");
  EXPECT_EQ(moved[1].first, "B");
}

TEST(Ranking, FolderGuardMovesAHeadOfExactlyTwoThirdsOfTheFirst) {
  // B leads alone in Y; A and C make X the heavier folder. 2/3 of 0.75 is 0.5 in doubles.
  const std::unordered_map<std::string, std::string> folders{{"A", "X"}, {"C", "X"}, {"B", "Y"}};
  ASSERT_EQ(rg::GARDE_DOSSIER * 0.75, 0.5);
  struct Case {
    double head;
    const char* first;
  };
  const Case cases[] = {
      {std::nextafter(0.5, 0.0), "B"},
      {0.5, "A"},
      {std::nextafter(0.5, 1.0), "A"},
  };
  for (const auto& c : cases) {
    const auto r = rg::classement(scores({{"B", 0.75}, {"A", c.head}, {"C", 0.3}}), {}, 0.5, rg::folder_lookup(folders));
    ASSERT_EQ(r.size(), 3U);
    EXPECT_EQ(r[0].first, c.first) << c.head;
    EXPECT_EQ(r[2].first, "C") << c.head;  // the others keep their order
  }
}

TEST(Ranking, FoldersOfEqualSumsGoToTheFirstMetFromTheTop) {
  // X holds A (0.4), Y holds B and C (0.3 + 0.1): equal sums, and X is met first, so its
  // head A, already first, stays; taking Y would bring B (0.3 >= 2/3 of 0.4) to the front.
  ASSERT_EQ(0.3 + 0.1, 0.4);
  const std::unordered_map<std::string, std::string> folders{{"A", "X"}, {"B", "Y"}, {"C", "Y"}};
  const auto r = rg::classement(scores({{"C", 0.1}, {"B", 0.3}, {"A", 0.4}}), {}, 0.5, rg::folder_lookup(folders));
  ASSERT_EQ(r.size(), 3U);
  EXPECT_EQ(r[0].first, "A");
  EXPECT_EQ(r[1].first, "B");
  // A single pair is left alone, whatever its folder.
  EXPECT_EQ(rg::classement(scores({{"A", 0.4}}), {}, 0.5, rg::folder_lookup(folders)),
            (rg::Ranking{{"A", 0.4}}));
}

TEST(Ranking, OneEmptyRankingIsTakenAsItStands) {
  const auto vm = scores({{"A", 0.7}, {"B", 0.3}});
  for (double part : {0.3, 0.5, 0.7}) {
    const auto r = rg::classement(vm, {}, part);
    ASSERT_EQ(r.size(), 2U);
    EXPECT_DOUBLE_EQ(r[0].second, 0.7);
    const auto s = rg::classement({}, vm, part);
    EXPECT_DOUBLE_EQ(s[1].second, 0.3);
  }
  EXPECT_TRUE(rg::classement({}, {}).empty());
}

TEST(Ranking, EqualScoresComeByIdWhateverTheMapOrder) {
  const auto r = rg::classement(scores({{"b", 0.5}, {"a", 0.5}, {"c", 0.5}}), {});
  EXPECT_EQ(r[0].first, "a");
  EXPECT_EQ(r[1].first, "b");
  EXPECT_EQ(r[2].first, "c");
}

struct Id {
  std::string playlist_id;
  double share;
};

TEST(Ranking, FusionLabelsItsSources) {
  const std::vector<Id> meta = {{"A", 0.9}, {"B", 0.1}, {"B", 0.4}};  // the later B wins
  const std::vector<Id> sound = {{"B", 0.2}, {"C", 1.0}};
  const auto out = rg::fusionner(meta, sound, 0.5);
  ASSERT_EQ(out.size(), 3U);
  EXPECT_EQ(out[0], (rg::Fused{"C", 0.5, {"son"}}));
  EXPECT_EQ(out[1].playlist_id, "A");
  EXPECT_EQ(out[2], (rg::Fused{"B", 0.5 * 0.4 + 0.5 * 0.2, {"informations", "son"}}));
  EXPECT_TRUE(rg::fusionner(std::vector<Id>{}, std::vector<Id>{}).empty());
  EXPECT_EQ(rg::fusionner(meta, std::vector<Id>{}, 0.3)[0], (rg::Fused{"A", 0.9, {"informations"}}));
}

TEST(Ranking, FolderMapGivesTheParentsName) {
  Library library;
  library.playlists = {Playlist{"f1", "Outer", "root", true, 0, 0}, Playlist{"f2", "Inner", "f1", true, 0, 0},
                       Playlist{"p1", "Top", "root", false, 0, 3}, Playlist{"p2", "Deep", "f2", false, 0, 3}};
  const auto map = rg::dossiers(library);
  EXPECT_EQ(map.at("p1"), "");
  EXPECT_EQ(map.at("p2"), "Inner");
  EXPECT_EQ(map.at("f2"), "Outer");
  EXPECT_EQ(map.at("f1"), "");
}

SampledTrack mixed(Scores vm, Scores vs, std::vector<std::string> vraies) {
  SampledTrack c;
  c.vm = std::move(vm);
  c.vs = std::move(vs);
  c.vraies = std::move(vraies);
  return c;
}

TEST(Ranking, JustesCountsTwoForAFirstAndOneForALaterRightChoice) {
  // A scores p, B scores 1 - p.
  const std::vector<SampledTrack> first = {mixed(scores({{"A", 1.0}}), scores({{"B", 1.0}}), {"A"})};
  EXPECT_EQ(rg::justes(first, 0.7), 2);
  EXPECT_EQ(rg::justes(first, 0.3), 1);
  const std::vector<SampledTrack> none = {mixed(scores({{"A", 1.0}}), scores({{"B", 1.0}}), {})};
  EXPECT_EQ(rg::justes(none, 0.7), 0);
  // A right playlist that neither ranking holds: nothing is read past the two choices.
  const std::vector<SampledTrack> elsewhere = {mixed(scores({{"A", 1.0}}), scores({{"B", 1.0}}), {"C"})};
  EXPECT_EQ(rg::justes(elsewhere, 0.7), 0);
  // Third place still counts one, fourth place none.
  const auto four = scores({{"A", 0.4}, {"B", 0.3}, {"C", 0.2}, {"D", 0.1}});
  EXPECT_EQ(rg::justes({mixed(four, four, {"C"})}, 0.5), 1);
  EXPECT_EQ(rg::justes({mixed(four, four, {"D"})}, 0.5), 0);
  const std::vector<SampledTrack> metadata_only = {mixed(scores({{"A", 1.0}}), {}, {"A"})};
  EXPECT_EQ(rg::justes(metadata_only, 0.7), 0);  // not a mixed case
}

// A case with vm {A: 1}, vs {B: y}: A leads exactly when p > y / (1 + y).
SampledTrack lead_above(double y, bool a_true) {
  return mixed(scores({{"A", 1.0}}), scores({{"B", y}}), {a_true ? "A" : "B"});
}

TEST(Ranking, LearnedShareBreaksTiesTowardsTheMiddle) {
  struct Case {
    const char* what;
    std::vector<SampledTrack> cas;
    double expected;
  };
  const std::vector<Case> cases = {
      {"no case", {}, 0.5},
      {"metadata alone", {mixed(scores({{"A", 1.0}}), {}, {"A"})}, 0.5},
      {"all equal", {mixed(scores({{"A", 1.0}}), scores({{"B", 1.0}}), {})}, 0.5},
      // right from 0.45 up, right up to 0.55, and a pair of cases that costs 0.5 one point
      {"0.45 and 0.55",
       {lead_above(0.7, true), lead_above(1.5, false), mixed(scores({{"A", 1.0}}), scores({{"B", 1.0}}), {"B"}),
        mixed(scores({{"B", 1.0}}), scores({{"A", 1.0}}), {"B"})},
       0.45},
      {"0.3 and 0.7", {lead_above(0.47, false), lead_above(2.125, true)}, 0.7},
      {"0.4 and 0.6 and beyond", {lead_above(0.7241, false), lead_above(1.381, true)}, 0.4},
      {"only high shares", {lead_above(2.125, true)}, 0.7},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(rg::apprendre_part(c.cas), c.expected) << c.what;
}

}  // namespace
