// A process table of a test's own. A test that must ask the real process list (not a fake
// one) runs again in new user, PID and mount namespaces with /proc mounted for them: there
// it sees only the processes it starts, and no other test nor a DJ program of the machine
// sees them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A process table laid out as /proc in `folder` that lists this process alone (its entry
// links to this process's own), for the functions that read a table from a given root.
// Returns the table's root.
std::filesystem::path table_of_this_process(const std::filesystem::path& folder);

// The command line that runs `argv` in a process table of its own (new user, PID and
// mount namespaces, /proc mounted for them, the program the first process there and sent
// SIGTERM if `unshare` ends first); its first element is an absolute path. Nothing when
// the system gives no such table.
std::optional<std::vector<std::string>> with_private_processes(const std::vector<std::string>& argv);

// True in the run that rerun_with_private_processes started.
bool has_private_processes();

// Runs the current test again, alone, in a process table of its own (through util-linux's
// `unshare`) and reports a failure of that run as a failure of the current test; its output
// comes out with this one's. Returns why when the system gives no such table (no user
// namespaces, no `unshare`): the caller then skips.
std::optional<std::string> rerun_with_private_processes();

}  // namespace testing_support
