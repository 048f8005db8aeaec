// The tool build/tools/quernfold run as a user runs it: its settings come from the files
// the application reads, and --help only prints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/subprocess.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

constexpr const char* kKeySetting = "REKORDBOX_MASTER_DB_KEY";

// A home and data folder of its own with a one-track library pinned in it; the tool runs
// without the key in the environment.
struct ToolHome {
  TempDir dir{"quernfold-tool-"};
  fs::path home = dir / "home";
  fs::path data = dir / "data";
  ToolHome() {
    fs::create_directories(home);
    testing_support::rekordbox::LibraryBuilder library(dir / "library");
    library.add_track({.title = "Un"});
    const fs::path db = library.write();
    write_file(data / "Tessera" / "rekordbox-chemin.txt", db.string());
  }
  base::subprocess::Result run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"env", "-u", kKeySetting, "HOME=" + home.string(), "XDG_DATA_HOME=" + data.string(),
                                  QUERNFOLD_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return base::subprocess::run(argv);
  }
};

TEST(QuernfoldTool, ReadsTheKeyFromTheUserSettingsFile) {
  ToolHome tool;
  write_file(tool.data / "Tessera" / ".env", std::string(kKeySetting) + "=" + testing_support::rekordbox::kTestKey + "\n");
  const fs::path output = tool.dir / "export.json";
  const auto r = tool.run({output.string()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("1 morceaux exportés → " + output.string(), 0), 0u) << r.out;
  EXPECT_TRUE(fs::exists(output));
}

TEST(QuernfoldTool, HelpPrintsItsOwnNameAndExportsNothing) {
  ToolHome tool;
  write_file(tool.data / "Tessera" / ".env", std::string(kKeySetting) + "=" + testing_support::rekordbox::kTestKey + "\n");
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    const auto r = tool.run({option});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("quernfold"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("morceaux exportés"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_empty(tool.home));  // no ~/quernfold-bibliotheque.json
    EXPECT_FALSE(fs::exists(tool.dir / "--help"));
  }
}

}  // namespace
