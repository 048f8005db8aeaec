// The profile card of one 2,000-track playlist in a generated 50,000-track collection of
// 2,000 playlists (about six memberships a track, dates, plays and bit rates spread so
// that the pruning finds candidates). Prints the median time of the card, the target
// being under 50 ms.
//   bench_review [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessera/review/review.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tessera::rekordbox::Library;

// Generates a whole collection in memory from a seeded random stream, then times only the profile
// call on that one unchanged library. Playlist p0 is the subject: the first tracks all belong to
// it and most share a common style, while the other tracks and playlists give the search its bulk.
// The sorted times yield the median that decides the exit code.
constexpr int kTracks = 50000;
constexpr int kPlaylists = 2000;
constexpr int kFolders = 100;
constexpr int kBigPlaylistTracks = 2000;
constexpr int kEntriesPerTrack = 6;

Library make_library() {
  // The seed is fixed and all draws come from this one stream, so adding, removing or moving a
  // pick changes the data generated after it.
  std::mt19937 random(7);
  // Gives 0 to below - 1; below must be above zero, as it is the divisor.
  const auto pick = [&](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
  static const std::vector<std::string> genres = {"House",      "Deep House", "Techno",  "Disco", "Funk",  "Pop",
                                                  "Afro House", "Tech House", "Hip-Hop", "R&B",   "Latin", "Rock"};
  // The draws below use the literal sizes 12 for genres and 20 for keys, so a change in either
  // list needs the matching pick changed too.
  static const std::vector<std::string> keys = {"1A",  "2A",  "3A", "4A", "5A", "6A", "7A", "8A", "9A", "10A",
                                                "11A", "12A", "1B", "2B", "3B", "4B", "5B", "6B", "7B", "8B"};
  Library library;
  for (int f = 0; f < kFolders; ++f) {
    library.playlists.push_back({.id = "f" + std::to_string(f),
                                 .name = "Dossier " + std::to_string(f),
                                 .parent_id = "root",
                                 .is_folder = true});
  }
  // Each folder receives 20 playlists: p1234 goes into f34.
  for (int p = 0; p < kPlaylists; ++p) {
    library.playlists.push_back({.id = "p" + std::to_string(p),
                                 .name = "Playlist " + std::to_string(p),
                                 .parent_id = "f" + std::to_string(p % kFolders)});
  }
  for (int t = 0; t < kTracks; ++t) {
    const std::string id = std::to_string(100000 + t);
    // About one track in ten has its genre, tempo, energy, year and key all blank together.
    const bool filled = pick(10) != 0;
    // Initialisers in braces are evaluated in the order written, so the draws are too. Tempos run
    // from 80.00 to 169.99.
    tessera::playlists::Track track{.id = id,
                                    .title = "Titre " + id,
                                    .artist = "Artiste " + std::to_string(pick(5000)),
                                    .genre = filled ? genres[static_cast<std::size_t>(pick(12))] : std::string(),
                                    .bpm = filled ? 80.0 + pick(9000) / 100.0 : 0.0,
                                    .energy = filled ? 1 + pick(10) : 0,
                                    .year = filled ? 1975 + pick(50) : 0,
                                    .key = filled ? keys[static_cast<std::size_t>(pick(20))] : std::string()};
    // The big playlist has a core (house around 124 BPM, energy 6, 2015) and 5 % strays.
    if (t < kBigPlaylistTracks && filled && pick(20) != 0) {
      // Three core tracks in four are House. The core spans 121.00 to 126.99 BPM, energy 5 to 7
      // and years 2012 to 2018; the key keeps its earlier random value.
      track.genre = pick(4) == 0 ? "Deep House" : "House";
      track.bpm = 121.0 + pick(600) / 100.0;
      track.energy = 5 + pick(3);
      track.year = 2012 + pick(7);
    }
    library.tracks.insert_or_assign(id, std::move(track));
    // The first tracks make up the big playlist, besides their other playlists.
    std::vector<std::string> held;
    // A track of the big playlist gets one random playlist fewer, so it too has six memberships.
    if (t < kBigPlaylistTracks) held.push_back("p0");
    for (int e = 0; e < kEntriesPerTrack - (t < kBigPlaylistTracks ? 1 : 0); ++e) {
      // The draw covers p1 to p1999 and so leaves p0 at exactly 2,000 tracks. The same playlist
      // can come up twice for one track.
      held.push_back("p" + std::to_string(1 + pick(kPlaylists - 1)));
    }
    library.memberships.insert_or_assign(id, std::move(held));
    char added[16];
    // Stopping at day 28 gives a valid date in every month. The latest possible, 2024-12-28, comes
    // before the reference day given to the profile.
    std::snprintf(added, sizeof added, "%04d-%02d-%02d", 2012 + pick(13), 1 + pick(12), 1 + pick(28));
    // Two tracks in three have no plays, the others 0 to 39; about one in eight is at 192.
    library.files.insert_or_assign(id, tessera::rekordbox::FileInfo{.plays = pick(3) == 0 ? pick(40) : 0,
                                                                    .bitrate = pick(8) == 0 ? 192 : 320,
                                                                    .added = added,
                                                                    .seconds = 150 + pick(390)});
  }
  return library;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const Library library = make_library();
  std::set<std::string> events;
  for (int p = 1; p <= 40; ++p) events.insert("p" + std::to_string(p));

  std::vector<double> times;
  nlohmann::ordered_json card;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    // A fixed day keeps the card independent of the date of the run. From the second run on, the
    // time includes releasing the previous card.
    card = tessera::review::profile(library, "p0", events, std::string_view("2025-03-15"));
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // With the default 7 runs this is the fourth fastest.
  const double median = times[times.size() / 2];
  std::printf("review: profile of a %lld-track playlist in %d tracks: %.1f ms (target 50 ms; %zu outliers)\n",
              card["effectif"].get<long long>(), kTracks, median * 1000.0, card["loin_du_coeur"].size());
  if (median >= 0.050) {
    std::printf("target missed: review profile %.1f ms (target 50 ms)\n", median * 1000.0);
    return 1;
  }
  return 0;
}
