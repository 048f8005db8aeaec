/*
 * Answers the set studio's requests about drafts, tracklists, exports and styles by checking the
 * input, calling one domain function and shaping its result as JSON. The handlers share a World
 * whose functions are settled when the group is built and called anew by the requests that need
 * them. JSON bodies enter through corps(), an uploaded file through a streaming reader. Handlers
 * give their own 401 and 404 answers; other refusals leave them as exceptions, which group_errors
 * turns into a status or passes on.
 */
#include "api/catalogue_fichiers_api.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "services/studio.hpp"
#include "api/rekordbox_api.hpp"
#include "base/jsontext.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "tessera/ancien_set_catalogue/ancien_set.hpp"
#include "tessera/catalogue_fichiers/appariement.hpp"
#include "tessera/catalogue_fichiers/brouillons.hpp"
#include "tessera/catalogue_fichiers/export.hpp"
#include "tessera/catalogue_fichiers/preferences.hpp"
#include "tessera/catalogue_fichiers/tracklist.hpp"
#include "services/collection.hpp"

namespace api {

namespace cf = tessera::catalogue_fichiers;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using web::Request;
using web::Response;

namespace catalogue_fichiers_api {

namespace {

// The group's settled seams: catalogue_fichiers_bp fills every function before a route can run, so
// handlers call them without testing for empty. The account alone may stay null, and account()
// then asks COMPTE() at each call.
struct World {
  std::shared_ptr<tessera::compte::Compte> compte;
  std::function<std::filesystem::path()> app_support;
  std::function<std::shared_ptr<const tessera::rekordbox::Library>()> library;
  std::function<std::filesystem::path()> database;
  std::function<std::shared_ptr<const tessera::manage::Catalog>()> catalog;
  std::function<std::filesystem::path()> racine;
  std::function<std::string()> origine;

  tessera::compte::Compte& account() const { return compte ? *compte : *tessera::compte::COMPTE(); }
};

// `_corps`: the JSON object of the body; a body sent with another Content-Type is refused
// with 415, as on every JSON route; anything else is "Données illisibles.".
ordered_json corps(const Request& req) {
  req.refuse_other_than_json();
  if (!base::jsontext::is_json_content_type(req.header("Content-Type"))) {
    throw cf::InputError(std::string(kUnreadableDataMessage));
  }
  auto body = base::jsontext::parse<ordered_json>(req.body, false);
  // An array, a number or a text is valid JSON but is refused here too, so callers can look up
  // members straight away.
  if (!body.is_object()) throw cf::InputError(std::string(kUnreadableDataMessage));
  return body;
}

// The empty text stands for no known address, whether the state is not an object, lacks the member
// or holds something other than a string.
std::string email_of(tessera::compte::Compte& compte) {
  const json etat = compte.etat();
  if (!etat.is_object() || !etat.contains("email") || !etat["email"].is_string()) return "";
  return etat["email"].get<std::string>();
}

// Shared by the three routes that answer tracks, so a tracklist that was read, a match and a
// rekordbox playlist have the same member names.
json track_json(const cf::TracklistTrack& p) {
  return json{{"artiste", p.artiste}, {"titre", p.titre}, {"remix", p.remix}};
}

// The account is checked first, so a request without one gets 401 whatever its method or body. The
// draft is kept under the identity derived from the account's email, and GET answers an empty
// object when there is none yet.
Response brouillon(const World& s, const Request& req) {
  const std::string compte = cf::identite(email_of(s.account()));
  if (compte.empty()) return Response::error(401, cf::kNoAccountDraftMessage);
  const auto db = cf::BROUILLONS(s.app_support());
  if (req.method == "GET") {
    const auto contenu = cf::read_draft(db, compte);
    return Response::json(contenu ? base::jsontext::parse<ordered_json>(*contenu) : ordered_json::object());
  }
  // The limit holds for what was declared and for what was read (a chunked body declares nothing).
  const auto declared = base::text::parse_digits(req.header("Content-Length"));
  // Either size is enough to refuse. A declared length over the limit is refused even if the body
  // read is shorter, and a body without the header is still measured by what arrived. This comes
  // before the body is parsed.
  if ((declared && static_cast<std::uint64_t>(*declared) > cf::kMaxDraftBytes) ||
      req.body.size() > cf::kMaxDraftBytes) {
    throw cf::InputError(std::string(cf::kDraftTooLargeMessage));
  }
  // The text is built in full before the write, so a body refused by corps() or draft_text()
  // leaves the stored draft as it was.
  const std::string texte = cf::draft_text(corps(req));
  cf::write_draft(db, compte, texte);
  return Response::json(json{{"ok", true}});
}

Response lire(Request& req) {
  // The file goes to the reader as it arrives; at most one byte past the reader's limit is
  // read: enough for it to refuse the file.
  std::optional<cf::TracklistReader> reader;
  // The reader can be built only once the file name is known, so the first callback creates it and
  // the second feeds it; feed relies on the name having come first.
  const auto part = stream_file_part(req, "fichier", cf::MAX_OCTETS + 1,
                                     {[&](std::string_view filename) { reader.emplace(filename); },
                                      [&](std::string_view piece) { reader->feed(piece); }});
  // Without a file part the reader may not exist, so this test has to stay ahead of finish().
  if (!part) throw cf::InputError(std::string(kChooseFileMessage));
  const auto reading = reader->finish();
  json pistes = json::array();
  for (const auto& p : reading.pistes) pistes.push_back(track_json(p));
  json playlists = json::array();
  for (const auto& p : reading.playlists) playlists.push_back(json{{"nom", p.nom}, {"indices", p.indices}});
  return Response::json(
      json{{"pistes", std::move(pistes)}, {"playlists", std::move(playlists)}, {"ignorees", reading.dropped}});
}

// Checks the whole list before the account is used: one bad track refuses the request and nothing
// is matched. An empty list is refused, as is one longer than kMaxMatchTracks.
Response apparier(const World& s, const Request& req) {
  const ordered_json body = corps(req);
  const auto pistes = body.find("pistes");
  if (pistes == body.end() || !pistes->is_array() || pistes->empty() || pistes->size() > cf::kMaxMatchTracks) {
    throw cf::InputError(std::string(kMatchCountMessage));
  }
  std::vector<cf::TracklistTrack> lignes;
  for (const auto& item : *pistes) {
    if (!item.is_object() || !item.contains("titre") || !item["titre"].is_string()) {
      throw cf::InputError(std::string(kUnreadableTrackMessage));
    }
    // The title must be a JSON string, but the artist and remix are more lenient: a missing one is
    // empty, and another type goes through value_text.
    const auto text_of = [&](const char* member) { return item.contains(member) ? cf::value_text(item[member]) : ""; };
    lignes.push_back(cf::TracklistTrack{text_of("artiste"), item["titre"].get<std::string>(), text_of("remix")});
  }
  const auto result = cf::apparier(lignes, s.account());
  json morceaux = json::array();
  for (const auto& m : result.morceaux) {
    json entry = track_json(m.track);
    // The id arrives as JSON text and is parsed so that the answer carries its real type: the text
    // 123 becomes the number 123, not a string.
    entry["id"] = json::parse(m.id);
    morceaux.push_back(std::move(entry));
  }
  return Response::json(json{{"morceaux", std::move(morceaux)}, {"absents", result.absents}});
}

// Tells whether a value is an integer from 1 to INT64_MAX. The unsigned case comes first because
// is_number_integer also holds for unsigned values; the upper bound keeps the later int64
// conversion from wrapping. So 0, -5, 3.0 and 9223372036854775808 are all refused.
bool positive_int(const ordered_json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() >= 1 && v.get<std::uint64_t>() <= INT64_MAX;
  return v.is_number_integer() && v.get<std::int64_t>() >= 1;
}

Response export_set(const World& s, const Request& req) {
  const ordered_json body = corps(req);
  // A missing member becomes null, which then fails the is_string or is_array test below like any
  // other wrong type.
  const auto member = [&](const char* name) { return body.contains(name) ? body[name] : ordered_json(); };
  const ordered_json ids = member("ids");
  const ordered_json format = member("format");
  if (!format.is_string() || (format != "xml" && format != "m3u8") || !ids.is_array() || ids.empty() ||
      ids.size() > cf::kMaxMatchTracks || !std::all_of(ids.begin(), ids.end(), positive_int)) {
    throw cf::InputError(std::string(kExportRequestMessage));
  }
  cf::ExportRequest demande;
  demande.format = format.get<std::string>();
  for (const auto& id : ids) demande.ids.push_back(id.get<std::int64_t>());
  // A body without this member exports with no titles, but an explicit null is not an array and is
  // refused.
  const ordered_json morceaux = body.contains("morceaux") ? body["morceaux"] : ordered_json::array();
  if (!morceaux.is_array() || morceaux.size() > cf::kMaxMatchTracks) {
    throw cf::InputError(std::string(kUnreadableTitlesMessage));
  }
  for (const auto& m : morceaux) {
    // Unlike the ids to export, these may be zero or negative; they only have to be integers that
    // fit in 64 signed bits, so that the conversion below keeps their value.
    if (!m.is_object() || !m.contains("id") || !m["id"].is_number_integer() ||
        (m["id"].is_number_unsigned() && m["id"].get<std::uint64_t>() > INT64_MAX)) {
      throw cf::InputError(std::string(kUnreadableTitlesMessage));
    }
    const auto text_of = [&](const char* name) { return m.contains(name) ? cf::value_text(m[name]) : ""; };
    demande.morceaux.push_back(
        cf::SetEntry{m["id"].get<std::int64_t>(), text_of("artiste"), text_of("titre"), text_of("remix")});
  }
  const ordered_json nom = member("nom");
  // The cut counts code points rather than bytes, so an accented letter at the limit is not split.
  // A name that is not truthy, such as a missing one, gives the default name.
  demande.nom = cf::truthy(nom) ? base::text::first_code_points(cf::value_text(nom), cf::kMaxName)
                                : std::string(cf::kDefaultName);
  // No account is required here: without a known email the correspondence is read for the empty
  // text and the export goes on.
  const std::string email = email_of(s.account());
  const auto mapping = cf::read_correspondence(s.app_support() / "quillmarsh-collection.json", email);
  // Held in a local so that the library stays alive while exporter works on it by reference.
  const auto library = s.library();
  const auto result = cf::exporter(demande, *library, mapping, tessera::rekordbox::installation_of(s.database()));
  return Response::json(json{{"texte", result.texte}, {"presents", result.present_count}, {"absents", result.absents}});
}

Response preferences(const World& s, const Request& req) {
  auto& compte = s.account();
  // The uid comes from the account's key store and is needed for reading as well as saving; a
  // missing or empty one answers 401 before the method is looked at.
  const auto uid = compte.trousseau().lire(tessera::compte::kUidItem);
  if (!uid || uid->empty()) return Response::error(401, cf::kReconnectForStylesMessage);
  cf::canonical_uuid(*uid);  // a uid that is no UUID is refused before anything is sent
  if (req.method == "GET") return Response::json(json{{"styles", cf::read_styles(compte, *uid)}});
  const ordered_json body = corps(req);
  // A missing member is passed as null, leaving valid_styles to decide on it. The checked list,
  // not the body's own, is both saved and answered.
  const auto styles = cf::valid_styles(body.contains("styles") ? json(body["styles"]) : json());
  cf::save_styles(compte, *uid, styles, email_of(compte));
  return Response::json(json{{"styles", styles}});
}

Response ancien(const World& s) {
  json morceaux = json::array();
  for (const auto& m : tessera::ancien_set_catalogue::ancien_set(s.racine(), s.origine())) {
    morceaux.push_back(json{{"id", m.id}, {"titre", m.titre}, {"artiste", m.artiste}});
  }
  return Response::json(json{{"morceaux", std::move(morceaux)}});
}

Response playlist_locale(const World& s, const Request& req) {
  const std::string& digits = req.view_arg("pid");
  // The id as rekordbox writes it: decimal without leading zeros.
  const auto first = digits.find_first_not_of('0');
  // For example 007 becomes 7. A run of zeros has no other digit to start from, so 000 becomes 0
  // rather than the empty text.
  const std::string pid = first == std::string::npos ? "0" : digits.substr(first);
  const auto catalog = s.catalog();
  const auto found = cf::playlist_locale(*catalog, pid);
  if (!found) return Response::error(404, cf::kPlaylistNotFoundMessage);
  json pistes = json::array();
  for (const auto& p : found->pistes) pistes.push_back(track_json(p));
  return Response::json(json{{"pistes", std::move(pistes)}, {"total", found->total}});
}

// `invalide` and `service`: input errors 400, account errors their status or 502.
std::optional<Response> group_errors(Request&, std::exception_ptr error) {
  // Rethrowing is how the type of a stored exception is found. A parse_error needs its own branch
  // because it does not derive from std::invalid_argument.
  try {
    std::rethrow_exception(error);
  } catch (const tessera::compte::CompteErreur& e) {
    // An absent status and a status of 0 both mean that there is no HTTP answer to pass on, hence
    // 502.
    const int status = e.http_status && *e.http_status != 0 ? *e.http_status : 502;
    return Response::error(status, e.what());
  } catch (const std::invalid_argument& e) {
    return Response::error(400, e.what());
  } catch (const nlohmann::json::parse_error& e) {
    return Response::error(400, e.what());
  } catch (...) {
    // Nothing is answered for other failures, which leaves them to whoever handles errors beyond
    // this group.
    return std::nullopt;
  }
}

}  // namespace

}  // namespace catalogue_fichiers_api

// Fills each empty seam with the running program's and registers the routes. The defaults are
// wrapped in functions, so paths are asked for at each call and not fixed here. The handlers share
// one World through a shared_ptr they capture, which keeps it alive as long as the routes.
web::RouteGroup catalogue_fichiers_bp(CatalogueWorld world) {
  namespace c = catalogue_fichiers_api;
  auto s = std::make_shared<c::World>();
  s->compte = world.compte;
  s->app_support = world.app_support ? world.app_support : [] { return base::paths::app_support_dir(); };
  s->database = world.database ? world.database : [] { return tessera::rekordbox::REKORDBOX_DB(); };
  // The database must be settled before this point, since the studio is built over it. One studio
  // fills whichever of the two seams is empty, so when both are, library and catalogue come from
  // the same one.
  if (!world.library || !world.catalog) {
    services::StudioWorld studio;
    studio.database = s->database;
    const auto own = std::make_shared<services::Studio>(std::move(studio));
    if (!world.library) world.library = own->world().library;
    if (!world.catalog) world.catalog = own->world().catalog;
  }
  s->library = world.library;
  s->catalog = world.catalog;
  s->racine = world.racine ? world.racine : [] { return tessera::ancien_set_catalogue::RACINE(); };
  s->origine = world.origine ? world.origine : [] { return tessera::ancien_set_catalogue::ORIGINE(); };
  web::RouteGroup group("catalogue_fichiers");
  group.route("/brouillon", {"GET", "PUT"}, "brouillon", [s](Request& req) { return c::brouillon(*s, req); });
  // The body is not buffered: kStream lets lire() pull the file through its reader, and the larger
  // limit leaves the reader to refuse a file that is slightly too big.
  group.post("/lire", "lire", [](Request& req) { return c::lire(req); }, c::kUploadBodyLimit, web::BodyMode::kStream);
  group.post("/apparier", "apparier", [s](Request& req) { return c::apparier(*s, req); });
  group.post("/export", "export", [s](Request& req) { return c::export_set(*s, req); });
  group.route("/preferences", {"GET", "PUT"}, "preferences", [s](Request& req) { return c::preferences(*s, req); });
  group.get("/ancien", "ancien", [s](Request&) { return c::ancien(*s); });
  group.get("/rekordbox/<int:pid>", "playlist_locale", [s](Request& req) { return c::playlist_locale(*s, req); });
  group.on_error(c::group_errors);
  return group;
}

}  // namespace api
