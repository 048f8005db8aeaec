/*
 * Brings the application up in a fixed order and keeps it running until the window loop ends.
 * Logging and the removal of leftovers come first, then PATH is extended, since the lookup of
 * ffmpeg and ffprobe reads it. If either tool is missing, a notice replaces the whole application.
 * Otherwise the local server starts before the window that loads its address, and the bridge links
 * the page to the desktop methods. The small helpers compute the tool folder, the PATH text and
 * the notice text, and the quit hook closes the windows from outside the loop.
 */
#include "desktop/startup.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <system_error>
#include <thread>

#include "http/web.hpp"
#include "desktop/bridge.hpp"
#include "desktop/drops.hpp"
#include "tessera/core/edition.hpp"
#include "base/env.hpp"
#include "base/logging.hpp"
#include "base/fsutil.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "tessera/tags/tagfiles.hpp"
#include "zadidevi/mixxx/register.hpp"
#include "zadidevi/rekordbox/register.hpp"
#include "zadidevi/serato/register.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// Gives an empty path when the link cannot be read; outils_embarques then finds no tool folder and
// start goes on without one.
fs::path running_executable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

// Both tests are needed: a directory can also pass the X_OK check, as that bit means search
// permission there.
bool executable_file(const fs::path& file) {
  std::error_code ec;
  return fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

std::string app_name(bool publique) { return std::string(tessera::edition::titre(publique)); }

void journal() { base::logging::setup(base::paths::log_file()); }

int remove_leftovers(const fs::path& data_folder, const fs::path& cleaner_journal,
                     const base::leftovers::World& world) {
  auto log = base::logging::get("desktop");
  const int scratch = base::fsutil::remove_stale_scratch();
  if (scratch > 0) log->info("{} dossier(s) temporaire(s) d'une session précédente supprimé(s)", scratch);
  const int temporaries = base::fsutil::remove_stale_temporaries(data_folder, world);
  if (temporaries > 0) log->info("{} fichier(s) temporaire(s) d'une écriture interrompue supprimé(s)", temporaries);
  const int copies = tessera::tagfiles::remove_stale_copies(cleaner_journal, world);
  if (copies > 0) log->info("{} copie(s) temporaire(s) d'un enregistrement de tags interrompu supprimée(s)", copies);
  return scratch + temporaries + copies;
}

// Links are resolved first, so a program started through a link still finds the folder beside its
// real location: /opt/q/bin/app leads to /opt/q/Helpers. A path that cannot be resolved gives an
// empty list, not an error.
std::vector<std::string> outils_embarques(const fs::path& executable) {
  std::error_code ec;
  const auto resolved = fs::canonical(executable, ec);
  if (ec) return {};
  const auto folder = resolved.parent_path().parent_path() / "Helpers";
  if (!fs::is_regular_file(folder / "ffmpeg", ec)) return {};
  return {folder.string()};
}

// Order decides which copy of a program wins, so the shipped tools come before the system's. With
// tools {"/t"}, an existing /a, a missing /b and an inherited "/usr/bin", the result is
// "/t:/a:/usr/bin".
std::string extended_path(const std::vector<std::string>& tools, const std::vector<fs::path>& bin_dirs,
                          const char* inherited) {
  std::vector<std::string> parts = tools;
  for (const auto& dir : bin_dirs) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) parts.push_back(dir.string());
  }
  parts.push_back(inherited ? inherited : "");
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? ":" : "") + parts[i];
  return joined;
}

// Reads PATH at each call, so it sees the value start has just set. Empty entries are skipped, and
// the last entry, which has no colon after it, is tried before the search gives up.
std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (!dir.empty() && executable_file(fs::path(dir) / name)) return fs::path(dir) / name;
    if (colon == std::string_view::npos) return std::nullopt;
    rest = rest.substr(colon + 1);
  }
}

// Drops everything between "<" and ">", then trims the lines and leaves out blank ones. Lines come
// from the line breaks in the source text, not from the tags, and character entities are not
// decoded.
std::string notice_text() {
  std::string plain;
  bool in_tag = false;
  for (char c : FFMPEG_MISSING_HTML) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) plain += c;
  }
  std::string text;
  for (const auto& line : base::text::splitlines(plain)) {
    auto stripped = base::text::strip(line);
    if (!stripped.empty()) text += stripped + "\n";
  }
  return text;
}

// The hook shares ownership of the kit, so it stays usable for as long as the updater holds it.
// The default exit is std::_Exit, which runs no destructors or atexit handlers and so cannot wait
// on a stuck thread.
QuitHook make_quit_hook(std::shared_ptr<WindowKit> kit, std::function<void()> force_exit,
                        std::chrono::milliseconds delay) {
  if (!force_exit) force_exit = [] { std::_Exit(0); };
  return [kit = std::move(kit), force_exit = std::move(force_exit), delay] {
    // A thread that will not end must not keep the old version running once the new one
    // is being installed.
    std::thread([force_exit, delay] {
      std::this_thread::sleep_for(delay);
      force_exit();
    }).detach();
    // The timer is armed before this loop, so a destroy that blocks is still covered by the forced
    // exit. The windows are listed when the hook is called, not when it is made.
    for (const auto& window : kit->windows()) window->destroy();
  };
}

std::function<void()> identite_dock() { return {}; }

int start(const StartOptions& options, StartupWorld world) {
  // Only these two entries get their default here; the spawner and the catalogue panel are passed
  // on to DesktopApi as they came.
  if (!world.find_program) world.find_program = find_program;
  if (!world.journal) world.journal = journal;
  std::ostream& out = *options.out;
  std::ostream& err = *options.err;
  const std::string title = app_name(options.publique);

  world.journal();
  auto log = base::logging::get("desktop");
  log->info("Démarrage de {} (édition {})", title,
            options.publique ? tessera::edition::kPublicEdition : tessera::edition::kPersonalEdition);
  // What a crashed run left behind goes before anything new is made.
  remove_leftovers(base::paths::app_support_dir(),
                   options.app.cleaner_journal.empty() ? base::paths::app_support_dir() / tessera::tagfiles::JOURNAL_NAME
                                                       : options.app.cleaner_journal);
  try {
    const auto executable = options.executable.empty() ? running_executable() : options.executable;
    const auto path = extended_path(outils_embarques(executable), options.bin_dirs, std::getenv("PATH"));
    ::setenv("PATH", path.c_str(), 1);

    base::env::load_env_file(options.env_file.empty() ? base::paths::app_support_dir() / ".env"
                                                         : options.env_file);

    // The catch below turns this into a logged message and status 1, like any other standard
    // exception in the block.
    if (!world.make_kit) throw std::logic_error("aucune fabrique de fenêtres");
    const std::shared_ptr<WindowKit> kit = world.make_kit();
    kit->allow_downloads(true);

    // Both programs are required. The headless branch returns without running the loop, while the
    // other one shows the notice until its window is closed; both count as a normal end with
    // status 0.
    const bool tools_found = world.find_program("ffmpeg") && world.find_program("ffprobe");
    if (!tools_found) {
      log->warn("ffmpeg ou ffprobe est introuvable sur le PATH : {}", path);
      if (options.headless) {
        err << notice_text() << std::flush;
        return 0;
      }
      WindowOptions notice;
      notice.title = title;
      notice.html = std::string(FFMPEG_MISSING_HTML);
      kit->create_window(std::move(notice));
      kit->run({.storage = {}, .private_mode = true});
      return 0;
    }

    zadidevi::register_rekordbox_formats();
    zadidevi::register_serato_formats();
    zadidevi::register_mixxx_formats();
    auto web_app = app::build_app(options.app);
    web_app->activer_garde();

    // Declared after web_app and therefore destroyed before it, which the stop callback relies on,
    // as it holds web_app by reference.
    web::Server server(web_app->application());
    server.on_stop([&web_app] { web_app->mix().STORE.wake_all(); });
    const int port = server.bind("127.0.0.1", 0);
    server.start();
    const std::string address = "http://127.0.0.1:" + std::to_string(port);
    log->info("Serveur local sur {}/", address);

    auto bridge = std::make_shared<Bridge>();
    // Kept until the loop has ended: the bridge's methods only hold it weakly.
    const auto api =
        std::make_shared<DesktopApi>(kit, DesktopWorld{.spawn = world.spawn, .catalogue = world.catalogue,
                                                       .state = web_app->state()});
    // Done before the window is created, so the page finds the methods from its first load.
    api->register_methods(*bridge);

    WindowOptions settings;
    settings.title = title;
    settings.url = address;
    settings.width = WINDOW_SIZE.width;
    settings.height = WINDOW_SIZE.height;
    settings.min_width = MIN_WINDOW_SIZE.width;
    settings.min_height = MIN_WINDOW_SIZE.height;
    settings.bridge = bridge;
    const auto window = kit->create_window(std::move(settings));
    // The callback belongs to the window itself; a shared pointer in it would make the window keep
    // itself alive.
    std::weak_ptr<Window> weak = window;
    window->on_loaded([weak] {
      if (auto w = weak.lock()) wire_file_drop(w);
    });

    if (options.publique && world.updater) world.updater(make_quit_hook(kit));

    if (auto hook = identite_dock()) window->on_shown(hook);

    // Printed once the server has started, and flushed by std::endl, so a program reading the
    // output can use the address at once.
    if (options.headless) out << address << "/" << std::endl;
    kit->run({.storage = base::paths::app_support_dir() / "webview", .private_mode = false});
    log->info("Arrêt propre");
    return 0;
  } catch (const std::exception& e) {
    log->critical("Démarrage impossible : {}", e.what());
    err << "Démarrage impossible : " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace desktop
