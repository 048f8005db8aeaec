// The grouping of a library a batch changed takes again the identities of the tracks that
// kept their artist, title, file and length, and computes the others: after any one of
// these changed, the groups are those of a grouping that knew nothing before.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tessera/insights/duplicates.hpp"
#include "tessera/insights/library_maker.hpp"

namespace {

namespace dup = tessera::duplicates;
using insights_testing::Maker;
using insights_testing::TrackSpec;

// The copies of each group, in the order the groups come.
std::vector<std::vector<std::string>> copies_of(const std::vector<dup::Group>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : groups) out.push_back(g.copies);
  return out;
}

// "Song" by Alpha three times ("1" and "2" alike in every text and length but their id),
// and a "Song" without artist whose file names another.
Maker base_library() {
  Maker m;
  m.track({.id = "1", .title = "Song", .artist = "Alpha", .seconds = 300, .plays = 3, .path = "/m/song.mp3"});
  m.track({.id = "2", .title = "Song", .artist = "Alpha", .seconds = 300, .plays = 2, .path = "/m/song.mp3"});
  m.track({.id = "3", .title = "Song", .artist = "Alpha", .seconds = 301, .plays = 1, .path = "/m/a/song.mp3"});
  m.track({.id = "4", .title = "Song", .artist = "", .seconds = 300, .path = "/m/Beta - Song.mp3"});
  return m;
}

TEST(GroupsAgain, AChangedTrackIsGroupedAsIfNothingWereKnown) {
  const auto all = [](const std::string&) { return true; };
  struct Case {
    const char* what;
    std::function<void(Maker&)> change;
    std::vector<std::vector<std::string>> groups;
  } cases[] = {
      {"nothing", [](Maker&) {}, {{"1", "2", "3"}}},
      // Each of the four texts alone, the others as they were.
      {"a title",
       [](Maker& m) {
         m.track(
             {.id = "3", .title = "Another", .artist = "Alpha", .seconds = 301, .plays = 1, .path = "/m/a/song.mp3"});
       },
       {{"1", "2"}}},
      {"an artist",
       [](Maker& m) {
         m.track({.id = "2", .title = "Song", .artist = "Gamma", .seconds = 300, .plays = 2, .path = "/m/song.mp3"});
       },
       {{"1", "3"}}},
      {"a length",
       [](Maker& m) {
         m.track({.id = "3", .title = "Song", .artist = "Alpha", .seconds = 400, .plays = 1, .path = "/m/a/song.mp3"});
       },
       {{"1", "2"}}},
      // Without artist, the file name says who.
      {"a file naming the artist",
       [](Maker& m) {
         m.track({.id = "4", .title = "Song", .artist = "", .seconds = 300, .path = "/m/Alpha - Song.mp3"});
       },
       {{"1", "2", "3", "4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Grouped once as it stood, so that its identities are known; then the changed one.
    ASSERT_EQ(copies_of(dup::find_groups(base_library().done(), all)),
              (std::vector<std::vector<std::string>>{{"1", "2", "3"}}));
    Maker changed = base_library();
    c.change(changed);
    EXPECT_EQ(copies_of(dup::find_groups(changed.done(), all)), c.groups);
  }
}

}  // namespace

// Tracks added or removed before others move them in the collection's order: the others
// are found by their id, and a new track is computed.
TEST(GroupsAgain, TracksThatMovedAreFoundByTheirId) {
  const auto all = [](const std::string&) { return true; };
  ASSERT_EQ(copies_of(dup::find_groups(base_library().done(), all)),
            (std::vector<std::vector<std::string>>{{"1", "2", "3"}}));
  Maker added;
  added.track({.id = "0", .title = "Song", .artist = "Alpha", .seconds = 299, .plays = 9, .path = "/m/b/song.mp3"});
  added.track({.id = "3", .title = "Song", .artist = "Alpha", .seconds = 301, .plays = 1, .path = "/m/a/song.mp3"});
  added.track({.id = "2", .title = "Other", .artist = "Alpha", .seconds = 300, .plays = 2, .path = "/m/song.mp3"});
  added.track({.id = "1", .title = "Song", .artist = "Alpha", .seconds = 300, .plays = 3, .path = "/m/song.mp3"});
  EXPECT_EQ(copies_of(dup::find_groups(added.done(), all)), (std::vector<std::vector<std::string>>{{"0", "1", "3"}}));
  // "1" removed: "2", alike in all but its id, now stands where "1" stood.
  ASSERT_EQ(copies_of(dup::find_groups(base_library().done(), all)),
            (std::vector<std::vector<std::string>>{{"1", "2", "3"}}));
  Maker removed;
  removed.track({.id = "2", .title = "Song", .artist = "Alpha", .seconds = 300, .plays = 2, .path = "/m/song.mp3"});
  removed.track({.id = "3", .title = "Song", .artist = "Alpha", .seconds = 301, .plays = 1, .path = "/m/a/song.mp3"});
  removed.track({.id = "4", .title = "Song", .artist = "", .seconds = 300, .path = "/m/Beta - Song.mp3"});
  EXPECT_EQ(copies_of(dup::find_groups(removed.done(), all)), (std::vector<std::vector<std::string>>{{"2", "3"}}));
}
