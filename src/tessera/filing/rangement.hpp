// rangement (filing into playlists): which playlists of the collection are sensible filing
// targets. pre_cocher ticks by default every playlist that is no event playlist, sits in
// no folder the user set aside, holds at least PETITE tracks and whose own name and
// folders' names speak of no archive, party or date; the others get a short French reason.
// chemin gives the folder path shown beside each playlist on the target-choice screen.
// Called by the rekordbox web API, whose saved choice of targets takes precedence over
// this pre-selection. Thread-safety: pure functions over their arguments; the compiled
// patterns are shared read-only, so any thread may call them at the same time.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ordered_map.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::rangement {

// A playlist with fewer tracks than this is not pre-selected.
inline constexpr std::int64_t PETITE = 5;

// Whether a playlist is ticked by default; `raison` is empty exactly when `ticked` is true.
struct PreSelection {
  bool ticked = false;
  std::string raison;
  bool operator==(const PreSelection&) const = default;
};

// The name-based reason for one playlist or folder name, searched anywhere in it and
// ignoring case (accented letters too): "archive", else "soirée", else "date", else "".
// An empty name gives "".
std::string raison_exclusion(std::string_view nom);

// The names of the folders above the playlist, outermost first, ending with its direct
// parent; not the playlist's own name. Empty for a root playlist or an unknown id. At most
// 20 names: the 20 nearest on a deeper chain, and a chain of parent ids that loops stops
// there. On repeated ids the later playlist counts.
std::vector<std::string> chemin(const rekordbox::Library& library, std::string_view playlist_id);

// One entry per playlist that is not a folder, in the library's playlist order (a repeated
// id keeps its first place and the later record's verdict). The first test that holds
// gives the reason: id in `events` "évènement"; direct parent folder's name (empty at the
// root) among `dossiers_ecartes` "dossier écarté"; fewer than PETITE tracks
// "< 5 morceaux"; else raison_exclusion of each folder of chemin, outermost first, then of
// the playlist's own name, the first non-empty one.
base::OrderedMap<PreSelection> pre_cocher(const rekordbox::Library& library, const std::set<std::string>& events,
                                    const std::vector<std::string>& dossiers_ecartes = {});

}  // namespace tessera::rangement
