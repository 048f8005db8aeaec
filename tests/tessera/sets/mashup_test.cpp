// Mashup partner scoring: key shifts and relations, tempo fit, every term of the score with
// its reason, refusals, and the ranking of suggestions.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tessera/sets/mashup.hpp"

namespace {

namespace mu = tessera::mashup;

// Checks how a partner track is scored against an anchor, from key arithmetic up to a ranked list.
// The lower steps come first: moving a key by semitones, naming the relation of two keys, fitting
// one tempo to another. The score_pair cases then combine those results with energy, vocal,
// similarity and intro terms, and read back the rounded score and its French reasons; a refused
// pair comes back as an empty optional. The suggest case checks the order over several candidates.
// This helper leaves vocal share, intro length and the estimate flag at their defaults, so tests
// set them on the returned copy.
mu::Partner partner(const std::string& id, double bpm, const std::string& key, double energy = 0.0) {
  mu::Partner p;
  p.id = id;
  p.bpm = bpm;
  p.key = key;
  p.energy = energy;
  return p;
}

TEST(MashupKeys, ShiftsCompatibleKeysAndRelations) {
  // One semitone is seven steps on the wheel of twelve and the letter stays: 3A up one is 3 + 7 =
  // 10A, up two is 17 - 12 = 5A, down one is 3 - 7 + 12 = 8A. The list starts at shift -3, hence
  // the index s + 3.
  const std::vector<std::string> shifted = {"6A", "1A", "8A", "3A", "10A", "5A", "12A"};
  for (int s = -3; s <= 3; ++s) EXPECT_EQ(mu::shifted_key("3A", s), shifted[static_cast<std::size_t>(s + 3)]) << s;
  EXPECT_EQ(mu::shifted_key("Am", 0), "8A");
  // Twelve semitones are 84 steps, seven whole turns, so the key comes back as 12B and not with
  // the number 0.
  EXPECT_EQ(mu::shifted_key("12B", 12), "12B");
  // A key that cannot be read yields an empty string rather than an error, and so does an empty
  // key even at shift 0.
  EXPECT_EQ(mu::shifted_key("H", 1), "");
  EXPECT_EQ(mu::shifted_key("", 0), "");

  // The list holds the relative key and both letters one semitone away on either side, without the
  // key itself. For 8A, down one gives 1, up one gives 3, and the relative is 8B. Vectors are
  // compared, so the order counts too: down, relative, up, with B before A.
  EXPECT_EQ(mu::mik_compatible_keys("8A"), (std::vector<std::string>{"1B", "1A", "8B", "3B", "3A"}));
  EXPECT_EQ(mu::mik_compatible_keys("12B"), (std::vector<std::string>{"5B", "5A", "12A", "7B", "7A"}));
  EXPECT_EQ(mu::mik_compatible_keys("C"), mu::mik_compatible_keys("8B"));
  EXPECT_TRUE(mu::mik_compatible_keys("nope").empty());

  struct Case {
    std::string first;
    std::string second;
    std::optional<std::string_view> relation;
  };
  // Argument order matters for the boost: 8A to 10A is one, 10A to 8A is no relation. The diagonal
  // holds both ways but joins an A number to the B number just below it, so 8A goes with 7B and
  // not with 9B. Numbers wrap at 12, as in 12B to 1B and 11A to 1A.
  const std::vector<Case> cases = {
      {"8A", "8A", mu::SAME},      {"8A", "Am", mu::SAME},        {"8A", "9A", mu::NEIGHBOUR},
      {"8A", "7A", mu::NEIGHBOUR}, {"12B", "1B", mu::NEIGHBOUR},  {"8A", "10A", mu::BOOST},
      {"11A", "1A", mu::BOOST},    {"10A", "8A", std::nullopt},   {"8A", "8B", mu::RELATIVE},
      {"8B", "8A", mu::RELATIVE},  {"8A", "7B", mu::DIAGONAL},    {"7B", "8A", mu::DIAGONAL},
      {"8A", "9B", std::nullopt},  {"9B", "8A", std::nullopt},    {"8A", "2A", std::nullopt},
      {"8A", "", std::nullopt},    {"x", "8A", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mu::key_relation(c.first, c.second), c.relation) << c.first << " " << c.second;
}

TEST(MashupTempo, StraightDoubleOrHalf) {
  struct Case {
    double anchor;
    double other;
    mu::TempoFit fit;
  };
  // The gap is a percentage of the anchor's tempo once the other track is multiplied by the
  // factor, rounded to one decimal: 128 against 126 is 2 / 128 = 1.6, and 128 against a doubled 65
  // is -2 / 128 = -1.6. The closest factor wins: for 100 against 150, half time leaves 25 where
  // straight play leaves 50. A zero on either side is an unknown tempo, reported with gap 0 and
  // factor 1.
  const std::vector<Case> cases = {
      {128, 64, {0.0, 2.0, "au double"}},    {128, 256, {0.0, 0.5, "à la moitié"}},
      {100, 150, {25.0, 0.5, "à la moitié"}}, {0, 120, {0.0, 1.0, "tempo inconnu"}},
      {120, 0, {0.0, 1.0, "tempo inconnu"}},  {128, 126, {1.6, 1.0, ""}},
      {128, 65, {-1.6, 2.0, "au double"}},   {100, 100, {0.0, 1.0, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(mu::tempo_fit(c.anchor, c.other), c.fit) << c.anchor << " " << c.other;
}

TEST(MashupScore, WorkedExamples) {
  mu::Partner anchor = partner("A", 128, "8A", 6);
  anchor.vocal = 0.8;
  mu::Partner other = partner("B", 126, "3A", 7);
  other.vocal = 0.2;
  other.intro_bars = 16;
  const auto first = mu::score_pair(anchor, other, 0.92);
  ASSERT_TRUE(first);
  // The terms are 55 * 0.91 = 50.05 for the same key one semitone away, 20 for tempo, 8 for
  // energies one apart, 12 for a voice over an instrumental, 5 for similarity and 3 for the intro:
  // 98.05, rounded to 98. The shift applies to the partner, 3A down to 8A.
  EXPECT_EQ(*first, (mu::Match{"B", -1, "même tonalité", true, "8A", 1.6, 1.0, 98,
                                {"même tonalité après -1 demi-ton (8A) · règle Mixed In Key", "tempo +1.6 %",
                                 "une voix sur un instrumental", "même univers sonore (92)", "intro de 16 mesures"}}));

  mu::Partner estimated = partner("C", 65, "8B", 4.5);
  estimated.energy_estimated = true;
  const auto second = mu::score_pair(partner("A", 128, "8A", 8), estimated, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->tempo_factor, 2.0);
  EXPECT_EQ(second->tempo_gap, -1.6);
  // The relative key brings 49.5 and the tempo 20; the distant energies take off 3 instead of 6
  // because one of them is an estimate.
  EXPECT_EQ(second->score, 66);  // 66.5, the half to the even
  EXPECT_EQ(second->reasons, (std::vector<std::string>{"relative · règle Mixed In Key", "tempo -1.6 % au double",
                                                       "énergies éloignées (8 / 4.5)"}));

  const auto unknown = mu::score_pair(partner("A", 0, ""), partner("B", 0, ""), std::nullopt);
  ASSERT_TRUE(unknown);
  // Missing data does not refuse the pair: an unknown key counts half of 55, and an unknown tempo
  // keeps its full 20. The sum 47.5 is a tie, which goes up to the even 48 where 66.5 went down.
  EXPECT_EQ(*unknown, (mu::Match{"B", 0, "tonalité inconnue", false, "", 0.0, 1.0, 48, {"tonalité inconnue"}}));

  const auto shifted_up = mu::score_pair(partner("A", 128, "10A"), partner("B", 128, "8A"), std::nullopt);
  ASSERT_TRUE(shifted_up);
  // Two semitones fall outside the compatible keys of 10A, so the reason has no Mixed In Key
  // suffix and the flag stays false, although the shifted key is the same.
  EXPECT_EQ(shifted_up->reasons.front(), "même tonalité après +2 demi-tons (10A)");
  EXPECT_FALSE(shifted_up->mik_rule);
}

TEST(MashupScore, RefusalsAndTheKeySearch) {
  const mu::Partner anchor = partner("A", 128, "8A");
  struct Case {
    std::string name;
    mu::Partner other;
    std::optional<double> similarity;
    int max_shift;
    bool accepted;
  };
  // Similarity refuses from 0.995 on, and a tempo gap may reach 8.0 but not 8.1. An unreadable key
  // refuses the pair while an empty one passes as unknown. The last argument bounds the key
  // search: 3A needs one semitone to reach 8A, so a limit of 0 refuses it, and a limit of -1
  // leaves no shift to try, not even 0 for equal keys.
  const std::vector<Case> cases = {
      {"same id", partner("A", 128, "8A"), std::nullopt, 3, false},
      {"twin", partner("B", 128, "8A"), 0.995, 3, false},
      {"nearly twin", partner("B", 128, "8A"), 0.9949, 3, true},
      {"gap 8.0", partner("B", 128 * 0.92, "8A"), std::nullopt, 3, true},
      {"gap 8.1", partner("B", 128 * 0.919, "8A"), std::nullopt, 3, false},
      {"unrelated at every shift", partner("B", 128, "1B"), std::nullopt, 0, false},
      {"unreadable key", partner("B", 128, "H"), std::nullopt, 3, false},
      {"empty key", partner("B", 128, ""), std::nullopt, 3, true},
      {"one semitone, no shift allowed", partner("B", 128, "3A"), std::nullopt, 0, false},
      {"one semitone", partner("B", 128, "3A"), std::nullopt, 3, true},
      {"negative shift limit", partner("B", 128, "8A"), std::nullopt, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mu::score_pair(anchor, c.other, c.similarity, c.max_shift).has_value(), c.accepted);
  }
  // 8A over 9A: the neighbour at no shift (0.8) beats the neighbour two semitones down (0.62).
  const auto neighbour = mu::score_pair(anchor, partner("B", 128, "9A"), std::nullopt);
  ASSERT_TRUE(neighbour);
  EXPECT_EQ(neighbour->shift, 0);
  EXPECT_EQ(neighbour->relation, "tonalité voisine");
  // 8A over 1A: the same key one semitone up (1A + 7 steps = 8A) is worth 0.91, more than
  // the boost or neighbour a shift away.
  const auto up = mu::score_pair(anchor, partner("B", 128, "1A"), std::nullopt);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->shift, 1);
  EXPECT_EQ(up->shifted_key, "8A");
  EXPECT_EQ(up->score, 70);  // 50.05 + 20
  // An empty key on the anchor's side is unknown too: no shift, no Camelot code.
  const auto blank = mu::score_pair(partner("A", 128, ""), partner("B", 128, "Am"), std::nullopt);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->relation, "tonalité inconnue");
  // The partner's own key is still reported in Camelot form, Am as 8A, although no relation could
  // be worked out.
  EXPECT_EQ(blank->shifted_key, "8A");
}

TEST(MashupScore, TermsAndTheirReasons) {
  // The key and tempo terms are fixed (same key, same tempo: 75); each case adds one term.
  struct Case {
    std::string name;
    double anchor_energy;
    double other_energy;
    bool estimated;
    std::optional<double> anchor_vocal;
    std::optional<double> other_vocal;
    std::optional<double> similarity;
    std::int64_t intro;
    double other_bpm;
    std::int64_t score;
    std::vector<std::string> extra;  // reasons after the key's
  };
  // From the base of 75, energies 1 apart add 8, 2 apart add 4 and 2.5 apart take off 6; an
  // estimate halves these, and a zero energy drops the term. Two vocal shares of 0.65 take off 18,
  // while 0.65 over 0.35 adds 12. Similarity adds 5 from 0.9 and takes off 4 from 0.985. An intro
  // of 8 bars adds 3. The tempo part is 20 at a gap of 3.0, 10 at 5.5 and 0 at 8.0.
  const std::vector<Case> cases = {
      {"plain", 0, 0, false, {}, {}, {}, 0, 128, 75, {"tempo +0.0 %"}},
      {"delta 1", 6, 7, false, {}, {}, {}, 0, 128, 83, {"tempo +0.0 %"}},
      {"delta 1 estimated", 6, 7, true, {}, {}, {}, 0, 128, 79, {"tempo +0.0 %"}},
      {"delta 2", 6, 8, false, {}, {}, {}, 0, 128, 79, {"tempo +0.0 %"}},
      {"delta 2 estimated", 6, 8, true, {}, {}, {}, 0, 128, 77, {"tempo +0.0 %"}},
      {"delta 2.5", 6, 8.5, false, {}, {}, {}, 0, 128, 69, {"tempo +0.0 %", "énergies éloignées (6 / 8.5)"}},
      {"delta 2.5 estimated", 6, 8.5, true, {}, {}, {}, 0, 128, 72, {"tempo +0.0 %", "énergies éloignées (6 / 8.5)"}},
      {"one energy", 6, 0, false, {}, {}, {}, 0, 128, 75, {"tempo +0.0 %"}},
      {"both sung", 0, 0, false, 0.65, 0.65, {}, 0, 128, 57,
       {"tempo +0.0 %", "deux morceaux chantés : voix contre voix"}},
      {"voice over instrumental", 0, 0, false, 0.35, 0.65, {}, 0, 128, 87,
       {"tempo +0.0 %", "une voix sur un instrumental"}},
      {"not quite sung", 0, 0, false, 0.64, 0.2, {}, 0, 128, 75, {"tempo +0.0 %"}},
      {"not quite instrumental", 0, 0, false, 0.7, 0.36, {}, 0, 128, 75, {"tempo +0.0 %"}},
      {"one vocal share", 0, 0, false, 0.9, {}, {}, 0, 128, 75, {"tempo +0.0 %"}},
      {"similar 0.98", 0, 0, false, {}, {}, 0.98, 0, 128, 80, {"tempo +0.0 %", "même univers sonore (98)"}},
      {"similar 0.9", 0, 0, false, {}, {}, 0.9, 0, 128, 80, {"tempo +0.0 %", "même univers sonore (90)"}},
      {"similar 0.8999", 0, 0, false, {}, {}, 0.8999, 0, 128, 75, {"tempo +0.0 %"}},
      {"nearly identical", 0, 0, false, {}, {}, 0.985, 0, 128, 71, {"tempo +0.0 %", "sons presque identiques"}},
      {"nearly identical 0.9949", 0, 0, false, {}, {}, 0.9949, 0, 128, 71, {"tempo +0.0 %", "sons presque identiques"}},
      {"intro 8", 0, 0, false, {}, {}, {}, 8, 128, 78, {"tempo +0.0 %", "intro de 8 mesures"}},
      {"intro 7", 0, 0, false, {}, {}, {}, 7, 128, 75, {"tempo +0.0 %"}},
      {"gap 3.0", 0, 0, false, {}, {}, {}, 0, 128 * 0.97, 75, {"tempo +3.0 %"}},
      {"gap 5.5", 0, 0, false, {}, {}, {}, 0, 128 * 0.945, 65, {"tempo +5.5 %"}},
      {"gap 8.0", 0, 0, false, {}, {}, {}, 0, 128 * 1.08, 55, {"tempo -8.0 %"}},
      {"no tempo", 0, 0, false, {}, {}, {}, 0, 0, 75, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mu::Partner anchor = partner("A", 128, "8A", c.anchor_energy);
    anchor.vocal = c.anchor_vocal;
    mu::Partner other = partner("B", c.other_bpm, "8A", c.other_energy);
    other.vocal = c.other_vocal;
    other.energy_estimated = c.estimated;
    other.intro_bars = c.intro;
    const auto m = mu::score_pair(anchor, other, c.similarity);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->score, c.score);
    // Whole lists are compared, so the order of the reasons is fixed too: key, then tempo, then
    // the rest. An unknown tempo gives no reason, and energies up to 2 apart earn points without
    // one.
    std::vector<std::string> reasons{"même tonalité · règle Mixed In Key"};
    reasons.insert(reasons.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(m->reasons, reasons);
  }
}

TEST(MashupSuggest, RanksByScoreThenShiftThenTempoGap) {
  const mu::Partner anchor = partner("A", 128, "8A");
  const std::vector<mu::Partner> candidates = {
      partner("A", 128, "8A"),        // the anchor itself: never proposed
      partner("far", 126, "8A"),      // same key, gap 1.6: 75
      partner("near", 127, "8A"),     // same key, gap 0.8: 75, smaller gap first
      partner("shift", 128, "3A"),    // same key a semitone down: 70
      partner("up", 128, "1A"),       // same key a semitone up: 70, equal in all three: given order
      partner("twin", 128, "8A"),     // refused by its similarity
      partner("best", 128, "8A"),     // similarity 0.95: 80
      partner("far key", 128, "4B"),  // diagonal three semitones down only: 38, last
  };
  // The anchor's id must come first in each query, or the expectation inside fails. An empty
  // answer drops the similarity term but keeps the candidate, whereas 0.999 refuses it.
  const mu::Similarity similarity = [](const std::string& a, const std::string& b) -> std::optional<double> {
    EXPECT_EQ(a, "A");
    if (b == "twin") return 0.999;
    if (b == "best") return 0.95;
    return std::nullopt;
  };
  std::vector<std::string> ids;
  for (const auto& m : mu::suggest(anchor, candidates, similarity)) ids.push_back(m.id);
  // The tie between shift (-1) and up (+1) shows that shifts rank by size and not by sign.
  EXPECT_EQ(ids, (std::vector<std::string>{"best", "near", "far", "shift", "up", "far key"}));

  // The limit cuts after ranking: best stands seventh among the candidates and is still the one
  // kept.
  const auto one = mu::suggest(anchor, candidates, similarity, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, "best");
  EXPECT_TRUE(mu::suggest(anchor, {}, similarity).empty());
}

}  // namespace
