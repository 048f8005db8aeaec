// The intake routes that act on files and on rekordbox once a scan is done: stamping,
// filing with the ledger and the import XML, adding to rekordbox, finalising, forgetting,
// revealing, and identifying a scanned file by listening.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <system_error>

#include "api/batch_refusal.hpp"
#include "api/edit_forms.hpp"
#include "api/intake_api_internal.hpp"
#include "api/intake_forms.hpp"
#include "api/rekordbox_api.hpp"
#include "base/fsutil.hpp"
#include "base/json_truth.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"
#include "tessera/analysis/energy_store.hpp"
#include "tessera/cleaner/cleaner.hpp"
#include "tessera/filing/rangement_classement.hpp"
#include "tessera/intake/import_xml.hpp"
#include "tessera/intake/intake.hpp"
#include "tessera/intake/into_rekordbox.hpp"
#include "tessera/intake/ledger.hpp"
#include "tessera/intake/stamp.hpp"
#include "tessera/manager/manage_history.hpp"
#include "tessera/rbops/rbadd.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/recognition/recognizer.hpp"
#include "tessera/recognition/shazam.hpp"

namespace api::intake_api::detail {

namespace fs = std::filesystem;
namespace intake = tessera::intake;
using web::Request;
using web::Response;

namespace {

fs::path xml_path(const State& state) { return state.world.root / intake::XML_NAME; }

// The installation of the library the import file is for: a Wine rekordbox reads its
// locations with drive letters.
tessera::rekordbox::Installation library_place(const State& state) {
  return tessera::rekordbox::installation_of(state.world.database());
}

intake::PlaceOf place_of(const State& state) {
  return [&state] { return library_place(state); };
}

// The ledger with the entries whose path is in `paths` dropped, and the XML to match.
// Returns what is left.
std::vector<Json> drop_from_ledger(const State& state, const std::set<std::string>& paths) {
  return intake::drop_entries(state.world.ledger, paths, xml_path(state), place_of(state));
}

std::optional<std::string> read_cover(const State& state) {
  try {
    return base::fsutil::read_file(state.world.cover_file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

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

// The track addition of `items` into the library in use, within the manager's import
// limit; a batch past it goes through only when the page confirmed it. Throws what the
// addition throws.
Json add_to_rekordbox(const State& state, const Json& items, bool confirm_large) {
  tessera::rbadd::AddOptions options;
  options.limit = tessera::manage::limit_for(tessera::rbbatch::kKindImport, state.world.backup_dir());
  options.confirm_large = confirm_large;
  tessera::rbadd::Target target;
  target.db = state.world.database();
  target.backup_dir = state.world.backup_dir();
  target.world = state.world.batch_world;
  return edit_forms::add_tracks(items, options, target);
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

// The additions as the playlist write takes them: playlist id -> its track ids.
Json additions_json(const base::OrderedMap<std::vector<std::string>>& additions) {
  Json out = Json::object();
  for (const auto& [playlist_id, track_ids] : additions) out[playlist_id] = track_ids;
  return out;
}

// "added" of the finalisation's answer: each playlist the write added tracks to, with its
// name and how many, in the batch's order (the order the playlists first occur among the
// rows).
Json added_playlists_form(const base::OrderedMap<std::vector<std::string>>& additions, const Json& added,
                          const std::map<std::string, std::string>& names) {
  Json out = Json::array();
  for (const auto& [playlist_id, wanted] : additions) {
    if (!added.contains(playlist_id) || added[playlist_id].empty()) continue;
    const auto name = names.find(playlist_id);
    out.push_back(Json{{"playlist", name != names.end() ? name->second : playlist_id},
                       {"count", added[playlist_id].size()}});
  }
  return out;
}

}  // namespace

Response stamp_route(State& state, Request& request) {
  const Json body = body_of(request);
  const std::vector<Json> rows = stamp_rows(body);
  if (rows.empty()) return error(400, kNothingToWrite);
  std::shared_ptr<const Library> library;
  try {
    library = state.world.library();
  } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
    return unavailable(e);
  }
  const std::optional<std::string> cover = wants_cover(body) ? read_cover(state) : std::nullopt;

  Json results = Json::array();
  int ok = 0;
  for (const auto& row : rows) {
    const std::string path = row["path"].get<std::string>();
    if (!state.is_scanned(path)) {
      results.push_back(refused_form(path, kOutsideScan));
      continue;
    }
    const intake::Stamped stamped = intake::stamp(
        stamp_item_of(row), *library, cover ? std::optional<std::string_view>(*cover) : std::optional<std::string_view>());
    if (!stamped.why) {
      ++ok;
      state.stamped(path, stamped.target.value_or(""));
    }
    results.push_back(stamped_form(stamped));
  }
  Json out;
  out["results"] = std::move(results);
  out["ok"] = ok;
  out["cover"] = cover.has_value();
  return Response::json(out);
}

Response prepare_route(State& state, Request& request) {
  const Json body = body_of(request);
  const auto items = body.find("items");
  if (items == body.end() || !items->is_array() || items->empty() || items->size() > intake::MAX_FILES)
    return error(400, kItemsCount);
  std::shared_ptr<const Library> library;
  try {
    library = state.world.library();
  } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
    return unavailable(e);
  }
  const auto allowed = targets_of(state, *library);
  Json results = Json::array();
  int prepared = 0;
  for (const auto& row : *items) {
    if (!row.is_object() || !row.contains("path") || !row["path"].is_string()) continue;
    const std::string path = row["path"].get<std::string>();
    const std::string playlist_id = text_of(row, "playlist_id");
    if (playlist_id.empty() || !allowed.count(playlist_id)) {
      results.push_back(refused_form(path, kNotAllowed));
      continue;
    }
    const intake::Filed filed = intake::prepare(filing_item_of(row), *library, state.world.root, state.world.ledger);
    if (!filed.why) {
      ++prepared;
      tessera::energy_store::move(path, filed.target);
      if (const auto it = row.find("proposee"); it != row.end() && it->is_string())
        tessera::rangement::noter(intake::sonde(probe_row_of(row)), it->get<std::string>(), playlist_id);
    }
    results.push_back(filed_form(filed));
  }
  const auto entries = intake::rewrite_xml(state.world.ledger, xml_path(state), place_of(state));
  Json out;
  out["results"] = std::move(results);
  out["prepared"] = prepared;
  out["xml"] = xml_path(state).string();
  out["pending"] = entries.size();
  return Response::json(out);
}

Response add_route(State& state, Request& request) {
  const Json body = body_of(request);
  const auto wanted_list = text_items(body, "paths");
  const std::set<std::string> wanted(wanted_list.begin(), wanted_list.end());
  std::shared_ptr<const Library> library;
  try {
    library = state.world.library();
  } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
    return unavailable(e);
  }
  const auto pending = intake::pending_state(intake::read_ledger(state.world.ledger), *library);
  std::set<std::string> ids;
  for (const auto& playlist : library->playlists) ids.insert(playlist.id);
  const Json items = intake::new_tracks(pending, ids, wanted);
  if (items.empty()) return error(400, kNothingToAdd);

  Json report;
  try {
    report = add_to_rekordbox(state, items, body.contains("confirm_large") && base::jsontext::truthy(body["confirm_large"]));
  } catch (...) {
    return batch_refusal(std::current_exception());
  }
  std::set<std::string> applied;
  for (const auto& row : report.value("appliques", Json::array())) applied.insert(text_of(row, "path"));
  // Dropped from a fresh read under the lock: an entry filed meanwhile stays.
  const auto remaining = drop_from_ledger(state, applied);
  Json out;
  out["added"] = added_tracks_form(report);
  out["skipped"] = report.value("sautes", Json::array());
  out["created"] = report.value("crees", Json::object());
  out["sauvegarde"] = text_of(report, "sauvegarde");
  out["remaining"] = remaining.size();
  return Response::json(out);
}

Response finalize_route(State& state, Request&) {
  std::shared_ptr<const Library> library;
  try {
    library = state.world.library();
  } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
    return unavailable(e);
  }
  const auto rows = intake::pending_state(intake::read_ledger(state.world.ledger), *library);
  std::map<std::string, std::string> names;
  for (const auto& playlist : library->playlists) names.insert_or_assign(playlist.id, playlist.name);
  auto finishing = intake::finishing(rows, names);
  Json added_answer = Json::array();
  if (!finishing.additions.empty()) {
    Json result;
    try {
      result = state.world.write_playlists(additions_json(finishing.additions));
    } catch (...) {
      // Answered as the added batch answers them, not as an unexplained failure.
      return batch_refusal(std::current_exception());
    }
    const Json added = result.value("added", Json::object());
    intake::add_finished(finishing.finished, rows, added);
    added_answer = added_playlists_form(finishing.additions, added, names);
  }
  const auto kept = drop_from_ledger(state, finishing.finished);
  Json out;
  out["added"] = std::move(added_answer);
  out["finished"] = finishing.finished.size();
  out["remaining"] = kept.size();
  out["waiting"] = finishing.waiting;
  return Response::json(out);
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
  const auto kept = drop_from_ledger(state, dropped);
  return Response::json(Json{{"remaining", kept.size()}});
}

Response reveal_route(State& state, Request&) {
  const fs::path xml = xml_path(state);
  std::error_code ec;
  if (!fs::is_regular_file(xml, ec)) return error(404, kNothingToShow);
  base::subprocess::Options options;
  options.timeout = kRevealTimeout;
  options.capture_err = false;
  try {
    // The file manager opens the XML's folder: xdg-open has no "select this file".
    state.world.run({"xdg-open", xml.parent_path().string()}, options);
  } catch (const base::subprocess::Failure& e) {
    if (e.kind() == "TimeoutExpired") throw;
  }
  return Response::json(Json{{"revealed", true}});
}

namespace {

// The online facts of the heard track the answer shows: a trusted year, a sure genre
// (returned, "" when there is none).
std::string put_online_facts(Json& answer, const std::optional<tessera::lookup::TrackInfo>& facts) {
  if (!facts) return "";
  const bool digits = !facts->year.empty() &&
                      std::all_of(facts->year.begin(), facts->year.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits && (facts->year_confidence == tessera::lookup::SURE || facts->year_confidence == tessera::lookup::PROBABLE)) {
    std::string detail;
    for (const auto& [year, source] : facts->year_sources) {
      if (!detail.empty()) detail += " · ";
      detail += source + " " + year;
    }
    answer["year"] = std::stoll(facts->year);
    answer["year_confidence"] = facts->year_confidence;
    answer["year_detail"] = detail;
  }
  if (facts->genre.empty() || facts->genre_confidence != tessera::lookup::SURE) return "";
  answer["genre"] = facts->genre;
  answer["genre_confidence"] = "sûre";
  answer["genre_source"] = facts->source;
  return facts->genre;
}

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

// The target playlists suggested for the heard track, best first.
Json heard_suggestions(State& state, const Library& library, const tessera::playlists::Track& track) {
  const auto suggestions = tessera::playlists::suggest(track, library.tracks, library.memberships,
                                                       targets_of(state, library));
  std::map<std::string, std::string> names;
  for (const auto& playlist : library.playlists) names.insert_or_assign(playlist.id, playlist.name);
  Json list = Json::array();
  for (const auto& s : suggestions) {
    const auto name = names.find(s.playlist_id);
    list.push_back(Json{{"playlist_id", s.playlist_id},
                        {"name", name != names.end() ? name->second : s.playlist_id},
                        {"share", base::round_half_even(s.share, 2)},
                        {"examples", s.examples}});
  }
  return list;
}

}  // namespace

Response identify_route(State& state, Request& request) {
  namespace identify = tessera::recognition::identify;
  const Json body = body_of(request);
  const std::string path = plain_path(text_of(body, "path"));
  std::error_code ec;
  if (!state.scans.holds_row_for(path) || !fs::is_regular_file(path, ec)) return error(403, kNotInScan);
  std::optional<identify::Identification> found;
  try {
    found = state.world.identify_file(path);
  } catch (const tessera::recognition::RecognitionUnavailable&) {
    return error(503, kShazamLimited);
  } catch (const tessera::recognition::ShazamUnavailable& e) {
    // No recognition client on this machine: unavailable too, with its own reason.
    return error(503, e.what());
  }
  if (!found) return Response::json(Json{{"found", false}});
  const auto reconciled =
      identify::reconcile(base::text::strip(text_of(body, "artist")), base::text::strip(text_of(body, "title")),
                          tessera::cleaner::clean_text(found->artist), tessera::cleaner::clean_text(found->title));
  Json answer;
  answer["found"] = true;
  answer["artist"] = reconciled.artist;
  answer["title"] = reconciled.title;
  answer["note"] = reconciled.note;
  answer["doubtful"] = reconciled.doubtful;
  std::shared_ptr<const Library> library;
  try {
    library = state.world.library();
  } catch (const tessera::rekordbox::RekordboxUnavailable&) {
    return Response::json(answer);
  }
  std::optional<tessera::lookup::TrackInfo> facts;
  if (!reconciled.artist.empty() && !reconciled.title.empty())
    facts = state.world.describe.lookup(reconciled.artist, reconciled.title);
  const std::string genre = put_online_facts(answer, facts);
  const auto track = heard_track(body, reconciled.artist, reconciled.title, genre);
  answer["suggestions"] = heard_suggestions(state, *library, track);
  return Response::json(answer);
}

}  // namespace api::intake_api::detail
