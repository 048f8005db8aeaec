// What the tempo estimate's source and its tests share, and no caller needs: the median of
// the noise rises, the envelopes' moving average, the choices between a tempo and its double,
// made from sums of an envelope's autocorrelation, and the confidence read from the comb's
// scores. Nothing outside src/tessera/analysis includes this header. Thread-safety: pure
// functions.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "tessera/analysis/tempo.hpp"

namespace tessera::tempo::internal {

// The median of nine values (the middle one in their order), by an exchange network.
float median_of_nine(std::array<float, 9> p);

// `flux` less its moving average over FPS (172) values, 86 before and 85 after each one, the
// missing values at either end counting as 0, rectified.
std::vector<double> above_average(std::span<const double> flux);

// The best of the comb's CANDIDATES scores within one step of candidate j: j itself on a
// tie, else the first of two tied neighbours.
int best_near(std::span<const double> score, int j);

// An autocorrelation summed at the first `terms` odd and even multiples of a period,
// interpolated between whole lags; `terms` counts the pairs that lay inside it.
struct Sums {
  double odd = 0.0;
  double even = 0.0;
  int terms = 0;
};
// `r` at the odd and even multiples of `period` (in envelope values), at most `most` pairs,
// stopping at the first pair that runs past the end of `r`.
Sums beat_sums(std::span<const double> r, double period, int most);

// The snare's word on a slow tempo, from its sums on the slow beat: true (the slow tempo is
// the beat) when the even multiples are positive and the odd ones at most BACKBEAT_SHARE of
// them; nothing otherwise (the snare cannot tell).
std::optional<bool> backbeat(const Sums& slow_beats);

// The kick's word where the snare strikes every slow beat, from the kick envelope's sums on
// the slow beat: whether the kick opens every other slow beat alone (a bar of the double),
// its even multiples positive and its odd ones at most KICK_SHARE of them.
bool kick_every_other(const Sums& slow_beats);

// The cosine of the angle between the phases of envelopes `a` and `b` at `period` (in
// envelope values; their first common values): 1 when they pulse together, -1 when half a
// period apart; 1 when either has no component at that period.
double phase_cosine(std::span<const double> a, std::span<const double> b, double period);

// Whether the snare falls nearer half a slow beat off the kick than on its beats, from the
// phase_cosine of the snare and kick envelopes on the slow beat: at most OFF_KICK_COSINE.
bool off_the_kick(double cosine);

// Whether the band under the hats holds a snare that strikes every slow beat, from its sums on
// the slow beat and its tilt: the even multiples positive, the odd ones at least
// MID_EVERY_SHARE of them, and the tilt at least MID_TILT.
bool snare_every_beat(const Sums& slow_beats, double tilt);

// The low band's word, from its sums on the fast period: whether the double is the beat (the
// odd multiples reach OFFBEAT_SHARE of the even ones); nothing when no pair was summed or the
// even multiples average under LOW_PULSE.
std::optional<bool> offbeats(const Sums& fast_periods);

// Whether a winner from 85 to 87.5 gives way to its double, from their scores: when the
// winner scores above 0 and the double at least OCTAVE_SHARE of it.
bool double_wins(double twice, double once);

// The confidence of candidate `winner` (score index) among the comb's CANDIDATES scores:
// 1 less the best score of the candidates more than RIVAL_SHARE of its tempo away from it and
// from its other octave on the grid (0 when none or negative) over its own score, within
// 0 to 1; 0 when its score is at most 0. Not rounded.
double confidence(std::span<const double> score, int winner);

}  // namespace tessera::tempo::internal
