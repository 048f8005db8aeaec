// The Mixed In Key-like energy model: frame analysis and segment features.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <thread>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/analysis/energy_mik.hpp"
#include "tessera/analysis/energy_mik_internal.hpp"

namespace {

namespace fs = std::filesystem;
namespace mik = tessera::energy_mik;

constexpr double kPi = 3.14159265358979323846;
// About 64.66 frames a second, as a new frame starts every 682 samples. Expected segment times are
// frame indices divided by this.
constexpr double kFps = 44100.0 / 682.0;

// A 1 kHz tone that starts after 0.05 s of quiet noise, with a louder burst later on.
mik::Stereo test_signal(Eigen::Index rows) {
  std::mt19937 generator(11);
  std::normal_distribution<double> noise(0.0, 0.01);
  mik::Stereo x(rows, 2);
  for (Eigen::Index i = 0; i < rows; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    // The tone starts at sample 2205. Frame 0 covers samples 0 to 2047 and so holds noise alone,
    // while frame 1 (682 to 2729) already catches the tone.
    double tone = t >= 0.05 ? 0.4 * std::sin(2 * kPi * 1000.0 * t) : 0.0;
    if (t >= 0.12 && t < 0.14) tone += 0.3 * std::sin(2 * kPi * 150.0 * t);
    x(i, 0) = static_cast<float>(tone + noise(generator));
    x(i, 1) = static_cast<float>(0.5 * tone + noise(generator));
  }
  return x;
}

// A-weighting gain written out again from the curve's poles.
double a_gain(double f) {
  const double s = f * f;
  const double den = (s + 12200.0 * 12200.0) * (s + 20.6 * 20.6) * std::sqrt((s + 107.7 * 107.7) * (s + 737.9 * 737.9));
  // The factor sqrt(0.5) cancels against the sqrt(2) that reference_spectrum applies to the power,
  // so neither can change alone. At f = 0 the numerator is zero and the bin gets no weight.
  return den > 0 ? 12200.0 * 12200.0 * s * s / den * std::sqrt(0.5) : 0.0;
}

// The weighted spectrum of frame t by a plain DFT in double precision.
std::vector<double> reference_spectrum(const mik::Stereo& x, Eigen::Index t) {
  std::vector<double> spectrum(1025);
  std::vector<double> cosines(2048), sines(2048);
  for (int j = 0; j < 2048; ++j) {
    cosines[static_cast<std::size_t>(j)] = std::cos(2 * kPi * j / 2048.0);
    sines[static_cast<std::size_t>(j)] = std::sin(2 * kPi * j / 2048.0);
  }
  for (int k = 0; k < 1025; ++k) {
    double power = 0.0;
    for (int c = 0; c < 2; ++c) {
      double re = 0.0, im = 0.0;
      for (int j = 0; j < 2048; ++j) {
        const double w = 0.5 - 0.5 * cosines[static_cast<std::size_t>(j)];
        const double v = w * x(t * 682 + j, c);
        // The angle repeats every 2048 steps, so it is reduced as an integer and looked up: j = 3,
        // k = 700 gives 2100 % 2048 = 52. No rounding error grows with j * k.
        const std::size_t phase = static_cast<std::size_t>((static_cast<long>(j) * k) % 2048);
        re += v * cosines[phase];
        im -= v * sines[phase];
      }
      // The powers of the two channels are added, not their samples, so channels in opposite phase
      // do not cancel.
      power += re * re + im * im;
    }
    spectrum[static_cast<std::size_t>(k)] = a_gain(k * 44100.0 / 2048.0) * std::sqrt(2.0 * power);
  }
  return spectrum;
}

// The 30th percentile of 19 bins around each bin (fewer at the edges), sorted from scratch.
std::vector<double> reference_smooth(const std::vector<double>& s, int kept) {
  std::vector<double> out(static_cast<std::size_t>(kept));
  for (int k = 0; k < kept; ++k) {
    // The half width shrinks at both ends so that the window stays centred on k: k = 0 uses 1 bin,
    // k = 4 uses 9. The values near the top therefore depend on `kept`, and bins from `kept`
    // upwards are never read.
    const int h = std::min({k, kept - 1 - k, 9});
    std::vector<double> w(s.begin() + k - h, s.begin() + k + h + 1);
    std::sort(w.begin(), w.end());
    // The percentile is interpolated between sorted neighbours: 19 bins give pos = 5.4, hence 0.6
    // * w[5] + 0.4 * w[6]. With a single bin, lo and hi are both 0.
    const double pos = 0.3 * static_cast<double>(w.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(pos);
    const std::size_t hi = std::min(lo + 1, w.size() - 1);
    out[static_cast<std::size_t>(k)] = w[lo] + (w[hi] - w[lo]) * (pos - static_cast<double>(lo));
  }
  return out;
}

Eigen::VectorXf series(std::initializer_list<float> values) {
  Eigen::VectorXf v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (float x : values) v[i++] = x;
  return v;
}

// A frame map of n frames: quiet constant rest, no onsets.
mik::Frames flat_frames(Eigen::Index n, float loudness = 0.1f) {
  mik::Frames f;
  f.rms_time = Eigen::VectorXf::Constant(n, loudness);
  f.rms_spec = Eigen::VectorXf::Constant(n, 10.0f);
  f.onset = Eigen::MatrixXf::Zero(n, 14);
  f.rest = Eigen::MatrixXf::Constant(n, 14, 2.0f);
  return f;
}

double feature(const mik::Segment& s, const std::string& name) {
  // Features are stored in the order of FEATURE_NAMES, so a name's position is its index. The name
  // must be in that list.
  const auto& names = mik::FEATURE_NAMES();
  const auto it = std::find(names.begin(), names.end(), name);
  return s.features[it - names.begin()];
}

// ---- Frame analysis ---------------------------------------------------------------------

TEST(EnergyMikFrames, CountsFramesAndRefusesTooLittleAudio) {
  struct Case {
    Eigen::Index rows;
    Eigen::Index frames;  // 0: refused
  };
  // The frame count is (rows - 2048) / 682 + 1, rounded down. 6821 rows would make 7 frames and
  // are refused, 6822 make 8, the fewest accepted, and 7504 is the first length to make 9.
  for (const Case& c : std::vector<Case>{{0, 0}, {2047, 0}, {6821, 0}, {6822, 8}, {7503, 8}, {7504, 9}}) {
    const mik::Stereo x = mik::Stereo::Zero(c.rows, 2);
    if (c.frames == 0) {
      try {
        mik::frame_analysis(x);
        ADD_FAILURE() << c.rows << " rows were analysed";
      } catch (const mik::AudioError& e) {
        EXPECT_STREQ(e.what(), "audio trop court");
      }
      continue;
    }
    const mik::Frames f = mik::frame_analysis(x);
    EXPECT_EQ(f.rms_time.size(), c.frames);
    EXPECT_EQ(f.rms_spec.size(), c.frames);
    EXPECT_EQ(f.onset.rows(), c.frames);
    EXPECT_EQ(f.onset.cols(), 14);
    EXPECT_EQ(f.rest.rows(), c.frames);
  }
}

TEST(EnergyMikFrames, DigitalSilenceMeasuresNothing) {
  const mik::Frames f = mik::frame_analysis(mik::Stereo::Zero(20000, 2));
  EXPECT_EQ(f.rms_time.cwiseAbs().maxCoeff(), 0.0f);
  EXPECT_EQ(f.rms_spec.cwiseAbs().maxCoeff(), 0.0f);
  EXPECT_EQ(f.onset.cwiseAbs().maxCoeff(), 0.0f);
  EXPECT_EQ(f.rest.cwiseAbs().maxCoeff(), 0.0f);
}

TEST(EnergyMikFrames, MatchesAPlainDftFrameByFrame) {
  const mik::Stereo x = test_signal(30000);
  const mik::Frames f = mik::frame_analysis(x);
  ASSERT_EQ(f.rms_time.size(), (30000 - 2048) / 682 + 1);
  const int kept = 613;
  const auto bins = mik::band_bins();
  std::vector<std::vector<double>> smooth;  // F[t] for t = 0..
  // Twelve frames reach sample 9549, past both the start of the tone and the burst, while the slow
  // DFT stays affordable.
  for (Eigen::Index t = 0; t < 12; ++t) {
    const std::vector<double> s = reference_spectrum(x, t);
    smooth.push_back(reference_smooth(s, kept));
    double energy = 0.0;
    // The time-domain level covers only the first 682 samples of the frame, without window or
    // weighting, so it does not overlap from frame to frame. 1364 is 682 samples times two
    // channels.
    for (int j = 0; j < 682; ++j) energy += std::pow(x(t * 682 + j, 0), 2) + std::pow(x(t * 682 + j, 1), 2);
    EXPECT_NEAR(f.rms_time[t], std::sqrt(energy / 1364.0), 1e-6) << t;
    double spec = 0.0;
    for (double v : s) spec += v * v;
    const double rms_spec = std::sqrt(spec / 1025.0);
    EXPECT_NEAR(f.rms_spec[t], rms_spec, rms_spec * 1e-4 + 1e-6) << t;

    // Frames before the start count as zero, so the whole smoothed spectrum of frame 0 is new.
    auto smoothed = [&](Eigen::Index back, int k) { return t - back < 0 ? 0.0 : smooth[static_cast<std::size_t>(t - back)][static_cast<std::size_t>(k)]; };
    for (std::size_t b = 0; b < 14; ++b) {
      double band = 0.0, flux = 0.0;
      for (int k = bins[b].first; k < bins[b].second; ++k) {
        band += s[static_cast<std::size_t>(k)];
        // The louder of the two latest frames is compared with the louder of the two before.
        // Smoothed values 1, 1, 1, 4 give 4 - 1 = 3, whereas 4, 4, 1, 4 give 0: a dip of one frame
        // makes no onset.
        flux += std::max(std::max(smoothed(0, k), smoothed(1, k)) - std::max(smoothed(2, k), smoothed(3, k)), 0.0);
      }
      // The tilt lifts low bands: a centre of 1000 Hz gives 0.5 * sqrt(16) = 2, one of 4000 Hz
      // gives 1.
      const double centre = (mik::BANDS[b].first + mik::BANDS[b].second) / 2.0;
      const double tilt = 0.5 * std::sqrt(16000.0 / centre);
      // The tolerance follows the energy of the whole band, because the flux is a difference that
      // may be zero or tiny beside the values it comes from.
      const double scale = tilt * band + 1e-3;
      EXPECT_NEAR(f.onset(t, static_cast<Eigen::Index>(b)), tilt * flux, scale * 1e-4) << t << " band " << b;
      EXPECT_NEAR(f.rest(t, static_cast<Eigen::Index>(b)), tilt * (band - flux), scale * 1e-4) << t << " band " << b;
    }
  }
}

TEST(EnergyMikFrames, ASteadyToneRestsInItsOwnBand) {
  mik::Stereo x(44100, 2);
  for (Eigen::Index i = 0; i < x.rows(); ++i) {
    const float v = static_cast<float>(0.5 * std::sin(2 * kPi * 1000.0 * static_cast<double>(i) / 44100.0));
    x(i, 0) = v;
    x(i, 1) = v;
  }
  const mik::Frames f = mik::frame_analysis(x);
  const Eigen::Index t = 30;
  Eigen::Index loudest = 0;
  f.rest.row(t).maxCoeff(&loudest);
  EXPECT_EQ(loudest, 7);  // 800 to 1200 Hz
  // Nothing new arrives in a steady tone: its onsets are a tiny share of its energy.
  EXPECT_LT(f.onset.row(t).sum(), 1e-3f * f.rest(t, 7));
  // The tone's first frame is new: its onset stands far above the steady frames'.
  EXPECT_GT(f.onset(0, 7), 0.0f);
  EXPECT_GT(f.onset(0, 7), 100.0f * f.onset(t, 7));
  // One hop holds about 15.5 periods of the tone, not a whole number, so the level only comes
  // close to that of an ideal sine.
  EXPECT_NEAR(f.rms_time[t], 0.5 / std::sqrt(2.0), 1e-3);
}

TEST(EnergyMikFrames, AFrameDependsOnlyOnWhatCameBefore) {
  const mik::Stereo x = test_signal(300000);  // 437 frames
  const mik::Frames whole = mik::frame_analysis(x);
  // This is the shortest excerpt with 400 frames: the last one ends exactly on its last row.
  const mik::Frames head = mik::frame_analysis(mik::Stereo(x.topRows(2048 + 399 * 682)));
  ASSERT_EQ(head.rms_time.size(), 400);
  // The equality is exact, so a frame may neither look ahead nor be scaled by a value taken over
  // the whole track.
  EXPECT_EQ(whole.rms_time.head(400), head.rms_time);
  EXPECT_EQ(whole.rms_spec.head(400), head.rms_spec);
  EXPECT_EQ(whole.onset.topRows(400), head.onset);
  EXPECT_EQ(whole.rest.topRows(400), head.rest);
}

TEST(EnergyMikFrames, TracksAreAnalysedOnSeveralThreadsAtOnce) {
  const mik::Stereo x = test_signal(40000);
  const mik::Frames alone = mik::frame_analysis(x);
  // Each thread writes its own slot and reading starts after the joins, so the test needs no lock.
  // Scratch data shared between calls could show up as a difference from `alone`.
  std::vector<mik::Frames> results(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = mik::frame_analysis(x); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.rms_spec, alone.rms_spec);
    EXPECT_EQ(r.onset, alone.onset);
    EXPECT_EQ(r.rest, alone.rest);
  }
}

TEST(EnergyMikFrames, ReadInterpolatesInsideTheSeries) {
  const Eigen::VectorXf s = series({1, 2, 4, 8, 16, 32, 64, 128, 256, 512});
  struct Case {
    double pos;
    double expected;
  };
  // A position needs a sample on both sides: 2.5 reads (4 + 8) / 2 = 6, but 9.0, the very last
  // sample, already reads 0. So do negative, huge and NaN positions, which could not be turned
  // into an index.
  const std::vector<Case> cases{{0.0, 1.0}, {8.25, 0.75 * 256 + 0.25 * 512}, {2.5, 6.0}, {9.0, 0.0},
                                {9.5, 0.0}, {-0.01, 0.0}, {-1.0, 0.0},       {8.999, 256 * 0.001 + 512 * 0.999},
                                {1e300, 0.0}, {std::nan(""), 0.0}};
  Eigen::ArrayXd pos(static_cast<Eigen::Index>(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) pos[static_cast<Eigen::Index>(i)] = cases[i].pos;
  const Eigen::ArrayXd got = mik::read_series(s, pos);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_NEAR(got[static_cast<Eigen::Index>(i)], cases[i].expected, 1e-9) << cases[i].pos;
  // A single sample has no neighbour, so even position 0 reads 0.
  EXPECT_EQ(mik::read_series(series({5}), Eigen::ArrayXd::Constant(3, 0.0)).abs().maxCoeff(), 0.0);
}

// ---- Segments ---------------------------------------------------------------------------

TEST(EnergyMikSegments, CutsThirtyTwoBeatSegmentsAtTheTempo) {
  struct Case {
    Eigen::Index frames;
    std::vector<std::pair<Eigen::Index, Eigen::Index>> expected;  // first frame, end frame
  };
  // At 128 bpm, 32 beats last 15 s or 969.94 frames, and the cuts are rounded down from the exact
  // multiples: 969, 1939, 2909. A tail of 711 frames is kept and one of 671 is dropped, but a
  // track shorter than one segment still gives one. Seven frames give none.
  const std::vector<Case> cases{
      {3620, {{0, 969}, {969, 1939}, {1939, 2909}, {2909, 3620}}},
      {3580, {{0, 969}, {969, 1939}, {1939, 2909}}},
      {500, {{0, 500}}},
      {970, {{0, 969}}},
      {7, {}},
  };
  for (const Case& c : cases) {
    const auto segments = mik::segment_features(flat_frames(c.frames), 128.0);
    ASSERT_EQ(segments.size(), c.expected.size()) << c.frames;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      EXPECT_DOUBLE_EQ(segments[i].start, static_cast<double>(c.expected[i].first) / kFps) << c.frames;
      EXPECT_DOUBLE_EQ(segments[i].end, static_cast<double>(c.expected[i].second) / kFps) << c.frames;
      // Two values for the whole segment, volume and tempo, are followed by 14 bands of 11
      // features: 2 + 154 = 156.
      EXPECT_EQ(segments[i].features.size(), 156);
      EXPECT_FALSE(segments[i].skipped);
    }
  }
  const auto four = mik::segment_features(flat_frames(3620), 128.0);
  EXPECT_NEAR(four[3].start, 44.987, 1e-3);
  EXPECT_NEAR(four[3].end, 55.983, 1e-3);
}

TEST(EnergyMikSegments, SilenceHasNoBandFeatures) {
  mik::Frames f = flat_frames(1200, 0.0f);
  f.rms_spec.setZero();
  f.rest.setZero();
  const auto segments = mik::segment_features(f, 125.0);
  ASSERT_FALSE(segments.empty());
  for (const auto& s : segments) {
    // The logarithm of a zero level would be minus infinity; silence reads -200 dB instead, which
    // keeps the feature finite.
    EXPECT_DOUBLE_EQ(s.features[0], -200.0);
    EXPECT_DOUBLE_EQ(s.features[1], 125.0);
    EXPECT_EQ(s.features.tail(154).cwiseAbs().maxCoeff(), 0.0);
  }
}

TEST(EnergyMikSegments, ASteadyBandHasNoFavouredPosition) {
  // The middle segment: the frames around it carry the same strength.
  mik::Frames f = flat_frames(3000);
  f.onset.col(4).setConstant(3.0f);
  const auto segments = mik::segment_features(f, 128.0);
  ASSERT_EQ(segments.size(), 3u);
  const auto& s = segments[1];
  EXPECT_NEAR(feature(s, "volume_db"), 20 * std::log10(0.1), 1e-5);
  // level 10 normalises everything by 1/10: onset 0.3, rest 0.2, floor 0.2.
  const double strength = 0.3 - 0.2 * 0.2;
  // The features are scaled by 50, so the strength of 0.26 reads as 13. Mean and RMS agree because
  // the series is constant.
  EXPECT_NEAR(feature(s, "nov_mean_4"), 50 * strength, 1e-4);
  EXPECT_NEAR(feature(s, "nov_rms_4"), 50 * strength, 1e-4);
  EXPECT_NEAR(feature(s, "floor_rms_4"), 50 * 0.2, 1e-4);
  EXPECT_NEAR(feature(s, "beat_4"), feature(s, "offbeat_4"), 1e-9);
  EXPECT_NEAR(feature(s, "beat_4"), feature(s, "sixteenth_4"), 1e-9);
  EXPECT_NEAR(feature(s, "beat_4"), 50 * 3 * strength, 1e-3);  // three-frame sums, all inside the track
  // This feature sums the plain onsets, without taking off the floor: 0.3 per frame instead of
  // 0.26, so 45 instead of 39.
  EXPECT_NEAR(feature(s, "pos_mean_4"), 50 * 3 * 0.3, 1e-3);
  EXPECT_NEAR(feature(s, "floor_on_4"), 50 * 0.2, 1e-4);
  EXPECT_NEAR(feature(s, "floor_off_4"), 50 * 0.2, 1e-4);
  EXPECT_DOUBLE_EQ(feature(s, "beat_hits_4"), 1.0);
  EXPECT_DOUBLE_EQ(feature(s, "grid_hits_4"), 1.0);
  // A band without onsets: the floor weighs the strength down to nothing.
  EXPECT_DOUBLE_EQ(feature(s, "nov_mean_5"), 0.0);
  EXPECT_DOUBLE_EQ(feature(s, "beat_hits_5"), 0.0);
}

TEST(EnergyMikSegments, OnsetsOnTheBeatStandOutFromTheOffbeat) {
  const double bpm = 120.0;
  // One beat is 32.33 frames, so the onsets fall on rounded positions. They start at frame 10, not
  // 0, so a grid fixed to the start of the track would miss them.
  const double per_beat = 60.0 / bpm * kFps;
  mik::Frames f = flat_frames(1100);
  for (int m = 0; m < 40; ++m) {
    const Eigen::Index t = static_cast<Eigen::Index>(std::lround(10.0 + m * per_beat));
    if (t < 1100) f.onset(t, 2) = 20.0f;
  }
  // The 32 beats take 1034 of the 1100 frames, and the short tail is dropped.
  const auto segments = mik::segment_features(f, bpm);
  ASSERT_EQ(segments.size(), 1u);
  const auto& s = segments[0];
  EXPECT_GT(feature(s, "beat_2"), 4 * feature(s, "offbeat_2"));
  EXPECT_GT(feature(s, "beat_2"), 4 * feature(s, "sixteenth_2"));
  EXPECT_GE(feature(s, "beat_hits_2"), 0.9);
  // The grid has four positions to a beat and only one of them carries an onset, hence a quarter.
  EXPECT_NEAR(feature(s, "grid_hits_2"), 0.25, 0.03);
  EXPECT_GT(feature(s, "nov_rms_2"), feature(s, "nov_mean_2"));  // sparse peaks
}

TEST(EnergyMikSegments, TempoIsFoldedInto70To190) {
  struct Case {
    double bpm;
    double folded;
  };
  for (const Case& c : std::vector<Case>{{65, 130},   {200, 100},     {190, 190}, {70, 70},   {35, 70},
                                         {34.9, 139.6}, {69, 138},    {190.5, 95.25}, {380, 190}, {400, 100}})
    EXPECT_NEAR(mik::fold_tempo(c.bpm), c.folded, 1e-9) << c.bpm;
}

TEST(EnergyMikSegments, AnUnknownTempoIsRefusedBeforeAnyAudioWork) {
  // This audio would be refused too, so getting the tempo message shows that the tempo is checked
  // first. The last call, with a valid tempo, gets the audio message.
  const mik::Stereo too_short = mik::Stereo::Zero(100, 2);
  for (std::optional<double> bpm : std::vector<std::optional<double>>{
           std::nullopt, 0.0, -120.0, std::nan(""), INFINITY, -INFINITY}) {
    try {
      mik::analyse(too_short, bpm);
      ADD_FAILURE() << "tempo accepted";
    } catch (const mik::AudioError& e) {
      EXPECT_STREQ(e.what(), "tempo inconnu");
    }
  }
  try {
    mik::analyse(too_short, 128.0);
    ADD_FAILURE() << "short audio accepted";
  } catch (const mik::AudioError& e) {
    EXPECT_STREQ(e.what(), "audio trop court");
  }
}

TEST(EnergyMikSegments, MonoCountsAsTwoEqualChannels) {
  const mik::Stereo x = test_signal(60000);
  const Eigen::VectorXf mono = x.col(0);
  mik::Stereo both(x.rows(), 2);
  both.col(0) = mono;
  both.col(1) = mono;
  // The tempos differ on purpose: 65 is folded to 130, so both calls must use the same grid and
  // give identical features.
  const auto from_mono = mik::analyse(mono, 65.0);
  const auto from_stereo = mik::analyse(both, 130.0);
  ASSERT_EQ(from_mono.size(), from_stereo.size());
  ASSERT_FALSE(from_mono.empty());
  for (std::size_t i = 0; i < from_mono.size(); ++i) {
    EXPECT_EQ(from_mono[i].features, from_stereo[i].features);
    EXPECT_DOUBLE_EQ(from_mono[i].features[1], 130.0);
  }
}

TEST(EnergyMikSegments, ClicksOnTheBeatAreFoundInDecodedAudio) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  testing_support::TempDir dir;
  // 17 s: the 32 beats of the first segment all lie inside the track.
  const fs::path file = testing_support::make_clicks(dir / "clicks.wav", 120.0, 17.0);
  const auto segments = mik::analyse(mik::load_audio(file), 120.0);
  ASSERT_EQ(segments.size(), 1u);
  const auto& s = segments[0];
  // The end falls on a whole frame just below 16 s. The remaining second is too short to make a
  // segment.
  EXPECT_NEAR(s.end, 16.0, 0.05);
  // The clicks are 1 kHz bursts: band 7 hits on the beat, not between.
  EXPECT_GE(feature(s, "beat_hits_7"), 0.8);
  EXPECT_GT(feature(s, "beat_7"), 3 * feature(s, "offbeat_7"));
}

}  // namespace
