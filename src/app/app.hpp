// The web application: the application's state (services/app_state.hpp), made here and
// handed to every feature's route group, mounted in a fixed order; the request guard
// (edition, host, origin of state-changing requests, per-launch access cookie), the error
// answers, the home page with the edition's branding, the routes that the application
// carries itself (mix analysis, on the state's), and the tag cleaner's state, whose routes
// it registers after its own. The desktop shell builds one after the settings are loaded,
// draws the access token with `activer_garde`, then serves it and hands the state to its
// window; tests build several side by side, each on its own library.
// Thread-safety: built on the start-up thread; afterwards the guard and the handlers run
// concurrently on the request threads (the token is read atomically).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/mix_routes.hpp"
#include "base/platform_words.hpp"
#include "http/web.hpp"
#include "services/tag_cleaner.hpp"
#include "tessera/recettes/recettes.hpp"

namespace services {
class AppState;  // services/app_state.hpp
}

namespace app {

inline constexpr std::string_view GARDE_COOKIE = "mb_jeton";

inline constexpr std::string_view kRefusedMessage = "Action refusée par l'app. Relance Quillmarsh.";
inline constexpr std::string_view kUnexpectedMessage =
    "Une erreur imprévue s'est produite. Réessaie ; si elle revient, relance Quillmarsh.";
inline constexpr std::string_view kMessageReserve = "Pas encore disponible dans Quillmarsh pour " TESSERA_SYSTEM ".";

// What the application is built from. The defaults are the running program's; tests
// choose the edition, the folders and the worlds.
struct Options {
  std::string edition;                  // empty: the process's edition
  std::filesystem::path root;           // empty: the application's root folder (ROOT)
  std::filesystem::path database;       // the library in use; empty: REKORDBOX_DB once the settings are loaded
  // Whether an interrupted rekordbox write waits to be resumed at this launch; empty:
  // the collection manager's.
  std::function<bool()> reprise_a_faire;
  MixWorld mix;                         // the mix analysis and the mix downloader
  services::CleanerWorld rangement;     // empty members: the program's own
  std::filesystem::path cleaner_journal;  // empty: cleaner-journal.json in APP_SUPPORT_DIR
  // The correction recipes' world; empty: the real library (REKORDBOX_DB, BACKUP_DIR).
  std::optional<tessera::recettes::World> recettes;
  // What POST /api/compte/redemarrer finally calls; empty: the program's exec of itself.
  std::function<void()> relancer;
};

class WebApp {
 public:
  explicit WebApp(Options options);
  ~WebApp();
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;

  const web::Application& application() const { return *app_; }
  const std::string& edition() const { return edition_; }
  bool publique() const { return publique_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& static_folder() const { return static_; }
  MixState& mix();
  // The application's state; the window is given it too.
  const std::shared_ptr<services::AppState>& state() const { return state_; }
  services::CleanerState& cleaner() { return *cleaner_; }
  tessera::recettes::Previews& recettes() { return *recettes_; }

  // Draws a new per-launch token (32 bytes of the system's CSPRNG, URL-safe base64
  // without padding: 43 characters), replaces any earlier one and returns it.
  std::string activer_garde();
  // The current token; empty before the first activer_garde.
  std::string jeton() const;

 private:
  std::optional<web::Response> garder(web::Request& request) const;
  web::Response erreur_http(web::Request& request, const web::HttpError& error) const;
  web::Response erreur_imprevue(web::Request& request, std::exception_ptr error) const;
  web::Response home(web::Request& request) const;

  std::string edition_;
  bool publique_ = false;
  std::filesystem::path root_;
  std::filesystem::path static_;
  std::function<bool()> reprise_a_faire_;
  std::shared_ptr<services::AppState> state_;
  std::unique_ptr<web::Application> app_;
  std::unique_ptr<services::CleanerState> cleaner_;
  std::shared_ptr<tessera::recettes::Previews> recettes_;
  std::atomic<std::shared_ptr<const std::string>> jeton_;
};

// Builds the application: loads the settings file beside the code (never replacing a
// variable already set), makes the application's state, mounts the route groups on it,
// installs the guard and the error handlers and registers the application's own routes.
// Failures (a state that cannot be made) propagate: the start-up ends with them.
std::unique_ptr<WebApp> build_app(Options options = {});

// The public edition's rewrites of the page, applied in order, each to the first
// occurrence only.
std::string rebrand_publique(std::string page);

// True when `host` (a Host header) names this machine's loopback by name or address,
// once cut at its last ":".
bool is_local_host(std::string_view host);

}  // namespace app
