// What the My Tag proposals read about the chosen tracks beyond their catalogue records:
// the vocal share of the sound index, the outro length of the analysis files and the
// filing folder of the playlists holding the track.
// Callers: the collection manager's My Tag proposal route, before mytags::propose.
// Thread-safety: no state; reads the analysis files of the tracks it is given.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "tessera/filing/mytags.hpp"

namespace tessera::rekordbox {
struct Library;
}
namespace tessera::anlz {
class SoundIndex;
}

namespace tessera::mytags {

// The inputs of propose for `tracks` (catalogue records by id), with `rules` as given:
// - vocal: the shares `index` holds for them (none without an index);
// - outro_bars: only when `rules` is empty or holds "builddown", for each track that
//   `library` has analysis data for and whose energy reaches BUILD_MIN, the
//   whole bars of the outro of its structure file (.EXT under `share_root`), when readable;
// - folders: for a track whose playlists among `targets` all lie in one folder (a
//   playlist at the top counting as its own name), that folder's name.
Inputs inputs_for(const base::OrderedMap<manage::CatalogTrack>& tracks, const std::set<std::string>& rules,
                  const rekordbox::Library& library, const anlz::SoundIndex* index,
                  const std::filesystem::path& share_root, const std::set<std::string>& targets);

}  // namespace tessera::mytags
