// What a Linux DJ is told about the library the program works on: how it was decided
// (pinned, found in one Wine prefix, several prefixes, none), the places this platform
// looks at, and the French texts of a library that is not there or that the key does not
// open. Homes and Wine prefixes are built here, outside the temporary folder whose paths the
// search takes for copies.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
using tessera::rekordbox::Basis;
using tessera::rekordbox::Location;
using testing_support::ScopedEnv;
using testing_support::write_file;

// A home of its own with the data folder in it, for the life of a test.
class Home {
 public:
  Home() {
    std::string pattern = (testing_support::test_home() / "place-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    home_ = std::make_unique<ScopedEnv>("HOME", path_.c_str());
    data_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", nullptr);
    prefix_ = std::make_unique<ScopedEnv>("WINEPREFIX", nullptr);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path choice() const { return path_ / ".local/share/Tessera/rekordbox-chemin.txt"; }

 private:
  fs::path path_;
  std::unique_ptr<ScopedEnv> home_, data_, prefix_;
};

constexpr const char* kRoaming = "AppData/Roaming/Pioneer/rekordbox/master.db";

// A database file in `prefix` for the Windows user "dj", modified `age` minutes ago.
fs::path put_db(const fs::path& prefix, int age) {
  const auto db = prefix / "drive_c/users/dj" / kRoaming;
  write_file(db, "base");
  fs::last_write_time(db, fs::file_time_type::clock::now() - std::chrono::minutes(age));
  return db;
}

TEST(LibraryPlace, ThePlacesLookedAtAreThoseOfThisPlatformsSearch) {
  Home home;
  const fs::path h = home.path();
  const std::string tail = "drive_c/users/*/AppData/Roaming/Pioneer/rekordbox/master.db";
  EXPECT_EQ(tessera::rekordbox::search_places(),
            (std::vector<fs::path>{h / "Library/Pioneer/rekordbox/master.db", h / ".wine" / tail,
                                   h / ".local/share/wineprefixes/*" / tail, h / ".local/share/bottles/bottles/*" / tail,
                                   h / ".var/app/com.usebottles.bottles/data/bottles/bottles/*" / tail,
                                   h / "Games/*" / tail}));
  // A prefix named by WINEPREFIX is looked at too, after ~/.wine.
  ScopedEnv chosen("WINEPREFIX", (h / "rb").c_str());
  EXPECT_EQ(tessera::rekordbox::search_places().at(2), h / "rb" / tail);
}

TEST(LibraryPlace, EachWayOfFindingTheLibraryIsToldAsItIs) {
  Home home;
  const fs::path h = home.path();
  const std::string choice = home.choice().string();
  const fs::path first = put_db(h / ".wine", 5);
  const fs::path second = put_db(h / ".local/share/wineprefixes/rekordbox", 1);

  // Two prefixes, nothing pinned: both named, newest first, and where to choose.
  const Location several = tessera::rekordbox::locate();
  EXPECT_EQ(several, (Location{h / "Library/Pioneer/rekordbox/master.db", Basis::kSeveral, {second, first}}));
  EXPECT_EQ(tessera::rekordbox::missing_library_text(several),
            "Plusieurs bibliothèques Rekordbox ont été trouvées : " + second.string() + " ; " + first.string() +
                ". Choisis celle à utiliser dans la page Compte (base Rekordbox), ou écris le chemin complet de son "
                "master.db dans " + choice + ", puis relance l'application.");

  // One prefix: its library is used; gone since, the text says so.
  fs::remove(second);
  const Location one = tessera::rekordbox::locate();
  EXPECT_EQ(one, (Location{first, Basis::kFound, {first}}));
  EXPECT_EQ(tessera::rekordbox::missing_library_text(one),
            "La bibliothèque Rekordbox trouvée au démarrage n'est plus là : " + first.string() +
                ". Si tu l'as déplacée, choisis son nouveau master.db dans la page Compte, ou écris son chemin "
                "complet dans " + choice + ", puis relance l'application.");

  // Pinned on a disk that is not plugged in.
  write_file(home.choice(), "/media/dj/USB/rekordbox/master.db\n");
  const Location pinned = tessera::rekordbox::locate();
  EXPECT_EQ(pinned, (Location{"/media/dj/USB/rekordbox/master.db", Basis::kPinned, {}}));
  EXPECT_EQ(tessera::rekordbox::missing_library_text(pinned),
            "La bibliothèque Rekordbox choisie est introuvable : /media/dj/USB/rekordbox/master.db (chemin écrit dans " +
                choice +
                "). Branche le disque qui la porte, ou choisis un autre master.db dans la page Compte ou dans ce "
                "fichier, puis relance l'application.");

  // Nothing anywhere: the places looked at, and what to do.
  fs::remove(home.choice());
  fs::remove(first);
  const Location none = tessera::rekordbox::locate();
  EXPECT_EQ(none, (Location{h / "Library/Pioneer/rekordbox/master.db", Basis::kNone, {}}));
  EXPECT_EQ(tessera::rekordbox::missing_library_text(none),
            "Rekordbox est introuvable sur cet ordinateur (base master.db absente). Endroits regardés : " + h.string() +
                "/Library/Pioneer/rekordbox/master.db ; drive_c/users/*/AppData/Roaming/Pioneer/rekordbox/master.db "
                "dans les préfixes Wine " + h.string() + "/.wine, " + h.string() + "/.local/share/wineprefixes/*, " +
                h.string() + "/.local/share/bottles/bottles/*, " + h.string() +
                "/.var/app/com.usebottles.bottles/data/bottles/bottles/*, " + h.string() + "/Games/*" +
                ". Installe Rekordbox sous Wine et ouvre-le une fois, ou indique ta bibliothèque : choisis son "
                "master.db dans la page Compte, ou écris son chemin complet dans " + choice +
                ", puis relance l'application.");

  // The default place wins over any prefix; gone since, the same text as a library found.
  write_file(h / "Library/Pioneer/rekordbox/master.db", "base");
  put_db(h / ".wine", 0);
  const Location standard = tessera::rekordbox::locate();
  EXPECT_EQ(standard, (Location{h / "Library/Pioneer/rekordbox/master.db", Basis::kDefault, {}}));
  EXPECT_EQ(tessera::rekordbox::missing_library_text(standard).rfind(
                "La bibliothèque Rekordbox trouvée au démarrage n'est plus là : " + h.string() +
                    "/Library/Pioneer/rekordbox/master.db. ",
                0),
            0U);
}

TEST(LibraryPlace, APathNoSearchDecidedKeepsTheShortText) {
  // The library of this run is decided once from the test's own home; any other path is
  // one a caller handed, about which nothing more is known.
  EXPECT_EQ(tessera::rekordbox::missing_library_text(fs::path("/nulle/part/master.db")),
            "Rekordbox est introuvable sur cet ordinateur (base master.db absente).");
  EXPECT_EQ(tessera::rekordbox::missing_library_text(tessera::rekordbox::REKORDBOX_DB()),
            tessera::rekordbox::missing_library_text(tessera::rekordbox::LOCATION()));
}

TEST(LibraryPlace, AWrongKeyIsToldInFrenchAboutTheUsersOwnLibrary) {
  testing_support::TempDir dir;
  const fs::path data = dir / "data";
  ScopedEnv data_env("XDG_DATA_HOME", data.c_str());
  rb::LibraryBuilder b(dir / "bibliotheque");
  b.add_track({.id = "1", .title = "Un"});
  const fs::path db = b.write();
  const fs::path work = dir / "work";
  const std::string expected =
      "Base Rekordbox illisible : la clé du réglage REKORDBOX_MASTER_DB_KEY n'ouvre pas " + db.string() +
      " (ou ce fichier n'est pas une base Rekordbox). Vérifie cette clé, dans l'environnement ou dans " +
      (data / "Tessera" / ".env").string() + ", puis relance l'application.";
  ScopedEnv key("REKORDBOX_MASTER_DB_KEY", "une-autre-cle");
  try {
    tessera::rekordbox::read_library(db, work);
    ADD_FAILURE() << "read with a wrong key";
  } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
    EXPECT_EQ(std::string(e.what()), expected);
    EXPECT_EQ(std::string(e.what()).find(work.string()), std::string::npos) << e.what();
  }
}

TEST(LibraryPlace, AnyOtherDatabaseErrorNamesTheUsersFileRatherThanThePrivateCopy) {
  const fs::path db = "/home/dj/.wine/drive_c/users/dj/AppData/Roaming/Pioneer/rekordbox/master.db";
  const fs::path copy = "/tmp/tessera_rekordbox_x/snapshot/master.db";
  struct Case {
    base::sql::Error error;
    fs::path copy;
    std::string text;
  };
  const std::vector<Case> cases{
      {base::sql::Error(14, 14, "cannot open file:" + copy.string() + "?mode=rw: unable to open"), copy,
       "Base Rekordbox illisible : cannot open file:" + db.string() + "?mode=rw: unable to open"},
      // Every mention, when the copy's path is named twice.
      {base::sql::Error(11, 11, copy.string() + " : " + copy.string() + " malformed"), copy,
       "Base Rekordbox illisible : " + db.string() + " : " + db.string() + " malformed"},
      {base::sql::Error(1, 1, "no such table: djmdContent"), copy,
       "Base Rekordbox illisible : no such table: djmdContent"},
      // No copy to speak of: the text as it is.
      {base::sql::Error(1, 1, "near x: syntax error"), fs::path(), "Base Rekordbox illisible : near x: syntax error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tessera::rekordbox::unreadable_library_text(c.error, db, c.copy), c.text) << c.error.what();
  }
}

}  // namespace
