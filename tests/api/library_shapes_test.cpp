// Libraries as a DJ points at them, through the manager's routes and the stick export: a
// library on a second drive letter of a Wine prefix (pinned by its Linux path or through
// the prefix's dosdevices), absolute Windows paths no drive maps, one file stored under two
// spellings (a duplicate for the audit, one copy on the stick),
// a master.db that is a link, rekordbox's settings file in the encodings a Windows
// program writes, a library without its settings or playlist list file, and a library a
// write cannot open (a wrong key, an empty file) or may only read. Each answer is checked
// as the page reads it, and each write by the rows it leaves in master.db.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "api/manage_api.hpp"
#include "base/paths.hpp"
#include "services/manager.hpp"
#include "support/api_calls.hpp"
#include "support/library_worlds.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wine_prefix.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rekordbox/installation.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/usbexport/usb_writer.hpp"
#include "zadidevi/rekordbox/pdb.hpp"
#include "zadidevi/rekordbox/register.hpp"
#include "zadidevi/rekordbox/usb.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
using nlohmann::json;
using testing_support::OneTrackLibrary;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WinePrefix;
using testing_support::write_file;

constexpr const char* kSettingsOff = R"(<PROPERTIES><VALUE name="EnableLibrarySync" val="0"/></PROPERTIES>)";

// The routes of the manager of `db` (a path as the DJ pinned it), nothing running, room on
// the disk, its own folders in `work`; each has its own cache of answers.
class Routes {
 public:
  Routes(const fs::path& db, const fs::path& work)
      : manager_(testing_support::idle_manager(db, work / "backups", work / "catalog")), app_("test") {
    app_.mount(api::managing(manager_));
  }
  std::pair<int, json> sync() const { return testing_support::call_json(app_, "GET", "/api/manage/sync"); }
  std::pair<int, json> create(const std::string& name) const {
    return testing_support::call_json(app_, "POST", "/api/manage/tree",
                                      json{{"ops", {{{"op", "create"}, {"name", name}}}}}.dump());
  }

 private:
  std::shared_ptr<services::Manager> manager_;
  web::Application app_;
};

// The names of the live playlists of the library at `db`.
std::vector<std::string> playlist_names(const fs::path& db) {
  std::vector<std::string> names;
  for (const auto& row : rb::open_library(db).query("SELECT Name FROM djmdPlaylist WHERE rb_local_deleted = 0 ORDER BY ID")) {
    names.push_back(std::get<std::string>(row[0]));
  }
  return names;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> ids_of(const json& sample) {
  std::vector<std::string> ids;
  for (const auto& entry : sample) ids.push_back(entry["id"]);
  return ids;
}

std::vector<std::string> card_titles(const json& sync) {
  std::vector<std::string> titles;
  for (const auto& card : sync["advice"]) titles.push_back(card["title"]);
  return titles;
}

// A prefix whose d: is a Linux folder holding the library at D:\rekordbox\master.db, with
// tracks on c:, on d:, on a letter no link maps, on a network share, and d:'s track again
// in its long form. The settings are where rekordbox for Windows keeps them, sync off.
class SecondDrive : public ::testing::Test {
 protected:
  SecondDrive() : key_("REKORDBOX_MASTER_DB_KEY", rb::kTestKey), wine_(tmp_ / "wine"), music_(tmp_ / "musique") {
    fs::create_directories(music_);
    fs::create_symlink(music_, wine_.root() / "dosdevices" / "d:");
    write_file(wine_.user() / "Music" / "Un.mp3", "1");
    write_file(music_ / "Sets" / "Deux.mp3", "2");
    rb::LibraryBuilder b(music_ / "rekordbox");
    b.add_track({.id = "1", .title = "Un", .folder_path = "C:/users/dj/Music/Un.mp3"});
    b.add_track({.id = "2", .title = "Deux", .folder_path = "D:/Sets/Deux.mp3"});
    b.add_track({.id = "3", .title = "Trois", .folder_path = "E:/Sets/Trois.mp3"});
    b.add_track({.id = "4", .title = "Quatre", .folder_path = "\\\\nas\\dj\\Quatre.mp3"});
    b.add_track({.id = "5", .title = "Cinq", .folder_path = "\\\\?\\D:\\Sets\\Deux.mp3"});
    b.add_playlist({.id = "10", .name = "Set"});
    db_ = b.write();
    fs::remove(b.settings_path());
    write_file(wine_.settings(), kSettingsOff);
  }

  TempDir tmp_;
  ScopedEnv key_;
  WinePrefix wine_;
  fs::path music_, db_;
};

TEST_F(SecondDrive, ItIsAWineLibraryWhetherPinnedByItsLinuxPathOrThroughDosdevices) {
  struct Case {
    std::string name;
    fs::path pinned;
    const char* wineprefix;  // the prefix the search knows of; nullptr: none
  };
  const std::vector<Case> cases{
      {"Linux path", db_, wine_.root().c_str()},
      {"through dosdevices/d:", wine_.root() / "dosdevices" / "d:" / "rekordbox" / "master.db", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv prefix("WINEPREFIX", c.wineprefix);
    const Routes routes(c.pinned, tmp_ / ("work-" + c.name));
    const auto [status, sync] = routes.sync();
    ASSERT_EQ(status, 200) << sync.dump();
    EXPECT_EQ(sync["settings_file"]["path"], wine_.settings().string());
    EXPECT_EQ(sync["settings_file"]["read"], true);
    EXPECT_EQ(sync["cloud"]["library_sync_enabled"], false);
    // Absolute Windows paths: mapped when a drive reaches them, missing when none does,
    // relative never; the long form of d:'s track is the same file.
    EXPECT_EQ(sync["files"]["relative_paths"]["count"], 0);
    EXPECT_EQ(ids_of(sync["files"]["missing_files"]["sample"]), (std::vector<std::string>{"3", "4"}));
    EXPECT_EQ(sync["files"]["duplicate_paths"]["count"], 2);
    EXPECT_EQ(sync["files"]["duplicate_paths"]["groups"], 1);
    EXPECT_EQ(ids_of(sync["files"]["duplicate_paths"]["sample"]), std::vector<std::string>{"2"});
    for (const auto& title : card_titles(sync)) EXPECT_EQ(title.find("chemins relatifs"), std::string::npos) << title;

    // A write is allowed by the prefix's settings, and lands in this very library and its
    // playlist list file.
    const auto [written, answer] = routes.create("Nouvelle " + c.name);
    ASSERT_EQ(written, 200) << answer.dump();
    EXPECT_TRUE(has(playlist_names(db_), "Nouvelle " + c.name));
    const auto [after_status, after] = routes.sync();
    ASSERT_EQ(after_status, 200) << after.dump();
    EXPECT_EQ(after["playlists"]["count"], sync["playlists"]["count"].get<int>() + 1);
    EXPECT_EQ(after["playlists"]["db_only_count"], 0);
  }
}

TEST(TwoSpellings, OneFileStoredTwiceIsADuplicatePath) {
  TempDir tmp;
  const ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  const WinePrefix wine(tmp / "wine");
  // Two letters linked to one folder.
  fs::create_symlink(tmp / "cle", wine.root() / "dosdevices" / "d:");
  fs::create_symlink(tmp / "cle", wine.root() / "dosdevices" / "e:");
  write_file(wine.user() / "Music" / "Un.mp3", "1");
  write_file(tmp / "cle" / "Deux.mp3", "2");
  write_file(tmp / "cle" / "Trois.mp3", "3");
  rb::LibraryBuilder b(wine.library());
  b.add_track({.id = "1", .title = "Un", .folder_path = "C:/Users/dj/Music/Un.mp3"});
  b.add_track({.id = "2", .title = "Deux", .folder_path = "D:/Deux.mp3"});
  b.add_track({.id = "3", .title = "Un encore", .folder_path = WinePrefix::on_z(wine.user() / "Music" / "Un.mp3")});
  b.add_track({.id = "4", .title = "Deux encore", .folder_path = "E:/deux.mp3"});
  b.add_track({.id = "5", .title = "Trois", .folder_path = "D:/Trois.mp3"});
  b.add_playlist({.id = "10", .name = "Set"});
  const fs::path db = wine.write(b);
  const Routes routes(db, tmp / "work");
  const auto [status, sync] = routes.sync();
  ASSERT_EQ(status, 200) << sync.dump();
  EXPECT_EQ(sync["files"]["duplicate_paths"]["count"], 4);
  EXPECT_EQ(sync["files"]["duplicate_paths"]["groups"], 2);
  EXPECT_EQ(ids_of(sync["files"]["duplicate_paths"]["sample"]), (std::vector<std::string>{"1", "2"}));
  const auto titles = card_titles(sync);
  EXPECT_NE(std::find(titles.begin(), titles.end(), "2 fichiers présents deux fois dans la collection"), titles.end())
      << sync["advice"].dump();
}

TEST(TwoSpellings, TheStickExportCopiesTheFileOnceAndCountsItsRoomOnce) {
  TempDir tmp;
  const ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  const ScopedEnv off(std::string(zadidevi::rekordbox::usb::kOneLibrarySetting), "off");
  zadidevi::register_rekordbox_formats();
  const WinePrefix wine(tmp / "wine");
  const fs::path file = wine.user() / "Music" / "Un.mp3";
  write_file(file, std::string(5000, 'a'));
  // The second row of the file, imported again under its Z: spelling, with other tags.
  rb::LibraryBuilder b(wine.library());
  b.add_track({.id = "1", .title = "Un", .artist = "Ana", .folder_path = "C:/users/dj/Music/Un.mp3"});
  b.add_track({.id = "2", .title = "Un (bis)", .artist = "Bo", .folder_path = WinePrefix::on_z(file)});
  b.add_playlist({.id = "10", .name = "Set"});
  b.add_entry({.playlist_id = "10", .content_id = "1", .track_no = 1});
  b.add_entry({.playlist_id = "10", .content_id = "2", .track_no = 2});
  const fs::path db = wine.write(b);
  const fs::path stick = tmp / "stick";
  fs::create_directories(stick);
  auto world = tessera::usbexport::real_world();
  world.write_stick = [](const zadidevi::Library& lib, const fs::path& stage, zadidevi::RekordboxUsbOptions options) {
    options.waveforms = false;
    return zadidevi::write(lib, zadidevi::RekordboxUsb(stage), options);
  };
  // Room for the file once, not twice.
  world.free_space = [](const fs::path&) { return std::uintmax_t{5001}; };
  const auto summary = tessera::usbexport::exporter(db, stick, world);
  EXPECT_EQ(summary.morceaux, 2);
  std::vector<fs::path> audio;
  for (const auto& entry : fs::recursive_directory_iterator(stick / "Contents")) {
    if (entry.is_regular_file()) audio.push_back(entry.path());
  }
  ASSERT_EQ(audio.size(), 1U);
  const auto published = zadidevi::rekordbox::pdb::read_pdb(testing_support::read_file(stick / "PIONEER/rekordbox/export.pdb"));
  ASSERT_EQ(published.tracks.size(), 2U);
  for (const auto& row : published.tracks) EXPECT_EQ(stick / row.file_path.substr(1), audio[0]) << row.title;
}

TEST(LinkedMasterDb, ItsPlaylistFileAndSettingsAreThoseBesideTheFileItNames) {
  const OneTrackLibrary library("vrai");  // settings beside it, sync off
  const TempDir& tmp = library.tmp;
  const ScopedEnv data("XDG_DATA_HOME", (tmp / "data").c_str());
  const fs::path& real = library.db;
  fs::create_directories(tmp / "lien");
  fs::create_symlink(real, tmp / "lien" / "master.db");
  // Pinned by hand as the link: the library the program then works on is the file it names.
  write_file(tessera::rekordbox::CHEMIN_CHOISI(), (tmp / "lien" / "master.db").string());
  const tessera::rekordbox::Location location = tessera::rekordbox::locate();
  ASSERT_EQ(location.database, real);

  const Routes routes(location.database, tmp / "work");
  const auto [written, answer] = routes.create("Par le lien");
  ASSERT_EQ(written, 200) << answer.dump();
  EXPECT_EQ(playlist_names(real), (std::vector<std::string>{"Set", "Par le lien"}));
  EXPECT_FALSE(fs::exists(tmp / "lien" / "masterPlaylists6.xml"));
  const auto [status, sync] = routes.sync();
  ASSERT_EQ(status, 200) << sync.dump();
  EXPECT_EQ(sync["settings_file"]["path"], (tmp / "vrai" / "rekordbox3.settings").string());
  EXPECT_EQ(sync["playlists"]["count"], 2);
  EXPECT_EQ(sync["playlists"]["db_only_count"], 0);
  EXPECT_EQ(sync["playlists"]["xml_only_count"], 0);
  // The installation of the link itself is the file's too, for a caller handed the link.
  const auto place = tessera::rekordbox::installation_of(tmp / "lien" / "master.db");
  EXPECT_EQ(place.playlists, tmp / "vrai" / "masterPlaylists6.xml");
  EXPECT_EQ(place.settings, tmp / "vrai" / "rekordbox3.settings");
}

// rekordbox3.settings bytes as an editor on Windows saves `text`.
std::string encoded(const std::string& text, const std::string& encoding) {
  if (encoding == "UTF-8") return text;
  if (encoding == "UTF-8 BOM") return "\xEF\xBB\xBF" + text;
  std::string out = encoding == "UTF-16 LE" ? "\xFF\xFE" : "\xFE\xFF";
  for (const char c : text) {  // ASCII only here
    out += encoding == "UTF-16 LE" ? std::string{c, '\0'} : std::string{'\0', c};
  }
  return out;
}

TEST(SettingsEncodings, TheSyncIsReadInEveryEncodingAWindowsProgramWritesAndRefusedOnlyWhenOn) {
  const OneTrackLibrary library("bibliotheque");
  const TempDir& tmp = library.tmp;
  const rb::LibraryBuilder& b = library.builder;
  const fs::path& db = library.db;
  const fs::path settings = b.settings_path();
  int made = 0;
  for (const std::string encoding : {"UTF-8", "UTF-8 BOM", "UTF-16 LE", "UTF-16 BE"}) {
    for (const std::string value : {"0", "1"}) {
      SCOPED_TRACE(encoding + " " + value);
      write_file(settings, encoded("<?xml version=\"1.0\"?>\r\n<PROPERTIES>\r\n  <VALUE name=\"EnableLibrarySync\" val=\"" +
                                       value + "\"/>\r\n  <VALUE name=\"CloudDirectPlay\" val=\"1\"/>\r\n</PROPERTIES>\r\n",
                                   encoding));
      const Routes routes(db, tmp / ("work-" + std::to_string(made++)));
      const auto [status, sync] = routes.sync();
      ASSERT_EQ(status, 200) << sync.dump();
      EXPECT_EQ(sync["settings"]["EnableLibrarySync"], value);
      EXPECT_EQ(sync["settings"]["CloudDirectPlay"], "1");
      EXPECT_EQ(sync["cloud"]["library_sync_enabled"], value == "1");
      const std::string name = "Liste " + encoding + " " + value;
      const auto [written, answer] = routes.create(name);
      const auto names = playlist_names(db);
      if (value == "0") {
        EXPECT_EQ(written, 200) << answer.dump();
        EXPECT_TRUE(has(names, name));
      } else {
        EXPECT_EQ(written, 409);
        EXPECT_EQ(answer["error"], std::string(tessera::rbbatch::kCloudSyncRefusal) + " (réglage EnableLibrarySync de " +
                                       settings.string() + ") : éteignez-la avant tout nettoyage.");
        EXPECT_FALSE(has(names, name));
      }
    }
  }
}

TEST(AbsentFiles, NoSettingsFileSaysNoSyncAndNoPlaylistFileIsNeverAnAgreement) {
  const OneTrackLibrary library("bibliotheque");
  const TempDir& tmp = library.tmp;
  const rb::LibraryBuilder& b = library.builder;
  const fs::path& db = library.db;
  write_file(tmp / "Un.mp3", "1");

  fs::remove(b.settings_path());
  {
    const Routes routes(db, tmp / "work-settings");
    const auto [status, sync] = routes.sync();
    ASSERT_EQ(status, 200) << sync.dump();
    EXPECT_EQ(sync["settings_file"]["found"], false);
    EXPECT_EQ(sync["cloud"]["library_sync_enabled"], false);
    EXPECT_EQ(sync["cloud"]["direct_play_enabled"], false);
  }
  write_file(b.settings_path(), kSettingsOff);
  fs::remove(b.xml_path());
  const Routes routes(db, tmp / "work-xml");
  const auto [status, sync] = routes.sync();
  ASSERT_EQ(status, 200) << sync.dump();
  bool told = false;
  for (const auto& card : sync["advice"]) {
    EXPECT_NE(card["text"], "Base, XML et fichiers d'accord.");
    if (card["title"] == "masterPlaylists6.xml introuvable") {
      told = true;
      EXPECT_EQ(card["level"], "warn");
      EXPECT_EQ(card["text"], "Le fichier " + b.xml_path().string() +
                                  " est absent : les playlists de la base n'ont pas pu être comparées à celles qu'il "
                                  "liste. Rekordbox le garde à côté de master.db ; vérifie que la bibliothèque choisie "
                                  "est bien celle qu'il utilise.");
    }
  }
  EXPECT_TRUE(told) << sync["advice"].dump();
}

// The text every reader gives for a key that does not open `db`.
std::string key_text(const fs::path& db) {
  return "Base Rekordbox illisible : la clé du réglage REKORDBOX_MASTER_DB_KEY n'ouvre pas " + db.string() +
         " (ou ce fichier n'est pas une base Rekordbox). Vérifie cette clé, dans l'environnement ou dans " +
         (base::paths::app_support_dir() / ".env").string() + ", puis relance l'application.";
}

TEST(WriteErrors, AWrongKeyOrAnEmptyMasterDbIsToldOnAWriteAsOnARead) {
  const OneTrackLibrary library("bibliotheque");
  const TempDir& tmp = library.tmp;
  const fs::path& db = library.db;
  const fs::path empty = tmp / "vide" / "master.db";
  write_file(empty, "");
  write_file(tmp / "vide" / "rekordbox3.settings", kSettingsOff);
  struct Case {
    std::string name;
    fs::path db;
    const char* key;
  };
  const std::vector<Case> cases{{"wrong key", db, "une-cle-qui-n-ouvre-rien"}, {"empty master.db", empty, rb::kTestKey}};
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = testing_support::read_file(c.db);
    const ScopedEnv chosen("REKORDBOX_MASTER_DB_KEY", c.key);
    const Routes routes(c.db, tmp / ("work-" + std::to_string(made++)));
    const auto [read_status, read] = routes.sync();
    const auto [write_status, written] = routes.create("Jamais");
    EXPECT_EQ(read_status, 503);
    EXPECT_EQ(read, json({{"error", key_text(c.db)}}));
    EXPECT_EQ(write_status, 503);
    EXPECT_EQ(written, json({{"error", key_text(c.db)}}));
    EXPECT_EQ(testing_support::read_file(c.db), before);
  }
}

// Runs `body` as an unprivileged user when the tests run as root (root may write anything,
// so a read-only file would not refuse it), in-process otherwise; 77 when that user cannot
// reach `folder` (a test home inside a private one).
int as_unprivileged(const fs::path& folder, const std::function<int()>& body) {
  if (::geteuid() != 0) return body();
  const pid_t child = ::fork();
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
    if (::access(folder.c_str(), R_OK | X_OK) != 0) ::_exit(77);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(WriteErrors, AReadOnlyLibraryIsRefusedInFrenchAndLeftAsItWas) {
  const OneTrackLibrary library("bibliotheque");
  const TempDir& tmp = library.tmp;
  const fs::path& db = library.db;
  // The library as a read-only disk leaves it: nothing in its folder may change; the
  // program's own folders may.
  fs::create_directories(tmp / "work");
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
    ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
  }
  ::chmod(tmp.path().c_str(), 0777);
  ::chmod(db.c_str(), 0444);
  ::chmod(db.parent_path().c_str(), 0555);
  const std::string before = testing_support::read_file(db);
  const std::string expected = "Base Rekordbox en lecture seule : " + db.string() +
                               " ne peut pas être modifiée (droits du fichier ou de son dossier, ou disque monté en "
                               "lecture seule). Rends-la modifiable, puis réessaie. Rien n'a été modifié.";
  const int outcome = as_unprivileged(tmp.path(), [&] {
    const Routes routes(db, tmp / "work");
    const auto [status, answer] = routes.create("Jamais");
    if (status != 409) return 1;
    return answer == json({{"error", expected}}) ? 0 : 2;
  });
  ::chmod(db.parent_path().c_str(), 0755);
  if (outcome == 77) GTEST_SKIP() << "the unprivileged user cannot reach the test's folder (a home inside a private one)";
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(testing_support::read_file(db), before);
  EXPECT_EQ(playlist_names(db), std::vector<std::string>{"Set"});
}

}  // namespace
