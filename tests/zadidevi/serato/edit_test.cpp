/*
 * Checks how an editor of a Serato library folder reads, schedules and saves changes. The fixture
 * writes a small real library into a temporary directory, and the tests compare what the editor
 * reports with the files on disk. Changes made with set_playlist, delete_playlist and add_track
 * show up in the editor at once but reach the disk only through save, which can first copy the
 * folder as a backup. Process list and clock come from a World the fixture controls, so a running
 * Serato or two saves in one second can be staged.
 */
#include "zadidevi/serato/edit.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/tags/tagfiles_fixture.hpp"
#include "zadidevi/api.hpp"
#include "zadidevi/serato/library.hpp"

namespace fs = std::filesystem;
using namespace zadidevi;
using namespace zadidevi::serato;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Stands in for the system: the test fills list to pretend that programs are running, while open
// files and partitions stay empty.
class ListedFacts : public SystemFacts {
 public:
  std::vector<ProcessInfo> list;
  bool available() const override { return true; }
  std::vector<ProcessInfo> processes() const override { return list; }
  std::vector<fs::path> open_files(long) const override { return {}; }
  std::vector<Partition> partitions() const override { return {}; }
};

// The smallest track record the tests need: a path and nothing else.
Field track_record(const std::string& pfil) { return Field("otrk", std::vector<Field>{Field("pfil", pfil)}); }

Playlist crate(const std::string& name, std::vector<std::string> ids) {
  Playlist p;
  p.name = name;
  p.track_ids = std::move(ids);
  p.is_crate = true;
  return p;
}

// A library at dir/_Serato_: the version, a non-track record, then tracks a, b, c under Music.
class SeratoEditorTest : public ::testing::Test {
 protected:
  // Positions count from 0 over all records: vrsn is 0 and rlst is 1, so a, b and c are records 2,
  // 3 and 4. The empty rlst is there so that record positions and track counts differ.
  void SetUp() override {
    serato_ = dir_ / "_Serato_";
    fs::create_directories(serato_ / "Subcrates");
    write_database(serato_ / "database V2",
                   {Field("vrsn", std::string(DATABASE_VERSION)), Field("rlst", std::vector<Field>{}),
                    track_record("Music/a.mp3"), track_record("Music/b.mp3"), track_record("Music/c.mp3")});
    // World holds a pointer to the member, so a test can change facts_.list after the editor has
    // been made.
    world_.facts = &facts_;
    // A clock that stands still gives two saves the same time stamp, which the backup naming test
    // relies on.
    world_.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  }
  // The library lives in the temporary directory, but its track paths are resolved against
  // /Volumes/USB, which need not exist for these tests.
  SeratoEditor editor() { return SeratoEditor(dir_.path(), "/Volumes/USB", PathMap(), world_); }
  // Writes straight to disk, past the editor. Tests use it both to prepare crates and to play the
  // part of Serato changing one.
  void crate_file(const std::string& name, const std::vector<std::string>& pfils) {
    write_crate(serato_ / "Subcrates" / name, crate_fields(pfils));
  }

  TempDir dir_;
  fs::path serato_;
  ListedFacts facts_;
  World world_;
};

}  // namespace

TEST_F(SeratoEditorTest, TracksKeepTheRecordPositions) {
  SeratoEditor e = editor();
  std::vector<std::string> ids, locations;
  for (const Track& t : e.tracks()) {
    ids.push_back(t.id);
    locations.push_back(t.location);
  }
  // Ids carry the record's position in the database, not a running track number. Crate
  // expectations below depend on this: serato:2 is a, serato:3 is b, serato:4 is c.
  EXPECT_EQ(ids, (std::vector<std::string>{"serato:2", "serato:3", "serato:4"}));
  EXPECT_EQ(locations[0], "/Volumes/USB/Music/a.mp3");
  EXPECT_EQ(e.dir(), serato_);
  // The path of the database file works as well as its parent folder, and an empty volume root
  // gives locations that start with a slash.
  EXPECT_EQ(SeratoEditor(serato_ / "database V2", "", PathMap(), world_).tracks()[0].location, "/Music/a.mp3");
  EXPECT_THROW(SeratoEditor(dir_ / "nowhere", "/", PathMap(), world_), NotFound);
}

TEST_F(SeratoEditorTest, CratesShowAsATreeWithPendingChanges) {
  SeratoEditor e = editor();
  EXPECT_EQ(e.playlists(), Playlist::folder("ROOT"));
  // The first path differs from the database's Music/a.mp3 in case and slash direction and still
  // finds serato:2. The unknown one is left out of the track ids.
  crate_file("A.crate", {"music\\A.MP3", "Music/unknown.mp3"});
  crate_file("A%%B.crate", {"Music/b.mp3"});
  crate_file("Zed.crate", {"Music/c.mp3"});
  // A has tracks and a nested crate, so it shows as a folder A holding B and a crate also named A.
  // The crate files were written after the editor was made, so playlists must look at the folder
  // when called.
  EXPECT_EQ(e.playlists(), Playlist::folder("ROOT", {Playlist::folder("A", {crate("B", {"serato:3"}), crate("A", {"serato:2"})}),
                                                     crate("Zed", {"serato:4"})}));
  // The path {"A"} names the folder here, so no playlist comes back even though A.crate has a
  // track.
  EXPECT_FALSE(e.playlist({"A"}));
  EXPECT_EQ(e.playlist({"A", "B"})->at(0).id, "serato:3");

  EXPECT_TRUE(e.delete_playlist({"Zed"}));
  EXPECT_TRUE(e.set_playlist({"New"}, {std::string("serato:4")}));
  EXPECT_EQ(e.playlists(), Playlist::folder("ROOT", {Playlist::folder("A", {crate("B", {"serato:3"}), crate("A", {"serato:2"})}),
                                                     crate("New", {"serato:4"})}));
  EXPECT_TRUE(fs::exists(serato_ / "Subcrates" / "Zed.crate")) << "nothing written before save";
}

TEST_F(SeratoEditorTest, SetPlaylistSchedulesOnlyWhatChanges) {
  crate_file("Top.crate", {"Music/a.mp3", "Music/b.mp3"});
  SeratoEditor e = editor();
  // Same tracks in the same order as on disk, so the call returns false and nothing becomes
  // pending. The swapped order further down counts as a change.
  EXPECT_FALSE(e.set_playlist({"Top"}, {std::string("serato:2"), std::string("serato:3")}));
  EXPECT_EQ(e.save(), std::nullopt) << "nothing pending, no backup";
  EXPECT_TRUE(e.set_playlist({"Top"}, {std::string("serato:3"), std::string("serato:2")}));

  // Missing ancestors get empty crates; the crate itself lists a track the database lacks.
  Track outside("serato:99", "/Volumes/USB/Elsewhere/x.mp3");
  // A Track is written by its location, with the volume root removed: /Volumes/USB/Elsewhere/x.mp3
  // becomes Elsewhere/x.mp3. Its id is not looked up, unlike the plain string ids.
  EXPECT_TRUE(e.set_playlist({"House", "Deep", "Late"}, {outside, std::string("serato:4")}));
  e.save(false);
  const fs::path crates = serato_ / "Subcrates";
  EXPECT_EQ(read_crate(crates / "House.crate"), crate_fields({}));
  EXPECT_EQ(read_crate(crates / "House%%Deep.crate"), crate_fields({}));
  EXPECT_EQ(read_crate(crates / "House%%Deep%%Late.crate"), crate_fields({"Elsewhere/x.mp3", "Music/c.mp3"}));
  EXPECT_EQ(read_crate(crates / "Top.crate"), crate_fields({"Music/b.mp3", "Music/a.mp3"}));
  // Now present, the ancestors are left alone and an unchanged crate schedules nothing.
  EXPECT_FALSE(e.set_playlist({"House", "Deep", "Late"}, {outside, std::string("serato:4")}));

  try {
    e.set_playlist({}, {});
    ADD_FAILURE() << "accepted";
  } catch (const InvalidValue& error) {
    EXPECT_STREQ(error.what(), "a playlist needs a name");
  }
  // Record 1 exists but is the rlst record, not a track, so its id is refused.
  EXPECT_THROW(e.set_playlist({"X"}, {std::string("serato:1")}), MissingKey);
}

TEST_F(SeratoEditorTest, DeletingACrateTakesItsNestedCratesOnly) {
  // Housework shares only the leading letters and house differs only in case, so both must
  // survive. This needs a file system that tells case apart, otherwise House.crate and house.crate
  // are one file.
  for (const char* name : {"House.crate", "House%%Deep.crate", "Housework.crate", "house.crate"}) crate_file(name, {});
  SeratoEditor e = editor();
  EXPECT_TRUE(e.delete_playlist({"House"}));
  EXPECT_FALSE(e.delete_playlist({"Nothing"}));
  e.save(false);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(serato_ / "Subcrates")) left.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Housework.crate", "house.crate"}));

  // Created and deleted again before save: deleting a file that is not there is fine.
  EXPECT_TRUE(e.set_playlist({"Brief"}, {}));
  EXPECT_TRUE(e.delete_playlist({"Brief"}));
  EXPECT_NO_THROW(e.save(false));
  EXPECT_FALSE(fs::exists(serato_ / "Subcrates" / "Brief.crate"));
}

class SeratoEditorAudio : public SeratoEditorTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp here and the test body does not run. The base SetUp has to be
    // called by hand, because this override replaces it.
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg absent";
    SeratoEditorTest::SetUp();
  }
};

TEST_F(SeratoEditorAudio, AddedTracksAreSavedWithABackup) {
  // The audio lies under the volume root passed to the editor, so its stored path comes out as
  // Music/New Song.mp3.
  const fs::path file = tagfiles_fixture::fresh_audio(dir_ / "Volumes" / "USB" / "Music", "New Song", ".mp3");
  SeratoEditor e(dir_.path(), (dir_ / "Volumes" / "USB").string(), PathMap(), world_);
  TrackFields ann;
  ann.artist = "Ann";
  Track added = e.add_track(file, ann);
  // The five records of the fixture hold positions 0 to 4, so the added one gets 5.
  EXPECT_EQ(added.id, "serato:5");
  EXPECT_EQ(added.title, "New Song");
  EXPECT_EQ(added.artist, "Ann");
  EXPECT_EQ(added.date_added, today());
  EXPECT_EQ(added.file, file);
  EXPECT_EQ(e.tracks().back().id, added.id);
  ASSERT_TRUE(e.track_at(file));
  try {
    e.add_track(file);
    ADD_FAILURE() << "accepted";
  } catch (const InvalidValue& error) {
    EXPECT_EQ(std::string(error.what()), file.string() + " is already in the library");
  }
  const std::string before = read_file(serato_ / "database V2");
  // Written outside the editor before saving, to show that the backup takes the crates along with
  // the database.
  crate_file("Kept.crate", {"Music/a.mp3"});
  std::optional<fs::path> backup = e.save();
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->parent_path(), dir_.path());
  EXPECT_EQ(backup->filename().string(), "_Serato_.zadidevi-" + safeguards::stamp(world_.clock()));
  EXPECT_EQ(read_file(*backup / "database V2"), before);
  EXPECT_TRUE(fs::exists(*backup / "Subcrates" / "Kept.crate"));
  auto db = read_database(serato_ / "database V2");
  ASSERT_EQ(db.size(), 6u);
  EXPECT_EQ(*as_text(db[5].get("pfil")), "Music/New Song.mp3");
  EXPECT_EQ(*as_text(db[5].get("tsng")), "New Song");

  // A second save within the same second gets the next backup name, and its change is written.
  TrackFields given;
  given.title = "Given";
  EXPECT_EQ(e.add_track(tagfiles_fixture::fresh_audio(dir_ / "Volumes" / "USB" / "Music", "Other", ".mp3"), given).title,
            "Given");
  const std::string saved = read_file(serato_ / "database V2");
  const std::optional<fs::path> second = e.save();
  ASSERT_TRUE(second);
  // The clock has not moved, so the stamp is already taken and the name gets the suffix -2.
  EXPECT_EQ(second->filename().string(), "_Serato_.zadidevi-" + safeguards::stamp(world_.clock()) + "-2");
  EXPECT_EQ(read_file(*second / "database V2"), saved);
  EXPECT_EQ(read_file(*backup / "database V2"), before) << "the first backup stays as it was";
  EXPECT_EQ(read_database(serato_ / "database V2").size(), 7u);
}

TEST_F(SeratoEditorTest, SaveRefusesWhileSeratoRunsAndKeepsEverythingPending) {
  SeratoEditor e = editor();
  ASSERT_TRUE(e.set_playlist({"Set"}, {std::string("serato:2")}));
  // Set after the change was scheduled, so the check has to happen inside save.
  facts_.list = {ProcessInfo{7, std::string("Serato DJ Lite.exe")}};
  try {
    e.save();
    ADD_FAILURE() << "accepted";
  } catch (const SeratoRunning& error) {
    EXPECT_STREQ(error.what(), "close Serato before saving changes to its library");
  }
  EXPECT_FALSE(fs::exists(serato_ / "Subcrates" / "Set.crate"));
  // The single entry is _Serato_ itself; a backup would sit beside it and make two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1) << "no backup";
  // With the process gone, the same editor saves the crate scheduled before the refusal.
  facts_.list.clear();
  EXPECT_TRUE(e.save(false) == std::nullopt);
  EXPECT_TRUE(fs::exists(serato_ / "Subcrates" / "Set.crate"));
}

TEST_F(SeratoEditorTest, SaveRefusesWhenAFileItReplacesChangedOnDisk) {
  crate_file("Set.crate", {"Music/a.mp3"});
  SeratoEditor e = editor();
  ASSERT_TRUE(e.set_playlist({"Set"}, {std::string("serato:3")}));
  // Serato rewrites the crate meanwhile, same size.
  crate_file("Set.crate", {"Music/c.mp3"});
  // The paths Music/a.mp3 and Music/c.mp3 have equal length, so file size alone cannot reveal the
  // rewrite.
  const std::string theirs = read_file(serato_ / "Subcrates" / "Set.crate");
  EXPECT_THROW(e.save(), ChangedOnDisk);
  EXPECT_EQ(read_file(serato_ / "Subcrates" / "Set.crate"), theirs);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1) << "no backup";

  // This editor is made before the database is replaced and adds its track afterwards, so the
  // comparison must use the state seen at construction.
  SeratoEditor adding = editor();
  Field extra = track_record("Music/d.mp3");
  write_database(serato_ / "database V2", {Field("vrsn", std::string(DATABASE_VERSION)), extra});
  const std::string their_db = read_file(serato_ / "database V2");
  TempDir audio_dir;
  write_file(audio_dir / "x.wav", "not audio");
  adding.add_track(audio_dir / "x.wav");
  EXPECT_THROW(adding.save(false), ChangedOnDisk);
  EXPECT_EQ(read_file(serato_ / "database V2"), their_db);
}

TEST_F(SeratoEditorTest, AClosedEditorWritesNothing) {
  const std::string before = read_file(serato_ / "database V2");
  SeratoEditor e = editor();
  TempDir audio_dir;
  write_file(audio_dir / "x.wav", "not audio");
  e.add_track(audio_dir / "x.wav");
  e.set_playlist({"Set"}, {std::string("serato:2")});
  // The callback does nothing; once with_editor returns, the editor is closed and both pending
  // changes are dropped without being written.
  with_editor(e, [](Editor&) {});
  EXPECT_THROW(e.save(false), EditorClosed);
  EXPECT_THROW(e.tracks(), EditorClosed);
  EXPECT_EQ(read_file(serato_ / "database V2"), before);
  EXPECT_FALSE(fs::exists(serato_ / "Subcrates" / "Set.crate"));
}
