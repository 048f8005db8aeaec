// The filing suggestions: for a track of the collection, up to three playlists to file it
// in, fused from the metadata ranking, the sound ranking and the user's corrections; the
// facts of a track's row on the suggestions page; the tracks a source lists; and the rule
// that says when a row's best proposal is sure.
// Called by the rekordbox route group (the suggestions page and the refinement of one
// track), which turns the rows into its answers.
// Thread-safety: a Page is read-only once made; suggestion_rows shares it between the
// threads it runs the rows on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessera/filing/rangement_classement.hpp"
#include "tessera/rekordbox/playlists.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"

namespace services {

using tessera::rekordbox::Library;

// The source of the suggestions that lists the unsorted tracks.
inline constexpr std::string_view UNSORTED_SOURCE = "unsorted";
// At most this many known facts (genre, tempo, energy, year) make a track's proposals weak.
inline constexpr int FEW_FACTS = 2;

// What the rows of one request share: read once per request.
struct Page {
  const Library& library;
  tessera::playlists::PreparedTargets prepared;  // the collection and the proposable targets
  const tessera::anlz::SoundIndex* index;        // null: no sound ranking
  std::vector<tessera::rangement::Correction> corrections;
  double share_of_metadata;
  std::unordered_map<std::string, std::string> names;    // every playlist and folder id
  std::unordered_map<std::string, std::string> folders;  // id -> parent folder's name
  tessera::rekordbox::PlaylistIndex playlist_index;
};

// What the page of a collection snapshot needs that is made once per snapshot: its
// prepared form (Collection::prepared) and its sound index, made side by side (both are kept
// by their makers while the snapshot is the same).
struct SnapshotParts {
  std::shared_ptr<const tessera::playlists::PreparedLibrary> prepared;
  std::shared_ptr<const tessera::anlz::SoundIndex> index;  // none when `sound` failed
};
using SoundOf = std::function<std::shared_ptr<const tessera::anlz::SoundIndex>(const Library& library)>;
using PreparedOf =
    std::function<std::shared_ptr<const tessera::playlists::PreparedLibrary>(std::shared_ptr<const Library> library)>;
// The parts of `library`; `sound` runs on a thread of its own while `prepared` prepares the
// collection, and its std::exception is no index (the page is then answered without the
// sound ranking). Throws what preparing the collection throws, and any other failure of
// `sound`.
SnapshotParts snapshot_parts(const std::shared_ptr<const Library>& library, const SoundOf& sound,
                             const PreparedOf& prepared);

// The page of `library`, whose prepared form is `prepared`, for the target playlists
// `targets`, with the sound ranking of `index` (none when null). Reads the user's
// corrections and the metadata's share.
Page make_page(const std::shared_ptr<const Library>& library,
               std::shared_ptr<const tessera::playlists::PreparedLibrary> prepared, const std::set<std::string>& targets,
               const tessera::anlz::SoundIndex* index);

// A track's sound neighbours: (track id, similarity).
using Neighbours = std::vector<std::pair<std::string, double>>;

// One playlist proposed for a track.
struct Proposal {
  std::string playlist_id;
  std::string name;    // its id when the library names it not
  std::string folder;  // its parent folder's name
  double share = 0.0;  // rounded to 3 decimals
  std::vector<std::string> examples;  // up to four titles it holds, the metadata ranking's first
  // The rankings that proposed it, then "tes corrections" when the corrections touched it.
  std::vector<std::string> sources;
  std::optional<double> sound_share;  // its share in the sound ranking, when that one proposed it
  int appris = 0;                     // how many of the user's corrections touched it
  bool operator==(const Proposal&) const = default;
};

// What a track's row shows besides the track itself.
struct RowFacts {
  bool playable = false;                  // the collection knows the track's file
  std::vector<std::string> playlists;     // the names of the playlists holding it, sorted
  std::vector<Proposal> suggestions;      // up to three, best first
  bool weak = false;                      // at most FEW_FACTS known facts
};

// The facts of `track`'s row. `heard`: the track's sound neighbours when the caller found
// them already, else null (they are then looked up in the page's index).
RowFacts row_facts(const Page& page, const tessera::playlists::Track& track, const Neighbours* heard = nullptr);

// The tracks `source` lists, in the collection's order: the unsorted ones (in no target
// playlist) for UNSORTED_SOURCE, the tracks of a playlist for its id, none for anything else.
std::vector<const tessera::playlists::Track*> listed_tracks(const Library& library,
                                                           const std::shared_ptr<const tessera::playlists::PreparedLibrary>& prepared,
                                                           const std::set<std::string>& targets,
                                                           const std::string& source);

struct Row {
  const tessera::playlists::Track* track = nullptr;
  RowFacts facts;
  bool sure = false;  // sure_proposal of the suggestions, at the calibrated thresholds
};

// The rows of listed[first] to listed[last - 1], in that order, computed on up to
// tache::coeurs() threads (the caller's among them); rethrows the first failure.
std::vector<Row> suggestion_rows(const Page& page, const std::vector<const tessera::playlists::Track*>& listed,
                                 std::size_t first, std::size_t last);

// Whether the best of a row's suggestions is sure: the shares are scored rounded to 3
// decimals, the best one must reach `threshold` and, when a second one exists, `lead` times
// its score. False without suggestions.
bool sure_proposal(const std::vector<Proposal>& suggestions, double threshold, double lead);

}  // namespace services
