// The in-place editor of a live Serato library: its "database V2" is read once and held,
// tracks can be added and crates set or deleted; every change stays pending until `save`,
// which refuses while Serato DJ runs or when a file it would replace changed on disk since
// it was read, backs the database and crate folder up beside "_Serato_", then writes each
// file by atomic replacement. Audio files are read (tags, stream facts), never written.
// Built by the toolkit's `open` for a Serato source (through the table of formats).
// Thread-safety: one caller at a time; no lock is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zadidevi/edit.hpp"
#include "zadidevi/errors.hpp"
#include "zadidevi/serato/binfile.hpp"
#include "zadidevi/system_facts.hpp"

namespace zadidevi::serato {

using zadidevi::SeratoRunning;

// save refused because a file it would replace changed on disk since the editor read it.
struct ChangedOnDisk : Error {
  using Error::Error;
};
// An operation on an editor after close.
struct EditorClosed : Error {
  using Error::Error;
};

// What a file looked like when it was read: none when it did not exist. FAT keeps times in
// two-second steps, so the content hash decides along with size and time.
struct Fingerprint {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified;
  std::string sha256;
  bool operator==(const Fingerprint&) const = default;
};
std::optional<Fingerprint> fingerprint(const std::filesystem::path& file);

// The seams of the editor: the process list and the clock of the backup's name.
struct World {
  const SystemFacts* facts = nullptr;  // null: the host's
  std::function<std::chrono::system_clock::time_point()> clock;  // empty: the system clock
};

class SeratoEditor : public Editor {
 public:
  // Opens the library found at `path` (find_serato_dir). An empty `volume_root` is "/".
  // Throws NotFound without a library and the errors of read_database.
  SeratoEditor(const std::filesystem::path& path, std::string volume_root, PathMap paths, World world = {});

  const std::filesystem::path& dir() const { return dir_; }

  // Every track record of the held database (pending additions included), ids from the
  // record positions, each with the local file the path map finds.
  std::vector<Track> tracks() override;
  // Appends a record for `file` (its basic tags under `fields`, title falling back to the
  // file name, length probed, added today) and returns its track. Throws InvalidValue
  // "<file> is already in the library" when track_at finds it.
  Track add_track(const std::filesystem::path& file, const TrackFields& fields = {}) override;
  // The crate tree as on disk with the pending changes applied.
  Playlist playlists() override;
  // Schedules the crate at `path` to list `tracks` (and empty crates for missing ancestors).
  // Throws InvalidValue "a playlist needs a name", MissingKey for an unknown id.
  bool set_playlist(const PlaylistPath& path, const std::vector<TrackRef>& tracks) override;
  // Schedules the deletion of the crate and every crate nested under it.
  bool delete_playlist(const PlaylistPath& path) override;
  // Writes what is pending. Throws SeratoRunning "close Serato before saving changes to its
  // library" or ChangedOnDisk before anything is copied or written; everything stays
  // pending then, and after a failed write.
  std::optional<std::filesystem::path> save(bool backup = true) override;
  // Drops the held records and every pending change; the editor writes nothing after.
  void close() override;

 private:
  using CrateContent = std::variant<std::filesystem::path, std::vector<Field>>;
  std::vector<std::pair<std::string, CrateContent>> crate_files() const;
  static std::vector<std::string> pfils(const CrateContent& crate);
  void schedule(const std::string& name, std::optional<std::vector<Field>> fields);
  void check_open() const;

  std::filesystem::path dir_;
  std::string volume_root_;
  World world_;
  std::vector<Field> database_;
  bool database_changed_ = false;
  std::optional<Fingerprint> database_seen_;
  // Crate file name -> its new fields, or nothing for a deletion; in scheduling order.
  std::vector<std::pair<std::string, std::optional<std::vector<Field>>>> pending_;
  // Crate file name -> the file as it was when the change was scheduled.
  std::map<std::string, std::optional<Fingerprint>> crates_seen_;
  bool closed_ = false;
};

}  // namespace zadidevi::serato
