#include "tessera/analysis/tempo.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <mutex>
#include <numbers>

#include "base/fft.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"
#include "tessera/analysis/tempo_internal.hpp"

namespace tessera::tempo {
namespace {

constexpr int kBins = N_FFT / 2 + 1;
constexpr int kAverage = static_cast<int>(FPS);  // 172 values: the moving average's window
// Bins of the bands (N_FFT / SAMPLE_RATE bins a hertz): the low band, the kick's body and the
// band the snare is weighed against, under LOW_BAND_HZ, KICK_BODY_HZ and KICK_HZ, the snare's,
// from the first bin above SNARE_HZ, and the band under the hats, from the first bin above
// MID_HZ to the snare's.
constexpr int kLowBins = static_cast<int>(LOW_BAND_HZ * N_FFT / SAMPLE_RATE);
constexpr int kKickBodyBins = static_cast<int>(KICK_BODY_HZ * N_FFT / SAMPLE_RATE) + 1;
constexpr int kKickBins = static_cast<int>(KICK_HZ * N_FFT / SAMPLE_RATE) + 1;
constexpr int kSnareBin = static_cast<int>(SNARE_HZ * N_FFT / SAMPLE_RATE) + 1;
constexpr int kMidBin = static_cast<int>(MID_HZ * N_FFT / SAMPLE_RATE) + 1;
static_assert(kKickBodyBins == 12 && kKickBins == 38 && kSnareBin == 279 && kMidBin == 93);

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

bool occurs(std::string_view s, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return s.find(w) != std::string_view::npos; });
}

// The autocorrelation at a fractional lag, interpolated between its two whole neighbours;
// nothing past its end.
std::optional<double> at_lag(std::span<const double> r, double lag) {
  if (!(lag < static_cast<double>(r.size()) - 1.0)) return std::nullopt;
  const auto lo = static_cast<std::size_t>(lag);
  const double frac = lag - static_cast<double>(lo);
  return r[lo] + frac * (r[lo + 1] - r[lo]);
}

// A snare band's rise h weighed against the kick band's k: h * h / (h + KICK_WEIGHT * k).
double snare_part(double h, double k) { return h > 0.0 ? h * h / (h + KICK_WEIGHT * k) : 0.0; }

// The median of the power rises of the NOISE_BINS bins each side of bin k (fewer at the top).
double noise_rise(const std::vector<float>& rise, int k) {
  std::array<float, 2 * NOISE_BINS + 1> near{};
  if (k + NOISE_BINS < kBins) {
    std::copy_n(rise.begin() + (k - NOISE_BINS), near.size(), near.begin());
    return internal::median_of_nine(near);
  }
  std::size_t count = 0;
  for (int j = k - NOISE_BINS; j < kBins; ++j) near[count++] = rise[static_cast<std::size_t>(j)];
  const auto middle = near.begin() + static_cast<std::ptrdiff_t>(count / 2);
  std::nth_element(near.begin(), middle, near.begin() + static_cast<std::ptrdiff_t>(count));
  return *middle;
}

// The fluxes of one frame against the one before, summed into the envelopes' raw values.
struct Fluxes {
  std::vector<double> all, low, low_power, kick, snare, mid;
  double noise = 0.0;  // the snare's parts counted on the median rises
  double power = 0.0;  // the whole spectrum's power rise
  double mid_noise = 0.0, top_noise = 0.0;  // the median rises under SNARE_HZ and from it up
};

void add_frame(const std::vector<float>& compressed, const std::vector<float>& previous_compressed,
               const std::vector<float>& power, const std::vector<float>& previous_power, std::vector<float>& rise,
               std::size_t at, Fluxes& out) {
  float sum = 0.0f, low_sum = 0.0f;
  for (int k = 0; k < kBins; ++k) {
    const auto b = static_cast<std::size_t>(k);
    const float up = std::max(0.0f, compressed[b] - previous_compressed[b]);
    sum += up;
    if (k < kLowBins) low_sum += up;
  }
  out.all[at] = sum;
  out.low[at] = low_sum;
  // Power rises where the rules read them: under KICK_HZ (which holds the low band), and from
  // the first median window of the band under the hats up; the whole spectrum's on the frames
  // that count the noise share.
  const bool counted = at % NOISE_EVERY == 0;
  const auto rise_at = [&](int k) {
    const auto b = static_cast<std::size_t>(k);
    rise[b] = std::max(0.0f, power[b] - previous_power[b]);
    return static_cast<double>(rise[b]);
  };
  double kick = 0.0, body = 0.0, low_power = 0.0, snare = 0.0, whole = 0.0;
  for (int k = 0; k < kKickBins; ++k) {
    const double up = rise_at(k);
    kick += up;
    if (k < kKickBodyBins) body += up;
    if (k < kLowBins) low_power += up;
  }
  for (int k = kMidBin - NOISE_BINS; k < kBins; ++k) {
    const double up = rise_at(k);
    if (k >= kSnareBin) snare += up;
  }
  double mid = 0.0;
  for (int k = kMidBin; k < kSnareBin; ++k) mid += noise_rise(rise, k);
  out.low_power[at] = low_power;
  out.kick[at] = body;
  out.snare[at] = snare_part(snare, kick);
  out.mid[at] = mid;
  if (counted) {
    for (int k = 0; k < kBins; ++k)
      whole += std::max(0.0f, power[static_cast<std::size_t>(k)] - previous_power[static_cast<std::size_t>(k)]);
    // A share of the whole excerpt: one frame in NOISE_EVERY tells it as well as all of them.
    double noise = 0.0;
    for (int k = kSnareBin; k < kBins; ++k) noise += noise_rise(rise, k);
    out.noise += snare_part(noise, kick);
    out.power += whole;
    out.mid_noise += mid;
    out.top_noise += noise;
  }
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
  std::vector<float> previous(kBins), current(kBins), previous_power(kBins), power(kBins), rise(kBins);
  const auto values = static_cast<std::size_t>(frames - 1);
  Fluxes fluxes{std::vector<double>(values), std::vector<double>(values), std::vector<double>(values),
                std::vector<double>(values), std::vector<double>(values), std::vector<double>(values)};
  for (long long i = 0; i < frames; ++i) {
    const float* frame = signal.data() + i * HOP;
    for (int k = 0; k < N_FFT; ++k) in[static_cast<std::size_t>(k)] = frame[k] * window[static_cast<std::size_t>(k)];
    fftw_execute_dft_r2c(plan, in.get(), out.get());
    for (std::size_t k = 0; k < current.size(); ++k) {
      // Spectra are single precision, and so are the compressed values and the flux.
      const double squared = out[k][0] * out[k][0] + out[k][1] * out[k][1];
      power[k] = static_cast<float>(squared);
      current[k] = std::log1p(1000.0f * static_cast<float>(std::sqrt(squared)));
    }
    if (i > 0) add_frame(current, previous, power, previous_power, rise, static_cast<std::size_t>(i - 1), fluxes);
    std::swap(previous, current);
    std::swap(previous_power, power);
  }
  const double noise = fluxes.power > 0.0 ? fluxes.noise / fluxes.power : 0.0;
  const double tilt = fluxes.top_noise > 0.0 ? fluxes.mid_noise / (kSnareBin - kMidBin) /
                                                   (fluxes.top_noise / (kBins - kSnareBin))
                                             : 0.0;
  // Without a kit the low band holds a bass line, whose notes on the beat are the louder
  // ones: its power rises keep them louder, compressed ones would make them alike.
  return {internal::above_average(fluxes.all),
          internal::above_average(noise >= SNARE_SHARE ? fluxes.low : fluxes.low_power),
          internal::above_average(fluxes.snare), internal::above_average(fluxes.kick),
          internal::above_average(fluxes.mid),   noise, tilt};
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

namespace internal {

// The median of nine values, by the exchange network of the fast median searches (a selection
// would cost as much as the rest of the envelopes together).
static_assert(NOISE_BINS == 4);
float median_of_nine(std::array<float, 9> p) {
  const auto order = [&p](std::size_t a, std::size_t b) {
    const float low = std::min(p[a], p[b]);
    p[b] = std::max(p[a], p[b]);
    p[a] = low;
  };
  order(1, 2), order(4, 5), order(7, 8), order(0, 1), order(3, 4), order(6, 7), order(1, 2), order(4, 5);
  order(7, 8), order(0, 3), order(5, 8), order(4, 7), order(3, 6), order(1, 4), order(2, 5), order(4, 7);
  order(4, 2), order(6, 4), order(4, 2);
  return p[4];
}

std::vector<double> above_average(std::span<const double> flux) {
  const auto n = static_cast<long long>(flux.size());
  std::vector<double> prefix(flux.size() + 1, 0.0);
  for (std::size_t i = 0; i < flux.size(); ++i) prefix[i + 1] = prefix[i] + flux[i];
  std::vector<double> envelope(flux.size());
  const long long before = kAverage / 2;     // 86 values before
  const long long after = kAverage / 2 - 1;  // 85 after
  for (long long i = 0; i < n; ++i) {
    const long long lo = std::max(0LL, i - before);
    const long long hi = std::min(n - 1, i + after);
    const double average = (prefix[static_cast<std::size_t>(hi + 1)] - prefix[static_cast<std::size_t>(lo)]) / kAverage;
    envelope[static_cast<std::size_t>(i)] = std::max(0.0, flux[static_cast<std::size_t>(i)] - average);
  }
  return envelope;
}

int best_near(std::span<const double> score, int j) {
  int best = j;
  for (int k = std::max(j - 1, 0); k <= std::min(j + 1, CANDIDATES - 1); ++k)
    if (score[static_cast<std::size_t>(k)] > score[static_cast<std::size_t>(best)]) best = k;
  return best;
}

Sums beat_sums(std::span<const double> r, double period, int most) {
  Sums sums;
  for (int k = 1; k <= most; ++k) {
    const auto odd = at_lag(r, (2 * k - 1) * period);
    const auto even = at_lag(r, 2 * k * period);
    if (!odd || !even) break;
    sums.odd += *odd;
    sums.even += *even;
    ++sums.terms;
  }
  return sums;
}

std::optional<bool> backbeat(const Sums& slow_beats) {
  if (slow_beats.terms == 0 || !(slow_beats.even > 0.0)) return std::nullopt;
  if (slow_beats.odd <= BACKBEAT_SHARE * slow_beats.even) return true;
  return std::nullopt;
}

bool kick_every_other(const Sums& slow_beats) {
  return slow_beats.terms > 0 && slow_beats.even > 0.0 && slow_beats.odd <= KICK_SHARE * slow_beats.even;
}

double phase_cosine(std::span<const double> a, std::span<const double> b, double period) {
  std::complex<double> phase_a{}, phase_b{};
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t t = 0; t < n; ++t) {
    const auto turn = std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(t) / period);
    phase_a += a[t] * turn;
    phase_b += b[t] * turn;
  }
  const double size = std::abs(phase_a) * std::abs(phase_b);
  return size > 0.0 ? std::real(phase_a * std::conj(phase_b)) / size : 1.0;
}

bool off_the_kick(double cosine) { return cosine <= OFF_KICK_COSINE; }

bool snare_every_beat(const Sums& slow_beats, double tilt) {
  return slow_beats.terms > 0 && slow_beats.even > 0.0 && slow_beats.odd >= MID_EVERY_SHARE * slow_beats.even &&
         tilt >= MID_TILT;
}

std::optional<bool> offbeats(const Sums& fast_periods) {
  if (fast_periods.terms == 0 || fast_periods.even < LOW_PULSE * fast_periods.terms) return std::nullopt;
  return fast_periods.odd >= OFFBEAT_SHARE * fast_periods.even;
}

bool double_wins(double twice, double once) { return once > 0.0 && twice >= OCTAVE_SHARE * once; }

double confidence(std::span<const double> score, int winner) {
  const double top = score[static_cast<std::size_t>(winner)];
  const double winner_bpm = candidate_bpm(winner);
  // The other octave of the winner, when on the grid, is the same pulse and no rival.
  const int other = octave_partner(winner);
  const double other_bpm = other >= 0 ? candidate_bpm(other) : 0.0;
  double second = 0.0;
  bool any_rival = false;
  for (int i = 0; i < CANDIDATES; ++i) {
    const double bpm = candidate_bpm(i);
    if (other >= 0 && std::fabs(bpm - other_bpm) <= RIVAL_SHARE * other_bpm) continue;
    if (std::fabs(bpm - winner_bpm) > RIVAL_SHARE * winner_bpm) {
      second = any_rival ? std::max(second, score[static_cast<std::size_t>(i)]) : score[static_cast<std::size_t>(i)];
      any_rival = true;
    }
  }
  return top <= 0.0 ? 0.0 : std::max(0.0, std::min(1.0, 1.0 - std::max(second, 0.0) / top));
}

}  // namespace internal

namespace {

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

// An envelope beside the whole one that may be read: as long, and not all zero.
bool usable(const std::vector<double>& band, std::size_t n) {
  return band.size() == n && std::any_of(band.begin(), band.end(), [](double v) { return v != 0.0; });
}

// Of the slow tempo `slow_bpm` and its double, whether the double is the beat: the snare's
// word (with the kick's, or the band under the hats', where the snare strikes every slow
// beat), else the low band's; nothing when neither tells.
std::optional<bool> octave_says_fast(const Envelopes& e, double slow_bpm) {
  const std::size_t n = e.all.size();
  const double period = 60.0 * FPS / slow_bpm;
  if (usable(e.snare, n) && e.snare_noise >= SNARE_SHARE) {
    const auto snare = internal::beat_sums(autocorr(e.snare), period, BACKBEAT_TERMS);
    if (const auto slow = internal::backbeat(snare)) return !*slow;
    // Not a backbeat: where the snare pulses on the slow beats it strikes every one of them.
    if (snare.even > 0.0 && usable(e.kick, n)) {
      if (internal::kick_every_other(internal::beat_sums(autocorr(e.kick), period, BACKBEAT_TERMS)) &&
          internal::off_the_kick(internal::phase_cosine(e.snare, e.kick, period)))
        return true;
      // Else (a kick on every slow beat, or a snare band that a slow beat's hats fill) where the
      // snare's noise falls under the hats.
      if (usable(e.mid, n) &&
          internal::snare_every_beat(internal::beat_sums(autocorr(e.mid), period, BACKBEAT_TERMS), e.mid_tilt) &&
          internal::off_the_kick(internal::phase_cosine(e.mid, e.kick, period)))
        return true;
    }
  }
  if (usable(e.low, n)) {
    const auto r = autocorr(e.low);
    return internal::offbeats(internal::beat_sums(r, 60.0 * FPS / (2.0 * slow_bpm), OFFBEAT_TERMS));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Estimate> tempo_of(const Envelopes& envelopes) {
  const auto& envelope = envelopes.all;
  if (envelope.size() < MIN_ENVELOPE) return std::nullopt;
  if (std::all_of(envelope.begin(), envelope.end(), [](double v) { return v == 0.0; })) return std::nullopt;
  const auto score = comb(autocorr(envelope));
  int winner = 0;
  for (int i = 1; i < CANDIDATES; ++i)
    if (score[static_cast<std::size_t>(i)] > score[static_cast<std::size_t>(winner)]) winner = i;

  // The grid spans a little more than an octave, so a reading from 85 to 87.5 has its
  // double on the grid too, and one from 156 up has its half at 78 or more: the comb scores
  // the two alike, and where the snare and the kick fall tells them apart.
  const int partner = octave_partner(winner);
  const double read_bpm = candidate_bpm(winner);
  const bool slow_winner = partner > winner;
  const bool has_pair = slow_winner || read_bpm >= 2.0 * HALF_FLOOR_BPM;
  std::optional<bool> fast;
  if (has_pair) fast = octave_says_fast(envelopes, slow_winner ? read_bpm : read_bpm / 2.0);
  if (!fast && slow_winner) {
    fast = internal::double_wins(score[static_cast<std::size_t>(internal::best_near(score, partner))],
                                 score[static_cast<std::size_t>(winner)]);
  }
  bool halve_off_grid = false;
  if (fast && *fast && slow_winner) {
    winner = internal::best_near(score, partner);
  } else if (fast && !*fast && !slow_winner) {
    if (partner >= 0)
      winner = internal::best_near(score, partner);
    else
      halve_off_grid = true;  // the slow beat lies under the grid: the winner's half
  }

  const double confidence = internal::confidence(score, winner);
  // A candidate half-way between two tenths is reported as the lower tenth; so is a half.
  // Candidate i's half is 42.5 + 0.025 i, (1700 + i) / 4 tenths rounded down.
  const double reported = halve_off_grid ? 0.1 * ((1700 + winner) / 4) : LOW_BPM + 0.1 * (winner / 2);
  return Estimate{base::round_half_even(reported, 1), base::round_half_even(confidence, 2)};
}

std::vector<float> excerpt(const std::filesystem::path& path, const Runner& runner) {
  return decode(path, runner, MIN_SIGNAL);
}

std::optional<Estimate> estimate_bpm(std::span<const float> signal) { return tempo_of(onset_envelopes(signal)); }

std::optional<double> selon_style(std::optional<double> bpm, std::optional<std::string_view> style) {
  const std::string s = base::text::lower(style.value_or(std::string_view{}));
  if (!bpm || *bpm == 0.0 || s.empty()) return bpm;
  if (occurs(s, RAPIDES) && *bpm < 120.0) return base::round_half_even(*bpm * 2.0, 1);
  if (occurs(s, DEMI_TEMPS) && *bpm < 100.0) return base::round_half_even(*bpm * 2.0, 1);
  if (occurs(s, LENTS) && *bpm > 150.0) return base::round_half_even(*bpm / 2.0, 1);
  return bpm;
}

}  // namespace tessera::tempo
