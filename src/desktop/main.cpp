// Entry of the program. A worker child ("--worker <kind>") only decides the edition and
// runs its routine. The application sets OPENBLAS_NUM_THREADS before anything else,
// decides the edition, then hands over to desktop::start with the real world: the GTK
// window kit, or the headless kit with --headless or without a display (the address is
// then printed as the first line of standard output and the server runs until SIGINT or
// SIGTERM).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <CLI/CLI.hpp>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "desktop/headless_window.hpp"
#include "desktop/startup.hpp"
#include "desktop/workers.hpp"
#include "tessera/core/edition.hpp"
#include "tessera/filing/rangement_fiabilite.hpp"
#include "tessera/maj/maj.hpp"
#include "base/logging.hpp"
#ifdef TESSERA_HAVE_GTK
#include "desktop/gtk_catalogue.hpp"
#include "desktop/gtk_window.hpp"
#endif

namespace {

int g_stop_pipe[2] = {-1, -1};

#ifdef TESSERA_HAVE_GTK
bool has_display() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}
#endif

int worker_main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "Processus de travail sans sorte : --worker <sorte>" << std::endl;
    return 2;
  }
  try {
    (void)tessera::edition::EDITION();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return desktop::run_worker(argv[2], std::vector<std::string>(argv + 3, argv + argc), std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
  // The reliability measure starts quillmarsh-worker when it lies beside this program;
  // the same worker runs here when it does not.
  desktop::register_worker(tessera::rangement::kWorkerKind, [](const std::vector<std::string>&) {
    return tessera::rangement::serve_worker(tessera::rangement::kWorkerChannelFd);
  });
  // A worker child inherits the application's environment, this variable included.
  if (argc >= 2 && argv[1] == desktop::kWorkerFlag) return worker_main(argc, argv);

  // Numeric libraries read this when they load; one thread each keeps the machine free.
  ::setenv("OPENBLAS_NUM_THREADS", "1", 1);

  CLI::App cli{"Quillmarsh"};
  bool headless = false;
  cli.add_flag("--headless", headless, "Serve without a window and print the address");
  CLI11_PARSE(cli, argc, argv);

  desktop::StartOptions options;
  try {
    // The edition is decided before any settings file is read.
    options.publique = tessera::edition::PUBLIQUE();
  } catch (const std::exception& e) {
    std::cerr << "Démarrage impossible : " << e.what() << std::endl;
    return 1;
  }
#ifdef TESSERA_HAVE_GTK
  options.headless = headless || !has_display();
  // WebKitGTK's DMA-BUF renderer paints nothing on machines without a usable GPU (virtual
  // machines, remote displays); the shared-memory path works everywhere. A user who sets
  // the variable keeps their choice.
  if (!options.headless) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
#else
  options.headless = true;
#endif

  // SIGINT and SIGTERM end the loop through a pipe read by one waiting thread: libraries
  // start threads of their own before main (JavaScriptCore does), so a blocked mask in
  // the threads made here could not keep the default action away.
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) {
    std::cerr << "Démarrage impossible : pas de tube pour les signaux" << std::endl;
    return 1;
  }
  struct sigaction on_stop {};
  on_stop.sa_handler = [](int sig) {
    const char c = static_cast<char>(sig);
    [[maybe_unused]] auto written = ::write(g_stop_pipe[1], &c, 1);
  };
  sigemptyset(&on_stop.sa_mask);
  on_stop.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &on_stop, nullptr);
  ::sigaction(SIGTERM, &on_stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::mutex kit_mutex;
  std::shared_ptr<desktop::WindowKit> kit;
  bool stop_requested = false;
  std::atomic<bool> finished{false};

  desktop::StartupWorld world;
  // The public edition's updater: the shell's quit hook, then a check now and every six hours.
  world.updater = [](desktop::QuitHook quitter) {
    const auto maj = tessera::maj::MAJ();
    maj->set_quitter(std::move(quitter));
    maj->surveiller();
  };
#ifdef TESSERA_HAVE_GTK
  if (!options.headless) world.catalogue = desktop::gtk_catalogue_panel();
#endif
  world.make_kit = [&]() -> std::shared_ptr<desktop::WindowKit> {
    std::shared_ptr<desktop::WindowKit> made;
#ifdef TESSERA_HAVE_GTK
    if (!options.headless) made = desktop::make_gtk_kit();
#endif
    if (!made) made = desktop::HeadlessKit::create();
    std::lock_guard lock(kit_mutex);
    kit = made;
    if (stop_requested) kit->quit();
    return made;
  };

  std::thread waiter([&] {
    char sig = 0;
    while (::read(g_stop_pipe[0], &sig, 1) < 0 && errno == EINTR) {
    }
    if (finished) return;
    base::logging::get("desktop")->info("Arrêt demandé (signal {})", static_cast<int>(sig));
    std::lock_guard lock(kit_mutex);
    stop_requested = true;
    if (kit) kit->quit();
  });

  const int status = desktop::start(options, std::move(world));
  finished = true;
  const char wake = 0;
  [[maybe_unused]] auto written = ::write(g_stop_pipe[1], &wake, 1);
  waiter.join();
  return status;
}
