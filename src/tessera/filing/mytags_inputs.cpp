/*
 * Collects what the tag rules read besides the tracks themselves: vocal shares from the sound
 * index, outro lengths from analysis files, and folder names from playlist membership. inputs_for
 * fills one Inputs through three helpers; a track for which a helper finds nothing gets no entry,
 * which propose treats as unknown.
 */
#include "tessera/filing/mytags_inputs.hpp"

#include <cstdint>

#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"

namespace tessera::mytags {

namespace {

void add_vocal(const base::OrderedMap<manage::CatalogTrack>& tracks, const anlz::SoundIndex& index, Inputs& inputs) {
  for (const auto& [id, record] : tracks) {
    if (index.vocal().contains(id)) inputs.vocal[id] = index.vocal().at(id);
  }
}

void add_outros(const base::OrderedMap<manage::CatalogTrack>& tracks, const rekordbox::Library& library,
                const std::filesystem::path& share_root, Inputs& inputs) {
  for (const auto& [id, record] : tracks) {
    if (!library.analysis.contains(id)) continue;
    // The builddown rule turns down energies below BUILD_MIN, so the analysis file of such a track
    // is not read.
    if (record.energy < BUILD_MIN) continue;
    const auto structure = anlz::read_structure(anlz::anlz_path(library.analysis.at(id), ".EXT", share_root));
    // Whole bars of four beats: 63 beats give 15, one short of LONG_OUTRO_BARS, and 64 give 16.
    if (structure) inputs.outro_bars[id] = structure->outro_beats() / 4;
  }
}

void add_folders(const base::OrderedMap<manage::CatalogTrack>& tracks, const rekordbox::Library& library,
                 const std::set<std::string>& targets, Inputs& inputs) {
  for (const auto& [id, record] : tracks) {
    std::set<std::string> families;
    if (library.memberships.contains(id)) {
      for (const auto& playlist_id : library.memberships.at(id)) {
        if (!targets.contains(playlist_id)) continue;
        auto family = library.folder_of(playlist_id);
        // A playlist with no parent folder name stands as its own family.
        if (family.empty()) {
          for (const auto& p : library.playlists) {
            if (p.id == playlist_id) family = p.name;
          }
        }
        families.insert(family);
      }
    }
    // Two different families leave the folder undecided, so no entry is made; two playlists of one
    // family count once in the set.
    if (families.size() == 1 && !families.begin()->empty()) inputs.folders[id] = *families.begin();
  }
}

}  // namespace

Inputs inputs_for(const base::OrderedMap<manage::CatalogTrack>& tracks, const std::set<std::string>& rules,
                  const rekordbox::Library& library, const anlz::SoundIndex* index,
                  const std::filesystem::path& share_root, const std::set<std::string>& targets) {
  Inputs inputs;
  inputs.rules = rules;
  if (index) add_vocal(tracks, *index, inputs);
  if (rules.empty() || rules.contains("builddown")) add_outros(tracks, library, share_root, inputs);
  add_folders(tracks, library, targets, inputs);
  return inputs;
}

}  // namespace tessera::mytags
