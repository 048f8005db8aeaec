// The Mixed In Key-like energy model: constants, numeric helpers and the ffmpeg front end.
#include "tessera/analysis/energy_mik.hpp"
#include "tessera/analysis/energy_mik_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <type_traits>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace mik = tessera::energy_mik;
using testing_support::ScopedEnv;
using testing_support::TempDir;

std::string raw_floats(std::size_t count) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i % 2 == 0 ? 0.25 : -0.5);
  std::string bytes(count * 4, '\0');
  if (count > 0) std::memcpy(bytes.data(), values.data(), bytes.size());  // no null source
  return bytes;
}

// The q-quantile of a window sorted from scratch, as a reference for the sliding form.
double brute_quantile(std::vector<double> window, double q) {
  std::sort(window.begin(), window.end());
  // The fractional rank runs from 0 to size - 1. For {1, 2, 3, 4} and q = 0.3 it is 0.9, giving 1
  // + (2 - 1) * 0.9 = 1.9. The window must not be empty, as size() - 1 would wrap around.
  const double pos = q * static_cast<double>(window.size() - 1);
  const std::size_t lo = static_cast<std::size_t>(std::floor(pos));
  // At q = 1 lo is already the last index, so the upper neighbour is held there instead of reading
  // past the end.
  const std::size_t hi = std::min(lo + 1, window.size() - 1);
  return window[lo] + (window[hi] - window[lo]) * (pos - std::floor(pos));
}

Eigen::VectorXd vec(std::initializer_list<double> values) {
  Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double x : values) v[i++] = x;
  return v;
}

// ---- Constants and records --------------------------------------------------------------

TEST(EnergyMikConstants, FeatureNamesGoBandAfterBand) {
  const auto& names = mik::FEATURE_NAMES();
  // Two values for the whole segment come first, then 11 for each of the 14 bands: 2 + 14 * 11 =
  // 156. A band's value lies at 2 + 11 * band + offset, so grid_hits (offset 10) of band 8 is at 2
  // + 88 + 10 = 100.
  ASSERT_EQ(names.size(), 156u);
  struct Case {
    std::size_t index;
    const char* name;
  };
  for (const Case& c : std::vector<Case>{{0, "volume_db"}, {1, "bpm"}, {2, "nov_rms_0"}, {5, "beat_0"},
                                         {12, "grid_hits_0"}, {13, "nov_rms_1"}, {97, "floor_on_8"}, {100, "grid_hits_8"},
                                         {155, "grid_hits_13"}})
    EXPECT_EQ(names[c.index], c.name) << c.index;
}

TEST(EnergyMikConstants, BandBinsCoverEveryBandUpTo13kHz) {
  // Each pair starts at the bin where the one before it ends, so the second number is exclusive
  // and no bin falls between two bands or into both.
  const std::vector<std::pair<int, int>> expected{{0, 3},     {3, 5},     {5, 8},     {8, 11},   {11, 17},
                                                  {17, 23},   {23, 37},   {37, 55},   {55, 83},  {83, 116},
                                                  {116, 171}, {171, 232}, {232, 325}, {325, 603}};
  EXPECT_EQ(mik::band_bins(), expected);
}

TEST(EnergyMikConstants, AnEstimateStartsWithItsDefaults) {
  mik::Estimate e;
  e.energy = 7;
  e.value = 6.5;
  EXPECT_TRUE(e.segments.empty());
  EXPECT_EQ(e.source, "calcul Mira Bel");
  EXPECT_EQ(e.low, 0);
  EXPECT_EQ(e.high, 0);
  EXPECT_EQ(e.audio, "entier");
}

TEST(EnergyMikConstants, TheModelFileIsASettingOrLiesInTheResources) {
  {
    // This setting lives only to the end of the inner block, so it is gone before the variable is
    // cleared for the default path.
    ScopedEnv setting("TESSERA_ENERGY_MIK_MODEL", "/somewhere/model.json");
    EXPECT_EQ(mik::model_file(), fs::path("/somewhere/model.json"));
  }
  ScopedEnv unset("TESSERA_ENERGY_MIK_MODEL", nullptr);
  EXPECT_EQ(mik::model_file().filename(), "energy_mik_model.json");
  EXPECT_EQ(mik::model_file().parent_path().filename(), "resources");
}

// ---- Numeric helpers --------------------------------------------------------------------

TEST(EnergyMikNumeric, AWeightingFollowsTheAnalogueCurve) {
  struct Case {
    double hz;
    double gain;
  };
  // The gains are linear factors, not decibels, and are not scaled to 1 at 1 kHz, where 0.561688
  // is expected.
  const std::vector<Case> cases{{0, 0.0},          {20, 0.00169727}, {100, 0.0619780}, {1000, 0.561688},
                                {10000, 0.421773}, {20000, 0.191627}};
  Eigen::ArrayXd freqs(static_cast<Eigen::Index>(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) freqs[static_cast<Eigen::Index>(i)] = cases[i].hz;
  const Eigen::ArrayXd gains = mik::a_weighting(freqs);
  ASSERT_EQ(gains.size(), freqs.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The tolerance is a fraction of the expected gain, so the tiny 0.0017 at 20 Hz is held as
    // tightly as the 0.56 at 1 kHz. At 0 Hz the gain has to be exactly zero.
    if (cases[i].gain == 0.0) EXPECT_EQ(gains[static_cast<Eigen::Index>(i)], 0.0);
    else EXPECT_NEAR(gains[static_cast<Eigen::Index>(i)], cases[i].gain, cases[i].gain * 1e-5) << cases[i].hz;
  }
  // A frequency that is no number must give silence; a NaN gain would spread into every sum it
  // enters.
  Eigen::ArrayXd nan(1);
  nan[0] = std::nan("");
  EXPECT_EQ(mik::a_weighting(nan)[0], 0.0);
}

TEST(EnergyMikNumeric, LookupInterpolatesBetweenRanks) {
  struct Case {
    std::vector<double> sorted;
    double q;
    double expected;
  };
  // The rank is q * (n - 1), with a straight line between neighbours: 0.95 over five values is
  // rank 3.8, so 40 + 0.8 * 10 = 48. A single value is the answer for any q.
  const std::vector<Case> cases{{{1, 2, 3, 4}, 0.5, 2.5},   {{1, 2, 3, 4}, 0.3, 1.9},
                                {{1, 2, 3, 4}, 0.0, 1.0},   {{1, 2, 3, 4}, 1.0, 4.0},
                                {{7}, 0.0, 7.0},            {{7}, 0.63, 7.0},
                                {{7}, 1.0, 7.0},            {{10, 20, 30, 40, 50}, 0.95, 48.0}};
  for (const Case& c : cases)
    EXPECT_NEAR(mik::lookup(c.sorted.data(), c.sorted.size(), c.q), c.expected, 1e-12) << c.q;
  const std::vector<float> floats{1, 2, 3, 4};
  EXPECT_FLOAT_EQ(mik::lookup(floats.data(), floats.size(), 0.3), 1.9f);
  // The top rank reads nothing past the run: the NaN just after it stays out.
  const std::vector<double> guarded{1, 2, 3, 4, std::nan("")};
  // Five values are stored but a length of 4 is passed. Even a neighbour read with weight zero
  // would be caught, since NaN * 0 is still NaN.
  EXPECT_EQ(mik::lookup(guarded.data(), 4, 1.0), 4.0);
  const std::vector<float> guarded_floats{1, 2, 3, 4, std::nanf("")};
  EXPECT_EQ(mik::lookup(guarded_floats.data(), 4, 1.0), 4.0f);
}

TEST(EnergyMikNumeric, LookupAlongAnAxis) {
  Eigen::MatrixXd sorted(2, 4);
  sorted << 1, 2, 3, 4, 10, 20, 30, 40;
  // Axis -1 runs along each row and gives one result per row, such as (2 + 3) / 2 = 2.5. Axis 0
  // runs down each column and gives one per column, such as (1 + 10) / 2 = 5.5.
  EXPECT_TRUE(mik::lookup(sorted, 0.5, -1).isApprox(vec({2.5, 25})));
  EXPECT_TRUE(mik::lookup(sorted, 0.5, 0).isApprox(vec({5.5, 11, 16.5, 22})));
}

TEST(EnergyMikNumeric, SlidingQuantileShrinksItsWindowAtTheEdges) {
  struct Case {
    Eigen::VectorXd x;
    int half;
    double q;
    Eigen::VectorXd expected;
  };
  // The window stays centred and loses the same number of values on both sides near an edge, so
  // the first and last results are the inputs themselves. In the third case index 1 sees only {1,
  // 2, 3}, and rank 0.3 * 2 = 0.6 gives 1.6. A half width of 0 returns the input unchanged.
  const std::vector<Case> cases{
      {vec({5, 1, 4, 2, 3}), 1, 0.5, vec({5, 4, 2, 3, 3})},
      {vec({3, 1, 2}), 2, 0.5, vec({3, 2, 2})},
      {vec({1, 2, 3, 4, 5, 6, 7, 8}), 2, 0.3, vec({1, 1.6, 2.2, 3.2, 4.2, 5.2, 6.6, 8})},
      {vec({4, -1, 9, 2}), 0, 0.3, vec({4, -1, 9, 2})},
      {vec({2}), 3, 0.5, vec({2})},
  };
  for (const Case& c : cases) {
    const Eigen::VectorXd got = mik::sliding_quantile(c.x, c.half, c.q);
    ASSERT_EQ(got.size(), c.expected.size());
    for (Eigen::Index i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-12) << i;
  }
}

TEST(EnergyMikNumeric, SlidingQuantileMatchesSortingEveryWindow) {
  std::mt19937 generator(3);
  std::uniform_int_distribution<int> small(0, 6);  // many ties
  for (int half : {1, 6, 9}) {
    for (double q : {0.0, 0.3, 0.4, 1.0}) {
      Eigen::VectorXd x(97);
      // Odd half widths shift the draws by -2.5, so negative values are sorted too; the even one
      // keeps 0 to 6.
      for (auto& v : x) v = small(generator) - 2.5 * (half % 2);
      const Eigen::VectorXd got = mik::sliding_quantile(x, half, q);
      for (Eigen::Index i = 0; i < x.size(); ++i) {
        // The reach is the smallest of the distance to the start, the distance to the end and the
        // half width. The window then holds 2k + 1 values and is never empty, as brute_quantile
        // needs.
        const Eigen::Index k = std::min<Eigen::Index>({i, x.size() - 1 - i, half});
        std::vector<double> window(x.data() + i - k, x.data() + i + k + 1);
        ASSERT_DOUBLE_EQ(got[i], brute_quantile(window, q)) << "half " << half << " q " << q << " i " << i;
      }
    }
  }
}

TEST(EnergyMikNumeric, SlidingQuantileOfAMatrixTreatsEachLineByItself) {
  Eigen::MatrixXd x(6, 2);
  // The comma form fills row by row, so the first column is 5, 1, 4, 2, 3, 9 and the second 1, 2,
  // 3, 4, 5, 6.
  x << 5, 1, 1, 2, 4, 3, 2, 4, 3, 5, 9, 6;
  const Eigen::MatrixXd by_column = mik::sliding_quantile(x, 1, 0.5, 0);
  EXPECT_TRUE(by_column.col(0).isApprox(mik::sliding_quantile(Eigen::VectorXd(x.col(0)), 1, 0.5)));
  EXPECT_TRUE(by_column.col(1).isApprox(mik::sliding_quantile(Eigen::VectorXd(x.col(1)), 1, 0.5)));
  // The transposed input puts the same series in rows, so axis -1 must give the transposed result
  // of axis 0.
  const Eigen::MatrixXd by_row = mik::sliding_quantile(Eigen::MatrixXd(x.transpose()), 1, 0.5, -1);
  EXPECT_TRUE(by_row.isApprox(by_column.transpose()));

  const Eigen::MatrixXf single = x.cast<float>();
  const auto got = mik::sliding_quantile(single, 1, 0.5, 0);
  // Single precision input must come back as a single precision matrix, not be widened to double;
  // the decay only strips the const of got.
  static_assert(std::is_same_v<std::decay_t<decltype(got)>, Eigen::MatrixXf>);
  EXPECT_TRUE(got.isApprox(by_column.cast<float>()));
}

// ---- Front end --------------------------------------------------------------------------

TEST(EnergyMikFrontEnd, FfmpegArgumentsPlaceTheOffsetAndLengthBeforeTheInput) {
  // ffmpeg writes bare interleaved 32-bit little-endian floats to its standard output, as two
  // channels at 44100 Hz whatever the input was. decode_f32le relies on this layout, as there is
  // no header to read it from.
  const std::vector<std::string> tail{"-f", "f32le", "-ac", "2", "-ar", "44100", "-"};
  auto with = [&](std::vector<std::string> head, const std::string& input) {
    head.push_back("-i");
    head.push_back(input);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    std::string path;
    std::optional<double> start, duration;
    std::vector<std::string> expected;
  };
  // Placed before -i, -ss and -t act on the input. An offset or length of 0 counts as not given
  // and adds no option. Times are written with three decimals, so 3.14159 becomes 3.142 and 0.0005
  // becomes 0.001. A path with a leading dash gets the file: prefix, which keeps it from looking
  // like an option.
  const std::vector<Case> cases{
      {"/m/a.mp3", std::nullopt, std::nullopt, with({"-v", "error", "-nostdin"}, "/m/a.mp3")},
      {"/m/a.mp3", 0.0, 0.0, with({"-v", "error", "-nostdin"}, "/m/a.mp3")},
      {"/m/a.mp3", 12.5, std::nullopt, with({"-v", "error", "-nostdin", "-ss", "12.500"}, "/m/a.mp3")},
      {"/m/a.mp3", 3.14159, 30.0, with({"-v", "error", "-nostdin", "-ss", "3.142", "-t", "30.000"}, "/m/a.mp3")},
      {"/m/a.mp3", std::nullopt, 0.0005, with({"-v", "error", "-nostdin", "-t", "0.001"}, "/m/a.mp3")},
      {"-rf.wav", std::nullopt, std::nullopt, with({"-v", "error", "-nostdin"}, "file:-rf.wav")},
  };
  for (const Case& c : cases) EXPECT_EQ(mik::ffmpeg_arguments(c.path, c.start, c.duration), c.expected) << c.path;
}

TEST(EnergyMikFrontEnd, RawOutputNeedsEnoughValuesAndDropsAnOddOne) {
  struct Case {
    std::size_t values;
    Eigen::Index rows;  // 0: refused
  };
  // The smallest accepted length is 8192 values, that is 4096 stereo frames. With 8193 values the
  // last one has no partner and is dropped, leaving 4096 rows; 10001 values give 5000.
  for (const Case& c : std::vector<Case>{{0, 0}, {8191, 0}, {8192, 4096}, {8193, 4096}, {10001, 5000}}) {
    std::string bytes = raw_floats(c.values);
    if (c.values == 8191) bytes.push_back('\x01');  // a stray byte is no value
    if (c.rows == 0) {
      try {
        mik::decode_f32le(mik::detail::Decoded::of(bytes));
        ADD_FAILURE() << c.values << " values were accepted";
      } catch (const mik::AudioError& e) {
        EXPECT_STREQ(e.what(), "audio illisible ou trop court");
      }
      continue;
    }
    const mik::Stereo got = mik::decode_f32le(mik::detail::Decoded::of(bytes));
    ASSERT_EQ(got.rows(), c.rows) << c.values;
    EXPECT_EQ(got(0, 0), 0.25f);
    EXPECT_EQ(got(0, 1), -0.5f);
    // The last row must still pair left with right: the right value sits at an odd place, so it is
    // -0.5.
    EXPECT_EQ(got(c.rows - 1, 1), -0.5f);
  }
}

TEST(EnergyMikFrontEnd, DecodesAnyFileToStereoAt44100) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  struct Case {
    std::string name;
    testing_support::AudioFormat format;
  };
  for (const Case& c : std::vector<Case>{{"stereo.wav", {}}, {"mono.flac", {22050, 1, {}}}}) {
    const fs::path file = testing_support::make_tone(dir / c.name, 1000.0, 0.5, 0.5, c.format);
    const mik::Stereo audio = mik::load_audio(file);
    // Half a second is 22050 frames at 44100 Hz; the margin leaves room for the resampling of the
    // 22050 Hz file.
    EXPECT_NEAR(static_cast<double>(audio.rows()), 22050.0, 64.0) << c.name;
    // Both channels carry a whole sine (ffmpeg spreads a single channel at -3 dB on each side).
    const double peak = audio.col(0).cwiseAbs().maxCoeff();
    // The squares are summed in double precision, as adding over 20000 of them in float would lose
    // digits.
    const double rms_left = std::sqrt(audio.col(0).cast<double>().squaredNorm() / static_cast<double>(audio.rows()));
    EXPECT_NEAR(peak, 0.5 / std::sqrt(2.0), 0.01) << c.name;
    EXPECT_NEAR(rms_left, peak / std::sqrt(2.0), 0.005) << c.name;
    EXPECT_LT((audio.col(0) - audio.col(1)).cwiseAbs().maxCoeff(), 1e-3f) << c.name;
  }
}

TEST(EnergyMikFrontEnd, DecodesAnExcerpt) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  // Silence, then a tone from 0.5 s: the excerpt from 0.5 s starts loud.
  std::vector<float> samples(2 * 44100, 0.0f);
  // The index counts frames, so the tone starts at 22050 / 44100 = 0.5 s and each frame fills two
  // neighbouring samples.
  for (std::size_t i = 22050; i < 44100; ++i) {
    const float v = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 44100.0));
    samples[2 * i] = v;
    samples[2 * i + 1] = v;
  }
  const fs::path file = testing_support::write_samples(dir / "half.wav", samples);
  const mik::Stereo excerpt = mik::load_audio(file, 0.5, 0.25);
  EXPECT_NEAR(static_cast<double>(excerpt.rows()), 11025.0, 2.0);
  // 2000 frames hold about 20 periods of 440 Hz, enough to reach the peak of 0.5. Had the offset
  // been ignored, they would be pure silence.
  EXPECT_GT(excerpt.topRows(2000).cwiseAbs().maxCoeff(), 0.4f);
  const mik::Stereo whole = mik::load_audio(file, 0.0, 0.0);
  EXPECT_EQ(whole.rows(), 44100);
  // The tone starts at frame 22050, so the first 20000 frames of the whole file must be exactly
  // zero.
  EXPECT_EQ(whole.topRows(20000).cwiseAbs().maxCoeff(), 0.0f);
}

TEST(EnergyMikFrontEnd, UnreadableOrShortAudioIsRefused) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  testing_support::write_file(dir / "text.mp3", "not audio at all");
  testing_support::make_tone(dir / "tone.wav", 440.0, 0.5);
  struct Case {
    fs::path path;
    std::optional<double> start;
  };
  // A missing file, a file that is not audio and a start beyond the end of the tone all give the
  // same message, so callers cannot tell them apart by it.
  for (const Case& c : std::vector<Case>{{dir / "missing.wav", std::nullopt},
                                         {dir / "text.mp3", std::nullopt},
                                         {dir / "tone.wav", 5.0}}) {
    try {
      mik::load_audio(c.path, c.start);
      ADD_FAILURE() << c.path << " was decoded";
    } catch (const mik::AudioError& e) {
      EXPECT_STREQ(e.what(), "audio illisible ou trop court") << c.path;
    }
  }
}

TEST(EnergyMikFrontEnd, AMissingFfmpegIsReportedAsSuch) {
  // An empty PATH folder does not hide an ffmpeg at the fixed fallback path, so the test can only
  // run where none lies there.
  if (fs::exists(mik::FALLBACK_FFMPEG)) GTEST_SKIP() << "an ffmpeg lies at the fallback place";
  TempDir dir;
  ScopedEnv path("PATH", dir.path().c_str());
  try {
    mik::load_audio(dir / "any.wav");
    ADD_FAILURE() << "decoded without ffmpeg";
  } catch (const mik::AudioError& e) {
    EXPECT_THAT(e.what(), testing::StartsWith("ffmpeg : "));
    // Some reason must follow the prefix, but its wording is left open.
    EXPECT_GT(std::string(e.what()).size(), std::string("ffmpeg : ").size());
  }
}

}  // namespace
