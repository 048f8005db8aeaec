// mixxx_edit: the in-place editor of Mixxx's live "mixxxdb.sqlite". It lists the visible
// tracks and playlists, adds an audio file as a track (or brings back one Mixxx had
// removed), sets and deletes playlists, and keeps every change in one pending transaction
// until `save` (refused while Mixxx runs; a dated online-backup copy of the database is
// made beside it first) or `close` (everything unsaved is dropped). Each operation is all
// or nothing. It touches library, track_locations, Playlists and PlaylistTracks only.
// Called by the toolkit's open entry point for a Mixxx source.
// Thread-safety: one thread at a time; the only guard against Mixxx writing meanwhile is
// SQLite's own locking (5 s busy time-out) and the process check at save.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "zadidevi/edit.hpp"
#include "zadidevi/errors.hpp"
#include "zadidevi/system_facts.hpp"

namespace zadidevi::mixxx {

// save's refusal while a process named "mixxx..." runs (declared with the toolkit's errors,
// which the write entry point raises too).
using zadidevi::MixxxRunning;

inline constexpr std::string_view kMixxxRunningMessage = "close Mixxx before saving changes to its library";
// Every connection waits this long for a lock held by Mixxx.
inline constexpr int kBusyTimeoutMs = 5000;

// The editor's seams: the process list (save's check) and the clock (stamps, backups).
struct World {
  const SystemFacts* facts = nullptr;
  std::function<std::chrono::system_clock::time_point()> clock;

  const SystemFacts& process_facts() const;
  std::chrono::system_clock::time_point now() const;
};

// The Mixxx playlist name of a path: its names joined with " / ". Throws InvalidValue
// "a playlist needs a name" for an empty path.
std::string playlist_name(const PlaylistPath& path);

class MixxxEditor : public Editor {
 public:
  // Opens the database of `path` (folder or file) read-write. Throws NotFound "no Mixxx
  // database at <path>", base::sql::Error when SQLite refuses the file.
  MixxxEditor(const std::filesystem::path& path, PathMap map, World world = {});
  ~MixxxEditor() override;

  const std::filesystem::path& db_path() const { return db_path_; }

  // Visible tracks (mixxx_deleted = 0 with a location row) in database order: id,
  // location, title, artist, and the file that paths.find gives.
  std::vector<Track> tracks() override;
  // The visible track stored at paths.to_app(file): an indexed lookup of the exact text,
  // then, for Windows-style locations, same_location over those rows only.
  std::optional<Track> track_at(const std::filesystem::path& file) override;
  // Adds `file` (its tags, `fields` over them), or brings back the row Mixxx removed at
  // that location with only `fields` written. Throws InvalidValue "<file> is already in
  // the library"; std::filesystem::filesystem_error for a missing new file.
  Track add_track(const std::filesystem::path& file, const TrackFields& fields = {}) override;
  // Every visible playlist, flat under "ROOT", by position then name.
  Playlist playlists() override;
  // The visible tracks of the playlist named by `path`, in order; nothing when none.
  std::optional<std::vector<Track>> playlist(const PlaylistPath& path) override;
  // Makes the playlist hold exactly `tracks` (ids with or without "mixxx:"), creating it
  // after every other. False when it already held exactly these ids. Throws InvalidValue
  // "a playlist needs a name", "<item> is not a Mixxx track id", "no track with ID <item>
  // in the library" before anything changes.
  bool set_playlist(const PlaylistPath& path, const std::vector<TrackRef>& tracks) override;
  // Deletes the visible playlist of that name and every one named "<name> / ..."
  // (letter case counts). False when none.
  bool delete_playlist(const PlaylistPath& path) override;
  // Commits the pending changes; with `backup`, first copies the committed database to
  // "mixxxdb.sqlite.zadidevi-<stamp>" beside it (safeguards::claim_backup: "-2", "-3"...
  // within the same second) and returns that path. Throws MixxxRunning (nothing copied or
  // committed), filesystem_error when the backup cannot be made (nothing committed).
  std::optional<std::filesystem::path> save(bool backup = true) override;
  // Drops every pending change and closes the database; a second call does nothing.
  void close() override;

 private:
  base::sql::Database& db();
  // Runs `body` under a savepoint inside the pending transaction (begun when none is).
  template <class Body>
  auto change(Body&& body);
  Track restore(std::int64_t library_id, const std::filesystem::path& file, const TrackFields& fields);
  std::vector<std::string> track_ids(std::int64_t playlist_id);
  std::optional<std::int64_t> find_playlist(const std::string& name);

  std::filesystem::path db_path_;
  World world_;
  std::optional<base::sql::Database> db_;
};

}  // namespace zadidevi::mixxx
