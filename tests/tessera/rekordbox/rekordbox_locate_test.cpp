#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "base/fsutil.hpp"
#include "base/logging.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "base/text.hpp"

namespace tessera::rekordbox {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Captures the log's lines for the life of one test.
class CapturedLines {
 public:
  CapturedLines() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_, /*force_flush=*/true)) {
    base::logging::add_sink(sink_);
  }
  ~CapturedLines() { base::logging::remove_sink(sink_); }
  std::vector<std::string> lines() const { return base::text::splitlines(out_.str()); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// A folder for search hits, in the test's home: the temporary folder (TMPDIR) is itself
// dropped by the search.
class HitRoot {
 public:
  HitRoot() {
    const ScopedEnv tmpdir("TMPDIR", testing_support::test_home().c_str());  // only while it is made
    dir_ = std::make_unique<TempDir>("tessera-hits-");
  }
  const fs::path& path() const { return dir_->path(); }

 private:
  std::unique_ptr<TempDir> dir_;
};

// Every test gets a home of its own: the default database and the choice file move with it.
class Locate : public testing::Test {
 protected:
  Locate()
      : home_env_("HOME", home_.path().c_str()),
        data_env_("XDG_DATA_HOME", (home_.path() / ".local/share").c_str()) {}

  fs::path make_file(const fs::path& path, fs::file_time_type when = fs::file_time_type::clock::now()) {
    write_file(path, "SQLite format 3");
    fs::last_write_time(path, when);
    return path;
  }
  void choose(const std::string& content) { write_file(CHEMIN_CHOISI(), content); }

  // A search that gives `lines` and counts its calls.
  SystemSearch search(std::vector<std::string> lines) {
    return [this, lines = std::move(lines)] {
      ++searches_;
      return lines;
    };
  }

  TempDir home_{"tessera-home-"};
  ScopedEnv home_env_;
  ScopedEnv data_env_;
  HitRoot hits_;
  int searches_ = 0;
};

TEST_F(Locate, ConstantsFollowTheHome) {
  EXPECT_EQ(BASE_PAR_DEFAUT(), home_.path() / "Library/Pioneer/rekordbox/master.db");
  EXPECT_EQ(CHEMIN_CHOISI(), home_.path() / ".local/share/Tessera/rekordbox-chemin.txt");
}

TEST_F(Locate, AUsableChoiceIsTakenAsPinnedWithoutLookingAtTheFile) {
  make_file(BASE_PAR_DEFAUT());
  const fs::path folder_named_db = home_.path() / "Disque/master.db";
  fs::create_directories(folder_named_db);
  struct Case {
    std::string content;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {" /Volumes/DJ Externe/rekordbox/master.db\n", "/Volumes/DJ Externe/rekordbox/master.db"},
      {"\t/Volumes/DJ//rekordbox/./master.db/\r\n", "/Volumes/DJ/rekordbox/master.db"},
      {"/Users/dj/Musique Été/master.db", "/Users/dj/Musique Été/master.db"},
      {folder_named_db.string(), folder_named_db.string()},
  };
  for (const auto& c : cases) {
    choose(c.content);
    EXPECT_EQ(trouver_base(search({})), fs::path(c.expected)) << c.content;
  }
  EXPECT_EQ(searches_, 0);
}

TEST_F(Locate, AnUnusableChoiceIsLoggedAndTheNextCandidateTaken) {
  const fs::path hit = make_file(hits_.path() / "rekordbox/master.db");
  struct Case {
    std::string content;
    std::optional<std::string> logged;  // the warning's message; nothing: no line at all
  };
  const std::vector<Case> cases = {
      {"~/Library/Pioneer/rekordbox/master.db\n",
       "Chemin de base choisi ignoré (relatif : « ~ » n'est pas développé) : ~/Library/Pioneer/rekordbox/master.db"},
      {"Music/rekordbox/master.db", "Chemin de base choisi ignoré (relatif) : Music/rekordbox/master.db"},
      {"/Volumes/DJ/rekordbox/MASTER.DB",
       "Chemin de base choisi ignoré (le fichier n'est pas master.db) : /Volumes/DJ/rekordbox/MASTER.DB"},
      {"/Volumes/DJ/rekordbox/master.db.bak",
       "Chemin de base choisi ignoré (le fichier n'est pas master.db) : /Volumes/DJ/rekordbox/master.db.bak"},
      {"/", "Chemin de base choisi ignoré (le fichier n'est pas master.db) : /"},
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {"\xff/master.db", "Fichier du chemin de base choisi ignoré (pas en UTF-8) : " + CHEMIN_CHOISI().string()},
  };
  for (const auto& c : cases) {
    choose(c.content);
    CapturedLines captured;
    EXPECT_EQ(trouver_base(search({hit.string()})), hit) << c.content;
    const auto lines = captured.lines();
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u) << c.content;
      EXPECT_TRUE(lines[0].ends_with(" WARNING tessera.rekordbox " + *c.logged)) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.content;
    }
  }
}

TEST_F(Locate, NoChoiceFileIsNoChoiceAndNoMessage) {
  const fs::path hit = make_file(hits_.path() / "rekordbox/master.db");
  CapturedLines captured;
  EXPECT_EQ(trouver_base(search({hit.string()})), hit);
  EXPECT_TRUE(captured.lines().empty());
}

TEST_F(Locate, AnExistingDefaultWinsOverAnyHitWithoutSearching) {
  const auto now = fs::file_time_type::clock::now();
  make_file(BASE_PAR_DEFAUT(), now - std::chrono::hours(24 * 365));
  const fs::path newer = make_file(hits_.path() / "rekordbox/master.db", now);
  EXPECT_EQ(trouver_base(search({newer.string()})), BASE_PAR_DEFAUT());
  EXPECT_EQ(searches_, 0);
}

TEST_F(Locate, ADefaultThatIsAFolderDoesNotCount) {
  fs::create_directories(BASE_PAR_DEFAUT());
  const fs::path hit = make_file(hits_.path() / "rekordbox/master.db");
  EXPECT_EQ(trouver_base(search({hit.string()})), hit);
}

TEST_F(Locate, TheSearchDecidesOnlyWhenItFindsExactlyOneLiveDatabase) {
  const fs::path single = make_file(hits_.path() / "Music/Rekordbox Old/master.db");
  const fs::path moved = make_file(hits_.path() / "Music/rekordbox/master.db");
  const fs::path external = make_file(hits_.path() / "Volumes/DJ/rekordbox/master.db");
  const fs::path backup = make_file(hits_.path() / "Library/Application Support/Tessera/rekordbox-backups/1/master.db");
  struct Case {
    std::vector<std::string> lines;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {{single.string()}, single},                           // "Rekordbox": any case matches
      {{backup.string(), single.string()}, single},          // backups do not count
      {{moved.string(), external.string()}, BASE_PAR_DEFAUT()},  // the user must choose
      {{}, BASE_PAR_DEFAUT()},
      {{(hits_.path() / "gone/rekordbox/master.db").string()}, BASE_PAR_DEFAUT()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trouver_base(search(c.lines)), c.expected) << testing::PrintToString(c.lines);
    EXPECT_FALSE(fs::exists(BASE_PAR_DEFAUT()));
  }
}

TEST_F(Locate, BackupsTemporaryCopiesAndOtherDatabasesAreNotHits) {
  const fs::path& root = hits_.path();
  const std::vector<fs::path> dropped = {
      make_file(root / "Library/Application Support/Tessera/rekordbox-backups/2024/master.db"),
      make_file(root / "Music/rekordbox/Backup 2023/master.db"),
      make_file(root / ".Trash/rekordbox/master.db"),
      make_file(root / "Library/Application Support/Quillmarsh Sauvegardes/rekordbox/master.db"),
      make_file(root / "Music/master.db"),  // no "rekordbox" anywhere
  };
  const fs::path kept = make_file(root / "Music/rekordbox/master.db");
  std::vector<std::string> lines;
  for (const auto& p : dropped) lines.push_back(p.string());
  // A temporary copy that exists: in the temporary folder this process uses.
  const TempDir temporary("rekordbox-copie-");
  lines.push_back(make_file(temporary.path() / "rekordbox/master.db").string());
  lines.push_back("/private/var/folders/xy/T/rekordbox/master.db");
  lines.push_back("/tmp/rekordbox/master.db");
  lines.push_back(kept.string() + " ");  // lines are taken as they come, not trimmed
  lines.push_back(kept.string());
  EXPECT_EQ(chercher_bases(search(lines)), std::vector<fs::path>{kept});
  EXPECT_EQ(searches_, 1);
}

TEST_F(Locate, HitsComeNewestFirstAndEqualTimesKeepTheSearchOrder) {
  const auto now = fs::file_time_type::clock::now();
  const auto older = now - std::chrono::hours(3);
  const fs::path a = make_file(hits_.path() / "a/rekordbox/master.db", older);
  const fs::path b = make_file(hits_.path() / "b/rekordbox/master.db", now);
  const fs::path c = make_file(hits_.path() / "c/rekordbox/master.db", now);
  const fs::path d = make_file(hits_.path() / "d/rekordbox/master.db", older);
  const auto found = chercher_bases(search({a.string(), b.string(), c.string(), d.string(), b.string()}));
  EXPECT_EQ(found, (std::vector<fs::path>{b, c, b, a, d}));  // duplicates are kept
}

TEST_F(Locate, ASearchThatFailsFindsNothing) {
  const SystemSearch failing = []() -> std::vector<std::string> { throw std::runtime_error("mdfind absent"); };
  EXPECT_TRUE(chercher_bases(failing).empty());
  EXPECT_EQ(trouver_base(failing), BASE_PAR_DEFAUT());
}

TEST(RekordboxLocate, BackupMarkersMatchAnywhereInAnyCaseAndTemporaryFoldersBelow) {
  const std::string scratch = base::fsutil::scratch_root().string();
  struct Case {
    const char* tmpdir;  // nullptr: TMPDIR unset
    std::string chemin;
    bool expected;
  };
  const std::vector<Case> cases = {
      {nullptr, "/Users/dj/Library/Pioneer/rekordbox/master.db", false},
      {nullptr, "/Users/dj/Music/rekordbox_BACKUP/master.db", true},
      {nullptr, "/Users/dj/Music/Rekordbox Backups/master.db", true},
      {nullptr, "/Users/dj/Library/Application Support/Tessera/rekordbox-backups/master.db", true},
      {nullptr, "/Users/dj/Library/Application Support/Tessera2/rekordbox/master.db", false},
      {nullptr, "/Users/dj/Library/Application Support/Quillmarsh/master.db", true},
      {nullptr, "/Users/dj/Library/Application Support/QuillmarshOld/master.db", true},
      {nullptr, "/Users/dj/Library/Application Support/Mira Bel Copies/master.db", true},
      {nullptr, "/Users/dj/.Trash/rekordbox/master.db", true},
      {nullptr, "", false},
      // Without TMPDIR the system's two temporary folders, also under /private.
      {nullptr, "/private/tmp/rekordbox/master.db", true},
      {nullptr, "/tmp/master.db", true},
      {nullptr, "/TMP/master.db", true},
      {nullptr, "/private/var/folders/xy/T/master.db", true},
      {nullptr, "/var/folders/xy/T/master.db", true},
      {nullptr, "/tmpfiles/rekordbox/master.db", false},
      {nullptr, "/Users/dj/tmp/rekordbox/master.db", false},
      {nullptr, "/Users/dj/tmpfiles/rekordbox/master.db", false},
      {"", "/tmp/master.db", true},
      {"relatif/tmp", "/tmp/master.db", true},
      {"/", "/tmp/master.db", true},
      {"/", "/Users/dj/rekordbox/master.db", false},
      // TMPDIR names the one temporary folder: a checkout in /tmp is no copy.
      {"/tmp/tessera-home-x/tmp", "/tmp/tessera-home-x/tmp/copie/rekordbox/master.db", true},
      {"/tmp/tessera-home-x/tmp/", "/tmp/tessera-home-x/tmp/master.db", true},
      {"/tmp/tessera-home-x/tmp", "/tmp/tessera-home-x/tmpfiles/rekordbox/master.db", false},
      {"/tmp/tessera-home-x/tmp", "/tmp/clone/build/home/.wine/rekordbox/master.db", false},
      {"/tmp/tessera-home-x/tmp", "/tmp/master.db", false},
      {"/var/folders/xy/abc/T/", "/private/var/folders/xy/abc/T/rekordbox/master.db", true},
      {"/private/var/folders/xy/abc/T", "/var/folders/xy/abc/t/rekordbox/master.db", true},
      {"/var/folders/xy/abc/T/", "/var/folders/xy/abc/C/rekordbox/master.db", false},
      // The application's own scratch folder, whatever TMPDIR says.
      {"/tmp/tessera-home-x/tmp", scratch + "/copie-1/master.db", true},
      {nullptr, scratch + "/copie-1/master.db", true},
  };
  for (const auto& c : cases) {
    ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(est_sauvegarde(c.chemin), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)") << " " << c.chemin;
  }
}

TEST(RekordboxLocate, TheDatabaseInUseIsDecidedOnceForTheRun) {
  const fs::path& first = REKORDBOX_DB();
  write_file(CHEMIN_CHOISI(), "/Volumes/Ailleurs/rekordbox/master.db");
  const fs::path& second = REKORDBOX_DB();
  EXPECT_EQ(&first, &second);
  EXPECT_NE(second, fs::path("/Volumes/Ailleurs/rekordbox/master.db"));
  fs::remove(CHEMIN_CHOISI());
}

TEST(RekordboxLocate, WithoutAWinePrefixTheSystemSearchFindsNothing) {
#ifdef __APPLE__
  GTEST_SKIP() << "Spotlight is asked on macOS";
#else
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  ScopedEnv data_env("XDG_DATA_HOME", nullptr);
  ScopedEnv prefix_env("WINEPREFIX", nullptr);
  // rekordbox's macOS folder is no Wine prefix.
  write_file(home / "Library/Pioneer/rekordbox/master.db", "SQLite format 3");
  EXPECT_TRUE(system_search().empty());
#endif
}

}  // namespace
}  // namespace tessera::rekordbox
