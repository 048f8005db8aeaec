/*
 * Checks the writer that turns a Library into a Mixxx SQLite database, from the schema and the
 * naming and cue rules up to whole write_mixxx runs. The database tests work in a TempDir, write
 * there, then open the result again and compare it through raw SQL, in places also through
 * read_mixxx. Many expectations rest on row ids: tracks are inserted in library order into a new
 * database, so the first is row 1. Tests that start from an existing database build it with
 * make_base, and overwriting_library is made to collide with its contents.
 */
#include "zadidevi/mixxx/write.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/regex.hpp"
#include "base/rounding.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/errors.hpp"
#include "zadidevi/mixxx/beats.hpp"
#include "zadidevi/mixxx/database.hpp"
#include "zadidevi/mixxx/fixture.hpp"
#include "zadidevi/mixxx/read.hpp"
#include "zadidevi/mixxx/schema.hpp"

namespace zadidevi::mixxx {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sql;
using namespace std::chrono;
using mixxx_fixture::count;
using testing_support::TempDir;
using Names = std::vector<std::string>;

// Finds no local file for any location, so the writer has to work from what the Track itself says,
// or from its assumed sample rate and decoder offset.
const Resolver kNothing = [](const std::string&) -> std::optional<fs::path> { return std::nullopt; };

// The fixed rate of 44100 Hz makes the expected sample positions computable and keeps the
// unknown-rate warning away; a test that wants the warning sets the rate back to 0.
Track make_track(const std::string& id, const std::string& location, const std::string& title = "") {
  Track t(id, location);
  t.title = title;
  t.sample_rate = 44100;
  return t;
}

// Opens a new read-only connection for each query, so a test sees what was committed to the file
// and not the state of some connection still open.
std::vector<std::vector<base::sql::Value>> rows(const fs::path& db_path, const std::string& query,
                                          const std::vector<base::sql::Value>& params = {}) {
  base::sql::Database db = base::sql::Database::open(db_path.string(), base::sql::OpenMode::kReadOnly);
  return db.query(query, params);
}

// SQLite answers with the single row "ok" when it finds nothing wrong and with problem
// descriptions otherwise, so the first cell is enough to tell the two apart.
std::string integrity(const fs::path& db_path) {
  return std::get<std::string>(rows(db_path, "PRAGMA integrity_check")[0][0]);
}

TEST(MixxxSchema, NewDatabaseRecordsTheLastRevision) {
  TempDir dir;
  create_database(dir / "a.sqlite");
  const auto settings = rows(dir / "a.sqlite", "SELECT name, value FROM settings ORDER BY name");
  ASSERT_EQ(settings.size(), 3u);
  // The versions are stored as text, not as integers, and a Value holding the number 32 would not
  // compare equal. ORDER BY name puts last_used before min_compatible before version.
  EXPECT_EQ(settings[0], (std::vector<base::sql::Value>{std::string("mixxx.schema.last_used_version"), std::string("32")}));
  EXPECT_EQ(settings[1],
            (std::vector<base::sql::Value>{std::string("mixxx.schema.min_compatible_version"), std::string("3")}));
  EXPECT_EQ(settings[2], (std::vector<base::sql::Value>{std::string("mixxx.schema.version"), std::string("32")}));
  // The pair (crate, track) is unique; the location lookup has the index of its UNIQUE column.
  base::sql::Database db = base::sql::Database::open((dir / "a.sqlite").string());
  // The first crate of an empty table gets id 1. No track 1 exists, yet this insert is expected to
  // pass, so that the repeat below fails on the duplicate pair alone.
  db.exec("INSERT INTO crates (name) VALUES ('c'); INSERT INTO crate_tracks VALUES (1, 1);");
  EXPECT_THROW(db.exec("INSERT INTO crate_tracks VALUES (1, 1)"), base::sql::Error);
  // The last column of a query plan row is its readable detail. SQLite names the index behind a
  // UNIQUE column sqlite_autoindex_ plus the table and a number; a full table scan would not
  // mention it.
  const auto plan = db.query("EXPLAIN QUERY PLAN SELECT id FROM track_locations WHERE location = 'x'");
  EXPECT_NE(base::sql::describe(plan.at(0).back()).find("INDEX sqlite_autoindex_track_locations_1"), std::string::npos)
      << base::sql::describe(plan.at(0).back());
}

TEST(MixxxSchema, RevisionsAtAnyDepthOldestFirst) {
  TempDir dir;
  // Revision 7 sits inside a group inside revision 3, and 9 is its uncle's sibling in depth only,
  // so a search of the top level would miss both. The text after the note element is not SQL and
  // would raise an error if it were executed. Revision 3 has to run first because it makes the
  // settings table that the versions are recorded in.
  const std::string schema = R"(<revision version="3"><sql>CREATE TABLE settings (name TEXT UNIQUE, value TEXT);</sql>
    <group><revision version="7" min_compatible="4"><sql>CREATE TABLE t (x);<note/>ignored after a child</sql></revision></group>
    <revision version="9"><description>no SQL</description></revision></revision>)";
  base::sql::Database db = create_database(dir / "b.sqlite", schema);
  EXPECT_EQ(std::get<std::string>(*db.scalar("SELECT value FROM settings WHERE name = 'mixxx.schema.version'")), "9");
  // Revision 9 has no min_compatible attribute and is the last one, so "0" is recorded; the 4
  // given by revision 7 is not carried over. Having no SQL does not stop 9 from being the recorded
  // version.
  EXPECT_EQ(std::get<std::string>(
                *db.scalar("SELECT value FROM settings WHERE name = 'mixxx.schema.min_compatible_version'")),
            "0");
  EXPECT_EQ(count(db, "SELECT count(*) FROM t"), 0);
  // Three kinds of failure: XML that is never closed, a version that is not a number, and SQL that
  // SQLite rejects. The second has valid SQL, so its version text is what must make it fail.
  EXPECT_THROW(create_database(dir / "c.sqlite", "<revision version='1'><sql>"), std::runtime_error);
  EXPECT_THROW(create_database(dir / "d.sqlite", "<revision version='one'><sql>CREATE TABLE settings (name "
                                                 "UNIQUE, value);</sql></revision>"),
               std::runtime_error);
  EXPECT_THROW(create_database(dir / "e.sqlite", "<revision version='1'><sql>CREATE TABLE oops (</sql></revision>"),
               base::sql::Error);
}

TEST(MixxxWriteNames, UniqueNames) {
  // The set holds names in lower case, while the returned name keeps the case it was given. Each
  // call also adds its result: "Warm up" becomes "Warm up (2)", which is then taken, so the next
  // call has to go on to (3).
  std::set<std::string> taken{"warm up"};
  EXPECT_EQ(unique_name("Warm up", taken), "Warm up (2)");
  EXPECT_EQ(unique_name("Warm up", taken), "Warm up (3)");
  EXPECT_EQ(unique_name("Élan", taken), "Élan");
  // Case folding has to reach beyond ASCII: É and é count as the same letter, so this name
  // collides with the one before.
  EXPECT_EQ(unique_name("éLAN", taken), "éLAN (2)");
  EXPECT_TRUE(taken.count("warm up (3)"));
}

TEST(MixxxWriteCues, CueRows) {
  // Default colours that go with the slot when a cue has none of its own. They repeat: slots 0 and
  // 8 are both red here, 1 and 9 both green.
  const int red = 0xC50A08, green = 0x32BE44;
  // An expected row reads as type, slot, start in ms, length in ms, colour and label. Main, intro
  // and outro cues have slot -1 and colour 0, whatever slot or colour they came with.
  struct Case {
    std::string name;
    std::vector<Cue> cues;
    bool memory_to_hot = true;
    std::vector<CueOut> expected;
  };
  // Cues with a usable slot are placed first. Displaced loops, slotless loops and promoted memory
  // cues then take free slots from 8 upwards, even if lower ones are empty. A second cue in slot 1
  // is dropped, but a loop there moves to 8. Slot 35 is the last, so 36 counts as unusable. A
  // memory cue 4 ms from a hot cue is a duplicate, one 5 ms away is not. An end before the start,
  // as in the outro from 9000 to 8000, gives length 0.
  const std::vector<Case> cases{
      {"slots kept, sorted by slot", {Cue(CueRole::CUE, 500, {}, 3, "b"), Cue(CueRole::CUE, 100, {}, 0, "a", 7)},
       true, {{HOT_CUE, 0, 100, 0, 7, "a"}, {HOT_CUE, 3, 500, 0, 0xF8D200, "b"}}},
      {"second cue in a placed slot dropped, loop moved",
       {Cue(CueRole::CUE, 100, {}, 1), Cue(CueRole::CUE, 900, {}, 1), Cue(CueRole::LOOP, 2000, 3000.0, 1)}, true,
       {{HOT_CUE, 1, 100, 0, green, ""}, {LOOP, 8, 2000, 1000, red, ""}}},
      {"slot 36 cue dropped, loop moved",
       {Cue(CueRole::CUE, 100, {}, 36), Cue(CueRole::LOOP, 200, 300.0, 40)}, true, {{LOOP, 8, 200, 100, red, ""}}},
      {"memory cue near a hot cue dropped, elsewhere promoted",
       {Cue(CueRole::CUE, 1000, {}, 0), Cue(CueRole::CUE, 1004), Cue(CueRole::CUE, 5000)}, true,
       {{HOT_CUE, 0, 1000, 0, red, ""}, {HOT_CUE, 8, 5000, 0, red, ""}}},
      {"memory cue 5 ms from a hot cue kept", {Cue(CueRole::CUE, 1000, {}, 0), Cue(CueRole::CUE, 1005)}, true,
       {{HOT_CUE, 0, 1000, 0, red, ""}, {HOT_CUE, 8, 1005, 0, red, ""}}},
      {"memory cues dropped when not promoted", {Cue(CueRole::CUE, 5000), Cue(CueRole::LOOP, 10, 20.0)}, false,
       {{LOOP, 8, 10, 10, red, ""}}},
      {"main, intro and outro", {Cue(CueRole::OUTRO, 9000, 8000.0), Cue(CueRole::MAIN, 50, {}, {}, "M", 5),
                                 Cue(CueRole::INTRO, 0, 4000.0, {}, "I")},
       true, {{INTRO, -1, 0, 4000, 0, "I"}, {MAIN_CUE, -1, 50, 0, 0, "M"}, {OUTRO, -1, 9000, 0, 0, ""}}},
      {"the first MAIN in slot order is the main cue, later ones hot cues",
       {Cue(CueRole::MAIN, 50), Cue(CueRole::MAIN, 70, {}, 2), Cue(CueRole::MAIN, 9000), Cue(CueRole::MAIN, 10, {}, 3)},
       true,
       {{MAIN_CUE, -1, 70, 0, 0, ""}, {HOT_CUE, 3, 10, 0, 0xF8D200, ""}, {HOT_CUE, 8, 50, 0, red, ""},
        {HOT_CUE, 9, 9000, 0, green, ""}}},
      {"slots of main/intro are not free", {Cue(CueRole::INTRO, 0, {}, 8), Cue(CueRole::CUE, 700)}, true,
       {{INTRO, -1, 0, 0, 0, ""}, {HOT_CUE, 9, 700, 0, green, ""}}},
      {"loop without a forward end is a hot cue", {Cue(CueRole::LOOP, 700, 600.0, 4), Cue(CueRole::LOOP, 900, {}, 5)},
       true, {{HOT_CUE, 4, 700, 0, 0x0044FF, ""}, {HOT_CUE, 5, 900, 0, 0xAF00CC, ""}}},
      {"slot 9 default colour", {Cue(CueRole::CUE, 1, {}, 9)}, true, {{HOT_CUE, 9, 1, 0, green, ""}}},
  };
  for (const Case& c : cases) {
    Track t("x", "/x.wav");
    t.cues = c.cues;
    MixxxWriteOptions options;
    options.memory_cues_to_hot_cues = c.memory_to_hot;
    // Compares whole lists, so the order of the rows counts as well as their contents. Times are
    // still milliseconds here; the conversion to samples comes later, in write_mixxx.
    EXPECT_EQ(mixxx_cues(t, options), c.expected) << c.name;
  }
  // At most 28 free slots: further memory cues are dropped.
  Track many("x", "/x.wav");
  // The cues are 100 ms apart, far more than the 5 ms of the nearness rule, so only the lack of
  // slots can account for a lost cue.
  for (int i = 0; i < 40; ++i) many.cues.emplace_back(CueRole::CUE, i * 100.0);
  const auto out = mixxx_cues(many, {});
  ASSERT_EQ(out.size(), 28u);
  // Slots 8 to 35 inclusive make 35 - 8 + 1 = 28 places.
  EXPECT_EQ(out.front().hotcue, 8);
  EXPECT_EQ(out.back().hotcue, 35);
}

// Three tracks that end up as rows 1, 2 and 3: one with nearly every field set, one with a Windows
// path and a changing tempo, and one with almost nothing. The playlists cover nesting, repeats, an
// unknown id, an empty list, and crates inside and outside a folder called "Crates".
Library sample_library() {
  Library lib("test");
  Track a = make_track("rb:1", "/music/Artist - A.wav", "A");
  a.artist = "Artist";
  a.album = "Album";
  a.album_artist = "AA";
  a.genre = "House";
  a.composer = "Comp";
  a.grouping = "Grp";
  a.comment = "Note";
  a.year = "2019";
  a.track_number = 7;
  a.duration_s = 200.0;
  a.bitrate = 1411;
  a.file_size = 4242;
  a.bpm = 124.0;
  a.bpm_locked = true;
  a.key = Key(9, true);
  a.rating = 3;
  a.colour = 0xFF0000;
  a.play_count = 2;
  a.date_added = 2024y / January / 31;
  // The second loop end gives an odd number of samples for 5 ms, 441, which brings out the
  // rounding to whole stereo frames. The MAIN cue has no slot and must become the main cue, not a
  // hot cue.
  a.cues = {Cue(CueRole::CUE, 10.0, {}, 0, "ten"), Cue(CueRole::LOOP, 1000.0, 1005.0, 1, "loop", 0x00FF00),
            Cue(CueRole::MAIN, 20.0)};
  // The marker lies 3000 ms into the track, so the writer has room to move the grid back by a
  // whole bar before storing it.
  a.grid = {TempoMarker(3000.0, 124.0, 1)};
  lib.add_track(a);
  Track b = make_track("rb:2", "C:\\Music\\b.flac", "B");
  b.sample_rate = 48000;
  // A second marker means that one tempo and one start cannot describe the track, so it must be
  // stored as a BeatMap where the track above gets a BeatGrid.
  b.grid = {TempoMarker(0.0, 120.0, 1), TempoMarker(60000.0, 130.0, 1)};
  b.duration_s = 90.0;
  lib.add_track(b);
  Track c = make_track("rb:3", "/c.wav", "");
  // A rate of 0 stands for unknown and causes the single warning the round-trip test expects.
  c.sample_rate = 0;
  lib.add_track(c);
  // "rb:2" appears twice and must stay twice, because a playlist may repeat a track. "rb:missing"
  // names no track of the library and must be left out.
  Playlist house = Playlist::folder("Club", {Playlist::folder("Late", {Playlist{"Tech", Names{"rb:2", "rb:1", "rb:2", "rb:missing"}}})});
  lib.playlists.children.push_back(house);
  lib.playlists.children.push_back(Playlist{"Empty", Names{}});
  Playlist crates = Playlist::folder("Crates", {Playlist{"Acid", Names{"rb:1", "rb:1"}, {}, true}});
  lib.playlists.children.push_back(crates);
  // The folder name "Crates" is dropped only in front of a crate. This ordinary playlist keeps it
  // and is stored as "Crates / Not a crate", while the crate below keeps its folder "Box".
  lib.playlists.children.push_back(Playlist::folder("Crates", {Playlist{"Not a crate", Names{"rb:3"}}}));
  lib.playlists.children.push_back(Playlist::folder("Box", {Playlist{"Nested crate", Names{"rb:3"}, {}, true}}));
  return lib;
}

TEST(MixxxWrite, NewDatabaseColumnsAndRoundTrip) {
  TempDir dir;
  std::vector<std::string> messages;
  // The directory "out" does not exist yet, so the call must create it along with the database.
  const MixxxWriteResult r = write_mixxx(sample_library(), dir / "out", {}, kNothing,
                                         [&](const std::string& m) { messages.push_back(m); });
  const fs::path db = dir / "out/mixxxdb.sqlite";
  EXPECT_EQ(r.files, std::vector<fs::path>{db});
  EXPECT_EQ(r.added, 3);
  EXPECT_EQ(r.updated, 0);
  EXPECT_EQ(r.warnings, Names{"1 track(s) had an unknown sample rate (file not found); assumed 44100 Hz, so their "
                              "cues will be off if that is wrong."});
  // Three tracks are too few for a progress message, which comes once per 200.
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(integrity(db), "ok");

  const auto lib_rows = rows(db,
                             "SELECT l.tracknumber, l.key, l.key_id, l.color, l.played, l.filetype, l.beats_version, "
                             "l.datetime_added, l.channels, l.header_parsed, l.beats_sub_version, tl.filename, "
                             "tl.directory, tl.filesize FROM library l JOIN track_locations tl ON tl.id = l.location "
                             "ORDER BY l.id");
  ASSERT_EQ(lib_rows.size(), 3u);
  // The track number goes in as text. Key(9, true) becomes both the text "Am" and the key id 22,
  // and the play count of 2 also sets the played flag to 1.
  EXPECT_EQ(lib_rows[0], (std::vector<base::sql::Value>{
                             std::string("7"), std::string("Am"), std::int64_t{22}, std::int64_t{0xFF0000},
                             std::int64_t{1}, std::string("wav"), std::string("BeatGrid-2.0"),
                             std::string("2024-01-31T00:00:00.000Z"), std::int64_t{2}, std::int64_t{1}, std::string(""),
                             std::string("Artist - A.wav"), std::string("/music"), std::int64_t{4242}}));
  EXPECT_EQ(lib_rows[1][6], base::sql::Value(std::string("BeatMap-1.0")));
  EXPECT_EQ(lib_rows[1][11], base::sql::Value(std::string("b.flac")));
  // A Windows location is split at its backslashes on any host, so the directory keeps its drive
  // and the file name is "b.flac".
  EXPECT_EQ(lib_rows[1][12], base::sql::Value(std::string("C:\\Music")));
  EXPECT_EQ(lib_rows[2][1], base::sql::Value(std::string("")));  // no key
  EXPECT_EQ(lib_rows[2][3], base::sql::Value(base::sql::Null{}));       // no colour
  EXPECT_EQ(lib_rows[2][6], base::sql::Value(base::sql::Null{}));       // no grid
  EXPECT_EQ(lib_rows[2][12], base::sql::Value(std::string("/")));
  EXPECT_NE(lib_rows[2][7], base::sql::Value(base::sql::Null{}));       // the schema's default date

  // Cues: 10 ms = 882 samples; a loop of 5 ms = 440 (220.5 goes to the even 220).
  const auto cue_rows = rows(db, "SELECT type, position, length, hotcue, label, color FROM cues WHERE track_id = 1 ORDER BY id");
  // The first cue has no colour and gets the default of slot 0, while the loop keeps its own.
  // Positions count the samples of both channels: 20 ms x 44.1 x 2 = 1764 for the main cue.
  EXPECT_EQ(cue_rows, (std::vector<std::vector<base::sql::Value>>{
                          {std::int64_t{1}, std::int64_t{882}, std::int64_t{0}, std::int64_t{0}, std::string("ten"),
                           std::int64_t{0xC50A08}},
                          {std::int64_t{4}, std::int64_t{88200}, std::int64_t{440}, std::int64_t{1}, std::string("loop"),
                           std::int64_t{0x00FF00}},
                          {std::int64_t{2}, std::int64_t{1764}, std::int64_t{0}, std::int64_t{-1}, std::string(""),
                           std::int64_t{0}}}));
  const auto beats = rows(db, "SELECT beats FROM library WHERE id = 1")[0][0];
  // A bar at 124 bpm lasts 4 x 60000 / 124 = 1935.5 ms, so the marker at 3000 ms moves back to
  // 1064.5 ms; one more bar would fall before zero. Unlike the cues, the grid counts frames, not
  // samples of both channels: 1064.516 x 44.1 rounds to 46945.
  const Bytes grid = encode_beatgrid(124.0, base::round_half_even(
                                                (3000.0 - 4 * 60000.0 / 124.0) * 44100 / 1000.0));
  EXPECT_EQ(beats, base::sql::Value(base::sql::Blob(grid.begin(), grid.end())));

  // What our reader makes of it.
  const Library back = read_mixxx(db, {}, kNothing);
  // The reader builds ids from the row id, so the first track written comes back as "mixxx:1" and
  // not as "rb:1".
  const Track& a = *back.tracks.find("mixxx:1");
  const Library original = sample_library();
  const Track& oa = *original.tracks.find("rb:1");
  EXPECT_EQ(a.title, oa.title);
  EXPECT_EQ(a.album_artist, oa.album_artist);
  EXPECT_EQ(a.track_number, 7);
  EXPECT_EQ(a.key, oa.key);
  EXPECT_EQ(a.colour, oa.colour);
  EXPECT_EQ(a.date_added, oa.date_added);
  EXPECT_EQ(a.bpm_locked, true);
  EXPECT_EQ(a.file_size, 4242);
  EXPECT_EQ(a.rating, 3);
  EXPECT_EQ(a.play_count, 2);
  ASSERT_EQ(a.grid.size(), 1u);
  // Rounding to a whole frame shifts a position by at most half of 1000 / 44100 ms, about 0.011
  // ms, which the tolerance covers.
  EXPECT_NEAR(a.grid[0].position_ms, 3000.0 - 4 * 60000.0 / 124.0, 0.02);
  EXPECT_EQ(a.cues.size(), 3u);
  const Track& b = *back.tracks.find("mixxx:2");
  EXPECT_EQ(b.sample_rate, 48000);
  ASSERT_EQ(b.grid.size(), 2u);
  // At 120 bpm a beat lasts 500 ms, so the tempo change at 60000 ms falls exactly on beat 120
  // after the start and no beat has to be bent to reach it.
  EXPECT_NEAR(b.grid[1].position_ms, 60000.0, 0.5);
  EXPECT_NEAR(b.grid[1].bpm, 130.0, 0.01);

  // Playlists: flat names, crates under "Crates" keep their plain names.
  std::vector<std::string> playlists;
  for (const auto& p : rows(db, "SELECT name, position, hidden FROM Playlists ORDER BY position"))
    playlists.push_back(std::get<std::string>(p[0]) + "@" + base::sql::describe(p[1]));
  EXPECT_EQ(playlists, (Names{"Club / Late / Tech@1", "Empty@2", "Crates / Not a crate@3"}));
  EXPECT_EQ(back.playlists.children[0].track_ids, (Names{"mixxx:2", "mixxx:1", "mixxx:2"}));
  std::vector<std::string> crates;
  for (const auto& c : rows(db, "SELECT name FROM crates ORDER BY id")) crates.push_back(std::get<std::string>(c[0]));
  EXPECT_EQ(crates, (Names{"Acid", "Box / Nested crate"}));
  // The crate lists its track twice but may hold it once, since a second identical pair would
  // violate the unique constraint. Dereferencing the temporary pointer gives count an lvalue, and
  // the connection lives until the whole expression is done.
  EXPECT_EQ(count(*std::make_unique<base::sql::Database>(base::sql::Database::open(db.string())),
                  "SELECT count(*) FROM crate_tracks WHERE crate_id = 1"),
            1);
  // The playlist date has no fraction and no zone letter, unlike the datetime_added text checked
  // above.
  const auto stamp = std::get<std::string>(rows(db, "SELECT date_created FROM Playlists LIMIT 1")[0][0]);
  EXPECT_TRUE(base::Regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$)").contains(stamp)) << stamp;
}

TEST(MixxxWrite, CueBeforeTheFirstDecodedSampleIsStoredWhereMixxxStoresIt) {
  // A missing MP3 gets the assumed decoder offset of 26 ms (2293.2 samples at 44.1 kHz);
  // Mixxx itself stores a hot cue at 0:00 of an MP3 there, at -26 x 88.2 to the last bit
  // (-2293.2000000000002729), and so does the writer.
  const double kMixxxStart = -26 * 88.2;
  struct Case {
    const char* name;
    const char* location;
    Cue cue;
    // A Value rather than a number, because the stored type matters too: the start of the file is
    // a real number, the other positions are integers, and Values of different types are unequal.
    base::sql::Value position;
    std::int64_t length;
  };
  // The 26 ms offset is taken off first, then the time is rounded to a frame and doubled for two
  // channels. For 10 ms: -16 x 44.1 = -705.6, rounded to -706, gives -1412. A time before 0 is
  // treated as 0. The loop from 0:00 keeps its full length of 1000 x 88.2 = 88200, since the
  // offset moves both ends alike.
  const std::vector<Case> cases{
      {"hot cue at 0:00", "/missing/a.mp3", Cue(CueRole::CUE, 0.0, {}, 0), kMixxxStart, 0},
      {"hot cue inside the lead-in", "/missing/a.mp3", Cue(CueRole::CUE, 10.0, {}, 0), std::int64_t{-1412}, 0},
      {"hot cue before the file's start", "/missing/a.mp3", Cue(CueRole::CUE, -5.0, {}, 0), kMixxxStart, 0},
      {"hot cue on the first decoded sample", "/missing/a.mp3", Cue(CueRole::CUE, 26.0, {}, 0), std::int64_t{0}, 0},
      {"hot cue after it", "/missing/a.mp3", Cue(CueRole::CUE, 1026.0, {}, 0), std::int64_t{88200}, 0},
      {"main cue at 0:00", "/missing/a.mp3", Cue(CueRole::MAIN, 0.0), kMixxxStart, 0},
      {"loop from 0:00", "/missing/a.mp3", Cue(CueRole::LOOP, 0.0, 1000.0, 1), kMixxxStart, 88200},
      {"no offset: 0:00 is the first sample", "/missing/a.flac", Cue(CueRole::CUE, 0.0, {}, 0), std::int64_t{0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Library lib("x");
    Track t = make_track("1", c.location);
    t.cues = {c.cue};
    lib.add_track(t);
    write_mixxx(lib, dir.path(), {}, kNothing);
    EXPECT_EQ(rows(dir / "mixxxdb.sqlite", "SELECT position, length FROM cues"),
              (std::vector<std::vector<base::sql::Value>>{{c.position, c.length}}));
    // Read back as Mixxx places it: the cue at the same time from the start of the audio.
    const Library back = read_mixxx(dir.path(), {}, kNothing);
    ASSERT_EQ(back.tracks.begin()->second.cues.size(), 1u);
    // The cue at -5 ms comes back at 0, hence the max. The one at 10 ms comes back as 26 - 1412 /
    // 88.2 = 9.991 ms, inside the tolerance.
    EXPECT_NEAR(back.tracks.begin()->second.cues[0].position_ms, std::max(0.0, c.cue.position_ms), 0.02);
  }
}

TEST(MixxxWrite, ProgressEvery200Tracks) {
  TempDir dir;
  Library lib("x");
  for (int i = 0; i < 450; ++i) lib.add_track(make_track(std::to_string(i), "/m/" + std::to_string(i) + ".wav"));
  std::vector<std::string> messages;
  write_mixxx(lib, dir.path(), {}, kNothing, [&](const std::string& m) { messages.push_back(m); });
  // Only full steps of 200 are reported; there is no closing message for the last 50 tracks.
  EXPECT_EQ(messages, (Names{"Writing Mixxx tracks 200/450", "Writing Mixxx tracks 400/450"}));
}

// A base database with one track at /music/a.wav holding a cue, a hidden playlist and a
// visible one.
fs::path make_base(const TempDir& dir) {
  const fs::path path = dir / "base/mixxxdb.sqlite";
  auto db = mixxx_fixture::make_database(path);
  // The final 1 marks the row as mixxx_deleted, which lets the tests see whether an overwrite
  // brings the track back and whether keeping it leaves the mark alone.
  const std::int64_t a = mixxx_fixture::add_row(db, "/music/a.wav", "Old title", "Old", 1);
  // A date that has to survive an overwrite and a beat grid that must not, because the incoming
  // track has none.
  db.run("UPDATE library SET datetime_added = '2020-02-02T00:00:00Z', beats = x'01', beats_version = 'BeatGrid-2.0' "
         "WHERE id = ?", {a});
  db.run("INSERT INTO cues (track_id, type, position, length, hotcue) VALUES (?, 1, 100, 0, 5), (?, 3, 0, 0, -1)",
         {a, a});
  // The hidden playlist comes first and gets id 1 with the highest position, 10, so "Set" is id 2.
  // New playlists are expected after position 10 even though nothing visible is there.
  mixxx_fixture::add_playlist(db, "hidden one", 10, {a}, 1);
  mixxx_fixture::add_playlist(db, "Set", 4, {a});
  db.run("INSERT INTO crates (name) VALUES ('Acid')");
  return path;
}

// Made to collide with make_base: one track has the location of the stored one, the other is new.
// "Set" matches exactly, "HIDDEN ONE" and "set" match stored names only when case is ignored, and
// the crate "Acid" already exists.
Library overwriting_library() {
  Library lib("new");
  Track a = make_track("rb:a", "/music/a.wav", "New title");
  a.cues = {Cue(CueRole::CUE, 1000.0, {}, 2)};
  lib.add_track(a);
  lib.add_track(make_track("rb:b", "/music/b.wav", "Brand new"));
  lib.playlists.children.push_back(Playlist{"Set", Names{"rb:b", "rb:a"}});
  lib.playlists.children.push_back(Playlist{"HIDDEN ONE", Names{"rb:a"}});
  lib.playlists.children.push_back(Playlist{"set", Names{"rb:a"}});
  lib.playlists.children.push_back(Playlist::folder("Crates", {Playlist{"Acid", Names{"rb:b"}, {}, true}}));
  return lib;
}

TEST(MixxxWrite, OverwritingABase) {
  TempDir dir;
  const fs::path base = make_base(dir);
  MixxxWriteOptions options;
  // The base is given as a directory here and as the database file in KeepingExistingTracks; both
  // forms are accepted.
  options.base_database = base.parent_path();
  options.replace_playlists = true;
  const MixxxWriteResult r = write_mixxx(overwriting_library(), dir / "out", options, kNothing);
  const fs::path db = dir / "out/mixxxdb.sqlite";
  EXPECT_EQ(r.added, 1);
  EXPECT_EQ(r.updated, 1);
  EXPECT_EQ(integrity(db), "ok");
  // An overwrite keeps the row id and the date of adding, clears the deleted mark, and empties the
  // grid because the new track has none.
  const auto a = rows(db, "SELECT id, title, mixxx_deleted, datetime_added, beats FROM library WHERE id = 1");
  EXPECT_EQ(a[0], (std::vector<base::sql::Value>{std::int64_t{1}, std::string("New title"), std::int64_t{0},
                                           std::string("2020-02-02T00:00:00Z"), base::sql::Null{}}));
  EXPECT_EQ(rows(db, "SELECT type, hotcue FROM cues WHERE track_id = 1"),
            (std::vector<std::vector<base::sql::Value>>{{std::int64_t{1}, std::int64_t{2}}}));
  // The incoming track does not know its size, so this number can only come from the base: an
  // unknown value must not wipe a stored one.
  EXPECT_EQ(rows(db, "SELECT filesize FROM track_locations WHERE id = 1")[0][0], base::sql::Value(std::int64_t{1000}));
  // "Set" is reused in place; "HIDDEN ONE" is taken by the hidden playlist; "set" differs in case.
  std::vector<std::string> names;
  for (const auto& p : rows(db, "SELECT name || '@' || position FROM Playlists WHERE hidden = 0 ORDER BY position"))
    names.push_back(std::get<std::string>(p[0]));
  // Reuse needs the exact name, so "Set" keeps position 4. The taken names ignore case and include
  // hidden playlists, so the other two get a number and go to positions 11 and 12, after the
  // hidden one at 10.
  EXPECT_EQ(names, (Names{"Set@4", "HIDDEN ONE (2)@11", "set (2)@12"}));
  // The old content of "Set" was track 1 alone. It is replaced, not extended, and follows the
  // library's order: the new track 2, then 1.
  EXPECT_EQ(rows(db, "SELECT track_id FROM PlaylistTracks WHERE playlist_id = 2 ORDER BY position"),
            (std::vector<std::vector<base::sql::Value>>{{std::int64_t{2}}, {std::int64_t{1}}}));
  EXPECT_EQ(rows(db, "SELECT c.name, ct.track_id FROM crates c JOIN crate_tracks ct ON ct.crate_id = c.id"),
            (std::vector<std::vector<base::sql::Value>>{{std::string("Acid"), std::int64_t{2}}}));
  // The base itself is untouched.
  EXPECT_EQ(rows(base, "SELECT title FROM library")[0][0], base::sql::Value(std::string("Old title")));
}

TEST(MixxxWrite, KeepingExistingTracks) {
  TempDir dir;
  const fs::path base = make_base(dir);
  MixxxWriteOptions options;
  options.base_database = base;
  options.overwrite_existing = false;
  const MixxxWriteResult r = write_mixxx(overwriting_library(), dir / "out", options, kNothing);
  const fs::path db = dir / "out/mixxxdb.sqlite";
  EXPECT_EQ(r.added, 1);
  EXPECT_EQ(r.updated, 0);
  // The kept track stays wholly as it was, including its deleted mark, although the library has a
  // newer title for the same location.
  EXPECT_EQ(rows(db, "SELECT title, mixxx_deleted FROM library WHERE id = 1")[0],
            (std::vector<base::sql::Value>{std::string("Old title"), std::int64_t{1}}));
  EXPECT_EQ(count(*std::make_unique<base::sql::Database>(base::sql::Database::open(db.string())),
                  "SELECT count(*) FROM cues WHERE track_id = 1"),
            2);
  // Without replace_playlists a stored name gets a number; the kept track is still listed.
  EXPECT_EQ(rows(db, "SELECT p.name, pt.track_id FROM Playlists p JOIN PlaylistTracks pt ON pt.playlist_id = p.id "
                     "WHERE p.name = 'Set (2)' ORDER BY pt.position"),
            (std::vector<std::vector<base::sql::Value>>{{std::string("Set (2)"), std::int64_t{2}},
                                                  {std::string("Set (2)"), std::int64_t{1}}}));
  EXPECT_EQ(rows(db, "SELECT name FROM crates ORDER BY id"),
            (std::vector<std::vector<base::sql::Value>>{{std::string("Acid")}, {std::string("Acid (2)")}}));
}

TEST(MixxxWrite, PlaylistsAsCratesAndRepeatedNames) {
  TempDir dir;
  Library lib("x");
  lib.add_track(make_track("1", "/a.wav"));
  lib.add_track(make_track("2", "/b.wav"));
  lib.playlists.children.push_back(Playlist{"Same", Names{"1"}});
  // The same name again with other contents, and a repeated track, to show how crates and replaced
  // playlists treat each.
  lib.playlists.children.push_back(Playlist{"Same", Names{"2", "2"}});
  MixxxWriteOptions crates;
  crates.playlists_as_crates = true;
  write_mixxx(lib, dir / "crates", crates, kNothing);
  const fs::path c = dir / "crates/mixxxdb.sqlite";
  EXPECT_EQ(count(*std::make_unique<base::sql::Database>(base::sql::Database::open(c.string())), "SELECT count(*) FROM Playlists"), 0);
  // With no replacement asked for, the second list gets a number, and its repeated track is stored
  // once because a crate holds a track at most once.
  EXPECT_EQ(rows(c, "SELECT c.name, ct.track_id FROM crates c JOIN crate_tracks ct ON ct.crate_id = c.id ORDER BY c.id"),
            (std::vector<std::vector<base::sql::Value>>{{std::string("Same"), std::int64_t{1}},
                                                  {std::string("Same (2)"), std::int64_t{2}}}));
  MixxxWriteOptions replace;
  replace.replace_playlists = true;
  write_mixxx(lib, dir / "replace", replace, kNothing);
  const fs::path p = dir / "replace/mixxxdb.sqlite";
  // Replacement also applies to a playlist written earlier in the same run: the second "Same"
  // takes over from the first, so track 1 is gone and track 2 is listed twice.
  EXPECT_EQ(rows(p, "SELECT p.name, pt.track_id FROM Playlists p JOIN PlaylistTracks pt ON pt.playlist_id = p.id"),
            (std::vector<std::vector<base::sql::Value>>{{std::string("Same"), std::int64_t{2}},
                                                  {std::string("Same"), std::int64_t{2}}}));
}

TEST(MixxxWrite, RefusesABaseThatIsTheOutput) {
  TempDir dir;
  const fs::path base = make_base(dir);
  MixxxWriteOptions options;
  options.base_database = base.parent_path();
  // The output directory holds the base itself, so the writer must refuse before it touches the
  // file; the query below shows the old title still there.
  EXPECT_THROW(write_mixxx(Library("x"), base.parent_path(), options, kNothing), InvalidValue);
  EXPECT_EQ(rows(base, "SELECT title FROM library")[0][0], base::sql::Value(std::string("Old title")));
  // A base that does not exist is an error of its own kind and not a reason to start from an empty
  // database.
  options.base_database = dir / "nowhere";
  EXPECT_THROW(write_mixxx(Library("x"), dir / "out", options, kNothing), NotFound);
}

TEST(MixxxWrite, ABaseWithWalContentIsCopiedWhole) {
  TempDir dir;
  const fs::path base = dir / "live/mixxxdb.sqlite";
  auto live = mixxx_fixture::make_database(base);
  // Without automatic checkpoints the new row stays in the separate -wal file. The connection must
  // also stay open during the write, since closing the last one would move the row into the main
  // file and the test would prove nothing.
  live.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
  mixxx_fixture::add_row(live, "/music/only-in-wal.wav", "WAL");
  MixxxWriteOptions options;
  options.base_database = base;
  // The library is empty, so the one title found afterwards can only have come through the copy of
  // the base.
  write_mixxx(Library("x"), dir / "out", options, kNothing);
  EXPECT_EQ(rows(dir / "out/mixxxdb.sqlite", "SELECT title FROM library"),
            (std::vector<std::vector<base::sql::Value>>{{std::string("WAL")}}));
}

TEST(MixxxWrite, AGridWithoutTempoIsLeftOutWithAWarning) {
  TempDir dir;
  Library lib("x");
  Track t = make_track("1", "/a.wav", "Broken");
  // One marker without a tempo spoils the whole grid: the usable marker at 500 ms is left out as
  // well, and the track is still written with a bpm of 0.
  t.grid = {TempoMarker(0.0, 0.0), TempoMarker(500.0, 120.0)};
  lib.add_track(t);
  const MixxxWriteResult r = write_mixxx(lib, dir.path(), {}, kNothing);
  EXPECT_EQ(r.warnings, Names{"Broken: beat grid left out (a tempo of 0 bpm or less)"});
  EXPECT_EQ(rows(dir / "mixxxdb.sqlite", "SELECT beats, beats_version, bpm FROM library"),
            (std::vector<std::vector<base::sql::Value>>{{base::sql::Null{}, base::sql::Null{}, 0.0}}));
}

TEST(MixxxWrite, AFailureCommitsNothing) {
  TempDir dir;
  const fs::path base = make_base(dir);
  {
    base::sql::Database db = base::sql::Database::open(base.string());
    // The library holds a crate with a track, which cannot be stored without this table. The block
    // closes the connection before the writer opens the same file.
    db.exec("DROP TABLE crate_tracks");
  }
  MixxxWriteOptions options;
  options.base_database = base;
  Library lib = overwriting_library();
  EXPECT_THROW(write_mixxx(lib, dir / "out", options, kNothing), base::sql::Error);
  // The copy of the base exists, but a successful run would have left two tracks in it. A count of
  // 1 shows that the new track was not committed.
  EXPECT_EQ(rows(dir / "out/mixxxdb.sqlite", "SELECT count(*) FROM library")[0][0], base::sql::Value(std::int64_t{1}));
}

}  // namespace
}  // namespace zadidevi::mixxx
