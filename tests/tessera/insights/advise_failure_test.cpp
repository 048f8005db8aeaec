// The advisor runs the rules that need no duplicate groups beside the grouping: a failure
// of the grouping still passes through unchanged once the other rules have stopped, and a
// pass without failure gives the same cards on every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessera/insights/advisor.hpp"
#include "tessera/insights/library_maker.hpp"

namespace {

namespace advisor = tessera::advisor;
using insights_testing::Maker;

tessera::rekordbox::Library copies_and_playlists() {
  Maker m;
  m.playlist("zk", "zouk").playlist("af", "Afro").playlist("et", "  Été ");
  m.track({.id = "1", .title = "Song", .artist = "A"}).track({.id = "2", .title = "Song", .artist = "A"});
  m.track({.id = "3", .title = "Other", .artist = "B"});
  m.put("zk", {"1", "2", "3"}).put("af", {"1"});
  return m.done();
}

TEST(AdviseBeside, AFailureOfTheGroupingPassesThrough) {
  const auto lib = copies_and_playlists();
  const std::set<std::string> sorting{"zk", "af"};
  // The grouping asks whether the copies' files exist; the test fails there.
  const advisor::Exists broken = [](const std::string&) -> bool { throw std::runtime_error("disque absent"); };
  for (int run = 0; run < 20; ++run) {
    try {
      (void)advisor::advise(lib, sorting, {}, "2025-03-31", broken);
      ADD_FAILURE() << "no failure on run " << run;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "disque absent");
    }
  }
}

TEST(AdviseBeside, EveryRunGivesTheSameCards) {
  const auto lib = copies_and_playlists();
  const std::set<std::string> sorting{"zk", "af"};
  const auto always = [](const std::string&) { return true; };
  const auto first = advisor::advise(lib, sorting, {}, "2025-03-31", always);
  std::vector<std::string> rules;
  for (const auto& card : first) rules.push_back(card.rule);
  // Cards of the grouping's rule and of the rules run beside it.
  EXPECT_NE(std::find(rules.begin(), rules.end(), "duplicates"), rules.end());
  EXPECT_NE(std::find(rules.begin(), rules.end(), "names"), rules.end());
  for (int run = 0; run < 20; ++run) EXPECT_EQ(advisor::advise(lib, sorting, {}, "2025-03-31", always), first) << run;
}

}  // namespace
