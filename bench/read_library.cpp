// Reads a large synthetic library (made by tools/make_library) into the collection model
// and compares the time with merely stepping through the rows of the same statements.
// Prints the median of several runs of each, their ratio and the process's peak memory;
// fails when the model and the rows disagree on the number of tracks.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/rekordbox_forms.hpp"
#include "bench_support.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "base/sqlite.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The statements the reader runs, stepped to the end with every column touched.
const char* const kStatements[] = {
    "SELECT c.ID, c.Title, a.Name, g.Name, c.BPM, c.ReleaseYear, c.Commnt, k.ScaleName FROM djmdContent c "
    "LEFT JOIN djmdArtist a ON a.ID = c.ArtistID LEFT JOIN djmdGenre g ON g.ID = c.GenreID "
    "LEFT JOIN djmdKey k ON k.ID = c.KeyID WHERE c.rb_local_deleted = 0",
    "SELECT ID, FolderPath FROM djmdContent WHERE rb_local_deleted = 0",
    "SELECT PlaylistID, ContentID FROM djmdSongPlaylist WHERE rb_local_deleted = 0",
    "SELECT ID, Name, ParentID, Attribute, Seq FROM djmdPlaylist WHERE rb_local_deleted = 0 AND Attribute IN (0, 1) "
    "ORDER BY Seq",
    "SELECT ID, DJPlayCount, BitRate, created_at, Length FROM djmdContent WHERE rb_local_deleted = 0",
    "SELECT ID, AnalysisDataPath FROM djmdContent WHERE rb_local_deleted = 0 AND AnalysisDataPath != ''",
    "SELECT HistoryID, ContentID, TrackNo FROM djmdSongHistory WHERE rb_local_deleted = 0 ORDER BY HistoryID, TrackNo",
    "SELECT ID, Name, DateCreated FROM djmdHistory WHERE rb_local_deleted = 0 AND Attribute = 0 "
    "ORDER BY DateCreated, ID",
};

struct Rows {
  std::size_t touched = 0;  // cells that are not null
  std::size_t tracks = 0;   // rows of the track statement
};

Rows iterate_rows(base::sql::Database& db) {
  Rows out;
  for (const char* sql : kStatements) {
    auto st = db.prepare(sql);
    const int columns = st.column_count();
    const bool track_rows = sql == kStatements[0];
    while (st.step()) {
      for (int c = 0; c < columns; ++c) out.touched += st.is_null(c) ? 0u : 1u;
      if (track_rows) ++out.tracks;
    }
  }
  return out;
}

// Every field of the model in its order, so that runs before and after a change of the
// reader can be compared.
std::uint64_t digest_of(const tessera::rekordbox::Library& library) {
  bench::Digest d;
  for (const auto& p : library.playlists) {
    for (const std::string* text : {&p.id, &p.name, &p.parent_id}) d.add(*text);
    d.add(std::int64_t{p.is_folder});
    d.add(p.order);
    d.add(p.count);
  }
  for (const auto& [id, t] : library.tracks) d.add(id + "=" + api::rekordbox_forms::track_json(t).dump());
  for (const auto& [id, playlists] : library.memberships) {
    d.add(id);
    for (const auto& p : playlists) d.add(p);
  }
  for (const auto& [id, path] : library.paths) d.add(id + "=" + path);
  for (const auto& [id, f] : library.files) {
    d.add(id);
    d.add(f.plays);
    d.add(f.bitrate);
    d.add(f.added);
    d.add(f.seconds);
  }
  for (const auto& set : library.sets) {
    for (const std::string* text : {&set.id, &set.name, &set.date}) d.add(*text);
    for (const auto& t : set.tracks) d.add(t);
    for (const auto b : set.breaks) d.add(b);
  }
  for (const auto& [id, path] : library.analysis) d.add(id + "=" + path);
  return d.value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MASTER_DB KEY [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string db_path = argv[1];
  const std::string key = argv[2];
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;

  // Immutable: the benchmark's library folder must stay free of side files.
  auto db = tessera::rbwrite::open_readonly(db_path, key);
  const Rows first = iterate_rows(db);  // warm the page cache once
  std::size_t sink = first.touched;

  // Raw and model runs alternate, so a busy machine weighs on both alike.
  std::size_t tracks = 0;
  std::uint64_t digest = 0;
  std::vector<double> raws, builds;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    sink += iterate_rows(db).touched;
    raws.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    // Only the build is timed: the collection is dropped after the clock stops.
    t0 = Clock::now();
    auto library = tessera::rekordbox::load_library(db);
    builds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    tracks = library.tracks.size();
    if (i == 0) digest = digest_of(library);
  }
  const double raw = bench::median(raws);
  const double model = bench::median(builds);

  // Every track row with an id is one track of the model (ids are unique in rekordbox).
  if (sink == 0 || tracks != first.tracks) {
    std::fprintf(stderr, "read_library: the model holds %zu tracks, the rows %zu\n", tracks, first.tracks);
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("read_library (%zu tracks): model %.3f s, raw rows %.3f s, ratio %.2f (target < 1.5), "
              "peak memory %.0f MiB (target < 400); model %016llx\n",
              tracks, model, raw, model / raw, static_cast<double>(usage.ru_maxrss) / 1024.0,
              static_cast<unsigned long long>(digest));
  char what[96];
  std::snprintf(what, sizeof what, "read_library (%zu tracks) ratio %.2f (target < 1.5)", tracks, model / raw);
  bench::target(model / raw < 1.5, what);
  const double peak = static_cast<double>(usage.ru_maxrss) / 1024.0;
  std::snprintf(what, sizeof what, "read_library (%zu tracks) peak memory %.0f MiB (target < 400)", tracks, peak);
  bench::target(peak < 400.0, what);
  return bench::exit_status();
}
