// Mashup partner scoring.
#include "tessera/sets/mashup.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/rounding.hpp"
#include "tessera/sets/transitions.hpp"

namespace tessera::mashup {
namespace {

using transitions::WHEEL;
using transitions::WheelPosition;

constexpr int kStepsPerSemitone = 7;  // wheel steps of one semitone

// The fixed points of the score.
constexpr double kKeyPoints = 55;
// Reached in full up to TEMPO_SOFT, then falling to zero at TEMPO_HARD.
constexpr double kTempoPoints = 20;
constexpr double kBothSung = 18;
constexpr double kVoiceOverInstrumental = 12;
// From here up to kNearlyIdenticalFrom a similarity earns points; from that second bound on it
// costs some, as the two tracks hardly differ.
constexpr double kSameUniverseFrom = 0.9;
constexpr double kNearlyIdenticalFrom = 0.985;
constexpr double kSameUniverse = 5;
constexpr double kNearlyIdentical = 4;
constexpr std::int64_t kLongIntroBars = 8;
constexpr double kLongIntro = 3;
constexpr double kUnknownKeyValue = 0.5;

// Shares of kKeyPoints before the cost of a shift: BOOST at 0.65 is worth 35.75 points.
constexpr std::array<std::pair<std::string_view, double>, 5> kKeyScore{
    {{SAME, 1.0}, {RELATIVE, 0.9}, {NEIGHBOUR, 0.8}, {BOOST, 0.65}, {DIAGONAL, 0.6}}};

// A relation missing from the table gets the unknown key's value, so a new relation needs its row
// above.
double key_score(std::string_view relation) {
  for (const auto& [name, value] : kKeyScore)
    if (name == relation) return value;
  return kUnknownKeyValue;
}

// In C++ the remainder of a negative number is negative or zero, hence the second turn. On a wheel
// of 12, -3 gives -3, then 9.
int wheel_mod(int value) { return ((value % WHEEL) + WHEEL) % WHEEL; }

std::string code(int number, char letter) { return std::to_string(number) + letter; }

// `format` must take exactly one double. Output longer than 63 characters is cut.
std::string printed(const char* format, double value) {
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), format, value);
  return buffer.data();
}

// The defaults describe a pair whose key is unknown: no shift and half the key points, 27.5 of 55.
struct KeyChoice {
  int shift = 0;
  std::string_view relation = UNKNOWN_KEY;
  double value = kUnknownKeyValue;
};

// The best shift: the first with a relation stands until a later one is worth strictly
// more, so the smaller shift, and downwards before upwards, win ties. Nothing when both
// keys are given and relate at no shift.
std::optional<KeyChoice> choose_key(const Partner& anchor, const Partner& other, int max_shift) {
  // Tests for an empty text, not for a readable key. A key that is given but can't be read relates
  // at no shift and so rules the pair out, while an empty one gets the neutral default.
  const bool both = !anchor.key.empty() && !other.key.empty();
  // The order matters for ties: a maximum of 2 gives 0, -1, 1, -2, 2. A negative maximum gives no
  // shift, so two known keys then find no match.
  std::vector<int> shifts;
  if (max_shift >= 0) shifts.push_back(0);
  for (int k = 1; k <= max_shift; ++k) {
    shifts.push_back(-k);
    shifts.push_back(k);
  }
  std::optional<KeyChoice> best;
  if (both) {
    for (int shift : shifts) {
      const auto relation = key_relation(anchor.key, shifted_key(other.key, shift));
      if (!relation) continue;
      // The cost grows with the size of the shift, so a shifted perfect match competes with a
      // weaker relation at no shift.
      const double value = key_score(*relation) - SHIFT_COST * std::abs(shift);
      if (!best || value > best->value) best = KeyChoice{shift, *relation, value};
    }
    return best;
  }
  return KeyChoice{};
}

}  // namespace

// Wheel numbers start at 1, hence the -1 before the modulo and the +1 after. On a wheel of 12, 8A
// up one semitone is 7 + 7 = 14, then 2, so 3A. An unreadable key gives an empty text.
std::string shifted_key(std::string_view key, int semitones) {
  const auto position = transitions::wheel_position(key);
  if (!position) return {};
  return code(wheel_mod(position->number - 1 + kStepsPerSemitone * semitones) + 1, position->letter);
}

// The keys at one semitone down, at the same number and at one semitone up, in both letters,
// without the key itself. 8A gives 1B, 1A, 8B, 3B and 3A.
std::vector<std::string> mik_compatible_keys(std::string_view key) {
  const auto position = transitions::wheel_position(key);
  if (!position) return {};
  std::vector<std::string> out;
  for (int offset : {-kStepsPerSemitone, 0, kStepsPerSemitone}) {
    const int number = wheel_mod(position->number - 1 + offset) + 1;
    for (char letter : {'B', 'A'})
      if (number != position->number || letter != position->letter) out.push_back(code(number, letter));
  }
  return out;
}

// The distance is counted upwards from `first`, so the order of the arguments matters: 8A to 10A
// is BOOST, but 10A to 8A is no relation.
std::optional<std::string_view> key_relation(std::string_view first, std::string_view second) {
  const auto a = transitions::wheel_position(first);
  const auto b = transitions::wheel_position(second);
  if (!a || !b) return std::nullopt;
  const int distance = wheel_mod(b->number - a->number);
  if (a->letter == b->letter) {
    if (distance == 0) return SAME;
    // One step up or one step down, which the modulo turns into WHEEL - 1.
    if (distance == 1 || distance == WHEEL - 1) return NEIGHBOUR;
    if (distance == 2) return BOOST;
    return std::nullopt;
  }
  if (distance == 0) return RELATIVE;
  // From A the partner is the B one number lower, from B the A one number higher: 8A with 7B, and
  // 7B with 8A, so this relation holds both ways.
  if ((a->letter == 'A' && distance == WHEEL - 1) || (a->letter == 'B' && distance == 1)) return DIAGONAL;
  return std::nullopt;
}

TempoFit tempo_fit(double anchor, double other) {
  // A missing tempo gives a gap of 0, so score_pair neither rejects the pair nor takes tempo
  // points from it.
  if (anchor == 0 || other == 0) return TempoFit{0.0, 1.0, "tempo inconnu"};
  double best_gap = (anchor - other * 1.0) / anchor;
  double best_factor = 1.0;
  std::string_view best_label;
  for (const auto& [factor, label] : {std::pair<double, std::string_view>{2.0, "au double"}, {0.5, "à la moitié"}}) {
    const double gap = (anchor - other * factor) / anchor;
    // Strictly smaller, so the plain tempo wins a tie: 120 against 80 is a third off both as it is
    // and doubled, and the factor stays 1. For 140 against 70 the doubling brings the gap to 0.
    if (std::fabs(gap) < std::fabs(best_gap)) {
      best_gap = gap;
      best_factor = factor;
      best_label = label;
    }
  }
  // In percent of the anchor's tempo, positive when the other track is slower: 100 against 98
  // gives 2.0.
  return TempoFit{base::round_half_even(best_gap * 100, 1), best_factor, std::string(best_label)};
}

// The reasons to refuse a pair come first (same track, twin, tempo too far, keys that don't
// relate); after them the score is a sum of points, each part adding its reason text as it goes.
// Without a similarity both the twin test and the sound points are skipped.
std::optional<Match> score_pair(const Partner& anchor, const Partner& other, std::optional<double> similarity,
                                int max_shift) {
  if (other.id == anchor.id) return std::nullopt;
  if (similarity && *similarity >= TWIN) return std::nullopt;
  const TempoFit fit = tempo_fit(anchor.bpm, other.bpm);
  // The gap is a percentage and TEMPO_HARD a fraction, hence the factor of 100.
  if (std::fabs(fit.gap) > TEMPO_HARD * 100) return std::nullopt;
  const auto key = choose_key(anchor, other, max_shift);
  if (!key) return std::nullopt;

  Match m;
  m.id = other.id;
  m.shift = key->shift;
  m.relation = std::string(key->relation);
  m.mik_rule = (key->relation == SAME || key->relation == RELATIVE) && std::abs(key->shift) <= 1;
  // Goes through shifted_key even at shift 0, so the key comes out in the wheel's
  // number-and-letter form.
  m.shifted_key = other.key.empty() ? std::string() : shifted_key(other.key, key->shift);
  m.tempo_gap = fit.gap;
  m.tempo_factor = fit.factor;

  std::string key_reason = m.relation;
  if (key->shift != 0)
    key_reason += std::string(" après ") + (key->shift > 0 ? "+" : "") + std::to_string(key->shift) + " demi-ton" +
                  (std::abs(key->shift) > 1 ? "s" : "") + " (" + shifted_key(other.key, key->shift) + ")";
  if (m.mik_rule) key_reason += " · règle Mixed In Key";
  m.reasons.push_back(std::move(key_reason));

  double total = kKeyPoints * key->value;
  const double gap = std::fabs(fit.gap);
  // A straight line between the two limits: a gap halfway from TEMPO_SOFT to TEMPO_HARD gives 0.5,
  // so 10 of the 20 points.
  const double tempo_value =
      gap <= TEMPO_SOFT * 100 ? 1.0 : 1.0 - (gap / 100 - TEMPO_SOFT) / (TEMPO_HARD - TEMPO_SOFT);
  total += kTempoPoints * std::max(0.0, tempo_value);
  if (anchor.bpm != 0 && other.bpm != 0)
    m.reasons.push_back("tempo " + printed("%+.1f", fit.gap) + " %" + (fit.label.empty() ? "" : " " + fit.label));

  if (anchor.vocal && other.vocal) {
    const double a = *anchor.vocal;
    const double b = *other.vocal;
    // In the second branch exactly one track is sung, so the smaller value belongs to the other
    // and must be low enough for an instrumental. A value between VOCAL_LOW and VOCAL_HIGH beside
    // a sung track changes nothing.
    if (a >= VOCAL_HIGH && b >= VOCAL_HIGH) {
      total -= kBothSung;
      m.reasons.emplace_back("deux morceaux chantés : voix contre voix");
    } else if ((a >= VOCAL_HIGH) != (b >= VOCAL_HIGH) && std::min(a, b) <= VOCAL_LOW) {
      total += kVoiceOverInstrumental;
      m.reasons.emplace_back("une voix sur un instrumental");
    }
  }

  if (anchor.energy != 0 && other.energy != 0) {
    const double delta = std::fabs(anchor.energy - other.energy);
    // One estimated energy halves the effect both ways: 8, 4 and -6 become 4, 2 and -3.
    const double trust = anchor.energy_estimated || other.energy_estimated ? 0.5 : 1.0;
    const double points = delta <= 1 ? 8 : delta <= 2 ? 4 : -6;
    total += static_cast<double>(base::round_half_even(trust * points));
    if (delta > 2)
      m.reasons.push_back("énergies éloignées (" + printed("%g", anchor.energy) + " / " + printed("%g", other.energy) +
                          ")");
  }

  if (similarity) {
    if (*similarity >= kSameUniverseFrom && *similarity < kNearlyIdenticalFrom) {
      total += kSameUniverse;
      m.reasons.push_back("même univers sonore (" + std::to_string(base::round_half_even(*similarity * 100)) + ")");
    } else if (*similarity >= kNearlyIdenticalFrom) {
      total -= kNearlyIdentical;
      m.reasons.emplace_back("sons presque identiques");
    }
  }

  // Looks at the candidate's intro alone; the anchor's has no part in the score.
  if (other.intro_bars >= kLongIntroBars) {
    total += kLongIntro;
    m.reasons.push_back("intro de " + std::to_string(other.intro_bars) + " mesures");
  }

  // The parts can add up to 55 + 20 + 12 + 8 + 5 + 3 = 103, and penalties can take the sum below
  // zero, hence both bounds.
  m.score = base::round_half_even(std::min(std::max(total, 0.0), 100.0));
  return m;
}

// Scores the candidates, drops the refused ones, sorts, then cuts. The sort has to precede the
// cut, or a better match late in the list would be lost.
std::vector<Match> suggest(const Partner& anchor, const std::vector<Partner>& candidates, const Similarity& similarity,
                           std::size_t count, int max_shift) {
  std::vector<Match> kept;
  for (const auto& candidate : candidates) {
    const std::optional<double> sim = similarity ? similarity(anchor.id, candidate.id) : std::nullopt;
    if (auto m = score_pair(anchor, candidate, sim, max_shift)) kept.push_back(std::move(*m));
  }
  // Equal scores go to the smaller shift, then to the smaller tempo gap; pairs still equal keep
  // the candidates' order thanks to the stable sort.
  std::stable_sort(kept.begin(), kept.end(), [](const Match& a, const Match& b) {
    if (a.score != b.score) return a.score > b.score;
    if (std::abs(a.shift) != std::abs(b.shift)) return std::abs(a.shift) < std::abs(b.shift);
    return std::fabs(a.tempo_gap) < std::fabs(b.tempo_gap);
  });
  if (kept.size() > count) kept.resize(count);
  return kept;
}

}  // namespace tessera::mashup
