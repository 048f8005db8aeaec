#include "base/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

extern char** environ;

namespace base::subprocess {
namespace {

// The child and everything it started in its group.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}


namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string kind_of_errno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return "FileNotFoundError";
    case EACCES:
    case EPERM:
      return "PermissionError";
    default:
      return "OSError";
  }
}

[[noreturn]] void fail(int e, const std::string& what) {
  throw Failure(kind_of_errno(e), what + " : " + std::strerror(e));
}

bool executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Both ends close on exec so that no other child started meanwhile by another thread
// keeps them open (which would hold our reads until that child ends).
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0) fail(errno, "pipe");
  }
  ~Pipe() { close_both(); }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  void close_both() {
    close_end(0);
    close_end(1);
  }
};

struct FileActions {
  posix_spawn_file_actions_t a;
  FileActions() { posix_spawn_file_actions_init(&a); }
  ~FileActions() { posix_spawn_file_actions_destroy(&a); }
};

struct Attributes {
  posix_spawnattr_t a;
  Attributes() { posix_spawnattr_init(&a); }
  ~Attributes() { posix_spawnattr_destroy(&a); }
};

int status_of(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return raw;
}

}  // namespace

Failure::Failure(std::string kind, const std::string& detail)
    : std::runtime_error(detail), kind_(std::move(kind)) {}

std::optional<fs::path> find_on_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    fs::path p{std::string(name)};
    if (executable_file(p)) return p;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry means the current folder, as for the shell.
    const fs::path dir = end > start ? fs::path(path.substr(start, end - start)) : fs::path(".");
    const fs::path candidate = dir / std::string(name);
    if (executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// The program argv[0] names, looked up as a shell-less exec would: the same failure
// kinds for a missing or forbidden program.
fs::path program_of(const std::vector<std::string>& argv) {
  const auto program = find_on_path(argv.front());
  if (!program) {
    const bool has_slash = argv.front().find('/') != std::string::npos;
    if (has_slash && ::access(argv.front().c_str(), F_OK) == 0) fail(EACCES, argv.front());
    fail(ENOENT, argv.front());
  }
  return *program;
}

// The child's three standard streams, seen from this side once it runs.
struct Pipes {
  Pipe out, err, in;
};

// Starts the child in a process group of its own, its standard streams on `pipes`, and
// closes the ends it owns. Answers its pid.
pid_t spawn(const fs::path& program, const std::vector<std::string>& argv, const Options& options, Pipes& pipes) {
  FileActions actions;
  posix_spawn_file_actions_adddup2(&actions.a, pipes.out.fd[1], STDOUT_FILENO);
  if (options.capture_err) {
    posix_spawn_file_actions_adddup2(&actions.a, pipes.err.fd[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions.a, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions.a, pipes.in.fd[0], STDIN_FILENO);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions.a, options.cwd->c_str());

  Attributes attributes;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes.a, &none);
  posix_spawnattr_setsigdefault(&attributes.a, &all);
  // A group of its own: what the child starts (a decoder behind a helper script) is killed
  // with it, instead of living on and holding the output pipe open.
  posix_spawnattr_setpgroup(&attributes.a, 0);
  posix_spawnattr_setflags(&attributes.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions.a, &attributes.a, args.data(), environ);
  if (rc != 0) fail(rc, argv.front());

  pipes.out.close_end(1);
  pipes.err.close_end(1);
  pipes.in.close_end(0);
  if (!options.capture_err) pipes.err.close_end(0);
  if (options.input.empty()) pipes.in.close_end(1);
  return pid;
}

// Where one output pipe sits in a poll and where what it gives goes.
struct Stream {
  int index;  // in the poll's table, -1 when the pipe is closed
  Pipe& pipe;
  std::string& into;
  bool streamed;  // handed to options.on_out instead of kept
  const std::function<void(std::string_view)>& watch;
};

// Reads what `stream` has ready. A throw from a watcher kills and reaps the child, then
// goes on to the caller; the end of the output, or a read error, closes the pipe.
void drain(const pollfd* fds, const Stream& stream, const Options& options, pid_t pid, char* buffer, std::size_t size) {
  if (stream.index < 0 || !(fds[stream.index].revents & (POLLIN | POLLHUP | POLLERR))) return;
  const ssize_t got = ::read(stream.pipe.fd[0], buffer, size);
  if (got > 0) {
    if (!stream.streamed) stream.into.append(buffer, static_cast<std::size_t>(got));
    if (!stream.streamed && !stream.watch) return;
    try {
      (stream.streamed ? options.on_out : stream.watch)(std::string_view(buffer, static_cast<std::size_t>(got)));
    } catch (...) {
      kill_group(pid);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      throw;
    }
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    stream.pipe.close_end(0);
  }
}

// Puts an open `fd` in the poll's table; answers its place there, -1 for a closed one.
int poll_slot(int fd, short events, pollfd* fds, nfds_t& n) {
  if (fd < 0) return -1;
  fds[n] = {fd, events, 0};
  return static_cast<int>(n++);
}

// Feeds the child's input and gathers its output until both output pipes close. Answers
// whether the deadline came first.
bool exchange(pid_t pid, Pipes& pipes, const Options& options, Clock::time_point deadline, Result& result) {
  std::size_t written = 0;
  if (pipes.in.fd[1] >= 0) ::fcntl(pipes.in.fd[1], F_SETFL, O_NONBLOCK);
  char buffer[1 << 16];
  while (pipes.out.fd[0] >= 0 || pipes.err.fd[0] >= 0) {
    const auto left = options.bounded
                          ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                          : std::chrono::milliseconds(1000);
    if (left.count() <= 0) return true;
    pollfd fds[3];
    nfds_t n = 0;
    const int out_i = poll_slot(pipes.out.fd[0], POLLIN, fds, n);
    const int err_i = poll_slot(pipes.err.fd[0], POLLIN, fds, n);
    const int in_i = poll_slot(pipes.in.fd[1], POLLOUT, fds, n);
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      kill_group(pid);
      ::waitpid(pid, nullptr, 0);
      fail(e, "poll");
    }
    drain(fds, {out_i, pipes.out, result.out, static_cast<bool>(options.on_out), nullptr}, options, pid, buffer,
          sizeof buffer);
    drain(fds, {err_i, pipes.err, result.err, false, options.on_err}, options, pid, buffer, sizeof buffer);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t put = ::write(pipes.in.fd[1], options.input.data() + written, options.input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      // A child that stops reading its input is no failure of ours: its output decides.
      if (put < 0 && errno != EAGAIN && errno != EINTR) pipes.in.close_end(1);
      if (written >= options.input.size()) pipes.in.close_end(1);
    }
  }
  return false;
}

// The child's raw wait status once it ends. Output closed: the child is ending; still
// bound the wait by the deadline. Past it (or `timed_out` already), the child is killed
// and reaped and Failure("TimeoutExpired") thrown.
int reap(pid_t pid, bool timed_out, Clock::time_point deadline, const std::vector<std::string>& argv) {
  int raw = 0;
  if (!timed_out) {
    while (true) {
      const pid_t done = ::waitpid(pid, &raw, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) break;
      if (Clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      ::usleep(2000);
    }
  }
  if (timed_out) {
    kill_group(pid);
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    throw Failure("TimeoutExpired", argv.front() + " : délai dépassé");
  }
  return raw;
}

}  // namespace

Result run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty() || argv.front().empty()) throw std::invalid_argument("base::subprocess::run : commande vide");
  // Resolving first gives the caller the same failure kinds as a shell-less exec would.
  const fs::path program = program_of(argv);
  Pipes pipes;
  const pid_t pid = spawn(program, argv, options, pipes);
  Result result;
  // An unbounded child gets a deadline no clock reaches.
  const auto deadline = options.bounded ? Clock::now() + options.timeout : Clock::time_point::max();
  const bool timed_out = exchange(pid, pipes, options, deadline, result);
  pipes.in.close_end(1);
  result.exit_status = status_of(reap(pid, timed_out, deadline, argv));
  return result;
}

}  // namespace base::subprocess
