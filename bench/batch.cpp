// The cost of a write batch on a large library: a batch that changes one row and one that
// changes 200 rows, each on a fresh copy of a synthetic library, against the time of
// copying master.db once (a batch copies it for its backup and its verification clone).
#include <sys/stat.h>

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
#include "base/sqlite.hpp"

namespace fs = std::filesystem;
namespace rbbatch = tessera::rbbatch;
namespace rbtx = tessera::rbtx;
namespace sql = tessera::sql;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The ids of the first `n` live tracks.
std::vector<std::string> track_ids(const fs::path& db_path, const std::string& key, int n) {
  auto db = tessera::rbwrite::open_readonly(db_path, key);
  std::vector<std::string> ids;
  for (auto& row : db.query("SELECT ID FROM djmdContent WHERE rb_local_deleted = 0 ORDER BY ID LIMIT ?",
                            {sql::Value(std::int64_t{n})}))
    ids.push_back(std::get<std::string>(row[0]));
  return ids;
}

// Seconds from the start of the run to each step, for the breakdown printed at the end.
std::vector<std::pair<std::string, double>> g_steps;

double one_batch(const fs::path& source, const fs::path& work, const std::string& key, int rows) {
  const fs::path db = bench::copy_library(source, work);
  const auto ids = track_ids(db, key, rows);

  rbbatch::RunOptions options;
  options.world = bench::quiet_world(work);
  const rbbatch::Plan plan = [&ids](rbtx::Tx& tx) {
    for (const auto& id : ids) {
      rbtx::Row change;
      change.insert_or_assign("Commnt", sql::Value(std::string("Energy 7 est.")));
      tx.update("djmdContent", sql::Value(id), change);
    }
    rbbatch::Outcome out;
    out.report["changes"] = ids.size();
    return out;
  };
  const auto t0 = Clock::now();
  g_steps.clear();
  options.world.faults.hook = [t0](rbbatch::Step step) {
    g_steps.emplace_back(std::string(rbbatch::step_name(step)), seconds_since(t0));
  };
  rbbatch::run("informations", plan, db, work / "rekordbox-backups", options);
  const double total = seconds_since(t0);
  g_steps.emplace_back("end", total);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [source, key, runs] = bench::parse_args(argc, argv);
  const fs::path work = bench::work_folder("batch");

  std::vector<double> copies, singles, hundreds;
  for (int i = 0; i < runs; ++i) {
    fs::create_directories(work);
    const auto t0 = Clock::now();
    fs::copy_file(source / "master.db", work / "copie.db", fs::copy_options::overwrite_existing);
    copies.push_back(seconds_since(t0));
    fs::remove(work / "copie.db");
    singles.push_back(one_batch(source, work, key, 1));
    hundreds.push_back(one_batch(source, work, key, 200));
  }
  fs::remove_all(work);
  std::string breakdown;
  for (const auto& [name, at] : g_steps) breakdown += " " + name + "@" + std::to_string(at).substr(0, 5);
  std::fprintf(stderr, "last 200-row batch, seconds at each step:%s\n", breakdown.c_str());

  const double copy = bench::median(copies);
  const double single = bench::median(singles);
  const double many = bench::median(hundreds);
  std::printf("batch: one row %.3f s (%.1f copies), 200 rows %.3f s (%.1f copies), copy of master.db %.3f s "
              "(target: one row within 6 copies)\n",
              single, single / copy, many, many / copy, copy);
  return 0;
}
