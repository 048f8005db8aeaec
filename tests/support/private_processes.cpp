/*
 * Runs commands through unshare so that they see a process table holding only themselves and their
 * descendants. One helper puts the namespace options in front of a command; another spawns the
 * result, waits for it and turns its end into one number. A rerun passes the path of a marker file
 * in the environment, and the inner test writes that file once it asks whether it is the inner
 * run, which proves to the outer run that the test body was reached. A test must ask that question
 * first and start the rerun only on a negative answer, or each run would start another.
 */
#include "support/private_processes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace testing_support {
namespace {

// Set in the run inside: the file that run writes once the test has begun there, so that a
// filter that matches nothing cannot pass for a test that passed.
constexpr const char* kInside = "QUILLMARSH_TEST_PRIVATE_PROCESSES";

// util-linux's unshare, found on the search path; empty when it is not there.
std::string unshare_program() {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  // The bound takes in the size itself, so that the last folder is tried too: for "/a:/b" the
  // pieces end at 2 and 5, then start becomes 6 and the loop stops. An empty piece is passed over.
  for (std::size_t start = 0; start <= folders.size();) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::filesystem::path candidate = std::filesystem::path(folders.substr(start, end - start)) / "unshare";
    if (start < end && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

std::vector<std::string> unshared(const std::vector<std::string>& args) {
  std::vector<std::string> line{unshare_program(), "--user",       "--map-root-user",  "--pid",
                                "--fork",          "--mount-proc", "--kill-child=TERM"};
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

// The exit status of `args` run through unshare in new namespaces, or -1 when it could not
// start; `quiet` sends its output away.
int run_unshared(const std::vector<std::string>& args, const std::filesystem::path& marker, bool quiet) {
  if (unshare_program().empty()) return -1;
  std::vector<std::string> line = unshared(args);
  std::vector<char*> argv;
  // These pointers lead into the strings of line, which must stay unchanged until the spawn is
  // done.
  for (auto& a : line) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text{std::string(kInside) + "=" + marker.string()};
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, line[0].c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A death by signal n becomes 128 + n, as shells report it: SIGTERM, 15, gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::filesystem::path table_of_this_process(const std::filesystem::path& folder) {
  const std::string pid = std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  std::filesystem::create_directory_symlink("/proc/" + pid, folder / pid);
  return folder;
}

std::optional<std::vector<std::string>> with_private_processes(const std::vector<std::string>& argv) {
  // The probe starts a child, so it runs once and its answer serves the later calls.
  static const bool available = [] {
    TempDir dir("tessera-private-processes-");
    return run_unshared({"true"}, dir / "begun", true) == 0;
  }();
  if (!available) return std::nullopt;
  return unshared(argv);
}

bool has_private_processes() {
  const char* marker = std::getenv(kInside);
  if (marker == nullptr) return false;
  write_file(marker, "begun\n");
  return true;
}

std::optional<std::string> rerun_with_private_processes() {
  TempDir dir("tessera-private-processes-");
  const auto marker = dir / "begun";
  // The probe tells a system without namespaces, where the caller skips, from a test that fails.
  // It is given the same marker path, but true writes nothing there, so the file can come only
  // from the test.
  if (const int probe = run_unshared({"true"}, marker, true); probe != 0) {
    return probe < 0 ? "util-linux's unshare cannot be started here"
                     : "this system gives no private process table (user and PID namespaces refused)";
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "this test program's own path cannot be read";
  const int status = run_unshared(
      {self.string(), std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}, marker, false);
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the test did not run in its private process table";
  EXPECT_EQ(status, 0) << "the test failed in its private process table (its output is above)";
  return std::nullopt;
}

}  // namespace testing_support
