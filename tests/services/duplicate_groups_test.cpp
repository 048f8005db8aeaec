// The duplicates' groups found once per collection snapshot: asked again of the same
// snapshot they are given without asking for a single file, any other snapshot (even an
// equal copy) has its own found, and a search that fails keeps the groups before.
#include "services/duplicate_groups.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessera/insights/library_maker.hpp"

namespace {

namespace dup = tessera::duplicates;
using insights_testing::Maker;
using tessera::rekordbox::Library;

std::shared_ptr<const Library> two_copies() {
  return std::make_shared<const Library>(Maker()
                                             .track({.id = "1", .title = "Song", .artist = "Alpha"})
                                             .track({.id = "2", .title = "Song", .artist = "Alpha"})
                                             .done());
}

// A file check that counts the paths it is asked.
struct Counted {
  std::vector<std::string> asked;
  bool fails = false;
  dup::Exists exists() {
    return [this](const std::string& path) {
      if (fails) throw std::runtime_error("disque absent");
      asked.push_back(path);
      return true;
    };
  }
};

TEST(DuplicateGroups, TheSameSnapshotIsSearchedOnce) {
  services::DuplicateGroups groups;
  Counted files;
  const auto library = two_copies();
  const auto first = groups.groups(library, files.exists());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].copies, (std::vector<std::string>{"1", "2"}));
  const auto asked_once = files.asked.size();
  EXPECT_GT(asked_once, 0u);
  EXPECT_EQ(groups.groups(library, files.exists()), first);
  EXPECT_EQ(files.asked.size(), asked_once);
}

TEST(DuplicateGroups, EveryOtherSnapshotHasItsOwnSearchAndOnlyTheLastIsKept) {
  services::DuplicateGroups groups;
  Counted files;
  const auto library = two_copies();
  groups.groups(library, files.exists());
  const auto per_search = files.asked.size();
  // An equal copy is another snapshot: only the pointer tells snapshots apart.
  const auto copy = two_copies();
  EXPECT_EQ(groups.groups(copy, files.exists()).size(), 1u);
  EXPECT_EQ(files.asked.size(), 2 * per_search);
  const auto changed = std::make_shared<const Library>(Maker()
                                                           .track({.id = "1", .title = "Song", .artist = "Alpha"})
                                                           .track({.id = "2", .title = "Other", .artist = "Beta"})
                                                           .done());
  EXPECT_TRUE(groups.groups(changed, files.exists()).empty());
  EXPECT_EQ(groups.groups(library, files.exists()).size(), 1u);
  EXPECT_EQ(files.asked.size(), 3 * per_search);
}

TEST(DuplicateGroups, AFailedSearchKeepsTheGroupsBefore) {
  services::DuplicateGroups groups;
  Counted files;
  const auto library = two_copies();
  groups.groups(library, files.exists());
  const auto asked = files.asked.size();
  files.fails = true;
  EXPECT_THROW(groups.groups(two_copies(), files.exists()), std::runtime_error);
  EXPECT_EQ(groups.groups(library, files.exists()).size(), 1u);
  EXPECT_EQ(files.asked.size(), asked);
}

}  // namespace
