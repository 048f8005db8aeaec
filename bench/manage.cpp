// Reads the collection catalogue of a large synthetic library (made by tools/make_library):
// the whole read_catalog (copy, open, key, queries, records) and load_catalog alone on an
// open connection. Prints the medians of several runs and the process's peak memory; fails
// when the two reads disagree or the cached catalogue is read again.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/manage_api.hpp"
#include "bench_support.hpp"
#include "base/fsutil.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "base/sqlite.hpp"

namespace {
using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
}  // namespace

int main(int argc, char** argv) {
  const bench::Args args = bench::parse_args(argc, argv, 5);
  const auto db_path = args.library / "master.db";
  tessera::fsutil::ScratchDir scratch("tessera_bench_manage_");

  std::size_t tracks = 0, entries = 0;
  std::vector<double> reads, loads;
  auto db = tessera::rbwrite::open_readonly(db_path, args.key);
  for (int i = 0; i < args.runs; ++i) {
    auto t0 = Clock::now();
    const auto catalog = tessera::manage::read_catalog(db_path, scratch.path() / "work");
    reads.push_back(since(t0));
    tracks = catalog.tracks.size();
    entries = 0;
    for (const auto& [id, list] : catalog.entries) entries += list.size();
    t0 = Clock::now();
    const auto loaded = tessera::manage::load_catalog(db);
    loads.push_back(since(t0));
    std::size_t loaded_entries = 0;
    for (const auto& [id, list] : loaded.entries) loaded_entries += list.size();
    if (loaded.tracks.size() != tracks || loaded_entries != entries) {
      std::fprintf(stderr, "manage: the two reads disagree (%zu and %zu tracks, %zu and %zu entries)\n", tracks,
                   loaded.tracks.size(), entries, loaded_entries);
      return 1;
    }
  }
  // The collection manager's catalogue: the first call reads and lays the energies over a
  // copy; a repeated call on an unchanged library answers the cached one.
  std::vector<double> firsts, cached;
  for (int i = 0; i < args.runs; ++i) {
    api::manage_api::World world;
    world.database = [&] { return db_path; };
    world.workdir = [&] { return scratch.path() / "catalog"; };
    world.load_store = [] { return nlohmann::ordered_json{{"version", 1}, {"tracks", nlohmann::ordered_json::object()}}; };
    world.mik = [] { return tessera::energy_store::MikEnergies{}; };
    api::manage_api::Manager manager(world);
    auto t0 = Clock::now();
    const auto first = manager.current_catalog();
    firsts.push_back(since(t0));
    t0 = Clock::now();
    const auto again = manager.current_catalog();
    cached.push_back(since(t0));
    if (first != again) {
      std::fprintf(stderr, "manage: the cached catalogue was read again\n");
      return 1;
    }
  }
  std::printf("current_catalog: first %.3f s (%.2fx read_catalog), cached %.4f s (%.3f of the first)\n",
              bench::median(firsts), bench::median(firsts) / bench::median(reads), bench::median(cached),
              bench::median(cached) / bench::median(firsts));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("manage catalogue (%zu tracks, %zu entries): read_catalog %.3f s, load_catalog %.3f s, "
              "peak memory %.0f MiB\n",
              tracks, entries, bench::median(reads), bench::median(loads), static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
