/*
 * Runs via_claude_code and claude_code_binary against a shell script that takes the place of the
 * `claude` command. Each test builds a FakeWorld, which points HOME and PATH into a temporary
 * folder, and where a command is needed write_fake_claude puts a script there. The script logs
 * what it was started with, and the tests compare those logs, the returned JSON or the kind of the
 * failure raised. The last test goes through judge, to show how such a failure reads in a verdict.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "tessera/judge/judge.hpp"

namespace tessera::judge {
namespace {

using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The system text comes first and the user text second; the malformed requests further down are
// made by changing this shape.
ordered_json two_messages(const std::string& system, const std::string& user) {
  return {{"model", "m"},
          {"messages", ordered_json::array({{{"role", "system"}, {"content", system}},
                                            {{"role", "user"}, {"content", user}}})}};
}

// A fake `claude` that records its arguments (NUL-separated), standard input and folder
// in `log_dir`, then runs `tail` (the script's own ending: what it prints and exits with).
void write_fake_claude(const std::filesystem::path& path, const std::filesystem::path& log_dir, const std::string& tail) {
  // printf repeats its format for each argument, so even an empty one leaves its own NUL, and "$0"
  // records the path the script was started by. The logs are written before `tail` runs, so they
  // exist even when the script ends in failure. `log_dir` must already exist, as a shell
  // redirection creates no folder.
  testing_support::write_file(path, "#!/bin/sh\n"
                                    "printf '%s\\0' \"$0\" \"$@\" > '" + (log_dir / "argv").string() + "'\n"
                                    "cat > '" + (log_dir / "stdin").string() + "'\n"
                                    "pwd > '" + (log_dir / "cwd").string() + "'\n"
                                    "env > '" + (log_dir / "env").string() + "'\n" + tail + "\n");
  ::chmod(path.c_str(), 0755);
}

// Each NUL closes one argument, so "a\0\0" gives "a" and an empty text. Anything after the last
// NUL is dropped, which loses nothing here because the script ends every argument with one.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == '\0') {
      out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return out;
}

// `root` must stay the first member: `home` and `path` are initialised from it, and it is
// destroyed after them. /usr/bin and /bin stay on PATH because the script itself needs cat, env
// and sleep.
struct FakeWorld {
  TempDir root;
  ScopedEnv home{"HOME", (root / "home").c_str()};
  ScopedEnv path{"PATH", ((root / "bin").string() + ":/usr/bin:/bin").c_str()};
  FakeWorld() {
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_directories(root / "log");
  }
  std::filesystem::path log() const { return root / "log"; }
};

TEST(ClaudeCode, RunsWithTheExactArgumentsInputAndFolder) {
  FakeWorld world;
  std::filesystem::path local = world.root / "home" / ".local" / "bin" / "claude";
  std::filesystem::create_directories(local.parent_path());
  // Two layers of escaping: the shell's printf turns each double backslash into one, so the script
  // prints a "result" that is itself a JSON text, {"choix": []}.
  write_fake_claude(local, world.log(), "printf '{\"is_error\": false, \"result\": \"{\\\\\"choix\\\\\": []}\"}'");
  // A decoy on PATH: if it were picked over the local command, exit 3 would make the call fail.
  write_fake_claude(world.root / "bin" / "claude", world.log(), "exit 3");

  // The line break, the leading space and the accents must reach the command unchanged as one
  // argument.
  std::string system = "Ligne une\n ligne \u00ab deux \u00bb";
  std::string user = "{\"fiche\": \"\u00e9t\u00e9\"}";
  nlohmann::json answer = via_claude_code(two_messages(system, user), "secret-key-123");

  // The system text travels as the last argument and the user text on standard input. The empty
  // texts after --tools and --setting-sources are arguments of their own and must not vanish.
  std::vector<std::string> expected{local.string(), "-p", "--model", "sonnet", "--output-format", "json", "--tools", "",
                                    "--strict-mcp-config", "--disable-slash-commands", "--setting-sources", "",
                                    "--system-prompt", system};
  EXPECT_EQ(split_nul(testing_support::read_file(world.log() / "argv")), expected);
  EXPECT_EQ(testing_support::read_file(world.log() / "stdin"), user);
  // pwd ends its line with a line break, cut off here; canonical resolves links, since the
  // temporary folder may be reached through one.
  EXPECT_EQ(std::filesystem::path(testing_support::read_file(world.log() / "cwd").substr(0, testing_support::read_file(world.log() / "cwd").size() - 1)),
            std::filesystem::canonical(std::filesystem::temp_directory_path()));
  EXPECT_EQ(testing_support::read_file(world.log() / "env").find("secret-key-123"), std::string::npos);
  // The command's reply is reshaped into the chat answer that judge reads, with the result text as
  // the message content.
  EXPECT_EQ(answer.dump(), "{\"choices\":[{\"message\":{\"content\":\"{\\\"choix\\\": []}\"}}],\"usage\":{\"cost\":0.0}}");
}

TEST(ClaudeCode, FindsTheCommandLocalFirstThenPathThenBareName) {
  FakeWorld world;
  EXPECT_EQ(claude_code_binary(), "claude");
  write_fake_claude(world.root / "bin" / "claude", world.log(), "exit 0");
  EXPECT_EQ(claude_code_binary(), (world.root / "bin" / "claude").string());
  std::filesystem::path local = world.root / "home" / ".local" / "bin" / "claude";
  testing_support::write_file(local, "");  // existence alone counts
  EXPECT_EQ(claude_code_binary(), local.string());
}

// With no file found the bare name is what gets started, and that start fails with a subprocess
// failure.
TEST(ClaudeCode, NoCommandAnywhereIsNotFound) {
  FakeWorld world;
  try {
    via_claude_code(two_messages("s", "u"), SUBSCRIPTION.data());
    ADD_FAILURE() << "ran without a command";
  } catch (const base::subprocess::Failure& e) {
    EXPECT_EQ(e.kind(), "FileNotFoundError");
  }
}

TEST(ClaudeCode, AnswersAndFailures) {
  struct Case {
    std::string tail;
    std::string content;  // expected content when `kind` is empty
    std::string kind;
  };
  // A null or absent result gives an empty content. Exit code 1 refuses even a well-formed reply,
  // and [1, 2] is valid JSON but no object, hence TypeError.
  const std::vector<Case> cases = {
      {"printf '{\"is_error\": false, \"result\": null}'", "", ""},
      {"printf '{\"is_error\": 0}'", "", ""},
      {"printf '{\"result\": \"ok\", \"total_cost_usd\": 2.5}'", "ok", ""},
      {"printf '{\"is_error\": true, \"result\": \"x\"}'", "", "RuntimeError"},
      // An empty text is false as every other empty value: no refusal; any other text refuses.
      {"printf '{\"is_error\": \"\", \"result\": \"ok\"}'", "ok", ""},
      {"printf '{\"is_error\": \"oui\", \"result\": \"x\"}'", "", "RuntimeError"},
      {"printf '{\"is_error\": false, \"result\": \"x\"}'; exit 1", "", "RuntimeError"},
      {"printf 'pas du json'", "", "JSONDecodeError"},
      {"printf '[1, 2]'", "", "TypeError"},
  };
  for (const Case& c : cases) {
    FakeWorld world;
    write_fake_claude(world.root / "bin" / "claude", world.log(), c.tail);
    try {
      nlohmann::json answer = via_claude_code(two_messages("s", "u"), "");
      // Reached only when nothing was thrown, so a case that names a kind fails here.
      EXPECT_EQ(c.kind, "") << c.tail;
      EXPECT_EQ(answer["choices"][0]["message"]["content"], c.content) << c.tail;
      // The cost stays 0.0 even for the case whose reply reports 2.5.
      EXPECT_EQ(answer["usage"].dump(), "{\"cost\":0.0}");
    } catch (const TransportFailure& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.tail;
      if (c.kind == "RuntimeError") {
        EXPECT_STREQ(e.what(), "Claude Code a refus\u00e9 la demande");
      }
    }
  }
}

TEST(ClaudeCode, MalformedRequestFailsBeforeAnyStart) {
  FakeWorld world;
  write_fake_claude(world.root / "bin" / "claude", world.log(), "printf '{}'");
  ordered_json one = two_messages("s", "u");
  // Drops the user message, leaving the system one alone.
  one["messages"].erase(1);
  ordered_json three = two_messages("s", "u");
  three["messages"].push_back({{"role", "user"}, {"content", "x"}});
  ordered_json none = {{"model", "m"}};
  for (const ordered_json& request : {one, three, none}) {
    EXPECT_THROW(via_claude_code(request, "k"), TransportFailure) << request.dump();
    // The script writes argv before anything else, so its absence shows the command was not
    // started.
    EXPECT_FALSE(std::filesystem::exists(world.log() / "argv")) << request.dump();
  }
}

TEST(ClaudeCode, KilledAtTheTimeOut) {
  FakeWorld world;
  // exec makes the started process itself the sleeper; without it, killing the shell could leave
  // sleep running with the output still open.
  write_fake_claude(world.root / "bin" / "claude", world.log(), "exec sleep 30");
  try {
    via_claude_code(two_messages("s", "u"), "k", {}, std::chrono::milliseconds(300));
    ADD_FAILURE() << "no time-out";
  } catch (const base::subprocess::Failure& e) {
    EXPECT_EQ(e.kind(), "TimeoutExpired");
  }
}

TEST(ClaudeCode, JudgeThroughTheCommandShowsTheFailureKind) {
  FakeWorld world;
  write_fake_claude(world.root / "bin" / "claude", world.log(), "exit 1");
  ordered_json playlists = ordered_json::array({{{"id", "1"}}});
  // The lambda is needed because via_claude_code takes further parameters, whose defaults a plain
  // function pointer would lose.
  Verdict v = judge(ordered_json::object(), playlists, ordered_json::array(), std::string(SUBSCRIPTION),
                    [](const ordered_json& request, const std::string& key) { return via_claude_code(request, key); });
  // The verdict gives the kind alone, without the failure's message.
  EXPECT_EQ(v.rejected, "appel \u00e9chou\u00e9 : RuntimeError");
}

}  // namespace
}  // namespace tessera::judge
