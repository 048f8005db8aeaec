// The mix analysis on a generated mix of 3-minute tone-and-noise "tracks" (20 per hour),
// with a recogniser that names each sample by its tone and no site search: the analysis's
// wall time against the mix's length (target under 10 %), and the peak memory of this
// process (target under 150 MiB, flat with the length) and of its ffmpeg children.
// Usage: bench_recognition WORK_FOLDER MINUTES
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tessera/recognition/analyzer.hpp"
#include "tessera/recognition/tone_shazam.hpp"

namespace fs = std::filesystem;
namespace recognition = tessera::recognition;
namespace analyzer = tessera::recognition::analyzer;

// Runs one analysis in this process and judges it by its exit code. A World taken from real_world
// has its metadata, download, second opinion, source search and clock replaced by local functions,
// so the mix comes from a file in the work folder. The event callback records when each stage
// begins and keeps the final result; stage times, share of the mix length and entry count are
// worked out from these once analyse returns.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER MINUTES\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  // Text that is not a number reads as 0 and becomes 3, so there is at least one tone below.
  const int minutes = std::max(3, std::atoi(argv[2]));
  // Both home variables must point into the work folder before the analysis starts, so that what
  // is looked up through them lands there and not in the user's own data.
  fs::create_directories(work);
  ::setenv("HOME", work.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  std::vector<int> tones;
  // Steps of 37 keep the tones distinct: 60 minutes give 20 tones, from 220 to 923.
  for (int i = 0; i < minutes / 3; ++i) tones.push_back(220 + 37 * i);
  const fs::path mix = work / ("mix-" + std::to_string(minutes) + ".m4a");
  // A mix of the same length is reused from an earlier launch; after a change to the tones, delete
  // it, since its name carries only the minutes.
  if (!fs::exists(mix)) testing_support::make_tone_mix(mix.string(), tones, 180);

  recognition::install_shazam_factory([tones](const recognition::RetryOptions&) {
    return std::make_shared<testing_support::ToneShazam>(tones);
  });
  analyzer::World w = analyzer::real_world();
  w.extract_info = [minutes](const std::string& url) {
    return nlohmann::json{{"title", "Bench"}, {"duration", minutes * 60}, {"webpage_url", url}, {"id", "b"}};
  };
  // Without an overwrite option copy_file throws if the folder already holds a mix.m4a. The
  // capture by reference is valid because the mix path outlives the analysis.
  w.download = [&mix](const std::string&, const fs::path& dir, const recognition::downloader::OnProgress& p) {
    fs::copy_file(mix, dir / "mix.m4a");
    p(100.0);
    return dir / "mix.m4a";
  };
  w.second_opinion = []() -> recognition::SecondOpinion { return nullptr; };
  w.find_sources = nullptr;
  w.now_iso = [] { return std::string("2026-12-17T00:00:00"); };

  tessera::library::Library memory(work / "memoire");
  std::size_t events = 0;
  nlohmann::ordered_json result;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, double>> stages;  // each stage and when it began
  const auto since_start = [&start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  analyzer::analyse({"https://bench.example/mix-" + std::to_string(minutes), 30},
                    [&](nlohmann::ordered_json e) {
                      ++events;
                      if (e["type"] == "stage") stages.emplace_back(e["stage"].get<std::string>(), since_start());
                      if (e["type"] == "done") result = std::move(e["result"]);
                    },
                    memory, w);
  const double seconds = since_start();
  std::string breakdown;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    // A stage lasts until the next one begins, the last until the end: starts at 0 and 4 s in a
    // run of 10 s give 4 s and 6 s.
    const double end = i + 1 < stages.size() ? stages[i + 1].second : seconds;
    char part[64];
    std::snprintf(part, sizeof part, "%s%s %.1f s", i ? ", " : "", stages[i].first.c_str(), end - stages[i].second);
    breakdown += part;
  }
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  // For children, ru_maxrss is the largest single process already waited for, not a sum. Linux
  // gives it in KiB, hence the division by 1024.
  getrusage(RUSAGE_CHILDREN, &children);
  const auto entries = result["tracks"].size();
  std::printf(
      "recognition: %d-minute mix, %zu samples, %zu entries of %zu tracks: %.1f s (%.2f %% of the mix, target < 10 %%), "
      "peak memory %.1f MiB (target < 150), ffmpeg peak %.1f MiB, %zu events\n",
      minutes, static_cast<std::size_t>(result["stats"]["samples"]), entries, tones.size(), seconds,
      100.0 * seconds / (minutes * 60.0), static_cast<double>(self.ru_maxrss) / 1024.0,
      static_cast<double>(children.ru_maxrss) / 1024.0, events);
  std::printf("  stages: %s; verification listens for %d doubtful offsets\n", breakdown.c_str(),
              result["stats"]["verification"]["checked"].get<int>());
  const double share = 100.0 * seconds / (minutes * 60.0);
  const double peak = static_cast<double>(self.ru_maxrss) / 1024.0;
  if (share >= 10.0) std::printf("target missed: recognition of a %d-minute mix %.2f %% of its length (target < 10 %%)\n", minutes, share);
  if (peak >= 150.0) std::printf("target missed: recognition peak memory %.1f MiB (target < 150)\n", peak);
  // Success also needs as many entries as tones; only the count is compared, not the names.
  return entries == tones.size() && share < 10.0 && peak < 150.0 ? 0 : 1;
}
