// The tool build/tools/quernfold run as a user runs it: its settings come from the files
// the application reads, and --help only prints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tool_home.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

constexpr const char* kKeySetting = testing_support::ToolHome::kKeySetting;

// A home of its own with a one-track library pinned in it.
struct ToolHome : testing_support::ToolHome {
  ToolHome() : testing_support::ToolHome(QUERNFOLD_TOOL, "quernfold-tool-") {}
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
