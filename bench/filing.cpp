// One reliability measure of the filing proposals (300 sampled tracks, metadata and
// sound rankings) on a large synthetic library, predicted in the calling thread (one
// worker) and in four worker processes. The sound index is made here: one random
// direction per playlist, each filed track near its first playlist's direction.
// Prints the median time of each and the speed-up, at normal priority and at the
// background priority the application uses: idle-priority processes only get the cores
// that nothing else wants, so on a busy machine the first figure says more about the
// machine's load than about the pool.
//   bench_filing LIBRARY_FOLDER KEY WORKER_PROGRAM [RUNS]
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "sound_support.hpp"
#include "tessera/filing/rangement_fiabilite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace rg = tessera::rangement;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s LIBRARY_FOLDER KEY WORKER_PROGRAM [RUNS]\n", argv[0]);
    return 2;
  }
  char* rest[] = {argv[0], argv[1], argv[2], argc > 4 ? argv[4] : nullptr};
  const auto args = bench::parse_args(argc > 4 ? 4 : 3, rest, 3);
  const bench::ScopedWorkFolder scratch("filing");
  const auto& work = scratch.path;
  const auto library = tessera::rekordbox::read_library(args.library / "master.db", work / "snapshot");
  std::set<std::string> targets;
  for (const auto& p : library.playlists) {
    if (!p.is_folder) targets.insert(p.id);
  }
  const auto index = bench::playlist_sound_index(library);
  rg::World world;
  world.worker_argv = {argv[3], "--worker", rg::kWorkerKind};

  // Normal priority first: the in-process run moves the calling thread to background
  // priority for good.
  for (bool background : {false, true}) {
    world.background = background;
    const char* priority = background ? "background priority" : "normal priority";
    // The runs of one worker and of four alternate, so that a machine whose load changes
    // while the benchmark runs weighs on both alike.
    constexpr int kWorkerCounts[] = {1, 4};
    std::vector<double> times[2];
    nlohmann::ordered_json summary[2];
    for (int run = 0; run < args.runs; ++run) {
      for (int k = 0; k < 2; ++k) {
        const auto start = Clock::now();
        summary[k] = rg::mesurer(library, targets, &index, nullptr, kWorkerCounts[k], rg::ECHANTILLON, world);
        times[k].push_back(bench::seconds_since(start));
      }
    }
    double medians[2];
    for (int k = 0; k < 2; ++k) {
      medians[k] = bench::median(times[k]);
      std::printf("filing reliability measure, %s, %zu tracks, %d worker(s): %.3f s (median of %d; %s cases, %s "
                  "processes, fiabilite %s)\n",
                  priority, library.tracks.size(), kWorkerCounts[k], medians[k], args.runs,
                  summary[k]["morceaux"].dump().c_str(), summary[k]["processus"].dump().c_str(),
                  summary[k]["fiabilite"].dump().c_str());
    }
    const double speedup = medians[0] / medians[1];
    std::printf("filing reliability measure speed-up, %s, 4 workers against 1: %.2fx (target >= 2.5x)\n", priority,
                speedup);
    char what[128];
    std::snprintf(what, sizeof what, "filing reliability measure speed-up, %s: %.2fx (target >= 2.5x)", priority,
                  speedup);
    bench::target(speedup >= 2.5, what);
  }
  return bench::exit_status();
}
