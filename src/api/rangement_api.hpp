// rangement_api (filing routes): the route group "rangement", mounted without a URL prefix.
// The reliability measure of the filing proposals (stored result, whether it still fits
// the library, starting a measurement task), the polling and cancelling of any background
// task of the process (/api/taches), the memory of filing corrections (summary, clearing),
// and rekordbox backups (list, restore preview, restore task).
// The work is tessera::rangement's, tessera::historique's and tessera::tache's; handlers
// read the request, call one of them and answer JSON. An unreadable library answers 503
// through the group's error handler.
// Thread-safety: handlers run on request threads; starting a measurement or a restore
// checks for a running one and registers the new task in one step
// (services/filing_tasks.hpp), so two requests never start two.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "http/web.hpp"
#include "tessera/core/tache.hpp"
#include "tessera/filing/rangement_fiabilite.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace services {
class Collection;
class FilingLaunches;
}  // namespace services

namespace api {

namespace rangement_api {

// Where the routes meet the world; empty members take the application's own.
struct World {
  // The collection in use and the launches of the filing tasks; null: the group's own (a
  // collection over db()).
  std::shared_ptr<services::Collection> collection{};
  std::shared_ptr<services::FilingLaunches> launches{};
  // The current library (throws RekordboxUnavailable); the collection's by default.
  std::function<std::shared_ptr<const tessera::rekordbox::Library>()> current_library;
  // The sound index of a library; any throw means none. By default the collection's,
  // built again only when the library's signature changes.
  std::function<std::shared_ptr<const tessera::anlz::SoundIndex>(const tessera::rekordbox::Library&)> sound_index;
  // The filing targets of a library (the user's targets less the event playlists).
  std::function<std::set<std::string>(const tessera::rekordbox::Library&)> targets;
  // The library's change signature (db_signature of REKORDBOX_DB).
  std::function<std::optional<tessera::rekordbox::Signature>()> signature;
  // Worker processes per measurement (tache::coeurs).
  std::function<int()> coeurs;
  // The database and the backup folder (REKORDBOX_DB, BACKUP_DIR), and the process list
  // that decides whether rekordbox is open.
  std::function<std::filesystem::path()> db;
  std::function<std::filesystem::path()> backup_dir;
  tessera::rbwrite::ProcessLister processes;
  // The stored files; none: their places in APP_SUPPORT_DIR.
  std::optional<std::filesystem::path> reliability_file;
  std::optional<std::filesystem::path> corrections_file;
  // How the measurement starts its worker processes.
  tessera::rangement::World measure;
};

// The JSON object /api/taches answers for a task's state, twelve members in this order:
// "id", "sorte", "total", "fait", "etape", "pourcent", "ecoule_s", "reste_s" (integer or
// null), "fini", "annulee", "erreur", "resultat". "resultat" is null when the work gave
// nothing (or has not completed), a measurement's summary as it is stored, or a
// restoration's outcome as tessera::historique::to_json writes it.
nlohmann::ordered_json task_json(const tessera::tache::State& state);

}  // namespace rangement_api

// The group, routes in order: GET and POST /api/rangement/fiabilite, GET and DELETE
// /api/taches/<tache_id>, GET and DELETE /api/rangement/corrections, GET
// /api/rangement/sauvegardes, GET and POST /api/rangement/sauvegardes/<nom>.
web::RouteGroup rangement_bp(rangement_api::World world = {});

}  // namespace api
