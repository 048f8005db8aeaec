// The toolkit model's whole-library operations on a large synthetic library: merging two
// libraries of N tracks each (half of the second's files already in the first), keeping
// a tenth of the playlists, the summary and a deep copy for comparison.
// Usage: bench_toolkit_core [TRACKS] [RUNS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zadidevi/model.hpp"

namespace {

using zadidevi::Library;
using zadidevi::Playlist;
using zadidevi::Track;

// The prefix keeps track ids apart between libraries, while first_file decides which files they
// share. With 100,000 tracks, "b:0" made from first_file 50,000 has the same path and size as
// "a:50000".
Library make_library(const std::string& prefix, int tracks, int first_file) {
  Library lib(prefix);
  for (int i = 0; i < tracks; ++i) {
    Track t(prefix + std::to_string(i), "/music/Artist " + std::to_string((first_file + i) % 997) + "/Track " +
                                            std::to_string(first_file + i) + ".mp3");
    t.file_size = 4'000'000 + first_file + i;
    t.cues.emplace_back(zadidevi::CueRole::CUE, 1000.0 * (i % 7), std::nullopt, i % 8);
    t.grid.emplace_back(12.5, 124.0);
    lib.add_track(std::move(t));
  }
  const int playlists = tracks / 25;
  for (int p = 0; p < playlists; ++p) {
    Playlist pl;
    pl.name = "Set " + std::to_string(p);
    // The list of ids is optional and has to be created before anything is pushed through it.
    pl.track_ids.emplace();
    // Ids start 37 further on for each playlist and go up in steps of 11: playlist 1 takes 37, 48
    // and so on to 576. The furthest step is 539, below the minimum of 1000 tracks, so the modulo
    // never repeats a track within one playlist.
    for (int k = 0; k < 50; ++k) pl.track_ids->push_back(prefix + std::to_string((p * 37 + k * 11) % tracks));
    // Just 40 folder names occur, so playlists 0, 40 and 80 are all grafted under "Folder 0".
    Playlist folder = Playlist::folder("Folder " + std::to_string(p % 40), {std::move(pl)});
    lib.playlists.graft(std::move(folder));
  }
  return lib;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int tracks = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const Library mine = make_library("a:", tracks, 0);
  // Starting halfway makes the first half of this library's files the second half of the other's.
  const Library other = make_library("b:", tracks, tracks / 2);
  std::vector<std::string> wanted;
  const auto paths = mine.playlist_paths();
  for (std::size_t i = 0; i < paths.size(); i += 10) wanted.push_back(paths[i]);

  // The fastest run of each operation is kept; the large starting values give way to the first
  // measurement.
  double merge = 1e9, select = 1e9, summary = 1e9, copy = 1e9;
  std::size_t merged_tracks = 0, selected_tracks = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    // The merged library stays alive for the summary below. Like the selection and the copy, it is
    // destroyed at the end of the pass, outside the timed spans.
    const Library m = mine.merged(other);
    merge = std::min(merge, seconds_since(t0));
    merged_tracks = m.tracks.size();
    t0 = std::chrono::steady_clock::now();
    const Library s = mine.select(wanted);
    select = std::min(select, seconds_since(t0));
    selected_tracks = s.tracks.size();
    t0 = std::chrono::steady_clock::now();
    const auto counts = m.summary();
    summary = std::min(summary, seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    const Library c = mine;
    copy = std::min(copy, seconds_since(t0));
    // A summary that disagrees with the merged track count, or a copy of another size, ends the
    // run before any figure is printed.
    if (counts.at("tracks") != static_cast<std::int64_t>(merged_tracks) || c.tracks.size() != mine.tracks.size())
      return 1;
  }
  std::printf("library: %d tracks, %zu playlists\n", tracks, paths.size());
  std::printf("merged (%zu tracks out): %.3f s\n", merged_tracks, merge);
  std::printf("select (%zu paths, %zu tracks out): %.3f s\n", wanted.size(), selected_tracks, select);
  std::printf("summary: %.4f s\n", summary);
  std::printf("deep copy: %.3f s\n", copy);
  return 0;
}
