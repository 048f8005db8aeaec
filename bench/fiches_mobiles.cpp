// Preparing the private track records of a 50,000-track collection whose files are all
// measured already: the measure cache read (one signature per file, one JSON text per
// track), the records built and fingerprinted, then the same with every record accepted
// (nothing to send). No target is set; the median of RUNS is printed for each.
// Usage: bench_fiches_mobiles WORK_FOLDER [RUNS]
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "tessera/fiches_mobiles/fiches.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ordered_json = nlohmann::ordered_json;
namespace fm = tessera::fiches_mobiles;

constexpr std::size_t kTracks = 50000;
constexpr std::size_t kFiles = 1000;

// Takes its own copy because it sorts. The list must not be empty, and an even count gives the
// upper of the two middle values: index 2 of 4.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [RUNS]\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  // Text that is not a number reads as 0 and is raised to 1, so median() has at least one value.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string lib(64, 'a');
  // The work folder must exist already. Each stream is a temporary that closes at the end of its
  // statement, so the file is complete before its signature is taken.
  for (std::size_t i = 0; i < kFiles; ++i) std::ofstream(work / ("f" + std::to_string(i) + ".mp3")) << i;

  base::sql::Database journal = base::sql::Database::open((work / "collection-mobile.sqlite3").string());
  fm::initialiser(journal);
  fm::Tracks tracks;
  {
    base::sql::Transaction transaction(journal);
    for (std::size_t i = 1; i <= kTracks; ++i) {
      // Fifty tracks share each file: tracks 1, 1001 and 2001 all point to f1.mp3, and track 1000
      // to f0.mp3.
      const fs::path file = work / ("f" + std::to_string(i % kFiles) + ".mp3");
      const std::string key = std::to_string(i);
      tracks.insert_or_assign(key, ordered_json{{"title", "Titre " + key}, {"artist", "Artiste"}, {"album", "Album"},
                                                {"label", "Label"}, {"key", "8A"}, {"year", 2010}, {"seconds", 300},
                                                {"path", file.string()}, {"remixer", nullptr}, {"isrc", "GBAYE0601498"}});
      // The row carries the file's current signature and the same lib that preparer receives,
      // which is what makes the track count as measured. Rewriting the files after this point
      // could make the stored signatures stale.
      journal.run("INSERT INTO mesures_locales VALUES (?,?,?,?)",
                  {lib, key, *tessera::mesures_mobiles::signature(file),
                   std::string(R"({"duree_fichier": 300.0, "frequence_hz": 44100, "canaux": 2, "debit_kbps": 320, "format_fichier": "MP3"})")});
    }
    transaction.commit();
  }

  std::vector<double> fresh;
  std::vector<double> unchanged;
  fm::PreparedRecords preparation;
  for (int r = 0; r < runs; ++r) {
    // Clears what the previous round marked as accepted; otherwise every round after the first
    // would find nothing to send and its fresh time would mean nothing.
    journal.exec("DELETE FROM fiches_envoyees");
    auto start = Clock::now();
    preparation = fm::preparer(journal, lib, tracks, true, nullptr);
    fresh.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    {
      base::sql::Transaction transaction(journal);
      // Plays the part of the receiver by storing each pending record's key and fingerprint as
      // accepted, outside both timed spans.
      for (const fm::PendingRecord& f : preparation.attente) {
        journal.run("INSERT INTO fiches_envoyees VALUES (?,?,?)", {lib, f.first["cle"].get<std::string>(), f.second});
      }
      transaction.commit();
    }
    start = Clock::now();
    const fm::PreparedRecords again = fm::preparer(journal, lib, tracks, true, nullptr);
    unchanged.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    // Anything still pending means the accepted records were not recognised, so the second timing
    // would not measure the unchanged case.
    if (!again.attente.empty()) return 1;
  }
  std::printf("fiches_mobiles: preparer over %zu tracks, all to send (%zu records): %.3f s; all accepted: %.3f s\n",
              kTracks, preparation.attente.size(), median(fresh), median(unchanged));
  return 0;
}
