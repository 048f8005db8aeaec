// The intake routes that act on files and on rekordbox once a scan is done: stamping,
// filing with the ledger and the import XML, adding to rekordbox, finalising, forgetting,
// revealing, and identifying a scanned file by listening.
#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/batch_refusal.hpp"
#include "api/edit_forms.hpp"
#include "api/intake_api_internal.hpp"
#include "api/intake_forms.hpp"
#include "base/json_truth.hpp"
#include "base/jsontext.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"
#include "tessera/intake/intake.hpp"

namespace api::intake_api::detail {

using web::Request;
using web::Response;

namespace {

std::vector<std::string> text_items(const Json& body, const char* name) {
  std::vector<std::string> out;
  if (const auto it = body.find(name); it != body.end() && it->is_array())
    for (const auto& item : *it)
      if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// The rows to stamp: the objects of "items" with a text "path".
std::vector<Json> stamp_rows(const Json& body) {
  std::vector<Json> rows;
  if (const auto it = body.find("items"); it != body.end() && it->is_array())
    for (const auto& row : *it)
      if (row.is_object() && row.contains("path") && row["path"].is_string()) rows.push_back(row);
  return rows;
}

// Whether the brand cover goes into the files: unless "cover" is false.
bool wants_cover(const Json& body) {
  const auto it = body.find("cover");
  return !(it != body.end() && it->is_boolean() && !it->get<bool>());
}

// "added" of the addition's answer: each track added, with its title, playlist and id.
Json added_tracks_form(const Json& report) {
  Json added = Json::array();
  for (const auto& row : report.value("appliques", Json::array()))
    added.push_back(Json{{"title", row.value("title", "")},
                         {"playlist", row.value("playlist", "")},
                         {"track_id", text_of(row, "track_id")}});
  return added;
}

}  // namespace

Response stamp_route(State& state, Request& request) {
  const Json body = body_of(request);
  std::vector<services::StampRow> rows;
  for (const auto& row : stamp_rows(body))
    rows.push_back({row["path"].get<std::string>(), [row] { return stamp_item_of(row); }});
  if (rows.empty()) return error(400, kNothingToWrite);
  return with_library(state, [&](const Library& library) {
    const services::StampResult stamped = state.stamp(library, rows, wants_cover(body));
    Json results = Json::array();
    for (const auto& outcome : stamped.outcomes)
      results.push_back(outcome.stamped ? stamped_form(*outcome.stamped) : refused_form(outcome.path, kOutsideScan));
    Json out;
    out["results"] = std::move(results);
    out["ok"] = stamped.ok;
    out["cover"] = stamped.cover;
    return Response::json(out);
  });
}

Response prepare_route(State& state, Request& request) {
  const Json body = body_of(request);
  const auto items = body.find("items");
  if (items == body.end() || !items->is_array() || items->empty() || items->size() > tessera::intake::MAX_FILES)
    return error(400, kItemsCount);
  std::vector<services::FilingRow> rows;
  for (const auto& row : *items) {
    if (!row.is_object() || !row.contains("path") || !row["path"].is_string()) continue;
    services::FilingRow filing;
    filing.path = row["path"].get<std::string>();
    filing.playlist_id = text_of(row, "playlist_id");
    filing.item = [row] { return filing_item_of(row); };
    if (const auto it = row.find("proposee"); it != row.end() && it->is_string()) filing.proposed = it->get<std::string>();
    filing.probe = [row] { return probe_row_of(row); };
    rows.push_back(std::move(filing));
  }
  return with_library(state, [&](const Library& library) {
    const services::PrepareResult prepared = state.prepare(library, rows);
    Json results = Json::array();
    for (const auto& outcome : prepared.outcomes)
      results.push_back(outcome.filed ? filed_form(*outcome.filed) : refused_form(outcome.path, kNotAllowed));
    Json out;
    out["results"] = std::move(results);
    out["prepared"] = prepared.prepared;
    out["xml"] = prepared.xml.string();
    out["pending"] = prepared.pending;
    return Response::json(out);
  });
}

Response add_route(State& state, Request& request) {
  const Json body = body_of(request);
  const auto wanted_list = text_items(body, "paths");
  const std::set<std::string> wanted(wanted_list.begin(), wanted_list.end());
  return with_library(state, [&](const Library& library) {
    const bool confirm = body.contains("confirm_large") && base::jsontext::truthy(body["confirm_large"]);
    const std::optional<services::AddResult> added = state.add(library, wanted, confirm);
    if (!added) return error(400, kNothingToAdd);
    if (added->refusal) return batch_refusal(added->refusal);
    const Json report = edit_forms::add_answer(added->added);
    Json out;
    out["added"] = added_tracks_form(report);
    out["skipped"] = report.value("sautes", Json::array());
    out["created"] = report.value("crees", Json::object());
    out["sauvegarde"] = text_of(report, "sauvegarde");
    out["remaining"] = added->remaining;
    return Response::json(out);
  });
}

Response finalize_route(State& state, Request&) {
  return with_library(state, [&state](const Library& library) {
    const services::FinalizeResult finalized = state.finalize(library);
    // Answered as the added batch answers them, not as an unexplained failure.
    if (finalized.refusal) return batch_refusal(finalized.refusal);
    Json added = Json::array();
    for (const auto& playlist : finalized.added)
      added.push_back(Json{{"playlist", playlist.playlist}, {"count", playlist.count}});
    Json out;
    out["added"] = std::move(added);
    out["finished"] = finalized.finished;
    out["remaining"] = finalized.remaining;
    out["waiting"] = finalized.waiting;
    return Response::json(out);
  });
}

Response forget_route(State& state, Request& request) {
  const Json body = body_of(request);
  const Json paths = body.contains("paths") ? body["paths"] : Json();
  std::set<std::string> dropped;
  if (paths.is_array()) {
    for (const auto& item : paths)
      if (item.is_string()) dropped.insert(item.get<std::string>());
  } else if (!paths.is_null() && !(paths.is_boolean() && !paths.get<bool>())) {
    // The route iterates what it is given: a value that is no list is a bad request
    // that reaches the generic answer, as in the original.
    throw std::invalid_argument("\"paths\" n'est pas une liste");
  }
  return Response::json(Json{{"remaining", state.forget(dropped)}});
}

Response reveal_route(State& state, Request&) {
  if (!state.reveal()) return error(404, kNothingToShow);
  return Response::json(Json{{"revealed", true}});
}

namespace {

// A number of the request: numbers as they are, decimal texts read (white space around
// allowed), nothing for absent, null or empty. Throws std::invalid_argument otherwise.
double number_in(const Json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string text = base::text::strip(it->get<std::string>());
    if (text.empty()) return 0.0;
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    if (used != text.size()) throw std::invalid_argument("valeur numérique illisible : " + text);
    return value;
  }
  throw std::invalid_argument(std::string("valeur numérique illisible : ") + name);
}

// The heard track with the tempo, energy and key the page gives it. Throws
// std::invalid_argument for a number it cannot read, or a fractional energy text.
tessera::playlists::Track heard_track(const Json& body, const std::string& artist, const std::string& title,
                                      const std::string& genre) {
  tessera::playlists::Track track;
  track.id = "new";
  track.title = title;
  track.artist = artist;
  track.genre = genre;
  track.bpm = number_in(body, "bpm");
  const double energy = number_in(body, "energy");
  if (const auto it = body.find("energy"); it != body.end() && it->is_string() && energy != std::trunc(energy))
    throw std::invalid_argument("énergie non entière : " + it->get<std::string>());
  track.energy = static_cast<int>(energy);
  track.key = text_of(body, "key");
  return track;
}

// The answer of a heard track: what was heard, and with the library the trusted online
// facts and the suggested targets.
Json heard_form(const services::Heard& heard) {
  Json answer;
  answer["found"] = true;
  answer["artist"] = heard.reconciled.artist;
  answer["title"] = heard.reconciled.title;
  answer["note"] = heard.reconciled.note;
  answer["doubtful"] = heard.reconciled.doubtful;
  if (!heard.with_library) return answer;
  if (heard.facts.year) {
    answer["year"] = *heard.facts.year;
    answer["year_confidence"] = heard.facts.year_confidence;
    answer["year_detail"] = heard.facts.year_detail;
  }
  if (!heard.facts.genre.empty()) {
    answer["genre"] = heard.facts.genre;
    answer["genre_confidence"] = "sûre";
    answer["genre_source"] = heard.facts.genre_source;
  }
  Json suggestions = Json::array();
  for (const auto& s : heard.suggestions)
    suggestions.push_back(Json{{"playlist_id", s.playlist_id},
                               {"name", s.name},
                               {"share", base::round_half_even(s.share, 2)},
                               {"examples", s.examples}});
  answer["suggestions"] = std::move(suggestions);
  return answer;
}

}  // namespace

Response identify_route(State& state, Request& request) {
  using Status = services::Heard::Status;
  const Json body = body_of(request);
  services::HeardRequest heard;
  heard.path = plain_path(text_of(body, "path"));
  heard.artist = text_of(body, "artist");
  heard.title = text_of(body, "title");
  heard.track = [&body](const std::string& artist, const std::string& title, const std::string& genre) {
    return heard_track(body, artist, title, genre);
  };
  const services::Heard found = state.identify(heard);
  if (found.status == Status::kNotInScan) return error(403, kNotInScan);
  if (found.status == Status::kLimited) return error(503, kShazamLimited);
  if (found.status == Status::kNoClient) return error(503, found.why);
  if (found.status == Status::kNotFound) return Response::json(Json{{"found", false}});
  return Response::json(heard_form(found));
}

}  // namespace api::intake_api::detail
