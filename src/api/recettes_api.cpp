#include "api/recettes_api.hpp"

#include "api/unavailable.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace api {
namespace {

namespace recettes = tessera::recettes;

web::Response answer(const recettes::Answer& r) { return web::Response::json(r.body, r.status); }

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

}  // namespace

web::RouteGroup recettes_bp(std::shared_ptr<recettes::Previews> previews) {
  web::RouteGroup group("recettes", "/api/recettes");
  group.on_error(group_errors);
  group.get("/catalogue", "catalogue",
            [previews](web::Request&) { return web::Response::json(recettes::catalogue_json(previews->limite())); });
  group.post("/apercu", "apercu",
             [previews](web::Request& req) { return answer(previews->apercu(request_json(req))); });
  group.post("/appliquer", "appliquer",
             [previews](web::Request& req) { return answer(previews->appliquer(request_json(req))); });
  return group;
}

}  // namespace api
