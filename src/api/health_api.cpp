/*
 * Answers the health page from one kept checkup: both routes take the current one and read its
 * report together with the library it was made from. The overview's body is rendered to text and
 * shared between requests, while a page of rows is built for each request. One State, held by the
 * two route closures, carries the checkup and the rendered text for as long as the group lives.
 */
#include "api/health_api.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "api/unavailable.hpp"
#include "base/text.hpp"
#include "services/health_checkup.hpp"
#include "tessera/insights/health.hpp"

namespace api {
namespace {

namespace health = tessera::health;
using nlohmann::ordered_json;
using tessera::rekordbox::Library;

// The overview's answer body of the kept checkup, rendered once per checkup; keyed by the
// checkup without holding it, so that a checkup replaced is not kept alive here.
struct State {
  explicit State(services::KeptCheckup::World world) : checkups(std::move(world)) {}

  services::KeptCheckup checkups;
  std::mutex lock;  // over the two below
  std::weak_ptr<const services::HealthCheckup> rendered_for;
  std::shared_ptr<const std::string> overview;
};

std::string render_overview(const Library& library, const health::Checkup& report) {
  ordered_json cards = ordered_json::array();
  for (const auto& c : health::summary(report)) {
    ordered_json card{{"id", c.id}, {"label", c.label}, {"why", c.why}, {"count", c.count}};
    // A card without a recoverable figure lacks the member altogether; it is not sent as null.
    if (c.recoverable) card["recoverable"] = *c.recoverable;
    cards.push_back(std::move(card));
  }
  // Only the text is kept from this response; overview() gives it a content type again when it
  // answers.
  return web::Response::json(ordered_json{{"track_count", library.tracks.size()}, {"checks", cards}}).body;
}

// The rendered overview of `checkup`: the one kept when it is that checkup's, else rendered
// now and kept in its place.
std::shared_ptr<const std::string> overview_of(State& state,
                                               const std::shared_ptr<const services::HealthCheckup>& checkup) {
  const std::lock_guard<std::mutex> guard(state.lock);
  // Same owner when neither orders before the other. This also works once the old checkup has
  // expired, and the weak pointer keeps its control block, so a new checkup cannot pass for it. At
  // the first call the empty pointer differs from a real checkup, which forces a rendering.
  const bool same = !state.rendered_for.owner_before(checkup) && !checkup.owner_before(state.rendered_for);
  if (!same) {
    // Rendering comes before either member changes: if it throws, the old text stays paired with
    // its old checkup.
    state.overview = std::make_shared<const std::string>(render_overview(*checkup->library, checkup->report));
    state.rendered_for = checkup;
  }
  // The pointer is copied under the lock, so a caller keeps its text even if another request
  // replaces the overview meanwhile.
  return state.overview;
}

web::Response overview(State& state) {
  const auto body = overview_of(state, state.checkups.current());
  return web::Response::text(*body, "application/json");
}

// The offset as digits of any script; past the range of 64 bits it is past every end.
std::optional<std::int64_t> read_offset(const std::string& text) {
  const auto points = base::text::to_u32(text);
  if (points.empty()) return std::nullopt;
  for (const char32_t cp : points) {
    if (!base::text::digit_value(cp)) return std::nullopt;
  }
  // Only digits are left here, so no value means too large: "99999999999999999999" becomes
  // 9223372036854775807.
  return base::text::parse_digits(text).value_or(std::numeric_limits<std::int64_t>::max());
}

web::Response rows(State& state, const web::Request& req) {
  const std::string& check = req.view_arg("check");
  // Both refusals come before the checkup is asked for, so a bad request never waits for one; an
  // unknown check wins over a bad offset.
  if (health::CHECK_IDS().count(check) == 0) return web::Response::error(404, kUnknownCheck);
  const auto offset = read_offset(req.arg("offset").value_or("0"));
  if (!offset) return web::Response::error(400, kBadOffset);
  const auto checkup = state.checkups.current();
  const auto page = health::page(*checkup->library, checkup->report, check, *offset);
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
  // Must precede completed(), which would fill an empty test with the one for regular files and
  // refuse a directory at the path.
  if (!world.exists) world.exists = health::path_exists;
  world = insights::completed(std::move(world));
  auto state = std::make_shared<State>(services::KeptCheckup::World{
      .library = std::move(world.library),
      .latest = std::move(world.latest),
      .sorting = std::move(world.sorting),
      .monotonic = std::move(world.monotonic),
      .exists = std::move(world.exists),
      .aside = std::move(world.aside),
      .waiting = std::move(world.waiting),
      .written = std::move(world.written)});
  web::RouteGroup group("health", "/api/health");
  group.on_error(unavailable_handler);
  group.get("", "overview", [state](web::Request&) { return overview(*state); });
  group.get("/<check>", "rows", [state](web::Request& req) { return rows(*state, req); });
  return group;
}

}  // namespace api
