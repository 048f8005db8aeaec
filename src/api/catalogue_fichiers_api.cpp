#include "api/catalogue_fichiers_api.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

#include "services/manager.hpp"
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

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters of a header value such as `form-data; name="fichier"; filename="a.csv"`.
std::map<std::string, std::string> header_parameters(std::string_view value) {
  std::map<std::string, std::string> out;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    const auto eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    const std::string key = lower_ascii(trim_ascii(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    while (j < value.size() && value[j] == ' ') ++j;
    std::string parameter;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        parameter.push_back(value[j++]);
      }
      i = value.find(';', j);
    } else {
      const auto end = value.find(';', j);
      parameter = std::string(trim_ascii(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    out.emplace(key, std::move(parameter));
  }
  return out;
}

// The Content-Disposition parameters among a part's header lines; none without that header.
std::optional<std::map<std::string, std::string>> disposition_of(std::string_view headers) {
  std::optional<std::map<std::string, std::string>> disposition;
  std::size_t line_start = 0;
  while (line_start <= headers.size()) {
    const auto line_end = std::min(headers.find("\r\n", line_start), headers.size());
    const std::string_view line = headers.substr(line_start, line_end - line_start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && lower_ascii(trim_ascii(line.substr(0, colon))) == "content-disposition") {
      disposition = header_parameters(line.substr(colon + 1));
    }
    line_start = line_end + 2;
  }
  return disposition;
}

// The delimiter of a multipart/form-data body ("--" and its boundary); none for another type.
std::optional<std::string> multipart_delimiter(const Request& request) {
  const std::string content_type = request.header("Content-Type");
  if (!lower_ascii(content_type).starts_with("multipart/form-data")) return std::nullopt;
  const auto parameters = header_parameters(content_type);
  const auto boundary = parameters.find("boundary");
  if (boundary == parameters.end() || boundary->second.empty()) return std::nullopt;
  return "--" + boundary->second;
}

// In a streamed body, a part's header lines longer than this are no part's.
constexpr std::size_t kMaxPartHeaderBytes = 64 * 1024;

}  // namespace

std::optional<FilePart> stream_file_part(Request& request, std::string_view name, std::size_t limit,
                                         const PartSink& sink) {
  const auto found_delimiter = multipart_delimiter(request);
  if (!found_delimiter) return std::nullopt;
  const std::string& delimiter = *found_delimiter;
  const std::string end_marker = "\r\n" + delimiter;
  // What came and is not judged yet: a marker may be cut between two pieces, so the last
  // bytes that could begin one are kept until the next piece.
  std::string pending;
  bool ended = false;
  const auto more = [&] {
    if (ended) return false;
    auto piece = request.read_body();
    if (!piece) {
      ended = true;
      return false;
    }
    if (pending.empty()) {
      pending = std::move(*piece);
    } else {
      pending += *piece;
    }
    return true;
  };
  const auto keep_tail = [&](std::size_t marker_size) {
    if (pending.size() >= marker_size) pending.erase(0, pending.size() - (marker_size - 1));
  };
  // Waits until `text` is in `pending`; nothing at the end of the body or past `bound` bytes.
  const auto wait_for = [&](std::string_view text, std::size_t bound) -> std::optional<std::size_t> {
    while (true) {
      const auto at = pending.find(text);
      if (at != std::string::npos) return at;
      if (pending.size() > bound || !more()) return std::nullopt;
    }
  };

  // The first delimiter, whatever comes before it.
  while (true) {
    const auto at = pending.find(delimiter);
    if (at != std::string::npos) {
      pending.erase(0, at + delimiter.size());
      break;
    }
    keep_tail(delimiter.size());
    if (!more()) return std::nullopt;
  }
  while (true) {
    while (pending.size() < 2 && more()) {
    }
    if (pending.starts_with("--")) return std::nullopt;  // the closing delimiter
    const auto line_end = wait_for("\r\n", kMaxPartHeaderBytes);
    if (!line_end) return std::nullopt;
    pending.erase(0, *line_end + 2);
    const auto headers_end = wait_for("\r\n\r\n", kMaxPartHeaderBytes);
    if (!headers_end) return std::nullopt;
    auto disposition = disposition_of(std::string_view(pending).substr(0, *headers_end));
    pending.erase(0, *headers_end + 4);
    if (disposition && (*disposition)["name"] == name) {
      FilePart part{(*disposition)["filename"], 0, 0, {}};
      sink.start(part.filename);
      const auto take = [&](std::size_t count) {
        const std::size_t n = std::min(count, limit - part.size);
        if (n > 0) sink.content(std::string_view(pending).substr(0, n));
        part.size += n;
        pending.erase(0, count);
      };
      while (true) {
        const auto at = pending.find(end_marker);
        if (at != std::string::npos) {
          take(at);
          break;
        }
        take(pending.size() >= end_marker.size() ? pending.size() - (end_marker.size() - 1) : 0);
        // Enough read: the rest of the body is never waited for.
        if (part.size >= limit) break;
        if (!more()) {
          // A part without its closing delimiter runs to the end of what was received.
          take(pending.size());
          break;
        }
      }
      return part;
    }
    // Another part: skipped up to its end, which is the next delimiter.
    while (true) {
      const auto at = pending.find(end_marker);
      if (at != std::string::npos) {
        pending.erase(0, at + end_marker.size());
        break;
      }
      keep_tail(end_marker.size());
      if (!more()) return std::nullopt;
    }
  }
}

std::optional<FilePart> file_part(const Request& request, std::string_view name, std::size_t limit) {
  auto part = locate(request, name, limit);
  if (part) part->content = request.body.substr(part->offset, part->size);
  return part;
}

std::optional<FilePart> take_file_part(Request& request, std::string_view name, std::size_t limit) {
  auto part = locate(request, name, limit);
  if (!part) return part;
  // The body's own buffer becomes the part's: an upload of 150 MiB is never copied.
  part->content = std::move(request.body);
  part->content.erase(0, part->offset);
  part->content.resize(part->size);
  return part;
}

std::optional<FilePart> locate(const Request& request, std::string_view name, std::size_t limit) {
  const auto found_delimiter = multipart_delimiter(request);
  if (!found_delimiter) return std::nullopt;
  const std::string& delimiter = *found_delimiter;
  const std::string_view body = request.body;
  std::size_t at = body.find(delimiter);
  while (at != std::string_view::npos) {
    std::size_t start = at + delimiter.size();
    if (body.substr(start, 2) == "--") return std::nullopt;  // the closing delimiter
    start = body.find("\r\n", start);
    if (start == std::string_view::npos) return std::nullopt;
    start += 2;
    const auto headers_end = body.find("\r\n\r\n", start);
    if (headers_end == std::string_view::npos) return std::nullopt;
    const std::string end_marker = "\r\n" + delimiter;
    const auto content_end = body.find(end_marker, headers_end + 4);
    auto disposition = disposition_of(body.substr(start, headers_end - start));
    if (disposition && (*disposition)["name"] == name) {
      const std::size_t content_start = headers_end + 4;
      // A part without its closing delimiter runs to the end of what was received.
      const std::size_t size = (content_end == std::string_view::npos ? body.size() : content_end) - content_start;
      return FilePart{(*disposition)["filename"], content_start, std::min(size, limit), {}};
    }
    if (content_end == std::string_view::npos) return std::nullopt;
    at = content_end + 2;
  }
  return std::nullopt;
}

namespace {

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
  if (!body.is_object()) throw cf::InputError(std::string(kUnreadableDataMessage));
  return body;
}

std::string email_of(tessera::compte::Compte& compte) {
  const json etat = compte.etat();
  if (!etat.is_object() || !etat.contains("email") || !etat["email"].is_string()) return "";
  return etat["email"].get<std::string>();
}

json track_json(const cf::TracklistTrack& p) {
  return json{{"artiste", p.artiste}, {"titre", p.titre}, {"remix", p.remix}};
}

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
  if ((declared && static_cast<std::uint64_t>(*declared) > cf::kMaxDraftBytes) ||
      req.body.size() > cf::kMaxDraftBytes) {
    throw cf::InputError(std::string(cf::kDraftTooLargeMessage));
  }
  const std::string texte = cf::draft_text(corps(req));
  cf::write_draft(db, compte, texte);
  return Response::json(json{{"ok", true}});
}

Response lire(Request& req) {
  // The file goes to the reader as it arrives; at most one byte past the reader's limit is
  // read: enough for it to refuse the file.
  std::optional<cf::TracklistReader> reader;
  const auto part = stream_file_part(req, "fichier", cf::MAX_OCTETS + 1,
                                     {[&](std::string_view filename) { reader.emplace(filename); },
                                      [&](std::string_view piece) { reader->feed(piece); }});
  if (!part) throw cf::InputError(std::string(kChooseFileMessage));
  const auto reading = reader->finish();
  json pistes = json::array();
  for (const auto& p : reading.pistes) pistes.push_back(track_json(p));
  json playlists = json::array();
  for (const auto& p : reading.playlists) playlists.push_back(json{{"nom", p.nom}, {"indices", p.indices}});
  return Response::json(
      json{{"pistes", std::move(pistes)}, {"playlists", std::move(playlists)}, {"ignorees", reading.dropped}});
}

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
    const auto text_of = [&](const char* member) { return item.contains(member) ? cf::value_text(item[member]) : ""; };
    lignes.push_back(cf::TracklistTrack{text_of("artiste"), item["titre"].get<std::string>(), text_of("remix")});
  }
  const auto result = cf::apparier(lignes, s.account());
  json morceaux = json::array();
  for (const auto& m : result.morceaux) {
    json entry = track_json(m.track);
    entry["id"] = json::parse(m.id);
    morceaux.push_back(std::move(entry));
  }
  return Response::json(json{{"morceaux", std::move(morceaux)}, {"absents", result.absents}});
}

bool positive_int(const ordered_json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() >= 1 && v.get<std::uint64_t>() <= INT64_MAX;
  return v.is_number_integer() && v.get<std::int64_t>() >= 1;
}

Response export_set(const World& s, const Request& req) {
  const ordered_json body = corps(req);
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
  const ordered_json morceaux = body.contains("morceaux") ? body["morceaux"] : ordered_json::array();
  if (!morceaux.is_array() || morceaux.size() > cf::kMaxMatchTracks) {
    throw cf::InputError(std::string(kUnreadableTitlesMessage));
  }
  for (const auto& m : morceaux) {
    if (!m.is_object() || !m.contains("id") || !m["id"].is_number_integer() ||
        (m["id"].is_number_unsigned() && m["id"].get<std::uint64_t>() > INT64_MAX)) {
      throw cf::InputError(std::string(kUnreadableTitlesMessage));
    }
    const auto text_of = [&](const char* name) { return m.contains(name) ? cf::value_text(m[name]) : ""; };
    demande.morceaux.push_back(
        cf::SetEntry{m["id"].get<std::int64_t>(), text_of("artiste"), text_of("titre"), text_of("remix")});
  }
  const ordered_json nom = member("nom");
  demande.nom = cf::truthy(nom) ? base::text::first_code_points(cf::value_text(nom), cf::kMaxName)
                                : std::string(cf::kDefaultName);
  const std::string email = email_of(s.account());
  const auto mapping = cf::read_correspondence(s.app_support() / "quillmarsh-collection.json", email);
  const auto library = s.library();
  const auto result = cf::exporter(demande, *library, mapping, tessera::rekordbox::installation_of(s.database()));
  return Response::json(json{{"texte", result.texte}, {"presents", result.present_count}, {"absents", result.absents}});
}

Response preferences(const World& s, const Request& req) {
  auto& compte = s.account();
  const auto uid = compte.trousseau().lire(tessera::compte::kUidItem);
  if (!uid || uid->empty()) return Response::error(401, cf::kReconnectForStylesMessage);
  cf::canonical_uuid(*uid);  // a uid that is no UUID is refused before anything is sent
  if (req.method == "GET") return Response::json(json{{"styles", cf::read_styles(compte, *uid)}});
  const ordered_json body = corps(req);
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
  try {
    std::rethrow_exception(error);
  } catch (const tessera::compte::CompteErreur& e) {
    const int status = e.http_status && *e.http_status != 0 ? *e.http_status : 502;
    return Response::error(status, e.what());
  } catch (const std::invalid_argument& e) {
    return Response::error(400, e.what());
  } catch (const nlohmann::json::parse_error& e) {
    return Response::error(400, e.what());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

}  // namespace catalogue_fichiers_api

web::RouteGroup catalogue_fichiers_bp(CatalogueWorld world) {
  namespace c = catalogue_fichiers_api;
  auto s = std::make_shared<c::World>();
  s->compte = world.compte;
  s->app_support = world.app_support ? world.app_support : [] { return base::paths::app_support_dir(); };
  s->library = world.library ? world.library : [] { return services::current_library(); };
  s->database = world.database ? world.database : [] { return tessera::rekordbox::REKORDBOX_DB(); };
  s->catalog = world.catalog ? world.catalog : [] { return services::current_catalog(); };
  s->racine = world.racine ? world.racine : [] { return tessera::ancien_set_catalogue::RACINE(); };
  s->origine = world.origine ? world.origine : [] { return tessera::ancien_set_catalogue::ORIGINE(); };
  web::RouteGroup group("catalogue_fichiers");
  group.route("/brouillon", {"GET", "PUT"}, "brouillon", [s](Request& req) { return c::brouillon(*s, req); });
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
