/*
 * Checks the track reader against a small library built in an in-memory SQLite database. A
 * content::Reader takes the columns wanted and a choice of rows or a row id range; step() moves to
 * a row, and the values are then read by column, whatever position the column has in the request.
 * content::query gives the SQL text for the same kind of request, and content::present_columns
 * trims a request to what a given table holds. The tests share no state: those that need a
 * database open their own, so they can run in any order.
 */
#include "formats/rekordbox/content.hpp"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sqlite.hpp"

namespace {

namespace content = formats::rekordbox::content;
using content::Column;
using content::Rows;
using base::sql::Value;

// A small library of the columns the reader knows: track 1 links every name, 2 links
// names that have no row, 3 is deleted, 4 has no analysis path; track 1 has two live cues
// and a deleted one.
base::sql::Database content_library() {
  // An in-memory SQLite database lasts as long as its connection, so the returned handle is the
  // library itself and two calls give two independent ones.
  base::sql::Database db = base::sql::Database::open(":memory:");
  // ID is a text primary key, so SQLite still numbers the rows with a separate rowid, 1 to 4 in
  // the order inserted below. The range test depends on those numbers. The insert names no
  // columns, so the order here must match the order of its values.
  db.exec(
      "CREATE TABLE djmdContent (ID TEXT PRIMARY KEY, FolderPath TEXT, Title TEXT, Commnt TEXT, AnalysisDataPath TEXT, "
      "DateCreated TEXT, created_at TEXT, StockDate TEXT, ColorID TEXT, DJPlayCount INTEGER, ReleaseYear INTEGER, "
      "TrackNo INTEGER, Length INTEGER, SampleRate INTEGER, BitRate INTEGER, FileSize INTEGER, BPM INTEGER, "
      "Rating INTEGER, rb_local_deleted INTEGER, ServiceID INTEGER, MasterDBID TEXT, ISRC TEXT, ArtistID TEXT, "
      "AlbumID TEXT, GenreID TEXT, LabelID TEXT, KeyID TEXT, ComposerID TEXT, RemixerID TEXT)");
  db.exec("CREATE TABLE djmdArtist (ID TEXT, Name TEXT)");
  db.exec("CREATE TABLE djmdAlbum (ID TEXT, Name TEXT)");
  db.exec("CREATE TABLE djmdGenre (ID TEXT, Name TEXT)");
  db.exec("CREATE TABLE djmdLabel (ID TEXT, Name TEXT)");
  db.exec("CREATE TABLE djmdKey (ID TEXT, ScaleName TEXT)");
  db.exec("CREATE TABLE djmdCue (ID TEXT, ContentID TEXT, rb_local_deleted INTEGER)");
  // Artist, composer and remixer all link to this table. Different ids and names for the three
  // mean that a join through the wrong link column gives a visibly wrong name.
  db.exec("INSERT INTO djmdArtist VALUES ('a1', 'Artist'), ('a2', 'Composer'), ('a3', 'Remixer')");
  db.exec("INSERT INTO djmdAlbum VALUES ('b1', 'Album')");
  db.exec("INSERT INTO djmdGenre VALUES ('g1', 'Genre')");
  db.exec("INSERT INTO djmdLabel VALUES ('l1', 'Label')");
  db.exec("INSERT INTO djmdKey VALUES ('k1', 'Am')");
  // Track 1 fills its columns so that a mix-up shows: where it repeats a value, as with 0 for both
  // the deleted flag and the service id, track 2 tells the two apart with 0 and 4. Track 4's
  // analysis path is an empty string, not NULL.
  db.exec(
      "INSERT INTO djmdContent VALUES "
      "('1', '/m/1.mp3', 'One', 'c1', '/P/1.DAT', '2024-01-01', '2024-01-02 10:00', '2024-01-03', '5', 7, 1999, 3, 300, "
      "44100, 320, 1000, 12800, 4, 0, 0, 'db1', 'ISRC1', 'a1', 'b1', 'g1', 'l1', 'k1', 'a2', 'a3'), "
      "('2', '/m/2.mp3', 'Two', NULL, '/P/2.DAT', NULL, 'x', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, 0, 4, NULL, NULL, 'zz', 'zz', 'zz', 'zz', 'zz', 'zz', 'zz'), "
      "('3', '/m/3.mp3', 'Three', NULL, '/P/3.DAT', NULL, 'x', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
      "('4', '/m/4.mp3', 'Four', NULL, '', NULL, 'x', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  // Track 2 has a cue row that must not be counted, so its expected count of 0 tests the deleted
  // filter and not just a lack of rows.
  db.exec("INSERT INTO djmdCue VALUES ('q1', '1', 0), ('q2', '1', 0), ('q3', '1', 1), ('q4', '2', 1)");
  return db;
}

TEST(ContentRows, EachColumnReadsItsOwnValueByName) {
  struct Case {
    Column column;
    Value one;  // track 1's value
    Value two;  // track 2's
  };
  // The NULLs for track 2's linked names also show that a failed link keeps the track: an inner
  // join would drop the row and the second step would fail.
  const std::vector<Case> cases = {
      {Column::kId, std::string("1"), std::string("2")},
      {Column::kFolderPath, std::string("/m/1.mp3"), std::string("/m/2.mp3")},
      {Column::kTitle, std::string("One"), std::string("Two")},
      {Column::kComment, std::string("c1"), base::sql::Null{}},
      {Column::kAnalysisDataPath, std::string("/P/1.DAT"), std::string("/P/2.DAT")},
      {Column::kDateCreated, std::string("2024-01-01"), base::sql::Null{}},
      {Column::kCreatedAt, std::string("2024-01-02 10:00"), std::string("x")},
      {Column::kStockDate, std::string("2024-01-03"), base::sql::Null{}},
      {Column::kColorId, std::string("5"), base::sql::Null{}},
      {Column::kPlayCount, std::int64_t{7}, base::sql::Null{}},
      {Column::kReleaseYear, std::int64_t{1999}, base::sql::Null{}},
      {Column::kTrackNo, std::int64_t{3}, base::sql::Null{}},
      {Column::kLength, std::int64_t{300}, base::sql::Null{}},
      {Column::kSampleRate, std::int64_t{44100}, base::sql::Null{}},
      {Column::kBitRate, std::int64_t{320}, base::sql::Null{}},
      {Column::kFileSize, std::int64_t{1000}, base::sql::Null{}},
      {Column::kBpm, std::int64_t{12800}, base::sql::Null{}},
      {Column::kRating, std::int64_t{4}, base::sql::Null{}},
      {Column::kDeleted, std::int64_t{0}, std::int64_t{0}},
      {Column::kServiceId, std::int64_t{0}, std::int64_t{4}},
      {Column::kMasterDbId, std::string("db1"), base::sql::Null{}},
      {Column::kIsrc, std::string("ISRC1"), base::sql::Null{}},
      // Linked names; track 2 links ids that have no row.
      {Column::kArtist, std::string("Artist"), base::sql::Null{}},
      {Column::kAlbum, std::string("Album"), base::sql::Null{}},
      {Column::kGenre, std::string("Genre"), base::sql::Null{}},
      {Column::kLabel, std::string("Label"), base::sql::Null{}},
      {Column::kKey, std::string("Am"), base::sql::Null{}},
      {Column::kComposer, std::string("Composer"), base::sql::Null{}},
      {Column::kRemixer, std::string("Remixer"), base::sql::Null{}},
      // Live cues only: track 2's one cue is deleted.
      {Column::kCues, std::int64_t{2}, std::int64_t{0}},
  };
  // A column added to the reader needs a case here too, or the test stops before reading anything.
  ASSERT_EQ(cases.size(), content::kColumnCount);
  base::sql::Database db = content_library();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.column));
    // Asked alone after the id, and last among every other column: the same values.
    std::vector<Column> all;
    // The column under test is left out here and appended after the loop, because the reader
    // refuses a request that names a column twice.
    for (const Case& other : cases) {
      if (other.column != c.column) all.push_back(other.column);
    }
    all.push_back(c.column);
    // For kTitle the requests are {kId, kTitle}, position 1, and all 30 columns with kTitle last,
    // position 29. The same value must come back from both.
    for (const std::vector<Column>& columns : {std::vector<Column>{Column::kId, c.column}, all}) {
      // For kId the short request would be {kId, kId}, which the reader refuses; the long request
      // still covers it.
      if (c.column == Column::kId && columns.size() == 2) continue;
      content::Reader row(db, columns);
      ASSERT_TRUE(row.step());
      EXPECT_EQ(row.value(c.column), c.one);
      ASSERT_TRUE(row.step());
      EXPECT_EQ(row.value(c.column), c.two);
    }
  }
}

TEST(ContentRows, RowsChooseWhichTracksComeBack) {
  struct Case {
    Rows rows;
    std::string id;
    std::vector<std::string> ids;
  };
  // Track 3 drops out of kLive as deleted, and kLiveAnalysed also drops track 4 for its empty
  // path. An id that matches nothing, such as "9", is no error: the first step() simply returns
  // false.
  const std::vector<Case> cases = {
      {Rows::kLive, "", {"1", "2", "4"}},
      {Rows::kLiveAnalysed, "", {"1", "2"}},
      {Rows::kEvery, "", {"1", "2", "3", "4"}},
      {Rows::kOne, "3", {"3"}},  // deleted or not
      {Rows::kOne, "9", {}},
  };
  base::sql::Database db = content_library();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.rows));
    // The id is asked for second, so reading it by column cannot succeed by assuming it comes
    // first.
    content::Reader row(db, {Column::kTitle, Column::kId}, c.rows, c.id);
    std::vector<std::string> ids;
    while (row.step()) ids.push_back(row.text(Column::kId));
    EXPECT_EQ(ids, c.ids);
  }
}

// Both ends of a range are in it; a deleted row is not.
TEST(ContentRows, ARangeGivesTheLiveRowsOfItsRowIds) {
  struct Case {
    content::RowIds range;
    std::vector<std::string> ids;
  };
  // The numbers are rowids, which here equal the ids. A range may run past the last row ({4, 9}
  // gives track 4), and a reversed one such as {3, 2} gives no rows, as BETWEEN matches nothing
  // when its low end is above its high end.
  const std::vector<Case> cases = {
      {{1, 4}, {"1", "2", "4"}}, {{2, 4}, {"2", "4"}}, {{2, 2}, {"2"}}, {{1, 1}, {"1"}},
      {{3, 3}, {}},              {{4, 9}, {"4"}},      {{5, 9}, {}},    {{3, 2}, {}},
  };
  base::sql::Database db = content_library();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.range.first) + " to " + std::to_string(c.range.last));
    const std::array columns{Column::kId, Column::kTitle};
    content::Reader row(db, columns, c.range);
    std::vector<std::string> ids;
    while (row.step()) ids.push_back(row.text(Column::kId));
    EXPECT_EQ(ids, c.ids);
  }
  // The range query orders by rowid, so the rows come in a defined order; ?1 is bound to the first
  // rowid and ?2 to the last.
  EXPECT_EQ(content::query(std::array{Column::kId}, Rows::kLiveRange),
            "SELECT c.ID FROM djmdContent c WHERE c.rb_local_deleted = 0 AND c.rowid BETWEEN ?1 AND ?2 ORDER BY c.rowid");
}

TEST(ContentRows, PositionsFollowTheColumnsAsked) {
  base::sql::Database db = content_library();
  // Positions count from 0 in the order of the request and are known before the first step(),
  // while the values below need a current row.
  content::Reader row(db, {Column::kTitle, Column::kArtist, Column::kId});
  EXPECT_EQ(row.at(Column::kTitle), 0);
  EXPECT_EQ(row.at(Column::kArtist), 1);
  EXPECT_EQ(row.at(Column::kId), 2);
  // A column that was not asked for gives -1, so a caller must test for it before using the result
  // as a statement position.
  EXPECT_EQ(row.at(Column::kGenre), -1);
  ASSERT_TRUE(row.step());
  // The position from at() is also the statement's own column index, so code can go through row()
  // directly and read the same field.
  EXPECT_EQ(row.row().column_view(row.at(Column::kArtist)), "Artist");
  EXPECT_EQ(row.view(Column::kTitle), "One");
  EXPECT_EQ(row.kind(Column::kTitle), base::sql::Statement::Kind::kText);
  EXPECT_FALSE(row.is_null(Column::kArtist));
}

TEST(ContentRows, TheQueryJoinsEachLinkedTableOnceAndOnlyWhenAsked) {
  // The texts are compared exactly, so a change in spacing, alias or join order in the query
  // builder shows up here.
  EXPECT_EQ(content::query({Column::kId, Column::kFolderPath}, Rows::kLive),
            "SELECT c.ID, c.FolderPath FROM djmdContent c WHERE c.rb_local_deleted = 0");
  // djmdArtist is joined once per link, under the aliases ar, co and re, since one track can point
  // to three different rows of it.
  EXPECT_EQ(content::query({Column::kArtist, Column::kComposer, Column::kRemixer, Column::kKey}, Rows::kEvery),
            "SELECT ar.Name, co.Name, re.Name, ke.ScaleName FROM djmdContent c "
            "LEFT JOIN djmdArtist ar ON ar.ID = c.ArtistID "
            "LEFT JOIN djmdArtist co ON co.ID = c.ComposerID "
            "LEFT JOIN djmdArtist re ON re.ID = c.RemixerID "
            "LEFT JOIN djmdKey ke ON ke.ID = c.KeyID");
  // Cues are counted in a subquery, not joined, so a track with two cues stays one row and a track
  // with none gives 0. The kOne filter has no deleted test, which is why it can return track 3.
  EXPECT_EQ(content::query({Column::kCues}, Rows::kOne),
            "SELECT (SELECT count(*) FROM djmdCue q WHERE q.ContentID = c.ID AND q.rb_local_deleted = 0) "
            "FROM djmdContent c WHERE c.ID = ?");
  // A table holding only the columns asked for is enough: libraries without ISRC or
  // RemixerID are read by the readers that do not ask for them.
  base::sql::Database db = base::sql::Database::open(":memory:");
  // rb_local_deleted is present because the live filter reads it even when the column itself is
  // not requested.
  db.exec("CREATE TABLE djmdContent (ID TEXT, rb_local_deleted INTEGER)");
  db.exec("INSERT INTO djmdContent VALUES ('1', 0)");
  content::Reader row(db, {Column::kId});
  EXPECT_TRUE(row.step());
  // SQLite resolves column names when it prepares a statement, so a missing column fails in the
  // constructor, before any step().
  EXPECT_THROW(content::Reader(db, {Column::kId, Column::kIsrc}), base::sql::Error);
}

TEST(ContentRows, AColumnAskedTwiceOrNoColumnIsRefused) {
  base::sql::Database db = content_library();
  // The repeat is refused even when the two are not next to each other; accepting it would give
  // one column two positions.
  EXPECT_THROW(content::Reader(db, {Column::kId, Column::kTitle, Column::kId}), std::invalid_argument);
  // Bare braces carry no element type, so the empty list is spelled out.
  EXPECT_THROW(content::Reader(db, std::initializer_list<Column>{}), std::invalid_argument);
}

// The one table says which columns some libraries' djmdContent lacks: the present columns
// of a request are the asked ones less those, in the order asked, whatever the case the
// table spells their source in.
TEST(ContentRows, PresentColumnsLeaveOutOnlyTheOptionalOnesTheTableLacks) {
  // The order differs from that of the tables below, so a result in table order would fail.
  const std::vector<Column> asked{Column::kRemixer, Column::kId, Column::kIsrc, Column::kArtist, Column::kTitle};
  struct Case {
    const char* table;
    std::vector<Column> expected;
  };
  // The last table also has no ArtistID, yet kArtist stays in the result, because it is not
  // optional. Its ISRCode column shows that the whole name must match, not just its beginning.
  const std::vector<Case> cases = {
      {"ID TEXT, Title TEXT, ArtistID TEXT, RemixerID TEXT, ISRC TEXT", asked},
      {"ID TEXT, Title TEXT, ArtistID TEXT, remixerid TEXT, isrc TEXT", asked},
      {"ID TEXT, Title TEXT, ArtistID TEXT, ISRC TEXT", {Column::kId, Column::kIsrc, Column::kArtist, Column::kTitle}},
      {"ID TEXT, Title TEXT, ArtistID TEXT, RemixerID TEXT",
       {Column::kRemixer, Column::kId, Column::kArtist, Column::kTitle}},
      // The linked name is not its source: a table naming "Remixer" still lacks RemixerID.
      {"ID TEXT, Title TEXT, Remixer TEXT, ISRCode TEXT", {Column::kId, Column::kArtist, Column::kTitle}},
  };
  for (const auto& c : cases) {
    base::sql::Database db = base::sql::Database::open(":memory:");
    // The table is left without rows: the answer comes from its column names alone.
    db.exec(std::string("CREATE TABLE djmdContent (") + c.table + ")");
    EXPECT_EQ(content::present_columns(db, asked), c.expected) << c.table;
  }
  // No table: every optional column is lacking, the others are the reader's to refuse.
  base::sql::Database none = base::sql::Database::open(":memory:");
  EXPECT_EQ(content::present_columns(none, asked), (std::vector<Column>{Column::kId, Column::kArtist, Column::kTitle}));
  // Which columns are optional is the table's: those two, and no other.
  for (const auto& d : content::kColumns) {
    // Making another column optional means changing this condition as well as the column's
    // optional_source, which is empty for a required column.
    const bool optional = d.column == Column::kRemixer || d.column == Column::kIsrc;
    EXPECT_EQ(d.optional_source.empty(), !optional) << d.expression;
  }
}

}  // namespace
