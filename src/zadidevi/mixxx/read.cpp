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
constexpr std::string_view kCueQuery =
    "SELECT track_id, type, hotcue, position, length, color, label FROM cues ORDER BY position";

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

  std::vector<std::vector<base::sql::Value>> rows;
  {
    base::sql::Statement tracks = db.prepare(kTrackQuery);
    while (tracks.step()) rows.push_back(tracks.row());
  }
  std::unordered_map<std::int64_t, std::vector<CueRow>> cue_rows;
  {
    base::sql::Statement cues = db.prepare(kCueQuery);
    while (cues.step()) {
      const auto owner = integer_of(cues.column(0));
      if (!owner) continue;
      cue_rows[*owner].push_back(
          CueRow{cues.column(1), cues.column(2), cues.column(3), cues.column(4), cues.column(5), cues.column(6)});
    }
  }

  std::int64_t unmeasured = 0;
  const std::string total = std::to_string(rows.size());
  std::size_t n = 0;
  for (const auto& row : rows) {
    ++n;
    if (n % kReadProgressEvery == 0) progress("Reading Mixxx tracks " + std::to_string(n) + "/" + total);
    const std::int64_t library_id = integer_of(row[kId]).value_or(0);
    Track t(track_id(library_id), text_of(row[kLocation]));
    t.title = text_or_empty(row[kTitle]);
    t.artist = text_or_empty(row[kArtist]);
    t.album = text_or_empty(row[kAlbum]);
    t.album_artist = text_or_empty(row[kAlbumArtist]);
    t.genre = text_or_empty(row[kGenre]);
    t.composer = text_or_empty(row[kComposer]);
    t.grouping = text_or_empty(row[kGrouping]);
    t.comment = text_or_empty(row[kComment]);
    t.year = text_or_empty(row[kYear]);
    t.track_number = track_number(row[kTrackNumber]);
    t.duration_s = real_of(row[kDuration]).value_or(0.0);
    const int stored_rate = int_or_zero(row[kSampleRate]);
    const int rate = stored_rate > 0 ? stored_rate : DEFAULT_RATE;
    t.sample_rate = rate;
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

    const offsets::Offset offset = offsets::mixxx_offset_ms(resolve(t.location), t.extension(), options.mp3_decoder);
    if (offset.warning && !offset.warning->empty()) ++unmeasured;
    if (auto it = cue_rows.find(library_id); it != cue_rows.end()) {
      t.cues = stored_cues(it->second, rate, offset.ms);
      if (const std::size_t dropped = drop_cues_past_end(t, offset.ms); dropped > 0)
        library.warnings.push_back(t.display_name() + ": " + std::to_string(dropped) +
                                   " cue(s) beyond the end of the track dropped (Mixxx misreads the tags of some "
                                   "files).");
    }
    t.grid = grid_of(row[kBeats], row[kBeatsVersion], rate, offset.ms);
    library.add_track(std::move(t));
  }
  if (unmeasured > 0)
    library.warnings.push_back(std::to_string(unmeasured) +
                               " MP3/AAC file(s) could not be inspected for decoder offsets; their cues may be "
                               "~26-50 ms off.");

  {
    const std::string filter = options.include_hidden_playlists ? "" : "WHERE p.hidden = 0";
    const auto playlists = db.query("SELECT p.id, p.name FROM Playlists p " + filter + " ORDER BY p.position, p.name");
    base::sql::Statement members = db.prepare("SELECT track_id FROM PlaylistTracks WHERE playlist_id = ? ORDER BY position");
    for (const auto& p : playlists) {
      members.bind(1, p[0]);
      Playlist node;
      node.name = text_of(p[1]);
      node.track_ids = listed_ids(members, library);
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
