// The kept answers the page reads right after a write, on a copy of a large synthetic
// library served in this process by the health, duplicates and events route groups: the
// health overview, the missing files, the duplicates' groups and the events' summary.
// The floor: the four asked at once on the fresh groups, the first answers of the run (one
// reading of the library, then each answer built); beside it, the four asked again when
// nothing changed. Then RUNS rounds of
// - the application's own batch: one track in no playlist added to an event playlist
//   through POST /api/events/add, as the page does; the four asked at once right after
//   it, as the page reloads: each must show the track added and the slowest come within
//   one rebuild (target: 1.5 x the floor), its time beside the batch's (and each answer's
//   time, for the last round);
// - another program's one-row batch (the batch engine on its own, telling no one): the four
//   asked right after it answer at once with the last report (target: a quarter of the
//   floor), then the health overview is asked every 20 ms until it answers the new report:
//   how long after the change (target: 1.5 x the floor, one rebuild).
// A missed target exits non-zero once every line is printed.
//   bench_own_write LIBRARY_FOLDER KEY [RUNS]
#include <nlohmann/json.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/duplicates_api.hpp"
#include "api/events_api.hpp"
#include "api/health_api.hpp"
#include "api/rekordbox_api.hpp"
#include "bench_support.hpp"
#include "http/web.hpp"
#include "services/collection.hpp"
#include "target_lines.hpp"
#include "tessera/rbwrite/rbtx.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const char* const kReads[] = {"/api/health", "/api/health/missing", "/api/duplicates", "/api/events/summary"};

web::Response ask(const web::Application& app, const std::string& method, const std::string& path,
                  const std::string& body = "") {
  web::Request request;
  request.method = method;
  request.path = path;
  request.body = body;
  if (!body.empty()) request.headers.emplace("Content-Type", "application/json");
  return app.handle(request);
}

struct Reads {
  double slowest = 0.0;
  std::vector<std::string> bodies;
  std::vector<double> times;  // each answer's, in the order of kReads
};

// The four answers asked at once, as the page asks them.
Reads read_all(const web::Application& app) {
  const auto start = Clock::now();
  std::vector<std::future<web::Response>> asked;
  std::vector<double> times(std::size(kReads), 0.0);
  for (std::size_t i = 0; i < std::size(kReads); ++i) {
    asked.push_back(std::async(std::launch::async, [&app, &times, &start, i] {
      auto r = ask(app, "GET", kReads[i]);
      times[i] = bench::seconds_since(start);
      return r;
    }));
  }
  Reads out;
  for (auto& f : asked) {
    const web::Response r = f.get();
    if (r.status != 200) {
      std::fprintf(stderr, "own_write: a read answered %d: %s\n", r.status, r.body.c_str());
      std::exit(1);
    }
    out.bodies.push_back(r.body);
  }
  out.slowest = bench::seconds_since(start);
  out.times = times;
  return out;
}

// The number of tracks the summary gives the event playlist `id`; -1 when it has none.
long long count_of(const std::string& summary, const std::string& id) {
  const json parsed = json::parse(summary);
  for (const auto& d : parsed["destinations"]) {
    if (d["playlist_id"] == id) return d["count"].get<long long>();
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = bench::parse_args(argc, argv, 3);
  const bench::ScopedWorkFolder scratch("own-write");
  const fs::path& work = scratch.path;
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);  // the default settings
  const fs::path db = bench::copy_library(args.library, work);
  const fs::path backups = work / "rekordbox-backups";
  auto cache = std::make_shared<services::LibraryCache>(db, work / "snapshot");

  api::insights::World world;
  world.library = [cache] { return cache->get(); };
  world.latest = [cache] { return cache->if_read(); };
  api::rekordbox_api::World rb;
  rb.database = [db] { return db; };
  rb.backup_dir = [backups] { return backups; };
  rb.batch_world = bench::quiet_world(work);
  world.write = [rb](const tessera::rbops::Tracklists& add, const tessera::rbops::Tracklists& remove) {
    return api::rekordbox_api::write_memberships(add, remove, rb);
  };
  web::Application app("bench");
  app.mount(api::health_bp(world));
  app.mount(api::duplicates_bp(world));
  app.mount(api::events_bp(world));

  const Reads first = read_all(app);
  const double floor = first.slowest;
  const double kept = read_all(app).slowest;  // nothing changed: every answer kept
  const auto library = cache->get();
  // The first playlist the summary offers to add tracks to.
  const auto destinations = json::parse(first.bodies[3])["destinations"];
  if (destinations.empty()) {
    std::fprintf(stderr, "own_write: the library has no event playlist to add to\n");
    return 1;
  }
  const std::string event = destinations[0]["playlist_id"].get<std::string>();
  std::vector<std::string> loose;
  for (const auto& [id, track] : library->tracks) {
    if (library->memberships.find(id) == nullptr) loose.push_back(id);
    if (loose.size() == static_cast<std::size_t>(args.runs)) break;
  }
  if (loose.size() < static_cast<std::size_t>(args.runs)) {
    std::fprintf(stderr, "own_write: too few tracks in no playlist\n");
    return 1;
  }
  const std::string other_id = library->tracks.begin()->first;
  tessera::rbbatch::RunOptions other;
  other.world = bench::quiet_world(work);  // tells no one: another program's batch

  std::vector<double> batches, after_own, at_once, follows, last_after;
  std::string summary = first.bodies[3];
  for (int run = 0; run < args.runs; ++run) {
    const long long before = count_of(summary, event);
    auto start = Clock::now();
    const std::string body = json{{"playlist_id", event}, {"track_ids", {loose[static_cast<std::size_t>(run)]}}}.dump();
    const web::Response added = ask(app, "POST", "/api/events/add", body);
    batches.push_back(bench::seconds_since(start));
    if (added.status != 200) {
      std::fprintf(stderr, "own_write: the addition answered %d: %s\n", added.status, added.body.c_str());
      return 1;
    }
    const Reads after = read_all(app);
    after_own.push_back(after.slowest);
    last_after = after.times;
    summary = after.bodies[3];
    if (count_of(summary, event) != before + 1) {
      std::fprintf(stderr, "own_write: the summary read right after the addition does not show it\n");
      return 1;
    }

    // Another program gives the first track an energy mark, or takes it away.
    const std::string mark = run % 2 == 0 ? "Energy 5 est." : "";
    const tessera::rbbatch::Plan plan = [&other_id, &mark](tessera::rbtx::Tx& tx) {
      tessera::rbtx::Row change;
      change.insert_or_assign("Commnt", base::sql::Value(mark));
      tx.update("djmdContent", base::sql::Value(other_id), change);
      return tessera::rbbatch::Outcome{};
    };
    tessera::rbbatch::run("informations", plan, db, backups, other);
    const auto changed = Clock::now();
    const Reads during = read_all(app);
    at_once.push_back(during.slowest);
    if (during.bodies != after.bodies) {
      std::fprintf(stderr, "own_write: a read right after another program's change was not the last report\n");
      return 1;
    }
    while (ask(app, "GET", "/api/health").body == after.bodies[0]) {
      if (bench::seconds_since(changed) > 120.0) {
        std::fprintf(stderr, "own_write: the new report never came\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    follows.push_back(bench::seconds_since(changed));
    summary = read_all(app).bodies[3];
  }

  bench::TargetLines lines("own_write " + std::to_string(library->tracks.size()) + " tracks");
  const double worst_after = *std::max_element(after_own.begin(), after_own.end());
  char what[160];
  std::snprintf(what, sizeof what,
                "the four reads right after an own batch of %.3f s (median of %d), the slowest of the worst",
                bench::median(batches), args.runs);
  lines.ratio(what, worst_after, "the first answers", floor, 1.5);
  lines.note("the four reads when nothing changed: " + std::to_string(kept) + " s");
  std::string each = "each read right after the last own batch:";
  for (std::size_t i = 0; i < std::size(kReads); ++i) {
    char part[96];
    std::snprintf(part, sizeof part, " %s %.3f s", kReads[i], last_after[i]);
    each += part;
  }
  lines.note(each);
  lines.ratio("the four reads right after another program's batch, the slowest of the worst",
              *std::max_element(at_once.begin(), at_once.end()), "the first answers", floor, 0.25);
  lines.ratio("the new report after another program's batch, the latest",
              *std::max_element(follows.begin(), follows.end()), "the first answers", floor, 1.5);
  return lines.status();
}
