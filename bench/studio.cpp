// The set studio on a 50,000-track library (made by tools/make_library): building the
// studio's collection index against the library reader, cold (the catalogue read as well,
// as after a change of the library) and from a catalogue already read (as when only the
// index was dropped), then recipe selections over the index. Prints medians in ms.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/manage_api.hpp"
#include "services/manager.hpp"
#include "services/studio_sources.hpp"
#include "api/studio_api.hpp"
#include "base/fsutil.hpp"
#include "bench_support.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/studio/studio.hpp"

namespace {
using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Every cell of the index's rows in row order, so that runs before and after a change of
// the build can be compared.
std::uint64_t digest_of(tessera::studio::CollectionIndex& index) {
  bench::Digest d;
  auto st = index.db().prepare("SELECT * FROM tracks ORDER BY rowid");
  while (st.step()) {
    for (int c = 0; c < st.column_count(); ++c) d.add(st.column_text(c));
  }
  return d.value;
}
}  // namespace

int main(int argc, char** argv) {
  const bench::Args args = bench::parse_args(argc, argv, 5);
  const auto db = args.library / "master.db";
  base::fsutil::ScratchDir scratch("tessera_bench_studio_");

  std::vector<double> reads, colds, warms;
  std::size_t tracks = 0;
  std::uint64_t cold_digest = 0, warm_digest = 0;
  for (int i = 0; i < args.runs; ++i) {
    auto t0 = Clock::now();
    const auto library = tessera::rekordbox::read_library(db, scratch.path() / "library");
    reads.push_back(ms_since(t0));
    tracks = library.tracks.size();

    // Cold: a new manager reads the catalogue, then the studio builds its index.
    services::ManagerWorld manage;
    manage.database = [&] { return db; };
    manage.workdir = [&] { return scratch.path() / "catalog"; };
    manage.load_store = [] {
      return nlohmann::ordered_json{{"version", 1}, {"tracks", nlohmann::ordered_json::object()}};
    };
    manage.mik = [] { return tessera::energy_store::MikEnergies{}; };
    auto manager = std::make_shared<services::Manager>(manage);
    api::studio_api::World world;
    world.database = [&] { return db; };
    world.catalog = [manager] { return manager->current_catalog(); };
    world.store = [&] { return scratch.path() / "studio-playlists.sqlite3"; };
    api::studio_api::Studio studio(world);
    t0 = Clock::now();
    {
      std::lock_guard hold(studio.lock());
      const auto index = studio.index_of(tessera::studio::Rule{}).second;
      colds.push_back(ms_since(t0));
      if (i == 0) cold_digest = digest_of(*index);
    }

    // Warm: the catalogue is cached; only the index is built.
    api::studio_api::Studio again(world);
    t0 = Clock::now();
    {
      std::lock_guard hold(again.lock());
      const auto index = again.index_of(tessera::studio::Rule{}).second;
      warms.push_back(ms_since(t0));
      if (i == 0) warm_digest = digest_of(*index);
    }
  }

  if (cold_digest != warm_digest) {
    std::fprintf(stderr, "studio: the cold and the warm index differ\n");
    return 1;
  }

  // Selections over one index.
  const auto catalog = tessera::manage::read_catalog(db, scratch.path() / "catalog-once");
  std::vector<tessera::studio::TrackInput> inputs;
  for (const auto& [id, record] : catalog.tracks) inputs.push_back(services::input_of(record));
  tessera::studio::CollectionIndex index(inputs);
  const auto styles = index.styles();
  const std::string genre = styles.empty() ? std::string() : styles.front().name;
  struct Recipe {
    const char* name;
    nlohmann::ordered_json raw;
  };
  const std::vector<Recipe> recipes{
      {"source order, genre and tempo", {{"genre", genre}, {"min_bpm", 118}, {"max_bpm", 130}}},
      {"source order, two search words", {{"query", "a e"}, {"limit", 80}}},
      {"arc, genre, 80 tracks", {{"shape", "arc"}, {"genre", genre}, {"limit", 80}}},
      {"arc, whole library, 80 tracks", {{"shape", "arc"}, {"limit", 80}}},
  };
  bool missed = false;
  const bool cold_met = bench::median(colds) < 1.5 * bench::median(reads);
  missed = missed || !cold_met;
  char what[160];
  std::snprintf(what, sizeof what, "studio index cold %.2fx the reader (target < 1.50x)",
                bench::median(colds) / bench::median(reads));
  bench::target(cold_met, what);
  std::printf(
      "studio index (%zu tracks): library reader %.1f ms; index cold (catalogue + index) %.1f ms = %.2fx the "
      "reader (target < 1.50x: %s); index from a read catalogue %.1f ms = %.2fx the reader; rows %016llx\n",
      tracks, bench::median(reads), bench::median(colds), bench::median(colds) / bench::median(reads),
      cold_met ? "met" : "MISSED", bench::median(warms), bench::median(warms) / bench::median(reads),
      static_cast<unsigned long long>(cold_digest));
  // The floor of a selection: walking the rows that match, as SQLite gives them.
  const auto walk = [&](const nlohmann::ordered_json& raw) {
    const auto rule = tessera::studio::recipe(raw);
    std::vector<double> times;
    for (int i = 0; i < 11; ++i) {
      const auto t0 = Clock::now();
      auto st = index.db().prepare(rule.genre.empty() ? "SELECT rowid,id,energy,bpm FROM tracks"
                                                      : "SELECT rowid,id,energy,bpm FROM tracks WHERE style=?");
      if (!rule.genre.empty()) st.bind(1, tessera::studio::fold(rule.genre));
      // Each row's text is read, as a selection reads it.
      while (st.step()) static_cast<void>(st.column_text(1));
      times.push_back(ms_since(t0));
    }
    return bench::median(times);
  };
  // The first selection of each recipe on an index just built, as after the start of the
  // program, timed apart from the eleven that give the median.
  std::vector<double> firsts;
  for (const auto& r : recipes) {
    tessera::studio::CollectionIndex fresh(inputs);
    const auto rule = tessera::studio::recipe(r.raw);
    const auto t0 = Clock::now();
    fresh.select(rule);
    firsts.push_back(ms_since(t0));
  }
  std::size_t recipe_at = 0;
  for (const auto& r : recipes) {
    const auto rule = tessera::studio::recipe(r.raw);
    std::vector<double> times;
    std::int64_t total = 0;
    std::string chosen;
    for (int i = 0; i < 11; ++i) {
      const auto t0 = Clock::now();
      const auto selection = index.select(rule);
      times.push_back(ms_since(t0));
      total = selection.total;
      chosen.clear();
      for (const auto& t : selection.tracks) chosen += t.id + ",";
    }
    std::uint64_t digest = 1469598103934665603ull;
    for (char c : chosen) digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    const bool shaped = rule.shape != "source";
    const double first = firsts[recipe_at++];
    std::printf("studio selection, %s (%lld matching): median %.2f ms, first after the index's build %.2f ms", r.name,
                static_cast<long long>(total), bench::median(times), first);
    if (shaped) {
      const bool met = bench::median(times) < 50.0 && first < 50.0;
      missed = missed || !met;
      std::snprintf(what, sizeof what, "studio selection, %s: median %.2f ms, first %.2f ms (target < 50 ms)", r.name,
                    bench::median(times), first);
      bench::target(met, what);
      std::printf("; floor, its rows walked: %.2f ms; target < 50 ms, the first call too: %s", walk(r.raw),
                  met ? "met" : "MISSED");
    }
    std::printf("; tracks %016llx\n", static_cast<unsigned long long>(digest));
  }
  {
    std::vector<double> times;
    for (int i = 0; i < 11; ++i) {
      const auto t0 = Clock::now();
      auto st = index.db().prepare(
          "SELECT id FROM tracks GROUP BY id ORDER BY CASE WHEN energy>0 THEN energy WHEN bpm>0 THEN "
          "max(1,min(10,1+(bpm-60)*9/140)) ELSE 5.5 END,bpm,id");
      std::size_t n = 0;
      while (st.step()) ++n;
      times.push_back(ms_since(t0));
    }
    std::printf("for comparison, the same energy order sorted by SQLite (GROUP BY id ORDER BY ...): %.2f ms\n", bench::median(times));
  }
  std::printf("peak memory %.0f MiB; load %s\n", bench::peak_mib(), bench::load_average().c_str());
  return missed ? 1 : 0;
}
