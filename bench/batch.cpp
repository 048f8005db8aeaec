// The cost of a write batch on a large library, in each state a DJ's library is found in,
// against the floor of decrypting and checking every page of a fresh copy once (PRAGMA
// cipher_integrity_check): the first batch on a library, a batch right after a verified
// batch of ours, and a batch after another program changed one row since (as rekordbox
// does when the DJ edits a track between two of our batches), each with one row and with
// 200. The copy, and what each batch left, are flushed to disk before the timing starts,
// so that a batch's own flushes do not pay for them. A batch that does not report its rows
// written ends the benchmark with a failure; so does a target missed, after every line.
#include <sys/resource.h>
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

// What rekordbox does when the DJ edits one track: one row of the track table and the
// library's change counter, through an ordinary connection, then the file closed clean.
void other_program_edits(const fs::path& db, int round) {
  {
    auto connection = tessera::rbwrite::open_database(db);
    connection.exec("BEGIN");
    connection.run(
        "UPDATE djmdContent SET Rating = ?, updated_at = ? WHERE ID = (SELECT ID FROM djmdContent "
        "WHERE rb_local_deleted = 0 ORDER BY ID LIMIT 1 OFFSET 4000)",
        {base::sql::Value(std::int64_t{round % 5}),
         base::sql::Value(std::string("2025-03-31 12:00:0") + std::to_string(round % 10))});
    connection.run("UPDATE agentRegistry SET int_1 = int_1 + 1 WHERE registry_id = 'localUpdateCount'");
    connection.exec("COMMIT");
  }
  tessera::rbwrite::settle(db);
  if (!tessera::rbwrite::side_files(db).empty()) {
    std::fprintf(stderr, "batch: the other program's edit left side files\n");
    std::exit(1);
  }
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
  rusage u0{};
  getrusage(RUSAGE_SELF, &u0);
  const auto t0 = Clock::now();
  g_steps.clear();
  options.world.faults.hook = [t0](rbbatch::Step step) {
    g_steps.emplace_back(std::string(rbbatch::step_name(step)), seconds_since(t0));
  };
  const auto report = rbbatch::run("informations", plan, db, work / "rekordbox-backups", options);
  const double total = seconds_since(t0);
  g_steps.emplace_back("end", total);
  rusage u1{};
  getrusage(RUSAGE_SELF, &u1);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  g_steps.emplace_back("cpu", secs(u1.ru_utime) - secs(u0.ru_utime) + secs(u1.ru_stime) - secs(u0.ru_stime));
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
  // after a verified one (one change after another) finds the bytes it left; a batch after
  // another program's edit proves what that edit changed.
  struct State {
    const char* what;
    int rows;
    double within;  // the target, in floors
    std::vector<double> times;
    std::string steps;
  };
  std::vector<State> states{
      {"one row, first batch on the library", 1, 4, {}, {}},
      {"one row after a verified batch", 1, 2.5, {}, {}},
      {"200 rows after a verified batch", 200, 5, {}, {}},
      {"one row after another program changed one row", 1, 4, {}, {}},
      {"200 rows after another program changed one row", 200, 5, {}, {}},
      {"200 rows, first batch on the library", 200, 5, {}, {}},
  };
  std::vector<double> floors;
  auto breakdown = [] {
    std::string out;
    for (const auto& [name, at] : g_steps) out += " " + name + "@" + std::to_string(at).substr(0, 5);
    return out;
  };
  int comment = 0;
  const auto& passphrase = key;  // clang 14 cannot capture a structured binding
  auto timed = [&](State& state, const fs::path& db) {
    state.times.push_back(
        one_batch(db, work, passphrase, state.rows, "Energy " + std::to_string(comment++ % 9 + 1) + " est."));
    state.steps = breakdown();
  };
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(work);
    fs::create_directories(work);
    floors.push_back(cipher_check(source, work));
    fs::path db = flushed_copy(source, work);
    timed(states[0], db);
    timed(states[1], db);
    timed(states[2], db);
    other_program_edits(db, 2 * i);
    timed(states[3], db);
    other_program_edits(db, 2 * i + 1);
    timed(states[4], db);
    db = flushed_copy(source, work);
    timed(states[5], db);
  }
  for (const State& state : states)
    std::fprintf(stderr, "last %s, seconds at each step:%s\n", state.what, state.steps.c_str());

  const double floor = bench::median(floors);
  // One line per target, each beside the floor of the same run and the load it ran under.
  const std::string name = source.filename().string();
  const std::string load = bench::load_average();
  bool missed = false;
  for (const State& state : states) {
    const double took = bench::median(state.times);
    const bool met = took <= state.within * floor;
    missed = missed || !met;
    std::printf("batch (%s): %s %.3f s = %.1f x floor (target %.1f x: %s); cipher_integrity_check %.3f s; load %s\n",
                name.c_str(), state.what, took, took / floor, state.within, met ? "met" : "MISSED", floor,
                load.c_str());
    char line[192];
    std::snprintf(line, sizeof line, "batch (%s): %s %.1f x floor (target %.1f x)", name.c_str(), state.what,
                  took / floor, state.within);
    bench::target(met, line);
  }
  return missed ? 1 : 0;
}
