// Spectral peaks, concert pitch and pitch frames of key detection.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "tessera/analysis/keydetect.hpp"

namespace tessera::keydetect {
namespace {

// Tests the path from spectrum to key matrix stage by stage, then end to end. Hand-built spectra
// go to frame_peaks and sines to spectral_peaks; hand-built peak lists go to estimate_tuning and
// frames_from_peaks, while the curves a_weight and bell are checked on their own. The last tests
// give samples to pitch_frames and look only at the outcome: row count, strongest key, silence and
// threads. Expected frequencies come from the bin spacing below, about 10.77 Hz, or from key
// numbers.
constexpr double kBinHz = 22050.0 / 2048.0;

// Keys count from 0 at 27.5 Hz, twelve to the octave, so key 48 is 440 Hz. Fractions place a peak
// off its key: 50.4 lies 0.4 semitone above key 50.
double key_hz(double k) { return 440.0 * std::pow(2.0, k / 12.0 - 4.0); }

std::vector<float> sine(double hz, std::size_t count, double amplitude = 0.5) {
  std::vector<float> s(count);
  for (std::size_t i = 0; i < count; ++i)
    s[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / SAMPLE_RATE));
  return s;
}

// A frame's spectrum of zeros with chosen bins set.
std::vector<double> spectrum(std::initializer_list<std::pair<int, double>> bins) {
  std::vector<double> m(N_FFT / 2 + 1, 0.0);
  for (const auto& [b, v] : bins) m[static_cast<std::size_t>(b)] = v;
  return m;
}

// Left and right neighbours for a peak of height beta at bin b whose interpolated
// frequency is `hz`, with the right neighbour at `gamma`.
std::pair<double, double> neighbours_for(double hz, int b, double beta, double gamma) {
  // Solves the three-point parabola p = 0.5 (alpha - gamma) / (alpha - 2 beta + gamma) for alpha.
  // For 19.99 Hz at bin 2 with gamma 0.3, p is about -0.143 and alpha about 0.612. A frequency
  // exactly half a bin above b would divide by zero.
  const double p = hz / kBinHz - b;
  const double alpha = (2.0 * p * beta - gamma * (0.5 + p)) / (p - 0.5);
  return {alpha, gamma};
}

TEST(FramePeaks, KeepsCandidatesByShapeBandAndFloors) {
  struct Case {
    const char* name;
    std::vector<double> m;
    std::vector<double> hz;  // kept frequencies
  };
  // Both peaks sit in bin 2, whose centre of about 21.5 Hz is above the limit, so the two cases
  // differ only if the 20 Hz limit is applied to the interpolated frequency.
  const auto low = neighbours_for(19.99, 2, 1.0, 0.3);
  const auto pass = neighbours_for(20.001, 2, 1.0, 0.3);
  // A peak may equal its left neighbour but must exceed its right one, so a plateau of two gives
  // one peak: at bin 100, alpha 1 and gamma 0.5 make p = -0.5, hence 99.5. With a loudest value of
  // 1.0, 0.001 is kept and 0.000999 is not, which puts the relative floor at a thousandth.
  const std::vector<Case> cases = {
      {"a plain peak", spectrum({{99, 0.5}, {100, 1.0}, {101, 0.5}}), {100 * kBinHz}},
      {"the last bin of the search band may peak", spectrum({{509, 0.5}, {510, 1.0}, {511, 0.5}}), {510 * kBinHz}},
      {"bin 511 ends the band", spectrum({{510, 0.5}, {511, 1.0}, {512, 0.5}}), {}},
      {"a tie with the left neighbour peaks half a bin to the left",
       spectrum({{98, 0.5}, {99, 1.0}, {100, 1.0}, {101, 0.5}}),
       {99.5 * kBinHz}},
      {"a neighbour at zero is no peak", spectrum({{100, 1.0}, {101, 0.5}}), {}},
      {"under 20 Hz is dropped but still sets the frame's loudest",
       spectrum({{1, low.first}, {2, 1.0}, {3, low.second}, {99, 1e-4}, {100, 0.001}, {101, 1e-4},
                 {199, 1e-4}, {200, 0.000999}, {201, 1e-4}}),
       {100 * kBinHz}},
      {"20 Hz passes", spectrum({{1, pass.first}, {2, 1.0}, {3, pass.second}}), {20.001}},
      {"1e-7 is too weak even when loudest", spectrum({{99, 5e-8}, {100, 1e-7}, {101, 5e-8}}), {}},
      {"just above 1e-7 passes", spectrum({{99, 5e-8}, {100, 1.5e-7}, {101, 5e-8}}), {100 * kBinHz}},
  };
  for (const auto& c : cases) {
    Peaks peaks;
    frame_peaks(c.m, 7, peaks);
    // Must stop the test on a mismatch, as the loop below indexes the peaks by the expected count.
    ASSERT_EQ(peaks.hz.size(), c.hz.size()) << c.name;
    for (std::size_t i = 0; i < c.hz.size(); ++i) {
      EXPECT_NEAR(peaks.hz[i], c.hz[i], 1e-9) << c.name;
      EXPECT_EQ(peaks.rows[i], 7) << c.name;
    }
  }
}

TEST(FramePeaks, ReportsTheBinValueNotTheInterpolatedOne) {
  Peaks peaks;
  frame_peaks(spectrum({{99, 0.2}, {100, 0.8}, {101, 0.6}}), 0, peaks);
  ASSERT_EQ(peaks.hz.size(), 1u);
  // The top of the parabola would be 0.825; the exact comparison holds the magnitude to the bin's
  // own 0.8.
  EXPECT_EQ(peaks.magnitude[0], 0.8);
  // The offset is 0.5 * -0.4 / -0.8 = 0.25, so the peak lies at bin 100.25, towards the higher
  // neighbour.
  EXPECT_NEAR(peaks.hz[0], (100 + 0.5 * (0.2 - 0.6) / (0.2 - 1.6 + 0.6)) * kBinHz, 1e-9);
}

TEST(SpectralPeaks, FindsASineInEveryFrame) {
  // A frequency on a bin centre keeps the neighbours practically level, so interpolation should
  // add next to no offset.
  const double hz = 100 * kBinHz;
  const auto peaks = spectral_peaks(sine(hz, 66150));
  ASSERT_EQ(peaks.hz.size(), 63u);  // 66150 samples make 63 frames, each with its one peak
  for (std::size_t j = 0; j < peaks.hz.size(); ++j) {
    EXPECT_EQ(peaks.rows[j], static_cast<std::int64_t>(j));
    EXPECT_NEAR(peaks.hz[j], hz, 1e-3);
    // The window's mean is about 0.49976, which makes the expected magnitude about 0.24988.
    EXPECT_NEAR(peaks.magnitude[j], 0.5 * 1023.5 / 2048.0, 1e-5);  // amplitude times the window's mean
  }
  // Input is not padded: one sample short of a full window yields no frame, and exactly 2048
  // samples yield one.
  EXPECT_TRUE(spectral_peaks(sine(hz, 2047)).hz.empty());
  EXPECT_EQ(spectral_peaks(sine(hz, 2048)).hz.size(), 1u);
}

TEST(EstimateTuning, FindsTheConcertPitch) {
  struct Case {
    const char* name;
    std::vector<double> hz;
    std::vector<double> weight;
    double expected;
  };
  // Results are cents from 440 Hz, whatever the octave; 445 Hz is about 19.56. The weighted case
  // gives (3 * 12 + 1 * 18) / 4 = 13.5, so the result is not limited to the centres searched. With
  // zero weight all centres tie and the first, -45, stays.
  const std::vector<Case> cases = {
      {"no peak", {}, {}, 0.0},
      {"equal temperament on 440", {440.0, 880.0, 220.0, 110.0}, {1, 2, 3, 4}, 0.0},
      {"A = 445", {445.0, 890.0}, {1, 1}, 1200.0 * std::log2(445.0 / 440.0)},
      {"48 cents sharp", {440.0 * std::pow(2.0, 48.0 / 1200.0)}, {1}, 48.0},
      {"20 cents flat", {440.0 * std::pow(2.0, -20.0 / 1200.0)}, {1}, -20.0},
      {"weighted mean around the best centre",
       {440.0 * std::pow(2.0, 12.0 / 1200.0), 440.0 * std::pow(2.0, 18.0 / 1200.0)},
       {3, 1},
       13.5},
      {"no weight keeps the lowest centre", {440.0}, {0}, -45.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(estimate_tuning(c.hz, c.weight), c.expected, 1e-6) << c.name;
}

TEST(EstimateTuning, HalfWayDeviationsStayAtTheEdge) {
  // A quarter tone between two keys: the result lies at the edge, beyond which the pitch
  // mapping moves every peak to the next key.
  const double t = estimate_tuning(std::vector<double>{440.0 * std::pow(2.0, -50.0 / 1200.0)}, std::vector<double>{1});
  // Half a semitone flat of one key is half a semitone sharp of the key below, so either sign is
  // accepted.
  EXPECT_NEAR(std::fabs(t), 50.0, 1e-6);
}

TEST(AWeight, FollowsTheCurve) {
  struct Case {
    double hz;
    double gain;
  };
  const std::vector<Case> cases = {{27.5, 0.005902}, {100.0, 0.08765}, {440.0, 0.4957},
                                   {1000.0, 0.7943}, {4186.0, 0.8808}};
  // The gains span more than two orders of magnitude, so the tolerance is relative. The 0.7943 at
  // 1000 Hz is -2 dB: the curve is left without the usual offset that brings 1 kHz to unity.
  for (const auto& c : cases) EXPECT_NEAR(a_weight(c.hz) / c.gain, 1.0, 5e-4) << c.hz;
  EXPECT_EQ(a_weight(0.0), 0.0);
}

TEST(Bell, IsARaisedCosineFourTenthsEachSide) {
  struct Case {
    double offset;
    double weight;
  };
  // The weight is 0.5 + 0.5 cos(pi * offset / 0.4), so 0.1 gives about 0.854. Offsets of 0.5 and
  // 3.0 check that it stays zero outside, where the bare cosine would rise again.
  const std::vector<Case> cases = {{0.0, 1.0}, {0.2, 0.5}, {-0.2, 0.5}, {0.4, 0.0}, {-0.4, 0.0},
                                   {0.5, 0.0}, {3.0, 0.0}, {0.1, 0.5 + 0.5 * std::sqrt(0.5)}};
  for (const auto& c : cases) EXPECT_NEAR(bell(c.offset), c.weight, 1e-12) << c.offset;
}

// Each tuple is frequency, magnitude, row; the three vectors of Peaks run in parallel and must
// grow together.
Peaks peaks_of(std::initializer_list<std::tuple<double, double, std::int64_t>> list) {
  Peaks p;
  for (const auto& [hz, mag, row] : list) {
    p.hz.push_back(hz);
    p.magnitude.push_back(mag);
    p.rows.push_back(row);
  }
  return p;
}

// A tuning of 0.0 fixes the pitch at 440 Hz, while nullopt asks for an estimate from the peaks.
// Division is off so that expected values stay simple.
FrameOptions plain(std::optional<double> tuning = 0.0) {
  FrameOptions o;
  o.divide_by_hz = false;
  o.tuning = tuning;
  return o;
}

TEST(FramesFromPeaks, APeakOnAKeyGivesItsWeightedCompressedPower) {
  struct Case {
    int key;
    double magnitude;
    bool divide;
  };
  const std::vector<Case> cases = {{2, 0.3, false}, {48, 0.25, false}, {87, 0.01, false}, {48, 0.25, true}, {60, 0.7, true}};
  for (const auto& c : cases) {
    auto o = plain();
    o.divide_by_hz = c.divide;
    const auto frames = frames_from_peaks(peaks_of({{key_hz(c.key), c.magnitude, 0}}), o);
    ASSERT_EQ(frames.rows(), 1);
    ASSERT_EQ(frames.cols(), 88);
    // For key 48 at magnitude 0.25 this is about 0.704 * 0.630 = 0.444.
    double expected = std::sqrt(a_weight(key_hz(c.key))) * std::cbrt(c.magnitude);
    // The divisor is the frequency in bins, not in Hz, and applies after compression: 440 Hz is
    // about 40.87 bins, which turns 0.444 into about 0.0109.
    if (c.divide) expected /= key_hz(c.key) / kBinHz;
    for (int k = 0; k < 88; ++k) {
      if (k == c.key)
        EXPECT_NEAR(frames(0, k) / expected, 1.0, 1e-9) << c.key;
      else
        EXPECT_EQ(frames(0, k), 0.0) << c.key << " column " << k;
    }
  }
}

TEST(FramesFromPeaks, TheLowestTwoKeysStayEmpty) {
  // The peaks give no energy in these columns, yet their rows still count, so the matrix has two
  // rows.
  const auto frames = frames_from_peaks(peaks_of({{key_hz(0), 0.5, 0}, {key_hz(1), 0.5, 1}}), plain());
  ASSERT_EQ(frames.rows(), 2);
  EXPECT_TRUE(frames.col(0).isZero());
  EXPECT_TRUE(frames.col(1).isZero());
}

TEST(FramesFromPeaks, TuningIsEstimatedWhenNotGiven) {
  const auto at_445 = frames_from_peaks(peaks_of({{445.0, 0.25, 0}}), plain(std::nullopt));
  const auto at_440 = frames_from_peaks(peaks_of({{440.0, 0.25, 0}}), plain());
  // Agreement to 1e-9 needs the ear weighting taken at the corrected pitch; at 445 Hz it would
  // differ slightly from that at 440 Hz.
  EXPECT_NEAR(at_445(0, 48), at_440(0, 48), 1e-9);
  // Told the recording is on 440, the same peak sits a fifth of a semitone off its key.
  const auto untuned = frames_from_peaks(peaks_of({{445.0, 0.25, 0}}), plain(0.0));
  // The bell at 0.196 semitone is about 0.52. The bound is loose, asserting a clear drop and not
  // its exact size.
  EXPECT_LT(untuned(0, 48), at_440(0, 48) * 0.95);
}

TEST(FramesFromPeaks, DistanceToTheKeyAndNeighboursDecide) {
  const double single = frames_from_peaks(peaks_of({{key_hz(50), 0.01, 0}}), plain())(0, 50);
  // Without this, a key that was always empty would also satisfy the hidden case below.
  ASSERT_GT(single, 0.0);
  // 0.4 semitone off: nothing on the semitone grid.
  EXPECT_TRUE(frames_from_peaks(peaks_of({{key_hz(50.4), 0.5, 0}}), plain()).isZero());
  // 0.45 semitone above key 51 still lands on the quarter-tone grid, next to key 50,
  // and a strong one there hides the weak key.
  const auto hidden = frames_from_peaks(peaks_of({{key_hz(50), 0.01, 0}, {key_hz(51.45), 1.0, 0}}), plain());
  EXPECT_EQ(hidden(0, 50), 0.0);
  // The strong peak lights no key itself: it is 0.45 semitone from key 51 and 0.55 from key 52,
  // both past the bell's 0.4.
  EXPECT_TRUE(hidden.row(0).isZero());
  // A weak neighbour does not.
  const auto kept = frames_from_peaks(peaks_of({{key_hz(50), 0.01, 0}, {key_hz(51.45), 1e-5, 0}}), plain());
  // Equality with the lone peak shows that a neighbour either hides a key or leaves it whole;
  // nothing is subtracted.
  EXPECT_NEAR(kept(0, 50), single, 1e-12);
}

TEST(FramesFromPeaks, TwoPeaksOnOneKeyKeepTheLarger) {
  const auto both = frames_from_peaks(peaks_of({{key_hz(48), 0.2, 0}, {key_hz(48.05), 0.5, 0}}), plain());
  const auto larger = frames_from_peaks(peaks_of({{key_hz(48.05), 0.5, 0}}), plain());
  // Summing the two peaks would exceed this value, so only a maximum passes.
  EXPECT_NEAR(both(0, 48), larger(0, 48), 1e-12);
  const auto smaller = frames_from_peaks(peaks_of({{key_hz(48), 0.2, 0}}), plain());
  EXPECT_GT(both(0, 48), smaller(0, 48));
}

TEST(FramesFromPeaks, RowsEndAtTheLastPeak) {
  struct Case {
    const char* name;
    Peaks peaks;
    bool median;
    Eigen::Index rows;
  };
  // The row count is the last peak's row plus one, and the median takes two more off: a peak in
  // row 5 gives 6 rows, or 4. Fewer than three rows skip the median, and no peaks still give one
  // empty row.
  const std::vector<Case> cases = {
      {"no peak", {}, false, 1},
      {"no peak, median", {}, true, 1},
      {"silence before", peaks_of({{key_hz(40), 0.5, 3}, {key_hz(40), 0.5, 5}}), false, 6},
      {"median over 6", peaks_of({{key_hz(40), 0.5, 3}, {key_hz(40), 0.5, 5}}), true, 4},
      {"median over 2 leaves them", peaks_of({{key_hz(40), 0.5, 0}, {key_hz(40), 0.5, 1}}), true, 2},
      {"median over 3 gives 1", peaks_of({{key_hz(40), 0.5, 0}, {key_hz(40), 0.5, 2}}), true, 1},
  };
  for (const auto& c : cases) {
    auto o = plain();
    o.median3 = c.median;
    const auto frames = frames_from_peaks(c.peaks, o);
    EXPECT_EQ(frames.rows(), c.rows) << c.name;
    EXPECT_EQ(frames.cols(), 88) << c.name;
  }
  const auto gaps = frames_from_peaks(peaks_of({{key_hz(40), 0.5, 3}, {key_hz(40), 0.5, 5}}), plain());
  // Silent rows are kept as zeros, so a row's index still tells its time.
  for (Eigen::Index r : {0, 1, 2, 4}) EXPECT_TRUE(gaps.row(r).isZero()) << r;
  EXPECT_GT(gaps(3, 40), 0.0);
  EXPECT_GT(gaps(5, 40), 0.0);
}

TEST(FramesFromPeaks, MedianTakesTheMiddleOfThreeRows) {
  auto o = plain();
  o.median3 = true;
  // Key 40 sounds in rows 0 and 2 with different strengths, key 60 only in row 1.
  const auto frames = frames_from_peaks(peaks_of({{key_hz(40), 0.1, 0}, {key_hz(60), 0.5, 1}, {key_hz(40), 0.4, 2}}), o);
  ASSERT_EQ(frames.rows(), 1);
  const auto raw = frames_from_peaks(peaks_of({{key_hz(40), 0.1, 0}, {key_hz(60), 0.5, 1}, {key_hz(40), 0.4, 2}}), plain());
  // The median of a, 0 and b is the smaller of a and b, whereas key 60, with 0, c and 0, vanishes.
  EXPECT_NEAR(frames(0, 40), std::min(raw(0, 40), raw(2, 40)), 1e-12);
  EXPECT_EQ(frames(0, 60), 0.0);
}

TEST(PitchFrames, ASineLightsItsKey) {
  struct Case {
    double hz;
    int key;
  };
  const std::vector<Case> cases = {{440.0, 48}, {445.0, 48}, {key_hz(39), 39}, {key_hz(63) * 1.004, 63}};
  for (const auto& c : cases) {
    const auto frames = pitch_frames(sine(c.hz, 3 * SAMPLE_RATE));
    // Three seconds make 63 frames, and the three-row median drops two.
    ASSERT_EQ(frames.rows(), 63 - 2) << c.hz;
    // Summing over time judges the whole recording, so a stray row cannot decide the key.
    const Eigen::VectorXd sums = frames.colwise().sum().transpose();
    Eigen::Index best = 0;
    sums.maxCoeff(&best);
    EXPECT_EQ(best, c.key) << c.hz;
  }
  const auto silent = pitch_frames(std::vector<float>(3 * SAMPLE_RATE, 0.0f));
  // Silence has no peaks, so the matrix falls back to one zero row instead of 61.
  EXPECT_EQ(silent.rows(), 1);
  EXPECT_TRUE(silent.isZero());
}

TEST(PitchFrames, ThreadsGetWhatOneThreadGets) {
  const auto samples = sine(330.0, 4 * SAMPLE_RATE);
  const PitchFrames alone = pitch_frames(samples);
  // Sized before the threads start, so each writes through a stable reference to its own element;
  // the results are read only after the joins.
  std::vector<PitchFrames> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = pitch_frames(samples); });
  for (auto& t : threads) t.join();
  // The comparison is exact, without tolerance: concurrent calls must not disturb each other even
  // in the last bit.
  for (const auto& r : results) EXPECT_EQ(r, alone);
}

}  // namespace
}  // namespace tessera::keydetect
