// Playlist twins over many overlapping playlists: the pairs, their shared counts and the
// order of the cards are those of a plain count over every pair, in the text order of the
// playlist ids, whatever order the memberships meet the playlists in.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tessera/insights/advisor.hpp"
#include "tessera/insights/library_maker.hpp"

namespace {

namespace advisor = tessera::advisor;
using insights_testing::Maker;

TEST(TwinsAtScale, CardsFollowAPlainCountOfEveryPair) {
  Maker m;
  m.folder("F", "Dossier");
  // Ids whose text order differs from the order the tracks meet them ("9" after "10"),
  // one playlist that is not a sorting one, and a track put twice into one playlist.
  const std::vector<std::string> ids{"9", "10", "100", "A", "b", "outside"};
  for (const auto& id : ids) m.playlist(id, "P" + id, "F");
  std::vector<std::vector<std::string>> contents(ids.size());
  for (int t = 0; t < 60; ++t) {
    const std::string track = "t" + std::to_string(t);
    m.track({.id = track, .title = "T" + track});
    // Each playlist takes a different stretch of the tracks, so that shares vary.
    for (std::size_t p = 0; p < ids.size(); ++p) {
      const int from = static_cast<int>(p) * 3;
      if (t >= from && t < from + 20 + static_cast<int>(p)) contents[p].push_back(track);
    }
  }
  // Filled from the last playlist to the first, so memberships meet "outside" and "b" first.
  for (std::size_t p = ids.size(); p-- > 0;) m.put(ids[p], contents[p]);
  m.lib.memberships["t5"].push_back("10");  // held twice by one playlist: counts once
  const std::set<std::string> sorting{"9", "10", "100", "A", "b"};
  const auto lib = m.done();

  struct Expected {
    std::string smaller;
    std::string title;
  };
  std::vector<Expected> expected;
  std::vector<std::string> ordered(sorting.begin(), sorting.end());
  const auto members = [&](const std::string& id) {
    const auto at = static_cast<std::size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
    return std::set<std::string>(contents[at].begin(), contents[at].end());
  };
  for (std::size_t a = 0; a < ordered.size(); ++a) {
    for (std::size_t b = a + 1; b < ordered.size(); ++b) {
      const auto first = members(ordered[a]);
      const auto second = members(ordered[b]);
      std::size_t shared = 0;
      for (const auto& t : first) shared += second.count(t);
      if (shared == 0) continue;
      const double share = static_cast<double>(shared) / static_cast<double>(first.size() + second.size() - shared);
      if (share < advisor::TWIN_SHARE || first.size() < advisor::TWIN_MIN || second.size() < advisor::TWIN_MIN) continue;
      const bool first_smaller = first.size() <= second.size();
      const std::string smaller = first_smaller ? ordered[a] : ordered[b];
      const std::string bigger = first_smaller ? ordered[b] : ordered[a];
      expected.push_back({smaller, "« P" + smaller + " » et « P" + bigger + " » se recouvrent à " +
                                       std::to_string(advisor::percent(share)) + " %"});
    }
  }
  ASSERT_GE(expected.size(), 3u);  // the fixture makes several twins

  const auto cards = advisor::twins_advice(lib, sorting);
  ASSERT_EQ(cards.size(), expected.size());
  for (std::size_t i = 0; i < cards.size(); ++i) {
    EXPECT_EQ(cards[i].title, expected[i].title) << i;
    EXPECT_EQ(cards[i].playlist_id, expected[i].smaller) << i;
  }
}

}  // namespace
