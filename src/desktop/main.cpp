// Entry of the program: settings, logging, the web application and the local server on
// 127.0.0.1 at a port the system chooses. Without a window (--headless, or no display)
// the address is printed as the first line of standard output and the server runs
// until SIGINT or SIGTERM.
#include <signal.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/app.hpp"
#include "app/web.hpp"
#include "tessera/edition.hpp"
#include "tessera/env.hpp"
#include "tessera/logging.hpp"
#include "tessera/paths.hpp"

namespace {

bool has_display() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

}  // namespace

int main(int argc, char** argv) {
  // Numeric libraries read this when they load; one thread each keeps the machine free.
  ::setenv("OPENBLAS_NUM_THREADS", "1", 1);

  CLI::App cli{"Quillmarsh"};
  bool headless = false;
  cli.add_flag("--headless", headless, "Serve without a window and print the address");
  CLI11_PARSE(cli, argc, argv);

  // The edition is decided before any settings file is read.
  const bool publique = tessera::edition::PUBLIQUE();
  const std::string title(tessera::edition::titre(publique));

  // Signals are taken by one waiting thread; every other thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  tessera::logging::setup(tessera::paths::log_file());
  auto log = tessera::logging::get("desktop");
  log->info("Démarrage de {} (édition {})", title, tessera::edition::EDITION());

  try {
    tessera::env::load_env_file(tessera::paths::app_support_dir() / ".env");
    auto web_app = app::build_app();
    web_app->activer_garde();

    web::Server server(web_app->application());
    server.on_stop([&] { web_app->mix().STORE.wake_all(); });
    const int port = server.bind("127.0.0.1", 0);
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";

    if (!headless && has_display())
      log->warn("La fenêtre n'est pas encore disponible : l'application sert sans fenêtre.");
    std::cout << address << std::endl;
    log->info("Serveur local sur {}", address);

    std::thread waiter([&] {
      int sig = 0;
      sigwait(&stop_signals, &sig);
      log->info("Arrêt demandé (signal {})", sig);
      server.stop();
    });
    server.serve();
    if (!server.stopping()) pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    log->info("Arrêt propre");
    return 0;
  } catch (const std::exception& e) {
    log->critical("Démarrage impossible : {}", e.what());
    std::cerr << "Démarrage impossible : " << e.what() << std::endl;
    return 1;
  }
}
