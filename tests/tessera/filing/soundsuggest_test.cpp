// Sound-neighbour suggestions over a hand-built index: the query track points along the
// first axis and each neighbour's first coordinate is its similarity to it, so every
// vote below is worked out from the similarities written in the test.
#include "tessera/filing/soundsuggest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace ss = tessera::soundsuggest;
using tessera::anlz::Matrix;
using tessera::anlz::SoundIndex;
using tessera::rekordbox::Library;
using tessera::rekordbox::Playlist;

// One row of the hand-built index. A playlist id that starts with X is put in the library but kept
// out of the targets, and an empty list means the track is in no playlist.
struct Neighbour {
  std::string id;
  // Meant to lie between -1 and 1, since it becomes one coordinate of a vector of length one.
  double similarity;
  std::vector<std::string> playlists;
};

struct World {
  Library library;
  // Begins as an index without tracks and is replaced as the last step of make_world, once the ids
  // and vectors are complete.
  SoundIndex index{{}, Matrix(0, tessera::anlz::EMBEDDING_DIM), {}, {}};
  std::set<std::string> targets;
};

// The query "q", its neighbours, and playlists P* (at the root unless `folders` says
// which folder "F:<name>" holds them).
World make_world(const std::vector<Neighbour>& neighbours, const std::vector<std::pair<std::string, std::string>>& folders = {},
                 const std::map<std::string, std::string>& names_of = {}) {
  World w;
  // The query must come first: ids and matrix rows are matched by position, with "q" in row 0 and
  // neighbour i in row i + 1.
  std::vector<std::string> ids{"q"};
  for (const auto& n : neighbours) ids.push_back(n.id);
  // Starting from zeros matters, because only one or two coordinates per row are written
  // afterwards.
  Matrix vectors = Matrix::Zero(static_cast<Eigen::Index>(ids.size()), tessera::anlz::EMBEDDING_DIM);
  // With the query at length one along the first axis, its dot product with another row is simply
  // that row's first coordinate.
  vectors(0, 0) = 1.0f;
  std::set<std::string> names;
  for (std::size_t i = 0; i < neighbours.size(); ++i) {
    const auto row = static_cast<Eigen::Index>(i + 1);
    const double s = neighbours[i].similarity;
    vectors(row, 0) = static_cast<float>(s);
    // The second coordinate brings the row to length one: a similarity of 0.8 needs 0.6, since
    // 0.64 + 0.36 = 1. The axis 1 + i % 63 runs from 1 to 63 and so never overwrites the
    // similarity in column 0. The max keeps the square root from getting a negative number.
    vectors(row, static_cast<Eigen::Index>(1 + i % 63)) = static_cast<float>(std::sqrt(std::max(0.0, 1 - s * s)));
    tessera::playlists::PlaylistIds member;
    for (const auto& p : neighbours[i].playlists) {
      member.push_back(p);
      names.insert(p);
    }
    // A track in no playlist gets no membership entry at all, so the code under test has to cope
    // with a missing key and not just an empty list.
    if (!member.empty()) w.library.memberships.insert_or_assign(neighbours[i].id, member);
    w.library.tracks.insert_or_assign(neighbours[i].id, tessera::playlists::Track{neighbours[i].id, "Title " + neighbours[i].id});
  }
  std::set<std::string> made_folders;
  for (const auto& [p, folder] : folders) {
    // insert reports true only the first time a folder name is seen, so a folder holding several
    // playlists, such as Techno for P1 and P2, is created once.
    if (made_folders.insert(folder).second) w.library.playlists.push_back(Playlist{"F:" + folder, folder, "root", true, 0, 0});
  }
  // The set yields each playlist once and in text order, however many neighbours share it.
  for (const auto& name : names) {
    std::string parent = "root";
    for (const auto& [p, folder] : folders) {
      if (p == name) parent = "F:" + folder;
    }
    // Without an entry in names_of the name is "Playlist P1" and the like, which contains no style
    // word and so cannot produce a style by accident.
    const auto named = names_of.find(name);
    w.library.playlists.push_back(
        Playlist{name, named == names_of.end() ? "Playlist " + name : named->second, parent, false, 0, 10});
    // A search backwards from position 0 can match only at the start, so this tests for a leading
    // X and not for an X elsewhere in the name.
    if (name.rfind("X", 0) != 0) w.targets.insert(name);  // X*: not a target
  }
  // The ids and vectors are moved away here, so nothing after this line may use them.
  w.index = SoundIndex(std::move(ids), std::move(vectors), {}, {});
  return w;
}

// The order of the suggestions is kept, so the comparisons below check the ranking together with
// the shares.
std::vector<std::pair<std::string, double>> shares(const std::vector<ss::SoundSuggestion>& list) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& s : list) out.emplace_back(s.playlist_id, s.share);
  return out;
}

using Shares = std::vector<std::pair<std::string, double>>;

TEST(SoundSuggest, StyleWordsAreFoundAsWholeWords) {
  struct Case {
    const char* name;
    const char* style;
  };
  // Underscores and runs of blanks count as one blank, hence "Deep_House" and "Soul_" match. A
  // hyphen does not: "Nu-Disco" misses "nu disco" but still holds the whole word "disco". In the
  // rows of paired words the winner stands second in the name, which shows that the trying order
  // decides and not the position. A new style therefore needs a deliberate place in that order.
  const std::vector<Case> cases = {
      {"Deep_House", "Deep House"},
      {"  Melodic   \t Techno  ", "Melodic House & Techno"},
      {"Techno House", "Techno"},
      {"Afro-House", "House"},
      {"Hip-Hop / R&B", "Hip Hop"},
      {"Nu-Disco", "Disco"},
      {"Popcorn", ""},
      {"Drum and Bass", ""},
      {"K-Pop", "Pop"},
      {"", ""},
      {"DRUM & BASS", "Drum & Bass"},
      {"Progressive House Vol.2", "Progressive House"},
      {"éHouse", ""},  // an accented letter is a word character
      // Every word of the table, alone, names its style.
      {"deep house", "Deep House"}, {"tech house", "Tech House"}, {"afro house", "Afro House"},
      {"disco house", "Disco House"}, {"techno", "Techno"}, {"house", "House"},
      {"melodic techno", "Melodic House & Techno"}, {"melodic house", "Melodic House & Techno"},
      {"progressive house", "Progressive House"}, {"trance", "Trance"}, {"drum & bass", "Drum & Bass"},
      {"dnb", "Drum & Bass"}, {"uk garage", "UK Garage"}, {"garage", "UK Garage"}, {"hip hop", "Hip Hop"},
      {"hip-hop", "Hip Hop"}, {"rnb", "R&B"}, {"r&b", "R&B"}, {"reggaeton", "Reggaeton"}, {"latin", "Latin"},
      {"funk", "Funk"}, {"disco", "Disco"}, {"nu disco", "Nu Disco"}, {"soul", "Soul"},
      {"minimal", "Minimal / Deep Tech"}, {"electro", "Electro"}, {"indie dance", "Indie Dance"},
      {"bass house", "Bass House"}, {"amapiano", "Amapiano"}, {"dancehall", "Dancehall"}, {"pop", "Pop"},
      {"rock", "Rock"},
      // Inside a longer name, each pair of words next in the trying order: the earlier wins.
      {"Melodic Techno Progressive House", "Progressive House"},
      {"Disco House Melodic House", "Melodic House & Techno"},
      {"Drum & Bass Disco House", "Disco House"},
      {"Indie Dance Drum & Bass", "Drum & Bass"},
      {"Deep House Indie Dance", "Indie Dance"},
      {"Tech House Deep House", "Deep House"},
      {"Afro House Tech House", "Tech House"},
      {"Bass House Afro House", "Afro House"},
      {"UK Garage Bass House", "Bass House"},
      {"Reggaeton UK Garage", "UK Garage"},
      {"Dancehall Reggaeton", "Reggaeton"},
      {"Nu Disco Dancehall", "Dancehall"},
      {"Amapiano Nu Disco", "Nu Disco"},
      {"Hip Hop Amapiano", "Amapiano"},
      {"Minimal Hip-Hop", "Hip Hop"},
      {"Electro Minimal", "Minimal / Deep Tech"},
      {"Techno Electro", "Electro"},
      {"Trance Techno", "Techno"},
      {"Garage Trance", "Trance"},
      {"House Garage", "UK Garage"},
      {"Latin House", "House"},
      {"Disco Latin", "Latin"},
      {"Funk Disco", "Disco"},
      {"Soul Funk", "Funk"},
      {"Rock Soul", "Soul"},
      {"DnB Rock", "Rock"},
      {"RnB DnB", "Drum & Bass"},
      {"Pop R&B", "R&B"},
      {"Pop RnB", "R&B"},
      // A word ends at any character that is no letter, digit or underscore, not only a blank.
      {"House.", "House"}, {"(Techno)", "Techno"}, {"Pop/Rock", "Rock"}, {"Trance2", ""}, {"Soul_", "Soul"},
      {"Funky", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ss::style_of_folder(c.name), c.style) << c.name;
}

// A neighbour weighs its similarity minus 0.85, and nothing below that. The weights are 0.10,
// 0.06, 0.03, 0.01 and 0, in total 0.20, which gives shares of 0.5, 0.3, 0.15, 0.05 and 0.
TEST(SoundSuggest, SharesFollowTheWeightAboveTheFloor) {
  const auto w = make_world({{"n1", 0.95, {"P1"}}, {"n2", 0.91, {"P2"}}, {"n3", 0.88, {"P3"}}, {"n4", 0.86, {"P4"}},
                             {"n5", 0.80, {"P5"}}});
  EXPECT_EQ(shares(ss::suggest(w.index, w.library, w.targets, "q")), (Shares{{"P1", 0.5}, {"P2", 0.3}}));
  // Passing nullopt lifts the minimum share, so the small shares show up, even P5 with 0.0. The
  // call above, with the default minimum, stops after 0.3.
  EXPECT_EQ(shares(ss::suggest(w.index, w.library, w.targets, "q", 15, {}, std::nullopt)),
            (Shares{{"P1", 0.5}, {"P2", 0.3}, {"P3", 0.15}, {"P4", 0.05}, {"P5", 0.0}}));
  const auto first = ss::suggest(w.index, w.library, w.targets, "q")[0];
  EXPECT_EQ(first.examples, std::vector<std::string>{"Title n1"});
  EXPECT_DOUBLE_EQ(first.similarity, 0.95);
}

TEST(SoundSuggest, AlreadyInIsLeftOutButStillCounts) {
  const auto w = make_world({{"n1", 0.95, {"P1"}}, {"n2", 0.91, {"P2"}}, {"n3", 0.88, {"P3"}}, {"n4", 0.86, {"P4"}}});
  // P2 keeps 0.06 / 0.20 = 0.3. Were P1 removed before the total is taken, it would get 0.06 /
  // 0.10 = 0.6.
  EXPECT_EQ(shares(ss::suggest(w.index, w.library, w.targets, "q", 15, {"P1"})), (Shares{{"P2", 0.3}}));
}

TEST(SoundSuggest, OnlyNeighboursInTargetsAreCounted) {
  // k = 2: the walk passes over the non-target neighbours and stops at the second counted.
  const auto w = make_world({{"a", 0.99, {"X1"}}, {"b", 0.98, {}}, {"c", 0.97, {"P1"}}, {"d", 0.96, {"X2"}},
                             {"e", 0.95, {"P2"}}, {"f", 0.94, {"P3"}}});
  const auto list = ss::suggest(w.index, w.library, w.targets, "q", 2, {}, std::nullopt);
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.playlist_id);
  // Going down by similarity, a and b are passed over, c counts, d is passed over and e counts as
  // the second. The walk ends there, so P3 is absent although f is close enough to weigh.
  EXPECT_EQ(ids, (std::vector<std::string>{"P1", "P2"}));
}

// Neighbour d, at 0.81, has no weight but still enters the mean: (0.99 + 0.97 + 0.95 + 0.81) / 4 =
// 0.93. The example titles stop at the three nearest.
TEST(SoundSuggest, ExamplesAndSimilarityCoverEveryCountedNeighbour) {
  const auto w = make_world({{"a", 0.99, {"P1"}}, {"b", 0.97, {"P1"}}, {"c", 0.95, {"P1"}}, {"d", 0.81, {"P1"}}});
  const auto list = ss::suggest(w.index, w.library, w.targets, "q");
  // An assertion that ends the test is needed, because the lines below read the first element.
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0].examples, (std::vector<std::string>{"Title a", "Title b", "Title c"}));
  EXPECT_DOUBLE_EQ(list[0].similarity, 0.93);
  EXPECT_DOUBLE_EQ(list[0].share, 1.0);
}

TEST(SoundSuggest, NothingWeighsOrNothingIsKnown) {
  // Both neighbours lie below 0.85, so the total weight is zero and there is nothing to divide by.
  // The answer is then an empty list even without a minimum share, unlike a weightless playlist
  // beside others that do weigh, which is listed with 0.0.
  const auto w = make_world({{"a", 0.84, {"P1"}}, {"b", 0.5, {"P2"}}});
  EXPECT_TRUE(ss::suggest(w.index, w.library, w.targets, "q", 15, {}, std::nullopt).empty());
  EXPECT_FALSE(ss::guess_style(w.index, w.library, w.targets, "q"));
  EXPECT_TRUE(ss::suggest(w.index, w.library, w.targets, "missing").empty());
  EXPECT_FALSE(ss::guess_style(w.index, w.library, w.targets, "missing"));
}

TEST(SoundSuggest, ANeighbourInTwoPlaylistsVotesForBoth) {
  // Neighbour a gives its full 0.10 to P1 and again to P2, and b gives 0.10 to P3. Each share is
  // 0.10 / 0.30, rounded to three decimals.
  const auto w = make_world({{"a", 0.95, {"P1", "P2"}}, {"b", 0.95, {"P3"}}});
  EXPECT_EQ(shares(ss::suggest(w.index, w.library, w.targets, "q", 15, {}, std::nullopt)),
            (Shares{{"P1", 0.333}, {"P2", 0.333}, {"P3", 0.333}}));  // the total counts a twice
}

// One line of text lets the table state a whole guess, or its absence, as a single string.
// std::to_string prints six decimals, so a share of 0.52 reads 0.520000.
std::string describe(const std::optional<ss::StyleGuess>& g) {
  if (!g) return "nothing";
  return g->genre + " | " + g->family + " | " + std::to_string(g->share) + " | " + std::to_string(g->neighbours) + " | " +
         g->confidence;
}

TEST(SoundSuggest, StyleGuessWeighsFamilies) {
  struct Case {
    const char* what;
    std::vector<Neighbour> neighbours;
    std::vector<std::pair<std::string, std::string>> folders;
    std::string expected;
  };
  const std::vector<std::pair<std::string, std::string>> two = {{"P1", "Techno"}, {"P2", "Techno"}, {"P3", "House"}};
  // Weights are summed per folder and the share is rounded to two decimals: 0.11 / 0.21 gives 0.52
  // and 0.155 / 0.21 gives 0.74. A share of 0.6 is already "probable", 0.52 is an "estimation",
  // and a third is too little for a guess. In the last row Favourites wins with 0.23 of 0.33 but
  // names no style, and the runner-up Techno does not take its place.
  const std::vector<Case> cases = {
      // Two playlists of one folder: the whole weight once (0.11 against 0.1).
      {"one folder", {{"a", 0.96, {"P1", "P2"}}, {"b", 0.95, {"P3"}}}, two, "Techno | Techno | 0.520000 | 2 | estimation"},
      // Two folders: half each (Techno 0.055, House 0.155).
      {"two folders", {{"a", 0.96, {"P1", "P3"}}, {"b", 0.95, {"P3"}}}, two, "House | House | 0.740000 | 2 | probable"},
      {"exactly 0.6",
       {{"a", 0.95, {"P1"}}, {"b", 0.95, {"P1"}}, {"c", 0.95, {"P1"}}, {"d", 0.95, {"P3"}}, {"e", 0.95, {"P3"}}},
       two,
       "Techno | Techno | 0.600000 | 5 | probable"},
      {"two thirds", {{"a", 0.95, {"P1"}}, {"b", 0.95, {"P1"}}, {"c", 0.95, {"P3"}}}, two,
       "Techno | Techno | 0.670000 | 3 | probable"},
      {"a third each", {{"a", 0.95, {"P1"}}, {"b", 0.95, {"P3"}}, {"c", 0.95, {"P4"}}}, {{"P1", "Techno"}, {"P3", "House"}, {"P4", "Trance"}},
       "nothing"},
      {"winner names no style", {{"a", 0.97, {"P4"}}, {"b", 0.96, {"P4"}}, {"c", 0.95, {"P1"}}},
       {{"P4", "Favourites"}, {"P1", "Techno"}}, "nothing"},
  };
  for (const auto& c : cases) {
    const auto w = make_world(c.neighbours, c.folders);
    EXPECT_EQ(describe(ss::guess_style(w.index, w.library, w.targets, "q")), c.expected) << c.what;
  }
  // At the root, the playlist's own name is the family.
  const auto root = make_world({{"a", 0.95, {"P1"}}}, {}, {{"P1", "Trance Classics"}});
  EXPECT_EQ(describe(ss::guess_style(root.index, root.library, root.targets, "q")),
            "Trance | Trance Classics | 1.000000 | 1 | probable");
}

}  // namespace
