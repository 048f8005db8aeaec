#include "zadidevi/mixxx/read.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

#include "zadidevi/grid.hpp"
#include "zadidevi/keys.hpp"
#include "zadidevi/mixxx/beats.hpp"
#include "zadidevi/mixxx/database.hpp"
#include "zadidevi/offsets.hpp"

namespace zadidevi::mixxx {

namespace fs = std::filesystem;
namespace sql = base::sql;

namespace {

constexpr std::string_view kTrackQuery =
    "SELECT l.id, tl.location, l.title, l.artist, l.album, l.album_artist, l.genre, l.composer, "
    "l.grouping, l.comment, l.year, l.tracknumber, l.duration, l.samplerate, l.bitrate, tl.filesize, "
    "l.bpm, l.bpm_lock, l.key_id, l.key, l.rating, l.color, l.timesplayed, l.datetime_added, "
    "l.beats, l.beats_version "
    "FROM library l JOIN track_locations tl ON tl.id = l.location WHERE l.mixxx_deleted = 0";
// The cues are handed out by position, those of one position in rowid order, as "ORDER
// BY position" over the table gives them (SQLite's sort keeps the order rows come in).
// The rows are read in rowid order and each track's few are sorted here: sorting the
// whole table in SQL took longer than reading it.
constexpr std::string_view kCueQuery =
    "SELECT track_id, type, hotcue, position, length, color, label FROM cues ORDER BY rowid";
constexpr int kCuePositionColumn = 3;

// Columns of kTrackQuery.
enum Column {
  kId, kLocation, kTitle, kArtist, kAlbum, kAlbumArtist, kGenre, kComposer, kGrouping, kComment, kYear,
  kTrackNumber, kDuration, kSampleRate, kBitrate, kFileSize, kBpm, kBpmLock, kKeyId, kKey, kRating, kColor,
  kTimesPlayed, kDateAdded, kBeats, kBeatsVersion, kColumnCount
};

// NULL, the empty text and the number 0 count as empty.
bool empty_value(const base::sql::Value& v) {
  if (std::holds_alternative<base::sql::Null>(v)) return true;
  if (const auto* s = std::get_if<std::string>(&v)) return s->empty();
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i == 0;
  if (const auto* d = std::get_if<double>(&v)) return *d == 0.0;
  return std::get<base::sql::Blob>(v).empty();
}

std::string text_or_empty(const base::sql::Value& v) { return empty_value(v) ? std::string() : text_of(v); }

// text_or_empty, the stored text moved out of `v` rather than copied.
std::string take_text(base::sql::Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  return text_or_empty(v);
}

int int_or_zero(const base::sql::Value& v) {
  const auto n = integer_of(v);
  if (!n || *n > std::numeric_limits<int>::max() || *n < std::numeric_limits<int>::min()) return 0;
  return static_cast<int>(*n);
}

std::optional<int> track_number(const base::sql::Value& v) {
  const std::string text = text_of(v);
  if (text.empty() || text.size() > 9) return std::nullopt;  // 9 digits stay within an int
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoi(text);
}

// The beats of one row as toolkit markers at `rate`, shifted by `offset_ms`.
std::vector<TempoMarker> grid_of(const base::sql::Value& beats, const base::sql::Value& version, int rate, double offset_ms) {
  if (empty_value(beats) || empty_value(version)) return {};
  const auto* blob = std::get_if<base::sql::Blob>(&beats);
  const std::string text_blob = blob ? std::string() : text_of(beats);
  const ByteView bytes = blob ? ByteView(*blob)
                              : ByteView(reinterpret_cast<const std::uint8_t*>(text_blob.data()), text_blob.size());
  DecodedBeats decoded;
  try {
    decoded = decode_beats(bytes, text_of(version));
  } catch (const BeatsError&) {
    return {};
  }
  const double r = rate;
  if (const auto* g = std::get_if<GridBeats>(&decoded))
    return {TempoMarker(static_cast<double>(g->first_frame) * 1000.0 / r + offset_ms, g->bpm, 1)};
  if (const auto* list = std::get_if<BeatList>(&decoded)) {
    std::vector<double> times;
    times.reserve(list->size());
    for (std::int64_t f : *list) times.push_back(static_cast<double>(f) * 1000.0 / r + offset_ms);
    try {
      return grid::sections_from_beats(times);
    } catch (const grid::TempoError&) {
      return {};  // beats stacked on one frame make no tempo
    }
  }
  return {};
}

// A stored cue position as SQLite orders values: NULL first, then numbers by value (an
// integer and a real compared exactly), then texts, then blobs, those two byte by byte.
struct SortPosition {
  enum Rank { kNull, kNumber, kText, kBlob } rank = kNull;
  bool is_real = false;
  std::int64_t integer = 0;
  double real = 0.0;
  std::string bytes;
};

SortPosition sort_position(const base::sql::Statement& row, int column) {
  using Kind = base::sql::Statement::Kind;
  SortPosition p;
  switch (row.column_kind(column)) {
    case Kind::kNull: break;
    case Kind::kInteger: p.rank = SortPosition::kNumber, p.integer = row.column_int(column); break;
    case Kind::kReal: p.rank = SortPosition::kNumber, p.is_real = true, p.real = row.column_double(column); break;
    case Kind::kText: p.rank = SortPosition::kText, p.bytes = std::string(row.column_bytes(column)); break;
    case Kind::kBlob: p.rank = SortPosition::kBlob, p.bytes = std::string(row.column_bytes(column)); break;
  }
  return p;
}

// -1, 0 or 1 as `i` lies below, at or above `r`, exactly.
int compare_integer_real(std::int64_t i, double r) {
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  const auto whole = static_cast<std::int64_t>(r);
  if (i != whole) return i < whole ? -1 : 1;
  const double fraction = r - static_cast<double>(whole);  // exact: |r| < 2^63
  return fraction > 0 ? -1 : fraction < 0 ? 1 : 0;
}

bool before(const SortPosition& a, const SortPosition& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  if (a.rank == SortPosition::kNull) return false;
  if (a.rank != SortPosition::kNumber) return a.bytes < b.bytes;  // bytes, then length
  if (!a.is_real && !b.is_real) return a.integer < b.integer;
  if (a.is_real && b.is_real) return a.real < b.real;
  return a.is_real ? compare_integer_real(b.integer, a.real) > 0 : compare_integer_real(a.integer, b.real) < 0;
}

// One track's cue, with the stored position it is sorted by.
struct PendingCue {
  std::size_t track;
  SortPosition position;
  Cue cue;
};

// Each pending cue moved onto its track, a track's cues in position order, those of one
// position in the order given.
void place_cues(std::vector<PendingCue>& pending, std::vector<Track>& tracks) {
  std::vector<std::size_t> starts(tracks.size() + 1, 0);
  for (const PendingCue& p : pending) ++starts[p.track + 1];
  for (std::size_t k = 0; k < tracks.size(); ++k) starts[k + 1] += starts[k];
  std::vector<std::size_t> order(pending.size());
  std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
  for (std::size_t i = 0; i < pending.size(); ++i) order[next[pending[i].track]++] = i;
  const auto by_position = [&](std::size_t a, std::size_t b) { return before(pending[a].position, pending[b].position); };
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(starts[k]);
    const auto last = order.begin() + static_cast<std::ptrdiff_t>(starts[k + 1]);
    std::stable_sort(first, last, by_position);
    tracks[k].cues.reserve(static_cast<std::size_t>(last - first));
    for (auto i = first; i != last; ++i) tracks[k].cues.push_back(std::move(pending[*i].cue));
  }
}

// The track of one row of kTrackQuery, without its cues and grid; its sample rate is the
// row's, or DEFAULT_RATE. Texts are moved out of the row.
Track track_of(std::int64_t library_id, std::vector<base::sql::Value>& row) {
  Track t(track_id(library_id), std::holds_alternative<std::string>(row[kLocation])
                                    ? std::move(std::get<std::string>(row[kLocation]))
                                    : text_of(row[kLocation]));
  t.title = take_text(row[kTitle]);
  t.artist = take_text(row[kArtist]);
  t.album = take_text(row[kAlbum]);
  t.album_artist = take_text(row[kAlbumArtist]);
  t.genre = take_text(row[kGenre]);
  t.composer = take_text(row[kComposer]);
  t.grouping = take_text(row[kGrouping]);
  t.comment = take_text(row[kComment]);
  t.year = take_text(row[kYear]);
  t.track_number = track_number(row[kTrackNumber]);
  t.duration_s = real_of(row[kDuration]).value_or(0.0);
  const int stored_rate = int_or_zero(row[kSampleRate]);
  t.sample_rate = stored_rate > 0 ? stored_rate : DEFAULT_RATE;
  t.bitrate = int_or_zero(row[kBitrate]);
  t.file_size = integer_of(row[kFileSize]).value_or(0);
  t.bpm = real_of(row[kBpm]).value_or(0.0);
  t.bpm_locked = !empty_value(row[kBpmLock]);
  t.key = keys::key_from_mixxx_id(integer_of(row[kKeyId]));
  if (!t.key) t.key = keys::parse_key(std::string_view(text_of(row[kKey])));
  t.rating = int_or_zero(row[kRating]);
  if (auto colour = integer_of(row[kColor])) t.colour = static_cast<int>(*colour & 0xFFFFFF);
  t.play_count = int_or_zero(row[kTimesPlayed]);
  t.date_added = stored_date(row[kDateAdded]);
  return t;
}

// The entries of every playlist, as track ids in the order that "SELECT track_id FROM
// PlaylistTracks WHERE playlist_id = ? ORDER BY position" gives for it: by position,
// entries of one position in rowid order (SQLite's sort keeps the order rows come in).
// One sorted pass: Mixxx has no index on playlist_id, and a query per playlist read the
// whole table each time. An id stored as anything but an integer never named a playlist.
using PlaylistEntries = std::unordered_map<std::int64_t, std::vector<std::int64_t>>;

PlaylistEntries playlist_entries(base::sql::Database& db) {
  PlaylistEntries entries;
  base::sql::Statement rows =
      db.prepare("SELECT playlist_id, track_id FROM PlaylistTracks ORDER BY playlist_id, position, rowid");
  while (rows.step())
    if (rows.column_kind(0) == base::sql::Statement::Kind::kInteger)
      entries[rows.column_int(0)].push_back(rows.column_int(1));
  return entries;
}

// The ids of `members` that name a track of `library`, in order.
std::vector<std::string> listed_ids(const std::vector<std::int64_t>& members, const Library& library) {
  std::vector<std::string> ids;
  for (const std::int64_t member : members) {
    std::string id = track_id(member);
    if (library.tracks.find(id)) ids.push_back(std::move(id));
  }
  return ids;
}

// Ids of `rows` (first column) that name a track of `library`, in order.
std::vector<std::string> listed_ids(base::sql::Statement& members, const Library& library) {
  std::vector<std::string> ids;
  while (members.step()) {
    std::string id = track_id(members.column_int(0));
    if (library.tracks.find(id)) ids.push_back(std::move(id));
  }
  members.reset(true);
  return ids;
}

// Drops the cues of `t` that start after the end of its decoded audio (Mixxx's own
// misreading of some MP4 tags stores cues billions of milliseconds in); a track of
// unknown duration keeps them all. Compared on Mixxx's own time line (before the decoder
// offset), so a cue Mixxx put on the last sample stays. Gives how many were dropped.
std::size_t drop_cues_past_end(Track& t, double offset_ms) {
  if (t.duration_s <= 0) return 0;
  const double end_ms = t.duration_s * 1000.0;
  return std::erase_if(t.cues, [&](const Cue& cue) { return cue.position_ms - offset_ms > end_ms; });
}

}  // namespace

Library read_mixxx(const fs::path& path, const MixxxReadOptions& options, const Resolver& resolve,
                   const Progress& progress) {
  const fs::path db_path = find_database(path);
  base::sql::Database db = snapshot(db_path);
  Library library("Mixxx library at " + db_path.string());

  // The tracks are built from their rows, then take their cues from one pass over the cue
  // rows, and only then join the library.
  std::vector<Track> tracks;
  std::vector<std::pair<int, FileTiming>> times;  // each track's rate and file timing
  std::unordered_map<std::int64_t, std::size_t> index_of;  // library id -> position in `tracks`
  std::int64_t unmeasured = 0;
  {
    base::sql::Statement rows = db.prepare(kTrackQuery);
    std::vector<std::vector<base::sql::Value>> all;
    while (rows.step()) all.push_back(rows.row());
    const std::string total = std::to_string(all.size());
    tracks.reserve(all.size());
    times.reserve(all.size());
    std::size_t n = 0;
    for (auto& row : all) {
      ++n;
      if (n % kReadProgressEvery == 0) progress("Reading Mixxx tracks " + std::to_string(n) + "/" + total);
      const std::int64_t library_id = integer_of(row[kId]).value_or(0);
      Track t = track_of(library_id, row);
      const int rate = t.sample_rate;
      FileTiming timing = file_timing(resolve(t.location), t.extension(), options.mp3_decoder);
      if (timing.warning && !timing.warning->empty()) ++unmeasured;
      t.grid = grid_of(row[kBeats], row[kBeatsVersion], rate, timing.offset_ms);
      index_of.emplace(library_id, tracks.size());
      tracks.push_back(std::move(t));
      times.emplace_back(rate, std::move(timing));
    }
  }
  {
    std::vector<PendingCue> pending;
    base::sql::Statement cues = db.prepare(kCueQuery);
    while (cues.step()) {
      const auto owner = integer_of(cues.column(0));
      if (!owner) continue;
      const auto found = index_of.find(*owner);
      if (found == index_of.end()) continue;
      const CueRow row{cues.column(1), cues.column(2), cues.column(3), cues.column(4), cues.column(5), cues.column(6)};
      const auto& [rate, timing] = times[found->second];
      if (auto cue = stored_cue(row, rate, timing.offset_ms, timing.start_ms + timing.offset_ms))
        pending.push_back({found->second, sort_position(cues, kCuePositionColumn), std::move(*cue)});
    }
    place_cues(pending, tracks);
  }
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    Track& t = tracks[i];
    if (const std::size_t dropped = drop_cues_past_end(t, times[i].second.offset_ms); dropped > 0)
      library.warnings.push_back(t.display_name() + ": " + std::to_string(dropped) +
                                 " cue(s) beyond the end of the track dropped (Mixxx misreads the tags of some "
                                 "files).");
    library.add_track(std::move(t));
  }
  if (unmeasured > 0)
    library.warnings.push_back(std::to_string(unmeasured) +
                               " MP3/AAC file(s) could not be inspected for decoder offsets; their cues may be "
                               "~26-50 ms off.");

  {
    const std::string filter = options.include_hidden_playlists ? "" : "WHERE p.hidden = 0";
    const auto playlists = db.query("SELECT p.id, p.name FROM Playlists p " + filter + " ORDER BY p.position, p.name");
    const PlaylistEntries entries = playlist_entries(db);
    const std::vector<std::int64_t> none;
    for (const auto& p : playlists) {
      // The id is the table's rowid: always an integer.
      const auto found = entries.find(std::get<std::int64_t>(p[0]));
      Playlist node;
      node.name = text_of(p[1]);
      node.track_ids = listed_ids(found == entries.end() ? none : found->second, library);
      library.playlists.children.push_back(std::move(node));
    }
  }
  {
    Playlist crates_folder = Playlist::folder("Crates");
    const auto crates = db.query("SELECT id, name FROM crates ORDER BY name COLLATE NOCASE");
    base::sql::Statement members = db.prepare(
        "SELECT ct.track_id FROM crate_tracks ct JOIN library l ON l.id = ct.track_id WHERE ct.crate_id = ? "
        "ORDER BY l.artist COLLATE NOCASE, l.title COLLATE NOCASE");
    for (const auto& c : crates) {
      members.bind(1, c[0]);
      Playlist node;
      node.name = text_of(c[1]);
      node.track_ids = listed_ids(members, library);
      node.is_crate = true;
      crates_folder.children.push_back(std::move(node));
    }
    if (!crates_folder.children.empty()) library.playlists.children.push_back(std::move(crates_folder));
  }
  return library;
}

}  // namespace zadidevi::mixxx
