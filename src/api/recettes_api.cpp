#include "api/recettes_api.hpp"

#include "tessera/rekordbox/rekordbox.hpp"

namespace api {
namespace {

namespace recettes = tessera::recettes;

web::Response answer(const recettes::Reponse& r) { return web::Response::json(r.body, r.status); }

nlohmann::json demande(const web::Request& req) { return recettes::lire_demande(req.header("Content-Type"), req.body); }

std::optional<web::Response> erreurs(web::Request&, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const recettes::Invalide& e) {
    return web::Response::error(400, e.what());
  } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
    return web::Response::error(503, e.what());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

web::RouteGroup recettes_bp(std::shared_ptr<recettes::Apercus> apercus) {
  web::RouteGroup group("recettes", "/api/recettes");
  group.on_error(erreurs);
  group.get("/catalogue", "catalogue",
            [apercus](web::Request&) { return web::Response::json(recettes::catalogue_json(apercus->limite())); });
  group.post("/apercu", "apercu", [apercus](web::Request& req) { return answer(apercus->apercu(demande(req))); });
  group.post("/appliquer", "appliquer",
             [apercus](web::Request& req) { return answer(apercus->appliquer(demande(req))); });
  return group;
}

}  // namespace api
