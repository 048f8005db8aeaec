/*
 * Proposes tracks to take out of the sorting playlists and moves the chosen ones to an archive
 * playlist. Each request takes a library snapshot and derives from it the scope: which playlists
 * may be pruned and which count as events. The overview and the detail show profiles and
 * candidates within that scope. The move trusts nothing the page remembers: it computes scope and
 * candidates again from the current snapshot, refuses the request if one item no longer fits, and
 * only then writes.
 */
#include "api/pruning_api.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "api/rekordbox_api.hpp"
#include "api/rekordbox_forms.hpp"
#include "api/unavailable.hpp"
#include "base/text.hpp"
#include "services/filing_settings.hpp"

namespace api {
namespace {

namespace pruning = tessera::pruning;
using nlohmann::ordered_json;
using tessera::rekordbox::Playlist;

// The pointers lead into the Library given to scope_of(), so a Scope must not outlive that
// snapshot; the routes hold the library's shared_ptr for as long as they use it.
struct Scope {
  std::vector<const Playlist*> sorting;
  std::set<std::string> events;
};

// Matches the word anywhere in the name and in any case: "Old ARCHIVES 2" is an archive.
bool is_archive(std::string_view name) { return base::text::casefold(name).find(ARCHIVE_WORD) != std::string::npos; }

// Sorting playlists are the filing targets less events and archives, put in a display order that
// keeps the playlists of one folder together.
Scope scope_of(const insights::World& world, const Library& library) {
  std::set<std::string> archives;
  for (const auto& p : library.playlists) {
    if (is_archive(p.name)) archives.insert(p.id);
  }
  const auto events = services::event_playlists(library);
  std::set<std::string> targets = services::target_playlists(library, world.excluded());
  for (const auto& id : events) targets.erase(id);
  for (const auto& id : archives) targets.erase(id);
  std::unordered_map<std::string, std::int64_t> order;
  for (std::size_t i = 0; i < library.playlists.size(); ++i) order.emplace(library.playlists[i].id, static_cast<std::int64_t>(i));
  std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, const Playlist*>> keyed;
  for (std::size_t i = 0; i < library.playlists.size(); ++i) {
    const Playlist& p = library.playlists[i];
    if (targets.count(p.id) == 0) continue;
    const auto parent = order.find(p.parent_id);
    // The key is the parent's position in the library, then the playlist's own. A parent that is
    // not in the list gives -1 and sorts first. With a folder at 4 holding playlists at 5 and 2,
    // and a parentless playlist at 7, the keys sort as (-1,7), (4,2), (4,5).
    keyed.push_back({{parent == order.end() ? -1 : parent->second, static_cast<std::int64_t>(i)}, &p});
  }
  // Compares the keys alone; the second half is a unique position, so there are no ties and the
  // pointers never decide the order.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Scope out;
  for (const auto& entry : keyed) out.sorting.push_back(entry.second);
  for (const auto& id : events) {
    // An event playlist whose name marks it as an archive is left out of both halves of the scope,
    // so the candidate search is not told of it as an event.
    if (archives.count(id) == 0) out.events.insert(id);
  }
  return out;
}

// The gate shared by the detail and the move, so both accept the same playlists.
bool in_sorting(const Scope& scope, std::string_view id) {
  return std::any_of(scope.sorting.begin(), scope.sorting.end(), [&](const Playlist* p) { return p->id == id; });
}

ordered_json optional_number(const std::optional<std::int64_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

web::Response overview(const insights::World& world) {
  const auto library = world.library();
  const Scope scope = scope_of(world, *library);
  // Computed once and handed to each profile and candidate call in the loop, instead of once per
  // playlist.
  const auto played = pruning::played_ids(*library);
  const std::string today = world.today();
  ordered_json rows = ordered_json::array();
  for (const Playlist* p : scope.sorting) {
    ordered_json row = profile_json(pruning::profile(*library, p->id, today, &played));
    row["candidates"] = pruning::candidates(*library, p->id, scope.events, today, &played).size();
    rows.push_back(std::move(row));
  }
  ordered_json archives = ordered_json::array();
  const tessera::rekordbox::PlaylistIndex index(*library);
  for (const auto& p : library->playlists) {
    // Every playlist that is not a folder is offered as a destination, whatever its name.
    // valid_move() accepts the same set, so the two must change together.
    if (!p.is_folder) archives.push_back(ordered_json{{"id", p.id}, {"name", p.name}, {"folder", index.folder_of(p.id)}});
  }
  std::int64_t heard = 0;
  // Counts the tracks of the collection that were played rather than taking played.size(), so a
  // played id no longer in the collection does not distort the result: with 100 tracks and 35
  // played ids of which 30 are present, 70 are unplayed, not 65.
  for (const auto& [id, track] : library->tracks) heard += played.count(id) != 0 ? 1 : 0;
  const auto archive = pruning::suggested_archive(*library);
  return web::Response::json(ordered_json{
      {"playlists", rows},
      {"archives", archives},
      {"archive_id", archive ? ordered_json(*archive) : ordered_json(nullptr)},
      {"track_count", library->tracks.size()},
      {"unplayed_count", static_cast<std::int64_t>(library->tracks.size()) - heard},
      {"old_count", pruning::old_count(*library, today)},
      {"old_months", pruning::OLD_MONTHS},
      {"min_tracks", pruning::MIN_TRACKS},
      {"max_candidates", pruning::MAX_CANDIDATES}});
}

// A playlist that exists but is outside the scope, such as an event or an archive, gets the same
// 404 as an unknown id.
web::Response detail(const insights::World& world, const web::Request& req) {
  const std::string& playlist_id = req.view_arg("playlist_id");
  const auto library = world.library();
  const Scope scope = scope_of(world, *library);
  if (!in_sorting(scope, playlist_id)) return web::Response::error(404, kNotSorting);
  const std::string today = world.today();
  const auto profile = pruning::profile(*library, playlist_id, today);
  ordered_json list = ordered_json::array();
  for (const auto& c : pruning::candidates(*library, playlist_id, scope.events, today)) list.push_back(candidate_json(c));
  return web::Response::json(ordered_json{{"playlist", profile_json(profile)},
                                          {"candidates", list},
                                          {"too_small", profile.count < static_cast<std::int64_t>(pruning::MIN_TRACKS)},
                                          {"min_tracks", pruning::MIN_TRACKS}});
}

// Returns the track ids to move, without duplicates and in the order asked, or nullopt as soon as
// one part of the request does not hold. It never returns an empty list.
std::optional<std::vector<std::string>> valid_move(const insights::World& world, const Library& library,
                                                   const ordered_json& body) {
  const Scope scope = scope_of(world, library);
  // An absent member reads as null, which the type tests below then refuse like any wrong type.
  const auto member = [&](const char* name) { return body.contains(name) ? body[name] : ordered_json(nullptr); };
  const ordered_json playlist = member("playlist_id");
  const ordered_json archive = member("archive_id");
  const ordered_json tracks = member("track_ids");
  if (!playlist.is_string() || !in_sorting(scope, playlist.get<std::string>())) return std::nullopt;
  // Source and destination must differ, as the same ids are added to one and removed from the
  // other.
  if (!archive.is_string() || archive == playlist) return std::nullopt;
  const std::string archive_id = archive.get<std::string>();
  if (std::none_of(library.playlists.begin(), library.playlists.end(),
                   [&](const Playlist& p) { return !p.is_folder && p.id == archive_id; })) {
    return std::nullopt;
  }
  if (!tracks.is_array() || tracks.empty()) return std::nullopt;
  for (const auto& t : tracks) {
    if (!t.is_string()) return std::nullopt;
  }
  // The candidates are computed afresh, so a track that has stopped being one since the page was
  // loaded refuses the whole move rather than being skipped.
  std::set<std::string> proposed;
  for (const auto& c : pruning::candidates(library, playlist.get<std::string>(), scope.events, world.today())) {
    proposed.insert(c.track.id);
  }
  std::vector<std::string> out;
  for (const auto& t : tracks) {
    const std::string id = t.get<std::string>();
    if (proposed.count(id) == 0) return std::nullopt;
    // Keeps the first of repeated ids: "7", "3", "7" becomes "7", "3".
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

// Validates against one snapshot, writes the addition and the removal together, then reports what
// the write says it removed. The library is fetched before the body is judged, so an unavailable
// library is reported ahead of a malformed request.
web::Response apply(const insights::World& world, const web::Request& req) {
  const ordered_json body = insights::lenient_body(req);
  const auto library = world.library();
  if (!body.is_object()) return web::Response::error(400, kInvalidMove);
  const auto ids = valid_move(world, *library, body);
  if (!ids) return web::Response::error(400, kInvalidMove);
  const std::string playlist_id = body["playlist_id"].get<std::string>();
  const std::string archive_id = body["archive_id"].get<std::string>();
  tessera::rbops::MembershipResult result;
  // The first map adds the tracks to the archive, the second removes them from the playlist. A
  // returned response means the write was refused and is passed on as it is.
  if (auto refused = insights::guarded_write(world, {{archive_id, *ids}}, {{playlist_id, *ids}}, result)) {
    return *refused;
  }
  std::vector<std::string> moved;
  // The count and titles come from the result's removals, not from the request, so ids the write
  // did not remove are not announced as moved. No entry for the playlist means zero.
  if (const auto removed = result.removed.find(playlist_id); removed != result.removed.end()) moved = removed->second;
  std::unordered_map<std::string, std::string> names;
  for (const auto& p : library->playlists) names.emplace(p.id, p.name);
  ordered_json titles = ordered_json::array();
  for (const auto& id : *ids) {
    if (std::find(moved.begin(), moved.end(), id) == moved.end()) continue;
    if (const auto* t = library->tracks.find(id)) titles.push_back(t->title);
  }
  return web::Response::json(ordered_json{
      {"moved", moved.size()}, {"playlist", names[playlist_id]}, {"archive", names[archive_id]}, {"titles", titles}});
}

}  // namespace

ordered_json profile_json(const pruning::Profile& p) {
  return ordered_json{{"id", p.id},
                      {"name", p.name},
                      {"folder", p.folder},
                      {"count", p.count},
                      {"bpm_median", optional_number(p.bpm_median)},
                      {"energy_median", optional_number(p.energy_median)},
                      {"year_median", optional_number(p.year_median)},
                      {"genres", p.genres},
                      {"played", p.played},
                      {"played_share", p.played_share},
                      {"last_played", p.last_played},
                      {"recent", p.recent},
                      {"flags", p.flags}};
}

// Starts from the common track form and adds the pruning members, so a member of the same name
// would be replaced.
ordered_json candidate_json(const pruning::Candidate& c) {
  ordered_json out = rekordbox_forms::track_json(c.track);
  out["added"] = c.added;
  out["playable"] = c.playable;
  out["reasons"] = c.reasons;
  out["gaps"] = c.gaps;
  out["score"] = c.score;
  out["other_playlists"] = c.other_playlists;
  return out;
}

web::RouteGroup pruning_bp(insights::World world) {
  // The world is completed once and then shared as const by the three handlers.
  auto shared = std::make_shared<const insights::World>(insights::completed(std::move(world)));
  web::RouteGroup group("pruning", "/api/pruning");
  group.on_error(unavailable_handler);
  group.get("", "overview", [shared](web::Request&) { return overview(*shared); });
  group.post("/apply", "apply", [shared](web::Request& req) { return apply(*shared, req); });
  group.get("/<playlist_id>", "detail", [shared](web::Request& req) { return detail(*shared, req); });
  return group;
}

}  // namespace api
