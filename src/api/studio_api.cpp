// The preview and reorder routes, listening and the M3U8 download, the public forms of a
// kept set, and the group with its error answers.
#include "api/studio_api.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <vector>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "api/file_validators.hpp"
#include "api/rekordbox_api.hpp"
#include "api/studio_api_internal.hpp"
#include "api/unavailable.hpp"
#include "base/jsontext.hpp"
#include "base/secure_random.hpp"
#include "base/text.hpp"
#include "base/platform_words.hpp"
#include "http/wire.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/tags/tagfiles.hpp"

namespace api {

namespace studio_api {

namespace {

using nlohmann::ordered_json;
using tessera::studio::Invalid;
using web::Request;
using web::Response;

constexpr std::string_view kAudioMissing = "Ce fichier audio est introuvable sur " TESSERA_THE_COMPUTER ".";
constexpr std::string_view kBadOrder = "Ordre des morceaux invalide.";


ordered_json optional_number(const std::optional<double>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// harmony, bpm_jump and played_before are present only when the step has a link; within a link, an
// unknown jump is sent as null. A reader must therefore tell a missing member from a null one.
ordered_json transition_json(const tessera::setbuilder::Step& step) {
  ordered_json out{{"id", step.id},
                   {"position", step.position},
                   {"energy", step.energy},
                   {"energy_known", step.energy_known},
                   {"energy_estimated", step.energy_estimated},
                   {"target", step.target},
                   {"bpm", step.bpm},
                   {"key", step.key}};
  if (step.link) {
    out["harmony"] = step.link->harmony;
    out["bpm_jump"] = optional_number(step.link->bpm_jump);
    out["played_before"] = step.link->played_before;
  }
  return out;
}

// A position segment of digits; one beyond any list when it does not fit.
std::size_t position_of(const std::string& digits) {
  // The whole segment must be read: "12" gives 12, while an empty text, "12a" and a number too
  // large for size_t give the largest size_t, which the bound test in audio then turns into a 404.
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::numeric_limits<std::size_t>::max();
  return n;
}

Response audio(Studio& studio, Request& req, const std::string& token, std::size_t position) {
  std::string candidate;
  {
    // The path is copied under the lock, which is released before the file is touched, so a slow
    // disk does not hold up the other routes. A position past the end leaves candidate empty and
    // ends in the same 404 as a missing file.
    std::lock_guard hold(studio.lock());
    const auto session = studio.snapshot(token);
    if (position < session->tracks->size()) candidate = (*session->tracks)[position].path;
  }
  // Only the path of a track of a live session is opened, never a path of the request.
  const std::filesystem::path file(candidate);
  struct stat st {};
  // The empty path is refused first; then the path must be that of an audio file, and only a
  // regular file passes, not a folder or a device.
  if (candidate.empty() || !tessera::tagfiles::is_audio_path(file) || ::stat(file.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return Response::error(404, kAudioMissing);
  }
  const std::string etag = entity_tag(st);
  const std::string modified = http_date(st.st_mtim.tv_sec);
  Response answer = Response::send_file(file);
  const std::string if_none = req.header("If-None-Match");
  const std::string if_since = req.header("If-Modified-Since");
  // If-None-Match takes precedence: when it is sent, If-Modified-Since is not looked at. Both are
  // compared as plain text with the values this route sends, so a client gets its 304 by returning
  // them unchanged.
  if ((!if_none.empty() && (if_none == etag || if_none == "*")) || (if_none.empty() && if_since == modified)) {
    answer = Response::text("", answer.content_type, 304);
  } else if (const std::string range = req.header("Range"); !range.empty()) {
    // Only a range that cannot be met is dealt with here, as a 416; this function cuts no part out
    // of the file itself.
    if (web::wire::byte_range(range, static_cast<std::uint64_t>(st.st_size)).kind ==
        web::wire::Range::Kind::kUnsatisfiable) {
      web::abort(416);
    }
  }
  // Set after the 304 may have replaced the answer, so that both forms carry these headers.
  // no-cache lets a client keep its copy but makes it ask again before using it, which is where
  // the entity tag serves.
  answer.set_header("Accept-Ranges", "bytes");
  answer.set_header("ETag", etag);
  answer.set_header("Last-Modified", modified);
  answer.set_header("Cache-Control", "no-cache");
  answer.set_header("Content-Disposition", detail::disposition("inline", file.filename().string()));
  return answer;
}

Response m3u(Studio& studio, Request& req, const std::string& token) {
  const std::string name = tessera::studio::download_name(req.arg("name"));
  Response answer = Response::text(studio.m3u_bytes(token), "audio/x-mpegurl");
  answer.set_header("Content-Disposition", detail::disposition("attachment", name + ".m3u8"));
  answer.set_header("Cache-Control", "no-cache");
  return answer;
}

Response preview(Studio& studio, Request& req) {
  const Rule rule = tessera::studio::recipe(detail::body_object(req));
  // Taken after the rule is read, so a bad body fails without the lock, and held to the end, so
  // the selection and the revision kept with it come from the same index.
  std::lock_guard hold(studio.lock());
  auto [revision, index] = studio.index_of(rule);
  auto selection = index->select(rule);
  ordered_json genres = ordered_json::array();
  for (const auto& style : index->styles()) genres.push_back({{"name", style.name}, {"total", style.total}});
  auto answer = kept_form(studio.keep(rule, selection.total, std::move(selection.tracks), revision));
  answer["genres"] = std::move(genres);
  return Response::json(answer);
}

// Makes a new order from positions in the present list. With tracks A, B and C, the indices [2, 0]
// give C, A: tracks may be left out, even all of them, but [1, 1] and [3] are refused. The
// session's rule, total, revision and saved value are handed on unchanged.
Response reorder(Studio& studio, Request& req, const std::string& token) {
  const auto body = detail::body_object(req);
  const auto member = body.find("indices");
  const ordered_json indices = member == body.end() ? ordered_json(nullptr) : *member;
  std::lock_guard hold(studio.lock());
  const auto session = studio.snapshot(token);
  const auto& tracks = *session->tracks;
  if (!indices.is_array() || indices.size() > tracks.size()) throw Invalid(std::string(kBadOrder));
  std::set<std::size_t> seen;
  std::vector<StudioTrack> ordered;
  for (const auto& i : indices) {
    // Strict integers: JSON true and 1.0 are refused.
    if (!i.is_number_integer()) throw Invalid(std::string(kBadOrder));
    if (i.is_number_integer() && !i.is_number_unsigned() && i.get<std::int64_t>() < 0) {
      throw Invalid(std::string(kBadOrder));
    }
    const auto at = i.get<std::uint64_t>();
    if (at >= tracks.size() || !seen.insert(static_cast<std::size_t>(at)).second) throw Invalid(std::string(kBadOrder));
    ordered.push_back(tracks[static_cast<std::size_t>(at)]);
  }
  return Response::json(
      kept_form(studio.keep(session->rule, session->total, std::move(ordered), session->revision, session->saved)));
}

// Turns an exception from a handler into its status; an empty result means that this function has
// no answer for it. The JSON library's parse_error does not derive from std::invalid_argument,
// hence its own branch.
std::optional<Response> group_errors(Request&, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
    return unavailable_answer(e);
  } catch (const SourceUnavailable& e) {
    return Response::error(503, e.what());
  } catch (const CloudFailure& e) {
    return Response::error(502, e.what());
  } catch (const std::invalid_argument& e) {
    // Every invalid-value error, the studio's own and those of the sources it reads.
    return Response::error(400, e.what());
  } catch (const nlohmann::json::parse_error& e) {
    return Response::error(400, e.what());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

namespace detail {

// Returns an object or throws, so callers can use find without testing the kind. The headers are
// checked before the body is parsed, and a list or a bare value is refused with the same message
// as a wrong content type.
ordered_json body_object(const web::Request& req) {
  req.refuse_other_than_json();
  if (!base::jsontext::is_json_content_type(req.header("Content-Type"))) throw Invalid(std::string(kUnreadable));
  auto body = base::jsontext::parse<ordered_json>(req.body, false);
  if (!body.is_object()) throw Invalid(std::string(kUnreadable));
  return body;
}

std::optional<std::string> name_member(const ordered_json& body) {
  const auto found = body.find("name");
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// An ASCII name is sent as one quoted filename. Any other gets two: an ASCII fallback for clients
// that read only filename, and the exact bytes percent-encoded in filename*. For "Été.mp3" in
// UTF-8 these are "Ete.mp3" and %C3%89t%C3%A9.mp3.
std::string disposition(std::string_view kind, const std::string& filename) {
  bool ascii = true;
  for (char c : filename) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  auto quoted = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  if (ascii) return std::string(kind) + "; filename=" + quoted(filename);
  std::string fallback;
  // NFKD splits é into e and a combining accent, so dropping the non-ASCII bytes keeps the letter;
  // characters with no ASCII part vanish from the fallback.
  for (char c : base::text::nfkd(filename)) {
    if (static_cast<unsigned char>(c) < 0x80) fallback += c;
  }
  std::string encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : filename) {
    // Where char is signed, a byte such as 0xC3 would be negative and index kHex out of range; as
    // unsigned it gives the digits C and 3.
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum || std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos) {
      encoded += ch;
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0f];
    }
  }
  return std::string(kind) + "; filename=" + quoted(fallback) + "; filename*=UTF-8''" + encoded;
}

// Works on a copy: the caller's rule keeps its playlist, and the other members carry over.
Rule whole_library(const Rule& rule) {
  Rule whole = rule;
  whole.playlist.clear();
  return whole;
}

}  // namespace detail

// total is the count stored with the set, not the length of tracks: a reorder that leaves tracks
// out hands on the earlier total.
ordered_json kept_form(const KeptSet& kept) {
  ordered_json list = ordered_json::array();
  for (const auto& t : *kept.tracks) list.push_back(public_track(t));
  return ordered_json{{"token", kept.token}, {"total", kept.total}, {"tracks", std::move(list)}};
}

// The file's path is left out of the answer: audio only tells that there is one. Whether the file
// still exists is tested by the audio route when it is asked for.
ordered_json public_track(const StudioTrack& t) {
  ordered_json out{{"id", t.id},   {"title", t.title},   {"artist", t.artist}, {"genre", t.genre},
                   {"bpm", t.bpm}, {"energy", t.energy}, {"key", t.key},       {"seconds", t.seconds}};
  if (t.transition) out["transition"] = transition_json(*t.transition);
  out["audio"] = !t.path.empty();
  return out;
}

}  // namespace studio_api

namespace {

// The routes whose handlers take the parts of the path: each hands its own over.
using studio_api::Studio;
using web::Request;
using web::Response;
namespace detail = studio_api::detail;

Response reorder_route(Studio& s, Request& req) { return studio_api::reorder(s, req, req.view_arg("token")); }

Response audio_route(Studio& s, Request& req) {
  return studio_api::audio(s, req, req.view_arg("token"), studio_api::position_of(req.view_arg("position")));
}

Response m3u_route(Studio& s, Request& req) { return studio_api::m3u(s, req, req.view_arg("token")); }

Response publish_route(Studio& s, Request& req) { return detail::publish(s, req, req.view_arg("token")); }

Response forget_rule_route(Studio& s, Request& req) { return detail::forget_rule(s, req.view_arg("rule_id")); }

Response save_set_route(Studio& s, Request& req) { return detail::save_set(s, req, req.view_arg("token")); }

Response open_set_route(Studio& s, Request& req) { return detail::open_set(s, req.view_arg("saved_id")); }

Response after_route(Studio& s, Request& req) {
  return detail::after(s, req.view_arg("token"), studio_api::position_of(req.view_arg("position")));
}

Response insert_route(Studio& s, Request& req) { return detail::insert(s, req, req.view_arg("token")); }

}  // namespace

// Without a studio given, one is made here; the handlers share it and keep it alive. The
// catalogue's empty seams are taken from the studio's world, so that both read from the same
// sources, and this must happen before catalogue is moved into the nested group.
web::RouteGroup studio_bp(std::shared_ptr<studio_api::Studio> studio, CatalogueWorld catalogue) {
  auto s = studio ? std::move(studio) : std::make_shared<studio_api::Studio>();
  if (!catalogue.library) catalogue.library = s->world().library;
  if (!catalogue.catalog) catalogue.catalog = s->world().catalog;
  web::RouteGroup group("studio", "/api/studio");
  group.post("/preview", "preview", [s](Request& req) { return studio_api::preview(*s, req); });
  group.post("/set/<token>/order", "reorder", [s](Request& req) { return reorder_route(*s, req); });
  group.get("/set/<token>/audio/<int:position>", "audio", [s](Request& req) { return audio_route(*s, req); });
  group.get("/set/<token>/m3u8", "m3u", [s](Request& req) { return m3u_route(*s, req); });
  group.post("/set/<token>/rekordbox", "publish", [s](Request& req) { return publish_route(*s, req); });
  group.get("/rules", "list_rules", [s](Request&) { return detail::list_rules(*s); });
  group.post("/rules", "save_rule", [s](Request& req) { return detail::save_rule(*s, req); });
  group.del("/rules/<rule_id>", "forget_rule", [s](Request& req) { return forget_rule_route(*s, req); });
  group.post("/set/<token>/save", "save_set", [s](Request& req) { return save_set_route(*s, req); });
  group.get("/saved/<saved_id>", "open_set", [s](Request& req) { return open_set_route(*s, req); });
  group.post("/set/<token>/after/<int:position>", "after", [s](Request& req) { return after_route(*s, req); });
  group.post("/set/<token>/insert", "insert", [s](Request& req) { return insert_route(*s, req); });
  group.nest(catalogue_fichiers_bp(std::move(catalogue)), "/catalogue");
  group.on_error(studio_api::group_errors);
  return group;
}

}  // namespace api
