/*
 * Fits, thins, shifts and expands beat grids made of tempo markers. fit_sections grows runs of
 * per-beat times, takes each run's least-squares line from line_of_run and accepts it through
 * run_fits; beat_positions goes the other way, from markers to single beats. Both simplify and
 * beat_positions work on a copy sorted by position. Sums of times and residuals are compensated
 * and taken in a fixed order, so that the run-based fits match the vector-based ones bit for bit.
 * No state outlives a call.
 */
#include "zadidevi/grid.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace zadidevi::grid {
namespace {

constexpr double kMsPerMinute = 60000.0;
constexpr double kSameTempoBpm = 0.01;
constexpr double kSnapMs = 0.5;
// The longest run whose xs' sums fit_run takes in closed form (see there).
constexpr std::size_t kExactRun = std::size_t{1} << 18;

void require_tempo(double bpm) {
  // The negated comparison also refuses NaN, for which bpm > 0.0 is false.
  if (!(bpm > 0.0) || !std::isfinite(bpm)) {
    throw TempoError("tempo must be above 0 bpm, got " + std::to_string(bpm));
  }
}

double beat_length(double bpm) {
  require_tempo(bpm);
  return kMsPerMinute / bpm;
}

// The % operator keeps the sign of the dividend, so -1 % 4 is -1; adding 4 and reducing again
// gives 3. Callers pass zero-based beat numbers and add 1 afterwards.
int floor_mod4(long long value) { return static_cast<int>(((value % 4) + 4) % 4); }

// The remainder of a double taken with the divisor's sign (Python's float %).
double floored_remainder(double x, double m) {
  // fmod takes the sign of x: for x = -500 and m = 2000 it gives -500, and adding m turns that
  // into 1500.
  double r = std::fmod(x, m);
  if (r != 0.0) {
    if ((m < 0) != (r < 0)) r += m;
  } else {
    r = std::copysign(0.0, m);
  }
  return r;
}

// Neumaier's compensated sum taken one value at a time: the very additions of
// detail::compensated_sum, in the same order, without a sequence to hold the values.
class CompensatedSum {
 public:
  void add(double x) {
    const double t = sum_ + x;
    // Subtracting t from the larger operand recovers the low bits that the addition rounded away.
    // Both this order and the grouping of the terms matter: rearranging them, or letting the
    // compiler do so, loses the correction.
    if (std::fabs(sum_) >= std::fabs(x)) {
      correction_ += (sum_ - t) + x;
    } else {
      correction_ += (x - t) + sum_;
    }
    sum_ = t;
  }
  // Once the sum overflows, the correction can become infinite or NaN; leaving it out keeps an
  // infinite sum infinite.
  double total() const { return correction_ != 0.0 && std::isfinite(correction_) ? sum_ + correction_ : sum_; }

 private:
  double sum_ = 0.0;
  double correction_ = 0.0;
};

std::vector<TempoMarker> sorted_copy(const std::vector<TempoMarker>& grid) {
  std::vector<TempoMarker> sorted = grid;
  // Stability matters for markers at one position: the first in the input stays first, and
  // simplify compares later ones with it.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TempoMarker& a, const TempoMarker& b) { return a.position_ms < b.position_ms; });
  return sorted;
}

}  // namespace

namespace detail {

double compensated_sum(const std::vector<double>& values) {
  double sum = 0.0;
  double correction = 0.0;
  for (const double x : values) {
    const double t = sum + x;
    if (std::fabs(sum) >= std::fabs(x)) {
      correction += (sum - t) + x;
    } else {
      correction += (x - t) + sum;
    }
    sum = t;
  }
  if (correction != 0.0 && std::isfinite(correction)) sum += correction;
  return sum;
}

std::pair<double, double> fit_line(const std::vector<double>& xs, const std::vector<double>& ys) {
  if (xs.empty()) throw std::domain_error("float division by zero");
  const double n = static_cast<double>(xs.size());
  const double mx = compensated_sum(xs) / n;
  const double my = compensated_sum(ys) / n;
  std::vector<double> terms;
  terms.reserve(xs.size());
  for (const double x : xs) terms.push_back((x - mx) * (x - mx));
  const double sxx = compensated_sum(terms);
  double slope = 0.0;
  // With a single x, or with all xs equal, there is no spread to divide by; the slope stays 0 and
  // the line runs level through the mean of the ys.
  if (sxx != 0.0) {
    if (xs.size() != ys.size()) throw std::invalid_argument("xs and ys differ in length");
    terms.clear();
    for (std::size_t i = 0; i < xs.size(); ++i) terms.push_back((xs[i] - mx) * (ys[i] - my));
    slope = compensated_sum(terms) / sxx;
  }
  return {my - slope * mx, slope};
}

bool line_fits(const std::vector<double>& xs, const std::vector<double>& ys, double intercept, double slope) {
  if (xs.size() != ys.size()) throw std::invalid_argument("xs and ys differ in length");
  if (xs.empty()) throw std::domain_error("float division by zero");
  std::vector<double> squares;
  squares.reserve(xs.size());
  double largest = 0.0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double error = ys[i] - (intercept + slope * xs[i]);
    squares.push_back(error * error);
    largest = std::max(largest, std::fabs(error));
  }
  const double rms = std::pow(compensated_sum(squares) / static_cast<double>(squares.size()), 0.5);
  return rms <= FIT_RMS_MS && largest <= FIT_MAX_MS;
}

}  // namespace detail

namespace {

// fit_run with the compensated sum of the run's times given.
std::pair<double, double> line_of_run(const std::vector<LabelledBeat>& beats, std::size_t first, std::size_t last,
                                      double ys_total) {
  const std::size_t m = last - first + 1;
  const double n = static_cast<double>(m);
  const double my = ys_total / n;
  // The xs are 0, 1, ..., m - 1. Up to kExactRun beats every partial sum of them and of
  // their squared distances to their mean (a multiple of 1/2) is a multiple of 1/4 below
  // 2^53, so the compensated sums are exact and equal these closed forms bit for bit.
  double mx = 0.0;
  double sxx = 0.0;
  // For m = 4 the xs are 0 to 3: the mean is 6 / 4 = 1.5, and the squared distances sum to 4 * 15
  // / 3 * 0.25 = 5, which is 2.25 + 0.25 + 0.25 + 2.25. The limit also keeps m * m * m at or below
  // 2^54, within a 64-bit size_t. Raising it would break the exactness described above.
  if (m <= kExactRun) {
    mx = static_cast<double>(m * (m - 1) / 2) / n;
    sxx = static_cast<double>(m * (m * m - 1) / 3) * 0.25;
  } else {
    CompensatedSum xs;
    for (std::size_t k = 0; k < m; ++k) xs.add(static_cast<double>(k));
    mx = xs.total() / n;
    CompensatedSum squares;
    for (std::size_t k = 0; k < m; ++k) {
      const double x = static_cast<double>(k);
      squares.add((x - mx) * (x - mx));
    }
    sxx = squares.total();
  }
  double slope = 0.0;
  if (sxx != 0.0) {
    CompensatedSum products;
    for (std::size_t k = 0; k < m; ++k) products.add((static_cast<double>(k) - mx) * (beats[first + k].time_ms - my));
    slope = products.total() / sxx;
  }
  return {my - slope * mx, slope};
}

// The compensated sums of the times of beats[first..first + t] for every t reached so far:
// the runs fit_sections tries all start at one beat, and each extends or shortens the last.
class RunTimes {
 public:
  RunTimes(const std::vector<LabelledBeat>& beats, std::size_t first) : beats_(beats), first_(first) {
    sums_.reserve(beats.size() - first);
  }
  double total_to(std::size_t last) {
    // Continues from the last stored state. When the asked end was already reached, the loop adds
    // nothing and the stored sum is answered. The end must not lie before the first beat.
    CompensatedSum sum = sums_.empty() ? CompensatedSum() : sums_.back();
    for (std::size_t k = first_ + sums_.size(); k <= last; ++k) {
      sum.add(beats_[k].time_ms);
      sums_.push_back(sum);
    }
    return sums_[last - first_].total();
  }

 private:
  const std::vector<LabelledBeat>& beats_;
  std::size_t first_;
  std::vector<CompensatedSum> sums_;
};

}  // namespace

namespace detail {

std::pair<double, double> fit_run(const std::vector<LabelledBeat>& beats, std::size_t first, std::size_t last) {
  // Adds the times in the same order as RunTimes, so both give line_of_run the same total.
  CompensatedSum ys;
  for (std::size_t k = first; k <= last; ++k) ys.add(beats[k].time_ms);
  return line_of_run(beats, first, last, ys.total());
}

bool run_fits(const std::vector<LabelledBeat>& beats, std::size_t first, std::size_t last, double intercept,
              double slope) {
  const std::size_t m = last - first + 1;
  CompensatedSum squares;
  double largest = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    // x counts from the run's first beat, so the intercept must be the time at that beat, not at
    // the start of the grid.
    const double error = beats[first + k].time_ms - (intercept + slope * static_cast<double>(k));
    squares.add(error * error);
    largest = std::max(largest, std::fabs(error));
  }
  const double rms = std::pow(squares.total() / static_cast<double>(m), 0.5);
  return rms <= FIT_RMS_MS && largest <= FIT_MAX_MS;
}

}  // namespace detail

std::vector<TempoMarker> simplify(const std::vector<TempoMarker>& grid, double tolerance_ms) {
  const std::vector<TempoMarker> sorted = sorted_copy(grid);
  std::vector<TempoMarker> kept;
  for (const TempoMarker& marker : sorted) {
    if (kept.empty()) {
      kept.push_back(marker);
      continue;
    }
    const TempoMarker& prev = kept.back();
    const double beat_ms = beat_length(prev.bpm);
    // Take a kept marker at 1000 ms, 120 bpm, beat 1, and a next one at 3501 ms. That is 5.002
    // beats, rounded to 5, so it lies 1 ms off the grid, and the expected beat number is (0 + 1) %
    // 4 + 1 = 2. With beat 2 and the same tempo it is dropped.
    const double beats = (marker.position_ms - prev.position_ms) / beat_ms;
    const double rounded = std::nearbyint(beats);  // the default rounding mode sends halves to even
    const bool on_grid = std::fabs(beats - rounded) * beat_ms <= tolerance_ms;
    const bool same_tempo = std::fabs(marker.bpm - prev.bpm) <= kSameTempoBpm;
    // The count is reduced while still a double, since a long gap may hold more beats than an int
    // can.
    const int rounded_mod4 = static_cast<int>(floored_remainder(rounded, 4.0));
    const int expected_beat = floor_mod4(static_cast<long long>(prev.beat) - 1 + rounded_mod4) + 1;
    if (on_grid && same_tempo && marker.beat == expected_beat) continue;
    kept.push_back(marker);
  }
  return kept;
}

double first_downbeat_ms(const TempoMarker& marker) {
  const double beat_ms = beat_length(marker.bpm);
  // Beat 3 at 500 ms and 120 bpm puts its downbeat at 500 - 2 * 500 = -500 ms; the floored
  // remainder by the 2000 ms bar moves that to 1500 ms. A downbeat at 5000 ms loses two whole bars
  // and gives 1000 ms.
  const double downbeat = marker.position_ms - floor_mod4(static_cast<long long>(marker.beat) - 1) * beat_ms;
  const double bar_ms = 4 * beat_ms;
  if (downbeat >= 0) return downbeat - std::floor(downbeat / bar_ms) * bar_ms;
  return floored_remainder(downbeat, bar_ms);
}

std::vector<BeatPosition> beat_positions(const std::vector<TempoMarker>& grid, double end_ms) {
  const std::vector<TempoMarker> sorted = sorted_copy(grid);
  // Every tempo is checked before the first beat is laid out: a negative beat length would keep
  // the loops below from ending.
  for (const TempoMarker& marker : sorted) require_tempo(marker.bpm);
  std::vector<BeatPosition> out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const TempoMarker& marker = sorted[i];
    const double beat_ms = kMsPerMinute / marker.bpm;
    // Stopping half a beat early keeps a beat that falls just before the next marker from
    // appearing beside that marker's own first beat.
    const double stop = i + 1 < sorted.size() ? sorted[i + 1].position_ms - beat_ms / 2 : end_ms;
    double position = marker.position_ms;
    int beat = marker.beat;
    if (i == 0) {
      while (position - beat_ms >= 0) {
        position -= beat_ms;
        // Steps back one beat number: 1 becomes 4, since -1 wraps to 3.
        beat = floor_mod4(static_cast<long long>(beat) - 2) + 1;
      }
    }
    while (position < stop) {
      out.push_back({position, beat});
      position += beat_ms;
      beat = floor_mod4(beat) + 1;
    }
  }
  return out;
}

std::vector<TempoMarker> sections_from_beats(const std::vector<double>& beats, double tolerance_ms, int first_beat) {
  std::vector<TempoMarker> out;
  const std::size_t n = beats.size();
  if (n < 2) return out;
  std::size_t i = 0;
  while (i < n - 1) {
    // Later intervals are compared with this first one, not with their neighbour, so a slow drift
    // ends the run once it adds up to more than the tolerance.
    const double interval = beats[i + 1] - beats[i];
    std::size_t j = i + 1;
    while (j + 1 < n && std::fabs((beats[j + 1] - beats[j]) - interval) <= tolerance_ms) ++j;
    const double span = beats[j] - beats[i];
    if (!(span > 0.0)) throw TempoError("a run of beats spans no time");
    // Times 0, 500, 1000, 1400, 1800 give a first run of two intervals over 1000 ms, 120 bpm from
    // beat 1, then one of two intervals over 800 ms, 150 bpm from beat 3.
    const double bpm = static_cast<double>(j - i) * kMsPerMinute / span;
    require_tempo(bpm);
    out.push_back({beats[i], bpm, floor_mod4(static_cast<long long>(first_beat) - 1 + static_cast<long long>(i % 4)) + 1});
    // The beat that ends one run also opens the next, as the interval after it belongs to the new
    // tempo. The last beat opens none, having no interval after it.
    i = j;
  }
  return out;
}

std::vector<TempoMarker> shift(const std::vector<TempoMarker>& grid, double ms) {
  std::vector<TempoMarker> out;
  out.reserve(grid.size());
  for (const TempoMarker& marker : grid) out.push_back({marker.position_ms + ms, marker.bpm, marker.beat});
  return out;
}

std::vector<TempoMarker> fit_sections(const std::vector<LabelledBeat>& beats) {
  std::vector<TempoMarker> out;
  const std::size_t n = beats.size();
  std::size_t i = 0;
  while (i < n) {
    const double label = beats[i].bpm;
    require_tempo(label);
    RunTimes times(beats, i);
    std::size_t j = i;
    std::size_t good = i;
    // Last beat known to fit on one line with beat i; a single beat needs no test.
    std::size_t step = 1;
    while (true) {
      // The step doubles after a fit and halves after a miss: from i the ends tried are i + 1, i +
      // 3, i + 7, and a miss at i + 7 leads to i + 5. The end is clamped to the grid and moved
      // back to a beat carrying the run's label; if none lies beyond good, the run is complete.
      std::size_t k = std::min(j + step, n - 1);
      while (k > good && beats[k].bpm != label) --k;
      if (k <= good) break;
      const auto [intercept, slope] = line_of_run(beats, i, k, times.total_to(k));
      if (detail::run_fits(beats, i, k, intercept, slope)) {
        good = k;
        j = k;
        step *= 2;
        if (k == n - 1) break;
      } else if (step == 1) {
        break;
      } else {
        step = std::max<std::size_t>(1, step / 2);
      }
    }

    double intercept = beats[i].time_ms;
    double beat_ms = kMsPerMinute / label;
    // A single beat would give slope 0, so it keeps its own time and the label's beat length.
    if (good > i) std::tie(intercept, beat_ms) = line_of_run(beats, i, good, times.total_to(good));
    const double labelled = kMsPerMinute / label;
    CompensatedSum starts;
    // With the beat length held at the label's, the best intercept is the mean of each time less
    // its whole beats from the start. If that line fits too, it replaces the free one, and the
    // tempo returns to the label.
    for (std::size_t k = i; k <= good; ++k) starts.add(beats[k].time_ms - static_cast<double>(k - i) * labelled);
    const double label_start = starts.total() / static_cast<double>(good - i + 1);
    if (good > i && detail::run_fits(beats, i, good, label_start, labelled)) {
      intercept = label_start;
      beat_ms = labelled;
    }
    // A start within kSnapMs of the measured first beat takes that beat's own time instead of the
    // fitted one.
    const double start = std::fabs(beats[i].time_ms - intercept) <= kSnapMs ? beats[i].time_ms : intercept;
    if (!(beat_ms > 0.0)) throw TempoError("a run of beats has no beat length");
    const double bpm = kMsPerMinute / beat_ms;
    require_tempo(bpm);
    out.push_back({start, bpm, beats[i].beat});
    // Unlike in sections_from_beats, runs share no beat. As good is never below i, each pass
    // consumes at least one.
    i = good + 1;
  }
  return out;
}

}  // namespace zadidevi::grid
