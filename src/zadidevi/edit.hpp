// The one interface through which a DJ program's library is edited in place (rekordbox's
// master.db, Mixxx's mixxxdb.sqlite, Serato's _Serato_ folder): list its tracks and
// playlist tree in the toolkit's model, find the track of a local file, add a file,
// replace or delete a playlist, then `save` every pending change (after a time-stamped
// backup) or drop them with `close`. `open` (api.hpp) makes the concrete editor.
// Track ids are stable while an editor is open: "rbdb:", "mixxx:" or "serato:" followed
// by the program's own key.
// Thread-safety: an editor serves one caller at a time and holds no lock; the only guard
// against another writer is save's check that the DJ program is not running.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zadidevi/model.hpp"
#include "zadidevi/paths.hpp"

namespace zadidevi {

// Names from the top of the tree down to one node (outermost folder first). Never made
// by splitting a text: a name may itself hold " / ". Empty: the root.
using PlaylistPath = std::vector<std::string>;
// The names joined with " / ", as messages show a path.
std::string to_string(const PlaylistPath& path);

// An element of set_playlist: a track (its id counts) or a track id.
using TrackRef = std::variant<std::string, Track>;

// Texts given to add_track; each present one takes precedence over the file's tags.
struct TrackFields {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> genre;
  std::optional<std::string> year;
};

// Whether two stored locations name the same file: when either is a Windows path, their
// forward-slash forms compared after full Unicode case folding; otherwise identical text.
bool same_location(std::string_view a, std::string_view b);

class Editor {
 public:
  // Keeps `path_map` for the editor's life: to_app gives the stored form of a local file,
  // find the local file of a stored location.
  explicit Editor(PathMap path_map) : paths(std::move(path_map)) {}
  virtual ~Editor() = default;
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  const PathMap paths;

  // Every track as the editor sees it now (pending additions included, tracks the program
  // marked deleted excluded), each with id, location as stored, title, artist and file.
  virtual std::vector<Track> tracks() = 0;

  // The first track of tracks() whose location is the same file as paths.to_app(file).
  // An editor whose database can look a location up directly does so instead.
  virtual std::optional<Track> track_at(const std::filesystem::path& file);

  // Registers `file` as a new track (pending until save) and returns it. Throws
  // InvalidValue "<file> is already in the library" when track_at finds it.
  virtual Track add_track(const std::filesystem::path& file, const TrackFields& fields = {}) = 0;

  // The whole tree under a folder "ROOT", children in the program's order.
  virtual Playlist playlists() = 0;

  // The tracks of the playlist at `path` in order (ids without a track skipped, repeats
  // kept); nothing when `path` names no node or a folder (the empty path included).
  virtual std::optional<std::vector<Track>> playlist(const PlaylistPath& path);

  // Makes the playlist at `path` hold exactly `tracks`, creating it (and missing levels
  // where the program nests) when absent. False when nothing had to change. Throws
  // InvalidValue "a playlist needs a name" for an empty path. Pending until save.
  virtual bool set_playlist(const PlaylistPath& path, const std::vector<TrackRef>& tracks) = 0;

  // Removes the node at `path` with everything below it; false when it names nothing.
  virtual bool delete_playlist(const PlaylistPath& path) = 0;

  // Writes every pending change; with `backup`, first copies the library's files beside it
  // (name + ".zadidevi-" + "%Y%m%d-%H%M%S", then "-2", "-3"... for further saves within the
  // same second, so that no save is lost to a name) and returns the copy. Throws ProgramRunning
  // while the DJ program runs, leaving everything pending. The editor stays usable.
  virtual std::optional<std::filesystem::path> save(bool backup = true) = 0;

  // Drops every unsaved change and releases the library. The editor is not used after.
  virtual void close() = 0;
};

// Scoped use: runs `body` with the editor, then closes it, whichever way `body` ends.
// A failure of `body` reaches the caller after close; a failure of close itself reaches
// the caller instead. Leaving never saves.
template <class Body>
auto with_editor(Editor& editor, Body&& body) -> std::invoke_result_t<Body, Editor&> {
  using Result = std::invoke_result_t<Body, Editor&>;
  if constexpr (std::is_void_v<Result>) {
    try {
      std::forward<Body>(body)(editor);
    } catch (...) {
      editor.close();
      throw;
    }
    editor.close();
  } else {
    std::optional<Result> result;
    try {
      result.emplace(std::forward<Body>(body)(editor));
    } catch (...) {
      editor.close();
      throw;
    }
    editor.close();
    return std::move(*result);
  }
}

}  // namespace zadidevi
