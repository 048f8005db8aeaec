// Synthetic rekordbox libraries for tests and benchmarks: an encrypted master.db whose
// tables come exactly from a real rekordbox 6 schema (tests/support/rekordbox/
// master-schema.sql), with masterPlaylists6.xml and rekordbox3.settings beside it.
// Two ways to make one: a builder for hand-made rows that a test asserts on exactly, and
// a seeded generator for libraries of any size with the awkward cases switched on.
// Thread-safety: a builder belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/sqlite.hpp"
#include "zadidevi/model.hpp"

namespace testing_support::rekordbox {

// The passphrase the synthetic libraries are encrypted with (never rekordbox's own key).
inline constexpr const char* kTestKey = "tessera-synthetic-test-key";

// A value for a column whose type varies between libraries (DJPlayCount: integer or text).
using Cell = base::sql::Value;

// The time stamp that hand-made rows carry unless they say otherwise (rekordbox's form).
inline constexpr const char* kDefaultStamp = "2024-03-01 10:00:00.000 +00:00";

// Every member has an initializer, so designated initializers may name only a few.
// Every row kind takes `extra`: column name to value, written last over the values the
// builder would give (any column of the row's table, bookkeeping columns included, such
// as rb_data_status, usn or a NULL ParentID).

struct TrackRow {
  std::string id{};  // empty: the next free numeric id
  std::string title = "Titre";
  std::string artist{};    // empty: no artist row (ArtistID NULL)
  std::string genre{};     // empty: no genre row
  std::string key_name{};  // djmdKey.ScaleName; empty: none
  std::string album{};
  std::string label{};
  std::optional<std::int64_t> bpm_x100 = 12800;  // BPM column (hundredths); nullopt: NULL
  std::optional<std::int64_t> year = 2020;
  std::optional<std::string> comment{};  // Commnt; nullopt: NULL
  std::string folder_path = "/Users/dj/Music/Titre.mp3";
  std::string analysis_path{};  // AnalysisDataPath; empty stays ''
  // DJPlayCount as stored. A text makes the library one that holds its counts as text: the
  // column is declared VARCHAR and every count of the library is text.
  Cell play_count = std::int64_t{0};
  std::int64_t bitrate = 320;
  std::int64_t length = 300;
  std::int64_t file_type = 1;  // rekordbox's file type code (1: mp3)
  std::int64_t rating = 0;
  std::string color_id = "0";
  std::string created_at = kDefaultStamp;    // also updated_at; DateCreated, StockDate: its date
  std::optional<std::int64_t> service_id{};  // a streaming service's tracks carry one (ServiceID; else 0)
  bool deleted = false;                      // rb_local_deleted = 1
  std::map<std::string, Cell> extra{};       // any other djmdContent column
};

struct PlaylistRow {
  std::string id{};  // empty: the next free numeric id
  std::string name = "Playlist";
  std::string parent_id = "root";
  std::int64_t attribute = 0;         // 0 playlist, 1 folder, 4 smart playlist
  std::optional<std::int64_t> seq{};  // empty: after its siblings
  std::string smart_list{};           // SmartList for smart playlists (empty: NULL)
  bool deleted = false;
  // Written as a NODE line of masterPlaylists6.xml; unset: live rows are, deleted rows are not.
  std::optional<bool> in_xml{};
  std::string created_at = kDefaultStamp;  // also updated_at and the NODE line's Timestamp
  std::map<std::string, Cell> extra{};
};

struct EntryRow {
  std::string playlist_id{};
  std::string content_id{};
  std::optional<std::int64_t> track_no{};  // empty: after the playlist's other entries
  bool deleted = false;
  std::string id{};  // empty: the next free numeric id
  std::string created_at = kDefaultStamp;
  std::map<std::string, Cell> extra{};
};

// A cue point, loop or memory cue of a track (djmdCue).
struct CueRow {
  std::string content_id{};
  std::optional<std::int64_t> in_msec = 0;    // InMsec; nullopt: NULL
  std::optional<std::int64_t> out_msec = -1;  // OutMsec: -1 for a point, as rekordbox stores it
  std::int64_t kind = 0;                      // 0 memory cue; 1, 2, 3, 5, 6, 7, 8, 9 hot cues A to H
  std::optional<std::int64_t> color_table_index{};
  std::string comment{};
  bool deleted = false;
  std::string id{};  // empty: the next free numeric id
  std::string created_at = kDefaultStamp;
  std::map<std::string, Cell> extra{};
};

struct HistoryRow {
  std::string id{};  // empty: the next free numeric id
  std::string name = "Historique";
  std::string date_created = "2024-05-01";
  std::int64_t attribute = 0;  // 0 a played list, 1 a folder of them
  bool deleted = false;
  std::string parent_id = "root";
  std::optional<std::int64_t> seq{};  // empty: after its siblings
  std::string created_at = kDefaultStamp;
  std::map<std::string, Cell> extra{};
};

struct HistoryEntryRow {
  std::string history_id{};
  std::string content_id{};
  std::int64_t track_no = 1;
  bool deleted = false;
  std::string id{};  // empty: the next free numeric id
  std::string created_at = kDefaultStamp;
  std::map<std::string, Cell> extra{};
};

// Builds one library row by row, then writes it. Every table of the schema is created;
// bookkeeping columns (UUID, rb_data_status, rb_local_data_status, rb_local_deleted,
// rb_local_synced, usn, rb_local_usn, created_at, updated_at) are filled as rekordbox does
// for a library that never synced (usn NULL, rb_local_usn numbered in write order);
// djmdProperty holds one DBID and DBVersion "6000"; agentRegistry holds localUpdateCount,
// by default the highest rb_local_usn written. Names (artist, genre, key, album, label)
// become one row per distinct text, compared exactly ("House" and "house" are two rows).
// Ids given twice in one table, and write() called twice, throw std::logic_error.
class LibraryBuilder {
 public:
  // The library will be written into `folder` (master.db, masterPlaylists6.xml and
  // rekordbox3.settings), encrypted with `key`.
  explicit LibraryBuilder(std::filesystem::path folder, std::string key = kTestKey);

  // Each returns the row's ID.
  std::string add_track(TrackRow row);
  std::string add_playlist(PlaylistRow row);
  std::string add_entry(EntryRow row);
  std::string add_cue(CueRow row);
  std::string add_history(HistoryRow row);
  std::string add_history_entry(HistoryEntryRow row);
  // A VALUE line of rekordbox3.settings (name, val), written as given (no escaping);
  // replaces an earlier one or a default (an ordinary library: cloud sync off).
  void set_setting(const std::string& name, const std::string& value);

  void set_db_version(std::string version);        // djmdProperty.DBVersion (default "6000")
  void set_dbid(std::string dbid);                 // djmdProperty.DBID
  void add_second_property_row(std::string dbid);  // a second djmdProperty row (two DBIDs)
  void set_local_update_count(std::int64_t n);     // agentRegistry localUpdateCount int_1
  // Cloud sync marks, as a library synced with the cloud: every row gets rb_local_synced 1,
  // a usn, rb_data_status 256 (258 when deleted); djmdCloudProperty names the service
  // ("SyncService", "Dropbox"); agentRegistry gains lastSyncTime and lastUpdateCount; the
  // setting EnableLibrarySync defaults to "1".
  void mark_cloud_synced(bool synced);

  // Writes the files, replacing a library already in the folder; returns the path of
  // master.db. The database is in WAL mode, whole in master.db (no -wal file) unless
  // `then_in_wal` statements were given: those stay in master.db-wal.
  // masterPlaylists6.xml: one NODE line per playlist row that is in_xml, in the order added.
  std::filesystem::path write();
  // SQL run after write() on a connection that keeps its changes in master.db-wal (the
  // connection is closed without a checkpoint, master.db itself is left as write() made it).
  // Given after write(), it runs at once, adding to the -wal file already there.
  void then_in_wal(std::string sql);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path db_path() const { return folder_ / "master.db"; }
  std::filesystem::path xml_path() const { return folder_ / "masterPlaylists6.xml"; }
  std::filesystem::path settings_path() const { return folder_ / "rekordbox3.settings"; }

 private:
  struct State;
  std::filesystem::path folder_;
  std::string key_;
  std::shared_ptr<State> state_;
};

// Writes an analysis file (.DAT) for a track at `analysis_path` (as AnalysisDataPath
// stores it, "/PIONEER/USBANLZ/.../ANLZ0000.DAT") under `share`: the path section and, when
// `grid` is not empty, the beat grid of `grid` over `duration_ms`, built by the toolkit's
// own analysis-file writers. Returns the file.
std::filesystem::path write_analysis_file(const std::filesystem::path& share, const std::string& analysis_path,
                                          const std::vector<zadidevi::TempoMarker>& grid, double duration_ms);

// The real rekordbox 6 schema the libraries are made from (master-schema.sql).
std::filesystem::path schema_file();

// The salt of every library the builder writes. Their key is derived once per test process
// then (the process's key cache serves the code under test as well), instead of at every
// new library and every opening: a quarter of a second each, most of the suite's time.
const base::sql::CipherSalt& kFixtureSalt();

// A keyed read-write connection to a written library (to damage or inspect it). Closing
// the last connection folds a -wal into master.db: open a copy to keep it apart.
base::sql::Database open_library(const std::filesystem::path& db, const std::string& key = kTestKey);

// Options of the seeded generator. Sizes range from a dozen tracks to 50,000 tracks with
// 2,000 playlists and 300,000 entries.
struct GenerateOptions {
  std::uint64_t seed = 1;
  int tracks = 12;
  int playlists = 6;  // playlists, spread over `folders`
  int folders = 2;
  int entries = 40;   // playlist entries in all
  int histories = 2;  // played sets, with about ten plays each
  std::string key = kTestKey;
  // Awkward cases, off unless asked.
  bool deleted_rows = false;       // some deleted tracks, entries, playlists and histories
  bool smart_playlists = false;    // a few Attribute 4 playlists with entries pointing at them
  bool special_playlists = false;  // ids 100000 and 200000, as rekordbox creates them
  bool history_breaks = false;     // play numbers that jump and plays of deleted tracks
  // Tracks of a streaming service: FolderPath "soundcloud:tracks:<number>", ServiceID 4,
  // FileType 0, FileNameL empty, no file.
  bool streaming_tracks = false;
  // Every local FolderPath under music_folder (<folder>/Musique), where small files of a
  // few bytes stand for most tracks and none for some live ones.
  bool missing_files = false;
  // DJPlayCount held as text, the column declared VARCHAR, as some libraries hold it.
  bool text_play_counts = true;
  bool parent_loop = false;    // two folders that are each other's parent
  bool wal_side_file = false;  // the last changes stay in master.db-wal
  // Cue rows per track (hot cues, memory cues and loops); with deleted_rows some are
  // deleted and one has no usable position.
  int cues_per_track = 0;
  // Analysis files under <folder>/share for the tracks that have an AnalysisDataPath,
  // each with a constant beat grid at the track's tempo.
  bool analysis_files = false;
  // With analysis_files: one file missing, one that is no analysis file, one without grid.
  bool broken_analysis = false;
  // Planted copies: this percentage of the live local tracks gets a second copy (same
  // artist and title, a length at most 2 s away, another file), added after every other row.
  int duplicate_percent = 0;
  // Event playlists in a top-level folder "Events", about 30 tracks each, drawn from a small
  // pool so that recordings recur across events.
  int event_playlists = 0;
};

struct GeneratedLibrary {
  std::filesystem::path db{};
  std::filesystem::path xml{};
  std::filesystem::path settings{};
  std::vector<std::string> track_ids{};  // live tracks
  // Live playlists (not folders): ordinary ones first, then smart ones, then 100000 and 200000.
  std::vector<std::string> playlist_ids{};
  std::vector<std::string> folder_ids{};
  std::vector<std::string> history_ids{};  // live played lists (Attribute 0)
  std::filesystem::path music_folder{};    // where the existing audio files are, when made
  std::vector<std::string> wal_changes{};  // the statements that only master.db-wal holds
  std::filesystem::path share{};             // <folder>/share, where analysis files are written
  // The grid written into each live track's analysis file (tracks without a readable file
  // with a grid are absent), and the live tracks whose analysis file is missing or broken.
  std::map<std::string, std::vector<zadidevi::TempoMarker>> grids{};
  std::vector<std::string> unreadable_analysis{};
  std::map<std::string, int> cues{};  // live track id: cue rows that stand for a cue
  std::vector<std::pair<std::string, std::string>> planted_copies{};  // (original, copy)
  std::vector<std::string> event_playlist_ids{};
};

// A seeded library in `folder`: the same options give the same rows.
GeneratedLibrary generate_library(const std::filesystem::path& folder, const GenerateOptions& options);

}  // namespace testing_support::rekordbox
