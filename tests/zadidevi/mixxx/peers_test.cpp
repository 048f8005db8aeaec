// What a real Mixxx 2.3 meets in a library database the toolkit builds: its own schema at
// version 32, its hidden playlists, its cue positions (negative ones included) and beats.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "zadidevi/mixxx/database.hpp"
#include "zadidevi/mixxx/fixture.hpp"
#include "zadidevi/mixxx/read.hpp"
#include "zadidevi/mixxx/schema.hpp"
#include "zadidevi/mixxx/write.hpp"

namespace zadidevi::mixxx {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sql;
using base::sql::Null;
using base::sql::Value;
using testing_support::TempDir;
using Rows = std::vector<std::vector<Value>>;

// The schema that Mixxx 2.3.3 makes on a first start with an empty settings folder, as
// sqlite3's .schema prints it (SQLite's own sqlite_sequence left out).
constexpr const char* kMixxx32 = R"sql(
CREATE TABLE settings (
        name TEXT UNIQUE NOT NULL,
        value TEXT,
        locked INTEGER DEFAULT 0,
        hidden INTEGER DEFAULT 0);
CREATE TABLE track_locations (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        location varchar(512) UNIQUE,
        filename varchar(512),
        directory varchar(512),
        filesize INTEGER,
        fs_deleted INTEGER,
        needs_verification INTEGER);
CREATE TABLE LibraryHashes (
        directory_path VARCHAR(256) primary key,
        hash INTEGER,
        directory_deleted INTEGER, needs_verification INTEGER DEFAULT 0);
CREATE TABLE Playlists (
        id INTEGER primary key,
        name varchar(48),
        position INTEGER,
        hidden INTEGER DEFAULT 0 NOT NULL,
        date_created datetime,
        date_modified datetime, locked integer DEFAULT 0);
CREATE TABLE PlaylistTracks (
        id INTEGER primary key,
        playlist_id INTEGER REFERENCES Playlists(id),
        track_id INTEGER REFERENCES "library_old"(id),
        position INTEGER, pl_datetime_added);
CREATE TABLE cues (
        id integer PRIMARY KEY AUTOINCREMENT,
        track_id integer NOT NULL REFERENCES "library_old"(id),
        type integer DEFAULT 0 NOT NULL,
        position integer DEFAULT -1 NOT NULL,
        length integer DEFAULT 0 NOT NULL,
        hotcue integer DEFAULT -1 NOT NULL,
        label text DEFAULT '' NOT NULL, color INTEGER DEFAULT 4294901760 NOT NULL);
CREATE TABLE crates (
        id integer PRIMARY KEY AUTOINCREMENT,
        name varchar(48) UNIQUE NOT NULL,
        count integer DEFAULT 0,
        show integer DEFAULT 1, locked integer DEFAULT 0, autodj_source integer DEFAULT 0);
CREATE TABLE crate_tracks (
        crate_id integer NOT NULL REFERENCES crates(id),
        track_id integer NOT NULL REFERENCES "library_old"(id),
        UNIQUE (crate_id, track_id));
CREATE TABLE library (
        id INTEGER primary key AUTOINCREMENT,
        artist varchar(64),
        title varchar(64),
        album varchar(64),
        year varchar(16),
        genre varchar(64),
        tracknumber varchar(3),
        location integer REFERENCES track_locations(location),
        comment varchar(256),
        url varchar(256),
        duration float,
        bitrate integer,
        samplerate integer,
        cuepoint integer,
        bpm float,
        wavesummaryhex blob,
        channels integer,
        datetime_added DEFAULT CURRENT_TIMESTAMP,
        mixxx_deleted integer,
        played integer,
        header_parsed integer DEFAULT 0, filetype varchar(8) DEFAULT "?", replaygain float DEFAULT 0, timesplayed integer DEFAULT 0, rating integer DEFAULT 0, key varchar(8) DEFAULT "", beats BLOB, beats_version TEXT, composer varchar(64) DEFAULT "", bpm_lock INTEGER DEFAULT 0, beats_sub_version TEXT DEFAULT '', keys BLOB, keys_version TEXT, keys_sub_version TEXT, key_id INTEGER DEFAULT 0, grouping TEXT DEFAULT "", album_artist TEXT DEFAULT "", coverart_source INTEGER DEFAULT 0, coverart_type INTEGER DEFAULT 0, coverart_location TEXT DEFAULT "", coverart_hash INTEGER DEFAULT 0, replaygain_peak REAL DEFAULT -1.0, tracktotal TEXT DEFAULT '//', color INTEGER);
CREATE TABLE itunes_library (
        id INTEGER primary key,
        artist varchar(48), title varchar(48),
        album varchar(48), year varchar(16),
        genre varchar(32), tracknumber varchar(3),
        location varchar(512),
        comment varchar(60),
        duration integer,
        bitrate integer,
        bpm integer,
        rating integer, grouping TEXT DEFAULT "", album_artist TEXT DEFAULT "");
CREATE TABLE itunes_playlists (
        id INTEGER primary key,
        name varchar(100) UNIQUE);
CREATE TABLE itunes_playlist_tracks (
        id INTEGER primary key AUTOINCREMENT,
        playlist_id INTEGER REFERENCES itunes_playlist(id),
        track_id INTEGER REFERENCES itunes_library(id), position INTEGER DEFAULT 0);
CREATE TABLE traktor_library (
        id INTEGER primary key AUTOINCREMENT,
        artist varchar(48), title varchar(48),
        album varchar(48), year varchar(16),
        genre varchar(32), tracknumber varchar(3),
        location varchar(512) UNIQUE,
        comment varchar(60),
        duration integer,
        bitrate integer,
        bpm float,
        key varchar(6),
        rating integer
        );
CREATE TABLE traktor_playlists (
        id INTEGER primary key,
        name varchar(100) UNIQUE
        );
CREATE TABLE traktor_playlist_tracks (
        id INTEGER primary key AUTOINCREMENT,
        playlist_id INTEGER REFERENCES traktor_playlist(id),
        track_id INTEGER REFERENCES traktor_library(id)
        , position INTEGER DEFAULT 0);
CREATE TABLE rhythmbox_library (
        id INTEGER primary key AUTOINCREMENT,
        artist varchar(48), title varchar(48),
        album varchar(48), year varchar(16),
        genre varchar(32), tracknumber varchar(3),
        location varchar(512) UNIQUE,
        comment varchar(60),
        duration integer,
        bitrate integer,
        bpm float,
        key varchar(6),
        rating integer
        );
CREATE TABLE rhythmbox_playlists (
        id INTEGER primary key AUTOINCREMENT,
        name varchar(100) UNIQUE
        );
CREATE TABLE rhythmbox_playlist_tracks (
        id INTEGER primary key AUTOINCREMENT,
        playlist_id INTEGER REFERENCES rhythmbox_playlist(id),
        track_id INTEGER REFERENCES rhythmbox_library(id)
        , position INTEGER DEFAULT 0);
CREATE TABLE track_analysis (
      id INTEGER primary key AUTOINCREMENT,
      track_id INTEGER NOT NULL REFERENCES track_locations(id),
      type varchar(512),
      description varchar(1024),
      version varchar(512),
      created DEFAULT CURRENT_TIMESTAMP,
      data_checksum varchar(512)
    );
CREATE INDEX track_analysis_track_id_index ON track_analysis (track_id);
CREATE TABLE directories (
        directory TEXT UNIQUE
      );
CREATE TABLE rekordbox_library (    id INTEGER PRIMARY KEY AUTOINCREMENT,    rb_id INTEGER,    artist TEXT,    title TEXT,    album TEXT,    year INTEGER,    genre TEXT,    tracknumber TEXT,    location TEXT UNIQUE,    comment TEXT,    duration INTEGER,    bitrate TEXT,    bpm FLOAT,    key TEXT,    rating INTEGER,    analyze_path TEXT UNIQUE,    device TEXT,    color INTEGER);
CREATE TABLE rekordbox_playlists (    id INTEGER PRIMARY KEY,    name TEXT UNIQUE);
CREATE TABLE rekordbox_playlist_tracks (    id INTEGER PRIMARY KEY AUTOINCREMENT,    playlist_id INTEGER REFERENCES rekordbox_playlists(id),    track_id INTEGER REFERENCES rekordbox_library(id),    position INTEGER);
CREATE TABLE serato_library (    id INTEGER PRIMARY KEY AUTOINCREMENT,    title TEXT,    artist TEXT,    album TEXT,    genre TEXT,    comment TEXT,    grouping TEXT,    year INTEGER,    duration INTEGER,    bitrate TEXT,    samplerate TEXT,    bpm FLOAT,    key TEXT,    location TEXT,    bpm_lock INTEGER,    datetime_added DEFAULT CURRENT_TIMESTAMP,    label TEXT,    composer TEXT,    filename TEXT,    filetype TEXT,    remixer TEXT,    size INTEGER,    tracknumber TEXT,    serato_db TEXT);
CREATE TABLE serato_playlists (    id INTEGER PRIMARY KEY,    name TEXT,    serato_db TEXT);
CREATE TABLE serato_playlist_tracks (    id INTEGER PRIMARY KEY AUTOINCREMENT,    playlist_id INTEGER REFERENCES serato_playlists(id),    track_id INTEGER REFERENCES serato_library(id),    position INTEGER);)sql";

// Finds no local file for any location, so paths such as /music/a.flac need not exist on the
// machine that runs the tests.
const Resolver kNothing = [](const std::string&) -> std::optional<fs::path> { return std::nullopt; };

// Throws std::bad_variant_access when the value is not a string, so a NULL or numeric name stops
// the test at once instead of being compared as something else.
std::string text(const Value& v) { return std::get<std::string>(v); }

// What Mixxx's queries meet of a schema: every table and index, each table's columns (type,
// NOT NULL, default, primary key), references and indexes, and each index's columns.
std::map<std::string, Rows> schema_facts(base::sql::Database& db) {
  // Keys are "objects" or a table's or index's name with a suffix, so a failed comparison can say
  // which part of the schema differs. The CREATE statements are not compared: two schemas that
  // differ only in spacing or line breaks give the same facts.
  std::map<std::string, Rows> facts;
  // SQLite's automatic indexes and its sqlite_sequence table are listed in sqlite_master too, so
  // both sides must come by them in the same way, through the same UNIQUE, PRIMARY KEY and
  // AUTOINCREMENT clauses.
  facts["objects"] = db.query("SELECT type, name, tbl_name FROM sqlite_master ORDER BY type, name");
  for (const auto& table : db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    const Value name = table[0];
    facts[text(name) + " columns"] =
        db.query("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {name});
    // The referenced table is compared by the name written in the schema, whether or not such a
    // table exists: cues must refer to "library_old" and itunes_playlist_tracks to
    // "itunes_playlist", though neither is a table of the copy.
    facts[text(name) + " references"] =
        db.query("SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?) ORDER BY id, seq", {name});
    facts[text(name) + " indexes"] =
        db.query("SELECT name, \"unique\", origin, partial FROM pragma_index_list(?) ORDER BY name", {name});
    // The loop walks one entry of the map while its body adds others. That holds because inserting
    // into a std::map leaves references to existing elements valid, and because the keys added end
    // in " index columns", never in " indexes".
    for (const auto& index : facts[text(name) + " indexes"])
      facts[text(index[0]) + " index columns"] =
          db.query("SELECT seqno, name FROM pragma_index_info(?) ORDER BY seqno", {index[0]});
  }
  return facts;
}

std::map<std::string, Rows> mixxx32_facts() {
  base::sql::Database db = base::sql::Database::open(":memory:");
  db.exec(kMixxx32);
  return schema_facts(db);
}

// Compares in both directions: the union of the keys is walked, so a table or index that only one
// side has is reported by name, as one too many or as missing. The function has to return void for
// the ASSERT macros to compile.
void expect_mixxx32_schema(base::sql::Database& db) {
  const std::map<std::string, Rows> expected = mixxx32_facts();
  const std::map<std::string, Rows> actual = schema_facts(db);
  std::set<std::string> keys;
  for (const auto& [key, rows] : expected) keys.insert(key);
  for (const auto& [key, rows] : actual) keys.insert(key);
  for (const std::string& key : keys) {
    const auto e = expected.find(key);
    const auto a = actual.find(key);
    // A failed ASSERT leaves this helper only: the remaining keys go unchecked, while the calling
    // test carries on with its next statement. The two checks also guard the iterators used below.
    ASSERT_TRUE(e != expected.end()) << "not in Mixxx's schema: " << key;
    ASSERT_TRUE(a != actual.end()) << "missing: " << key;
    // EXPECT rather than ASSERT, so that one run lists every key whose rows differ, up to the
    // first key that one side lacks.
    EXPECT_EQ(a->second, e->second) << key;
  }
}

// The whole settings table in name order, as the queries below sort it. Versions are strings
// because the value column is TEXT; locked and hidden are integers. Any further setting written
// into a new database fails the comparison.
const Rows kSettings{
    {std::string("mixxx.schema.last_used_version"), std::string("32"), std::int64_t{0}, std::int64_t{0}},
    {std::string("mixxx.schema.min_compatible_version"), std::string("3"), std::int64_t{0}, std::int64_t{0}},
    {std::string("mixxx.schema.version"), std::string("32"), std::int64_t{0}, std::int64_t{0}},
};

TEST(MixxxPeers, TheSchemaCopyIsMixxxsWholeTableSet) {
  // Guards the copy above: 26 tables of Mixxx's, one index of its own, 44 library columns.
  base::sql::Database db = base::sql::Database::open(":memory:");
  db.exec(kMixxx32);
  // sqlite_sequence is left out of the count because SQLite adds it by itself as soon as a table
  // uses AUTOINCREMENT.
  EXPECT_EQ(mixxx_fixture::count(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name <> "
                                     "'sqlite_sequence'"),
            26);
  // Indexes that SQLite makes for UNIQUE and PRIMARY KEY have a NULL sql column, so this condition
  // keeps only those made by a CREATE INDEX statement.
  EXPECT_EQ(db.query("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
            (Rows{{std::string("track_analysis_track_id_index")}}));
  EXPECT_EQ(mixxx_fixture::count(db, "SELECT count(*) FROM pragma_table_info('library')"), 44);
}

// Checks an empty database straight from create_database, before any track is written, so a
// difference here lies in the schema or the settings and not in the writer.
TEST(MixxxPeers, NewDatabaseIsTheOneMixxxBuildsAtVersion32) {
  TempDir dir;
  base::sql::Database db = create_database(dir / "mixxxdb.sqlite");
  expect_mixxx32_schema(db);
  EXPECT_EQ(db.query("SELECT name, value, locked, hidden FROM settings ORDER BY name"), kSettings);
}

TEST(MixxxPeers, AWriteFromNothingKeepsMixxxsSchemaAndEncodings) {
  TempDir dir;
  Library lib;
  Track a("a", "/music/a.flac");
  a.title = "A";
  // The rate turns milliseconds into stored samples. With two channels, one second is 2 * 44100 =
  // 88200 samples.
  a.sample_rate = 44100;
  a.duration_s = 10.0;
  // The cue at 1000 ms is expected at 88200. The loop runs from 1000 to 1500 ms, so its length is
  // 500 ms, or 44100 samples, and not its end position.
  a.cues = {Cue(CueRole::CUE, 1000.0, std::nullopt, 0), Cue(CueRole::LOOP, 1000.0, 1500.0, 1)};
  // Two tempos make a beat map; its first beat falls on frame 11239 (0.254858 s).
  a.grid = {TempoMarker(11239 * 1000.0 / 44100, 120.0), TempoMarker(11239 * 1000.0 / 44100 + 2000.0, 125.0)};
  lib.add_track(a);
  // This track has only an id and a location. As the cue query below reads the whole table and
  // expects two rows, it also shows that such a track brings no cue rows of its own.
  lib.add_track(Track("b", "/music/b.flac"));
  lib.playlists.children.push_back(Playlist{"Set", std::vector<std::string>{"a", "b"}});
  // The crate lies inside a folder to show that the writer finds nested ones. It must end up in
  // the crates table alone, and the folder's name in neither table.
  Playlist crate{"Box", std::vector<std::string>{"b"}};
  crate.is_crate = true;
  lib.playlists.children.push_back(Playlist::folder("Crates", {crate}));
  // No base database is set in these options, so the writer has to build the file from nothing.
  write_mixxx(lib, dir.path(), MixxxWriteOptions{}, kNothing);

  base::sql::Database db = base::sql::Database::open((dir / "mixxxdb.sqlite").string());
  expect_mixxx32_schema(db);
  EXPECT_EQ(db.query("SELECT name, value, locked, hidden FROM settings ORDER BY name"), kSettings);
  // Positions and lengths count samples of the interleaved stereo stream.
  EXPECT_EQ(db.query("SELECT type, hotcue, position, length FROM cues ORDER BY hotcue"),
            (Rows{{std::int64_t{1}, std::int64_t{0}, std::int64_t{88200}, std::int64_t{0}},
                  {std::int64_t{4}, std::int64_t{1}, std::int64_t{88200}, std::int64_t{44100}}}));
  // The query picks the one track with a grid by its title; the size is asserted first because the
  // lines after it index row 0.
  const Rows beats = db.query("SELECT beats, beats_version FROM library WHERE title = 'A'");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(text(beats[0][1]), "BeatMap-1.0");
  const auto& blob = std::get<base::sql::Blob>(beats[0][0]);
  // Only the start of the blob is compared, enough to reach the first beat's frame. Its last two
  // bytes are that number as a base-128 varint, low seven bits first: 0xE7 gives 103, 0x57 gives
  // 87, and 87 * 128 + 103 = 11239.
  EXPECT_EQ(base::sql::Blob(blob.begin(), blob.begin() + 5), (base::sql::Blob{0x0A, 0x03, 0x08, 0xE7, 0x57}));
  // The queries read the whole tables, so they also show that the writer adds no hidden playlists
  // of its own and does not list the crate as a playlist.
  EXPECT_EQ(db.query("SELECT name, hidden FROM Playlists"), (Rows{{std::string("Set"), std::int64_t{0}}}));
  EXPECT_EQ(db.query("SELECT name FROM crates"), (Rows{{std::string("Box")}}));
}

// The rows Mixxx puts into a new database of its own on a first start.
void add_mixxx_first_start_rows(base::sql::Database& db) {
  // The values go in by column order: id, name, position, hidden, the two dates, locked. The
  // fourth one matters here: it is 1 for Auto DJ and 2 for the history playlist, and both count as
  // hidden.
  db.exec("INSERT INTO settings VALUES('mixxx.db.model.autodj.ColumnsSorting','position 1 ',0,0);"
          "INSERT INTO Playlists VALUES(1,'Auto DJ',1,1,'2026-12-18 07:43:13','2026-12-18 07:43:13',0);"
          "INSERT INTO Playlists VALUES(2,'2026-12-18',2,2,'2026-12-18 07:43:13','2026-12-18 07:43:13',0);");
}

// Reads a base database with hidden playlists under both settings of the option, then writes a
// playlist of the same name over it. The inner block closes the fixture's connection before the
// file is read.
TEST(MixxxPeers, MixxxsAutoDjAndHistoryPlaylistsStayHidden) {
  TempDir dir;
  {
    base::sql::Database db = mixxx_fixture::make_database(dir / "base" / "mixxxdb.sqlite");
    add_mixxx_first_start_rows(db);
    mixxx_fixture::add_row(db, "/music/a.flac", "A");
  }
  MixxxReadOptions visible;
  EXPECT_TRUE(read_mixxx(dir / "base", visible, kNothing).playlists.children.empty());
  MixxxReadOptions all;
  all.include_hidden_playlists = true;
  std::vector<std::string> names;
  // The loop variable's range is a data member of the temporary library, which keeps the whole
  // temporary alive until the loop ends. Through a function that returns a reference, that would
  // not hold before C++23.
  for (const Playlist& p : read_mixxx(dir / "base", all, kNothing).playlists.children) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Auto DJ", "2026-12-18"}));

  // A playlist of the library named like Mixxx's queue becomes a visible one of its own.
  Library lib;
  lib.add_track(Track("a", "/music/a.flac"));
  lib.playlists.children.push_back(Playlist{"Auto DJ", std::vector<std::string>{"a"}});
  MixxxWriteOptions options;
  options.base_database = dir / "base";
  // Replacing is switched on so that the name clash counts: a visible "Auto DJ" would be emptied
  // and reused, but the hidden one must not be.
  options.replace_playlists = true;
  write_mixxx(lib, dir / "out", options, kNothing);
  base::sql::Database db = base::sql::Database::open((dir / "out" / "mixxxdb.sqlite").string());
  // Rows 1 and 2 keep their position and hidden value. The new playlist takes the next id and
  // position, 3, is visible with hidden 0, and has its name made distinct by "(2)".
  EXPECT_EQ(db.query("SELECT id, name, position, hidden FROM Playlists ORDER BY id"),
            (Rows{{std::int64_t{1}, std::string("Auto DJ"), std::int64_t{1}, std::int64_t{1}},
                  {std::int64_t{2}, std::string("2026-12-18"), std::int64_t{2}, std::int64_t{2}},
                  {std::int64_t{3}, std::string("Auto DJ (2)"), std::int64_t{3}, std::int64_t{0}}}));
  // The track must not land in Mixxx's queue or history either, which the playlist rows alone
  // would not show.
  EXPECT_EQ(mixxx_fixture::count(db, "SELECT count(*) FROM PlaylistTracks WHERE playlist_id IN (1, 2)"), 0);
}

// The last two fields stay NULL, so a name in an expected cue, such as "Intro end", comes from
// stored_cues and not from the row.
CueRow cue_row(std::int64_t type, Value hotcue, Value position, Value length) {
  return CueRow{type, std::move(hotcue), std::move(position), std::move(length), Null{}, Null{}};
}

TEST(MixxxPeers, NegativePositionsOtherThanMinusOneAreCues) {
  // Mixxx stores a Serato hot cue at 0:00 of an MP3 at -2293 samples (-26 ms at 44.1 kHz).
  const double before = -2293 / 88.2;
  // One stored row and the cues it must give. At 44.1 kHz stereo a millisecond is 88.2 samples, so
  // -2293 lies at about -25.998 ms.
  struct Case {
    std::string name;
    CueRow row;
    // Added to the converted position before anything below zero is raised to 0. With 26.0,
    // -25.998 ms becomes about 0.002 ms and is kept; raising it first would give 26 ms.
    double offset_ms;
    // Empty when the row holds no cue at all, as for a hot cue at -1 or NULL.
    std::vector<Cue> expected;
  };
  const Value none = Null{};
  // Only -1, as an integer or a real, and NULL mean "no position"; -2 is already a cue and lands
  // at 0. An end is counted from the stored start, not from the raised one: 88200 samples from
  // -2293 end at 1000 - 25.998 = 974.002 ms. An intro without a position but with a length has
  // only an end, which is counted from 0 and gives 1000 ms.
  const std::vector<Case> cases{
      {"hot cue at -2293", cue_row(HOT_CUE, std::int64_t{0}, std::int64_t{-2293}, none), 0.0,
       {Cue(CueRole::CUE, 0.0, {}, 0)}},
      {"hot cue at -2293 after the decoder offset", cue_row(HOT_CUE, std::int64_t{0}, std::int64_t{-2293}, none),
       26.0, {Cue(CueRole::CUE, before + 26.0, {}, 0)}},
      {"hot cue at -2", cue_row(HOT_CUE, std::int64_t{3}, std::int64_t{-2}, none), 0.0,
       {Cue(CueRole::CUE, 0.0, {}, 3)}},
      {"real -2293.2", cue_row(HOT_CUE, std::int64_t{0}, -2293.2, none), 0.0, {Cue(CueRole::CUE, 0.0, {}, 0)}},
      {"hot cue at -1", cue_row(HOT_CUE, std::int64_t{0}, std::int64_t{-1}, none), 0.0, {}},
      {"hot cue at -1.0", cue_row(HOT_CUE, std::int64_t{0}, -1.0, none), 0.0, {}},
      {"hot cue at NULL", cue_row(HOT_CUE, std::int64_t{0}, none, none), 0.0, {}},
      {"main cue at -2293", cue_row(MAIN_CUE, std::int64_t{-1}, std::int64_t{-2293}, none), 0.0,
       {Cue(CueRole::MAIN, 0.0)}},
      {"loop from -2293 keeps its end", cue_row(LOOP, std::int64_t{2}, std::int64_t{-2293}, std::int64_t{88200}),
       0.0, {Cue(CueRole::LOOP, 0.0, before + 1000.0, 2)}},
      {"intro from -2293 keeps its end", cue_row(INTRO, none, std::int64_t{-2293}, std::int64_t{88200}), 0.0,
       {Cue(CueRole::INTRO, 0.0, before + 1000.0)}},
      {"intro end only at -1", cue_row(INTRO, none, std::int64_t{-1}, std::int64_t{88200}), 0.0,
       {Cue(CueRole::INTRO, 1000.0, {}, {}, "Intro end")}},
  };
  // Each row is passed alone, so no case can influence another, and the case's name is printed
  // with a failure.
  for (const Case& c : cases) EXPECT_EQ(stored_cues({c.row}, 44100, c.offset_ms), c.expected) << c.name;
}

// Takes the same rule through a whole database: a hot cue before the start of the track must
// survive beside an ordinary one.
TEST(MixxxPeers, ReadingKeepsEveryHotCueOfATrack) {
  TempDir dir;
  {
    base::sql::Database db = mixxx_fixture::make_database(dir / "mixxxdb.sqlite");
    const std::int64_t id = mixxx_fixture::add_row(db, "/music/a.flac", "A");
    // The third row is a main cue with position -1, which stands for none, so three rows must give
    // two cues. The id is bound once for each row.
    db.run("INSERT INTO cues (track_id, type, position, hotcue, color) VALUES (?, 1, -2293, 0, 13391104), "
           "(?, 1, 88200, 1, 13391104), (?, 2, -1, -1, 0)",
           {id, id, id});
  }
  const Library lib = read_mixxx(dir.path(), MixxxReadOptions{}, kNothing);
  // Asserted because the next check dereferences begin(), which is not allowed on an empty
  // container.
  ASSERT_EQ(lib.tracks.size(), 1u);
  // The colour is stored as a plain number: 13391104 is 0xCC5500. The first cue moves from -2293
  // samples to 0, and the second comes out at 88200 / 88.2 = 1000 ms.
  EXPECT_EQ(lib.tracks.begin()->second.cues,
            (std::vector<Cue>{Cue(CueRole::CUE, 0.0, {}, 0, "", 0xCC5500), Cue(CueRole::CUE, 1000.0, {}, 1, "", 0xCC5500)}));
}

}  // namespace
}  // namespace zadidevi::mixxx
