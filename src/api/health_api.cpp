#include "api/health_api.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "services/kept_answer.hpp"
#include "api/rekordbox_api.hpp"
#include "api/unavailable.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "tessera/insights/health.hpp"
#include "services/filing_settings.hpp"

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
  services::KeptAnswer<Entry> kept;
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

// Whether `entry` is the checkup of the collection as it is read now, for the sorting set
// of now, and younger than CACHE_SECONDS. A collection not read yet (being read again) is
// another one. Never waits for a reading; throws RekordboxUnavailable without a library.
bool fresh(const insights::World& world, const Entry& entry) {
  const auto library = world.latest();
  if (!library || library != entry.library) return false;
  const auto sorting = services::shared_filing_playlists(library, world.excluded());
  if (entry.sorting != sorting && *entry.sorting != *sorting) return false;
  return world.monotonic() - entry.at < CACHE_SECONDS;
}

// The checkup of the collection and sorting set of now: `kept` again when it turns out to
// be theirs and young, after the collection was read.
std::shared_ptr<const Entry> build(const insights::World& world, const std::shared_ptr<const Entry>& kept) {
  auto library = world.library();
  auto sorting = services::shared_filing_playlists(library, world.excluded());
  if (kept && kept->library == library && (kept->sorting == sorting || *kept->sorting == *sorting) &&
      world.monotonic() - kept->at < CACHE_SECONDS) {
    return kept;
  }
  auto entry = std::make_shared<Entry>();
  entry->report = std::make_shared<const health::Checkup>(health::checkup(*library, *sorting, world.exists));
  entry->at = world.monotonic();
  entry->overview = render_overview(*library, *entry->report);
  entry->library = std::move(library);
  entry->sorting = std::move(sorting);
  return entry;
}

// The checkup to answer with: the kept one while it is fresh, or while one refresh runs
// aside; the first one of the process built once, by the request that finds none.
std::shared_ptr<const Entry> current(const std::shared_ptr<State>& shared) {
  const insights::World& world = shared->world;
  return shared->kept.get([&world](const Entry& entry) { return fresh(world, entry); },
                          [shared](const std::shared_ptr<const Entry>& kept) { return build(shared->world, kept); },
                          world.aside,
                          [](std::exception_ptr failure) {
                            try {
                              std::rethrow_exception(failure);
                            } catch (const std::exception& e) {
                              base::logging::get("health")->warn("Bilan de santé non rafraîchi : {}", e.what());
                            } catch (...) {
                              base::logging::get("health")->warn("Bilan de santé non rafraîchi.");
                            }
                          },
                          world.waiting);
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
