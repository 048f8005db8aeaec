// The Mixxx editor's check of the process list at save: through the toolkit's entry point
// with a process list of the test's own, and once against a real process table, a private one,
// so that neither a Mixxx of the machine nor another test sees the process named "mixxx" that
// the test starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/private_processes.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/api.hpp"
#include "zadidevi/mixxx/edit.hpp"
#include "zadidevi/mixxx/fixture.hpp"
#include "zadidevi/mixxx/register.hpp"
#include "zadidevi/processes.hpp"

extern char** environ;

namespace zadidevi::mixxx {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sql;
using testing_support::TempDir;
using Names = std::vector<std::string>;
using Rows = std::vector<std::vector<base::sql::Value>>;

Rows rows(const fs::path& db, const std::string& query) {
  return base::sql::Database::open(db.string(), base::sql::OpenMode::kReadOnly).query(query);
}

class Processes : public SystemFacts {
 public:
  explicit Processes(std::vector<ProcessInfo> running) : running_(std::move(running)) {}
  bool available() const override { return true; }
  std::vector<ProcessInfo> processes() const override { return running_; }
  std::vector<fs::path> open_files(long) const override { return {}; }
  std::vector<Partition> partitions() const override { return {}; }

 private:
  std::vector<ProcessInfo> running_;
};

TEST(MixxxHost, ARealProcessNamedMixxxBlocksSave) {
  if (!testing_support::has_private_processes()) {
    if (const auto refused = testing_support::rerun_with_private_processes()) GTEST_SKIP() << *refused;
    return;
  }
  TempDir dir;
  mixxx_fixture::make_database(dir / "mixxx/mixxxdb.sqlite");
  fs::create_directories(dir / "bin");
  const fs::path program = dir / "bin/mixxx";
  fs::copy_file("/bin/sleep", program);
  pid_t pid = 0;
  std::string arg0 = program.string(), arg1 = "60";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  MixxxEditor ed(dir / "mixxx", PathMap());  // the host's own process list
  ed.set_playlist({"While running"}, {});
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) seen = processes::mixxx_running();  // until /proc shows its name
  EXPECT_TRUE(seen);
  EXPECT_THROW(ed.save(false), MixxxRunning);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_FALSE(processes::mixxx_running());
  EXPECT_NO_THROW(ed.save(false));
  EXPECT_EQ(rows(dir / "mixxx/mixxxdb.sqlite", "SELECT name FROM Playlists"), (Rows{{std::string("While running")}}));
}

Library two_tracks() {
  Library lib("mine");
  for (const char* id : {"a", "b"}) {
    Track t(id, std::string("/music/") + id + ".wav");
    t.title = id;
    lib.add_track(t);
  }
  lib.playlists.children.push_back(Playlist{"Set", Names{"b", "a"}});
  return lib;
}

TEST(MixxxHost, EditorRoundTripThroughOpen) {
  ScopedFormatHooks keep{format_hooks()};
  register_mixxx_formats();
  TempDir dir;
  const Processes none({});
  WriteArgs quiet_host;
  quiet_host.facts = &none;
  write(two_tracks(), Mixxx(dir.path()), {}, std::nullopt, quiet_host);
  // The editor's save asks the process list given to open.
  const Processes running({ProcessInfo{3, std::string("mixxx")}});
  auto refused = open(Mixxx(dir / "mixxxdb.sqlite"), std::nullopt, OpenArgs{&running});
  EXPECT_TRUE(refused->set_playlist({"Refused"}, {}));
  EXPECT_THROW(refused->save(), MixxxRunning);
  refused->close();
  auto editor = open(Mixxx(dir / "mixxxdb.sqlite"), std::nullopt, OpenArgs{&none});
  std::optional<fs::path> backup;
  with_editor(*editor, [&](Editor& e) {
    EXPECT_TRUE(e.set_playlist({"Club", "Late"}, {std::string("mixxx:2")}));
    EXPECT_TRUE(e.delete_playlist({"Set"}));
    backup = e.save();
  });
  ASSERT_TRUE(backup);
  std::vector<std::string> names;
  for (const auto& p : read(Mixxx(dir.path())).playlists.children) names.push_back(p.name);
  EXPECT_EQ(names, Names{"Club / Late"});
  EXPECT_EQ(rows(*backup, "SELECT name FROM Playlists"), (Rows{{std::string("Set")}}));
}

}  // namespace
}  // namespace zadidevi::mixxx
