// The intake routes under load, through the route group's dispatch.
// usage: bench_intake scan LIBRARY_FOLDER KEY WORK_FOLDER [FILES]
//          a scan of FILES (default 300) generated 30-second tracks with 4 workers, online
//          lookups off, on the library's collection; elapsed time per file beside one
//          plain ffmpeg decode of a file (target: at most 2 times).
//        bench_intake peaks WORK_FOLDER MINUTES [RUNS]
//          the waveform route on a generated file of MINUTES minutes beside the same
//          ffmpeg decode alone, RUNS (default 5) fresh runs of each in turn, back to back
//          (target: our share under 10 %, the median of the pairs' shares), with the peak memory.
// The program's own home is WORK_FOLDER/home: nothing of the user's is read or written.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/intake_api.hpp"
#include "api/rekordbox_api.hpp"
#include "bench_support.hpp"
#include "tessera/analysis/keytempo_synth.hpp"
#include "services/collection.hpp"
#include "services/filing_settings.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int kDistinct = 10;

void own_home(const fs::path& work) {
  const fs::path home = fs::absolute(work / "home");
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
}

// Ten distinct 30-second tracks, copied to `count` files named "Artist N - Title N.mp3".
std::vector<fs::path> make_tracks(const fs::path& folder, int count) {
  const fs::path distinct = folder / "distinct";
  const fs::path drop = folder / "drop";
  fs::create_directories(distinct);
  fs::create_directories(drop);
  for (int i = 0; i < kDistinct; ++i) {
    const fs::path file = distinct / ("distinct-" + std::to_string(i) + ".mp3");
    if (fs::exists(file)) continue;
    keytempo_synth::Track t;
    t.key = (i * 7) % 24;
    t.bpm = 118.0 + 3.0 * i;
    t.seconds = 30.0;
    t.kick = true;
    t.busy = i % 2 == 1;
    t.rate = 44100;
    const fs::path wav = keytempo_synth::write_wav(distinct / "render.wav", keytempo_synth::render(t), t.rate);
    bench::run_or_exit({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", wav.string(), "-ac", "2", "-c:a",
                        "libmp3lame", "-b:a", "256k", file.string()});
    fs::remove(wav);
  }
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    const fs::path file = drop / ("Artist " + std::to_string(i) + " - Title " + std::to_string(i) + ".mp3");
    if (!fs::exists(file)) fs::copy_file(distinct / ("distinct-" + std::to_string(i % kDistinct) + ".mp3"), file);
    files.push_back(file);
  }
  return files;
}

// One plain decode of the file to PCM, as the estimators' decodes read it.
double decode_seconds(const fs::path& file, const std::vector<std::string>& tail) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-i", file.string()};
  argv.insert(argv.end(), tail.begin(), tail.end());
  return bench::decode_seconds(argv, bench::DecodedOutput::kDiscarded);
}

web::Response call(const web::Application& app, const std::string& method, const std::string& path,
                   const Json& body = nullptr, std::multimap<std::string, std::string> args = {}) {
  web::Request req;
  req.method = method;
  req.path = path;
  req.args = std::move(args);
  if (!body.is_null()) {
    req.body = body.dump();
    req.headers.emplace("Content-Type", "application/json");
  }
  return app.handle(req);
}

Json wait_job(const web::Application& app, const std::string& id) {
  for (;;) {
    const Json record = Json::parse(call(app, "GET", "/api/intake/jobs/" + id).body);
    if (record.value("done", false)) return record;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int scan_bench(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s scan LIBRARY_FOLDER KEY WORK_FOLDER [FILES]\n", argv[0]);
    return 2;
  }
  const fs::path library_folder = argv[2];
  ::setenv("REKORDBOX_MASTER_DB_KEY", argv[3], 1);
  const fs::path work = argv[4];
  const int count = argc > 5 ? std::max(1, std::atoi(argv[5])) : 300;
  own_home(work);
  const auto files = make_tracks(work, count);

  // Half the floor's decodes before the scan and half after it: a machine whose load
  // changes while the benchmark runs weighs on both.
  std::vector<double> decodes;
  const auto decode_distinct = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      decodes.push_back(decode_seconds(work / "distinct" / ("distinct-" + std::to_string(i) + ".mp3"),
                                       {"-f", "f32le", "-ac", "1", "-ar", "44100", "-"}));
  };
  decode_distinct(0, kDistinct / 2);

  auto cache = std::make_shared<services::LibraryCache>(library_folder / "master.db", work / "snapshot");
  const auto t_read = std::chrono::steady_clock::now();
  const auto library = cache->get();
  const double read = bench::seconds_since(t_read);
  api::intake_api::World world;
  world.library = [library] { return library; };
  world.targets = [](const tessera::rekordbox::Library& l) {
    return services::filing_playlists(l, services::DEFAULT_EXCLUDED_FOLDERS);
  };
  world.publique = false;
  world.workers = 4;
  web::Application app("bench");
  app.mount(api::intake_api::intaking(world));

  const auto t0 = std::chrono::steady_clock::now();
  const Json started =
      Json::parse(call(app, "POST", "/api/intake/scan", Json{{"folder", (work / "drop").string()}, {"online", false}}).body);
  const Json job = wait_job(app, started["job"]);
  const double elapsed = bench::seconds_since(t0);
  decode_distinct(kDistinct / 2, kDistinct);
  const double decode = bench::median(decodes);
  int errors = 0;
  for (const auto& row : job["results"])
    if (row.contains("error")) ++errors;
  const double per_file = elapsed / static_cast<double>(count);
  const double ratio = per_file / decode;
  std::printf("library of %zu tracks read in %.2f s (once per job)\n", library->tracks.size(), read);
  std::printf("one ffmpeg decode of a 30-second file   %.3f s (median of %d)\n", decode, kDistinct);
  std::printf("scan of %d files, 4 workers, offline    %.1f s = %.3f s per file = %.2f x the decode %s\n", count,
              elapsed, per_file, ratio, ratio <= 2.0 ? "(target <= 2: met)" : "(target <= 2: MISSED)");
  std::printf("rows %zu, error rows %d, peak memory %.0f MiB\n", job["results"].size(), errors, bench::peak_mib());
  char what[128];
  std::snprintf(what, sizeof what, "intake scan %.3f s per file = %.2f x the decode (target <= 2)", per_file, ratio);
  bench::target(ratio <= 2.0, what);
  return bench::exit_status();
}

// A route group of its own, with the file scanned: its waveform is not yet in memory.
struct FreshIntake {
  explicit FreshIntake(api::intake_api::World world, const fs::path& file) : app("bench") {
    app.mount(api::intake_api::intaking(std::move(world)));
    wait_job(app, Json::parse(call(app, "POST", "/api/intake/scan", Json{{"paths", {file.string()}}}).body)["job"]);
  }
  web::Application app;
};

int peaks_bench(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s peaks WORK_FOLDER MINUTES [RUNS]\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[2];
  const int minutes = std::max(1, std::atoi(argv[3]));
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  own_home(work);
  fs::create_directories(work / "long");
  const fs::path file = work / "long" / ("tone-" + std::to_string(minutes) + "min.mp3");
  if (!fs::exists(file))
    bench::run_or_exit({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=220:sample_rate=44100:duration=" + std::to_string(minutes * 60), "-af",
                        "volume=0.5", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "192k", file.string()});
  api::intake_api::World world;
  world.library = [] { return std::make_shared<const tessera::rekordbox::Library>(); };
  world.targets = [](const tessera::rekordbox::Library&) { return std::set<std::string>(); };
  world.publique = false;
  world.workers = 2;
  world.describe.lookup = [](const std::string&, const std::string&) {
    return std::optional<tessera::lookup::TrackInfo>();
  };
  world.describe.estimate = [](const fs::path&, double) { return 0; };
  world.describe.estimate_key = [](const fs::path&) { return std::optional<std::pair<std::string, double>>(); };
  world.describe.estimate_bpm = [](const fs::path&) { return std::optional<std::pair<double, double>>(); };

  const double before = bench::peak_mib();
  // Each run of the route is a first request, on a route group of its own; the decode
  // alone runs between them, in alternating order.
  int status = 0;
  std::unique_ptr<FreshIntake> last;
  const bench::MedianPair times = bench::alternating_medians(
      runs,
      [&] {
        last = std::make_unique<FreshIntake>(world, file);
        const auto t0 = std::chrono::steady_clock::now();
        status = call(last->app, "GET", "/api/intake/peaks", nullptr, {{"path", file.string()}}).status;
        return bench::seconds_since(t0);
      },
      [&] { return decode_seconds(file, {"-ac", "1", "-ar", "4000", "-f", "s16le", "-"}); });
  // The paired runs' median: the same decode runs in both, so what tells them apart is
  // the load of the moment, which each pair shares.
  const double share = times.share * 100.0;
  const double of_medians = (times.measured - times.floor) / times.measured * 100.0;
  const auto t1 = std::chrono::steady_clock::now();
  call(last->app, "GET", "/api/intake/peaks", nullptr, {{"path", file.string()}});
  const double cached = bench::seconds_since(t1);
  std::printf("%d-minute file: ffmpeg decode alone %.2f s, peaks route %.2f s (status %d), medians of %d (%.1f %% "
              "apart), our share %.1f %% over the paired runs %s; load %s\n",
              minutes, times.floor, times.measured, status, runs, of_medians, share,
              share < 10.0 ? "(target < 10 %: met)" : "(target < 10 %: MISSED)", bench::load_average().c_str());
  std::printf("%d-minute file: second request from memory %.4f s; peak memory %.0f MiB (%.0f MiB before the route)\n",
              minutes, cached, bench::peak_mib(), before);
  char what[128];
  std::snprintf(what, sizeof what, "intake peaks route on a %d-minute file: our share %.1f %% (target < 10 %%)", minutes,
                share);
  bench::target(share < 10.0, what);
  return bench::exit_status();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "scan") return scan_bench(argc, argv);
  if (mode == "peaks") return peaks_bench(argc, argv);
  std::fprintf(stderr, "usage: %s scan|peaks ...\n", argv[0]);
  return 2;
}
