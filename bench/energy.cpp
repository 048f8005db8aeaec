// The generic energy estimator on a 6-minute stereo track, beside the time ffmpeg alone
// takes to decode the same audio with the same arguments.
// usage: bench_energy WORK_FOLDER [RUNS]. Makes WORK_FOLDER/six-minutes.mp3 the first time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tessera/analysis/energy.hpp"
#include "base/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
namespace energy = tessera::energy;

using bench::median;
using bench::seconds_since;

// Six minutes of a beat over pink noise and a chord, stereo at 44100 Hz, as MP3 at 256 kbit/s.
fs::path make_track(const fs::path& folder) {
  const fs::path file = folder / "six-minutes.mp3";
  if (fs::exists(file)) return file;
  fs::create_directories(folder);
  const std::vector<std::string> argv{
      "ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
      "anoisesrc=d=360:c=pink:r=44100:a=0.5,volume='0.15+0.85*lt(mod(t,0.5),0.06)':eval=frame",
      "-f", "lavfi", "-i", "sine=frequency=55:sample_rate=44100:duration=360",
      "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=44100:duration=360",
      "-filter_complex", "[0][1][2]amix=inputs=3:normalize=0,volume=0.6,aformat=channel_layouts=stereo",
      "-c:a", "libmp3lame", "-b:a", "256k", file.string()};
  bench::run_or_exit(argv);
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [work, runs] = bench::parse_work_args(argc, argv, 5);
  const fs::path track = make_track(work);

  // ffmpeg alone (the decoder's exact argument list, its output held) and the estimator's own processing on
  // the decoded signal, in turn; then the whole road.
  std::size_t samples = 0;
  bool shown = false;
  const bench::MedianPair times = bench::alternating_medians(
      runs,
      [&] {
        const auto x = energy::decode(track);
        samples = static_cast<std::size_t>(x.size());
        const auto t0 = std::chrono::steady_clock::now();
        const auto f = energy::measure(x, 128.0);
        const double took = seconds_since(t0);
        if (!shown)
          std::printf("estimate %.1f (transients %.2f, rms %.3f)\n", energy::estimate(f), f.at("transients"), f.at("rms"));
        shown = true;
        return took;
      },
      [&] { return bench::decode_seconds(energy::decode_command(track), bench::DecodedOutput::kHeld, energy::DECODE_TIMEOUT); });
  std::vector<double> total_times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)energy::features(track, 128.0);
    total_times.push_back(seconds_since(t0));
  }
  const double own = times.measured, decode = times.floor;
  const double peak_mib = bench::peak_mib();
  std::printf("decoded samples            %zu (%.1f s at %d Hz)\n", samples,
              static_cast<double>(samples) / energy::SAMPLE_RATE, energy::SAMPLE_RATE);
  std::printf("ffmpeg decode alone        %.3f s (median of %d, in turn with the processing)\n", decode, runs);
  std::printf("own processing (features)  %.3f s (median of %d) %s; load %s\n", own, runs,
              own < decode ? "< decode: ok" : ">= decode: OVER TARGET", bench::load_average().c_str());
  std::printf("features() end to end      %.3f s (median of %d)\n", median(total_times), runs);
  std::printf("peak memory (this process) %.1f MiB %s\n", peak_mib, peak_mib < 300.0 ? "< 300 MiB: ok" : ">= 300 MiB: OVER TARGET");
  char what[128];
  std::snprintf(what, sizeof what, "energy own processing %.3f s against the decode %.3f s (target below it)",
                own, decode);
  bench::target(own < decode, what);
  std::snprintf(what, sizeof what, "energy peak memory %.1f MiB (target < 300)", peak_mib);
  bench::target(peak_mib < 300.0, what);
  return bench::exit_status();
}
