// The toolkit's in-place editor of rekordbox's live master.db: lists its tracks and its
// tree of folders and playlists in the toolkit's model, adds audio files as tracks, sets
// and deletes playlists, and saves everything in one commit, only while rekordbox is
// closed and after copying the library's files into a time-stamped backup folder beside
// master.db. Changes stay staged until save; close (or leaving the editor's scope)
// drops them. Each operation is all or nothing: a refused or failed one stages nothing.
// Called by the toolkit's open entry point for a RekordboxDb source.
// Thread-safety: an editor serves one thread at a time and takes no lock; the only guard
// against rekordbox writing the same files is the process check at save.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zadidevi/edit.hpp"
#include "zadidevi/errors.hpp"
#include "zadidevi/rekordbox/masterdb.hpp"

namespace zadidevi::rekordbox::edit {

// What a backup copies from the library's folder, when present.
inline constexpr std::array<std::string_view, 4> BACKED_UP{"master.db", "master.db-wal", "master.db-shm",
                                                           "masterPlaylists6.xml"};

// save refused while rekordbox runs.
struct RekordboxRunning : ProgramRunning {
  using ProgramRunning::ProgramRunning;
};

// True while a process named "rekordbox" (its extension aside, letter case kept) runs.
bool is_running(const SystemFacts& facts = system_facts());

using World = masterdb::World;

class RekordboxEditor : public Editor {
 public:
  // Opens the live library at `path` (master.db, rekordbox's folder or the folder above).
  // Opening is allowed while rekordbox runs. Throws NotFound "no Rekordbox master.db at
  // <path>", masterdb::DatabaseError, masterdb::PlaylistFileError.
  explicit RekordboxEditor(const std::filesystem::path& path, PathMap map = PathMap(), World world = {});
  ~RekordboxEditor() override;

  const std::filesystem::path& db_path() const { return db_path_; }

  // Live content rows that have a location, as tracks (id, location, title, artist and
  // the local file PathMap::find gives), in database order.
  std::vector<Track> tracks() override;
  // Adds `file` (its tags, then `fields` over them) as a new track and returns it. Throws
  // InvalidValue "<file> is already in the library" when track_at finds it, and the row
  // writes' refusals ("Track with path '...' already exists in database", "Invalid file
  // type: .ogg").
  Track add_track(const std::filesystem::path& file, const TrackFields& fields = {}) override;
  // The folders and ordinary playlists under a folder "ROOT", siblings in Seq order; rows
  // whose parents loop are left out. NestingTooDeep when folders nest more than
  // base::nesting::kMaxDepth levels.
  Playlist playlists() override;
  // Makes the ordinary playlist at `path` hold exactly `tracks` (ids with or without one
  // leading "rbdb:"), creating missing folders and the playlist; false when it already
  // did. Throws InvalidValue "a playlist needs a name", "'<name>' is a playlist, not a
  // folder", "<a / b> is not an ordinary playlist", "no track with ID <id> in the library"
  // (checked for every id before any entry is removed).
  bool set_playlist(const PlaylistPath& path, const std::vector<TrackRef>& tracks) override;
  // Deletes the node at `path` (any kind) with everything below it; false when none.
  bool delete_playlist(const PlaylistPath& path) override;
  // Commits every staged change, after a backup folder when `backup` (returned). Throws
  // RekordboxRunning "close rekordbox before saving changes to its library" with nothing
  // copied or written; std::filesystem::filesystem_error when the backup folder exists.
  std::optional<std::filesystem::path> save(bool backup = true) override;
  // Drops the staged changes and releases the database; a second call does nothing.
  void close() override;

  // The operations the ones above are made of.
  Track track(const masterdb::ContentRow& row);
  std::vector<masterdb::ContentRow> contents();
  std::vector<masterdb::PlaylistRow> children(std::string_view parent_id);
  std::optional<masterdb::PlaylistRow> find(const PlaylistPath& path);

  // The layer under the editor, for its callers' checks.
  masterdb::MasterDb& database() { return *db_; }

 private:
  std::filesystem::path db_path_;
  World world_;
  std::unique_ptr<masterdb::MasterDb> db_;
};

}  // namespace zadidevi::rekordbox::edit
