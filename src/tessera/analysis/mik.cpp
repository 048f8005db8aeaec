/*
 * Builds one MikSong per bookmarked path by cloning the SQLite database and its side files into a
 * work folder and querying the clone. Segments, cues and confidence are first gathered into maps
 * keyed by ZSONG; the song query then picks its entries from them by Z_PK. Cells pass through
 * converters that differ in tolerance: the numeric ones throw on malformed values, the text and
 * byte ones accept every type. The work folder's mutex is held from before the copy until the
 * result is returned, so a copy belongs to one read at a time.
 */
#include "tessera/analysis/mik.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "base/paths.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "base/rounding.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"

namespace tessera::mik {

namespace fs = std::filesystem;

namespace {

// Rows are appended in this order, so the sort by start time is what lets intro_energy and
// outro_energy take the front and back segments.
constexpr const char* kSegmentsSql =
    "SELECT ZSONG, ZSTARTTIME, ZLENGTH, ZENERGY FROM ZENERGYSEGMENT ORDER BY ZSONG, ZSTARTTIME";
constexpr const char* kCuesSql = "SELECT ZSONG, ZTIME, ZENERGYLEVEL FROM ZCUEPOINT ORDER BY ZSONG, ZTIME";
constexpr const char* kConfidenceSql = "SELECT ZSONG, MAX(ZCONFIDENCE) FROM ZKEYSEGMENT GROUP BY ZSONG";
// read_songs picks these columns by position, 0 for Z_PK to 9 for ZBOOKMARKDATA, so a change of
// order here must be made there too.
constexpr const char* kSongsSql =
    "SELECT Z_PK, ZNAME, ZARTIST, ZKEY, ZSECONDKEY, ZENERGY, ZTEMPO, ZVOLUMELUFS, ZCLIPPEDPEAKCOUNT, "
    "ZBOOKMARKDATA FROM ZSONG";
// In WAL mode SQLite keeps recent commits in the -wal file until a checkpoint; a copy without it
// could miss them.
constexpr const char* kSideSuffixes[] = {"-wal", "-shm"};

// Each read replaces the copy in its work folder; two at once into one folder would read a
// file that the other is overwriting. Reads into different folders run side by side.
std::mutex& folder_mutex(const fs::path& folder) {
  // Held just for the lookup, so a long read in one folder does not delay a caller asking for
  // another.
  static std::mutex guard;
  // Entries are never erased, which keeps the returned references valid after the guard is
  // released.
  static std::map<fs::path, std::unique_ptr<std::mutex>> mutexes;
  std::lock_guard lock(guard);
  // Different spellings of one folder, such as "work" and "x/../work", must give the same key, or
  // two reads could share a copy.
  auto& m = mutexes[fs::absolute(folder).lexically_normal()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

double as_real(const base::sql::Value& v) {
  if (std::holds_alternative<base::sql::Null>(v)) return 0.0;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v)) {
    const std::string t = base::text::strip(*s);
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    // The whole stripped text must be a number: " 7.5 " gives 7.5, "7.5x" throws. Empty text needs
    // its own test, since strtod stops at the start, which is also its end.
    if (!t.empty() && end == t.c_str() + t.size()) return d;
  }
  throw std::invalid_argument("valeur non numérique dans la base Mixed In Key : " + base::sql::describe(v));
}

// Null becomes 0 by way of as_real and a real loses its fraction, 2.9 giving 2; text must parse as
// an integer and does not fall back to as_real.
std::int64_t as_integer(const base::sql::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (auto n = base::text::parse_int(*s)) return *n;
    throw std::invalid_argument("valeur non entière dans la base Mixed In Key : " + base::sql::describe(v));
  }
  const double d = as_real(v);
  // Written as a negation so that NaN fails too. The bounds lie just inside the 64-bit range,
  // outside which the cast would be undefined.
  if (!(d > -9.2e18 && d < 9.2e18))
    throw std::invalid_argument("valeur non entière dans la base Mixed In Key : " + base::sql::describe(v));
  return static_cast<std::int64_t>(d);  // toward zero
}

std::string as_text(const base::sql::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (std::holds_alternative<base::sql::Null>(v)) return {};
  if (const auto* b = std::get_if<base::sql::Blob>(&v)) return std::string(b->begin(), b->end());
  return base::sql::describe(v);
}

std::string as_bytes(const base::sql::Value& v) {
  if (const auto* b = std::get_if<base::sql::Blob>(&v)) return std::string(b->begin(), b->end());
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  // Other types yield no bytes, hence no path, and read_songs skips the song.
  return {};
}

void copy_with_times(const fs::path& from, const fs::path& to) {
  fs::remove(to);
  rekordbox::clone_file(from, to);
}

}  // namespace

fs::path MIK_DB() {
  return base::paths::home() / "Library" / "Application Support" / "Mixedinkey" / "Collection11.mikdb";
}

fs::path default_workdir() { return base::paths::home() / "Library" / "Caches" / "Tessera"; }

double MikSong::energy_at(double second) const {
  // Half-open ranges give a shared boundary to the later segment: with 0-30 and 30-60, second 30
  // belongs to the second one.
  for (const EnergySegment& s : segments)
    if (s.start <= second && second < s.start + s.length) return s.energy;
  return energy;
}

double MikSong::intro_energy() const { return segments.empty() ? energy : segments.front().energy; }

double MikSong::outro_energy() const { return segments.empty() ? energy : segments.back().energy; }

double MikSong::peak_energy() const {
  if (segments.empty()) return energy;
  // Seeded from a segment, not from the song's energy: segments of 4 and 6 in a song of energy 7
  // peak at 6.
  double peak = segments.front().energy;
  for (const EnergySegment& s : segments) peak = std::max(peak, s.energy);
  return peak;
}

bool available(const fs::path& db) {
  std::error_code ec;
  return fs::is_regular_file(db, ec);
}

bool available() { return available(MIK_DB()); }

std::string path_from_bookmark(std::string_view blob) {
  std::size_t best_begin = 0, best_length = 0;
  std::size_t i = 0;
  while (i < blob.size()) {
    std::size_t length = 0;
    for (std::string_view prefix : PATH_PREFIXES) {
      if (blob.substr(i, prefix.size()) != prefix) continue;
      std::size_t k = 0;
      const std::size_t from = i + prefix.size();
      while (k < PATH_MAX_BYTES && from + k < blob.size() && blob[from + k] != '\0') ++k;
      // A shorter run leaves length at 0, and the scan moves on by one byte.
      if (k >= PATH_MIN_BYTES) {
        length = prefix.size() + k;
        break;
      }
    }
    if (length == 0) {
      ++i;
      continue;
    }
    // Strictly greater, so the earlier of two equal runs stays.
    if (length > best_length) {
      best_begin = i;
      best_length = length;
    }
    // Skipping the whole run keeps a prefix nested in it from counting as a path of its own:
    // "/Volumes/X/Users/a.mp3" is one run.
    i += length;
  }
  if (best_length == 0) return {};
  return base::text::to_utf8(base::text::to_u32(blob.substr(best_begin, best_length)));
}

base::OrderedMap<MikSong> read_songs(const fs::path& db, const std::optional<fs::path>& workdir) {
  base::OrderedMap<MikSong> songs;
  if (!available(db)) return songs;
  const fs::path folder = workdir ? *workdir : default_workdir();
  std::lock_guard lock(folder_mutex(folder));
  fs::create_directories(folder);
  const fs::path copy = folder / COPY_NAME;
  copy_with_times(db, copy);
  for (const char* suffix : kSideSuffixes) {
    const fs::path live = fs::path(db.string() + suffix);
    const fs::path side = fs::path(copy.string() + suffix);
    std::error_code ec;
    if (fs::is_regular_file(live, ec))
      copy_with_times(live, side);
    else
      fs::remove(side);
  }

  // SQLite may have to write to recover a WAL; that touches the copy alone.
  base::sql::Database connection = base::sql::Database::open(copy.string(), base::sql::OpenMode::kReadWrite);
  std::map<std::int64_t, std::vector<EnergySegment>> segments;
  for (const auto& row : connection.query(kSegmentsSql))
    segments[as_integer(row[0])].push_back({as_real(row[1]), as_real(row[2]), as_real(row[3])});
  std::map<std::int64_t, std::vector<Cue>> cues;
  for (const auto& row : connection.query(kCuesSql))
    cues[as_integer(row[0])].push_back({base::round_half_even(as_real(row[1]), 2), as_integer(row[2])});
  std::map<std::int64_t, double> confidence;
  for (const auto& row : connection.query(kConfidenceSql)) confidence[as_integer(row[0])] = as_real(row[1]);

  for (const auto& row : connection.query(kSongsSql)) {
    std::string path = path_from_bookmark(as_bytes(row[9]));
    // Skipped before the other columns are converted, so a malformed number in a song without a
    // path does not abort the read.
    if (path.empty()) continue;
    const std::int64_t id = as_integer(row[0]);
    MikSong song;
    song.path = path;
    song.title = as_text(row[1]);
    song.artist = as_text(row[2]);
    song.key = base::text::strip(as_text(row[3]));
    song.second_key = base::text::strip(as_text(row[4]));
    song.energy = as_real(row[5]);
    song.tempo = as_real(row[6]);
    song.lufs = as_real(row[7]);
    song.clipped_peaks = as_integer(row[8]);
    if (auto it = confidence.find(id); it != confidence.end()) song.confidence = it->second;
    if (auto it = segments.find(id); it != segments.end()) song.segments = it->second;
    if (auto it = cues.find(id); it != cues.end()) song.cues = it->second;
    // The key is a separate string from song.path, so moving the song cannot empty it.
    songs.insert_or_assign(path, std::move(song));
  }
  return songs;
}

base::OrderedMap<MikSong> read_songs() { return read_songs(MIK_DB()); }

}  // namespace tessera::mik
