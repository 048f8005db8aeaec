// The indexes of a table judged from its pages written alone: what the index pages written
// add and remove must be what the rows written add and remove, those pages in key order
// between the keys that lead to them, and a unique key never twice. Every change SQLite
// makes is followed; every damage the table's full check refuses is not, whatever the
// counts say.
#include "tessera/rbwrite/rbpages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "page_damage.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
namespace rbpages = tessera::rbpages;
using testing_support::TempDir;

constexpr std::uint8_t kTableLeaf = 0x0d;
constexpr std::uint8_t kIndexLeaf = 0x0a;

std::uint32_t page_size_of(base::sql::Database& db) {
  return static_cast<std::uint32_t>(std::get<std::int64_t>(*db.scalar("PRAGMA page_size")));
}

// Replaces the bytes `from` by `to` (same length) on every page of one of `types` that holds
// them, through the page table: each page stays a page that decrypts.
void replace_bytes(base::sql::Database& db, const std::string& from, const std::string& to,
                   const std::vector<std::uint8_t>& types) {
  ASSERT_EQ(from.size(), to.size());
  const auto pages = std::get<std::int64_t>(*db.scalar("PRAGMA page_count"));
  int replaced = 0;
  for (std::int64_t number = 1; number <= pages; ++number) {
    base::sql::Blob page = page_damage::read_page(db, number);
    const std::size_t head = number == 1 ? 100 : 0;
    if (std::find(types.begin(), types.end(), page.at(head)) == types.end()) continue;
    const std::string bytes(page.begin(), page.end());
    const auto at = bytes.find(from);
    if (at == std::string::npos) continue;
    std::copy(to.begin(), to.end(), page.begin() + static_cast<std::ptrdiff_t>(at));
    page_damage::write_page(db, number, page);
    ++replaced;
  }
  ASSERT_GT(replaced, 0) << from;
}

// A small table of one page and its two indexes of one page each, and a large one whose
// indexes span many pages. Texts of twelve letters, so that a key can be changed in place.
void add_tables(base::sql::Database& db) {
  db.exec("CREATE TABLE s (k TEXT, u TEXT)");
  db.exec("CREATE INDEX s_k ON s(k)");
  db.exec("CREATE UNIQUE INDEX s_u ON s(u)");
  for (const char c : {'a', 'b', 'c', 'd'}) {
    db.run("INSERT INTO s (k, u) VALUES (?, ?)", {"k" + std::string(11, c), "u" + std::string(11, c)});
  }
  db.exec("CREATE TABLE t (k TEXT, n INTEGER, r REAL)");
  db.exec("CREATE INDEX t_k ON t(k, n)");
  db.exec("CREATE UNIQUE INDEX t_r ON t(r)");
  db.exec("BEGIN");
  for (int i = 0; i < 3000; ++i) {
    db.run("INSERT INTO t (k, n, r) VALUES (?, ?, ?)",
           {"clé " + std::to_string(i * 7919 % 3001), std::int64_t{i % 17}, 0.5 + i});
  }
  db.exec("COMMIT");
}

class IndexesFollow : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<TempDir>("tessera-follow-");
    rb::GenerateOptions options;
    options.seed = 5;
    options.tracks = 1500;
    options.playlists = 20;
    options.folders = 2;
    options.entries = 3000;
    options.histories = 2;
    source_ = rb::generate_library(folder_->path() / "library", options).db;
    base::sql::Database db = rb::open_library(source_);
    add_tables(db);
  }
  static void TearDownTestSuite() { folder_.reset(); }

  struct Judged {
    bool followed;
    std::string whole;  // integrity_check(table) of the newer copy
  };
  // Whether `table`'s indexes follow from the library to a copy that `change` made.
  Judged judge(const std::string& table, const std::function<void(base::sql::Database&)>& change) {
    const fs::path before = work_.path() / "avant.db";
    const fs::path after = work_.path() / "apres.db";
    fs::copy_file(source_, before, fs::copy_options::overwrite_existing);
    fs::copy_file(source_, after, fs::copy_options::overwrite_existing);
    {
      base::sql::Database db = rb::open_library(after);
      change(db);
    }
    base::sql::Database older = rb::open_library(before);
    base::sql::Database newer = rb::open_library(after);
    const auto written = rbpages::written_pages(before, after, page_size_of(older));
    EXPECT_TRUE(rbpages::pages_accounted(older, newer, written));
    Judged out;
    out.followed = rbpages::indexes_follow(older, newer, written, {table}).count(table) == 1;
    out.whole = std::get<std::string>(*newer.scalar("PRAGMA integrity_check(" + table + ")"));
    return out;
  }

  static std::unique_ptr<TempDir> folder_;
  static fs::path source_;
  TempDir work_;
};
std::unique_ptr<TempDir> IndexesFollow::folder_;
fs::path IndexesFollow::source_;

TEST_F(IndexesFollow, EveryChangeSQLiteMakesIsFollowed) {
  struct Case {
    const char* what;
    const char* table;
    std::function<void(base::sql::Database&)> change;
  } cases[] = {
      {"nothing of the table", "t", [](base::sql::Database& db) { db.run("UPDATE s SET k = 'x' WHERE rowid = 1"); }},
      {"an indexed column of one row", "djmdContent",
       [](base::sql::Database& db) { db.run("UPDATE djmdContent SET rb_local_usn = 999999 WHERE rowid = 7"); }},
      {"a column no index holds", "djmdContent",
       [](base::sql::Database& db) { db.run("UPDATE djmdContent SET Commnt = 'Energy 6 est.' WHERE rowid < 300"); }},
      {"two hundred rows' keys", "t",
       [](base::sql::Database& db) {
         db.run("UPDATE t SET k = 'autre ' || rowid, r = r + 10000 WHERE rowid % 15 = 0");
       }},
      {"rows added until pages split", "t",
       [](base::sql::Database& db) {
         db.exec("BEGIN");
         for (int i = 0; i < 1500; ++i) {
           db.run("INSERT INTO t (k, n, r) VALUES (?, ?, ?)",
                  {"neuve " + std::to_string(i), std::int64_t{i}, -1.0 - i});
         }
         db.exec("COMMIT");
       }},
      {"rows removed until pages merge", "t",
       [](base::sql::Database& db) { db.run("DELETE FROM t WHERE rowid < 2500"); }},
      {"a real key becoming a whole number", "t",
       [](base::sql::Database& db) { db.run("UPDATE t SET r = 99999 WHERE rowid = 3"); }},
      {"rows of the small table", "s",
       [](base::sql::Database& db) { db.run("UPDATE s SET k = 'k', u = 'v' WHERE rowid = 2"); }},
      // Each width a record gives an integer, and blob keys, empty ones included.
      {"integer keys of every width", "t",
       [](base::sql::Database& db) {
         db.run(
             "UPDATE t SET n = CASE rowid % 7 WHEN 0 THEN -1 WHEN 1 THEN 300 WHEN 2 THEN 70000 WHEN 3 THEN 100000000 "
             "WHEN 4 THEN 100000000000 WHEN 5 THEN 1000000000000000 ELSE -9000000000000000000 END WHERE rowid < 200");
       }},
      {"blob keys", "t",
       [](base::sql::Database& db) {
         db.run("UPDATE t SET k = CASE WHEN rowid % 2 = 0 THEN x'' ELSE x'00ff10' END WHERE rowid < 120");
       }},
  };
  for (const auto& c : cases) {
    const Judged judged = judge(c.table, c.change);
    EXPECT_TRUE(judged.followed) << c.what;
    EXPECT_EQ(judged.whole, "ok") << c.what;
  }
}

TEST_F(IndexesFollow, EveryDamageTheFullCheckRefusesIsNotFollowed) {
  struct Case {
    const char* what;
    const char* table;
    std::function<void(base::sql::Database&)> change;
  } cases[] = {
      {"a row's key changed behind its index", "s",
       [](base::sql::Database& db) { replace_bytes(db, "kbbbbbbbbbbb", "kbbbbbbbbbbz", {kTableLeaf}); }},
      {"an entry changed with no row", "s",
       [](base::sql::Database& db) { replace_bytes(db, "kbbbbbbbbbbb", "kbbbbbbbbbbz", {kIndexLeaf}); }},
      {"an entry pointing at another row", "s",
       [](base::sql::Database& db) { page_damage::mismatch_index(db, "s_k"); }},
      {"an entry taken out", "s", [](base::sql::Database& db) { page_damage::drop_index_entry(db, "s_k"); }},
      // The row and its entry agree, and the counts hold: only the order tells.
      {"an entry out of key order", "s",
       [](base::sql::Database& db) {
         replace_bytes(db, "kaaaaaaaaaaa", "kzzzzzzzzzzz", {kTableLeaf, kIndexLeaf});
       }},
      // Rows and entries agree again; only the unique key is twice.
      {"a unique key twice", "s",
       [](base::sql::Database& db) {
         replace_bytes(db, "ubbbbbbbbbbb", "uaaaaaaaaaaa", {kTableLeaf, kIndexLeaf});
       }},
  };
  for (const auto& c : cases) {
    const Judged judged = judge(c.table, c.change);
    EXPECT_FALSE(judged.followed) << c.what;
    EXPECT_NE(judged.whole, "ok") << c.what;
  }
}

// A table that one side lacks has no rows to follow: it is never listed, even without an
// index to judge.
TEST_F(IndexesFollow, ATableOneSideLacksIsNotFollowed) {
  const fs::path before = work_.path() / "avec.db";
  const fs::path after = work_.path() / "sans.db";
  fs::copy_file(source_, before, fs::copy_options::overwrite_existing);
  {
    base::sql::Database db = rb::open_library(before);
    db.exec("CREATE TABLE g (a TEXT)");
    db.exec("INSERT INTO g VALUES ('un'), ('deux')");
  }
  fs::copy_file(before, after, fs::copy_options::overwrite_existing);
  {
    base::sql::Database db = rb::open_library(after);
    db.exec("DROP TABLE g");
  }
  for (const bool dropped_after : {true, false}) {
    SCOPED_TRACE(dropped_after ? "gone from the newer file" : "new in the newer file");
    base::sql::Database older = rb::open_library(dropped_after ? before : after);
    base::sql::Database newer = rb::open_library(dropped_after ? after : before);
    const auto written = rbpages::written_pages(before, after, page_size_of(older));
    EXPECT_TRUE(rbpages::indexes_follow(older, newer, written, {"g"}).empty());
    // The table both sides have, and nothing written in it, still follows.
    EXPECT_EQ(rbpages::indexes_follow(older, newer, written, {"s"}), std::set<std::string>{"s"});
  }
}

// Indexes that pages cannot judge are left to the full check, whatever changed.
TEST_F(IndexesFollow, IndexesOfOtherKindsAreNotJudged) {
  struct Case {
    const char* what;
    const char* schema;
  } cases[] = {
      {"on an expression", "CREATE INDEX j_e ON j(lower(a))"},
      {"partial", "CREATE INDEX j_p ON j(a) WHERE a > 'm'"},
      {"in another collation", "CREATE INDEX j_c ON j(a COLLATE NOCASE)"},
      {"descending", "CREATE INDEX j_d ON j(a DESC)"},
  };
  for (const auto& c : cases) {
    const fs::path file = work_.path() / "autre.db";
    fs::copy_file(source_, file, fs::copy_options::overwrite_existing);
    base::sql::Database db = rb::open_library(file);
    db.exec("CREATE TABLE j (a TEXT)");
    db.exec(c.schema);
    EXPECT_FALSE(rbpages::plain_indexes(db, "j")) << c.what;
  }
  base::sql::Database db = rb::open_library(source_);
  const auto plain = rbpages::plain_indexes(db, "t");
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_EQ((*plain)[0], (rbpages::PlainIndex{"t_k", {"k", "n"}, {'t', 'n'}, false}));
  EXPECT_EQ((*plain)[1], (rbpages::PlainIndex{"t_r", {"r"}, {'n'}, true}));
}

}  // namespace
