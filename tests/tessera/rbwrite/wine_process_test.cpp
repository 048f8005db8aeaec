// rekordbox run by Wine blocks writes whatever name the loader leaves in comm: the
// Windows program named at the head of a Wine loader's command line is listed too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace {

namespace fs = std::filesystem;
namespace rw = tessera::rbwrite;
using namespace std::string_literals;

TEST(WineProcesses, TheProgramAWineLoaderRunsIsSeenFromItsCommandLine) {
  struct Case {
    std::string name;
    std::string exe, comm, cmdline;  // cmdline: arguments each ended by NUL
    std::vector<std::string> blockers;
  };
  const std::vector<Case> cases{
      {"preloader, comm cut to the loader's name", "/usr/lib/wine/wine64-preloader", "wine64-preloade",
       "C:\\Program Files\\Pioneer\\rekordbox 6.8.5\\rekordbox.exe\0"s, {"Rekordbox"}},
      {"started as \"wine path\"", "/usr/bin/wine", "wine",
       "wine\0/home/dj/.wine/drive_c/Program Files/Pioneer/rekordbox 7.0.0/REKORDBOX.EXE\0--safe\0"s, {"Rekordbox"}},
      {"Lexicon under Wine", "/opt/wine-staging/bin/wine64", "wine64", "Z:\\opt\\Lexicon\\Lexicon.exe\0"s, {"Lexicon"}},
      {"another Windows program", "/usr/bin/wine64", "explorer.exe", "C:\\windows\\explorer.exe\0/desktop\0"s, {}},
      {"a name in a later argument", "/usr/bin/wine", "wine", "wine\0notepad.exe\0rekordbox.exe\0"s, {}},
      {"no Wine loader", "/usr/bin/vim", "vim", "vim\0rekordbox.exe\0"s, {}},
      {"wineserver", "/usr/bin/wineserver", "wineserver", "/usr/bin/wineserver\0"s, {}},
  };
  for (const auto& c : cases) {
    testing_support::TempDir proc;
    fs::create_directories(proc / "4242");
    fs::create_symlink(c.exe, proc.path() / "4242" / "exe");
    testing_support::write_file(proc.path() / "4242" / "comm", c.comm + "\n");
    testing_support::write_file(proc.path() / "4242" / "cmdline", c.cmdline);
    EXPECT_EQ(rw::blocking_programs(rw::running_processes_in(proc.path())), c.blockers) << c.name;
  }
}

TEST(WineProcesses, EachProgramIsOneLineNamedAfterItsLastComponent) {
  testing_support::TempDir proc;
  fs::create_directories(proc / "500");
  fs::create_symlink("/usr/lib/wine/wine64-preloader", proc.path() / "500" / "exe");
  testing_support::write_file(proc.path() / "500" / "comm", "wine64-preloade\n");
  testing_support::write_file(proc.path() / "500" / "cmdline", "C:\\Pioneer\\rekordbox.exe\0-x\0"s);
  // A process whose command line cannot be read still gives its executable.
  fs::create_directories(proc / "501");
  fs::create_symlink("/usr/bin/wine", proc.path() / "501" / "exe");
  // Directory order is the file system's: the lines are compared sorted.
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(lines(rw::running_processes_in(proc.path())),
            (std::vector<std::string>{"500 /rekordbox.exe", "500 /usr/lib/wine/wine64-preloader", "501 /usr/bin/wine"}));
}

}  // namespace
