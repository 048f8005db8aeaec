// The toolkit's reader of rekordbox's own library, master.db: finds the file from what the
// user gives, reads a private copy of it (never the live file, which rekordbox may be
// writing) into the toolkit's model with hot cues, memory cues and loops and the playlist
// tree, then takes each track's beat grid from its analysis file in the live "share"
// folder. Called by the toolkit's read entry point for a RekordboxDb source.
// Thread-safety: no state between calls; each read makes and removes its own copy.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fsutil.hpp"
#include "zadidevi/formats.hpp"
#include "zadidevi/model.hpp"
#include "zadidevi/rekordbox/masterdb.hpp"

namespace zadidevi::rekordbox::db {

// djmdCue.Kind of the eight hot-cue slots: Kind 1, 2, 3, 5, 6, 7, 8, 9 are slots 0 to 7;
// every other Kind is a memory cue.
inline constexpr std::array<int, 8> HOT_CUE_KINDS{1, 2, 3, 5, 6, 7, 8, 9};
// djmdContent.ColorID n (1 to 8) is entry n - 1.
inline constexpr std::array<int, 8> TRACK_COLOURS{0xFF007F, 0xFF0000, 0xFFA500, 0xFFFF00,
                                                  0x00FF00, 0x25FDE9, 0x0000FF, 0x660099};
using masterdb::FOLDER;
using masterdb::PLAYLIST;
using masterdb::SMART;
// Track::extra keys by which a track read here names where it came from, for the stick
// writer: the content row's ID and the library's DBID, as stored.
inline constexpr std::string_view MASTER_CONTENT_ID = "master_content_id";
inline constexpr std::string_view MASTER_DB_ID = "master_db_id";
// The side files copied beside master.db when they exist.
inline constexpr std::array<std::string_view, 2> COPIED{"master.db-wal", "masterPlaylists6.xml"};

// The master.db of `path`: the file itself, else <path>/master.db, else
// <path>/rekordbox/master.db. Throws NotFound "no Rekordbox master.db at <path>".
std::filesystem::path find_master_db(const std::filesystem::path& path);

// A private copy of master.db and its side files in a new temporary folder, open for
// reading; the copy is closed and the folder removed when the object goes, whichever way.
// The scratch folders of processes that died (base::fsutil::remove_stale_scratch) are
// removed first.
class PrivateCopy {
 public:
  // Throws what copying and masterdb::MasterDb's opening throw; nothing is left behind.
  explicit PrivateCopy(const std::filesystem::path& db_path);
  masterdb::MasterDb& db() { return *db_; }

 private:
  base::fsutil::ScratchDir folder_;
  std::optional<masterdb::MasterDb> db_;
};

// The hot-cue slot of a djmdCue.Kind, or nothing for a memory cue.
std::optional<int> hot_cue_slot(std::int64_t kind);

// The calendar date of a stored date: nothing for NULL, "", 0; otherwise the ISO date of
// the first ten characters of its text ("2021-03-14 10:00:00" gives 14 March 2021).
std::optional<Date> date_of(const masterdb::Value& value);

// The beat grid of the analysis file at `path`. Throws what reading and parsing throw.
std::vector<TempoMarker> grid_from_anlz(const std::filesystem::path& path);

// One content row as a track (id "rbdb:" + ID; extra MASTER_CONTENT_ID the ID; date
// added from StockDate, else DateCreated when StockDate is NULL or empty). Throws
// InvalidValue for a number column that holds no number.
Track track_of(const masterdb::ContentRow& row);
// One cue row as a cue; nothing when InMsec is NULL or negative.
std::optional<Cue> cue_of(const masterdb::CueRow& row);

// Writes `message` as one line on standard output.
void print_line(const std::string& message);

// The library at `path` (master.db or a folder find_master_db resolves), with beat grids
// when `read_grids`; every track carries the library's DBID in extra MASTER_DB_ID when
// the library names one. Warnings: "<n> intelligent playlist(s) not converted.", then
// "<n> track(s) have no readable analysis file under <share>, so no beat grid."; progress
// "Reading beat grids <n>/<total>" every 500 analysis files. Playlists whose parents loop
// are left out; NestingTooDeep when folders nest more than base::nesting::kMaxDepth
// levels.
Library read_rekordbox_db(const std::filesystem::path& path, const Progress& progress = print_line,
                          bool read_grids = true);

}  // namespace zadidevi::rekordbox::db
