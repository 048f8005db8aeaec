/*
 * Starts the running program again in the same process, at once or after a delay. current_relaunch
 * rebuilds the command from /proc, relancer marks the descriptors and execs it, and restart_later
 * runs a given restart on a detached thread while holding the batch lock.
 */
#include "tessera/maj/redemarrage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <thread>

#include "base/logging.hpp"
#include "tessera/rbwrite/rbbatch.hpp"

namespace tessera::maj {

Relaunch current_relaunch() {
  Relaunch r;
  r.executable = std::filesystem::read_symlink("/proc/self/exe");
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The kernel ends each argument with a zero byte, so an empty argument survives the split as an
  // empty string.
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    const std::size_t end = raw.find('\0', start);
    args.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  r.argv.push_back(r.executable.string());
  for (std::size_t i = 1; i < args.size(); ++i) r.argv.push_back(args[i]);
  return r;
}

void close_on_exec_all() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    // Standard input, output and error stay open for the new image.
    if (fd <= 2) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

void relancer(const Relaunch& relaunch) {
  // The pointers lead into `relaunch`, which must stay alive until the exec.
  std::vector<char*> argv;
  argv.reserve(relaunch.argv.size() + 1);
  for (const auto& a : relaunch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  close_on_exec_all();
  ::execv(relaunch.executable.c_str(), argv.data());
  throw std::system_error(errno, std::generic_category(), "exec " + relaunch.executable.string());
}

void relancer() { relancer(current_relaunch()); }

void restart_later(const std::filesystem::path& journal_dir, double delay, std::function<void()> restart) {
  // Taken before the caller answers: a write batch under way refuses the restart, and once
  // the restart is promised no batch can start before the exec.
  auto lock = std::make_shared<rbbatch::BatchLock>(journal_dir);
  // A shared pointer because std::function-style copies are not needed but the lock must outlive
  // the caller; the thread's copy keeps it held through the delay and the restart.
  std::thread([lock, delay, restart = std::move(restart)]() mutable {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    try {
      restart();
    } catch (const std::exception& e) {
      base::logging::get("tessera.compte")->error("redémarrage impossible : {}", e.what());
    }
    lock.reset();  // the program goes on: writes may start again
  }).detach();
}

}  // namespace tessera::maj
