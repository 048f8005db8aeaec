// Reads the collection catalogue of a large synthetic library (made by tools/make_library):
// the whole read_catalog (copy, open, key, queries, records) and load_catalog alone on an
// open connection, against merely stepping through the rows of the catalogue's own
// statements. Prints the medians of several runs, the ratios of both reads to the rows,
// the process's peak memory and digests of the catalogue's answers (/tracks, /catalog and
// /entries/all), so that runs before and after a change of the reader can be compared;
// fails when the two reads disagree or the cached catalogue is read again.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/manage_api.hpp"
#include "services/manager.hpp"
#include "bench_support.hpp"
#include "base/fsutil.hpp"
#include "http/web.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "base/sqlite.hpp"

namespace {
using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The statements load_catalog runs, stepped to the end with every column touched.
const char* const kStatements[] = {
    "SELECT c.ID, c.Title, a.Name, al.Name, g.Name, l.Name, c.BPM, k.ScaleName, c.Commnt, c.ReleaseYear, "
    "c.Rating, c.ColorID, c.DJPlayCount, c.BitRate, c.Length, c.created_at, c.FolderPath, c.StockDate, "
    "(SELECT count(*) FROM djmdCue q WHERE q.ContentID = c.ID AND q.rb_local_deleted = 0) "
    "FROM djmdContent c "
    "LEFT JOIN djmdArtist a ON a.ID = c.ArtistID "
    "LEFT JOIN djmdAlbum al ON al.ID = c.AlbumID "
    "LEFT JOIN djmdGenre g ON g.ID = c.GenreID "
    "LEFT JOIN djmdLabel l ON l.ID = c.LabelID "
    "LEFT JOIN djmdKey k ON k.ID = c.KeyID "
    "WHERE c.rb_local_deleted = 0",
    "SELECT s.ContentID, s.MyTagID FROM djmdSongMyTag s "
    "JOIN djmdMyTag m ON m.ID = s.MyTagID AND m.rb_local_deleted = 0 "
    "WHERE s.rb_local_deleted = 0 ORDER BY s.TrackNo",
    "SELECT ID, Name, ParentID, Attribute, Seq FROM djmdMyTag WHERE rb_local_deleted = 0 ORDER BY ParentID, Seq",
    "SELECT s.PlaylistID, s.ContentID FROM djmdSongPlaylist s "
    "JOIN djmdPlaylist p ON p.ID = s.PlaylistID AND p.rb_local_deleted = 0 "
    "WHERE s.rb_local_deleted = 0 ORDER BY s.PlaylistID, s.TrackNo, s.ID",
    // One statement on two lines: the parentheses tell clang the two pieces are one on purpose.
    ("SELECT ID, Name, ParentID, Attribute, Seq FROM djmdPlaylist WHERE rb_local_deleted = 0 AND Attribute IN (0, 1) "
     "ORDER BY Seq, ID"),
};

std::size_t iterate_rows(base::sql::Database& db) {
  std::size_t touched = 0;
  for (const char* sql : kStatements) {
    auto st = db.prepare(sql);
    const int columns = st.column_count();
    while (st.step()) {
      for (int c = 0; c < columns; ++c) touched += st.is_null(c) ? 0u : 1u;
    }
  }
  return touched;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args = bench::parse_args(argc, argv, 5);
  const auto db_path = args.library / "master.db";
  base::fsutil::ScratchDir scratch("tessera_bench_manage_");

  std::size_t tracks = 0, entries = 0;
  std::vector<double> reads, loads, raws;
  auto db = tessera::rbwrite::open_readonly(db_path, args.key);
  std::size_t sink = iterate_rows(db);  // warm the page cache once
  for (int i = 0; i < args.runs; ++i) {
    auto t0 = Clock::now();
    const auto catalog = tessera::manage::read_catalog(db_path, scratch.path() / "work");
    reads.push_back(since(t0));
    tracks = catalog.tracks.size();
    entries = 0;
    for (const auto& [id, list] : catalog.entries) entries += list.size();
    // Raw rows and the load alternate, so a busy machine weighs on both alike.
    t0 = Clock::now();
    sink += iterate_rows(db);
    raws.push_back(since(t0));
    t0 = Clock::now();
    const auto loaded = tessera::manage::load_catalog(db);
    loads.push_back(since(t0));
    std::size_t loaded_entries = 0;
    for (const auto& [id, list] : loaded.entries) loaded_entries += list.size();
    if (loaded.tracks.size() != tracks || loaded_entries != entries) {
      std::fprintf(stderr, "manage: the two reads disagree (%zu and %zu tracks, %zu and %zu entries)\n", tracks,
                   loaded.tracks.size(), entries, loaded_entries);
      return 1;
    }
  }
  if (sink == 0) {
    std::fprintf(stderr, "manage: the rows were not read\n");
    return 1;
  }
  // The collection manager's catalogue: the first call reads and lays the energies over a
  // copy; a repeated call on an unchanged library answers the cached one.
  std::vector<double> firsts, cached;
  std::string answers;
  for (int i = 0; i < args.runs; ++i) {
    services::ManagerWorld world;
    world.database = [&] { return db_path; };
    world.workdir = [&] { return scratch.path() / "catalog"; };
    world.load_store = [] { return nlohmann::ordered_json{{"version", 1}, {"tracks", nlohmann::ordered_json::object()}}; };
    world.mik = [] { return tessera::energy_store::MikEnergies{}; };
    world.processes = [] { return std::string(); };
    world.backup_dir = [&] { return scratch.path() / "backups"; };
    auto manager = std::make_shared<services::Manager>(world);
    auto t0 = Clock::now();
    const auto first = manager->current_catalog();
    firsts.push_back(since(t0));
    t0 = Clock::now();
    const auto again = manager->current_catalog();
    cached.push_back(since(t0));
    if (first != again) {
      std::fprintf(stderr, "manage: the cached catalogue was read again\n");
      return 1;
    }
    if (i == 0) {
      web::Application app("bench");
      app.mount(api::managing(manager));
      for (const char* path : {"/api/manage/tracks", "/api/manage/catalog", "/api/manage/entries/all"}) {
        web::Request req;
        req.method = "GET";
        req.path = path;
        const auto r = app.handle(req);
        if (r.status != 200) {
          std::fprintf(stderr, "manage: %s answered %d\n", path, r.status);
          return 1;
        }
        answers += bench::fnv1a(r.body) + " ";
      }
    }
  }
  std::printf("current_catalog: first %.3f s (%.2fx read_catalog), cached %.4f s (%.3f of the first)\n",
              bench::median(firsts), bench::median(firsts) / bench::median(reads), bench::median(cached),
              bench::median(cached) / bench::median(firsts));
  std::printf("manage catalogue (%zu tracks, %zu entries, load %s): read_catalog %.3f s (%.2fx the rows), "
              "load_catalog %.3f s, raw rows %.3f s, ratio %.2f (target < 1.5), peak memory %.0f MiB; answers %s\n",
              tracks, entries, bench::load_average().c_str(), bench::median(reads),
              bench::median(reads) / bench::median(raws), bench::median(loads), bench::median(raws),
              bench::median(loads) / bench::median(raws), bench::peak_mib(), answers.c_str());
  char what[128];
  std::snprintf(what, sizeof what, "manage catalogue load_catalog %.2fx the raw rows (target < 1.5)",
                bench::median(loads) / bench::median(raws));
  bench::target(bench::median(loads) / bench::median(raws) < 1.5, what);
  return bench::exit_status();
}
