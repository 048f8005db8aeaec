// quillmarsh_catalogue (catalogue routes): the catalogue set builder's routes under
// /api/quillmarsh/catalogue. Search, trending tracks, next tracks, styles, the account's
// saved playlists, and the set routes (generate, order, score, save, replace) whose body
// must be a JSON object. Each route reads its input, calls one operation of
// tessera::constructeur_catalogue with the account, and answers JSON.
// Callers: the /api/quillmarsh route group adds these routes to itself; its error handler
// (quillmarsh_errors) answers ParametreInvalide 400 and CompteErreur 502.
// Thread-safety: the routes keep no state; requests run concurrently and share the account.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "http/web.hpp"
#include "tessera/constructeur_catalogue/generation.hpp"

namespace tessera::compte {
class Compte;
}

namespace api {

// The seams of the catalogue routes; every empty member takes the running program's.
struct CatalogueRoutesWorld {
  std::shared_ptr<tessera::compte::Compte> compte;  // COMPTE()
  tessera::constructeur_catalogue::World world;     // the local calendar
};

// Adds to `group` (whose prefix is /api/quillmarsh), in this order: GET
// /catalogue/recherche, GET /catalogue/tendances, GET /catalogue/suivants/<int:tid>, GET
// /catalogue/styles, POST /catalogue/generer, POST /catalogue/ordonner, POST
// /catalogue/score, POST /catalogue/enregistrer, GET /catalogue/playlists, GET
// /catalogue/playlists/<int:pid>, POST /catalogue/remplacer.
void add_catalogue_routes(web::RouteGroup& group, CatalogueRoutesWorld world = {});

// The request body when it is declared as JSON and holds a JSON object; HttpError 415 for a
// body sent with another Content-Type, as on every JSON route; otherwise ParametreInvalide
// "Paramètres du set invalides.".
nlohmann::json set_json(const web::Request& request);

}  // namespace api
