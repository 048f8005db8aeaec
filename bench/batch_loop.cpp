// Another writer of the library beside a running server, for the benchmark of the pages
// the server answers while batches change what they read: one-row batches on the library
// of WORK (WORK/rekordbox/master.db), one every INTERVAL seconds, COUNT of them. Prints
// "batch N SECONDS" when each is verified, so that the script can ask a page right after.
//   bench_batch_loop WORK KEY COUNT INTERVAL
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbtx.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s WORK KEY COUNT INTERVAL\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  ::setenv("REKORDBOX_MASTER_DB_KEY", argv[2], 1);
  const int count = std::atoi(argv[3]);
  const double interval = std::atof(argv[4]);
  const fs::path db = work / "rekordbox" / "master.db";
  tessera::rbbatch::RunOptions options;
  options.world = bench::quiet_world(work);
  auto connection = tessera::rbwrite::open_readonly(db, argv[2]);
  const auto first = connection.scalar("SELECT ID FROM djmdContent WHERE rb_local_deleted = 0 ORDER BY ID LIMIT 1");
  const std::string id = std::get<std::string>(*first);
  const auto start = std::chrono::steady_clock::now();
  for (int n = 1; n <= count; ++n) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(interval * n));
    const auto t0 = std::chrono::steady_clock::now();
    const tessera::rbbatch::Plan plan = [&id, n](tessera::rbtx::Tx& tx) {
      tessera::rbtx::Row change;
      change.insert_or_assign("Commnt", base::sql::Value("Energy " + std::to_string(n % 9 + 1) + " est."));
      tx.update("djmdContent", base::sql::Value(id), change);
      return tessera::rbbatch::Outcome{};
    };
    tessera::rbbatch::run("informations", plan, db, work / "rekordbox-backups", options);
    std::printf("batch %d %.3f\n", n, bench::seconds_since(t0));
    std::fflush(stdout);
  }
  return 0;
}
