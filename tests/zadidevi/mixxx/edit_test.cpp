/*
 * Drives MixxxEditor against a real SQLite library in a temporary folder, with the process list
 * and the clock replaced by values the test controls. Edits are visible through the editor at once
 * but reach the database file only on save, so most tests edit, save, and then query through a
 * separate connection. Saving can make a backup first and is refused while Mixxx runs; closing or
 * destroying the editor discards what is pending. Tracks are named by ids such as mixxx:1, and
 * nested playlists are stored flat with their path joined by " / ".
 */
#include "zadidevi/mixxx/edit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/errors.hpp"
#include "zadidevi/mixxx/database.hpp"
#include "zadidevi/mixxx/fixture.hpp"

namespace zadidevi::mixxx {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sql;
using mixxx_fixture::add_playlist;
using mixxx_fixture::add_row;
using mixxx_fixture::count;
using testing_support::TempDir;
using Names = std::vector<std::string>;
using Rows = std::vector<std::vector<base::sql::Value>>;

// Stands in for the operating system's answers. It reports itself as available, so the check for a
// running Mixxx relies on the list, which a test may change while an editor exists.
class FakeFacts : public SystemFacts {
 public:
  std::vector<ProcessInfo> list;
  bool available() const override { return true; }
  std::vector<ProcessInfo> processes() const override { return list; }
  std::vector<fs::path> open_files(long) const override { return {}; }
  std::vector<Partition> partitions() const override { return {}; }
};

// 2024-03-05 14:07:09 UTC.
const auto kAt = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{14} +
                 std::chrono::minutes{7} + std::chrono::seconds{9};

// One temporary library with the fakes its editors use. The folder must be declared before the
// path, which is computed from it. Editors hold a pointer to the facts and a clock that captures
// this object, so it has to outlive them and stay where it is.
struct Library {
  TempDir dir;
  fs::path db_path = dir / "mixxx/mixxxdb.sqlite";
  FakeFacts facts;
  std::chrono::system_clock::time_point now = kAt;

  Library() { mixxx_fixture::make_database(db_path); }
  // Opens a new connection on each call, independent of any editor's, so it shows committed data
  // and not pending edits.
  base::sql::Database open_db() { return base::sql::Database::open(db_path.string()); }
  World world() {
    World w;
    w.facts = &facts;
    // The clock reads the member at each call instead of copying its value, so a test can move
    // time forward under an existing editor.
    w.clock = [this] { return now; };
    return w;
  }
  MixxxEditor editor(PathMap map = {}) { return MixxxEditor(dir / "mixxx", std::move(map), world()); }
  Rows rows(const std::string& query, const std::vector<base::sql::Value>& params = {}) {
    return open_db().query(query, params);
  }
};

Names ids_of(const std::vector<Track>& tracks) {
  Names out;
  for (const auto& t : tracks) out.push_back(t.id);
  return out;
}

// Lists direct children, in the order the editor gives them, without descending further.
Names names_of(const Playlist& root) {
  Names out;
  for (const auto& p : root.children) out.push_back(p.name);
  return out;
}

TEST(MixxxEdit, EmptyLibrary) {
  Library lib;
  MixxxEditor ed = lib.editor();
  EXPECT_TRUE(ed.tracks().empty());
  const Playlist root = ed.playlists();
  EXPECT_EQ(root.name, "ROOT");
  EXPECT_TRUE(root.is_folder());
  EXPECT_TRUE(root.children.empty());
  // The result tells whether anything changed; creating a playlist counts even when it holds no
  // tracks.
  EXPECT_TRUE(ed.set_playlist({"First"}, {}));
  ed.save(false);
  // The creation date is stored in local time. The expected text comes from SQLite's own
  // conversion of the same instant, so the test holds in whatever zone it runs.
  EXPECT_EQ(lib.rows("SELECT name, position, hidden, date_created FROM Playlists"),
            (Rows{{std::string("First"), std::int64_t{1}, std::int64_t{0},
                   lib.rows("SELECT strftime('%Y-%m-%dT%H:%M:%S', ?, 'unixepoch', 'localtime')",
                            {std::int64_t{std::chrono::system_clock::to_time_t(kAt)}})[0][0]}}));
}

// The second row is marked as removed and must not be listed. The third has NULL texts, which read
// as empty strings, and no file on disk, which leaves its file empty but keeps the track in the
// list.
TEST(MixxxEdit, ListsVisibleTracksWithTheirFiles) {
  Library lib;
  testing_support::write_file(lib.dir / "music/a.wav", "x");
  {
    auto db = lib.open_db();
    add_row(db, "/stored/a.wav", "A", "Art");
    add_row(db, "/stored/gone.wav", "Gone", "", 1);
    const std::int64_t nameless = add_row(db, "/stored/b.wav");
    db.run("UPDATE library SET title = NULL, artist = NULL WHERE id = ?", {nameless});
  }
  // The map pairs a local folder with the prefix used in the database: /stored/a.wav is looked up
  // as a.wav in the local music folder.
  MixxxEditor ed = lib.editor(PathMap{{(lib.dir / "music").string(), "/stored"}});
  const auto tracks = ed.tracks();
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].id, "mixxx:1");
  EXPECT_EQ(tracks[0].title, "A");
  EXPECT_EQ(tracks[0].artist, "Art");
  EXPECT_EQ(tracks[0].file, lib.dir / "music/a.wav");
  EXPECT_EQ(tracks[1].title, "");
  EXPECT_EQ(tracks[1].artist, "");
  EXPECT_EQ(tracks[1].file, std::nullopt);
}

// A field given by the caller goes in beside those read from the file's tags: the album comes from
// the fields, while title, artist and genre come from the tags.
TEST(MixxxEdit, AddsAFileWithItsTags) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  Library lib;
  const fs::path file = lib.dir / "music/Song.WAV";
  fs::create_directories(file.parent_path());
  testing_support::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=48000", "-ac", "1",
                               "-metadata", "title=Tagged", "-metadata", "artist=Tag Artist", "-metadata",
                               "genre=House", file.string()});
  MixxxEditor ed = lib.editor();
  TrackFields fields;
  fields.album = "Given album";
  const Track t = ed.add_track(file, fields);
  EXPECT_EQ(t.id, "mixxx:1");
  EXPECT_EQ(t.location, file.string());
  EXPECT_EQ(t.title, "Tagged");
  EXPECT_EQ(t.artist, "Tag Artist");
  EXPECT_EQ(t.file, file);
  EXPECT_EQ(ed.track_at(file)->id, "mixxx:1");  // pending additions are visible
  ed.save(false);
  // The duration is rounded because the test cares about the second, not the exact encoded length.
  // The file type is lower case although the name ends in WAV, and the time added is in UTC,
  // unlike a playlist's creation date.
  const Rows stored = lib.rows(
      "SELECT l.title, l.artist, l.album, l.genre, l.samplerate, l.channels, l.filetype, l.datetime_added, "
      "l.mixxx_deleted, l.header_parsed, tl.filename, tl.directory, tl.filesize, round(l.duration) "
      "FROM library l JOIN track_locations tl ON tl.id = l.location");
  EXPECT_EQ(stored, (Rows{{std::string("Tagged"), std::string("Tag Artist"), std::string("Given album"),
                           std::string("House"), std::int64_t{48000}, std::int64_t{1}, std::string("wav"),
                           std::string("2024-03-05T14:07:09.000Z"), std::int64_t{0}, std::int64_t{0},
                           std::string("Song.WAV"), file.parent_path().string(),
                           std::int64_t(fs::file_size(file)), 1.0}}));
}

// An empty title falls back to the file name without its extension, but an empty artist is kept. A
// file whose audio can't be read is still added, with zeros for duration, bitrate and sample rate
// and 2 for channels.
TEST(MixxxEdit, GivenEmptyTextsAndUnreadableFiles) {
  Library lib;
  testing_support::write_file(lib.dir / "noise.mp3", "not audio at all");
  MixxxEditor ed = lib.editor();
  TrackFields fields;
  fields.title = "";
  fields.artist = "";
  const Track t = ed.add_track(lib.dir / "noise.mp3", fields);
  EXPECT_EQ(t.title, "noise");
  ed.save(false);
  EXPECT_EQ(lib.rows("SELECT title, artist, duration, bitrate, samplerate, channels, filetype FROM library"),
            (Rows{{std::string("noise"), std::string(""), 0.0, std::int64_t{0}, std::int64_t{0}, std::int64_t{2},
                   std::string("mp3")}}));
  // A missing file is an error, and the save that follows must not commit a location row for it,
  // so the count stays at one.
  EXPECT_THROW(ed.add_track(lib.dir / "absent.wav"), fs::filesystem_error);
  ed.save(false);
  EXPECT_EQ(lib.rows("SELECT count(*) FROM track_locations")[0][0], base::sql::Value(std::int64_t{1}));
}

TEST(MixxxEdit, RefusesAFileAlreadyListed) {
  Library lib;
  {
    auto db = lib.open_db();
    add_row(db, "C:\\Music\\Song.MP3", "Win");
    add_row(db, "/stored/b.wav", "B");
  }
  testing_support::write_file(lib.dir / "music/song.mp3", "x");
  testing_support::write_file(lib.dir / "music/b.wav", "x");
  // The mapped path starts with C:\music while the stored one has C:\Music and a different case in
  // the file name. Locations in Windows form are compared without regard to case, so the two are
  // the same track.
  MixxxEditor win = lib.editor(PathMap{{(lib.dir / "music").string(), "C:\\music"}});
  ASSERT_TRUE(win.track_at(lib.dir / "music/song.mp3"));
  EXPECT_EQ(win.track_at(lib.dir / "music/song.mp3")->title, "Win");
  try {
    win.add_track(lib.dir / "music/song.mp3");
    FAIL() << "accepted";
  } catch (const InvalidValue& e) {
    EXPECT_EQ(std::string(e.what()), (lib.dir / "music/song.mp3").string() + " is already in the library");
  }
  win.close();
  MixxxEditor posix = lib.editor(PathMap{{(lib.dir / "music").string(), "/STORED"}});
  EXPECT_FALSE(posix.track_at(lib.dir / "music/b.wav"));  // POSIX locations compare exactly
  MixxxEditor exact = lib.editor(PathMap{{(lib.dir / "music").string(), "/stored"}});
  EXPECT_EQ(exact.track_at(lib.dir / "music/b.wav")->id, "mixxx:2");
}

// Adding a file whose track was marked as removed revives the old row instead of inserting a new
// one. The id, the cues and the fields not given are kept, the given title replaces the old one,
// and both deletion marks are cleared.
TEST(MixxxEdit, BringsBackARemovedTrack) {
  Library lib;
  {
    auto db = lib.open_db();
    const std::int64_t id = add_row(db, (lib.dir / "gone.mp3").string(), "Old", "Old artist", 1);
    db.run("UPDATE library SET album = 'Kept album', genre = 'Kept' WHERE id = ?", {id});
    db.run("UPDATE track_locations SET fs_deleted = 1");
    db.run("INSERT INTO cues (track_id, type, position) VALUES (?, 1, 100)", {id});
  }
  MixxxEditor ed = lib.editor();
  TrackFields fields;
  fields.title = "New";
  const Track t = ed.add_track(lib.dir / "gone.mp3", fields);  // the file does not even exist
  EXPECT_EQ(t.id, "mixxx:1");
  EXPECT_EQ(t.title, "New");
  EXPECT_EQ(t.artist, "Old artist");
  ed.save(false);
  EXPECT_EQ(lib.rows("SELECT l.title, l.artist, l.album, l.mixxx_deleted, tl.fs_deleted, tl.filesize FROM library l "
                     "JOIN track_locations tl ON tl.id = l.location"),
            (Rows{{std::string("New"), std::string("Old artist"), std::string("Kept album"), std::int64_t{0},
                   std::int64_t{0}, std::int64_t{1000}}}));
  EXPECT_EQ(lib.rows("SELECT count(*) FROM cues")[0][0], base::sql::Value(std::int64_t{1}));
}

// A location row can exist with no library row pointing to it. It is reused under its own id 1,
// with the size refreshed to the 5 bytes on disk and its deletion mark cleared.
TEST(MixxxEdit, ReusesALocationRowWithoutTrack) {
  Library lib;
  testing_support::write_file(lib.dir / "x.flac", "12345");
  {
    auto db = lib.open_db();
    db.run("INSERT INTO track_locations (location, filesize, fs_deleted) VALUES (?, 1, 1)",
           {(lib.dir / "x.flac").string()});
  }
  MixxxEditor ed = lib.editor();
  ed.add_track(lib.dir / "x.flac");
  ed.save(false);
  EXPECT_EQ(lib.rows("SELECT tl.id, tl.filesize, tl.fs_deleted, l.location FROM track_locations tl JOIN library l "
                     "ON l.location = tl.id"),
            (Rows{{std::int64_t{1}, std::int64_t{5}, std::int64_t{0}, std::int64_t{1}}}));
}

TEST(MixxxEdit, SettingPlaylists) {
  Library lib;
  {
    auto db = lib.open_db();
    for (int i = 0; i < 3; ++i) add_row(db, "/m/" + std::to_string(i) + ".wav", "T" + std::to_string(i));
    db.run("UPDATE library SET mixxx_deleted = 1 WHERE id = 3");
    add_playlist(db, "Hidden", 7, {1}, 1);
    add_playlist(db, "Set", 2, {1, 2});
    db.run("UPDATE Playlists SET date_modified = 'before'");
  }
  MixxxEditor ed = lib.editor();
  // Setting the list a playlist already has, in the same order, reports no change.
  EXPECT_FALSE(ed.set_playlist({"Set"}, {std::string("mixxx:1"), std::string("mixxx:2")}));
  EXPECT_EQ(lib.rows("SELECT date_modified FROM Playlists WHERE name = 'Set'")[0][0], base::sql::Value(std::string("before")));
  EXPECT_TRUE(ed.set_playlist({"Set"}, {std::string("mixxx:2"), std::string("1")}));  // bare number accepted
  EXPECT_EQ(ed.playlists().children.at(0).track_ids, (Names{"mixxx:2", "mixxx:1"}));
  Track one("mixxx:1", "/m/0.wav");
  // Items may be Track values or id texts, may repeat, and keep their order. Track 3 is marked as
  // removed but is still accepted, since its row exists.
  EXPECT_TRUE(ed.set_playlist({"Sets", "2024"}, {one, std::string("mixxx:3"), one}));
  EXPECT_EQ(names_of(ed.playlists()), (Names{"Set", "Sets / 2024"}));
  // The removed track stays listed in the ids, not in the tracks.
  EXPECT_EQ(ed.playlists().children.at(1).track_ids, (Names{"mixxx:1", "mixxx:3", "mixxx:1"}));
  EXPECT_EQ(ids_of(*ed.playlist({"Sets", "2024"})), (Names{"mixxx:1", "mixxx:1"}));
  // A hidden playlist is treated like one that doesn't exist.
  EXPECT_EQ(ed.playlist({"Hidden"}), std::nullopt);
  EXPECT_EQ(ed.playlist({"Nothing"}), std::nullopt);
  ed.save(false);
  // A new playlist goes after the highest position in use, and hidden ones count: the hidden
  // playlist has 7, so this one gets 8.
  EXPECT_EQ(lib.rows("SELECT position FROM Playlists WHERE name = 'Sets / 2024'")[0][0], base::sql::Value(std::int64_t{8}));
  // Entries are numbered from 1 in the order given, so the reversed list is stored as track 2 at 1
  // and track 1 at 2.
  EXPECT_EQ(lib.rows("SELECT pt.track_id, pt.position FROM PlaylistTracks pt JOIN Playlists p ON p.id = pt.playlist_id "
                     "WHERE p.name = 'Set' ORDER BY pt.position"),
            (Rows{{std::int64_t{2}, std::int64_t{1}}, {std::int64_t{1}, std::int64_t{2}}}));
}

// In the second case the first item is valid and the second is unknown, so a refusal must not
// leave a half-replaced list behind. The prefix is stripped once, which is why a doubled prefix is
// no id.
TEST(MixxxEdit, ARefusedSetPlaylistChangesNothing) {
  Library lib;
  {
    auto db = lib.open_db();
    add_row(db, "/m/a.wav");
    add_playlist(db, "Set", 1, {1});
  }
  MixxxEditor ed = lib.editor();
  struct Case {
    PlaylistPath path;
    std::vector<TrackRef> items;
    std::string message;
  };
  const std::vector<Case> cases{
      {{}, {}, "a playlist needs a name"},
      {{"Set"}, {std::string("mixxx:1"), std::string("mixxx:99")}, "no track with ID mixxx:99 in the library"},
      {{"Set"}, {std::string("mixxx:x1")}, "mixxx:x1 is not a Mixxx track id"},
      {{"Set"}, {std::string("mixxx:mixxx:1")}, "mixxx:mixxx:1 is not a Mixxx track id"},
  };
  for (const Case& c : cases) {
    try {
      ed.set_playlist(c.path, c.items);
      // Records a failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.message;
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Saving commits whatever a refused call might have left pending, so the query below would
  // reveal it.
  ed.save(false);
  EXPECT_EQ(lib.rows("SELECT track_id FROM PlaylistTracks"), (Rows{{std::int64_t{1}}}));
  EXPECT_THROW(ed.delete_playlist({}), InvalidValue);
  EXPECT_THROW(ed.playlist({}), InvalidValue);
}

TEST(MixxxEdit, DeletingNestedPlaylistsByExactPrefix) {
  Library lib;
  {
    auto db = lib.open_db();
    // Deleting a playlist also deletes those whose name continues with " / " after its own.
    // Housework and House/Deep lack that separator, and HOUSE differs in case, so they survive the
    // deletion of House. The names with % and _ contain SQL LIKE wildcards: read as a pattern,
    // 100%_x would also match 100ab_x.
    const Names names{"House", "House / Deep", "House / Deep / Late", "Housework", "House/Deep", "HOUSE / Deep",
                      "100%_x", "100%_x / a", "100ab_x / b", "Only hidden"};
    std::int64_t position = 0;
    for (const auto& n : names) add_playlist(db, n, ++position, {}, n == "Only hidden" ? 1 : 0);
  }
  MixxxEditor ed = lib.editor();
  EXPECT_TRUE(ed.delete_playlist({"House"}));
  EXPECT_EQ(names_of(ed.playlists()), (Names{"Housework", "House/Deep", "HOUSE / Deep", "100%_x", "100%_x / a",
                                             "100ab_x / b"}));
  EXPECT_TRUE(ed.delete_playlist({"100%_x"}));
  EXPECT_EQ(names_of(ed.playlists()), (Names{"Housework", "House/Deep", "HOUSE / Deep", "100ab_x / b"}));
  // A hidden playlist can't be deleted by name; the call reports no change and the row stays.
  EXPECT_FALSE(ed.delete_playlist({"Only hidden"}));
  EXPECT_FALSE(ed.delete_playlist({"Nowhere"}));
  EXPECT_TRUE(ed.delete_playlist({"HOUSE", "Deep"}));
  ed.save(false);
  // Of the ten rows, three went with House, two with 100%_x and one with HOUSE / Deep. The four
  // left include the hidden one.
  EXPECT_EQ(lib.rows("SELECT count(*) FROM Playlists")[0][0], base::sql::Value(std::int64_t{4}));
}

// A refused save leaves the database unchanged and creates no backup, but keeps the edit pending.
// Once the process list no longer shows Mixxx, the same editor can save it.
TEST(MixxxEdit, SaveIsRefusedWhileMixxxRuns) {
  Library lib;
  lib.facts.list = {{10, "bash"}, {11, "Mixxx.exe"}};
  MixxxEditor ed = lib.editor();
  ed.set_playlist({"Pending"}, {});
  try {
    ed.save();
    FAIL() << "saved";
  } catch (const MixxxRunning& e) {
    EXPECT_STREQ(e.what(), "close Mixxx before saving changes to its library");
  }
  EXPECT_EQ(lib.rows("SELECT count(*) FROM Playlists")[0][0], base::sql::Value(std::int64_t{0}));
  // Backup names contain .zadidevi- after the database name, so finding that text in the folder
  // would mean that one had been written.
  for (const auto& entry : fs::directory_iterator(lib.dir / "mixxx"))
    EXPECT_EQ(entry.path().filename().string().find(".zadidevi-"), std::string::npos) << entry.path();
  lib.facts.list = {{10, "bash"}};
  EXPECT_TRUE(ed.save(false) == std::nullopt);
  EXPECT_EQ(lib.rows("SELECT name FROM Playlists"), (Rows{{std::string("Pending")}}));
}

TEST(MixxxEdit, SaveWithBackup) {
  // A zone away from UTC: the backup's name is in the user's local time, not UTC's. The
  // zone is read again once the variable is restored.
  struct Zone {
    // Members are destroyed in reverse order of declaration. Declared before the variable's guard,
    // this object is destroyed after it, so its tzset sees the restored value. Swapping the two
    // would leave the test's zone in effect for later tests.
    struct Reread {
      ~Reread() { tzset(); }
    } reread;
    // In POSIX notation CET-1 is one hour ahead of UTC, so 14:07:09 UTC gives a backup name ending
    // in 20240305-150709.
    testing_support::ScopedEnv tz{"TZ", "CET-1"};
    Zone() { tzset(); }
  } zone;
  Library lib;
  {
    auto db = lib.open_db();
    add_row(db, "/m/a.wav");
  }
  MixxxEditor ed = lib.editor();
  ed.set_playlist({"New"}, {std::string("mixxx:1")});
  // Without an argument, save makes a backup and returns its path; with false it returns an empty
  // optional.
  const auto backup = ed.save();
  ASSERT_TRUE(backup);
  char stamp[32];
  const std::time_t t = std::chrono::system_clock::to_time_t(kAt);
  std::tm local{};
  localtime_r(&t, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  EXPECT_EQ(*backup, lib.dir / ("mixxx/mixxxdb.sqlite.zadidevi-" + std::string(stamp)));
  {
    // The backup holds the state from before the pending edit: the track is there, but the new
    // playlist is not. It is opened read-only so that looking at it can't alter it.
    base::sql::Database copy = base::sql::Database::open(backup->string(), base::sql::OpenMode::kReadOnly);
    EXPECT_EQ(count(copy, "SELECT count(*) FROM Playlists"), 0);
    EXPECT_EQ(count(copy, "SELECT count(*) FROM library"), 1);
  }
  EXPECT_EQ(lib.rows("SELECT name FROM Playlists"), (Rows{{std::string("New")}}));

  // A second save in the same second gets the next name and commits its change.
  ed.set_playlist({"Later"}, {});
  const auto second = ed.save();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, lib.dir / ("mixxx/mixxxdb.sqlite.zadidevi-" + std::string(stamp) + "-2"));
  EXPECT_EQ(lib.rows("SELECT count(*) FROM Playlists")[0][0], base::sql::Value(std::int64_t{2}));
  {
    base::sql::Database copy = base::sql::Database::open(second->string(), base::sql::OpenMode::kReadOnly);
    EXPECT_EQ(count(copy, "SELECT count(*) FROM Playlists"), 1) << "the state before the second save";
  }
  {
    base::sql::Database copy = base::sql::Database::open(backup->string(), base::sql::OpenMode::kReadOnly);
    EXPECT_EQ(count(copy, "SELECT count(*) FROM Playlists"), 0) << "the first backup stays as it was";
  }
  // Once the clock moves to another second, the name is free again and needs no numeric suffix.
  lib.now += std::chrono::seconds(1);
  ed.set_playlist({"Next second"}, {});
  const std::time_t next_t = std::chrono::system_clock::to_time_t(kAt + std::chrono::seconds(1));
  std::tm next_local{};
  localtime_r(&next_t, &next_local);
  char next_stamp[32];
  std::strftime(next_stamp, sizeof next_stamp, "%Y%m%d-%H%M%S", &next_local);
  EXPECT_EQ(*ed.save(), lib.dir / ("mixxx/mixxxdb.sqlite.zadidevi-" + std::string(next_stamp)));
  EXPECT_EQ(lib.rows("SELECT count(*) FROM Playlists")[0][0], base::sql::Value(std::int64_t{3}));
  // After three saves on one editor, SQLite itself confirms that the file's structure is intact.
  EXPECT_EQ(lib.rows("PRAGMA integrity_check")[0][0], base::sql::Value(std::string("ok")));
}

TEST(MixxxEdit, CloseDropsWhatWasNotSaved) {
  Library lib;
  {
    MixxxEditor ed = lib.editor();
    // The helper runs the body and then closes the editor. The body doesn't save, so its playlist
    // is lost, and a later call on the closed editor throws.
    with_editor(ed, [](Editor& e) { e.set_playlist({"Dropped"}, {}); });
    EXPECT_THROW(ed.tracks(), base::sql::Error);
    ed.close();  // a second close does nothing
  }
  {
    // Here there is no explicit close; the destructor alone has to discard the pending edit.
    MixxxEditor ed = lib.editor();
    ed.set_playlist({"Also dropped"}, {});
  }  // leaving the scope
  EXPECT_EQ(lib.rows("SELECT count(*) FROM Playlists")[0][0], base::sql::Value(std::int64_t{0}));
  // A folder that doesn't exist is reported when the editor is constructed, not at its first use.
  EXPECT_THROW(MixxxEditor(lib.dir / "nothing-here", PathMap()), NotFound);
}

}  // namespace
}  // namespace zadidevi::mixxx
