// The rekordbox-database layer under the toolkit's master.db reader and in-place editor:
// one encrypted master.db opened with the key of the setting, its rows read as records,
// and the row writes the editor makes (tracks, names, folders, playlists, entries) with
// rekordbox's bookkeeping: fresh random ids, UUIDs, creation and change times, and a change
// journal numbered into rb_local_usn and agentRegistry's localUpdateCount at commit. An
// editing database also keeps masterPlaylists6.xml in memory and adds, removes and
// re-stamps its NODE lines through the line editor (formats/rekordbox/rbxml).
// Every change is staged in one open write transaction (begun at the first write) and
// reaches the files only through commit; rollback or close drops it. Each write is all or
// nothing: a savepoint, and the journal and playlist-file copy put back on failure.
// Called by db (read mode, on a private copy) and edit (edit mode, on the live file).
// Thread-safety: an object serves one thread at a time; objects share nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fsutil.hpp"
#include "base/sqlite.hpp"
#include "formats/rekordbox/content.hpp"
#include "zadidevi/errors.hpp"
#include "zadidevi/system_facts.hpp"

namespace zadidevi::rekordbox::masterdb {

using base::sql::Value;

// The database cannot be opened or used: no key set, a wrong key, not a database, closed.
struct DatabaseError : Error {
  using Error::Error;
};

// masterPlaylists6.xml is there but not in the line form rekordbox writes.
struct PlaylistFileError : Error {
  using Error::Error;
};

// The seams of the world the layer touches; empty members take the real one.
struct World {
  const SystemFacts* facts = nullptr;                              // the process list
  std::function<std::chrono::system_clock::time_point()> clock;    // now
  std::function<std::uint32_t()> random;                           // 32 random bits
  base::fsutil::FileOps* ops = nullptr;                         // playlist-file writes

  const SystemFacts& process_facts() const;
  std::chrono::system_clock::time_point now() const;
  std::uint32_t draw() const;
  base::fsutil::FileOps& file_ops() const;
};

// djmdPlaylist.Attribute values.
inline constexpr std::int64_t PLAYLIST = 0;
inline constexpr std::int64_t FOLDER = 1;
inline constexpr std::int64_t SMART = 4;
// The parent id of the top level.
inline constexpr std::string_view ROOT = "root";

// The process id of a running rekordbox: the first process whose name without its
// extension (from the last ".") is exactly "rekordbox"; 0 when none. Processes whose name
// cannot be read are passed over.
long rekordbox_pid(const SystemFacts& facts);

// ---------------------------------------------------------------------------------------
// Rows as read. Every attribute may be NULL; ids are texts ("" for a NULL id).

// A djmdContent row: the cell of each column the column table gives the toolkit
// (content::kToolkitColumns), by Column. A text cell is NULL or a text, a value cell the
// value as stored.
class ContentRow {
 public:
  using Column = formats::rekordbox::content::Column;

  const Value& operator[](Column column) const { return cells_[static_cast<std::size_t>(column)]; }
  Value& operator[](Column column) { return cells_[static_cast<std::size_t>(column)]; }
  // A text cell's text; nothing for NULL.
  std::optional<std::string_view> text(Column column) const;
  // The ID; "" for NULL.
  std::string_view id() const { return text(Column::kId).value_or(std::string_view()); }

 private:
  std::array<Value, formats::rekordbox::content::kColumnCount> cells_{};
};

struct CueRow {
  std::optional<std::string> content_id, comment;
  Value in_msec, out_msec, kind, color_table_index, deleted;
};

struct PlaylistRow {
  std::string id;
  std::optional<std::string> parent_id, name, updated_at;
  Value seq, attribute, deleted;
};

struct SongRow {
  std::string id;
  std::optional<std::string> playlist_id, content_id;
  Value track_no;
};

// An integer read as the layer's rows hold it: an integer as it is, a real truncated, a
// decimal text as Python's int() reads it; nothing for NULL. Throws InvalidValue naming
// `what` for any other value (a text that is no whole number, a blob).
std::optional<std::int64_t> to_int(const Value& value, std::string_view what);
// A real: integers and reals as they are, a decimal number text; nothing for NULL.
// Throws InvalidValue naming `what` otherwise.
std::optional<double> to_real(const Value& value, std::string_view what);
// A Python-style truth test of a flag column: NULL, 0 and "" are false.
bool is_set(const Value& value);

// Column values of a new row, by column name (letters, digits and "_" only).
using Columns = std::vector<std::pair<std::string, Value>>;

// The names of rekordbox's name tables.
enum class NameTable { ARTIST, ALBUM, GENRE };

// ---------------------------------------------------------------------------------------

class MasterDb {
 public:
  enum class Mode {
    READ,  // queries only; masterPlaylists6.xml is not read
    EDIT,  // queries and staged writes; masterPlaylists6.xml read from the folder when there
  };

  // Opens `path` (which must exist) with the key of the setting; in EDIT mode reads
  // `db_dir`/masterPlaylists6.xml when it is a regular file. Throws DatabaseError (no key,
  // a wrong key, not a database), PlaylistFileError, std::system_error (unreadable file).
  MasterDb(const std::filesystem::path& path, const std::filesystem::path& db_dir, Mode mode, World world = {});
  ~MasterDb();
  MasterDb(const MasterDb&) = delete;
  MasterDb& operator=(const MasterDb&) = delete;

  bool is_open() const { return db_ != nullptr; }
  const std::filesystem::path& path() const { return path_; }

  // ---- Queries: every row (deleted ones included) in the order the database yields them.
  // They see the staged changes. Throw DatabaseError once closed, base::sql::Error.
  void for_each_content(const std::function<void(const ContentRow&)>& visit);
  std::optional<ContentRow> get_content(std::string_view id);
  void for_each_cue(const std::function<void(const CueRow&)>& visit);
  void for_each_playlist(const std::function<void(const PlaylistRow&)>& visit);
  std::vector<PlaylistRow> get_playlist(std::string_view parent_id);
  void for_each_song(const std::function<void(const SongRow&)>& visit);
  std::vector<SongRow> get_playlist_songs(std::string_view playlist_id);
  // The library's own id (djmdProperty.DBID) as stored; nothing when the table holds no
  // row, more than one, or an empty or NULL id.
  std::optional<std::string> database_id();
  // The id of the first row of the table whose Name is exactly `name`, or nothing.
  std::optional<std::string> find_name(NameTable table, std::string_view name);

  // ---- Row writes (EDIT mode; DatabaseError in READ mode). Each is all or nothing.
  // A new djmdContent row for the local `file` with `columns` on top of the layer's own;
  // returns its ID. Throws InvalidValue "Track with path '<path>' already exists in
  // database", "Invalid file type: <.ext>", when the library lacks its single TRACK menu
  // item or a device row, and std::filesystem::filesystem_error when the file's size
  // cannot be read.
  std::string add_content(const std::filesystem::path& file, const Columns& columns);
  // A new name row; returns its ID. Throws InvalidValue "Artist '<name>' already exists
  // in database" (Album, Genre).
  std::string add_name(NameTable table, std::string_view name);
  // A new folder or ordinary playlist, last among the siblings under `parent` (nothing:
  // the top level). Throws InvalidValue "Parent is not a folder", "Playlist with ID <id>
  // (<HEX>) exists." when the playlist file already holds its node.
  PlaylistRow create_playlist_folder(std::string_view name, const std::optional<PlaylistRow>& parent);
  PlaylistRow create_playlist(std::string_view name, const std::optional<PlaylistRow>& parent);
  // Appends content `content_id` to the ordinary `playlist`. Throws InvalidValue "Playlist
  // must be a normal playlist", "no track with ID <id> in the library".
  SongRow add_to_playlist(const PlaylistRow& playlist, std::string_view content_id);
  // Deletes `entry` of `playlist` and renumbers the entries after it.
  void remove_from_playlist(const PlaylistRow& playlist, const SongRow& entry);
  // Deletes `node`, every node below it and all their entries, renumbering its later
  // siblings. Throws InvalidValue "Playlist with ID <id> (<HEX>) not found." when the
  // playlist file lacks one of their nodes.
  void delete_playlist(const PlaylistRow& node);
  // Sets one column of an existing row (and its updated_at); one update entry.
  void set_column(std::string_view table, std::string_view id, std::string_view column, const Value& value);
  // Runs `body` as one all-or-nothing change: on failure every row, journal entry and
  // playlist-file change it made is undone before the failure reaches the caller.
  void atomically(const std::function<void()>& body);

  // ---- Commit, roll-back, close.
  // Numbers the journal into rb_local_usn and localUpdateCount, re-stamps playlist nodes
  // whose Timestamp is more than a second off their row's updated_at, writes the playlist
  // file to a temporary sibling, commits the transaction, then renames the file into
  // place. Throws DatabaseError when closed, ProgramRunning "Rekordbox is running. Please
  // close Rekordbox before commiting changes." while it runs; before the database commit
  // nothing is kept of a failed commit (the journal stays for another try).
  void commit();
  // Drops the staged changes, the journal and the playlist-file changes.
  void rollback();
  // Rolls back and closes; a second call does nothing.
  void close();

  // The number of journal entries waiting for the commit.
  std::size_t journal_size() const { return journal_.size(); }

 private:
  struct RowRef {
    std::string table;
    std::string id;
  };
  // One journal entry: the rows it numbers (ids of deleted rows listed as texts count
  // without being numbered).
  struct Entry {
    std::vector<RowRef> rows;
  };

  base::sql::Database& db();
  void require_edit();
  void begin();
  std::string now_text() const;
  std::int64_t now_ms() const;
  std::string fresh_id(std::string_view table, std::string_view column);
  std::string uuid();
  PlaylistRow create_node(std::string_view name, const std::optional<PlaylistRow>& parent, std::int64_t kind);
  std::optional<PlaylistRow> playlist_by_id(std::string_view id);
  std::string restamped(std::string raw);
  // The djmdContent columns the rows are read with: those of content::kToolkitColumns
  // that the library's table has, found once.
  const std::vector<formats::rekordbox::content::Column>& content_columns_of_library();
  void write_playlist_file_aside(const std::string& raw, const std::filesystem::path& temp);

  std::filesystem::path path_;
  std::filesystem::path xml_path_;
  Mode mode_;
  World world_;
  std::unique_ptr<base::sql::Database> db_;
  std::vector<Entry> journal_;
  // The playlist file in memory and as last read or written; shared immutable texts, so a
  // savepoint keeps the version before it by holding a pointer.
  std::shared_ptr<const std::string> xml_;
  std::shared_ptr<const std::string> xml_saved_;
  int savepoints_ = 0;
  std::vector<formats::rekordbox::content::Column> content_columns_;
};

}  // namespace zadidevi::rekordbox::masterdb
