/*
 * Checks the SQLite wrapper against real databases, in memory where the content alone matters and
 * in a temporary folder where the bytes on disk, locks or the write-ahead log do. Connections are
 * opened, keyed if encrypted, and then used through direct calls or prepared statements; inner
 * scopes close a connection before its file is read or reopened. Failures are caught as Error
 * objects, so code and message can both be compared. The last tests copy one open database into
 * another.
 */
#include "base/sqlite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace sql = base::sql;
using base::sql::Blob;
using base::sql::Database;
using base::sql::Null;
using base::sql::Value;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

// The text a plain SQLite file starts with; SQLCipher puts its random salt there by default, so
// the prefix tells the two kinds of file apart.
constexpr char kPlainHeader[] = "SQLite format 3";
constexpr char kKey[] = "une phrase de passe de test";
// A raw key skips SQLCipher's key derivation, which costs a tenth of a second per open.
constexpr char kRawKey[] = "x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'";

// The table name is joined into the statement because SQL parameters stand for values, not for
// names. A count yields one row even for an empty table, so the result can be read directly.
std::int64_t count_rows(Database& db, const std::string& table) {
  return std::get<std::int64_t>(*db.scalar("SELECT count(*) FROM " + table));
}

// Runs `body` and returns the Error it throws; fails the test when it throws nothing.
template <typename F>
std::optional<base::sql::Error> error_of(F&& body) {
  // Another type of exception is not caught here and fails the test by itself.
  try {
    body();
  } catch (const base::sql::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no base::sql::Error thrown";
  return std::nullopt;
}

TEST(SqliteTest, CipherVersionIsTheOneCompiledIn) {
  // Compares the beginning only, so text after the version number does not matter.
  EXPECT_THAT(base::sql::cipher_version(), StartsWith("4.5.5"));
}

// Writes with the key, checks that the disk does not show a plain header, reads back with the key,
// then tries a wrong key and none at all.
TEST(SqliteTest, EncryptedDatabaseOpensOnlyWithItsKey) {
  TempDir dir;
  const auto path = dir / "master.db";
  {
    Database db = Database::open(path.string());
    // The key comes before the first statement that touches the file, since it decides how the
    // pages are written.
    db.key(kKey);
    db.exec("CREATE TABLE djmdContent (ID VARCHAR(255) PRIMARY KEY, Title VARCHAR(255))");
    db.run("INSERT INTO djmdContent VALUES (?, ?), (?, ?)",
           {std::string("101"), std::string("Café del Mar"), std::string("102"), std::string("Strobe")});
  }
  EXPECT_THAT(read_file(path), testing::Not(StartsWith(kPlainHeader)));

  {
    Database db = Database::open(path.string(), base::sql::OpenMode::kReadOnly);
    db.key(kKey);
    const std::vector<std::vector<Value>> expected = {
        {std::string("101"), std::string("Café del Mar")},
        {std::string("102"), std::string("Strobe")},
    };
    EXPECT_EQ(db.query("SELECT ID, Title FROM djmdContent ORDER BY ID"), expected);
  }

  struct Case {
    const char* name;
    std::optional<std::string> key;
    const char* message;
  };
  // The two cases fail at different steps: a wrong key when it is applied, a missing one at the
  // first query, because opening alone does not read the content. The code is the same, the
  // message differs.
  const Case cases[] = {
      {"wrong key", std::string("not-the-key"), "wrong encryption key"},
      {"no key", std::nullopt, "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Database db = Database::open(path.string(), base::sql::OpenMode::kReadOnly);
    const auto error = error_of([&] {
      if (c.key) {
        db.key(*c.key);
      } else {
        db.query("SELECT * FROM djmdContent");
      }
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, SQLITE_NOTADB);
    EXPECT_THAT(error->what(), HasSubstr(c.message));
  }
}

TEST(SqliteTest, UnkeyedDatabaseIsPlainOnDisk) {
  TempDir dir;
  const auto path = dir / "plain.db";
  // The connection is a temporary and ends with this statement, so the file is closed before it is
  // read.
  Database::open(path.string()).exec("CREATE TABLE t (x)");
  EXPECT_THAT(read_file(path), StartsWith(kPlainHeader));
}

TEST(SqliteTest, ValuesKeepTheirStorageClass) {
  struct Case {
    const char* name;
    Value value;
    const char* sql_type;
  };
  // The pairs to keep apart are null, empty text and empty blob. The text with a NUL is built with
  // length 3, since the literal alone would stop after the a.
  const Case cases[] = {
      {"null", Null{}, "null"},
      {"zero", std::int64_t{0}, "integer"},
      {"minus one", std::int64_t{-1}, "integer"},
      {"int64 max", std::numeric_limits<std::int64_t>::max(), "integer"},
      {"real", 1.5, "real"},
      {"empty text", std::string(), "text"},
      {"utf-8 text", std::string("Café"), "text"},
      {"text with a NUL", std::string("a\0b", 3), "text"},
      {"empty blob", Blob{}, "blob"},
      {"blob", Blob{0x00, 0xff, 0x10}, "blob"},
  };
  Database db = Database::open(":memory:");
  // Column v has no declared type, so SQLite converts nothing on the way in and the stored class
  // is the one that was bound.
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.run("INSERT INTO t (v) VALUES (?)", {c.value});
    // An INTEGER PRIMARY KEY is the rowid under another name, so the last rowid finds the row just
    // inserted.
    const auto rows = db.query("SELECT v, typeof(v) FROM t WHERE id = ?", {db.last_insert_rowid()});
    ASSERT_EQ(rows.size(), 1u);
    // Compares which alternative the variant holds, so an integer that came back as a real shows
    // up as a change of kind; typeof then asks SQLite itself.
    EXPECT_EQ(rows[0][0].index(), c.value.index());
    EXPECT_EQ(rows[0][0], c.value);
    EXPECT_EQ(rows[0][1], Value(std::string(c.sql_type)));
  }
}

TEST(SqliteTest, DeclaredColumnTypeDoesNotTurnTextIntoNumbers) {
  struct Case {
    const char* column;
    Value stored;
    Value read;
    std::int64_t as_int;
  };
  // An INTEGER column converts text only if it reads as a number, so "12a" stays text and its
  // integer reading is the leading 12. A VARCHAR column does the reverse: the integer 42 is stored
  // as the text "42".
  const Case cases[] = {
      // Text that is not a number stays text even in an INTEGER column.
      {"n", std::string("12a"), std::string("12a"), 12},
      {"n", std::string(""), std::string(""), 0},
      // rekordbox keeps ids and some counts as text in VARCHAR columns: they come back as text.
      {"id", std::string("123"), std::string("123"), 123},
      {"id", std::int64_t{42}, std::string("42"), 42},
  };
  Database db = Database::open(":memory:");
  db.exec("CREATE TABLE t (id VARCHAR(255), n INTEGER)");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + base::sql::describe(c.stored));
    // Leaves the new row alone in the table, so the first step of the select reaches it.
    db.exec("DELETE FROM t");
    db.run(std::string("INSERT INTO t (") + c.column + ") VALUES (?)", {c.stored});
    auto stmt = db.prepare(std::string("SELECT ") + c.column + " FROM t");
    ASSERT_TRUE(stmt.step());
    // The stored value is read before the integer, as SQLite leaves a column's type undefined once
    // a conversion has been asked for.
    EXPECT_EQ(stmt.column(0), c.read);
    EXPECT_EQ(stmt.column_int(0), c.as_int);
  }
}

TEST(SqliteTest, ColumnAccessorsConvertAsSqliteDoes) {
  struct Case {
    const char* expr;
    std::int64_t as_int;
    double as_double;
    std::string as_text;
    bool null;
  };
  // Real to integer cuts the fraction (2.75 gives 2), text gives its leading number ("15 BPM"
  // gives 15), and a blob read as text gives its bytes, 41 and 42 being "AB". NULL reads as zero
  // or empty, so is_null is the way to tell it apart.
  const Case cases[] = {
      {"NULL", 0, 0.0, "", true},
      {"7", 7, 7.0, "7", false},
      {"2.75", 2, 2.75, "2.75", false},
      {"'15 BPM'", 15, 15.0, "15 BPM", false},
      {"x'4142'", 0, 0.0, "AB", false},
  };
  Database db = Database::open(":memory:");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto stmt = db.prepare(std::string("SELECT ") + c.expr + " AS value");
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_name(0), "value");
    EXPECT_EQ(stmt.is_null(0), c.null);
    EXPECT_EQ(stmt.column_int(0), c.as_int);
    EXPECT_DOUBLE_EQ(stmt.column_double(0), c.as_double);
    EXPECT_EQ(stmt.column_text(0), c.as_text);
    // The query has a single row, so the second step reports the end.
    EXPECT_FALSE(stmt.step());
  }
}

TEST(SqliteTest, DescribeShowsTheStorageClass) {
  struct Case {
    Value value;
    std::string expected;
  };
  // The form is that of an SQL literal. A real keeps a decimal point, so 2.0 is not mistaken for
  // the integer 2; a quote inside text is doubled; bytes appear as two lower-case hex digits,
  // leading zeros included.
  const Case cases[] = {
      {Null{}, "NULL"},
      {std::int64_t{12}, "12"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {2.0, "2.0"},
      {1e300, "1e+300"},
      {std::string("it's"), "'it''s'"},
      {std::string(), "''"},
      {Blob{}, "x''"},
      {Blob{0x00, 0xff, 0xab}, "x'00ffab'"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::sql::describe(c.value), c.expected);
}

// No open mode is passed here: the refusal has to come from the query part of the URI. The inner
// scope creates the file and closes it before it is opened that way.
TEST(SqliteTest, ReadOnlyUriRefusesWrites) {
  TempDir dir;
  const auto path = dir / "master.db";
  {
    Database db = Database::open(path.string());
    db.key_unchecked(kRawKey);
    db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  }
  for (const char* query : {"mode=ro", "mode=ro&immutable=1"}) {
    SCOPED_TRACE(query);
    Database db = Database::open(Database::file_uri(path, query));
    db.key(kRawKey);
    EXPECT_EQ(count_rows(db, "t"), 1);
    // Reading has just worked with the same key, so the error concerns the write and not the
    // access.
    const auto error = error_of([&] { db.run("INSERT INTO t VALUES (2)"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, SQLITE_READONLY);
  }
}

// A database held as the bytes of its file: read as the file reads, never written, and
// bytes that are no database refused at the first read.
TEST(SqliteTest, AnImageReadsAsItsFileAndRefusesWrites) {
  TempDir dir;
  const auto path = dir / "plain.db";
  {
    // The scope closes the connection, so the file is complete when its bytes are read.
    Database db = Database::open(path.string());
    db.exec("CREATE TABLE t (x); INSERT INTO t VALUES ('un'), ('deux')");
  }
  const std::string bytes = read_file(path);
  sql::Image image(bytes.size());
  ASSERT_EQ(image.size(), bytes.size());
  std::memcpy(image.data(), bytes.data(), bytes.size());
  // The image is moved into the database, so the test does not use it again.
  Database db = Database::open_image(std::move(image));
  EXPECT_EQ(db.query("SELECT x FROM t ORDER BY rowid"),
            (std::vector<std::vector<Value>>{{Value(std::string("un"))}, {Value(std::string("deux"))}}));
  // Walks the structure of the database, which goes further than reading back two rows.
  EXPECT_EQ(*db.scalar("PRAGMA quick_check"), Value(std::string("ok")));
  const auto write = error_of([&] { db.run("INSERT INTO t VALUES ('trois')"); });
  ASSERT_TRUE(write);
  EXPECT_EQ(write->code, SQLITE_READONLY);
  // The file on disk is not the image's: it is left as it was.
  EXPECT_EQ(read_file(path), bytes);

  // Opening the meaningless bytes succeeds; the error appears once a query needs the schema.
  sql::Image garbage(4096);
  std::memset(garbage.data(), 0x5a, garbage.size());
  Database none = Database::open_image(std::move(garbage));
  const auto read = error_of([&] { none.query("SELECT count(*) FROM sqlite_master"); });
  ASSERT_TRUE(read);
  EXPECT_EQ(read->code, sql::kNotADatabase);
}

TEST(SqliteTest, FileUriEscapesReservedCharacters) {
  // Blank, "#", "?" and "%" would change how the URI is read, so they become %20, %23, %3F and
  // %25, and the two UTF-8 bytes of the accented letter become %C3%A9. The slashes stay as
  // separators.
  EXPECT_EQ(Database::file_uri("/music/a b#c?d%e é.db"), "file:/music/a%20b%23c%3Fd%25e%20%C3%A9.db");
  // The query is appended as given, with "?" in front and its "=" and "&" unescaped, so a caller
  // must escape values itself.
  EXPECT_EQ(Database::file_uri("/x/master.db", "mode=ro&immutable=1"), "file:/x/master.db?mode=ro&immutable=1");
  // A path with two leading slashes gets an empty host in front; otherwise "srv" would be taken
  // for the host.
  EXPECT_EQ(Database::file_uri("//srv/m.db"), "file:////srv/m.db");
  // A relative path is made absolute, so its beginning depends on the working directory and only
  // both ends are compared.
  const auto relative = Database::file_uri("rel.db");
  EXPECT_THAT(relative, StartsWith("file:/"));
  EXPECT_THAT(relative, testing::EndsWith("/rel.db"));

  TempDir dir;
  // The folder name holds the characters that have a meaning in a URI, so a missed escape would
  // create the file elsewhere or fail.
  const auto folder = dir / "Mes sons #1 ?100% été";
  std::filesystem::create_directories(folder);
  const auto path = folder / "master.db";
  Database::open(Database::file_uri(path)).exec("CREATE TABLE t (x); INSERT INTO t VALUES ('ici')");
  ASSERT_TRUE(std::filesystem::exists(path));
  // Opens by plain path, which involves no escaping, and so shows that the URI named the same
  // file.
  Database db = Database::open(path.string(), base::sql::OpenMode::kReadOnly);
  EXPECT_EQ(db.scalar("SELECT x FROM t"), Value(std::string("ici")));
}

TEST(SqliteTest, TransactionRollsBackUnlessCommitted) {
  using Kind = base::sql::Transaction::Kind;
  struct Case {
    Kind kind;
    bool commit;
    std::int64_t rows;
  };
  // Each kind of transaction is ended both ways: a commit leaves one row, a plain end of scope
  // none.
  const Case cases[] = {
      {Kind::kDeferred, false, 0},  {Kind::kDeferred, true, 1},   {Kind::kImmediate, false, 0},
      {Kind::kImmediate, true, 1},  {Kind::kExclusive, false, 0}, {Kind::kExclusive, true, 1},
  };
  TempDir dir;
  Database db = Database::open((dir / "t.db").string());
  db.exec("CREATE TABLE t (x)");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << (c.commit ? " commit" : " drop"));
    // Runs outside the transaction under test, so its effect stays even when that one is rolled
    // back.
    db.exec("DELETE FROM t");
    {
      base::sql::Transaction tx(db, c.kind);
      // True for the deferred kind as well: SQLite leaves autocommit at BEGIN, even before it
      // takes a lock.
      EXPECT_TRUE(db.in_transaction());
      db.run("INSERT INTO t VALUES (1)");
      if (c.commit) tx.commit();
    }
    // Checked after the scope has ended, once the transaction object is gone.
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(count_rows(db, "t"), c.rows);
  }

  // An exception leaving the scope rolls back as well.
  EXPECT_THROW(
      {
        base::sql::Transaction tx(db);
        db.run("INSERT INTO t VALUES (2)");
        db.run("INSERT INTO missing VALUES (3)");
        tx.commit();
      },
      base::sql::Error);
  // The second insert worked and the third threw before the commit, so the row with 2 must have
  // been undone.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.scalar("SELECT count(*) FROM t WHERE x = 2"), Value(std::int64_t{0}));
}

TEST(SqliteTest, ExclusiveTransactionMakesOtherWritersBusy) {
  TempDir dir;
  const auto path = (dir / "t.db").string();
  Database writer = Database::open(path);
  writer.exec("CREATE TABLE t (x)");
  Database other = Database::open(path);
  // With no waiting time the conflict is reported at once; otherwise the write would sit out the
  // timeout first.
  other.busy_timeout(0);
  {
    base::sql::Transaction tx(writer, base::sql::Transaction::Kind::kExclusive);
    writer.run("INSERT INTO t VALUES (1)");
    const auto error = error_of([&] { other.run("INSERT INTO t VALUES (2)"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, SQLITE_BUSY);
    // Frees the lock, which lets the other connection's insert below succeed; the two rows counted
    // are one from each.
    tx.commit();
  }
  other.run("INSERT INTO t VALUES (2)");
  EXPECT_EQ(count_rows(writer, "t"), 2);
}

// Ties kinds of misuse to the SQLite code and part of the message. Some come from SQLite itself,
// such as syntax errors and constraints, while others are passed a count, a name or an empty key
// that does not fit.
TEST(SqliteTest, InvalidUseThrowsWithSqliteMessage) {
  struct Case {
    const char* name;
    std::function<void(Database&)> body;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"syntax", [](Database& db) { db.prepare("SELEC 1"); }, SQLITE_ERROR, "near \"SELEC\": syntax error"},
      {"no table", [](Database& db) { db.query("SELECT * FROM nowhere"); }, SQLITE_ERROR, "no such table: nowhere"},
      {"exec", [](Database& db) { db.exec("CREATE TABLE t (x); DROP TABLE nowhere"); }, SQLITE_ERROR,
       "no such table: nowhere"},
      {"constraint", [](Database& db) { db.run("INSERT INTO u VALUES (1), (1)"); }, SQLITE_CONSTRAINT,
       "UNIQUE constraint failed: u.k"},
      {"two statements", [](Database& db) { db.run("DELETE FROM u; DELETE FROM u"); }, SQLITE_MISUSE,
       "more than one SQL statement"},
      {"missing parameter", [](Database& db) { db.query("SELECT ?, ?", {std::int64_t{1}}); }, SQLITE_RANGE,
       "2 parameters, 1 given"},
      {"unknown name", [](Database& db) { db.prepare("SELECT :a").bind(":b", Null{}); }, SQLITE_RANGE,
       "unknown parameter :b"},
      {"empty key", [](Database& db) { db.key_unchecked(""); }, SQLITE_MISUSE, "empty encryption key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database in memory for each case, so what one leaves behind, such as the table the
    // exec case creates before failing, cannot affect the next.
    Database db = Database::open(":memory:");
    db.exec("CREATE TABLE u (k PRIMARY KEY)");
    const auto error = error_of([&] { c.body(db); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code);
    EXPECT_THAT(error->what(), HasSubstr(c.message));
  }

  // The extended code says which constraint; a trailing comment is not a second statement.
  Database db = Database::open(":memory:");
  db.exec("CREATE TABLE u (k PRIMARY KEY)");
  // The result is the number of rows changed, here 1.
  EXPECT_EQ(db.run("INSERT INTO u VALUES (1); -- first"), 1);
  const auto error = error_of([&] { db.run("INSERT INTO u VALUES (1)"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->extended_code, SQLITE_CONSTRAINT_PRIMARYKEY);
}

// Neither mode may create the file. The path has to be in the message, and the failed attempts
// must leave no file behind.
TEST(SqliteTest, OpeningAMissingFileWithoutCreateNamesThePath) {
  TempDir dir;
  const auto path = (dir / "absent.db").string();
  for (auto mode : {base::sql::OpenMode::kReadOnly, base::sql::OpenMode::kReadWrite}) {
    const auto error = error_of([&] { Database::open(path, mode); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, SQLITE_CANTOPEN);
    EXPECT_THAT(error->what(), HasSubstr(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SqliteTest, StatementsBindByNameAndRunAgain) {
  Database db = Database::open(":memory:");
  db.exec("CREATE TABLE t (a, b, c)");
  // The three parameters use the three prefixes SQLite knows, and the prefix is part of the name
  // when binding.
  auto insert = db.prepare("INSERT INTO t VALUES (:a, @b, $c)");
  insert.bind(":a", std::int64_t{1}).bind("@b", std::string("deux")).bind("$c", Blob{3});
  // An insert returns no row, so a step that went well answers false.
  EXPECT_FALSE(insert.step());
  // A plain reset keeps the bindings: the second run changes :a alone and still inserts "deux" and
  // the blob.
  insert.reset();
  insert.bind(":a", std::int64_t{4});
  EXPECT_FALSE(insert.step());
  // With true the bindings are cleared too, and unbound parameters count as NULL, hence the third
  // row.
  insert.reset(true);
  EXPECT_FALSE(insert.step());

  const std::vector<std::vector<Value>> expected = {
      {std::int64_t{1}, std::string("deux"), Blob{3}},
      {std::int64_t{4}, std::string("deux"), Blob{3}},
      {Null{}, Null{}, Null{}},
  };
  EXPECT_EQ(db.query("SELECT a, b, c FROM t ORDER BY rowid"), expected);
  EXPECT_EQ(db.run("UPDATE t SET a = ? WHERE b = ?", {std::int64_t{9}, std::string("deux")}), 2);
  // A row holding NULL gives a value that is Null; the next line, with no row, gives an empty
  // optional. Callers can tell the two apart.
  EXPECT_EQ(db.scalar("SELECT a FROM t WHERE b IS NULL"), Value(Null{}));
  EXPECT_EQ(db.scalar("SELECT a FROM t WHERE 0"), std::nullopt);

  // A moved statement keeps working and the moved-from one is inert.
  auto select = db.prepare("SELECT count(*) FROM t");
  auto moved = std::move(select);
  // Steps the statement through its new owner and counts the three rows inserted above.
  ASSERT_TRUE(moved.step());
  EXPECT_EQ(moved.column(0), Value(std::int64_t{3}));
}

TEST(SqliteTest, WalCheckpointEmptiesTheLogOfAnEncryptedDatabase) {
  TempDir dir;
  const auto path = dir / "master.db";
  const auto wal = dir / "master.db-wal";
  // A text easy to find in raw bytes: if it shows in the log or the database file, a page was
  // written unencrypted.
  const std::string marker = "Plaintext-Marker-Title";
  {
    Database db = Database::open(path.string());
    db.key_unchecked(kRawKey);
    EXPECT_EQ(db.scalar("PRAGMA journal_mode=WAL"), Value(std::string("wal")));
    db.exec("CREATE TABLE t (title)");
    db.run("INSERT INTO t VALUES (?)", {marker});
    ASSERT_TRUE(std::filesystem::exists(wal));
    EXPECT_GT(std::filesystem::file_size(wal), 0u);
    // The log holds copies of pages, so it has to be encrypted like the main file.
    EXPECT_THAT(read_file(wal), testing::Not(HasSubstr(marker)));

    // The columns are busy, frames in the log and frames checkpointed. Busy 0 means that nothing
    // blocked it; the other two are 0 because the log was truncated.
    const std::vector<std::vector<Value>> done = {{std::int64_t{0}, std::int64_t{0}, std::int64_t{0}}};
    EXPECT_EQ(db.query("PRAGMA wal_checkpoint(TRUNCATE)"), done);
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);
    EXPECT_EQ(db.scalar("PRAGMA integrity_check"), Value(std::string("ok")));
  }
  // Read after the connection has closed, when the row has moved from the log into the main file.
  const auto bytes = read_file(path);
  EXPECT_THAT(bytes, testing::Not(StartsWith(kPlainHeader)));
  EXPECT_THAT(bytes, testing::Not(HasSubstr(marker)));

  Database db = Database::open(path.string());
  db.key(kRawKey);
  EXPECT_EQ(db.scalar("SELECT title FROM t"), Value(marker));
  EXPECT_EQ(db.scalar("PRAGMA quick_check"), Value(std::string("ok")));
}

}  // namespace

namespace {

TEST(SqliteBackupTest, CopiesCommittedWalFramesAndReplacesTheTarget) {
  TempDir dir;
  Database live = Database::open((dir / "live.db").string());
  // Switching off the automatic checkpoint keeps the rows in the log, so a copy of the main file
  // alone would miss them.
  live.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
            "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);");
  // Guards the premise: without a filled log the test would pass without proving that the backup
  // reads it.
  ASSERT_TRUE(std::filesystem::exists(dir / "live.db-wal"));
  ASSERT_GT(std::filesystem::file_size(dir / "live.db-wal"), 0u);

  Database target = Database::open((dir / "copy.db").string());
  // Gives the target content of its own, to show that a backup replaces the database and does not
  // merge into it.
  target.exec("CREATE TABLE old(y); INSERT INTO old VALUES ('gone');");
  Database source = Database::open((dir / "live.db").string(), base::sql::OpenMode::kReadOnly);
  base::sql::backup(source, target);

  EXPECT_EQ(count_rows(target, "t"), 3);
  EXPECT_THROW(target.scalar("SELECT count(*) FROM old"), base::sql::Error);
  // A pending change of the live connection is not part of the copy.
  live.exec("BEGIN; INSERT INTO t VALUES (4);");
  Database again = Database::open((dir / "copy2.db").string());
  base::sql::backup(source, again);
  EXPECT_EQ(count_rows(again, "t"), 3);
  // Ends the open transaction without keeping the row.
  live.exec("ROLLBACK");
}

TEST(SqliteBackupTest, ANonDatabaseSourceFailsAndLeavesTheTarget) {
  TempDir dir;
  testing_support::write_file(dir / "junk.db", std::string(4096, 'x'));
  // Opening the junk file raises no error; the backup is the first step that has to read it.
  Database source = Database::open((dir / "junk.db").string(), base::sql::OpenMode::kReadOnly);
  Database target = Database::open((dir / "copy.db").string());
  target.exec("CREATE TABLE keep(y); INSERT INTO keep VALUES (1);");
  const auto e = error_of([&] { base::sql::backup(source, target); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, SQLITE_NOTADB);
  // The failure must come before the target is changed: its own table and row are still there.
  EXPECT_EQ(count_rows(target, "keep"), 1);
}

}  // namespace
