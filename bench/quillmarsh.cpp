// The cloud client's local side: one answer-cache write (insert and trim) when the cache
// holds its full 20,000 rows (target: under 5 ms), and reading the collection file of a
// 50,000-track collection as the played-after list does for each request (decoded file,
// then the inverse correspondence in file order).
// Usage: bench_quillmarsh WORK_FOLDER [RUNS]
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "bench_support.hpp"
#include "tessera/quillmarsh/collection.hpp"

namespace {

namespace fs = std::filesystem;
namespace qm = tessera::quillmarsh;
using Clock = std::chrono::steady_clock;

// Rows go straight into the table instead of through write_cache, which would trim on each call.
// Every row has its own key and a time one second later than the row before, so none replaces
// another.
void fill_cache(const fs::path& fichier, int rows) {
  qm::write_cache("seed", nlohmann::json::object(), fichier);  // creates the table
  auto db = base::sql::Database::open(qm::cache_db(fichier).string());
  // One transaction for all the rows spares SQLite a commit, with its wait for the disk, on each
  // insert.
  base::sql::Transaction tx(db);
  for (int i = 0; i < rows; ++i)
    db.run("INSERT OR REPLACE INTO reponses VALUES (?, ?, ?)",
           {"apres:" + std::to_string(i) + ":", 1.0e9 + i, std::string(R"({"lignes": [{"id": 1, "titre": "x"}]})")});
  tx.commit();
}

void write_collection(const fs::path& fichier, int tracks) {
  std::ofstream out(fichier);
  out << R"({"quand": 1, "total": )" << tracks << R"(, "reconnus": )" << tracks
      << R"(, "envoyes": 1, "tronque": false, "limite": null, "compte": "dj@example.com", "correspondance": {)";
  // Keys run downwards from 900000, so file order differs from sorted order. Values wrap after
  // 30000: tracks 0 and 30000 both get catalogue id 1, so with 50,000 tracks 20,000 ids have two
  // tracks each and the inversion meets duplicates.
  for (int i = 0; i < tracks; ++i) out << (i ? ", " : "") << '"' << (900000 - i) << "\": " << (i % 30000 + 1);
  out << "}}";
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = bench::parse_work_args(argc, argv, 50);
  fs::create_directories(args.folder);
  const fs::path fichier = args.folder / "quillmarsh-collection.json";

  const nlohmann::json answer = nlohmann::json::parse(R"({"total": 3, "lignes": [{"id": 5, "titre": "Caf\u00e9"}]})");
  std::vector<double> small;
  for (int i = 0; i < args.runs; ++i) {
    const auto start = Clock::now();
    // A cache in its own folder, so these writes leave the full one below untouched.
    qm::write_cache("apres:small" + std::to_string(i) + ":", answer, args.folder / "small" / "c.json");
    small.push_back(bench::seconds_since(start) * 1000);
  }
  std::printf("quillmarsh cache write on a nearly empty cache: median %.2f ms\n", bench::median(small));

  fill_cache(fichier, qm::MAX_CACHE);
  std::vector<double> writes;
  for (int i = 0; i < args.runs; ++i) {
    const auto start = Clock::now();
    // The "new" keys match none of the filled rows, so each write adds a row to a full cache
    // instead of replacing one.
    qm::write_cache("apres:new" + std::to_string(i) + ":", answer, fichier);
    writes.push_back(bench::seconds_since(start) * 1000);
  }
  std::printf("quillmarsh cache write at %d rows: median %.2f ms (target < 5 ms), %d writes\n", qm::MAX_CACHE,
              bench::median(writes), args.runs);

  {
    char what[96];
    std::snprintf(what, sizeof what, "quillmarsh cache write at %d rows %.2f ms (target < 5 ms)", qm::MAX_CACHE,
                  bench::median(writes));
    bench::target(bench::median(writes) < 5.0, what);
  }

  constexpr int kTracks = 50000;
  write_collection(fichier, kTracks);
  std::vector<double> reads;
  std::size_t owned = 0;
  // Each pass handles the whole file, so a tenth of the runs is enough, with at least three for
  // the median: 50 runs give 5 passes.
  for (int i = 0; i < std::max(3, args.runs / 10); ++i) {
    const auto start = Clock::now();
    const auto doc = qm::lire(fichier);
    // Timed together with the decoding above, since one request needs both.
    owned = qm::possedes(fichier).size();
    reads.push_back(bench::seconds_since(start) * 1000);
    // The keys written are all different, so a correct reading has exactly kTracks entries; any
    // other size ends the run with an error.
    if (doc["correspondance"].size() != kTracks) return 1;
  }
  std::printf("quillmarsh collection file of %d tracks: read and inverted in median %.1f ms (%zu catalogue ids)\n",
              kTracks, bench::median(reads), owned);
  return bench::exit_status();
}
