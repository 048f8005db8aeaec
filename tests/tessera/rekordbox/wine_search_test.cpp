// rekordbox under Wine on Linux: the system search looks for its database in the user's
// Wine prefixes, at a fixed depth, and the backup filter still applies to what it finds.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::write_file;

// A home folder of its own in the test's home, outside the temporary folder (TMPDIR) whose
// paths the backup filter takes for temporary copies.
class Home {
 public:
  Home() {
    std::string pattern = (testing_support::test_home() / "wine-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

constexpr const char* kRoaming = "AppData/Roaming/Pioneer/rekordbox/master.db";

// A database in `prefix` for Windows user `user`, modified `age` minutes ago.
fs::path put_db(const fs::path& prefix, const std::string& user, int age) {
  const auto db = prefix / "drive_c/users" / user / kRoaming;
  write_file(db, "base");
  fs::last_write_time(db, fs::file_time_type::clock::now() - std::chrono::minutes(age));
  return db;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(WineSearch, FindsTheDatabaseInEveryKindOfPrefixAndNothingElse) {
  Home home;
  const auto h = home.path();
  const auto elsewhere = h / "ailleurs/prefixe";
  ScopedEnv home_env("HOME", h.c_str());
  ScopedEnv data_env("XDG_DATA_HOME", nullptr);
  ScopedEnv prefix_env("WINEPREFIX", elsewhere.c_str());

  const std::vector<fs::path> expected{
      put_db(h / ".wine", "dj", 5),
      put_db(elsewhere, "steamuser", 4),
      put_db(h / ".local/share/wineprefixes/rekordbox6", "dj", 3),
      put_db(h / ".local/share/wineprefixes/rekordbox-backup", "dj", 1),
      put_db(h / ".local/share/bottles/bottles/Rekordbox", "dj", 2),
      put_db(h / ".var/app/com.usebottles.bottles/data/bottles/bottles/RB", "dj", 6),
      put_db(h / "Games/rekordbox", "lutris", 7),
  };
  // Not where rekordbox keeps it, not a file, or deeper than a prefix.
  fs::create_directories(h / ".wine/drive_c/users/Public/AppData/Roaming/Pioneer/rekordbox");
  fs::create_directories(h / ".local/share/wineprefixes/vide/drive_c/users/dj" / kRoaming);
  write_file(h / ".local/share/wineprefixes/a/b/drive_c/users/dj" / kRoaming, "trop profond");
  write_file(h / ".wine/drive_c/users/dj/AppData/Roaming/Pioneer/rekordbox/backup/master.db", "ailleurs");
  write_file(h / ".wine/drive_c/users/dj/AppData/Local/Pioneer/rekordbox/master.db", "ailleurs");

  std::vector<std::string> expected_lines;
  for (const auto& db : expected) expected_lines.push_back(db.string());
  EXPECT_EQ(sorted(tessera::rekordbox::system_search()), sorted(expected_lines));

  // The backup prefix is filtered out; the rest come newest first.
  const auto found = tessera::rekordbox::chercher_bases(tessera::rekordbox::system_search);
  EXPECT_EQ(found, (std::vector<fs::path>{expected[4], expected[2], expected[1], expected[0], expected[5], expected[6]}));
}

TEST(WineSearch, TheOneDatabaseFoundIsTheOneUsedWithoutTheMacFolder) {
  Home home;
  ScopedEnv home_env("HOME", home.path().c_str());
  ScopedEnv data_env("XDG_DATA_HOME", (home.path() / "donnees").c_str());
  ScopedEnv prefix_env("WINEPREFIX", nullptr);
  const auto db = put_db(home.path() / "donnees/wineprefixes/rekordbox", "dj", 1);
  EXPECT_EQ(tessera::rekordbox::trouver_base(tessera::rekordbox::system_search), db);
  // A second live database leaves the choice to the user: the default stays.
  put_db(home.path() / ".wine", "dj", 2);
  EXPECT_EQ(tessera::rekordbox::trouver_base(tessera::rekordbox::system_search),
            tessera::rekordbox::BASE_PAR_DEFAUT());
}

TEST(WineSearch, EachPlaceGivesABoundedNumberOfPrefixesInNameOrder) {
  Home home;
  ScopedEnv home_env("HOME", home.path().c_str());
  ScopedEnv data_env("XDG_DATA_HOME", nullptr);
  ScopedEnv prefix_env("WINEPREFIX", "relatif/ignore");
  const auto place = home.path() / ".local/share/wineprefixes";
  for (std::size_t i = 0; i <= base::paths::kMaxPrefixesPerPlace; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%04zu", i);
    fs::create_directories(place / name);
  }
  write_file(place / "un-fichier", "pas un prefixe");
  const auto prefixes = base::paths::wine_prefixes();
  ASSERT_EQ(prefixes.size(), base::paths::kMaxPrefixesPerPlace);
  EXPECT_EQ(prefixes.front(), place / "p0000");
  EXPECT_EQ(prefixes.back(), place / "p0255");
}

}  // namespace
