/*
 * Reads catalogue requests, calls the set builder's operations with the shared account and shapes
 * what comes back as JSON. Identifiers in the path pass through id_segment and set bodies through
 * set_json before the account is used, so bad input ends as ParametreInvalide without a remote
 * call. Failures are left to the group's error handler; the one refusal answered on the spot is
 * the 404 for a playlist that is not found. add_catalogue_routes fills the account in, freezes the
 * world and hands it to every route, so concurrent handlers only read it.
 */
#include "api/quillmarsh_catalogue.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "base/jsontext.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/constructeur_catalogue/catalogue.hpp"
#include "tessera/constructeur_catalogue/set_edits.hpp"

namespace api {
namespace {

namespace cc = tessera::constructeur_catalogue;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using web::Request;
using web::Response;

// The first three texts travel as ParametreInvalide messages; the last is answered directly with a
// 404.
constexpr std::string_view kBadSetBody = "Paramètres du set invalides.";
constexpr std::string_view kBadTrackId = "Morceau du catalogue invalide.";
constexpr std::string_view kBadPlaylistId = "Playlist invalide.";
constexpr std::string_view kPlaylistNotFound = "Cette playlist est introuvable dans ton compte.";

// A path segment of decimal digits as a catalogue track identifier, or none when it lies
// outside the identifiers' range (0, or past 2^53 - 1 however many digits it has).
std::optional<std::int64_t> id_segment(const std::string& digits) {
  // Leading zeros are skipped so that only significant digits count: "0007" gives first = 3 and
  // one digit, hence 7, while "000" has no such digit and gives none. The limit of 16 digits also
  // keeps std::stoull from overflowing, since 9999999999999999 fits easily in 64 bits.
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos || digits.size() - first > 16) return std::nullopt;
  const json value = std::stoull(digits.substr(first));
  // Sixteen digits can still exceed the range: 9007199254740992 passes the length test and is one
  // past 2^53 - 1, so est_id has the last word.
  if (!cc::est_id(value)) return std::nullopt;
  return value.get<std::int64_t>();
}

// The track records of a list of catalogue rows, in order; anything but a list is an
// answer the routes cannot read.
ordered_json records_of(const json& rows) {
  // This is not a ParametreInvalide, because the request was fine and the answer was not; it must
  // not be reported as a 400.
  if (!rows.is_array()) throw std::out_of_range("catalogue rows are not a list");
  ordered_json out = ordered_json::array();
  for (const json& r : rows) out.push_back(cc::morceau(r));
  return out;
}

// No records still give the member, as an empty array, so the answer keeps its shape.
ordered_json wrap(const char* name, const std::vector<ordered_json>& records) {
  ordered_json out = ordered_json::object();
  out[name] = ordered_json(records);
  return out;
}

}  // namespace

json set_json(const Request& request) {
  // The refusal comes first so that a wrong Content-Type gets its 415 rather than the message
  // about an invalid set. A request that passes it without being declared as JSON still falls
  // through to the throw, as does valid JSON that is not an object, such as [1, 2].
  request.refuse_other_than_json();
  if (base::jsontext::is_json_content_type(request.header("Content-Type"))) {
    json body = base::jsontext::parse<json>(request.body, false);
    if (body.is_object()) return body;
  }
  throw cc::ParametreInvalide(std::string(kBadSetBody));
}

namespace {

// Relies on add_catalogue_routes having filled in the account; a null one would be dereferenced
// here. The constness of the world does not extend to the account it points to.
tessera::compte::Compte& account_of(const CatalogueRoutesWorld& world) { return *world.compte; }

Response recherche_catalogue(const CatalogueRoutesWorld& world, Request& req) {
  // A missing q is searched as an empty text, not refused.
  return Response::json(wrap("morceaux", cc::rechercher(account_of(world), req.arg("q").value_or(""))));
}

Response tendances_catalogue(const CatalogueRoutesWorld& world, Request&) {
  const json answer = cc::rpc(account_of(world), "pub_tendances", ordered_json::object());
  // at() throws when "lignes" is missing, so an unexpected answer fails the request instead of
  // passing for an empty list.
  return Response::json(ordered_json{{"morceaux", records_of(answer.at("lignes"))}});
}

Response suivants_catalogue(const CatalogueRoutesWorld& world, Request& req) {
  // The route's int placeholder still lets through 0 and numbers that are too large; id_segment
  // turns those into a 400.
  const auto tid = id_segment(req.view_arg("tid"));
  if (!tid) throw cc::ParametreInvalide(std::string(kBadTrackId));
  return Response::json(wrap("morceaux", cc::suivants(account_of(world), *tid)));
}

Response styles_catalogue(const CatalogueRoutesWorld& world, Request&) {
  return Response::json(json{{"styles", cc::preparer(account_of(world), "styles", ordered_json::object())}});
}

Response generer_catalogue(const CatalogueRoutesWorld& world, Request& req) {
  const json body = set_json(req);
  // The world's calendar goes along here and in remplacer_catalogue; ordering, scoring and saving
  // do not take it.
  return Response::json(wrap("morceaux", cc::generer(account_of(world), body, world.world)));
}

Response ordonner_catalogue(const CatalogueRoutesWorld& world, Request& req) {
  const json body = set_json(req);
  // The operation's own object is the answer, without a wrapping member; score and enregistrer
  // work the same way.
  return Response::json(cc::ordonner(account_of(world), body));
}

Response score_catalogue(const CatalogueRoutesWorld& world, Request& req) {
  const json body = set_json(req);
  return Response::json(cc::score(account_of(world), body));
}

Response enregistrer_catalogue(const CatalogueRoutesWorld& world, Request& req) {
  const json body = set_json(req);
  return Response::json(cc::enregistrer(account_of(world), body));
}

Response playlists_catalogue(const CatalogueRoutesWorld& world, Request&) {
  const json answer = cc::rpc(account_of(world), "pub_mes_favoris", ordered_json::object());
  return Response::json(json{{"playlists", answer.at("playlists")}});
}

Response playlist_catalogue(const CatalogueRoutesWorld& world, Request& req) {
  const auto pid = id_segment(req.view_arg("pid"));
  if (!pid) throw cc::ParametreInvalide(std::string(kBadPlaylistId));
  // Straight to the transport: a null answer is a playlist the account does not have.
  const json answer = account_of(world).appeler("POST", "/rest/v1/rpc/pub_playlist", ordered_json{{"p_id", *pid}});
  // Must precede the reads below: at() on a null answer would throw and the 404 would be lost.
  if (!cc::truthy(answer)) return Response::error(404, kPlaylistNotFound);
  ordered_json out = ordered_json::object();
  out["id"] = answer.at("id");
  out["nom"] = answer.at("nom");
  out["morceaux"] = records_of(answer.at("morceaux"));
  return Response::json(out);
}

Response remplacer_catalogue(const CatalogueRoutesWorld& world, Request& req) {
  const json body = set_json(req);
  const std::optional<ordered_json> found = cc::remplacer(account_of(world), body, world.world);
  ordered_json out = ordered_json::object();
  // A default ordered_json is null, so finding no replacement answers {"morceau": null} with
  // status 200.
  out["morceau"] = found ? *found : ordered_json();
  return Response::json(out);
}

}  // namespace

void add_catalogue_routes(web::RouteGroup& group, CatalogueRoutesWorld world) {
  // Must happen before the world becomes const. The account is therefore chosen once, when the
  // routes are added, and not at each request.
  if (!world.compte) world.compte = tessera::compte::COMPTE();
  // Each route's lambda holds a copy of this pointer, which keeps the world and its account alive
  // as long as the routes.
  auto shared = std::make_shared<const CatalogueRoutesWorld>(std::move(world));
  group.get("/catalogue/recherche", "recherche_catalogue",
            [shared](Request& req) { return recherche_catalogue(*shared, req); });
  group.get("/catalogue/tendances", "tendances_catalogue",
            [shared](Request& req) { return tendances_catalogue(*shared, req); });
  // The placeholder's name must equal the one the handler passes to view_arg; the same holds for
  // pid below.
  group.get("/catalogue/suivants/<int:tid>", "suivants_catalogue",
            [shared](Request& req) { return suivants_catalogue(*shared, req); });
  group.get("/catalogue/styles", "styles_catalogue", [shared](Request& req) { return styles_catalogue(*shared, req); });
  group.post("/catalogue/generer", "generer_catalogue",
             [shared](Request& req) { return generer_catalogue(*shared, req); });
  group.post("/catalogue/ordonner", "ordonner_catalogue",
             [shared](Request& req) { return ordonner_catalogue(*shared, req); });
  group.post("/catalogue/score", "score_catalogue", [shared](Request& req) { return score_catalogue(*shared, req); });
  group.post("/catalogue/enregistrer", "enregistrer_catalogue",
             [shared](Request& req) { return enregistrer_catalogue(*shared, req); });
  group.get("/catalogue/playlists", "playlists_catalogue",
            [shared](Request& req) { return playlists_catalogue(*shared, req); });
  group.get("/catalogue/playlists/<int:pid>", "playlist_catalogue",
            [shared](Request& req) { return playlist_catalogue(*shared, req); });
  group.post("/catalogue/remplacer", "remplacer_catalogue",
             [shared](Request& req) { return remplacer_catalogue(*shared, req); });
}

}  // namespace api
