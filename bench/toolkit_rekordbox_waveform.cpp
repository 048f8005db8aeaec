// The stick waveforms of one generated track (6 minutes by default): measure and analyze
// against ffmpeg's decode alone (the same filter graph, its output thrown away). The
// target: our own CPU time (the process, ffmpeg's child excluded) below the decode's, and
// a peak memory below 64 MiB. Usage: WORK_FOLDER [RUNS] [MINUTES].
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ffmpeg.hpp"
#include "base/subprocess.hpp"
#include "bench_support.hpp"
#include "zadidevi/rekordbox/waveform.hpp"

namespace {

namespace fs = std::filesystem;
namespace wf = zadidevi::rekordbox::waveform;

// Adds user and system time, since both are work charged to the process. The microsecond parts are
// summed before the division, so 900000 and 400000 carry over as 1.3 s. The counters are
// cumulative, so callers take the difference of two readings; RUSAGE_CHILDREN counts a child only
// once it has ended and been waited for.
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::WorkArgs args = bench::parse_work_args(argc, argv, 3);
  // Text that atoi cannot read counts as 0, which the lower bound turns into one minute.
  const int minutes = argc > 3 ? std::max(1, std::atoi(argv[3])) : 6;
  fs::create_directories(args.folder);
  const fs::path track = args.folder / ("mix-" + std::to_string(minutes) + "min.mp3");
  // The track is encoded once per length: a later call in the same folder with the same minutes
  // finds the file by its name and reuses it.
  if (!fs::exists(track)) {
    bench::run_or_exit({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                        "anoisesrc=a=0.2:c=pink:d=" + std::to_string(minutes * 60), "-f", "lavfi", "-i",
                        "sine=f=110:d=" + std::to_string(minutes * 60), "-filter_complex", "amix=inputs=2", "-ac", "2",
                        "-ar", "44100", "-b:a", "320k", track.string()});
  }
  std::vector<double> ours_cpu, decode_cpu, ours_wall, decode_wall;
  std::size_t columns = 0;
  for (int run = 0; run < args.runs; ++run) {
    // RUSAGE_SELF leaves child processes out, so an ffmpeg child's decoding does not count as our
    // CPU time, though it does lengthen the wall time.
    double self = cpu_seconds(RUSAGE_SELF);
    auto start = std::chrono::steady_clock::now();
    const wf::Waveforms w = wf::analyze(wf::measure(track));
    ours_wall.push_back(bench::seconds_since(start));
    ours_cpu.push_back(cpu_seconds(RUSAGE_SELF) - self);
    columns = w.pwv3.size();

    // Read after the analysis has finished, so the CPU time of children already waited for there
    // lies in this baseline and not in the decode's share.
    const double children = cpu_seconds(RUSAGE_CHILDREN);
    start = std::chrono::steady_clock::now();
    base::subprocess::Options options;
    options.bounded = false;
    // The decoded samples are dropped as they arrive, leaving the filter graph as the work that is
    // measured.
    options.on_out = [](std::string_view) {};
    const auto result = base::subprocess::run({"ffmpeg", "-nostdin", "-v", "error", "-i", base::ffmpeg::input(track),
                                                  "-filter_complex", wf::FILTER, "-map", "[out]", "-f", "f32le", "-"},
                                                 options);
    // A failed decode ends the benchmark before its time is stored, because a decode cut short
    // would give a false yardstick.
    if (result.exit_status != 0) return 1;
    decode_wall.push_back(bench::seconds_since(start));
    decode_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - children);
  }
  const double ours = bench::median(ours_cpu), decode = bench::median(decode_cpu);
  std::printf("toolkit waveforms of %d min (%zu columns): our CPU %.3f s against the decode's %.3f s (ratio %.2f, "
              "target < 1); wall %.3f s against %.3f s; peak %.0f MiB (target < 64)\n",
              minutes, columns, ours, decode, ours / decode, bench::median(ours_wall), bench::median(decode_wall),
              bench::peak_mib());
  char what[128];
  std::snprintf(what, sizeof what, "toolkit waveforms of %d min: our CPU %.2fx the decode's (target < 1)", minutes,
                ours / decode);
  // The CPU comparison is strict and uses medians: 0.8 s against 1.0 s meets the target, equal
  // times miss it.
  bench::target(ours < decode, what);
  std::snprintf(what, sizeof what, "toolkit waveforms of %d min: peak %.0f MiB (target < 64)", minutes, bench::peak_mib());
  bench::target(bench::peak_mib() < 64.0, what);
  return bench::exit_status();
}
