// The Mixed In Key-like energy estimator on a 6-minute stereo track, beside the time ffmpeg
// alone takes to decode the same audio with the same arguments.
// usage: bench_energy_mik WORK_FOLDER [RUNS]. Makes WORK_FOLDER/six-minutes.mp3 and a small
// model fitted on excerpts of it the first time.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tessera/analysis/energy_mik.hpp"
#include "base/jsontext.hpp"
#include "base/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
namespace mik = tessera::energy_mik;

using bench::median;
using bench::peak_mib;
using bench::seconds_since;

// Six minutes of a 128 BPM beat over pink noise and two tones, stereo at 44100 Hz, MP3 256 kbit/s.
fs::path make_track(const fs::path& folder) {
  const fs::path file = folder / "six-minutes.mp3";
  if (fs::exists(file)) return file;
  fs::create_directories(folder);
  const std::vector<std::string> argv{
      "ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
      "anoisesrc=d=360:c=pink:r=44100:a=0.2,volume='0.3+0.7*lt(mod(t,0.46875),0.05)':eval=frame",
      "-f", "lavfi", "-i", "sine=frequency=55:sample_rate=44100:duration=360",
      "-f", "lavfi", "-i", "sine=frequency=880:sample_rate=44100:duration=360",
      "-filter_complex", "[0][1][2]amix=inputs=3,aformat=channel_layouts=stereo",
      "-c:a", "libmp3lame", "-b:a", "256k", file.string()};
  bench::run_or_exit(argv);
  return file;
}

// A model fitted on 20-second excerpts of the track, with made-up levels: enough centres and
// track models for the prediction to do its full work.
fs::path make_model(const fs::path& folder, const fs::path& track) {
  const fs::path file = folder / "energy_mik_model.json";
  if (fs::exists(file)) return file;
  std::vector<mik::Segment> segments;
  std::vector<double> levels;
  Eigen::MatrixXd tracks(8, static_cast<Eigen::Index>(mik::N_TRACK_FEATURES));
  Eigen::VectorXd track_levels(8);
  for (int i = 0; i < 8; ++i) {
    const auto part = mik::analyse(mik::load_audio(track, 40.0 * i, 20.0), 128.0);
    Eigen::VectorXd durations(static_cast<Eigen::Index>(part.size()));
    for (std::size_t j = 0; j < part.size(); ++j) durations[static_cast<Eigen::Index>(j)] = part[j].end - part[j].start;
    tracks.row(i) = mik::aggregate(mik::segment_matrix(part), durations).transpose();
    track_levels[i] = 3.0 + i % 5;
    for (const auto& s : part) {
      segments.push_back(s);
      levels.push_back(3.0 + (i + static_cast<int>(levels.size())) % 6);
    }
  }
  nlohmann::ordered_json model = mik::fit_segments(
      mik::segment_matrix(segments), Eigen::Map<const Eigen::VectorXd>(levels.data(), static_cast<Eigen::Index>(levels.size())));
  nlohmann::ordered_json entier = mik::krr_fit(tracks, track_levels, 0.002, 0.5, 400);
  model["track"] = {{"entier", entier}};
  model["trained_on"] = {{"tracks", 8}, {"cv", nullptr}};
  std::ofstream(file) << base::jsontext::dump(model, base::jsontext::stored_utf8());
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [work, runs] = bench::parse_work_args(argc, argv, 3);
  const fs::path folder = work;
  const fs::path track = make_track(folder);
  const auto model = mik::load_model(make_model(folder, track));
  if (!model) {
    std::fprintf(stderr, "the model could not be read\n");
    return 1;
  }

  // The whole road first, so that the peak memory is the estimator's own.
  const double before = peak_mib();
  std::vector<double> total_times;
  std::optional<mik::Estimate> estimate;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    estimate = mik::estimate_file(track, 128.0, model);
    total_times.push_back(seconds_since(t0));
  }
  const double peak = peak_mib();

  // ffmpeg alone (the decoder's exact argument list, its output held) and the estimator's own processing on
  // the decoded samples, in turn.
  std::vector<std::string> argv_ffmpeg{base::subprocess::find_on_path("ffmpeg").value_or(mik::FALLBACK_FFMPEG).string()};
  for (auto& a : mik::ffmpeg_arguments(track, std::nullopt, std::nullopt)) argv_ffmpeg.push_back(a);
  std::size_t rows = 0;
  // The exact bits of every segment feature: a faster path keeps them.
  std::string features;
  const bench::MedianPair times = bench::alternating_medians(
      runs,
      [&] {
        const mik::Stereo audio = mik::load_audio(track);
        rows = static_cast<std::size_t>(audio.rows());
        const auto t0 = std::chrono::steady_clock::now();
        const auto segments = mik::analyse(audio, 128.0);
        (void)mik::predict(segments, *model);
        const double took = seconds_since(t0);
        bench::Digest d;
        for (const auto& segment : segments) {
          for (const double v : segment.features) d.add(static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(v)));
          d.add(static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(segment.start)));
          d.add(static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(segment.end)));
        }
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(d.value));
        features = text;
        return took;
      },
      [&] { return bench::decode_seconds(argv_ffmpeg, bench::DecodedOutput::kHeld); });
  const double own = times.measured, decode = times.floor;

  std::printf("estimate                   energy %d, value %.3f, range %d-%d, %zu segments\n", estimate->energy,
              estimate->value, estimate->low, estimate->high, estimate->segments.size());
  std::printf("decoded frames             %zu (%.1f s at %d Hz, stereo)\n", rows,
              static_cast<double>(rows) / mik::SAMPLE_RATE, mik::SAMPLE_RATE);
  std::printf("ffmpeg decode alone        %.3f s (median of %d, in turn with the processing)\n", decode, runs);
  std::printf("own processing             %.3f s (median of %d) %s; load %s\n", own, runs,
              own < decode ? "< decode: ok" : ">= decode: OVER TARGET", bench::load_average().c_str());
  std::printf("segment features digest    %s\n", features.c_str());
  std::printf("estimate_file end to end   %.3f s (median of %d)\n", median(total_times), runs);
  std::printf("peak memory (estimate)     %.1f MiB %s (%.1f MiB before the first estimate)\n", peak,
              peak < 300.0 ? "< 300 MiB: ok" : ">= 300 MiB: OVER TARGET", before);
  char what[128];
  std::snprintf(what, sizeof what, "energy_mik own processing %.3f s against the decode %.3f s (target: under it)",
                own, decode);
  bench::target(own < decode, what);
  std::snprintf(what, sizeof what, "energy_mik peak memory %.1f MiB (target < 300 MiB)", peak);
  bench::target(peak < 300.0, what);
  return bench::exit_status();
}
