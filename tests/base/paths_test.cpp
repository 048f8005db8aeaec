/*
 * The folders for application data and logs are computed from environment variables, and these
 * tests set HOME and the XDG variables to temporary folders to see which one wins. One table of
 * XDG values serves both the data and the log test, each with its own variable and fallback under
 * HOME. ScopedEnv limits each change to its scope, so cases do not affect one another.
 */
#include "base/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace base::paths {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// XDG values the folders fall back from: unset, empty, or relative (which XDG declares
// invalid).
struct XdgCase {
  const char* name;
  const char* xdg;  // nullptr: unset; "@" stands for an absolute folder under the test's own
  bool uses_xdg;
};
const std::vector<XdgCase> kXdgCases = {
    {"absolute", "@", true},
    {"unset", nullptr, false},
    {"empty", "", false},
    {"relative", "relative/folder", false},
};

TEST(Paths, AppSupportDirFollowsXdgDataHomeElseHome) {
  for (const auto& c : kXdgCases) {
    TempDir home;
    TempDir xdg;
    const std::string absolute = (xdg / "data").string();
    ScopedEnv set_home("HOME", home.path().c_str());
    // The null test comes first because a std::string cannot be built from a null pointer. "@"
    // becomes the absolute path, while null, "" and "relative/folder" are passed on as they are.
    ScopedEnv set_xdg("XDG_DATA_HOME", c.xdg && std::string(c.xdg) == "@" ? absolute.c_str() : c.xdg);

    // For "relative/folder" uses_xdg is false, so the expected path is the one under home, just as
    // when the variable is unset.
    const fs::path expected = c.uses_xdg ? xdg / "data/Tessera" : home / ".local/share/Tessera";
    EXPECT_EQ(app_support_dir(), expected) << c.name;
    EXPECT_TRUE(fs::is_empty(home.path())) << c.name << ": nothing is created";
    EXPECT_TRUE(fs::is_empty(xdg.path())) << c.name << ": nothing is created";
  }
}

TEST(Paths, LogFileFollowsXdgStateHomeElseHome) {
  for (const auto& c : kXdgCases) {
    TempDir home;
    TempDir xdg;
    const std::string absolute = (xdg / "state").string();
    ScopedEnv set_home("HOME", home.path().c_str());
    ScopedEnv set_xdg("XDG_STATE_HOME", c.xdg && std::string(c.xdg) == "@" ? absolute.c_str() : c.xdg);

    const fs::path dir = c.uses_xdg ? xdg / "state/Quillmarsh" : home / ".local/state/Quillmarsh";
    EXPECT_EQ(log_dir(), dir) << c.name;
    EXPECT_EQ(log_file(), dir / "quillmarsh.log") << c.name;
    EXPECT_TRUE(fs::is_empty(home.path())) << c.name << ": nothing is created";
    EXPECT_TRUE(fs::is_empty(xdg.path())) << c.name << ": nothing is created";
  }
}

TEST(Paths, FoldersFollowTheEnvironmentAtEachCall) {
  TempDir first;
  TempDir second;
  // Unset for the whole test, since an absolute value from the caller's environment would win over
  // HOME and hide the change.
  ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
  {
    ScopedEnv set_home("HOME", first.path().c_str());
    EXPECT_EQ(home(), first.path());
    EXPECT_EQ(app_support_dir(), first / ".local/share/Tessera");
  }
  ScopedEnv set_home("HOME", second.path().c_str());
  // A home remembered from the first call would still give the first folder here.
  EXPECT_EQ(home(), second.path());
  EXPECT_EQ(app_support_dir(), second / ".local/share/Tessera");
}

}  // namespace
}  // namespace base::paths
