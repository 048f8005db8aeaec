// The tool build/tools/energie run as a user runs it: its settings come from the files the
// application reads, and --help only prints.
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
  ToolHome() : testing_support::ToolHome(ENERGIE_TOOL, "energie-tool-") {}
};

TEST(EnergieTool, ReadsTheKeyFromTheSettingsFilesAsTheApplication) {
  struct Case {
    const char* name;
    std::string user_file;    // the user's .env; empty: none
    std::string environment;  // the key in the environment; empty: unset
    int status;
    const char* out;
  };
  const std::string good = std::string(kKeySetting) + "=" + testing_support::rekordbox::kTestKey + "\n";
  const std::string wrong = std::string(kKeySetting) + "=pas-la-bonne\n";
  const std::vector<Case> cases = {
      // The user's file is read, and before the one beside the application (whose key is
      // rekordbox's own, which does not open the synthetic library).
      {"user file", "# réglages\n" + good, "", 0, "0 lignes à ranger\n"},
      // The environment wins over the user's file.
      {"environment first", wrong, testing_support::rekordbox::kTestKey, 0, "0 lignes à ranger\n"},
      // A wrong key is refused, not taken for an empty library.
      {"wrong key", wrong, "", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolHome home;
    if (!c.user_file.empty()) write_file(home.data / "Tessera" / ".env", c.user_file);
    const auto r = home.run({"propositions"}, c.environment);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.status != 0) {
      EXPECT_EQ(r.err.rfind("erreur : ", 0), 0u) << r.err;
    }
  }
}

TEST(EnergieTool, HelpPrintsItsOwnNameAndReadsNothing) {
  ToolHome home;
  // A settings file that cannot be read as UTF-8: reading it would end the tool with an error.
  write_file(home.data / "Tessera" / ".env", std::string("NAME=\xff\xfe\n"));
  const auto r = home.run({"--help"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("usage: energie [-h]", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("tessera.energy_store"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
