// The toolkit's master.db reader on a large synthetic library with analysis files (made by
// tools/make_library), against the floor of the same work: copying the files, stepping
// through the rows of the reader's four statements and reading every analysis file's
// bytes. Prints the medians, their ratio (the target is 2 at most; a miss fails the run),
// the peak memory and a digest of the library read, which a faster path keeps.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "base/sqlite.hpp"
#include "bench_support.hpp"
#include "target_lines.hpp"
#include "zadidevi/rekordbox/db.hpp"

namespace {

namespace fs = std::filesystem;

const char* const kStatements[] = {
    "SELECT c.ID, c.FolderPath, c.Title, c.Commnt, c.AnalysisDataPath, c.DateCreated, c.ColorID, c.DJPlayCount, "
    "c.ReleaseYear, c.TrackNo, c.Length, c.SampleRate, c.BitRate, c.FileSize, c.BPM, c.Rating, c.rb_local_deleted, "
    "ar.Name, al.Name, ge.Name, co.Name, la.Name, re.Name, ke.ScaleName FROM djmdContent c "
    "LEFT JOIN djmdArtist ar ON ar.ID = c.ArtistID LEFT JOIN djmdAlbum al ON al.ID = c.AlbumID "
    "LEFT JOIN djmdGenre ge ON ge.ID = c.GenreID LEFT JOIN djmdArtist co ON co.ID = c.ComposerID "
    "LEFT JOIN djmdLabel la ON la.ID = c.LabelID LEFT JOIN djmdArtist re ON re.ID = c.RemixerID "
    "LEFT JOIN djmdKey ke ON ke.ID = c.KeyID",
    "SELECT ContentID, InMsec, OutMsec, Kind, ColorTableIndex, Comment, rb_local_deleted FROM djmdCue",
    "SELECT ID, PlaylistID, ContentID, TrackNo FROM djmdSongPlaylist",
    "SELECT ID, ParentID, Name, Seq, Attribute, rb_local_deleted, updated_at FROM djmdPlaylist",
};

// Copy, open, every row of the four statements, every analysis file read whole (unless
// `files` is false).
std::size_t floor_pass(const fs::path& folder, const std::string& key, bool files = true) {
  base::fsutil::ScratchDir scratch("bench-rekordbox-db-");
  fs::copy_file(folder / "master.db", scratch.path() / "master.db");
  std::size_t touched = 0;
  std::vector<std::string> analysis;
  {
    auto db = base::sql::Database::open((scratch.path() / "master.db").string(), base::sql::OpenMode::kReadWrite);
    db.key(key);
    for (const char* sql : kStatements) {
      auto st = db.prepare(sql);
      const int columns = st.column_count();
      while (st.step()) {
        for (int c = 0; c < columns; ++c) touched += st.is_null(c) ? 0u : 1u;
        if (sql == kStatements[0] && !st.is_null(4) && !st.column_view(4).empty()) analysis.push_back(st.column_text(4));
      }
    }
  }
  if (!files) return touched;
  for (const auto& path : analysis) {
    const auto bytes = base::fsutil::read_optional(folder / "share" / path.substr(1));
    touched += bytes ? bytes->size() : 0;
  }
  return touched;
}

// The answer of a read, digested: every track's fields, cues, grid and kept extras, then
// every playlist with its members, in order, then the warnings.
std::string library_digest(const zadidevi::Library& lib) {
  bench::Digest d;
  for (const auto& [id, track] : lib.tracks) {
    d.add(zadidevi::to_string(track));
    for (const auto& [name, value] : track.extra) d.add(name + "=" + value);
  }
  for (const auto& [parents, node] : lib.playlists.walk_all()) {
    for (const std::string& parent : parents) d.add(parent);
    d.add(node->name);
    for (const std::string& member : *node->track_ids) d.add(member);
  }
  for (const std::string& warning : lib.warnings) d.add(warning);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(d.value));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args = bench::parse_args(argc, argv, 5);
  std::vector<double> ours, floor, ours_rows, floor_rows;
  std::size_t tracks = 0, touched = 0;
  std::string answer;
  for (int run = 0; run < args.runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    const auto library = zadidevi::rekordbox::db::read_rekordbox_db(args.library, zadidevi::quiet);
    ours.push_back(bench::seconds_since(start));
    tracks = library.tracks.size();
    if (run == 0) answer = library_digest(library);
    start = std::chrono::steady_clock::now();
    touched = floor_pass(args.library, args.key);
    floor.push_back(bench::seconds_since(start));
    start = std::chrono::steady_clock::now();
    zadidevi::rekordbox::db::read_rekordbox_db(args.library, zadidevi::quiet, false);
    ours_rows.push_back(bench::seconds_since(start));
    start = std::chrono::steady_clock::now();
    floor_pass(args.library, args.key, false);
    floor_rows.push_back(bench::seconds_since(start));
  }
  const double o = bench::median(ours), f = bench::median(floor);
  bench::TargetLines targets("toolkit read_rekordbox_db");
  targets.ratio("read " + std::to_string(tracks) + " tracks with their analysis files", o,
                "rows and analysis bytes alone", f, 2);
  char notes[256];
  std::snprintf(notes, sizeof notes,
                "without the analysis files %.3f s against %.3f s (ratio %.2f); %zu values touched; peak %.0f MiB; "
                "library %s",
                bench::median(ours_rows), bench::median(floor_rows),
                bench::median(ours_rows) / bench::median(floor_rows), touched, bench::peak_mib(), answer.c_str());
  targets.note(notes);
  return targets.status();
}
