// The comparison limited to written pages gives what the comparison of every row gives.
#include "tessera/rbwrite/rbpages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rbwrite/rbdiff.hpp"
#include "tessera/rbwrite/rbtx.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
namespace rbdiff = tessera::rbdiff;
namespace rbpages = tessera::rbpages;
namespace sql = base::sql;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// A library of a few hundred pages per large table, shared by every case (each case works
// on copies). Two tracks carry comments long enough to spill onto overflow pages.
class RbpagesTest : public testing::Test {
 protected:
  // googletest runs this once, before the first fixture object exists, so `key_` has not set the
  // environment variable yet. The connection closes on return, before any case copies the file.
  static void SetUpTestSuite() {
    folder_ = std::make_unique<TempDir>("tessera-rbpages-");
    rb::GenerateOptions options;
    options.seed = 21;
    options.tracks = 3000;
    options.playlists = 40;
    options.folders = 4;
    options.entries = 6000;
    options.histories = 4;
    options.text_play_counts = false;
    source_ = rb::generate_library(folder_->path() / "library", options).db;
    base::sql::Database db = rb::open_library(source_);
    // Rows 10 and 20 are the long texts that later cases rely on: one rewrites row 10 at the same
    // length, another shortens row 20. Changing the 20000 here means changing those cases too.
    db.run("UPDATE djmdContent SET Commnt = ? WHERE rowid IN (10, 20)", {std::string(20000, 'a')});
  }
  static void TearDownTestSuite() { folder_.reset(); }

  // Copies of the library before and after `change`.
  std::pair<fs::path, fs::path> copies(const std::function<void(base::sql::Database&)>& change) {
    // `work_` is new for each test but not for each case in a test's loop, so every call reuses
    // these two names and the copies below must overwrite. Paths returned by an earlier call then
    // hold the later case's data.
    const fs::path before = work_.path() / "avant.db";
    const fs::path after = work_.path() / "apres.db";
    fs::copy_file(source_, before, fs::copy_options::overwrite_existing);
    fs::copy_file(source_, after, fs::copy_options::overwrite_existing);
    // Only the second copy is changed. The connection is destroyed when the function returns, so
    // callers read files this helper no longer holds open.
    base::sql::Database db = rb::open_library(after);
    change(db);
    return {before, after};
  }

  static std::unique_ptr<TempDir> folder_;
  static fs::path source_;
  TempDir work_{"tessera-rbpages-case-"};
  // `rbpages::diff_files` takes no key argument, unlike `rbdiff::diff_databases`, so the variable
  // stays set for the whole test body.
  ScopedEnv key_{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
};
std::unique_ptr<TempDir> RbpagesTest::folder_;
fs::path RbpagesTest::source_;

bool compared_whole(const rbpages::Reading& reading, const std::string& table) {
  return std::find(reading.whole_tables.begin(), reading.whole_tables.end(), table) != reading.whole_tables.end();
}

// The full comparison serves as the reference: each case applies one change to a fresh copy, runs
// both comparisons on the same pair and requires equal results. `by_rows` then adds a condition on
// how the paged result was reached.
TEST_F(RbpagesTest, WrittenPagesGiveTheFullComparisonsResult) {
  using Change = std::function<void(base::sql::Database&)>;
  struct Case {
    const char* name;
    Change change;
    // Tables that a change this small must compare on their written leaves only.
    std::vector<std::string> by_rows;
  };
  const Case cases[] = {
      {"one row",
       [](base::sql::Database& db) { db.run("UPDATE djmdContent SET Commnt = 'Energy 7' WHERE rowid = 1500"); },
       {"djmdContent"}},
      {"200 rows across the table",
       [](base::sql::Database& db) { db.run("UPDATE djmdContent SET Commnt = 'Energy 7' WHERE rowid % 15 = 0"); },
       {}},
      {"thousands of inserts and removals",
       [](base::sql::Database& db) {
         // The prefix 'n' derives new IDs from existing ones. With the 6000 entries asked for,
         // about 2000 rows are added.
         db.run("INSERT INTO djmdSongPlaylist (ID, PlaylistID, ContentID, TrackNo, created_at, updated_at) "
                "SELECT 'n' || ID, PlaylistID, ContentID, TrackNo + 1000, created_at, updated_at "
                "FROM djmdSongPlaylist WHERE rowid % 3 = 0");
         // Runs after the insert, so it removes about a quarter of the old and new rows alike.
         db.run("DELETE FROM djmdSongPlaylist WHERE rowid % 4 = 1");
       },
       {}},
      {"a run of rows removed whole leaves at a time",
       [](base::sql::Database& db) { db.run("DELETE FROM djmdContent WHERE rowid BETWEEN 700 AND 1400"); }, {}},
      {"a row moved to another rowid",
       [](base::sql::Database& db) { db.run("UPDATE djmdContent SET rowid = 900000, Commnt = 'moved' WHERE rowid = 1200"); },
       {"djmdContent"}},
      {"long texts written",
       [](base::sql::Database& db) {
         // Neither row was given a long text in the suite's setup, so this case grows short rows
         // instead of rewriting long ones.
         db.run("UPDATE djmdContent SET Commnt = ? WHERE rowid IN (100, 2500)", {std::string(15000, 'b')});
       },
       {"djmdContent"}},
      // Only the overflow page holding the text's end is rewritten, not its row's leaf.
      {"a long text changed at its own size",
       [](base::sql::Database& db) {
         // 19990 + 10 characters equal the 20000 written in the setup, and only the last ten
         // differ. Another total would change the row's recorded length, and with it the leaf.
         db.run("UPDATE djmdContent SET Commnt = ? WHERE rowid = 10", {std::string(19990, 'a') + "0123456789"});
       },
       {"djmdContent"}},
      {"a long text shortened",
       [](base::sql::Database& db) { db.run("UPDATE djmdContent SET Commnt = 'court' WHERE rowid = 20"); },
       {"djmdContent"}},
      {"My Tags",
       [](base::sql::Database& db) {
         db.run("INSERT INTO djmdMyTag (ID, Seq, Name, Attribute, ParentID, created_at, updated_at) "
                "VALUES ('9001', 1, 'Ambiance', 1, 'root', 'x', 'x'), ('9002', 1, 'Chaud', 0, '9001', 'x', 'x')");
         // Tags one track in a hundred: rows 7, 107, up to 2907, which is 30 of the 3000 tracks.
         db.run("INSERT INTO djmdSongMyTag (ID, MyTagID, ContentID, TrackNo, created_at, updated_at) "
                "SELECT 'mt' || ID, '9002', ID, rowid, 'x', 'x' FROM djmdContent WHERE rowid % 100 = 7");
       },
       {}},
      {"playlist moves",
       [](base::sql::Database& db) {
         db.run("UPDATE djmdPlaylist SET Seq = Seq + 1 WHERE Attribute = 0 AND rowid % 5 = 0");
         // The subquery takes the playlist of the first entry, so at least one row matches as long
         // as the table is not empty.
         db.run("UPDATE djmdSongPlaylist SET TrackNo = TrackNo + 1 WHERE PlaylistID = "
                "(SELECT PlaylistID FROM djmdSongPlaylist ORDER BY rowid LIMIT 1)");
         db.run("UPDATE agentRegistry SET int_1 = int_1 + 1 WHERE registry_id = 'localUpdateCount'");
       },
       {"djmdSongPlaylist"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [before, after] = copies(c.change);
    const rbdiff::Diff full = rbdiff::diff_databases(before, after, rb::kTestKey);
    rbpages::Reading reading;
    const rbdiff::Diff paged = rbpages::diff_files(before, after, &reading);
    // Guards against a change that matched no row, where two empty results would agree and prove
    // nothing. As an ASSERT it ends the whole test, so the cases after it do not run.
    ASSERT_FALSE(full.empty());
    EXPECT_EQ(paged.size(), full.size());
    EXPECT_TRUE(rbdiff::same_diff(full, paged));
    // Each line returned is reported as a failure of its own, so the case passes only when there
    // is none.
    for (const auto& line : rbdiff::describe_differences(full, paged, 5)) ADD_FAILURE() << line;
    EXPECT_GT(reading.written, 0u);
    // An empty `by_rows` skips both checks, leaving the larger changes free to be compared in
    // either way.
    for (const auto& table : c.by_rows) {
      EXPECT_FALSE(reading.everything);
      EXPECT_FALSE(compared_whole(reading, table)) << table;
    }
  }
}

TEST_F(RbpagesTest, UnchangedCopiesShowNoWrittenPageAndNoDifference) {
  const auto [before, after] = copies([](base::sql::Database&) {});
  rbpages::Reading reading;
  EXPECT_TRUE(rbpages::diff_files(before, after, &reading).empty());
  EXPECT_EQ(reading.written, 0u);
  EXPECT_FALSE(reading.everything);
}

TEST_F(RbpagesTest, ColumnAddedWithADefaultIsRefusedAsByTheFullComparison) {
  // The new column changes every row's values without writing any of their pages.
  const auto [before, after] =
      copies([](base::sql::Database& db) { db.exec("ALTER TABLE djmdContent ADD COLUMN Essai INTEGER DEFAULT 5"); });
  // Both stay empty if nothing is thrown. The check against the literal message below therefore
  // fails too, where comparing the two strings alone would accept two missing exceptions.
  std::string full, paged;
  try {
    rbdiff::diff_databases(before, after, rb::kTestKey);
  } catch (const tessera::rbtx::Mismatch& e) {
    full = e.what();
  }
  try {
    rbpages::diff_files(before, after);
  } catch (const tessera::rbtx::Mismatch& e) {
    paged = e.what();
  }
  EXPECT_EQ(full, "Les colonnes de djmdContent ont changé.");
  EXPECT_EQ(paged, full);
}

TEST_F(RbpagesTest, WrittenTablesAreThoseWhoseRowsOrIndexesHaveAWrittenPage) {
  using Change = std::function<void(base::sql::Database&)>;
  using Tables = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    Change change;
    // An empty list and `nullopt` are different answers: the first says no table was written, the
    // second gives no list at all, as expected when the change adds an index.
    Tables tables;
  };
  const Case cases[] = {
      {"nothing", [](base::sql::Database&) {}, std::vector<std::string>{}},
      {"one row of a column without index",
       [](base::sql::Database& db) { db.run("UPDATE djmdContent SET Commnt = 'Energy 7' WHERE rowid = 1500"); },
       std::vector<std::string>{"djmdContent"}},
      // Rewrites the index's pages only: the table's own pages keep their bytes.
      {"one index rebuilt", [](base::sql::Database& db) { db.exec("REINDEX djmd_playlist__seq"); },
       std::vector<std::string>{"djmdPlaylist"}},
      {"playlist moves and the counter",
       [](base::sql::Database& db) {
         db.run("UPDATE djmdPlaylist SET Seq = Seq + 1 WHERE Attribute = 0 AND rowid % 5 = 0");
         db.run("UPDATE djmdSongPlaylist SET TrackNo = TrackNo + 1 WHERE PlaylistID = "
                "(SELECT PlaylistID FROM djmdSongPlaylist ORDER BY rowid LIMIT 1)");
         // The statements write djmdPlaylist, djmdSongPlaylist, then agentRegistry, yet the
         // expected list is alphabetical. Vectors compare in order, so the result's order is part
         // of what is tested.
         db.run("UPDATE agentRegistry SET int_1 = int_1 + 1 WHERE registry_id = 'localUpdateCount'");
       },
       std::vector<std::string>{"agentRegistry", "djmdPlaylist", "djmdSongPlaylist"}},
      {"whole leaves freed", [](base::sql::Database& db) { db.run("DELETE FROM djmdContent WHERE rowid BETWEEN 700 AND 1400"); },
       std::vector<std::string>{"djmdContent"}},
      // Only the overflow page is rewritten: every chain is followed to find its table.
      {"a long text changed at its own size",
       [](base::sql::Database& db) {
         db.run("UPDATE djmdContent SET Commnt = ? WHERE rowid = 10", {std::string(19990, 'a') + "0123456789"});
       },
       std::vector<std::string>{"djmdContent"}},
      {"a new index", [](base::sql::Database& db) { db.exec("CREATE INDEX essai ON djmdContent (Commnt)"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [before, after] = copies(c.change);
    base::sql::Database older = rb::open_library(before);
    base::sql::Database newer = rb::open_library(after);
    // One page size serves both files because they are copies of the same library. It is read as a
    // 64-bit integer, and `std::get` throws if the value has another type.
    const auto page_size = static_cast<std::uint32_t>(std::get<std::int64_t>(*older.scalar("PRAGMA page_size")));
    const auto written = rbpages::written_pages(before, after, page_size);
    EXPECT_EQ(rbpages::written_tables(older, newer, written), c.tables);
  }
}

// Plain text files are enough here, since the function compares bytes page by page. Page numbers
// start at 1, as in SQLite.
TEST(RbpagesFiles, WrittenPagesAreThoseWhoseBytesDiffer) {
  TempDir dir;
  constexpr std::uint32_t kPage = 8;
  struct Case {
    const char* name;
    std::string older;
    std::string newer;
    std::vector<std::uint32_t> written;
  };
  // With pages of 8 bytes, each run of eight letters is one page. In "newer longer", 8 bytes
  // against 24 give one page against three, so 2 and 3 count as written; a page present only in
  // the older file counts as well.
  const Case cases[] = {
      {"same bytes", "aaaaaaaabbbbbbbb", "aaaaaaaabbbbbbbb", {}},
      {"second page", "aaaaaaaabbbbbbbb", "aaaaaaaabbbbbbbc", {2}},
      {"first byte", "aaaaaaaabbbbbbbb", "xaaaaaaabbbbbbbb", {1}},
      {"newer longer", "aaaaaaaa", "aaaaaaaabbbbbbbbcccccccc", {2, 3}},
      {"older longer", "aaaaaaaabbbbbbbb", "aaaaaaaa", {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::write_file(dir / "a", c.older);
    testing_support::write_file(dir / "b", c.newer);
    EXPECT_EQ(rbpages::written_pages(dir / "a", dir / "b", kPage), c.written);
  }
  // File "a" remains from the last case, so only the second path is missing. An unreadable file
  // must raise an error and not pass for one without written pages.
  EXPECT_THROW(rbpages::written_pages(dir / "a", dir / "absent", kPage), std::system_error);
}

}  // namespace
