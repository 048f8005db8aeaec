// The start-up's clean-up of what a run killed midway left behind: scratch folders that no
// process holds any more, atomic temporaries anywhere in the data folder, and the tag
// saves' copies beside the files of the cleaner journal's newest batch; what belongs to a
// writer still running (a second instance, the energy tool) stays.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/fsutil.hpp"
#include "base/leftovers.hpp"
#include "base/paths.hpp"
#include "desktop/startup.hpp"
#include "support/leftovers_world.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fsutil = base::fsutil;
using testing_support::LeftoversWorld;
using testing_support::TempDir;
using testing_support::write_file;

TEST(StartLeftovers, TheStartRemovesWhatEndedWritersLeftAndKeepsTheRest) {
  const fs::path data = base::paths::app_support_dir();
  TempDir music;
  LeftoversWorld world;
  world.run(base::leftovers::own_mark());
  const std::string ended = world.host_part + "-31337-5";
  const std::string running = base::leftovers::own_mark();

  // A private copy of the library whose process was killed: its lock went with it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    fsutil::ScratchDir copy("tessera-verification-");
    write_file(copy.path() / "master.db", "copie privée");
    const auto written = ::write(ready[1], copy.path().c_str(), copy.path().string().size());
    ::_exit(written > 0 ? 9 : 1);
  }
  ::close(ready[1]);
  char buffer[4096] = {};
  const auto n = ::read(ready[0], buffer, sizeof buffer - 1);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_GT(n, 0);
  const fs::path dead_scratch(std::string(buffer, static_cast<std::size_t>(n)));
  ASSERT_TRUE(fs::exists(dead_scratch / "master.db"));
  const fsutil::ScratchDir living("tessera-lecture-");

  const fs::path dead_temporary = data / fsutil::temporary_name("rangement-fiabilite.json", ended, "e0123456", ".tmp");
  const fs::path living_temporary = data / fsutil::temporary_name("energie-mirabel.json", running, "e0123456", ".tmp");
  write_file(dead_temporary, "{}");
  write_file(living_temporary, "{}");

  const fs::path track = music.path() / "New - Title 098.mp3";
  write_file(track, "audio");
  const fs::path dead_copy = music.path() / fsutil::temporary_name(track.filename().string(), ended, "e012391dc29c", ".mp3");
  const fs::path living_copy = music.path() / fsutil::temporary_name(track.filename().string(), running, "0123456789ab", ".mp3");
  write_file(dead_copy, "audio");
  write_file(living_copy, "audio");
  const fs::path journal = data / "cleaner-journal.json";
  nlohmann::json entry = {{"old_path", (music.path() / "old.mp3").string()}, {"new_path", track.string()},
                          {"old_fields", nlohmann::json::object()}};
  write_file(journal, nlohmann::json::array({nlohmann::json::array({entry})}).dump());

  EXPECT_EQ(desktop::remove_leftovers(data, journal, world), 3);
  EXPECT_FALSE(fs::exists(dead_scratch));
  EXPECT_FALSE(fs::exists(dead_temporary));
  EXPECT_FALSE(fs::exists(dead_copy));
  EXPECT_TRUE(fs::is_directory(living.path()));
  EXPECT_TRUE(fs::exists(living_temporary));
  EXPECT_TRUE(fs::exists(living_copy));
  EXPECT_TRUE(fs::exists(track));
  EXPECT_TRUE(fs::exists(journal));
  // Nothing more on a second start.
  EXPECT_EQ(desktop::remove_leftovers(data, journal, world), 0);
  fs::remove(living_temporary);
  fs::remove(journal);
}

}  // namespace
