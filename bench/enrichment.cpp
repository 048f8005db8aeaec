// A scan job with local estimates (energy, key, tempo) over generated 3-minute tracks, one
// job alone and four jobs side by side, beside one plain ffmpeg decode of each track.
// usage: bench_enrichment WORK_FOLDER [TRACKS]. Makes the tracks in WORK_FOLDER the first
// time (ten distinct ones, copied to TRACKS files so each file is decoded for itself).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/enrichment_forms.hpp"
#include "bench_support.hpp"
#include "tessera/analysis/keytempo_synth.hpp"
#include "tessera/enrichment/jobs.hpp"
#include "tessera/enrichment/scan.hpp"

namespace {

namespace fs = std::filesystem;
namespace enrichment = tessera::enrichment;
using nlohmann::ordered_json;

constexpr int kDistinct = 10;
constexpr int kWorkers = 4;

std::vector<fs::path> make_tracks(const fs::path& folder, int count) {
  fs::create_directories(folder);
  for (int i = 0; i < kDistinct; ++i) {
    const fs::path file = folder / ("distinct-" + std::to_string(i) + ".mp3");
    if (fs::exists(file)) continue;
    keytempo_synth::Track t;
    t.key = (i * 7) % 24;
    t.bpm = 118.0 + 3.0 * i;
    t.seconds = 180.0;
    t.kick = true;
    t.busy = i % 2 == 1;
    t.rate = 44100;
    const fs::path wav = keytempo_synth::write_wav(folder / "render.wav", keytempo_synth::render(t), t.rate);
    bench::run_or_exit({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", wav.string(), "-ac", "2", "-c:a",
                        "libmp3lame", "-b:a", "256k", file.string()});
    fs::remove(wav);
  }
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    const fs::path file = folder / ("track-" + std::to_string(i) + ".mp3");
    if (!fs::exists(file)) fs::copy_file(folder / ("distinct-" + std::to_string(i % kDistinct) + ".mp3"), file);
    files.push_back(file);
  }
  return files;
}

// A catalogue of the files: no energy, key or tempo known, so all three are estimated.
std::shared_ptr<const tessera::manage::Catalog> catalog_of(const std::vector<fs::path>& files) {
  auto catalog = std::make_shared<tessera::manage::Catalog>();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string id = std::to_string(i + 1);
    tessera::manage::CatalogTrack track;
    track.id = id;
    track.path = files[i].string();
    track.genre = "Techno";
    catalog->tracks.insert_or_assign(id, std::move(track));
  }
  return catalog;
}

// CPU seconds used so far by this process and its finished children (the ffmpeg runs).
double cpu_seconds() {
  double total = 0.0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// Runs the ids split over `jobs` scan jobs at once; gives the wall time and the rows.
std::pair<double, std::vector<ordered_json>> scan(const std::shared_ptr<const tessera::manage::Catalog>& catalog,
                                                  int jobs) {
  enrichment::JobTable table([catalog] { return catalog; });
  const auto world = enrichment::with_defaults(enrichment::ScanWorld{});
  std::vector<std::vector<std::string>> parts(static_cast<std::size_t>(jobs));
  std::size_t n = 0;
  for (const auto& [id, track] : catalog->tracks) parts[n++ % parts.size()].push_back(id);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::string> started;
  for (auto& ids : parts) {
    auto memo = std::make_shared<enrichment::AudioMemo>();
    started.push_back(table.start("scan", "bench", ids,
                                  [memo, world](const tessera::manage::CatalogTrack& track) {
                                    auto row = api::manage_api::scan_form(enrichment::scan_one(track, false, true, false, world, *memo));
                                    memo->release();
                                    return row;
                                  },
                                  ordered_json::object()));
  }
  std::vector<ordered_json> rows;
  for (const auto& id : started) {
    while (!table.state(id)->at("done").get<bool>()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double elapsed = bench::seconds_since(t0);
  for (const auto& id : started) {
    const auto state = table.state(id);
    for (const auto& row : state->at("results")) rows.push_back(row);
  }
  return {elapsed, rows};
}


}  // namespace

int main(int argc, char** argv) {
  const auto [work, tracks] = bench::parse_work_args(argc, argv, 100);
  // The estimate store and the model files are looked for under this HOME, never the user's.
  const fs::path home = work / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  const auto files = make_tracks(work / "tracks", tracks);
  // The tracks go in rounds: two plain decodes, the round's tracks scanned by one job alone,
  // then by four jobs side by side. A machine whose load changes while the benchmark runs
  // thus weighs on the floor and on both scans alike.
  constexpr std::size_t kRound = 20;  // four jobs of five tracks
  constexpr std::size_t kDecodesPerRound = 2;
  std::vector<double> decodes;
  std::vector<ordered_json> rows, rows4;
  double alone = 0.0, together = 0.0, cpu_alone = 0.0, cpu_together = 0.0;
  for (std::size_t first = 0; first < files.size(); first += kRound) {
    for (std::size_t d = 0; d < kDecodesPerRound && decodes.size() < std::min<std::size_t>(kDistinct, files.size());
         ++d) {
      decodes.push_back(bench::decode_seconds(
          {"ffmpeg", "-v", "error", "-i", files[decodes.size()].string(), "-f", "f32le", "-"},
          bench::DecodedOutput::kHeld));
    }
    const std::size_t end = std::min(first + kRound, files.size());
    const std::vector<fs::path> round(files.begin() + static_cast<std::ptrdiff_t>(first),
                                      files.begin() + static_cast<std::ptrdiff_t>(end));
    const auto catalog = catalog_of(round);
    double cpu = cpu_seconds();
    auto [seconds, round_rows] = scan(catalog, 1);
    alone += seconds;
    cpu_alone += cpu_seconds() - cpu;
    rows.insert(rows.end(), round_rows.begin(), round_rows.end());
    cpu = cpu_seconds();
    auto [seconds4, round_rows4] = scan(catalog, kWorkers);
    together += seconds4;
    cpu_together += cpu_seconds() - cpu;
    rows4.insert(rows4.end(), round_rows4.begin(), round_rows4.end());
  }
  const double decode = bench::median(decodes);

  int energy = 0, key = 0, failed = 0;
  for (const auto& row : rows) {
    if (!row.value("found", false)) ++failed;
    for (const auto& p : row.value("proposals", ordered_json::array())) {
      energy += p["field"] == "comment";
      key += p["field"] == "key";
    }
  }
  const double per_track = alone / static_cast<double>(tracks);
  const double ratio = per_track / decode;
  const double speedup = alone / together;
  std::printf("%d tracks of 3 minutes: %d energy rows, %d key rows, %d failed (4 workers: %zu rows)\n", tracks, energy,
              key, failed, rows4.size());
  std::printf("one ffmpeg decode of a track        %.3f s (median of %zu)\n", decode, decodes.size());
  std::printf("scan with estimates, one worker     %.3f s per track = %.2f x the decode %s\n", per_track, ratio,
              ratio <= 3.5 ? "(target 3.5: ok)" : "(target 3.5: OVER TARGET)");
  std::printf("one worker %.1f s, four workers %.1f s: %.2f x faster %s\n", alone, together, speedup,
              speedup >= 2.5 ? "(target 2.5: ok)" : "(target 2.5: UNDER TARGET)");
  // The same CPU time per track with four workers means nothing is serialised: a smaller
  // speed-up then comes from the cores this process could get.
  std::printf("CPU per track (ffmpeg included): one worker %.3f s, four workers %.3f s; load average now %s\n",
              cpu_alone / tracks, cpu_together / tracks, bench::load_average().c_str());
  char what[128];
  std::snprintf(what, sizeof what, "enrichment scan %.2f x the decode per track (target <= 3.5)", ratio);
  bench::target(ratio <= 3.5, what);
  std::snprintf(what, sizeof what, "enrichment four workers %.2f x faster than one (target >= 2.5)", speedup);
  bench::target(speedup >= 2.5, what);
  return bench::exit_status();
}
