// Write readiness (programs that must be closed, side files) and the opening of rekordbox
// databases.
#include "tessera/rbwrite/rbwrite.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/private_processes.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "base/paths.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
namespace rw = tessera::rbwrite;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Checks what must hold before a rekordbox database is written, then the opening of the database
// itself. A process listing, with a process number and a path on each line, goes through
// blocking_programs to become program names. check_ready weighs those names first, then the side
// files beside the database, and throws WriteRefused with a French message when either stands in
// the way. Made-up listings, fake process tables and temporary folders feed these checks, so they
// do not depend on what the machine runs. The Opening fixture builds a small library and sets its
// key in the environment before open_database is called on it.
constexpr const char* kRekordboxPath = "/Applications/rekordbox 6/rekordbox.app/Contents/MacOS/rekordbox";
constexpr const char* kClosePrograms = "Fermez Rekordbox avant de ranger dans Rekordbox.";
constexpr const char* kUncleanDb =
    "La base Rekordbox n'a pas été refermée proprement. Ouvre puis ferme Rekordbox une fois.";

TEST(BlockingPrograms, NamesTheProgramsWhoseExecutableBeginsWithAPrefix) {
  struct Case {
    std::string listing;
    std::vector<std::string> expected;
  };
  // The file name after the last slash decides, without regard to case: rekordboxAgent counts as
  // Rekordbox, and so does REKORDBOX.EXE followed by blanks and a CR. Two processes of one program
  // give one name. Names come in the order of their first line, not of their numbers: 6
  // /y/rekordbox before 5 /x/lexicon gives Rekordbox, then Lexicon.
  const std::vector<Case> cases = {
      {"", {}},
      {"  1 /sbin/launchd\n  2 /usr/libexec/logd\n", {}},
      {std::string("101 ") + kRekordboxPath + "\n102 " + kRekordboxPath + "\n", {"Rekordbox"}},
      {"7 /Applications/Lexicon.app/Contents/MacOS/Lexicon\n", {"Lexicon"}},
      {"8 /Applications/rekordbox 6/rekordbox.app/Contents/MacOS/rekordboxAgent\n", {"Rekordbox"}},
      {"9 /opt/wine/REKORDBOX.EXE  \r\n", {"Rekordbox"}},
      // A folder named after rekordbox does not make its programs block.
      {"10 /Applications/rekordbox 6/helpers/crashpad_handler\n", {}},
      // Without a slash the process number stays in front and nothing matches.
      {"11 rekordbox\n", {}},
      {"5 /x/lexicon\n6 /y/rekordbox\n7 /z/lexicon-helper\n", {"Lexicon", "Rekordbox"}},
      {"6 /y/rekordbox\n5 /x/lexicon", {"Rekordbox", "Lexicon"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rw::blocking_programs(c.listing), c.expected) << c.listing;
  }
}

TEST(SideFiles, ListsThoseThatExistInTheirFixedOrder) {
  TempDir dir;
  const fs::path db = dir / "master.db";
  write_file(db, "db");
  EXPECT_TRUE(rw::side_files(db).empty());
  // The journal is created before the wal, yet the wal is expected first. The order is -wal, -shm,
  // -journal, which is neither that of creation nor that of the alphabet.
  write_file(dir / "master.db-journal", "j");
  write_file(dir / "master.db-wal", "w");
  fs::create_symlink(dir / "absent", dir / "master.db-shm");  // dangling: does not count
  EXPECT_EQ(rw::side_files(db), (std::vector<fs::path>{dir / "master.db-wal", dir / "master.db-journal"}));
  // Only the target is written here. The same -shm link now resolves, so it takes its place in the
  // middle of the list.
  write_file(dir / "absent", "now the link resolves");
  EXPECT_EQ(rw::side_files(db),
            (std::vector<fs::path>{dir / "master.db-wal", dir / "master.db-shm", dir / "master.db-journal"}));
}

TEST(CheckReady, RefusesWhileAProgramRunsOrASideFileRemains) {
  struct Case {
    std::string name;
    std::optional<std::string> processes;  // nullopt: the lister is asked
    std::string listed;                     // what the lister gives
    std::vector<std::string> side;          // side file endings to create
    std::optional<std::string> refusal;     // nullopt: ready
    int lister_calls;
  };
  // An empty string is a listing that names no program, not a missing one: the lister stays
  // unasked, hence 0 calls, and the side files are still checked. Only nullopt costs a call. With
  // both rekordbox running and a -wal present, the message is the one about closing programs.
  const std::vector<Case> cases = {
      {"nothing runs, clean", "", "", {}, std::nullopt, 0},
      {"empty listing still checks side files", "", "", {"-wal"}, kUncleanDb, 0},
      {"shm alone", "", "", {"-shm"}, kUncleanDb, 0},
      {"journal alone", "", "", {"-journal"}, kUncleanDb, 0},
      {"rekordbox from the lister", std::nullopt, std::string("4 ") + kRekordboxPath, {}, kClosePrograms, 1},
      {"programs win over side files", std::string("4 ") + kRekordboxPath, "", {"-wal"}, kClosePrograms, 0},
      {"both, in listing order", "1 /a/Lexicon\n2 /b/rekordbox\n", "", {},
       "Fermez Lexicon et Rekordbox avant de ranger dans Rekordbox.", 0},
      {"lister clean", std::nullopt, "1 /bin/bash\n", {}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path db = dir / "master.db";
    write_file(db, "db");
    for (const auto& ending : c.side) write_file(dir / ("master.db" + ending), "x");
    int calls = 0;
    const rw::ProcessLister lister = [&] {
      ++calls;
      return c.listed;
    };
    // Stays nullopt when check_ready returns normally. Only WriteRefused is caught below, so an
    // exception of another type fails the test instead of passing for a refusal.
    std::optional<std::string> refusal;
    try {
      rw::check_ready(db, c.processes, lister);
    } catch (const rw::WriteRefused& e) {
      refusal = e.what();
    }
    EXPECT_EQ(refusal, c.refusal) << c.name;
    EXPECT_EQ(calls, c.lister_calls) << c.name;
  }
}

TEST(CheckReady, AListerThatFailsIsNotARefusal) {
  TempDir dir;
  write_file(dir / "master.db", "db");
  const rw::ProcessLister broken = []() -> std::string { throw std::runtime_error("ps introuvable"); };
  // EXPECT_THROW also accepts types derived from runtime_error, so the inner catch takes a
  // WriteRefused out first and turns it into a failure.
  EXPECT_THROW(
      {
        try {
          rw::check_ready(dir / "master.db", std::nullopt, broken);
        } catch (const rw::WriteRefused&) {
          FAIL() << "a failing listing must not read as a refusal";
        }
      },
      std::runtime_error);
}

TEST(RunningProcesses, ListsEachProcessAndAProgramRunningUnderAnotherExecutable) {
  // A process table of our own: renaming this test's process to "rekordbox.exe" would make
  // the write checks of every test running beside it refuse.
  testing_support::TempDir proc;
  const auto process = [&](const std::string& pid, const std::string& exe, const std::string& comm) {
    fs::create_directories(proc.path() / pid);
    // The target of the link need not exist on the machine: the listing is expected to give the
    // text of the link, not to follow it.
    if (!exe.empty()) fs::create_symlink(exe, proc.path() / pid / "exe");
    if (!comm.empty()) testing_support::write_file(proc.path() / pid / "comm", comm + "\n");
  };
  process("4242", "/usr/bin/wine64-preloader", "rekordbox.exe");  // rekordbox under Wine
  process("77", "/usr/bin/bash", "bash");
  process("78", "/opt/Lexicon/lexicon", "lexicon");
  process("90", "", "kworker/0:1");  // no executable to read: its name alone
  // The entry has no number for a name, so it must be left out of the listing. If it were read,
  // its comm would add a line and the comparison below would fail.
  fs::create_directories(proc.path() / "self");
  testing_support::write_file(proc.path() / "self" / "comm", "rekordbox\n");

  const std::string listing = rw::running_processes_in(proc.path());
  // A folder is read in no promised order, so both sides are sorted line by line before they are
  // compared.
  const auto lines = [](std::string text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Process 4242 gives two lines because its comm differs from the file name of its executable.
  // The second has a slash put before the name, without which blocking_programs would not match
  // it. For process 77 both names are bash, so one line is enough.
  EXPECT_EQ(lines(listing), lines("4242 /usr/bin/wine64-preloader\n4242 /rekordbox.exe\n77 /usr/bin/bash\n"
                                  "78 /opt/Lexicon/lexicon\n90 /kworker/0:1\n"));
  auto names = rw::blocking_programs(listing);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Lexicon", "Rekordbox"}));
}

TEST(HeldOpen, JudgesFromTheTableItIsGiven) {
  // A process table of our own: process 4242 holds "tenu" open; the "self" entry, no
  // process of its own, holds "autre".
  TempDir dir;
  write_file(dir / "tenu", "x");
  write_file(dir / "autre", "y");
  const fs::path table = dir / "proc";
  fs::create_directories(table / "4242" / "fd");
  // The link holds the resolved path, so the comparison still works when the temporary folder is
  // itself reached through a link.
  fs::create_symlink(fs::canonical(dir / "tenu"), table / "4242" / "fd" / "3");  // as the system links
  fs::create_directories(table / "self" / "fd");
  fs::create_symlink(fs::canonical(dir / "autre"), table / "self" / "fd" / "3");
  EXPECT_TRUE(rw::held_open_in({dir / "tenu"}, table));
  // One held file in the list is enough. The absent path before it is no error, and the "." inside
  // the second path must not hide the match.
  EXPECT_TRUE(rw::held_open_in({dir / "absent", dir.path() / "." / "tenu"}, table));
  EXPECT_FALSE(rw::held_open_in({dir / "autre"}, table));
  EXPECT_FALSE(rw::held_open_in({}, table));
}

TEST(RunningProcesses, TheRealListingHoldsThisProcess) {
  // The real process table, a private one: the machine's own processes are none of its business.
  if (!testing_support::has_private_processes()) {
    // A value is the reason why the rerun was not possible and becomes the skip message. Without
    // one, this process returns before the check below.
    if (const auto refused = testing_support::rerun_with_private_processes()) GTEST_SKIP() << *refused;
    return;
  }
  EXPECT_NE(rw::running_processes().find(std::to_string(::getpid()) + " " +
                                         fs::read_symlink("/proc/self/exe").string() + "\n"),
            std::string::npos);
}

TEST(BackupArea, TheBackupFolderAndItsSiblingsFollowTheApplicationFolder) {
  const fs::path app = base::paths::app_support_dir();
  EXPECT_EQ(rw::BACKUP_DIR(), app / "rekordbox-backups");
  EXPECT_EQ(rw::journal_dir(rw::BACKUP_DIR()), app / "rekordbox-backups-journaux");
  EXPECT_EQ(rw::restorations_file(rw::BACKUP_DIR()), app / "rekordbox-backups-restaurations.json");
  EXPECT_EQ(rw::incidents_file(rw::BACKUP_DIR()), app / "rekordbox-backups-incidents.jsonl");
  // The trailing slash has to go before the ending is added; otherwise the result would be
  // /x/sauvegardes/-journaux, a path inside the backup folder instead of beside it.
  EXPECT_EQ(rw::journal_dir("/x/sauvegardes/"), fs::path("/x/sauvegardes-journaux"));
  TempDir other;
  // BACKUP_DIR has already been called with the former environment. Its answer must change now, so
  // the path cannot be computed once and kept.
  ScopedEnv home("XDG_DATA_HOME", other.path().c_str());
  EXPECT_EQ(rw::BACKUP_DIR(), base::paths::app_support_dir() / "rekordbox-backups");
  EXPECT_NE(rw::BACKUP_DIR(), app / "rekordbox-backups");
}

// One small library per test: opening costs a key derivation.
class Opening : public ::testing::Test {
 protected:
  // Members are constructed before SetUp runs, so the folder and the key variable are in place
  // when the library is written.
  void SetUp() override {
    rb::LibraryBuilder builder(dir_.path() / "rekordbox");
    rb::TrackRow t;
    t.id = "1";
    t.title = "Premier";
    builder.add_track(t);
    db_ = builder.write();
  }
  TempDir dir_;
  fs::path db_;
  ScopedEnv key_{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
};

TEST_F(Opening, PlainModeWritesThroughARelativePath) {
  const fs::path old_cwd = fs::current_path();
  // The working directory belongs to the whole process. It is moved so that a bare file name
  // reaches the database, and put back before the result is checked.
  fs::current_path(db_.parent_path());
  {
    auto connection = rw::open_database("master.db");
    EXPECT_FALSE(connection.in_transaction());  // autocommit
    // Outside a transaction the update is stored at once, so no commit is needed before the
    // connection closes at the end of the block.
    connection.run("UPDATE djmdContent SET Title = ? WHERE ID = ?", {std::string("Renommé"), std::string("1")});
  }
  fs::current_path(old_cwd);
  auto check = rb::open_library(db_);
  EXPECT_EQ(check.scalar("SELECT Title FROM djmdContent WHERE ID = '1'"), base::sql::Value(std::string("Renommé")));
}

TEST_F(Opening, ImmutableModeReadsThroughALinkAndNeverWrites) {
  const fs::path link = dir_ / "lien.db";
  fs::create_symlink(db_, link);
  const std::string before = testing_support::read_file(db_);
  {
    auto connection = rw::open_database(link, rw::OpenAs::kImmutable);
    EXPECT_EQ(connection.scalar("SELECT Title FROM djmdContent WHERE ID = '1'"),
              base::sql::Value(std::string("Premier")));
    EXPECT_THROW(connection.run("UPDATE djmdContent SET Title = 'x'"), base::sql::Error);
  }
  // Compared after the connection has closed, so a write made during closing would show as well.
  EXPECT_EQ(testing_support::read_file(db_), before);
  EXPECT_TRUE(rw::side_files(db_).empty());
}

TEST_F(Opening, AMissingFileFailsInBothModesAndIsNeverCreated) {
  const fs::path absent = dir_ / "absent.db";
  EXPECT_THROW(rw::open_database(absent, rw::OpenAs::kImmutable), base::sql::Error);
  // SQLite's default way of opening creates a missing file, so the plain mode has to ask for
  // writing without asking for creation.
  EXPECT_THROW(rw::open_database(absent), base::sql::Error);
  EXPECT_FALSE(fs::exists(absent));
}

TEST_F(Opening, AWrongOrMissingKeyFailsAtTheOpening) {
  {
    // The error must come from open_database itself and not from the caller's first query.
    ScopedEnv wrong("REKORDBOX_MASTER_DB_KEY", "pas-la-bonne-cle");
    EXPECT_THROW(rw::open_database(db_), base::sql::Error);
  }
  // A null value stands for no variable at all. That case has an exception type of its own, so a
  // caller can tell a missing key from one that does not fit.
  ScopedEnv none("REKORDBOX_MASTER_DB_KEY", nullptr);
  EXPECT_THROW(rw::open_database(db_), tessera::rekordbox::RekordboxUnavailable);
}

}  // namespace
