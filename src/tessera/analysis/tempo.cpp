#include "tessera/analysis/tempo.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "base/fft.hpp"
#include <numbers>

#include "base/rounding.hpp"
#include "base/text.hpp"

namespace tessera::tempo {
namespace {

constexpr int kBins = N_FFT / 2 + 1;
constexpr int kAverage = static_cast<int>(FPS);  // 172 values: the moving average's window
// Bins of the low band, under LOW_BAND_HZ (N_FFT / SAMPLE_RATE bins a hertz).
constexpr int kLowBins = static_cast<int>(LOW_BAND_HZ * N_FFT / SAMPLE_RATE);

using base::fft::fftw_buffer;

const std::array<double, N_FFT>& hann_window() {
  static const auto window = [] {
    std::array<double, N_FFT> w{};
    for (int k = 0; k < N_FFT; ++k)
      w[static_cast<std::size_t>(k)] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * k / (N_FFT - 1));
    return w;
  }();
  return window;
}

double candidate_bpm(int i) { return LOW_BPM + 0.05 * i; }

// The candidate at twice or half the tempo of candidate i, -1 when off the grid.
// Candidate j = 1700 + 2i is exactly twice candidate i.
int octave_partner(int i) {
  if (1700 + 2 * i < CANDIDATES) return 1700 + 2 * i;
  if (i >= 1700) return (i - 1700) / 2;  // an odd i: the candidate just under its half
  return -1;
}

// The flux less its moving average over kAverage values (86 before, 85 after, missing
// values counting as 0), rectified.
std::vector<double> above_average(const std::vector<double>& flux) {
  const auto n = static_cast<long long>(flux.size());
  std::vector<double> prefix(flux.size() + 1, 0.0);
  for (std::size_t i = 0; i < flux.size(); ++i) prefix[i + 1] = prefix[i] + flux[i];
  std::vector<double> envelope(flux.size());
  const long long before = kAverage / 2;      // 86 values before
  const long long after = kAverage / 2 - 1;   // 85 after
  for (long long i = 0; i < n; ++i) {
    const long long lo = std::max(0LL, i - before);
    const long long hi = std::min(n - 1, i + after);
    const double average = (prefix[static_cast<std::size_t>(hi + 1)] - prefix[static_cast<std::size_t>(lo)]) / kAverage;
    envelope[static_cast<std::size_t>(i)] = std::max(0.0, flux[static_cast<std::size_t>(i)] - average);
  }
  return envelope;
}

bool occurs(std::string_view s, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return s.find(w) != std::string_view::npos; });
}

}  // namespace

Envelopes onset_envelopes(std::span<const float> signal) {
  const auto length = static_cast<long long>(signal.size());
  // Floor division, also for a signal shorter than one frame.
  const long long diff = length - N_FFT;
  const long long frames = 1 + (diff >= 0 ? diff / HOP : -((-diff + HOP - 1) / HOP));
  if (frames < 2) return {};

  const fftw_plan plan = base::fft::r2c_plan(N_FFT);
  const auto& window = hann_window();
  auto in = fftw_buffer<double>(N_FFT);
  auto out = fftw_buffer<fftw_complex>(kBins);
  std::vector<float> previous(kBins), current(kBins);
  std::vector<double> flux(static_cast<std::size_t>(frames - 1)), low(flux.size());
  for (long long i = 0; i < frames; ++i) {
    const float* frame = signal.data() + i * HOP;
    for (int k = 0; k < N_FFT; ++k) in[static_cast<std::size_t>(k)] = frame[k] * window[static_cast<std::size_t>(k)];
    fftw_execute_dft_r2c(plan, in.get(), out.get());
    for (std::size_t k = 0; k < current.size(); ++k) {
      // Spectra are single precision, and so are the compressed values and the flux.
      const auto magnitude = static_cast<float>(std::sqrt(out[k][0] * out[k][0] + out[k][1] * out[k][1]));
      current[k] = std::log1p(1000.0f * magnitude);
    }
    if (i > 0) {
      float sum = 0.0f, low_sum = 0.0f;
      for (int k = 0; k < kBins; ++k) {
        const float rise = std::max(0.0f, current[static_cast<std::size_t>(k)] - previous[static_cast<std::size_t>(k)]);
        sum += rise;
        if (k < kLowBins) low_sum += rise;
      }
      flux[static_cast<std::size_t>(i - 1)] = sum;
      low[static_cast<std::size_t>(i - 1)] = low_sum;
    }
    std::swap(previous, current);
  }
  return {above_average(flux), above_average(low)};
}

std::vector<double> onset_envelope(std::span<const float> signal) { return onset_envelopes(signal).all; }

std::vector<double> autocorr(std::span<const double> envelope) {
  const std::size_t n = envelope.size();
  if (n == 0) return {};
  double mean = 0.0;
  for (double v : envelope) mean += v;
  mean /= static_cast<double>(n);

  std::size_t size = 1;
  while (size < 2 * n) size <<= 1;
  auto real = fftw_buffer<double>(size);
  auto spectrum = fftw_buffer<fftw_complex>(size / 2 + 1);
  for (std::size_t t = 0; t < size; ++t) real[t] = t < n ? envelope[t] - mean : 0.0;
  fftw_execute_dft_r2c(base::fft::r2c_plan(size), real.get(), spectrum.get());
  for (std::size_t k = 0; k <= size / 2; ++k) {
    spectrum[k][0] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
    spectrum[k][1] = 0.0;
  }
  fftw_execute_dft_c2r(base::fft::c2r_plan(size), spectrum.get(), real.get());

  std::vector<double> result(n);
  const double scale = static_cast<double>(size);  // FFTW's inverse is not normalised
  const double zero_lag = real[0] / scale;
  const double divisor = zero_lag == 0.0 ? 1.0 : zero_lag;
  for (std::size_t k = 0; k < n; ++k)
    result[k] = real[k] / scale / divisor * static_cast<double>(n) / static_cast<double>(n - k);
  return result;
}

namespace {

// The autocorrelation at a fractional lag, interpolated between its two whole neighbours;
// nothing past its end.
std::optional<double> at_lag(const std::vector<double>& r, double lag) {
  if (!(lag < static_cast<double>(r.size()) - 1.0)) return std::nullopt;
  const auto lo = static_cast<std::size_t>(lag);
  const double frac = lag - static_cast<double>(lo);
  return r[lo] + frac * (r[lo + 1] - r[lo]);
}

// Of a slow tempo and its double, whether the low band's strong onsets come on the slow
// beat's off-beats too: then the double is the beat; when they come on the slow beats alone
// (a kick on the beat, a snare on two and four, the off-beats only hi-hats), the slow one.
// Nothing when the low band does not pulse at the slow beat: it cannot tell them apart.
std::optional<bool> low_band_says_fast(const std::vector<double>& low, double slow_bpm) {
  const double fast_period = 60.0 * FPS / (2.0 * slow_bpm);
  double on = 0.0, off = 0.0;
  int terms = 0;
  for (int k = 1; k <= OFFBEAT_TERMS; ++k) {
    const auto odd = at_lag(low, (2 * k - 1) * fast_period);
    const auto even = at_lag(low, 2 * k * fast_period);
    if (!odd || !even) break;
    off += *odd;
    on += *even;
    ++terms;
  }
  if (terms == 0 || on < LOW_PULSE * terms) return std::nullopt;
  return off >= OFFBEAT_SHARE * on;
}

std::array<double, CANDIDATES> comb(const std::vector<double>& r) {
  std::array<double, CANDIDATES> score{};
  for (int i = 0; i < CANDIDATES; ++i) {
    const double period = 60.0 * FPS / candidate_bpm(i);
    double s = 0.0;
    for (std::size_t b = 0; b < BEATS.size(); ++b)
      if (const auto v = at_lag(r, BEATS[b] * period)) s += WEIGHTS[b] * *v;
    score[static_cast<std::size_t>(i)] = s;
  }
  return score;
}

// The best candidate within one step of candidate j.
int best_near(const std::array<double, CANDIDATES>& score, int j) {
  int best = j;
  for (int k = std::max(j - 1, 0); k <= std::min(j + 1, CANDIDATES - 1); ++k)
    if (score[static_cast<std::size_t>(k)] > score[static_cast<std::size_t>(best)]) best = k;
  return best;
}

}  // namespace

std::optional<Estimate> tempo_of(std::span<const double> envelope, std::span<const double> low) {
  const std::size_t n = envelope.size();
  if (n < MIN_ENVELOPE) return std::nullopt;
  if (std::all_of(envelope.begin(), envelope.end(), [](double v) { return v == 0.0; })) return std::nullopt;
  const auto score = comb(autocorr(envelope));
  int winner = 0;
  for (int i = 1; i < CANDIDATES; ++i)
    if (score[static_cast<std::size_t>(i)] > score[static_cast<std::size_t>(winner)]) winner = i;

  // The grid spans a little more than an octave, so a reading from 85 to 87.5 has its
  // double on the grid too, and one from 160 up has its half at 80 or more. On a steady
  // pulse the two score alike: the slower one's comb reads every other beat multiple of
  // the faster one, and hi-hats on the slower beat's off-beats lift the faster one. Where
  // the low band's strong onsets fall tells them apart; without a low band that pulses,
  // the faster one of a pair on the grid is the tempo when it scores nearly as well.
  std::optional<bool> fast;
  const bool low_usable = !low.empty() && low.size() == n &&
                          std::any_of(low.begin(), low.end(), [](double v) { return v != 0.0; });
  const int partner = octave_partner(winner);
  const double read_bpm = candidate_bpm(winner);
  const bool slow_winner = partner > winner;
  const bool has_pair = slow_winner || read_bpm >= 2.0 * HALF_FLOOR_BPM;
  if (has_pair && low_usable) {
    const auto low_r = autocorr(low);
    fast = low_band_says_fast(low_r, slow_winner ? read_bpm : read_bpm / 2.0);
  }
  if (!fast && slow_winner && score[static_cast<std::size_t>(winner)] > 0.0) {
    const int best = best_near(score, partner);
    fast = score[static_cast<std::size_t>(best)] >= OCTAVE_SHARE * score[static_cast<std::size_t>(winner)];
  }
  bool halve_off_grid = false;
  if (fast && *fast && slow_winner) {
    winner = best_near(score, partner);
  } else if (fast && !*fast && !slow_winner) {
    if (partner >= 0)
      winner = best_near(score, partner);
    else
      halve_off_grid = true;  // the slow beat lies under the grid: the winner's half
  }

  const double top = score[static_cast<std::size_t>(winner)];
  const double winner_bpm = candidate_bpm(winner);
  // The other octave of the winner, when on the grid, is the same pulse and no rival.
  const int other = octave_partner(winner);
  const double other_bpm = other >= 0 ? candidate_bpm(other) : 0.0;
  double second = 0.0;
  bool any_rival = false;
  for (int i = 0; i < CANDIDATES; ++i) {
    const double bpm = candidate_bpm(i);
    if (other >= 0 && std::fabs(bpm - other_bpm) <= 0.03 * other_bpm) continue;
    if (std::fabs(bpm - winner_bpm) > 0.03 * winner_bpm) {
      second = any_rival ? std::max(second, score[static_cast<std::size_t>(i)]) : score[static_cast<std::size_t>(i)];
      any_rival = true;
    }
  }
  const double confidence = top <= 0.0 ? 0.0 : std::max(0.0, std::min(1.0, 1.0 - std::max(second, 0.0) / top));
  // A candidate half-way between two tenths is reported as the lower tenth; so is a half.
  // Candidate i's half is 42.5 + 0.025 i, (1700 + i) / 4 tenths rounded down.
  const double reported = halve_off_grid ? 0.1 * ((1700 + winner) / 4) : LOW_BPM + 0.1 * (winner / 2);
  return Estimate{base::round_half_even(reported, 1), base::round_half_even(confidence, 2)};
}

std::vector<float> excerpt(const std::filesystem::path& path, const Runner& runner) {
  return decode(path, runner, MIN_SIGNAL);
}

std::optional<Estimate> estimate_bpm(std::span<const float> signal) {
  const auto envelopes = onset_envelopes(signal);
  return tempo_of(envelopes.all, envelopes.low);
}

std::optional<double> selon_style(std::optional<double> bpm, std::optional<std::string_view> style) {
  const std::string s = base::text::lower(style.value_or(std::string_view{}));
  if (!bpm || *bpm == 0.0 || s.empty()) return bpm;
  if (occurs(s, RAPIDES) && *bpm < 120.0) return base::round_half_even(*bpm * 2.0, 1);
  if (occurs(s, DEMI_TEMPS) && *bpm < 100.0) return base::round_half_even(*bpm * 2.0, 1);
  if (occurs(s, LENTS) && *bpm > 150.0) return base::round_half_even(*bpm / 2.0, 1);
  return bpm;
}

}  // namespace tessera::tempo
