/*
 * Checks the Mixxx entries behind the public open, read and write calls once
 * register_mixxx_formats has installed them. A test creates Registered first, because those calls
 * go through the hook table, and passes quiet_host to write so that the result does not hang on
 * what the machine is running. Results are then examined both through read and through plain SQL
 * and folder listings, which also show backups and leftover SQLite side files.
 */
#include "zadidevi/mixxx/register.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "zadidevi/api.hpp"
#include "zadidevi/errors.hpp"
#include "zadidevi/mixxx/edit.hpp"
#include "zadidevi/mixxx/fixture.hpp"

namespace zadidevi {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sql;
using testing_support::TempDir;
using Names = std::vector<std::string>;
using Rows = std::vector<std::vector<base::sql::Value>>;

// Reports that facts are available and that nothing runs and nothing is open, so a Mixxx running
// on the test machine cannot affect a write.
class NoProcesses : public SystemFacts {
 public:
  bool available() const override { return true; }
  std::vector<ProcessInfo> processes() const override { return {}; }
  std::vector<fs::path> open_files(long) const override { return {}; }
  std::vector<Partition> partitions() const override { return {}; }
};

// The Mixxx entries installed for one test; the table is put back after.
struct Registered {
  // Members are initialised before the constructor body runs, so this holds the table as it was
  // before the Mixxx entries go in.
  ScopedFormatHooks keep{format_hooks()};
  Registered() { register_mixxx_formats(); }
};

WriteArgs quiet_host() {
  // Static because args keeps only a pointer to it, which has to stay valid after the function
  // returns.
  static const NoProcesses none;
  WriteArgs args;
  args.facts = &none;
  return args;
}

Rows rows(const fs::path& db, const std::string& query) {
  return base::sql::Database::open(db.string(), base::sql::OpenMode::kReadOnly).query(query);
}

Names entries(const fs::path& folder) {
  Names out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order; sorting lets the tests compare whole lists and use
  // positions.
  std::sort(out.begin(), out.end());
  return out;
}

Library two_tracks() {
  Library lib("mine");
  Track a("a", "/music/a.wav");
  a.title = "A";
  a.sample_rate = 44100;
  a.cues = {Cue(CueRole::CUE, 1000.0, {}, 0, "drop")};
  lib.add_track(a);
  Track b("b", "/music/b.wav");
  b.title = "B";
  b.sample_rate = 44100;
  lib.add_track(b);
  // The playlist runs b, a, against the order in which the tracks were added, so a writer that
  // lost the playlist order would be noticed.
  lib.playlists.children.push_back(Playlist{"Set", Names{"b", "a"}});
  return lib;
}

TEST(MixxxRegister, EntriesAreInstalled) {
  Registered installed;
  const FormatHooks hooks = format_hooks();
  EXPECT_TRUE(hooks.read_mixxx);
  EXPECT_TRUE(hooks.write_mixxx);
  EXPECT_TRUE(hooks.open_mixxx);
  TempDir dir;
  mixxx_fixture::make_database(dir / "mixxxdb.sqlite");
  auto editor = open(Mixxx(dir.path()));
  EXPECT_NE(dynamic_cast<mixxx::MixxxEditor*>(editor.get()), nullptr);
}

TEST(MixxxRegister, WriteThenReadThroughTheEntryPoints) {
  Registered installed;
  TempDir dir;
  const WriteResult first = write(two_tracks(), Mixxx(dir / "lib"), {}, std::nullopt, quiet_host());
  EXPECT_EQ(first.files, std::vector<fs::path>{dir / "lib/mixxxdb.sqlite"});
  EXPECT_EQ(entries(dir / "lib"), Names{"mixxxdb.sqlite"});
  const Library back = read(Mixxx(dir / "lib"));
  ASSERT_EQ(back.tracks.size(), 2u);
  // The cue was given no colour, yet one comes back: the writer stores 0xC50A08 for it. The ids
  // are now those of the database rows, not "a" and "b".
  EXPECT_EQ(back.tracks.find("mixxx:1")->cues, (std::vector<Cue>{Cue(CueRole::CUE, 1000.0, {}, 0, "drop", 0xC50A08)}));
  EXPECT_EQ(back.playlists.children.at(0).track_ids, (Names{"mixxx:2", "mixxx:1"}));

  // Writing again merges into the existing file: tracks overwritten, the playlist replaced.
  Library again = two_tracks();
  again.tracks.find("a")->title = "A2";
  again.playlists.children[0].track_ids = Names{"a"};
  const WriteResult second = write(again, Mixxx(dir / "lib"), {}, std::nullopt, quiet_host());
  ASSERT_EQ(second.warnings.size(), 2u);
  // rfind with position 0 is a test for a prefix; the rest of the backup's name is left open.
  EXPECT_EQ(second.warnings[0].rfind("Backed up mixxxdb.sqlite to mixxxdb.sqlite.zadidevi-", 0), 0u);
  const Library merged = read(Mixxx(dir / "lib"));
  EXPECT_EQ(merged.tracks.size(), 2u);
  EXPECT_EQ(merged.tracks.find("mixxx:1")->title, "A2");
  ASSERT_EQ(merged.playlists.children.size(), 1u);
  EXPECT_EQ(merged.playlists.children[0].track_ids, Names{"mixxx:1"});
  EXPECT_EQ(rows(dir / "lib/mixxxdb.sqlite", "PRAGMA integrity_check"), (Rows{{std::string("ok")}}));
  const Names left = entries(dir / "lib");
  // The sorted list puts mixxxdb.sqlite ahead of the longer name that begins with it, so left[1]
  // is the backup.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "mixxxdb.sqlite");
  // The backup is the database as the first write left it.
  EXPECT_EQ(rows(dir / "lib" / left[1], "SELECT title FROM library ORDER BY id"),
            (Rows{{std::string("A")}, {std::string("B")}}));
}

// A child process opens the library in WAL mode, commits rows and is killed before any
// checkpoint: the rows live only in the -wal file.
void commit_in_wal_and_die(const fs::path& db_path) {
  // The pipe lets the child say when its rows are committed; killing it earlier could leave
  // nothing in the -wal file.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    {
      base::sql::Database db = base::sql::Database::open(db_path.string(), base::sql::OpenMode::kReadWrite);
      // Turning off automatic checkpoints keeps SQLite from copying the committed pages into the
      // main file.
      db.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
      mixxx_fixture::add_row(db, "/music/from-wal.wav", "From WAL");
      db.exec("INSERT INTO Playlists (name, position, hidden) VALUES ('WAL list', 9, 0)");
      const char done = 'x';
      if (::write(ready[1], &done, 1) != 1) _exit(2);
      pause();  // the connection stays open: no checkpoint on close
    }
    // _exit ends the child without running the exit handlers it inherited from the test process.
    _exit(0);
  }
  // With the parent's write end closed, the read below returns 0 if the child dies early, instead
  // of waiting forever.
  close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  close(ready[0]);
  // SIGKILL gives the child no chance to close its connection, which would checkpoint and remove
  // the -wal file.
  kill(child, SIGKILL);
  int status = 0;
  // Waiting makes sure the child is gone, and its file locks with it, before the test goes on.
  waitpid(child, &status, 0);
}

TEST(MixxxRegister, WriteKeepsWhatOnlyTheWalHeldAndLeavesACleanDatabase) {
  Registered installed;
  TempDir dir;
  const fs::path db = dir / "mixxxdb.sqlite";
  mixxx_fixture::make_database(db);
  commit_in_wal_and_die(db);
  // Confirms the starting point: without a filled -wal file the checks below would prove nothing
  // about keeping its rows.
  ASSERT_TRUE(fs::exists(dir / "mixxxdb.sqlite-wal"));
  ASSERT_GT(fs::file_size(dir / "mixxxdb.sqlite-wal"), 0u);

  write(two_tracks(), Mixxx(dir.path()), {}, std::nullopt, quiet_host());

  EXPECT_FALSE(fs::exists(dir / "mixxxdb.sqlite-wal"));
  EXPECT_FALSE(fs::exists(dir / "mixxxdb.sqlite-shm"));
  EXPECT_EQ(rows(db, "PRAGMA integrity_check"), (Rows{{std::string("ok")}}));
  // The row from the WAL keeps the lowest id, and the two new tracks are added after it.
  EXPECT_EQ(rows(db, "SELECT title FROM library ORDER BY id"),
            (Rows{{std::string("From WAL")}, {std::string("A")}, {std::string("B")}}));
  // "WAL list" stands at position 9, so the new playlist has to get a higher one to sort behind
  // it.
  EXPECT_EQ(rows(db, "SELECT name FROM Playlists ORDER BY position"), (Rows{{std::string("WAL list")}, {std::string("Set")}}));
  // The backup holds the WAL's rows as well.
  for (const auto& name : entries(dir.path())) {
    if (name.find(".zadidevi-") != std::string::npos) {
      EXPECT_EQ(rows(dir / name, "SELECT title FROM library"), (Rows{{std::string("From WAL")}}));
    }
  }
}

}  // namespace
}  // namespace zadidevi
