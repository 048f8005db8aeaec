#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ordered_keys.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rekordbox/read_side_by_side.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/rekordbox/row_ranges.hpp"
#include "base/sqlite.hpp"

namespace tessera::rekordbox {
namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
using formats::rekordbox::content::RowIds;
using testing_support::keys_of;
using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr const char* kTrackSql = "SELECT c.ID FROM djmdContent c WHERE c.rb_local_deleted = 0";
constexpr const char* kEntrySql = "SELECT PlaylistID, ContentID FROM djmdSongPlaylist WHERE rb_local_deleted = 0";

std::vector<std::string> texts(base::sql::Database& db, const std::string& sql) {
  std::vector<std::string> out;
  auto st = db.prepare(sql);
  while (st.step()) out.push_back(st.column_text(0));
  return out;
}

// A library whose live tracks come in another order than their row ids (streaming tracks
// carry a ServiceID of their own, which leads rekordbox's index), with deleted rows, and
// entries naming tracks by ids that are no canonical number.
rb::GeneratedLibrary mixed_library(const fs::path& folder) {
  rb::GenerateOptions options;
  options.seed = 5;
  options.tracks = 900;
  options.playlists = 24;
  options.folders = 3;
  options.entries = 5000;
  options.histories = 4;
  options.deleted_rows = true;
  options.streaming_tracks = true;
  options.history_breaks = true;
  auto generated = rb::generate_library(folder, options);
  auto db = rb::open_library(generated.db);
  db.exec("UPDATE djmdSongPlaylist SET ContentID = 'k' || ContentID WHERE ContentID IN "
          "(SELECT ID FROM djmdContent WHERE rowid % 7 = 0)");
  db.exec("UPDATE djmdContent SET ID = 'k' || ID WHERE rowid % 7 = 0");
  return generated;
}

// Each plan of the live track rows that a library's indexes and statistics lead to: the
// reading in ranges gives the collection of one reading, in its order.
TEST(RowRanges, EveryPlanOfTheRowsReadsInRangesTheCollectionOfOneReading) {
  TempDir dir;
  const auto generated = mixed_library(dir / "rekordbox");
  struct Variant {
    const char* name;
    std::vector<std::string> changes;
    bool tracks_reordered;  // the tracks come in another order than their row ids
    bool entries_in_ranges;
  };
  const std::string two_column_indexes =
      "DROP INDEX djmd_content_rb_local_deleted__service_i_d; DROP INDEX djmd_content_rb_local_deleted__bit_depth; "
      "DROP INDEX djmd_content_rb_local_deleted__bit_rate; DROP INDEX djmd_content_rb_local_deleted__file_type;";
  const std::vector<Variant> variants = {
      {"rekordbox's indexes", {}, true, true},
      {"another index of two columns leads", {"DROP INDEX djmd_content_rb_local_deleted__service_i_d"}, true, true},
      {"an index of rb_local_deleted alone", {two_column_indexes}, false, true},
      {"no index: the table itself", {two_column_indexes, "DROP INDEX djmd_content_rb_local_deleted"}, false, true},
      {"entries led by an index of two columns",
       {"DROP INDEX djmd_song_playlist_rb_local_deleted",
        "CREATE INDEX entries_by_number ON djmdSongPlaylist (rb_local_deleted, TrackNo)"},
       true, false},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const fs::path db = dir / v.name / "master.db";
    fs::create_directories(db.parent_path());
    fs::copy_file(generated.db, db);
    {
      auto write = rb::open_library(db);
      for (const auto& change : v.changes) write.exec(change);
    }
    const auto open = [&db] { return rb::open_library(db); };
    auto whole_connection = open();
    const Library whole = load_library(whole_connection);
    auto ranged_connection = open();
    const Library ranged = load_library_side_by_side(ranged_connection, open, ReadParts{3, 2, 1});
    EXPECT_EQ(keys_of(ranged.tracks), keys_of(whole.tracks));
    EXPECT_EQ(keys_of(ranged.memberships), keys_of(whole.memberships));
    EXPECT_EQ(ranged, whole);

    auto plain = open();
    const auto by_rowid = texts(plain, "SELECT ID FROM djmdContent WHERE rb_local_deleted = 0 ORDER BY rowid");
    EXPECT_EQ(keys_of(whole.tracks) != by_rowid, v.tracks_reordered);
    const auto tracks = plan_ranges(plain, kTrackSql, "djmdContent", "c", 3, 1, true);
    ASSERT_TRUE(tracks.has_value());
    EXPECT_EQ(tracks->ranges.size(), 3u);
    EXPECT_EQ(tracks->slot.empty(), !v.tracks_reordered);
    EXPECT_EQ(plan_ranges(plain, kEntrySql, "djmdSongPlaylist", "djmdSongPlaylist", 3, 1, false).has_value(),
              v.entries_in_ranges);
  }
  // Statistics may make the planner scan the table: the same collection still.
  const fs::path db = dir / "analysed" / "master.db";
  fs::create_directories(db.parent_path());
  fs::copy_file(generated.db, db);
  rb::open_library(db).exec("ANALYZE");
  const auto open = [&db] { return rb::open_library(db); };
  auto whole_connection = open();
  auto ranged_connection = open();
  EXPECT_EQ(load_library_side_by_side(ranged_connection, open, ReadParts{4, 4, 1}), load_library(whole_connection));
}

// The collection as the application reads it, through its snapshot and with the ranges it
// chooses itself.
TEST(RowRanges, TheApplicationsReadingGivesTheCollectionOfOneReading) {
  TempDir dir;
  const ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  rb::GenerateOptions options;
  options.seed = 8;
  options.tracks = 2600;
  options.playlists = 40;
  options.entries = 9000;
  options.deleted_rows = true;
  options.streaming_tracks = true;
  const auto generated = rb::generate_library(dir / "rekordbox", options);
  auto db = rb::open_library(generated.db);
  const auto plan =
      plan_ranges(db, kTrackSql, "djmdContent", "c", kCollectionParts.tracks, kCollectionParts.least, true);
  ASSERT_TRUE(plan.has_value());
  EXPECT_GE(plan->ranges.size(), 2u);
  EXPECT_EQ(read_library(generated.db, dir / "snap"), load_library(db));
}

// Ranges follow one another from the first row id to the last, in equal shares of at least
// `least` row ids less one; too few row ids for two ranges is no plan.
TEST(RowRanges, RangesShareTheRowIdsFromTheFirstToTheLast) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::vector<std::int64_t> rowids;
    std::size_t parts;
    std::int64_t least;
    std::vector<RowIds> expected;  // empty: no plan
  };
  const std::vector<Case> cases = {
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3, 1, {{1, 3}, {4, 6}, {7, 10}}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3, 3, {{1, 3}, {4, 6}, {7, 10}}},  // 9 / 3 = least: three
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3, 4, {{1, 4}, {5, 10}}},           // one more: two
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3, 5, {}},
      {{1, 10}, 2, 1, {{1, 4}, {5, 10}}},  // by row id, whatever rows lie between
      {{1, 2, 3}, 1, 1, {}},
      {{1, 2, 3}, 2, 0, {}},
      {{}, 2, 1, {}},
      {{kMin, kMax}, 2, 1, {{kMin, -2}, {-1, kMax}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.rowids) + " in " + std::to_string(c.parts) + ", at least " +
                 std::to_string(c.least));
    base::sql::Database db = base::sql::Database::open(":memory:");
    db.exec("CREATE TABLE djmdContent (ID TEXT, rb_local_deleted INTEGER)");
    for (const auto rowid : c.rowids) {
      db.run("INSERT INTO djmdContent (rowid, ID, rb_local_deleted) VALUES (?, 'x', 0)", {base::sql::Value(rowid)});
    }
    const auto plan = plan_ranges(db, kTrackSql, "djmdContent", "c", c.parts, c.least, true);
    if (c.expected.empty()) {
      EXPECT_FALSE(plan.has_value());
      continue;
    }
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->ranges, c.expected);
    EXPECT_TRUE(plan->slot.empty());
  }
}

// Only a walk of the live rows in one known order is read in ranges: anything else is read
// whole, which then fails in its own words.
TEST(RowRanges, OtherPlansAreReadWhole) {
  base::sql::Database db = base::sql::Database::open(":memory:");
  db.exec("CREATE TABLE djmdContent (ID TEXT, Title TEXT, ServiceID INTEGER, rb_local_deleted INTEGER)");
  db.exec("CREATE INDEX live_service ON djmdContent (rb_local_deleted, ServiceID)");
  for (int i = 1; i <= 40; ++i) {
    db.run("INSERT INTO djmdContent VALUES (?, ?, ?, 0)",
           {base::sql::Value(std::to_string(i)), base::sql::Value("t" + std::to_string(40 - i)),
            base::sql::Value(std::int64_t{i % 3})});
  }
  struct Case {
    const char* name;
    std::string select;
    bool reordered;
    bool planned;
  };
  const std::vector<Case> cases = {
      {"the index's walk", kTrackSql, true, true},
      {"the index's walk, its order refused", kTrackSql, false, false},
      {"a sort", std::string(kTrackSql) + " ORDER BY c.Title", true, false},
      {"a search on two columns", std::string(kTrackSql) + " AND c.ServiceID = 1", true, false},
      {"a missing table", "SELECT c.ID FROM djmdMissing c WHERE c.rb_local_deleted = 0", true, false},
      {"another name", kTrackSql, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string alias = std::string(c.name) == "another name" ? "d" : "c";
    const auto plan = plan_ranges(db, c.select, "djmdContent", alias, 2, 1, c.reordered);
    EXPECT_EQ(plan.has_value(), c.planned);
  }
  // The walk's order: by ServiceID, then row id.
  const auto plan = plan_ranges(db, kTrackSql, "djmdContent", "c", 2, 1, true);
  ASSERT_TRUE(plan.has_value());
  const auto order = texts(db, kTrackSql);
  ASSERT_EQ(plan->slot.size(), order.size());
  for (std::size_t k = 0; k < order.size(); ++k) EXPECT_EQ(order[plan->slot[k]], std::to_string(k + 1)) << k;
}

TEST(RowRanges, TheRangesRowsGoToTheirPlacesAndAnotherCountIsRefused) {
  RangePlan plan;
  plan.ranges = {{1, 2}, {3, 4}};
  EXPECT_EQ(in_statement_order<std::string>(plan, {{"a", "b"}, {"c"}}), (std::vector<std::string>{"a", "b", "c"}));
  plan.slot = {2, 0, 1};
  EXPECT_EQ(in_statement_order<std::string>(plan, {{"a", "b"}, {"c"}}), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_THROW(in_statement_order<std::string>(plan, {{"a", "b"}, {}}), std::length_error);
  EXPECT_THROW(in_statement_order<std::string>(plan, {{"a", "b"}, {"c", "d"}}), std::length_error);
}

// A failure is the one a reading whole meets, whatever the ranges.
TEST(RowRanges, AMissingTableFailsAsOneReadingFails) {
  TempDir dir;
  const auto generated = mixed_library(dir / "rekordbox");
  const auto open = [&] { return rb::open_library(generated.db); };
  for (const char* table : {"djmdSongPlaylist", "djmdContent", "djmdArtist"}) {
    SCOPED_TRACE(table);
    open().exec(std::string("ALTER TABLE ") + table + " RENAME TO gone_" + table);
    std::string expected, got;
    try {
      auto db = open();
      load_library(db);
    } catch (const base::sql::Error& e) {
      expected = e.what();
    }
    try {
      auto db = open();
      load_library_side_by_side(db, open, ReadParts{3, 3, 1});
    } catch (const base::sql::Error& e) {
      got = e.what();
    }
    EXPECT_NE(expected.find(table), std::string::npos) << expected;
    EXPECT_EQ(got, expected);
    open().exec(std::string("ALTER TABLE gone_") + table + " RENAME TO " + table);
  }
}

// A range whose connection cannot be had, or cannot read, fails the whole reading: a
// collection short of that range's rows is never given. The entries' ranges open their
// connections after the one they plan on, so that the first connection is the sound one.
TEST(RowRanges, ARangeThatCannotBeReadFailsTheReading) {
  TempDir dir;
  const auto generated = mixed_library(dir / "rekordbox");
  struct Case {
    const char* name;
    std::function<base::sql::Database()> later;  // every connection after the first
    std::string expected;                        // in the failure's words
  };
  const std::vector<Case> cases = {
      {"a connection refused", [] () -> base::sql::Database { throw base::sql::Error(14, 14, "unable to open"); },
       "unable to open"},
      {"a connection without the table", [] { return base::sql::Database::open(":memory:"); }, "djmdSongPlaylist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    const auto open = [&]() { return calls++ == 0 ? rb::open_library(generated.db) : c.later(); };
    auto db = rb::open_library(generated.db);
    std::string failure;
    try {
      load_library_side_by_side(db, open, ReadParts{1, 3, 1});
    } catch (const base::sql::Error& e) {
      failure = e.what();
    }
    EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
    EXPECT_EQ(calls.load(), 3);
  }
}

}  // namespace
}  // namespace tessera::rekordbox
