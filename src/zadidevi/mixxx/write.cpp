#include "zadidevi/mixxx/write.hpp"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <optional>
#include <system_error>

#include "base/fsutil.hpp"
#include "base/rounding.hpp"
#include "zadidevi/audiofile.hpp"
#include "zadidevi/colours.hpp"
#include "zadidevi/errors.hpp"
#include "zadidevi/grid.hpp"
#include "zadidevi/keys.hpp"
#include "zadidevi/mixxx/beats.hpp"
#include "zadidevi/mixxx/database.hpp"
#include "zadidevi/mixxx/folders.hpp"
#include "zadidevi/mixxx/schema.hpp"
#include "zadidevi/offsets.hpp"

namespace zadidevi::mixxx {

namespace fs = std::filesystem;
namespace sql = base::sql;

namespace {

// A set of hot-cue slots without a node per slot: 0 to MAX_HOT_CUES - 1 as bits, any other
// number (a negative slot a caller gave) in a short list.
class SlotSet {
 public:
  bool contains(int slot) const {
    if (in_range(slot)) return bits_.test(static_cast<std::size_t>(slot));
    return std::find(others_.begin(), others_.end(), slot) != others_.end();
  }
  void insert(int slot) {
    if (in_range(slot))
      bits_.set(static_cast<std::size_t>(slot));
    else if (!contains(slot))
      others_.push_back(slot);
  }

 private:
  static bool in_range(int slot) { return slot >= 0 && slot < MAX_HOT_CUES; }
  std::bitset<MAX_HOT_CUES> bits_;
  std::vector<int> others_;
};

}  // namespace

std::vector<CueOut> mixxx_cues(const Track& track, const MixxxWriteOptions& options) {
  SlotSet used;
  for (const Cue& c : track.cues)
    if (c.slot && *c.slot < MAX_HOT_CUES) used.insert(*c.slot);
  int next_free = kFirstFreeSlot;
  auto take_free = [&]() -> std::optional<int> {
    while (next_free < MAX_HOT_CUES && used.contains(next_free)) ++next_free;
    if (next_free >= MAX_HOT_CUES) return std::nullopt;
    return next_free++;
  };

  std::vector<const Cue*> order;
  for (const Cue& c : track.cues) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(), [](const Cue* a, const Cue* b) {
    const auto key = [](const Cue* c) { return std::tuple(c->slot ? 0 : 1, c->slot.value_or(0), c->position_ms); };
    return key(a) < key(b);
  });

  SlotSet placed;
  bool main_written = false;
  std::vector<CueOut> out;
  out.reserve(order.size());
  for (const Cue* cue : order) {
    const double length = cue->end_ms ? *cue->end_ms - cue->position_ms : 0.0;
    std::optional<int> slot;
    if (cue->slot && *cue->slot < MAX_HOT_CUES && !placed.contains(*cue->slot)) slot = *cue->slot;
    if (cue->role == CueRole::MAIN && !main_written) {
      out.push_back({MAIN_CUE, -1, cue->position_ms, 0.0, 0, cue->name});
      main_written = true;
      continue;
    }
    if (cue->role == CueRole::INTRO || cue->role == CueRole::OUTRO) {
      out.push_back({cue->role == CueRole::INTRO ? INTRO : OUTRO, -1, cue->position_ms, std::max(0.0, length), 0,
                     cue->name});
      continue;
    }
    if (!slot) {
      if (!cue->is_loop()) {
        const bool duplicate = std::any_of(track.cues.begin(), track.cues.end(), [&](const Cue& other) {
          return other.slot && !other.is_loop() && std::fabs(other.position_ms - cue->position_ms) < kDuplicateCueMs;
        });
        if (duplicate) continue;
      }
      if (options.memory_cues_to_hot_cues || cue->is_loop()) slot = take_free();
      if (!slot) continue;
    }
    placed.insert(*slot);
    const int colour = cue->colour ? *cue->colour : colours::MIXXX_CUE_COLOURS[static_cast<std::size_t>(*slot % 8)];
    if (cue->is_loop() && length > 0)
      out.push_back({LOOP, *slot, cue->position_ms, length, colour, cue->name});
    else
      out.push_back({HOT_CUE, *slot, cue->position_ms, 0.0, colour, cue->name});
  }
  return out;
}

OwnedRows::OwnedRows(base::sql::Database& db, std::string_view table, std::string_view owner)
    : remove_run_(db.prepare("DELETE FROM " + std::string(table) + " WHERE rowid BETWEEN ? AND ?")) {
  base::sql::Statement rows =
      db.prepare("SELECT rowid, " + std::string(owner) + " FROM " + std::string(table) + " ORDER BY rowid");
  // Mixxx's owner columns are integer columns: an owner id is stored as an integer, and a
  // value of another kind never equalled one (such a row still ends the run before it).
  while (rows.step()) {
    const std::int64_t rowid = rows.column_int(0);
    if (rows.column_kind(1) == base::sql::Statement::Kind::kInteger)
      added(rows.column_int(1), rowid);
    else
      last_owner_.reset();
  }
}

void OwnedRows::added(std::int64_t owner, std::int64_t rowid) {
  // Rows come in rowid order and new rows take rowids above all others: a row follows the
  // last one directly when both are the same owner's.
  std::vector<Run>& runs = runs_[owner];
  if (last_owner_ == owner && !runs.empty())
    runs.back().last = rowid;
  else
    runs.push_back({rowid, rowid});
  last_owner_ = owner;
}

void OwnedRows::remove(std::int64_t owner) {
  const auto found = runs_.find(owner);
  if (found == runs_.end()) return;
  for (const Run& run : found->second) {
    remove_run_.bind(1, run.first).bind(2, run.last);
    remove_run_.step();
    remove_run_.reset();
  }
  runs_.erase(found);  // rows of `owner` added later start a run of their own
}

namespace {

// The columns of `library` the writer sets, in statement order (datetime_added and
// location are added per row).
constexpr const char* kColumns[] = {
    "artist", "title", "album", "album_artist", "year", "genre", "tracknumber", "comment", "composer", "grouping",
    "duration", "bitrate", "samplerate", "channels", "bpm", "bpm_lock", "filetype", "timesplayed", "played",
    "rating", "key", "key_id", "color", "beats", "beats_version", "beats_sub_version", "mixxx_deleted",
    "header_parsed"};

std::string insert_sql(bool with_date) {
  std::string names, marks;
  auto add = [&](const char* name) {
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += name;
    marks += "?";
  };
  for (const char* c : kColumns) add(c);
  if (with_date) add("datetime_added");
  add("location");
  return "INSERT INTO library (" + names + ") VALUES (" + marks + ")";
}

std::string update_sql(bool with_date) {
  std::string sets;
  for (const char* c : kColumns) sets += (sets.empty() ? "" : ", ") + std::string(c) + " = ?";
  if (with_date) sets += ", datetime_added = ?";
  return "UPDATE library SET " + sets + " WHERE id = ?";
}

std::string date_text(const Date& date) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT00:00:00.000Z", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buf;
}

std::string directory_of(const std::string& location, const std::string& filename) {
  const std::size_t cut = filename.size() + 1;
  if (cut >= location.size()) return "/";
  return location.substr(0, location.size() - cut);
}

std::optional<audiofile::AudioInfo> probe_quietly(const std::optional<fs::path>& local) {
  if (!local) return std::nullopt;
  try {
    return audiofile::probe(*local);
  } catch (const std::exception&) {
    return std::nullopt;  // a size query that failed: the track's own facts stand in
  }
}

// Every stored location with the lowest library id that uses it, kept current as rows are
// added, so that a base without an index on locations is still read once.
std::unordered_map<std::string, std::int64_t> stored_locations(base::sql::Database& db) {
  std::unordered_map<std::string, std::int64_t> map;
  base::sql::Statement rows = db.prepare(
      "SELECT tl.location, l.id FROM library l JOIN track_locations tl ON tl.id = l.location ORDER BY l.id");
  while (rows.step())
    if (!rows.is_null(0)) map.emplace(rows.column_text(0), rows.column_int(1));
  return map;
}

// The base database copied into `target` page by page from a read-only connection, so
// the copy includes what a WAL file beside the base holds.
base::sql::Database copy_base(const fs::path& base, const fs::path& target) {
  base::sql::Database source = base::sql::Database::open(base::sql::Database::file_uri(base, "mode=ro"), base::sql::OpenMode::kReadOnly);
  base::sql::Database copy = base::sql::Database::open(target.string(), base::sql::OpenMode::kReadWriteCreate);
  base::sql::backup(source, copy);
  return copy;
}

struct Beats {
  base::sql::Value blob = base::sql::Null{};
  base::sql::Value version = base::sql::Null{};
};

Beats beats_column(const std::vector<TempoMarker>& prepared, double duration_s, int rate) {
  Beats out;
  if (prepared.empty()) return out;
  if (prepared.size() == 1) {
    const double downbeat = grid::first_downbeat_ms(prepared[0]);
    const std::int64_t frame = base::round_half_even(downbeat * rate / 1000.0);
    const Bytes b = encode_beatgrid(prepared[0].bpm, frame);
    out.blob = base::sql::Blob(b.begin(), b.end());
    out.version = std::string(kBeatGridVersion);
    return out;
  }
  const double end = duration_s != 0 ? duration_s * 1000.0 : prepared.back().position_ms + kBeatMapTailMs;
  std::vector<std::int64_t> frames;
  for (const auto& beat : grid::beat_positions(prepared, end))
    frames.push_back(base::round_half_even(beat.position_ms * rate / 1000.0));
  const Bytes b = encode_beatmap(frames);
  out.blob = base::sql::Blob(b.begin(), b.end());
  out.version = std::string(kBeatMapVersion);
  return out;
}

// The database file to write in `out_dir` (made when missing), the old one there removed.
// Refuses, before anything is deleted, a base database that is that very file.
fs::path replace_output(const fs::path& out_dir, const MixxxWriteOptions& options) {
  fs::create_directories(out_dir);
  const fs::path db_path = out_dir / kDatabaseFile;
  if (options.base_database) {
    // Deleting the output first would destroy the base it is to be copied from.
    const fs::path candidate = base::fsutil::is_folder(*options.base_database)
                                   ? *options.base_database / kDatabaseFile
                                   : *options.base_database;
    std::error_code ec;
    if (fs::equivalent(candidate, db_path, ec))
      throw InvalidValue("the base database " + candidate.string() + " is the file being written");
  }
  std::error_code ec;
  fs::remove(db_path, ec);
  if (ec) throw fs::filesystem_error("cannot replace the Mixxx database", db_path, ec);
  return db_path;
}

// The statements of a write, prepared once for every track.
struct Statements {
  base::sql::Statement insert_location;
  base::sql::Statement insert_plain;
  base::sql::Statement insert_dated;
  base::sql::Statement update_plain;
  base::sql::Statement update_dated;
  base::sql::Statement insert_cue;
  OwnedRows cues;

  explicit Statements(base::sql::Database& db)
      : insert_location(db.prepare("INSERT INTO track_locations (location, filename, directory, filesize,\n"
                                   "fs_deleted, needs_verification) VALUES (?, ?, ?, ?, 0, 0)")),
        insert_plain(db.prepare(insert_sql(false))),
        insert_dated(db.prepare(insert_sql(true))),
        update_plain(db.prepare(update_sql(false))),
        update_dated(db.prepare(update_sql(true))),
        insert_cue(db.prepare("INSERT INTO cues (track_id, type, position, length, hotcue, label, color)\n"
                              "VALUES (?, ?, ?, ?, ?, ?, ?)")),
        cues(db, "cues", "track_id") {}
};

// Every statement stepped here has all its parameters bound anew before each step.
void step_and_reset(base::sql::Statement& statement) {
  statement.step();
  statement.reset();
}

// What the track's file says of it, the track's own facts where the file cannot be read.
struct TrackFacts {
  std::optional<audiofile::AudioInfo> info;
  int rate = 0;
  bool rate_unknown = false;  // neither the file nor the track gave one: DEFAULT_RATE stands in
  double duration = 0.0;
  FileTiming timing;  // the decoder's offset of the file and Mixxx's start of it
};

TrackFacts track_facts(const Track& track, const Resolver& resolve, const MixxxWriteOptions& options) {
  TrackFacts facts;
  const std::optional<fs::path> local = resolve(track.location);
  facts.info = probe_quietly(local);
  const auto& info = facts.info;
  facts.rate = info && info->sample_rate != 0 ? info->sample_rate : track.sample_rate;
  if (facts.rate == 0) {
    facts.rate = DEFAULT_RATE;
    facts.rate_unknown = true;
  }
  facts.duration = info && info->duration_s != 0 ? info->duration_s : track.duration_s;
  facts.timing = file_timing(local, track.extension(), options.mp3_decoder);
  return facts;
}

// The grid moved by the decoder's offset, and Mixxx's beats column of it. A tempo of 0 or
// less has no beats to store: the track goes in without its grid, and a warning says so.
struct Grid {
  std::vector<TempoMarker> prepared;
  Beats beats;
};

Grid grid_of(const Track& track, const TrackFacts& facts, MixxxWriteResult& result) {
  Grid out;
  try {
    out.prepared = grid::shift(grid::simplify(track.grid), -facts.timing.offset_ms);
    out.beats = beats_column(out.prepared, facts.duration, facts.rate);
  } catch (const grid::TempoError&) {
    out.prepared.clear();
    out.beats = Beats{};
    result.warnings.push_back(track.display_name() + ": beat grid left out (a tempo of 0 bpm or less)");
  }
  return out;
}

// The row's values in kColumns order, then its date added when the track has one.
std::vector<base::sql::Value> row_values(const Track& track, const TrackFacts& facts, const Grid& beat_grid,
                                   const MixxxWriteOptions& options) {
  const auto& info = facts.info;
  const double bpm = track.bpm != 0 ? track.bpm : (beat_grid.prepared.empty() ? 0.0 : beat_grid.prepared[0].bpm);
  const auto key_id = keys::mixxx_key_id(track.key);
  std::vector<base::sql::Value> values{
      track.artist,
      track.title,
      track.album,
      track.album_artist,
      track.year,
      track.genre,
      track.track_number && *track.track_number != 0 ? std::to_string(*track.track_number) : std::string(),
      track.comment,
      track.composer,
      track.grouping,
      facts.duration,
      std::int64_t{info && info->bitrate != 0 ? info->bitrate : track.bitrate},
      std::int64_t{facts.rate},
      std::int64_t{info && info->channels != 0 ? info->channels : 2},
      bpm,
      std::int64_t{track.bpm_locked ? 1 : 0},
      track.extension(),
      std::int64_t{track.play_count},
      std::int64_t{track.play_count > 0 ? 1 : 0},
      std::int64_t{track.rating},
      keys::format_key(track.key, options.key_notation),
      std::int64_t{key_id.value_or(0)},
      track.colour ? base::sql::Value(std::int64_t{*track.colour}) : base::sql::Value(base::sql::Null{}),
      beat_grid.beats.blob,
      beat_grid.beats.version,
      std::string(),
      std::int64_t{0},
      std::int64_t{1}};
  if (track.date_added) values.emplace_back(date_text(*track.date_added));
  return values;
}

// The track's row in the library: over `existing` (the row of its location), its cues
// cleared, or as a new location and row. Answers the row's id.
std::int64_t store_row(base::sql::Database& db, Statements& statements, const Track& track, const TrackFacts& facts,
                       std::vector<base::sql::Value> values, std::optional<std::int64_t> existing,
                       std::unordered_map<std::string, std::int64_t>& locations, MixxxWriteResult& result) {
  if (existing) {
    values.emplace_back(*existing);
    base::sql::Statement& update = track.date_added ? statements.update_dated : statements.update_plain;
    update.bind_all(values);
    step_and_reset(update);
    statements.cues.remove(*existing);
    ++result.updated;
    return *existing;
  }
  const std::int64_t file_size = facts.info ? facts.info->file_size : track.file_size;
  const std::string filename = path_name(track.location);
  statements.insert_location.bind(1, track.location)
      .bind(2, filename)
      .bind(3, directory_of(track.location, filename))
      .bind(4, file_size);
  step_and_reset(statements.insert_location);
  values.emplace_back(db.last_insert_rowid());
  base::sql::Statement& insert = track.date_added ? statements.insert_dated : statements.insert_plain;
  insert.bind_all(values);
  step_and_reset(insert);
  const std::int64_t mixxx_id = db.last_insert_rowid();
  locations.emplace(track.location, mixxx_id);
  ++result.added;
  return mixxx_id;
}

// The track's cue rows, positions in samples of the engine's channels from the first
// decoded sample. A cue in the decoder's lead-in (at 0:00 of an MP3, say) lies before that
// sample and is stored at a negative position, as Mixxx itself stores it: put at 0 it would
// sound the offset late. A cue at or before Mixxx's own start of the file is stored at
// that start, as Mixxx stores it (-2293.2 at 0:00 of an MP3 at 44.1 kHz).
void store_cues(base::sql::Database& db, Statements& statements, std::int64_t mixxx_id, const Track& track,
                const TrackFacts& facts, const MixxxWriteOptions& options) {
  const double per_ms = static_cast<double>(facts.rate) * ENGINE_CHANNELS / 1000.0;
  const FileTiming& timing = facts.timing;
  const double start = timing.start_position(facts.rate);
  for (const CueOut& cue : mixxx_cues(track, options)) {
    const double samples = (cue.position_ms - timing.offset_ms) * per_ms;
    // Within a sample of the start is the start (a position read back from Mixxx's own is
    // not exact in milliseconds); past it, whole stereo frames: an even value, never
    // Mixxx's "no position" (-1).
    const double position =
        samples < start + 1.0 ? start : 2.0 * static_cast<double>(base::round_half_even(samples / 2));
    const std::int64_t length = 2 * base::round_half_even(cue.length_ms * per_ms / 2);
    statements.insert_cue.bind(1, mixxx_id)
        .bind(2, std::int64_t{cue.kind})
        .bind(3, position)
        .bind(4, length)
        .bind(5, std::int64_t{cue.hotcue})
        .bind(6, cue.label)
        .bind(7, std::int64_t{cue.colour});
    step_and_reset(statements.insert_cue);
    statements.cues.added(mixxx_id, db.last_insert_rowid());
  }
}

}  // namespace

MixxxWriteResult write_mixxx(const Library& library, const fs::path& out_dir, const MixxxWriteOptions& options,
                             const Resolver& resolve, const Progress& progress) {
  MixxxWriteResult result;
  const fs::path db_path = replace_output(out_dir, options);
  base::sql::Database db = options.base_database ? copy_base(find_database(*options.base_database), db_path)
                                           : create_database(db_path);
  // The whole write is one transaction over every page of a large library: a cache that
  // holds them spares spilling pages to the file before the commit.
  db.exec("PRAGMA cache_size = -131072");
  // The file is new (the output was removed above, a base only copied in): a journal on disk
  // would save a second copy of every base page the write changes, for a rollback that a
  // journal in memory gives as well. No earlier state of this file is worth keeping past a
  // crash, and the mode is not stored in the file.
  db.exec("PRAGMA journal_mode = MEMORY");
  base::sql::Transaction transaction(db);
  std::unordered_map<std::string, std::int64_t> ids;
  ids.reserve(library.tracks.size());
  std::unordered_map<std::string, std::int64_t> locations = stored_locations(db);
  locations.reserve(locations.size() + library.tracks.size());
  std::int64_t unknown_rates = 0;
  const std::string total = std::to_string(library.tracks.size());
  Statements statements(db);

  std::size_t n = 0;
  for (const auto& [key, track] : library.tracks) {
    ++n;
    if (n % kWriteProgressEvery == 0) progress("Writing Mixxx tracks " + std::to_string(n) + "/" + total);
    const TrackFacts facts = track_facts(track, resolve, options);
    if (facts.rate_unknown) ++unknown_rates;
    const auto found = locations.find(track.location);
    if (found != locations.end() && !options.overwrite_existing) {
      ids[track.id] = found->second;
      continue;
    }
    const std::optional<std::int64_t> existing =
        found != locations.end() ? std::optional<std::int64_t>(found->second) : std::nullopt;
    const Grid beat_grid = grid_of(track, facts, result);
    const std::int64_t mixxx_id = store_row(db, statements, track, facts, row_values(track, facts, beat_grid, options),
                                            existing, locations, result);
    ids[track.id] = mixxx_id;
    store_cues(db, statements, mixxx_id, track, facts, options);
  }

  store_folder_hashes(db, library, resolve, locations);
  mixxx_playlists(db, ids, library, options, local_now_text());
  transaction.commit();
  result.files.push_back(db_path);
  if (unknown_rates > 0)
    result.warnings.push_back(std::to_string(unknown_rates) +
                              " track(s) had an unknown sample rate (file not found); assumed " +
                              std::to_string(DEFAULT_RATE) + " Hz, so their cues will be off if that is wrong.");
  return result;
}

}  // namespace zadidevi::mixxx
