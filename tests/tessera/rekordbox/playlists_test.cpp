/*
 * Checks how playlists are suggested for a track from the tracks already filed in them. The tests
 * climb from the record and the energy read out of a comment, through the bell curve and the tempo
 * distance, to the similarity score built on both, and end with the suggestions. There the
 * best-scoring neighbours give their squared score to each target playlist that holds them, and a
 * playlist's share is its votes over the total. The expected shares are worked out by hand from
 * fixed scores, so a change to the weights or spreads shifts many tables at once.
 */
#include "tessera/rekordbox/playlists.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tessera::playlists {
namespace {

// ---------------------------------------------------------------------------
// The record

Track full_track() { return Track{"42", "Titre", "Artiste", "House", 124.0, 7, 2019, "8A"}; }

// One copy differs in a single field and the other holds the same texts in exchanged fields, so
// equality has to compare field by field and not the pooled contents.
TEST(Track, EqualityAndHashFollowEveryField) {
  const Track base = full_track();
  Track other_key = base;
  other_key.key = "9A";
  Track swapped = base;
  std::swap(swapped.title, swapped.artist);

  EXPECT_EQ(base, full_track());
  EXPECT_EQ(std::hash<Track>{}(base), std::hash<Track>{}(full_track()));
  EXPECT_NE(base, other_key);
  EXPECT_NE(base, swapped);
  const std::unordered_set<Track> set{base, full_track(), other_key, swapped};
  // Four records go in, but base and full_track() are equal and collapse into one entry, which
  // needs their hashes to agree as well.
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains(other_key));
}

// ---------------------------------------------------------------------------
// Energy in comments

TEST(EnergyFromComment, ReadsTheFirstEnergyThatCarriesANumber) {
  struct Case {
    std::string comment;
    int expected;
  };
  // An "energy" without a number after it is passed over, so "energy boost, Energy 6" gives 6.
  // Case and word boundaries do not matter, only white space may stand before the digits, and at
  // most two digits are read. No match gives 0, the same result as "Energy 0". Literals such as
  // "\x1c" "9" are split because a hex escape takes in every hex digit that follows, and the 9
  // would become part of it.
  const std::vector<Case> cases = {
      {"Energy 7 est.", 7},
      {"ENERGY8", 8},
      {"energy 123", 12},  // a third digit is ignored
      {"Energy 05", 5},
      {"Energy 0", 0},
      {"Energy 99", 99},  // no clamping to 1..10
      {"Energy: 7", 0},
      {"low energy", 0},
      {"", 0},
      {"energy boost, Energy 6", 6},
      {"Highenergy5", 5},
      {"eNeRgY 3", 3},
      {"Energy\u00a07", 7},                 // no-break space
      {"Energy\u3000\u2003 4", 4},          // ideographic and em spaces
      {"Energy \t\n 2", 2},
      {"Energy\x1c" "9", 9},                // an information separator is white space too
      {"Energy \u0667", 7},                 // Arabic-Indic digit, read by value
      {"Energy \u0661\u0662", 12},
      {"Energy \uff18", 8},                 // full-width digit
      {"Energy 1 2", 1},
      {"Energy\u200b5", 0},                 // a zero-width space is not white space
      {"\xff" "Energy 4", 4},               // a bad byte before does not stop the search
      {"\u00e9nergie 7", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(energy_from_comment(c.comment), c.expected) << c.comment;
  }
}

// ---------------------------------------------------------------------------
// The parts of the score

TEST(Closeness, IsAGaussianBellOfTheRatio) {
  struct Case {
    double distance;
    double spread;
    double expected;
  };
  // The values follow exp(-(distance / spread)^2): at a distance equal to the spread this is
  // exp(-1), or 0.368, as for 3.0 with BPM_SPREAD. The year figures are written as halves of a
  // score already multiplied by the year weight of 2, so 0.736 / 2 is again 0.368. They are
  // rounded to three decimals, hence the tolerance of 5e-4.
  const std::vector<Case> cases = {
      {0.0, BPM_SPREAD, 1.0},         {1.0, BPM_SPREAD, 0.895},     {2.0, BPM_SPREAD, 0.641},
      {3.0, BPM_SPREAD, 0.368},       {6.0, BPM_SPREAD, 0.018},     {-3.0, BPM_SPREAD, 0.368},
      {1.0, ENERGY_SPREAD, 0.499},    {-2.0, ENERGY_SPREAD, 0.062}, {1.0, YEAR_SPREAD, 1.879 / 2},
      {2.0, YEAR_SPREAD, 1.558 / 2},  {4.0, YEAR_SPREAD, 0.736 / 2}, {-8.0, YEAR_SPREAD, 0.037 / 2},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(closeness(c.distance, c.spread), c.expected, 5e-4) << c.distance << " / " << c.spread;
  }
  // Exact comparison holds here because exp(0) is exactly 1, and squaring the ratio removes the
  // sign.
  EXPECT_EQ(closeness(0.0, 0.5), 1.0);
  EXPECT_EQ(closeness(2.5, 1.0), closeness(-2.5, 1.0));
}

TEST(TempoDistance, TreatsHalfAndDoubleTempoAsTheSame) {
  struct Case {
    double first;
    double second;
    double expected;
  };
  // The expected distance is the smallest of the plain difference and the differences after
  // doubling either tempo. For 128 and 65, doubling 65 gives 130 and so 2; halving 128 instead
  // would give 1. For 90 and 60 the candidates are 30, 30 and 120, so 30 remains.
  const std::vector<Case> cases = {
      {120, 60, 0},   {60, 120, 0},   {128, 65, 2},  {65, 128, 2},   {120, 123, 3},
      {123, 120, 3},  {128, 128, 0},  {90, 60, 30},  // 3:2 is not a related tempo
      {0, 120, 120},  {174, 86.5, 1},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(tempo_distance(c.first, c.second), c.expected) << c.first << " vs " << c.second;
  }
}

TEST(Similarity, AddsTheWeightedPartsBothTracksFill) {
  struct Case {
    std::string name;
    Track first;
    Track second;
    double expected;
  };
  const Track bare{"1", "Seul"};
  // A full match is worth 9: genre 3, artist 2, tempo 1, energy 1 and year 2. A part counts only
  // when both sides fill it, with an empty text or a zero meaning unfilled, so two missing genres
  // earn nothing although they are equal. In "only letters fold" the signs differ by the same bit
  // as upper and lower case letters, which catches a fold that flips that bit on any character.
  const std::vector<Case> cases = {
      {"equal copy", full_track(), full_track(), 9.0},
      {"double tempo", full_track(), Track{"2", "x", "artiste", "house", 62.0, 7, 2019, "1B"}, 9.0},
      {"bare against full", bare, full_track(), 0.0},
      {"full against bare", full_track(), bare, 0.0},
      {"genre differs in case", Track{"1", "a", "", "House"}, Track{"2", "b", "", "hOUSE"}, 3.0},
      {"genre full case folding", Track{"1", "a", "", "Stra\u00dfe"}, Track{"2", "b", "", "STRASSE"}, 3.0},
      {"genre not trimmed", Track{"1", "a", "", "House "}, Track{"2", "b", "", "House"}, 0.0},
      {"only letters fold", Track{"1", "a", "", "A[@"}, Track{"2", "b", "", "a{`"}, 0.0},
      {"Kelvin sign folds to k", Track{"1", "a", "", "\u212a-pop"}, Track{"2", "b", "", "K-Pop"}, 3.0},
      {"genre accents kept", Track{"1", "a", "", "Electro"}, Track{"2", "b", "", "\u00c9lectro"}, 0.0},
      {"no genre on either side", Track{"1", "a"}, Track{"2", "b"}, 0.0},
      {"artist case", Track{"1", "a", "DJ \u00c9t\u00e9"}, Track{"2", "b", "dj \u00e9T\u00c9"}, 2.0},
      {"artists not split", Track{"1", "a", "A & B"}, Track{"2", "b", "A"}, 0.0},
      {"tempo one apart", Track{"1", "a", "", "", 128.0}, Track{"2", "b", "", "", 129.0}, std::exp(-1.0 / 9)},
      {"tempo on one side only", Track{"1", "a", "", "", 128.0}, Track{"2", "b"}, 0.0},
      {"neighbouring energies", Track{"1", "a", "", "", 0.0, 6}, Track{"2", "b", "", "", 0.0, 7},
       std::exp(-(1 / 1.2) * (1 / 1.2))},
      {"years four apart", Track{"1", "a", "", "", 0.0, 0, 2016}, Track{"2", "b", "", "", 0.0, 0, 2020},
       2 * std::exp(-1.0)},
      {"key plays no part", Track{"1", "a", "", "", 0.0, 0, 0, "8A"}, Track{"2", "b", "", "", 0.0, 0, 0, "8A"}, 0.0},
      {"genre, energy and year",
       Track{"1", "a", "", "Disco", 0.0, 6, 1979}, Track{"2", "b", "", "disco", 0.0, 7, 1980},
       3.0 + std::exp(-(1 / 1.2) * (1 / 1.2)) + 2 * std::exp(-1.0 / 16)},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(similarity(c.first, c.second), c.expected, 1e-12) << c.name;
    // Swapping the tracks must give the identical double, with no tolerance, so the parts cannot
    // depend on which track comes first.
    EXPECT_EQ(similarity(c.first, c.second), similarity(c.second, c.first)) << c.name;
  }
}

TEST(Similarity, ArtistNeedsTheFirstTracksArtist) {
  // Both empty artists are equal texts, yet an empty first artist earns nothing.
  EXPECT_EQ(similarity(Track{"1", "a"}, Track{"2", "b"}), 0.0);
  // The artist is the sole part filled on both sides, so the sum equals its weight exactly, and
  // the case difference does not lower it.
  EXPECT_EQ(similarity(Track{"1", "a", "X"}, Track{"2", "b", "x"}), WEIGHTS.artist);
}

// ---------------------------------------------------------------------------
// Suggestion

// A collection built entry by entry, with the memberships beside it.
struct Collection {
  TrackMap tracks;
  MembershipMap memberships;

  // Adding an id again replaces its track, but an empty `held` leaves any earlier memberships in
  // place. A track in no playlist gets no membership entry at all, so suggest() has to cope with
  // an id that is missing from that map.
  void add(const Track& t, PlaylistIds held = {}) {
    tracks.insert_or_assign(t.id, t);
    if (!held.empty()) memberships.insert_or_assign(t.id, std::move(held));
  }
};

// Against `kPlaced`: same genre, artist and tempo score 6.0; same genre and tempo 4.0;
// same artist alone 2.0.
const Track kPlaced{"t", "A placer", "X", "House", 128.0};
// Genre 3, artist 2 and an equal tempo 1 make 6, which becomes a vote of 36. The next two give 16
// and 4, and scoring_0 shares no filled part with kPlaced.
Track scoring_6(std::string id, std::string title) { return Track{id, title, "X", "House", 128.0}; }
Track scoring_4(std::string id, std::string title) { return Track{id, title, "Y", "House", 128.0}; }
Track scoring_2(std::string id, std::string title) { return Track{id, title, "X", "Techno"}; }
Track scoring_0(std::string id, std::string title) { return Track{id, title, "Z", "Jazz"}; }

struct Expected {
  std::string playlist_id;
  double share;
  std::vector<std::string> examples;
  std::vector<std::string> neighbours;
};

void expect_suggestions(const std::vector<Suggestion>& got, const std::vector<Expected>& expected,
                        const std::string& name) {
  // A fatal assertion leaves only this helper, not the calling test; it is enough to keep the loop
  // from indexing past the end of `expected`.
  ASSERT_EQ(got.size(), expected.size()) << name;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].playlist_id, expected[i].playlist_id) << name << " #" << i;
    EXPECT_DOUBLE_EQ(got[i].share, expected[i].share) << name << " #" << i;
    EXPECT_EQ(got[i].examples, expected[i].examples) << name << " #" << i;
    EXPECT_EQ(got[i].neighbours, expected[i].neighbours) << name << " #" << i;
  }
}

TEST(Suggest, NeighboursVoteWithTheirSquaredScore) {
  struct Case {
    std::string name;
    PlaylistIds first_in;
    std::set<std::string> already_in;
    std::vector<Expected> expected;
  };
  // The votes are 36 for n1, 16 for n2 and 4 for n3. In the first case A gets 36 + 4 = 40 and B
  // 16, and Z is no target, so the total is 56. With n1 in both playlists its 36 counts twice: A
  // has 40, B 52, total 92. Leaving B out of the result does not shrink that total, so A stays at
  // 40 / 92.
  const std::vector<Case> cases = {
      {"votes 40 and 16", {"A", "Z"}, {},
       {{"A", 40.0 / 56, {"Un", "Trois"}, {"n1", "n3"}}, {"B", 16.0 / 56, {"Deux"}, {"n2"}}}},
      {"first neighbour in both", {"A", "B"}, {},
       {{"B", 52.0 / 92, {"Un", "Deux"}, {"n1", "n2"}}, {"A", 40.0 / 92, {"Un", "Trois"}, {"n1", "n3"}}}},
      {"B already in keeps the total", {"A", "B"}, {"B"}, {{"A", 40.0 / 92, {"Un", "Trois"}, {"n1", "n3"}}}},
  };
  for (const auto& c : cases) {
    Collection col;
    // The weakest neighbour is added first, so the expected order n1, n3 has to come from the
    // scores and not from insertion.
    col.add(scoring_2("n3", "Trois"), {"A"});
    col.add(scoring_6("n1", "Un"), c.first_in);
    col.add(scoring_4("n2", "Deux"), {"B"});
    const auto got = suggest(kPlaced, col.tracks, col.memberships, {"A", "B"}, c.already_in);
    expect_suggestions(got, c.expected, c.name);
  }
  EXPECT_NEAR(40.0 / 56, 0.714, 5e-4);
  EXPECT_NEAR(52.0 / 92, 0.565, 5e-4);
}

TEST(Suggest, GivesNothingWhenNoNeighbourIsLeft) {
  struct Case {
    std::string name;
    Track placed;
    std::set<std::string> targets;
    bool others_filed;
  };
  // Each case empties the neighbours by another route: the other filed track sits in a playlist
  // that is no target, there are no targets, or the placed track has only a title and therefore
  // scores 0 against everything.
  const std::vector<Case> cases = {
      {"no other track in a target", kPlaced, {"A"}, false},
      {"empty targets", kPlaced, {}, true},
      {"every candidate scores 0", Track{"t", "Vide"}, {"A"}, true},
  };
  for (const auto& c : cases) {
    Collection col;
    col.add(c.placed, {"A"});  // itself, filed in a target: never its own neighbour
    col.add(scoring_6("n1", "Un"), c.others_filed ? PlaylistIds{"A"} : PlaylistIds{"Hors"});
    col.add(scoring_4("n2", "Deux"));  // in no playlist at all
    EXPECT_TRUE(suggest(c.placed, col.tracks, col.memberships, c.targets).empty()) << c.name;
  }
}

TEST(Suggest, SkipsTheTrackByKeyOnly) {
  Collection col;
  col.add(kPlaced, {"A"});
  // The record still carries the id "t", the same as the placed track. Only the map key tells them
  // apart, and it is the key that is reported as the neighbour.
  col.tracks.insert_or_assign("copie", kPlaced);  // the same record under another key
  col.memberships.insert_or_assign("copie", {"B"});
  const auto got = suggest(kPlaced, col.tracks, col.memberships, {"A", "B"});
  expect_suggestions(got, {{"B", 1.0, {"A placer"}, {"copie"}}}, "copy under another key");
}

TEST(Suggest, OnlyTheBestTwentyFiveVote) {
  // Years 0..29 apart give 30 distinct positive scores; the scan meets them out of order.
  const Track placed{"t", "A placer", "", "", 0.0, 0, 2000};
  Collection col;
  for (int k = 0; k < 30; ++k) {
    // 7 and 30 share no factor, so the products modulo 30 run through 0 to 29 exactly once,
    // starting 0, 7, 14, 21, 28, 5.
    const int apart = (7 * k) % 30;
    col.add(Track{"c" + std::to_string(apart), "Titre", "", "", 0.0, 0, 2000 + apart}, {"P" + std::to_string(apart)});
  }
  std::set<std::string> targets;
  for (int i = 0; i < 30; ++i) targets.insert("P" + std::to_string(i));

  // Passing no limit lifts the default cap on suggestions, so every voter shows up through its own
  // playlist.
  const auto got = suggest(placed, col.tracks, col.memberships, targets, {}, std::nullopt);
  ASSERT_EQ(got.size(), NEIGHBOURS);
  // Each playlist has a single voter, so the playlist order mirrors the score order: the smallest
  // gap in years comes first, and the tracks 25 to 29 years apart are cut.
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].playlist_id, "P" + std::to_string(i));
    EXPECT_EQ(got[i].neighbours, std::vector<std::string>{"c" + std::to_string(i)});
  }
  const double shares = std::accumulate(got.begin(), got.end(), 0.0,
                                        [](double sum, const Suggestion& s) { return sum + s.share; });
  // Nothing is filtered out or cut from the suggestions, so the shares must add up to one, apart
  // from rounding.
  EXPECT_NEAR(shares, 1.0, 1e-12);
}

TEST(Suggest, FewerThanTwentyFiveCandidatesAllVoteWhenAboveZero) {
  Collection col;
  for (int i = 0; i < 7; ++i) col.add(scoring_2("p" + std::to_string(i), "Titre"), {"A"});
  for (int i = 0; i < 3; ++i) col.add(scoring_0("z" + std::to_string(i), "Titre"), {"A"});
  const auto got = suggest(kPlaced, col.tracks, col.memberships, {"A"});
  ASSERT_EQ(got.size(), 1u);
  // The three tracks that score 0 are absent even though there is room for them. The seven others
  // tie at 2.0, so they come by descending id.
  EXPECT_EQ(got[0].neighbours, (std::vector<std::string>{"p6", "p5", "p4", "p3", "p2", "p1", "p0"}));
}

TEST(Suggest, EqualScoresRankTheGreaterIdFirst) {
  struct Case {
    std::string name;
    std::string first_met;
    std::string second_met;
    std::vector<std::string> expected;  // neighbours, and the playlists "in " + id
  };
  const std::vector<Case> cases = {
      {"9 before 10", "10", "9", {"9", "10"}},
      {"accented after plain", "z", "\u00e9", {"\u00e9", "z"}},
      {"code points beyond the BMP", "\U0001F600", "\uFF21", {"\U0001F600", "\uFF21"}},
  };
  for (const auto& c : cases) {
    Collection col;
    // Both tracks score 4, so "dans" collects 16 + 16 = 32 and leads, while the two single
    // playlists tie at 16 and show which neighbour was credited first.
    col.add(scoring_4(c.first_met, "Titre"), {"dans", "in " + c.first_met});
    col.add(scoring_4(c.second_met, "Titre"), {"dans", "in " + c.second_met});
    const std::set<std::string> targets{"dans", "in " + c.first_met, "in " + c.second_met};
    const auto got = suggest(kPlaced, col.tracks, col.memberships, targets, {}, std::nullopt);
    ASSERT_EQ(got.size(), 3u) << c.name;
    EXPECT_EQ(got[0].playlist_id, "dans") << c.name;
    EXPECT_EQ(got[0].neighbours, c.expected) << c.name;
    // Equal votes keep the order in which the playlists were first credited.
    EXPECT_EQ(got[1].playlist_id, "in " + c.expected[0]) << c.name;
    EXPECT_EQ(got[2].playlist_id, "in " + c.expected[1]) << c.name;
  }
}

TEST(Suggest, ExamplesAreTheFirstTwoTitlesAsTheyStand) {
  Collection col;
  col.add(scoring_2("d", "Quatre"), {"A"});
  col.add(scoring_6("a", "Un"), {"A"});
  col.add(scoring_4("c", ""), {"A"});  // an empty title is kept
  col.add(Track{"b", "Trois", "X", "Techno", 128.0}, {"A"});  // 3.0
  // The scores are a 6, c 4, b 3 and d 2, which sets the neighbour order. The examples stop after
  // two titles, and the empty one uses up a place instead of letting "Trois" move up.
  const auto got = suggest(kPlaced, col.tracks, col.memberships, {"A"});
  expect_suggestions(got, {{"A", 1.0, {"Un", ""}, {"a", "c", "b", "d"}}}, "four neighbours");
}

TEST(Suggest, LimiteBoundsTheResult) {
  struct Case {
    std::string name;
    // Without a value there is no bound, whereas 0 is a real bound that gives an empty result.
    std::optional<std::size_t> limite;
    std::set<std::string> already_in;
    std::vector<std::string> expected;
  };
  // Five playlists with decreasing votes: P1 holds the best neighbour, P5 the weakest.
  const std::vector<Case> cases = {
      {"limite 0", 0, {}, {}},
      {"default", MAX_SUGGESTIONS, {}, {"P1", "P2", "P3"}},
      {"nothing gives all", std::nullopt, {}, {"P1", "P2", "P3", "P4", "P5"}},
      {"nothing without already in", std::nullopt, {"P2", "P4"}, {"P1", "P3", "P5"}},
      {"limite counts after already in", 2, {"P1"}, {"P2", "P3"}},
      {"limite above the count", 10, {}, {"P1", "P2", "P3", "P4", "P5"}},
  };
  Collection col;
  for (int i = 1; i <= 5; ++i) {
    // Only the year is filled, so the score is 2 * exp(-(i / 4)^2) and falls as i grows from 1 to
    // 5.
    col.add(Track{"n" + std::to_string(i), "Titre", "", "", 0.0, 0, 2000 + i}, {"P" + std::to_string(i)});
  }
  const Track placed{"t", "A placer", "", "", 0.0, 0, 2000};
  const std::set<std::string> targets{"P1", "P2", "P3", "P4", "P5"};
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& s : suggest(placed, col.tracks, col.memberships, targets, c.already_in, c.limite)) {
      ids.push_back(s.playlist_id);
    }
    // The case with P1 already in and a limit of 2 fixes the order of the steps: filtering first
    // gives P2 and P3, while cutting first would leave P2 alone.
    EXPECT_EQ(ids, c.expected) << c.name;
  }
  // Called without the last two arguments, suggest() must behave as with an empty `already_in` and
  // the default cap, so five possible playlists are cut down to that number.
  EXPECT_EQ(suggest(placed, col.tracks, col.memberships, targets).size(), MAX_SUGGESTIONS);
}

TEST(Suggestion, IsAValueUsableAsAHashKey) {
  const Suggestion a{"A", 0.5, {"Un"}, {"1"}};
  // The neighbours are left out and start empty, which makes them the one field that differs from
  // `a`; equality has to look at it, and the set below keeps two of its three values.
  const Suggestion b{"A", 0.5, {"Un"}};
  EXPECT_EQ(a, (Suggestion{"A", 0.5, {"Un"}, {"1"}}));
  EXPECT_NE(a, b);
  EXPECT_TRUE(b.neighbours.empty());
  const std::unordered_set<Suggestion> set{a, b, Suggestion{"A", 0.5, {"Un"}, {"1"}}};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace tessera::playlists
