// The Mixxx library on 20,000 tracks: reading (against an online-backup copy plus a walk
// over the track and cue rows), the decoder offsets' share with locations on real MP3s,
// writing through the toolkit's write entry point into an empty and into a full target
// (against a bare prepared insert of the same rows), and adding files with the editor to
// a large and to a small library. One line per target; a missed target fails the run.
// The digests of the read library and of the rows after the write over a library show
// that a faster path gives the same answers.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "target_lines.hpp"
#include "zadidevi/api.hpp"
#include "zadidevi/mixxx/database.hpp"
#include "zadidevi/mixxx/edit.hpp"
#include "zadidevi/mixxx/read.hpp"
#include "zadidevi/mixxx/register.hpp"
#include "zadidevi/mixxx/schema.hpp"
#include "zadidevi/mixxx/write.hpp"

namespace fs = std::filesystem;
namespace sql = base::sql;
using namespace zadidevi;

namespace {

constexpr int kTracks = 20000;
constexpr int kCues = 10;
constexpr int kPlaylists = 200;

Library synthetic(int tracks, const std::string& folder) {
  Library lib("bench");
  for (int i = 0; i < tracks; ++i) {
    Track t("t" + std::to_string(i), folder + "/Artist " + std::to_string(i % 500) + "/Track " + std::to_string(i) + ".mp3");
    t.title = "Track " + std::to_string(i);
    t.artist = "Artist " + std::to_string(i % 500);
    t.album = "Album";
    t.sample_rate = 44100;
    t.duration_s = 300;
    t.bpm = 124;
    t.key = Key(i % 12, i % 2 == 0);
    for (int c = 0; c < kCues; ++c) t.cues.emplace_back(CueRole::CUE, 1000.0 * (c + 1), std::nullopt, c);
    t.grid = {TempoMarker(100.0, 124.0)};
    lib.add_track(std::move(t));
  }
  for (int p = 0; p < kPlaylists; ++p) {
    Playlist node;
    node.name = "Playlist " + std::to_string(p);
    node.track_ids = std::vector<std::string>();
    for (int k = 0; k < 100; ++k) node.track_ids->push_back("t" + std::to_string((p * 100 + k) % tracks));
    lib.playlists.children.push_back(std::move(node));
  }
  return lib;
}

const Resolver kNothing = [](const std::string&) -> std::optional<fs::path> { return std::nullopt; };

template <class F>
double timed(int runs, F&& body) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    body(r);
    times.push_back(bench::seconds_since(start));
  }
  return bench::median(times);
}

// The floor a reader cannot beat: the online-backup copy and one walk over its rows.
void copy_and_walk(const fs::path& db_path) {
  base::sql::Database memory = mixxx::snapshot(db_path);
  std::int64_t sink = 0;
  base::sql::Statement tracks = memory.prepare(
      "SELECT l.id, tl.location, l.title, l.artist, l.album, l.album_artist, l.genre, l.composer, l.grouping, "
      "l.comment, l.year, l.tracknumber, l.duration, l.samplerate, l.bitrate, tl.filesize, l.bpm, l.bpm_lock, "
      "l.key_id, l.key, l.rating, l.color, l.timesplayed, l.datetime_added, l.beats, l.beats_version FROM library l "
      "JOIN track_locations tl ON tl.id = l.location WHERE l.mixxx_deleted = 0");
  while (tracks.step())
    for (int i = 0; i < tracks.column_count(); ++i) sink += static_cast<std::int64_t>(tracks.column(i).index());
  base::sql::Statement cues = memory.prepare("SELECT track_id, type, hotcue, position, length, color, label FROM cues ORDER BY position");
  while (cues.step())
    for (int i = 0; i < cues.column_count(); ++i) sink += static_cast<std::int64_t>(cues.column(i).index());
  if (sink == 42) std::puts("");
}

// The floor of a writer: every location, library and cue row by prepared inserts in one
// transaction on a new database.
void bare_insert(const Library& lib, const fs::path& db_path) {
  fs::remove(db_path);
  base::sql::Database db = mixxx::create_database(db_path);
  base::sql::Transaction transaction(db);
  base::sql::Statement location = db.prepare(
      "INSERT INTO track_locations (location, filename, directory, filesize, fs_deleted, needs_verification) "
      "VALUES (?, ?, ?, ?, 0, 0)");
  base::sql::Statement row = db.prepare(
      "INSERT INTO library (artist, title, album, album_artist, year, genre, tracknumber, comment, composer, grouping, "
      "duration, bitrate, samplerate, channels, bpm, bpm_lock, filetype, timesplayed, played, rating, key, key_id, "
      "color, beats, beats_version, beats_sub_version, mixxx_deleted, header_parsed, location) VALUES "
      "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  base::sql::Statement cue = db.prepare(
      "INSERT INTO cues (track_id, type, position, length, hotcue, label, color) VALUES (?, ?, ?, ?, ?, ?, ?)");
  const base::sql::Blob beats(16, 1);
  for (const auto& [id, t] : lib.tracks) {
    location.bind_all({t.location, t.filename(), std::string("/x"), std::int64_t{0}});
    location.step();
    location.reset();
    std::vector<base::sql::Value> values{t.artist, t.title, t.album, t.album_artist, t.year, t.genre, std::string(),
                                   t.comment, t.composer, t.grouping, t.duration_s, std::int64_t{0},
                                   std::int64_t{44100}, std::int64_t{2}, t.bpm, std::int64_t{0}, std::string("mp3"),
                                   std::int64_t{0}, std::int64_t{0}, std::int64_t{0}, std::string("Am"),
                                   std::int64_t{22}, base::sql::Null{}, beats, std::string("BeatGrid-2.0"), std::string(),
                                   std::int64_t{0}, std::int64_t{1}, db.last_insert_rowid()};
    row.bind_all(values);
    row.step();
    row.reset();
    const std::int64_t track = db.last_insert_rowid();
    for (const Cue& c : t.cues) {
      cue.bind_all({track, std::int64_t{1}, std::int64_t(c.position_ms * 88.2), std::int64_t{0},
                    std::int64_t{*c.slot}, c.name, std::int64_t{0xC50A08}});
      cue.step();
      cue.reset();
    }
  }
  transaction.commit();
}

class NoProcesses : public SystemFacts {
 public:
  bool available() const override { return true; }
  std::vector<ProcessInfo> processes() const override { return {}; }
  std::vector<fs::path> open_files(long) const override { return {}; }
  std::vector<Partition> partitions() const override { return {}; }
};

double add_files(const fs::path& folder, const Library& base, const std::vector<fs::path>& files) {
  fs::remove_all(folder);
  mixxx::write_mixxx(base, folder, {}, kNothing);
  static const NoProcesses none;
  mixxx::World world;
  world.facts = &none;
  mixxx::MixxxEditor editor(folder, PathMap(), world);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& f : files) editor.add_track(f);
  const double per_add = bench::seconds_since(start) / static_cast<double>(files.size());
  editor.save(false);
  return per_add;
}

// The answer of a read, as text digested: every track's fields and cues, then every
// playlist with its members, in order.
std::string read_digest(const Library& lib) {
  bench::Digest d;
  for (const auto& [id, track] : lib.tracks) d.add(to_string(track));
  for (const auto& [parents, node] : lib.playlists.walk_all()) {
    d.add(node->name);
    for (const std::string& member : *node->track_ids) d.add(member);
  }
  for (const std::string& warning : lib.warnings) d.add(warning);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(d.value));
  return text;
}

// Every row of every table of a written database, in rowid order; a date and time of the
// write (the playlists' dates, the time of insertion the schema gives) reads "<now>".
std::string rows_digest(const fs::path& db_path) {
  base::sql::Database db = base::sql::Database::open(db_path.string(), base::sql::OpenMode::kReadOnly);
  bench::Digest d;
  for (const auto& table : db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    const std::string name = std::get<std::string>(table[0]);
    d.add(name);
    for (const auto& row : db.query("SELECT * FROM \"" + name + "\" ORDER BY rowid")) {
      for (const auto& value : row) {
        const auto* text = std::get_if<std::string>(&value);
        const bool now = text && text->size() == 19 && (*text)[4] == '-' && ((*text)[10] == ' ' || (*text)[10] == 'T');
        d.add(now ? std::string("<now>") : base::sql::describe(value));
      }
    }
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(d.value));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::WorkArgs args = bench::parse_work_args(argc, argv, 3);
  const fs::path work = args.folder;
  fs::create_directories(work);
  register_mixxx_formats();
  bench::TargetLines targets("mixxx");

  // Reading, alternating with its floor so that a busy machine weighs on both alike.
  const Library big = synthetic(kTracks, "/absent");
  mixxx::write_mixxx(big, work / "read", {}, kNothing);
  const fs::path read_db = work / "read/mixxxdb.sqlite";
  std::vector<double> floors, reads;
  std::string read_answer;
  for (int r = 0; r < args.runs; ++r) {
    floors.push_back(timed(1, [&](int) { copy_and_walk(read_db); }));
    auto start = std::chrono::steady_clock::now();
    const Library back = mixxx::read_mixxx(read_db, {}, kNothing);
    reads.push_back(bench::seconds_since(start));
    if (r == 0) read_answer = read_digest(back);
  }
  targets.ratio("read " + std::to_string(kTracks) + " tracks x " + std::to_string(kCues) + " cues, " +
                    std::to_string(kPlaylists) + " playlists",
                bench::median(reads), "copy+walk", bench::median(floors), 2);

  // The decoder offsets' share: every location resolves to one of a few real MP3s.
  std::vector<fs::path> mp3s;
  for (int i = 0; i < 4; ++i) {
    const fs::path f = work / ("tone" + std::to_string(i) + ".mp3");
    bench::run_or_exit({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=" + std::to_string(300 + 100 * i) + ":duration=2", "-c:a", "libmp3lame",
                        "-b:a", "128k", f.string()});
    mp3s.push_back(f);
  }
  std::size_t turn = 0;
  const Resolver linked = [&](const std::string&) -> std::optional<fs::path> { return mp3s[turn++ % mp3s.size()]; };
  const double with_files = timed(args.runs, [&](int) { mixxx::read_mixxx(read_db, {}, linked); });
  const double reading = bench::median(reads);
  char share[160];
  std::snprintf(share, sizeof share, "read with every location on an MP3 %.3f s; decoder offsets take %.0f%% of it",
                with_files, 100.0 * (with_files - reading) / with_files);
  targets.note(share);

  // Writing through the entry point, each round a bare insert, a write into an empty
  // folder and one over its own 20,000-track library (made beforehand and not timed).
  WriteArgs quiet;
  static const NoProcesses none;
  quiet.facts = &none;
  std::vector<double> bares, empties, overs;
  std::string merged_rows;
  for (int r = 0; r < args.runs; ++r) {
    bares.push_back(timed(1, [&](int) { bare_insert(big, work / "bare.sqlite"); }));
    const fs::path empty = work / ("empty" + std::to_string(r));
    empties.push_back(timed(1, [&](int) { write(big, Mixxx(empty), {}, std::nullopt, quiet); }));
    fs::remove_all(empty);
    const fs::path target = work / ("full" + std::to_string(r));
    mixxx::write_mixxx(big, target, {}, kNothing);
    overs.push_back(timed(1, [&](int) { write(big, Mixxx(target), {}, std::nullopt, quiet); }));
    if (r == 0) merged_rows = rows_digest(target / "mixxxdb.sqlite");
    fs::remove_all(target);
  }
  const double bare = bench::median(bares), into_empty = bench::median(empties), into_existing = bench::median(overs);
  const std::string tracks = std::to_string(kTracks);
  targets.ratio("write " + tracks + " tracks into an empty folder", into_empty, "bare insert", bare, 2);
  targets.ratio("write " + tracks + " tracks over a " + tracks + "-track library", into_existing, "bare insert", bare,
                2);
  targets.ratio("write " + tracks + " tracks over a " + tracks + "-track library", into_existing,
                "the write into an empty folder", into_empty, 1.5);
  targets.note("answers: read " + read_answer + ", rows after the write over a library " + merged_rows);

  // Adding files with the editor.
  std::vector<fs::path> files;
  fs::create_directories(work / "adds");
  for (int i = 0; i < 200; ++i) {
    const fs::path f = work / "adds" / ("add " + std::to_string(i) + ".mp3");
    fs::copy_file(mp3s[static_cast<std::size_t>(i) % mp3s.size()], f, fs::copy_options::overwrite_existing);
    files.push_back(f);
  }
  std::vector<double> large, small;
  const Library small_lib = synthetic(200, "/absent");
  for (int r = 0; r < args.runs; ++r) {
    large.push_back(add_files(work / "edit-large", big, files));
    small.push_back(add_files(work / "edit-small", small_lib, files));
  }
  targets.ratio("editor add_track per file into " + tracks + " tracks", bench::median(large),
                "into 200 tracks", bench::median(small), 1.5, bench::TargetLines::Unit::kMilliseconds);
  return targets.status();
}
