// Mashup partners: which tracks can be layered over a chosen track (the anchor). For each
// candidate, a pitch shift of a few semitones that brings the keys into a harmonic
// relation, tempos matching within a few percent (straight, at double or at half tempo),
// and points for vocals, energies, sound similarity and the intro; a score from 0 to 100
// with French reasons. Its relation names are its own, not those of transitions.
// Callers: the track-enrichment tool that lists a track's mashup partners. Builds on the
// wheel positions of tessera/sets/transitions.
// Thread-safety: pure functions over immutable records and constant tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::mashup {

// One track as the scoring sees it. Missing values are zeros, the empty text and nothing.
struct Partner {
  std::string id;
  double bpm = 0.0;
  std::string key{};
  double energy = 0.0;
  std::optional<double> vocal{};  // share of vocals 0..1
  std::int64_t intro_bars = 0;
  double seconds = 0.0;           // carried for callers, never scored
  bool energy_estimated = false;
  bool operator==(const Partner&) const = default;
};

inline constexpr int MAX_SHIFT = 3;             // semitones each way, by default
inline constexpr double SHIFT_COST = 0.09;      // key value lost per semitone of shift
inline constexpr double TEMPO_SOFT = 0.03;      // gap (of the anchor's tempo) that earns full points
inline constexpr double TEMPO_HARD = 0.08;      // gap beyond which a pair is refused
inline constexpr double VOCAL_HIGH = 0.65;      // a sung track from here
inline constexpr double VOCAL_LOW = 0.35;       // an instrumental up to here
inline constexpr double TWIN = 0.995;           // the same recording from here: refused

// The relations and their key values.
inline constexpr std::string_view SAME = "même tonalité";           // 1.0
inline constexpr std::string_view RELATIVE = "relative";            // 0.9
inline constexpr std::string_view NEIGHBOUR = "tonalité voisine";   // 0.8
inline constexpr std::string_view BOOST = "energy boost (+2)";      // 0.65, one way only
inline constexpr std::string_view DIAGONAL = "diagonale";           // 0.6
inline constexpr std::string_view UNKNOWN_KEY = "tonalité inconnue";  // 0.5, either key missing

// The Camelot code of `key` moved by `semitones` (7 wheel steps a semitone); empty text
// when the key cannot be placed. A shift of 0 writes any notation as a Camelot code.
std::string shifted_key(std::string_view key, int semitones);
// The five Camelot codes at most one semitone away in either mode, the key itself left
// out: for 8A "1B", "1A", "8B", "3B", "3A". Empty when the key cannot be placed.
std::vector<std::string> mik_compatible_keys(std::string_view key);
// The relation from `first` to `second` (SAME, RELATIVE, NEIGHBOUR, BOOST, DIAGONAL), or
// nothing.
std::optional<std::string_view> key_relation(std::string_view first, std::string_view second);

struct TempoFit {
  double gap = 0.0;     // percent of the anchor's tempo, signed, one decimal; > 0: the other is slower
  double factor = 1.0;  // 1.0, 2.0 ("au double") or 0.5 ("à la moitié")
  std::string label;    // "", "au double", "à la moitié", or "tempo inconnu" when a tempo is 0
  bool operator==(const TempoFit&) const = default;
};
TempoFit tempo_fit(double anchor, double other);

struct Match {
  std::string id;             // the other track's
  std::int64_t shift = 0;     // semitones applied to the other track
  std::string relation;
  bool mik_rule = false;      // same or relative key, at most one semitone of shift
  std::string shifted_key;    // the other track's key after the shift; empty without one
  double tempo_gap = 0.0;
  double tempo_factor = 1.0;
  std::int64_t score = 0;     // 0..100
  std::vector<std::string> reasons;
  bool operator==(const Match&) const = default;
};

// The match of `other` over `anchor`, or nothing when refused: the same id, a sound twin,
// a tempo gap above 8 %, or two keys related at no shift up to `max_shift`.
std::optional<Match> score_pair(const Partner& anchor, const Partner& other, std::optional<double> similarity,
                                int max_shift = MAX_SHIFT);

// The sound similarity of two track ids (the anchor's first), nothing when unknown.
using Similarity = std::function<std::optional<double>(const std::string& anchor, const std::string& other)>;

// The accepted candidates' matches: highest score first, then smaller shift, then smaller
// tempo gap, then the candidates' order; at most `count`.
std::vector<Match> suggest(const Partner& anchor, const std::vector<Partner>& candidates, const Similarity& similarity,
                           std::size_t count = 20, int max_shift = MAX_SHIFT);

}  // namespace tessera::mashup
