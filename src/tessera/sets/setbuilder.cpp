// The ordering of a set: greedy choice, fixed ends, improvement by pair swaps, and the
// report on every position.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "base/rounding.hpp"
#include "tessera/sets/setbuilder.hpp"
#include "tessera/sets/setbuilder_internal.hpp"

namespace tessera::setbuilder {
namespace {

constexpr int kNone = -1;          // no previous track: the opening position
constexpr int kMaxPasses = 12;
constexpr double kMinGain = 1e-9;  // a swap must lower the local cost by more than this

// step_cost over the tracks of one build, to the last bit, with everything that depends
// only on the two tracks of a transition worked out once: a build of 400 tracks weighs
// each pair many times over, and the sound operations and key readings would dominate.
// The tempo and harmony term is worked out at each look-up from the tracks' tempos and a
// table of the few keys met: a table of every pair would be larger than the nearer
// caches, and the builds read the pairs at random.
class CostTable {
 public:
  CostTable(const std::vector<Candidate>& tracks, const Weights& w, const History& history, const Sound* sound)
      : n_(tracks.size()), sound_(sound != nullptr), bpm_weight_(w.bpm), flags_(n_ * n_, 0) {
    if (sound_) sound_cost_.assign(n_ * n_, 0.0);
    std::vector<std::optional<transitions::WheelPosition>> keys;  // the distinct positions met
    std::vector<std::optional<double>> vocal;
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_id;
    for (std::size_t i = 0; i < n_; ++i) {
      const Candidate& t = tracks[i];
      energy_.push_back(energy_of(t));
      energy_weight_.push_back(w.energy * (t.energy_estimated ? ESTIMATED_TRUST : 1.0));
      bpm_.push_back(t.bpm);
      const auto wheel = transitions::wheel_position(t.key);
      const auto known = std::find(keys.begin(), keys.end(), wheel);
      key_.push_back(static_cast<std::uint32_t>(known - keys.begin()));
      if (known == keys.end()) keys.push_back(wheel);
      vocal.push_back(sound_ ? sound->vocal(t.id) : std::nullopt);
      by_id[t.id].push_back(i);
    }
    keys_ = keys.size();
    harmony_.resize(keys_ * keys_);
    for (std::size_t a = 0; a < keys_; ++a)
      for (std::size_t b = 0; b < keys_; ++b)
        harmony_[a * keys_ + b] = w.harmony * detail::harmony_between(keys[a], keys[b]);
    for (std::size_t p = 0; sound_ && p < n_; ++p) {
      for (std::size_t t = 0; t < n_; ++t) {
        const std::size_t at = p * n_ + t;
        if (const auto sim = sound->similarity(tracks[p].id, tracks[t].id)) {
          flags_[at] |= kHasSound;
          sound_cost_[at] = SOUND_WEIGHT * std::max(0.0, 1.0 - *sim) * 4;
        }
        if (vocal[p] && vocal[t] && *vocal[p] >= VOCAL_HIGH && *vocal[t] >= VOCAL_HIGH) flags_[at] |= kClash;
      }
    }
    for (const auto& [first, second] : history) {
      const auto a = by_id.find(first);
      const auto b = by_id.find(second);
      if (a == by_id.end() || b == by_id.end()) continue;
      for (std::size_t p : a->second)
        for (std::size_t t : b->second) flags_[p * n_ + t] |= kPlayed;
    }
  }

  // The terms are added in step_cost's order so that equal costs stay equal.
  double cost(int previous, int track, double target) const {
    const auto t = static_cast<std::size_t>(track);
    double c = energy_weight_[t] * std::fabs(energy_[t] - target) / 9;
    if (previous == kNone) return c;
    const auto p = static_cast<std::size_t>(previous);
    const double tempo_harmony = bpm_weight_ * bpm_penalty(bpm_[p], bpm_[t]) + harmony_[key_[p] * keys_ + key_[t]];
    c += tempo_harmony;
    const std::size_t at = p * n_ + t;
    const std::uint8_t flags = flags_[at];
    if ((flags & kPlayed) != 0) c -= HISTORY_BONUS;
    if (!sound_) return c;
    if ((flags & kHasSound) != 0) c += sound_cost_[at];
    if ((flags & kClash) != 0) c += VOCAL_CLASH;
    return c;
  }

 private:
  // One array per term: the builds read the pairs at random, and the smaller what they
  // read, the nearer the caches that hold it.
  static constexpr std::uint8_t kHasSound = 1;
  static constexpr std::uint8_t kPlayed = 2;
  static constexpr std::uint8_t kClash = 4;
  std::size_t n_;
  bool sound_;
  double bpm_weight_;
  std::vector<double> energy_;
  std::vector<double> energy_weight_;
  std::vector<double> bpm_;
  std::vector<std::uint32_t> key_;  // each track's place among the distinct keys
  std::size_t keys_ = 0;
  std::vector<double> harmony_;     // the harmony term between two distinct keys
  std::vector<double> sound_cost_;  // only with the sound operations
  std::vector<std::uint8_t> flags_;
};

std::pair<double, double> energy_bounds(const std::vector<Candidate>& tracks) {
  if (tracks.empty()) return {5.0, 5.0};
  double low = energy_of(tracks.front());
  double high = low;
  for (const auto& t : tracks) {
    low = std::min(low, energy_of(t));
    high = std::max(high, energy_of(t));
  }
  return {low, high};
}

std::vector<Candidate> pick(const std::vector<Candidate>& tracks, const std::vector<int>& order) {
  std::vector<Candidate> out;
  out.reserve(order.size());
  for (int i : order) out.push_back(tracks[static_cast<std::size_t>(i)]);
  return out;
}

Result answer(const std::vector<Candidate>& order, const Options& options, double low, double high,
              const Sound* sound) {
  Result result;
  for (const auto& t : order) result.order.push_back(t.id);
  result.steps = steps(order, options.shape, low, high, options.peak, options.history, sound);
  result.summary = summary(order, options.shape, options.history);
  return result;
}

}  // namespace

Result build(const std::vector<Candidate>& tracks, const Options& options) {
  if (std::find(SHAPES.begin(), SHAPES.end(), options.shape) == SHAPES.end())
    throw InvalidShape("forme inconnue : " + options.shape);
  const std::vector<Candidate> kept(tracks.begin(), tracks.begin() + static_cast<std::ptrdiff_t>(
                                                                         std::min(tracks.size(), MAX_TRACKS)));
  const Weights w = weights(options.harmonic_focus, options.bpm_priority);
  const Sound* sound = options.sound ? &*options.sound : nullptr;
  // Of several tracks with one id, the last one stands for the id.
  std::unordered_map<std::string_view, int> last_of;
  for (std::size_t i = 0; i < kept.size(); ++i) last_of[kept[i].id] = static_cast<int>(i);
  const auto [low, high] = energy_bounds(kept);
  if (options.fixed_order) return answer(kept, options, low, high, sound);

  const auto placed = [&](const std::optional<std::string>& id) -> std::optional<int> {
    if (!id) return std::nullopt;
    const auto it = last_of.find(*id);
    if (it == last_of.end()) return std::nullopt;
    return it->second;
  };
  const std::optional<int> opener = placed(options.open_with);
  const std::optional<int> closer = placed(options.close_with);
  std::vector<int> pool;
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (kept[i].id != options.open_with && kept[i].id != options.close_with) pool.push_back(static_cast<int>(i));

  const CostTable table(kept, w, options.history, sound);
  // Every target is taken over the kept count, also when the order ends shorter or,
  // with one track opening and closing, one longer.
  const auto count = static_cast<std::int64_t>(kept.size());
  std::vector<double> targets;
  for (std::int64_t k = 0; k <= count + 1; ++k)
    targets.push_back(target_energy(options.shape, k, count, low, high, options.peak));

  std::vector<int> order;
  if (opener) order.push_back(*opener);
  while (!pool.empty()) {
    const double target = targets[order.size()];
    const int previous = order.empty() ? kNone : order.back();
    std::size_t best = 0;
    double best_cost = table.cost(previous, pool[0], target);
    for (std::size_t p = 1; p < pool.size(); ++p) {
      const double c = table.cost(previous, pool[p], target);
      if (c < best_cost || (c == best_cost && kept[static_cast<std::size_t>(pool[p])].name <
                                                  kept[static_cast<std::size_t>(pool[best])].name)) {
        best = p;
        best_cost = c;
      }
    }
    order.push_back(pool[best]);
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(best));
  }
  if (closer) order.push_back(*closer);

  const std::size_t length = order.size();
  const auto local = [&](const std::array<std::size_t, 4>& positions, std::size_t used) {
    double sum = 0.0;
    for (std::size_t u = 0; u < used; ++u) {
      const std::size_t k = positions[u];
      if (k >= length) continue;
      sum += table.cost(k == 0 ? kNone : order[k - 1], order[k], targets[k]);
    }
    return sum;
  };
  const std::size_t start = opener ? 1 : 0;
  const std::size_t end = closer ? length - 1 : length;
  bool improved = true;
  for (int passes = 0; improved && length > 2 && passes < kMaxPasses; ++passes) {
    improved = false;
    for (std::size_t i = start; i < end; ++i) {
      for (std::size_t j = i + 1; j < end; ++j) {
        const std::array<std::size_t, 4> touched{i, i + 1, j == i + 1 ? j + 1 : j, j + 1};
        const std::size_t used = j == i + 1 ? 3 : 4;
        const double before = local(touched, used);
        std::swap(order[i], order[j]);
        if (local(touched, used) < before - kMinGain) {
          improved = true;
        } else {
          std::swap(order[i], order[j]);
        }
      }
    }
  }
  return answer(pick(kept, order), options, low, high, sound);
}

std::vector<Step> steps(const std::vector<Candidate>& order, std::string_view shape, double low, double high,
                        double peak, const History& history, const Sound* sound) {
  std::vector<Step> out;
  const auto n = static_cast<std::int64_t>(order.size());
  const Candidate* previous = nullptr;
  for (std::int64_t i = 0; i < n; ++i) {
    const Candidate& track = order[static_cast<std::size_t>(i)];
    Step step;
    step.id = track.id;
    step.position = i + 1;
    step.energy = base::round_half_even(energy_of(track), 1);
    step.energy_known = track.energy != 0;
    step.energy_estimated = track.energy_estimated;
    step.target = base::round_half_even(target_energy(shape, i, n, low, high, peak), 1);
    step.bpm = track.bpm;
    step.key = track.key;
    if (previous != nullptr) {
      Link link;
      link.harmony = harmony_penalty(previous->key, track.key);
      if (previous->bpm != 0 && track.bpm != 0)
        link.bpm_jump =
            base::round_half_even(std::fabs(previous->bpm - track.bpm) / std::max(previous->bpm, track.bpm) * 100, 1);
      link.played_before = history.count({previous->id, track.id}) != 0;
      if (sound != nullptr) {
        if (const auto sim = sound->similarity(previous->id, track.id)) link.sound = base::round_half_even(*sim, 3);
      }
      step.link = link;
    }
    if (sound != nullptr) {
      step.sound_given = true;
      if (const auto vocal = sound->vocal(track.id)) step.vocal = base::round_half_even(*vocal, 2);
    }
    out.push_back(std::move(step));
    previous = &track;
  }
  return out;
}

}  // namespace tessera::setbuilder
