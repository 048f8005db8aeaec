/*
 * Serves the intake page: each handler reads its request, asks the shared State and shapes the
 * answer. A scan gives a job id, which the job and cancel routes take; peaks and audio answer only
 * for a path that State finds among the scanned files. intaking() completes the World, moves it
 * into a single State and binds the routes to it, so the State lives as long as the group.
 * file_answer() decides between the whole file, a 304 and a refused range.
 */
#include "api/intake_api.hpp"

#include <sys/stat.h>

#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/file_validators.hpp"
#include "api/intake_api_internal.hpp"
#include "api/intake_forms.hpp"
#include "api/rekordbox_api.hpp"
#include "base/jsontext.hpp"
#include "http/wire.hpp"

namespace api::intake_api {

namespace fs = std::filesystem;
using web::Request;
using web::Response;

namespace detail {

// The body passes through nlohmann::json, whose objects sort their keys, so handlers must not rely
// on the order in which the page sent its members.
Json body_of(const Request& request) {
  const nlohmann::json body = request.json_object();
  return Json(body);
}

Response error(int status, std::string_view message) { return Response::error(status, message); }

Response unavailable(const tessera::rekordbox::RekordboxUnavailable& exc) {
  const auto [body, status] = error_answer(exc);
  return Response::json(body, status);
}

// A missing member and a null one both read as the empty text, so callers need one test for the
// two; a value that is not a text comes back as text too.
std::string text_of(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return {};
  return base::jsontext::text_or_json(*it);
}

namespace {

// ---------------------------------------------------------------------------
// State route

// A ledger entry with its state: the state's members added, or refreshed in place.
Json pending_form(const tessera::intake::PendingRow& row) {
  Json out = row.entry;
  out["track_id"] = row.track_id;
  out["in_rekordbox"] = row.in_rekordbox;
  out["already_filed"] = row.already_filed;
  out["file_exists"] = row.file_exists;
  return out;
}

Response state_route(State& state, Request&) {
  return with_library(state, [&state](const Library& library) {
    // One overview feeds the whole answer, so its lists describe the same reading of the library.
    const services::IntakeOverview overview = state.overview(library);
    Json playlists = Json::array();
    for (const auto& playlist : overview.playlists)
      playlists.push_back(Json{{"id", playlist.id}, {"name", playlist.name}, {"folder", playlist.folder}});
    Json answer;
    answer["downloads"] = Json{{"folder", overview.downloads.string()}, {"files", overview.files}};
    // Set as an array first, so that no pending track gives [] and the page can still loop over
    // it.
    answer["pending"] = Json::array();
    for (const auto& row : overview.pending) answer["pending"].push_back(pending_form(row));
    answer["xml"] = overview.xml.string();
    answer["xml_exists"] = overview.xml_exists;
    answer["playlists"] = std::move(playlists);
    answer["root"] = overview.root.string();
    return Response::json(answer);
  });
}

// ---------------------------------------------------------------------------
// Scans

Response scan_route(State& state, Request& request) {
  const Json body = body_of(request);
  std::vector<std::string> paths;
  // Reading is lenient: a "paths" that is no array counts as absent, and entries that are not
  // texts are dropped while the others are kept.
  if (const auto it = body.find("paths"); it != body.end() && it->is_array())
    for (const auto& p : *it)
      if (p.is_string()) paths.push_back(p.get<std::string>());
  std::optional<std::string> folder;
  if (const auto it = body.find("folder"); it != body.end() && it->is_string()) folder = it->get<std::string>();
  const auto online_it = body.find("online");
  // Online unless the body holds the boolean false itself: a missing member, null, 0 or "false"
  // all leave it on.
  const bool online = !(online_it != body.end() && online_it->is_boolean() && !online_it->get<bool>());

  const auto job = state.start_scan(paths, folder, online);
  if (!job) return error(400, kNoAudio);
  return Response::json(Json{{"job", *job}});
}

Response job_route(State& state, Request& request) {
  const auto record = state.record(request.view_arg("job_id"));
  if (!record) return error(404, kUnknownJob);
  return Response::json(record_form(*record));
}

Response cancel_route(State& state, Request& request) {
  // No outcome is read from cancel(), so the answer does not tell whether the job was still
  // running.
  state.cancel(request.view_arg("job_id"));
  return Response::json(Json{{"cancelled", true}});
}

// ---------------------------------------------------------------------------
// Listening

Response peaks_route(State& state, Request& request) {
  // A request without a path is tested as the empty one. From here on, the path used is the one
  // State returned, not the request's text.
  const auto path = state.scanned_file(request.arg("path").value_or(""));
  if (!path) return error(403, kNotScanned);
  std::vector<int> found;
  // These three kinds of failure become a 500 with the cause after the fixed message; other
  // exceptions leave the handler.
  try {
    found = state.peaks(*path);
  } catch (const base::subprocess::Failure& e) {
    return error(500, std::string(kWaveformFailed) + e.what());
  } catch (const std::system_error& e) {
    return error(500, std::string(kWaveformFailed) + e.what());
  } catch (const std::invalid_argument& e) {
    return error(500, std::string(kWaveformFailed) + e.what());
  }
  Json answer;
  answer["peaks"] = found;
  // The constant asked for, not the number of peaks found.
  answer["columns"] = PEAKS;
  return Response::json(answer);
}

Response audio_route(State& state, Request& request) {
  const auto path = state.scanned_file(request.arg("path").value_or(""));
  if (!path) return error(403, kNotScanned);
  return file_answer(request, *path);
}

}  // namespace
}  // namespace detail

Response file_answer(const Request& request, const fs::path& file) {
  struct stat st {};
  // This one reading gives the tag, the date and the size used below; it also ends the request
  // with 404 when the file has gone since its scan.
  if (::stat(file.c_str(), &st) != 0) web::abort(404);
  const std::string etag = api::entity_tag(st);
  const std::string modified = api::http_date(st.st_mtim.tv_sec);
  // Built before the conditions are examined, because the 304 takes its content type from it.
  Response answer = Response::send_file(file);
  const std::string if_none = request.header("If-None-Match");
  const std::string if_since = request.header("If-Modified-Since");
  // The date counts only when no tag was sent, so a file whose tag has changed is sent even if its
  // date, cut to whole seconds, looks the same. Both are compared as exact texts.
  if ((!if_none.empty() && (if_none == etag || if_none == "*")) || (if_none.empty() && if_since == modified)) {
    answer = Response::text("", answer.content_type, 304);
  } else if (const std::string range = request.header("Range"); !range.empty()) {
    // Checked only when the file itself is to be sent. With 1000 bytes the last one is 999, so
    // "bytes=1000-" ends in 416; other ranges leave the answer as it stands.
    if (web::wire::byte_range(range, static_cast<std::uint64_t>(st.st_size)).kind ==
        web::wire::Range::Kind::kUnsatisfiable)
      web::abort(416);
  }
  // Set last, since the 304 replaces the whole response: put earlier, these headers would be lost
  // from it.
  answer.set_header("Accept-Ranges", "bytes");
  answer.set_header("ETag", etag);
  answer.set_header("Last-Modified", modified);
  // A browser may store the file but must ask again before each reuse, which is what brings the
  // tag back to the test above.
  answer.set_header("Cache-Control", "no-cache");
  return answer;
}

web::RouteGroup intaking(World world) {
  // The collection must exist before the default write below captures it; that write and the State
  // then share it.
  if (!world.collection) {
    world.collection = std::make_shared<services::Collection>(world.database ? world.database()
                                                                             : tessera::rekordbox::REKORDBOX_DB());
  }
  if (!world.write_memberships) {
    world.write_memberships = [collection = world.collection, database = world.database,
                               backup_dir = world.backup_dir](const tessera::rbops::Tracklists& add) {
      rekordbox_api::World writing;
      writing.database = database;
      writing.backup_dir = backup_dir;
      writing.collection = collection;
      // The empty second list means that this default write only adds tracks and removes none.
      return rekordbox_api::write_memberships(add, {}, writing);
    };
  }
  // The World is moved from here, so every default has to be filled, and every copy for the
  // closures taken, before this line.
  auto state = std::make_shared<detail::State>(std::move(world));
  web::RouteGroup group("intake", "/api/intake");
  group.get("/audio", "audio", [state](Request& request) { return detail::audio_route(*state, request); });
  group.get("/peaks", "peaks", [state](Request& request) { return detail::peaks_route(*state, request); });
  group.get("", "state", [state](Request& request) { return detail::state_route(*state, request); });
  group.post("/scan", "scan", [state](Request& request) { return detail::scan_route(*state, request); });
  group.get("/jobs/<job_id>", "job", [state](Request& request) { return detail::job_route(*state, request); });
  group.del("/jobs/<job_id>", "cancel", [state](Request& request) { return detail::cancel_route(*state, request); });
  group.post("/stamp", "stamp", [state](Request& request) { return detail::stamp_route(*state, request); });
  group.post("/prepare", "prepare", [state](Request& request) { return detail::prepare_route(*state, request); });
  group.post("/finalize", "finalize", [state](Request& request) { return detail::finalize_route(*state, request); });
  group.post("/add", "add_to_rekordbox", [state](Request& request) { return detail::add_route(*state, request); });
  group.post("/forget", "forget", [state](Request& request) { return detail::forget_route(*state, request); });
  group.post("/identify", "identify", [state](Request& request) { return detail::identify_route(*state, request); });
  group.post("/reveal", "reveal", [state](Request& request) { return detail::reveal_route(*state, request); });
  return group;
}

}  // namespace api::intake_api
