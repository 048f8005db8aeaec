/*
 * Tests the audit of a rekordbox library's cloud and sync state, from reading the encrypted
 * database and the settings file to the advice cards shown for it. A Library fixture collects
 * rows, writes them to a temporary database, alters them through SQL where needed and opens the
 * file read-only; the audit's sections are then run on that connection and compared as JSON. The
 * settings, cloud, status, files and playlists sections are first tested apart, then the advice on
 * reports built by hand, and last the whole audit. Rows must be added before write(), and sql()
 * and open() come after it. Expected JSON uses ordered_json, so member order counts except where a
 * test says otherwise.
 */
#include "tessera/rekordbox/facts.hpp"
#include "tessera/rekordbox/syncstate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "support/rekordbox_fixture.hpp"
#include "support/digest.hpp"
#include "support/temp_dir.hpp"
#include "base/paths.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "formats/rekordbox/rbxml.hpp"
#include "base/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
namespace ss = tessera::syncstate;
using json = nlohmann::ordered_json;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;

// A library written by the fixture into a temporary folder, tweaked through SQL where the
// builder has no knob, and opened the way the collection manager opens its snapshot.
class Library {
 public:
  Library() : builder_(dir_.path() / "rekordbox") {}

  rb::LibraryBuilder& builder() { return builder_; }
  // The temporary root, one level above the library's own folder, so tests can put music, share
  // folders and XML files here without adding to the library folder.
  const fs::path& dir() const { return dir_.path(); }
  fs::path db() const { return builder_.db_path(); }

  // The title is derived from the id, which sample_entry relies on. `edit` runs last, so it can
  // replace any field set here. The row reaches the file only with write().
  std::string track(const std::string& id, const std::string& path, std::function<void(rb::TrackRow&)> edit = {}) {
    rb::TrackRow t;
    t.id = id;
    t.title = "Titre " + id;
    t.folder_path = path;
    if (edit) edit(t);
    return builder_.add_track(std::move(t));
  }
  // A parent of "root" puts the playlist at the top level. The parent is not checked here: tests
  // name unknown or deleted ones on purpose.
  std::string playlist(const std::string& id, const std::string& name, const std::string& parent = "root",
                       bool deleted = false) {
    rb::PlaylistRow p;
    p.id = id;
    p.name = name;
    p.parent_id = parent;
    p.deleted = deleted;
    return builder_.add_playlist(std::move(p));
  }
  // Neither id needs to exist, which is how the tests make entries that point at missing tracks or
  // playlists. Without track_no the field is left empty for the builder.
  void entry(const std::string& playlist, const std::string& content, std::optional<std::int64_t> track_no = {},
             bool deleted = false) {
    rb::EntryRow e;
    e.playlist_id = playlist;
    e.content_id = content;
    e.track_no = track_no;
    e.deleted = deleted;
    builder_.add_entry(std::move(e));
  }

  // Turns the rows collected so far into the database file; the fixture's rows must be complete by
  // then, later changes going through sql().
  void write() { builder_.write(); }
  // Statements the builder cannot express; the connection is closed (and its WAL folded
  // back) before the audit opens the file.
  void sql(const std::string& statements) {
    auto connection = rb::open_library(db());
    connection.exec(statements);
  }
  // Gives a new connection at each call. Tests that change the file between two audits let the
  // earlier connection go out of scope first.
  base::sql::Database open() { return tessera::rbwrite::open_readonly(db(), rb::kTestKey); }

 private:
  // Must stay declared before builder_: members are constructed in this order and builder_ takes
  // its folder from dir_. Destruction runs the other way, so the folder outlives the builder.
  TempDir dir_;
  rb::LibraryBuilder builder_;
};

// Flattens the settings into a list so that a comparison covers their order as well as their
// values.
std::vector<std::pair<std::string, std::string>> entries_of(const ss::Settings& settings) {
  return {settings.begin(), settings.end()};
}

// The exact form the settings reader accepts: name before val, one blank between them. The value
// goes in unescaped, so a caller wanting an entity writes it itself.
std::string value_line(const std::string& name, const std::string& value) {
  return "  <VALUE name=\"" + name + "\" val=\"" + value + "\"/>\n";
}

std::string settings_text(const std::string& values) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n" + values + "</PROPERTIES>\n";
}

// `text` (ASCII) as UTF-16 after its byte-order mark, as Windows' editors save it.
std::string utf16(const std::string& text, bool big_endian) {
  // The mark is FE FF for big-endian and FF FE for little-endian.
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  // An ASCII character needs one zero byte beside it: "A" becomes 00 41 in big-endian and 41 00 in
  // little-endian.
  for (const char c : text) out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
  return out;
}

// The id is hexadecimal, as the playlist file writes it, while the database holds decimal text:
// "1F" here is playlist "31" there. It is passed on as given, so that a test can supply a refused
// form such as "1f".
std::string node(const std::string& hex_id) {
  return "    <NODE Id=\"" + hex_id +
         "\" ParentId=\"0\" Attribute=\"0\" Timestamp=\"1700000000000\" Lib_Type=\"0\" CheckType=\"0\"/>\n";
}

std::string playlists_xml(const std::string& nodes) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MASTER_PLAYLIST Version=\"1.0.0\">\n  <PLAYLISTS>\n" + nodes +
         "  </PLAYLISTS>\n</MASTER_PLAYLIST>\n";
}

// What the audit gives for a track made by Library::track with its default title.
json sample_entry(const std::string& id, const std::string& path) {
  return {{"id", id}, {"title", "Titre " + id}, {"path", path}};
}

// Takes the count from the sample, so it suits findings small enough to be listed whole; beyond
// twelve rows the audit's count exceeds its sample.
json finding(const std::vector<json>& sample) {
  return {{"count", static_cast<std::int64_t>(sample.size())}, {"sample", json(sample)}};
}

// The fallback text keeps a call that wrongly succeeds from matching an expected message.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// ---------------------------------------------------------------------------
// Opening the snapshot read-only

TEST(OpenReadonly, ReadsWithTheKeyAndNeverWrites) {
  Library lib;
  lib.track("1", "/m/a.mp3");
  lib.write();
  // Taken before opening, so that a change made by the opening itself would also show below.
  const auto before = read_file(lib.db());

  auto db = lib.open();
  EXPECT_EQ(std::get<std::int64_t>(*db.scalar("select count(*) from djmdContent")), 1);
  EXPECT_THROW(db.exec("delete from djmdContent"), base::sql::Error);
  // These checks run while the connection is still open, when a -shm or -wal file made by it would
  // be there to see.
  EXPECT_EQ(read_file(lib.db()), before);
  EXPECT_FALSE(fs::exists(lib.db().string() + "-shm"));
  EXPECT_FALSE(fs::exists(lib.db().string() + "-wal"));
}

TEST(OpenReadonly, FailsOnAMissingFileOrAWrongKeyAndFollowsLinks) {
  Library lib;
  lib.write();
  EXPECT_THROW(tessera::rbwrite::open_readonly(lib.dir() / "absent.db", rb::kTestKey), base::sql::Error);
  // A wrong key has to fail in the opening call, so that callers need not wait for their first
  // query to learn of it.
  EXPECT_THROW(tessera::rbwrite::open_readonly(lib.db(), "not-the-key"), base::sql::Error);

  // The name holds blanks as well, so the path must come through unbroken on its way to SQLite.
  const fs::path link = lib.dir() / "lien vers master.db";
  fs::create_symlink(lib.db(), link);
  auto db = tessera::rbwrite::open_readonly(link, rb::kTestKey);
  // The fixture writes one property row even for a library without tracks, which is enough to
  // prove the linked file was decrypted.
  EXPECT_EQ(std::get<std::int64_t>(*db.scalar("select count(*) from djmdProperty")), 1);
}

// ---------------------------------------------------------------------------
// Settings

TEST(ReadSettings, KeepsTheNineWantedSettingsAsWritten) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // A repeated name keeps its first place but takes its last value: exportName A, autoReExport 0,
  // exportName B gives exportName B, then autoReExport 0. Bytes that are not UTF-8 become U+FFFD
  // (EF BF BD) without stopping the reading, and half a UTF-16 unit at the end does not spoil what
  // precedes it. Entities are left undecoded.
  const std::vector<Case> cases = {
      {"the switch", settings_text(value_line("EnableLibrarySync", "1")), {{"EnableLibrarySync", "1"}}},
      {"a later value replaces the earlier one in its place",
       settings_text(value_line("exportName", "A") + value_line("autoReExport", "0") + value_line("exportName", "B")),
       {{"exportName", "B"}, {"autoReExport", "0"}}},
      {"val before name is not read", settings_text("  <VALUE val=\"1\" name=\"EnableLibrarySync\"/>\n"), {}},
      {"two blanks between the attributes are not read",
       settings_text("  <VALUE name=\"EnableLibrarySync\"  val=\"1\"/>\n"), {}},
      {"a name outside the nine is dropped", settings_text(value_line("languageLocale", "fr")), {}},
      {"values stay as written, empty and entities included",
       settings_text(value_line("DropboxSharingPath", "") + value_line("exportName", " a &amp; b ")),
       {{"DropboxSharingPath", ""}, {"exportName", " a &amp; b "}}},
      {"all nine",
       settings_text(value_line("EnableLibrarySync", "0") + value_line("CloudDirectPlay", "1") +
                     value_line("DropboxSharingPath", "/d") + value_line("MovedFromCloudDir", "2") +
                     value_line("MoveOnCloudShare", "3") + value_line("CollectionAutoExportEnable", "4") +
                     value_line("autoReExport", "5") + value_line("exportName", "6") +
                     value_line("dbConversionDevice", "7")),
       {{"EnableLibrarySync", "0"},
        {"CloudDirectPlay", "1"},
        {"DropboxSharingPath", "/d"},
        {"MovedFromCloudDir", "2"},
        {"MoveOnCloudShare", "3"},
        {"CollectionAutoExportEnable", "4"},
        {"autoReExport", "5"},
        {"exportName", "6"},
        {"dbConversionDevice", "7"}}},
      {"invalid UTF-8 is read, its bad bytes replaced",
       "\xff\xff" + settings_text(value_line("exportName", "cl\xe9") + value_line("EnableLibrarySync", "0")),
       {{"exportName", "cl\xEF\xBF\xBD"}, {"EnableLibrarySync", "0"}}},
      // The encodings a Windows program saves the file in.
      {"UTF-8 after its mark", "\xEF\xBB\xBF" + settings_text(value_line("EnableLibrarySync", "0")),
       {{"EnableLibrarySync", "0"}}},
      {"UTF-16 little-endian after its mark", utf16(settings_text(value_line("EnableLibrarySync", "0")), false),
       {{"EnableLibrarySync", "0"}}},
      {"UTF-16 big-endian, a setting", utf16(settings_text(value_line("autoReExport", "1")), true),
       {{"autoReExport", "1"}}},
      {"UTF-16 cut in the middle of a unit",
       utf16(settings_text(value_line("autoReExport", "1")), false) + "x", {{"autoReExport", "1"}}},
      {"not XML at all", "EnableLibrarySync=1\n", {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The one file is overwritten for each case, so nothing read earlier may linger in the next
    // answer.
    write_file(dir / "rekordbox3.settings", c.text);
    EXPECT_EQ(entries_of(ss::read_settings(dir / "rekordbox3.settings")), c.expected);
  }
}

TEST(ReadSettings, UnreadableFileGivesNoSettings) {
  TempDir dir;
  // A folder can exist at the path and still not be readable as a file; both situations give empty
  // settings, not an exception.
  fs::create_directories(dir / "a folder");
  EXPECT_TRUE(ss::read_settings(dir / "absent.settings").empty());
  EXPECT_TRUE(ss::read_settings(dir / "a folder").empty());
}

TEST(ReadSettings, DefaultFileLiesUnderTheHomeFolder) {
  EXPECT_EQ(ss::SETTINGS_FILE(),
            base::paths::home() / "Library/Application Support/Pioneer/rekordbox6/rekordbox3.settings");
  EXPECT_EQ(ss::SHARE_DIR(), base::paths::home() / "Library/Pioneer/rekordbox/share");
}

// The audit's verdict is the write preflight's: only an explicit "0" means off.
TEST(CloudSyncEnabled, OneRuleForTheAuditAndTheWritePreflight) {
  struct Case {
    std::string name;
    std::string values;
    bool expected;
  };
  // Values such as "00", "true" or an empty one, and a missing setting, all count as on: an
  // unclear file must not be taken as proof that the sync is off.
  const std::vector<Case> cases = {
      {"0", value_line("EnableLibrarySync", "0"), false},
      {"1", value_line("EnableLibrarySync", "1"), true},
      {"2", value_line("EnableLibrarySync", "2"), true},
      {"00", value_line("EnableLibrarySync", "00"), true},
      {"true", value_line("EnableLibrarySync", "true"), true},
      {"on", value_line("EnableLibrarySync", "on"), true},
      {"empty", value_line("EnableLibrarySync", ""), true},
      {"missing", value_line("CloudDirectPlay", "0"), true},
      // The first value decides, as the write preflight reads the file.
      {"written twice, first 1", value_line("EnableLibrarySync", "1") + value_line("EnableLibrarySync", "0"), true},
      {"written twice, first 0", value_line("EnableLibrarySync", "0") + value_line("EnableLibrarySync", "1"), false},
      {"attributes swapped are not read", "  <VALUE val=\"0\" name=\"EnableLibrarySync\"/>\n", true},
  };
  // The same settings saved in UTF-16 or after a UTF-8 mark decide alike.
  for (const auto& [name, text, mark] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"0, UTF-16 LE", value_line("EnableLibrarySync", "0"), "le"},
           {"1, UTF-16 LE", value_line("EnableLibrarySync", "1"), "le"},
           {"0, UTF-16 BE", value_line("EnableLibrarySync", "0"), "be"},
           {"1, UTF-16 BE", value_line("EnableLibrarySync", "1"), "be"},
           {"0, UTF-8 mark", value_line("EnableLibrarySync", "0"), "bom"},
       }) {
    // The mark column selects the encoding: "bom" puts the three-byte UTF-8 mark before the text,
    // "be" and "le" convert it to UTF-16 with the matching mark.
    const std::string raw = mark == "bom" ? "\xEF\xBB\xBF" + settings_text(text) : utf16(settings_text(text), mark == "be");
    // The case names begin with the setting's value, so the name doubles as the expected answer: a
    // leading 1 means on, a leading 0 off.
    EXPECT_EQ(tessera::rekordbox::cloud_sync_enabled(raw), name.starts_with("1")) << name;
    EXPECT_EQ(ss::cloud_sync_enabled(ss::parse_settings(raw)), name.starts_with("1")) << name;
  }
  // UTF-16 without its mark cannot be told from other bytes: nothing says off.
  EXPECT_TRUE(tessera::rekordbox::cloud_sync_enabled(utf16(settings_text(value_line("EnableLibrarySync", "0")), false).substr(2)));
  Library lib;
  // An empty library will do, because the cloud section takes this verdict from the settings and
  // not from the rows.
  lib.write();
  auto db = lib.open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = ss::parse_settings(settings_text(c.values));
    // Three routes have to agree: the check on the raw text, the one on the parsed settings, and
    // the member the cloud section reports. For a value written twice, the first decides on each
    // route, whereas a repeated exportName takes the later value in the reading test above.
    EXPECT_EQ(tessera::rekordbox::cloud_sync_enabled(settings_text(c.values)), c.expected);
    EXPECT_EQ(ss::cloud_sync_enabled(settings), c.expected);
    EXPECT_EQ(ss::cloud(db, settings).library_sync_enabled, c.expected);
  }
}

// ---------------------------------------------------------------------------
// Cloud state and sync marks

TEST(CloudSection, ReportsMarksServicesCountersFiltersAndDevices) {
  Library lib;
  // The builder's id, counter and settings go in before write(), like the rows.
  lib.builder().set_dbid("555");
  lib.builder().set_local_update_count(42);
  lib.builder().set_setting("CloudDirectPlay", "1");
  lib.track("1", "/m/1.mp3");
  lib.track("2", "/m/2.mp3");
  lib.track("3", "/m/3.mp3", [](rb::TrackRow& t) { t.deleted = true; });
  lib.playlist("10", "Set");
  lib.entry("10", "1");
  lib.write();
  // Track 1 (status 257, live) is the one pending upload, and track 2, with a usn above zero, the
  // one received from the cloud. Track 3 has both marks but is deleted, so neither count takes it.
  // Status 258 counts as a pending deletion whether the row is locally deleted, like the playlist,
  // or not, like the entry.
  lib.sql(R"sql(
    update djmdContent set rb_data_status = 257, usn = 0 where ID = '1';
    update djmdContent set usn = 7 where ID = '2';
    update djmdContent set rb_data_status = 257, usn = 9 where ID = '3';
    update djmdPlaylist set rb_data_status = 258, rb_local_deleted = 1 where ID = '10';
    update djmdSongPlaylist set rb_data_status = 258;
    insert into djmdCloudProperty (ID, Reserved1, Reserved2, created_at, updated_at) values
      ('a', 'SyncService', 'Dropbox', 'x', '2023-01-01'),
      ('b', 'SyncService', 'Dropbox', 'x', '2024-02-02'),
      ('c', 'SyncService', 'Google', 'x', '2022-05-05'),
      ('d', 'Other', 'Box', 'x', '2025-01-01');
    insert into agentRegistry (registry_id, int_1, created_at, updated_at) values
      ('lastSyncTime', 1700000000000, 'x', 'x'), ('lastUpdateCount', 40, 'x', 'x');
    create table djmdCloudFilterPlaylist (ID VARCHAR(255) PRIMARY KEY, rb_local_deleted TINYINT(1) DEFAULT 0);
    insert into djmdCloudFilterPlaylist values ('f1', 0), ('f2', 1);
    update djmdDevice set created_at = '2024-01-01 00:00:00.000 +00:00';
    insert into djmdDevice (ID, MasterDBID, Name, rb_local_deleted, created_at, updated_at) values
      ('d1', '111', 'Vieux Mac', 0, '2020-01-01 00:00:00.000 +00:00', 'x'),
      ('d2', '222', 'Mac effacé', 1, '2019-01-01 00:00:00.000 +00:00', 'x');
  )sql");

  auto db = lib.open();
  // Services keep the latest date per name: Dropbox appears twice and gives 2024-02-02, and the
  // row of kind Other is passed over. The filter count is 2, as it includes the deleted one.
  // Devices leave out the deleted Mac and come oldest first, 2020 before 2024.
  const json expected = {
      {"library_sync_enabled", false},
      {"direct_play_enabled", true},
      {"services", json::array({{{"service", "Dropbox"}, {"last", "2024-02-02"}},
                                {{"service", "Google"}, {"last", "2022-05-05"}}})},
      {"last_sync_time", 1700000000000},
      {"local_update_count", 42},
      {"cloud_update_count", 40},
      {"pending_upload", {{"djmdContent", 1}}},
      {"pending_deletions", {{"djmdPlaylist", 1}, {"djmdSongPlaylist", 1}}},
      {"received_from_cloud", {{"djmdContent", 1}}},
      {"direct_play_filters", 2},
      {"devices",
       json::array({{{"name", "Vieux Mac"}, {"db_id", "111"}, {"since", "2020-01-01 00:00:00.000 +00:00"}},
                    {{"name", "MacBook-Pro-DJ"}, {"db_id", "555"}, {"since", "2024-01-01 00:00:00.000 +00:00"}}})},
  };
  EXPECT_EQ(ss::to_json(ss::cloud(db, ss::read_settings(lib.builder().settings_path()))), expected);
}

TEST(CloudSection, MissingTablesGiveTheirEmptyValues) {
  Library lib;
  lib.track("1", "/m/1.mp3");
  lib.write();
  // Leaves djmdContent as the one table with sync marks, and puts a view where agentRegistry
  // stood. The cloud filter table needs no drop, since this library has none.
  lib.sql(R"sql(
    update djmdContent set rb_data_status = 257;
    drop table agentRegistry; drop table djmdCloudProperty; drop table djmdDevice;
    drop table djmdPlaylist; drop table djmdSongPlaylist; drop table djmdCue; drop table djmdMyTag;
    drop table djmdSongMyTag; drop table djmdHistory; drop table djmdSongHistory;
    create view agentRegistry as select 'lastSyncTime' as registry_id, 5 as int_1;
  )sql");

  auto db = lib.open();
  const json expected = {
      {"library_sync_enabled", true},
      {"direct_play_enabled", false},
      {"services", json::array()},
      {"last_sync_time", nullptr},  // a view of that name is no table
      {"local_update_count", nullptr},
      {"cloud_update_count", nullptr},
      {"pending_upload", {{"djmdContent", 1}}},
      {"pending_deletions", json::object()},
      {"received_from_cloud", json::object()},
      {"direct_play_filters", 0},
      {"devices", json::array()},
  };
  // Empty settings give the sync as on, because nothing in them says "0".
  EXPECT_EQ(ss::to_json(ss::cloud(db, {})), expected);
  // A table that does not exist has no member in the map, unlike an empty table, which keeps an
  // empty object.
  EXPECT_EQ(ss::to_json(ss::status_map(db)), json({{"djmdContent", {{"modifié, à envoyer au nuage", 1}}}}));
}

TEST(StatusMap, LabelsEachStatusAndLocalDeletion) {
  Library lib;
  // Pairs of rb_data_status and rb_local_deleted, as SQL text so that NULL can be written. The
  // statuses 0, 2, 256, 257, 258 and NULL have labels of their own; 1 has none and is shown as its
  // number. Deleted rows get a prefix before the label.
  const std::vector<std::pair<const char*, const char*>> marks = {
      {"0", "0"}, {"257", "1"}, {"1", "0"}, {"1", "1"}, {"NULL", "0"},
      {"256", "0"}, {"2", "NULL"}, {"258", "1"}};
  std::string updates;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    // Ids start at 1, so pair 0 goes to track "1".
    const auto id = std::to_string(i + 1);
    lib.track(id, "/m/" + id + ".mp3");
    updates += std::string("update djmdContent set rb_data_status = ") + marks[i].first +
               ", rb_local_deleted = " + marks[i].second + " where ID = '" + id + "';\n";
  }
  lib.playlist("10", "Set");
  lib.write();
  // The marks are set by SQL after the file is written, one update for each track.
  lib.sql(updates);

  auto db = lib.open();
  const auto status = ss::to_json(ss::status_map(db));
  // Iterating an ordered_json gives members in the order they were inserted, so this also checks
  // that tables come in the order of SYNC_TABLES.
  std::vector<std::string> tables;
  for (const auto& [name, labels] : status.items()) tables.push_back(name);
  EXPECT_EQ(tables, std::vector<std::string>(ss::SYNC_TABLES.begin(), ss::SYNC_TABLES.end()));

  // Label order is the database's grouping order, which the page does not rely on.
  const nlohmann::json content = nlohmann::json::parse(status["djmdContent"].dump());
  // Both sides are plain nlohmann::json, whose objects are sorted by key, so the order of the
  // labels drops out of the comparison.
  const nlohmann::json expected = {
      {"local, jamais synchronisé", 1},
      {"supprimé:modifié, à envoyer au nuage", 1},
      {"1", 1},
      {"supprimé:1", 1},
      {"sans statut", 1},
      {"reçu du nuage", 1},
      {"supprimé (sans historique)", 1},  // deleted null counts as live
      {"supprimé:supprimé, à dire au nuage", 1},
  };
  EXPECT_EQ(content, expected);
  // A playlist nobody marked carries status 0, hence the label for rows that were never
  // synchronised.
  EXPECT_EQ(status["djmdPlaylist"], json({{"local, jamais synchronisé", 1}}));
  // No cue was added: the table exists without rows and still gets its member.
  EXPECT_EQ(status["djmdCue"], json::object());
}

// ---------------------------------------------------------------------------
// Files

TEST(FilesSection, FindsServiceRelativeDropboxAndForeignTracks) {
  Library lib;
  lib.builder().set_dbid("123");
  lib.track("1", "/Users/dj/Music/ok.mp3");
  // Belongs to two findings at once, by its service number and by the Dropbox folder in its path,
  // and is expected in both.
  lib.track("2", "/Users/dj/Dropbox/Music/s.mp3", [](rb::TrackRow& t) { t.service_id = 5; });
  lib.track("3", "Music/rel.mp3");
  // The folder's name is matched with its capital: "dropbox" in lower case is no finding.
  lib.track("4", "/Users/dj/dropbox/low.mp3");
  // An empty path, like the null one of track 6, is not reported as relative.
  lib.track("5", "");
  lib.track("6", "/will/be/null.mp3");
  lib.track("7", "/Users/dj/Music/other.mp3", [](rb::TrackRow& t) { t.extra["MasterDBID"] = std::string("999"); });
  // The column's text affinity keeps the number 123 as the text "123": the same library.
  lib.track("8", "/Users/dj/Music/number.mp3", [](rb::TrackRow& t) { t.extra["MasterDBID"] = std::int64_t{123}; });
  // Would appear in three findings if deleted rows were not left out: streaming, relative paths
  // and foreign library.
  lib.track("9", "Music/deleted.mp3", [](rb::TrackRow& t) {
    t.deleted = true;
    t.service_id = 5;
    t.extra["MasterDBID"] = std::string("999");
  });
  lib.write();
  // The path is a plain string in the fixture's row, so the null has to be written by SQL.
  lib.sql("update djmdContent set FolderPath = NULL where ID = '6'");

  auto db = lib.open();
  // Nine tracks less the deleted one make 8. Track 7 alone is foreign: its MasterDBID 999 differs
  // from the library's 123.
  const json expected = {
      {"tracks", 8},
      {"db_id", "123"},
      {"streaming", finding({sample_entry("2", "/Users/dj/Dropbox/Music/s.mp3")})},
      {"relative_paths", finding({sample_entry("3", "Music/rel.mp3")})},
      {"dropbox_paths", finding({sample_entry("2", "/Users/dj/Dropbox/Music/s.mp3")})},
      {"foreign_db", finding({sample_entry("7", "/Users/dj/Music/other.mp3")})},
      {"missing_files", finding({})},  // no disk check: nothing of these exists
      {"no_analysis", finding({})},
      {"duplicate_paths", {{"count", 0}, {"groups", 0}, {"sample", json::array()}}},
  };
  EXPECT_EQ(ss::to_json(ss::files(db, false)), expected);
}

TEST(FilesSection, LooksForAudioFilesAndAnalysisFilesOnDisk) {
  Library lib;
  const fs::path music = lib.dir() / "Musique";
  const fs::path share = lib.dir() / "share";
  write_file(music / "a.mp3", "ID3");
  write_file(share / "PIONEER/USBANLZ/P001/0001/ANLZ0000.DAT", "PMAI");
  // Two links, one to a file that exists and one to a file that does not, to show that the check
  // looks at a link's target.
  fs::create_symlink(music / "a.mp3", music / "lien.mp3");
  fs::create_symlink(music / "parti.mp3", music / "lien mort.mp3");
  // Returns an edit for Library::track that sets the analysis path; the path is captured by value
  // since the edit outlives the argument.
  const auto analysed = [](const std::string& path) {
    return [path](rb::TrackRow& t) { t.analysis_path = path; };
  };
  // The healthy track: its audio file and its analysis file both exist, the latter found by
  // joining the stored path to the share folder.
  lib.track("1", (music / "a.mp3").string(), analysed("/PIONEER/USBANLZ/P001/0001/ANLZ0000.DAT"));
  lib.track("2", (music / "parti.mp3").string(), analysed("/PIONEER/USBANLZ/P001/0001/ANLZ0000.DAT"));
  // A relative path is reported as relative, not as a missing file as well. With no analysis path,
  // the track does lack an analysis.
  lib.track("3", "Musique/a.mp3");
  // The link leads to a real file, and the extra slashes before the analysis path are tolerated,
  // so this track has no finding.
  lib.track("4", (music / "lien.mp3").string(), analysed("///PIONEER/USBANLZ/P001/0001/ANLZ0000.DAT"));
  // An analysis path names a file below the share folder, never one at the root.
  lib.track("5", (music / "lien mort.mp3").string(), analysed((music / "a.mp3").string()));
  // Null paths: there is no audio path to look for, so it is not counted as missing, but the
  // analysis counts as absent and the sample shows an empty path.
  lib.track("6", "/sera/null.mp3", analysed("/will/be/null.DAT"));
  lib.write();
  lib.sql("update djmdContent set FolderPath = NULL, AnalysisDataPath = NULL where ID = '6'");

  auto db = lib.open();
  const auto result = ss::to_json(ss::files(db, true, share));
  // Track 2 names a file that is not there, and track 5 a link whose target is gone.
  EXPECT_EQ(result["missing_files"], finding({sample_entry("2", (music / "parti.mp3").string()),
                                              sample_entry("5", (music / "lien mort.mp3").string())}));
  EXPECT_EQ(result["no_analysis"], finding({sample_entry("3", "Musique/a.mp3"),
                                            sample_entry("5", (music / "lien mort.mp3").string()),
                                            json{{"id", "6"}, {"title", "Titre 6"}, {"path", ""}}}));
  EXPECT_EQ(result["relative_paths"]["count"], 1);

  // Without the disk check the same library has no disk finding.
  const auto unchecked = ss::to_json(ss::files(db, false, share));
  EXPECT_EQ(unchecked["missing_files"], finding({}));
  EXPECT_EQ(unchecked["no_analysis"], finding({}));
}

TEST(FilesSection, SamplesKeepTheFirstTwelveRowsAndCountAll) {
  Library lib;
  // No such folder exists and no analysis path is set, so all 30 tracks fall under both disk
  // findings.
  for (int i = 1; i <= 30; ++i) lib.track(std::to_string(i), "/nulle/part/" + std::to_string(i) + ".mp3");
  lib.write();

  auto db = lib.open();
  const auto result = ss::to_json(ss::files(db, true, lib.dir() / "share"));
  std::vector<json> first;
  // The sample holds the tracks in the order they were added: 1 to 12, not the text order 1, 10,
  // 11.
  for (int i = 1; i <= 12; ++i) {
    first.push_back(sample_entry(std::to_string(i), "/nulle/part/" + std::to_string(i) + ".mp3"));
  }
  EXPECT_EQ(result["missing_files"]["count"], 30);
  EXPECT_EQ(result["missing_files"]["sample"], json(first));
  EXPECT_EQ(result["no_analysis"]["count"], 30);
  EXPECT_EQ(result["no_analysis"]["sample"].size(), 12u);
}

// Paths are compared letter for letter.
TEST(FilesSection, GroupsDuplicatePathsExactlyAsStored) {
  Library lib;
  lib.track("1", "/m/a.mp3");
  lib.track("2", "/m/b.mp3");
  lib.track("3", "/m/a.mp3");
  // Differs from track 1 by one capital and so stays outside its group, even though some file
  // systems would open the same file.
  lib.track("4", "/m/A.mp3");
  lib.track("5", "/m/a.mp3");
  lib.track("6", "/m/b.mp3");
  // Two empty paths are no duplicates of each other.
  lib.track("7", "");
  lib.track("8", "");
  // Of the two tracks on this path one is deleted, which leaves a single live one and no group.
  lib.track("9", "/m/c.mp3", [](rb::TrackRow& t) { t.deleted = true; });
  lib.track("10", "/m/c.mp3");
  lib.write();

  auto db = lib.open();
  // The count is of tracks and groups is of paths: three tracks on a.mp3 and two on b.mp3 make 5
  // in 2 groups. The sample shows the first track of each group.
  const json expected = {
      {"count", 5},
      {"groups", 2},
      {"sample", json::array({sample_entry("1", "/m/a.mp3"), sample_entry("2", "/m/b.mp3")})}};
  EXPECT_EQ(ss::to_json(ss::files(db, false))["duplicate_paths"], expected);
}

TEST(FilesSection, ForeignTracksNeedTheLibraryId) {
  struct Case {
    std::string name;
    std::string sql;  // applied on top of the cases before
    json db_id;
  };
  // An empty id is reported as an empty string, a missing row or table as null. In all three cases
  // nothing can be called foreign, for lack of an id to compare with.
  const std::vector<Case> cases = {
      {"empty DBID", "update djmdProperty set DBID = ''", ""},
      {"no djmdProperty row", "delete from djmdProperty", nullptr},
      {"no djmdProperty table", "drop table djmdProperty", nullptr},
  };
  Library lib;
  lib.track("1", "/m/a.mp3", [](rb::TrackRow& t) { t.extra["MasterDBID"] = std::string("999"); });
  lib.write();
  {
    // The inner block closes this connection before lib.sql() below alters the file. The count of
    // 1 proves the track is foreign as long as the id is known.
    auto db = lib.open();
    EXPECT_EQ(ss::to_json(ss::files(db, false))["foreign_db"]["count"], 1);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib.sql(c.sql);
    auto db = lib.open();
    const auto result = ss::to_json(ss::files(db, false));
    EXPECT_EQ(result["db_id"], c.db_id);
    EXPECT_EQ(result["foreign_db"], finding({}));
  }
}

// ---------------------------------------------------------------------------
// Playlists

TEST(PlaylistsSection, OrphanChildrenHaveAMissingOrDeletedParent) {
  Library lib;
  // The parents "root", "0", an empty text and null all stand for the top level, so playlists 1,
  // 3, 4, 5 and 6 have no parent to miss.
  lib.playlist("1", "Dossier", "root");
  lib.playlist("2", "Dans le dossier", "1");
  lib.playlist("3", "Racine", "root");
  lib.playlist("4", "Zéro", "0");
  lib.playlist("5", "Vide", "");
  lib.playlist("6", "Nul", "root");
  lib.playlist("9", "Dossier effacé", "root", true);
  // Its parent exists as a row but is marked deleted, which orphans it just as an unknown parent
  // does playlist 10.
  lib.playlist("8", "Sous un effacé", "9");
  lib.playlist("10", "Parent inconnu", "77");
  lib.write();
  lib.sql("update djmdPlaylist set ParentID = NULL where ID = '6'");

  auto db = lib.open();
  const auto result = ss::to_json(ss::playlists(db, std::nullopt));
  // Nine playlists were added and one of them is deleted; the orphans still count among the 8 live
  // ones.
  EXPECT_EQ(result["count"], 8);
  EXPECT_EQ(result["orphan_children"], json::parse(R"([{"id": "8", "name": "Sous un effacé"},
                                                       {"id": "10", "name": "Parent inconnu"}])"));
}

TEST(PlaylistsSection, CountsEntriesToRemovedOrMissingRows) {
  Library lib;
  lib.track("1", "/m/1.mp3");
  lib.track("2", "/m/2.mp3", [](rb::TrackRow& t) { t.deleted = true; });
  lib.playlist("10", "Vivante");
  lib.playlist("11", "Effacée", "root", true);
  lib.entry("10", "1");
  lib.entry("10", "2");   // track deleted: removed, not a ghost
  lib.entry("10", "99");  // no such track: removed and a ghost
  lib.entry("11", "1");   // playlist deleted: without playlist, not a ghost
  lib.entry("88", "1");   // no such playlist: without playlist and a ghost
  lib.entry("10", "99", std::nullopt, true);  // a deleted entry counts nowhere
  lib.entry("88", "2", std::nullopt, true);
  lib.write();

  auto db = lib.open();
  const auto result = ss::to_json(ss::playlists(db, std::nullopt));
  // Removed tracks: the entries for tracks 2 and 99. Without playlist: those in 11 and 88. Ghosts,
  // where a row is wholly absent: track 99 and playlist 88. The two ghosts are thus counted a
  // second time, which the advice makes up for by subtracting them.
  EXPECT_EQ(result["entries_to_removed_tracks"], 2);
  EXPECT_EQ(result["entries_without_playlist"], 2);
  EXPECT_EQ(result["ghost_entries"], 2);
}

TEST(PlaylistsSection, DuplicateEntriesOfLiveTracksInLivePlaylists) {
  Library lib;
  lib.track("1", "/m/1.mp3");
  lib.track("2", "/m/2.mp3");
  lib.track("3", "/m/3.mp3", [](rb::TrackRow& t) { t.deleted = true; });
  lib.playlist("10", "Vivante");
  lib.playlist("11", "Effacée", "root", true);
  // The one true duplicate: a live track three times in a live playlist.
  for (int i = 0; i < 3; ++i) lib.entry("10", "1");
  // Track 2 stands twice, but one of its entries is deleted, so a single live entry remains.
  lib.entry("10", "2");
  lib.entry("10", "2", std::nullopt, true);
  // Twice in the playlist, but the track is deleted, so it is not reported; playlist 11 below is
  // left out because the playlist itself is deleted.
  lib.entry("10", "3");
  lib.entry("10", "3");
  lib.entry("11", "2");
  lib.entry("11", "2");
  lib.write();

  auto db = lib.open();
  // The count is of playlist and track pairs, not of entries: three entries of track 1 make 1. The
  // track is given by its id, the playlist by its name.
  EXPECT_EQ(ss::to_json(ss::playlists(db, std::nullopt))["duplicate_entries"],
            json::parse(R"({"count": 1, "sample": [{"playlist": "Vivante", "track": "1", "times": 3}]})"));
}

TEST(PlaylistsSection, NumberingGapsOfLiveEntries) {
  Library lib;
  lib.track("1", "/m/1.mp3");
  // The finding rests on the number of entries and the lowest and highest number. 1, 2, 4 has 3
  // entries but a highest of 4; 2, 3, 4 starts at 2. Doublon's 1, 1, 3 gives 3 entries from 1 to
  // 3, the same figures as an unbroken list, and is not expected among the gaps.
  const std::vector<std::tuple<std::string, std::string, bool, std::vector<std::int64_t>>> lists = {
      {"20", "Trou", false, {1, 2, 4}},     {"21", "Décalée", false, {2, 3, 4}}, {"22", "Doublon", false, {1, 1, 3}},
      {"23", "Effacée", true, {1, 3}},      {"24", "Juste", false, {1, 2, 3}},
  };
  for (const auto& [id, name, deleted, numbers] : lists) {
    lib.playlist(id, name, "root", deleted);
    for (auto no : numbers) lib.entry(id, "1", no);
  }
  lib.entry("24", "1", 9, true);  // deleted entries do not count
  lib.write();

  auto db = lib.open();
  // The deleted playlist is still counted for its live entries, but it appears under its id, 23,
  // instead of its name.
  EXPECT_EQ(ss::to_json(ss::playlists(db, std::nullopt))["numbering_gaps"], json::parse(R"({"count": 3, "sample": [
      {"playlist": "Trou", "entries": 3, "max": 4, "min": 1},
      {"playlist": "Décalée", "entries": 3, "max": 4, "min": 2},
      {"playlist": "23", "entries": 2, "max": 3, "min": 1}]})"));
}

TEST(PlaylistsSection, ComparesTheXmlIdsWithTheLivePlaylists) {
  Library lib;
  lib.playlist("31", "Listée en 1F");
  lib.playlist("32", "Absente du XML");
  lib.playlist("40", "Effacée mais listée", "root", true);
  lib.write();
  const fs::path xml = lib.dir() / "masterPlaylists6.xml";
  // In decimal the nodes are 31, 1000 and 40: one live playlist, one unknown, and one the database
  // holds as deleted.
  write_file(xml, playlists_xml(node("1F") + node("3E8") + node("28")));

  struct Case {
    std::string name;
    std::optional<fs::path> path;
    json xml_only;
    json db_only;
  };
  // Without a file there is nothing to compare, so both lists stay empty instead of declaring
  // every playlist absent from the XML. With it, the deleted 40 counts as known to the XML alone,
  // and "1000" comes before "40" because ids are sorted as text.
  const std::vector<Case> cases = {
      {"no path", std::nullopt, json::array(), json::array()},
      {"no file at the path", lib.dir() / "absent.xml", json::array(), json::array()},
      {"the file", xml, json::array({"1000", "40"}), json::parse(R"([{"id": "32", "name": "Absente du XML"}])")},
  };
  auto db = lib.open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = ss::to_json(ss::playlists(db, c.path));
    EXPECT_EQ(result["xml_only"], c.xml_only);
    EXPECT_EQ(result["db_only"], c.db_only);
    EXPECT_EQ(result["xml_only_count"], c.xml_only.size());
    EXPECT_EQ(result["db_only_count"], c.db_only.size());
  }
}

TEST(PlaylistsSection, XmlListsKeepTheFirstTwentyInTextOrder) {
  Library lib;
  for (int i = 1; i <= 25; ++i) lib.playlist(std::to_string(i), "P" + std::to_string(i));
  lib.write();
  const fs::path xml = lib.dir() / "masterPlaylists6.xml";
  std::string nodes;
  // The digits 100 to 124 are read as hexadecimal and become 256 to 292, clear of the database's 1
  // to 25, so the two sides share no playlist.
  for (int i = 100; i < 125; ++i) nodes += node(std::to_string(i));  // hex 100.. are decimal 256..
  write_file(xml, playlists_xml(nodes));

  auto db = lib.open();
  const auto result = ss::to_json(ss::playlists(db, xml));
  // The counts cover all 25 although the lists stop at 20.
  EXPECT_EQ(result["db_only_count"], 25);
  EXPECT_EQ(result["xml_only_count"], 25);
  std::vector<std::string> ids;
  for (const auto& e : result["db_only"]) ids.push_back(e["id"].get<std::string>());
  // Text order puts 10 to 19 before 2. The twenty kept end at "4", so 5 to 9 are cut off.
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "10", "11", "12", "13", "14", "15", "16", "17", "18",
                                           "19", "2", "20", "21", "22", "23", "24", "25", "3", "4"}));
  EXPECT_EQ(result["db_only"][0]["name"], "P1");
  EXPECT_EQ(result["xml_only"].size(), 20u);
  EXPECT_EQ(result["xml_only"][0], "256");
}

TEST(PlaylistsSection, RefusedOrUnreadableXmlEndsTheSection) {
  Library lib;
  lib.playlist("31", "P");
  lib.write();
  auto db = lib.open();
  struct Case {
    std::string name;
    std::string content;
    std::string message;
  };
  // Each file breaks one rule of the playlist file's form, and each refusal carries the wording
  // shared with the XML code. A duplicate id is refused too, not merged.
  const std::vector<Case> cases = {
      {"lower-case hex", playlists_xml(node("1f")), std::string(formats::rekordbox::rbxml::kNodeFormRefusal)},
      {"no NODE line", playlists_xml(""), std::string(formats::rekordbox::rbxml::kNodeFormRefusal)},
      {"closing line doubled", playlists_xml(node("1F")) + "</PLAYLISTS>\n",
       std::string(formats::rekordbox::rbxml::kClosingRefusal)},
      {"duplicate id", playlists_xml(node("1F") + node("1F")), std::string(formats::rekordbox::rbxml::kDuplicateRefusal)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(lib.dir() / "bad.xml", c.content);
    // Called twice because the first check covers the exception's type and the second its text.
    EXPECT_THROW(ss::playlists(db, lib.dir() / "bad.xml"), formats::rekordbox::rbxml::XmlRefused);
    EXPECT_EQ(message_of([&] { ss::playlists(db, lib.dir() / "bad.xml"); }), c.message);
  }
  // Something stands at the path but cannot be read as a file: that is an error, unlike an absent
  // file, which gives empty lists.
  fs::create_directories(lib.dir() / "dossier.xml");
  EXPECT_THROW(ss::playlists(db, lib.dir() / "dossier.xml"), std::system_error);
}

// ---------------------------------------------------------------------------
// Advice

// A report with nothing to say, cloud sync off.
ss::Report quiet_report() {
  ss::Report report;
  report.files.tracks = 10;
  report.files.db_id = std::string("1");
  report.playlists.count = 3;
  return report;
}

ss::TableCounts counts(std::initializer_list<std::pair<std::string, std::int64_t>> entries) {
  ss::TableCounts out;
  for (const auto& [table, n] : entries) out.insert_or_assign(table, n);
  return out;
}

// The JSON form of track_sample for the same id; the two have to change together.
json entry_sample(const std::string& id) { return {{"id", id}, {"title", "T" + id}, {"path", "/" + id}}; }
ss::TrackSample track_sample(const std::string& id) { return {id, "T" + id, "/" + id}; }

TEST(Advice, CardsForEachRuleWorstFirst) {
  using Cards = std::vector<std::pair<std::string, std::string>>;  // level, title
  // `edit` is applied to a fresh quiet report, so a case states just what differs from a library
  // in order.
  struct Case {
    std::string name;
    std::function<void(ss::Report&)> edit;
    Cards expected;
  };
  const std::vector<Case> cases = {
      {"nothing anywhere", [](ss::Report&) {},
       {{"ok", "Nuage éteint, rien en attente"}, {"ok", "Rien ne menace la synchronisation"}}},
      {"sync on: no pending numbers, no closing ok",
       [](ss::Report& r) {
         // Pending sends are set as well, yet they bring no card of their own while the sync is
         // on: they will go out by themselves.
         r.cloud.library_sync_enabled = true;
         r.cloud.pending_upload = counts({{"djmdContent", 4}});
       },
       {{"warn", "Cloud Library Sync est actif"}}},
      {"sync off with pending sends",
       [](ss::Report& r) { r.cloud.pending_deletions = counts({{"djmdPlaylist", 1}, {"djmdSongPlaylist", 2}}); },
       {{"warn", "Nuage éteint, mais la base garde des envois en attente"}}},
      {"only info findings come before the ok cards",
       [](ss::Report& r) {
         // Info findings alone do not take away the closing ok card. The cards follow the order of
         // the rules, not that of these assignments.
         r.playlists.numbering_gaps.count = 2;
         r.cloud.direct_play_filters = 4;
         r.files.foreign_db.count = 6;
       },
       {{"info", "4 filtres CloudDirectPlay résiduels"},
        {"info", "6 morceaux venus d'une autre bibliothèque (MasterDBID différent)"},
        {"info", "2 playlists à numérotation discontinue"},
        {"ok", "Nuage éteint, rien en attente"},
        {"ok", "Rien ne menace la synchronisation"}}},
      {"orphans are the larger count less the ghosts",
       [](ss::Report& r) {
         // The larger of 7 and 3, less 5 ghosts, leaves 2 orphans. The warning this makes removes
         // the closing ok card.
         r.playlists.entries_to_removed_tracks = 7;
         r.playlists.entries_without_playlist = 3;
         r.playlists.ghost_entries = 5;
       },
       {{"warn", "2 entrées de playlist orphelines"},
        {"info", "5 entrées de playlist fantômes"},
        {"ok", "Nuage éteint, rien en attente"}}},
      {"no orphan card when the ghosts cover them",
       [](ss::Report& r) {
         // The larger of 5 and 3, less 5 ghosts, is 0: the ghost card already covers these
         // entries.
         r.playlists.entries_to_removed_tracks = 5;
         r.playlists.entries_without_playlist = 3;
         r.playlists.ghost_entries = 5;
       },
       {{"info", "5 entrées de playlist fantômes"},
        {"ok", "Nuage éteint, rien en attente"},
        {"ok", "Rien ne menace la synchronisation"}}},
      {"no orphan card below zero",
       [](ss::Report& r) {
         // 2 less 5 would be -3, which must give no card rather than a negative count.
         r.playlists.entries_to_removed_tracks = 2;
         r.playlists.ghost_entries = 5;
       },
       {{"info", "5 entrées de playlist fantômes"},
        {"ok", "Nuage éteint, rien en attente"},
        {"ok", "Rien ne menace la synchronisation"}}},
      {"duplicate paths count groups",
       [](ss::Report& r) { r.files.duplicate_paths = {4, 2, {}}; },
       {{"warn", "2 fichiers présents deux fois dans la collection"}, {"ok", "Nuage éteint, rien en attente"}}},
      {"disagreement from orphan children alone, first though its rule is last",
       [](ss::Report& r) {
         // The disagreement card is bad and so sorts before the two warnings, although its rule is
         // evaluated after theirs.
         r.playlists.orphan_children = {{"8", std::string("x")}};
         r.files.no_analysis.count = 3;
         r.playlists.duplicate_entries.count = 1;
       },
       {{"bad", "Base et masterPlaylists6.xml en désaccord (0 playlists sans XML, 0 XML sans base, 1 sans parent)"},
        {"warn", "3 morceaux sans fichier d'analyse"},
        {"warn", "1 morceaux en double dans une même playlist"},
        {"ok", "Nuage éteint, rien en attente"}}},
      {"XML counts in the disagreement title",
       [](ss::Report& r) {
         r.playlists.db_only_count = 25;
         r.playlists.xml_only_count = 2;
       },
       {{"bad", "Base et masterPlaylists6.xml en désaccord (25 playlists sans XML, 2 XML sans base, 0 sans parent)"},
        {"ok", "Nuage éteint, rien en attente"}}},
      {"bad file findings in rule order",
       [](ss::Report& r) {
         // Missing files are set first but the relative paths come first among the bad cards. The
         // Dropbox card adds both of its findings: 1 streaming and 2 by path make 3.
         r.files.missing_files.count = 30;
         r.files.relative_paths.count = 1;
         r.files.streaming.count = 1;
         r.files.dropbox_paths.count = 2;
       },
       {{"bad", "1 chemins relatifs (sans « / »)"},
        {"bad", "30 fichiers introuvables sur le disque"},
        {"warn", "3 morceaux encore rattachés à Dropbox"},
        {"ok", "Nuage éteint, rien en attente"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ss::Report report = quiet_report();
    c.edit(report);
    Cards got;
    for (const auto& card : ss::to_json(ss::advice(report))) {
      // Level and title alone are compared here; the texts and samples have a test of their own
      // below.
      got.emplace_back(card["level"].get<std::string>(), card["title"].get<std::string>());
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Advice, CardTextsAndSamples) {
  ss::Report report = quiet_report();
  // Two tracks and one playlist make the 3 modifications of the card's text; with no deletions
  // set, the same sentence says 0.
  report.cloud.pending_upload = counts({{"djmdContent", 2}, {"djmdPlaylist", 1}});
  report.files.streaming = {1, {track_sample("1")}};
  report.files.dropbox_paths = {2, {track_sample("1"), track_sample("2")}};
  report.files.relative_paths = {1, {track_sample("3")}};
  report.files.foreign_db = {1, {track_sample("4")}};
  const auto cards = ss::to_json(ss::advice(report));
  // Stops the test before the indexing below if a card is missing. The four are one bad, two
  // warnings and one info; the pending sends and the worse cards leave no place for the two ok
  // cards.
  ASSERT_EQ(cards.size(), 4u);

  EXPECT_EQ(cards[0], json::parse(R"j({"level": "bad", "title": "1 chemins relatifs (sans « / »)",
      "text": "Illisibles par Rekordbox et par l'export USB. À relocaliser ou retirer.",
      "sample": [{"id": "3", "title": "T3", "path": "/3"}]})j"));
  EXPECT_EQ(cards[1]["title"], "Nuage éteint, mais la base garde des envois en attente");
  // Only the opening of the text is held here, the part that carries the two counts.
  EXPECT_TRUE(cards[1]["text"].get<std::string>().starts_with(
      "3 modifications (257) et 0 suppressions (258) attendent un nuage qui n'existe plus."));
  EXPECT_FALSE(cards[1].contains("sample"));
  // Streaming then Dropbox samples, a track found by both standing twice.
  EXPECT_EQ(cards[2]["title"], "3 morceaux encore rattachés à Dropbox");
  EXPECT_EQ(cards[2]["sample"], json::array({entry_sample("1"), entry_sample("1"), entry_sample("2")}));
  EXPECT_EQ(cards[3]["title"], "1 morceaux venus d'une autre bibliothèque (MasterDBID différent)");
  // The finding has a sample in the report, but its card is not given one.
  EXPECT_FALSE(cards[3].contains("sample"));
}

// A playlist list file that is not there is said absent, never in agreement.
TEST(Advice, AnAbsentPlaylistFileIsSaidAbsent) {
  struct Case {
    std::string name;
    std::optional<ss::PlaylistFile> file;
    std::vector<std::pair<std::string, std::string>> expected;  // level, text of the last card
  };
  // A file that was never asked for is treated like one that was compared; the warning is for a
  // path that was given and led to nothing.
  const std::vector<Case> cases{
      {"compared", ss::PlaylistFile{"/b/masterPlaylists6.xml", true}, {{"ok", "Base, XML et fichiers d'accord."}}},
      {"not given", std::nullopt, {{"ok", "Base, XML et fichiers d'accord."}}},
      {"absent", ss::PlaylistFile{"/b/masterPlaylists6.xml", false},
       {{"warn",
         "Le fichier /b/masterPlaylists6.xml est absent : les playlists de la base n'ont pas pu être comparées à "
         "celles qu'il liste. Rekordbox le garde à côté de master.db ; vérifie que la bibliothèque choisie est bien "
         "celle qu'il utilise."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ss::Report report = quiet_report();
    report.playlist_file = c.file;
    const auto cards = ss::advice(report);
    // Two cards either way: the cloud's own, and then either the closing ok or the warning that
    // replaces it.
    ASSERT_EQ(cards.size(), 2U);
    // Cards are sorted worst first, so the warning stands at the front, while the closing ok
    // stands at the back.
    const ss::Card& last = c.file && !c.file->found ? cards.front() : cards.back();
    // The level is read through to_json to get the word the page receives.
    EXPECT_EQ(std::make_pair(std::string(ss::to_json(std::vector<ss::Card>{last})[0]["level"]), last.text), c.expected[0]);
    if (c.file && !c.file->found) {
      EXPECT_EQ(last.title, "masterPlaylists6.xml introuvable");
    }
  }
}

// ---------------------------------------------------------------------------
// The whole audit

std::map<std::string, std::string> folder_bytes(const fs::path& folder) {
  // Names and bytes together, so that a file added, removed or altered in the folder changes the
  // result.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out[e.path().filename().string()] = read_file(e.path());
  return out;
}

TEST(Audit, BuildsTheSixSectionsAndWritesNothing) {
  Library lib;
  lib.track("1", "/Users/dj/Music/a.mp3");
  lib.track("2", "/Users/dj/Music/a.mp3");
  lib.playlist("10", "Set");
  lib.playlist("11", "Sous-dossier", "10");
  lib.entry("10", "1");
  lib.entry("10", "1");
  lib.write();
  // Covers the library's own folder, with the database, its XML and side files; the share folder
  // named below lies outside it.
  const auto before = folder_bytes(lib.builder().folder());

  auto db = lib.open();
  ss::AuditOptions options;
  options.settings_file = lib.builder().settings_path();
  options.share_dir = lib.dir() / "share";
  const ss::Report audited = ss::audit(db, lib.builder().xml_path(), options);
  const json report = ss::to_json(audited);

  // The members are compared in order, advice last, since it is drawn from the other sections.
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"settings", "settings_file", "cloud", "files", "playlists", "status", "advice"}));
  EXPECT_EQ(report["settings_file"], json({{"path", options.settings_file.string()},
                                           {"found", true},
                                           {"read", true},
                                           {"looked_at", {options.settings_file.string()}}}));
  EXPECT_EQ(report["settings"]["EnableLibrarySync"], "0");
  EXPECT_EQ(report["settings"].size(), 9u);
  // Each section of the audit must equal what its function gives when called alone with the same
  // arguments.
  EXPECT_EQ(report["cloud"], ss::to_json(ss::cloud(db, ss::read_settings(options.settings_file))));
  EXPECT_EQ(report["files"], ss::to_json(ss::files(db, true, options.share_dir)));
  // Both tracks name the same absent file and are counted separately.
  EXPECT_EQ(report["files"]["missing_files"]["count"], 2);
  EXPECT_EQ(report["playlists"]["db_only_count"], 0);
  EXPECT_EQ(report["status"], ss::to_json(ss::status_map(db)));
  // The advice is a function of the rest of the report: computed again on a copy without its
  // cards, it has to come out the same.
  ss::Report without_advice = audited;
  without_advice.advice.clear();
  EXPECT_EQ(report["advice"], ss::to_json(ss::advice(without_advice)));

  // Compared while the connection is still open, so a side file made by it would be seen.
  EXPECT_EQ(folder_bytes(lib.builder().folder()), before);
}

// The page reads the whole answer by its member names and value kinds: every section
// filled, each kind of stored value (integer, real, text, bytes, null) where the audit
// passes values on as stored, pinned by the digest of its text.
TEST(Audit, AnswersEverySectionInTheSameText) {
  Library lib;
  const fs::path music = lib.dir() / "Musique";
  const fs::path share = lib.dir() / "share";
  write_file(music / "present.mp3", "ID3");
  write_file(share / "PIONEER/USBANLZ/P001/0001/ANLZ0000.DAT", "PMAI");
  lib.builder().set_dbid("555");
  lib.builder().set_local_update_count(42);
  lib.builder().set_setting("CloudDirectPlay", "1");
  lib.builder().set_setting("exportName", "Clé « A »");
  const auto analysed = [](rb::TrackRow& t) { t.analysis_path = "/PIONEER/USBANLZ/P001/0001/ANLZ0000.DAT"; };
  // The one track with both its audio file and its analysis in place, so the disk findings have
  // something to leave out.
  lib.track("1", (music / "present.mp3").string(), analysed);
  lib.track("2", "/Users/dj/Dropbox/s.mp3", [](rb::TrackRow& t) { t.service_id = 5; });
  lib.track("3", "Musique/rel.mp3");
  lib.track("4", "/Users/dj/Music/autre.mp3", [](rb::TrackRow& t) { t.extra["MasterDBID"] = std::string("999"); });
  lib.track("5", "/Users/dj/Music/deux.mp3");
  lib.track("6", "/Users/dj/Music/deux.mp3");
  lib.track("7", "/Users/dj/Music/effacé.mp3", [](rb::TrackRow& t) { t.deleted = true; });
  lib.playlist("10", "Set");
  lib.playlist("11", "Sous un inconnu", "77");
  lib.playlist("12", "Effacée", "root", true);
  lib.playlist("13", "Hors XML");
  // Numbers 1, 2, 5 and 6 leave a gap in the playlist, and track 1 stands in it twice.
  lib.entry("10", "1", 1);
  lib.entry("10", "1", 2);
  lib.entry("10", "2", 5);
  lib.entry("10", "7", 6);   // a removed track
  lib.entry("12", "1", 1);   // a deleted playlist
  lib.entry("88", "99", 1);  // a ghost
  lib.write();
  // Replaces the XML the builder wrote. The nodes are 10, 11 and 500 in decimal: playlist 13 is
  // then missing from the XML, and 500 from the database.
  write_file(lib.builder().xml_path(), playlists_xml(node("A") + node("B") + node("1F4")));
  // Sets status and usn marks for the cloud and status sections, and writes a number as a title
  // and a date, a fraction as a counter, a null id and bytes as a device name. What the audit does
  // with such values becomes part of the pinned text.
  lib.sql(R"sql(
    update djmdContent set rb_data_status = 257, usn = 0 where ID = '1';
    update djmdContent set usn = 7, Title = 12.5 where ID = '2';
    update djmdContent set rb_data_status = 258 where ID = '7';
    update djmdContent set rb_data_status = 3, Title = NULL where ID = '3';
    update djmdSongPlaylist set rb_data_status = 258 where PlaylistID = '88';
    insert into djmdCloudProperty (ID, Reserved1, Reserved2, created_at, updated_at) values
      ('a', 'SyncService', 'Dropbox', 'x', '2023-01-01'), ('c', 'SyncService', 'Google', 'x', 20220505);
    insert into agentRegistry (registry_id, int_1, created_at, updated_at) values
      ('lastSyncTime', 1700000000000, 'x', 'x'), ('lastUpdateCount', 40.5, 'x', 'x');
    create table djmdCloudFilterPlaylist (ID VARCHAR(255) PRIMARY KEY, rb_local_deleted TINYINT(1) DEFAULT 0);
    insert into djmdCloudFilterPlaylist values ('f1', 0);
    insert into djmdDevice (ID, MasterDBID, Name, rb_local_deleted, created_at, updated_at) values
      ('d1', NULL, X'4D6163', 0, '2020-01-01 00:00:00.000 +00:00', 'x');
  )sql");

  auto db = lib.open();
  ss::AuditOptions options;
  options.settings_file = lib.builder().settings_path();
  // The first place does not exist; the answer lists where settings were looked for, so both paths
  // enter the text.
  options.settings_places = {lib.dir() / "ailleurs.settings", options.settings_file};
  options.share_dir = share;
  // Given explicitly as an empty value, so that the text does not depend on what is installed on
  // the machine running the test.
  options.installation = tessera::rekordbox::Installation{};
  std::string text = ss::to_json(ss::audit(db, lib.builder().xml_path(), options)).dump(1);
  const std::string root = lib.dir().string();
  // The temporary folder has another name at each run, so it is replaced before the digest is
  // taken. The search goes on from the replaced spot and ends because "<dir>" does not contain the
  // path.
  for (auto at = text.find(root); at != std::string::npos; at = text.find(root, at)) text.replace(at, root.size(), "<dir>");
  TempDir scratch;
  EXPECT_EQ(testing_support::text_digest(text, scratch / "report.txt"),
            "6d9c10514b7fa305c0752f79d9c7c3ece63052448845a680d650a5038afdefc1")
      << text;
}

TEST(Audit, SettingsComeFromTheCallerOrTheDefaultFile) {
  Library lib;
  lib.write();
  auto db = lib.open();
  write_file(ss::SETTINGS_FILE(),
             settings_text(value_line("EnableLibrarySync", "0") + value_line("CloudDirectPlay", "1")));

  // Neither settings nor a settings file are given, so the audit falls back on the default file
  // written above.
  ss::AuditOptions defaults;
  defaults.check_disk = false;
  const auto from_home = ss::to_json(ss::audit(db, std::nullopt, defaults));
  EXPECT_EQ(from_home["settings"], json({{"EnableLibrarySync", "0"}, {"CloudDirectPlay", "1"}}));
  EXPECT_EQ(from_home["cloud"]["direct_play_enabled"], true);
  EXPECT_EQ(from_home["advice"][0]["title"], "Nuage éteint, rien en attente");

  ss::AuditOptions given = defaults;
  // Settings from the caller replace the file altogether. The default file still has
  // CloudDirectPlay at 1, yet the audit below reports it as off, which shows that the two are not
  // merged.
  given.settings = ss::Settings{};
  given.settings->insert_or_assign("EnableLibrarySync", "1");
  given.settings->insert_or_assign("languageLocale", "fr");  // used as it is, not filtered
  const auto report = ss::to_json(ss::audit(db, std::nullopt, given));
  EXPECT_EQ(report["settings"], json({{"EnableLibrarySync", "1"}, {"languageLocale", "fr"}}));
  EXPECT_EQ(report["cloud"]["library_sync_enabled"], true);
  EXPECT_EQ(report["cloud"]["direct_play_enabled"], false);
  fs::remove(ss::SETTINGS_FILE());
}

TEST(Audit, MissingSettingsFileSaysNoSyncAndThatTheFileWasNotFound) {
  Library lib;
  lib.write();
  auto db = lib.open();
  ss::AuditOptions options;
  options.check_disk = false;
  // A path that leads nowhere, which the audit has to tell apart from settings that were read and
  // say nothing.
  options.settings_file = lib.dir() / "absent.settings";
  const auto report = ss::to_json(ss::audit(db, std::nullopt, options));
  EXPECT_EQ(report["settings"], json::object());
  // Nothing says the sync is on (writes are refused all the same, by the preflight); the
  // page is told the file is missing.
  EXPECT_EQ(report["cloud"]["library_sync_enabled"], false);
  EXPECT_EQ(report["cloud"]["direct_play_enabled"], false);
  EXPECT_EQ(report["settings_file"]["found"], false);
  EXPECT_EQ(report["settings_file"]["read"], false);
  EXPECT_EQ(report["advice"][0]["title"], "Réglages de Rekordbox introuvables");
  // The text tells the user where the file was sought, so the path given must appear in it.
  EXPECT_NE(report["advice"][0]["text"].get<std::string>().find("(cherché dans : " + options.settings_file.string() + ")"),
            std::string::npos);
  // A missing file must not be presented as an active sync, although the settings rule taken alone
  // would call it on.
  for (const auto& card : report["advice"]) EXPECT_NE(card["title"], "Cloud Library Sync est actif");
  // Settings the caller gives have no file: no such member, the cloud's own card.
  ss::AuditOptions given = options;
  // Empty settings from the caller count as settings that were read: nothing in them says "0", so
  // the sync is reported as on.
  given.settings = ss::Settings{};
  const auto from_caller = ss::to_json(ss::audit(db, std::nullopt, given));
  EXPECT_FALSE(from_caller.contains("settings_file"));
  EXPECT_EQ(from_caller["advice"][0]["title"], "Cloud Library Sync est actif");
}

TEST(Audit, FailuresOfASectionEndTheAudit) {
  struct Case {
    std::string name;
    std::string sql;  // applied on top of the cases before; each fails at an earlier section
    std::optional<std::string> xml;
    std::string message_part;
  };
  // The changes build on one another, so the order matters: the table drop comes last because a
  // library without tracks fails before its playlists are looked at. The index goes before its
  // column, since SQLite refuses to drop a column that an index uses.
  const std::vector<Case> cases = {
      {"XML refused", "", playlists_xml(node("1f")), std::string(formats::rekordbox::rbxml::kNodeFormRefusal)},
      {"a column missing", "drop index djmd_playlist__parent_i_d; alter table djmdPlaylist drop column ParentID",
       std::nullopt, "ParentID"},
      {"no track table", "drop table djmdContent", std::nullopt, "djmdContent"},
  };
  Library lib;
  lib.playlist("31", "P");
  lib.write();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.sql.empty()) lib.sql(c.sql);
    // Stays empty for the cases without XML, so their failure can come only from the database.
    std::optional<fs::path> xml;
    if (c.xml) {
      xml = lib.dir() / "refused.xml";
      write_file(*xml, *c.xml);
    }
    // Opened anew in each round, after the change, so the audit sees the altered tables.
    auto db = lib.open();
    ss::AuditOptions options;
    options.settings_file = lib.builder().settings_path();
    options.check_disk = false;
    const auto message = message_of([&] { ss::audit(db, xml, options); });
    // A part of the message is enough, as SQLite adds words of its own around the name. An audit
    // that wrongly succeeded would give "(no exception)", which contains none of these parts.
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
  }
}

}  // namespace
