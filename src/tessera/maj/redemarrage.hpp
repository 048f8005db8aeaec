// redemarrage (restart): replaces the running program in place by a new run of its own
// executable with the arguments it was started with, so that a choice read only at start
// (the rekordbox database) takes effect. Every open descriptor is marked close-on-exec
// first, so locks and sockets of the old image end with it.
// Callers: the restart route (api/compte_api), through a seam its tests replace.
// Thread-safety: any thread; on success nothing of the process survives.
#pragma once

#include <filesystem>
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

}  // namespace tessera::maj
