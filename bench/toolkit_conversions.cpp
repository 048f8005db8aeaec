// Figures of the track-data conversions: grid fitting of long per-beat grids, location
// rewriting over a large library, and the file readers that must not read what they skip
// (MP4 priming behind a large "mdat", the audio hash of a large file).
// Usage: bench_toolkit_conversions SCRATCH_FOLDER [RUNS]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zadidevi/audiofile.hpp"
#include "zadidevi/grid.hpp"
#include "zadidevi/offsets.hpp"
#include "zadidevi/paths.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <class F>
double best_ms(int runs, F&& body) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

std::string be(std::uint64_t value, int width) {
  std::string out;
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}
std::string box(const std::string& type, const std::string& payload) { return be(8 + payload.size(), 4) + type + payload; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SCRATCH_FOLDER [RUNS]\n", argv[0]);
    return 2;
  }
  const fs::path scratch = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  fs::create_directories(scratch);

  // A one-hour set at 128 bpm whose beats are stored to the whole millisecond, and the same
  // beats with a tempo change every 64 beats.
  std::vector<zadidevi::grid::LabelledBeat> steady, changing;
  for (int i = 0; i < 7680; ++i) {
    steady.push_back({std::nearbyint(i * 468.75), (i % 4) + 1, 128.0});
    const double bpm = 120.0 + (i / 64) % 8;
    changing.push_back({i == 0 ? 0.0 : changing.back().time_ms + 60000.0 / bpm, (i % 4) + 1, bpm});
  }
  std::size_t markers = 0;
  const double fit_steady = best_ms(runs, [&] { markers = zadidevi::grid::fit_sections(steady).size(); });
  std::printf("fit_sections 7680 beats, one tempo: %.2f ms (%zu marker)\n", fit_steady, markers);
  const double fit_changing = best_ms(runs, [&] { markers = zadidevi::grid::fit_sections(changing).size(); });
  std::printf("fit_sections 7680 beats, 120 tempo changes: %.2f ms (%zu markers)\n", fit_changing, markers);

  // 50,000 locations through a map of 20 prefixes, both ways.
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 20; ++i) {
    entries.emplace_back("/Volumes/USB" + std::to_string(i) + "/Music", "C:\\Users\\ann\\Music" + std::to_string(i));
  }
  const zadidevi::PathMap map(entries);
  std::vector<std::string> files;
  for (int i = 0; i < 50000; ++i) {
    files.push_back("/Volumes/USB" + std::to_string(i % 20) + "/Music/Artist " + std::to_string(i % 700) + "/Track " +
                    std::to_string(i) + ".mp3");
  }
  std::size_t chars = 0;
  const double to_app = best_ms(runs, [&] {
    for (const auto& file : files) chars += map.to_app(file).size();
  });
  std::printf("PathMap.to_app 50000 files, 20 entries: %.1f ms\n", to_app);
  std::vector<std::string> stored;
  for (const auto& file : files) stored.push_back(map.to_app(file));
  const double to_local = best_ms(runs, [&] {
    for (const auto& location : stored) chars += map.to_local(location) ? 1u : 0u;
  });
  std::printf("PathMap.to_local 50000 locations: %.1f ms\n", to_local);

  // MP4 priming behind a 2 GB sparse "mdat": only box headers are read.
  const fs::path movie = scratch / "priming.m4a";
  {
    std::ofstream out(movie, std::ios::binary | std::ios::trunc);
    const std::uint64_t mdat = 2ULL << 30;
    out << box("ftyp", "M4A ") << be(mdat, 4) << "mdat";
    out.seekp(static_cast<std::streamoff>(mdat - 8), std::ios::cur);
    const std::string hdlr = box("hdlr", std::string(8, '\0') + "soun" + std::string(13, '\0'));
    const std::string mdhd = box("mdhd", std::string(12, '\0') + be(44100, 4) + std::string(8, '\0'));
    out << box("moov", box("trak", box("mdia", mdhd + hdlr)));
  }
  double priming = 0;
  const double mp4 = best_ms(runs, [&] { priming = zadidevi::offsets::mp4_priming_ms(movie); });
  std::printf("mp4_priming_ms behind a 2 GB mdat: %.3f ms (%.3f ms priming)\n", mp4, priming);

  // The audio hash of a 64 MiB file.
  const fs::path big = scratch / "big.mp3";
  {
    std::ofstream out(big, std::ios::binary | std::ios::trunc);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 % 251);
    for (int i = 0; i < 64; ++i) out << chunk;
  }
  const double hash = best_ms(runs, [&] { chars += zadidevi::audiofile::audio_sha256(big).size(); });
  std::printf("audio_sha256 of 64 MiB: %.1f ms (%.0f MiB/s)\n", hash, 64 / (hash / 1000));
  fs::remove(movie);
  fs::remove(big);
  return chars == 0 ? 1 : 0;
}
