// The costs of the set builder: each one a pure function of its arguments.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tessera/sets/setbuilder.hpp"
#include "tessera/sets/setbuilder_internal.hpp"

namespace tessera::setbuilder {

namespace detail {

// Turns musical and tempo differences into numbers that step_cost weighs and adds up, lower being
// better. Keys go through wheel distance, tempos through a relative gap, and energy through its
// distance from the target that the set's shape gives. The build's CostTable calls the same
// helpers but repeats step_cost's arithmetic itself, so a term changed in one must be changed in
// the other.
double harmony_between(const std::optional<transitions::WheelPosition>& start,
                       const std::optional<transitions::WheelPosition>& end) {
  if (!start || !end) return 0.5;
  const int d = std::abs(start->number - end->number);
  // Takes the shorter way round the wheel: with 12 places, numbers 12 and 1 differ by 11 but are 1
  // step apart.
  const int distance = std::min(d, transitions::WHEEL - d);
  if (start->letter == end->letter) {
    switch (distance) {
      case 0: return 0.0;
      case 1: return 0.15;
      case 2: return 0.5;
      default: return 1.0;
    }
  }
  switch (distance) {
    case 0: return 0.1;
    case 1: return 0.55;
    default: return 1.0;
  }
}

}  // namespace detail

double energy_of(const Candidate& track) {
  if (track.energy != 0) return std::min(std::max(track.energy, 1.0), 10.0);
  if (track.bpm != 0) {
    const double clamped = std::min(std::max(track.bpm, 60.0), 200.0);
    return std::min(std::max(1 + (clamped - 60) / 140 * 9, 1.0), 10.0);
  }
  return 5.5;
}

double harmony_penalty(std::string_view first, std::string_view second) {
  return detail::harmony_between(transitions::wheel_position(first), transitions::wheel_position(second));
}

double bpm_penalty(double first, double second) {
  if (first == 0 || second == 0) return 0.3;
  const double jump = std::fabs(first - second) / std::max(first, second);
  if (jump <= BPM_JUMP_SOFT) return 0.0;
  if (jump >= BPM_JUMP_HARD) return 1.0;
  // From 120 to 130 BPM the jump is 10/130, about 0.077, which gives about 0.46.
  return (jump - BPM_JUMP_SOFT) / (BPM_JUMP_HARD - BPM_JUMP_SOFT);
}

double target_energy(std::string_view shape, std::int64_t index, std::int64_t count, double low, double high,
                     double peak) {
  // A count of 1 would divide by zero. The build asks for indexes past the last place, so position
  // can exceed 1.
  const double position = count <= 1 ? 0.0 : static_cast<double>(index) / static_cast<double>(count - 1);
  if (shape == "ascending") return low + (high - low) * position;
  if (shape == "descending") return high - (high - low) * position;
  if (shape == "flat") return (low + high) / 2;
  // Keeps both divisors below, top and 1 - top, above zero.
  const double top = std::min(std::max(peak, 0.05), 0.98);
  if (position <= top) return low + (high - low) * (position / top);
  // With low 2 and high 8, the last place gets 8 - 6 * 0.45 = 5.3.
  return high - (high - low) * 0.45 * ((position - top) / (1 - top));
}

Weights weights(bool harmonic_focus, bool bpm_priority) {
  Weights w;
  w.harmony = harmonic_focus ? 1.6 : 0.6;
  if (bpm_priority) {
    w.bpm *= 3;
    w.energy *= 0.5;
  }
  return w;
}

double step_cost(const Candidate* previous, const Candidate& track, double target, const Weights& w,
                 const History& history, const Sound* sound) {
  const double trust = track.energy_estimated ? ESTIMATED_TRUST : 1.0;
  double cost = w.energy * trust * std::fabs(energy_of(track) - target) / 9;
  if (previous == nullptr) return cost;
  // Both terms are summed before joining cost, as in CostTable; another grouping could round
  // differently and upset ties.
  cost += w.bpm * bpm_penalty(previous->bpm, track.bpm) + w.harmony * harmony_penalty(previous->key, track.key);
  if (history.count({previous->id, track.id})) cost -= HISTORY_BONUS;
  if (sound == nullptr) return cost;
  // A similarity of 0.8 adds 0.8, and -1.0 adds 8; an unknown one adds nothing.
  if (const auto sim = sound->similarity(previous->id, track.id)) cost += SOUND_WEIGHT * std::max(0.0, 1.0 - *sim) * 4;
  const auto a = sound->vocal(previous->id);
  const auto b = sound->vocal(track.id);
  if (a && b && *a >= VOCAL_HIGH && *b >= VOCAL_HIGH) cost += VOCAL_CLASH;
  return cost;
}

}  // namespace tessera::setbuilder
