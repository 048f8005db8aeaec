// Writes a toolkit Library into a Mixxx database "mixxxdb.sqlite" in an output folder:
// a new database from the built-in schema, or a copy of an existing one (`base_database`),
// into which go the tracks (a new row, or the row with the same location overwritten),
// their cues and beat grids, then the playlists and crates, flat under " / "-joined names.
// Everything after the schema is one transaction, committed at the end.
// Called by the toolkit's write entry point through the table of formats; that entry
// point writes into a fresh folder and moves the result over an existing library.
// Thread-safety: runs on the caller's thread; no state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/sqlite.hpp"
#include "zadidevi/formats.hpp"
#include "zadidevi/model.hpp"
#include "zadidevi/paths.hpp"

namespace zadidevi::mixxx {

// Tracks between two progress messages.
inline constexpr int kWriteProgressEvery = 200;
// The first hot-cue slot handed out automatically.
inline constexpr int kFirstFreeSlot = 8;
// A memory cue closer than this to a slotted cue is its duplicate.
inline constexpr double kDuplicateCueMs = 5.0;
// How far a beat map runs past the last marker of a track without a duration.
inline constexpr double kBeatMapTailMs = 600000.0;

// One row of `cues` as the writer stores it, before conversion to samples.
struct CueOut {
  int kind = 0;           // HOT_CUE, MAIN_CUE, LOOP, INTRO or OUTRO
  int hotcue = -1;        // 0..MAX_HOT_CUES-1 for hot cues and loops, else -1
  double position_ms = 0.0;
  double length_ms = 0.0;
  int colour = 0;         // 0xRRGGBB for hot cues and loops, else 0
  std::string label;
  bool operator==(const CueOut&) const = default;
};

// The cue rows of `track` in storing order: hot cues keep their slots (0-35), the first
// MAIN cue becomes the main cue, intro and outro keep their extent, memory cues and loops
// without a free slot of their own take the next free one from 8 up (memory cues only
// with `memory_cues_to_hot_cues`), duplicates within 5 ms of a slotted cue are dropped.
std::vector<CueOut> mixxx_cues(const Track& track, const MixxxWriteOptions& options);

// Writes "mixxxdb.sqlite" into `out_dir` (made when missing; an old file there is
// replaced). Returns the file written, the counts added and updated, and warnings.
// Each folder of the tracks whose every file Mixxx scans is in the database gets Mixxx's
// hash of its listing (folders.hpp), so that Mixxx's first scan keeps its tracks.
// A cue before the file's first decoded sample (at 0:00 of an MP3) is stored at a negative
// position, as Mixxx stores it.
// Throws InvalidValue when `base_database` is the file it would replace (before anything
// is deleted), NotFound when the base database is missing, base::sql::Error for any
// database failure (nothing of the transaction is then committed).
MixxxWriteResult write_mixxx(const Library& library, const std::filesystem::path& out_dir,
                             const MixxxWriteOptions& options, const Resolver& resolve,
                             const Progress& progress = quiet);

// The rows of one table by the owner they name (a track's cues, a playlist's entries), as
// runs of rows that follow one another in rowid order, read once and kept current by the
// writer as it adds rows. Mixxx's schema has no index on these owner columns, so deleting
// an owner's rows by that column reads the whole table each time (minutes over a large
// library); deleting the same rows by rowid range, lowest first as that scan does, leaves
// the same rows and the same pages.
class OwnedRows {
 public:
  // Reads `owner` of every row of `table` on `db`; names are the writer's own constants.
  OwnedRows(base::sql::Database& db, std::string_view table, std::string_view owner);
  // Notes the row just inserted for `owner` (above every row of the table).
  void added(std::int64_t owner, std::int64_t rowid);
  // Deletes every row of `owner`. Throws base::sql::Error when a delete fails.
  void remove(std::int64_t owner);

 private:
  struct Run {
    std::int64_t first;
    std::int64_t last;
  };
  base::sql::Statement remove_run_;
  std::unordered_map<std::int64_t, std::vector<Run>> runs_;
  std::optional<std::int64_t> last_owner_;  // the owner of the highest row, when known
};

// The name to use for `name`: itself, else "name (2)", "name (3)"... the first whose
// lower-cased form `taken` lacks; that form is added to `taken`.
std::string unique_name(const std::string& name, std::set<std::string>& taken);

// Writes the playlist tree of `library` into Playlists / PlaylistTracks and crates /
// crate_tracks on `db` (inside the caller's transaction), members mapped through
// `ids` (toolkit id -> library.id; others dropped). `now` is the local time
// "YYYY-MM-DDTHH:MM:SS" stamped on every row.
void mixxx_playlists(base::sql::Database& db, const std::unordered_map<std::string, std::int64_t>& ids,
                     const Library& library, const MixxxWriteOptions& options, const std::string& now);

// The local time of now as "YYYY-MM-DDTHH:MM:SS".
std::string local_now_text();

}  // namespace zadidevi::mixxx
