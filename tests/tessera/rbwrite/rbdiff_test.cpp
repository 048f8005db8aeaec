// What a batch changed, seen from its journal and from the two databases, the playlist
// structure checks, and the rebuilt playlist list file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "base/jsontext.hpp"
#include "tessera/rbwrite/journal_forms.hpp"
#include "tessera/rbwrite/rbdiff.hpp"
#include "tessera/rbwrite/rbtx.hpp"
#include "formats/rekordbox/rbxml.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
namespace rbdiff = tessera::rbdiff;
namespace rbtx = tessera::rbtx;
namespace rbxml = formats::rekordbox::rbxml;
namespace sql = base::sql;
using rbdiff::Diff;
using rbdiff::Fault;
using rbdiff::RowChange;
using rbtx::Entry;
using rbtx::Op;
using rbtx::Row;
using rbtx::Value;
using base::sql::Null;

using namespace std::chrono;
// A fixed time given to each Tx, so the stamps it writes can be compared with a constant.
const system_clock::time_point kMoment = sys_days{year{2024} / 5 / 6} + hours{14} + minutes{7} + seconds{9};
// The same moment as the text that a Tx stores in updated_at, with milliseconds and a UTC offset.
constexpr const char* kStamp = "2024-05-06 14:07:09.000 +00:00";

// Builds a Row from name and value pairs. A name given twice keeps its last value.
Row row_of(std::initializer_list<std::pair<const char*, Value>> cells) {
  Row r;
  for (const auto& [k, v] : cells) r.insert_or_assign(k, v);
  return r;
}
// Makes the string type explicit, so the Value holds text. num() does the same for 64-bit
// integers; a bare 1.0 in a row gives a real, which some cases need.
Value text(const char* s) { return std::string(s); }
Value num(std::int64_t i) { return i; }

// Written with the stored_utf8 settings, which put a space after each comma and colon; the literal
// JSON texts in these tests depend on that.
std::string dump(const nlohmann::ordered_json& j) { return base::jsontext::dump(j, base::jsontext::stored_utf8()); }

// Returns the message of the expected exception type E, or "" if f throws nothing. An exception of
// another type passes through and fails the test, so a refusal of the wrong kind cannot be
// mistaken for the right one.
template <class E>
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

// The three builders fix which sides an entry has: an update has both, an insert has no old row, a
// removal has no new one.
Entry update(const char* table, Value key, Row old, Row nw) { return {Op::kUpdate, table, std::move(key), std::move(old), std::move(nw)}; }
Entry insert(const char* table, Value key, Row nw) { return {Op::kInsert, table, std::move(key), std::nullopt, std::move(nw)}; }
Entry remove(const char* table, Value key, Row old) { return {Op::kDelete, table, std::move(key), std::move(old), std::nullopt}; }

// Entries are grouped by table and key. For each column the earliest old value meets the latest
// new one; equal pairs drop out, and a row left without columns disappears from the result.
TEST(ExpectedDiff, FoldsTheJournalRowByRow) {
  // A whole row, used for the cases that remove a row and insert it again.
  const Row track = row_of({{"ID", text("1")}, {"Title", text("A")}, {"Rating", num(0)}, {"rb_local_usn", num(10)},
                            {"updated_at", text("t0")}});
  struct Case {
    std::string name;
    std::vector<Entry> journal;
    Diff expected;
  };
  // Traced for the value written back: Title goes A, B, A and vanishes, while rb_local_usn goes
  // 10, 11, 12 and stays as 10 to 12. For an update followed by a removal, Title comes from the
  // update's old side (A, not B) and the other columns from the removed row. In the reinsertion
  // that differs, Rating 0 and 0.0 count as equal, so only Title remains.
  const std::vector<Case> cases = {
      {"no entries", {}, {}},
      {"one update of one column",
       {update("djmdContent", text("1"), row_of({{"Title", text("A")}, {"rb_local_usn", num(10)}, {"updated_at", text("t0")}}),
               row_of({{"Title", text("B")}, {"rb_local_usn", num(11)}, {"updated_at", text("t1")}}))},
       {{"djmdContent", text("1"), row_of({{"Title", text("A")}, {"rb_local_usn", num(10)}, {"updated_at", text("t0")}}),
         row_of({{"Title", text("B")}, {"rb_local_usn", num(11)}, {"updated_at", text("t1")}})}}},
      {"two updates of one column: earliest before, latest after",
       {update("djmdContent", text("1"), row_of({{"Title", text("A")}}), row_of({{"Title", text("B")}})),
        update("djmdContent", text("1"), row_of({{"Title", text("B")}}), row_of({{"Title", text("C")}}))},
       {{"djmdContent", text("1"), row_of({{"Title", text("A")}}), row_of({{"Title", text("C")}})}}},
      {"a value written back drops out; the bookkeeping stays",
       {update("djmdContent", text("1"), row_of({{"Title", text("A")}, {"rb_local_usn", num(10)}}),
               row_of({{"Title", text("B")}, {"rb_local_usn", num(11)}})),
        update("djmdContent", text("1"), row_of({{"Title", text("B")}, {"rb_local_usn", num(11)}}),
               row_of({{"Title", text("A")}, {"rb_local_usn", num(12)}}))},
       {{"djmdContent", text("1"), row_of({{"rb_local_usn", num(10)}}), row_of({{"rb_local_usn", num(12)}})}}},
      {"every column back as it began: no entry",
       {update("djmdContent", text("1"), row_of({{"Title", text("A")}}), row_of({{"Title", text("B")}})),
        update("djmdContent", text("1"), row_of({{"Title", text("B")}}), row_of({{"Title", text("A")}}))},
       {}},
      {"insert then update: the new row with the updated values",
       {insert("djmdPlaylist", text("9"), row_of({{"ID", text("9")}, {"Name", text("N")}, {"Seq", num(1)}})),
        update("djmdPlaylist", text("9"), row_of({{"Seq", num(1)}}), row_of({{"Seq", num(2)}}))},
       {{"djmdPlaylist", text("9"), std::nullopt, row_of({{"ID", text("9")}, {"Name", text("N")}, {"Seq", num(2)}})}}},
      {"insert then removal: nothing",
       {insert("djmdPlaylist", text("9"), row_of({{"ID", text("9")}})), remove("djmdPlaylist", text("9"), row_of({{"ID", text("9")}}))},
       {}},
      {"update then removal: the row as before the batch",
       {update("djmdContent", text("1"), row_of({{"Title", text("A")}}), row_of({{"Title", text("B")}})),
        remove("djmdContent", text("1"), row_of({{"ID", text("1")}, {"Title", text("B")}, {"Rating", num(0)}}))},
       {{"djmdContent", text("1"), row_of({{"Title", text("A")}, {"ID", text("1")}, {"Rating", num(0)}}), std::nullopt}}},
      {"removal then the same row inserted again: no entry", {remove("djmdContent", text("1"), track), insert("djmdContent", text("1"), track)}, {}},
      {"removal then an insert that differs: only the differing columns",
       {remove("djmdContent", text("1"), track),
        insert("djmdContent", text("1"),
               row_of({{"ID", text("1")}, {"Title", text("Z")}, {"Rating", 0.0}, {"rb_local_usn", num(10)}, {"updated_at", text("t0")}}))},
       {{"djmdContent", text("1"), row_of({{"Title", text("A")}}), row_of({{"Title", text("Z")}})}}},
      {"a deletion mark and the counter",
       {update("djmdSongPlaylist", text("e1"),
               row_of({{"rb_local_deleted", num(0)}, {"rb_data_status", num(256)}, {"rb_local_usn", num(3)}, {"updated_at", text("t0")}}),
               row_of({{"rb_local_deleted", num(1)}, {"rb_data_status", num(258)}, {"rb_local_usn", num(11)}, {"updated_at", text("t1")}})),
        update("agentRegistry", text("localUpdateCount"), row_of({{"int_1", num(10)}, {"updated_at", text("t0")}}),
               row_of({{"int_1", num(11)}, {"updated_at", text("t1")}}))},
       {{"djmdSongPlaylist", text("e1"),
         row_of({{"rb_local_deleted", num(0)}, {"rb_data_status", num(256)}, {"rb_local_usn", num(3)}, {"updated_at", text("t0")}}),
         row_of({{"rb_local_deleted", num(1)}, {"rb_data_status", num(258)}, {"rb_local_usn", num(11)}, {"updated_at", text("t1")}})},
        {"agentRegistry", text("localUpdateCount"), row_of({{"int_1", num(10)}, {"updated_at", text("t0")}}),
         row_of({{"int_1", num(11)}, {"updated_at", text("t1")}})}}},
      {"rows of two tables with the same key stay apart",
       {update("djmdContent", text("1"), row_of({{"Title", text("A")}}), row_of({{"Title", text("B")}})),
        update("djmdPlaylist", text("1"), row_of({{"Name", text("P")}}), row_of({{"Name", text("Q")}}))},
       {{"djmdContent", text("1"), row_of({{"Title", text("A")}}), row_of({{"Title", text("B")}})},
        {"djmdPlaylist", text("1"), row_of({{"Name", text("P")}}), row_of({{"Name", text("Q")}})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = rbdiff::expected_diff(c.journal);
    // Compared by value with same_diff, so the order of the rows plays no part; the JSON is shown
    // only on failure.
    EXPECT_TRUE(rbdiff::same_diff(got, c.expected)) << dump(rbdiff::to_json(got));
    // Entries read back from the journal file fold the same way.
    const auto back = rbtx::journal_from_json(nlohmann::ordered_json::parse(dump(rbtx::to_json(c.journal))));
    // Goes through JSON text and back, because an undo works from the file and not from the
    // entries in memory. A type lost on the way, such as a text key read as a number, would show
    // here.
    EXPECT_TRUE(rbdiff::same_diff(rbdiff::expected_diff(back), c.expected));
  }
}

// Numbers are equal across integer and real, but text never equals a number, and the keys "2" and
// 2 name different rows.
TEST(SameDiff, ComparesWholesByValueInAnyOrder) {
  // One changed row and one inserted row; the cases vary these two.
  const RowChange a{"t", text("1"), row_of({{"x", num(1)}, {"y", text("a")}}), row_of({{"x", num(2)}, {"y", text("b")}})};
  const RowChange b{"t", text("2"), std::nullopt, row_of({{"ID", text("2")}})};
  struct Case {
    std::string name;
    Diff left, right;
    bool same;
  };
  // A missing side is not the same as an empty row: the first says that the row did not exist. An
  // extra column makes a difference too, even when its old value is null.
  const std::vector<Case> cases = {
      {"same", {a, b}, {a, b}, true},
      {"order plays no part", {a, b}, {b, a}, true},
      {"columns in another order", {a},
       {{"t", text("1"), row_of({{"y", text("a")}, {"x", num(1)}}), row_of({{"y", text("b")}, {"x", num(2)}})}}, true},
      {"integer and real of one number", {a},
       {{"t", text("1"), row_of({{"x", 1.0}, {"y", text("a")}}), row_of({{"x", 2.0}, {"y", text("b")}})}}, true},
      {"a key in another type", {b}, {{"t", num(2), std::nullopt, row_of({{"ID", text("2")}})}}, false},
      {"one entry missing", {a, b}, {a}, false},
      {"one column more", {a},
       {{"t", text("1"), row_of({{"x", num(1)}, {"y", text("a")}, {"z", Null{}}}),
         row_of({{"x", num(2)}, {"y", text("b")}, {"z", num(0)}})}},
       false},
      {"none against an empty row", {b}, {{"t", text("2"), Row{}, row_of({{"ID", text("2")}})}}, false},
      {"text against a number", {a},
       {{"t", text("1"), row_of({{"x", text("1")}, {"y", text("a")}}), row_of({{"x", num(2)}, {"y", text("b")}})}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rbdiff::same_diff(c.left, c.right), c.same);
    // The comparison must be symmetric, otherwise an extra column or row would be noticed from one
    // side only.
    EXPECT_EQ(rbdiff::same_diff(c.right, c.left), c.same);
    // The description must agree with the verdict: it is empty exactly when the two are the same.
    EXPECT_EQ(rbdiff::describe_differences(c.left, c.right).empty(), c.same);
  }
}

// Two plain (unencrypted) databases built from SQL, for one table's comparison.
struct Pair {
  // Each open of ":memory:" creates a separate private database, so the two sides share nothing.
  base::sql::Database older = base::sql::Database::open(":memory:");
  base::sql::Database newer = base::sql::Database::open(":memory:");
};

TEST(TableDiff, MatchesRowsByKeyAndListsNewAndChangedThenRemoved) {
  Pair p;
  // k1 will be removed, k2 changed, and k3 and k5 stay equal, although k3 changes from integer to
  // real and k5 holds a blob and a null.
  p.older.exec(
      "CREATE TABLE t (ID TEXT PRIMARY KEY, v, w);"
      "INSERT INTO t VALUES ('k1', 'a', 1), ('k2', 'b', 2), ('k3', 'c', 3), ('k5', x'00', NULL);");
  // Inserted in another order than the keys, so a result in storage order would not match the
  // expected text.
  p.newer.exec(
      "CREATE TABLE t (ID TEXT PRIMARY KEY, v, w);"
      "INSERT INTO t VALUES ('k4', 'new', 4), ('k3', 'c', 3.0), ('k2', 'b2', 2), ('k0', 'new', 0), ('k5', x'00', NULL);");
  const auto diff = rbdiff::table_diff(p.older, p.newer, "t");
  // New and changed rows come first, in key order (k0, k2, k4), then the removed k1. A changed row
  // lists only the columns that differ, here v; a new or removed row lists all of its columns.
  EXPECT_EQ(dump(rbdiff::to_json(diff)),
            "[{\"table\": \"t\", \"key\": \"k0\", \"avant\": null, \"apres\": {\"ID\": \"k0\", \"v\": \"new\", \"w\": 0}}, "
            "{\"table\": \"t\", \"key\": \"k2\", \"avant\": {\"v\": \"b\"}, \"apres\": {\"v\": \"b2\"}}, "
            "{\"table\": \"t\", \"key\": \"k4\", \"avant\": null, \"apres\": {\"ID\": \"k4\", \"v\": \"new\", \"w\": 4}}, "
            "{\"table\": \"t\", \"key\": \"k1\", \"avant\": {\"ID\": \"k1\", \"v\": \"a\", \"w\": 1}, \"apres\": null}]");
}

// Each of these must end in a Mismatch rather than in a partial or misleading diff.
TEST(TableDiff, RefusesWhatCannotBeCompared) {
  struct Case {
    std::string name;
    std::string older_sql, newer_sql, table;
    std::string message;
  };
  // Columns are compared with their order, so a mere swap is refused. A table missing from the
  // newer copy reads as changed columns, while one missing from the older copy is reported as
  // unknown. The key column depends on the table: ID in general, registry_id for agentRegistry.
  const std::vector<Case> cases = {
      {"columns moved", "CREATE TABLE t (ID TEXT, a, b)", "CREATE TABLE t (ID TEXT, b, a)", "t",
       "Les colonnes de t ont changé."},
      {"column added", "CREATE TABLE t (ID TEXT, a)", "CREATE TABLE t (ID TEXT, a, b)", "t", "Les colonnes de t ont changé."},
      {"table only in the older copy", "CREATE TABLE t (ID TEXT)", "CREATE TABLE u (ID TEXT)", "t",
       "Les colonnes de t ont changé."},
      {"table only in the newer copy", "CREATE TABLE u (ID TEXT)", "CREATE TABLE t (ID TEXT)", "t",
       "Table inconnue de la base Rekordbox : t."},
      {"no key column", "CREATE TABLE t (a, b)", "CREATE TABLE t (a, b)", "t",
       "La table t n'a pas de colonne ID : elle ne peut pas être comparée."},
      {"the registry keys on registry_id", "CREATE TABLE agentRegistry (ID TEXT, int_1)",
       "CREATE TABLE agentRegistry (ID TEXT, int_1)", "agentRegistry",
       "La table agentRegistry n'a pas de colonne registry_id : elle ne peut pas être comparée."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.older.exec(c.older_sql);
    p.newer.exec(c.newer_sql);
    EXPECT_EQ(message_of<rbtx::Mismatch>([&] { rbdiff::table_diff(p.older, p.newer, c.table); }), c.message);
  }
  // A key held by two rows: the older copy keeps its last row; a second newer row counts as new.
  Pair p;
  // For key '1' the older side keeps 'b'. The newer 'b' matches it and uses it up, so the newer
  // 'c' finds no partner and is listed as an inserted row.
  p.older.exec("CREATE TABLE t (ID TEXT, v); INSERT INTO t VALUES ('1', 'a'), ('1', 'b'); CREATE TABLE e (ID TEXT);");
  p.newer.exec("CREATE TABLE t (ID TEXT, v); INSERT INTO t VALUES ('1', 'b'), ('1', 'c'); CREATE TABLE e (ID TEXT);");
  EXPECT_TRUE(rbdiff::same_diff(rbdiff::table_diff(p.older, p.newer, "t"),
                                {{"t", text("1"), std::nullopt, row_of({{"ID", text("1")}, {"v", text("c")}})}}));
  // Two empty tables with the same columns give an empty diff, not a refusal.
  EXPECT_TRUE(rbdiff::table_diff(p.older, p.newer, "e").empty());
}

// Gives each test its own directory and library. dir must stay declared before builder, since
// members are initialised in that order and builder takes its path from dir.
class LibraryTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  rb::LibraryBuilder builder{dir / "rb"};

  // Runs `plan` through one Tx on `db` and commits; returns the journal.
  std::vector<Entry> batch(const fs::path& db, const std::function<void(rbtx::Tx&)>& plan) {
    auto conn = rb::open_library(db);
    // The transaction is opened before the Tx and committed only after finish() has handed over
    // the journal, so a plan that throws never reaches the commit.
    base::sql::Transaction t(conn, base::sql::Transaction::Kind::kExclusive);
    rbtx::Tx tx(conn, kMoment);
    plan(tx);
    auto journal = tx.finish();
    t.commit();
    return journal;
  }
};

// Makes one batch with each kind of change, then checks that comparing the two files gives the
// same result as folding the journal. The two are computed independently, so each one checks the
// other.
TEST_F(LibraryTest, TheComparisonFindsExactlyWhatTheJournalAnnounces) {
  // Tracks 1 and 4 carry a usn and tracks 2 and 3 do not. That decides what a removal does: 4 is
  // only marked as deleted, 3 leaves its table.
  builder.add_track({.id = "1", .title = "Synchro", .extra = {{"usn", num(5)}, {"rb_data_status", num(256)}, {"rb_local_synced", num(1)}}});
  builder.add_track({.id = "2", .title = "Local"});
  builder.add_track({.id = "3", .title = "Partira"});
  builder.add_track({.id = "4", .title = "Marqué", .extra = {{"usn", num(6)}, {"rb_data_status", num(256)}}});
  builder.add_playlist({.id = "10", .name = "P"});
  builder.add_entry({.playlist_id = "10", .content_id = "2", .id = "100"});
  const auto path = builder.write();
  const auto before = dir / "avant.db";
  // The copy must be taken before the batch, as it is the older side of the comparison.
  fs::copy_file(path, before);

  const auto journal = batch(path, [](rbtx::Tx& tx) {
    tx.update("djmdContent", text("1"), row_of({{"Title", text("Synchro 2")}}));
    // Two updates of one row: the comparison sees only the final title Y, so the folded journal
    // must not mention X.
    tx.update("djmdContent", text("2"), row_of({{"Title", text("X")}}));
    tx.update("djmdContent", text("2"), row_of({{"Title", text("Y")}, {"Rating", num(4)}}));
    tx.insert("djmdPlaylist", row_of({{"ID", text("900")}, {"Name", text("Neuve")}, {"ParentID", text("root")}}));
    tx.remove("djmdContent", text("3"));
    tx.remove("djmdContent", text("4"));
    // Inserted and removed within the batch, so this row must show up on neither side.
    tx.insert("djmdPlaylist", row_of({{"ID", text("901")}, {"Name", text("Éphémère")}}));
    tx.remove("djmdPlaylist", text("901"), true);
    tx.remove("djmdSongPlaylist", text("100"));
  });
  const auto observed = rbdiff::diff_databases(before, path, rb::kTestKey);
  const auto expected = rbdiff::expected_diff(journal);
  EXPECT_TRUE(rbdiff::same_diff(observed, expected)) << dump(rbdiff::to_json(observed)) << "\n"
                                                     << dump(rbdiff::to_json(expected));
  const auto back = rbtx::journal_from_json(nlohmann::ordered_json::parse(dump(rbtx::to_json(journal))));
  EXPECT_TRUE(rbdiff::same_diff(observed, rbdiff::expected_diff(back)));

  // What a user of the comparison relies on, row by row.
  const auto* removed = rbdiff::find_change(observed, "djmdContent", text("3"));
  // The pointer is null when the row has no change, so the test stops here before reading through
  // it.
  ASSERT_NE(removed, nullptr);
  EXPECT_FALSE(removed->after.has_value());
  EXPECT_EQ(removed->before->at("Title"), text("Partira"));
  const auto* marked = rbdiff::find_change(observed, "djmdContent", text("4"));
  ASSERT_NE(marked, nullptr);
  ASSERT_TRUE(marked->after.has_value());
  // The mark changes these four columns and no other, with the status going from 256 to 258. The
  // usn is copied from the row itself, so its number is not checked here; the stamp is checked
  // against the fixed moment.
  EXPECT_TRUE(rbtx::same_row(*marked->after, row_of({{"rb_data_status", num(258)},
                                                      {"rb_local_deleted", num(1)},
                                                      {"rb_local_usn", std::get<std::int64_t>(marked->after->at("rb_local_usn"))},
                                                      {"updated_at", text(kStamp)}})));
  const auto* counter = rbdiff::find_change(observed, "agentRegistry", text("localUpdateCount"));
  ASSERT_NE(counter, nullptr);
  // The counter is part of the diff like any other row, but with two columns only: its value and
  // its stamp.
  EXPECT_EQ(counter->after->size(), 2u);
  EXPECT_TRUE(counter->after->contains("int_1") && counter->after->contains("updated_at"));
  EXPECT_EQ(rbdiff::find_change(observed, "djmdPlaylist", text("901")), nullptr);
  const auto* synced = rbdiff::find_change(observed, "djmdContent", text("1"));
  ASSERT_NE(synced, nullptr);
  // An ordinary update of a row with status 256 raises it to 257, where a deletion mark gives 258.
  EXPECT_EQ(synced->after->at("rb_data_status"), num(257));

  // A change made behind the transaction's back shows.
  {
    auto conn = rb::open_library(path);
    // Written on a separate connection without a Tx, so no journal entry exists for it.
    conn.exec("UPDATE djmdContent SET BPM = 9900 WHERE ID = '2'");
  }
  const auto tampered = rbdiff::diff_databases(before, path, rb::kTestKey);
  EXPECT_FALSE(rbdiff::same_diff(tampered, expected));
  const auto lines = rbdiff::describe_differences(expected, tampered);
  // One line for each row that differs. Track 2 is in both diffs, but the journal does not know
  // about its BPM.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("djmdContent '2'"), std::string::npos) << lines[0];
}

TEST(DiffConnections, EqualContentsGiveNothingAndStructuralChangesAreRefused) {
  // vide stays empty in both copies, so a table without rows is compared as well.
  const std::string schema =
      "CREATE TABLE djmdContent (ID VARCHAR(255) PRIMARY KEY, Title VARCHAR(255), created_at DATETIME NOT NULL);"
      "CREATE TABLE zz (ID TEXT PRIMARY KEY, v);"
      "CREATE TABLE vide (ID TEXT PRIMARY KEY);"
      "INSERT INTO djmdContent VALUES ('1', 'Un', 't'), ('2', 'Deux', 't');"
      "INSERT INTO zz VALUES ('1', 1);";
  struct Case {
    std::string name;
    std::string change;   // SQL run on the newer copy
    std::string message;  // "" : no refusal and an empty result
  };
  // The moved row is deleted and inserted again, which puts it behind row '2' in storage while its
  // key and values stay the same. The two tables whose names begin with sqlite, in any case, are
  // left out, so adding them does not count as a changed table list.
  const std::vector<Case> cases = {
      {"identical copies", "", ""},
      {"integer 1 against real 1.0", "UPDATE zz SET v = 1.0", ""},
      {"a row moved in storage order",
       "DELETE FROM djmdContent WHERE ID = '1'; INSERT INTO djmdContent VALUES ('1', 'Un', 't');", ""},
      {"a table named sqlite... is not compared", "CREATE TABLE sqliteTrace (x)", ""},
      {"SQLITE in another case is not compared either", "CREATE TABLE SQLITEstat (x)", ""},
      {"a table added", "CREATE TABLE djmdNouveau (ID TEXT)", "La liste des tables a changé."},
      {"a table dropped", "DROP TABLE zz", "La liste des tables a changé."},
      {"a column added", "ALTER TABLE djmdContent ADD COLUMN Extra TEXT", "Les colonnes de djmdContent ont changé."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.older.exec(schema);
    p.newer.exec(schema);
    // An empty change leaves the newer copy identical to the older one.
    if (!c.change.empty()) p.newer.exec(c.change);
    if (c.message.empty()) {
      const auto diff = rbdiff::diff_connections(p.older, p.newer);
      EXPECT_TRUE(diff.empty()) << dump(rbdiff::to_json(diff));
    } else {
      // The refusal concerns the whole comparison: no diff is returned for the tables that still
      // match.
      EXPECT_EQ(message_of<rbtx::Mismatch>([&] { rbdiff::diff_connections(p.older, p.newer); }), c.message);
    }
  }
}

TEST_F(LibraryTest, FilesAreOpenedWithTheKeyAndNeverCreated) {
  builder.add_track({.id = "1", .title = "Un"});
  const auto path = builder.write();
  const auto copy = dir / "copie.db";
  fs::copy_file(path, copy);
  // A plain file copy is encrypted with the same key and has equal contents, so the result is
  // empty.
  EXPECT_TRUE(rbdiff::diff_databases(path, copy, rb::kTestKey).empty());
  // A missing copy is an error and is never created empty.
  EXPECT_THROW(rbdiff::diff_databases(path, dir / "absente.db", rb::kTestKey), base::sql::Error);
  // SQLite creates a missing file by default; here that would turn a lost backup into an empty
  // library that seems to have lost its tables.
  EXPECT_FALSE(fs::exists(dir / "absente.db"));
  // The key of the rekordbox layer by default; a wrong key fails.
  testing_support::ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  // No key is passed, so it is taken from the environment variable set above.
  EXPECT_TRUE(rbdiff::diff_databases(copy, path).empty());
  // The variable still holds the right key, so this also shows that a key passed explicitly takes
  // precedence over it.
  EXPECT_THROW(rbdiff::diff_databases(path, copy, "une autre clé"), base::sql::Error);
}

// Builds one library in which each playlist or folder has its own condition, then asks about them
// one by one and all together.
TEST_F(LibraryTest, StructureFaultsOfPlaylistsAndFolders) {
  for (const char* id : {"1", "2", "3"}) builder.add_track({.id = id});
  // Track 4 exists but is marked deleted, which must count the same as the missing track 999 used
  // below.
  builder.add_track({.id = "4", .deleted = true});
  // Live children of the root first, so that their ranks stay 1, 2, 3 ...
  for (const char* id : {"10", "11", "12", "13", "14", "16", "17"}) builder.add_playlist({.id = id});
  builder.add_playlist({.id = "20", .attribute = 1});
  builder.add_playlist({.id = "30", .attribute = 1});
  builder.add_playlist({.id = "40", .attribute = 1});
  // Attribute 0 makes 50 a playlist and not a folder, so its child 51 has a wrong parent.
  builder.add_playlist({.id = "50", .attribute = 0});
  builder.add_playlist({.id = "70", .attribute = 1});
  builder.add_playlist({.id = "15", .deleted = true});
  // A removed folder that still has the live child 61.
  builder.add_playlist({.id = "60", .attribute = 1, .deleted = true});
  // Children.
  builder.add_playlist({.id = "21", .parent_id = "20", .seq = 1});
  builder.add_playlist({.id = "22", .parent_id = "20", .seq = 2});
  // Repeats rank 2, which gives folder 20 the ranks 1, 2, 2.
  builder.add_playlist({.id = "23", .parent_id = "20", .seq = 2});
  // Ranks that follow one another from 3 are accepted: the first rank need not be 1.
  for (std::int64_t s : {3, 4, 5}) builder.add_playlist({.parent_id = "30", .seq = s});
  // An only child without a rank is accepted, unlike an entry without a number.
  builder.add_playlist({.id = "41", .parent_id = "40", .extra = {{"Seq", Null{}}}});
  builder.add_playlist({.id = "51", .parent_id = "50"});
  builder.add_playlist({.id = "61", .parent_id = "60"});
  for (std::int64_t s : {0, 1, 2}) builder.add_playlist({.parent_id = "70", .seq = s});
  // If this removed child counted, the ranks would be 0, 1, 2, 9.
  builder.add_playlist({.parent_id = "70", .seq = 9, .deleted = true});
  // Entries.
  const auto entry = [&](const char* playlist, const char* track, std::optional<std::int64_t> no = std::nullopt,
                         const char* id = "", bool deleted = false) {
    // A number left out is chosen by the builder, which counts up within the playlist; playlist 10
    // gets 1, 2, 3 that way.
    builder.add_entry({.playlist_id = playlist, .content_id = track, .track_no = no, .deleted = deleted, .id = id});
  };
  for (const char* t : {"1", "2", "3"}) entry("10", t);
  entry("11", "1", 1);
  entry("11", "2", 2);
  entry("11", "3", 4);
  entry("12", "1", 1);
  entry("12", "2", 2);
  // Passed through extra because leaving out track_no would make the builder fill in a number. The
  // empty one counts as -1, so the playlist reads -1, 1, 2 instead of 1, 2, 3.
  builder.add_entry({.playlist_id = "12", .content_id = "3", .extra = {{"TrackNo", Null{}}}});
  // The numbers 1, 2, 3 are correct here, so the repeated track is the only fault.
  for (int i = 0; i < 3; ++i) entry("13", "1");
  entry("14", "4", 1, "140");
  entry("14", "999", 2, "141");
  entry("15", "1", 1, "150");
  entry("15", "2", 2, "151");
  // Both entries have number 1, but the first is removed; if it counted, the numbers would be 1,
  // 1.
  entry("17", "1", 1, "", true);
  entry("17", "2", 1);
  const auto path = builder.write();
  auto db = rb::open_library(path);

  const std::set<std::string> all_playlists{"10", "11", "12", "13", "14", "15", "16", "17"};
  // 424242 has neither a row nor children. Without children a missing parent is no fault.
  const std::set<std::string> all_parents{"root", "20", "30", "40", "50", "60", "70", "424242"};
  struct Case {
    std::string name;
    std::set<std::string> playlists, parents;
    rbdiff::Faults expected;
  };
  // In a fault the second field depends on the kind: the playlist for wrong numbers and repeated
  // tracks, the entry for a removed track or an absent playlist, the folder for ranks and parents.
  // The third is filled only for a repeated track.
  const std::vector<Case> cases = {
      {"correct playlist: 1, 2, 3 of live tracks", {"10"}, {}, {}},
      {"numbers 1, 2, 4", {"11"}, {}, {{"numéros", "11", ""}}},
      {"an empty number counts as -1", {"12"}, {}, {{"numéros", "12", ""}}},
      {"a track three times: one fault", {"13"}, {}, {{"doublon", "13", "1"}}},
      {"a removed track and a missing one", {"14"}, {}, {{"morceau retiré", "140", ""}, {"morceau retiré", "141", ""}}},
      {"entries of a removed playlist", {"15"}, {}, {{"playlist absente", "150", ""}, {"playlist absente", "151", ""}}},
      {"a live playlist without entries", {"16"}, {}, {}},
      {"removed entries do not count", {"17"}, {}, {}},
      {"a playlist id unknown to the database", {"555"}, {}, {}},
      {"ranks 1, 2, 2", {}, {"20"}, {{"rangs", "20", ""}}},
      {"ranks 3, 4, 5", {}, {"30"}, {}},
      {"a single child with an empty rank", {}, {"40"}, {}},
      {"a playlist as parent", {}, {"50"}, {{"parent", "50", ""}}},
      {"a removed folder as parent", {}, {"60"}, {{"parent", "60", ""}}},
      {"ranks from 0; a removed child does not count", {}, {"70"}, {}},
      {"a missing parent without children", {}, {"424242"}, {}},
      {"the root is never a parent fault", {}, {"root"}, {}},
      {"everything at once",
       all_playlists,
       all_parents,
       {{"numéros", "11", ""},
        {"numéros", "12", ""},
        {"doublon", "13", "1"},
        {"morceau retiré", "140", ""},
        {"morceau retiré", "141", ""},
        {"playlist absente", "150", ""},
        {"playlist absente", "151", ""},
        {"rangs", "20", ""},
        {"parent", "50", ""},
        {"parent", "60", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the given playlists and parents are examined: the faulty playlist 11 does not appear
    // when only 10 is asked for.
    const auto got = rbdiff::structure_faults(db, c.playlists, c.parents);
    std::string shown;
    for (const auto& f : got) shown += "(" + f.kind + ", " + f.id + ", " + f.track + ") ";
    EXPECT_EQ(got, c.expected) << shown;
  }
}

// One complete line, indentation and CRLF included. The lines are compared byte for byte, so a
// change in spacing or line ending here would alter each expected file.
std::string node(const std::string& id, const std::string& parent = "0", const std::string& timestamp = "1") {
  return "    <NODE Id=\"" + id + "\" ParentId=\"" + parent + "\" Attribute=\"0\" Timestamp=\"" + timestamp +
         "\" Lib_Type=\"0\" CheckType=\"0\"/>\r\n";
}
// Wraps the lines in a whole file. New lines go in front of the closing PLAYLISTS line, which is
// why the expected files can be built with the same helper.
std::string file_with(const std::string& nodes) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<MASTER_PLAYLIST Version=\"1.0.0\">\r\n  <PLAYLISTS>\r\n" + nodes +
         "  </PLAYLISTS>\r\n</MASTER_PLAYLIST>\r\n";
}

// A record says how the line of one playlist must end up. Applying it sets that state whatever the
// file holds now, so applying it twice changes nothing more.
TEST(PlannedXml, SetsEachRecordsLineAndIsIdempotent) {
  using rbdiff::XmlOp;
  const std::string raw = file_with(node("1") + node("2", "1") + node("3"));
  struct Case {
    std::string name;
    std::optional<std::string> raw;
    std::vector<XmlOp> ops;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no file stays no file", std::nullopt, {{"1", node("1"), std::nullopt}}, std::nullopt},
      {"no records: unchanged, even a file of another form", std::string("pas du XML"), {}, std::string("pas du XML")},
      {"line removed", raw, {{"2", node("2", "1"), std::nullopt}}, file_with(node("1") + node("3"))},
      {"absent line stays absent", raw, {{"9", node("9"), std::nullopt}}, raw},
      {"absent line inserted before the closing line", raw, {{"4", std::nullopt, node("4", "1")}},
       file_with(node("1") + node("2", "1") + node("3") + node("4", "1"))},
      {"line replaced in place", raw, {{"2", node("2", "1"), node("2", "3", "77")}},
       file_with(node("1") + node("2", "3", "77") + node("3"))},
      {"the later record of one playlist decides", raw,
       {{"2", node("2", "1"), node("2", "3", "5")}, {"2", node("2", "3", "5"), node("2", "0", "6")}},
       file_with(node("1") + node("2", "0", "6") + node("3"))},
      {"lines already as wanted: byte for byte", raw, {{"1", std::nullopt, node("1")}, {"5", node("5"), std::nullopt}}, raw},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto once = rbdiff::planned_xml(c.raw, c.ops);
    EXPECT_EQ(once, c.expected);
    // Without a file or without records there is nothing to apply a second time.
    if (once && !c.ops.empty()) {
      EXPECT_EQ(rbdiff::planned_xml(once, c.ops), once);  // the same records again
    }
  }
  // The same text passes unchanged when there are no records; as soon as one must be applied, the
  // file has to have the known form.
  EXPECT_EQ(message_of<formats::rekordbox::rbxml::XmlRefused>([&] { rbdiff::planned_xml(std::string("pas du XML"), {{"1", std::nullopt, node("1")}}); }),
            formats::rekordbox::rbxml::kNodeFormRefusal);
  // The line to write is checked too, not only the file: this one lacks the other attributes and
  // the indentation of a full line.
  EXPECT_EQ(message_of<formats::rekordbox::rbxml::XmlRefused>([&] {
              rbdiff::planned_xml(raw, {{"1", std::nullopt, std::string("<NODE Id=\"1\"/>\n")}});
            }),
            formats::rekordbox::rbxml::kLineFormRefusal);
}

TEST(PlannedXml, RecordsTravelThroughTheJournalAsLatin1Text) {
  const std::string before = file_with(node("1") + node("2"));
  const std::string after = formats::rekordbox::rbxml::update_node(formats::rekordbox::rbxml::remove_node(before, "1"), "2", std::string("root"), 42);
  const auto op = rbdiff::xml_op("2", before, after);
  EXPECT_EQ(op.avant, node("2"));
  EXPECT_EQ(op.apres, node("2", "0", "42"));
  EXPECT_EQ(rbdiff::xml_op("1", before, after), (rbdiff::XmlOp{"1", node("1"), std::nullopt}));
  // A file that is missing and a file that is empty both mean that there was no line before.
  EXPECT_EQ(rbdiff::xml_op("1", std::nullopt, before), (rbdiff::XmlOp{"1", std::nullopt, node("1")}));
  EXPECT_EQ(rbdiff::xml_op("1", std::string(), before), (rbdiff::XmlOp{"1", std::nullopt, node("1")}));

  EXPECT_EQ(dump(rbdiff::to_json(op)),
            "{\"playlist\": \"2\", \"avant\": \"" + std::string("    <NODE Id=\\\"2\\\" ParentId=\\\"0\\\" Attribute=\\\"0\\\" "
                                                               "Timestamp=\\\"1\\\" Lib_Type=\\\"0\\\" CheckType=\\\"0\\\"/>\\r\\n") +
                "\", \"apres\": \"    <NODE Id=\\\"2\\\" ParentId=\\\"0\\\" Attribute=\\\"0\\\" Timestamp=\\\"42\\\" "
                "Lib_Type=\\\"0\\\" CheckType=\\\"0\\\"/>\\r\\n\"}");
  // Every byte is one character: a byte above 127 goes out as its Latin-1 letter and back.
  const rbdiff::XmlOp odd{"7", std::string("caf\xE9\n"), std::nullopt};
  // The byte E9 becomes the letter é in the JSON text, which makes a line with bytes outside ASCII
  // valid UTF-8 in the journal.
  const auto j = rbdiff::to_json(odd);
  EXPECT_EQ(j["avant"].get<std::string>(), "café\n");
  // Reading turns é back into the single byte E9, so the record equals the one it came from.
  EXPECT_EQ(rbdiff::xml_op_from_json(nlohmann::ordered_json::parse(dump(j))), odd);
  EXPECT_EQ(rbdiff::xml_op_from_json(nlohmann::ordered_json::parse(dump(rbdiff::to_json(op)))), op);
  // The euro sign has a code above 255 and so no single-byte form; it is refused instead of being
  // cut down to some other byte.
  EXPECT_EQ(message_of<formats::rekordbox::rbxml::XmlRefused>([] {
              rbdiff::xml_op_from_json(nlohmann::ordered_json::parse(R"({"playlist": "1", "avant": null, "apres": "€"})"));
            }),
            formats::rekordbox::rbxml::kLineFormRefusal);
  // A record without its playlist is a malformed journal entry, so it raises Mismatch and not the
  // XML refusal.
  EXPECT_EQ(message_of<rbtx::Mismatch>([] { rbdiff::xml_op_from_json(nlohmann::ordered_json::parse(R"({"avant": null})")); }),
            "Entrée de journal illisible.");
}

}  // namespace
