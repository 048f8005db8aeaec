// Beat-grid operations shared by every format: a grid is a sequence of TempoMarker, each
// opening a section of constant tempo (beat length 60000 / bpm ms, bars of four beats).
// simplify drops predictable markers (the read entry point runs it on every track);
// first_downbeat_ms, beat_positions, sections_from_beats and shift serve the Mixxx
// library; fit_sections turns the per-beat grids of rekordbox analysis files into markers.
// Tempos and positions are never rounded; beat numbers wrap by the floored remainder.
// Thread-safety: pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include "zadidevi/model.hpp"

namespace zadidevi::grid {

// A tempo of zero, below zero or not finite where a beat length is needed: such a grid
// would divide by zero or never end, so it is refused.
struct TempoError : std::domain_error {
  using std::domain_error::domain_error;
};

// Largest accepted root-mean-square and single-beat residuals of a fitted run, in ms.
inline constexpr double FIT_RMS_MS = 0.5;
inline constexpr double FIT_MAX_MS = 2.0;

// A beat position: time in ms and its beat-in-bar number.
struct BeatPosition {
  double position_ms = 0.0;
  int beat = 1;
  bool operator==(const BeatPosition&) const = default;
};

// One beat of a per-beat grid: time in ms, beat-in-bar number, tempo label in bpm.
struct LabelledBeat {
  double time_ms = 0.0;
  int beat = 1;
  double bpm = 0.0;
};

// The markers, sorted by position (stable), without those that the last kept marker
// already predicts: within `tolerance_ms` of one of its beats, tempo within 0.01 bpm and
// the expected beat number. Throws TempoError when a kept marker that another follows
// has a tempo <= 0.
std::vector<TempoMarker> simplify(const std::vector<TempoMarker>& grid, double tolerance_ms = 2.0);

// The first downbeat at or after 0 of the grid that `marker` alone describes.
// Throws TempoError for a tempo <= 0.
double first_downbeat_ms(const TempoMarker& marker);

// Every beat of the grid before `end_ms` (sorted copy; the first section extended back
// towards 0; each section stops half a beat before the next marker).
// Throws TempoError when any marker has a tempo <= 0.
std::vector<BeatPosition> beat_positions(const std::vector<TempoMarker>& grid, double end_ms);

// Cuts beat times (taken in the given order) into runs whose intervals stay within
// `tolerance_ms` of the run's first interval; one marker a run at its mean tempo.
// `first_beat` is the beat number of beats[0]. Fewer than two times: no marker.
// Throws TempoError when a run spans no time or runs backwards.
std::vector<TempoMarker> sections_from_beats(const std::vector<double>& beats, double tolerance_ms = 2.0,
                                             int first_beat = 1);

// New markers moved by `ms`, in the input order.
std::vector<TempoMarker> shift(const std::vector<TempoMarker>& grid, double ms);

// One marker for each run of consecutive beats that one straight line fits within
// FIT_RMS_MS and FIT_MAX_MS, the file's own tempo label preferred when it fits as well.
// Throws TempoError when a run starts on a label <= 0 or its fitted beat length is not
// above 0 (all its beats at one time).
std::vector<TempoMarker> fit_sections(const std::vector<LabelledBeat>& beats);

namespace detail {
// Least-squares line y = intercept + slope x: (intercept, slope); slope 0 when all xs are
// equal. Throws std::invalid_argument for sequences of different lengths and
// std::domain_error for empty ones.
std::pair<double, double> fit_line(const std::vector<double>& xs, const std::vector<double>& ys);
// True when the residuals' RMS <= FIT_RMS_MS and the largest <= FIT_MAX_MS.
bool line_fits(const std::vector<double>& xs, const std::vector<double>& ys, double intercept, double slope);
// Neumaier's compensated sum, first element to last.
double compensated_sum(const std::vector<double>& values);
// fit_line and line_fits of the run beats[first..last] (xs 0, 1, ... and ys the beats'
// times), bit for bit, without copying the run: fit_sections tries many runs of a grid of
// thousands of beats. Requires first <= last < beats.size().
std::pair<double, double> fit_run(const std::vector<LabelledBeat>& beats, std::size_t first, std::size_t last);
bool run_fits(const std::vector<LabelledBeat>& beats, std::size_t first, std::size_t last, double intercept,
              double slope);
}  // namespace detail

}  // namespace zadidevi::grid
