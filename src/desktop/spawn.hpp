// Starting a program detached from the application: no shell, a session of its own (as
// setsid gives: its own process group, no controlling terminal), standard output and
// standard error discarded, default signal handling, never waited for by the caller.
// Thread-safety: callable from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace desktop {

// How the shell starts programs; tests replace it to capture the command lines.
using Spawner = std::function<void(const std::vector<std::string>& argv)>;

// Starts argv[0] (looked up on PATH) with `argv`; a background thread reaps it when it
// ends. Throws std::system_error (French message naming the program) when it cannot start,
// std::invalid_argument for an empty command line.
void spawn_detached(const std::vector<std::string>& argv);

}  // namespace desktop
