// The master.db reader on libraries made by the fixture: hand-made rows asserted exactly,
// and a generated library read whole.
#include "zadidevi/rekordbox/db.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/colours.hpp"
#include "zadidevi/keys.hpp"
#include "zadidevi/rekordbox/masterdb.hpp"

namespace zadidevi::rekordbox::db {
namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

Date date(int y, unsigned m, unsigned d) { return Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)}; }

// Takes the names of the nodes handed in and does not descend, so a nested level has to be asked
// for with its own children list; order is kept, which lets one comparison check both content and
// order.
std::vector<std::string> names(const std::vector<Playlist>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.name);
  return out;
}

// Reads with the key given as start-up gives it, temporary copies in a folder of the test.
class ReadDb : public testing::Test {
 protected:
  // Writes the builder's rows out at each call, so tracks, cues and playlists must be added before
  // it.
  Library read(bool grids = true) { return read_rekordbox_db(builder_.write(), record(), grids); }
  // The callback holds a pointer to the fixture and appends to progress_. Several reads in one
  // test add up there, so an empty progress_ at the end speaks for all of them.
  Progress record() {
    return [this](const std::string& m) { progress_.push_back(m); };
  }
  // The private copies left in the temporary folder.
  std::size_t leftovers() const {
    // Counts direct entries only, since one private copy is one entry however many files it holds.
    // The iterator throws if the folder is missing, which is why tmp_ creates it before any test
    // body runs.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "tmp")) ++n;
    return n;
  }

  // Declared first because the members below build their paths from it: members are initialised in
  // this order and destroyed in reverse, so the folder is there before its users and goes after
  // them.
  TempDir dir_;
  ScopedEnv key_{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
  // The comma operator creates the folder first and then yields its path, so TMPDIR points at a
  // folder that exists when the first private copy is made.
  ScopedEnv tmp_{"TMPDIR", (fs::create_directories(dir_ / "tmp"), (dir_ / "tmp").c_str())};
  rb::LibraryBuilder builder_{dir_ / "rekordbox"};
  std::vector<std::string> progress_;
};

TEST(FindMasterDb, AcceptsTheFileItsFolderOrTheFolderAbove) {
  TempDir dir;
  write_file(dir / "lib" / "other.db", "x");
  // This folder holds a master.db itself and another one in its rekordbox subfolder. The expected
  // answer is the direct file, which fixes the order of the search.
  write_file(dir / "both" / "master.db", "x");
  write_file(dir / "both" / "rekordbox" / "master.db", "x");
  write_file(dir / "above" / "rekordbox" / "master.db", "x");
  fs::create_directories(dir / "empty");
  struct Case {
    fs::path given, found;
  } cases[] = {{dir / "lib" / "other.db", dir / "lib" / "other.db"},
               {dir / "both", dir / "both" / "master.db"},
               {dir / "above", dir / "above" / "rekordbox" / "master.db"},
               {dir / "above" / "rekordbox", dir / "above" / "rekordbox" / "master.db"}};
  for (const auto& c : cases) EXPECT_EQ(find_master_db(c.given), c.found) << c.given;
  // A folder that exists without a database and a path that does not exist end in the same
  // exception and the same message, with the path as it was given.
  for (const fs::path& missing : {dir / "empty", dir / "nowhere"}) {
    try {
      find_master_db(missing);
      ADD_FAILURE() << missing;
    } catch (const NotFound& e) {
      EXPECT_EQ(std::string(e.what()), "no Rekordbox master.db at " + missing.string());
    }
  }
}

TEST_F(ReadDb, ContentRowsBecomeTracksFieldByField) {
  // Artist "Ann" is name row 1, "Bob" row 2: composer and remixer link to them.
  const auto track = [&](std::string id, std::function<void(rb::TrackRow&)> change) {
    // The id gives the title and the path: id "1" becomes "T1" at "/Music/1.mp3". Expected values
    // further down rely on this.
    rb::TrackRow r;
    r.id = std::move(id);
    r.title = "T" + r.id;
    r.folder_path = "/Music/" + r.id + ".mp3";
    // Runs after the defaults are set, so a row can replace them, as track 6 does with its path.
    // Values in extra are given under column names, which is how a NULL gets into a column.
    change(r);
    builder_.add_track(std::move(r));
  };
  // Values that change on the way in: 12800 hundredths become 128.0 BPM, a rating of 7 is cut to
  // 5, the text "12" becomes a play count of 12, and the StockDate loses its time of day.
  track("1", [](rb::TrackRow& r) {
    r.artist = "Ann";
    r.album = "Album";
    r.genre = "House";
    r.label = "Label";
    r.key_name = "Am";
    r.comment = "note";
    r.bpm_x100 = 12800;
    r.year = 2019;
    r.rating = 7;
    r.color_id = "3";
    r.play_count = std::string("12");
    r.length = 301;
    r.bitrate = 320;
    r.extra = {{"TrackNo", std::int64_t{4}}, {"SampleRate", std::int64_t{48000}}, {"FileSize", std::int64_t{9876}},
               {"StockDate", std::string("2021-03-14 10:11:12")}};
  });
  // Each value here stands for "not set" or lies out of range. A NULL tempo reads as 0.0, year 0
  // as an empty string, rating -1 as 0, and colour 0, track number 0 and an unreadable date as no
  // value.
  track("2", [](rb::TrackRow& r) {
    r.artist = "Bob";
    r.bpm_x100 = std::nullopt;
    r.year = 0;
    r.rating = -1;
    r.color_id = "0";
    r.extra = {{"TrackNo", std::int64_t{0}}, {"StockDate", std::string("not a date")},
               {"ComposerID", std::string("1")}, {"RemixerID", std::string("2")}};
  });
  // A colour id of 9 has no colour, a NULL title becomes an empty string, and an artist id that
  // matches no row gives an empty artist rather than losing the track.
  track("3", [](rb::TrackRow& r) {
    r.color_id = "9";
    r.year = std::nullopt;
    r.extra = {{"Title", base::sql::Null{}}, {"StockDate", std::string("2021-03-14")},
               {"ArtistID", std::string("999")}};
  });
  // Both date columns are blanked, so a date taken from either one would show up in the check on
  // date_added.
  track("4", [](rb::TrackRow& r) { r.extra = {{"ColorID", base::sql::Null{}}, {"StockDate", std::string("")}, {"DateCreated", std::string("")}};
  });
  // Tracks 5, 6 and 7 must not appear in the library: one is deleted, the other two have an empty
  // or a NULL path and so name no file.
  track("5", [](rb::TrackRow& r) { r.deleted = true; });
  track("6", [](rb::TrackRow& r) { r.folder_path = ""; });
  track("7", [](rb::TrackRow& r) { r.extra = {{"FolderPath", base::sql::Null{}}}; });

  const Library lib = read();
  // The source names the live file, although the rows are read from a private copy in the
  // temporary folder.
  EXPECT_EQ(lib.source, "Rekordbox library at " + (dir_ / "rekordbox" / "master.db").string());
  std::vector<std::string> ids;
  for (const auto& [id, t] : lib.tracks) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"rbdb:1", "rbdb:2", "rbdb:3", "rbdb:4"}));

  const Track& one = lib.tracks.at("rbdb:1");
  EXPECT_EQ(one.location, "/Music/1.mp3");
  EXPECT_EQ(one.title, "T1");
  EXPECT_EQ(one.artist, "Ann");
  EXPECT_EQ(one.album, "Album");
  EXPECT_EQ(one.genre, "House");
  EXPECT_EQ(one.label, "Label");
  EXPECT_EQ(one.comment, "note");
  // The key name "Am" arrives as a parsed Key and not as text; A lies nine semitones above C.
  EXPECT_EQ(one.key, Key(9, true));
  EXPECT_EQ(one.bpm, 128.0);
  EXPECT_EQ(one.year, "2019");
  EXPECT_EQ(one.rating, 5);
  EXPECT_EQ(one.colour, 0xFFA500);
  EXPECT_EQ(one.play_count, 12);
  EXPECT_EQ(one.duration_s, 301.0);
  EXPECT_EQ(one.bitrate, 320);
  EXPECT_EQ(one.track_number, 4);
  EXPECT_EQ(one.sample_rate, 48000);
  EXPECT_EQ(one.file_size, 9876);
  EXPECT_EQ(one.date_added, date(2021, 3, 14));

  const Track& two = lib.tracks.at("rbdb:2");
  EXPECT_EQ(two.bpm, 0.0);
  EXPECT_EQ(two.year, "");
  EXPECT_EQ(two.rating, 0);
  EXPECT_EQ(two.colour, std::nullopt);
  EXPECT_EQ(two.track_number, std::nullopt);
  EXPECT_EQ(two.date_added, std::nullopt);
  EXPECT_EQ(two.composer, "Ann");
  EXPECT_EQ(two.remixer, "Bob");
  EXPECT_EQ(two.play_count, 0);

  const Track& three = lib.tracks.at("rbdb:3");
  EXPECT_EQ(three.title, "");
  EXPECT_EQ(three.artist, "");  // a link to no row
  EXPECT_EQ(three.colour, std::nullopt);
  EXPECT_EQ(three.year, "");
  EXPECT_EQ(three.date_added, date(2021, 3, 14));
  EXPECT_EQ(lib.tracks.at("rbdb:4").colour, std::nullopt);
  EXPECT_EQ(lib.tracks.at("rbdb:4").date_added, std::nullopt);
  // Tracks 5 to 7 were left out without a warning, and odd values in the kept rows raise none
  // either.
  EXPECT_TRUE(lib.warnings.empty());
  EXPECT_TRUE(progress_.empty());
  EXPECT_EQ(leftovers(), 0u);
}

// Kinds 1, 3, 5 and 9 give hot cue numbers 0, 2, 3 and 7: one is subtracted below kind 4 and two
// above it, because 4 is not a hot cue. Kinds 0 and 4 give cues without a number.
TEST_F(ReadDb, CueRowsBecomeHotCuesMemoryCuesAndLoops) {
  builder_.add_track({.id = "1"});
  builder_.add_track({.id = "2", .deleted = true});
  // An end after the start makes a loop; an end equal to the start, or NULL, leaves a plain cue. A
  // start of 0 is kept, while a start of -1 or NULL drops the row, as does the deleted mark.
  struct Case {
    rb::CueRow row;
    // Colour indexes count from 1, so 1 picks entry 0 of the table and 16 picks entry 15; 0 and 17
    // fall outside and give no colour. Kinds 0 and 4 get none even with a valid index of 5. An
    // empty optional means the row yields no cue.
    std::optional<Cue> cue;
  } cases[] = {
      {{.in_msec = 0}, Cue(CueRole::CUE, 0.0)},  // the very start of the track is a place
      {{.in_msec = 1000, .kind = 3, .color_table_index = 1, .comment = "Drop"},
       Cue(CueRole::CUE, 1000.0, std::nullopt, 2, "Drop", colours::REKORDBOX_CUE_COLOURS[0])},
      {{.in_msec = 2000, .kind = 5, .color_table_index = 17}, Cue(CueRole::CUE, 2000.0, std::nullopt, 3)},
      {{.in_msec = 2500, .kind = 9, .color_table_index = 0}, Cue(CueRole::CUE, 2500.0, std::nullopt, 7)},
      {{.in_msec = 3000, .kind = 4, .color_table_index = 5}, Cue(CueRole::CUE, 3000.0)},
      {{.in_msec = 4000, .kind = 0, .color_table_index = 5}, Cue(CueRole::CUE, 4000.0)},
      {{.in_msec = 5000, .out_msec = 9000, .kind = 1, .color_table_index = 16},
       Cue(CueRole::LOOP, 5000.0, 9000.0, 0, "", colours::REKORDBOX_CUE_COLOURS[15])},
      {{.in_msec = 6000, .out_msec = 7000, .kind = 0}, Cue(CueRole::LOOP, 6000.0, 7000.0)},
      {{.in_msec = 6500, .out_msec = 6500}, Cue(CueRole::CUE, 6500.0)},
      {{.in_msec = 6600, .out_msec = std::nullopt}, Cue(CueRole::CUE, 6600.0)},
      {{.in_msec = -1}, std::nullopt},
      {{.in_msec = std::nullopt}, std::nullopt},
      {{.in_msec = 8000, .deleted = true}, std::nullopt},
  };
  std::vector<Cue> expected;
  for (auto& c : cases) {
    c.row.content_id = "1";
    builder_.add_cue(c.row);
    // Expected cues are collected in the order the rows were added, so the comparison below also
    // fixes the order of the cues within the track.
    if (c.cue) expected.push_back(*c.cue);
  }
  builder_.add_cue({.content_id = "2", .in_msec = 100});   // a deleted track
  builder_.add_cue({.content_id = "99", .in_msec = 100});  // no such track
  const Library lib = read();
  EXPECT_EQ(lib.tracks.at("rbdb:1").cues, expected);
  // The cue rows of the deleted track and of the unknown id 99 are dropped without creating a
  // track for them.
  EXPECT_EQ(lib.tracks.size(), 1u);
}

TEST_F(ReadDb, BuildsThePlaylistTreeInSeqOrder) {
  for (const char* id : {"1", "9", "10", "11"}) builder_.add_track({.id = id});
  builder_.add_track({.id = "12", .deleted = true});
  // Added first but with Seq 2, so it has to end up behind "First", which has Seq 1. Its children
  // are likewise added in the wrong order, 5 before 1.
  builder_.add_playlist({.id = "100", .name = "Folder", .attribute = 1, .seq = 2});
  builder_.add_playlist({.id = "101", .name = "Later", .parent_id = "100", .seq = 5});
  builder_.add_playlist({.id = "102", .name = "Sooner", .parent_id = "100", .seq = 1});
  builder_.add_playlist({.id = "103", .name = "First", .seq = 1});
  // A deleted playlist stays in the tree with its entries, unlike a deleted track; it is expected
  // below as "Gone", holding track 1.
  builder_.add_playlist({.id = "104", .name = "Gone", .seq = 3, .deleted = true});
  builder_.add_playlist({.id = "105", .name = "Smart", .attribute = 4, .seq = 4});
  // Its parent is a smart playlist, which is not converted. The child moves up to the top level
  // and is placed by its own Seq of 1, after "First" and before "Folder" with its 2.
  builder_.add_playlist({.id = "106", .name = "Under smart", .parent_id = "105", .seq = 1});
  builder_.add_playlist({.id = "107", .name = "Smart 2", .parent_id = "100", .attribute = 4, .seq = 9});
  builder_.add_playlist({.id = "108", .name = "Smart 3", .attribute = 4, .seq = 9});
  // Attribute 7 is neither a folder, a smart playlist nor an ordinary one. The node is left out
  // and is not counted in the warning, which speaks of three smart playlists only.
  builder_.add_playlist({.id = "109", .name = "Kind 7", .attribute = 7, .seq = 9});
  builder_.add_playlist({.id = "110", .name = "Null seq", .extra = {{"Seq", base::sql::Null{}}}});
  // Entries: equal numbers by id text (10 before 9), a deleted track dropped, repeats kept.
  builder_.add_entry({.playlist_id = "103", .content_id = "9", .track_no = 2});
  // Shares number 2 with track 9. Ids are compared as text, where "10" sorts before "9", so this
  // one is listed first although it was added later.
  builder_.add_entry({.playlist_id = "103", .content_id = "10", .track_no = 2});
  builder_.add_entry({.playlist_id = "103", .content_id = "12", .track_no = 1});
  builder_.add_entry({.playlist_id = "103", .content_id = "1", .track_no = 3});
  builder_.add_entry({.playlist_id = "103", .content_id = "11", .extra = {{"TrackNo", base::sql::Null{}}}});
  // The deleted mark of an entry is not looked at: this row is the second "rbdb:1" at the end of
  // the expected list.
  builder_.add_entry({.playlist_id = "103", .content_id = "1", .track_no = 4, .deleted = true});
  builder_.add_entry({.playlist_id = "104", .content_id = "1"});

  const Library lib = read();
  const auto& top = lib.playlists.children;
  // A NULL Seq sorts before the numbers, which puts "Null seq" at the front.
  EXPECT_EQ(names(top), (std::vector<std::string>{"Null seq", "First", "Under smart", "Folder", "Gone"}));
  EXPECT_EQ(top[1].track_ids, (std::vector<std::string>{"rbdb:11", "rbdb:10", "rbdb:9", "rbdb:1", "rbdb:1"}));
  EXPECT_EQ(top[4].track_ids, std::vector<std::string>{"rbdb:1"});
  EXPECT_TRUE(top[3].is_folder());
  EXPECT_EQ(names(top[3].children), (std::vector<std::string>{"Sooner", "Later"}));
  EXPECT_EQ(top[3].children[0].track_ids, std::vector<std::string>{});
  // Counts 105, 107 and 108, whether they stand at the top level or inside a folder.
  EXPECT_EQ(lib.warnings, std::vector<std::string>{"3 intelligent playlist(s) not converted."});
}

// Rows are read one after another into the same record: a NULL cell of a row is NULL
// for that row, never the value of the row before it (a cue's comment, an entry's track,
// a playlist's id, parent and name).
TEST_F(ReadDb, ANullCellIsNotTakenFromTheRowBefore) {
  builder_.add_track({.id = "1"});
  builder_.add_cue({.content_id = "1", .in_msec = 1000, .kind = 1, .comment = "Drop"});
  // The row before has the comment "Drop"; if that text stayed in the record, this cue would carry
  // it as its name.
  builder_.add_cue({.content_id = "1", .in_msec = 2000, .kind = 2, .extra = {{"Comment", base::sql::Null{}}}});
  builder_.add_playlist({.id = "100", .name = "Folder", .attribute = 1, .seq = 1});
  builder_.add_playlist({.id = "101", .name = "Inside", .parent_id = "100", .seq = 1});
  // With a NULL parent the node belongs at the top. The row before has parent 100, so a leftover
  // value would hang this playlist under "Folder" instead.
  builder_.add_playlist({.id = "102", .name = "Top", .seq = 2, .extra = {{"ParentID", base::sql::Null{}}}});
  builder_.add_playlist({.id = "103", .seq = 3, .extra = {{"Name", base::sql::Null{}}}});
  builder_.add_entry({.playlist_id = "102", .content_id = "1", .track_no = 1});
  // An entry without a track is dropped. With a leftover id from the row before, "Top" would list
  // track 1 twice.
  builder_.add_entry({.playlist_id = "102", .track_no = 2, .extra = {{"ContentID", base::sql::Null{}}}});

  const Library lib = read();
  const auto& cues = lib.tracks.at("rbdb:1").cues;
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].name, "Drop");
  EXPECT_EQ(cues[1].name, "");
  const auto& top = lib.playlists.children;
  EXPECT_EQ(names(top), (std::vector<std::string>{"Folder", "Top", ""}));
  EXPECT_EQ(names(top[0].children), std::vector<std::string>{"Inside"});
  EXPECT_EQ(top[1].track_ids, std::vector<std::string>{"rbdb:1"});

  // A playlist without an id after one with entries: none of them are its own.
  TempDir other;
  // Uses a library of its own, so that the playlist without an id comes straight after one that
  // has entries. A leftover id of 102 would give both playlists the same track.
  rb::LibraryBuilder builder(other / "rekordbox");
  builder.add_track({.id = "1"});
  builder.add_playlist({.id = "102", .name = "Top", .seq = 1});
  builder.add_playlist({.name = "Sans id", .seq = 2, .extra = {{"ID", base::sql::Null{}}}});
  builder.add_entry({.playlist_id = "102", .content_id = "1", .track_no = 1});
  const Library nameless = read_rekordbox_db(builder.write(), record());
  ASSERT_EQ(names(nameless.playlists.children), (std::vector<std::string>{"Top", "Sans id"}));
  EXPECT_EQ(nameless.playlists.children[0].track_ids, std::vector<std::string>{"rbdb:1"});
  EXPECT_EQ(nameless.playlists.children[1].track_ids, std::vector<std::string>{});
}

// Folders 200 and 201 name each other as parent and 202 names itself, so none of them hangs from
// the root. Playlist 203 is ordinary, but its only way up leads into the loop, so it goes with
// them. The read has to end and keep "Visible".
TEST_F(ReadDb, AParentLoopEndsTheTree) {
  builder_.add_track({.id = "1"});
  builder_.add_playlist({.id = "200", .name = "A", .parent_id = "201", .attribute = 1});
  builder_.add_playlist({.id = "201", .name = "B", .parent_id = "200", .attribute = 1});
  builder_.add_playlist({.id = "202", .name = "Self", .parent_id = "202", .attribute = 1});
  builder_.add_playlist({.id = "203", .name = "Inside", .parent_id = "200"});
  builder_.add_playlist({.id = "204", .name = "Visible"});
  const Library lib = read();
  EXPECT_EQ(names(lib.playlists.children), std::vector<std::string>{"Visible"});
}

TEST_F(ReadDb, TakesBeatGridsFromTheShareFolderBesideTheLiveFile) {
  const fs::path share = dir_ / "rekordbox" / "share";
  // One marker: the first beat at 120 ms, at 125 BPM. Only track 1 has this grid.
  const std::vector<TempoMarker> grid{TempoMarker(120.0, 125.0, 1)};
  rb::write_analysis_file(share, "/PIONEER/USBANLZ/P001/00000001/ANLZ0000.DAT", grid, 60000.0);
  // A readable file with no beats in it. Track 2 therefore has a recorded analysis file but no
  // grid, and does not count as unreadable.
  rb::write_analysis_file(share, "PIONEER/USBANLZ/P002/00000002/ANLZ0000.DAT", {}, 60000.0);
  write_file(share / "PIONEER" / "bad.DAT", "garbage");
  // A readable file outside the share folder, which a climbing path would reach.
  rb::write_analysis_file(dir_ / "rekordbox" / "outside", "/escape.DAT", grid, 60000.0);
  // Readable and grid are separate facts: track 2 is readable with an empty grid. Its path starts
  // with a backslash and ends in a slash and must still lead to the file. Track 6 names no
  // analysis file at all.
  struct Row {
    std::string id, path;
    bool readable;
    std::vector<TempoMarker> grid;
  } rows[] = {{"1", "/PIONEER/USBANLZ/P001/00000001/ANLZ0000.DAT", true, grid},
              {"2", "\\PIONEER/USBANLZ/P002/00000002/ANLZ0000.DAT/", true, {}},
              {"3", "/PIONEER/missing.DAT", false, {}},
              {"4", "/PIONEER/bad.DAT", false, {}},
              {"5", "/../outside/escape.DAT", false, {}},
              {"6", "", false, {}}};
  for (const auto& r : rows) builder_.add_track({.id = r.id, .analysis_path = r.path});

  // With grids off, nothing is said about analysis files, so the missing and broken ones cause no
  // warning. This call also writes the library that the second read opens.
  const Library without = read_rekordbox_db(builder_.write(), record(), false);
  for (const auto& [id, t] : without.tracks) {
    EXPECT_TRUE(t.grid.empty());
    EXPECT_EQ(t.extra.count("anlz"), 0u);
  }
  EXPECT_TRUE(without.warnings.empty());

  // Gets the folder instead of the file, and reads the library already written above.
  const Library lib = read_rekordbox_db(dir_ / "rekordbox", record(), true);
  for (const auto& r : rows) {
    const Track& t = lib.tracks.at("rbdb:" + r.id);
    ASSERT_EQ(t.grid.size(), r.grid.size()) << r.id;
    if (!r.grid.empty()) {
      // The position may differ by up to a millisecond after being stored in the analysis file;
      // the tempo has to come back practically unchanged.
      EXPECT_NEAR(t.grid[0].position_ms, r.grid[0].position_ms, 1.0);
      EXPECT_NEAR(t.grid[0].bpm, r.grid[0].bpm, 1e-9);
    }
    EXPECT_EQ(t.extra.count("anlz"), r.readable ? 1u : 0u) << r.id;
  }
  // The recorded path lies in the share folder beside the live database, not beside the temporary
  // copy, so it still holds after the read.
  EXPECT_EQ(lib.tracks.at("rbdb:1").extra.at("anlz"), (share / "PIONEER/USBANLZ/P001/00000001/ANLZ0000.DAT").string());
  // Three are counted: the missing file, the garbage file and the path that climbs out of the
  // share folder. Track 6, with an empty path, is not among them.
  EXPECT_EQ(lib.warnings, std::vector<std::string>{"3 track(s) have no readable analysis file under " +
                                                   share.string() + ", so no beat grid."});
  EXPECT_TRUE(progress_.empty());
}

TEST_F(ReadDb, RefusesWhatItCannotOpenAndLeavesNoCopy) {
  builder_.add_track({.id = "1"});
  const fs::path db = builder_.write();
  {
    // Each override lasts for its own block. The right key is back afterwards, so the later
    // refusals are not caused by the key.
    ScopedEnv wrong("REKORDBOX_MASTER_DB_KEY", "not the key");
    EXPECT_THROW(read_rekordbox_db(db, record()), masterdb::DatabaseError);
  }
  {
    ScopedEnv none("REKORDBOX_MASTER_DB_KEY", nullptr);
    try {
      read_rekordbox_db(db, record());
      ADD_FAILURE();
    } catch (const masterdb::DatabaseError& e) {
      // The message has to name the variable, since that is what the user needs to set.
      EXPECT_NE(std::string(e.what()).find("REKORDBOX_MASTER_DB_KEY"), std::string::npos);
    }
  }
  write_file(dir_ / "plain" / "master.db", "not a database at all");
  EXPECT_THROW(read_rekordbox_db(dir_ / "plain", record()), masterdb::DatabaseError);
  EXPECT_THROW(read_rekordbox_db(dir_ / "none", record()), NotFound);
  {
    // A number column holding something else ends the read, after the copy is released.
    auto conn = rb::open_library(db);
    // Changes the live file through a connection of its own, which closes at the end of the block,
    // before the read below. The statement has no WHERE, so it touches each row of the table.
    conn.run("UPDATE djmdContent SET ColorID = 'abc'");
  }
  EXPECT_THROW(read_rekordbox_db(db, record()), InvalidValue);
  // Checked once at the end, so it covers all the failed reads above, including the last one,
  // which fails only while rows are being read.
  EXPECT_EQ(leftovers(), 0u);
}

// Some rekordbox versions' djmdContent has no RemixerID: such a library reads whole, its
// tracks without remixer; the column is found whatever the case of its name.
TEST_F(ReadDb, ALibraryWithoutARemixerColumnReadsWithoutRemixers) {
  // The change is SQL run on the finished library. The index has to go first, because SQLite
  // refuses to drop a column that an index uses.
  struct Case {
    std::string what, change, remixer;
  } cases[] = {
      {"no RemixerID column",
       "DROP INDEX djmd_content__remixer_i_d; ALTER TABLE djmdContent DROP COLUMN RemixerID", ""},
      {"the column named in lower case", "ALTER TABLE djmdContent RENAME COLUMN RemixerID TO remixerid", "Bob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh library for each case, because the change alters the table itself.
    TempDir folder;
    rb::LibraryBuilder builder(folder / "rekordbox");
    // Name rows are numbered in order of first use: Ann is 1 and Bob, who arrives with the second
    // track, is 2. ComposerID 1 thus means Ann and RemixerID 2 means Bob.
    builder.add_track({.id = "1", .title = "One", .artist = "Ann", .folder_path = "/Music/1.mp3",
                       .extra = {{"ComposerID", std::string("1")}, {"RemixerID", std::string("2")}}});
    builder.add_track({.id = "2", .title = "Two", .artist = "Bob", .folder_path = "/Music/2.mp3"});
    const fs::path db = builder.write();
    rb::open_library(db).exec(c.change);

    const Library lib = read_rekordbox_db(db, record());
    ASSERT_EQ(lib.tracks.size(), 2u);
    const Track& one = lib.tracks.at("rbdb:1");
    EXPECT_EQ(one.title, "One");
    EXPECT_EQ(one.artist, "Ann");
    EXPECT_EQ(one.composer, "Ann");
    EXPECT_EQ(one.remixer, c.remixer);
    EXPECT_EQ(lib.tracks.at("rbdb:2").artist, "Bob");

    // Reads the same file through the row layer as well, which looks up its columns separately
    // from the conversion to a Library.
    masterdb::MasterDb rows(db, db.parent_path(), masterdb::MasterDb::Mode::READ);
    const auto row = rows.get_content("1");
    ASSERT_TRUE(row.has_value());
    // The row layer keeps "no such column" apart from an empty text: it gives no value where the
    // Library gives an empty string. The title after it shows that the other columns still match
    // their names.
    EXPECT_EQ(row->text(masterdb::ContentRow::Column::kRemixer),
              c.remixer.empty() ? std::nullopt : std::optional<std::string_view>(c.remixer));
    EXPECT_EQ(row->text(masterdb::ContentRow::Column::kTitle), std::optional<std::string_view>("One"));
  }
  EXPECT_EQ(leftovers(), 0u);
}

TEST(PrivateCopy, CopiesTheFileAndItsSideFilesAndRemovesThemAfter) {
  TempDir dir;
  ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  rb::GenerateOptions options;
  // With a write-ahead log beside the database, the copy has a side file to bring along; recent
  // changes may exist only there.
  options.wal_side_file = true;
  const auto lib = rb::generate_library(dir / "rekordbox", options);
  const fs::path renamed = dir / "rekordbox" / "old.db";
  fs::copy_file(lib.db, renamed);
  ::chmod(renamed.c_str(), 0444);
  // Kept outside the block so that the folder can still be checked once the copy is gone.
  fs::path folder;
  {
    // The source has been made read-only by now, and the copy must still open and be removable.
    // Whatever its source is called, the copy is named master.db.
    PrivateCopy copy(renamed);
    folder = copy.db().path().parent_path();
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(folder)) {
      // The open copy's shared-memory index is SQLite's own, made beside the copy.
      if (e.path().filename() != "master.db-shm") files.push_back(e.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    // The -wal beside old.db is master.db's own: side files keep their fixed names.
    EXPECT_EQ(files, (std::vector<std::string>{"master.db", "master.db-wal", "masterPlaylists6.xml"}));
    std::size_t tracks = 0;
    // Reading rows proves that the copied files together form a database that opens, not merely
    // that they exist.
    copy.db().for_each_content([&](const masterdb::ContentRow&) { ++tracks; });
    EXPECT_GT(tracks, 0u);
  }
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_THROW(
      {
        PrivateCopy copy(renamed);
        folder = copy.db().path().parent_path();
        throw std::runtime_error("the caller fails");
      },
      std::runtime_error);
  // The folder is removed while the exception passes through, since the copy's destructor runs
  // then as well.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(fs::path(lib.db.string() + "-shm"))) << "the live files are never opened";
}

TEST(ReadGeneratedLibrary, ReadsEveryLiveTrackCueAndGridOfALibrary) {
  TempDir dir;
  ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  rb::GenerateOptions options;
  options.tracks = 1100;
  options.playlists = 40;
  options.folders = 5;
  options.entries = 3000;
  options.deleted_rows = true;
  options.smart_playlists = true;
  options.parent_loop = true;
  options.wal_side_file = true;
  options.cues_per_track = 5;
  options.analysis_files = true;
  options.broken_analysis = true;
  const auto generated = rb::generate_library(dir / "rekordbox", options);
  std::vector<std::string> progress;
  const Library lib = read_rekordbox_db(generated.db, [&](const std::string& m) { progress.push_back(m); });

  // The fixture's id list holds the live tracks only, so equal sizes show that none of the deleted
  // rows came through.
  EXPECT_EQ(lib.tracks.size(), generated.track_ids.size());
  for (const auto& id : generated.track_ids) {
    const Track& t = lib.tracks.at("rbdb:" + id);
    EXPECT_EQ(static_cast<int>(t.cues.size()), generated.cues.at(id)) << id;
    const auto grid = generated.grids.find(id);
    // No entry in grids means the track has no analysis file or an unreadable one; it must come
    // back with an empty grid. The check on "anlz" further down is therefore skipped for it.
    if (grid == generated.grids.end()) {
      EXPECT_TRUE(t.grid.empty()) << id;
      continue;
    }
    ASSERT_EQ(t.grid.size(), grid->second.size()) << id;
    if (!t.grid.empty()) {
      EXPECT_NEAR(t.grid[0].bpm, grid->second[0].bpm, 1e-9) << id;  // a fitted tempo
    }
    EXPECT_EQ(t.extra.count("anlz"), 1u);
  }
  // The title edited while rekordbox ran stays in master.db-wal and is read from there.
  EXPECT_NE(lib.tracks.at("rbdb:" + generated.track_ids.front()).title.find("(édité)"), std::string::npos);
  // The total in the progress lines counts tracks that name an analysis file, readable or not, and
  // not all tracks of the library.
  const std::size_t with_paths = generated.grids.size() + generated.unreadable_analysis.size();
  std::vector<std::string> expected_progress;
  // One line for each full 500 and none for the rest: a total of 1100 would give 500/1100 and
  // 1000/1100, and a total under 500 none.
  for (std::size_t n = 500; n <= with_paths; n += 500)
    expected_progress.push_back("Reading beat grids " + std::to_string(n) + "/" + std::to_string(with_paths));
  EXPECT_EQ(progress, expected_progress);
  EXPECT_EQ(lib.warnings, (std::vector<std::string>{"2 intelligent playlist(s) not converted.",
                                                    "2 track(s) have no readable analysis file under " +
                                                        (dir / "rekordbox" / "share").string() + ", so no beat grid."}));
  // Every ordinary playlist, deleted ones included, is in the tree; the two folders that
  // are each other's parent are not.
  EXPECT_EQ(lib.playlists.count(), 40u);
  // Needs std::function because the lambda calls itself by name to walk down the tree.
  std::function<void(const Playlist&)> no_loop = [&](const Playlist& node) {
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // name begins with "Boucle".
    EXPECT_EQ(node.name.rfind("Boucle", 0), std::string::npos);
    for (const auto& child : node.children) no_loop(child);
  };
  no_loop(lib.playlists);
}

}  // namespace
}  // namespace zadidevi::rekordbox::db
