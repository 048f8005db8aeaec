/*
 * Checks how remixer names and ISRC codes from a rekordbox database are merged into catalogue
 * records, and how the local tables are created. The credit tests build a small database in
 * memory, run lire_credits over a map of tracks keyed by id and compare the JSON records that it
 * changed in place. The columns present in the content table decide which entries a record
 * receives. The table test runs initialiser on a database that already holds an older table, then
 * checks columns, rows and primary keys.
 */
#include "tessera/fiches_mobiles/credits.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/sqlite.hpp"

namespace tessera::fiches_mobiles {
namespace {

using ordered_json = nlohmann::ordered_json;

// A content table with the given extra columns, three artists and four tracks: 1 with a
// remixer and an ISRC, 2 whose remixer names no artist and without ISRC, 3 deleted, 4
// absent from the catalogue.
base::sql::Database library(const std::string& extra_columns) {
  // The database lives in memory and disappears with its connection, so each case starts from an
  // empty one. It is returned open, and the test adds the content rows itself because their shape
  // depends on the columns.
  base::sql::Database db = base::sql::Database::open(":memory:");
  db.exec("CREATE TABLE djmdArtist (ID TEXT PRIMARY KEY, Name TEXT)");
  db.exec("INSERT INTO djmdArtist VALUES ('10', 'Moderat'), ('11', 'Bicep')");
  // extra_columns is pasted straight after the last fixed column, so it has to start with a comma
  // or be empty.
  db.exec("CREATE TABLE djmdContent (ID TEXT PRIMARY KEY, Title TEXT, rb_local_deleted INTEGER" + extra_columns + ")");
  return db;
}

// Track 4 is left out on purpose: its row exists in the database, and the test checks that reading
// the credits does not add it to the map.
Tracks catalogue() {
  Tracks tracks;
  for (const char* id : {"1", "2", "3"}) tracks.insert_or_assign(id, ordered_json{{"title", std::string("T") + id}});
  return tracks;
}

TEST(Credits, MergesRemixerAndIsrcByColumnsPresent) {
  struct Case {
    std::string columns;
    std::string rows;
    ordered_json one;
    ordered_json two;
  };
  // Each row text must have as many values as the table has columns. A column that exists but
  // holds no usable value gives null, as with remixer 99, who is no known artist, or an empty
  // remixer id. A column that does not exist gives no entry at all.
  const std::vector<Case> cases = {
      {", RemixerID TEXT, ISRC TEXT",
       "('1','a',0,'10','GBAYE0601498'),('2','b',0,'99',NULL),('3','c',1,'11','FRZ031400001'),('4','d',0,'11','X')",
       {{"title", "T1"}, {"remixer", "Moderat"}, {"isrc", "GBAYE0601498"}},
       {{"title", "T2"}, {"remixer", nullptr}, {"isrc", nullptr}}},
      // Column names in another case, and the ISRC column alone.
      {", isrc TEXT", "('1','a',0,'GBAYE0601498'),('2','b',0,NULL)",
       {{"title", "T1"}, {"isrc", "GBAYE0601498"}},
       {{"title", "T2"}, {"isrc", nullptr}}},
      {", remixerid TEXT", "('1','a',0,'11'),('2','b',0,'')",
       {{"title", "T1"}, {"remixer", "Bicep"}},
       {{"title", "T2"}, {"remixer", nullptr}}},
      // Neither column: nothing is read and the records stay as they were.
      {"", "('1','a',0),('2','b',0)", {{"title", "T1"}}, {{"title", "T2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    base::sql::Database db = library(c.columns);
    db.exec("INSERT INTO djmdContent VALUES " + c.rows);
    Tracks tracks = catalogue();
    lire_credits(db, tracks);
    EXPECT_EQ(tracks.at("1"), c.one);
    EXPECT_EQ(tracks.at("2"), c.two);
    EXPECT_EQ(tracks.at("3"), (ordered_json{{"title", "T3"}}));  // deleted row: not read
    EXPECT_FALSE(tracks.contains("4"));
  }
}

// The ids are integers here while the map is keyed by text, so 7 has to match "7". The table has
// no RemixerID column, hence the record gains no remixer entry, and the code from the database
// overwrites "ancien".
TEST(Credits, ReplacesAValueAlreadyInTheRecordAndMatchesIntegerIds) {
  base::sql::Database db = base::sql::Database::open(":memory:");
  db.exec("CREATE TABLE djmdArtist (ID INTEGER, Name TEXT)");
  db.exec("CREATE TABLE djmdContent (ID INTEGER, ISRC TEXT, rb_local_deleted INTEGER)");
  db.exec("INSERT INTO djmdContent VALUES (7, 'USRC17607839', 0)");
  Tracks tracks;
  tracks.insert_or_assign("7", ordered_json{{"isrc", "ancien"}});
  lire_credits(db, tracks);
  EXPECT_EQ(tracks.at("7"), (ordered_json{{"isrc", "USRC17607839"}}));
}

TEST(LocalTables, CreatesTheThreeTablesAndLeavesExistingOnesAlone) {
  base::sql::Database db = base::sql::Database::open(":memory:");
  // An older table with other columns stays as it is, with its rows.
  db.exec("CREATE TABLE fiches_envoyees (bibliotheque TEXT, cle TEXT)");
  db.exec("INSERT INTO fiches_envoyees VALUES ('lib', '1')");
  initialiser(db);
  // The second call shows that creating the tables can be repeated on a database that already has
  // them, as on each new start.
  initialiser(db);
  EXPECT_FALSE(db.in_transaction());
  const auto columns = [&](const std::string& table) {
    std::vector<std::string> names;
    for (const auto& row : db.query("PRAGMA table_info(" + table + ")")) names.push_back(std::get<std::string>(row[1]));
    return names;
  };
  EXPECT_EQ(columns("mesures_locales"), (std::vector<std::string>{"bibliotheque", "cle", "signature", "mesures"}));
  // The older table keeps its two columns: an existing table is neither extended nor rebuilt.
  EXPECT_EQ(columns("fiches_envoyees"), (std::vector<std::string>{"bibliotheque", "cle"}));
  EXPECT_EQ(columns("collection_analysee"), (std::vector<std::string>{"bibliotheque", "empreinte"}));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM fiches_envoyees"), base::sql::Value(std::int64_t{1}));
  // Primary keys: a second row of one (bibliotheque, cle) replaces the first.
  db.run("INSERT OR REPLACE INTO mesures_locales VALUES (?,?,?,?)", {std::string("l"), std::string("1"), std::string("s1"), base::sql::Null{}});
  db.run("INSERT OR REPLACE INTO mesures_locales VALUES (?,?,?,?)", {std::string("l"), std::string("1"), std::string("s2"), base::sql::Null{}});
  db.run("INSERT OR REPLACE INTO collection_analysee VALUES (?,?)", {std::string("l"), std::string("a")});
  db.run("INSERT OR REPLACE INTO collection_analysee VALUES (?,?)", {std::string("l"), std::string("b")});
  // group_concat joins the values of all rows, so a leftover first row would show as "s1,s2" and
  // not "s2". This checks the row count and the surviving value at once.
  EXPECT_EQ(db.scalar("SELECT group_concat(signature) FROM mesures_locales"), base::sql::Value(std::string("s2")));
  EXPECT_EQ(db.scalar("SELECT group_concat(empreinte) FROM collection_analysee"), base::sql::Value(std::string("b")));
}

}  // namespace
}  // namespace tessera::fiches_mobiles
