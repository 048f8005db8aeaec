// Generated libraries for the reliability tests: filed tracks whose metadata and sound
// both point to the playlist that holds them, so the right answers are known.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"

namespace fiabilite_support {

struct Generated {
  tessera::rekordbox::Library library;
  std::set<std::string> targets;
  std::unique_ptr<tessera::anlz::SoundIndex> index;
};

// `filed` tracks "t00000".. in `groups` playlists "P0".. (track i in P<i % groups>, all
// inside the folder "Styles"), each group with its own genre, tempo and year, plus
// `loose` tracks in the non-target playlist "X" only. With `sound`, an index where the
// tracks of one group sound alike (similarity about 0.9) and other groups do not.
Generated generate(std::size_t filed, std::size_t groups = 4, std::size_t loose = 0, bool sound = true);

}  // namespace fiabilite_support
