// The start-up's clean-up of what killed writers left: the sweep of a data folder of many
// files for atomic temporaries, and the sweep of a music folder for the hidden copies of a
// tag batch's files. Each on a synthetic folder made here, with a few dead writers'
// temporaries among the files; the medians of the runs are printed.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/copy_save.hpp"
#include "base/fsutil.hpp"
#include "base/leftovers.hpp"
#include "bench_support.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 2000;       // data folder: backups, drafts, mix memories...
constexpr int kFilesPerFolder = 10;
constexpr int kDeadTemporaries = 50;
constexpr int kMusicFiles = 5000;    // one music folder
constexpr int kBatchFiles = 500;     // the newest batch's files, old and new names

void touch(const fs::path& file) { std::ofstream(file) << "x"; }

// A writer that ran on this machine and has ended: a number no process has.
std::string dead_mark() {
  auto writer = *base::leftovers::parse_mark(base::leftovers::own_mark());
  writer.pid = 4194304 + 1;  // above the largest process number Linux gives
  return base::leftovers::mark(writer);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::WorkArgs args = bench::parse_work_args(argc, argv, 5);
  const fs::path data = args.folder / "data";
  const fs::path music = args.folder / "music";
  const std::string dead = dead_mark();
  std::vector<double> data_ms, music_ms;
  int removed_data = 0, removed_music = 0;
  for (int run = 0; run < args.runs; ++run) {
    fs::remove_all(args.folder);
    for (int f = 0; f < kFolders; ++f) {
      const fs::path folder = data / ("dossier-" + std::to_string(f / 100)) / std::to_string(f);
      fs::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i) touch(folder / ("fichier-" + std::to_string(i) + ".json"));
    }
    for (int i = 0; i < kDeadTemporaries; ++i)
      touch(data / ("dossier-" + std::to_string(i % 20)) /
            base::fsutil::temporary_name("f" + std::to_string(i) + ".json", dead, "e0123456", ".tmp"));
    fs::create_directories(music);
    std::vector<fs::path> batch;
    for (int i = 0; i < kMusicFiles; ++i) {
      const fs::path file = music / ("Artist - Title " + std::to_string(i) + ".mp3");
      touch(file);
      if (i < kBatchFiles) batch.push_back(file);
    }
    touch(music / base::fsutil::temporary_name(batch.back().filename().string(), dead, "e012391dc29c", ".mp3"));

    auto start = std::chrono::steady_clock::now();
    removed_data = base::fsutil::remove_stale_temporaries(data);
    data_ms.push_back(bench::seconds_since(start) * 1000.0);
    start = std::chrono::steady_clock::now();
    removed_music = base::fsutil::remove_stale_copies(batch);
    music_ms.push_back(bench::seconds_since(start) * 1000.0);
  }
  fs::remove_all(args.folder);
  std::printf("start sweep: data folder of %d files in %d folders, %d temporaries removed: %.1f ms; "
              "music folder of %d files for a %d-file batch, %d copy removed: %.1f ms (median of %d, load %s)\n",
              kFolders * kFilesPerFolder, kFolders, removed_data, bench::median(data_ms), kMusicFiles, kBatchFiles,
              removed_music, bench::median(music_ms), args.runs, bench::load_average().c_str());
  return removed_data == kDeadTemporaries && removed_music == 1 ? 0 : 1;
}
