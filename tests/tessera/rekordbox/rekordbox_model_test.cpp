/*
 * Pins down the value behaviour of the collection's record types: defaults of left-out fields,
 * equality, hashing, and the order-sensitive comparison of whole collections. One shared template
 * takes a base record and a list of single-field changes and runs the checks for three record
 * types, so those tests are mostly data. The collection type does not go through the template; its
 * test edits copies by hand.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::rekordbox {
namespace {

TEST(RekordboxModel, RecordsLeftOutFieldsTakeTheirDefaults) {
  const Playlist playlist{"7", "Deep", "root", false, 3};
  EXPECT_EQ(playlist.count, 0);

  const FileInfo none{};
  EXPECT_EQ(none.plays, 0);
  EXPECT_EQ(none.bitrate, 0);
  EXPECT_EQ(none.added, "");
  EXPECT_EQ(none.seconds, 0);
  // Naming two fields leaves bitrate and added at their defaults, so the positional form has to
  // spell them out as 0 and "". The comparison thereby also fixes the field order: plays, bitrate,
  // added, seconds.
  const FileInfo some{.plays = 4, .seconds = 215};
  EXPECT_EQ(some, (FileInfo{4, 0, "", 215}));

  const PlayedSet set{"1", "Samedi", "2024-05-01", {"10", "11"}};
  EXPECT_TRUE(set.breaks.empty());

  const Library library{{playlist}, {}, {}};
  EXPECT_TRUE(library.paths.empty());
  EXPECT_TRUE(library.files.empty());
  EXPECT_TRUE(library.sets.empty());
  EXPECT_TRUE(library.analysis.empty());
  EXPECT_EQ(library.playlists, std::vector<Playlist>{playlist});
}

// Each record is equal to its copy and differs from it once any single field changes;
// equal records hash alike, so they can be keys of maps and members of sets.
template <class Record>
void expect_value_semantics(const Record& base, const std::vector<std::function<void(Record&)>>& changes) {
  const Record same = base;
  EXPECT_EQ(same, base);
  EXPECT_EQ(std::hash<Record>{}(same), std::hash<Record>{}(base));
  std::unordered_set<Record> members{base};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy for each change keeps the changes from piling up, so a failure points at one
    // field.
    Record other = base;
    changes[i](other);
    EXPECT_NE(other, base) << "change " << i;
    // std::hash may give unequal values the same hash, so this asks for more than its contract; it
    // rests on the fixed sample values used below.
    EXPECT_NE(std::hash<Record>{}(other), std::hash<Record>{}(base)) << "change " << i;
    members.insert(other);
  }
  members.insert(same);
  // The base plus one member per change, so six changes must give seven members. Two changes that
  // produce the same record would fail here, even though each differs from the base. Inserting the
  // equal copy must add nothing.
  EXPECT_EQ(members.size(), changes.size() + 1);
}

TEST(RekordboxModel, PlaylistsAreEqualWhenAllSixFieldsAre) {
  expect_value_semantics<Playlist>({"12", "Warm-up", "3", false, 2, 40},
                                   {
                                       [](Playlist& p) { p.id = "13"; },
                                       [](Playlist& p) { p.name = "Warm up"; },
                                       [](Playlist& p) { p.parent_id = "root"; },
                                       [](Playlist& p) { p.is_folder = true; },
                                       [](Playlist& p) { p.order = 3; },
                                       [](Playlist& p) { p.count = 41; },
                                   });
}

TEST(RekordboxModel, FileInfosAreEqualWhenAllFieldsAre) {
  expect_value_semantics<FileInfo>({3, 320, "2024-03-01", 301},
                                   {
                                       [](FileInfo& f) { f.plays = 4; },
                                       [](FileInfo& f) { f.bitrate = 256; },
                                       [](FileInfo& f) { f.added = ""; },
                                       [](FileInfo& f) { f.seconds = 300; },
                                   });
}

TEST(RekordboxModel, PlayedSetsAreEqualWhenAllFieldsAre) {
  // Tracks and breaks are changed in two ways each: {"1", "3", "2"} alters just the order and
  // pop_back just the length, while breaks goes once to empty and once to another position.
  expect_value_semantics<PlayedSet>({"5", "Club", "2024-05-01", {"1", "2", "3"}, {2}},
                                    {
                                        [](PlayedSet& s) { s.id = "6"; },
                                        [](PlayedSet& s) { s.name = ""; },
                                        [](PlayedSet& s) { s.date = "2024-05-02"; },
                                        [](PlayedSet& s) { s.tracks = {"1", "3", "2"}; },
                                        [](PlayedSet& s) { s.tracks.pop_back(); },
                                        [](PlayedSet& s) { s.breaks = {}; },
                                        [](PlayedSet& s) { s.breaks = {1}; },
                                    });
}

TEST(RekordboxModel, LibrariesCompareEveryMappingInOrder) {
  Library first{{{"1", "A", "root", false, 1, 1}}, {}, {}};
  first.tracks.insert_or_assign("10", {"10", "Titre"});
  first.memberships.insert_or_assign("10", {"1"});
  first.paths.insert_or_assign("10", "/m/a.mp3");
  Library second = first;
  EXPECT_EQ(first, second);

  // Set after the copy was taken, so this one entry is the whole difference between the two.
  second.analysis.insert_or_assign("10", "/PIONEER/USBANLZ/a.DAT");
  EXPECT_NE(first, second);

  // The same keys in another order make another collection: walks follow insertion order.
  Library a{{}, {}, {}};
  Library b{{}, {}, {}};
  a.files.insert_or_assign("1", {});
  a.files.insert_or_assign("2", {});
  b.files.insert_or_assign("2", {});
  b.files.insert_or_assign("1", {});
  // Keys and values agree; a walks "1", "2" and b walks "2", "1", and that alone must make them
  // unequal.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tessera::rekordbox
