// The stick state of one large stick: `read` of a generated export.pdb with 20,000
// tracks, 1,000 playlists and 200,000 entries (with the file checks, as the route makes
// them), then `compare` with a catalogue of the same collection in which a tenth of the
// tracks and playlists differ. Prints the medians of read, compare and both (target:
// under 2 s), and the peak memory.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "tessera/usbexport/compare.hpp"
#include "tessera/usbexport/stick.hpp"
#include "zadidevi/rekordbox/pdb.hpp"

namespace {

namespace fs = std::filesystem;
namespace pdb = zadidevi::rekordbox::pdb;
using Clock = std::chrono::steady_clock;

// Builds the stick's database and the catalogue side by side from the same loops, with planned
// differences, so the right answer of the comparison is known in advance. The database is written
// once; each run then reads it back, compares it and checks the counts before its times are kept.
// A wrong count ends the program with status 1 and no timings. The stick folder is removed only
// after its file size has been printed.
constexpr std::uint32_t kTracks = 20'000;
constexpr std::uint32_t kPlaylists = 1'000;
constexpr std::uint32_t kEntriesPer = 200;

}  // namespace

int main(int argc, char** argv) {
  const bench::WorkArgs args = bench::parse_work_args(argc, argv, 5);
  const fs::path root = args.folder / "KEY";
  pdb::Pdb base;
  base.export_date = "2026-12-18";
  for (std::uint32_t i = 1; i <= 500; ++i) base.artists.push_back({i, "Artist " + std::to_string(i)});
  // Two ids share each number, odd ones with A and even ones with B: 1 is 1A, 2 is 1B, 24 is 12B.
  for (std::uint32_t i = 1; i <= 24; ++i) base.keys.push_back({i, std::to_string((i + 1) / 2) + (i % 2 ? "A" : "B")});
  for (std::uint32_t i = 1; i <= 40; ++i) base.genres.push_back({i, "Genre " + std::to_string(i)});
  tessera::manage::Catalog catalog;
  for (std::uint32_t id = 1; id <= kTracks; ++id) {
    pdb::TrackRow t;
    t.id = id;
    t.title = "Track " + std::to_string(id);
    // Artist, key and genre ids stay within 1 to 500, 24 and 40, the rows made above.
    t.artist_id = 1 + id % 500;
    t.key_id = 1 + id % 24;
    t.genre_id = 1 + id % 40;
    t.tempo = 12000 + id % 800;
    t.year = static_cast<std::uint16_t>(1990 + id % 30);
    t.rating = static_cast<std::uint8_t>(id % 6);
    // Only every third track has a comment, so most rows carry an empty one.
    t.comment = id % 3 ? "" : "Comment of track " + std::to_string(id);
    t.file_path = "/Contents/Artist " + std::to_string(id % 500) + "/" + std::to_string(id) + ".mp3";
    t.analyze_path = "/PIONEER/USBANLZ/P" + std::to_string(id % 100) + "/" + std::to_string(id) + "/ANLZ0000.DAT";
    base.tracks.push_back(t);
    // Picks the multiples of 10, 2,000 tracks in all. Their catalogue comment becomes a text that
    // no track on the stick has, so each one really differs.
    const bool stale = id % 10 == 0;
    tessera::manage::CatalogTrack track;
    track.id = std::to_string(id);
    track.title = t.title;
    track.artist = "Artist";
    track.genre = "Genre " + std::to_string(1 + id % 40);
    // Has to give the same name as the key rows above: track 5 has key id 6, and (6 + 1) / 2 with
    // an even id makes 3B, as row 6 does. If the two formulas drift apart, tracks meant to match
    // no longer do.
    track.key = std::to_string((1 + id % 24 + 1) / 2) + ((1 + id % 24) % 2 ? "A" : "B");
    track.comment = stale ? std::string("changed") : t.comment;
    track.year = std::int64_t{1990 + id % 30};
    track.rating = std::int64_t{id % 6};
    catalog.tracks.insert_or_assign(track.id, std::move(track));
  }
  for (std::uint32_t p = 1; p <= kPlaylists; ++p) {
    pdb::PlaylistNode node{p, 0, p - 1, "Playlist " + std::to_string(p), false, {}};
    std::vector<std::string> wanted;
    for (std::uint32_t e = 0; e < kEntriesPer; ++e) {
      // Within a playlist no track repeats, as no step of 101 taken fewer than 200 times adds up
      // to a multiple of 20000. Playlist 10 starts with track 371 and ends with 470.
      const std::uint32_t track = 1 + (p * 37 + e * 101) % kTracks;
      node.track_ids.push_back(track);
      wanted.push_back(std::to_string(track));
    }
    // A tenth of the playlists keep the same tracks in another order. First and last are always
    // different tracks, so the swap is a real change.
    if (p % 10 == 0) std::swap(wanted.front(), wanted.back());
    base.playlists.push_back(node);
    catalog.nodes.push_back({std::to_string(p), node.name, "root", false, p, kEntriesPer});
    catalog.entries.insert_or_assign(std::to_string(p), std::move(wanted));
  }
  // The database lies in subfolders of the stick, which the output stream would not create.
  fs::create_directories((root / tessera::usbexport::PDB_PATH).parent_path());
  // The temporary stream closes with this statement, so the first read finds a complete file.
  std::ofstream(root / tessera::usbexport::PDB_PATH, std::ios::binary) << pdb::write_pdb(base);

  std::vector<double> read, compare, both;
  for (int run = 0; run < args.runs; ++run) {
    const auto start = Clock::now();
    const auto usb = tessera::usbexport::read(root);
    const auto middle = Clock::now();
    const auto report = tessera::usbexport::compare(usb, catalog);
    const auto end = Clock::now();
    // Expects 20,000 tracks, 100 playlists to export again and 2,000 stale tracks. The clock has
    // already stopped, so the check costs no measured time.
    if (usb.tracks.size() != kTracks || report.to_reexport != kPlaylists / 10 ||
        report.stale_tracks.size() != kTracks / 10) {
      std::fprintf(stderr, "stick state: %zu tracks, %lld to export again, %zu stale\n", usb.tracks.size(),
                   static_cast<long long>(report.to_reexport), report.stale_tracks.size());
      return 1;
    }
    read.push_back(std::chrono::duration<double>(middle - start).count());
    compare.push_back(std::chrono::duration<double>(end - middle).count());
    // The total of each run is kept, since the median of the sums can differ from the sum of the
    // two medians.
    both.push_back(std::chrono::duration<double>(end - start).count());
  }
  std::printf("stick state of %u tracks, %u playlists, %u entries (export.pdb %.1f MB): read %.3f s, compare %.3f s, "
              "read + compare %.3f s (target < 2 s); peak %.0f MiB\n",
              kTracks, kPlaylists, kPlaylists * kEntriesPer,
              static_cast<double>(fs::file_size(root / tessera::usbexport::PDB_PATH)) / 1e6, bench::median(read),
              bench::median(compare), bench::median(both), bench::peak_mib());
  // Must come after the report above, which still asks for the size of export.pdb.
  fs::remove_all(root);
  char what[96];
  std::snprintf(what, sizeof what, "stick state read + compare %.3f s (target < 2 s)", bench::median(both));
  bench::target(bench::median(both) < 2.0, what);
  return bench::exit_status();
}
