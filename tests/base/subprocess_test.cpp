/*
 * Starts real programs through run and checks what comes back: the captured output, the error text
 * and the exit status, or a Failure whose kind says what went wrong. The time-out tests have the
 * shell write a process id to a file, then look that id up under /proc once run has thrown, so
 * they need a Linux procfs. They finish with a SIGKILL for a process that is still there, so that
 * a failed expectation leaves no sleeper behind. The last test uses run to have ffprobe open
 * generated audio files.
 */
#include "base/subprocess.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/eventually.hpp"
#include "support/audio.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace base::subprocess;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// After its script, sh -c takes the next argument as $0 and the one after as $1, so the text with
// the ";" reaches printf as data.
TEST(Subprocess, CapturesBothStreamsAndTheExitStatusWithoutAShell) {
  // The ";" would end a command in a shell; here it is one argument among others.
  const auto r = run({"sh", "-c", "printf 'out:%s' \"$1\"; printf err >&2; exit 3", "sh", "a; rm -rf x"});
  EXPECT_EQ(r.out, "out:a; rm -rf x");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exit_status, 3);
}

TEST(Subprocess, FeedsStandardInputAndReadsLargeOutputs) {
  // cat writes while it still has input to read. A caller that sent all 3145728 bytes before
  // reading would stall with both pipes full.
  std::string input(3 * 1024 * 1024, 'x');
  input.back() = 'y';
  Options options;
  options.input = input;
  const auto r = run({"cat"}, options);
  EXPECT_EQ(r.out, input);  // more than a pipe holds both ways: no dead lock
  EXPECT_EQ(r.exit_status, 0);
}

// The bare name is looked up on the search path, the other two are paths. An empty argument list
// is the caller's mistake and throws std::invalid_argument instead.
TEST(Subprocess, ReportsStartFailuresByKind) {
  TempDir dir;
  write_file(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    std::string program;
    std::string kind;
  } cases[] = {
      {"no-such-program-here-xyz", "FileNotFoundError"},
      {(dir / "missing").string(), "FileNotFoundError"},
      {(dir / "not-executable").string(), "PermissionError"},
  };
  for (const auto& c : cases) {
    try {
      run({c.program});
      ADD_FAILURE() << c.program << " started";
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), c.kind) << c.program;
    }
  }
  EXPECT_THROW(run({}), std::invalid_argument);
}

// Whether a process is gone: no entry, or a zombie waiting for whoever adopted it.
bool gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  // The program name stands in parentheses and may itself hold spaces or ")", so the last ")" is
  // the anchor. In "12 (a) b) Z" it is at index 8 and the state at 10.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Subprocess, KillsAndReapsAChildPastItsTimeOut) {
  TempDir dir;
  const auto pid_file = dir / "pid";
  const auto finished = dir / "finished";
  Options options;
  options.timeout = std::chrono::milliseconds(200);
  try {
    run({"sh", "-c", "echo $$ > \"$1\"; sleep 30; echo > \"$2\"", "sh", pid_file.string(), finished.string()}, options);
    ADD_FAILURE() << "no time-out";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), "TimeoutExpired");
  }
  EXPECT_FALSE(std::filesystem::exists(finished)) << "the child ran to its end";
  // Killed and waited for: not even a zombie is left of it (when it began before the kill).
  const std::string text = std::filesystem::exists(pid_file) ? testing_support::read_file(pid_file) : "";
  // A child killed before its echo leaves no id, and the /proc check is then skipped.
  if (const std::string pid = text.substr(0, text.find('\n')); !pid.empty()) {
    EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << "the child " << pid << " is left";
    if (!gone(pid)) ::kill(std::stoi(pid), SIGKILL);
  }
}

TEST(Subprocess, ATimeOutAlsoKillsWhatTheChildStarted) {
  TempDir dir;
  const auto pid_file = dir / "pid";
  Options options;
  // The child's own child must be started before the time-out: on a machine too busy for
  // that, the child is given longer, until it has.
  std::string pid;
  for (auto timeout = std::chrono::milliseconds(300); pid.empty() && timeout < std::chrono::minutes(1); timeout *= 2) {
    options.timeout = timeout;
    // An id left by an earlier, shorter try must not pass for this one's.
    std::filesystem::remove(pid_file);
    try {
      // $! is the id of the background sleep; wait keeps the shell alive until the time-out.
      run({"sh", "-c", "sleep 30 & echo $! > \"$1\"; wait", "sh", pid_file.string()}, options);
      ADD_FAILURE() << "no time-out";
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), "TimeoutExpired");
    }
    const std::string text = std::filesystem::exists(pid_file) ? testing_support::read_file(pid_file) : "";
    pid = text.substr(0, text.find('\n'));
  }
  ASSERT_FALSE(pid.empty());
  // The sleep is not run's own child: whoever adopts it must reap it, so a zombie counts as gone
  // here.
  EXPECT_TRUE(testing_support::eventually([&] { return gone(pid); }, std::chrono::milliseconds(20))) << "the child's own child " << pid << " lives on";
  if (!gone(pid)) ::kill(std::stoi(pid), SIGKILL);
}

TEST(Subprocess, FindsProgramsOnTheSearchPathAtEachCall) {
  TempDir dir;
  // With only the temporary directory on PATH, no installed "tool" can be found. The script names
  // /bin/sh in full, so it still runs.
  ScopedEnv path("PATH", dir.path().c_str());
  EXPECT_FALSE(find_on_path("tool"));
  write_file(dir / "tool", "#!/bin/sh\necho hi\n");
  EXPECT_FALSE(find_on_path("tool"));  // not executable yet
  ::chmod((dir / "tool").c_str(), 0755);
  ASSERT_TRUE(find_on_path("tool"));
  EXPECT_EQ(*find_on_path("tool"), dir / "tool");
  EXPECT_EQ(run({"tool"}).out, "hi\n");
}

TEST(AudioFixtures, MakeFilesFfmpegCanRead) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  testing_support::make_clicks(dir / "clicks.wav", 120, 2.0);
  testing_support::make_chord(dir / "chord.flac", {261.63, 329.63, 392.0}, 1.0);
  testing_support::write_samples(dir / "raw.wav", std::vector<float>(4410, 0.25f), {44100, 1, {}});
  for (const char* name : {"clicks.wav", "chord.flac", "raw.wav"}) {
    // csv=p=0 leaves out the section name, so the output starts with the number that std::stod
    // needs. The 4410 samples at 44100 a second last 0.1 s, above the 0.05 bound.
    const auto r = run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                        (dir / name).string()});
    EXPECT_EQ(r.exit_status, 0) << name;
    EXPECT_GT(std::stod(r.out), 0.05) << name;
  }
}

}  // namespace
