// Every test process runs with HOME, the XDG folders and TMPDIR inside a temporary folder,
// so that nothing a test does can touch the real user's files, and the folders tests make
// lie in a temporary folder of their own, wherever the checkout and the system's
// temporary folder are: what a test puts in the home is no temporary copy.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "temp_dir.hpp"

namespace testing_support {
namespace {
std::filesystem::path g_home;
}
const std::filesystem::path& test_home() { return g_home; }
}  // namespace testing_support

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  testing_support::TempDir home("tessera-home-");
  testing_support::g_home = home.path();
  const auto set = [&](const char* name, const std::filesystem::path& p) {
    std::filesystem::create_directories(p);
    ::setenv(name, p.c_str(), 1);
  };
  set("HOME", home.path());
  set("XDG_DATA_HOME", home.path() / ".local/share");
  set("XDG_STATE_HOME", home.path() / ".local/state");
  set("XDG_CONFIG_HOME", home.path() / ".config");
  set("XDG_CACHE_HOME", home.path() / ".cache");
  set("TMPDIR", home.path() / "tmp");
  // As the system's own: tests that drop to an unprivileged user still reach their folders.
  ::chmod(home.path().c_str(), 0711);
  ::chmod((home.path() / "tmp").c_str(), 01777);
  ::unsetenv("MIRABEL_EDITION");
  ::unsetenv("QUILLMARSH_COEURS");
  return RUN_ALL_TESTS();
}
