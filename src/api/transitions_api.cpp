/*
 * Serves three read-only views over a rekordbox library. Each handler takes the current library
 * once and holds it until its answer is built, passes it to the tessera::transitions computations
 * and turns the records into JSON through the form_of overloads. The handlers share one constant
 * World, whose empty members are filled in before the routes are registered. A library that cannot
 * be read is left to throw, and the group's error handler makes the answer.
 */
#include "api/transitions_api.hpp"

#include <nlohmann/json.hpp>

#include "api/rekordbox_api.hpp"
#include "api/transitions_forms.hpp"
#include "api/unavailable.hpp"
#include "tessera/sets/transitions.hpp"
#include "services/collection.hpp"
#include "services/filing_settings.hpp"

namespace api {
namespace {

namespace transitions = tessera::transitions;
using nlohmann::ordered_json;
using transitions_api::form_of;

inline constexpr std::string_view kUnknownTrack = "Ce morceau n'est pas dans la collection Rekordbox.";

template <class Rows>
ordered_json rows_json(const Rows& rows) {
  // Starts as an array, so that no rows give [] rather than null; the row type chooses the form_of
  // overload.
  ordered_json out = ordered_json::array();
  for (const auto& row : rows) out.push_back(form_of(row));
  return out;
}

web::Response search(const transitions_api::World& world, web::Request& req) {
  const auto library = world.current_library();
  // A request without q searches for the empty text.
  return web::Response::json(ordered_json{{"results", rows_json(transitions::search(*library, req.arg("q").value_or("")))}});
}

web::Response top(const transitions_api::World& world, web::Request&) {
  // Taken once, so that the rows and the counts below describe the same library even if the
  // collection changes meanwhile.
  const auto library = world.current_library();
  return web::Response::json(ordered_json{{"transitions", rows_json(transitions::top_transitions(*library))},
                                          {"sets", library->sets.size()},
                                          {"transitions_counted", transitions::transitions_counted(*library)},
                                          {"min_count", transitions::MIN_PAIR_COUNT}});
}

web::Response for_track(const transitions_api::World& world, web::Request& req) {
  const auto library = world.current_library();
  const std::string& track_id = req.view_arg("track_id");
  // The pointer leads into the library, which the shared pointer above must keep alive until the
  // track's payload is built.
  const auto* track = library->tracks.find(track_id);
  if (track == nullptr) return web::Response::error(404, kUnknownTrack);
  // A missing scope is an empty optional and compares unequal, so it leaves whole_collection
  // false, as does any other text.
  const bool whole_collection = req.arg("scope") == transitions::SCOPE_COLLECTION;
  // The DJ's sorted collection: the filing targets, event playlists left out.
  const auto sorting = services::filing_playlists(*library, world.excluded_folders());
  const auto result = transitions::compatible(*library, track_id, sorting, whole_collection);
  const auto neighbours = transitions::played_neighbours(*library, track_id);
  return web::Response::json(ordered_json{{"track", form_of(transitions::track_payload(*library, *track))},
                                          {"played_after", rows_json(neighbours.played_after)},
                                          {"played_before", rows_json(neighbours.played_before)},
                                          {"compatible", rows_json(result.compatible)},
                                          {"compatible_scope", result.scope},
                                          {"compatible_note", result.note},
                                          {"compatible_total", result.total}});
}

}  // namespace

web::RouteGroup transitions_bp(transitions_api::World world) {
  if (!world.current_library) {
    // The collection is made once, here, and not at each request: the capture holds it, and copies
    // of the function share it.
    world.current_library = [collection = std::make_shared<services::Collection>()] { return collection->library(); };
  }
  if (!world.excluded_folders) world.excluded_folders = services::excluded_folders;
  auto shared = std::make_shared<const transitions_api::World>(std::move(world));
  web::RouteGroup group("transitions", "/api/transitions");
  group.on_error(unavailable_handler);
  // The fixed paths come before the track id, so that they are never read as one.
  group.get("/search", "search", [shared](web::Request& req) { return search(*shared, req); });
  group.get("/top", "top", [shared](web::Request& req) { return top(*shared, req); });
  group.get("/<track_id>", "for_track", [shared](web::Request& req) { return for_track(*shared, req); });
  return group;
}

}  // namespace api
