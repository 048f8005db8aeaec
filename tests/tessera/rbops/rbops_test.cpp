// The shared rules of the edit operations: ceilings and confirmations, the playlists that
// may not be edited, the deletion mark, entries and their renumbering, fresh identifiers,
// cue counts and the rows that no operation handles.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rbops_entries_fixture.hpp"

namespace {

using entries_testing::BatchLibrary;
using entries_testing::message_of;
using tessera::rbwrite::WriteRefused;
namespace rbops = tessera::rbops;
namespace rbtx = tessera::rbtx;
namespace sql = base::sql;

// The Tx of the fixture gets this fixed instant instead of the wall clock, so a run does not
// depend on when it starts.
const auto kMoment = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714990029123));

// Builds a database row from column and value pairs. A column named twice keeps its last value.
// Numbers must be spelled std::int64_t and texts std::string, so that each cell holds the type the
// rules look for.
rbtx::Row row_of(std::initializer_list<std::pair<std::string, base::sql::Value>> cells) {
  rbtx::Row out;
  for (const auto& [c, v] : cells) out.insert_or_assign(c, v);
  return out;
}

TEST(CheckLimit, RefusesAnExcessiveLimitFirstThenAnExcessiveCount) {
  struct Case {
    std::int64_t count, limit, ceiling;
    std::string unit;
    std::string refusal;  // empty: passes
  };
  // The limit is held against the ceiling before the count is looked at: 5 lines under a limit of
  // 300 are refused because 300 is above 200. Equality passes on both sides, as with 3 of 3 and a
  // limit of 200 under a ceiling of 200.
  const std::vector<Case> cases = {
      {5, 300, 200, "lignes", "Un lot ne dépasse jamais 200 lignes."},
      {3, 3, 200, "lignes", ""},
      {4, 3, 200, "lignes", "Ce lot compte 4 lignes : le plafond est de 3."},
      {0, 200, 200, "lignes", ""},
      {51, 50, 50, "morceaux", "Ce lot compte 51 morceaux : le plafond est de 50."},
      {4, 3, 200, "changements d’ordre", "Ce lot compte 4 changements d’ordre : le plafond est de 3."},
  };
  for (const auto& c : cases) {
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(rbops::check_limit(c.count, c.limit, c.ceiling, c.unit)) << c.count;
    } else {
      // The unit goes into the text as given, and the number quoted for too large a count is the
      // caller's limit, not the ceiling: 4 against 3 says 3, although the ceiling is 200.
      EXPECT_EQ(message_of<WriteRefused>([&] { rbops::check_limit(c.count, c.limit, c.ceiling, c.unit); }),
                c.refusal);
    }
  }
}

TEST(CheckLarge, AsksForConfirmationAboveTwentyLines) {
  struct Case {
    std::int64_t lines;
    bool confirmed;
    bool refused;
  };
  // The boundary is strict: 20 lines pass unconfirmed and 21 do not. The refusal text below is
  // written out for 21, so a refused case with another count would need its own text.
  for (const auto& c : std::vector<Case>{{20, false, false}, {21, false, true}, {21, true, false}, {0, false, false}}) {
    if (c.refused) {
      EXPECT_EQ(message_of<WriteRefused>([&] { rbops::check_large(c.lines, c.confirmed); }),
                "Ce lot change 21 lignes : au-dessus de 20, confirme-le expressément.");
    } else {
      EXPECT_NO_THROW(rbops::check_large(c.lines, c.confirmed)) << c.lines;
    }
  }
}

TEST(PlaylistRefusal, FirstMatchingRuleWins) {
  // The row keeps ID 7 whatever the case's id is. The internal playlists must therefore be
  // recognised by the id argument, not by the row.
  const auto live = [](std::int64_t attribute) {
    return row_of({{"ID", std::string("7")}, {"Attribute", attribute}, {"rb_local_deleted", std::int64_t{0}}});
  };
  struct Case {
    std::string id;
    std::optional<rbtx::Row> row;
    bool folders_allowed;
    std::optional<std::string> refusal;
  };
  // The cases fix the order of the rules: internal id first, then a missing or deleted row, then
  // the attribute. 200000 is refused even with a live ordinary row and folders allowed. Attribute
  // 1 passes only when folders are allowed, attribute 4 in neither case, and a Null deletion flag
  // counts as live.
  const std::vector<Case> cases = {
      {"100000", std::nullopt, false, "Playlist interne de Rekordbox : on n'y touche pas."},
      {"200000", live(0), true, "Playlist interne de Rekordbox : on n'y touche pas."},
      {"7", std::nullopt, false, "La playlist n'existe plus."},
      {"7", row_of({{"Attribute", std::int64_t{0}}, {"rb_local_deleted", std::int64_t{1}}}), false,
       "La playlist n'existe plus."},
      {"7", live(1), false, "Ce n'est pas une playlist ordinaire."},
      {"7", live(1), true, std::nullopt},
      {"7", live(4), false, "Ce n'est pas une playlist ordinaire."},
      {"7", live(4), true, "Ce n'est pas une playlist ordinaire."},
      {"7", live(0), false, std::nullopt},
      {"7", row_of({{"Attribute", std::int64_t{0}}, {"rb_local_deleted", base::sql::Null{}}}), false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rbops::playlist_refusal(c.row, c.id, c.folders_allowed), c.refusal) << c.id;
  }
}

TEST(DeletedMark, DeletedWhenSyncedElseDeletedFresh) {
  struct Case {
    rbtx::Row row;
    std::int64_t status;
  };
  // A status of 257 becomes 258, one more. Zero, Null, an absent column and an empty row fall back
  // to 2, so a row read without its status can still be marked.
  const std::vector<Case> cases = {
      {row_of({{"rb_data_status", std::int64_t{257}}}), 258},
      {row_of({{"rb_data_status", std::int64_t{0}}}), 2},
      {row_of({{"rb_data_status", base::sql::Null{}}}), 2},
      {row_of({{"Title", std::string("x")}}), 2},
      {rbtx::Row{}, 2},
  };
  for (const auto& c : cases) {
    const auto mark = rbops::deleted_mark(c.row);
    // The expected mark is built from two columns only; the Title of the fourth case is not
    // carried over.
    EXPECT_EQ(rbtx::describe_row(mark), rbtx::describe_row(row_of({{"rb_local_deleted", std::int64_t{1}},
                                                                     {"rb_data_status", c.status}})));
  }
}

// A library whose playlist 10 is numbered 2, 5, 5 (entries "e1", "e3", "e2") and 11 is
// numbered 1, 2, 3; track 5 has cues and a My Tag, track 6 sits in a deleted playlist.
class SharedRules : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.builder.add_track({.id = "5", .title = "Cinq"});
    lib.builder.add_track({.id = "6", .title = "Six"});
    lib.builder.add_track({.id = "300001", .title = "Pris"});
    lib.builder.add_track({.id = "300003", .title = "Retiré", .deleted = true});
    lib.builder.add_playlist({.id = "30", .name = "Numéros", .seq = 4});
    lib.builder.add_playlist({.id = "31", .name = "Effacée", .seq = 5, .deleted = true});
    // Playlist 30 gets a gap and a tie in its numbers: 2, 5, 5. Entry e3 is added before e2, so
    // insertion order cannot pass for the order by number and then id.
    lib.builder.add_entry({.playlist_id = "30", .content_id = "5", .track_no = 2, .id = "e1"});
    lib.builder.add_entry({.playlist_id = "30", .content_id = "1", .track_no = 5, .id = "e3"});
    lib.builder.add_entry({.playlist_id = "30", .content_id = "2", .track_no = 5, .id = "e2"});
    // Track 6 is out of reach in two ways: e4 is a deleted entry in a live playlist, and e5 is a
    // live entry in a deleted playlist.
    lib.builder.add_entry({.playlist_id = "30", .content_id = "6", .track_no = 6, .deleted = true, .id = "e4"});
    lib.builder.add_entry({.playlist_id = "31", .content_id = "6", .track_no = 1, .id = "e5"});
    lib.builder.add_entry({.playlist_id = "11", .content_id = "5", .track_no = 2, .id = "e6"});
    lib.write();
    db.emplace(lib.open());
    auto& c = *db;
    const std::string stamp = "'2024-03-01 10:00:00.000 +00:00'";
    // Track 5 gets two live cues and a deleted one here, track 6 three live ones. These rows are
    // written before the transaction begins, so the rollback in TearDown does not remove them.
    c.run("INSERT INTO djmdCue (ID, ContentID, rb_local_deleted, created_at, updated_at) VALUES "
          "('c1', '5', 0, " + stamp + ", " + stamp + "), ('c2', '5', 0, " + stamp + ", " + stamp + "), "
          "('c3', '5', 1, " + stamp + ", " + stamp + "), ('c4', '6', 0, " + stamp + ", " + stamp + "), "
          "('c5', '6', 0, " + stamp + ", " + stamp + "), ('c6', '6', 0, " + stamp + ", " + stamp + ")");
    // The live counts of track 5 add up to 3 + 2 = 5. The 9 belongs to a deleted row and must not
    // be counted.
    c.run("INSERT INTO contentCue (ID, ContentID, rb_cue_count, rb_local_deleted, created_at, updated_at) VALUES "
          "('k1', '5', 3, 0, " + stamp + ", " + stamp + "), ('k2', '5', 2, 0, " + stamp + ", " + stamp + "), "
          "('k3', '5', 9, 1, " + stamp + ", " + stamp + ")");
    c.run("INSERT INTO djmdSongMyTag (ID, MyTagID, ContentID, rb_local_deleted, created_at, updated_at) VALUES "
          "('m1', '1', '5', 0, " + stamp + ", " + stamp + "), ('m2', '1', '6', 1, " + stamp + ", " + stamp + ")");
    // The Tx works inside a transaction that the fixture opens and ends itself, so this must run
    // before the Tx is made.
    c.run("BEGIN EXCLUSIVE");
    tx.emplace(c, kMoment);
  }
  // The Tx goes before the rollback because it was built on this connection. GoogleTest calls
  // TearDown even when SetUp failed, and db may then still be empty.
  void TearDown() override {
    tx.reset();
    if (db) db->run("ROLLBACK");
  }

  // Members are destroyed in reverse order, so the connection closes before the library it was
  // opened from goes away.
  BatchLibrary lib;
  std::optional<base::sql::Database> db;
  std::optional<rbtx::Tx> tx;
};

TEST_F(SharedRules, EntriesAreLiveRowsByNumberThenId) {
  // Entries e2 and e3 share number 5 and are told apart by id. An unknown playlist gives an empty
  // list rather than an error.
  const std::vector<rbops::Entry> expected = {{"e1", "5", 2}, {"e2", "2", 5}, {"e3", "1", 5}};
  EXPECT_EQ(rbops::entries(*tx, "30"), expected);
  EXPECT_TRUE(rbops::entries(*tx, "999").empty());
}

TEST_F(SharedRules, RenumberingWritesOnlyTheNumbersThatChange) {
  // Playlist 10 is already numbered without a gap, so nothing is written and the journal stays
  // empty.
  EXPECT_EQ(rbops::renumber_entries(*tx, "10"), 0);
  EXPECT_TRUE(tx->journal().empty());
  // 2, 5, 5 becomes 1, 2, 3. None of the three numbers was right, so three rows are written, in
  // entry order, which is why the second journal record is that of e2.
  EXPECT_EQ(rbops::renumber_entries(*tx, "30"), 3);
  const std::vector<rbops::Entry> expected = {{"e1", "5", 1}, {"e2", "2", 2}, {"e3", "1", 3}};
  EXPECT_EQ(rbops::entries(*tx, "30"), expected);
  ASSERT_EQ(tx->journal().size(), 3u);
  EXPECT_EQ(std::get<std::string>(tx->journal()[1].key), "e2");
  // The marked entry keeps its number.
  EXPECT_EQ(std::get<std::int64_t>(tx->row("djmdSongPlaylist", std::string("e4"))->at("TrackNo")), 6);
}

TEST_F(SharedRules, FreeIdSkipsLowTakenAndHeldIdentifiers) {
  // Drawn in turn: below the minimum, a live row's id, a taken one, a deleted row's id, a free one.
  const std::vector<std::uint32_t> draws = {12, 300001, 300002, 300003, 4294967295u};
  std::size_t next = 0;
  // The set holds identifiers already handed out but not yet in the table. draws.at() throws if a
  // sixth number is asked for, so a wrongly refused last draw shows up at once.
  const auto id = rbops::free_id(*tx, "djmdContent", {"300002"}, [&] { return draws.at(next++); });
  EXPECT_EQ(id, "4294967295");
  // All five draws being used proves that each of the first four was turned down. A deleted row
  // still occupies its identifier, hence the refusal of 300003.
  EXPECT_EQ(next, draws.size());
}

TEST_F(SharedRules, FreeIdGivesUpAfterBoundedDraws) {
  int drawn = 0;
  EXPECT_EQ(message_of<WriteRefused>([&] {
              rbops::free_id(*tx, "djmdContent", {}, [&] {
                ++drawn;
                return std::uint32_t{300001};
              });
            }),
            "Aucun identifiant libre n'a été trouvé pour une nouvelle ligne.");
  // The source always gives the id of a live row, so only the bound on the number of draws ends
  // the loop.
  EXPECT_EQ(drawn, rbops::MAX_ID_DRAWS);
}

TEST_F(SharedRules, FreeIdFromTheSystemSourceIsADecimalAboveTheMinimum) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto id = rbops::free_id(*tx, "djmdContent");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    // A leading zero would give two texts for one number, and identifiers are compared as text.
    EXPECT_TRUE(id == "0" || id[0] != '0') << id;
    EXPECT_GE(std::stoull(id), rbops::MIN_NEW_ID) << id;
    EXPECT_LE(std::stoull(id), 4294967295ull) << id;
    seen.insert(id);
  }
  // The identifiers found are not inserted, so a random source may repeat one. The threshold
  // leaves room for a few repeats but catches a source that is stuck.
  EXPECT_GT(seen.size(), 45u);
}

TEST_F(SharedRules, LiveEntriesOfATrackLeaveOutDeletedPlaylistsAndEntries) {
  // Each item is the entry id, the playlist id and the number. Track 6 gives nothing, since e4 is
  // deleted itself and the playlist of e5 is.
  const std::vector<rbops::TrackEntry> five = {{"e6", "11", 2}, {"e1", "30", 2}};
  EXPECT_EQ(rbops::live_entries(*tx, "5"), five);
  EXPECT_TRUE(rbops::live_entries(*tx, "6").empty());
}

TEST_F(SharedRules, CueCountIsTheLargerOfBothTables) {
  struct Case {
    std::string track;
    std::int64_t cues;
  };
  // Track 5 has 2 live djmdCue rows against a contentCue total of 5, so 5 wins. Track 6 has 3
  // against none, and track 1 has no cue in either table.
  for (const auto& c : std::vector<Case>{{"5", 5}, {"6", 3}, {"1", 0}}) {
    EXPECT_EQ(rbops::cue_count(*tx, c.track), c.cues) << c.track;
  }
}

TEST_F(SharedRules, AttachmentsNameTablesHoldingLiveRowsOfTheTrack) {
  // Track 5 also has live cues and playlist entries, yet only the My Tag table is named. Track 6
  // has live cues but a deleted My Tag row, so its list is empty.
  EXPECT_EQ(rbops::attachments(*tx, "5"), std::vector<std::string>{"djmdSongMyTag"});
  EXPECT_TRUE(rbops::attachments(*tx, "6").empty());
}

TEST(NewUuid, IsAVersionFourUuidText) {
  const auto a = rbops::new_uuid();
  const auto b = rbops::new_uuid();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-') << a;
  // In the text form of a UUID, character 14 is the version and character 19 carries the variant
  // bits, which leave only 8, 9, a or b.
  EXPECT_EQ(a[14], '4') << a;
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << a;
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos) << a;
}

}  // namespace
