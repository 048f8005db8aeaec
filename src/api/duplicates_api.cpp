/*
 * Lists the groups of duplicate copies and merges one group on request. For the listing, a
 * snapshot's groups come from the DuplicateListing, are rendered and sorted into one JSON text,
 * and that text is reused until another listing takes its place. For the merge, the request is
 * checked against the current snapshot's groups, turned into a plan of playlist additions and
 * removals, and written through guarded_write; the answer then translates playlist ids into names.
 * The routes share one State, whose lock covers only the rendered text.
 */
#include "api/duplicates_api.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "api/unavailable.hpp"
#include "base/text.hpp"
#include "services/duplicate_groups.hpp"
#include "tessera/insights/duplicates.hpp"

namespace api {
namespace {

namespace dup = tessera::duplicates;
using nlohmann::ordered_json;
using tessera::rekordbox::FileInfo;
using tessera::rekordbox::Library;

// world must stay declared before duplicates, which is constructed from its members. The world
// comes in already completed, as its functions are copied or called without a test here.
struct State {
  explicit State(insights::World completed)
      : world(std::move(completed)),
        duplicates(services::SnapshotReads{world.library, world.latest, world.aside, world.written}, world.exists) {}

  insights::World world;
  // The list answers the groups of the last snapshot while those of a changed one are found.
  services::DuplicateListing duplicates;
  // The listing's body of the groups listed last, rendered once per listing; keyed by the
  // listing without holding it, so that a listing replaced is not kept alive here.
  std::mutex lock;  // over the two below
  // Compared by owner and never locked. Changes only together with body, under the lock.
  std::weak_ptr<const services::DuplicateListing::Listed> rendered_for;
  std::shared_ptr<const std::string> body;
};

// The part after the last "/": "/music/a.mp3" gives "a.mp3", a path without a slash is given
// whole, and a track without a path gives "".
std::string file_name(const Library& library, const std::string& id) {
  const std::string* path = library.paths.find(id);
  if (path == nullptr) return {};
  const auto slash = path->rfind('/');
  return slash == std::string::npos ? *path : path->substr(slash + 1);
}

using Names = std::unordered_map<std::string, std::string>;

Names playlist_names(const Library& library) {
  Names out;
  // emplace keeps the first name if an id occurs twice.
  for (const auto& p : library.playlists) out.emplace(p.id, p.name);
  return out;
}

// name_of and playlists_of must come from this same library: a playlist id without a name makes
// at() throw. "missing" is read from the group, so the file is not tested again here.
ordered_json copy_object(const Library& library, const Names& name_of, const dup::PlaylistsOf& playlists_of,
                         const std::string& id, const dup::Group& group) {
  const auto& track = library.tracks.at(id);
  const FileInfo* f = library.files.find(id);
  // A track without file facts is still listed, with the default values of FileInfo.
  const FileInfo info = f ? *f : FileInfo{};
  std::vector<std::string> names;
  for (const auto& pid : playlists_of(library, id)) names.push_back(name_of.at(pid));
  std::sort(names.begin(), names.end());
  return ordered_json{{"id", id},
                      {"title", track.title},
                      {"artist", track.artist},
                      {"playlists", names},
                      {"plays", info.plays},
                      {"bitrate", info.bitrate},
                      {"added", info.added},
                      {"seconds", info.seconds},
                      {"file", file_name(library, id)},
                      {"missing", group.is_missing(id)}};
}

std::string render_listing(const services::DuplicateListing::Listed& listed) {
  const auto& library = listed.library;
  const auto& groups = listed.value;
  // The sort keys are kept beside the finished object, so the comparison neither reads JSON nor
  // folds a title again.
  struct Row {
    bool lonely;
    std::string folded_title;
    ordered_json object;
  };
  std::vector<Row> rows;
  std::size_t copies = 0;
  const Names name_of = playlist_names(*library);
  const dup::PlaylistsOf playlists_of(*library);
  for (const auto& group : groups) {
    ordered_json list = ordered_json::array();
    bool lonely = true;
    for (std::size_t i = 0; i < group.copies.size(); ++i) {
      list.push_back(copy_object(*library, name_of, playlists_of, group.copies[i], group));
      // The first copy does not count: a group is lonely when none of the copies after it sits in
      // a playlist. With copies A, B and C, a playlist holding only A leaves it lonely, one
      // holding C does not.
      if (i > 0 && !list.back()["playlists"].empty()) lonely = false;
    }
    copies += group.copies.size();
    // Relies on a group having at least one copy; the first copy's title stands for the group in
    // the sort.
    const std::string title = list[0]["title"].get<std::string>();
    rows.push_back({lonely, base::text::casefold(title),
                    ordered_json{{"keep", group.keep}, {"reason", group.reason}, {"copies", std::move(list)}}});
  }
  // Groups with a later copy in a playlist come first, then the folded title decides, so a group
  // "Zed" with such a copy precedes a lonely "Alpha". Being stable, the sort keeps the search's
  // order for equal titles.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.lonely != b.lonely) return !a.lonely;
    return a.folded_title < b.folded_title;
  });
  ordered_json out = ordered_json::array();
  for (auto& row : rows) out.push_back(std::move(row.object));
  return web::Response::json(ordered_json{{"groups", out}, {"group_count", groups.size()}, {"copy_count", copies}})
      .body;
}

// The listing of the groups to list, rendered when they are not those rendered last.
web::Response list_duplicates(State& state) {
  // Taken before the lock, so a listing that has to wait for its groups does not hold up requests
  // at the lock.
  const auto listed = state.duplicates.listed();
  const std::lock_guard<std::mutex> guard(state.lock);
  // Neither owner coming before the other means both pointers share one control block. The weak
  // pointer keeps that block alive, so a new listing cannot pass for an old one by landing on the
  // same address. The first call compares an empty pointer and therefore renders.
  const bool same = !state.rendered_for.owner_before(listed) && !listed.owner_before(state.rendered_for);
  if (!same) {
    // The text is set before its key: if rendering throws, both keep their former values and the
    // next request tries again.
    state.body = std::make_shared<const std::string>(render_listing(*listed));
    state.rendered_for = listed;
  }
  // Still under the guard, as another request may replace the body.
  return web::Response::text(*state.body, "application/json");
}

struct Requested {
  std::string keep;
  std::vector<std::string> others;
};

// Gives nothing unless "keep" and all of the "others" are texts found in one group, so an accepted
// request cannot move places between unrelated tracks.
std::optional<Requested> requested(const std::vector<dup::Group>& groups, const ordered_json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto keep = body.find("keep");
  const auto others = body.find("others");
  if (keep == body.end() || !keep->is_string() || others == body.end() || !others->is_array() || others->empty()) {
    return std::nullopt;
  }
  Requested out{keep->get<std::string>(), {}};
  for (const auto& other : *others) {
    // Checked for the whole list before the search, so the get below only meets texts and the kept
    // copy is never also one to replace.
    if (!other.is_string() || other.get<std::string>() == out.keep) return std::nullopt;
  }
  const auto group = std::find_if(groups.begin(), groups.end(), [&](const dup::Group& g) {
    return std::find(g.copies.begin(), g.copies.end(), out.keep) != g.copies.end();
  });
  if (group == groups.end()) return std::nullopt;
  for (const auto& other : *others) {
    const std::string id = other.get<std::string>();
    if (std::find(group->copies.begin(), group->copies.end(), id) == group->copies.end()) return std::nullopt;
    // Repeated ids are dropped at their later places: ["b", "c", "b"] gives b, c.
    if (std::find(out.others.begin(), out.others.end(), id) == out.others.end()) out.others.push_back(id);
  }
  return out;
}

// Rebuilds the plan's map as the type guarded_write takes.
tessera::rbops::Tracklists tracklists(const base::OrderedMap<std::vector<std::string>>& map) {
  return {map.begin(), map.end()};
}

// The names of the playlists `lists` names (a playlist no longer known by its id), sorted.
std::vector<std::string> names_of(const tessera::rbops::Tracklists& lists, const Names& name_of) {
  std::vector<std::string> out;
  for (const auto& [id, ignored] : lists) {
    const auto name = name_of.find(id);
    out.push_back(name == name_of.end() ? id : name->second);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Takes the snapshot once and uses it for the groups, the plan and the names, so they agree even
// if the library is read again meanwhile. The checks come before guarded_write, so a refused
// request writes nothing.
web::Response merge(State& state, const web::Request& req) {
  const auto library = state.world.library();
  ordered_json body = insights::lenient_body(req);
  // Empty values count as an empty object, as the page may send nothing at all.
  if (body.is_null() || body == false || body == 0 || (body.is_string() && body.get<std::string>().empty()) ||
      ((body.is_array() || body.is_object()) && body.empty())) {
    body = ordered_json::object();
  }
  const auto groups = state.duplicates.groups(library);
  const auto wanted = requested(groups, body);
  if (!wanted) return web::Response::error(400, kInvalidMerge);
  for (const auto& group : groups) {
    // Refused before the plan is made, as the others' playlist places would go to a copy whose
    // file is not there.
    if (group.is_missing(wanted->keep)) return web::Response::error(400, MISSING_FILE_MESSAGE);
  }
  const auto plan = dup::merge_plan(*library, wanted->keep, wanted->others);
  tessera::rbops::MembershipResult result;
  // A response here is a refusal and is passed on as it is; otherwise result holds what was added
  // and removed.
  if (auto refused = insights::guarded_write(state.world, tracklists(plan.additions), tracklists(plan.removals), result)) {
    return *refused;
  }
  const Names name_of = playlist_names(*library);
  ordered_json left_over = ordered_json::array();
  // The plan only changes playlist places, so the replaced copies are listed for the page. A track
  // no longer found keeps its id with empty texts.
  for (const auto& id : wanted->others) {
    const auto* track = library->tracks.find(id);
    left_over.push_back(ordered_json{{"id", id},
                                     {"title", track ? track->title : std::string()},
                                     {"artist", track ? track->artist : std::string()},
                                     {"file", file_name(*library, id)}});
  }
  return web::Response::json(ordered_json{{"added", names_of(result.added, name_of)},
                                          {"removed", names_of(result.removed, name_of)},
                                          {"left_over", left_over}});
}

}  // namespace

web::RouteGroup duplicates_bp(insights::World world) {
  // completed runs before State is built, and the shared pointer in both routes keeps the State
  // and its rendered text alive with the group.
  auto state = std::make_shared<State>(insights::completed(std::move(world)));
  web::RouteGroup group("duplicates", "/api/duplicates");
  group.on_error(unavailable_handler);
  group.get("", "list_duplicates", [state](web::Request&) { return list_duplicates(*state); });
  group.post("/merge", "merge", [state](web::Request& req) { return merge(*state, req); });
  return group;
}

}  // namespace api
