// The grouping tries for a track only the clusters opened by a track of a near length, and
// the advisor's rules over every playlist name them from a hash built once: the groups and
// names are those of trying every cluster and walking every playlist.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tessera/insights/advisor.hpp"
#include "tessera/insights/duplicates.hpp"
#include "tessera/insights/library_maker.hpp"

namespace {

namespace dup = tessera::duplicates;
namespace advisor = tessera::advisor;
using insights_testing::Maker;

std::vector<std::vector<std::string>> near_copies_of(const std::vector<dup::Group>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : groups) out.push_back(g.copies);
  return out;
}

using NearCopies = std::vector<std::vector<std::string>>;

// "Song" by Alpha three times, A then B then C, of the given lengths: C may fit the clusters
// that A and B opened, and joins the one opened first.
TEST(NearLengths, ATrackJoinsTheFirstOpenedClusterThatTakesIt) {
  struct Case {
    std::int64_t a, b, c;
    NearCopies expected;
  } cases[] = {
      {204, 200, 202, {{"A", "C"}}},  // A's cluster, opened first, though its opener is the longer
      {200, 204, 202, {{"A", "C"}}},
      {200, 204, 206, {{"B", "C"}}},  // too far from A: B's cluster
      {200, 204, 198, {{"A", "C"}}},
      {200, 200, 203, {{"A", "B"}}},  // 3 s from both: a cluster of its own
      {0, 200, 201, {{"B", "C"}}},    // a track without length opens a cluster nothing joins
      {200, 0, 201, {{"A", "C"}}},
      {0, 0, 0, {}},
      {200, 201, 202, {{"A", "B", "C"}}},
      {1, 2, 0, {{"A", "B"}}},  // the shortest lengths open clusters too
  };
  for (const auto& c : cases) {
    const auto lib = Maker()
                         .track({.id = "A", .title = "Song", .artist = "Alpha", .seconds = c.a})
                         .track({.id = "B", .title = "Song", .artist = "Alpha", .seconds = c.b})
                         .track({.id = "C", .title = "Song", .artist = "Alpha", .seconds = c.c})
                         .done();
    EXPECT_EQ(near_copies_of(dup::find_groups(lib, [](const std::string&) { return true; })), c.expected)
        << c.a << " " << c.b << " " << c.c;
  }
}

TEST(NearLengths, PlaylistNamesAreThoseOfTheWalk) {
  const auto lib = Maker()
                       .playlist("p1", "Zouk")
                       .playlist("p1", "Autre")  // a repeated id: the first entry names it
                       .playlist("p2", "")
                       .folder("f", "Dossier")
                       .done();
  const advisor::PlaylistNames names(lib);
  struct Case {
    const char* id;
    const char* expected;
  } cases[] = {{"p1", "Zouk"}, {"p2", ""}, {"f", "Dossier"}, {"absent", "absent"}, {"", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(names.of(c.id), c.expected) << c.id;
    EXPECT_EQ(advisor::playlist_name(lib, c.id), c.expected) << c.id;
  }
}

}  // namespace
