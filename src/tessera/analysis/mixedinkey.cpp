/*
 * Requests an analysis through an opener command, then polls the file's energy tag and its
 * modification time and size. Each empty member of World falls back to the real function here, so
 * a caller can replace one alone. Launch failures become a status, while errors from reading the
 * state reach the caller.
 */
#include "tessera/analysis/mixedinkey.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "base/subprocess.hpp"
#include "tessera/tags/tagfiles.hpp"

namespace tessera::mixedinkey {

namespace fs = std::filesystem;

fs::path APP_PATH() { return fs::path("/Applications") / (std::string(APP_NAME) + ".app"); }

bool available() {
  std::error_code ec;
  return fs::exists(APP_PATH(), ec);
}

int energy_of(const fs::path& path) {
  try {
    return tagfiles::read_dj_tags(path).energy;
  } catch (const std::exception&) {
    // During polling, a tag that cannot be read yet counts as no energy, so analyse keeps waiting.
    return 0;
  }
}

State state_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw fs::filesystem_error("stat", path, std::error_code(errno, std::generic_category()));
  const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return {ns, static_cast<std::int64_t>(st.st_size)};
}

void open_command(const std::vector<std::string>& argv) {
#ifdef __APPLE__
  const base::subprocess::Result result = base::subprocess::run(argv);
  if (result.exit_status != 0) throw CommandFailed(result.err);
#else
  (void)argv;
  throw std::system_error(ENOSYS, std::generic_category(), "open -g -a");
#endif
}

std::string analyse(const fs::path& path, const World& world) {
  auto energy = [&](const fs::path& p) { return world.energy ? world.energy(p) : energy_of(p); };
  auto state = [&](const fs::path& p) { return world.state ? world.state(p) : state_of(p); };
  auto sleep = [&](double seconds) {
    if (world.sleep)
      world.sleep(seconds);
    else
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };

  if (energy(path) != 0) return ALREADY;
  // Each argument is its own element, so spaces in the application name or the path need no
  // quoting.
  const std::vector<std::string> argv{"open", "-g", "-a", APP_NAME, path.string()};
  try {
    if (world.opener)
      world.opener(argv);
    else
      open_command(argv);
  } catch (const base::subprocess::Failure&) {
    return UNAVAILABLE;
  } catch (const std::system_error&) {
    return UNAVAILABLE;
  } catch (const CommandFailed&) {
    return UNAVAILABLE;
  }

  int stable = 0;
  std::optional<State> last;
  for (int poll = 0; poll < MAX_POLLS; ++poll) {
    sleep(POLL_SECONDS);
    const State current = state(path);
    // The first look has nothing to compare with and counts 0; three unchanged looks after it
    // reach STABLE_POLLS, so DONE takes at least four looks. A change resets the count.
    stable = (last && *last == current) ? stable + 1 : 0;
    last = current;
    // Both are needed: the energy can appear while the file is still being written, and a file not
    // yet touched is stable without one.
    if (energy(path) != 0 && stable >= STABLE_POLLS) return DONE;
  }
  return NO_ANSWER;
}

}  // namespace tessera::mixedinkey
