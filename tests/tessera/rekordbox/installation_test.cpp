// One rekordbox installation resolved from its master.db (macOS, Wine prefix, pinned
// folder), the drive letters of a Wine prefix, and the two directions of a track path:
// stored drive-letter text to the file here, and a file here to the text rekordbox stores.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wine_prefix.hpp"
#include "tessera/rekordbox/installation.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/rekordbox/syncstate.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
using tessera::rekordbox::Drive;
using tessera::rekordbox::file_key;
using tessera::rekordbox::Installation;
using tessera::rekordbox::installation_of;
using tessera::rekordbox::program_opens;
using tessera::rekordbox::stored_path;
using tessera::rekordbox::track_file;
using testing_support::TempDir;
using testing_support::WinePrefix;
using testing_support::write_file;

const fs::path kMacSettings = fs::path("Library") / "Application Support" / "Pioneer" / "rekordbox6" / "rekordbox3.settings";

TEST(Installation, EveryShapeALibraryCanBePinnedInResolvesToItsSettingsPlaces) {
  TempDir dir;
  const fs::path home = base::paths::home();
  const fs::path mac_place = home / kMacSettings;
  const WinePrefix wine(dir / "wine");
  write_file(wine.settings(), "<PROPERTIES/>");
  // A Windows roaming folder copied elsewhere and pinned, its settings beside as rekordbox keeps them.
  const fs::path copied = dir / "copie" / "Pioneer" / "rekordbox";
  write_file(dir / "copie" / "Pioneer" / "rekordbox6" / "rekordbox3.settings", "<PROPERTIES/>");
  // The same shape without a settings file: nothing found, the shape's own place is named.
  const fs::path bare = dir / "nu" / "Pioneer" / "rekordbox";
  const fs::path plain = dir / "cle" / "bibliotheque";
  // A plain folder holding the settings beside master.db.
  const fs::path beside = dir / "dj" / "bibliotheque";
  write_file(beside / "rekordbox3.settings", "<PROPERTIES/>");
  // Libraries inside a prefix but outside a Pioneer/rekordbox folder: the prefix's users'
  // roaming places (in name order), then beside master.db; a prefix without users has only
  // the folder of master.db to offer.
  const WinePrefix two(dir / "deux");
  fs::create_directories(two.root() / "drive_c" / "users" / "Public");
  write_file(two.root() / "drive_c" / "users" / "notes.txt", "pas un utilisateur");
  const fs::path roaming_dj = two.user() / "AppData" / "Roaming" / "Pioneer" / "rekordbox6" / "rekordbox3.settings";
  const fs::path roaming_public =
      two.root() / "drive_c" / "users" / "Public" / "AppData" / "Roaming" / "Pioneer" / "rekordbox6" / "rekordbox3.settings";
  write_file(roaming_public, "<PROPERTIES/>");
  const fs::path empty_prefix = dir / "vide";
  fs::create_directories(empty_prefix / "drive_c" / "DJ");

  struct Case {
    std::string name;
    fs::path folder;
    std::vector<fs::path> places;
    fs::path settings;
    fs::path prefix;
  };
  const std::vector<Case> cases{
      {"macOS", home / "Library" / "Pioneer" / "rekordbox",
       {mac_place, home / "Library" / "Pioneer" / "rekordbox" / "rekordbox3.settings"}, mac_place, {}},
      {"Wine", wine.library(), {wine.settings(), wine.library() / "rekordbox3.settings"}, wine.settings(), wine.root()},
      {"pinned Windows copy", copied,
       {dir / "copie" / "Pioneer" / "rekordbox6" / "rekordbox3.settings", mac_place, copied / "rekordbox3.settings"},
       dir / "copie" / "Pioneer" / "rekordbox6" / "rekordbox3.settings", {}},
      {"pinned, settings absent", bare,
       {dir / "nu" / "Pioneer" / "rekordbox6" / "rekordbox3.settings", mac_place, bare / "rekordbox3.settings"},
       dir / "nu" / "Pioneer" / "rekordbox6" / "rekordbox3.settings", {}},
      {"pinned plain folder", plain, {mac_place, plain / "rekordbox3.settings"}, mac_place, {}},
      {"pinned plain folder, settings beside", beside, {mac_place, beside / "rekordbox3.settings"},
       beside / "rekordbox3.settings", {}},
      {"prefix, library in drive_c/DJ", two.root() / "drive_c" / "DJ",
       {roaming_public, roaming_dj, two.root() / "drive_c" / "DJ" / "rekordbox3.settings"}, roaming_public, two.root()},
      {"prefix without users", empty_prefix / "drive_c" / "DJ", {empty_prefix / "drive_c" / "DJ" / "rekordbox3.settings"},
       empty_prefix / "drive_c" / "DJ" / "rekordbox3.settings", empty_prefix},
      {"master.db at the top of drive_c", empty_prefix / "drive_c", {empty_prefix / "drive_c" / "rekordbox3.settings"},
       empty_prefix / "drive_c" / "rekordbox3.settings", empty_prefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Installation place = installation_of(c.folder / "master.db");
    EXPECT_EQ(place.database, c.folder / "master.db");
    EXPECT_EQ(place.playlists, c.folder / "masterPlaylists6.xml");
    EXPECT_EQ(place.share, c.folder / "share");
    EXPECT_EQ(place.settings_places, c.places);
    EXPECT_EQ(place.settings, c.settings);
    EXPECT_EQ(place.wine_prefix, c.prefix);
  }
  // A relative path is taken from the current folder, and still has a place to look at.
  const Installation relative = installation_of("master.db");
  ASSERT_FALSE(relative.settings_places.empty());
  EXPECT_EQ(relative.settings_places.back(), fs::path(".") / "rekordbox3.settings");
}

TEST(Installation, APinnedLibraryTakesTheUsersMacPlaceWhenItsOwnHoldsNoSettings) {
  TempDir dir;
  const fs::path home = base::paths::home();
  write_file(home / kMacSettings, "<PROPERTIES/>");
  const fs::path bare = dir / "nu" / "Pioneer" / "rekordbox";
  EXPECT_EQ(installation_of(bare / "master.db").settings, home / kMacSettings);
  // Inside a Wine prefix the user's macOS place is never taken: the prefix's own counts.
  const WinePrefix wine(dir / "wine");
  EXPECT_EQ(installation_of(wine.db()).settings, wine.settings());
  fs::remove(home / kMacSettings);
}

// A library on another drive letter than c: (a Linux folder linked as d:), pinned by its
// Linux path or through the prefix's own link, and the other ways a path reaches a prefix.
TEST(Installation, ALibraryOnAnyDriveLetterOfAPrefixTakesThatPrefixsSettingsAndDrives) {
  TempDir dir;
  const WinePrefix wine(dir / "wine");
  write_file(wine.settings(), "<PROPERTIES/>");
  const fs::path music = dir / "musique";
  fs::create_directories(music / "rekordbox");
  fs::create_symlink(music, wine.root() / "dosdevices" / "d:");
  // A second prefix linking the same folder, searched after the first: the first wins.
  const WinePrefix other(dir / "autre");
  fs::create_symlink(music, other.root() / "dosdevices" / "e:");
  // A prefix whose only link to the library is z: ("/"), which reaches every file.
  const fs::path bare = dir / "nue";
  fs::create_directories(bare / "dosdevices");
  fs::create_symlink("/", bare / "dosdevices" / "z:");
  // A folder of the home linked into the prefix, and a master.db that is itself a link.
  fs::create_directories(wine.library());
  fs::create_symlink(wine.library(), dir / "raccourci");
  fs::create_directories(dir / "ailleurs");
  fs::create_symlink(wine.db(), dir / "ailleurs" / "master.db");
  fs::create_symlink("../musique/rekordbox/master.db", dir / "ailleurs" / "relatif.db");

  struct Case {
    std::string name;
    fs::path pinned;
    std::vector<fs::path> known;
    fs::path prefix;
    fs::path database;
  };
  const std::vector<Case> cases{
      {"Linux path, prefix known", music / "rekordbox" / "master.db", {wine.root(), other.root()}, wine.root(),
       music / "rekordbox" / "master.db"},
      {"the other prefix first", music / "rekordbox" / "master.db", {other.root(), wine.root()}, other.root(),
       music / "rekordbox" / "master.db"},
      {"through dosdevices/d:", wine.root() / "dosdevices" / "d:" / "rekordbox" / "master.db", {}, wine.root(),
       wine.root() / "dosdevices" / "d:" / "rekordbox" / "master.db"},
      {"Linux path, no prefix known", music / "rekordbox" / "master.db", {}, {}, music / "rekordbox" / "master.db"},
      {"only z: reaches it", music / "rekordbox" / "master.db", {bare}, {}, music / "rekordbox" / "master.db"},
      {"a linked folder", dir / "raccourci" / "master.db", {}, wine.root(), dir / "raccourci" / "master.db"},
      {"a linked master.db", dir / "ailleurs" / "master.db", {}, wine.root(), wine.db()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Installation place = installation_of(c.pinned, c.known);
    EXPECT_EQ(place.wine_prefix, c.prefix);
    EXPECT_EQ(place.database, c.database);
    EXPECT_EQ(place.playlists, c.database.parent_path() / "masterPlaylists6.xml");
    EXPECT_EQ(place.share, c.database.parent_path() / "share");
    if (c.prefix.empty()) {
      EXPECT_TRUE(place.drives.empty());
      continue;
    }
    EXPECT_EQ(place.drives, tessera::rekordbox::wine_drives(c.prefix));
    if (c.prefix == wine.root() && c.database.parent_path() != wine.library()) {
      EXPECT_EQ(place.settings_places, (std::vector<fs::path>{wine.settings(), c.database.parent_path() / "rekordbox3.settings"}));
      EXPECT_EQ(place.settings, wine.settings());
    }
  }
  // A relative link climbs from where its folder really is.
  EXPECT_EQ(tessera::rekordbox::linked_file(dir / "ailleurs" / "relatif.db"), music / "rekordbox" / "master.db");
  EXPECT_EQ(tessera::rekordbox::linked_file(dir / "sans-lien.db"), dir / "sans-lien.db");
  // A loop of links ends after a bounded number of hops on one of its names.
  fs::create_symlink("boucle-b", dir / "boucle-a");
  fs::create_symlink("boucle-a", dir / "boucle-b");
  const fs::path looped = tessera::rekordbox::linked_file(dir / "boucle-a");
  EXPECT_TRUE(looped.filename() == "boucle-a" || looped.filename() == "boucle-b") << looped;
}

// Users are tried in name order, and the first whose roaming folder holds the settings wins.
TEST(Installation, TheFirstPrefixUserInNameOrderHoldingSettingsWins) {
  TempDir dir;
  const WinePrefix wine(dir / "wine");
  const fs::path music = dir / "musique";
  fs::create_directories(music);
  fs::create_symlink(music, wine.root() / "dosdevices" / "d:");
  const auto roaming = [&wine](const std::string& user) {
    return wine.root() / "drive_c" / "users" / user / "AppData" / "Roaming" / "Pioneer" / "rekordbox6" / "rekordbox3.settings";
  };
  write_file(roaming("zoe"), "<PROPERTIES/>");
  write_file(roaming("anna"), "<PROPERTIES/>");
  fs::create_directories(wine.root() / "drive_c" / "users" / "bob");
  const Installation place = installation_of(music / "master.db", {wine.root()});
  EXPECT_EQ(place.settings_places,
            (std::vector<fs::path>{roaming("anna"), roaming("bob"), roaming("dj"), roaming("zoe"), music / "rekordbox3.settings"}));
  EXPECT_EQ(place.settings, roaming("anna"));
  fs::remove(roaming("anna"));
  EXPECT_EQ(installation_of(music / "master.db", {wine.root()}).settings, roaming("zoe"));
}

// A prefix's users are read up to kMaxWineUsers, in name order: the ones past it are
// never looked at.
TEST(Installation, ThePrefixsUsersAreReadUpToTheirBound) {
  ASSERT_EQ(tessera::rekordbox::kMaxWineUsers, 64U);
  for (const std::size_t users : {63U, 64U, 65U}) {
    SCOPED_TRACE(users);
    TempDir dir;
    const fs::path prefix = dir / "wine";
    for (std::size_t i = 0; i < users; ++i) {
      fs::create_directories(prefix / "drive_c" / "users" / ((i < 10 ? "u0" : "u") + std::to_string(i)));
    }
    fs::create_directories(prefix / "drive_c" / "DJ");
    const auto listed = tessera::rekordbox::wine_users(prefix);
    ASSERT_EQ(listed.size(), std::min<std::size_t>(users, 64));
    EXPECT_EQ(listed.front().filename(), "u00");
    EXPECT_EQ(listed.back().filename(), users == 63 ? "u62" : "u63");
    EXPECT_EQ(installation_of(prefix / "drive_c" / "DJ" / "master.db").settings_places.size(),
              std::min<std::size_t>(users, 64) + 1);
  }
}

// Links are followed up to kMaxLinkHops, the system's own bound: a longer chain stops on a
// link, never loops.
TEST(Installation, ALinkedMasterDbIsFollowedUpToTheBound) {
  ASSERT_EQ(tessera::rekordbox::kMaxLinkHops, 40);
  TempDir dir;
  write_file(dir / "vrai" / "master.db", "base");
  for (const int hops : {39, 40, 41}) {
    SCOPED_TRACE(hops);
    const fs::path chain = dir / ("chaine-" + std::to_string(hops));
    fs::create_directories(chain);
    fs::path target = dir / "vrai" / "master.db";
    for (int i = hops; i >= 1; --i) {
      const fs::path link = chain / ("lien-" + std::to_string(i));
      fs::create_symlink(target, link);
      target = link;
    }
    const fs::path followed = tessera::rekordbox::linked_file(target);
    if (hops <= 40) {
      EXPECT_EQ(followed, dir / "vrai" / "master.db");
    } else {
      EXPECT_EQ(followed, chain / "lien-41");
    }
  }
}

TEST(WineDrives, EveryLetterLinkOfDosdevicesAndNothingElse) {
  TempDir dir;
  const WinePrefix wine(dir / "wine");
  const fs::path devices = wine.root() / "dosdevices";
  fs::create_symlink("/media/dj/USB/", devices / "D:");
  fs::create_symlink("../../musique", devices / "e:");
  fs::create_symlink("/dev/sda1", devices / "c::");  // a raw device, no drive
  fs::create_symlink("/dev/sdb1", devices / "q::");  // the same, for a letter without a drive
  fs::create_symlink("/dev/ttyS0", devices / "com1");
  fs::create_symlink("/dev/lp0", devices / "lpt1");
  write_file(devices / "f:", "not a link");
  fs::create_symlink("/elsewhere", devices / "C:");  // two spellings of one letter: "C:" first
  fs::create_symlink("/mnt", devices / "Z:");
  fs::create_symlink("/floppy", devices / "a:");  // the first letter, either case
  fs::create_symlink("/no-letter", devices / "1:");
  fs::create_symlink("/no-letter", devices / "@:");
  fs::create_symlink("/no-letter", devices / "[:");
  EXPECT_EQ(tessera::rekordbox::wine_drives(wine.root()),
            (std::vector<Drive>{{'A', "/floppy"},
                                {'C', "/elsewhere"},
                                {'D', "/media/dj/USB"},
                                {'E', dir.path() / "musique"},
                                {'Z', "/mnt"}}));
  EXPECT_TRUE(tessera::rekordbox::wine_drives(dir / "no-prefix").empty());
}

// A prefix whose c: and z: are Wine's own and whose d: is a music drive, with files whose
// names differ in case from what a Windows library may store.
class TrackPaths : public ::testing::Test {
 protected:
  TrackPaths() : wine(dir / "wine") {
    fs::create_symlink(dir / "usb", wine.root() / "dosdevices" / "d:");
    write_file(wine.root() / "drive_c/users/dj/Music/Demo Track 1.mp3", "a");
    write_file(dir / "home/Music/Z Track.mp3", "z");
    write_file(dir / "usb/Sets/B.mp3", "b");
    write_file(dir / "usb/Twice/song.mp3", "1");
    write_file(dir / "usb/twice/song.mp3", "2");
    place = installation_of(wine.db());
  }
  TempDir dir;
  WinePrefix wine;
  Installation place;
};

TEST_F(TrackPaths, DriveLetterPathsBecomeTheFilesTheirLinksName) {
  const std::string c = (wine.root() / "drive_c").string();
  const std::string home = (dir / "home").string();
  const std::string usb = (dir / "usb").string();
  std::string backslashed_home = home;
  for (char& ch : backslashed_home) ch = ch == '/' ? '\\' : ch;
  struct Case {
    std::string stored, expected;
  };
  const std::vector<Case> cases{
      {"C:/users/dj/Music/Demo Track 1.mp3", c + "/users/dj/Music/Demo Track 1.mp3"},
      {"c:\\users\\dj\\Music\\Demo Track 1.mp3", c + "/users/dj/Music/Demo Track 1.mp3"},
      {"C:/Users/DJ/music/demo track 1.MP3", c + "/users/dj/Music/Demo Track 1.mp3"},
      {"C:/users//dj/./Music/Demo Track 1.mp3", c + "/users/dj/Music/Demo Track 1.mp3"},
      {"Z:" + home + "/Music/Z Track.mp3", home + "/Music/Z Track.mp3"},
      {"z:" + backslashed_home + "\\MUSIC\\z track.mp3", home + "/Music/Z Track.mp3"},
      {"D:/Sets/B.mp3", usb + "/Sets/B.mp3"},
      {"d:\\sets\\b.MP3", usb + "/Sets/B.mp3"},
      // Two names equal for Windows: the exact one, else the first in name order.
      {"D:/twice/song.mp3", usb + "/twice/song.mp3"},
      {"D:/TWICE/song.mp3", usb + "/Twice/song.mp3"},
      // ".." never climbs above the drive's folder.
      {"C:/users/../../../etc/passwd", c + "/etc/passwd"},
      // Missing: the letter is mapped, the names found are taken, the rest kept as stored.
      {"C:/USERS/dj/Nope/x.mp3", c + "/users/dj/Nope/x.mp3"},
      {"C:/", c},
      // Nothing maps these: they stay as stored.
      {"Q:/Music/x.mp3", "Q:/Music/x.mp3"},
      {"C:relative.mp3", "C:relative.mp3"},
      {"C:", "C:"},
      {"1:/x.mp3", "1:/x.mp3"},
      {"//server/share/x.mp3", "//server/share/x.mp3"},
      {"\\\\server\\share\\x.mp3", "\\\\server\\share\\x.mp3"},
      // The long and device forms name the drive path behind them.
      {"\\\\?\\D:\\Sets\\B.mp3", usb + "/Sets/B.mp3"},
      {"\\\\.\\d:\\sets\\b.mp3", usb + "/Sets/B.mp3"},
      {"//?/C:/users/dj/Music/Demo Track 1.mp3", c + "/users/dj/Music/Demo Track 1.mp3"},
      {"\\\\?\\Q:\\x.mp3", "\\\\?\\Q:\\x.mp3"},
      {"\\\\?\\UNC\\server\\share\\x.mp3", "\\\\?\\UNC\\server\\share\\x.mp3"},
      {"\\\\?D:\\x.mp3", "\\\\?D:\\x.mp3"},
      {"/home/dj/x.mp3", "/home/dj/x.mp3"},
      {"Music/x.mp3", "Music/x.mp3"},
      {"", ""},
  };
  for (const auto& c2 : cases) EXPECT_EQ(track_file(c2.stored, place), c2.expected) << c2.stored;
  // A library outside any prefix has no drives: its drive-letter paths stay as stored.
  EXPECT_EQ(track_file("C:/users/dj/Music/Demo Track 1.mp3", installation_of(dir / "pinned" / "master.db")),
            "C:/users/dj/Music/Demo Track 1.mp3");
}

TEST_F(TrackPaths, FilesAreStoredInTheDriveLetterFormAndComeBackUnchanged) {
  const fs::path in_c = wine.root() / "drive_c/users/dj/Music/Demo Track 1.mp3";
  const fs::path in_home = dir / "home/Music/Z Track.mp3";
  struct Case {
    fs::path file;
    std::string stored;
  };
  const std::vector<Case> cases{
      {in_c, "C:/users/dj/Music/Demo Track 1.mp3"},  // c: holds it more closely than z:
      {in_home, "Z:" + in_home.string()},
      {dir / "usb/Sets/B.mp3", "D:/Sets/B.mp3"},
      {dir / "usb/Sets/../Sets/./B.mp3", "D:/Sets/B.mp3"},
      {wine.root() / "drive_c", "C:/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stored_path(c.file, place), c.stored) << c.file;
    EXPECT_EQ(track_file(c.stored, place), fs::path(c.file).lexically_normal().string()) << c.stored;
  }
  // The drive holding the file most closely wins over an earlier letter holding it too.
  fs::create_symlink(dir.path(), wine.root() / "dosdevices" / "b:");
  const Installation with_b = installation_of(wine.db());
  EXPECT_EQ(stored_path(dir / "usb/Sets/B.mp3", with_b), "D:/Sets/B.mp3");
  EXPECT_EQ(stored_path(dir / "home/Music/Z Track.mp3", with_b), "B:/home/Music/Z Track.mp3");
  fs::remove(wine.root() / "dosdevices" / "b:");
  // Outside a prefix the path is stored as it is.
  EXPECT_EQ(stored_path(in_home, installation_of(dir / "pinned" / "master.db")), in_home.string());
  // A prefix without z: cannot name a file outside its drives: the path stays.
  fs::remove(wine.root() / "dosdevices" / "z:");
  EXPECT_EQ(stored_path(in_home, installation_of(wine.db())), in_home.string());
}

TEST(WindowsPaths, AbsoluteWindowsPathsAreTheDriveLettersAndTheDoubleBackslashForms) {
  struct Case {
    std::string stored;
    bool windows;
  };
  const std::vector<Case> cases{
      {"C:/x.mp3", true},       {"z:\\x", true},          {"D:/", true},
      {"\\\\server\\share\\x", true}, {"\\\\?\\C:\\x", true}, {"\\\\.\\C:\\x", true},
      {"C:x.mp3", false},       {"C:", false},            {"1:/x", false},
      {"\\x", false},          {"/home/dj/x.mp3", false}, {"//server/share/x", false},
      {"Music/x.mp3", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tessera::rekordbox::windows_path(c.stored), c.windows) << c.stored;
}

TEST_F(TrackPaths, OneFileStoredUnderTwoSpellingsHasOneKey) {
  // e: links the same folder as d:, the earlier letter first on a tie when storing.
  fs::create_symlink(dir / "usb", wine.root() / "dosdevices" / "e:");
  place = installation_of(wine.db());
  EXPECT_EQ(stored_path(dir / "usb/Sets/B.mp3", place), "D:/Sets/B.mp3");
  const std::string c_form = "C:/Users/DJ/Music/Demo Track 1.mp3";
  const std::string z_form = "Z:" + (wine.root() / "drive_c/users/dj/Music/Demo Track 1.mp3").string();
  for (const bool disk : {true, false}) {
    SCOPED_TRACE(disk);
    EXPECT_EQ(file_key(c_form, place, disk), file_key(z_form, place, disk));
    EXPECT_EQ(file_key("D:/Sets/B.mp3", place, disk), file_key("E:/Sets/B.mp3", place, disk));
    EXPECT_EQ(file_key("D:/Sets/B.mp3", place, disk), file_key((dir / "usb/Sets/B.mp3").string(), place, disk));
    EXPECT_NE(file_key("D:/Sets/B.mp3", place, disk), file_key(c_form, place, disk));
    // Names Windows takes for one are two files here: each keeps its own key.
    EXPECT_NE(file_key("D:/twice/song.mp3", place, disk), file_key("D:/Twice/song.mp3", place, disk));
    // Paths that name nothing here compare by their text.
    EXPECT_EQ(file_key("Q:/x.mp3", place, disk), "text:Q:/x.mp3");
    EXPECT_NE(file_key("Q:/x.mp3", place, disk), file_key("q:/x.mp3", place, disk));
    EXPECT_EQ(file_key("Music/x.mp3", place, disk), "text:Music/x.mp3");
  }
  // A file reached through a link of its own folder is the same file only on the disk.
  fs::create_symlink(dir / "usb" / "Sets", dir / "sets-lien");
  EXPECT_EQ(file_key((dir / "sets-lien/B.mp3").string(), place, true), file_key("D:/Sets/B.mp3", place, true));
  EXPECT_NE(file_key((dir / "sets-lien/B.mp3").string(), place, false), file_key("D:/Sets/B.mp3", place, false));
  // A missing file keys by its path, lexically normal; a NUL byte never reaches the disk.
  EXPECT_EQ(file_key("D:/Sets/../Sets/Gone.mp3", place, true), "path:" + (dir / "usb/Sets/Gone.mp3").string());
  const std::string with_nul("/x\0/y.mp3", 9);
  EXPECT_EQ(file_key(with_nul, place, true), "text:" + with_nul);
}

TEST_F(TrackPaths, RekordboxUnderWineOpensOnlyWhatADriveReaches) {
  const fs::path outside = dir / "home/Music/Z Track.mp3";
  const fs::path in_c = wine.root() / "drive_c/users/dj/Music/Demo Track 1.mp3";
  EXPECT_TRUE(program_opens(outside, place));  // z: reaches the whole Linux side
  EXPECT_TRUE(program_opens(dir / "usb/Sets/B.mp3", place));
  // A prefix without z: (a sandboxed one) reaches only its drives.
  fs::remove(wine.root() / "dosdevices" / "z:");
  const Installation sandboxed = installation_of(wine.db());
  EXPECT_FALSE(program_opens(outside, sandboxed));
  EXPECT_FALSE(program_opens(dir / "home", sandboxed));
  EXPECT_TRUE(program_opens(in_c, sandboxed));
  EXPECT_TRUE(program_opens(dir / "usb", sandboxed));
  EXPECT_EQ(tessera::rekordbox::unreachable_text(dir / "home", sandboxed),
            "Rekordbox sous Wine ne pourrait pas ouvrir " + (dir / "home").string() + " : aucun lecteur du préfixe Wine " +
                wine.root().string() +
                " n'y mène. Ajoute-lui un lecteur qui y mène (winecfg, onglet Lecteurs), ou range tes morceaux dans un "
                "dossier d'un de ses lecteurs, puis réessaie.");
  // A prefix without any dosdevices link opens nothing; outside a prefix everything opens.
  fs::remove_all(wine.root() / "dosdevices");
  EXPECT_FALSE(program_opens(in_c, installation_of(wine.db())));
  EXPECT_TRUE(program_opens(outside, installation_of(dir / "pinned" / "master.db", {})));
}

TEST(WineTrackPaths, TheReaderAndTheFileAuditOpenDriveLetterPathsThroughThePrefix) {
  TempDir dir;
  testing_support::ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  const WinePrefix wine(dir / "wine");
  const fs::path in_c = wine.root() / "drive_c/users/dj/Music/Un.mp3";
  const fs::path in_home = dir / "home/Music/Deux.mp3";
  write_file(in_c, "1");
  write_file(in_home, "2");
  rb::LibraryBuilder b(wine.library());
  b.add_track({.id = "1", .title = "Un", .folder_path = "C:/users/dj/music/un.mp3"});
  b.add_track({.id = "2", .title = "Deux", .folder_path = WinePrefix::on_z(in_home)});
  b.add_track({.id = "3", .title = "Trois", .folder_path = "Q:/Music/Trois.mp3"});
  b.add_track({.id = "4", .title = "Quatre", .folder_path = "C:/users/dj/Music/Absent.mp3"});
  // No letter: rekordbox cannot read it, whatever links the prefix has.
  b.add_track({.id = "5", .title = "Cinq", .folder_path = "1:/Music/Cinq.mp3"});
  const fs::path db = wine.write(b);

  const auto library = tessera::rekordbox::read_library(db, dir / "work");
  EXPECT_EQ(*library.paths.find("1"), in_c.string());
  EXPECT_EQ(*library.paths.find("2"), in_home.string());
  EXPECT_EQ(*library.paths.find("3"), "Q:/Music/Trois.mp3");
  EXPECT_EQ(*library.paths.find("4"), (wine.root() / "drive_c/users/dj/Music/Absent.mp3").string());

  auto connection = rb::open_library(db);
  const auto files = tessera::syncstate::files(connection, true, wine.share(), installation_of(db));
  // A letter no link maps is a drive that is not there (a disk unplugged): its track is
  // missing, as the absent file is, and no path is one rekordbox could not read.
  EXPECT_EQ(files.relative_paths.count, 1);
  EXPECT_EQ(files.relative_paths.sample.at(0).id, "5");
  EXPECT_EQ(files.missing_files.count, 2);
  EXPECT_EQ(files.missing_files.sample.at(0).id, "3");
  EXPECT_EQ(files.missing_files.sample.at(1).id, "4");
  // Without the disk check nothing is counted missing, and the unlinked letter is still no relative path.
  const auto unchecked = tessera::syncstate::files(connection, false, wine.share(), installation_of(db));
  EXPECT_EQ(unchecked.relative_paths.count, 1);
  EXPECT_EQ(unchecked.missing_files.count, 0);
  // The same rows read as a library outside any prefix: no drive maps its drive letters,
  // so each of them names a file that is not here, never a relative path.
  const auto outside =
      tessera::syncstate::files(connection, true, wine.share(), installation_of(dir / "pinned" / "master.db", {}));
  EXPECT_EQ(outside.relative_paths.count, 1);
  EXPECT_EQ(outside.relative_paths.sample.at(0).id, "5");
  EXPECT_EQ(outside.missing_files.count, 4);
}

}  // namespace
