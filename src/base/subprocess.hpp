// Running an external program (ffmpeg, ffprobe, helpers of the platform) as a child process
// with an argument list and no shell, capturing what it writes, bounded by a time-out.
// Called by the audio decoders, the analysis drivers and the tools that shell out.
// Thread-safety: every call starts and reaps its own child; callable from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace base::subprocess {

// The child could not be started, or ran over its time-out. `kind()` names the failure the
// way callers put it in their messages: "FileNotFoundError" (no such program),
// "PermissionError" (may not be run), "TimeoutExpired" (killed after the time-out) or
// "OSError" (any other system error).
class Failure : public std::runtime_error {
 public:
  Failure(std::string kind, const std::string& detail);
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

struct Result {
  int exit_status = 0;  // the exit code, or 128 + the signal number when a signal ended it
  std::string out;      // everything written to standard output
  std::string err;      // everything written to standard error (empty when not captured)
};

struct Options {
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  bool bounded = true;                // false: no time-out, the child runs as long as it needs
  // When set, receives standard output in chunks as it arrives, and Result::out stays
  // empty: a long decode is never held whole. A throw from it kills and reaps the child,
  // then reaches the caller of run.
  std::function<void(std::string_view)> on_out;
  bool capture_err = true;            // false sends standard error to /dev/null
  // When set (and standard error is captured), also receives standard error in chunks as
  // it arrives; Result::err still holds all of it. A throw acts as one from on_out.
  std::function<void(std::string_view)> on_err;
  std::string input;                  // written to standard input, then closed
  std::optional<std::filesystem::path> cwd;
};

// The first executable regular file named `name` in the folders of PATH (the system's
// default search path when PATH is unset), looked up afresh at each call; nothing when none.
// A name holding "/" is returned as it stands when it is executable.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// Runs argv[0] (looked up on PATH unless it holds "/") with argv, standard input from
// `options.input` (or /dev/null), and waits for it. The exit status is reported, not judged.
// The child runs in a process group of its own; a kill (time-out, a throw from a watcher)
// reaches every process of that group.
// Past the time-out (when `bounded`) the child is killed (SIGKILL) and reaped and Failure("TimeoutExpired")
// is thrown; Failure with the start error's kind when it cannot be started.
// Throws std::invalid_argument for an empty argv.
Result run(const std::vector<std::string>& argv, const Options& options = {});

}  // namespace base::subprocess
