#include "api/health_api.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <mutex>

#include "api/rekordbox_api.hpp"
#include "base/text.hpp"
#include "tessera/insights/health.hpp"

namespace api {
namespace {

namespace health = tessera::health;
using nlohmann::ordered_json;

struct State {
  insights::World world;
  std::mutex lock;
  // The snapshot is held with its checkup: comparing pointers is only sound while it lives.
  std::shared_ptr<const Library> library;
  std::set<std::string> sorting;
  std::shared_ptr<const health::Checkup> report;
  double at = 0.0;
};

std::pair<std::shared_ptr<const Library>, std::shared_ptr<const health::Checkup>> current(State& state) {
  auto library = state.world.library();
  const auto sorting = insights::sorting_playlists(state.world, *library);
  std::lock_guard<std::mutex> guard(state.lock);
  const bool fresh = state.report && state.library == library && state.sorting == sorting &&
                     state.world.monotonic() - state.at < CACHE_SECONDS;
  if (!fresh) {
    auto report = std::make_shared<const health::Checkup>(health::checkup(*library, sorting, state.world.exists));
    state.at = state.world.monotonic();
    state.library = library;
    state.sorting = sorting;
    state.report = std::move(report);
  }
  return {library, state.report};
}

web::Response overview(State& state) {
  const auto [library, report] = current(state);
  ordered_json cards = ordered_json::array();
  for (const auto& c : health::summary(*report)) {
    ordered_json card{{"id", c.id}, {"label", c.label}, {"why", c.why}, {"count", c.count}};
    if (c.recoverable) card["recoverable"] = *c.recoverable;
    cards.push_back(std::move(card));
  }
  return web::Response::json(ordered_json{{"track_count", library->tracks.size()}, {"checks", cards}});
}

// The offset as digits of any script; past the range of 64 bits it is past every end.
std::optional<std::int64_t> read_offset(const std::string& text) {
  const auto points = tessera::text::to_u32(text);
  if (points.empty()) return std::nullopt;
  for (const char32_t cp : points) {
    if (!tessera::text::digit_value(cp)) return std::nullopt;
  }
  return tessera::text::parse_digits(text).value_or(std::numeric_limits<std::int64_t>::max());
}

web::Response rows(State& state, const web::Request& req) {
  const std::string& check = req.view_arg("check");
  if (health::CHECK_IDS().count(check) == 0) return web::Response::error(404, kUnknownCheck);
  const auto offset = read_offset(req.arg("offset").value_or("0"));
  if (!offset) return web::Response::error(400, kBadOffset);
  const auto [library, report] = current(state);
  const auto page = health::page(*library, *report, check, *offset);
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
  group.on_error(insights::unavailable_handler);
  group.get("", "overview", [state](web::Request&) { return overview(*state); });
  group.get("/<check>", "rows", [state](web::Request& req) { return rows(*state, req); });
  return group;
}

}  // namespace api
