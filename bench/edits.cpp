// 200 track field edits on a library with 20,000 artists: artist changes, whose linked
// names are looked up (or created), against title changes, which look nothing up. The
// difference is the cost of the linked-name lookup.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tessera/rbops/rbops.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "base/sqlite.hpp"

namespace fs = std::filesystem;
namespace sql = base::sql;
using Clock = std::chrono::steady_clock;
namespace rbops = tessera::rbops;

namespace {

constexpr int kEdits = 200;
constexpr std::int64_t kArtists = 20000;

// A working copy of the library with at least kArtists artist rows.
fs::path prepare(const fs::path& source, const fs::path& work) {
  const fs::path db = bench::copy_library(source, work);
  auto connection = tessera::rbwrite::open_database(db);
  const auto have = std::get<std::int64_t>(*connection.scalar("SELECT count(*) FROM djmdArtist"));
  // Only the shortfall is added; a library that already has 20,000 artists or more is used as it
  // is.
  if (have < kArtists) {
    // One transaction around the whole loop means a single commit for up to 20,000 rows instead of
    // one per row.
    base::sql::Transaction tx(connection);
    auto insert = connection.prepare(
        "INSERT INTO djmdArtist (ID, Name, UUID, rb_data_status, rb_local_data_status, rb_local_deleted, "
        "rb_local_synced, usn, rb_local_usn, created_at, updated_at) VALUES (?, ?, ?, 0, 0, 0, 0, NULL, 1, "
        "'2024-01-01 00:00:00.000 +00:00', '2024-01-01 00:00:00.000 +00:00')");
    // Numbering starts at the count already present: with 5,000 artists the loop adds "Artiste de
    // banc 5000" to "Artiste de banc 19999", which brings the table to exactly kArtists rows.
    for (std::int64_t i = have; i < kArtists; ++i) {
      insert.bind(1, base::sql::Value(std::to_string(900000000 + i)))
          .bind(2, base::sql::Value("Artiste de banc " + std::to_string(i)))
          .bind(3, base::sql::Value("bench-" + std::to_string(i)));
      insert.step();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // next round depends on this.
      insert.reset();
    }
    tx.commit();
  }
  return db;
}

// Gives the seconds spent in edit_tracks alone; the copy, the added artists and the reading of old
// values stay outside the clock. Each call prepares its own copy, so artists created by an earlier
// run do not turn creations into plain lookups.
double run_edits(const fs::path& source, const fs::path& work, const std::string& key, const std::string& field) {
  const fs::path db = prepare(source, work);
  // Each change carries what the user saw, as the page sends it.
  std::vector<std::string> ids;
  std::vector<std::string> seen;
  {
    auto connection = tessera::rbwrite::open_readonly(db, key);
    // The left join keeps tracks that have no artist, and the fixed order gives the artist and
    // title runs the same tracks to edit.
    for (auto& row : connection.query("SELECT c.ID, c.Title, a.Name FROM djmdContent c LEFT JOIN djmdArtist a ON "
                                      "a.ID = c.ArtistID WHERE c.rb_local_deleted = 0 ORDER BY c.ID LIMIT ?",
                                      {base::sql::Value(std::int64_t{kEdits})})) {
      ids.push_back(std::get<std::string>(row[0]));
      const auto& shown = field == "artist" ? row[2] : row[1];
      // A NULL title or artist name becomes an empty string, so seen keeps one entry per id and
      // the two lists can be indexed together.
      seen.push_back(std::holds_alternative<std::string>(shown) ? std::get<std::string>(shown) : std::string());
    }
  }
  std::vector<rbops::FieldChange> changes;
  // Odd i reuses a numbered name, from 97 for i = 1 to 199 * 97 = 19303 for the last, which stays
  // below kArtists. Even i gives a name of its own, so no two edits share an artist.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Half the artists exist already, half are new names.
    const std::string value = field == "artist" ? (i % 2 ? "Artiste de banc " + std::to_string(i * 97)
                                                         : "Nouvel artiste " + std::to_string(i))
                                                : "Titre de banc " + std::to_string(i);
    changes.push_back({ids[i], field, value, seen[i]});
  }
  rbops::Target target;
  target.db = db;
  target.backup_dir = work / "rekordbox-backups";
  target.world = bench::quiet_world(work);
  rbops::LineOptions options;
  options.limit = rbops::MAX_LINES;
  options.confirm_large = true;
  const auto t0 = Clock::now();
  const auto result = rbops::edit_tracks(changes, options, target);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // A run that skipped changes did less work, and its time would not be comparable, so the program
  // stops instead of returning it.
  if (result.applied.size() != ids.size()) {
    std::fprintf(stderr, "edits: not every change was applied: %zu skipped, the first: %s\n", result.skipped.size(),
                 result.skipped.empty() ? "" : result.skipped.front().reason.c_str());
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [source, key, runs] = bench::parse_args(argc, argv);
  const bench::ScopedWorkFolder scratch("edits");
  const fs::path& work = scratch.path;
  std::vector<double> artists, titles;
  // The two kinds of edit alternate, so a change in machine load during the benchmark weighs on
  // both medians.
  for (int i = 0; i < runs; ++i) {
    artists.push_back(run_edits(source, work, key, "artist"));
    titles.push_back(run_edits(source, work, key, "title"));
  }
  const double a = bench::median(artists);
  const double t = bench::median(titles);
  // Work that both kinds of edit share cancels out in a - t: medians of 0.120 s and 0.090 s would
  // leave 0.030 s for the lookups.
  std::printf("edits: 200 artist changes %.3f s, 200 title changes %.3f s, linked-name lookups %.3f s "
              "(library of %lld artists)\n",
              a, t, a - t, static_cast<long long>(kArtists));
  return 0;
}
