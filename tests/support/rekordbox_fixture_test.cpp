// The synthetic rekordbox libraries every library test stands on: what the builder and
// the generator write must be what a real rekordbox 6 library holds, byte for byte where
// a test asserts on it.
#include "rekordbox_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "formats/rekordbox/rbxml.hpp"
#include "base/sqlite.hpp"

namespace testing_support::rekordbox {
namespace {

namespace fs = std::filesystem;
using base::sql::Database;
using base::sql::Null;
using base::sql::OpenMode;
using base::sql::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Splits on '\n' and keeps the rest of each line, so a '\r' would stay at its end and break an
// exact comparison. A final newline adds no empty element: "a\nb\n" gives "a" and "b", and an
// empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A private copy of master.db, with its -wal when `with_wal`, opened with the test key:
// reading the library in place would fold its -wal into it on close.
Database open_copy(const fs::path& db, const fs::path& into, bool with_wal = true) {
  // The caller gives a folder of its own for this copy. A master.db there is overwritten, but a
  // -wal already there stays when none is copied, and SQLite would read it as part of the new
  // copy.
  fs::create_directories(into);
  fs::copy_file(db, into / "master.db", fs::copy_options::overwrite_existing);
  // SQLite finds the log by name, the database's file name plus "-wal", so the pair must keep
  // matching names in the new folder. Both are copied before the copy is opened, because SQLite
  // picks up the log's changes on opening.
  const fs::path wal = db.string() + "-wal";
  if (with_wal && fs::exists(wal)) fs::copy_file(wal, into / "master.db-wal", fs::copy_options::overwrite_existing);
  return open_library(into / "master.db");
}

// Folds table names and cell values into one 64-bit FNV-1a hash and returns it as decimal text.
// Two libraries compare equal when the same values come in the same order. `folder` must not be
// empty: find() would match an empty text at position 0 again and again, and the replacement loop
// would not end.
std::string digest_of_rows(Database& db, const std::string& folder) {
  std::uint64_t h = 14695981039346656037ull;
  const auto feed = [&](const std::string& s) {
    // The cast keeps a byte in 0 to 255. Where char is signed, a byte of an accented letter would
    // otherwise widen to a negative number and flip the high bits of the hash as well. The
    // multiplication wraps modulo 2^64, which is defined for unsigned types.
    for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    // Closes each value with a byte that does not occur in UTF-8 text. Without it "ab" then "c"
    // would hash like "a" then "bc", and text moving from one column to the next could go unseen.
    h = (h ^ 0xff) * 1099511628211ull;
  };
  // Sorted by name, so that the order in which tables were created does not count. Rows below go
  // by rowid for the same reason: a query without an order promises none, and the hash depends on
  // order.
  for (const auto& t : db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    const std::string table = std::get<std::string>(t[0]);
    feed(table);
    for (const auto& row : db.query("SELECT * FROM `" + table + "` ORDER BY rowid")) {
      for (const Value& v : row) {
        std::string text = base::sql::describe(v);
        // Files made on disk live under the folder, which differs from run to run.
        for (auto at = text.find(folder); at != std::string::npos; at = text.find(folder)) {
          // The search starts again from the beginning after each replacement, so a value that
          // names the folder twice has both places replaced.
          text.replace(at, folder.size(), "<dossier>");
        }
        feed(text);
      }
    }
  }
  return std::to_string(h);
}

// Joins the hash of the rows with the full text of the two side files. The rows are read from a
// copy in `scratch` that includes the -wal, so changes held there count too, while the library
// itself stays as generated. `folder` must be the path the library was generated in, as it is what
// gets masked in the rows.
std::string digest_of_library(const GeneratedLibrary& lib, const fs::path& folder, const fs::path& scratch) {
  Database db = open_copy(lib.db, scratch);
  return digest_of_rows(db, folder.string()) + "|" + read_file(lib.xml) + "|" + read_file(lib.settings);
}

// Gives -1 when the query returned no value, which no count(*) can equal, so a missing result
// fails the comparison with an expected count. A value of another type, SQL NULL included, makes
// std::get throw std::bad_variant_access, and the test fails with it.
std::int64_t int_of(const std::optional<Value>& v) { return v ? std::get<std::int64_t>(*v) : -1; }

// Tries three ways in: the right key, no key and a wrong key.
TEST(FixtureBuilder, OpensWithTheTestKeyAndNotWithout) {
  TempDir dir;
  LibraryBuilder b(dir.path() / "rb");
  b.add_track({});
  const fs::path db = b.write();

  // The connection is a temporary, closed at the end of this statement, before the next ways of
  // opening are tried.
  EXPECT_EQ(int_of(open_library(db).scalar("SELECT count(*) FROM djmdContent")), 1);
  {
    // Opening without a key succeeds, since SQLite does not read the file until the first
    // statement. It is that first read that must throw, which is why the open stands outside the
    // EXPECT_THROW.
    Database plain = Database::open(db.string(), OpenMode::kReadOnly);
    EXPECT_THROW(plain.scalar("SELECT count(*) FROM sqlite_master"), base::sql::Error);
  }
  // With a wrong key the exception must come out of open_library itself, with no query run by the
  // test. Callers therefore learn of a bad key on opening.
  EXPECT_THROW(open_library(db, "une-autre-cle"), base::sql::Error);
  // A library that nothing left in WAL is whole in master.db.
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  // WAL mode is recorded in the database file, so a fresh connection reports it without having set
  // it.
  EXPECT_EQ(std::get<std::string>(*open_library(db).scalar("PRAGMA journal_mode")), "wal");
}

// Compares in both directions: the totals in sqlite_master catch an object too many, and the
// search for each statement of the schema file catches one that is absent or worded differently.
TEST(FixtureBuilder, CreatesEveryTableAndIndexOfTheRealSchema) {
  TempDir dir;
  LibraryBuilder b(dir.path());
  // The default play count is an integer, which matters here: a text count would have DJPlayCount
  // declared VARCHAR(255), and the table's statement has to match the schema file to the letter.
  b.add_track(TrackRow{});
  Database db = open_copy(b.write(), dir / "copie");

  EXPECT_EQ(int_of(db.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table'")), 39);
  // The schema file has 258 index statements, yet 297 indexes are expected. The other 39 are those
  // SQLite makes by itself for PRIMARY KEY and UNIQUE constraints; they have no statement of their
  // own.
  EXPECT_EQ(int_of(db.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'index'")), 297);
  // Each statement of the schema file stands in sqlite_master as written.
  std::istringstream schema(read_file(schema_file()));
  int statements = 0;
  // Relies on the schema file holding one whole statement per line. Empty lines are skipped first,
  // which also makes line.back() valid below.
  for (std::string line; std::getline(schema, line);) {
    if (line.empty()) continue;
    ++statements;
    ASSERT_EQ(line.back(), ';');
    // SQLite keeps the text of a CREATE statement without its closing semicolon, so the last
    // character is cut before the search. The match is exact, spacing and quoting included, and
    // must be found once: two hits would mean a duplicate object.
    const auto found = db.scalar("SELECT count(*) FROM sqlite_master WHERE sql = ?", {line.substr(0, line.size() - 1)});
    EXPECT_EQ(int_of(found), 1) << line;
  }
  // Tables plus indexes, 297 statements. This also stops the test from passing on an empty or
  // truncated schema file, for which the loop would have checked little or nothing.
  EXPECT_EQ(statements, 39 + 258);
}

// The integer count is added before the text one, so the builder has to settle the column's type
// over the whole library and not row by row: the later "3" must turn the earlier 4 into "4".
TEST(FixtureBuilder, TextPlayCountsComeWithATextDeclarationAndAHealthyFile) {
  TempDir dir;
  LibraryBuilder b(dir.path());
  TrackRow as_integer;
  as_integer.play_count = std::int64_t{4};
  const auto integer_id = b.add_track(as_integer);
  TrackRow as_text;
  as_text.play_count = std::string("3");
  const auto text_id = b.add_track(as_text);
  Database db = open_copy(b.write(), dir / "copie");

  std::string declared;
  // In a row of table_info, value 1 is the column's name and value 2 its declared type. `declared`
  // stays empty if the column is absent, and the comparison then fails.
  for (const auto& row : db.query("PRAGMA table_info(djmdContent)"))
    if (std::get<std::string>(row[1]) == "DJPlayCount") declared = std::get<std::string>(row[2]);
  EXPECT_EQ(declared, "VARCHAR(255)");
  // SQLite gives TEXT affinity to a column whose declared type contains CHAR, so numbers put into
  // it are stored as text. typeof shows how the value is really stored, whatever the declaration
  // says.
  EXPECT_EQ(db.scalar("SELECT typeof(DJPlayCount) FROM djmdContent WHERE ID = ?", {text_id}),
            std::optional<Cell>(std::string("text")));
  // A library holds its counts one way only: the integer became text.
  EXPECT_EQ(db.scalar("SELECT DJPlayCount FROM djmdContent WHERE ID = ?", {integer_id}),
            std::optional<Cell>(std::string("4")));
  // Write features check the file's health before and after a batch.
  EXPECT_EQ(db.scalar("PRAGMA quick_check"), std::optional<Cell>(std::string("ok")));
}

// Adds rows that between them use given ids, free ids, empty fields, NULLs and overrides, then
// reads single values back with plain SQL. Later rows lean on the ids returned for earlier ones,
// so the order of the add calls is part of the expected numbers.
TEST(FixtureBuilder, WritesHandMadeRowsExactly) {
  TempDir dir;
  LibraryBuilder b(dir.path());
  TrackRow first;
  first.title = "Nuit Blanche (Extended Mix)";
  first.artist = "Léa Moreau";
  // The spaces on both sides must come back unchanged: names are stored as given, not trimmed.
  first.genre = " House ";
  first.key_name = "F#m";
  first.album = "Été EP";
  first.label = "Pont Neuf Records";
  // The column counts hundredths, so 12450 is a tempo of 124.50.
  first.bpm_x100 = 12450;
  first.comment = "Energy 7 est.";
  first.folder_path = "/Users/dj/Music/Nuit Blanche.flac";
  first.analysis_path = "/PIONEER/USBANLZ/P016/0000A1B2/ANLZ0000.DAT";
  first.play_count = std::string("7");
  first.file_type = 5;
  // Goes unchanged into created_at and updated_at, and its first ten characters, 2022-04-09, must
  // appear in DateCreated and StockDate.
  first.created_at = "2022-04-09 21:37:43.710 +00:00";
  const std::string t1 = b.add_track(first);
  TrackRow second;
  second.id = "98765432";
  second.bpm_x100 = std::nullopt;
  second.year = std::nullopt;
  // An integer on purpose: because the first track has the text "7", this 3 is expected back as
  // the text "3".
  second.play_count = std::int64_t{3};
  second.folder_path = "soundcloud:tracks:123";
  second.service_id = 4;
  second.deleted = true;
  // Rating shows an extra value winning over a field of the row, which has 0 there by default.
  // SampleRate shows one for a column that TrackRow has no field for.
  second.extra = {{"Rating", std::int64_t{5}}, {"SampleRate", std::int64_t{48000}}};
  const std::string t2 = b.add_track(second);
  PlaylistRow folder;
  folder.name = "Sets";
  folder.attribute = 1;
  const std::string f = b.add_playlist(folder);
  PlaylistRow inside;
  inside.name = "Peak time";
  inside.parent_id = f;
  const std::string p = b.add_playlist(inside);
  PlaylistRow odd;
  odd.name = "Sans parent";
  // The override replaces ParentID with NULL in the written row, but the row's parent_id is still
  // "root". Its Seq is therefore counted among the root's children: the folder "Sets" has 1, so
  // this one gets 2.
  odd.extra = {{"ParentID", Null{}}, {"usn", std::int64_t{42}}, {"rb_data_status", std::int64_t{257}}};
  const std::string q = b.add_playlist(odd);
  EntryRow start;
  start.playlist_id = p;
  start.content_id = t1;
  const std::string e1 = b.add_entry(start);
  EntryRow gap;
  gap.playlist_id = p;
  gap.content_id = t2;
  // Leaves a hole in the numbering. The entry added next without a number must get 5, following
  // this 4, and not 2 or 3 as a count of the entries would suggest.
  gap.track_no = 4;
  b.add_entry(gap);
  EntryRow after;
  after.playlist_id = p;
  after.content_id = t1;
  const std::string e3 = b.add_entry(after);
  HistoryRow set;
  set.name = "HISTORY 001";
  set.date_created = "2024-05-01";
  const std::string h = b.add_history(set);
  HistoryEntryRow play;
  play.history_id = h;
  // The play points at the deleted track and starts at number 3. The builder must keep both as
  // given.
  play.content_id = t2;
  play.track_no = 3;
  b.add_history_entry(play);
  Database db = open_copy(b.write(), dir / "copie");

  // The queries below have these two ids written into them, so the test stops here if the builder
  // gave others, instead of failing on dozens of queries that find no row.
  ASSERT_EQ(t1, "1");
  ASSERT_EQ(t2, "98765432");
  const std::string t1q = "FROM djmdContent WHERE ID = '1'";
  const std::string t2q = "FROM djmdContent WHERE ID = '98765432'";
  struct Case {
    std::string sql;
    Value expected;
  };
  // Each query yields one value. Several columns are joined with || where they belong together;
  // since || gives NULL as soon as one part is NULL, a missing part also fails the comparison. The
  // typeof queries pin ids as text, which the joins between tables depend on.
  const std::vector<Case> cases = {
      {"SELECT Title " + t1q, std::string("Nuit Blanche (Extended Mix)")},
      {"SELECT typeof(ID) || typeof(ArtistID) || typeof(GenreID) || typeof(KeyID) " + t1q,
       std::string("texttexttexttext")},
      {"SELECT a.Name FROM djmdContent c JOIN djmdArtist a ON a.ID = c.ArtistID WHERE c.ID = '1'",
       std::string("Léa Moreau")},
      {"SELECT g.Name FROM djmdContent c JOIN djmdGenre g ON g.ID = c.GenreID WHERE c.ID = '1'",
       std::string(" House ")},
      {"SELECT k.ScaleName FROM djmdContent c JOIN djmdKey k ON k.ID = c.KeyID WHERE c.ID = '1'", std::string("F#m")},
      {"SELECT l.Name FROM djmdContent c JOIN djmdLabel l ON l.ID = c.LabelID WHERE c.ID = '1'",
       std::string("Pont Neuf Records")},
      {"SELECT al.Name FROM djmdContent c JOIN djmdAlbum al ON al.ID = c.AlbumID WHERE c.ID = '1'",
       std::string("Été EP")},
      {"SELECT BPM " + t1q, std::int64_t{12450}},
      {"SELECT ReleaseYear " + t1q, std::int64_t{2020}},
      {"SELECT Commnt " + t1q, std::string("Energy 7 est.")},
      {"SELECT FolderPath " + t1q, std::string("/Users/dj/Music/Nuit Blanche.flac")},
      {"SELECT FileNameL " + t1q, std::string("Nuit Blanche.flac")},
      {"SELECT AnalysisDataPath " + t1q, std::string("/PIONEER/USBANLZ/P016/0000A1B2/ANLZ0000.DAT")},
      {"SELECT DJPlayCount " + t1q, std::string("7")},
      {"SELECT typeof(DJPlayCount) " + t1q, std::string("text")},
      {"SELECT FileType " + t1q, std::int64_t{5}},
      {"SELECT ColorID " + t1q, std::string("0")},
      {"SELECT created_at " + t1q, std::string("2022-04-09 21:37:43.710 +00:00")},
      {"SELECT updated_at " + t1q, std::string("2022-04-09 21:37:43.710 +00:00")},
      {"SELECT DateCreated || '|' || StockDate " + t1q, std::string("2022-04-09|2022-04-09")},
      {"SELECT MasterSongID " + t1q, std::string("1")},
      {"SELECT ServiceID " + t1q, std::int64_t{0}},
      {"SELECT rb_local_deleted " + t1q, std::int64_t{0}},
      {"SELECT BPM " + t2q, Null{}},
      {"SELECT ReleaseYear " + t2q, Null{}},
      {"SELECT Commnt " + t2q, Null{}},
      {"SELECT ArtistID " + t2q, Null{}},
      {"SELECT DJPlayCount " + t2q, std::string("3")},  // a text count makes every count text
      {"SELECT ServiceID " + t2q, std::int64_t{4}},
      {"SELECT AnalysisDataPath " + t2q, std::string()},
      {"SELECT Rating || '/' || SampleRate " + t2q, std::string("5/48000")},
      {"SELECT rb_local_deleted " + t2q, std::int64_t{1}},
      {"SELECT ParentID || '/' || Attribute || '/' || Seq FROM djmdPlaylist WHERE ID = '" + f + "'",
       std::string("root/1/1")},
      {"SELECT ParentID || '/' || Attribute || '/' || Seq FROM djmdPlaylist WHERE ID = '" + p + "'",
       std::string(f + "/0/1")},
      {"SELECT ParentID FROM djmdPlaylist WHERE ID = '" + q + "'", Null{}},
      {"SELECT usn || '/' || rb_data_status FROM djmdPlaylist WHERE ID = '" + q + "'", std::string("42/257")},
      {"SELECT Seq FROM djmdPlaylist WHERE ID = '" + q + "'", std::int64_t{2}},
      {"SELECT group_concat(ContentID || ':' || TrackNo, ' ') FROM djmdSongPlaylist WHERE PlaylistID = '" + p + "'",
       std::string("1:1 98765432:4 1:5")},
      {"SELECT typeof(PlaylistID) || typeof(ContentID) FROM djmdSongPlaylist WHERE ID = '" + e1 + "'",
       std::string("texttext")},
      {"SELECT TrackNo FROM djmdSongPlaylist WHERE ID = '" + e3 + "'", std::int64_t{5}},
      {"SELECT Name || '/' || DateCreated || '/' || Attribute || '/' || ParentID FROM djmdHistory WHERE ID = '" + h +
           "'",
       std::string("HISTORY 001/2024-05-01/0/root")},
      {"SELECT ContentID || ':' || TrackNo FROM djmdSongHistory WHERE HistoryID = '" + h + "'",
       std::string("98765432:3")},
  };
  for (const Case& c : cases) {
    const auto got = db.scalar(c.sql);
    // A missing row and a NULL column are different results: the first gives an empty optional and
    // stops the test here, the second gives a value holding Null, which several cases expect.
    ASSERT_TRUE(got.has_value()) << c.sql;
    // Both sides are turned into text by the same function, so values of different types go
    // through one comparison and a failure prints readably.
    EXPECT_EQ(base::sql::describe(*got), base::sql::describe(c.expected)) << c.sql;
  }
}

// Checks two libraries: one left at its defaults, as if it never synced, and one with the
// property, counter and sync setters used, where the given values must replace the derived ones.
TEST(FixtureBuilder, FillsBookkeepingAsRekordboxDoes) {
  TempDir dir;
  LibraryBuilder local(dir / "local");
  local.add_track({});
  local.add_playlist({});
  Database db = open_copy(local.write(), dir / "copie-local");

  EXPECT_THAT(db.query("SELECT DBVersion, typeof(DBID) FROM djmdProperty"),
              ElementsAre(ElementsAre(Value{std::string("6000")}, Value{std::string("text")})));
  // The change counter is the highest number any row carries.
  EXPECT_EQ(db.scalar("SELECT int_1 FROM agentRegistry WHERE registry_id = 'localUpdateCount'"),
            db.scalar("SELECT max(rb_local_usn) FROM (SELECT rb_local_usn FROM djmdContent UNION ALL "
                      "SELECT rb_local_usn FROM djmdPlaylist UNION ALL SELECT rb_local_usn FROM djmdMenuItems)"));
  // All conditions sit in one WHERE clause, so the count is 1 only if the single track meets every
  // one of them. A UUID in its usual form has 32 hexadecimal digits and 4 hyphens, hence the
  // length of 36.
  EXPECT_EQ(int_of(db.scalar("SELECT count(*) FROM djmdContent WHERE usn IS NULL AND rb_local_usn > 0 AND "
                             "rb_data_status = 0 AND rb_local_synced = 0 AND length(UUID) = 36")),
            1);
  // Checked before the next comparison, which needs exactly one such row to read its number from.
  EXPECT_EQ(int_of(db.scalar("SELECT count(*) FROM djmdMenuItems WHERE Name = 'TRACK'")), 1);
  EXPECT_EQ(db.scalar("SELECT ContentLink FROM djmdContent"),
            db.scalar("SELECT rb_local_usn FROM djmdMenuItems WHERE Name = 'TRACK'"));
  EXPECT_EQ(db.scalar("SELECT MasterDBID FROM djmdContent"), db.scalar("SELECT DBID FROM djmdProperty"));
  // A missing djmdDevice row would fail here too: an empty optional does not equal the DBID that
  // was found.
  EXPECT_EQ(db.scalar("SELECT MasterDBID FROM djmdDevice"), db.scalar("SELECT DBID FROM djmdProperty"));
  EXPECT_EQ(int_of(db.scalar("SELECT count(*) FROM djmdCloudProperty")), 0);
  // Goes further than quick_check, as it also compares the content of the indexes with their
  // tables.
  EXPECT_EQ(std::get<std::string>(*db.scalar("PRAGMA integrity_check")), "ok");

  LibraryBuilder odd(dir / "odd");
  odd.set_db_version("6001");
  // The trailing space is deliberate and must survive: the query below expects "123 " and not
  // "123".
  odd.set_dbid("123 ");
  odd.add_second_property_row("456");
  // Replaces the number the builder would otherwise take from the rows it writes.
  odd.set_local_update_count(7);
  odd.mark_cloud_synced(true);
  odd.add_track({});
  TrackRow gone;
  gone.deleted = true;
  odd.add_track(gone);
  Database cloud = open_copy(odd.write(), dir / "copie-odd");
  // Both property rows must carry the version set once above; rowid order puts the builder's own
  // DBID before the second one.
  EXPECT_THAT(cloud.query("SELECT DBID, DBVersion FROM djmdProperty ORDER BY rowid"),
              ElementsAre(ElementsAre(Value{std::string("123 ")}, Value{std::string("6001")}),
                          ElementsAre(Value{std::string("456")}, Value{std::string("6001")})));
  EXPECT_EQ(int_of(cloud.scalar("SELECT int_1 FROM agentRegistry WHERE registry_id = 'localUpdateCount'")), 7);
  // Ordering by rb_local_deleted puts the live track (0) before the deleted one (1), so 256 is
  // expected first and 258 second.
  EXPECT_THAT(cloud.query("SELECT rb_local_synced, usn IS NOT NULL AND usn != 0, rb_data_status FROM djmdContent "
                          "ORDER BY rb_local_deleted"),
              ElementsAre(ElementsAre(Value{std::int64_t{1}}, Value{std::int64_t{1}}, Value{std::int64_t{256}}),
                          ElementsAre(Value{std::int64_t{1}}, Value{std::int64_t{1}}, Value{std::int64_t{258}})));
  EXPECT_EQ(int_of(cloud.scalar("SELECT count(*) FROM djmdCloudProperty WHERE Reserved1 = 'SyncService'")), 1);
  EXPECT_EQ(int_of(cloud.scalar("SELECT count(*) FROM agentRegistry WHERE registry_id = 'lastSyncTime'")), 1);
  EXPECT_THAT(read_file(odd.settings_path()), HasSubstr("<VALUE name=\"EnableLibrarySync\" val=\"1\"/>"));
}

// The row is passed by value, so `t` still holds id "1" for the second call. The refusal must
// leave the builder usable, and the failed call must not use up a number: the next free id is 2.
TEST(FixtureBuilder, RefusesAnIdGivenTwice) {
  TempDir dir;
  LibraryBuilder b(dir.path());
  TrackRow t;
  t.id = "1";
  b.add_track(t);
  EXPECT_THROW(b.add_track(t), std::logic_error);
  EXPECT_EQ(b.add_track({}), "2");  // the next free number skips the taken one
}

// Adds playlists that differ in whether they are live and in `in_xml`, then compares the whole
// file line by line. Ids are decimal in the database and hexadecimal in the file: 300 is 1*256 +
// 2*16 + 12, written 12C, and the parent "root" becomes 0.
TEST(FixtureXml, ListsEveryLivePlaylistOnceInHexadecimal) {
  TempDir dir;
  LibraryBuilder b(dir.path());
  // A helper that fixes the time stamp and varies the rest. Leaving out `in_xml` keeps the
  // builder's own rule, by which live rows are listed and deleted ones are not.
  const auto playlist = [&](std::string id, std::string parent, std::int64_t attribute, bool deleted = false,
                            std::optional<bool> in_xml = std::nullopt) {
    PlaylistRow p;
    p.id = std::move(id);
    p.parent_id = std::move(parent);
    p.attribute = attribute;
    p.deleted = deleted;
    p.in_xml = in_xml;
    p.created_at = "2023-11-14 22:13:20.000 +00:00";
    return b.add_playlist(p);
  };
  playlist("31", "root", 0);
  playlist("300", "root", 1);
  playlist("4095", "300", 0);
  // Larger than 2147483647, so the conversion to B2D05E00 fails if the id passes through a signed
  // 32-bit integer.
  playlist("3000000000", "300", 4);
  // Deleted and without a choice, so it is left out. The next two reverse the rule: 100000 is live
  // but kept out, and 78 is deleted but listed.
  playlist("77", "root", 0, /*deleted=*/true);
  playlist("100000", "root", 0, false, /*in_xml=*/false);
  playlist("78", "root", 0, /*deleted=*/true, /*in_xml=*/true);
  b.write();
  const std::string xml = read_file(b.xml_path());

  // The time stamp in the file counts milliseconds since 1970 in UTC: 2023-11-14 22:13:20 is
  // 1700000000 seconds, times 1000.
  const std::string ts = "Timestamp=\"1700000000000\" Lib_Type=\"0\" CheckType=\"0\"/>";
  EXPECT_THAT(lines_of(xml), ElementsAre("<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                                         "<MASTER_PLAYLIST Version=\"1.0.0\" AutomaticSync=\"0\">",
                                         "  <PRODUCT Name=\"rekordbox\" Version=\"6.8.5\" Company=\"AlphaTheta\"/>",
                                         "  <PLAYLISTS>", "    <NODE Id=\"1F\" ParentId=\"0\" Attribute=\"0\" " + ts,
                                         "    <NODE Id=\"12C\" ParentId=\"0\" Attribute=\"1\" " + ts,
                                         "    <NODE Id=\"FFF\" ParentId=\"12C\" Attribute=\"0\" " + ts,
                                         "    <NODE Id=\"B2D05E00\" ParentId=\"12C\" Attribute=\"4\" " + ts,
                                         "    <NODE Id=\"4E\" ParentId=\"0\" Attribute=\"0\" " + ts, "  </PLAYLISTS>",
                                         "</MASTER_PLAYLIST>"));
  EXPECT_EQ(xml.find('\r'), std::string::npos);
  // Splitting into lines hides whether the text ended with a newline, so that is checked on the
  // raw text.
  EXPECT_EQ(xml.back(), '\n');
  // The application's own reader of the file accepts it.
  EXPECT_THAT(formats::rekordbox::rbxml::node_ids(xml), ElementsAre("31", "300", "4095", "3000000000", "78"));
}

// Counts whole lines instead of searching for a name, which shows that a value set twice leaves
// one line with the later value and no trace of the earlier.
TEST(FixtureSettings, HoldsOrdinaryDefaultsAndTheValuesSet) {
  TempDir dir;
  LibraryBuilder b(dir.path());
  b.set_setting("EnableLibrarySync", "2");
  b.set_setting("EnableLibrarySync", "1");
  b.set_setting("DropboxSharingPath", "/Users/dj/Dropbox");
  // An empty value is still a value: the line must be written with val="" and not dropped.
  b.set_setting("nouveauReglage", "");
  b.write();
  const std::string text = read_file(b.settings_path());
  struct Case {
    std::string line;
    int times;
  };
  const std::vector<Case> cases = {
      {"  <VALUE name=\"EnableLibrarySync\" val=\"1\"/>", 1},
      {"  <VALUE name=\"EnableLibrarySync\" val=\"2\"/>", 0},
      {"  <VALUE name=\"DropboxSharingPath\" val=\"/Users/dj/Dropbox\"/>", 1},
      {"  <VALUE name=\"CloudDirectPlay\" val=\"0\"/>", 1},
      {"  <VALUE name=\"CollectionAutoExportEnable\" val=\"0\"/>", 1},
      {"  <VALUE name=\"nouveauReglage\" val=\"\"/>", 1},
  };
  const auto lines = lines_of(text);
  for (const Case& c : cases) {
    // The comparison covers the whole line, with its two leading spaces, so a change of layout
    // fails as well.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), c.times) << c.line;
  }
  EXPECT_EQ(lines.front(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");

  // A second library with no setting given shows the default that the calls above replaced.
  TempDir plain_dir;
  LibraryBuilder plain(plain_dir.path());
  plain.write();
  EXPECT_THAT(read_file(plain.settings_path()), HasSubstr("<VALUE name=\"EnableLibrarySync\" val=\"0\"/>"));
}

// One change is given before write() and one after it. Both must be visible when master.db is read
// together with its -wal, and neither when it is read alone.
TEST(FixtureWal, KeepsLaterChangesInTheWalFileOnly) {
  TempDir dir;
  LibraryBuilder b(dir / "rb");
  TrackRow t;
  t.title = "Avant";
  const std::string id = b.add_track(t);
  b.then_in_wal("UPDATE djmdContent SET Title = 'Après' WHERE ID = '" + id + "'");
  const fs::path db = b.write();
  // The library is already written, so this runs at once and has to add to the log without losing
  // the UPDATE queued earlier.
  b.then_in_wal(
      "INSERT INTO djmdPlaylist (ID, Name, Attribute, ParentID, created_at, updated_at) "
      "VALUES ('900', 'Ajoutée', 0, 'root', '2024-06-01 10:00:00.000 +00:00', "
      "'2024-06-01 10:00:00.000 +00:00')");

  ASSERT_TRUE(fs::exists(db.string() + "-wal"));
  EXPECT_GT(fs::file_size(db.string() + "-wal"), 0u);
  Database with_wal = open_copy(db, dir / "avec-wal");
  EXPECT_EQ(std::get<std::string>(*with_wal.scalar("SELECT Title FROM djmdContent")), "Après");
  EXPECT_EQ(int_of(with_wal.scalar("SELECT count(*) FROM djmdPlaylist WHERE ID = '900'")), 1);
  // Uses another folder than the copy above. In the same one, the -wal copied there would still
  // lie beside master.db and its changes would show.
  Database without = open_copy(db, dir / "sans-wal", /*with_wal=*/false);
  EXPECT_EQ(std::get<std::string>(*without.scalar("SELECT Title FROM djmdContent")), "Avant");
  EXPECT_EQ(int_of(without.scalar("SELECT count(*) FROM djmdPlaylist WHERE ID = '900'")), 0);
}

// Nearly all the awkward cases are on, so the random choices behind them are covered by the
// comparison too. The third digest guards against a generator that ignores its seed, which the
// first two alone would accept.
TEST(FixtureGenerate, SameSeedGivesSameRowsAndAnotherSeedOthers) {
  TempDir dir;
  GenerateOptions o;
  o.seed = 42;
  o.tracks = 40;
  o.entries = 80;
  o.deleted_rows = o.smart_playlists = o.special_playlists = o.history_breaks = o.streaming_tracks = true;
  o.missing_files = o.parent_loop = o.wal_side_file = true;
  // Each library has its own folder, so file paths in its rows differ between runs; the digest
  // masks that folder. The scratch copy goes beside the library and not into it.
  const auto digest = [&](const std::string& name, std::uint64_t seed) {
    GenerateOptions with = o;
    with.seed = seed;
    const GeneratedLibrary lib = generate_library(dir / name, with);
    return digest_of_library(lib, dir / name, dir / (name + "-copie"));
  };
  const std::string first = digest("a", 42);
  EXPECT_EQ(digest("b", 42), first);
  EXPECT_NE(digest("c", 43), first);
}

// Asks for numbers other than the defaults, so a generator that ignored an option would be
// noticed, and compares the rows with the lists of ids returned.
TEST(FixtureGenerate, MakesTheSizesAskedAndListsLiveIds) {
  TempDir dir;
  GenerateOptions o;
  o.tracks = 30;
  o.playlists = 7;
  o.folders = 3;
  o.entries = 60;
  o.histories = 3;
  const GeneratedLibrary lib = generate_library(dir.path(), o);
  Database db = open_copy(lib.db, dir / "copie");

  EXPECT_EQ(int_of(db.scalar("SELECT count(*) FROM djmdContent WHERE rb_local_deleted = 0")), 30);
  EXPECT_EQ(int_of(db.scalar("SELECT count(*) FROM djmdPlaylist WHERE Attribute = 0")), 7);
  EXPECT_EQ(int_of(db.scalar("SELECT count(*) FROM djmdPlaylist WHERE Attribute = 1")), 3);
  EXPECT_EQ(int_of(db.scalar("SELECT count(*) FROM djmdSongPlaylist")), 60);
  EXPECT_EQ(int_of(db.scalar("SELECT count(*) FROM djmdHistory WHERE Attribute = 0")), 3);
  EXPECT_EQ(lib.track_ids.size(), 30u);
  EXPECT_EQ(lib.playlist_ids.size(), 7u);
  EXPECT_EQ(lib.folder_ids.size(), 3u);
  EXPECT_EQ(lib.history_ids.size(), 3u);
  // An ordinary library: every id listed is a live row, nothing is pending for a cloud.
  for (const std::string& id : lib.track_ids) {
    EXPECT_EQ(int_of(db.scalar("SELECT count(*) FROM djmdContent WHERE ID = ? AND rb_local_deleted = 0", {id})), 1);
  }
  EXPECT_EQ(int_of(db.scalar("SELECT count(*) FROM djmdContent WHERE usn IS NOT NULL OR rb_data_status != 0")), 0);
  // Counts entries whose track or playlist does not exist; the next query counts tracks that stand
  // twice in one playlist. An ordinary library must have neither.
  EXPECT_EQ(int_of(db.scalar("SELECT count(*) FROM djmdSongPlaylist s WHERE NOT EXISTS (SELECT 1 FROM djmdContent c "
                             "WHERE c.ID = s.ContentID) OR NOT EXISTS (SELECT 1 FROM djmdPlaylist p WHERE p.ID = "
                             "s.PlaylistID)")),
            0);
  EXPECT_EQ(int_of(db.scalar("SELECT count(*) FROM (SELECT 1 FROM djmdSongPlaylist GROUP BY PlaylistID, ContentID "
                             "HAVING count(*) > 1)")),
            0);
  // Counts the rows that break the expected form. A NULL BPM is caught too, as its typeof is
  // 'null'. In the LIKE pattern each underscore stands for exactly one character, so the stamp
  // needs three digits' room after the seconds.
  EXPECT_EQ(
      int_of(db.scalar("SELECT count(*) FROM djmdContent WHERE typeof(ID) != 'text' OR typeof(ColorID) != "
                       "'text' OR typeof(BPM) != 'integer' OR created_at NOT LIKE '____-__-__ __:__:__.___ +00:00'")),
      0);
  // The 7 playlists and the 3 folders each have a node.
  EXPECT_EQ(formats::rekordbox::rbxml::node_ids(read_file(lib.xml)).size(), 10u);
}

// Each awkward case shows in the rows when switched on, and not in an ordinary library.
TEST(FixtureGenerate, EachAwkwardCaseShowsInTheLibrary) {
  // One awkward case: how to switch it on and how to see it in a finished library. `measure` gets
  // both the opened copy and the returned paths, because some cases show in the files and not in
  // the rows.
  struct Case {
    const char* name;
    std::function<void(GenerateOptions&)> switch_on;
    // Non-zero when the case is present.
    std::function<std::int64_t(Database&, const GeneratedLibrary&)> measure;
  };
  // Turns a query into a measure. The text is captured by value because the returned function is
  // called long after this argument is gone.
  const auto sql = [](std::string text) {
    return [text](Database& db, const GeneratedLibrary&) { return int_of(db.scalar(text)); };
  };
  // A product of counts is above zero only when every factor is, so deleted_rows must yield
  // deleted rows in all five tables. For history_breaks one factor looks for a set whose highest
  // number differs from its number of plays: plays 1, 2 and 4 have maximum 4 but count 3.
  const std::vector<Case> cases = {
      {"deleted_rows", [](GenerateOptions& o) { o.deleted_rows = true; },
       sql("SELECT (SELECT count(*) FROM djmdContent WHERE rb_local_deleted = 1) * "
           "(SELECT count(*) FROM djmdSongPlaylist WHERE rb_local_deleted = 1) * "
           "(SELECT count(*) FROM djmdPlaylist WHERE rb_local_deleted = 1) * "
           "(SELECT count(*) FROM djmdHistory WHERE rb_local_deleted = 1) * "
           "(SELECT count(*) FROM djmdSongHistory WHERE rb_local_deleted = 1)")},
      {"smart_playlists", [](GenerateOptions& o) { o.smart_playlists = true; },
       sql("SELECT count(*) FROM djmdSongPlaylist s JOIN djmdPlaylist p ON p.ID = s.PlaylistID "
           "WHERE p.Attribute = 4 AND p.SmartList LIKE '<NODE %'")},
      {"special_playlists", [](GenerateOptions& o) { o.special_playlists = true; },
       [](Database& db, const GeneratedLibrary& lib) {
         const auto in_xml = formats::rekordbox::rbxml::node_ids(read_file(lib.xml));
         const bool absent = std::find(in_xml.begin(), in_xml.end(), "100000") == in_xml.end();
         const auto rows =
             int_of(db.scalar("SELECT count(*) FROM djmdPlaylist WHERE ID IN ('100000', '200000') "
                              "AND Attribute = 0 AND rb_local_deleted = 0"));
         return absent && rows == 2 ? 1 : 0;
       }},
      {"history_breaks", [](GenerateOptions& o) { o.history_breaks = true; },
       sql("SELECT (SELECT count(*) FROM djmdSongHistory s JOIN djmdContent c ON c.ID = s.ContentID "
           "WHERE c.rb_local_deleted = 1) * (SELECT count(*) FROM (SELECT HistoryID FROM djmdSongHistory "
           "GROUP BY HistoryID HAVING max(TrackNo) != count(*)))")},
      {"streaming_tracks", [](GenerateOptions& o) { o.streaming_tracks = true; },
       sql("SELECT count(*) FROM djmdContent WHERE ServiceID != 0 AND FolderPath LIKE 'soundcloud:tracks:%' "
           "AND FileType = 0 AND FileNameL = ''")},
      {"missing_files", [](GenerateOptions& o) { o.missing_files = true; },
       [](Database& db, const GeneratedLibrary& lib) -> std::int64_t {
         // Must come first: with an empty music folder the prefix below would be just "/", which
         // every absolute path starts with.
         if (lib.music_folder.empty()) return 0;
         std::int64_t present = 0, gone = 0, elsewhere = 0;
         for (const auto& row : db.query("SELECT FolderPath FROM djmdContent WHERE rb_local_deleted = 0")) {
           const std::string path = std::get<std::string>(row[0]);
           // rfind with position 0 tests for a prefix. The added slash keeps a neighbouring folder
           // whose name merely begins the same way from matching.
           if (path.rfind(lib.music_folder.string() + "/", 0) != 0) {
             ++elsewhere;
           } else {
             ++(fs::is_regular_file(path) ? present : gone);
           }
         }
         // Needs at least one file present and one gone, and no live track outside the folder: 15
         // present and 5 gone give 75, while 20 present and none gone give 0.
         return elsewhere == 0 ? present * gone : 0;
       }},
      {"text_play_counts", [](GenerateOptions& o) { o.text_play_counts = true; },
       sql("SELECT count(*) FROM djmdContent WHERE typeof(DJPlayCount) = 'text' AND DJPlayCount GLOB '[0-9]*'")},
      {"parent_loop", [](GenerateOptions& o) { o.parent_loop = true; },
       sql("SELECT count(*) FROM djmdPlaylist a JOIN djmdPlaylist b ON a.ParentID = b.ID AND b.ParentID = a.ID "
           "WHERE a.Attribute = 1 AND b.Attribute = 1")},
      {"wal_side_file", [](GenerateOptions& o) { o.wal_side_file = true; },
       [](Database&, const GeneratedLibrary& lib) -> std::int64_t {
         // Looks beside the original database. That works because the tests open copies: opening
         // and closing the original would fold its log into master.db.
         const fs::path wal = lib.db.string() + "-wal";
         return fs::exists(wal) ? static_cast<std::int64_t>(fs::file_size(wal)) : 0;
       }},
  };
  TempDir dir;
  GenerateOptions ordinary;
  ordinary.seed = 7;
  ordinary.tracks = 20;
  // This option is on by default, so it has to be switched off for the ordinary library to measure
  // 0 in that case.
  ordinary.text_play_counts = false;
  // Opening an encrypted library costs a key derivation: the libraries are made side by side.
  const auto measure = [&](const std::string& name, const GenerateOptions& o, const Case& c) {
    const GeneratedLibrary lib = generate_library(dir / name, o);
    Database db = open_copy(lib.db, dir / (name + "-copie"));
    return c.measure(db, lib);
  };
  struct Outcome {
    std::future<std::int64_t> off;
    std::future<std::int64_t> on;
  };
  // Made once, before the threads start, and shared by the "off" runs, which just copy it.
  const GeneratedLibrary plain = generate_library(dir / "ordinaire", ordinary);
  std::vector<Outcome> outcomes;
  for (const Case& c : cases) {
    GenerateOptions o = ordinary;
    c.switch_on(o);
    // `&c = c` binds to the element of `cases`, which outlives the loop's variable. The options
    // `o` live for one turn of the loop, but std::async copies its arguments, so the second task
    // has its own. The vector `outcomes` is declared last and its futures wait for their tasks
    // when destroyed, so an early exit does not leave a thread using destroyed data.
    outcomes.push_back({std::async(std::launch::async,
                                   [&, &c = c] {
                                     Database db = open_copy(plain.db, dir / ("ordinaire-" + std::string(c.name)));
                                     return c.measure(db, plain);
                                   }),
                        std::async(std::launch::async, measure, std::string(c.name), o, std::cref(c))});
  }
  // get() waits for the task and rethrows here what it threw on its thread. The trace names the
  // case, as the two expectations read the same for each.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(outcomes[i].off.get(), 0);
    EXPECT_GT(outcomes[i].on.get(), 0);
  }
}

// Compares the two views of one generated library: with the log the first live track has an edited
// title and there is one more playlist entry; without it neither shows.
TEST(FixtureGenerate, WalSideFileHoldsChangesThatMasterDbLacks) {
  TempDir dir;
  GenerateOptions o;
  o.wal_side_file = true;
  const GeneratedLibrary lib = generate_library(dir / "rb", o);
  // Stops here if no change was recorded, since the comparisons below would then have no meaning.
  ASSERT_FALSE(lib.wal_changes.empty());
  Database with_wal = open_copy(lib.db, dir / "avec");
  Database without = open_copy(lib.db, dir / "sans", /*with_wal=*/false);
  const std::string title = "SELECT Title FROM djmdContent WHERE ID = '" + lib.track_ids.front() + "'";
  EXPECT_THAT(std::get<std::string>(*with_wal.scalar(title)), ::testing::EndsWith(" (édité)"));
  EXPECT_THAT(std::get<std::string>(*without.scalar(title)), ::testing::Not(::testing::EndsWith(" (édité)")));
  EXPECT_EQ(int_of(with_wal.scalar("SELECT count(*) FROM djmdSongPlaylist")),
            int_of(without.scalar("SELECT count(*) FROM djmdSongPlaylist")) + 1);
  // The changes are numbered as rekordbox numbers them: the counter follows the rows.
  EXPECT_EQ(with_wal.scalar("SELECT int_1 FROM agentRegistry WHERE registry_id = 'localUpdateCount'"),
            with_wal.scalar("SELECT max(rb_local_usn) FROM djmdSongPlaylist"));
}

}  // namespace
}  // namespace testing_support::rekordbox
