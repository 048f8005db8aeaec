#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/rekordbox_fixture.hpp"
#include "support/ordered_keys.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::rekordbox {
namespace {

namespace rb = testing_support::rekordbox;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::keys_of;

class ReadEntries : public testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv key_{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
  rb::LibraryBuilder builder_{dir_ / "rekordbox"};
};

// Entries are counted a few dozen at a time: memberships and counts must not depend on
// where a batch ends, nor on whether an id is a plain number (looked up by its value) or
// any other text (looked up as text), mixed in one batch.
TEST_F(ReadEntries, ManyEntriesOfMixedIdsGiveTheMembershipsOfEachEntryInTurn) {
  std::vector<std::string> tracks;
  for (int i = 1; i <= 130; ++i) tracks.push_back(std::to_string(i));
  for (const char* id : {"0", "007", "x12", "12345678901234567890", "18446744073709551615", " 5", "5 "}) {
    tracks.emplace_back(id);
  }
  for (const auto& id : tracks) builder_.add_track({.id = id});
  builder_.add_track({.id = "131", .deleted = true});
  std::vector<std::string> playlists = {"20", "21", "22", "023", "p24"};
  for (std::size_t i = 0; i < playlists.size(); ++i) {
    builder_.add_playlist(
        {.id = playlists[i], .name = "Liste " + playlists[i], .seq = static_cast<std::int64_t>(i), .in_xml = false});
  }
  // Besides the tracks: the deleted one, and ids naming no track, both as numbers and as texts.
  std::vector<std::string> named = tracks;
  for (const char* id : {"131", "999", "0999", "zz", "05", "1234567890123456789"}) named.emplace_back(id);

  struct Entry {
    std::string playlist, content;
    bool deleted;
  };
  std::vector<Entry> entries;
  std::uint32_t state = 12345;
  const auto next = [&state](std::uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % bound;
  };
  std::size_t playlist = 0;
  for (int i = 0; i < 700; ++i) {
    if (next(9) == 0) playlist = next(static_cast<std::uint32_t>(playlists.size()));  // runs of one playlist
    entries.push_back({playlists[playlist], named[next(static_cast<std::uint32_t>(named.size()))], next(23) == 0});
  }
  for (const auto& e : entries)
    builder_.add_entry({.playlist_id = e.playlist, .content_id = e.content, .deleted = e.deleted});

  // Each live entry of a live track in turn: its track's memberships in first-entry order,
  // each playlist once; a playlist's count is its live entries of live tracks.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> expected;
  std::map<std::string, std::int64_t> counts;
  const std::unordered_set<std::string> live(tracks.begin(), tracks.end());
  for (const auto& e : entries) {
    if (e.deleted || !live.contains(e.content)) continue;
    auto [it, fresh] = expected.try_emplace(e.content);
    if (fresh) order.push_back(e.content);
    if (std::find(it->second.begin(), it->second.end(), e.playlist) == it->second.end())
      it->second.push_back(e.playlist);
    ++counts[e.playlist];
  }

  const Library library = read_library(builder_.write(), dir_ / "snap");
  EXPECT_EQ(keys_of(library.memberships), order);
  for (const auto& [id, ids] : expected) EXPECT_EQ(library.memberships.at(id), ids) << id;
  ASSERT_EQ(library.playlists.size(), playlists.size());
  for (const Playlist& p : library.playlists) EXPECT_EQ(p.count, counts[p.id]) << p.id;
  // The case worth the test: a batch's worth of entries and more, of every kind.
  EXPECT_GT(order.size(), 120u);
  for (const char* id : {"0", "007", "x12", "12345678901234567890", "18446744073709551615", " 5"}) {
    EXPECT_TRUE(library.memberships.contains(id)) << id;
  }
}

}  // namespace
}  // namespace tessera::rekordbox
