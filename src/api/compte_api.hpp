// compte_api (account routes): the route group "compte" (URL prefix /api/compte), the
// page's door to the cloud account (state, password sign-in, device link, sign-out),
// to the choice of the rekordbox database with the restart that applies it, and to the
// updater (state, check, install).
// The account is tessera::compte's, the updater and the restart tessera::maj's; the
// handlers read the request, call one operation and answer its result. A refusal of the
// service answers 400 {"error"}; the update routes always answer 200.
// Thread-safety: handlers run concurrently; the time of the last derivation is an atomic.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "http/web.hpp"
#include "tessera/compte/compte.hpp"

namespace tessera::maj {
class Maj;
}

namespace api {

// The seams of the group; every empty member takes the running program's.
struct CompteWorld {
  std::shared_ptr<tessera::compte::Compte> compte;            // COMPTE()
  std::shared_ptr<tessera::maj::Maj> maj;                     // MAJ()
  std::function<double()> clock;                              // wall clock, seconds
  // The library in use: REKORDBOX_DB(), or an empty path when several were found and
  // none chosen.
  std::function<std::filesystem::path()> rekordbox_db;
  std::function<std::vector<std::filesystem::path>()> bases;  // chercher_bases()
  std::function<std::vector<std::filesystem::path>()> lieux;  // rekordbox::search_places()
  // Why a database names no file: rekordbox::missing_library_text(db) (of LOCATION() for
  // the empty path).
  std::function<std::string(const std::filesystem::path& db)> absente;
  std::filesystem::path choice_file;                          // rekordbox::CHEMIN_CHOISI()
  std::filesystem::path dossier_journaux;                     // the write engine's journal folder
  std::function<void()> relancer;                             // maj::relancer()
  double relaunch_delay = 0.5;                                // seconds before the exec
};

// The group, routes in this order: GET "", POST /motdepasse, POST /lier, GET /lier,
// POST /deconnexion, GET /rekordbox, POST /rekordbox, POST /redemarrer, GET /maj,
// POST /maj/verifier, POST /maj/installer.
web::RouteGroup compte_bp(CompteWorld world = {});

}  // namespace api
