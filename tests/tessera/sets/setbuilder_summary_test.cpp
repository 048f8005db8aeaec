// The summary of an ordered set and its French sentence in both editions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessera/sets/setbuilder.hpp"

namespace {

namespace sb = tessera::setbuilder;

// Checks what is reported about a finished order: counts over its neighbouring pairs, then the
// French sentence built from those counts. The two steps are tested apart, so the sentence cases
// use hand-written summaries that need not come from a real set. Summary values are listed as
// track count, shape, compatible transitions, their share, tempo jumps, played pairs and unknown
// energies. This helper gives a known energy of 5 unless told otherwise, which keeps the last
// count at 0.
sb::Candidate track(const std::string& id, const std::string& key, double bpm, double energy = 5) {
  return sb::Candidate{id, id, bpm, energy, key, false};
}

TEST(SetSummary, CountsCompatibleKeysTempoJumpsPlayedPairsAndUnknownEnergies) {
  struct Case {
    std::string name;
    std::vector<sb::Candidate> order;
    sb::History history;
    sb::Summary expected;
  };
  // Without a transition the share is empty rather than 0, and a lone track's missing energy is
  // not counted. Compatible means same key, relative or one step, so two steps and diagonals do
  // not count. A tempo gap is measured against the faster track: 100 and 94 differ by exactly 6 %,
  // 100 and 93 by 7 %, and an unknown tempo makes no jump. The played pair c to b does not match
  // the step from b to c.
  const std::vector<Case> cases = {
      {"empty", {}, {}, {0, "flat", 0, std::nullopt, 0, 0, 0}},
      {"one track without energy", {track("a", "8A", 120, 0)}, {}, {1, "flat", 0, std::nullopt, 0, 0, 0}},
      {"same, relative, one step",
       {track("a", "8A", 100), track("b", "Am", 100), track("c", "8B", 100), track("d", "9B", 100)},
       {},
       {4, "flat", 3, 1.0, 0, 0, 0}},
      {"two steps, diagonal, missing key",
       {track("a", "8A", 100), track("b", "10A", 100), track("c", "11B", 100), track("d", "", 100)},
       {},
       {4, "flat", 0, 0.0, 0, 0, 0}},
      {"tempo gaps of exactly 6 % are no jump",
       {track("a", "8A", 100), track("b", "8A", 94), track("c", "8A", 100), track("d", "8A", 93),
        track("e", "8A", 0), track("f", "8A", 200)},
       {},
       {6, "flat", 5, 1.0, 1, 0, 0}},
      {"played pairs count in their direction",
       {track("a", "8A", 100), track("b", "3B", 100), track("c", "8A", 100)},
       {{"a", "b"}, {"c", "b"}, {"x", "y"}},
       {3, "flat", 0, 0.0, 0, 1, 0}},
      {"energies unknown, estimates known",
       {track("a", "8A", 100, 0), sb::Candidate{"b", "b", 100, 6, "8A", true}, track("c", "8A", 100, 0)},
       {},
       {3, "flat", 2, 1.0, 0, 0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sb::summary(c.order, "flat", c.history), c.expected);
  }
  // Shares with two decimals, ties to even on the exact quotient.
  std::vector<sb::Candidate> nine;
  // The one compatible step is the opening 8A to 8A, since 2B lies six steps away. 1 / 8 = 0.125
  // is a tie and goes to the even 0.12, where rounding half up would give 0.13.
  for (const char* key : {"8A", "8A", "2B", "8A", "2B", "8A", "2B", "8A", "2B"}) nine.push_back(track(key, key, 100));
  EXPECT_EQ(sb::summary(nine, "arc", {}).harmonic_share, 0.12);  // 1 of 8
  std::vector<sb::Candidate> four;
  for (const char* key : {"8A", "8A", "8A", "2B"}) four.push_back(track(key, key, 100));
  EXPECT_EQ(sb::summary(four, "arc", {}).harmonic_share, 0.67);  // 2 of 3
}

TEST(SetRationale, SentencesOfBothEditions) {
  struct Case {
    bool publique;
    sb::Summary summary;
    std::string sentence;
  };
  // The flag swaps énergie for intensité. The total after "sur" is the number of transitions, 11
  // for 12 tracks. An empty share drops the key and tempo clauses, while a share of 0.0 keeps
  // them. Having no jump is spelled out, but zero played pairs or unknown energies leave no
  // clause. Counts of 0 and 1 take the singular enchaînement.
  const std::vector<Case> cases = {
      {false,
       {12, "arc", 9, 0.82, 1, 2, 3},
       "12 morceaux, montée vers un pic aux trois quarts puis redescente · 9 enchaînements sur 11 en tonalité "
       "compatible · 1 saut de tempo > 6 % · 2 enchaînements déjà joués par toi · 3 sans énergie connue (placés "
       "d'après le tempo)."},
      {true,
       {5, "ascending", 1, 0.25, 0, 0, 1},
       "5 morceaux, intensité croissante jusqu'à la fin · 1 enchaînement sur 4 en tonalité compatible · aucun saut "
       "de tempo · 1 sans intensité connue (placés d'après le tempo)."},
      {false, {1, "flat", 0, std::nullopt, 0, 0, 0}, "1 morceaux, énergie stable."},
      {true, {0, "descending", 0, std::nullopt, 0, 0, 0}, "0 morceaux, intensité décroissante."},
      {false, {0, "descending", 0, std::nullopt, 0, 0, 0}, "0 morceaux, énergie décroissante."},
      {true, {0, "arc", 0, std::nullopt, 0, 0, 0}, "0 morceaux, montée vers un pic aux trois quarts puis redescente."},
      {false,
       {3, "flat", 0, 0.0, 2, 1, 0},
       "3 morceaux, énergie stable · 0 enchaînement sur 2 en tonalité compatible · 2 sauts de tempo > 6 % · "
       "1 enchaînement déjà joué par toi."},
      {true,
       {2, "flat", 1, 1.0, 0, 0, 2},
       "2 morceaux, intensité stable · 1 enchaînement sur 1 en tonalité compatible · aucun saut de tempo · 2 sans "
       "intensité connue (placés d'après le tempo)."},
  };
  for (const auto& c : cases) EXPECT_EQ(sb::rationale(c.summary, c.publique), c.sentence);
}

}  // namespace
