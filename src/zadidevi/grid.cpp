#include "zadidevi/grid.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace zadidevi::grid {
namespace {

constexpr double kMsPerMinute = 60000.0;
constexpr double kSameTempoBpm = 0.01;
constexpr double kSnapMs = 0.5;

void require_tempo(double bpm) {
  if (!(bpm > 0.0) || !std::isfinite(bpm)) {
    throw TempoError("tempo must be above 0 bpm, got " + std::to_string(bpm));
  }
}

double beat_length(double bpm) {
  require_tempo(bpm);
  return kMsPerMinute / bpm;
}

int floor_mod4(long long value) { return static_cast<int>(((value % 4) + 4) % 4); }

// The remainder of a double taken with the divisor's sign (Python's float %).
double floored_remainder(double x, double m) {
  double r = std::fmod(x, m);
  if (r != 0.0) {
    if ((m < 0) != (r < 0)) r += m;
  } else {
    r = std::copysign(0.0, m);
  }
  return r;
}

std::vector<TempoMarker> sorted_copy(const std::vector<TempoMarker>& grid) {
  std::vector<TempoMarker> sorted = grid;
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
    const double beats = (marker.position_ms - prev.position_ms) / beat_ms;
    const double rounded = std::nearbyint(beats);  // the default rounding mode sends halves to even
    const bool on_grid = std::fabs(beats - rounded) * beat_ms <= tolerance_ms;
    const bool same_tempo = std::fabs(marker.bpm - prev.bpm) <= kSameTempoBpm;
    const int rounded_mod4 = static_cast<int>(floored_remainder(rounded, 4.0));
    const int expected_beat = floor_mod4(static_cast<long long>(prev.beat) - 1 + rounded_mod4) + 1;
    if (on_grid && same_tempo && marker.beat == expected_beat) continue;
    kept.push_back(marker);
  }
  return kept;
}

double first_downbeat_ms(const TempoMarker& marker) {
  const double beat_ms = beat_length(marker.bpm);
  const double downbeat = marker.position_ms - floor_mod4(static_cast<long long>(marker.beat) - 1) * beat_ms;
  const double bar_ms = 4 * beat_ms;
  if (downbeat >= 0) return downbeat - std::floor(downbeat / bar_ms) * bar_ms;
  return floored_remainder(downbeat, bar_ms);
}

std::vector<BeatPosition> beat_positions(const std::vector<TempoMarker>& grid, double end_ms) {
  const std::vector<TempoMarker> sorted = sorted_copy(grid);
  for (const TempoMarker& marker : sorted) require_tempo(marker.bpm);
  std::vector<BeatPosition> out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const TempoMarker& marker = sorted[i];
    const double beat_ms = kMsPerMinute / marker.bpm;
    const double stop = i + 1 < sorted.size() ? sorted[i + 1].position_ms - beat_ms / 2 : end_ms;
    double position = marker.position_ms;
    int beat = marker.beat;
    if (i == 0) {
      while (position - beat_ms >= 0) {
        position -= beat_ms;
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
    const double interval = beats[i + 1] - beats[i];
    std::size_t j = i + 1;
    while (j + 1 < n && std::fabs((beats[j + 1] - beats[j]) - interval) <= tolerance_ms) ++j;
    const double span = beats[j] - beats[i];
    if (!(span > 0.0)) throw TempoError("a run of beats spans no time");
    const double bpm = static_cast<double>(j - i) * kMsPerMinute / span;
    require_tempo(bpm);
    out.push_back({beats[i], bpm, floor_mod4(static_cast<long long>(first_beat) - 1 + static_cast<long long>(i % 4)) + 1});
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
  std::vector<double> xs;
  std::vector<double> ys;
  const auto take_run = [&](std::size_t i, std::size_t last) {
    xs.clear();
    ys.clear();
    for (std::size_t k = i; k <= last; ++k) {
      xs.push_back(static_cast<double>(k - i));
      ys.push_back(beats[k].time_ms);
    }
  };

  std::size_t i = 0;
  while (i < n) {
    const double label = beats[i].bpm;
    require_tempo(label);
    std::size_t j = i;
    std::size_t good = i;
    std::size_t step = 1;
    while (true) {
      std::size_t k = std::min(j + step, n - 1);
      while (k > good && beats[k].bpm != label) --k;
      if (k <= good) break;
      take_run(i, k);
      const auto [intercept, slope] = detail::fit_line(xs, ys);
      if (detail::line_fits(xs, ys, intercept, slope)) {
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

    take_run(i, good);
    double intercept = beats[i].time_ms;
    double beat_ms = kMsPerMinute / label;
    if (good > i) std::tie(intercept, beat_ms) = detail::fit_line(xs, ys);
    const double labelled = kMsPerMinute / label;
    std::vector<double> starts;
    starts.reserve(xs.size());
    for (std::size_t k = 0; k < xs.size(); ++k) starts.push_back(ys[k] - xs[k] * labelled);
    const double label_start = detail::compensated_sum(starts) / static_cast<double>(starts.size());
    if (good > i && detail::line_fits(xs, ys, label_start, labelled)) {
      intercept = label_start;
      beat_ms = labelled;
    }
    const double start = std::fabs(beats[i].time_ms - intercept) <= kSnapMs ? beats[i].time_ms : intercept;
    if (!(beat_ms > 0.0)) throw TempoError("a run of beats has no beat length");
    const double bpm = kMsPerMinute / beat_ms;
    require_tempo(bpm);
    out.push_back({start, bpm, beats[i].beat});
    i = good + 1;
  }
  return out;
}

}  // namespace zadidevi::grid
