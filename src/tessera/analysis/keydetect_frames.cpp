// The signal half of key detection: spectral peaks, concert pitch and pitch frames.
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "base/fft.hpp"
#include <new>
#include <numbers>

#include "tessera/analysis/keydetect.hpp"

namespace tessera::keydetect {
namespace {

constexpr int kBins = N_FFT / 2 + 1;
constexpr int kGridColumns = N_KEYS + 1;  // the extra column only serves as key 87's neighbour
constexpr double kBinHz = static_cast<double>(SAMPLE_RATE) / N_FFT;

// Python's float modulo: the result takes the sign of the divisor.
double floored_mod(double x, double m) {
  // std::fmod keeps the sign of the dividend, so a remainder on the wrong side is moved up by one
  // divisor: -10 mod 100 is first -10, then 90.
  double r = std::fmod(x, m);
  if (r != 0.0 && ((r < 0.0) != (m < 0.0))) r += m;
  return r;
}

// Signed distance from centre to d in cents on a circle of 100, within [-50, 50). For d = 48 and
// centre = -45 it gives -7, since 48 and -52 are the same deviation.
double wrapped(double d, double centre) { return floored_mod(d - centre + 50.0, 100.0) - 50.0; }

using base::fft::fftw_buffer;

const std::array<float, N_FFT>& hann_window() {
  static const auto window = [] {
    std::array<float, N_FFT> w{};
    for (int m = 0; m < N_FFT; ++m)
      w[static_cast<std::size_t>(m)] =
          static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * m / (N_FFT - 1)));
    return w;
  }();
  return window;
}

// First bin at or above MAX_HZ, at most N_FFT/2 - 1.
int band_end() {
  int h = kBins;
  for (int b = 0; b < kBins; ++b) {
    if (b * kBinHz >= MAX_HZ) {
      h = b;
      break;
    }
  }
  return std::min(h, N_FFT / 2 - 1);
}

// For 5, 1, 3: the smaller of the first pair is 1, the larger capped by c is 3, and the greater of
// those is the median, 3.
double median3(double a, double b, double c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

}  // namespace

// Appends one frame's peaks to out, pushing to all three vectors together so that index i
// describes one peak in each of them.
void frame_peaks(std::span<const double> m, std::int64_t frame, Peaks& out) {
  static const int h = band_end();
  // Bin b + 1 is read below, so the loop stops one short of the end of m; an m of fewer than three
  // bins leaves nothing to visit.
  const int last = std::min<int>(h - 2, static_cast<int>(m.size()) - 2);
  struct Candidate {
    double hz;
    double beta;
  };
  std::vector<Candidate> candidates;
  double loudest = 0.0;
  for (int b = 1; b <= last; ++b) {
    const double alpha = m[static_cast<std::size_t>(b - 1)];
    const double beta = m[static_cast<std::size_t>(b)];
    const double gamma = m[static_cast<std::size_t>(b + 1)];
    // The strict test on the right side makes two equal neighbouring bins yield one peak, and
    // keeps the divisor below from being zero.
    if (!(beta >= alpha && beta > gamma && alpha > 0.0 && gamma > 0.0)) continue;
    // Vertex of the parabola through the three bins, as an offset from b of at most half a bin.
    // Magnitudes 2, 4, 3 give 0.5 * -1 / -3, about 0.17 bins up.
    const double p = 0.5 * (alpha - gamma) / (alpha - 2.0 * beta + gamma);
    candidates.push_back({(b + p) * kBinHz, beta});
    loudest = std::max(loudest, beta);
  }
  // The floor is relative to the frame's loudest peak, known only after the whole scan, hence a
  // second pass. Candidates under 20 Hz are dropped but still count towards that loudest value.
  for (const auto& c : candidates) {
    if (c.hz >= 20.0 && c.beta >= PEAK_FLOOR * loudest && c.beta > 1e-7) {
      out.hz.push_back(c.hz);
      out.magnitude.push_back(c.beta);
      out.rows.push_back(frame);
    }
  }
}

Peaks spectral_peaks(std::span<const float> samples) {
  Peaks peaks;
  if (samples.size() < static_cast<std::size_t>(N_FFT)) return peaks;
  // Only windows lying wholly inside the samples are counted; a tail too short for another hop is
  // left out.
  const std::size_t count = (samples.size() - N_FFT) / HOP + 1;
  const fftw_plan plan = base::fft::r2c_plan(N_FFT);
  const auto& window = hann_window();
  auto in = fftw_buffer<double>(N_FFT);
  auto out = fftw_buffer<fftw_complex>(kBins);
  std::vector<double> magnitude(kBins);
  for (std::size_t j = 0; j < count; ++j) {
    const float* frame = samples.data() + j * HOP;
    // The window and the product are single precision, as the samples are.
    for (int m = 0; m < N_FFT; ++m) in[static_cast<std::size_t>(m)] = frame[m] * window[static_cast<std::size_t>(m)];
    fftw_execute_dft_r2c(plan, in.get(), out.get());
    for (std::size_t b = 0; b < magnitude.size(); ++b)
      magnitude[b] = std::sqrt(out[b][0] * out[b][0] + out[b][1] * out[b][1]) * 2.0 / N_FFT;
    frame_peaks(magnitude, static_cast<std::int64_t>(j), peaks);
  }
  return peaks;
}

// Returns the offset from 440 Hz tuning in cents. The heaviest of ten centres, 10 cents apart,
// gives a coarse answer, which the weighted mean of the deviations around it then refines. weight
// must hold a value for each entry of hz.
double estimate_tuning(std::span<const double> hz, std::span<const double> weight) {
  if (hz.empty()) return 0.0;
  std::vector<double> deviation(hz.size());
  for (std::size_t i = 0; i < hz.size(); ++i) {
    const double cents = 1200.0 * std::log2(hz[i] / 440.0);
    deviation[i] = floored_mod(cents + 50.0, 100.0) - 50.0;
  }
  double best_centre = 0.0;
  double best_sum = -1.0;
  for (int c = -45; c <= 45; c += 10) {
    double sum = 0.0;
    for (std::size_t i = 0; i < hz.size(); ++i)
      if (std::fabs(wrapped(deviation[i], c)) <= 5.0) sum += weight[i];
    if (sum > best_sum) {
      best_sum = sum;
      best_centre = c;
    }
  }
  double total = 0.0;
  double moment = 0.0;
  for (std::size_t i = 0; i < hz.size(); ++i) {
    const double d = wrapped(deviation[i], best_centre);
    // This reach is twice that of the coarse search, so a cluster straddling the edge between two
    // centres still counts on both sides.
    if (std::fabs(d) <= 10.0) {
      total += weight[i];
      moment += weight[i] * d;
    }
  }
  if (total <= 0.0) return best_centre;
  return best_centre + moment / total;
}

// Amplitude gain of the standard A-weighting curve, without the usual scaling to 1 at 1 kHz. The
// constants are corner frequencies already squared, such as 12200 * 12200 = 148840000.
double a_weight(double hz) {
  const double f2 = hz * hz;
  return 148840000.0 * f2 * f2 /
         ((f2 + 424.36) * (f2 + 148840000.0) * std::sqrt((f2 + 11599.29) * (f2 + 544496.41)));
}

// Raised cosine that is 1 at offset 0 and falls to 0 at half of BELL_WIDTH on either side.
double bell(double offset) {
  const double x = offset / BELL_WIDTH + 0.5;
  if (!(x > 0.0 && x < 1.0)) return 0.0;
  return 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * x);
}

PitchFrames frames_from_peaks(const Peaks& peaks, const FrameOptions& options) {
  const std::size_t n = std::min({peaks.hz.size(), peaks.magnitude.size(), peaks.rows.size()});
  std::int64_t last_row = 0;
  for (std::size_t i = 0; i < n; ++i) last_row = std::max(last_row, peaks.rows[i]);
  // Rows run up to the last frame that has a peak, so silent frames at the end get none, while an
  // empty peak list still gives one row.
  const Eigen::Index frames = static_cast<Eigen::Index>(last_row) + 1;

  const double tuning = options.tuning
                            ? *options.tuning
                            : estimate_tuning(std::span(peaks.hz).first(n), std::span(peaks.magnitude).first(n)) / 100.0;

  std::vector<double> pitch(n);
  // Fractional key index: 440 Hz falls on 48 when tuning is 0. Tuning is in semitones here, hence
  // the division of the estimate by 100.
  for (std::size_t i = 0; i < n; ++i) pitch[i] = 12.0 * (std::log2(peaks.hz[i] / 440.0) + 4.0) - tuning;

  auto grid_for = [&](double shift) {
    PitchFrames grid = PitchFrames::Zero(frames, kGridColumns);
    for (std::size_t i = 0; i < n; ++i) {
      const double position = pitch[i] - shift;
      if (!std::isfinite(position) || peaks.rows[i] < 0) continue;
      const double k = std::nearbyint(position);  // halves to even
      if (k < 0.0 || k >= kGridColumns) continue;
      const double w = bell(position - k) * peaks.magnitude[i] * peaks.magnitude[i];
      double& cell = grid(static_cast<Eigen::Index>(peaks.rows[i]), static_cast<Eigen::Index>(k));
      // A cell keeps its strongest peak rather than a sum, so several peaks near one pitch don't
      // add up.
      cell = std::max(cell, w);
    }
    for (Eigen::Index k = 0; k < kGridColumns; ++k) {
      if (options.weighting) {
        const double gain = a_weight(440.0 * std::pow(2.0, (static_cast<double>(k) + shift) / 12.0 - 4.0));
        grid.col(k) *= gain * gain * gain;
      }
    }
    grid = grid.array().pow(options.compression).matrix();
    return grid;
  };
  const PitchFrames semis = grid_for(0.0);
  const PitchFrames quarters = grid_for(0.5);

  PitchFrames out = PitchFrames::Zero(frames, N_KEYS);
  for (Eigen::Index j = 0; j < frames; ++j) {
    // The sum reads quarters at i - 2, so keys 0 and 1 are never filled and stay zero.
    for (Eigen::Index i = 2; i < N_KEYS; ++i) {
      // Column k of quarters is centred on k + 0.5, so these six cells lie 0.5, 1 and 1.5
      // semitones to each side of key i.
      const double neighbours = semis(j, i - 1) + semis(j, i + 1) + quarters(j, i - 2) + quarters(j, i - 1) +
                                quarters(j, i) + quarters(j, i + 1);
      if (semis(j, i) >= options.salience * neighbours) out(j, i) = semis(j, i);
    }
  }
  if (options.divide_by_hz) {
    for (Eigen::Index k = 0; k < N_KEYS; ++k)
      out.col(k) /= 440.0 * std::pow(2.0, static_cast<double>(k) / 12.0 - 4.0) / kBinHz;
  }
  if (options.median3 && frames >= 3) {
    // Row j takes the median of rows j to j + 2, which removes a sound present in just one of them
    // and leaves two rows fewer. It needs its own matrix because the windows overlap.
    PitchFrames med(frames - 2, N_KEYS);
    for (Eigen::Index j = 0; j + 2 < frames; ++j)
      for (Eigen::Index k = 0; k < N_KEYS; ++k) med(j, k) = median3(out(j, k), out(j + 1, k), out(j + 2, k));
    return med;
  }
  return out;
}

PitchFrames pitch_frames(std::span<const float> samples) {
  FrameOptions options;
  options.divide_by_hz = DIVIDE_BY_HZ;
  options.median3 = MEDIAN3;
  return frames_from_peaks(spectral_peaks(samples), options);
}

}  // namespace tessera::keydetect
