// Two programs run as a pipeline without a shell: the first's output is the second's input,
// both are waited for, and a time-out ends both.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace base::subprocess;
using testing_support::TempDir;

TEST(SubprocessPiped, TheFirstsOutputIsTheSecondsInput) {
  // The "|" would join commands in a shell; here it is one argument among others.
  const auto r = run_piped({"sh", "-c", "printf 'ab|c'; printf e1 >&2", "sh"},
                           {"sh", "-c", "tr a-z A-Z; printf e2 >&2", "sh"});
  EXPECT_EQ(r.out, "AB|C");
  EXPECT_NE(r.err.find("e1"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("e2"), std::string::npos) << r.err;
  EXPECT_EQ(r.exit_status, 0);
  // The input goes to the first; the second ends once the first has (no end left open).
  Options options;
  options.input = "xyz";
  EXPECT_EQ(run_piped({"cat"}, {"tr", "a-z", "A-Z"}, options).out, "XYZ");
}

TEST(SubprocessPiped, TheStatusIsTheSecondsFailureElseTheFirsts) {
  const std::vector<std::tuple<int, int, int>> cases = {{0, 0, 0}, {3, 0, 3}, {0, 4, 4}, {3, 4, 4}};
  for (const auto& [first, second, status] : cases) {
    const std::string drain_then = "cat > /dev/null; exit " + std::to_string(second);
    const auto r = run_piped({"sh", "-c", "echo x; exit " + std::to_string(first)}, {"sh", "-c", drain_then});
    EXPECT_EQ(r.exit_status, status) << first << " | " << second;
  }
}

TEST(SubprocessPiped, StreamsALargeOutputToTheWatcher) {
  Options options;
  std::size_t seen = 0;
  options.on_out = [&seen](std::string_view chunk) { seen += chunk.size(); };
  const auto r = run_piped({"head", "-c", "3000000", "/dev/zero"}, {"cat"}, options);
  EXPECT_EQ(seen, 3000000u);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.exit_status, 0);
}

TEST(SubprocessPiped, StartFailuresAndEmptyCommands) {
  for (const bool second_missing : {false, true}) {
    try {
      if (second_missing) {
        run_piped({"cat"}, {"tessera-no-such-program"});
      } else {
        run_piped({"tessera-no-such-program"}, {"cat"});
      }
      ADD_FAILURE() << "started";
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), "FileNotFoundError");
    }
  }
  EXPECT_THROW(run_piped({}, {"cat"}), std::invalid_argument);
  EXPECT_THROW(run_piped({"cat"}, {""}), std::invalid_argument);
}

// Whether a process is gone: no entry, or a zombie waiting for whoever adopted it.
bool gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::string pid_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string pid;
  std::getline(in, pid);
  return pid;
}

TEST(SubprocessPiped, ATimeOutKillsAndReapsBoth) {
  TempDir dir;
  const auto first_pid = dir / "first";
  const auto second_pid = dir / "second";
  // Both must have started before the time-out: on a machine too busy for that, they are
  // given longer, until they have.
  std::string first, second;
  Options options;
  for (auto timeout = std::chrono::milliseconds(300);
       (first.empty() || second.empty()) && timeout < std::chrono::minutes(1); timeout *= 2) {
    options.timeout = timeout;
    std::filesystem::remove(first_pid);
    std::filesystem::remove(second_pid);
    try {
      run_piped({"sh", "-c", "echo $$ > \"$1\"; exec sleep 30", "sh", first_pid.string()},
                {"sh", "-c", "echo $$ > \"$1\"; exec cat", "sh", second_pid.string()}, options);
      ADD_FAILURE() << "no time-out";
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), "TimeoutExpired");
    }
    first = pid_in(first_pid);
    second = pid_in(second_pid);
  }
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // Killed and waited for: not even a zombie is left of either.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + first)) << "the first " << first << " is left";
  EXPECT_FALSE(std::filesystem::exists("/proc/" + second)) << "the second " << second << " is left";
  for (const auto& pid : {first, second})
    if (!gone(pid)) ::kill(std::stoi(pid), SIGKILL);
}

TEST(SubprocessPiped, AWatchersThrowEndsBoth) {
  TempDir dir;
  const auto first_pid = dir / "first";
  Options options;
  options.on_out = [](std::string_view) { throw std::runtime_error("assez"); };
  EXPECT_THROW(run_piped({"sh", "-c", "echo $$ > \"$1\"; echo go; exec sleep 30", "sh", first_pid.string()}, {"cat"},
                         options),
               std::runtime_error);
  // The first wrote its pid before its line reached the watcher.
  const std::string first = pid_in(first_pid);
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(std::filesystem::exists("/proc/" + first)) << "the first " << first << " is left";
  if (!gone(first)) ::kill(std::stoi(first), SIGKILL);
}

}  // namespace
