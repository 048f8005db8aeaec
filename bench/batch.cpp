// The cost of a write batch on a large library: on a fresh copy of a synthetic library, a
// first one-row batch, then a one-row and a 200-row batch each following a verified batch,
// against the floor of decrypting and checking every page of that copy once (PRAGMA
// cipher_integrity_check). The copy, and what each batch left, are flushed to disk before
// the timing starts, so that a batch's own flushes do not pay for them. A batch that does
// not report its rows written ends the benchmark with a failure.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rbwrite/rbtx.hpp"
#include "base/fsutil.hpp"
#include "base/sqlite.hpp"

namespace fs = std::filesystem;
namespace rbbatch = tessera::rbbatch;
namespace rbtx = tessera::rbtx;
namespace sql = base::sql;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The ids of the first `n` live tracks.
std::vector<std::string> track_ids(const fs::path& db_path, const std::string& key, int n) {
  auto db = tessera::rbwrite::open_readonly(db_path, key);
  std::vector<std::string> ids;
  for (auto& row : db.query("SELECT ID FROM djmdContent WHERE rb_local_deleted = 0 ORDER BY ID LIMIT ?",
                            {base::sql::Value(std::int64_t{n})}))
    ids.push_back(std::get<std::string>(row[0]));
  return ids;
}

// Seconds from the start of the run to each step, for the breakdown printed at the end.
std::vector<std::pair<std::string, double>> g_steps;

// A fresh copy of the library, on the disk.
fs::path flushed_copy(const fs::path& source, const fs::path& work) {
  const fs::path db = bench::copy_library(source, work);
  for (const auto& entry : fs::directory_iterator(db.parent_path())) base::fsutil::real_ops().sync_file(entry.path());
  base::fsutil::real_ops().sync_dir(db.parent_path());
  return db;
}

// Seconds to decrypt and check every page of a fresh copy once.
double cipher_check(const fs::path& source, const fs::path& work) {
  const fs::path db = flushed_copy(source, work);
  auto connection = tessera::rbwrite::open_database(db);
  const auto t0 = Clock::now();
  const auto rows = connection.query("PRAGMA cipher_integrity_check");
  const double took = seconds_since(t0);
  if (!rows.empty()) {
    std::fprintf(stderr, "cipher_integrity_check found %zu faults\n", rows.size());
    std::exit(1);
  }
  return took;
}

// One batch on the library `db` that sets the comment of its first `rows` tracks to
// `comment` (a text no earlier batch of the run wrote, so that every row changes).
double one_batch(const fs::path& db, const fs::path& work, const std::string& key, int rows,
                 const std::string& comment) {
  const auto ids = track_ids(db, key, rows);

  rbbatch::RunOptions options;
  options.world = bench::quiet_world(work);
  const rbbatch::Plan plan = [&ids, &comment](rbtx::Tx& tx) {
    for (const auto& id : ids) {
      rbtx::Row change;
      change.insert_or_assign("Commnt", base::sql::Value(comment));
      tx.update("djmdContent", base::sql::Value(id), change);
    }
    rbbatch::Outcome out;
    out.report["changes"] = ids.size();
    return out;
  };
  // What earlier batches left in the page cache reaches the disk before the clock starts.
  ::sync();
  const auto t0 = Clock::now();
  g_steps.clear();
  options.world.faults.hook = [t0](rbbatch::Step step) {
    g_steps.emplace_back(std::string(rbbatch::step_name(step)), seconds_since(t0));
  };
  const auto report = rbbatch::run("informations", plan, db, work / "rekordbox-backups", options);
  const double total = seconds_since(t0);
  g_steps.emplace_back("end", total);
  if (report.value("changes", std::size_t{0}) != ids.size() || report.value("journal", std::string()).empty()) {
    std::fprintf(stderr, "batch: the batch did not write its %zu rows\n", ids.size());
    std::exit(1);
  }
  return total;
}


}  // namespace

int main(int argc, char** argv) {
  const auto [source, key, runs] = bench::parse_args(argc, argv);
  const bench::ScopedWorkFolder scratch("batch");
  const fs::path& work = scratch.path;

  // A batch on a library no batch of ours verified yet checks the whole backup; a batch
  // after a verified one (the usual case: one change after another) finds the bytes it left.
  std::vector<double> floors, firsts, singles, hundreds;
  std::string single_steps, first_steps;
  auto breakdown = [] {
    std::string out;
    for (const auto& [name, at] : g_steps) out += " " + name + "@" + std::to_string(at).substr(0, 5);
    return out;
  };
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(work);
    fs::create_directories(work);
    floors.push_back(cipher_check(source, work));
    const fs::path db = flushed_copy(source, work);
    firsts.push_back(one_batch(db, work, key, 1, "Energy 7 est."));
    first_steps = breakdown();
    singles.push_back(one_batch(db, work, key, 1, "Energy 6 est."));
    single_steps = breakdown();
    hundreds.push_back(one_batch(db, work, key, 200, "Energy 5 est."));
  }
  std::fprintf(stderr, "last first batch, seconds at each step:%s\n", first_steps.c_str());
  std::fprintf(stderr, "last one-row batch, seconds at each step:%s\n", single_steps.c_str());
  std::fprintf(stderr, "last 200-row batch, seconds at each step:%s\n", breakdown().c_str());

  const double floor = bench::median(floors);
  const double first = bench::median(firsts);
  const double single = bench::median(singles);
  const double many = bench::median(hundreds);
  // One line per target, each beside the floor of the same run and the load it ran under.
  const std::string name = source.filename().string();
  const std::string load = bench::load_average();
  auto target = [&](const char* what, double took, double within) {
    std::printf("batch (%s): %s %.3f s = %.1f x floor (target %.0f x: %s); cipher_integrity_check %.3f s; load %s\n",
                name.c_str(), what, took, took / floor, within, took <= within * floor ? "met" : "missed", floor,
                load.c_str());
    char missed[160];
    std::snprintf(missed, sizeof missed, "batch (%s): %s %.1f x floor (target %.0f x)", name.c_str(), what,
                  took / floor, within);
    bench::target(took <= within * floor, missed);
  };
  target("one row after a verified batch", single, 4);
  target("200 rows after a verified batch", many, 5);
  std::printf("batch (%s): first one-row batch on the library %.3f s = %.1f x floor (no target); load %s\n",
              name.c_str(), first, first / floor, load.c_str());
  return bench::exit_status();
}
