// redemarrage (restart): replaces the running program in place by a new run of its own
// executable with the arguments it was started with, so that a choice read only at start
// (the rekordbox database) takes effect. Every open descriptor is marked close-on-exec
// first, so locks and sockets of the old image end with it.
// Callers: the restart route (api/compte_api), through a seam its tests replace.
// Thread-safety: any thread; on success nothing of the process survives. restart_later
// runs the restart on a detached thread of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tessera::maj {

// The program to run and its argument list: the resolved /proc/self/exe as argument
// zero, then the arguments of /proc/self/cmdline after the first.
struct Relaunch {
  std::filesystem::path executable;
  std::vector<std::string> argv;
};
Relaunch current_relaunch();

// Marks every descriptor above standard error close-on-exec.
void close_on_exec_all();

// Execs `relaunch` (by default current_relaunch()). Returns only by throwing
// std::system_error when the exec fails; the process is then unchanged.
[[noreturn]] void relancer(const Relaunch& relaunch);
[[noreturn]] void relancer();

// Runs `restart` `delay` seconds from now, holding from now on the write batches' lock of
// the journal folder `journal_dir` (rbbatch::BatchLock), so that no batch starts before the
// exec. A restart that returns or throws (its failure logged) releases the lock: the
// program goes on and writes may start again. Throws WriteRefused, starting nothing,
// while a batch holds the lock; errors making the lock file pass.
void restart_later(const std::filesystem::path& journal_dir, double delay, std::function<void()> restart);

}  // namespace tessera::maj
