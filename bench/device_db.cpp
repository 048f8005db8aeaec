// The players' device databases of a large stick (20,000 tracks, 1,000 playlists, 200,000
// entries): export.pdb written, then read from disk and compared with the collection by
// signature (the target is 2 s), and exportLibrary.db written and read for comparison.
// Prints the medians, the file sizes and the peak memory.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "bench_support.hpp"
#include "zadidevi/rekordbox/onelibrary.hpp"
#include "zadidevi/rekordbox/pdb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zadidevi::rekordbox;

// Everything is derived from row numbers, with no random source, so two runs build the same
// collection. tracks must not be 0 and playlists must be at least 20, because tracks and playlists
// / 20 both serve as divisors below.
pdb::Pdb big_stick(std::uint32_t tracks, std::uint32_t playlists, std::uint32_t entries) {
  const char* const words[] = {"Nuit", "Café", "Été", "Signal", "Orbit", "Groove", "Velours", "Mirage"};
  pdb::Pdb base;
  base.export_date = "2025-07-01";
  base.device_name = "BENCH";
  for (std::uint32_t a = 1; a <= 2000; ++a) base.artists.push_back({a, std::string(words[a % 8]) + " Artist " + std::to_string(a)});
  for (std::uint32_t a = 1; a <= 500; ++a) base.albums.push_back({a, a, "Album " + std::to_string(a)});
  for (std::uint32_t g = 1; g <= 40; ++g) base.genres.push_back({g, "Genre " + std::to_string(g)});
  // Each number takes two rows, A on odd k and B on even k: k = 1 gives 1A, k = 2 gives 1B, and k
  // = 24 gives 1 + 23 / 2 = 12, so 12B.
  for (std::uint32_t k = 1; k <= 24; ++k) base.keys.push_back({k, std::to_string(1 + (k - 1) / 2) + (k % 2 ? "A" : "B")});
  for (std::uint32_t i = 1; i <= tracks; ++i) {
    pdb::TrackRow t;
    t.id = i;
    t.title = std::string(words[(i / 8) % 8]) + " " + words[i % 8] + " (Extended Mix) " + std::to_string(i);
    t.file_path = "/Contents/" + std::string(words[(i / 3) % 8]) + " Artist/Album " + std::to_string(i % 500) + "/" +
                  std::to_string(i) + " " + words[i % 8] + ".mp3";
    t.analyze_path = "/PIONEER/USBANLZ/P" + std::to_string(100 + i % 900) + "/000" + std::to_string(10000 + i) +
                     "/ANLZ0000.DAT";
    t.comment = "Energy " + std::to_string(i % 10);
    t.date_added = "2024-01-02";
    t.analyze_date = "2024-01-03";
    // The remainders keep each link inside the rows built above: track 1999 gets artist 2000, the
    // last one, and track 2000 wraps to artist 1. A changed row count above needs the same change
    // here.
    t.artist_id = 1 + i % 2000;
    t.album_id = 1 + i % 500;
    t.genre_id = 1 + i % 40;
    t.key_id = 1 + i % 24;
    t.sample_rate = 44100;
    t.bitrate = 320;
    t.tempo = 12000 + i % 800;
    t.duration = static_cast<std::uint16_t>(200 + i % 300);
    t.file_type = 1;
    t.file_size = 9000000 + i;
    base.tracks.push_back(std::move(t));
  }
  const std::uint32_t folders = playlists / 20;
  for (std::uint32_t p = 1; p <= playlists; ++p) {
    // With 1,000 playlists the first 50 are folders at the root. The others go under 1 + p % 50,
    // so playlist 51 lands in folder 2 and playlist 100 in folder 1, and a parent is always a
    // folder pushed earlier.
    pdb::PlaylistNode node{p, p <= folders ? 0 : 1 + p % folders, p, "Playlist " + std::to_string(p), p <= folders, {}};
    if (!node.is_folder) {
      const std::uint32_t count = entries / (playlists - folders) + (p <= entries % (playlists - folders) ? 1 : 0);
      // 104729 % 20000 is 4729, which shares no factor with 20000, so the entries of one playlist
      // are all different tracks. For p = 51 the first two ids are 3870 and 8599.
      for (std::uint32_t e = 0; e < count; ++e) node.track_ids.push_back(1 + (p * 7919 + e * 104729) % tracks);
    }
    base.playlists.push_back(std::move(node));
  }
  return base;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::WorkArgs args = bench::parse_work_args(argc, argv, 5);
  fs::create_directories(args.folder);
  ::setenv(std::string(onelibrary::kKeySetting).c_str(), "bench passphrase of the device library", 1);
  const pdb::Pdb base = big_stick(20000, 1000, 200000);
  // Computed once before any clock starts, so the timed comparisons pay only for the signature of
  // what was read back.
  const pdb::Signature expected = pdb::signature(base);
  const fs::path pdb_file = args.folder / "export.pdb";
  const fs::path plus_file = args.folder / "exportLibrary.db";
  std::vector<double> write, read, plus_write, plus_read;
  for (int run = 0; run < args.runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    base::fsutil::write_atomically(pdb_file, pdb::write_pdb(base));
    write.push_back(bench::seconds_since(start));

    start = std::chrono::steady_clock::now();
    const pdb::Pdb back = pdb::read_pdb(base::fsutil::read_file(pdb_file));
    // The check comes before the clock is stopped because the target covers reading and comparing
    // together. A mismatch ends the run with the work folder left in place.
    if (pdb::signature(back) != expected || back.tracks.size() != base.tracks.size()) {
      std::fprintf(stderr, "export.pdb does not read back alike\n");
      return 1;
    }
    read.push_back(bench::seconds_since(start));

    start = std::chrono::steady_clock::now();
    onelibrary::write_onelibrary(base, plus_file);
    plus_write.push_back(bench::seconds_since(start));
    start = std::chrono::steady_clock::now();
    if (pdb::signature(onelibrary::read_onelibrary(plus_file)) != expected) {
      std::fprintf(stderr, "exportLibrary.db does not read back alike\n");
      return 1;
    }
    plus_read.push_back(bench::seconds_since(start));
  }
  std::printf("device databases (20,000 tracks, 1,000 playlists, 200,000 entries): export.pdb %.1f MB written in "
              "%.3f s, read + compare %.3f s (target < 2 s); exportLibrary.db %.1f MB written in %.3f s, read + "
              "compare %.3f s; peak %.0f MiB\n",
              static_cast<double>(fs::file_size(pdb_file)) / 1e6, bench::median(write), bench::median(read),
              static_cast<double>(fs::file_size(plus_file)) / 1e6, bench::median(plus_write),
              bench::median(plus_read), bench::peak_mib());
  // Removes the given folder with everything in it, not just the two databases, so it must come
  // after the file sizes are read.
  fs::remove_all(args.folder);
  char what[96];
  std::snprintf(what, sizeof what, "export.pdb read + compare %.3f s (target < 2 s)", bench::median(read));
  bench::target(bench::median(read) < 2.0, what);
  return bench::exit_status();
}
