// Segment features of the Mixed In Key-like energy model: 32-beat segments described by
// their loudness, tempo and, band by band, the strength and regularity of their onsets.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "tessera/analysis/energy_mik.hpp"
#include "tessera/analysis/energy_mik_internal.hpp"

namespace tessera::energy_mik {

namespace {

// Shorter ranges are skipped, which also keeps band_features from dividing by a length of zero.
constexpr int kMinSegmentFrames = 8;
constexpr int kGridPoints = BEATS_PER_SEGMENT * GRID_PER_BEAT;  // 128
constexpr int kPhases = 64;
constexpr double kMinTempo = 70.0;
constexpr double kMaxTempo = 190.0;

// `_read` on a raw column: linear interpolation, 0.0 outside [0, n - 1).
inline double read_at(const float* series, Eigen::Index n, double p) {
  const double i_f = std::floor(p);
  // The negated comparisons also turn away a NaN position before the cast to an integer, which
  // would be undefined. With n = 10, p = 8.25 gives 0.75 * series[8] + 0.25 * series[9], while p =
  // 9 gives 0.0 because it has no right neighbour.
  if (!(i_f >= 0.0) || !(i_f + 1.0 < static_cast<double>(n))) return 0.0;
  const Eigen::Index i = static_cast<Eigen::Index>(i_f);
  const double frac = p - i_f;
  return static_cast<double>(series[i]) * (1.0 - frac) + static_cast<double>(series[i + 1]) * frac;
}

const std::array<double, kGridPoints>& grid_window() {
  // A Hann window, built once on first use: zero at j = 0 and j = 127 and highest in the middle,
  // so the segment's edges weigh little in the choice of phase.
  static const std::array<double, kGridPoints> h = [] {
    std::array<double, kGridPoints> out{};
    for (int j = 0; j < kGridPoints; ++j)
      out[static_cast<std::size_t>(j)] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / (kGridPoints - 1));
    return out;
  }();
  return h;
}

// The eleven per-band features of one segment, in PER_BAND order.
std::array<double, 11> band_features(const float* strength, const float* onset, const float* floor_series,
                                     Eigen::Index n, Eigen::Index a, Eigen::Index b, double step) {
  // The series are whole columns of n frames and the segment is [a, b), so grid reads may run past
  // b into the next segment. `step` is the fractional number of frames between grid points.
  const auto& h = grid_window();
  const double len = static_cast<double>(b - a);
  double sum_e = 0.0, sum_e2 = 0.0, sum_f2 = 0.0;
  for (Eigen::Index t = a; t < b; ++t) {
    const double e = strength[t];
    const double f = floor_series[t];
    sum_e += e;
    sum_e2 += e * e;
    sum_f2 += f * f;
  }
  std::array<double, 11> out{};
  out[0] = 50.0 * std::sqrt(sum_e2 / len);
  out[1] = 50.0 * sum_e / len;
  out[2] = 50.0 * std::sqrt(sum_f2 / len);

  // Phase of the grid that best lines up with the band's onsets; the first on ties.
  int best_phase = 0;
  double best_score = 0.0;
  for (int i = 0; i < kPhases; ++i) {
    const double phase = static_cast<double>(i) / kPhases;
    double score = 0.0;
    for (int j = 0; j < kGridPoints; ++j)
      score += h[static_cast<std::size_t>(j)] * read_at(strength, n, static_cast<double>(a) + step * (phase + j));
    if (i == 0 || score > best_score) {
      best_score = score;
      best_phase = i;
    }
  }
  const double phase = static_cast<double>(best_phase) / kPhases;

  std::array<double, kGridPoints> grid{};
  double sum_h = 0.0, sum_fg = 0.0, sum_foff = 0.0;
  for (int j = 0; j < kGridPoints; ++j) {
    const double g = static_cast<double>(a) + step * (phase + j);
    // Adding the frame on either side still catches an onset that falls one frame off the grid.
    grid[static_cast<std::size_t>(j)] =
        read_at(strength, n, g - 1) + read_at(strength, n, g) + read_at(strength, n, g + 1);
    sum_h += read_at(onset, n, g - 1) + read_at(onset, n, g) + read_at(onset, n, g + 1);
    // The weights 0.5, 1, 1, 1 and 0.5 add up to 4, so the factor 0.25 makes this a weighted mean,
    // whereas grid and sum_h take plain sums of three reads.
    sum_fg += 0.25 * (0.5 * read_at(floor_series, n, g - 2) + read_at(floor_series, n, g - 1) +
                      read_at(floor_series, n, g) + read_at(floor_series, n, g + 1) +
                      0.5 * read_at(floor_series, n, g + 2));
    sum_foff += read_at(floor_series, n, g + step / 2);
  }

  std::array<double, GRID_PER_BEAT> position{};
  for (int c = 0; c < GRID_PER_BEAT; ++c) {
    double sum = 0.0;
    for (int m = 0; m < BEATS_PER_SEGMENT; ++m) sum += grid[static_cast<std::size_t>(GRID_PER_BEAT * m + c)];
    position[static_cast<std::size_t>(c)] = sum / BEATS_PER_SEGMENT;
  }
  int strongest = 0;
  for (int c = 1; c < GRID_PER_BEAT; ++c)
    if (position[static_cast<std::size_t>(c)] > position[static_cast<std::size_t>(strongest)]) strongest = c;
  // Wraps within the beat: when strongest is 3, at(strongest + 2) reads position 1.
  auto at = [&](int c) { return position[static_cast<std::size_t>(c % GRID_PER_BEAT)]; };

  // A copy is sorted because the hit count below needs grid in time order. The comparator puts NaN
  // last; a plain < would break the strict ordering std::sort requires.
  std::array<double, kGridPoints> sorted = grid;
  std::sort(sorted.begin(), sorted.end(), [](double x, double y) { return x < y || (!std::isnan(x) && std::isnan(y)); });
  const double top = lookup(sorted.data(), sorted.size(), 0.9);

  out[3] = 50.0 * at(strongest);
  out[4] = 50.0 * at(strongest + 2);
  out[5] = 25.0 * (at(strongest + 1) + at(strongest + 3));
  out[6] = 50.0 * (sum_h / kGridPoints);
  out[7] = 50.0 * (sum_fg / kGridPoints);
  out[8] = 50.0 * (sum_foff / kGridPoints);
  // A silent band keeps 0.0 in both slots. If just the 32 points at the strongest position pass
  // half of top, out[9] is 32 / 32 = 1.0 and out[10] is 32 / 128 = 0.25.
  if (top > 0.0) {
    int beat_hits = 0, grid_hits = 0;
    for (int j = 0; j < kGridPoints; ++j) {
      if (grid[static_cast<std::size_t>(j)] > 0.5 * top) {
        ++grid_hits;
        if (j % GRID_PER_BEAT == strongest) ++beat_hits;
      }
    }
    out[9] = static_cast<double>(beat_hits) / BEATS_PER_SEGMENT;
    out[10] = static_cast<double>(grid_hits) / kGridPoints;
  }
  return out;
}

}  // namespace

std::vector<Segment> segment_features(const Frames& frames, double bpm) {
  const Eigen::Index n = frames.rms_spec.size();
  std::vector<Segment> segments;
  if (n == 0) return segments;
  const double fps = static_cast<double>(SAMPLE_RATE) / HOP;
  // Frames per beat, so bpm must be finite and positive, as fold_tempo ensures. At 120 bpm a
  // segment lasts 32 * 0.5 = 16 seconds.
  const double per_beat = 60.0 / bpm * fps;
  const double length = BEATS_PER_SEGMENT * per_beat;
  const double step = per_beat / GRID_PER_BEAT;

  // Track-level series, made independent of the overall gain.
  Eigen::VectorXf sorted_spec = frames.rms_spec;
  std::sort(sorted_spec.begin(), sorted_spec.end(),
            [](float x, float y) { return x < y || (!std::isnan(x) && std::isnan(y)); });
  const float level = lookup(sorted_spec.data(), static_cast<std::size_t>(n), NORM_QUANTILE);
  // The lower bound of 0.0001 caps the gain at 10000 for a nearly silent track; a level of zero or
  // NaN leaves the series unscaled.
  const float scale = level > 0.0f ? 1.0f / std::max(level, 0.0001f) : 1.0f;
  const Eigen::MatrixXf onset = frames.onset * scale;
  const Eigen::MatrixXf rest = frames.rest * scale;
  const Eigen::MatrixXf floor_series = sliding_quantile(rest, FLOOR_HALF, FLOOR_QUANTILE, 0);
  // The first and last frames keep their raw onset, as they lack a neighbour for the 1/4, 1/2, 1/4
  // smoothing.
  Eigen::MatrixXf smoothed = onset;
  if (n > 2)
    smoothed.middleRows(1, n - 2) =
        0.25f * onset.topRows(n - 2) + 0.5f * onset.middleRows(1, n - 2) + 0.25f * onset.bottomRows(n - 2);
  const Eigen::MatrixXf positive = smoothed.cwiseMax(0.0f);
  const Eigen::MatrixXf strength =
      (positive + static_cast<float>(FLOOR_WEIGHT) * floor_series).cwiseMax(0.0f);

  // A trailing part counts as a segment from about 0.7 of the full length: a ratio of 2.75 gives 3
  // segments, 2.6 gives 2 and drops the rest.
  const Eigen::Index count = std::max<Eigen::Index>(1, static_cast<Eigen::Index>(std::floor(static_cast<double>(n) / length + 0.3)));
  for (Eigen::Index s = 0; s < count; ++s) {
    // Both bounds come from multiples of length, not from a running sum, so rounding does not
    // build up and neighbouring segments meet without gap or overlap.
    const Eigen::Index a = static_cast<Eigen::Index>(std::floor(static_cast<double>(s) * length));
    const Eigen::Index b = std::min(n, static_cast<Eigen::Index>(std::floor(static_cast<double>(s + 1) * length)));
    if (b - a < kMinSegmentFrames) continue;
    Segment segment;
    segment.start = static_cast<double>(a) / fps;
    segment.end = static_cast<double>(b) / fps;
    segment.features.resize(static_cast<Eigen::Index>(N_FEATURES));
    double power = 0.0;
    // Loudness uses the unscaled series, so unlike the band features it still depends on the
    // track's gain.
    for (Eigen::Index t = a; t < b; ++t) power += static_cast<double>(frames.rms_time[t]) * frames.rms_time[t];
    const double rms = std::sqrt(power / static_cast<double>(b - a));
    segment.features[0] = 20.0 * std::log10(std::max(rms, 1e-10));
    segment.features[1] = bpm;
    for (Eigen::Index k = 0; k < static_cast<Eigen::Index>(N_BANDS); ++k) {
      const auto values = band_features(strength.col(k).data(), positive.col(k).data(), floor_series.col(k).data(),
                                        n, a, b, step);
      // The bands follow the global features in blocks of PER_BAND.size(), which must equal the
      // eleven values returned or the blocks would overlap or leave gaps.
      for (std::size_t v = 0; v < values.size(); ++v)
        segment.features[static_cast<Eigen::Index>(GLOBAL.size() + PER_BAND.size() * static_cast<std::size_t>(k) + v)] =
            values[v];
    }
    segments.push_back(std::move(segment));
  }
  return segments;
}

// Brings the tempo into 70 to 190 by octaves: 60 becomes 120 and 200 becomes 100. Doubling from
// below 70 stays under 140, so the second loop cannot undo the first.
double fold_tempo(double bpm) {
  // An infinite tempo would halve forever; NaN would pass through as a tempo.
  if (!std::isfinite(bpm) || !(bpm > 0.0)) throw AudioError("tempo inconnu");
  while (bpm < kMinTempo) bpm *= 2.0;
  while (bpm > kMaxTempo) bpm /= 2.0;
  return bpm;
}

std::vector<Segment> analyse(const Stereo& stereo, std::optional<double> bpm) {
  if (!bpm) throw AudioError("tempo inconnu");
  // Folding first rejects an unusable tempo before the frame analysis is run.
  const double folded = fold_tempo(*bpm);
  return segment_features(frame_analysis(stereo), folded);
}

std::vector<Segment> analyse(const Eigen::VectorXf& mono, std::optional<double> bpm) {
  if (!bpm) throw AudioError("tempo inconnu");
  const double folded = fold_tempo(*bpm);
  Stereo stereo(mono.size(), 2);
  stereo.col(0) = mono;
  stereo.col(1) = mono;
  return segment_features(frame_analysis(stereo), folded);
}

}  // namespace tessera::energy_mik
