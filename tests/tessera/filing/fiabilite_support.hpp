// Generated libraries for the reliability tests: filed tracks whose metadata and sound
// both point to the playlist that holds them, so the right answers are known.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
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

// The clock of the measure's waits in the tests (the World's `now`): it stands still, so no
// worker is taken for hung because a busy machine ran it late, until run_out() moves it once
// past every wait begun so far; it then stands still again. Copies share the clock.
class StillClock {
 public:
  std::function<std::chrono::steady_clock::time_point()> now() const {
    return [out = out_] { return std::chrono::steady_clock::time_point{} + (out->load() ? kRunOut : std::chrono::hours{0}); };
  }
  void run_out() const { out_->store(true); }

 private:
  static constexpr std::chrono::hours kRunOut{24 * 365};
  std::shared_ptr<std::atomic<bool>> out_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace fiabilite_support
