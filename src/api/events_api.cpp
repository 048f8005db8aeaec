#include "api/events_api.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "api/rekordbox_api.hpp"
#include "api/rekordbox_forms.hpp"
#include "api/unavailable.hpp"
#include "services/event_proposals.hpp"
#include "services/filing_settings.hpp"
#include "services/snapshot_answer.hpp"
#include "tessera/insights/events.hpp"

namespace api {
namespace {

namespace event_logic = tessera::events;
using nlohmann::ordered_json;

// The body as an object; anything else, JSON or not, reads as an empty one, so that it is
// refused by the member checks rather than failing.
ordered_json body_object(const web::Request& req) {
  ordered_json body = insights::lenient_body(req);
  return body.is_object() ? body : ordered_json::object();
}

ordered_json row_json(const event_logic::Row& row) {
  ordered_json out = rekordbox_forms::track_json(row.track);
  out["events"] = row.events();
  out["event_names"] = row.event_names;
  out["plays"] = row.plays;
  out["sets"] = row.sets;
  out["copies"] = row.copies;
  out["playable"] = row.playable;
  return out;
}

// The bodies kept are this group's answers, rendered once per snapshot (and kind and
// threshold); which snapshot a body answers for and when it is made again is the
// application layer's rule.
using Rendered = services::SnapshotAnswer<std::string>;

struct EventsState {
  explicit EventsState(insights::World completed)
      : world(std::move(completed)),
        reads(std::make_shared<const services::SnapshotReads>(
            services::SnapshotReads{world.library, world.latest, world.aside, world.written})) {}

  insights::World world;
  std::shared_ptr<const services::SnapshotReads> reads;
  Rendered summed;
  services::KeptProposals<Rendered> proposed{KEPT_PROPOSALS};
  const std::function<void(std::exception_ptr)> summary_failed =
      services::logged_failure("events", "Résumé des événements non recalculé");
  const std::function<void(std::exception_ptr)> proposal_failed =
      services::logged_failure("events", "Choix d'événements non recalculé");
};

std::string render_summary(const Library& library) {
  const auto event_ids = services::event_playlists(library);
  const auto s = event_logic::summary(library, event_ids);
  ordered_json kinds = ordered_json::object();
  for (const auto& [kind, count] : s.kinds) kinds[kind] = count;
  ordered_json destinations = ordered_json::array();
  for (const auto& d : event_logic::destinations(library, event_ids)) {
    destinations.push_back(
        ordered_json{{"playlist_id", d.playlist_id}, {"name", d.name}, {"folder", d.folder}, {"count", d.count}});
  }
  return web::Response::json(ordered_json{{"kinds", kinds},
                                          {"names", s.names},
                                          {"min_events", event_logic::MIN_EVENTS},
                                          {"destinations", destinations}})
      .body;
}

// The summary of the collection as read now, or, while a changed one is read again and
// summed up aside, that of the snapshot before; the first one built by the request that
// finds none. A summary depends on its snapshot alone.
web::Response summary(const EventsState& state) {
  const auto summed = state.summed.get(
      state.reads, [](const std::shared_ptr<const Library>& library) { return render_summary(*library); },
      state.summary_failed);
  return web::Response::text(summed->value, "application/json");
}

std::string render_proposal(const Library& library, const std::string& kind, std::int64_t min_events) {
  const auto p = event_logic::propose_event(library, services::event_playlists(library), kind, min_events);
  ordered_json moments = ordered_json::array();
  for (const auto& group : p.moments) {
    ordered_json tracks = ordered_json::array();
    for (const auto& row : group.tracks) tracks.push_back(row_json(row));
    moments.push_back(ordered_json{
        {"key", group.moment->key}, {"label", group.moment->label}, {"rule", group.moment->rule}, {"tracks", tracks}});
  }
  return web::Response::json(ordered_json{{"kind", p.kind},
                                          {"min_events", p.min_events},
                                          {"event_count", p.event_count},
                                          {"total", p.total},
                                          {"moments", moments}})
      .body;
}

// The proposals of the collection as read now for the kind and threshold asked, kept as the
// summary is: while a changed collection is read and its proposals made aside, those of the
// snapshot before are answered.
web::Response propose(EventsState& state, const web::Request& req) {
  const insights::World& world = state.world;
  const ordered_json body = body_object(req);
  // A refusal still reads the collection first, so that an unreadable one is told before it.
  const auto refuse = [&world](std::string_view message) {
    world.library();
    return web::Response::error(400, message);
  };
  const ordered_json kind = body.contains("kind") ? body["kind"] : ordered_json();
  if (!kind.is_string() || std::none_of(std::begin(event_logic::KINDS), std::end(event_logic::KINDS),
                                        [&](std::string_view k) { return kind.get<std::string>() == k; })) {
    return refuse(kUnknownKind);
  }
  std::int64_t min_events = event_logic::MIN_EVENTS;
  if (body.contains("min_events")) {
    const ordered_json& given = body["min_events"];
    if (!given.is_number_integer() || given.get<std::int64_t>() < event_logic::MIN_EVENTS) {
      return refuse(kBadThreshold);
    }
    min_events = given.get<std::int64_t>();
  }
  const std::string asked = kind.get<std::string>();
  const auto kept = state.proposed.of({asked, min_events});
  const auto proposed = kept->get(
      state.reads,
      [asked, min_events](const std::shared_ptr<const Library>& library) {
        return render_proposal(*library, asked, min_events);
      },
      state.proposal_failed);
  return web::Response::text(proposed->value, "application/json");
}

web::Response add(const insights::World& world, const web::Request& req) {
  const ordered_json body = body_object(req);
  const auto library = world.library();
  const ordered_json playlist = body.contains("playlist_id") ? body["playlist_id"] : ordered_json();
  if (!playlist.is_string() || services::event_playlists(*library).count(playlist.get<std::string>()) == 0) {
    return web::Response::error(400, kUnknownDestination);
  }
  const ordered_json ids = body.contains("track_ids") ? body["track_ids"] : ordered_json();
  if (!ids.is_array() || ids.empty() || ids.size() > MAX_ADDED) return web::Response::error(400, kBadSelection);
  std::vector<std::string> wanted;
  for (const auto& id : ids) {
    if (!id.is_string() || !library->tracks.contains(id.get<std::string>())) {
      return web::Response::error(400, kBadSelection);
    }
    if (std::find(wanted.begin(), wanted.end(), id.get<std::string>()) == wanted.end()) wanted.push_back(id);
  }
  const std::string playlist_id = playlist.get<std::string>();
  tessera::rbops::MembershipResult result;
  if (auto refused = insights::guarded_write(world, {{playlist_id, wanted}}, {}, result)) return *refused;
  std::size_t added = 0;
  if (const auto found = result.added.find(playlist_id); found != result.added.end()) added = found->second.size();
  const auto named = std::find_if(library->playlists.begin(), library->playlists.end(),
                                  [&](const tessera::rekordbox::Playlist& p) { return p.id == playlist_id; });
  return web::Response::json(
      ordered_json{{"added", added}, {"requested", wanted.size()}, {"playlist", named->name}});
}

}  // namespace

web::RouteGroup events_bp(insights::World world) {
  auto state = std::make_shared<EventsState>(insights::completed(std::move(world)));
  web::RouteGroup group("events", "/api/events");
  group.on_error(unavailable_handler);
  group.get("/summary", "summary", [state](web::Request&) { return summary(*state); });
  group.post("/propose", "propose", [state](web::Request& req) { return propose(*state, req); });
  group.post("/add", "add", [state](web::Request& req) { return add(state->world, req); });
  return group;
}

}  // namespace api
