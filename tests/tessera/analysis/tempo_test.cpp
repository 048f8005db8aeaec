// Tempo estimation: the onset envelope, its autocorrelation, the comb, the style rule and
// estimates on click tracks, read as the scans read them (excerpt, then estimate_bpm).
#include "tessera/analysis/tempo.hpp"
#include "tessera/analysis/tempo_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "keytempo_synth.hpp"

namespace tessera::tempo {
namespace {

using testing_support::TempDir;

TEST(SelonStyle, DoublesOrHalvesByStyleWords) {
  struct Case {
    std::optional<double> bpm;
    std::optional<std::string> style;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {87.0, "DRUM & BASS", 174.0},
      {120.0, "dnb", 120.0},
      {119.9, "dnb", 239.8},
      {70.0, "Dubstep", 140.0},
      {45.0, "riddim", 90.0},
      {100.0, "dubstep", 100.0},
      {99.9, "dubstep", 199.8},
      {160.0, "trap", 80.0},
      {150.0, "hip-hop", 150.0},
      {150.2, "hip-hop", 75.1},
      {172.3, "hip hop", 86.2},
      {171.1, "hip hop", 85.5},
      {86.5, "liquid funk", 173.0},
      {170.0, "drum and bass, hip-hop", 85.0},
      {128.0, "soulful house", 128.0},
      {152.0, "funky house", 76.0},
      {95.0, "bass music", 190.0},
      {0.0, "dnb", 0.0},
      {128.0, "", 128.0},
      {128.0, std::nullopt, 128.0},
      {std::nullopt, "dnb", std::nullopt},
      {127.33, "techno", 127.33},  // unchanged, not rounded
      {110.0, "Jungle", 220.0},
      {90.0, "ÉLECTRO HARDCORE", 180.0},
      {85.03, "dnb", 170.1},  // doubled, then rounded to a tenth
      {85.03, "dubstep", 170.1},
  };
  for (const auto& c : cases) {
    const auto style = c.style ? std::optional<std::string_view>(*c.style) : std::nullopt;
    const auto got = selon_style(c.bpm, style);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.style.value_or("(absent)");
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.bpm.value_or(-1) << " " << c.style.value_or("(absent)");
    }
  }
}

TEST(OnsetEnvelope, HasOneValueFewerThanWholeFrames) {
  struct Case {
    std::size_t samples;
    std::size_t values;
  };
  // Up to N_FFT + HOP - 1 samples one whole frame, none under N_FFT (one sample short of it too).
  const std::vector<Case> cases = {{0, 0},    {1000, 0}, {1023, 0}, {1024, 0},  {1087, 0},
                                   {1088, 1}, {1151, 1}, {1152, 2}, {11025, 156}};
  for (const auto& c : cases) {
    std::vector<float> x(c.samples, 0.1f);
    EXPECT_EQ(onset_envelope(x).size(), c.values) << c.samples;
  }
}

TEST(OnsetEnvelope, RisesAtOnsetsAndStaysAtZeroInSilence) {
  std::vector<float> x(5 * SAMPLE_RATE, 0.0f);
  EXPECT_EQ(onset_envelope(x), std::vector<double>(onset_envelope(x).size(), 0.0));
  // A burst every half second.
  for (std::size_t at = SAMPLE_RATE / 4; at + 200 < x.size(); at += SAMPLE_RATE / 2)
    for (std::size_t i = 0; i < 200; ++i)
      x[at + i] =
          static_cast<float>(0.8 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / SAMPLE_RATE));
  const auto e = onset_envelope(x);
  for (double v : e) EXPECT_GE(v, 0.0);
  // The strongest value lies where a burst enters the frame (within the window length).
  const auto top = std::max_element(e.begin(), e.end()) - e.begin();
  const double at_sample = static_cast<double>(top) * HOP + N_FFT;
  const double phase = std::fmod(at_sample - SAMPLE_RATE / 4.0, SAMPLE_RATE / 2.0);
  EXPECT_TRUE(phase < N_FFT + 2 * HOP || phase > SAMPLE_RATE / 2.0 - 2 * HOP) << phase;
  // Between bursts the envelope falls back to zero.
  std::size_t zeros = 0;
  for (double v : e) zeros += v == 0.0;
  EXPECT_GT(zeros, e.size() / 2);
}

TEST(Autocorr, IsTheNormalisedUnbiasedLinearAutocorrelation) {
  for (std::size_t n : {1u, 2u, 7u, 50u, 300u}) {
    std::vector<double> e(n);
    std::uint32_t seed = 12345;
    for (auto& v : e) {
      seed = seed * 1664525u + 1013904223u;
      v = (seed >> 8) / 16777216.0;
    }
    double mean = 0.0;
    for (double v : e) mean += v;
    mean /= static_cast<double>(n);
    std::vector<double> direct(n, 0.0);
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t t = 0; t + k < n; ++t) direct[k] += (e[t] - mean) * (e[t + k] - mean);
    const double a0 = direct[0] == 0.0 ? 1.0 : direct[0];
    const auto r = autocorr(e);
    ASSERT_EQ(r.size(), n);
    for (std::size_t k = 0; k < n; ++k)
      EXPECT_NEAR(r[k], direct[k] / a0 * static_cast<double>(n) / static_cast<double>(n - k), 1e-9) << n << " " << k;
  }
  const auto flat = autocorr(std::vector<double>(64, 2.5));
  for (double v : flat) EXPECT_NEAR(v, 0.0, 1e-12);
}

TEST(Autocorr, ThreadsOfDifferentSizesGetWhatOneThreadGets) {
  // Each length needs its own FFT size: the plans are made while other threads run.
  std::vector<std::vector<double>> inputs;
  for (std::size_t n : {1000u, 3000u, 5000u, 9000u, 17000u, 33000u}) {
    std::vector<double> e(n);
    for (std::size_t t = 0; t < n; ++t) e[t] = std::fmod(static_cast<double>(t) * 0.37, 1.0);
    inputs.push_back(e);
  }
  std::vector<std::vector<double>> results(inputs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < inputs.size(); ++i) threads.emplace_back([&, i] { results[i] = autocorr(inputs[i]); });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(results[i], autocorr(inputs[i])) << inputs[i].size();
}

// Envelopes of which the whole one, the low band, the snare's, the kick's and the band under
// the hats are given.
Envelopes given(std::vector<double> all, std::vector<double> low = {}, std::vector<double> snare = {},
                double snare_noise = 0.0, std::vector<double> kick = {}, std::vector<double> mid = {},
                double mid_tilt = 0.0) {
  Envelopes e;
  e.mid_tilt = mid_tilt;
  e.all = std::move(all);
  e.low = std::move(low);
  e.snare = std::move(snare);
  e.kick = std::move(kick);
  e.mid = std::move(mid);
  e.snare_noise = snare_noise;
  return e;
}

// 1 + cos at the period of a candidate tempo: its autocorrelation peaks on every beat.
std::vector<double> pulse(double bpm, std::size_t n) {
  std::vector<double> e(n);
  const double period = 60.0 * FPS / bpm;
  for (std::size_t t = 0; t < n; ++t) e[t] = 1.0 + std::cos(2.0 * std::numbers::pi * static_cast<double>(t) / period);
  return e;
}

TEST(TempoOf, ReportsTheWinningCandidateToATenthRoundedDown) {
  struct Case {
    int candidate;
    double reported;
  };
  const std::vector<Case> cases = {{0, 85.0}, {1, 85.0}, {3, 85.1}, {200, 95.0}, {201, 95.0}, {203, 95.1}};
  for (const auto& c : cases) {
    const double bpm = 85.0 + 0.05 * c.candidate;
    const auto estimate = tempo_of(given(pulse(bpm, 8000)));
    ASSERT_TRUE(estimate) << bpm;
    EXPECT_EQ(estimate->bpm, c.reported) << bpm;
    EXPECT_GE(estimate->confidence, 0.0);
    EXPECT_LE(estimate->confidence, 1.0);
    EXPECT_EQ(estimate->confidence, std::round(estimate->confidence * 100.0) / 100.0);
  }
}

TEST(TempoOf, ReadsTheFastestTempiWholeAndTheirHalvesAsHalves) {
  // From 170 up the half of a tempo lies on the grid too: a pulse at 172 must not come out
  // at 86, nor a pulse at 86 at 172.
  struct Case {
    double bpm;
    double reported;
  };
  const std::vector<Case> cases = {{168.0, 168.0}, {170.0, 170.0}, {172.0, 172.0}, {174.0, 174.0}, {175.0, 175.0},
                                   {85.0, 85.0},   {86.0, 86.0},   {87.0, 87.0},   {87.5, 87.5},   {171.95, 171.9}};
  for (const auto& c : cases) {
    const auto estimate = tempo_of(given(pulse(c.bpm, 8000)));
    ASSERT_TRUE(estimate) << c.bpm;
    EXPECT_EQ(estimate->bpm, c.reported) << c.bpm;
    // Its other octave is the same pulse, not a rival that makes the reading doubtful.
    EXPECT_GT(estimate->confidence, 0.3) << c.bpm;
  }
}

TEST(OnsetEnvelopes, AreTheLogFluxOfTheWholeSpectrumAndOfItsLowBandLessTheirAverage) {
  // Five frames of noise over a rising offset, so that every bin takes part, the lowest too:
  // the flux computed here bin by bin.
  std::vector<float> x(N_FFT + 4 * HOP);
  std::uint32_t seed = 77;
  for (std::size_t i = 0; i < x.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    x[i] = static_cast<float>((seed >> 8) / 16777216.0 - 0.5 +
                              0.5 * static_cast<double>(i) / static_cast<double>(x.size()));
  }
  const int bins = N_FFT / 2 + 1;
  const int low_bins = static_cast<int>(LOW_BAND_HZ * N_FFT / SAMPLE_RATE);
  std::vector<std::vector<double>> c(5, std::vector<double>(static_cast<std::size_t>(bins)));
  for (int i = 0; i < 5; ++i) {
    for (int k = 0; k < bins; ++k) {
      double re = 0.0, im = 0.0;
      for (int m = 0; m < N_FFT; ++m) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * m / (N_FFT - 1));
        const double s = x[static_cast<std::size_t>(i * HOP + m)] * w;
        re += s * std::cos(2.0 * std::numbers::pi * k * m / N_FFT);
        im -= s * std::sin(2.0 * std::numbers::pi * k * m / N_FFT);
      }
      c[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)] = std::log1p(1000.0 * std::hypot(re, im));
    }
  }
  std::vector<double> all(4, 0.0), low(4, 0.0);
  for (int t = 1; t < 5; ++t) {
    for (int k = 0; k < bins; ++k) {
      const double rise = std::max(0.0, c[static_cast<std::size_t>(t)][static_cast<std::size_t>(k)] -
                                            c[static_cast<std::size_t>(t - 1)][static_cast<std::size_t>(k)]);
      all[static_cast<std::size_t>(t - 1)] += rise;
      if (k < low_bins) low[static_cast<std::size_t>(t - 1)] += rise;
    }
  }
  // Four values lie inside every one-second window: each loses the sum of all four / 172.
  const auto less_average = [](std::vector<double> f) {
    double sum = 0.0;
    for (double v : f) sum += v;
    for (double& v : f) v = std::max(0.0, v - sum / 172.0);
    return f;
  };
  const auto envelopes = onset_envelopes(x);
  ASSERT_EQ(envelopes.all.size(), 4u);
  ASSERT_EQ(envelopes.low.size(), 4u);
  const auto want_all = less_average(all), want_low = less_average(low);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(envelopes.all[i], want_all[i], 1e-3 * want_all[i] + 1e-6) << i;
    EXPECT_NEAR(envelopes.low[i], want_low[i], 1e-3 * want_low[i] + 1e-6) << i;
  }
  EXPECT_EQ(envelopes.all, onset_envelope(x));
  EXPECT_GT(want_low[0], 0.0);
  EXPECT_LT(want_low[0], want_all[0] / 5.0);
}

// The power of every bin of each frame of `x` (Hann window, direct DFT): frames of N_FFT
// every HOP, as the envelopes take them.
std::vector<std::vector<double>> powers(const std::vector<float>& x) {
  const int bins = N_FFT / 2 + 1;
  const std::size_t frames = (x.size() - N_FFT) / HOP + 1;
  std::vector<std::vector<double>> p(frames, std::vector<double>(static_cast<std::size_t>(bins)));
  for (std::size_t i = 0; i < frames; ++i) {
    for (int k = 0; k < bins; ++k) {
      double re = 0.0, im = 0.0;
      for (int m = 0; m < N_FFT; ++m) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * m / (N_FFT - 1));
        const double v = x[i * HOP + static_cast<std::size_t>(m)] * w;
        re += v * std::cos(2.0 * std::numbers::pi * k * m / N_FFT);
        im -= v * std::sin(2.0 * std::numbers::pi * k * m / N_FFT);
      }
      p[i][static_cast<std::size_t>(k)] = re * re + im * im;
    }
  }
  return p;
}

// Four values lie inside every one-second window: each loses the sum of all four / 172.
std::vector<double> less_average_of_four(std::vector<double> f) {
  double sum = 0.0;
  for (double v : f) sum += v;
  for (double& v : f) v = std::max(0.0, v - sum / 172.0);
  return f;
}

// Five frames louder frame by frame, so that every bin it holds rises: white noise, or tones
// on the top 16 bins alone, where the medians of the rises run out of bins above; `offset`
// added before the rise puts a rising part of the power in the lowest bins, and a tone of
// amplitude `tone` on bin 38, the first at or above KICK_HZ, a part just above the band the
// snare is weighed against.
std::vector<float> rising(bool top_bins_only, double offset = 0.0, double tone = 0.0) {
  std::vector<float> x(N_FFT + 4 * HOP);
  std::uint32_t seed = 99;
  const auto draw = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) / 16777216.0;
  };
  std::vector<double> phases(16);
  for (auto& p : phases) p = 2.0 * std::numbers::pi * draw();
  for (std::size_t i = 0; i < x.size(); ++i) {
    double v = 0.0;
    if (top_bins_only) {
      for (std::size_t b = 0; b < phases.size(); ++b) {
        const double bin = N_FFT / 2 - 15.6 + static_cast<double>(b);
        v += 0.1 * std::sin(2.0 * std::numbers::pi * bin * static_cast<double>(i) / N_FFT + phases[b]);
      }
    } else {
      v = draw() - 0.5;
    }
    v += tone * std::sin(2.0 * std::numbers::pi * 38.0 * static_cast<double>(i) / N_FFT);
    x[i] = static_cast<float>((v + offset) * (0.2 + 0.8 * static_cast<double>(i) / static_cast<double>(x.size())));
  }
  return x;
}

TEST(OnsetEnvelopes, TheSnareIsTheHighBandsPowerRiseWeighedAgainstTheKicks) {
  // The snare envelope and its noise share computed here bin by bin, with the bands and
  // weights the rule names; over an offset, the whole power rise counts from the lowest bin.
  struct Case {
    const char* name;
    bool top_bins_only;
    double offset;
    double tone;
  };
  for (const Case c : {Case{"white noise", false, 0.0, 0.0}, Case{"top bins", true, 0.0, 0.0},
                       Case{"over an offset", false, 2.0, 0.0}, Case{"over a tone at KICK_HZ", false, 0.0, 20.0}}) {
    SCOPED_TRACE(c.name);
    const auto x = rising(c.top_bins_only, c.offset, c.tone);
    const auto p = powers(x);
    const int bins = N_FFT / 2 + 1;
    const int kick_bins = static_cast<int>(KICK_HZ * N_FFT / SAMPLE_RATE) + 1;   // bins 0 to 37 lie under 400 Hz
    const int snare_bin = static_cast<int>(SNARE_HZ * N_FFT / SAMPLE_RATE) + 1;  // bin 279 is the first above 3 kHz
    ASSERT_LT(static_cast<double>(kick_bins - 1) * SAMPLE_RATE / N_FFT, KICK_HZ);
    ASSERT_GE(static_cast<double>(kick_bins) * SAMPLE_RATE / N_FFT, KICK_HZ);
    const int body_bins = static_cast<int>(KICK_BODY_HZ * N_FFT / SAMPLE_RATE) + 1;  // bins 0 to 11 lie under 120 Hz
    ASSERT_EQ(body_bins, 12);
    ASSERT_LT(static_cast<double>(body_bins - 1) * SAMPLE_RATE / N_FFT, KICK_BODY_HZ);
    ASSERT_GE(static_cast<double>(body_bins) * SAMPLE_RATE / N_FFT, KICK_BODY_HZ);
    const auto part = [](double h, double k) { return h > 0.0 ? h * h / (h + KICK_WEIGHT * k) : 0.0; };
    const int mid_bin = static_cast<int>(MID_HZ * N_FFT / SAMPLE_RATE) + 1;  // bin 93 is the first above 1 kHz
    ASSERT_LT(static_cast<double>(mid_bin - 1) * SAMPLE_RATE / N_FFT, MID_HZ);
    ASSERT_GE(static_cast<double>(mid_bin) * SAMPLE_RATE / N_FFT, MID_HZ);
    std::vector<double> snare(4, 0.0), kicks(4, 0.0), mids(4, 0.0);
    double noise = 0.0, whole = 0.0, top_noise = 0.0, h_over_kick = 0.0;
    for (std::size_t t = 1; t < 5; ++t) {
      std::vector<double> rise(static_cast<std::size_t>(bins));
      for (std::size_t k = 0; k < rise.size(); ++k) rise[k] = std::max(0.0, p[t][k] - p[t - 1][k]);
      double h = 0.0, kick = 0.0, body = 0.0, median_h = 0.0;
      for (int k = 0; k < bins; ++k) {
        const double up = rise[static_cast<std::size_t>(k)];
        if (t - 1 == 0) whole += up;  // the share reads one value in NOISE_EVERY, from the first
        if (k < kick_bins) kick += up;
        if (k < body_bins) body += up;
        if (k < mid_bin) continue;
        std::vector<double> near(rise.begin() + (k - NOISE_BINS),
                                 rise.begin() + std::min(k + NOISE_BINS, bins - 1) + 1);
        std::sort(near.begin(), near.end());
        // The band under the hats: the median rises of every frame, from MID_HZ to SNARE_HZ.
        if (k < snare_bin) {
          mids[t - 1] += near[near.size() / 2];
          continue;
        }
        h += up;
        median_h += near[near.size() / 2];
      }
      snare[t - 1] = part(h, kick);
      h_over_kick = h / (KICK_WEIGHT * kick);
      kicks[t - 1] = body;
      if (t - 1 == 0) {
        noise += part(median_h, kick);
        top_noise += median_h;
      }
    }
    static_assert(NOISE_EVERY == 4);
    const auto envelopes = onset_envelopes(x);
    const auto want = less_average_of_four(snare);
    ASSERT_EQ(envelopes.snare.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(envelopes.snare[i], want[i], 2e-3 * want[i] + 1e-9) << i;
    EXPECT_GT(want[3], 0.0);
    // The kick envelope: the power rises of the kick's body, under KICK_BODY_HZ, less their
    // average; the snare is weighed against those under KICK_HZ.
    const auto want_kick = less_average_of_four(kicks);
    ASSERT_EQ(envelopes.kick.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(envelopes.kick[i], want_kick[i], 2e-3 * want_kick[i] + 1e-9) << i;
    EXPECT_GT(want_kick[3], 0.0);
    const auto want_mid = less_average_of_four(mids);
    ASSERT_EQ(envelopes.mid.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(envelopes.mid[i], want_mid[i], 2e-3 * want_mid[i] + 1e-9) << i;
    if (!c.top_bins_only) {
      EXPECT_GT(want_mid[3], 0.0);
    }
    // The tilt: the median rise a bin under the hats over that of the snare band, on the same frame.
    const double tilt = mids[0] / (snare_bin - mid_bin) / (top_noise / (bins - snare_bin));
    EXPECT_NEAR(envelopes.mid_tilt, tilt, 2e-3 * tilt + 1e-9);
    if (!c.top_bins_only) {
      EXPECT_GT(tilt, 0.5);  // white noise: about as much a bin
      EXPECT_LT(tilt, 2.0);
    }
    EXPECT_NEAR(envelopes.snare_noise, noise / whole, 2e-3 * noise / whole);
    if (c.tone == 0.0) {
      EXPECT_GT(envelopes.snare_noise, SNARE_SHARE);  // noise: a kit, and the low band of compressed rises
    } else {
      EXPECT_LT(h_over_kick, 1.0);  // the tone outweighs the snare band: its weighing counts
    }
  }
}

TEST(OnsetEnvelopes, WithoutNoiseTheLowBandIsItsPowerRise) {
  // A bass note louder frame by frame, and nothing in the snare band: no kit, so that the
  // low band keeps the louder notes louder. At 110 Hz, and on bin 11, the first above
  // LOW_BAND_HZ, whose rise the band holds only by its window's spread into bin 10.
  const int low_bins = static_cast<int>(LOW_BAND_HZ * N_FFT / SAMPLE_RATE);
  for (const double hz : {110.0, static_cast<double>(low_bins) * SAMPLE_RATE / N_FFT}) {
    SCOPED_TRACE(hz);
    std::vector<float> x(N_FFT + 4 * HOP);
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double s = static_cast<double>(i) / SAMPLE_RATE;
      x[i] = static_cast<float>((0.1 + 0.8 * static_cast<double>(i) / static_cast<double>(x.size())) *
                                std::sin(2.0 * std::numbers::pi * hz * s));
    }
    const auto p = powers(x);
    std::vector<double> low(4, 0.0), next_bin(4, 0.0);
    for (std::size_t t = 1; t < 5; ++t) {
      for (std::size_t k = 0; k < static_cast<std::size_t>(low_bins); ++k)
        low[t - 1] += std::max(0.0, p[t][k] - p[t - 1][k]);
      next_bin[t - 1] = std::max(0.0, p[t][static_cast<std::size_t>(low_bins)] - p[t - 1][static_cast<std::size_t>(low_bins)]);
    }
    const auto envelopes = onset_envelopes(x);
    EXPECT_LT(envelopes.snare_noise, SNARE_SHARE);
    const auto want = less_average_of_four(low);
    ASSERT_EQ(envelopes.low.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(envelopes.low[i], want[i], 2e-3 * want[i] + 1e-9) << i;
    EXPECT_GT(want[3], 0.0);
    if (hz > 200.0) {
      EXPECT_GT(next_bin[3], 2.0 * low[3]);  // the tone's own bin, outside the band, rises most
    }
  }
}

TEST(OnsetEnvelopes, SilenceCountsNothingInTheSnareOrItsNoiseShare) {
  // Silence has no noise share, not an undefined one; and silent frames, whose snare and kick
  // bands do not rise, add nothing to the snare envelope that would spoil the frames after them.
  const std::vector<float> silence(5 * SAMPLE_RATE, 0.0f);
  const auto quiet = onset_envelopes(silence);
  EXPECT_EQ(quiet.snare_noise, 0.0);
  EXPECT_EQ(quiet.mid_tilt, 0.0);
  EXPECT_EQ(quiet.mid, std::vector<double>(quiet.mid.size(), 0.0));
  EXPECT_EQ(quiet.snare, std::vector<double>(quiet.snare.size(), 0.0));
  auto x = silence;
  std::uint32_t seed = 5;
  for (std::size_t at = SAMPLE_RATE; at + 2000 < x.size(); at += SAMPLE_RATE / 2)
    for (std::size_t i = 0; i < 2000; ++i) {
      seed = seed * 1664525u + 1013904223u;
      x[at + i] = static_cast<float>((seed >> 8) / 16777216.0 - 0.5);
    }
  const auto bursts = onset_envelopes(x);
  EXPECT_GT(bursts.snare_noise, SNARE_SHARE);
  const auto last_second = bursts.snare.end() - static_cast<std::ptrdiff_t>(FPS);
  EXPECT_GT(*std::max_element(last_second, bursts.snare.end()), 0.0);
}

TEST(TempoOf, TheLowBandChoosesBetweenATempoAndItsDouble) {
  struct Case {
    const char* name;
    double all;  // the pulse of the whole envelope
    double low;  // the low band's pulse; 0: a silent low band
    double reported;
  };
  const std::vector<Case> cases = {
      {"low band on the slow beats only", 172.0, 86.0, 86.0},
      {"low band on every fast beat", 172.0, 172.0, 172.0},
      {"a slow winner whose low band strikes at the double", 86.0, 172.0, 172.0},
      {"a slow winner whose low band agrees", 86.0, 86.0, 86.0},
      {"the half of 156 lies under the grid", 156.0, 78.0, 78.0},
      {"under 156 the half is not looked at", 155.9, 77.95, 155.9},
      {"a silent low band leaves the share rule", 172.0, 0.0, 172.0},
      {"a silent low band leaves a slow winner", 86.0, 0.0, 86.0},
      {"a low band that does not pulse at the slow beat leaves the share rule", 86.0, 120.0, 86.0},
  };
  for (const auto& c : cases) {
    const auto all = pulse(c.all, 8000);
    const auto low = c.low > 0.0 ? pulse(c.low, 8000) : std::vector<double>(8000, 0.0);
    const auto estimate = tempo_of(given(all, low));
    ASSERT_TRUE(estimate) << c.name;
    EXPECT_EQ(estimate->bpm, c.reported) << c.name;
  }
  // A low band of another length is no low band.
  EXPECT_EQ(tempo_of(given(pulse(172.0, 8000), pulse(86.0, 7999)))->bpm, 172.0);
}

TEST(TempoOf, TheSnareSpeaksBeforeTheLowBand) {
  // Whole envelope and low band at the double (the low band alone would keep it); the snare
  // on every other slow beat (a backbeat) or on every slow beat (drum and bass's).
  const double share = SNARE_SHARE;
  struct Case {
    const char* name;
    double all, low, snare;  // pulses; 0: none
    double noise;            // the snare's noise share
    std::size_t snare_values;
    double reported;
  };
  const std::vector<Case> cases = {
      {"a backbeat on the slow beat", 172.0, 172.0, 43.0, 1.0, 8000, 86.0},
      {"a backbeat with the least noise", 172.0, 172.0, 43.0, share, 8000, 86.0},
      {"a backbeat without enough noise is chords", 172.0, 172.0, 43.0, std::nextafter(share, 0.0), 8000, 172.0},
      {"a backbeat of another length is none", 172.0, 172.0, 43.0, 1.0, 7999, 172.0},
      {"a snare on every slow beat leaves the low band", 172.0, 172.0, 86.0, 1.0, 8000, 172.0},
      {"a backbeat keeps a slow winner that the low band would double", 86.0, 172.0, 43.0, 1.0, 8000, 86.0},
      {"a backbeat under the grid halves the winner", 162.0, 162.0, 40.5, 1.0, 8000, 81.0},
      {"a half under the grid between two tenths is the lower one", 160.55, 160.55, 160.55 / 4.0, 1.0, 8000, 80.2},
      {"the half of a winner a step under 170 lies under the grid", 169.95, 169.95, 169.95 / 4.0, 1.0, 8000, 84.9},
      {"a backbeat halves a fast winner on the grid", 172.5, 172.5, 172.5 / 4.0, 1.0, 8000, 86.2},
      {"no snare: the low band", 172.0, 86.0, 0.0, 1.0, 8000, 86.0},
  };
  for (const auto& c : cases) {
    const auto snare = c.snare > 0.0 ? pulse(c.snare, c.snare_values) : std::vector<double>(c.snare_values, 0.0);
    const auto estimate = tempo_of(given(pulse(c.all, 8000), pulse(c.low, 8000), snare, c.noise));
    ASSERT_TRUE(estimate) << c.name;
    EXPECT_EQ(estimate->bpm, c.reported) << c.name;
  }
}

// Onsets every `beats` beats of `bpm`, the first `offset` beats in: bumps of 9 values.
std::vector<double> onsets(double bpm, double beats, double offset, std::size_t n) {
  std::vector<double> e(n, 0.0);
  const double period = 60.0 * FPS / bpm;
  for (double at = offset * period; at < static_cast<double>(n); at += beats * period)
    for (int d = -4; d <= 4; ++d) {
      const auto t = static_cast<long long>(std::lround(at)) + d;
      if (t >= 0 && t < static_cast<long long>(n)) e[static_cast<std::size_t>(t)] = 1.0 - std::abs(d) / 5.0;
    }
  return e;
}

TEST(TempoOf, WhereTheSnareStrikesEverySlowBeatTheKickTells) {
  // The low band on the slow beat (alone it would keep 86); the snare on every slow beat, half
  // a beat off the kick, where drum and bass puts it, unless told otherwise; the kick on every
  // other slow beat (drum and bass's bar of two slow beats) or on every one.
  const double share = SNARE_SHARE;
  struct Case {
    const char* name;
    double all, low;                               // pulses
    double snare_every, snare_offset, kick_every;  // in slow beats at 86; 0: none
    double noise;                                  // the snare's noise share
    std::size_t kick_values;
    double reported;
  };
  const std::vector<Case> cases = {
      {"a kick on every other slow beat, the snare between: the double", 86.0, 86.0, 1.0, 0.5, 2.0, 1.0, 8000, 172.0},
      {"a kick on every slow beat leaves the low band", 86.0, 86.0, 1.0, 0.5, 1.0, 1.0, 8000, 86.0},
      {"a snare on the kick's beats (a half-time beat's hats) leaves the low band", 86.0, 86.0, 1.0, 0.0, 2.0, 1.0,
       8000, 86.0},
      {"a fast winner kept by its kick", 172.0, 86.0, 1.0, 0.5, 2.0, 1.0, 8000, 172.0},
      {"a fast winner whose kick strikes every slow beat: the low band halves it", 172.0, 86.0, 1.0, 0.5, 1.0, 1.0,
       8000, 86.0},
      {"a backbeat speaks before the kick", 172.0, 172.0, 2.0, 1.0, 2.0, 1.0, 8000, 86.0},
      {"a snare that does not pulse on the slow beats leaves the low band", 86.0, 86.0, 0.7, 0.5, 2.0, 1.0, 8000, 86.0},
      {"too little noise for a snare: no kick's word either", 86.0, 86.0, 1.0, 0.5, 2.0, std::nextafter(share, 0.0),
       8000, 86.0},
      {"the least noise", 86.0, 86.0, 1.0, 0.5, 2.0, share, 8000, 172.0},
      {"a kick of another length is none", 86.0, 86.0, 1.0, 0.5, 2.0, 1.0, 7999, 86.0},
      {"no kick", 86.0, 86.0, 1.0, 0.5, 0.0, 1.0, 8000, 86.0},
  };
  for (const auto& c : cases) {
    const auto snare = onsets(86.0, c.snare_every, c.snare_offset, 8000);
    const auto kick =
        c.kick_every > 0.0 ? onsets(86.0, c.kick_every, 0.0, c.kick_values) : std::vector<double>(c.kick_values, 0.0);
    const auto estimate = tempo_of(given(pulse(c.all, 8000), pulse(c.low, 8000), snare, c.noise, kick));
    ASSERT_TRUE(estimate) << c.name;
    EXPECT_EQ(estimate->bpm, c.reported) << c.name;
  }
}

TEST(TempoOf, ASnareThatSaysNothingOfTheSlowBeatsGivesTheKickNoWord) {
  // A snare envelope that holds one value: its sums on the slow beats are exactly 0, neither
  // a backbeat nor a pulse on every slow beat. Under it a kick on every other slow beat, off
  // the snare's phase, that would double the tempo beside a snare on every slow beat; the low
  // band, on the slow beat, keeps 86.
  const double period = 60.0 * FPS / 86.0;
  const std::vector<double> snare(8000, 0.5);
  const auto sums = internal::beat_sums(autocorr(snare), period, BACKBEAT_TERMS);
  ASSERT_GT(sums.terms, 0);
  ASSERT_EQ(sums.even, 0.0);
  std::vector<double> kick;
  for (double offset : {0.0, 0.25, 0.5, 0.75}) {
    auto k = onsets(86.0, 2.0, offset, 8000);
    if (internal::off_the_kick(internal::phase_cosine(snare, k, period))) {
      kick = std::move(k);
      break;
    }
  }
  ASSERT_FALSE(kick.empty());
  ASSERT_TRUE(internal::kick_every_other(internal::beat_sums(autocorr(kick), period, BACKBEAT_TERMS)));
  const auto estimate = tempo_of(given(pulse(86.0, 8000), pulse(86.0, 8000), snare, 1.0, kick));
  ASSERT_TRUE(estimate);
  EXPECT_EQ(estimate->bpm, 86.0);
}

TEST(TempoOf, WhereTheKickStrikesEverySlowBeatTheBandUnderTheHatsTells) {
  // The low band on the slow beat (alone it would keep 86), the snare band on every slow beat
  // and the kick on every slow beat, so that the kick has no word; the band under the hats
  // pulses where a snare falls: between the kick's beats (drum and bass read at its half), on
  // the kick's every other beat (a slow beat's two and four), or nowhere.
  const double share = SNARE_SHARE;
  const double tilt = MID_TILT;
  struct Case {
    const char* name;
    double all;                      // the whole envelope's pulse
    double snare_every, kick_every;  // in slow beats at 86
    double mid_every, mid_offset;    // in slow beats; 0: none
    double noise, tilt;              // the snare's noise share, the tilt of the noise under the hats
    std::size_t mid_values;
    double reported;
  };
  const std::vector<Case> cases = {
      {"under the hats half a beat off the kick: the double", 86.0, 1.0, 1.0, 1.0, 0.5, 1.0, 1.0, 8000, 172.0},
      {"under the hats on the kick's every other beat", 86.0, 1.0, 1.0, 2.0, 1.0, 1.0, 1.0, 8000, 86.0},
      {"under the hats off the kick every other beat: a slow beat's two and four", 86.0, 1.0, 1.0, 2.0, 0.5, 1.0, 1.0,
       8000, 86.0},
      {"under the hats on every kick", 86.0, 1.0, 1.0, 1.0, 0.0, 1.0, 1.0, 8000, 86.0},
      {"a fifth of a beat after the kick, nearer it than half a beat off", 86.0, 1.0, 1.0, 1.0, 0.2, 1.0, 1.0, 8000,
       86.0},
      {"three tenths of a beat after the kick, nearer half a beat off", 86.0, 1.0, 1.0, 1.0, 0.3, 1.0, 1.0, 8000, 172.0},
      {"a fast winner kept", 172.0, 1.0, 1.0, 1.0, 0.5, 1.0, 1.0, 8000, 172.0},
      {"the least noise", 86.0, 1.0, 1.0, 1.0, 0.5, share, 1.0, 8000, 172.0},
      {"too little noise for a snare", 86.0, 1.0, 1.0, 1.0, 0.5, std::nextafter(share, 0.0), 1.0, 8000, 86.0},
      {"the least tilt", 86.0, 1.0, 1.0, 1.0, 0.5, 1.0, tilt, 8000, 172.0},
      {"too little tilt: hats", 86.0, 1.0, 1.0, 1.0, 0.5, 1.0, std::nextafter(tilt, 0.0), 8000, 86.0},
      {"a backbeat speaks before", 172.0, 2.0, 1.0, 1.0, 0.5, 1.0, 1.0, 8000, 86.0},
      {"a snare band that does not pulse on the slow beats", 86.0, 0.7, 1.0, 1.0, 0.5, 1.0, 1.0, 8000, 86.0},
      {"a band under the hats of another length is none", 86.0, 1.0, 1.0, 1.0, 0.5, 1.0, 1.0, 7999, 86.0},
      {"a silent band under the hats is none", 86.0, 1.0, 1.0, 0.0, 0.0, 1.0, 1.0, 8000, 86.0},
      {"no kick: nothing to be off", 86.0, 1.0, 0.0, 1.0, 0.5, 1.0, 1.0, 8000, 86.0},
      {"a kick on every other beat and the snare band off it: the kick's word, whatever the band under the hats",
       86.0, 1.0, 2.0, 2.0, 1.0, 1.0, 0.0, 8000, 172.0},
  };
  for (const auto& c : cases) {
    const auto snare = onsets(86.0, c.snare_every, 0.5, 8000);
    const auto kick = c.kick_every > 0.0 ? onsets(86.0, c.kick_every, 0.0, 8000) : std::vector<double>(8000, 0.0);
    const auto mid = c.mid_every > 0.0 ? onsets(86.0, c.mid_every, c.mid_offset, c.mid_values)
                                       : std::vector<double>(c.mid_values, 0.0);
    const auto estimate =
        tempo_of(given(pulse(c.all, 8000), pulse(86.0, 8000), snare, c.noise, kick, mid, c.tilt));
    ASSERT_TRUE(estimate) << c.name;
    EXPECT_EQ(estimate->bpm, c.reported) << c.name;
  }
  // The rows' phases lie where their names say, on either side of OFF_KICK_COSINE.
  const double period = 60.0 * FPS / 86.0;
  const auto kick = onsets(86.0, 1.0, 0.0, 8000);
  EXPECT_GT(internal::phase_cosine(onsets(86.0, 1.0, 0.2, 8000), kick, period), OFF_KICK_COSINE);
  EXPECT_LT(internal::phase_cosine(onsets(86.0, 1.0, 0.3, 8000), kick, period), OFF_KICK_COSINE);
  EXPECT_LE(internal::phase_cosine(onsets(86.0, 1.0, 0.5, 8000), kick, period), -0.99);
}

TEST(OctaveWords, ThePhaseCosineOfTwoEnvelopesOnABeat) {
  // Onsets every beat at 86 against onsets every other beat (kick's) a fraction of a beat
  // earlier; within the bumps' rounding of a value.
  const double period = 60.0 * FPS / 86.0;
  const auto kick = onsets(86.0, 2.0, 0.0, 8000);
  struct Case {
    double offset;  // of the first envelope, in beats
    double cosine;
  };
  for (const Case c : std::vector<Case>{{0.0, 1.0}, {0.5, -1.0}, {0.25, 0.0}, {0.125, std::sqrt(0.5)}}) {
    EXPECT_NEAR(internal::phase_cosine(onsets(86.0, 1.0, c.offset, 8000), kick, period), c.cosine, 0.02) << c.offset;
  }
  // The first common values alone; none at all, or no component at that period: in phase.
  auto longer = onsets(86.0, 1.0, 0.5, 9000);
  std::fill(longer.begin() + 8000, longer.end(), 5.0);
  EXPECT_NEAR(internal::phase_cosine(longer, kick, period), -1.0, 0.02);
  EXPECT_EQ(internal::phase_cosine(std::vector<double>(8000, 0.0), kick, period), 1.0);
  // From the very first value: one onset there, the other half a period later.
  EXPECT_NEAR(
      internal::phase_cosine(std::vector<double>{1.0, 0.0, 0.0, 0.0}, std::vector<double>{0.0, 0.0, 1.0, 0.0}, 4.0),
      -1.0, 1e-12);
  EXPECT_EQ(internal::phase_cosine(kick, std::vector<double>{}, period), 1.0);
}

TEST(OctaveWords, EachRuleAtItsThresholdAndEachSide) {
  using internal::Sums;
  const double below = std::nextafter(BACKBEAT_SHARE, 0.0), above = std::nextafter(BACKBEAT_SHARE, 1.0);
  // The snare: odd multiples at most BACKBEAT_SHARE of positive even ones.
  EXPECT_EQ(internal::backbeat(Sums{BACKBEAT_SHARE, 1.0, 4}), true);
  EXPECT_EQ(internal::backbeat(Sums{below, 1.0, 4}), true);
  EXPECT_EQ(internal::backbeat(Sums{above, 1.0, 4}), std::nullopt);
  EXPECT_EQ(internal::backbeat(Sums{-1.0, 0.0, 4}), std::nullopt);  // no pulse on the even ones
  EXPECT_EQ(internal::backbeat(Sums{-1.0, 1.0, 0}), std::nullopt);  // nothing summed
  // The low band: odd multiples reaching OFFBEAT_SHARE of the even ones; a pulse of LOW_PULSE a term.
  EXPECT_EQ(internal::offbeats(Sums{OFFBEAT_SHARE, 1.0, 1}), true);
  EXPECT_EQ(internal::offbeats(Sums{std::nextafter(OFFBEAT_SHARE, 0.0), 1.0, 1}), false);
  EXPECT_EQ(internal::offbeats(Sums{0.0, 4 * LOW_PULSE, 4}), false);
  EXPECT_EQ(internal::offbeats(Sums{0.0, std::nextafter(4 * LOW_PULSE, 0.0), 4}), std::nullopt);
  EXPECT_EQ(internal::offbeats(Sums{1.0, 1.0, 0}), std::nullopt);
  // The kick: odd multiples at most KICK_SHARE of positive even ones.
  EXPECT_TRUE(internal::kick_every_other(Sums{KICK_SHARE, 1.0, 4}));
  EXPECT_TRUE(internal::kick_every_other(Sums{std::nextafter(KICK_SHARE, 0.0), 1.0, 4}));
  EXPECT_FALSE(internal::kick_every_other(Sums{std::nextafter(KICK_SHARE, 1.0), 1.0, 4}));
  EXPECT_FALSE(internal::kick_every_other(Sums{-1.0, 0.0, 4}));  // no pulse on the even ones
  EXPECT_TRUE(internal::kick_every_other(Sums{-1.0, 1e-9, 4}));
  EXPECT_FALSE(internal::kick_every_other(Sums{-1.0, 1.0, 0}));  // nothing summed
  EXPECT_TRUE(internal::kick_every_other(Sums{-1.0, 1.0, 1}));
  // The snare against the kick: a phase cosine of at most OFF_KICK_COSINE.
  EXPECT_TRUE(internal::off_the_kick(OFF_KICK_COSINE));
  EXPECT_TRUE(internal::off_the_kick(std::nextafter(OFF_KICK_COSINE, -1.0)));
  EXPECT_FALSE(internal::off_the_kick(std::nextafter(OFF_KICK_COSINE, 1.0)));
  // The comb's own word: the double at least OCTAVE_SHARE of a positive winner.
  EXPECT_TRUE(internal::double_wins(OCTAVE_SHARE, 1.0));
  // The band under the hats: odd multiples at least MID_EVERY_SHARE of positive even ones, its
  // noise a bin at least MID_TILT of the snare band's.
  EXPECT_TRUE(internal::snare_every_beat(Sums{MID_EVERY_SHARE, 1.0, 4}, MID_TILT));
  EXPECT_FALSE(internal::snare_every_beat(Sums{std::nextafter(MID_EVERY_SHARE, 0.0), 1.0, 4}, MID_TILT));
  EXPECT_TRUE(internal::snare_every_beat(Sums{std::nextafter(MID_EVERY_SHARE, 1.0), 1.0, 4}, MID_TILT));
  EXPECT_FALSE(internal::snare_every_beat(Sums{1.0, 1.0, 4}, std::nextafter(MID_TILT, 0.0)));
  EXPECT_TRUE(internal::snare_every_beat(Sums{1.0, 1.0, 4}, std::nextafter(MID_TILT, 1.0)));
  EXPECT_FALSE(internal::snare_every_beat(Sums{0.0, 0.0, 4}, 1.0));   // no pulse on the even ones
  EXPECT_FALSE(internal::snare_every_beat(Sums{1.0, -1.0, 4}, 1.0));  // nor a negative one
  EXPECT_TRUE(internal::snare_every_beat(Sums{1e-9, 1e-9, 4}, 1.0));
  EXPECT_FALSE(internal::snare_every_beat(Sums{1.0, 1.0, 0}, 1.0));   // nothing summed
  EXPECT_TRUE(internal::snare_every_beat(Sums{1.0, 1.0, 1}, 1.0));
  // The values themselves, which the rendered sets were measured with.
  EXPECT_TRUE(internal::snare_every_beat(Sums{0.95, 1.0, 4}, 0.5));
  EXPECT_FALSE(internal::snare_every_beat(Sums{0.94, 1.0, 4}, 0.5));
  EXPECT_FALSE(internal::snare_every_beat(Sums{0.95, 1.0, 4}, 0.49));
  EXPECT_EQ(internal::backbeat(Sums{0.65, 1.0, 4}), true);
  EXPECT_EQ(internal::backbeat(Sums{0.66, 1.0, 4}), std::nullopt);
  EXPECT_EQ(internal::offbeats(Sums{0.5, 1.0, 1}), true);
  EXPECT_EQ(internal::offbeats(Sums{0.49, 1.0, 1}), false);
  EXPECT_EQ(internal::offbeats(Sums{0.0, 0.2, 4}), false);
  EXPECT_EQ(internal::offbeats(Sums{0.0, 0.19, 4}), std::nullopt);
  EXPECT_TRUE(internal::kick_every_other(Sums{0.8, 1.0, 4}));
  EXPECT_FALSE(internal::kick_every_other(Sums{0.81, 1.0, 4}));
  EXPECT_TRUE(internal::off_the_kick(0.0));
  EXPECT_FALSE(internal::off_the_kick(0.01));
  EXPECT_TRUE(internal::double_wins(0.9, 1.0));
  EXPECT_FALSE(internal::double_wins(0.89, 1.0));
  EXPECT_FALSE(internal::double_wins(std::nextafter(OCTAVE_SHARE, 0.0), 1.0));
  EXPECT_FALSE(internal::double_wins(0.0, 0.0));
}

TEST(NoiseRise, TheMedianOfNineIsTheMiddleValueInEveryOrder) {
  // An exchange network that picks the middle of every sequence of zeros and ones picks the
  // middle of every sequence: all 512 of them, five ones or more giving 1.
  for (unsigned bits = 0; bits < 512u; ++bits) {
    std::array<float, 9> p{};
    int ones = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
      p[i] = static_cast<float>((bits >> i) & 1u);
      ones += static_cast<int>((bits >> i) & 1u);
    }
    EXPECT_EQ(internal::median_of_nine(p), ones >= 5 ? 1.0f : 0.0f) << bits;
  }
  EXPECT_EQ(internal::median_of_nine({9, 1, 8, 2, 7, 3, 6, 4, 5}), 5.0f);
  EXPECT_EQ(internal::median_of_nine({-1, -1, 3, 3, 3, 2, 0.5f, 7, -2}), 2.0f);
}

TEST(AboveAverage, TheWindowHoldsEightySixValuesBeforeAndEightyFiveAfter) {
  // Two spikes of 172 d values apart: each loses 1 for itself and 1 for the other when the
  // other lies inside its window; a spike at the very start still loses 1 (missing values
  // count as 0, the divisor stays 172).
  struct Case {
    std::size_t d;
    double first, second;
  };
  const std::vector<Case> cases = {{85, 170.0, 170.0}, {86, 171.0, 170.0}, {87, 171.0, 171.0}};
  for (const auto& c : cases) {
    std::vector<double> flux(400, 0.0);
    flux[100] = flux[100 + c.d] = 172.0;
    const auto e = internal::above_average(flux);
    EXPECT_DOUBLE_EQ(e[100], c.first) << c.d;
    EXPECT_DOUBLE_EQ(e[100 + c.d], c.second) << c.d;
    EXPECT_EQ(e[99], 0.0) << c.d;  // rectified
  }
  std::vector<double> edge(10, 0.0);
  edge[0] = edge[9] = 172.0;
  EXPECT_EQ(internal::above_average(edge), (std::vector<double>{170.0, 0, 0, 0, 0, 0, 0, 0, 0, 170.0}));
}

TEST(OctaveWords, TheBestNearACandidateIsItselfOnATieElseTheFirstNeighbour) {
  struct Case {
    const char* name;
    double before, at, after;
    int best;  // offset from the candidate
  };
  const std::vector<Case> cases = {
      {"all tied", 1.0, 1.0, 1.0, 0},
      {"tied with the one before", 2.0, 2.0, 1.0, 0},
      {"tied with the one after", 1.0, 2.0, 2.0, 0},
      {"neighbours tied above it", 2.0, 1.0, 2.0, -1},
      {"the one after above", 1.0, 2.0, 3.0, 1},
  };
  for (const auto& c : cases) {
    std::vector<double> score(CANDIDATES, 0.0);
    score[98] = score[102] = 9.0;  // two steps away: never looked at
    score[99] = c.before, score[100] = c.at, score[101] = c.after;
    EXPECT_EQ(internal::best_near(score, 100), 100 + c.best) << c.name;
  }
  // Nothing past the grid's ends is looked at, even where the scores run on.
  std::vector<double> ends(CANDIDATES + 1, 0.0);
  ends[1] = ends[CANDIDATES - 2] = 1.0;
  ends[CANDIDATES] = 9.0;
  EXPECT_EQ(internal::best_near(ends, 0), 1);
  EXPECT_EQ(internal::best_near(ends, CANDIDATES - 1), CANDIDATES - 2);
  // The first and the last candidates are neighbours like any other.
  std::vector<double> first_last(CANDIDATES, 0.0);
  first_last[0] = first_last[CANDIDATES - 1] = 1.0;
  EXPECT_EQ(internal::best_near(first_last, 1), 0);
  EXPECT_EQ(internal::best_near(first_last, CANDIDATES - 2), CANDIDATES - 1);
}

TEST(OctaveWords, BeatSumsStopAtTheFirstPairPastTheEnd) {
  // r(k) = k: the pairs at odd and even multiples of 10, interpolated at 2.5.
  std::vector<double> r(51);
  for (std::size_t k = 0; k < r.size(); ++k) r[k] = static_cast<double>(k);
  const auto sums = internal::beat_sums(r, 10.0, 4);
  EXPECT_EQ(sums.terms, 2);  // 10 and 20, 30 and 40; 50 lies on the last lag, past the end
  EXPECT_DOUBLE_EQ(sums.odd, 10.0 + 30.0);
  EXPECT_DOUBLE_EQ(sums.even, 20.0 + 40.0);
  const auto half = internal::beat_sums(r, 2.5, 1);
  EXPECT_EQ(half.terms, 1);
  EXPECT_DOUBLE_EQ(half.odd, 2.5);
  EXPECT_DOUBLE_EQ(half.even, 5.0);
  EXPECT_EQ(internal::beat_sums(r, 10.0, 1).terms, 1);
  // The last lag has no neighbour to interpolate with: an even lag of 50 is past the end, one
  // of 49.95 (a tenth under the end less one) still inside.
  EXPECT_EQ(internal::beat_sums(r, 12.5, 4).terms, 1);
  const auto just_inside = internal::beat_sums(r, 24.975, 4);
  EXPECT_EQ(just_inside.terms, 1);
  EXPECT_NEAR(just_inside.even, 49.95, 1e-9);
  // A pair whose odd lag lies inside and its even one past the end is not summed: 42 and 56.
  const auto inside_and_past = internal::beat_sums(r, 14.0, 4);
  EXPECT_EQ(inside_and_past.terms, 1);
  EXPECT_DOUBLE_EQ(inside_and_past.odd, 14.0);
  EXPECT_DOUBLE_EQ(inside_and_past.even, 28.0);
}

TEST(Confidence, TheRivalLiesMoreThanThreePercentAwayFromTheWinnerAndItsOtherOctave) {
  // Candidate i is 85 + 0.05 i BPM: 300 is 100, 360 is 103 (3 % above), 240 is 97 (3 %
  // below); 20 is 86, whose other octave 1740 is 172, 3 % of which is 5.16.
  struct Case {
    const char* name;
    int winner;
    int rival;
    double confidence;  // 1 - 0.9 when the 0.9 counts, else 1 - 0.5
  };
  const std::vector<Case> cases = {
      {"exactly 3 % above is no rival", 300, 360, 0.5},
      {"a step further counts", 300, 361, 0.1},
      {"exactly 3 % below is no rival", 300, 240, 0.5},
      {"a step further down counts", 300, 239, 0.1},
      {"within 3 % of the other octave is no rival", 20, 1637, 0.5},
      {"beyond it counts", 20, 1636, 0.1},
      // 50 is 87.5, whose other octave 1800 is 175: 1695 is 169.75, 3 % under it to the bit.
      {"exactly 3 % from the other octave is no rival", 50, 1695, 0.5},
      {"a step further from it counts", 50, 1694, 0.1},
      {"the slowest candidate is a rival too", 300, 0, 0.1},
      // 60 is 88, whose double lies past the grid: 1740, 172, is a rival.
      {"a winner without its double on the grid has no other octave", 60, 1740, 0.1},
      // The other octave of 1740 (172) is 20 (86), 3 % of which is 2.58: 71 (88.55) lies within,
      // 72 (88.6) beyond; the half of an odd one, 1741, is the candidate just under it, 20 too.
      {"within 3 % of the half of an even winner is no rival", 1740, 71, 0.5},
      {"beyond 3 % of the half of an odd winner counts", 1741, 72, 0.1},
  };
  for (const auto& c : cases) {
    std::vector<double> score(CANDIDATES, 0.0);
    score[static_cast<std::size_t>(c.winner)] = 1.0;
    score[static_cast<std::size_t>(c.rival)] = 0.9;
    score[400] = 0.5;  // 105 BPM: a rival of every winner here
    EXPECT_NEAR(internal::confidence(score, c.winner), c.confidence, 1e-12) << c.name;
  }
  // The scores end at the last candidate: a value after them is no rival.
  std::vector<double> longer(CANDIDATES + 1, 0.0);
  longer[300] = 1.0;
  longer[400] = 0.5;
  longer[CANDIDATES] = 10.0;
  const std::span<const double> scores(longer.data(), static_cast<std::size_t>(CANDIDATES));
  EXPECT_NEAR(internal::confidence(scores, 300), 0.5, 1e-12);
  std::vector<double> score(CANDIDATES, -1.0);
  score[300] = 2.0;
  EXPECT_EQ(internal::confidence(score, 300), 1.0);  // rivals under 0 count as 0
  score[300] = 0.0;
  EXPECT_EQ(internal::confidence(score, 300), 0.0);
  score.assign(CANDIDATES, 1.0);
  score[300] = 0.5;
  EXPECT_EQ(internal::confidence(score, 300), 0.0);  // a rival above the winner: at least 0
}

TEST(TempoOf, NeedsTwentySecondsOfNonZeroEnvelope) {
  EXPECT_FALSE(tempo_of(given(pulse(120.0, 3445))));
  EXPECT_TRUE(tempo_of(given(pulse(120.0, 3446))));
  EXPECT_FALSE(tempo_of(given(std::vector<double>(8000, 0.0))));
  EXPECT_FALSE(tempo_of(given({})));
  // A constant envelope: every score is 0, the slowest candidate wins with no confidence.
  const auto flat = tempo_of(given(std::vector<double>(4000, 1.0)));
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->bpm, 85.0);
  EXPECT_EQ(flat->confidence, 0.0);
}

TEST(TempoOf, TheSlowestCandidateMayWinAndAHalfOnItHasItsOwnConfidence) {
  // A pulse a little under the grid: the slowest candidate wins, with the confidence of its
  // own score (its neighbour scores a little lower).
  const auto under = tempo_of(given(pulse(84.0, 8000)));
  ASSERT_TRUE(under);
  EXPECT_EQ(under->bpm, 85.0);
  EXPECT_EQ(under->confidence, 0.42);
  // A pulse at 170 that stops half-way: the comb scores 170 above 85, whose longest multiple
  // reaches where the pulse has stopped. A backbeat makes the half, the slowest candidate,
  // the beat, and the confidence is the half's, not the winner's.
  auto stopping = pulse(170.0, 8000);
  std::fill(stopping.begin() + 4000, stopping.end(), 0.0);
  const auto fast = tempo_of(given(stopping, stopping));
  const auto half = tempo_of(given(stopping, stopping, pulse(42.5, 8000), 1.0));
  ASSERT_TRUE(fast);
  ASSERT_TRUE(half);
  EXPECT_EQ(fast->bpm, 170.0);
  EXPECT_EQ(half->bpm, 85.0);
  EXPECT_LT(half->confidence, fast->confidence);
}

TEST(TempoOf, ConfidenceComparesWithTheBestRivalBeyondThreePercent) {
  // A pure pulse at 90: its neighbours within 3 % score almost as high and do not count;
  // the best rival beyond is 120, which meets the pulse on 3 of its 5 beat multiples.
  const auto clean = tempo_of(given(pulse(90.0, 8000)));
  ASSERT_TRUE(clean);
  EXPECT_NEAR(clean->bpm, 90.0, 0.1);
  EXPECT_NEAR(clean->confidence, 0.6, 0.05);
  // A weaker pulse at 120 raises that rival and lowers the confidence.
  auto mixed = pulse(90.0, 8000);
  const auto other = pulse(120.0, 8000);
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] += 0.6 * other[i];
  const auto blurred = tempo_of(given(mixed));
  ASSERT_TRUE(blurred);
  EXPECT_NEAR(blurred->bpm, 90.0, 0.5);
  EXPECT_LT(blurred->confidence, clean->confidence - 0.1);
}

// The reading of a synthesised signal at the decoder's rate, as the scans read an excerpt.
std::optional<Estimate> read(const std::vector<float>& signal) { return estimate_bpm(signal); }

// The tempo a scan gets from a file: estimate_bpm of its excerpt, none when the excerpt
// cannot be decoded (the scans' track audio swallows that AudioError).
std::optional<Estimate> read_file(const std::filesystem::path& file, const Runner& runner = {}) {
  try {
    return estimate_bpm(excerpt(file, runner));
  } catch (const AudioError&) {
    return std::nullopt;
  }
}

TEST(TempoOf, SlowBeatsWithBusyHatsReadWhole) {
  // Kick on every beat, snare on two and four, hats at half the kick's level on the
  // eighths or sixteenths: the hats put onsets at the double, the kick and snare do not.
  struct Case {
    double bpm;
    int hats_per_beat;
  };
  const std::vector<Case> cases = {{80.0, 2}, {80.0, 4}, {85.0, 2}, {85.0, 4}, {86.0, 2}, {86.0, 4},
                                   {87.0, 2}, {87.0, 4}, {87.5, 2}, {87.5, 4}, {90.0, 2}, {90.0, 4}};
  for (const auto& c : cases) {
    const auto estimate = read(keytempo_synth::render(keytempo_synth::slow_beat(c.bpm, c.hats_per_beat)));
    ASSERT_TRUE(estimate) << c.bpm;
    EXPECT_NEAR(estimate->bpm, c.bpm, 0.2) << c.bpm << " hats " << c.hats_per_beat;
  }
}

TEST(TempoOf, SlowBeatsWhoseBassPlaysTheOffBeatsReadWhole) {
  // The kick and snare of a slow beat, its hats on the eighths or sixteenths, and a bass line
  // on the off-beats or on every eighth: the low band pulses at the double, the snare does not.
  // Without the snare's word the low band reads them at their double.
  const std::vector<double> off_beats{0.5, 1.5, 2.5, 3.5};
  const std::vector<double> eighths{0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5};
  struct Case {
    double bpm;
    int hats_per_beat;
    std::vector<double> bass;
  };
  const std::vector<Case> cases = {{82.0, 2, off_beats}, {84.0, 4, off_beats}, {86.0, 2, eighths},
                                   {86.0, 4, off_beats}, {87.0, 4, eighths},   {87.5, 2, off_beats}};
  for (const auto& c : cases) {
    auto beat = keytempo_synth::slow_beat(c.bpm, c.hats_per_beat);
    beat.bass = c.bass;
    // This generator's hats are differenced white noise, brighter than its snare over 3 kHz,
    // which a kit's hats are not: quieter here, so that the snare band holds the snare.
    beat.hat_level = 0.15;
    const auto estimate = read(keytempo_synth::render(beat));
    ASSERT_TRUE(estimate) << c.bpm;
    EXPECT_NEAR(estimate->bpm, c.bpm, 0.2) << c.bpm << " hats " << c.hats_per_beat << " bass notes " << c.bass.size();
  }
}

TEST(TempoOf, DrumAndBassWithABassLineAndHalfTimeBeatsReadWhole) {
  struct Case {
    double bpm;
    keytempo_synth::Beat beat;
  };
  std::vector<Case> cases;
  for (double bpm : {165.0, 170.0, 174.0}) {
    auto dnb = keytempo_synth::dnb_beat(bpm);
    dnb.bass = {0.0, 1.5, 2.5, 3.0};
    cases.push_back({bpm, dnb});
  }
  for (double bpm : {138.0, 140.0, 142.0}) {
    // Half-time: the kick on one and on three-and, the snare on three alone.
    auto half = keytempo_synth::slow_beat(bpm, 2);
    half.kicks = {0.0, 2.5};
    half.snares = {2.0};
    half.bass = {0.0, 0.75, 2.5};
    cases.push_back({bpm, half});
  }
  for (const auto& c : cases) {
    const auto estimate = read(keytempo_synth::render(c.beat));
    ASSERT_TRUE(estimate) << c.bpm;
    EXPECT_NEAR(estimate->bpm, c.bpm, 0.2) << c.bpm;
  }
}

TEST(TempoOf, DrumAndBassAndBareClicksReadWhole) {
  // Drum and bass puts its kick and snare at the double of the slow reading too.
  for (double bpm : {165.0, 170.0, 171.0, 172.0, 173.0, 174.0, 175.0}) {
    const auto dnb = read(keytempo_synth::render(keytempo_synth::dnb_beat(bpm)));
    ASSERT_TRUE(dnb) << bpm;
    EXPECT_NEAR(dnb->bpm, bpm, 0.2) << "drum and bass " << bpm;
    const auto clicks = read(keytempo_synth::clicks(bpm, 30.0, SAMPLE_RATE));
    ASSERT_TRUE(clicks) << bpm;
    EXPECT_NEAR(clicks->bpm, bpm, 0.2) << "clicks " << bpm;
  }
}

TEST(TempoOf, DrumAndBassWhoseSnareStrikesEverySlowBeatReadsWholeAndSlowBeatsWithSuchASnareDoNot) {
  // At the slow reading the snare of these beats strikes every slow beat, half a beat after a
  // kick that opens every other one: amen-like breaks, and two-step over a held bass note
  // (whose low band keeps the slow beat). A slow beat whose snare strikes every beat with a
  // kick on every beat keeps its own tempo.
  struct Case {
    const char* name;
    double bpm;
    std::vector<double> kicks, snares, bass;
  };
  const std::vector<double> amen_kicks{0.0, 0.5, 2.5, 2.75}, amen_snares{1.0, 1.75, 3.0, 3.75};
  const std::vector<double> two_step_kicks{0.0, 2.5}, two_step_snares{1.0, 3.0};
  const std::vector<double> every_beat{0.0, 1.0, 2.0, 3.0};
  std::vector<Case> cases;
  for (double bpm : {166.0, 172.0, 174.0}) {
    cases.push_back({"amen-like", bpm, amen_kicks, amen_snares, {}});
    cases.push_back({"amen-like over a bass line", bpm, amen_kicks, amen_snares, {0.0, 2.5}});
    cases.push_back({"two-step over a held bass note", bpm, two_step_kicks, two_step_snares, {0.0}});
    cases.push_back({"slow, snare and kick on every beat", bpm / 2.0, every_beat, every_beat, {}});
    cases.push_back(
        {"slow, snare and kick on every beat over a held bass note", bpm / 2.0, every_beat, every_beat, {0.0}});
  }
  for (const auto& c : cases) {
    auto beat = keytempo_synth::slow_beat(c.bpm, 2);
    beat.kicks = c.kicks;
    beat.snares = c.snares;
    beat.bass = c.bass;
    const auto estimate = read(keytempo_synth::render(beat));
    ASSERT_TRUE(estimate) << c.name << " " << c.bpm;
    EXPECT_NEAR(estimate->bpm, c.bpm, 0.2) << c.name << " " << c.bpm;
  }
}

TEST(TempoOf, DrumAndBassWhoseKickStrikesEverySlowBeatReadsWholeAndSlowBeatsWithBusyHatsDoNot) {
  // At the slow reading, drum and bass with its kick on one and three strikes the kick on
  // every slow beat and the snare half a beat after each, over a bass note on each kick whose
  // low band keeps the slow beat: the old reading was 83, 86 and 87. A breakbeat whose second
  // kick falls a quarter of a slow beat after the first stays whole. This generator's hats are
  // differenced white noise, brighter than its snare even under 3 kHz, which a kit's hats are
  // not: quieter here, so that the band under the hats holds the snare. Slow beats with a kick
  // on every beat, the snare on two and four and hats on the sixteenths, as loud as the kick's
  // half or whole, over no bass, a bass on the off-beats or on every beat, stay slow: their
  // snare band pulses on every beat, half a beat off the kick, as drum and bass's does. So do
  // tracks with a kick on every beat and hats alone between the beats over a bed of noise,
  // whose band under the hats pulses off the kick with the hats.
  struct Case {
    const char* name;
    double bpm;
    keytempo_synth::Beat beat;
  };
  std::vector<Case> cases;
  for (double bpm : {166.0, 172.0, 174.0}) {
    auto one_three = keytempo_synth::slow_beat(bpm, 2);
    one_three.kicks = {0.0, 2.0};
    one_three.bass = {0.0, 2.0};
    one_three.hat_level = 0.15;
    cases.push_back({"drum and bass, a kick on one and three over a bass note on each", bpm, one_three});
    auto breakbeat = keytempo_synth::slow_beat(bpm, 2);
    breakbeat.kicks = {0.0, 0.5, 2.5};
    breakbeat.bass = {0.0, 0.5, 2.5};
    breakbeat.hat_level = 0.15;
    cases.push_back({"a breakbeat over a bass note on each kick", bpm, breakbeat});
  }
  for (double bpm : {83.0, 86.0, 87.0}) {
    for (double hats : {0.5, 1.0}) {
      for (const std::vector<double>& bass :
           {std::vector<double>{}, std::vector<double>{0.5, 1.5, 2.5, 3.5}, std::vector<double>{0.0, 1.0, 2.0, 3.0}}) {
        auto slow = keytempo_synth::slow_beat(bpm, 4);
        slow.hat_level = hats;
        slow.bass = bass;
        cases.push_back({"a slow beat with sixteenth hats", bpm, slow});
      }
    }
  }
  for (auto& c : cases) {
    c.beat.seconds = 30.0;
    const auto estimate = read(keytempo_synth::render(c.beat));
    ASSERT_TRUE(estimate) << c.name << " " << c.bpm;
    EXPECT_NEAR(estimate->bpm, c.bpm, 0.2) << c.name << " " << c.bpm << " hats " << c.beat.hat_level << " bass notes "
                                          << c.beat.bass.size();
  }
  const auto sine = keytempo_synth::timbres().front();
  for (double bpm : {85.0, 86.0, 87.0}) {
    for (int key : {0, 21}) {
      keytempo_synth::Track t;
      t.key = key;
      t.timbre = sine;
      t.bpm = bpm;
      t.seconds = 30.0;
      t.kick = true;
      t.busy = true;
      t.rate = SAMPLE_RATE;
      const auto estimate = read(keytempo_synth::render(t));
      ASSERT_TRUE(estimate) << bpm;
      EXPECT_NEAR(estimate->bpm, bpm, 0.2) << "hats between the beats, key " << key << " at " << bpm;
    }
  }
}

TEST(TempoOf, WhereTheSnareRingsAsLowAsTheKickTheKicksBodyTellsTheBeat) {
  // An electronic kit's snare: a body as loud as the kick's, at 185 Hz, with little noise. Under
  // KICK_HZ it rises as much as the kick, so that a kick envelope counted there pulses with the
  // snare too: a breakbeat (kicks on one, a quarter of a slow beat after it and half a slow beat
  // after three, the snare on two and four of its own bar) read at its half, 82.5 to 87.5, and a
  // slow beat with a kick on every beat, the snare on two and four and hats on the eighths or
  // sixteenths, at its double, 166 to 174. The kick's body, under KICK_BODY_HZ, holds the kick
  // alone, and both read whole.
  struct Case {
    double bpm;
    keytempo_synth::Beat beat;
  };
  std::vector<Case> cases;
  const auto electronic = [](keytempo_synth::Beat b) {
    b.snare_body = 2.0;
    b.snare_noise = 0.1;
    b.seconds = 30.0;
    return b;
  };
  for (double bpm : {165.0, 166.0, 168.0, 170.5, 172.0, 175.0}) {
    auto breakbeat = keytempo_synth::dnb_beat(bpm);
    breakbeat.kicks = {0.0, 0.5, 2.5};
    cases.push_back({bpm, electronic(breakbeat)});
  }
  for (double bpm : {83.0, 84.0, 86.0, 87.0})
    for (int hats : {2, 4}) cases.push_back({bpm, electronic(keytempo_synth::slow_beat(bpm, hats))});
  for (const auto& c : cases) {
    const auto estimate = read(keytempo_synth::render(c.beat));
    ASSERT_TRUE(estimate) << c.bpm;
    EXPECT_NEAR(estimate->bpm, c.bpm, 0.2) << c.bpm << " kicks " << c.beat.kicks.size() << " hats "
                                          << c.beat.hats_per_beat;
  }
}

TEST(TempoOf, DrumAndBassJustUnderTheDoubleOfItsHalfReadsTheTenthUnder) {
  // The comb reads these beats at their half, and the low band sends the reading back up to
  // the double of that half's candidate. The beat itself lies a step under that double:
  // reading the double alone would give the tenth above.
  struct Case {
    double bpm;
    double reported;
  };
  const std::vector<Case> cases = {{171.58, 171.5}, {173.17, 173.1}, {174.27, 174.2}};
  for (const auto& c : cases) {
    const auto estimate = read(keytempo_synth::render(keytempo_synth::dnb_beat(c.bpm)));
    ASSERT_TRUE(estimate) << c.bpm;
    EXPECT_EQ(estimate->bpm, c.reported) << c.bpm;
  }
}

TEST(EstimateBpm, FindsTheTempoOfClickTracks) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  for (double bpm : {86.0, 87.0, 124.0, 150.0, 160.0, 168.0, 170.0, 172.0, 174.0, 175.0}) {
    const auto file = testing_support::make_clicks(dir / "clicks.wav", bpm, 41.0, {22050, 1, {}});
    const auto estimate = read_file(file);
    ASSERT_TRUE(estimate) << bpm;
    // The raw reading, before any style rule: within the grid's rounding of a tenth.
    EXPECT_NEAR(estimate->bpm, bpm, 0.15) << bpm;
    EXPECT_GT(estimate->confidence, 0.1) << bpm;
  }
}

TEST(EstimateBpm, ReadsSlowBeatsWithBusyHatsAndDrumAndBassWhole) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  struct Case {
    keytempo_synth::Beat beat;
    double bpm;
  };
  std::vector<Case> cases = {{keytempo_synth::slow_beat(86.0, 2), 86.0},
                             {keytempo_synth::slow_beat(82.0, 4), 82.0},
                             {keytempo_synth::dnb_beat(172.0), 172.0}};
  TempDir dir;
  for (auto& c : cases) {
    c.beat.rate = 22050;
    c.beat.seconds = 45.0;  // the decoder starts 20 s in
    const auto file = keytempo_synth::write_wav(dir / "beat.wav", keytempo_synth::render(c.beat), 22050);
    const auto estimate = read_file(file);
    ASSERT_TRUE(estimate) << c.bpm;
    EXPECT_NEAR(estimate->bpm, c.bpm, 0.2) << c.bpm;
  }
}

TEST(EstimateBpm, StylesFixHalfAndDoubleReadings) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  struct Case {
    double clicks;
    std::vector<std::pair<std::string, double>> styles;  // style, tempo proposed
  };
  const std::vector<Case> cases = {
      {87.0, {{"Drum & Bass", 174.0}, {"Dubstep", 174.0}, {"Deep House", 87.0}}},
      {174.0, {{"drum and bass", 174.0}, {"Hip-Hop", 87.0}}},
      {160.0, {{"Hip-Hop", 80.0}, {"Techno", 160.0}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto file =
        keytempo_synth::write_wav(dir / "clicks.wav", keytempo_synth::clicks(c.clicks, 41.0, 22050), 22050);
    const auto estimate = read_file(file);
    ASSERT_TRUE(estimate) << c.clicks;
    for (const auto& [style, expected] : c.styles) {
      const auto corrected = selon_style(estimate->bpm, style);
      ASSERT_TRUE(corrected);
      EXPECT_NEAR(*corrected, expected, 1.0) << c.clicks << " " << style << " read " << estimate->bpm;
    }
  }
}

TEST(EstimateBpm, ShortSilentAndUnreadableFilesGiveNothing) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  struct Case {
    const char* name;
    double seconds;
    bool silent;
    bool estimated;
  };
  // The decoder starts 20 s in, and from the start when that leaves under 20.1 s.
  const std::vector<Case> cases = {
      {"18 s: from the start, too short", 18.0, false, false},
      {"24 s: from the start, long enough", 24.0, false, true},
      {"30 s: from the start, long enough", 30.0, false, true},
      {"41 s: 21 s from 20 s in", 41.0, false, true},
      {"silence", 45.0, true, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::vector<float> samples(static_cast<std::size_t>(c.seconds * 22050), 0.0f);
    if (!c.silent) samples = keytempo_synth::clicks(120.0, c.seconds, 22050);
    const auto file = keytempo_synth::write_wav(dir / "c.wav", samples, 22050);
    const auto estimate = read_file(file);
    EXPECT_EQ(estimate.has_value(), c.estimated) << c.name;
    if (estimate) {
      EXPECT_NEAR(estimate->bpm, 120.0, 1.0) << c.name;
    }
  }
  // The scans' track audio turns these into no tempo (see the enrichment's estimates).
  testing_support::write_file(dir / "broken.mp3", "not audio");
  EXPECT_THROW(excerpt(dir / "broken.mp3"), AudioError);
  EXPECT_THROW(excerpt(dir / "missing.flac"), AudioError);
}

TEST(Excerpt, DecoderFailuresAreAudioErrors) {
  for (const std::string kind : {"FileNotFoundError", "TimeoutExpired"}) {
    const Runner failing = [&](const std::vector<std::string>&,
                               const base::subprocess::Options&) -> base::subprocess::Result {
      throw base::subprocess::Failure(kind, "detail");
    };
    try {
      (void)excerpt("/m/a.mp3", failing);
      ADD_FAILURE() << kind << " gave an excerpt";
    } catch (const AudioError& e) {
      EXPECT_EQ(std::string(e.what()), "ffmpeg : " + kind);
    }
  }
}

}  // namespace
}  // namespace tessera::tempo
