// Start-up and shutdown of the application: logging, the tool path, the user's settings,
// the ffmpeg check (a notice window and nothing else when it fails), the web application
// and its local server on 127.0.0.1, the main window with the bridge object, file drops
// wired after every load, the updater's quit hook in the public edition, the Dock identity
// step, and the native event loop. `start` takes its world (window kit, program lookup,
// process spawner, logging, updater) so that its steps can be tested with the headless kit;
// the real main only fills them.
// Thread-safety: start runs on the main thread and returns when the event loop has ended.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "base/leftovers.hpp"
#include "desktop/constants.hpp"
#include "desktop/desktop_api.hpp"
#include "desktop/window.hpp"

namespace desktop {

// The updater's quit hook: ends the application from any thread.
using QuitHook = std::function<void()>;

struct StartOptions {
  // --headless: the address "http://127.0.0.1:PORT/" is printed as the first line of `out`
  // before the loop, and a missing ffmpeg prints the notice to `err` and ends with 0.
  bool headless = false;
  // The public edition; main decides it (tessera::edition::PUBLIQUE) before any settings
  // file is read.
  bool publique = false;
  // The running program (its grandparent's "Helpers" folder is the tool folder); empty:
  // /proc/self/exe.
  std::filesystem::path executable;
  // Folders put on PATH after the tool folder, each only when it exists.
  std::vector<std::filesystem::path> bin_dirs{HOMEBREW_BIN_DIRS.begin(), HOMEBREW_BIN_DIRS.end()};
  // The user's settings file; empty: APP_SUPPORT_DIR/.env.
  std::filesystem::path env_file;
  // How the web application is built (its root folder, its worlds).
  app::Options app;
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
};

struct StartupWorld {
  // Makes the window kit; called once, after the user's settings are loaded. Required.
  std::function<std::shared_ptr<WindowKit>()> make_kit;
  // Finds a program on the current PATH; empty: find_program.
  std::function<std::optional<std::filesystem::path>(const std::string& name)> find_program;
  // Starts detached programs (the browser); empty: spawn_detached.
  Spawner spawn;
  // Sets up the process's logging; empty: journal().
  std::function<void()> journal;
  // The public edition's updater receives the quit hook here and starts its 6-hour watch
  // (main sets it to tessera::maj::MAJ; empty: nothing is installed).
  std::function<void(QuitHook quitter)> updater;
  // The catalogue panel (DesktopApi.open_catalogue_url); empty: not available yet.
  CataloguePanel catalogue;
};

// Brings the application up and runs it. Returns the exit status: 0 when the loop has
// ended (or the notice window was closed), 1 after a failure of any step after logging
// (unreadable user settings, no server, storage folder not writable...), written to `err`.
int start(const StartOptions& options, StartupWorld world);

// What an earlier run that died left behind, removed at start before anything new is
// made: the scratch folders no process holds (base::fsutil::remove_stale_scratch), the
// atomic writes' temporary files anywhere in `data_folder`, and the tag saves' hidden
// copies beside the files of the newest batch of `cleaner_journal`; the last two only once
// their writer has ended (a second instance or a tool that runs keeps its own). Logged;
// returns the number of entries removed. Never throws.
int remove_leftovers(const std::filesystem::path& data_folder, const std::filesystem::path& cleaner_journal,
                     const base::leftovers::World& world = base::leftovers::real_world());

// Logging of the whole process, once: the rotating file in the log folder and the console;
// nothing at all when the folder or the file cannot be made.
void journal();

// The tool folder shipped with the application (the resolved executable's grandparent
// joined with "Helpers") when it holds a regular file "ffmpeg" (a link to one counts);
// else nothing.
std::vector<std::string> outils_embarques(const std::filesystem::path& executable);

// The PATH of the started application: the tool folder, the existing `bin_dirs`, then the
// inherited PATH (empty text when unset), joined with ":". Nothing is removed.
std::string extended_path(const std::vector<std::string>& tools, const std::vector<std::filesystem::path>& bin_dirs,
                          const char* inherited);

// The first executable regular file `name` in the folders of $PATH, or nothing.
std::optional<std::filesystem::path> find_program(const std::string& name);

// The notice's text without its markup, one line per paragraph (for --headless).
std::string notice_text();

// The quit hook: arms a timer that calls `force_exit` after `delay` (default: ends the
// process at once with status 0), then destroys every open window, oldest first.
QuitHook make_quit_hook(std::shared_ptr<WindowKit> kit, std::function<void()> force_exit = {},
                        std::chrono::milliseconds delay = std::chrono::seconds(5));

// The Dock identity step. Linux desktops take the application's name and icon from its
// desktop entry, as a built macOS application takes them from its bundle: nothing to do
// here, so no hook is returned.
std::function<void()> identite_dock();

}  // namespace desktop
