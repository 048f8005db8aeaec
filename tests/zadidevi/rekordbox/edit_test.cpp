// The in-place editor: opening, reading, saving with backups, closing.
#include "zadidevi/rekordbox/edit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "formats/rekordbox/rbxml.hpp"
#include "zadidevi/api.hpp"
#include "zadidevi/rekordbox/edit_fixture.hpp"

namespace zadidevi::rekordbox::edit::testing {
namespace {

using testing_support::read_file;
using testing_support::write_file;
using Names = std::vector<std::string>;

Names ids_of(const std::vector<Track>& tracks) {
  Names out;
  for (const auto& t : tracks) out.push_back(t.id);
  return out;
}

Names names(const std::vector<Playlist>& nodes) {
  Names out;
  for (const auto& n : nodes) out.push_back(n.name);
  return out;
}

TEST(RekordboxProcess, IsFoundByItsExactNameWithoutExtension) {
  struct Case {
    std::vector<std::optional<std::string>> names;
    bool running;
  } cases[] = {{{"bash", "rekordbox"}, true},    {{"rekordbox.exe"}, true},   {{"rekordbox.app"}, true},
               {{"Rekordbox"}, false},           {{"rekordbox6"}, false},     {{"rekordboxAgent"}, false},
               {{"rekordbox.helper.x"}, false}, {{std::nullopt, "x"}, false}, {{}, false}};
  for (const auto& c : cases) {
    FakeProcesses facts;
    long pid = 10;
    for (const auto& n : c.names) facts.running.push_back({pid++, n});
    EXPECT_EQ(is_running(facts), c.running) << (c.names.empty() ? "none" : c.names.front().value_or("?"));
  }
}

class EditorReads : public EditLibrary {};

TEST_F(EditorReads, ListsLiveTracksWithALocation) {
  write_file(dir_ / "here" / "one.mp3", "audio");
  auto editor = open(PathMap({{(dir_ / "here").string(), "/Music"}}));
  const auto tracks = editor->tracks();
  EXPECT_EQ(ids_of(tracks), (Names{"rbdb:1", "rbdb:2", "rbdb:3", "rbdb:9", "rbdb:10", "rbdb:7"}));
  EXPECT_EQ(tracks[0].title, "One");
  EXPECT_EQ(tracks[0].artist, "Ann");
  EXPECT_EQ(tracks[0].location, "/Music/one.mp3");
  EXPECT_EQ(tracks[0].file, dir_ / "here" / "one.mp3");
  EXPECT_EQ(tracks[1].file, std::nullopt);
  EXPECT_EQ(tracks[2].artist, "");
  EXPECT_EQ(tracks[5].title, "");
  const auto found = editor->track_at(dir_ / "here" / "one.mp3");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "rbdb:1");
}

TEST_F(EditorReads, ShowsFoldersAndOrdinaryPlaylistsInSeqOrder) {
  auto editor = open();
  const Playlist root = editor->playlists();
  EXPECT_EQ(root.name, "ROOT");
  EXPECT_EQ(names(root.children), (Names{"Sets", "Warm", "Solo"}));
  ASSERT_EQ(root.children[0].children.size(), 1u);  // the smart "Peak" is not shown
  EXPECT_EQ(root.children[0].children[0].track_ids, (Names{"rbdb:2", "rbdb:1"}));
  // Equal numbers by id text; a deleted track's entry still listed.
  EXPECT_EQ(root.children[1].track_ids, (Names{"rbdb:10", "rbdb:9", "rbdb:5"}));
  EXPECT_EQ(root.children[2].track_ids, Names{});

  // The inherited walk reaches the ordinary "Peak"; the row search finds the smart one
  // that comes first among the siblings.
  const auto peak = editor->playlist({"Sets", "Peak"});
  ASSERT_TRUE(peak);
  EXPECT_EQ(ids_of(*peak), (Names{"rbdb:2", "rbdb:1"}));
  EXPECT_EQ(editor->find({"Sets", "Peak"})->id, "102");
  EXPECT_EQ(ids_of(*editor->playlist({"Warm"})), (Names{"rbdb:10", "rbdb:9"}));  // no track for 5
  EXPECT_FALSE(editor->find({}));
  EXPECT_FALSE(editor->find({"sets"}));
  EXPECT_FALSE(editor->playlist({"Sets"}));
  EXPECT_FALSE(editor->playlist({"Nope"}));
}

TEST_F(EditorReads, OpensWhileRekordboxRunsButSavesOnlyOnceItIsClosed) {
  processes_.running = {{42, "rekordbox"}};
  auto editor = open();
  EXPECT_TRUE(editor->set_playlist({"New"}, {std::string("rbdb:1")}));
  const std::string before = read_file(db_file());
  try {
    editor->save();
    FAIL() << "saved while rekordbox runs";
  } catch (const RekordboxRunning& e) {
    EXPECT_EQ(std::string(e.what()), "close rekordbox before saving changes to its library");
  }
  EXPECT_EQ(read_file(db_file()), before);
  for (const auto& e : fs::directory_iterator(folder())) EXPECT_EQ(e.path().filename().string().find(".zadidevi-"), std::string::npos);
  EXPECT_TRUE(editor->playlist({"New"}));  // still staged

  processes_.running.clear();
  EXPECT_TRUE(editor->save());
  EXPECT_EQ(rows("SELECT count(*) FROM djmdPlaylist WHERE Name = 'New'")[0][0], base::sql::Value{std::int64_t{1}});
}

TEST_F(EditorReads, RefusesLibrariesItCannotOpen) {
  try {
    RekordboxEditor editor(dir_ / "nowhere");
    FAIL();
  } catch (const NotFound& e) {
    EXPECT_EQ(std::string(e.what()), "no Rekordbox master.db at " + (dir_ / "nowhere").string());
  }
  {
    testing_support::ScopedEnv wrong("REKORDBOX_MASTER_DB_KEY", "wrong");
    EXPECT_THROW(open(), masterdb::DatabaseError);
  }
  const std::string xml = read_file(xml_file());
  write_file(xml_file(), "<MASTER_PLAYLIST>\n<PLAYLISTS><NODE Id=\"1\"/></PLAYLISTS>\n</MASTER_PLAYLIST>\n");
  EXPECT_THROW(open(), masterdb::PlaylistFileError);
  write_file(xml_file(), xml);
  EXPECT_NO_THROW(open());
}

class EditorSaves : public EditLibrary {};

TEST_F(EditorSaves, BacksUpTheFilesBesideTheDatabaseThenCommits) {
  now_ = moment(250);
  auto editor = open();
  editor->set_playlist({"Fresh"}, {});
  const std::string db_before = read_file(db_file()), xml_before = read_file(xml_file());
  const auto db_time = fs::last_write_time(db_file());
  std::vector<bool> present;
  for (const std::string_view name : BACKED_UP) present.push_back(fs::exists(folder() / name));
  const auto backup = editor->save();
  ASSERT_TRUE(backup);
  EXPECT_EQ(*backup, folder() / ("master.db.zadidevi-" + safeguards::stamp(now_)));
  for (std::size_t i = 0; i < BACKED_UP.size(); ++i)
    EXPECT_EQ(fs::exists(*backup / BACKED_UP[i]), present[i]) << BACKED_UP[i];
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(*backup)) ++files;
  EXPECT_EQ(files, static_cast<std::size_t>(std::count(present.begin(), present.end(), true)));
  EXPECT_EQ(read_file(*backup / "master.db"), db_before);
  EXPECT_EQ(fs::last_write_time(*backup / "master.db"), db_time);
  EXPECT_EQ(read_file(*backup / "masterPlaylists6.xml"), xml_before);
  EXPECT_NE(read_file(xml_file()), xml_before);

  // Within the same second a second backup gets the next name, and the change is committed.
  editor->set_playlist({"Second"}, {});
  const std::string db_between = read_file(db_file());
  const auto second = editor->save();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, folder() / ("master.db.zadidevi-" + safeguards::stamp(now_) + "-2"));
  EXPECT_EQ(read_file(*second / "master.db"), db_between);
  EXPECT_EQ(read_file(*backup / "master.db"), db_before) << "the first backup stays as it was";
  EXPECT_EQ(rows("SELECT count(*) FROM djmdPlaylist WHERE Name = 'Second'")[0][0], base::sql::Value{std::int64_t{1}});
}

TEST_F(EditorSaves, KeepsTheBackupCopiesTimesAndPermissions) {
  fs::permissions(xml_file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(xml_file(), old);
  auto editor = open();
  const auto backup = editor->save();
  EXPECT_EQ(fs::last_write_time(*backup / "masterPlaylists6.xml"), old);
  EXPECT_EQ(fs::status(*backup / "masterPlaylists6.xml").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(EditorSaves, ASaveWithNothingChangedKeepsTheCounterAndTheFile) {
  const std::string xml_before = read_file(xml_file());
  const auto xml_time = fs::last_write_time(xml_file());
  auto editor = open();
  editor->save(false);
  EXPECT_EQ(counter(), 1000);
  EXPECT_EQ(read_file(xml_file()), xml_before);
  EXPECT_EQ(fs::last_write_time(xml_file()), xml_time);
}

TEST_F(EditorSaves, RestampsOnlyNodesMoreThanASecondOffTheirRow) {
  // The rows say 10:00:00.000 UTC; one node is 900 ms off (kept), another 1500 ms (restamped).
  std::string xml = read_file(xml_file());
  const auto line = [&](const std::string& id) { return *formats::rekordbox::rbxml::node_line(xml, id); };
  const std::string stamp = "1709287200000";  // 2024-03-01 10:00:00 UTC
  ASSERT_NE(line("103").find(stamp), std::string::npos);
  const auto replace = [&](const std::string& id, const std::string& with) {
    std::string l = line(id);
    l.replace(l.find(stamp), stamp.size(), with);
    xml = formats::rekordbox::rbxml::put_line(xml, id, l);
  };
  replace("103", "1709287200900");
  replace("104", "1709287201500");
  write_file(xml_file(), xml);
  auto editor = open();
  editor->save(false);
  const std::string after = read_file(xml_file());
  EXPECT_NE(formats::rekordbox::rbxml::node_line(after, "103")->find("1709287200900"), std::string::npos);
  EXPECT_NE(formats::rekordbox::rbxml::node_line(after, "104")->find(stamp), std::string::npos);
  EXPECT_EQ(formats::rekordbox::rbxml::changed_lines(xml, after), 2u);
}

// A second off, either way, is still the row's time; a millisecond more is restamped.
TEST_F(EditorSaves, ANodeExactlyASecondOffItsRowKeepsItsStamp) {
  std::string xml = read_file(xml_file());
  const auto line = [&](const std::string& id) { return *formats::rekordbox::rbxml::node_line(xml, id); };
  const std::string stamp = "1709287200000";  // 2024-03-01 10:00:00 UTC, the rows' time
  const struct {
    const char* id;
    const char* node;
    bool kept;
  } cases[] = {{"100", "1709287201000", true},
               {"101", "1709287198999", false},
               {"103", "1709287199000", true},
               {"104", "1709287201001", false}};
  for (const auto& c : cases) {
    std::string l = line(c.id);
    ASSERT_NE(l.find(stamp), std::string::npos) << c.id;
    l.replace(l.find(stamp), stamp.size(), c.node);
    xml = formats::rekordbox::rbxml::put_line(xml, c.id, l);
  }
  write_file(xml_file(), xml);
  auto editor = open();
  editor->save(false);
  const std::string after = read_file(xml_file());
  for (const auto& c : cases) {
    EXPECT_NE(formats::rekordbox::rbxml::node_line(after, c.id)->find(c.kept ? c.node : stamp.c_str()), std::string::npos)
        << c.id;
  }
  EXPECT_EQ(formats::rekordbox::rbxml::changed_lines(xml, after), 4u);  // two lines out, two in
}

// The rows' change times as rekordbox and other tools write them: the offset honoured
// (east and west, hours and minutes, after a space or glued to the time), a "T" between
// date and time, a fraction of any length read to the millisecond, none at all, no offset
// or a "Z" (UTC). A time in another form (any one field not digits, any one separator
// wrong), or a day that does not exist, leaves the node as it was; a time before 1970
// stamps 0.
class EditorRowTimes : public EditLibrary {
 protected:
  struct Case {
    const char* id;
    const char* updated_at;
    std::optional<std::int64_t> stamp;  // nothing: the node keeps its own
  };
  static constexpr std::int64_t kFar = 123456789;  // the nodes' Timestamp before the save: 1970-01-02
  static constexpr std::int64_t kTen = 1709287200000;  // 2024-03-01 10:00:00 UTC
  inline static const Case kCases[] = {
      {"300", "2024-03-01 10:00:00.000 +00:00", kTen},
      {"301", "2024-03-01 12:00:00.000 +02:00", kTen},
      {"302", "2024-03-01 08:30:00.000 -01:30", kTen},
      {"303", "2024-03-01 10:45:00.000 +00:45", kTen},
      {"304", "2024-03-01T10:00:00.5", kTen + 500},
      {"305", "2024-03-01 10:00:00.12 +00:00", kTen + 120},
      {"306", "2024-03-01 10:00:00.98765 +00:00", kTen + 987},
      {"307", "2024-03-01 10:00:00", kTen},
      {"308", "2024-03-01 10:00:00 +01:00", kTen - 3600000},
      {"309", "2024-02-29 10:00:00.000 +00:00", kTen - 86400000},
      {"310", "2024-12-31 23:59:59.999 +00:00", 1735689599999},
      {"311", "2024-02-30 10:00:00.000 +00:00", std::nullopt},
      {"312", "2024/03/01 10:00:00.000 +00:00", std::nullopt},
      {"313", "2024-03-01 10:00:00.000 +0x:00", std::nullopt},
      {"314", "2024-03-01_10:00:00", std::nullopt},
      {"315", "2024-03-01 10:0", std::nullopt},
      {"316", "", std::nullopt},
      {"317", "2024-13-01 10:00:00", std::nullopt},
      {"318", "2024-03-01 10:00:00 +01", std::nullopt},
      {"319", "2024-03-01 10:00:00.000 +00:00 ", kTen},
      // The file's Timestamp holds digits only: a time before 1970 is stamped 0.
      {"320", "1969-12-31 23:59:59.000 +00:00", 0},
      {"321", "1960-01-01 00:00:00", 0},
      {"322", "1970-01-01 00:00:00.001 +00:00", 1},
      {"323", "1970-01-01 01:00:00.000 +01:00", 0},
      // The ISO forms: an offset glued to the seconds or to their fraction, a "Z" (UTC).
      {"324", "2024-03-01T10:00:00+01:00", kTen - 3600000},
      {"325", "2024-03-01T10:00:00.250-00:30", kTen + 250 + 1800000},
      {"326", "2024-03-01T10:00:00Z", kTen},
      // One field alone that is not digits, one separator alone that is not a dash.
      {"327", "2O24-03-01 10:00:00", std::nullopt},
      {"328", "2024-0x-01 10:00:00", std::nullopt},
      {"329", "2024-03-x1 10:00:00", std::nullopt},
      {"330", "2024-03-01 1x:00:00", std::nullopt},
      {"331", "2024-03-01 10:x0:00", std::nullopt},
      {"332", "2024-03-01 10:00:0x", std::nullopt},
      {"333", "2024-03-01 10:00:00 +00:x0", std::nullopt},
      {"334", "2024/03-01 10:00:00", std::nullopt},
      {"335", "2024-03/01 10:00:00", std::nullopt},
  };
  void customise(rb::LibraryBuilder& b) override {
    for (const Case& c : kCases)
      b.add_playlist({.id = c.id, .name = c.id, .seq = 3});
  }
};

TEST_F(EditorRowTimes, EachFormOfARowsTimeStampsItsNodeWithTheInstantItNames) {
  {
    base::sql::Database db = rb::open_library(db_file());
    for (const Case& c : kCases)
      db.run("UPDATE djmdPlaylist SET updated_at = ? WHERE ID = ?", {std::string(c.updated_at), std::string(c.id)});
  }
  std::string xml = read_file(xml_file());
  for (const Case& c : kCases) xml = formats::rekordbox::rbxml::update_node(xml, c.id, std::nullopt, kFar);
  write_file(xml_file(), xml);
  auto editor = open();
  editor->save(false);
  std::map<std::string, std::optional<std::int64_t>> stamps;
  for (auto& [id, stamp] : formats::rekordbox::rbxml::node_timestamps(read_file(xml_file()))) stamps[id] = stamp;
  for (const Case& c : kCases) EXPECT_EQ(stamps.at(c.id), c.stamp.value_or(kFar)) << c.updated_at;
}

// rekordbox's own background writes lock the library for a moment: a change made then
// waits for the lock instead of failing at once.
TEST_F(EditorSaves, AChangeWaitsForAnotherWritersMomentaryLock) {
  auto editor = open();
  base::sql::Database other = rb::open_library(db_file());
  other.exec("BEGIN IMMEDIATE");
  std::thread release([&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    other.exec("COMMIT");
  });
  EXPECT_NO_THROW(editor->set_playlist({"Waited"}, {}));
  release.join();
  editor->save(false);
  EXPECT_EQ(rows("SELECT count(*) FROM djmdPlaylist WHERE Name = 'Waited'")[0][0], base::sql::Value{std::int64_t{1}});
}

// A roll-back drops the staged rows, their journal and the playlist file's new lines: a
// later save writes none of them.
TEST_F(EditorSaves, ARolledBackChangeNeverReachesALaterSave) {
  const std::string xml_before = read_file(xml_file());
  auto editor = open();
  editor->set_playlist({"Dropped"}, {std::string("rbdb:1")});
  ASSERT_GT(editor->database().journal_size(), 0u);
  editor->database().rollback();
  EXPECT_EQ(editor->database().journal_size(), 0u);
  editor->save(false);
  EXPECT_TRUE(rows("SELECT ID FROM djmdPlaylist WHERE Name = 'Dropped'").empty());
  EXPECT_EQ(read_file(xml_file()), xml_before);
  EXPECT_EQ(counter(), 1000);
}

// The new playlist file is written beside the old one, flushed, renamed over it and its
// folder flushed, so that a crash leaves one whole file or the other; a leftover of an
// interrupted save is removed first. A second save with nothing new writes nothing.
TEST_F(EditorSaves, ThePlaylistFileIsReplacedWholeAndDurably) {
  write_file(fs::path(xml_file().string() + ".provisoire"), "left by an interrupted save");
  auto editor = open();
  editor->set_playlist({"Durable"}, {});
  ops_.steps.clear();
  editor->save(false);
  EXPECT_EQ(ops_.steps, (Names{"remove masterPlaylists6.xml.provisoire", "write_new masterPlaylists6.xml.provisoire",
                               "sync_file masterPlaylists6.xml.provisoire",
                               "rename masterPlaylists6.xml.provisoire masterPlaylists6.xml", "sync_dir rekordbox"}));
  const auto id = text(rows("SELECT ID FROM djmdPlaylist WHERE Name = 'Durable'")[0][0]);
  EXPECT_TRUE(formats::rekordbox::rbxml::node_line(read_file(xml_file()), id));
  ops_.steps.clear();
  editor->save(false);
  EXPECT_EQ(ops_.steps, Names{});
}

// A flush that fails after the new file was written commits nothing and leaves no
// temporary file; the next save completes.
TEST_F(EditorSaves, AFailedFlushLeavesNoTemporaryFileAndCommitsNothing) {
  const std::string xml_before = read_file(xml_file());
  auto editor = open();
  editor->set_playlist({"Flushed"}, {});
  ops_.fail_sync = true;
  EXPECT_THROW(editor->save(false), std::system_error);
  EXPECT_FALSE(fs::exists(fs::path(xml_file().string() + ".provisoire")));
  EXPECT_EQ(read_file(xml_file()), xml_before);
  EXPECT_TRUE(rows("SELECT ID FROM djmdPlaylist WHERE Name = 'Flushed'").empty());
  ops_.fail_sync = false;
  editor->save(false);
  EXPECT_EQ(rows("SELECT count(*) FROM djmdPlaylist WHERE Name = 'Flushed'")[0][0], base::sql::Value{std::int64_t{1}});
}

// A change counter left empty counts from 0: the first save numbers its changes from 1.
TEST_F(EditorSaves, AnEmptyChangeCounterCountsFromZero) {
  rb::open_library(db_file()).exec("UPDATE agentRegistry SET int_1 = NULL WHERE registry_id = 'localUpdateCount'");
  auto editor = open();
  editor->set_playlist({"Counted"}, {});
  const auto journal = static_cast<std::int64_t>(editor->database().journal_size());
  ASSERT_GT(journal, 0);
  editor->save(false);
  EXPECT_EQ(counter(), journal);
}

TEST_F(EditorSaves, RekordboxStartingDuringTheSaveLeavesEverythingToSaveAgain) {
  // The editor's own check passes; the one at the commit finds rekordbox.
  processes_.script = [](int call) {
    return call == 0 ? std::vector<ProcessInfo>{} : std::vector<ProcessInfo>{{7, "rekordbox"}};
  };
  auto editor = open();
  editor->set_playlist({"Sets", "Late"}, {std::string("1")});
  const std::size_t journal = editor->database().journal_size();
  try {
    editor->save();
    FAIL();
  } catch (const ProgramRunning& e) {
    EXPECT_EQ(std::string(e.what()), "Rekordbox is running. Please close Rekordbox before commiting changes.");
  }
  EXPECT_EQ(editor->database().journal_size(), journal);
  EXPECT_TRUE(rows("SELECT ID FROM djmdPlaylist WHERE Name = 'Late'").empty());
  processes_.script = nullptr;
  now_ += std::chrono::seconds(1);
  editor->save();
  EXPECT_EQ(counter(), 1000 + static_cast<std::int64_t>(journal));
}

TEST_F(EditorSaves, APlaylistFileThatCannotBeWrittenCommitsNothing) {
  auto editor = open();
  editor->set_playlist({"Kept"}, {});
  const std::string xml_before = read_file(xml_file());
  ops_.fail_write = true;
  EXPECT_THROW(editor->save(false), std::system_error);
  EXPECT_TRUE(rows("SELECT ID FROM djmdPlaylist WHERE Name = 'Kept'").empty());
  EXPECT_EQ(read_file(xml_file()), xml_before);
  EXPECT_FALSE(fs::exists(fs::path(xml_file().string() + ".provisoire")));
  ops_.fail_write = false;
  editor->save(false);
  const auto id = text(rows("SELECT ID FROM djmdPlaylist WHERE Name = 'Kept'")[0][0]);
  EXPECT_TRUE(formats::rekordbox::rbxml::node_line(read_file(xml_file()), id));
  EXPECT_EQ(counter(), 1002);  // created, named: numbered once
}

TEST_F(EditorSaves, CloseDropsWhatWasNotSaved) {
  auto editor = open();
  editor->set_playlist({"Dropped"}, {std::string("rbdb:2")});
  editor->close();
  editor->close();
  EXPECT_THROW(editor->tracks(), masterdb::DatabaseError);
  EXPECT_THROW(editor->save(), masterdb::DatabaseError);
  Names backups;
  for (const auto& e : fs::directory_iterator(folder()))
    if (e.path().filename().string().find(".zadidevi-") != std::string::npos) backups.push_back(e.path().string());
  EXPECT_EQ(backups.size(), 1u) << "save after close makes its backup, then fails";
  EXPECT_TRUE(rows("SELECT ID FROM djmdPlaylist WHERE Name = 'Dropped'").empty());

  // Leaving the scope of with_editor closes it as well, whatever happens inside.
  auto second = open();
  EXPECT_THROW(with_editor(*second,
                           [](Editor& e) {
                             e.set_playlist({"Also dropped"}, {});
                             throw std::runtime_error("caller fails");
                           }),
               std::runtime_error);
  EXPECT_THROW(second->tracks(), masterdb::DatabaseError);
  EXPECT_TRUE(rows("SELECT ID FROM djmdPlaylist WHERE Name = 'Also dropped'").empty());
}

}  // namespace
}  // namespace zadidevi::rekordbox::edit::testing
