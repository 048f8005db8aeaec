// Toolkit writes and reads killed midway: the temporary folder a Mixxx write builds beside
// the database and the private copy of master.db a read makes in the data folder are
// removed by the next run once the process that made them has ended; those of a process
// still running stay.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "base/leftovers.hpp"
#include "support/leftovers_world.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/api.hpp"
#include "zadidevi/formats.hpp"
#include "zadidevi/rekordbox/db.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
using testing_support::LeftoversWorld;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Runs `work` in a child that dies inside it (status 9); returns the child's number.
pid_t killed_child(const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      work();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
  return child;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A Mixxx writer that writes half a database into the folder it is given; it dies there
// when `die` is set.
zadidevi::FormatHooks mixxx_writer(bool die) {
  zadidevi::FormatHooks hooks;
  hooks.write_mixxx = [die](const zadidevi::Library&, const fs::path& folder, const zadidevi::MixxxWriteOptions&,
                            const zadidevi::Resolver&, const zadidevi::Progress&) {
    write_file(folder / "mixxxdb.sqlite", die ? "la moitié d'une base" : "une base entière");
    if (die) ::_exit(9);
    return zadidevi::MixxxWriteResult{};
  };
  return hooks;
}

TEST(ToolkitKill, AMixxxWriteKilledInItsTemporaryFolderLeavesItToTheNextWrite) {
  TempDir dir;
  const fs::path mixxx = dir.path() / "mixxx";
  const pid_t child = killed_child([&] {
    zadidevi::ScopedFormatHooks hooks(mixxx_writer(true));
    zadidevi::write(zadidevi::Library("x"), zadidevi::Mixxx(mixxx / "mixxxdb.sqlite"));
  });
  std::vector<std::string> left = names_in(mixxx);
  ASSERT_EQ(left.size(), 1u) << testing::PrintToString(left);
  const std::string prefix = ".zadidevi-tmp-";
  ASSERT_TRUE(left[0].starts_with(prefix)) << left[0];
  const std::string rest = left[0].substr(prefix.size());
  const auto writer = base::leftovers::parse_mark(rest.substr(0, rest.rfind('.')));
  ASSERT_TRUE(writer) << left[0];
  EXPECT_EQ(writer->pid, child);
  EXPECT_EQ(rest.size() - rest.rfind('.') - 1, 12u);

  // The folder of a writer that still runs, and one of another machine, stay; the dead
  // writer's goes before the next write, which leaves no folder of its own.
  LeftoversWorld world;
  world.run(base::leftovers::own_mark());
  const std::string running = prefix + world.host_part + "-5151-55.0123456789ab";
  const std::string elsewhere = prefix + (world.host_part == "ffffffff" ? "eeeeeeee" : "ffffffff") + "-5252-5.0123456789ab";
  world.running[5151] = 55;
  fs::create_directories(mixxx / running);
  fs::create_directories(mixxx / elsewhere);
  // Names that are not of the form, though a dead writer's mark is in some: an older
  // writer's folder, eleven digits, capitals, a file.
  const std::string dead_mark = world.host_part + "-31337-5";
  const std::vector<std::string> foreign = {prefix + "0123456789ab", prefix + dead_mark + ".0123456789a",
                                            prefix + dead_mark + ".0123456789AB"};
  for (const auto& name : foreign) fs::create_directories(mixxx / name);
  write_file(mixxx / (prefix + dead_mark + ".0123456789ab"), "a file, not a folder");
  zadidevi::ScopedFormatHooks hooks(mixxx_writer(false));
  zadidevi::WriteArgs args;
  args.leftovers = &world;
  world.running[child] = writer->start;
  zadidevi::write(zadidevi::Library("x"), zadidevi::Mixxx(mixxx / "mixxxdb.sqlite"), {}, std::nullopt, args);
  EXPECT_EQ(names_in(mixxx).size(), 8u) << "a writer still running keeps its folder";
  fs::remove(mixxx / "mixxxdb.sqlite");
  world.running.erase(child);
  zadidevi::write(zadidevi::Library("x"), zadidevi::Mixxx(mixxx / "mixxxdb.sqlite"), {}, std::nullopt, args);
  std::vector<std::string> expected{elsewhere, running, "mixxxdb.sqlite", prefix + dead_mark + ".0123456789ab"};
  expected.insert(expected.end(), foreign.begin(), foreign.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(mixxx), expected);
  EXPECT_EQ(testing_support::read_file(mixxx / "mixxxdb.sqlite"), "une base entière");
}

TEST(ToolkitKill, AReadKilledWithItsPrivateCopyMadeLeavesItToTheNextRead) {
  TempDir dir;
  ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  const auto lib = rb::generate_library(dir / "rekordbox", {});
  const fs::path scratch = base::fsutil::scratch_root();
  const auto before = names_in(scratch);
  const pid_t child = killed_child([&] {
    zadidevi::rekordbox::db::PrivateCopy copy(lib.db);
    ::_exit(9);
  });
  (void)child;
  std::vector<std::string> dead;
  for (const auto& name : names_in(scratch))
    if (name.starts_with("zadidevi-masterdb-") && std::find(before.begin(), before.end(), name) == before.end())
      dead.push_back(name);
  ASSERT_EQ(dead.size(), 1u) << "the killed read's copy of master.db";
  EXPECT_TRUE(fs::is_regular_file(scratch / dead[0] / "master.db"));

  // A copy this process holds stays; the next read removes the dead one.
  base::fsutil::ScratchDir living("zadidevi-masterdb-");
  {
    zadidevi::rekordbox::db::PrivateCopy next(lib.db);
    EXPECT_FALSE(fs::exists(scratch / dead[0]));
    EXPECT_TRUE(fs::is_directory(living.path()));
    EXPECT_TRUE(fs::is_regular_file(next.db().path()));
  }
  EXPECT_TRUE(fs::is_directory(living.path()));
}

}  // namespace
