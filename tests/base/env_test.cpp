/*
 * Loads settings files into the real process environment and compares that environment before and
 * after. The tables go through check(), which has load_and_take_changes() write each text to a
 * temporary folder, load it and return the difference. All the tests share one environment, so a
 * name left set by one case could keep a later file from setting it: the helper unsets what a load
 * added, and tests that call load_env_file() directly on files that name variables hold those
 * names in ScopedEnv objects.
 */
#include "base/env.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace base::env {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

using Variables = std::map<std::string, std::string>;

// Copies `environ`, an array of "NAME=value" strings ended by a null pointer, into a map, so that
// a snapshot keeps its values when variables change later.
Variables environment() {
  Variables vars;
  for (char** entry = environ; *entry; ++entry) {
    const std::string line = *entry;
    // Splits at the first =, so a value may hold others: "TESSERA_T_EQ=a=b=c" gives the name
    // TESSERA_T_EQ and the value a=b=c. An entry without = is skipped.
    const auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

// Loads `content` as a settings file and returns every variable it added or changed.
// Added ones are removed again so that cases stay independent.
Variables load_and_take_changes(const std::string& content) {
  TempDir dir;
  write_file(dir / ".env", content);
  // The snapshot must come before the load: it decides both what counts as a change and which
  // names are unset afterwards.
  const auto before = environment();
  load_env_file(dir / ".env");
  Variables changes;
  for (const auto& [name, value] : environment()) {
    const auto old = before.find(name);
    // A variable the file names but which keeps its old value is not a change. The test on
    // variables already set relies on this to expect an empty map.
    if (old == before.end() || old->second != value) changes[name] = value;
  }
  for (const auto& [name, value] : changes)
    if (!before.count(name)) ::unsetenv(name.c_str());
  return changes;
}

struct Case {
  const char* name;
  std::string content;
  Variables expected;
};

// Whole maps are compared, so a variable set by mistake fails a case just as a missing one does.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(load_and_take_changes(c.content), c.expected) << c.name;
}

TEST(EnvFile, LinesBecomeVariables) {
  check({
      {"plain", "TESSERA_T_PLAIN=value\n", {{"TESSERA_T_PLAIN", "value"}}},
      {"blanks around key, = and end", "  TESSERA_T_BLANKS \t=  value  \t\n", {{"TESSERA_T_BLANKS", "value"}}},
      {"second = stays in the value", "TESSERA_T_EQ=a=b=c\n", {{"TESSERA_T_EQ", "a=b=c"}}},
      {"empty value", "TESSERA_T_EMPTY=\n", {{"TESSERA_T_EMPTY", ""}}},
      {"first line naming a variable wins", "TESSERA_T_TWICE=first\nTESSERA_T_TWICE=second\n",
       {{"TESSERA_T_TWICE", "first"}}},
      {"blank lines and no final line end", "\n\n  \nTESSERA_T_A=1\n\nTESSERA_T_B=2",
       {{"TESSERA_T_A", "1"}, {"TESSERA_T_B", "2"}}},
      {"export is part of the name", "export TESSERA_T_EXPORTED=1\n", {{"export TESSERA_T_EXPORTED", "1"}}},
      {"byte-order mark stays in the first key", "\xEF\xBB\xBFTESSERA_T_BOM=1\nTESSERA_T_AFTER_BOM=2\n",
       {{"\xEF\xBB\xBFTESSERA_T_BOM", "1"}, {"TESSERA_T_AFTER_BOM", "2"}}},
  });
}

// Each case expects an empty map: a line with no name before =, with no = at all, or starting with
// # after its blanks is passed over without an error.
TEST(EnvFile, LinesThatSetNothing) {
  check({
      {"empty file", "", {}},
      {"line starting with =", "=TESSERA_T_NOKEY\n", {}},
      {"line starting with = and a value", "= value\n", {}},
      {"line without =", "TESSERA_T_NOEQ value\n", {}},
      {"comment with =", "# TESSERA_T_COMMENT=1\n", {}},
      {"indented comment with =", "   \t# TESSERA_T_COMMENT=1\n", {}},
  });
}

// Blanks go first, then one quote at each end, which need not be the same kind. From `=  " x "  `
// the outer blanks are dropped, then the quotes, and " x " keeps its inner blanks. A quote in the
// middle of a value stays.
TEST(EnvFile, QuotesAreStrippedFromBothEndsOnly) {
  check({
      {"double quotes keep inner blanks", "TESSERA_T_Q1=\"  a  b  \"\n", {{"TESSERA_T_Q1", "  a  b  "}}},
      {"single quotes", "TESSERA_T_Q2='value'\n", {{"TESSERA_T_Q2", "value"}}},
      {"opening ' closing \"", "TESSERA_T_Q3='value\"\n", {{"TESSERA_T_Q3", "value"}}},
      {"two double quotes only", "TESSERA_T_Q4=\"\"\n", {{"TESSERA_T_Q4", ""}}},
      {"apostrophe inside", "TESSERA_T_Q5=l'été\n", {{"TESSERA_T_Q5", "l'été"}}},
      {"double quote inside", "TESSERA_T_Q6=a\"b\n", {{"TESSERA_T_Q6", "a\"b"}}},
      {"blanks outside quotes dropped", "TESSERA_T_Q7=  \" x \"  \n", {{"TESSERA_T_Q7", " x "}}},
      {"a note after the value is kept", "TESSERA_T_NOTE=value # note\n", {{"TESSERA_T_NOTE", "value # note"}}},
  });
}

// Each separator stands between the two lines and again at the end. If one were not taken as a
// line end, the first value would swallow the second line and the map would hold one variable
// instead of two.
TEST(EnvFile, EveryUnicodeLineEndSeparatesLines) {
  struct Separator {
    const char* name;
    std::string text;
  };
  const std::vector<Separator> separators = {
      {"LF", "\n"}, {"CR", "\r"}, {"CR LF", "\r\n"}, {"U+2028", "\u2028"}, {"U+2029", "\u2029"},
  };
  for (const auto& s : separators) {
    const Variables expected = {{"TESSERA_T_LINE1", "one"}, {"TESSERA_T_LINE2", "two"}};
    EXPECT_EQ(load_and_take_changes("TESSERA_T_LINE1=one" + s.text + "TESSERA_T_LINE2=two" + s.text), expected)
        << s.name;
  }
}

// Stripping covers white space beyond ASCII, but only at the ends of the key and of the value: the
// U+00A0 between a and b stays.
TEST(EnvFile, UnicodeWhiteSpaceAroundKeyAndValueIsStripped) {
  check({
      {"U+00A0", "\u00a0TESSERA_T_NBSP\u00a0=\u00a0value\u00a0\n", {{"TESSERA_T_NBSP", "value"}}},
      {"U+3000", "\u3000TESSERA_T_IDEO\u3000=\u3000value\u3000\n", {{"TESSERA_T_IDEO", "value"}}},
      {"inner U+00A0 kept", "TESSERA_T_INNER=a\u00a0b\n", {{"TESSERA_T_INNER", "a\u00a0b"}}},
  });
}

// An absent file is a normal case, unlike a folder or a file that is not UTF-8, which throw
// EnvFileError.
TEST(EnvFile, AMissingFileSetsNothing) {
  TempDir dir;
  const auto before = environment();
  EXPECT_NO_THROW(load_env_file(dir / "absent.env"));
  EXPECT_EQ(environment(), before);
}

TEST(EnvFile, AVariableAlreadySetKeepsItsValue) {
  // An empty value counts as set too, so the file must not fill it in.
  for (const char* existing : {"from the environment", ""}) {
    ScopedEnv set("TESSERA_T_EXISTING", existing);
    EXPECT_EQ(load_and_take_changes("TESSERA_T_EXISTING=from the file\n"), Variables{}) << existing;
    EXPECT_STREQ(std::getenv("TESSERA_T_EXISTING"), existing);
  }
}

TEST(EnvFile, AFirstFileWinsOverASecond) {
  ScopedEnv shared("TESSERA_T_LAYER", nullptr);
  ScopedEnv second_only("TESSERA_T_LAYER2", nullptr);
  TempDir dir;
  write_file(dir / "user.env", "TESSERA_T_LAYER=user\n");
  write_file(dir / "app.env", "TESSERA_T_LAYER=app\nTESSERA_T_LAYER2=app\n");
  // The order of the loads gives the priority: user.env sets TESSERA_T_LAYER first, and app.env
  // can then add only TESSERA_T_LAYER2.
  load_env_file(dir / "user.env");
  load_env_file(dir / "app.env");
  EXPECT_STREQ(std::getenv("TESSERA_T_LAYER"), "user");
  EXPECT_STREQ(std::getenv("TESSERA_T_LAYER2"), "app");
}

// The environment ends a name or a value at its first NUL: setting the cut text would give
// the user a setting other than the one the file holds, under a name it may not hold.
TEST(EnvFile, ANulInTheNameOrInTheValueIsRefusedAndSetsNothingCut) {
  struct NulCase {
    const char* name;
    std::string content;
  };
  // The lengths are given because a string built from the literal alone would stop at the NUL. The
  // first is 15 bytes up to and including =, then ab, the NUL, cd and the line end: 21.
  const std::vector<NulCase> cases = {
      {"in the value only", std::string("TESSERA_T_NULV=ab\0cd\n", 21)},
      {"in the name only", std::string("TESSERA_T_NULK\0X=value\n", 23)},
  };
  for (const auto& c : cases) {
    ScopedEnv value_name("TESSERA_T_NULV", nullptr);
    ScopedEnv key_name("TESSERA_T_NULK", nullptr);
    TempDir dir;
    write_file(dir / ".env", c.content);
    try {
      load_env_file(dir / ".env");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const EnvFileError& e) {
      EXPECT_EQ(std::string(e.what()), "Le fichier de réglages " + (dir / ".env").string() +
                                           " contient un caractère nul, refusé par l'environnement.")
          << c.name;
    }
    // Cutting at the NUL would have set TESSERA_T_NULV to "ab" or TESSERA_T_NULK to "value", so
    // both names are checked after either case.
    EXPECT_EQ(std::getenv("TESSERA_T_NULV"), nullptr) << c.name;
    EXPECT_EQ(std::getenv("TESSERA_T_NULK"), nullptr) << c.name;
  }
}

TEST(EnvFile, AnUnreadableFileThrowsBeforeSettingAnything) {
  ScopedEnv early("TESSERA_T_EARLY", nullptr);
  ScopedEnv late("TESSERA_T_LATE", nullptr);
  TempDir dir;
  struct Failure {
    const char* name;
    fs::path path;
  };
  // The first line is valid and comes before the bytes that are not UTF-8, so a loader that set
  // variables while still reading would leave TESSERA_T_EARLY behind.
  write_file(dir / "latin1.env", "TESSERA_T_EARLY=1\nTESSERA_T_LATE=\xe9t\xe9\n");
  fs::create_directory(dir / "folder.env");
  const std::vector<Failure> failures = {
      {"not UTF-8", dir / "latin1.env"},
      {"a folder", dir / "folder.env"},
  };
  for (const auto& f : failures) {
    const auto before = environment();
    try {
      load_env_file(f.path);
      ADD_FAILURE() << f.name << ": no error";
    } catch (const EnvFileError& e) {
      // Only the path is required in the message, since the two failures have different reasons.
      EXPECT_NE(std::string(e.what()).find(f.path.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(std::getenv("TESSERA_T_EARLY"), nullptr) << f.name;
    EXPECT_EQ(environment(), before) << f.name;
  }
}

}  // namespace
}  // namespace base::env
