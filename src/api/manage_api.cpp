/*
 * Serves the manager's HTTP routes: reads of the current catalogue, batches of edits, My Tag
 * proposals and the history of past batches. Read routes turn the Manager's catalogue into JSON.
 * Edit routes first check the shape of the body, answer 400 when it is wrong, then run the
 * operation through write with options and a target taken from the Manager's world. Routes on one
 * past batch resolve its name to a journal before acting on it. The handlers keep no state of
 * their own between requests; managing binds them all to one shared Manager.
 */
#include "api/manage_api.hpp"
#include "api/manage_usb.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>
#include <vector>
#include <chrono>

#include <nlohmann/json.hpp>

#include "api/catalog_forms.hpp"
#include "api/edit_forms.hpp"
#include "api/manage_enrichment.hpp"
#include "api/manage_review.hpp"
#include "api/batch_refusal.hpp"
#include "api/rekordbox_api.hpp"
#include "api/unavailable.hpp"
#include "base/json_truth.hpp"
#include "base/jsontext.hpp"
#include "tessera/core/edition.hpp"
#include "tessera/filing/mytags.hpp"
#include "tessera/filing/mytags_inputs.hpp"
#include "tessera/manager/manage_history.hpp"
#include "tessera/manager/undo_links.hpp"
#include "tessera/sound/anlz.hpp"
#include "tessera/rbops/rbops.hpp"
#include "tessera/rbops/rbops_tree.hpp"
#include "tessera/rbwrite/incidents.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "services/collection.hpp"
#include "services/filing_settings.hpp"

namespace api {

namespace {

using nlohmann::ordered_json;
using web::Request;
using web::Response;
namespace manage = tessera::manage;
namespace rbbatch = tessera::rbbatch;
namespace rbwrite = tessera::rbwrite;
using services::Manager;

inline constexpr std::string_view kUnknownPlaylist = "Playlist inconnue.";
inline constexpr std::string_view kUnknownBatch = "Lot inconnu.";
// Cap on the incident records that the batches route puts in one answer.
inline constexpr std::size_t kShownIncidents = 30;

// Maps each kind in manage::LIMITS to its limit. The backup folder is an input of limit_for, so
// the values are asked for again on each call and not kept.
ordered_json limits(const std::filesystem::path& backup_dir) {
  ordered_json out = ordered_json::object();
  for (const auto& limit : manage::LIMITS) {
    out[std::string(limit.kind)] = manage::limit_for(limit.kind, backup_dir);
  }
  return out;
}

// Starts from an explicit array so that an empty list is sent as [] and not as null, the value of
// a default JSON object.
ordered_json names(const std::vector<std::string>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& name : list) out.push_back(name);
  return out;
}

Response answer(ordered_json body, int status = 200) { return Response::json(body, status); }

// Largest number of items in one edit request: 500 pass, 501 are refused with kBadBatch. The
// removal route applies it to its number of tracks.
inline constexpr std::size_t MAX_OPS = 500;
// Largest number of track ids in one request for proposals. The refusal message prints this
// constant, so the two stay in step.
inline constexpr std::size_t MAX_SCAN = 2000;
inline constexpr std::string_view kBadBatch = "Lot invalide.";

// A flag is set unless absent, false, null, 0, "", [] or {}.
bool flag(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && base::jsontext::truthy(*it);
}

// The items under `key`: a non-empty array of at most MAX_OPS objects, or nothing.
std::optional<ordered_json> items(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_array() || it->empty() || it->size() > MAX_OPS) return std::nullopt;
  // One item of the wrong type refuses the whole list, so a batch is never built from part of a
  // request.
  for (const auto& item : *it) {
    if (!item.is_object()) return std::nullopt;
  }
  // The order of the array is kept, but the keys inside an item come out sorted by name, because
  // nlohmann::json does not remember the order in which they were sent.
  return ordered_json(*it);
}

// An empty object is returned as a value, not as nothing, so a caller that needs entries must test
// for them itself, as remove_from_collection does.
std::optional<ordered_json> object_member(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_object()) return std::nullopt;
  return ordered_json(*it);
}

// ---------------------------------------------------------------------------
// Catalogue routes

Response reprise_lancement(Manager& m, Request&) { return answer(m.reprise_lancement()); }

// The tree, the tags and the track count come from one catalogue, so these parts agree with each
// other. An absent counter or write_refusal is sent as null, which keeps the set of keys constant.
Response catalog(Manager& m, Request&) {
  const auto catalog = m.current_catalog();
  ordered_json tree = ordered_json::array();
  for (auto& record : manage::tree(*catalog)) tree.push_back(std::move(record));
  ordered_json mytags = ordered_json::array();
  for (const auto& tag : catalog->mytags) mytags.push_back(catalog_forms::mytag_json(tag));
  const auto backup_dir = m.world().backup_dir();
  ordered_json pending = ordered_json::array();
  // Only the file name goes out, without its folder; the batch routes take a name and resolve it
  // against the backup folder through journal_path.
  for (const auto& journal : rbbatch::pending(backup_dir)) pending.push_back(journal.filename().string());
  ordered_json body{
      {"signature", m.signature_text()},
      {"tree", std::move(tree)},
      {"track_count", catalog->tracks.size()},
      {"mytags", std::move(mytags)},
      {"counter", catalog->counter ? ordered_json(*catalog->counter) : ordered_json(nullptr)},
      {"running", names(m.ready())},
      {"limits", limits(backup_dir)},
      {"write_refusal", catalog->write_refusal ? ordered_json(*catalog->write_refusal) : ordered_json(nullptr)},
      {"pending", std::move(pending)}};
  return answer(std::move(body));
}

// Sends every track of the catalogue in one answer, without paging. The signature goes with it, as
// in the catalog route, so a client can compare the two.
Response tracks(Manager& m, Request&) {
  const auto catalog = m.current_catalog();
  ordered_json listed = ordered_json::array();
  for (const auto& [id, record] : catalog->tracks) listed.push_back(catalog_forms::track_json(record));
  return answer({{"signature", m.signature_text()}, {"tracks", std::move(listed)}});
}

Response entries(Manager& m, Request& req) {
  const auto catalog = m.current_catalog();
  const auto& id = req.view_arg("playlist_id");
  ordered_json ids = ordered_json::array();
  // These two words are handled before the playlist lookup and are not searched among the nodes.
  // Of three tracks with one outside every playlist, "all" gives three ids and "none" gives one.
  if (id == "none" || id == "all") {
    for (const auto& [track_id, record] : catalog->tracks) {
      if (id == "all" || record.playlists.empty()) ids.push_back(track_id);
    }
    return answer({{"tracks", std::move(ids)}});
  }
  // Being a node and having entries are tested apart: an id that is no node gives 404, while a
  // node without entries gives an empty list.
  const bool known = std::any_of(catalog->nodes.begin(), catalog->nodes.end(),
                                 [&](const manage::Node& node) { return node.id == id; });
  if (!known) return Response::error(404, kUnknownPlaylist);
  if (catalog->entries.contains(id)) {
    for (const auto& track_id : catalog->entries.at(id)) ids.push_back(track_id);
  }
  return answer({{"tracks", std::move(ids)}});
}

Response sync_state(Manager& m, Request&) { return answer(m.sync_state()); }

// ---------------------------------------------------------------------------
// Edit routes, each one batch through the write wrapper

Response write(const Manager& m, std::string_view kind, const std::function<ordered_json()>& work) {
  // The work is handed over unrun. The routes' lambdas capture their locals by reference, so it
  // has to run before this call returns and must not be stored for later.
  return batch_answer(kind, m.world().database(), work);
}

// Built anew for each batch from the Manager's world, so the database, the backup folder and the
// batch environment of one operation come from the same place.
tessera::rbops::Target target(const Manager& m) {
  return tessera::rbops::Target{m.world().database(), m.world().backup_dir(), m.world().batch_world};
}

// The edit routes call this inside their work lambdas, so the limit is read when the batch runs
// and not when the body is checked.
std::int64_t limit(const Manager& m, std::string_view kind) { return manage::limit_for(kind, m.world().backup_dir()); }

// Both members are required, but expected may be an empty object: it is passed on to the edit
// without being looked at here.
Response edit_playlists(Manager& m, Request& req) {
  const auto body = req.json_object();
  const auto ops = items(body, "ops");
  const auto expected = object_member(body, "expected");
  if (!ops || !expected) return Response::error(400, kBadBatch);
  return write(m, "playlists", [&] {
    // The options are filled by position: the limit, then the two confirmations in this order. An
    // absent confirmation reads as false, so the client has to send it.
    const tessera::rbops::EntryOptions options{limit(m, "playlists"), flag(body, "confirm_emptying"),
                                               flag(body, "confirm_large")};
    return edit_forms::edit_playlists(*ops, *expected, options, target(m));
  });
}

// Unlike the playlist edit, this one takes no expected member. The kind is written twice, for
// write and for limit, and both must match for the batch to get the limit of its own kind.
Response edit_tracks(Manager& m, Request& req) {
  const auto body = req.json_object();
  const auto changes = items(body, "changes");
  if (!changes) return Response::error(400, kBadBatch);
  return write(m, "informations", [&] {
    const tessera::rbops::LineOptions options{limit(m, "informations"), flag(body, "confirm_large")};
    return edit_forms::edit_tracks(*changes, options, target(m));
  });
}

// Follows the same path as edit_tracks under its own kind and limit. Only the number and type of
// the items are checked here, not what each object holds.
Response edit_mytags(Manager& m, Request& req) {
  const auto body = req.json_object();
  const auto ops = items(body, "ops");
  if (!ops) return Response::error(400, kBadBatch);
  return write(m, "mytags", [&] {
    const tessera::rbops::LineOptions options{limit(m, "mytags"), flag(body, "confirm_large")};
    return edit_forms::edit_mytags(*ops, options, target(m));
  });
}

Response remove_from_collection(Manager& m, Request& req) {
  const auto body = req.json_object();
  const auto removed = object_member(body, "tracks");
  // Here the batch is an object keyed by track id, which items would refuse, so its bounds are
  // tested in place: at least one key and at most MAX_OPS.
  if (!removed || removed->empty() || removed->size() > MAX_OPS) return Response::error(400, kBadBatch);
  // Each value must be an array; its elements are not examined here. One wrong value refuses the
  // request before write is reached.
  for (const auto& [id, playlists] : removed->items()) {
    if (!playlists.is_array()) return Response::error(400, kBadBatch);
  }
  return write(m, "retrait-collection", [&] {
    const tessera::rbops::RemovalOptions options{limit(m, "retrait-collection"), flag(body, "confirm_played"),
                                                 flag(body, "confirm_large")};
    return edit_forms::remove_from_collection(*removed, options, target(m));
  });
}

Response edit_tree(Manager& m, Request& req) {
  const auto body = req.json_object();
  const auto ops = items(body, "ops");
  if (!ops) return Response::error(400, kBadBatch);
  return write(m, "arborescence", [&] {
    // Only the limit is set. Whatever else TreeOptions holds keeps its default, and no
    // confirmation is read from the body.
    tessera::rbops_tree::TreeOptions options;
    options.limit = limit(m, "arborescence");
    return edit_forms::edit_playlist_tree(*ops, options, target(m));
  });
}

// Takes one playlist per request, so no limit is passed. The playlist must be JSON text: the
// number 12 is refused where "12" passes.
Response delete_tree(Manager& m, Request& req) {
  const auto body = req.json_object();
  const auto playlist = body.find("playlist");
  const auto expected = object_member(body, "expected");
  if (playlist == body.end() || !playlist->is_string() || !expected) return Response::error(400, kBadBatch);
  return write(m, "suppression-playlist", [&] {
    return edit_forms::delete_playlist(ordered_json(*playlist), *expected, flag(body, "confirm_folder"),
                                                target(m));
  });
}

// ---------------------------------------------------------------------------
// My Tag proposals

// "ids": 1 to MAX_SCAN texts.
bool proposal_ids_ok(const nlohmann::json& body) {
  const auto ids = body.find("ids");
  // The tests run from left to right: presence before the iterator is read, and size before the
  // scan, so an oversized list is refused without going through its elements.
  return ids != body.end() && ids->is_array() && !ids->empty() && ids->size() <= MAX_SCAN &&
         std::all_of(ids->begin(), ids->end(), [](const nlohmann::json& id) { return id.is_string(); });
}

// The known rule keys of "rules"; empty (every rule) when none is given.
std::set<std::string> proposal_rules(const nlohmann::json& body) {
  std::set<std::string> rules;
  if (const auto given = body.find("rules"); given != body.end() && given->is_array()) {
    for (const auto& rule : *given) {
      // A rule is known when label_of gives it a label. Other entries are skipped and do not
      // refuse the request, and the set absorbs duplicates.
      if (rule.is_string() && !tessera::mytags::label_of(rule.get<std::string>()).empty()) {
        rules.insert(rule.get<std::string>());
      }
    }
  }
  return rules;
}

// Sends the proposals with their summary, then the catalogue's tags split into two lists by
// is_column, each in the catalogue's order.
ordered_json proposals_json(const std::vector<tessera::mytags::Proposal>& proposals, const manage::Catalog& catalog) {
  ordered_json listed = ordered_json::array();
  for (const auto& p : proposals) {
    listed.push_back({{"track", p.track},
                      {"tag", p.tag},
                      {"tag_name", p.tag_name},
                      {"column", p.column},
                      {"rule", p.rule},
                      {"detail", p.detail}});
  }
  ordered_json columns = ordered_json::array();
  ordered_json values = ordered_json::array();
  for (const auto& tag : catalog.mytags) {
    (tag.is_column ? columns : values).push_back(catalog_forms::mytag_json(tag));
  }
  return {{"proposals", std::move(listed)},
          {"summary", catalog_forms::mytag_summary_json(tessera::mytags::summary(proposals))},
          {"columns", std::move(columns)},
          {"values", std::move(values)}};
}

// Only computes proposals and does not go through write; tag edits have their own route,
// edit_mytags. The ids select catalogue tracks, inputs_for gathers what the rules need about them,
// and propose works from both.
Response propose_mytags(Manager& m, Request& req) {
  const auto body = req.json_object();
  if (!proposal_ids_ok(body)) return Response::error(400, "De 1 à " + std::to_string(MAX_SCAN) + " morceaux.");
  const auto rules = proposal_rules(body);
  const auto catalog = m.current_catalog();
  const auto library = m.world().current_library();

  base::OrderedMap<manage::CatalogTrack> chosen;
  for (const auto& id : body.at("ids")) {
    const auto text = id.get<std::string>();
    // Ids missing from the catalogue are dropped without an error and a repeated id is taken once:
    // "12", "99", "12" with 99 unknown chooses track 12 alone.
    if (catalog->tracks.contains(text) && !chosen.contains(text))
      chosen.insert_or_assign(text, catalog->tracks.at(text));
  }
  std::shared_ptr<const tessera::anlz::SoundIndex> index;
  // A standard exception is absorbed here so that a failing index does not cost the client the
  // proposals of the other rules.
  try {
    index = m.world().sound_index(*library);
  } catch (const std::exception&) {
    index = nullptr;  // without an index only the vocal rule has nothing to say
  }
  const auto inputs = tessera::mytags::inputs_for(chosen, rules, *library, index.get(), m.world().share_root(),
                                                  m.world().targets(*library));
  return answer(proposals_json(tessera::mytags::propose(chosen, catalog->mytags, inputs), *catalog));
}

// ---------------------------------------------------------------------------
// Batch history routes

Response batches(Manager& m, Request&) {
  const auto backup_dir = m.world().backup_dir();
  ordered_json listed = ordered_json::array();
  // The file read here is the one that undo hands to undo_batch, so a change of its location must
  // reach both routes.
  for (auto& entry : manage::batches_with_links(backup_dir, manage::annules(manage::ANNULES_FILE()))) {
    listed.push_back(std::move(entry));
  }
  ordered_json incidents = ordered_json::array();
  for (auto& record : tessera::incidents::lire(backup_dir)) {
    // Keeps the first 30 records in the order lire returns them; the answer does not say whether
    // more exist.
    if (incidents.size() == kShownIncidents) break;
    incidents.push_back(std::move(record));
  }
  return answer({{"batches", std::move(listed)},
                 {"limits", limits(backup_dir)},
                 {"running", names(m.ready())},
                 {"incidents", std::move(incidents)}});
}

// Two failures are told apart: a name that leads to no journal gives 404, and a journal that
// cannot be read gives 500 with the reason appended.
Response batch(Manager& m, Request& req) {
  const auto journal = manage::journal_path(req.view_arg("name"), m.world().backup_dir());
  if (!journal) return Response::error(404, kUnknownBatch);
  try {
    return answer(manage::journal_summary(*journal));
  } catch (const manage::UnreadableJournal& e) {
    return Response::error(500, std::string("Journal illisible : ") + e.what());
  }
}

// Does not go through write, so a refusal is caught here and answered with 409. The limits are
// computed after mark_seen, so the client gets the figures that hold once the batch is marked.
Response seen(Manager& m, Request& req) {
  const auto backup_dir = m.world().backup_dir();
  const auto journal = manage::journal_path(req.view_arg("name"), backup_dir);
  if (!journal) return Response::error(404, kUnknownBatch);
  try {
    rbbatch::mark_seen(*journal);
  } catch (const rbwrite::WriteRefused& e) {
    return Response::error(409, e.what());
  }
  return answer({{"seen", true}, {"limits", limits(backup_dir)}});
}

// The journal is looked up before write, so an unknown name gets 404 and starts no operation. The
// lambda refers to name and journal, which both outlive the call to write.
Response undo(Manager& m, Request& req) {
  const auto& name = req.view_arg("name");
  const auto journal = manage::journal_path(name, m.world().backup_dir());
  if (!journal) return Response::error(404, kUnknownBatch);
  return write(m, "annulation", [&] {
    return manage::undo_batch(name, *journal, m.world().database(), m.world().backup_dir(), m.world().batch_world,
                              manage::ANNULES_FILE());
  });
}

Response resume(Manager& m, Request& req) {
  const auto journal = manage::journal_path(req.view_arg("name"), m.world().backup_dir());
  if (!journal) return Response::error(404, kUnknownBatch);
  nlohmann::json body;
  // The body is optional on this route: a failure to read it gives an empty object instead of
  // leaving the handler, as it would in the other edit routes.
  try {
    body = req.json_object();
  } catch (const std::exception&) {
    body = nlohmann::json::object();  // no usable body: keep stays false
  }
  const bool keep = flag(body, "keep");
  return write(m, "reprise",
               [&] { return rbbatch::resume(*journal, m.world().database(), keep, m.world().batch_world); });
}

// The checks go from the name to the disk before write is reached: 404 for an unknown batch, 500
// when its journal yields no backup folder, 409 when that folder is gone.
Response restore(Manager& m, Request& req) {
  const auto journal = manage::journal_path(req.view_arg("name"), m.world().backup_dir());
  if (!journal) return Response::error(404, kUnknownBatch);
  const auto folder = manage::journal_backup(*journal);
  if (!folder) return Response::error(500, "Journal illisible.");
  std::error_code ec;
  // The error_code form does not throw, so a path that cannot be examined counts as no directory
  // and gets the same 409.
  if (!std::filesystem::is_directory(*folder, ec)) {
    return Response::error(409, "La sauvegarde de ce lot n'existe plus.");
  }
  return write(m, "restauration", [&] {
    const auto result = tessera::historique::restaurer(*folder, m.world().database(), m.world().backup_dir(), nullptr,
                                                       false, m.world().restore_world);
    auto out = tessera::historique::to_json(result);
    // Added to the result so that the answer tells which backup folder was used.
    out["restored"] = folder->string();
    return out;
  });
}

}  // namespace

// Each lambda copies the shared pointer, so the Manager lives as long as the routes. A null one
// must be replaced before the first copy is taken, or the handlers would dereference null.
web::RouteGroup managing(std::shared_ptr<Manager> shared) {
  if (!shared) shared = std::make_shared<Manager>();
  web::RouteGroup group("manage", "/api/manage");
  group.on_error(unavailable_handler);
  group.post("/reprise-lancement", "reprise_lancement",
             [m = shared](Request& req) { return reprise_lancement(*m, req); });
  group.get("/catalog", "catalog", [m = shared](Request& req) { return catalog(*m, req); });
  group.get("/tracks", "tracks", [m = shared](Request& req) { return tracks(*m, req); });
  group.get("/entries/<playlist_id>", "entries", [m = shared](Request& req) { return entries(*m, req); });
  group.post("/playlists", "edit_playlists", [m = shared](Request& req) { return edit_playlists(*m, req); });
  group.post("/tracks", "edit_tracks", [m = shared](Request& req) { return edit_tracks(*m, req); });
  group.get("/sync", "sync_state", [m = shared](Request& req) { return sync_state(*m, req); });
  group.post("/mytags", "edit_mytags", [m = shared](Request& req) { return edit_mytags(*m, req); });
  group.post("/mytags/propose", "propose_mytags", [m = shared](Request& req) { return propose_mytags(*m, req); });
  group.post("/collection/remove", "remove_from_collection",
             [m = shared](Request& req) { return remove_from_collection(*m, req); });
  group.post("/tree", "edit_tree", [m = shared](Request& req) { return edit_tree(*m, req); });
  group.post("/tree/delete", "delete_tree", [m = shared](Request& req) { return delete_tree(*m, req); });
  group.get("/batches", "batches", [m = shared](Request& req) { return batches(*m, req); });
  group.get("/batches/<name>", "batch", [m = shared](Request& req) { return batch(*m, req); });
  group.post("/batches/<name>/seen", "seen", [m = shared](Request& req) { return seen(*m, req); });
  group.post("/batches/<name>/undo", "undo", [m = shared](Request& req) { return undo(*m, req); });
  group.post("/batches/<name>/resume", "resume", [m = shared](Request& req) { return resume(*m, req); });
  group.post("/batches/<name>/restore", "restore", [m = shared](Request& req) { return restore(*m, req); });
  // These calls add further routes to the same group and hand them the same Manager, so they have
  // to come before the group is returned.
  manage_api::review_routes(group, shared);
  manage_api::enrichment_routes(group, shared);
  manage_api::usb_routes(group, shared);
  return group;
}

}  // namespace api
