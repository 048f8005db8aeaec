// The grouping finds the words of each artist tag once for all its workers: the words a track is
// compared by are those of the artist proposed for it, never those of another track that
// shared its artist tag. Tracks without an artist tag whose titles name different artists
// stay apart; those naming the same one are grouped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessera/insights/duplicates.hpp"
#include "tessera/insights/library_maker.hpp"

namespace {

namespace dup = tessera::duplicates;
using insights_testing::Maker;

TEST(ArtistWords, EachTrackIsComparedByTheArtistProposedForIt) {
  Maker m;
  m.track({.id = "1", .title = "Alpha - Song", .artist = "", .seconds = 300});
  m.track({.id = "2", .title = "Beta - Song", .artist = "", .seconds = 300});
  m.track({.id = "3", .title = "Alpha - Song", .artist = "", .seconds = 301});
  m.track({.id = "4", .title = "Song", .artist = "Beta", .seconds = 299});
  const auto library = m.done();
  std::vector<std::vector<std::string>> copies;
  for (const auto& g : dup::find_groups(library, [](const std::string&) { return true; })) copies.push_back(g.copies);
  EXPECT_EQ(copies, (std::vector<std::vector<std::string>>{{"1", "3"}, {"2", "4"}}));
  // The identity of each is that of the track alone.
  EXPECT_EQ(dup::identity(library, "2").lead, dup::WordSet{"beta"});
  EXPECT_EQ(dup::identity(library, "3").lead, dup::WordSet{"alpha"});
}

}  // namespace
