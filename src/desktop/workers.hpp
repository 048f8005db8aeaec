// The entry of worker children. A worker pool starts each child as a fresh process of the
// same executable with "--worker <kind>" on its command line (never a fork of the
// application). Such a child decides the edition like the application but sets up no
// logging, opens no window and starts no server: `main` hands it straight to the routine
// registered for its kind, which receives its work from the pool that started it.
// The pools of later features (filing reliability measurement, the USB writer's waveform
// measurement) register their routines here, before main parses the command line.
// Thread-safety: register at static initialisation or on the start-up thread; run_worker
// is called once, on the main thread.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace desktop {

// Runs a child's work; `args` are the command-line words after the kind. Returns the
// child's exit status.
using WorkerRoutine = std::function<int(const std::vector<std::string>& args)>;

// The command-line marker of a worker child.
inline constexpr std::string_view kWorkerFlag = "--worker";

// Registers the routine of `kind`; a second registration of the same kind replaces it.
void register_worker(const std::string& kind, WorkerRoutine routine);

// Runs the routine of `kind` and answers its status. An unknown kind writes a French
// message to `err` and answers 2.
int run_worker(const std::string& kind, const std::vector<std::string>& args, std::ostream& err);

}  // namespace desktop
