/*
 * Exposes the Quillmarsh service to the page as thin JSON routes: each handler checks its input
 * and hands over to tessera::quillmarsh with the account, and in most cases the local file and the
 * service's world. All of them read one immutable Shared, built when the group is created with the
 * missing defaults filled in. Failures are not caught in the handlers; they reach one function
 * that maps known exceptions to a status. The catalogue routes are attached to the same group and
 * use the same account.
 */
#include "api/quillmarsh_api.hpp"
#include "api/quillmarsh_catalogue.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>

#include "api/rekordbox_api.hpp"
#include "api/unavailable.hpp"
#include "base/jsontext.hpp"
#include "base/text.hpp"
#include "tessera/constructeur_catalogue/catalogue.hpp"
#include "tessera/quillmarsh/collection.hpp"
#include "tessera/quillmarsh/pages.hpp"
#include "services/collection.hpp"

namespace api {
namespace {

namespace qm = tessera::quillmarsh;
using nlohmann::json;
using nlohmann::ordered_json;
using tessera::constructeur_catalogue::truthy;

inline constexpr std::string_view kBadListMessage = "Liste de morceaux invalide.";
inline constexpr std::string_view kBadDjMessage = "DJ invalide.";

// The body when it is declared as JSON and parses; anything else counts as absent (null),
// but a body sent with another Content-Type is refused with 415, as on every JSON route.
json body_of(const web::Request& req) {
  req.refuse_other_than_json();
  // Reached with another type only when the refusal above let the request through; such a body
  // counts as absent.
  if (!base::jsontext::is_json_content_type(req.header("Content-Type"))) return json();
  // The false asks for a discarded value instead of an exception on bad JSON; the next line turns
  // it into null.
  json body = base::jsontext::parse<json>(req.body, false);
  return body.is_discarded() ? json() : body;
}

// The body as the object the routes read: a false or absent body is {}; a true body that is
// not an object has no members either.
json object_of(const web::Request& req) {
  json body = body_of(req);
  return body.is_object() ? body : json::object();
}

// A path segment of digits as an id; a number too large for one matches nothing.
std::int64_t id_of(const web::Request& req, std::string_view name) {
  const auto id = base::text::parse_digits(req.view_arg(name));
  // The dereference below has no check of its own, so it relies on abort() not returning.
  if (!id) web::abort(404);
  return *id;
}

// What the handlers share. compte() dereferences without a test, so world.compte must be set
// before a Shared is built, as quillmarsh_bp() does. fichier() asks for the default path at each
// call when the world names none.
struct Shared {
  QuillmarshWorld world;
  tessera::compte::Compte& compte() const { return *world.compte; }
  std::filesystem::path fichier() const { return world.fichier.empty() ? qm::FICHIER() : world.fichier; }
  const qm::World& w() const { return world.quillmarsh; }
};

web::Response etat(const Shared& shared, web::Request&) {
  ordered_json answer = qm::etat(shared.fichier(), &shared.compte());
  // Added here, on top of the state, so that the page gets the site's address from the same
  // answer.
  answer["site"] = qm::SITE();
  return web::Response::json(answer);
}

web::Response synchroniser(const Shared& shared, web::Request&) {
  // The library first: without rekordbox nothing is sent to the service.
  const auto library = shared.world.current_library();
  return web::Response::json(qm::synchroniser(shared.compte(), *library, shared.fichier(), shared.w()));
}

web::Response apres(const Shared& shared, web::Request& req) {
  return web::Response::json(qm::apres(shared.compte(), req.view_arg("content_id"), shared.fichier(), shared.w()));
}

web::Response a_acheter(const Shared& shared, web::Request&) {
  return web::Response::json(qm::a_acheter(shared.compte(), shared.fichier(), shared.w()));
}

// One entry that is not a string refuses the whole list, and nothing is sent to the service. An
// empty list is valid, and the order and repeats are passed on unchanged.
web::Response enchainements(const Shared& shared, web::Request& req) {
  const json body = object_of(req);
  const auto found = body.find("ids");
  if (found == body.end() || !found->is_array()) return web::Response::error(400, kBadListMessage);
  std::vector<std::string> ids;
  for (const auto& id : *found) {
    if (!id.is_string()) return web::Response::error(400, kBadListMessage);
    ids.push_back(id.get<std::string>());
  }
  return web::Response::json(qm::enchainements(shared.compte(), ids, shared.fichier(), shared.w()));
}

web::Response decouvrir(const Shared& shared, web::Request& req) {
  // Only the exact value "1" asks for a refresh; an absent argument, "true" or "0" does not.
  const bool actualiser = req.arg("actualiser") == std::optional<std::string>("1");
  return web::Response::json(qm::decouvrir(shared.compte(), shared.fichier(), actualiser, shared.w()));
}

web::Response morceau(const Shared& shared, web::Request& req) {
  return web::Response::json(qm::fiche_morceau(shared.compte(), id_of(req, "tid"), shared.fichier(), shared.w()));
}

web::Response mix(const Shared& shared, web::Request& req) {
  return web::Response::json(qm::fiche_mix(shared.compte(), id_of(req, "mid"), shared.fichier(), shared.w()));
}

web::Response dj(const Shared& shared, web::Request& req) {
  return web::Response::json(qm::fiche_dj(shared.compte(), id_of(req, "did"), shared.fichier(), shared.w()));
}

web::Response djs(const Shared& shared, web::Request& req) {
  // An absent "q" is searched as the empty string rather than refused.
  const ordered_json found = qm::chercher_dj(shared.compte(), req.arg("q").value_or(""), shared.fichier(), shared.w());
  return web::Response::json(ordered_json{{"djs", found}});
}

web::Response suivis(const Shared& shared, web::Request&) {
  return web::Response::json(json{{"suivis", qm::suivis(shared.compte())}});
}

// Follows or stops following a DJ and answers with the resulting list. The id must be a JSON
// integer: "12" and 12.0 are refused.
web::Response suivre(const Shared& shared, web::Request& req) {
  const json body = object_of(req);
  const auto given = body.find("dj");
  // The parser stores non-negative integers as unsigned, so a value above the signed maximum must
  // be caught before the conversion: 9223372036854775808 would otherwise wrap to a negative id.
  if (given == body.end() || !given->is_number_integer() ||
      (given->is_number_unsigned() &&
       given->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
    return web::Response::error(400, kBadDjMessage);
  const auto wanted = body.find("suivre");
  // Following is the default: {"dj": 12} follows, and {"dj": 12, "suivre": false} stops. Other
  // values are judged by truthy(), so they are not refused for their type.
  const bool oui = wanted == body.end() || truthy(*wanted);
  return web::Response::json(
      json{{"suivis", qm::suivre(shared.compte(), given->get<std::int64_t>(), oui, shared.fichier())}});
}

}  // namespace

// Rethrows the stored exception to sort it by type. An exception it does not know gives nullopt,
// which leaves the error unanswered here instead of hiding it behind a wrong status.
std::optional<web::Response> quillmarsh_errors(web::Request&, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const tessera::compte::CompteErreur& e) {
    // The service's own status stays behind: the page only tells the cloud failed.
    return web::Response::error(502, e.what());
  } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
    return unavailable_answer(e);
  } catch (const tessera::constructeur_catalogue::ParametreInvalide& e) {
    return web::Response::error(400, e.what());
  } catch (...) {
    return std::nullopt;
  }
}

web::RouteGroup quillmarsh_bp(QuillmarshWorld world) {
  if (!world.compte) world.compte = tessera::compte::COMPTE();
  if (!world.current_library) {
    // The collection is created once, with the function, and kept by it; later calls ask that same
    // object for its library.
    world.current_library = [collection = std::make_shared<services::Collection>()] { return collection->library(); };
  }
  // The world is moved from here on, so the code below must read shared->world. The defaults above
  // have to be set before this line, since Shared is const afterwards.
  auto shared = std::make_shared<const Shared>(Shared{std::move(world)});

  web::RouteGroup group("quillmarsh", "/api/quillmarsh");
  group.on_error(quillmarsh_errors);

  group.get("", "etat", [shared](web::Request& req) { return etat(*shared, req); });
  group.post("/synchroniser", "synchroniser", [shared](web::Request& req) { return synchroniser(*shared, req); });
  group.get("/apres/<content_id>", "apres", [shared](web::Request& req) { return apres(*shared, req); });
  group.get("/a-acheter", "a_acheter", [shared](web::Request& req) { return a_acheter(*shared, req); });
  group.post("/enchainements", "enchainements", [shared](web::Request& req) { return enchainements(*shared, req); });
  group.get("/decouvrir", "decouvrir", [shared](web::Request& req) { return decouvrir(*shared, req); });
  // The names in the pattern must match those given to id_of() in the handlers: tid, mid and did.
  // The content id above is passed on as text instead.
  group.get("/morceau/<int:tid>", "morceau", [shared](web::Request& req) { return morceau(*shared, req); });
  group.get("/mix/<int:mid>", "mix", [shared](web::Request& req) { return mix(*shared, req); });
  group.get("/dj/<int:did>", "dj", [shared](web::Request& req) { return dj(*shared, req); });
  group.get("/djs", "djs", [shared](web::Request& req) { return djs(*shared, req); });
  group.get("/suivis", "suivis", [shared](web::Request& req) { return suivis(*shared, req); });
  group.post("/suivis", "suivre", [shared](web::Request& req) { return suivre(*shared, req); });

  // The catalogue routes come last, under this group's error handlers.
  add_catalogue_routes(group, CatalogueRoutesWorld{shared->world.compte, {}});

  return group;
}

}  // namespace api
