// The phone sync's rows of a large synthetic library (made by tools/make_library): the
// catalogue read from a keyed snapshot (copy, catalogue, smart playlists), then the
// preparation of every row and the fingerprint of each. Prints the medians of several runs.
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_support.hpp"
#include "tessera/collection_mobile/collection_mobile_internal.hpp"

namespace {
using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
}  // namespace

int main(int argc, char** argv) {
  namespace cm = tessera::collection_mobile;
  const bench::Args args = bench::parse_args(argc, argv, 5);
  cm::World world;
  world.rekordbox_db = args.library / "master.db";
  std::vector<double> reads, prepares, hashes;
  std::size_t rows = 0, shards = 0;
  for (int i = 0; i < args.runs; ++i) {
    auto t0 = Clock::now();
    const cm::CollectionRead lu = cm::catalogue(world);
    reads.push_back(since(t0));
    t0 = Clock::now();
    const cm::Preparation prepared = cm::preparer(lu.catalogue, lu.smart, "u-bench", std::string(64, 'a'), world);
    prepares.push_back(since(t0));
    t0 = Clock::now();
    std::size_t length = 0;
    for (const auto& row : prepared.lignes) length += cm::hash(row.donnees).size();
    hashes.push_back(since(t0));
    rows = prepared.lignes.size();
    shards = 0;
    for (const auto& row : prepared.lignes)
      if (row.source == prepared.lib && row.noeud > 0) ++shards;
    if (length != 64 * rows) {
      std::fprintf(stderr, "phone rows: a fingerprint is not 64 digits\n");
      return 1;
    }
  }
  const double prepare = bench::median(prepares), digest = bench::median(hashes);
  std::printf("phone rows: %zu rows (%zu shards); prepare %.3f s + hash %.3f s = %.3f s (target < 2 s); "
              "catalogue read %.3f s (median of %d)\n",
              rows, shards, prepare, digest, prepare + digest, bench::median(reads), args.runs);
  char what[96];
  std::snprintf(what, sizeof what, "phone rows prepare + hash %.3f s (target < 2 s)", prepare + digest);
  bench::target(prepare + digest < 2.0, what);
  return bench::exit_status();
}
