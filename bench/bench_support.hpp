// What the benchmark programs share: their command line, medians, elapsed times, peak
// memory, running a tool that must succeed, working copies of a synthetic library and a
// batch world where nothing blocks a write.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/rbwrite/rbbatch.hpp"
#include "base/subprocess.hpp"

namespace bench {

struct Args {
  std::filesystem::path library;  // a folder made by tools/make_library
  std::string key;
  int runs = 3;
};

// LIBRARY_FOLDER KEY [RUNS]; exits with a usage line when they are missing. Sets the key
// setting so that the library can be opened.
inline Args parse_args(int argc, char** argv, int default_runs = 3) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LIBRARY_FOLDER KEY [RUNS]\n", argv[0]);
    std::exit(2);
  }
  Args args{argv[1], argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : default_runs};
  ::setenv("REKORDBOX_MASTER_DB_KEY", args.key.c_str(), 1);
  return args;
}

// The arguments of a benchmark that makes its own audio: WORK_FOLDER [RUNS]; exits with a
// usage line when the folder is missing.
struct WorkArgs {
  std::filesystem::path folder;
  int runs = 3;
};
inline WorkArgs parse_work_args(int argc, char** argv, int default_runs) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [RUNS]\n", argv[0]);
    std::exit(2);
  }
  return WorkArgs{argv[1], argc > 2 ? std::max(1, std::atoi(argv[2])) : default_runs};
}

// The load average of the last minute, as the figures are given with it.
inline std::string load_average() {
  double load[1] = {0.0};
  if (getloadavg(load, 1) != 1) return "?";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", load[0]);
  return text;
}

// A short fingerprint of a text, to see that two builds give the same answer.
inline std::string fnv1a(const std::string& text) {
  std::uint64_t h = 1469598103934665603ull;
  for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// The targets of one benchmark: a missed one is said on its own line, "target missed: "
// and what was measured against what, which `make bench` gathers at its end; the
// benchmark's main returns exit_status(), non-zero once any target was missed.
inline int& missed_targets() {
  static int count = 0;
  return count;
}
inline bool target(bool met, const std::string& what) {
  if (!met) {
    ++missed_targets();
    std::printf("target missed: %s\n", what.c_str());
    std::fflush(stdout);
  }
  return met;
}
inline int exit_status() { return missed_targets() == 0 ? 0 : 1; }

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's peak resident memory so far, in MiB.
inline double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A running 64-bit FNV-1a digest of texts, each closed by a separator, so that a run can
// show that a faster path gives the same answer as before.
struct Digest {
  std::uint64_t value = 1469598103934665603ull;
  void add(std::string_view text) {
    for (char c : text) value = (value ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    value = (value ^ 0x1fu) * 1099511628211ull;
  }
  void add(std::int64_t n) { add(std::to_string(n)); }
};

// Runs a tool (ffmpeg, to make or decode the audio) that must succeed, allowing five
// minutes; exits with its error output when it fails.
inline base::subprocess::Result run_or_exit(const std::vector<std::string>& argv) {
  base::subprocess::Options options;
  options.timeout = std::chrono::minutes(5);
  auto result = base::subprocess::run(argv, options);
  if (result.exit_status != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv.front().c_str(), result.err.c_str());
    std::exit(1);
  }
  return result;
}

// The time one run of a decoder (ffmpeg, with the argument list the analysis uses) takes:
// the floor the analyses are measured against, timed the same way by every benchmark. Its
// output is read as it comes and either held whole, as an analysis that needs all of its
// samples holds them (kHeld), or discarded (kDiscarded). Exits with its error output when
// the decoder fails.
enum class DecodedOutput { kHeld, kDiscarded };
inline double decode_seconds(const std::vector<std::string>& argv, DecodedOutput output,
                             std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
  base::subprocess::Options options;
  options.timeout = timeout;
  if (output == DecodedOutput::kDiscarded) options.on_out = [](std::string_view) {};
  const auto start = std::chrono::steady_clock::now();
  const auto result = base::subprocess::run(argv, options);
  const double took = seconds_since(start);
  if (result.exit_status != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv.front().c_str(), result.err.c_str());
    std::exit(1);
  }
  return took;
}

// The medians of `runs` fresh runs of a measure and of its floor, taken in turn and in
// alternating order (measure, floor, floor, measure, ...), so that a machine whose load
// changes during the benchmark weighs on both alike. Each function returns the seconds of
// its own timed part. `share` is the median over the runs of (measure - floor) / measure,
// each run's two taken back to back: a load that comes and goes between runs weighs on
// both sides of each pair alike, where it moves the two medians apart.
struct MedianPair {
  double measured = 0.0;
  double floor = 0.0;
  double share = 0.0;
};
inline MedianPair alternating_medians(int runs, const std::function<double()>& measure,
                                      const std::function<double()>& floor) {
  std::vector<double> measured, floors;
  for (int run = 0; run < runs; ++run) {
    if (run % 2 == 0) {
      measured.push_back(measure());
      floors.push_back(floor());
    } else {
      floors.push_back(floor());
      measured.push_back(measure());
    }
  }
  std::vector<double> shares;
  for (std::size_t run = 0; run < measured.size(); ++run) shares.push_back((measured[run] - floors[run]) / measured[run]);
  return MedianPair{median(measured), median(floors), median(shares)};
}

// A folder of this process under the temporary folder.
inline std::filesystem::path work_folder(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("tessera-bench-" + name + "-" + std::to_string(::getpid()));
}

// A work_folder removed when the benchmark returns: a library snapshot is over 100 MiB, and
// each run leaving one fills the disk.
struct ScopedWorkFolder {
  explicit ScopedWorkFolder(const std::string& name) : path(work_folder(name)) {}
  ~ScopedWorkFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScopedWorkFolder(const ScopedWorkFolder&) = delete;
  ScopedWorkFolder& operator=(const ScopedWorkFolder&) = delete;
  const std::filesystem::path path;
};

// A fresh copy of the library's files (never its side files) in `work`/rekordbox; returns
// the copy of master.db.
inline std::filesystem::path copy_library(const std::filesystem::path& source, const std::filesystem::path& work) {
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work / "rekordbox");
  for (const char* name : {"master.db", "masterPlaylists6.xml", "rekordbox3.settings"})
    std::filesystem::copy_file(source / name, work / "rekordbox" / name);
  return work / "rekordbox" / "master.db";
}

// No program running, plenty of room, the copy's own settings file.
inline tessera::rbbatch::World quiet_world(const std::filesystem::path& work) {
  tessera::rbbatch::World world;
  world.processes = [] { return std::string(); };
  world.free_bytes = [](const std::filesystem::path&) { return std::uint64_t{1} << 40; };
  world.settings = work / "rekordbox" / "rekordbox3.settings";
  return world;
}

}  // namespace bench
