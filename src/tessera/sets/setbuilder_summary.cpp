// The summary of an ordered set and the French sentence that explains it.
#include <algorithm>
#include <cmath>

#include "base/rounding.hpp"
#include "tessera/sets/setbuilder.hpp"

namespace tessera::setbuilder {
namespace {

// Same key, relative key and one step on the wheel are the compatible changes.
constexpr double kCompatibleHarmony = 0.15;

// French takes the plural from 2 upwards, so 0 and 1 both stay singular: "0 enchaînement", "1
// saut", "2 sauts".
std::string plural(std::int64_t n) { return n > 1 ? "s" : ""; }

// The arc has a fixed wording without `word`; a shape that is none of the three named ones reads
// as "stable".
std::string shape_text(std::string_view shape, const std::string& word) {
  if (shape == "arc") return "montée vers un pic aux trois quarts puis redescente";
  if (shape == "ascending") return word + " croissante jusqu'à la fin";
  if (shape == "descending") return word + " décroissante";
  return word + " stable";
}

}  // namespace

Summary summary(const std::vector<Candidate>& order, std::string_view shape, const History& history) {
  Summary out;
  out.count = static_cast<std::int64_t>(order.size());
  out.shape = std::string(shape);
  // Fewer than two tracks make no pair, and leaving here keeps count - 1, the divisor of
  // harmonic_share, from being 0.
  if (order.size() < 2) return out;
  for (std::size_t i = 1; i < order.size(); ++i) {
    const Candidate& a = order[i - 1];
    const Candidate& b = order[i];
    if (harmony_penalty(a.key, b.key) <= kCompatibleHarmony) ++out.harmonic_ok;
    // The gap is a share of the faster tempo, so the order of the two tracks does not matter: 120
    // and 128 give 8 / 128 = 6.25 % either way. A tempo of 0 is unknown and never makes a jump;
    // testing it first also keeps the divisor from being 0.
    if (a.bpm != 0 && b.bpm != 0 && std::fabs(a.bpm - b.bpm) / std::max(a.bpm, b.bpm) > BPM_JUMP_SOFT * 1.5)
      ++out.bpm_jumps;
    // Looked up as (earlier, later), in the direction the set plays the two tracks.
    if (history.count({a.id, b.id})) ++out.played_before;
  }
  for (const auto& track : order)
    if (track.energy == 0) ++out.unknown_energy;
  out.harmonic_share =
      base::round_half_even(static_cast<double>(out.harmonic_ok) / static_cast<double>(out.count - 1), 2);
  return out;
}

std::string rationale(const Summary& summary, bool publique) {
  const std::string word = publique ? "intensité" : "énergie";
  std::vector<std::string> parts{std::to_string(summary.count) + " morceaux, " + shape_text(summary.shape, word)};
  if (summary.count > 1) {
    parts.push_back(std::to_string(summary.harmonic_ok) + " enchaînement" + plural(summary.harmonic_ok) + " sur " +
                    std::to_string(summary.count - 1) + " en tonalité compatible");
    // A set without jumps says so, whereas the parts on played pairs and unknown energies are left
    // out at 0. The 6 % is plain text that does not follow the threshold used in summary: change
    // both together.
    if (summary.bpm_jumps == 0)
      parts.emplace_back("aucun saut de tempo");
    else
      parts.push_back(std::to_string(summary.bpm_jumps) + " saut" + plural(summary.bpm_jumps) + " de tempo > 6 %");
    if (summary.played_before != 0)
      parts.push_back(std::to_string(summary.played_before) + " enchaînement" + plural(summary.played_before) +
                      " déjà joué" + plural(summary.played_before) + " par toi");
  }
  if (summary.unknown_energy != 0)
    parts.push_back(std::to_string(summary.unknown_energy) + " sans " + word + " connue (placés d'après le tempo)");
  std::string sentence;
  // The separator goes before each part but the first, and the full stop is added once at the end.
  for (std::size_t i = 0; i < parts.size(); ++i) sentence += (i ? " \u00B7 " : "") + parts[i];
  return sentence + ".";
}

}  // namespace tessera::setbuilder
