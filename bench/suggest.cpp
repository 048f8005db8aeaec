// The suggestion route on a large synthetic library: one page of 200 unsorted tracks with
// their metadata and sound proposals. The first page after the start, which reads the
// library, prepares it and makes its sound index, is timed beside its floor, the library's
// reading within it; the page asked again once they are kept, beside one row's scan of the
// vectors. The sound index is made here: one random direction per playlist, each filed
// track near its first playlist's.
//   bench_suggest LIBRARY_FOLDER KEY [RUNS [FIRST_TARGET]]   (seconds; 1 by default)
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "api/rekordbox_api.hpp"
#include "bench_support.hpp"
#include "sound_support.hpp"
#include "http/web.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"
#include "services/collection.hpp"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const auto args = bench::parse_args(argc, argv, 5);
  const bench::ScopedWorkFolder scratch("suggest");
  const auto& work = scratch.path;
  // Settings, corrections and the reliability file are looked for here: none, the defaults.
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  const double first_target = argc > 4 ? std::atof(argv[4]) : 1.0;
  constexpr double kKeptTarget = 0.150;
  // A copy: the page after a filing of the application's own is timed too.
  const std::filesystem::path db = bench::copy_library(args.library, work);
  auto cache = std::make_shared<services::LibraryCache>(db, work / "snapshot");
  std::shared_ptr<const tessera::anlz::SoundIndex> index;
  api::rekordbox_api::World world;
  world.database = [db] { return db; };
  world.backup_dir = [&work] { return work / "rekordbox-backups"; };
  world.batch_world = bench::quiet_world(work);
  double reading = 0.0;  // the time the library's reading took within the first page
  world.library = [cache, &reading] {
    const auto start = Clock::now();
    auto library = cache->get();
    reading += bench::seconds_since(start);
    return library;
  };
  // Made again for each snapshot, as the application's index is built again (from its
  // disk cache) for each change of the library.
  std::shared_ptr<const api::Library> indexed;
  world.sound = [&index, &indexed, cache](const api::Library& library) {
    auto held = cache->get();
    if (!index || held.get() != indexed.get() || held.get() != &library) {
      index = std::make_shared<const tessera::anlz::SoundIndex>(bench::playlist_sound_index(library));
      indexed = std::move(held);
    }
    return index;
  };
  web::Application app("bench");
  app.mount(api::rekordbox_bp(world));
  web::Request request;
  request.method = "POST";
  request.path = "/api/rekordbox/suggest";
  request.body = R"({"source": "unsorted", "offset": 0, "limit": 200})";
  request.headers.emplace("Content-Type", "application/json");

  auto start = Clock::now();
  auto answer = app.handle(request);
  const double first = bench::seconds_since(start);
  const double first_reading = reading;
  if (answer.status != 200) {
    std::fprintf(stderr, "suggest answered %d: %s\n", answer.status, answer.body.c_str());
    return 1;
  }
  const auto page = nlohmann::json::parse(answer.body);
  const std::string digest = bench::fnv1a(answer.body);
  std::vector<double> times;
  for (int run = 0; run < args.runs; ++run) {
    start = Clock::now();
    answer = app.handle(request);
    times.push_back(bench::seconds_since(start));
    if (bench::fnv1a(answer.body) != digest) {
      std::fprintf(stderr, "suggest: two cached pages differ\n");
      return 1;
    }
  }
  // The floor: the sound search of one row, a scan of every vector, in the same run.
  std::vector<std::string> ids;
  for (const auto& row : page["rows"]) ids.push_back(row["id"].get<std::string>());
  std::vector<double> scans;
  std::vector<std::vector<std::pair<std::string, double>>> one_by_one;
  for (const auto& id : ids) {
    start = Clock::now();
    one_by_one.push_back(index->neighbours(id, 3 * 15));
    scans.push_back(bench::seconds_since(start));
  }
  // The rows' neighbours found together must be those found one row at a time.
  if (index->neighbours_of_each(ids, 3 * 15) != one_by_one) {
    std::fprintf(stderr, "suggest: the neighbours found together differ from those found one by one\n");
    return 1;
  }
  // The application's own filing of the page's first track into its first proposal, then
  // the first page of the library it left.
  const auto& top = page["rows"][0];
  if (top["suggestions"].empty()) {
    std::fprintf(stderr, "suggest: the first row has no proposal to file it by\n");
    return 1;
  }
  web::Request filing;
  filing.method = "POST";
  filing.path = "/api/rekordbox/apply";
  const nlohmann::json item{{"id", top["id"]}, {"playlist_id", top["suggestions"][0]["playlist_id"]}};
  filing.body = nlohmann::json{{"items", {item}}}.dump();
  filing.headers.emplace("Content-Type", "application/json");
  start = Clock::now();
  const auto filed = app.handle(filing);
  const double filing_time = bench::seconds_since(start);
  if (filed.status != 200) {
    std::fprintf(stderr, "suggest: the filing answered %d: %s\n", filed.status, filed.body.c_str());
    return 1;
  }
  reading = 0.0;
  start = Clock::now();
  answer = app.handle(request);
  const double after_filing = bench::seconds_since(start);
  const double after_reading = reading;
  if (answer.status != 200 || nlohmann::json::parse(answer.body)["total"] != page["total"].get<int>() - 1) {
    std::fprintf(stderr, "suggest: the page after the filing does not show it: %d\n", answer.status);
    return 1;
  }

  const double page_time = bench::median(times);
  const double scan = bench::median(scans);
  const bool first_met = first < first_target;
  const bool kept_met = page_time < kKeptTarget;
  std::printf("suggest page of %zu rows among %s unsorted tracks, %zu tracks with a sound index: first %.3f s (target "
              "< %.3f s: %s) beside its floor, the library's reading within it, %.3f s (%.2fx); kept %.3f s (median of "
              "%d; target < %.3f s: %s; digest %s) beside its floor, one row's scan of the vectors in the same run, "
              "%.4f s (%.0fx); load %s\n",
              page["rows"].size(), page["total"].dump().c_str(), cache->get()->tracks.size(), first, first_target,
              first_met ? "met" : "MISSED", first_reading, first / first_reading, page_time, args.runs, kKeptTarget,
              kept_met ? "met" : "MISSED", digest.c_str(), scan, page_time / scan, bench::load_average().c_str());
  const bool after_met = after_filing < first_target;
  std::printf("suggest first page after the application's own filing of one track (%.3f s): %.3f s (target < %.3f s: "
              "%s) beside its floor, the library's reading within it, %.3f s (%.2fx); load %s\n",
              filing_time, after_filing, first_target, after_met ? "met" : "MISSED", after_reading,
              after_filing / after_reading, bench::load_average().c_str());
  char what[128];
  std::snprintf(what, sizeof what, "suggest first page %.3f s (target < %.3f s)", first, first_target);
  bench::target(first_met, what);
  std::snprintf(what, sizeof what, "suggest page after a filing %.3f s (target < %.3f s)", after_filing, first_target);
  bench::target(after_met, what);
  std::snprintf(what, sizeof what, "suggest page kept %.3f s (target < %.3f s)", page_time, kKeptTarget);
  bench::target(kept_met, what);
  return bench::exit_status();
}
