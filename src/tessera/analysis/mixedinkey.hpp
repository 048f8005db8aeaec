// Has Mixed In Key 11 analyse one audio file and waits for its answer: asks the system to
// open the file in Mixed In Key in the background, then watches the file until the energy
// mark Mixed In Key writes into its ID3 tag has appeared and the file has stopped changing.
// Called by the cleaner routes and the enrichment scan for a file without a Mixed In Key
// energy; they compare the answer with the status constants below.
// Thread-safety: no state and no lock; `analyse` blocks its caller for up to about two
// minutes. The opener, the energy and state readings and the pause are injected.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tessera::mixedinkey {

inline constexpr const char* APP_NAME = "Mixed In Key 11";
// "/Applications/Mixed In Key 11.app".
std::filesystem::path APP_PATH();
inline constexpr double POLL_SECONDS = 1.0;  // pause before each look at the file
inline constexpr int MAX_POLLS = 120;        // looks before giving up
inline constexpr int STABLE_POLLS = 3;       // unchanged looks in a row that make the file stable

// The answers of `analyse`.
inline constexpr const char* ALREADY = "déjà analysé";
inline constexpr const char* DONE = "analysé";
inline constexpr const char* NO_ANSWER = "sans réponse";
inline constexpr const char* UNAVAILABLE = "absent";

// A command ran but ended with a non-zero status.
class CommandFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// (modification time in nanoseconds, size in bytes) of a file.
using State = std::pair<std::int64_t, std::int64_t>;

// Runs a command with its output captured, failing on a non-zero status: throws
// base::subprocess::Failure or std::system_error when it cannot be started, CommandFailed when
// it ends badly.
using Opener = std::function<void(const std::vector<std::string>& argv)>;

struct World {
  Opener opener;                                                // default: open_command
  std::function<int(const std::filesystem::path&)> energy;     // default: energy_of
  std::function<State(const std::filesystem::path&)> state;    // default: state_of
  std::function<void(double seconds)> sleep;                   // default: pause the thread
};

// True when something exists at APP_PATH().
bool available();

// Mixed In Key's energy mark in the file's ID3 tag ("TXXX:EnergyLevel"); 0 when none or
// unreadable. Never throws.
int energy_of(const std::filesystem::path& path);

// The file's state. Throws std::filesystem::filesystem_error when it is missing.
State state_of(const std::filesystem::path& path);

// The default opener. On macOS it runs the command (no shell, output captured); elsewhere
// the system has no `open -g -a` and it throws std::system_error (ENOSYS).
void open_command(const std::vector<std::string>& argv);

// ALREADY when the file already has an energy (nothing run); UNAVAILABLE when the opener
// fails; DONE once the energy is non-zero and the state was unchanged on STABLE_POLLS
// looks in a row; NO_ANSWER after MAX_POLLS looks. Errors of `state` pass unchanged.
std::string analyse(const std::filesystem::path& path, const World& world = {});

}  // namespace tessera::mixedinkey
