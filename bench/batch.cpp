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

#include "tessera/rbbatch.hpp"
#include "tessera/rbwrite.hpp"
#include "tessera/rbtx.hpp"
#include "tessera/sqlite.hpp"

namespace fs = std::filesystem;
namespace rbbatch = tessera::rbbatch;
namespace rbtx = tessera::rbtx;
namespace sql = tessera::sql;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
  fs::remove_all(work);
  fs::create_directories(work);
  fs::create_directories(work / "rekordbox");
  for (const char* name : {"master.db", "masterPlaylists6.xml", "rekordbox3.settings"})
    fs::copy_file(source / name, work / "rekordbox" / name);
  const fs::path db = work / "rekordbox" / "master.db";
  const auto ids = track_ids(db, key, rows);

  rbbatch::RunOptions options;
  options.world.processes = [] { return std::string(); };
  options.world.free_bytes = [](const fs::path&) { return std::uint64_t{1} << 40; };
  options.world.settings = work / "rekordbox" / "rekordbox3.settings";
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
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LIBRARY_FOLDER KEY [RUNS]\n", argv[0]);
    return 2;
  }
  const fs::path source = argv[1];
  const std::string key = argv[2];
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  ::setenv("REKORDBOX_MASTER_DB_KEY", key.c_str(), 1);
  const fs::path work = fs::temp_directory_path() / ("tessera-bench-batch-" + std::to_string(::getpid()));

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

  const double copy = median(copies);
  const double single = median(singles);
  const double many = median(hundreds);
  std::printf("batch: one row %.3f s (%.1f copies), 200 rows %.3f s (%.1f copies), copy of master.db %.3f s "
              "(target: one row within 6 copies)\n",
              single, single / copy, many, many / copy, copy);
  return 0;
}
