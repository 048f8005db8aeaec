#include "api/recettes_api.hpp"

#include "api/batch_refusal.hpp"
#include "api/unavailable.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace api {
namespace {

namespace recettes = tessera::recettes;

// The recipes read their body themselves (integers beyond 64 bits stay integers), so the
// HTTP layer's refusal of other content types is asked for first, as for every JSON route.
nlohmann::json request_json(const web::Request& req) {
  req.refuse_other_than_json();
  return recettes::read_request(req.header("Content-Type"), req.body);
}

std::optional<web::Response> group_errors(web::Request&, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const recettes::InvalidValue& e) {
    return web::Response::error(400, e.what());
  } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
    return unavailable_answer(e);
  } catch (...) {
    return std::nullopt;
  }
}

web::Response catalogue(const recettes::Previews& previews, web::Request&) {
  return web::Response::json(recettes::catalogue_json(previews.limite()));
}

web::Response apercu(recettes::Previews& previews, web::Request& req) {
  return web::Response::json(previews.apercu(request_json(req)));
}

web::Response appliquer(recettes::Previews& previews, web::Request& req) {
  const auto body = request_json(req);
  try {
    return web::Response::json(previews.appliquer(body));
  } catch (const recettes::Refused& e) {
    return web::Response::error(409, e.what());
  } catch (...) {
    // Bad values and other failures go on to the group's handler.
    return write_refusal(std::current_exception());
  }
}

}  // namespace

web::RouteGroup recettes_bp(std::shared_ptr<recettes::Previews> previews) {
  web::RouteGroup group("recettes", "/api/recettes");
  group.on_error(group_errors);
  group.get("/catalogue", "catalogue", [previews](web::Request& req) { return catalogue(*previews, req); });
  group.post("/apercu", "apercu", [previews](web::Request& req) { return apercu(*previews, req); });
  group.post("/appliquer", "appliquer", [previews](web::Request& req) { return appliquer(*previews, req); });
  return group;
}

}  // namespace api
