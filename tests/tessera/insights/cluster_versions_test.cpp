// The grouping clusters its buckets on the workers and works out each track's version once:
// copies of one title in two versions stay two groups, and the groups of many buckets come
// in the order of the collection, as one pass over the buckets gave them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tessera/insights/duplicates.hpp"
#include "tessera/insights/library_maker.hpp"

namespace {

namespace dup = tessera::duplicates;
using insights_testing::Maker;

std::vector<std::vector<std::string>> copies_of(const std::vector<dup::Group>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : groups) out.push_back(g.copies);
  return out;
}

const auto kAll = [](const std::string&) { return true; };

TEST(ClusterVersions, TwoVersionsOfOneTitleMakeTwoGroups) {
  const auto lib = Maker()
                       .track({.id = "A", .title = "Song", .artist = "Alpha", .seconds = 200})
                       .track({.id = "B", .title = "Song (Dub with Bob)", .artist = "Alpha", .seconds = 200})
                       .track({.id = "C", .title = "Song", .artist = "Alpha", .seconds = 201})
                       .track({.id = "D", .title = "Song (Dub with Bob)", .artist = "Alpha", .seconds = 201})
                       .done();
  const auto a = dup::identity(lib, "A");
  const auto b = dup::identity(lib, "B");
  ASSERT_EQ(a.base, b.base);      // one bucket...
  ASSERT_EQ(a.extras, b.extras);
  ASSERT_FALSE(dup::same_track(a, b));  // ...two recordings
  EXPECT_EQ(copies_of(dup::find_groups(lib, kAll)), (std::vector<std::vector<std::string>>{{"A", "C"}, {"B", "D"}}));
}

TEST(ClusterVersions, GroupsOfManyBucketsComeInTheCollectionsOrder) {
  Maker maker;
  std::vector<std::vector<std::string>> expected;
  // Enough buckets that the workers share them out; the titles' order is not the ids'.
  for (int i = 0; i < 600; ++i) {
    const std::string title = "Tune " + std::to_string((i * 7919) % 600) + " Word";
    const std::string first = "t" + std::to_string(i) + "a";
    const std::string second = "t" + std::to_string(i) + "b";
    maker.track({.id = first, .title = title, .artist = "Artist", .seconds = 180 + i % 50});
    maker.track({.id = second, .title = title, .artist = "Artist", .seconds = 180 + i % 50});
    expected.push_back({first, second});
  }
  const auto lib = maker.done();
  EXPECT_EQ(copies_of(dup::find_groups(lib, kAll)), expected);
}

}  // namespace

namespace {

TEST(ClusterVersions, ATrackOfNoLengthIsNobodysCopy) {
  struct LengthCase {
    std::int64_t first, second;
    bool same;
  } cases[] = {{0, 0, false}, {0, 1, false}, {1, 0, false}, {1, 1, true}, {200, 202, true}};
  for (const auto& c : cases) {
    dup::Identity a;
    a.title = "Song";
    a.base = {"song"};
    a.lead = {"alpha"};
    a.mentions = {"alpha"};
    dup::Identity b = a;
    a.seconds = c.first;
    b.seconds = c.second;
    EXPECT_EQ(dup::same_track(a, b), c.same) << c.first << " " << c.second;
  }
}

}  // namespace
