// The write transaction on synthetic libraries: each test checks the rows the database
// holds after the commit (or the rollback) and the change journal, value by value.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "base/jsontext.hpp"
#include "tessera/rbwrite/journal_forms.hpp"
#include "tessera/rbwrite/rbdiff.hpp"
#include "tessera/rbwrite/rbtx.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
namespace rbtx = tessera::rbtx;
namespace sql = base::sql;
using rbtx::Row;
using rbtx::Value;
using base::sql::Null;

using namespace std::chrono;
// The last three digits of the microseconds are there on purpose: they show that the milliseconds
// are cut, since 123456 µs must come out as .123 in kStamp and as 123 at the end of millis().
const system_clock::time_point kMoment = sys_days{year{2024} / 5 / 6} + hours{14} + minutes{7} + seconds{9} +
                                         microseconds{123456};
constexpr const char* kStamp = "2024-05-06 14:07:09.123 +00:00";

// Cells go in one at a time, so the row keeps the order they are written in, which the tests on
// column order rely on. A column given twice would end up with its last value.
Row row_of(std::initializer_list<std::pair<const char*, Value>> cells) {
  Row r;
  for (const auto& [k, v] : cells) r.insert_or_assign(k, v);
  return r;
}

// The explicit std::string makes the cell hold text that it owns, not a pointer to the literal.
Value text(const char* s) { return std::string(s); }
// Fixes the cell's type as a 64-bit integer. Tests that want a real write 1.0 or 2.0 instead, so
// the kind of number in each cell is a deliberate choice.
Value num(std::int64_t i) { return i; }

// The values of `columns` in the stored row, for comparisons that name only a few.
Row pick(const Row& row, const std::vector<std::string>& columns) {
  Row out;
  for (const auto& c : columns) out.insert_or_assign(c, row.at(c));
  return out;
}

// Column names in the row's own order. The tests compare these lists apart from the values, so a
// write with the right cells in the wrong order still shows up.
std::vector<std::string> names_of(const Row& row) {
  std::vector<std::string> out;
  for (const auto& [k, v] : row) out.push_back(k);
  return out;
}

// Uses the options of the stored form, so the strings the tests expect are the journal's exact
// text: a space after each colon and comma, and accented letters left unescaped.
std::string dump(const nlohmann::ordered_json& j) { return base::jsontext::dump(j, base::jsontext::stored_utf8()); }

// Needs the counter row to exist with an integer in int_1; std::get throws on another type. Tests
// read it before their writes, then compare later numbers with that start and not with a fixed
// figure of the fixture.
std::int64_t counter_of(base::sql::Database& db) {
  return std::get<std::int64_t>(*db.scalar("SELECT int_1 FROM agentRegistry WHERE registry_id = 'localUpdateCount'"));
}

// The message of the exception of type E that `f` throws, or "" when it throws none.
template <class E>
std::string message_of(const std::function<void()>& f) {
  // Catches E and what derives from it; an exception of another type goes through and fails the
  // calling test. A call that should have thrown but did not gives "", which differs from the
  // expected message, so one EXPECT_EQ checks the throw, its type and its text.
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

// Each test gets its own temporary directory and builder. Tests add their rows first, then call
// write() for the library's path, then open it.
class TxTest : public ::testing::Test {
 protected:
  // Must stay declared before builder, whose initializer uses it. Members are destroyed in reverse
  // order, so the directory also outlives the builder.
  testing_support::TempDir dir;
  rb::LibraryBuilder builder{dir / "rb"};
};

// The stamp is text in UTC cut to the millisecond. Cutting matters at the edges: 999999 µs after
// 14:07:09 gives 09.999, where rounding would carry into 14:07:10.000.
TEST(Stamp, IsRekordboxsUtcTextWithCutMilliseconds) {
  struct Case {
    std::string name;
    system_clock::time_point moment;
    std::string expected;
  };
  // The first of March in a leap year, so one microsecond before it is 29 February
  // 23:59:59.999999: a single case that checks the date, the leap day and the cut at once. The
  // case in nanoseconds compiles only where system_clock ticks in nanoseconds, because a
  // conversion that loses precision is not implicit.
  const auto day = sys_days{year{2024} / 3 / 1};
  const std::vector<Case> cases = {
      {"fraction cut, never carried", day + hours{14} + minutes{7} + seconds{9} + microseconds{999999},
       "2024-03-01 14:07:09.999 +00:00"},
      // 16:07:09.5 at +02:00 is 14:07:09.5 UTC.
      {"a moment given at +02:00", day + hours{16} + minutes{7} + seconds{9} + milliseconds{500} - hours{2},
       "2024-03-01 14:07:09.500 +00:00"},
      {"nanoseconds below a microsecond ignored", day + nanoseconds{999}, "2024-03-01 00:00:00.000 +00:00"},
      {"the UTC date, not the local one", day - microseconds{1}, "2024-02-29 23:59:59.999 +00:00"},
      {"epoch", system_clock::time_point{}, "1970-01-01 00:00:00.000 +00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rbtx::stamp(c.moment), c.expected);
  }
}

// Checks the three parts of a fingerprint, then its JSON form in both directions, then the two
// failures: a file that is absent and an object that lacks a field.
TEST(Fingerprint, SizeTimeAndSha256OfTheWholeContent) {
  testing_support::TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::string sha256;
  };
  const std::vector<Case> cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // More than one read block.
      {"3 MiB of a", std::string(3 << 20, 'a'), "6f850bc94ae6f7de14297c01616c36d712d22864497b28a63b81d776b035e656"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path serves each case, so the content is replaced before each new fingerprint.
    const auto path = dir / "f.bin";
    testing_support::write_file(path, c.content);
    // The first entry is the access time, the second the modification time. They differ so that
    // reading the wrong one shows: the expected value is 1700000000 s followed by 123456789 ns.
    // The times are set after the write, which would otherwise move them, and the file system has
    // to keep nanoseconds.
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const auto fp = rbtx::fingerprint(path);
    EXPECT_EQ(fp.size, static_cast<std::int64_t>(c.content.size()));
    EXPECT_EQ(fp.mtime_ns, 1700000000123456789);
    EXPECT_EQ(fp.sha256, c.sha256);
    // A round trip through text, not just through the JSON object, so that a loss of digits in
    // writing or parsing would be caught too.
    EXPECT_EQ(rbtx::fingerprint_from_json(nlohmann::ordered_json::parse(dump(rbtx::to_json(fp)))), fp);
  }
  // The time is far above 2^53, so it would lose its last digits if it passed through a double.
  // The expected text also fixes the order of the fields.
  const rbtx::Fingerprint fp{12, 1700000000123456789, std::string(64, 'f')};
  EXPECT_EQ(dump(rbtx::to_json(fp)),
            "{\"size\": 12, \"mtime_ns\": 1700000000123456789, \"sha256\": \"" + std::string(64, 'f') + "\"}");
  EXPECT_THROW(rbtx::fingerprint(dir / "absent.db"), std::system_error);
  // Here mtime_ns is missing. The reader must turn that into its own Mismatch and message, not let
  // an exception of the JSON library out.
  EXPECT_EQ(message_of<rbtx::Mismatch>([] { rbtx::fingerprint_from_json({{"size", 1}, {"sha256", "x"}}); }),
            "Empreinte de fichier illisible dans le journal.");
}

// Equality between cells looks at the number, not at its storage type, but never crosses from text
// to number or from text to blob. Tx.update relies on such a comparison to drop unchanged columns,
// as the test with Rating 2.0 shows.
TEST(Values, CompareByValue) {
  struct Case {
    std::string name;
    Value a, b;
    bool equal;
  };
  // The pair 9007199254740993 and 9007199254740992.0 is the delicate one: 2^53 + 1 has no exact
  // double and converts to 2^53, so a comparison made by converting the integer to a double would
  // wrongly find them equal.
  const std::vector<Case> cases = {
      {"integer and real of the same number", num(1), 1.0, true},
      {"integer and another real", num(1), 1.5, false},
      {"text never equals a number", text("1"), num(1), false},
      {"text never equals a blob", text("a"), base::sql::Blob{'a'}, false},
      {"NULL equals NULL", Null{}, Null{}, true},
      {"NULL is not zero", Null{}, num(0), false},
      {"beyond 2^53 exactly", num(9007199254740993), 9007199254740992.0, false},
      {"2^53 exactly", num(9007199254740992), 9007199254740992.0, true},
      {"NaN never equals", std::nan(""), std::nan(""), false},
  };
  // Each pair is tried both ways round, since an integer against a real and a real against an
  // integer may take different branches.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rbtx::same_value(c.a, c.b), c.equal);
    EXPECT_EQ(rbtx::same_value(c.b, c.a), c.equal);
  }
}

// The counter supplies the numbers written in rb_local_usn, so a Tx has nothing to count from
// without an integer there. The constructor itself refuses, before a single write, and with the
// same message for each kind of damage.
TEST_F(TxTest, RefusesToStartWithoutAUsableCounter) {
  builder.add_track({.id = "1"});
  const auto path = builder.write();
  auto db = rb::open_library(path);
  struct Case {
    std::string name;
    std::string damage;
  };
  const std::vector<Case> cases = {
      {"counter row missing", "DELETE FROM agentRegistry WHERE registry_id = 'localUpdateCount'"},
      {"int_1 NULL", "UPDATE agentRegistry SET int_1 = NULL WHERE registry_id = 'localUpdateCount'"},
      {"int_1 text", "UPDATE agentRegistry SET int_1 = 'beaucoup' WHERE registry_id = 'localUpdateCount'"},
      {"int_1 real", "UPDATE agentRegistry SET int_1 = 12.5 WHERE registry_id = 'localUpdateCount'"},
      {"no registry table", "DROP TABLE agentRegistry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened before the damage so that leaving the scope without a commit undoes it. This holds
    // for the DROP TABLE as well, because SQLite rolls back schema changes, and the next case
    // finds an intact registry.
    base::sql::Transaction t(db, base::sql::Transaction::Kind::kExclusive);
    db.exec(c.damage);
    EXPECT_EQ(message_of<tessera::rbwrite::WriteRefused>([&] { rbtx::Tx tx(db, kMoment); }),
              rbtx::kNoCounterRefusal);
  }  // each damage rolled back
  // With the damage undone, the same connection gives a working Tx. Its start is the stored
  // counter, and its stamp and milliseconds both come from the moment passed in, not from the
  // clock.
  rbtx::Tx tx(db, kMoment);
  EXPECT_EQ(tx.start(), counter_of(db));
  EXPECT_EQ(tx.stamp(), kStamp);
  EXPECT_EQ(tx.millis(), 1715004429123);
}

// The rule under test: columns equal to the stored ones are dropped; if something is left, the row
// takes a number and a stamp; and if its usn is neither NULL nor 0, its status becomes 257 unless
// it is already 257 or the request itself changes it.
TEST_F(TxTest, UpdateAppliesTheWritingConvention) {
  struct Case {
    std::string name;
    std::map<std::string, rb::Cell> marks;  // the stored row's sync state
    Row values;                             // what the plan asks
    Row written;                            // the columns written, in order, without the number and the stamp
  };
  // The fifth case shows the order of the steps. The request repeats the stored status 256, so
  // that column is dropped as unchanged; the status then counts as not given, and since usn is 7
  // the rule adds 257 after Title. Were the rule applied first, the repeated 256 would pass for
  // the caller's choice and no mark would be written.
  const std::vector<Case> cases = {
      {"usn NULL: no mark", {}, row_of({{"Title", text("Neuf")}}), row_of({{"Title", text("Neuf")}})},
      {"usn 0: no mark", {{"usn", num(0)}}, row_of({{"Title", text("Neuf")}}), row_of({{"Title", text("Neuf")}})},
      {"usn set, status 0: marked modified",
       {{"usn", num(7)}},
       row_of({{"Title", text("Neuf")}}),
       row_of({{"Title", text("Neuf")}, {"rb_data_status", num(257)}})},
      {"already modified: not marked again",
       {{"usn", num(7)}, {"rb_data_status", num(257)}},
       row_of({{"Title", text("Neuf")}}),
       row_of({{"Title", text("Neuf")}})},
      {"status given equal to the stored one: dropped, then the rule applies",
       {{"usn", num(7)}, {"rb_data_status", num(256)}},
       row_of({{"rb_data_status", num(256)}, {"Title", text("Neuf")}}),
       row_of({{"Title", text("Neuf")}, {"rb_data_status", num(257)}})},
      {"status set by the caller: kept",
       {{"usn", num(7)}, {"rb_data_status", num(256)}},
       row_of({{"Title", text("Neuf")}, {"rb_data_status", num(258)}, {"rb_local_deleted", num(1)}}),
       row_of({{"Title", text("Neuf")}, {"rb_data_status", num(258)}, {"rb_local_deleted", num(1)}})},
      {"unchanged columns left out, order of the request kept",
       {},
       row_of({{"Commnt", text("note")}, {"Title", text("Titre")}, {"Rating", num(3)}}),
       row_of({{"Commnt", text("note")}, {"Rating", num(3)}})},
  };
  // One track per case. The same index then links the case, its id, its row before the write and
  // its journal entry.
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(builder.add_track({.title = "Titre", .extra = c.marks}));
  const auto path = builder.write();
  auto db = rb::open_library(path);
  const std::int64_t start = counter_of(db);

  std::vector<Row> before;
  for (const auto& id : ids) before.push_back(*rbtx::read_row(db, "djmdContent", Value(id)));
  std::vector<rbtx::Entry> journal;
  {
    base::sql::Transaction t(db, base::sql::Transaction::Kind::kExclusive);
    rbtx::Tx tx(db, kMoment);
    // Each call here changes a row, so each takes exactly one number: case i gets start + 1 + i,
    // the first start + 1 and the seventh start + 7.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(tx.update("djmdContent", Value(ids[i]), cases[i].values));
    journal = tx.finish();
    t.commit();
  }
  // One entry per update, plus the counter's own. An ASSERT, because the loop below indexes the
  // journal.
  ASSERT_EQ(journal.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The two bookkeeping columns come after the requested ones and after the status mark, number
    // first and stamp second. The order counts, as names_of is compared below.
    Row expected_new = cases[i].written;
    expected_new.insert_or_assign("rb_local_usn", num(start + 1 + static_cast<std::int64_t>(i)));
    expected_new.insert_or_assign("updated_at", text(kStamp));
    const auto& e = journal[i];
    EXPECT_EQ(e.op, rbtx::Op::kUpdate);
    EXPECT_EQ(e.table, "djmdContent");
    EXPECT_TRUE(rbtx::same_value(e.key, Value(ids[i])));
    // Both sides are optionals and are dereferenced just after, so the test must stop here if one
    // is absent.
    ASSERT_TRUE(e.new_values && e.old_values);
    EXPECT_EQ(names_of(*e.new_values), names_of(expected_new));  // order of the write
    EXPECT_TRUE(rbtx::same_row(*e.new_values, expected_new)) << rbtx::describe_row(*e.new_values);
    // The old side holds the same columns as the new one, no more: the earlier values of exactly
    // what was overwritten, number and stamp included.
    EXPECT_TRUE(rbtx::same_row(*e.old_values, pick(before[i], names_of(expected_new))));
    // The database holds what the journal says.
    const auto after = *rbtx::read_row(db, "djmdContent", Value(ids[i]));
    EXPECT_TRUE(rbtx::same_row(pick(after, names_of(expected_new)), expected_new));
  }
  // The counter once, last, to the last number handed out.
  const auto& counter = journal.back();
  EXPECT_EQ(counter.table, "agentRegistry");
  EXPECT_TRUE(rbtx::same_value(counter.key, text("localUpdateCount")));
  // The counter's row is journaled like another update. Its old stamp is the fixture's default, so
  // the entry has what is needed to put the row back.
  EXPECT_TRUE(rbtx::same_row(*counter.old_values, row_of({{"int_1", num(start)}, {"updated_at", text(rb::kDefaultStamp)}})));
  EXPECT_TRUE(rbtx::same_row(*counter.new_values,
                             row_of({{"int_1", num(start + static_cast<std::int64_t>(cases.size()))}, {"updated_at", text(kStamp)}})));
  EXPECT_EQ(counter_of(db), start + static_cast<std::int64_t>(cases.size()));
}

// An update that comes down to nothing must leave no trace: it returns false, takes no number, and
// finish() then writes no counter entry either.
TEST_F(TxTest, NothingToChangeWritesNothingAndLeavesTheCounter) {
  const auto id = builder.add_track({.title = "Titre", .rating = 2});
  const auto path = builder.write();
  auto db = rb::open_library(path);
  const auto start = counter_of(db);
  const auto before = *rbtx::read_row(db, "djmdContent", Value(id));
  {
    base::sql::Transaction t(db, base::sql::Transaction::Kind::kExclusive);
    rbtx::Tx tx(db, kMoment);
    // The stored rating is the integer 2 and the request gives the real 2.0. The two compare
    // equal, so this column is dropped just as the identical title is.
    EXPECT_FALSE(tx.update("djmdContent", Value(id), row_of({{"Title", text("Titre")}, {"Rating", 2.0}})));
    EXPECT_EQ(tx.usn(), start);
    EXPECT_TRUE(tx.finish().empty());
    t.commit();
  }
  EXPECT_EQ(counter_of(db), start);
  EXPECT_TRUE(rbtx::same_row(*rbtx::read_row(db, "djmdContent", Value(id)), before));
}

// Refusals for rows in the wrong state. The cases share one Tx, so each one also shows that the
// refusals before it left the Tx usable.
TEST_F(TxTest, RefusesRowsThatAreMissingMarkedOrTaken) {
  builder.add_track({.id = "1"});
  builder.add_track({.id = "2", .deleted = true});
  const auto path = builder.write();
  auto db = rb::open_library(path);
  base::sql::Transaction t(db, base::sql::Transaction::Kind::kExclusive);
  rbtx::Tx tx(db, kMoment);
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
  };
  // A missing row and a marked one give the same message. The marked row is refused even when the
  // request equals what it holds, so its state is checked before unchanged columns are dropped;
  // otherwise that update would quietly return false.
  const std::string gone = "Ligne absente ou déjà marquée supprimée (djmdContent) : on n'y touche pas.";
  // The calls are stored as lambdas that capture tx by reference and run in the loop below, one at
  // a time under message_of. The put case gives different old and new titles so that there is
  // really something to write; the statement then matches 0 rows instead of one.
  const std::vector<Case> cases = {
      {"update of a missing row", [&] { tx.update("djmdContent", text("9"), row_of({{"Title", text("x")}})); }, gone},
      {"update of a marked row, even with nothing to change",
       [&] { tx.update("djmdContent", text("2"), row_of({{"rb_local_deleted", num(1)}})); }, gone},
      {"removal of a marked row", [&] { tx.remove("djmdContent", text("2")); }, gone},
      {"removal in any state of a missing row", [&] { tx.remove("djmdContent", text("9"), true); },
       "Retrait inattendu dans djmdContent."},
      {"insert over a marked row's id", [&] { tx.insert("djmdContent", row_of({{"ID", text("2")}})); },
       "Identifiant déjà pris dans djmdContent."},
      {"insert over a live row's id, not fresh",
       [&] { tx.insert("djmdContent", row_of({{"ID", text("1")}, {"created_at", text(kStamp)}, {"updated_at", text(kStamp)}}), false); },
       "Identifiant déjà pris dans djmdContent."},
      {"put that changes no row", [&] { tx.put("djmdContent", text("9"), row_of({{"Title", text("a")}}), row_of({{"Title", text("b")}})); },
       "Écriture inattendue dans djmdContent : 0 lignes au lieu d'une."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of<rbtx::Mismatch>(c.call), c.message);
  }
  // A refused call must not leave an entry behind, or the journal would describe a write that
  // never took place.
  EXPECT_TRUE(tx.journal().empty());
}

// Table and column names become part of the SQL text and cannot be bound as parameters, so they
// are checked against the schema first. Reads are held to the same rule, and query() also refuses
// statements that would write, because such a write would escape the journal.
TEST_F(TxTest, NamesOutsideTheSchemaNeverReachTheDatabase) {
  builder.add_track({.id = "1", .title = "Titre"});
  const auto path = builder.write();
  auto db = rb::open_library(path);
  base::sql::Transaction t(db, base::sql::Transaction::Kind::kExclusive);
  rbtx::Tx tx(db, kMoment);
  // Between double quotes in an UPDATE, this text would close the table's name, set Title itself
  // and turn the rest, WHERE included, into a comment: each track would be renamed. It must be
  // refused as an unknown name and quoted unchanged in the message.
  const std::string injected = "djmdContent\" SET \"Title\" = 'pirate' --";
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
  };
  // Names have to match exactly. SQLite itself would take DjmdContent for djmdContent, since it
  // ignores case in names, yet the check refuses it; sqlite_master, which SQLite can read, is
  // refused too because it is not one of the library's tables.
  const std::vector<Case> cases = {
      {"update of an unknown table", [&] { tx.update("djmdNope", text("1"), row_of({{"Title", text("x")}})); },
       "Table inconnue de la base Rekordbox : djmdNope."},
      {"update of an unknown column", [&] { tx.update("djmdContent", text("1"), row_of({{"Titre", text("x")}})); },
       "Colonne inconnue dans djmdContent : Titre."},
      {"a quoted name smuggled in as a table", [&] { tx.update(injected, text("1"), row_of({{"Title", text("x")}})); },
       "Table inconnue de la base Rekordbox : " + injected + "."},
      {"a quoted name smuggled in as a column",
       [&] { tx.put("djmdContent", text("1"), row_of({{"Title\" = 'pirate', \"Title", text("a")}}),
                    row_of({{"Title\" = 'pirate', \"Title", text("b")}})); },
       "Colonne inconnue dans djmdContent : Title\" = 'pirate', \"Title."},
      {"insert into an unknown table", [&] { tx.insert("sqlite_master", row_of({{"ID", text("5")}})); },
       "Table inconnue de la base Rekordbox : sqlite_master."},
      {"insert of an unknown column", [&] { tx.insert("djmdContent", row_of({{"ID", text("5")}, {"Bogus", num(1)}})); },
       "Colonne inconnue dans djmdContent : Bogus."},
      {"removal from an unknown table", [&] { tx.remove("DjmdContent", text("1")); },
       "Table inconnue de la base Rekordbox : DjmdContent."},
      {"reading an unknown table", [&] { tx.row("djmdNope", text("1")); }, "Table inconnue de la base Rekordbox : djmdNope."},
      {"reading an unknown table on any connection", [&] { rbtx::read_row(db, injected, text("1")); },
       "Table inconnue de la base Rekordbox : " + injected + "."},
      {"columns of an unknown table", [&] { rbtx::column_names(db, "djmdNope"); },
       "Table inconnue de la base Rekordbox : djmdNope."},
      {"a write slipped into a read",
       [&] { tx.query("UPDATE djmdContent SET Title = 'pirate' WHERE ID = ?", {text("1")}); },
       "Une lecture du lot voulait écrire dans la base : rien n'est écrit hors du journal."},
      {"a removal slipped into a read", [&] { tx.query("DELETE FROM djmdContent"); },
       "Une lecture du lot voulait écrire dans la base : rien n'est écrit hors du journal."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of<rbtx::Mismatch>(c.call), c.message);
  }
  EXPECT_TRUE(tx.journal().empty());
  // The refused inserts, updates and removal took no number, so the names are checked before one
  // is handed out.
  EXPECT_EQ(tx.usn(), tx.start());
  // Looks at the rows themselves, not just the messages: the title shows that no UPDATE went
  // through, and the count of 1 that the DELETE passed to query() did not run.
  EXPECT_EQ(std::get<std::string>(*db.scalar("SELECT Title FROM djmdContent WHERE ID = '1'")), "Titre");
  EXPECT_EQ(std::get<std::int64_t>(*db.scalar("SELECT COUNT(*) FROM djmdContent")), 1);
  // A plain read with a bound value still works after the refusals, so the guard stops writes and
  // not query() as a whole.
  EXPECT_EQ(tx.query("SELECT Title FROM djmdContent WHERE ID = ?", {text("1")}).size(), 1u);
}

// A fresh insert is a new row of this batch: it takes the next number, gets the moment as both its
// times, and has its sync columns set to a never-synced state. The caller gives only the columns
// that matter to it.
TEST_F(TxTest, FreshInsertCompletesTheRowAndJournalsItWhole) {
  builder.add_playlist({.id = "10", .name = "Existante"});
  const auto path = builder.write();
  auto db = rb::open_library(path);
  const auto start = counter_of(db);
  std::vector<rbtx::Entry> journal;
  {
    base::sql::Transaction t(db, base::sql::Transaction::Kind::kExclusive);
    rbtx::Tx tx(db, kMoment);
    // A bookkeeping column the caller gives keeps its place but takes the Tx's value.
    tx.insert("djmdPlaylist", row_of({{"ID", text("900")},
                                      {"rb_local_usn", num(1)},
                                      {"Seq", num(2)},
                                      {"Name", text("Nouvelle")},
                                      {"Attribute", num(0)},
                                      {"ParentID", text("root")}}));
    // The 1 given for rb_local_usn was ignored: the row has the next number of the counter.
    EXPECT_EQ(tx.usn(), start + 1);
    journal = tx.finish();
    t.commit();
  }
  ASSERT_EQ(journal.size(), 2u);
  const auto& e = journal[0];
  EXPECT_EQ(e.op, rbtx::Op::kInsert);
  EXPECT_FALSE(e.old_values.has_value());
  const auto stored = *rbtx::read_row(db, "djmdPlaylist", text("900"));
  // Every column of the table, in table order, as stored (defaults included).
  EXPECT_EQ(names_of(*e.new_values), rbtx::column_names(db, "djmdPlaylist"));
  EXPECT_TRUE(rbtx::same_row(*e.new_values, stored));
  // The columns the caller left out: the sync columns at 0, usn and UUID at NULL. With usn NULL, a
  // later update of this row adds no modified mark, and a later plain removal deletes it.
  EXPECT_TRUE(rbtx::same_row(pick(stored, {"Name", "Seq", "rb_data_status", "rb_local_data_status", "rb_local_deleted",
                                           "rb_local_synced", "usn", "rb_local_usn", "created_at", "updated_at", "UUID"}),
                             row_of({{"Name", text("Nouvelle")},
                                     {"Seq", num(2)},
                                     {"rb_data_status", num(0)},
                                     {"rb_local_data_status", num(0)},
                                     {"rb_local_deleted", num(0)},
                                     {"rb_local_synced", num(0)},
                                     {"usn", Null{}},
                                     {"rb_local_usn", num(start + 1)},
                                     {"created_at", text(kStamp)},
                                     {"updated_at", text(kStamp)},
                                     {"UUID", Null{}}})));
  EXPECT_EQ(counter_of(db), start + 1);
}

// With fresh set to false the row goes in as given, number and times included, as when an earlier
// row comes back. Nothing is handed out, but the counter must still reach the highest number that
// a written row holds.
TEST_F(TxTest, InsertNotFreshTakesNoNumberButLiftsTheCounter) {
  builder.add_track({.id = "1"});
  const auto path = builder.write();
  auto db = rb::open_library(path);
  const auto start = counter_of(db);
  base::sql::Transaction t(db, base::sql::Transaction::Kind::kExclusive);
  rbtx::Tx tx(db, kMoment);
  const Row row = row_of({{"ID", text("77")},
                          {"Title", text("Revenu")},
                          {"rb_local_usn", num(start + 50)},
                          {"usn", num(12)},
                          {"created_at", text("2020-01-01 00:00:00.000 +00:00")},
                          {"updated_at", text("2021-01-01 00:00:00.000 +00:00")}});
  tx.insert("djmdContent", row, false);
  // usn() is the last number handed out and top() the highest one seen. Here they part: start
  // against start + 50. finish() writes top(), since a counter left at start would later hand out
  // numbers at or below the one this row already has.
  EXPECT_EQ(tx.usn(), start);
  EXPECT_EQ(tx.top(), start + 50);
  const auto journal = tx.finish();
  t.commit();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_TRUE(rbtx::same_row(pick(*journal[0].new_values, names_of(row)), row));  // times kept as given
  EXPECT_EQ(counter_of(db), start + 50);
}

// A row with a non-zero usn, status or synced flag is kept and marked deleted; one without them is
// really removed. Passing true for any state skips both this choice and the refusal of marked
// rows, and deletes the row.
TEST_F(TxTest, RemovalMarksOrDeletesByOneFixedRule) {
  struct Case {
    std::string name;
    std::map<std::string, rb::Cell> marks;
    bool deleted_before;
    bool any_state;
    std::optional<std::int64_t> marked_status;  // none: the row is gone
  };
  // The marked status depends on the earlier one: 0 becomes 2 and 257 becomes 258. One sign of
  // sync is enough, as the cases with only the synced flag, only the status or only the usn show.
  const std::vector<Case> cases = {
      {"never synced: removed", {{"usn", Null{}}}, false, false, std::nullopt},
      {"all zero: removed", {{"usn", num(0)}}, false, false, std::nullopt},
      {"synced with status 0: marked 2", {{"rb_local_synced", num(1)}}, false, false, 2},
      {"status 257: marked 258", {{"rb_data_status", num(257)}}, false, false, 258},
      {"usn set only: marked 2", {{"usn", num(3)}}, false, false, 2},
      {"already marked, any state: removed", {}, true, true, std::nullopt},
      {"synced, any state: removed", {{"rb_data_status", num(256)}, {"usn", num(4)}}, false, true, std::nullopt},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(builder.add_track({.deleted = c.deleted_before, .extra = c.marks}));
  const auto path = builder.write();
  auto db = rb::open_library(path);
  const auto start = counter_of(db);
  std::vector<Row> before;
  for (const auto& id : ids) before.push_back(*rbtx::read_row(db, "djmdContent", Value(id)));
  std::vector<rbtx::Entry> journal;
  {
    base::sql::Transaction t(db, base::sql::Transaction::Kind::kExclusive);
    rbtx::Tx tx(db, kMoment);
    for (std::size_t i = 0; i < cases.size(); ++i) tx.remove("djmdContent", Value(ids[i]), cases[i].any_state);
    journal = tx.finish();
    t.commit();
  }
  ASSERT_EQ(journal.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto after = rbtx::read_row(db, "djmdContent", Value(ids[i]));
    const auto& e = journal[i];
    // Numbers follow the order of the calls, whether or not the row survives. The first two rows
    // are deleted, yet the third, which is marked, gets start + 3 and not start + 1.
    const std::int64_t number = start + 1 + static_cast<std::int64_t>(i);
    if (!cases[i].marked_status) {
      EXPECT_FALSE(after.has_value());
      EXPECT_EQ(e.op, rbtx::Op::kDelete);
      EXPECT_FALSE(e.new_values.has_value());
      // A deletion journals the whole row, because nothing of it stays in the table from which it
      // could be rebuilt.
      EXPECT_TRUE(rbtx::same_row(*e.old_values, before[i]));
    } else {
      ASSERT_TRUE(after.has_value());
      const Row mark = row_of({{"rb_local_deleted", num(1)},
                               {"rb_data_status", num(*cases[i].marked_status)},
                               {"rb_local_usn", num(number)},
                               {"updated_at", text(kStamp)}});
      EXPECT_EQ(e.op, rbtx::Op::kUpdate);
      // A mark touches four columns, in this order. The rest of the row stays as it was and does
      // not appear in the entry.
      EXPECT_EQ(names_of(*e.new_values), names_of(mark));
      EXPECT_TRUE(rbtx::same_row(*e.new_values, mark));
      EXPECT_TRUE(rbtx::same_row(pick(*after, names_of(mark)), mark));
    }
  }
  // Every removal took a number, kept by a row or not.
  EXPECT_EQ(counter_of(db), start + static_cast<std::int64_t>(cases.size()));
}

// put() adds nothing of its own: no number, no stamp, no status. The track has usn 9, so update()
// would have set its status to 257, whereas here it must still be 0 at the end.
TEST_F(TxTest, PutWritesExactlyWhatItIsGiven) {
  const auto id = builder.add_track({.title = "Avant", .extra = {{"usn", num(9)}}});
  const auto path = builder.write();
  auto db = rb::open_library(path);
  const auto start = counter_of(db);
  base::sql::Transaction t(db, base::sql::Transaction::Kind::kExclusive);
  rbtx::Tx tx(db, kMoment);
  const auto before = *tx.row("djmdContent", Value(id));
  // The undo's way back: earlier values, with their own number and time, no mark added.
  tx.put("djmdContent", Value(id), before,
         row_of({{"Title", text("Remis")}, {"rb_local_usn", num(start + 30)}, {"updated_at", text("2001-01-01 00:00:00.000 +00:00")}}));
  EXPECT_EQ(tx.usn(), start);
  EXPECT_EQ(tx.top(), start + 30);
  const auto journal = tx.finish();
  t.commit();
  ASSERT_EQ(journal.size(), 2u);
  // The full row was passed as the old side, but the entry keeps only the three columns that the
  // new side names.
  EXPECT_TRUE(rbtx::same_row(*journal[0].old_values, pick(before, {"Title", "rb_local_usn", "updated_at"})));
  const auto after = *rbtx::read_row(db, "djmdContent", Value(id));
  EXPECT_TRUE(rbtx::same_row(pick(after, {"Title", "rb_data_status", "rb_local_usn", "updated_at"}),
                             row_of({{"Title", text("Remis")},
                                     {"rb_data_status", num(0)},
                                     {"rb_local_usn", num(start + 30)},
                                     {"updated_at", text("2001-01-01 00:00:00.000 +00:00")}})));
  EXPECT_EQ(counter_of(db), start + 30);
}

// Covers an update, two removals and an insert, then undoes them with the transaction. A Tx
// neither commits nor rolls back by itself: that stays with the caller's transaction.
TEST_F(TxTest, RollbackLeavesTheLibraryAsItWas) {
  builder.add_track({.id = "1", .title = "Un"});
  builder.add_track({.id = "2", .title = "Deux", .extra = {{"rb_local_synced", num(1)}}});
  builder.add_playlist({.id = "5", .name = "P"});
  builder.add_entry({.playlist_id = "5", .content_id = "1", .id = "50"});
  const auto path = builder.write();
  const auto copy = dir / "avant.db";
  // Copied before a connection is opened, so the copy is the library exactly as the builder left
  // it.
  fs::copy_file(path, copy);
  {
    auto db = rb::open_library(path);
    base::sql::Transaction t(db, base::sql::Transaction::Kind::kExclusive);
    rbtx::Tx tx(db, kMoment);
    tx.update("djmdContent", text("1"), row_of({{"Title", text("Changé")}}));
    tx.remove("djmdContent", text("2"));
    tx.remove("djmdSongPlaylist", text("50"));
    tx.insert("djmdPlaylist", row_of({{"ID", text("6")}, {"Name", text("Q")}}));
    // Four calls and the counter make five entries. Calling finish() before the rollback matters:
    // the counter's row is then changed too, and has to come back with the others.
    EXPECT_EQ(tx.finish().size(), 5u);
    // Shows that the changes had really reached the database. Without this check, the empty
    // difference below could also mean that nothing had been written.
    EXPECT_EQ(std::get<std::string>(*db.scalar("SELECT Title FROM djmdContent WHERE ID = '1'")), "Changé");
    t.rollback();
  }
  // Outside the block, so the writing connection is closed before the two files are compared.
  EXPECT_TRUE(tessera::rbdiff::diff_databases(copy, path, rb::kTestKey).empty());
}

// The stamp is set once, when the Tx is built, so rows written by different calls bear the same
// time, and so does the counter.
TEST_F(TxTest, OneBatchWritesOneMomentAndFinishesOnce) {
  builder.add_track({.id = "1"});
  builder.add_track({.id = "2"});
  const auto path = builder.write();
  auto db = rb::open_library(path);
  base::sql::Transaction t(db, base::sql::Transaction::Kind::kExclusive);
  rbtx::Tx tx(db, kMoment);
  tx.update("djmdContent", text("1"), row_of({{"Title", text("a")}}));
  tx.insert("djmdContent", row_of({{"ID", text("3")}}));
  tx.remove("djmdContent", text("2"), false);
  const auto journal = tx.finish();
  // finish() writes the counter and its entry, so a second call would do both twice. It throws
  // logic_error, a fault in the calling code, and not Mismatch, which speaks of the data.
  EXPECT_THROW(tx.finish(), std::logic_error);
  t.commit();
  for (const char* id : {"1", "3"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(std::get<std::string>(rbtx::read_row(db, "djmdContent", text(id))->at("updated_at")), kStamp);
  }
  EXPECT_EQ(std::get<std::string>(rbtx::read_row(db, "djmdContent", text("3"))->at("created_at")), kStamp);
  EXPECT_EQ(std::get<std::string>(rbtx::read_row(db, "agentRegistry", text("localUpdateCount"))->at("updated_at")), kStamp);
  EXPECT_EQ(journal.size(), 4u);
}

// The journal has to survive the trip through text without a change of type, or values put back
// from it would differ from those taken out.
TEST(Journal, ReadsBackFromJsonAsItWasWritten) {
  // The four entries cover the three operations, a number that is real on one side and integer on
  // the other, a NULL, a blob and letters outside ASCII.
  const std::vector<rbtx::Entry> journal = {
      {rbtx::Op::kUpdate, "djmdContent", text("12"), row_of({{"Title", text("Avant é")}, {"BPM", 12800.0}}),
       row_of({{"Title", text("Après")}, {"BPM", num(12900)}})},
      {rbtx::Op::kInsert, "djmdPlaylist", text("900"), std::nullopt, row_of({{"ID", text("900")}, {"usn", Null{}}})},
      {rbtx::Op::kDelete, "djmdSongPlaylist", text("a-b"), row_of({{"ID", text("a-b")}, {"Blob", base::sql::Blob{0, 255}}}),
       std::nullopt},
      {rbtx::Op::kUpdate, "agentRegistry", text("localUpdateCount"), row_of({{"int_1", num(5)}}),
       row_of({{"int_1", num(6)}})},
  };
  const auto text_form = dump(rbtx::to_json(journal));
  // rfind with position 0 can match only at the start, so this is a test of the prefix. The real
  // is written 12800.0 and the integer 12900: the decimal point is what lets the reader tell them
  // apart.
  EXPECT_EQ(text_form.rfind("[{\"op\": \"update\", \"table\": \"djmdContent\", \"key\": \"12\", \"old\": {\"Title\": "
                            "\"Avant é\", \"BPM\": 12800.0}, \"new\": {\"Title\": \"Après\", \"BPM\": 12900}}, {",
                            0),
            0u);
  // An insert has no "old" key at all, while a column that is NULL is written as null. The two
  // must stay distinct: a side that does not exist is not a row of empty values.
  EXPECT_NE(text_form.find("{\"op\": \"insert\", \"table\": \"djmdPlaylist\", \"key\": \"900\", \"new\": {\"ID\": \"900\", \"usn\": null}}"),
            std::string::npos);
  // JSON has no type for bytes, so a blob becomes an object with its bytes in hexadecimal, 0 and
  // 255 giving 00ff. The closing braces also show that a deletion writes no "new".
  EXPECT_NE(text_form.find("\"old\": {\"ID\": \"a-b\", \"Blob\": {\"blob_hex\": \"00ff\"}}}"), std::string::npos);

  const auto back = rbtx::journal_from_json(nlohmann::ordered_json::parse(text_form));
  ASSERT_EQ(back.size(), journal.size());
  for (std::size_t i = 0; i < journal.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back[i].op, journal[i].op);
    EXPECT_EQ(back[i].table, journal[i].table);
    EXPECT_EQ(back[i].key, journal[i].key);
    EXPECT_EQ(back[i].old_values, journal[i].old_values);  // same types too: a real stays a real
    EXPECT_EQ(back[i].new_values, journal[i].new_values);
  }
  EXPECT_EQ(dump(rbtx::to_json(back)), text_form);

  struct Case {
    std::string name;
    std::string json;
  };
  // Each text is valid JSON, so the refusal comes from the entry's reader and not from the parser,
  // whose exception message_of would let through. An update needs both sides, an insert the new
  // one, a deletion the old one, and a cell cannot be an array.
  const std::vector<Case> bad = {
      {"unknown op", R"({"op": "drop", "table": "t", "key": "1", "old": {}})"},
      {"update without new", R"({"op": "update", "table": "t", "key": "1", "old": {}})"},
      {"delete without old", R"({"op": "delete", "table": "t", "key": "1"})"},
      {"table not text", R"({"op": "insert", "table": 5, "key": "1", "new": {}})"},
      {"value of another kind", R"({"op": "insert", "table": "t", "key": "1", "new": {"a": [1]}})"},
      {"row not an object", R"({"op": "insert", "table": "t", "key": "1", "new": [1]})"},
      {"not an object", R"([1])"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of<rbtx::Mismatch>([&] { rbtx::entry_from_json(nlohmann::ordered_json::parse(c.json)); }),
              "Entrée de journal illisible.");
  }
}

}  // namespace
