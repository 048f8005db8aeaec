// The set builder: orders up to MAX_TRACKS tracks into a DJ set whose energy follows a
// shape ("arc", "ascending", "descending", "flat") while key changes stay harmonic and
// tempo jumps small, favouring transitions the DJ already played and, when the caller has
// them, sound similarity and vocal shares; reports on every position, sums the set up and
// explains it in one French sentence.
// Callers: the set-ordering route of the collection manager (every parameter, then
// rationale on the summary) and the set studio (tracks, shape, harmonic focus). Builds on
// the wheel positions of tessera/sets/transitions.
// Thread-safety: pure computation; no state outlives a call, so concurrent calls are
// independent. The sound operations are called on the caller's thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/core/edition.hpp"

namespace tessera::setbuilder {

// One track handed to the builder. Missing values are zeros and the empty text.
struct Candidate {
  std::string id;
  std::string name;              // "artist – title", or the title alone; breaks ties
  double bpm = 0.0;              // 0: no tempo
  double energy = 0.0;           // 1..10; 0: no energy
  std::string key{};             // any text wheel_position reads; empty: no key
  bool energy_estimated = false;  // the energy is the system's own estimate
  bool operator==(const Candidate&) const = default;
};

inline constexpr std::array<std::string_view, 4> SHAPES{"arc", "ascending", "descending", "flat"};
inline constexpr double DEFAULT_PEAK = 0.72;    // the arc's peak, as a share of the set
inline constexpr double BPM_JUMP_SOFT = 0.04;   // relative tempo gap that costs nothing (inclusive)
inline constexpr double BPM_JUMP_HARD = 0.12;   // relative tempo gap that costs the full penalty
inline constexpr double HISTORY_BONUS = 0.35;   // off a step the DJ already played
inline constexpr double SOUND_WEIGHT = 1.0;
inline constexpr double VOCAL_CLASH = 0.3;      // onto a step between two strongly vocal tracks
inline constexpr double VOCAL_HIGH = 0.65;      // vocal share from which a track is strongly vocal
inline constexpr std::size_t MAX_TRACKS = 400;
inline constexpr double ESTIMATED_TRUST = 0.6;  // factor on the energy term of an estimated energy

// The transitions already played: (a track's id, the id of the track played right after).
using History = std::set<std::pair<std::string, std::string>>;

// What a caller may tell about sound: the similarity of two tracks by id (1.0 the same
// sound, down to -1.0) and the vocal share of one, each nothing when unknown. Both must be
// set when a Sound is given.
struct Sound {
  std::function<std::optional<double>(const std::string& first, const std::string& second)> similarity;
  std::function<std::optional<double>(const std::string& id)> vocal;
};

// The weight of each term of a step's cost.
struct Weights {
  double energy = 1.4;
  double bpm = 0.9;
  double harmony = 0.6;
  bool operator==(const Weights&) const = default;
};

// ---------------------------------------------------------------------------
// Costs

// The energy used for ordering, 1.0..10.0: the energy clamped, else from the tempo
// (60 BPM or less 1.0, 200 or more 10.0, linear between), else 5.5.
double energy_of(const Candidate& track);
// The penalty of a key change, 0.0..1.0: 0 same key, 0.1 relative, 0.15 one step,
// 0.5 two steps, 0.55 one step with the other letter, 1.0 anything further; 0.5 when
// either key is missing or unreadable. Symmetric.
double harmony_penalty(std::string_view first, std::string_view second);
// The penalty of a tempo change, 0.0..1.0: free up to BPM_JUMP_SOFT of the faster tempo,
// full from BPM_JUMP_HARD, linear between; 0.3 when either tempo is 0. Symmetric.
double bpm_penalty(double first, double second);
// The energy `shape` asks for at position `index` of `count`, between `low` and `high`.
// The arc rises to `high` at `peak` (held within 0.05..0.98) then falls by 45 % of the
// range. Any shape text other than the three named ones is the arc.
double target_energy(std::string_view shape, std::int64_t index, std::int64_t count, double low, double high,
                     double peak = DEFAULT_PEAK);
// Energy 1.4, tempo 0.9 (x3 and energy x0.5 with `bpm_priority`), harmony 0.6 (1.6 with
// `harmonic_focus`).
Weights weights(bool harmonic_focus = false, bool bpm_priority = false);
// The cost of placing `track` at a position whose energy target is `target`, right after
// `previous` (nothing at the opening): the energy term, then tempo and harmony, less
// HISTORY_BONUS for a transition already played, plus the sound difference and a vocal
// clash. May be negative.
double step_cost(const Candidate* previous, const Candidate& track, double target, const Weights& w,
                 const History& history, const Sound* sound = nullptr);

// ---------------------------------------------------------------------------
// Ordering

// A shape outside SHAPES. The message is "forme inconnue : " and the shape.
struct InvalidShape : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The report on one transition, at positions 2 and on.
struct Link {
  double harmony = 0.0;             // harmony_penalty of the previous key and this one
  std::optional<double> bpm_jump;   // percent, one decimal; nothing when either tempo is 0
  bool played_before = false;
  std::optional<double> sound;      // similarity, three decimals (only with a Sound)
  bool operator==(const Link&) const = default;
};

// The report on one position.
struct Step {
  std::string id;
  std::int64_t position = 0;        // from 1
  double energy = 0.0;              // energy_of, one decimal
  bool energy_known = false;        // the stored energy is not 0
  bool energy_estimated = false;
  double target = 0.0;              // one decimal
  double bpm = 0.0;                 // unrounded
  std::string key;
  std::optional<Link> link;         // from position 2 on
  bool sound_given = false;         // sound and vocal are reported
  std::optional<double> vocal;      // vocal share, two decimals (only with a Sound)
  bool operator==(const Step&) const = default;
};

// What makes a set good or risky.
struct Summary {
  std::int64_t count = 0;
  std::string shape;
  std::int64_t harmonic_ok = 0;                // transitions with harmony_penalty <= 0.15
  std::optional<double> harmonic_share;        // of the transitions, two decimals; none below 2 tracks
  std::int64_t bpm_jumps = 0;                  // tempo gaps above 1.5 x BPM_JUMP_SOFT
  std::int64_t played_before = 0;              // transitions already played in that direction
  std::int64_t unknown_energy = 0;             // tracks with energy 0 (0 below 2 tracks)
  bool operator==(const Summary&) const = default;
};

struct Result {
  std::vector<std::string> order;  // ids in playing order
  std::vector<Step> steps;
  Summary summary;
  bool operator==(const Result&) const = default;
};

struct Options {
  std::string shape = "arc";
  double peak = DEFAULT_PEAK;
  bool harmonic_focus = false;
  bool bpm_priority = false;
  std::optional<std::string> open_with;   // id of the track that must open the set
  std::optional<std::string> close_with;  // id of the track that must close the set
  History history{};
  std::optional<Sound> sound;
  bool fixed_order = false;               // keep the given order and only report on it
};

// Orders the first MAX_TRACKS of `tracks`: a greedy choice of the cheapest next track
// (ties: name by character code, then the caller's order), a fixed opener and closer when
// their ids are among the tracks, then passes of pair swaps (at most 12) that keep a swap
// only when it lowers the cost around the two places by more than 1e-9. The same input
// always gives the same answer. Throws InvalidShape before anything else; failures of the
// sound operations pass.
Result build(const std::vector<Candidate>& tracks, const Options& options = {});

// The report on `order` as it stands, targets over its own length.
std::vector<Step> steps(const std::vector<Candidate>& order, std::string_view shape, double low, double high,
                        double peak, const History& history, const Sound* sound = nullptr);

// ---------------------------------------------------------------------------
// Summary and explanation

Summary summary(const std::vector<Candidate>& order, std::string_view shape, const History& history);

// One French sentence for the page: "12 morceaux, montée vers un pic aux trois quarts puis
// redescente · 9 enchaînements sur 11 en tonalité compatible · ...". The public edition
// speaks of "intensité", the personal one of "énergie". Requires a shape of SHAPES.
std::string rationale(const Summary& summary, bool publique = edition::PUBLIQUE());

}  // namespace tessera::setbuilder
