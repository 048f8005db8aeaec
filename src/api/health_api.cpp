#include "api/health_api.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <limits>
#include <mutex>

#include "api/rekordbox_api.hpp"
#include "api/unavailable.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "tessera/insights/health.hpp"

namespace api {
namespace {

namespace health = tessera::health;
using nlohmann::ordered_json;

// One computed checkup with what it was computed for; replaced whole, never changed.
struct Entry {
  // The snapshot is held with its checkup: comparing pointers is only sound while it lives.
  std::shared_ptr<const Library> library;
  std::shared_ptr<const std::set<std::string>> sorting;
  std::shared_ptr<const health::Checkup> report;
  double at = 0.0;
  std::string overview;  // the overview's answer body, rendered once
};

struct State {
  insights::World world;
  std::mutex lock;
  std::condition_variable settled;  // a checkup ended, stored or failed
  std::shared_ptr<const Entry> entry;
  bool running = false;  // a checkup runs, here or aside; at most one at a time
};

std::string render_overview(const Library& library, const health::Checkup& report) {
  ordered_json cards = ordered_json::array();
  for (const auto& c : health::summary(report)) {
    ordered_json card{{"id", c.id}, {"label", c.label}, {"why", c.why}, {"count", c.count}};
    if (c.recoverable) card["recoverable"] = *c.recoverable;
    cards.push_back(std::move(card));
  }
  return web::Response::json(ordered_json{{"track_count", library.tracks.size()}, {"checks", cards}}).body;
}

// Runs the checkup and stores it; `running` was set by the caller and is cleared here,
// on every path.
std::shared_ptr<const Entry> compute(State& state, std::shared_ptr<const Library> library,
                                     std::shared_ptr<const std::set<std::string>> sorting) {
  std::shared_ptr<const Entry> fresh;
  try {
    auto entry = std::make_shared<Entry>();
    entry->report = std::make_shared<const health::Checkup>(health::checkup(*library, *sorting, state.world.exists));
    entry->at = state.world.monotonic();
    entry->overview = render_overview(*library, *entry->report);
    entry->library = std::move(library);
    entry->sorting = std::move(sorting);
    fresh = std::move(entry);
  } catch (...) {
    {
      std::lock_guard<std::mutex> guard(state.lock);
      state.running = false;
    }
    state.settled.notify_all();
    throw;
  }
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.entry = fresh;
    state.running = false;
  }
  state.settled.notify_all();
  return fresh;
}

// The checkup for the current snapshot and sorting set. A kept one that only grew old is
// answered at once while one refresh runs aside; a snapshot or sorting set without one
// waits for the one checkup that runs, then computes its own unless that was it.
std::shared_ptr<const Entry> current(const std::shared_ptr<State>& shared) {
  State& state = *shared;
  auto library = state.world.library();
  auto sorting = insights::shared_sorting_playlists(state.world, library);
  std::unique_lock<std::mutex> guard(state.lock);
  while (true) {
    const auto kept = state.entry;
    if (kept && kept->library == library && (kept->sorting == sorting || *kept->sorting == *sorting)) {
      if (state.running || state.world.monotonic() - kept->at < CACHE_SECONDS) return kept;
      state.running = true;
      guard.unlock();
      try {
        state.world.aside([shared, library, sorting] {
          try {
            compute(*shared, library, sorting);
          } catch (const std::exception& e) {
            base::logging::get("health")->warn("Bilan de santé non rafraîchi : {}", e.what());
          } catch (...) {
            base::logging::get("health")->warn("Bilan de santé non rafraîchi.");
          }
        });
      } catch (...) {
        // No refresh started: the next request tries again.
        {
          std::lock_guard<std::mutex> again(state.lock);
          state.running = false;
        }
        state.settled.notify_all();
      }
      return kept;
    }
    if (!state.running) break;
    state.settled.wait(guard);
  }
  state.running = true;
  guard.unlock();
  return compute(state, std::move(library), std::move(sorting));
}

web::Response overview(const std::shared_ptr<State>& state) {
  const auto entry = current(state);
  return web::Response::text(entry->overview, "application/json");
}

// The offset as digits of any script; past the range of 64 bits it is past every end.
std::optional<std::int64_t> read_offset(const std::string& text) {
  const auto points = base::text::to_u32(text);
  if (points.empty()) return std::nullopt;
  for (const char32_t cp : points) {
    if (!base::text::digit_value(cp)) return std::nullopt;
  }
  return base::text::parse_digits(text).value_or(std::numeric_limits<std::int64_t>::max());
}

web::Response rows(const std::shared_ptr<State>& state, const web::Request& req) {
  const std::string& check = req.view_arg("check");
  if (health::CHECK_IDS().count(check) == 0) return web::Response::error(404, kUnknownCheck);
  const auto offset = read_offset(req.arg("offset").value_or("0"));
  if (!offset) return web::Response::error(400, kBadOffset);
  const auto entry = current(state);
  const auto page = health::page(*entry->library, *entry->report, check, *offset);
  ordered_json list = ordered_json::array();
  for (const auto& r : page.rows) {
    ordered_json row{{"id", r.id},          {"title", r.title},   {"artist", r.artist},       {"plays", r.plays},
                     {"bitrate", r.bitrate}, {"format", r.format}, {"playlists", r.playlists}, {"playable", r.playable}};
    if (r.proposed) {
      row["proposed_artist"] = r.proposed->first;
      row["proposed_title"] = r.proposed->second;
    }
    list.push_back(std::move(row));
  }
  return web::Response::json(ordered_json{{"check", page.check},
                                          {"total", page.total},
                                          {"offset", page.offset},
                                          {"page_size", page.page_size},
                                          {"rows", list}});
}

}  // namespace

web::RouteGroup health_bp(insights::World world) {
  if (!world.exists) world.exists = health::path_exists;
  auto state = std::make_shared<State>();
  state->world = insights::completed(std::move(world));
  web::RouteGroup group("health", "/api/health");
  group.on_error(unavailable_handler);
  group.get("", "overview", [state](web::Request&) { return overview(state); });
  group.get("/<check>", "rows", [state](web::Request& req) { return rows(state, req); });
  return group;
}

}  // namespace api
