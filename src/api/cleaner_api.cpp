/*
 * Connects the tag cleaner's HTTP routes to the rules that work on one shared CleanerState. A
 * handler reads its input through the form helpers, calls the service and turns the result back
 * into JSON, mapping the failures it knows to a status and letting others pass. Order matters
 * between requests: applying corrections needs the scope in the state, and advice, identification
 * and audio by path can be refused as outside the scan.
 */
#include "api/cleaner_api.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/cleaner_forms.hpp"
#include "api/intake_api.hpp"
#include "api/rekordbox_api.hpp"
#include "api/unavailable.hpp"
#include "base/text.hpp"
#include "tessera/online/lookup.hpp"
#include "tessera/recognition/recognizer.hpp"
#include "tessera/recognition/shazam.hpp"

namespace api::cleaner_api {
namespace {

namespace tagfiles = tessera::tagfiles;
using nlohmann::json;
using nlohmann::ordered_json;
using services::CleanerState;

// Builds the body as {"error": message} on an ordered object, for the refusals of the scan,
// advice, identification and lookup handlers.
web::Response error(int status, std::string_view message) {
  return web::Response::json(ordered_json{{"error", message}}, status);
}

// A body member, null when it is missing.
json member(const json& body, const char* name) { return body.contains(name) ? body[name] : json(); }

web::Response scan_files(CleanerState& state, const json& files) {
  // The element types are checked before the conversion below, which would throw on an item that
  // is not a string. An empty list is refused rather than scanned.
  if (!files.is_array() || files.empty() ||
      !std::all_of(files.begin(), files.end(), [](const json& f) { return f.is_string(); }))
    return error(400, kCleanerNoSelection);
  const auto rows = services::scan_selection(state, files.get<std::vector<std::string>>());
  return web::Response::json(
      ordered_json{{"folder", ""}, {"files", scan_rows_form(rows)}, {"truncated", false}, {"selection", true}});
}

web::Response scan_folder(CleanerState& state, const json& folder) {
  // A missing folder arrives as null, becomes the empty text and is left to the service; no result
  // from it answers 400.
  const auto scan = services::scan_folder(state, base::text::strip(as_text(folder)));
  if (!scan) return error(400, kCleanerNoFolder);
  return web::Response::json(ordered_json{{"folder", scan->folder.string()},
                                          {"files", scan_rows_form(scan->rows)},
                                          {"truncated", scan->truncated},
                                          {"selection", false}});
}

web::Response cleaner_scan(CleanerState& state, web::Request& req) {
  const json body = req.json_object();
  // The presence of the member decides, not its value: a body with "files" set to null is refused
  // as an empty selection and does not fall back to its folder.
  if (const auto it = body.find("files"); it != body.end()) return scan_files(state, *it);
  return scan_folder(state, member(body, "folder"));
}

web::Response cleaner_apply(CleanerState& state, web::Request& req) {
  // A body that is not JSON is refused before anything else is looked at.
  const json body = req.json_object();
  // The scope is fetched once and the same value is passed to the service, so the test and the
  // application agree on it. A missing scan answers 409 even when the items are invalid too.
  const auto scope = state.scope();
  if (!scope) return web::Response::error(409, kCleanerNoScan);
  const auto items = filing_items_of(body);
  // One item that is not an object refuses the whole list, before a single correction is applied.
  if (!items) return web::Response::error(400, kCleanerBadItems);
  ordered_json results = ordered_json::array();
  for (const auto& row : services::apply_corrections(state, *scope, *items)) results.push_back(result_row_form(row));
  return web::Response::json(ordered_json{{"results", std::move(results)}});
}

// The rekordbox opinion is handed over as a function, so the service decides whether to ask for
// it. A file outside the scan answers 403 and unreadable tags 503, while an unavailable rekordbox
// takes both its body and its status from error_answer.
web::Response cleaner_advise(CleanerState& state, web::Request& req) {
  const auto request = advice_request_of(req.json_object());
  try {
    return web::Response::json(advice_form(services::advise(state, request, [](const auto& library, const auto& track) {
      return rekordbox_api::opinion(library, track);
    })));
  } catch (const services::OutsideScan& e) {
    return error(403, e.what());
  } catch (const tagfiles::TagError& e) {
    return error(503, e.what());
  } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
    const auto [refusal, code] = error_answer(e);
    return web::Response::json(refusal, code);
  }
}

// The two recognition failures both answer 503, but the first is given a fixed message about the
// limit on requests and the second its own text.
web::Response cleaner_identify(CleanerState& state, web::Request& req) {
  const json body = req.json_object();
  try {
    return web::Response::json(
        identified_form(services::identify(state, given(body, "path"), given(body, "artist"), given(body, "title"))));
  } catch (const services::OutsideScan& e) {
    return error(403, e.what());
  } catch (const tessera::recognition::RecognitionUnavailable&) {
    return error(503, kCleanerShazamLimited);
  } catch (const tessera::recognition::ShazamUnavailable& e) {
    return error(503, e.what());
  }
}

web::Response cleaner_lookup(CleanerState& state, web::Request& req) {
  const json body = req.json_object();
  const std::string artist = base::text::strip(given(body, "artist"));
  const std::string title = base::text::strip(given(body, "title"));
  // Both names are stripped first, so one made of spaces counts as missing and is refused before a
  // service is contacted.
  if (artist.empty() || title.empty()) return error(400, kLookupNeedsNames);
  try {
    return web::Response::json(lookup_form(services::lookup(state, artist, title, text_fields(member(body, "fields")),
                                                            text_fields(member(body, "new_fields")))));
  } catch (const tessera::lookup::ServicesUnreachable& unreachable) {
    return error(502, unreachable.what());
  }
}

// Two ways to name the audio: "id" for a library track, "path" for a scanned file. When both are
// given the id wins and the path is not looked at.
web::Response local_audio(const CleanerState& state, const web::Request& request) {
  if (const auto id = request.arg("id")) {
    std::optional<std::filesystem::path> stored;
    try {
      stored = services::library_audio(state, *id);
    } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
      return unavailable_answer(e);
    }
    if (!stored) return web::Response::error(404, kNoFileOnDisk);
    return intake_api::file_answer(request, *stored);
  }
  // A missing path is looked up as the empty text, so it goes through the same scan check as any
  // other path.
  const auto file = services::scanned_file(state, request.arg("path").value_or(std::string()));
  if (!file) return web::Response::error(403, services::kCleanerOutsideScan);
  return intake_api::file_answer(request, *file);
}

// The request is not read: what to restore comes from the journal alone, and one that cannot be
// read answers 500.
web::Response cleaner_undo(CleanerState& state, web::Request&) {
  try {
    return web::Response::json(ordered_json{{"restored", tagfiles::undo_last(state.journal)}});
  } catch (const tagfiles::JournalUnreadable& e) {
    return web::Response::error(500, e.what());
  }
}

}  // namespace

// The handlers capture the state by reference, so it must outlive the application's routes.
void register_cleaner_routes(web::Application& app, CleanerState& state) {
  app.route("/api/cleaner/scan", {"POST"}, "cleaner_scan",
            [&state](web::Request& req) { return cleaner_scan(state, req); });
  app.route("/api/cleaner/apply", {"POST"}, "cleaner_apply",
            [&state](web::Request& req) { return cleaner_apply(state, req); });
  app.route("/api/cleaner/advise", {"POST"}, "cleaner_advise",
            [&state](web::Request& req) { return cleaner_advise(state, req); });
  app.route("/api/local-audio", {"GET"}, "local_audio",
            [&state](web::Request& req) { return local_audio(state, req); });
  app.route("/api/cleaner/identify", {"POST"}, "cleaner_identify",
            [&state](web::Request& req) { return cleaner_identify(state, req); });
  app.route("/api/cleaner/lookup", {"POST"}, "cleaner_lookup",
            [&state](web::Request& req) { return cleaner_lookup(state, req); });
  app.route("/api/cleaner/undo", {"POST"}, "cleaner_undo",
            [&state](web::Request& req) { return cleaner_undo(state, req); });
}

}  // namespace api::cleaner_api
