/*
 * Checks how the rekordbox database is located: first the path the user wrote in the choice file,
 * then the default place, then the hits of a system search. The fixture moves the home and data
 * folders into temporary ones and replaces the system search with a lambda that returns fixed
 * lines and counts its calls. Tests create files, links or a choice, then compare the path, the
 * basis, the hits and the message for an unusable choice. The plain tests at the end run without
 * the fixture, so they set or clean up what they change themselves.
 */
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
  // The sink is made on `out_`, and flushing after each message lets `lines()` see a line as soon
  // as it is logged.
  CapturedLines() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_, /*force_flush=*/true)) {
    base::logging::add_sink(sink_);
  }
  // The sink must leave the logger before the stream goes away, or a later message would be
  // written to a destroyed stream.
  ~CapturedLines() { base::logging::remove_sink(sink_); }
  std::vector<std::string> lines() const { return base::text::splitlines(out_.str()); }

 private:
  // Declared before `sink_`, which keeps a reference to it: members are built in this order and
  // destroyed in reverse, so the stream outlives the sink's use of it.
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
  // Held by pointer so that it can be made in the constructor's body, once TMPDIR has been
  // changed; a plain member would be built before the body runs.
  std::unique_ptr<TempDir> dir_;
};

// Every test gets a home of its own: the default database and the choice file move with it.
class Locate : public testing::Test {
 protected:
  Locate()
      : home_env_("HOME", home_.path().c_str()),
        data_env_("XDG_DATA_HOME", (home_.path() / ".local/share").c_str()) {}

  // The contents do not matter to these tests, only that a regular file exists. The time is set
  // after the write, because writing would replace it with the current time.
  fs::path make_file(const fs::path& path, fs::file_time_type when = fs::file_time_type::clock::now()) {
    write_file(path, "SQLite format 3");
    fs::last_write_time(path, when);
    return path;
  }
  // Replaces the whole choice. The path is asked for on each call, so it follows the fixture's
  // environment.
  void choose(const std::string& content) { write_file(CHEMIN_CHOISI(), content); }

  // A search that gives `lines` and counts its calls.
  SystemSearch search(std::vector<std::string> lines) {
    // The lines are held by value and returned as a copy, so one search can be run several times.
    // The lambda keeps `this` for the counter and must not outlive the fixture.
    return [this, lines = std::move(lines)] {
      ++searches_;
      return lines;
    };
  }

  // Must stay ahead of the two environment members, whose initialisers read its path. Destruction
  // runs in reverse, so the variables are restored before the folder is removed.
  TempDir home_{"tessera-home-"};
  ScopedEnv home_env_;
  ScopedEnv data_env_;
  HitRoot hits_;
  // Lets a test show that the search was not run when an earlier step had already decided.
  int searches_ = 0;
};

TEST_F(Locate, ConstantsFollowTheHome) {
  EXPECT_EQ(BASE_PAR_DEFAUT(), home_.path() / "Library/Pioneer/rekordbox/master.db");
  EXPECT_EQ(CHEMIN_CHOISI(), home_.path() / ".local/share/Tessera/rekordbox-chemin.txt");
}

TEST_F(Locate, AUsableChoiceIsTakenAsPinnedWithoutLookingAtTheFile) {
  // With a file at the default place, the results below also show that a usable choice comes
  // before it.
  make_file(BASE_PAR_DEFAUT());
  // A folder that bears the right name: it is accepted as a choice, since only the written path is
  // judged, not what lies there.
  const fs::path folder_named_db = home_.path() / "Disque/master.db";
  fs::create_directories(folder_named_db);
  struct Case {
    std::string content;
    std::string expected;
  };
  // Surrounding white space is dropped and the path is put in its plain form:
  // "/Volumes/DJ//rekordbox/./master.db/" loses the double slash, the dot and the final slash.
  // Spaces and accents inside the path are kept.
  const std::vector<Case> cases = {
      {" /Volumes/DJ Externe/rekordbox/master.db\n", "/Volumes/DJ Externe/rekordbox/master.db"},
      {"\t/Volumes/DJ//rekordbox/./master.db/\r\n", "/Volumes/DJ/rekordbox/master.db"},
      {"/Users/dj/Musique Été/master.db", "/Users/dj/Musique Été/master.db"},
      {folder_named_db.string(), folder_named_db.string()},
      // As the account page writes it: "~/" is the home folder; a Windows editor's mark
      // before the path is no part of it.
      {"~/DJ/master.db\n", (home_.path() / "DJ/master.db").string()},
      {"\xEF\xBB\xBF/Volumes/DJ/rekordbox/master.db\r\n", "/Volumes/DJ/rekordbox/master.db"},
      {"\xEF\xBB\xBF~/DJ/master.db", (home_.path() / "DJ/master.db").string()},
  };
  for (const auto& c : cases) {
    choose(c.content);
    EXPECT_EQ(trouver_base(search({})), fs::path(c.expected)) << c.content;
  }
  EXPECT_EQ(searches_, 0);
}

TEST_F(Locate, AnUnusableChoiceIsLoggedAndTheNextCandidateTaken) {
  // Keeps a Wine prefix named by the caller's environment from mapping the Windows paths below to
  // a real file, which would change the expected sentence.
  const ScopedEnv no_prefix("WINEPREFIX", nullptr);
  // The only hit, and nothing is at the default place, so passing over a bad choice must lead
  // here.
  const fs::path hit = make_file(hits_.path() / "rekordbox/master.db");
  // "Vide" is an empty folder and "DJ" holds a master.db. That difference decides whether the
  // message about a folder goes on to propose the file inside it.
  fs::create_directories(home_.path() / "Vide");
  make_file(home_.path() / "DJ/master.db");
  const std::string choice = CHEMIN_CHOISI().string();
  // The text quoted is what the user wrote, without the byte order mark and the white space around
  // it; "~/" is not expanded in it.
  const auto unused = [&choice](const std::string& text, const std::string& why) {
    return "Le fichier " + choice + " contient « " + text + " », qui n'est pas utilisé : " + why + ".";
  };
  const std::string relative =
      "ce chemin est relatif ; écris le chemin complet, qui commence par « / » (ou par « ~/ » pour ton dossier personnel)";
  const std::string windows_why =
      "c'est un chemin Windows, que Linux ne lit pas ; écris le chemin du fichier tel que Linux le voit (dans le préfixe "
      "Wine, sous drive_c)";
  struct Case {
    std::string content;
    std::optional<std::string> problem;  // the sentence told and logged; nothing: no line at all
  };
  // The file name must match exactly, so "MASTER.DB" is refused, and "~dj/" is treated as relative
  // because only "~/" stands for the home folder. A file that is empty, blank or holds just the
  // byte order mark means no choice, hence no message. Content that is not UTF-8 gets a sentence
  // that does not quote it.
  const std::vector<Case> cases = {
      {"Music/rekordbox/master.db", unused("Music/rekordbox/master.db", relative)},
      {"~dj/rekordbox/master.db", unused("~dj/rekordbox/master.db", relative)},
      {"/Volumes/DJ/rekordbox/MASTER.DB",
       unused("/Volumes/DJ/rekordbox/MASTER.DB", "le fichier nommé n'est pas master.db")},
      {"/Volumes/DJ/rekordbox/master.db.bak",
       unused("/Volumes/DJ/rekordbox/master.db.bak", "le fichier nommé n'est pas master.db")},
      {"/", unused("/", "c'est un dossier, pas le fichier master.db")},
      {"~/Vide\n", unused("~/Vide", "c'est un dossier, pas le fichier master.db")},
      {"\xEF\xBB\xBF~/DJ/", unused("~/DJ/", "c'est un dossier, pas le fichier master.db ; écris plutôt " +
                                                (home_.path() / "DJ/master.db").string())},
      {"C:\\Users\\dj\\AppData\\Roaming\\Pioneer\\rekordbox\\master.db\r\n",
       unused("C:\\Users\\dj\\AppData\\Roaming\\Pioneer\\rekordbox\\master.db", windows_why)},
      {"\\\\nas\\dj\\master.db", unused("\\\\nas\\dj\\master.db", windows_why)},
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {"\xEF\xBB\xBF", std::nullopt},
      {"\xff/master.db", "Le fichier " + choice +
                             " n'est pas utilisé : son contenu n'est pas du texte UTF-8. Écris-y le chemin complet de "
                             "master.db."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    choose(c.content);
    // Made anew for each case, so the count of lines below covers one call to `locate` only.
    CapturedLines captured;
    const Location location = locate(search({hit.string()}));
    EXPECT_EQ(location.database, hit);
    EXPECT_EQ(location.pin_problem, c.problem.value_or(""));
    const auto lines = captured.lines();
    if (c.problem) {
      // Stops the test here if no line was logged, since the next check reads `lines[0]`.
      ASSERT_EQ(lines.size(), 1u);
      // Only the end of the line is compared: level, logger name and sentence. The sentence must
      // be the one returned in `pin_problem`, so the log and the user are told the same thing.
      EXPECT_TRUE(lines[0].ends_with(" WARNING tessera.rekordbox " + *c.problem)) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // A choice file that cannot be read is told too.
  fs::remove(CHEMIN_CHOISI());
  // A folder in place of the choice file makes reading fail whatever rights the test runs with.
  fs::create_directories(CHEMIN_CHOISI());
  EXPECT_EQ(locate(search({hit.string()})).pin_problem,
            "Le fichier " + choice +
                " ne peut pas être lu : la base qu'il indique n'est pas utilisée. Vérifie qu'il s'agit d'un fichier "
                "lisible, ou choisis la base dans la page Compte.");
  fs::remove(CHEMIN_CHOISI());
}

TEST_F(Locate, AWindowsPathThatAPrefixMapsNamesTheFileToWriteAndComesFirstInTheText) {
  // With WINEPREFIX unset, the prefix is found at ".wine" in the test's home.
  const ScopedEnv no_prefix("WINEPREFIX", nullptr);
  const fs::path prefix = home_.path() / ".wine";
  fs::create_directories(prefix / "dosdevices");
  // Wine maps drive letters through links in "dosdevices". The target is relative to that folder,
  // so "c:" leads to the prefix's own "drive_c".
  fs::create_symlink("../drive_c", prefix / "dosdevices" / "c:");
  const fs::path db = make_file(prefix / "drive_c/users/dj/AppData/Roaming/Pioneer/rekordbox/master.db");
  // Written with "DJ" where the folder on disk is "dj": Windows paths ignore case, and the message
  // must give the path as spelled on disk.
  const std::string windows = "C:\\users\\DJ\\AppData\\Roaming\\Pioneer\\rekordbox\\master.db";
  choose(windows);
  const Location location = locate(search({}));
  const std::string problem = "Le fichier " + CHEMIN_CHOISI().string() + " contient « " + windows +
                              " », qui n'est pas utilisé : c'est un chemin Windows, que Linux ne lit pas ; écris le "
                              "chemin du fichier tel que Linux le voit : " + db.string() + ".";
  EXPECT_EQ(location.pin_problem, problem);
  // The mapped file is proposed in the message but not opened in the user's place: the basis stays
  // `kNone` even though the file exists.
  EXPECT_EQ(location.basis, Basis::kNone);
  // What every route then answers starts with the choice the user wrote.
  const std::string text = missing_library_text(location);
  // `rfind` with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(text.rfind(problem + " Rekordbox est introuvable sur ", 0), 0U) << text;
  // The same location without its problem gives the general text alone; the full text must be the
  // problem, a space, then that text unchanged.
  EXPECT_EQ(text, problem + " " + missing_library_text(Location{location.database, Basis::kNone, {}}));
  // A path c: maps to no file here names no file: the text says where such files lie.
  const std::string nowhere = "C:\\DJ\\master.db";
  // The drive is mapped, but "drive_c/DJ/master.db" does not exist, so no path can be proposed.
  choose(nowhere);
  EXPECT_EQ(locate(search({})).pin_problem,
            "Le fichier " + CHEMIN_CHOISI().string() + " contient « " + nowhere +
                " », qui n'est pas utilisé : c'est un chemin Windows, que Linux ne lit pas ; écris le chemin du fichier "
                "tel que Linux le voit (dans le préfixe Wine, sous drive_c).");
}

TEST_F(Locate, ALinkedMasterDbIsTheFileItNames) {
  const fs::path real = make_file(hits_.path() / "vrai/rekordbox/master.db");
  const fs::path link = home_.path() / "DJ/master.db";
  fs::create_directories(link.parent_path());
  fs::create_symlink(real, link);
  choose(link.string());
  // The database is the link's target, while the basis tells which step settled it. The last list
  // holds search hits and stays empty when no search was needed.
  EXPECT_EQ(locate(search({})), (Location{real, Basis::kPinned, {}}));
  // The default place, and a hit, that are links.
  fs::remove(CHEMIN_CHOISI());
  fs::create_directories(BASE_PAR_DEFAUT().parent_path());
  fs::create_symlink(real, BASE_PAR_DEFAUT());
  EXPECT_EQ(locate(search({})), (Location{real, Basis::kDefault, {}}));
  // The default place has to be empty again, or it would be taken before the search.
  fs::remove(BASE_PAR_DEFAUT());
  const fs::path hit_link = hits_.path() / "lien/rekordbox/master.db";
  fs::create_directories(hit_link.parent_path());
  fs::create_symlink(real, hit_link);
  // The two fields differ on purpose: the database is the resolved file, and the hit keeps the
  // path as the search gave it.
  EXPECT_EQ(locate(search({hit_link.string()})), (Location{real, Basis::kFound, {hit_link}}));
  // Found through both paths, the file is one library: the first path found stands for it.
  EXPECT_EQ(locate(search({hit_link.string(), real.string()})), (Location{real, Basis::kFound, {hit_link}}));
}

TEST_F(Locate, NoChoiceFileIsNoChoiceAndNoMessage) {
  const fs::path hit = make_file(hits_.path() / "rekordbox/master.db");
  CapturedLines captured;
  EXPECT_EQ(trouver_base(search({hit.string()})), hit);
  EXPECT_TRUE(captured.lines().empty());
}

TEST_F(Locate, AnExistingDefaultWinsOverAnyHitWithoutSearching) {
  const auto now = fs::file_time_type::clock::now();
  // A year older than the hit, so that choosing by date would pick the other file.
  make_file(BASE_PAR_DEFAUT(), now - std::chrono::hours(24 * 365));
  const fs::path newer = make_file(hits_.path() / "rekordbox/master.db", now);
  EXPECT_EQ(trouver_base(search({newer.string()})), BASE_PAR_DEFAUT());
  EXPECT_EQ(searches_, 0);
}

TEST_F(Locate, ADefaultThatIsAFolderDoesNotCount) {
  // Unlike a path the user wrote, which is accepted without looking at the disk, the default place
  // counts only when a file is there.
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
  // Two live databases give the default path, although nothing is there: the search does not pick
  // one by date or order. A line whose file is gone is not a hit, so it leaves the same answer as
  // an empty search.
  const std::vector<Case> cases = {
      {{single.string()}, single},                           // "Rekordbox": any case matches
      {{backup.string(), single.string()}, single},          // backups do not count
      {{moved.string(), external.string()}, BASE_PAR_DEFAUT()},  // the user must choose
      {{}, BASE_PAR_DEFAUT()},
      {{(hits_.path() / "gone/rekordbox/master.db").string()}, BASE_PAR_DEFAUT()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trouver_base(search(c.lines)), c.expected) << testing::PrintToString(c.lines);
    // Confirms that the default path is returned as a fallback here, and that locating the
    // database does not create it.
    EXPECT_FALSE(fs::exists(BASE_PAR_DEFAUT()));
  }
}

TEST_F(Locate, BackupsTemporaryCopiesAndOtherDatabasesAreNotHits) {
  const fs::path& root = hits_.path();
  // These files exist on disk, so it is their path that excludes them and not their absence.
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
  // This file exists too and has "rekordbox" in its path; only its place in the temporary folder
  // rules it out.
  lines.push_back(make_file(temporary.path() / "rekordbox/master.db").string());
  lines.push_back("/private/var/folders/xy/T/rekordbox/master.db");
  lines.push_back("/tmp/rekordbox/master.db");
  // With the trailing space the line names a file that does not exist, so it gives no second hit.
  lines.push_back(kept.string() + " ");  // lines are taken as they come, not trimmed
  lines.push_back(kept.string());
  EXPECT_EQ(chercher_bases(search(lines)), std::vector<fs::path>{kept});
  EXPECT_EQ(searches_, 1);
}

TEST_F(Locate, HitsComeNewestFirstAndEqualTimesKeepTheSearchOrder) {
  // One reading of the clock serves for all four files, which makes the times of `b` and `c`
  // exactly equal.
  const auto now = fs::file_time_type::clock::now();
  const auto older = now - std::chrono::hours(3);
  const fs::path a = make_file(hits_.path() / "a/rekordbox/master.db", older);
  const fs::path b = make_file(hits_.path() / "b/rekordbox/master.db", now);
  const fs::path c = make_file(hits_.path() / "c/rekordbox/master.db", now);
  const fs::path d = make_file(hits_.path() / "d/rekordbox/master.db", older);
  const auto found = chercher_bases(search({a.string(), b.string(), c.string(), d.string(), b.string()}));
  // The two recent files come first, `b` before `c` as in the search, then `a` before `d` among
  // the older ones. The second mention of `b` adds nothing.
  EXPECT_EQ(found, (std::vector<fs::path>{b, c, a, d}));  // one file is one hit
}

TEST_F(Locate, ASearchThatFailsFindsNothing) {
  // The error must not reach the caller: a search that throws counts as a search without hits, and
  // the default path is the answer that remains.
  const SystemSearch failing = []() -> std::vector<std::string> { throw std::runtime_error("mdfind absent"); };
  EXPECT_TRUE(chercher_bases(failing).empty());
  EXPECT_EQ(trouver_base(failing), BASE_PAR_DEFAUT());
}

TEST(RekordboxLocate, BackupMarkersMatchAnywhereInAnyCaseAndTemporaryFoldersBelow) {
  // Read before the loop starts to change TMPDIR, so the expected paths do not depend on the case
  // being run.
  const std::string scratch = base::fsutil::scratch_root().string();
  struct Case {
    const char* tmpdir;  // nullptr: TMPDIR unset
    std::string chemin;
    bool expected;
  };
  // An empty, relative or "/" TMPDIR is treated as unset; taking "/" literally would make every
  // path temporary. Folders match by whole names, so "/tmp/tessera-home-x/tmpfiles" is not below
  // "/tmp/tessera-home-x/tmp". Letter case and a leading "/private" make no difference on either
  // side, as the pairs under /var/folders show. A usable TMPDIR replaces /tmp instead of adding to
  // it.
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
    // Lives for one pass of the loop, so the earlier value is back before the next case sets its
    // own.
    ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(est_sauvegarde(c.chemin), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)") << " " << c.chemin;
  }
}

TEST(RekordboxLocate, TheDatabaseInUseIsDecidedOnceForTheRun) {
  // Taken before the choice is written, so the value is already settled when the file appears.
  const fs::path& first = REKORDBOX_DB();
  write_file(CHEMIN_CHOISI(), "/Volumes/Ailleurs/rekordbox/master.db");
  const fs::path& second = REKORDBOX_DB();
  // The addresses are compared, not only the paths: both calls must return the same stored object.
  EXPECT_EQ(&first, &second);
  EXPECT_NE(second, fs::path("/Volumes/Ailleurs/rekordbox/master.db"));
  // This test has no fixture and writes to the home shared by the run, so a choice left behind
  // would be read by later tests.
  fs::remove(CHEMIN_CHOISI());
}

TEST(RekordboxLocate, WithoutAWinePrefixTheSystemSearchFindsNothing) {
#ifdef __APPLE__
  GTEST_SKIP() << "Spotlight is asked on macOS";
#else
  TempDir home;
  // The home is an empty temporary folder, so a ".wine" in the real one cannot supply a hit.
  ScopedEnv home_env("HOME", home.path().c_str());
  ScopedEnv data_env("XDG_DATA_HOME", nullptr);
  ScopedEnv prefix_env("WINEPREFIX", nullptr);
  // rekordbox's macOS folder is no Wine prefix.
  write_file(home / "Library/Pioneer/rekordbox/master.db", "SQLite format 3");
  // Calls the real search, not a lambda. The database above sits at the default place, which is a
  // separate step of the lookup, so it must not show up as a hit here.
  EXPECT_TRUE(system_search().empty());
#endif
}

}  // namespace
}  // namespace tessera::rekordbox
