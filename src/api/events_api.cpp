#include "api/events_api.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "services/kept_answer.hpp"
#include "api/rekordbox_api.hpp"
#include "api/rekordbox_forms.hpp"
#include "api/unavailable.hpp"
#include "base/logging.hpp"
#include "tessera/insights/events.hpp"
#include "services/event_proposals.hpp"
#include "services/filing_settings.hpp"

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

// The summary of one snapshot, rendered once; replaced whole, never changed.
struct Summed {
  // The snapshot is held with its summary: comparing pointers is only sound while it lives.
  std::shared_ptr<const Library> library;
  std::string body;
};

// The proposals of one snapshot for one kind and threshold, rendered once.
struct Proposed {
  std::shared_ptr<const Library> library;
  std::string body;
};

struct EventsState {
  insights::World world;
  services::KeptAnswer<Summed> summed;
  services::KeptProposals<services::KeptAnswer<Proposed>> proposed{KEPT_PROPOSALS};
};

// The failure of a rebuild aside, which leaves the kept answer served.
void log_failure(std::exception_ptr failure, const char* what) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    base::logging::get("events")->warn("{} non recalculé : {}", what, e.what());
  } catch (...) {
    base::logging::get("events")->warn("{} non recalculé.", what);
  }
}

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
web::Response summary(const std::shared_ptr<EventsState>& shared) {
  const insights::World& world = shared->world;
  const auto summed = shared->summed.get(
      [&world](const Summed& kept) { return world.latest() == kept.library; },
      [shared](const std::shared_ptr<const Summed>& kept) -> std::shared_ptr<const Summed> {
        auto library = shared->world.library();
        if (kept && kept->library == library) return kept;
        std::string body = render_summary(*library);
        return std::make_shared<const Summed>(Summed{std::move(library), std::move(body)});
      },
      world.aside, [](std::exception_ptr failure) { log_failure(failure, "Résumé des événements"); });
  return web::Response::text(summed->body, "application/json");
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
web::Response propose(const std::shared_ptr<EventsState>& shared, const web::Request& req) {
  const insights::World& world = shared->world;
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
  const auto kept = shared->proposed.of({asked, min_events});
  const auto proposed = kept->get(
      [&world](const Proposed& answer) { return world.latest() == answer.library; },
      [shared, asked, min_events](const std::shared_ptr<const Proposed>& answer) -> std::shared_ptr<const Proposed> {
        auto library = shared->world.library();
        if (answer && answer->library == library) return answer;
        std::string rendered = render_proposal(*library, asked, min_events);
        return std::make_shared<const Proposed>(Proposed{std::move(library), std::move(rendered)});
      },
      world.aside, [](std::exception_ptr failure) { log_failure(failure, "Choix d'événements"); });
  return web::Response::text(proposed->body, "application/json");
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
  auto state = std::make_shared<EventsState>();
  state->world = insights::completed(std::move(world));
  web::RouteGroup group("events", "/api/events");
  group.on_error(unavailable_handler);
  group.get("/summary", "summary", [state](web::Request&) { return summary(state); });
  group.post("/propose", "propose", [state](web::Request& req) { return propose(state, req); });
  group.post("/add", "add", [state](web::Request& req) { return add(state->world, req); });
  return group;
}

}  // namespace api
