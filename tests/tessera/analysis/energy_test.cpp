/*
 * Checks the path from an audio file to an energy score: decoding through ffmpeg, measuring
 * features from the samples, scoring them with a model, and fitting, saving, loading and
 * describing that model. Decoding is tested twice over, with real files made by ffmpeg, where the
 * test is skipped if ffmpeg is missing, and with a fake runner that plays back scripted outputs.
 * Feature tests mostly feed synthetic samples whose expected figures follow from arithmetic.
 * Estimate and calibration tests build feature maps from energy::RANGES, so they follow that table
 * if its bounds change. The tests share no mutable state and can run in any order.
 */
#include "tessera/analysis/energy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include <nlohmann/json.hpp>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/core/edition.hpp"
#include "base/fsutil.hpp"
#include "base/text.hpp"

namespace {

namespace fs = std::filesystem;
namespace energy = tessera::energy;
using testing_support::TempDir;

constexpr double kPi = 3.14159265358979323846;

// The sample count is truncated to a whole number. With the default amplitude of 0.5 the level is
// 0.5 / √2, about 0.354, which the feature tests rely on.
std::vector<float> sine(double hz, double seconds, double amplitude = 0.5) {
  std::vector<float> x(static_cast<std::size_t>(seconds * energy::SAMPLE_RATE));
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(i) / energy::SAMPLE_RATE));
  return x;
}

// Packs samples as the decoder's output stream carries them: four bytes a float, copied in the
// machine's own byte order, which matches f32le on a little-endian machine.
std::string raw(const std::vector<float>& samples) {
  std::string bytes(samples.size() * 4, '\0');
  if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());  // no null source
  return bytes;
}

// A mono low-rate file is enough for the decoder and keeps the fixtures small.
const testing_support::AudioFormat kMono{11025, 1, {}};

// ---- Decoding ---------------------------------------------------------------------------

TEST(EnergyDecode, CommandIsTheFixedArgumentList) {
  // The path holds a space and stays one element: the arguments form a list, so nothing has to be
  // quoted.
  EXPECT_EQ(energy::decode_command("/m/a b.mp3"),
            (std::vector<std::string>{"ffmpeg", "-v", "error", "-ss", "20", "-t", "240", "-i", "/m/a b.mp3", "-ac",
                                      "1", "-ar", "11025", "-f", "f32le", "-"}));
  // Element 4 is the value of -ss, set by the second parameter; without it the start is 20
  // seconds.
  EXPECT_EQ(energy::decode_command("-x.mp3", 0)[4], "0");
  // A name that begins with a dash would read as an option, so it gets the file: prefix; the
  // absolute path above goes through as it is.
  EXPECT_EQ(energy::decode_command("-x.mp3", 0)[8], "file:-x.mp3");
}

TEST(EnergyDecode, LengthsOfRealFiles) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  struct Case {
    double file_seconds;
    double expected_seconds;  // "seconds" of the features
  };
  // 30 s less the 20 s skip leaves 10 s, enough to keep. A 12 s file has nothing left after the
  // skip, so the second run from 0 returns its whole 12 s.
  const Case cases[] = {
      {30.0, 10.0},    // decoded from 20 s to the end
      {12.0, 12.0},    // under 5 s after the skip: decoded again from the start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_seconds);
    const fs::path file = testing_support::make_tone(dir / ("t" + std::to_string(int(c.file_seconds)) + ".wav"),
                                                     440.0, c.file_seconds, 0.5, kMono);
    const auto x = energy::decode(file);
    // The tolerance is a twentieth of a second, about 551 samples at 11025 Hz.
    EXPECT_NEAR(static_cast<double>(x.size()), c.expected_seconds * energy::SAMPLE_RATE, energy::SAMPLE_RATE * 0.05);
    EXPECT_LE(x.size(), static_cast<std::size_t>(energy::MAX_SECONDS) * energy::SAMPLE_RATE);
    EXPECT_DOUBLE_EQ(energy::measure(x).at("seconds"), c.expected_seconds);
  }
}

// After the 20 s skip, 245 s remain, more than the 240 s limit, so it is the limit and not the end
// of the file that stops the decoding.
TEST(EnergyDecode, AtMost240Seconds) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  // Low-rate silence keeps the 265-second fixture small and quick to make.
  const fs::path file = testing_support::make_silence(dir / "long.wav", 265.0, {4000, 1, {}});
  const auto x = energy::decode(file);
  // Exact, unlike the lengths above: 240 × 11025 = 2,646,000 samples, even though the source is
  // resampled from 4000 Hz.
  EXPECT_EQ(x.size(), static_cast<std::size_t>(energy::MAX_SECONDS) * energy::SAMPLE_RATE);
}

TEST(EnergyDecode, TooLittleAudioAndUnreadableFiles) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  // Four seconds stay under the 5 s minimum from either start, so the retry from 0 cannot help.
  const fs::path shortfile = testing_support::make_tone(dir / "short.wav", 440.0, 4.0, 0.5, kMono);
  try {
    energy::decode(shortfile);
    FAIL() << "a 4-second file was accepted";
  } catch (const energy::AudioError& e) {
    // ffmpeg reads this file without complaint, so there is no error text to report and the fixed
    // message is used.
    EXPECT_STREQ(e.what(), "signal trop court");
  }

  testing_support::write_file(dir / "garbage.mp3", std::string(3000, 'x'));
  try {
    energy::decode(dir / "garbage.mp3");
    FAIL() << "garbage was accepted";
  } catch (const energy::AudioError& e) {
    const std::string message = e.what();
    EXPECT_FALSE(message.empty());
    // Here ffmpeg does write an error, and that text must take the place of the fixed message.
    EXPECT_NE(message, "signal trop court");
    EXPECT_LE(base::text::length(message), 120u);
  }
}

TEST(EnergyDecode, FfmpegMissingFromPath) {
  TempDir empty;
  // PATH points at an empty folder, so the program cannot be found. The folder is declared first
  // because it has to outlive the variable that names it.
  testing_support::ScopedEnv path("PATH", empty.path().c_str());
  EXPECT_FALSE(energy::available());
  try {
    energy::decode(empty / "a.mp3");
    FAIL();
  } catch (const energy::AudioError& e) {
    // The input file does not exist either, but the launch fails before anything could read it.
    // The message is "ffmpeg : " followed by the kind of the failure.
    EXPECT_EQ(std::string(e.what()), "ffmpeg : FileNotFoundError");
  }
}

// Replaces the process launch with a fake runner, so that retries, timeouts and launch failures
// can be checked without ffmpeg.
TEST(EnergyDecode, RunsThroughTheSeam) {
  struct Case {
    const char* name;
    // The four lists are indexed by run number, so each needs an entry for every run the case
    // provokes; a case with a retry needs two.
    std::vector<std::size_t> outputs;    // samples written by each run
    std::vector<std::string> errors;     // error output of each run
    std::vector<std::string> failures;   // a Failure kind thrown instead ("" none)
    std::vector<int> statuses;
    std::string expected_error;          // "" when samples come back
    std::size_t expected_samples;
    std::size_t expected_runs;
  };
  // The threshold is 5 s, or 55125 samples: 60000 pass at once, while 1000 cause a second run.
  // When both runs are short, the message comes from the last run's error output, trimmed, and
  // output made only of white space counts as no text. A timeout or launch failure ends the
  // decoding at once, without a retry.
  const Case cases[] = {
      {"enough at once", {60000}, {""}, {""}, {0}, "", 60000, 1},
      {"non-zero status is no failure", {60000}, {"warning"}, {""}, {1}, "", 60000, 1},
      {"retry from the start", {1000, 70000}, {"", ""}, {"", ""}, {0, 0}, "", 70000, 2},
      {"too short twice, no text", {100, 200}, {"", " \n"}, {"", ""}, {0, 0}, "signal trop court", 0, 2},
      {"too short, last error text", {0, 0}, {"first", "  /x: Invalid data found\n"}, {"", ""}, {1, 1},
       "/x: Invalid data found", 0, 2},
      {"first run hangs", {0}, {""}, {"TimeoutExpired"}, {0}, "ffmpeg : TimeoutExpired", 0, 1},
      {"retry hangs", {10, 0}, {"", ""}, {"", "TimeoutExpired"}, {0, 0}, "ffmpeg : TimeoutExpired", 0, 2},
      {"cannot start", {0}, {""}, {"PermissionError"}, {0}, "ffmpeg : PermissionError", 0, 1},
      {"longer than allowed is cut", {240 * 11025 + 50}, {""}, {""}, {0}, "", 240 * 11025, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> calls;
    std::vector<std::chrono::milliseconds> timeouts;
    // Called once per launch; the number of calls already recorded tells which scripted run to
    // play.
    energy::Runner runner = [&](const std::vector<std::string>& argv, const base::subprocess::Options& o) {
      const std::size_t i = calls.size();
      calls.push_back(argv);
      timeouts.push_back(o.timeout);
      EXPECT_TRUE(o.capture_err);
      // Thrown after the call is recorded, so a run that fails still counts in expected_runs.
      if (!c.failures[i].empty()) throw base::subprocess::Failure(c.failures[i], "x");
      base::subprocess::Result r;
      // The status alone decides nothing: the second case returns 1 with enough samples and still
      // succeeds.
      r.exit_status = c.statuses[i];
      r.out = raw(std::vector<float>(c.outputs[i], 0.25f));
      r.err = c.errors[i];
      return r;
    };
    if (c.expected_error.empty()) {
      EXPECT_EQ(energy::decode("/a.mp3", runner).size(), c.expected_samples);
    } else {
      try {
        energy::decode("/a.mp3", runner);
        ADD_FAILURE() << "no error";
      } catch (const energy::AudioError& e) {
        EXPECT_EQ(std::string(e.what()), c.expected_error);
      }
    }
    // Must stop the test on a mismatch, because calls[0] is read next.
    ASSERT_EQ(calls.size(), c.expected_runs);
    // The first run skips 20 s and the retry starts at 0; element 4 is the value of -ss.
    EXPECT_EQ(calls[0][4], "20");
    if (calls.size() > 1) {
      EXPECT_EQ(calls[1][4], "0");
    }
    // Each run, the retry included, gets its own two minutes.
    for (auto t : timeouts) EXPECT_EQ(t, std::chrono::milliseconds(120000));
  }
}

TEST(EnergyDecode, ErrorTextIsCutTo120Characters) {
  // Returns no samples, so both runs count as too short and the error text becomes the message.
  energy::Runner runner = [](const std::vector<std::string>&, const base::subprocess::Options&) {
    base::subprocess::Result r;
    // The leading newline must be trimmed before the cut, or one character fewer would remain. The
    // last byte is not valid UTF-8 and must not upset the handling of the rest.
    r.err = std::string("\n") + std::string(100, 'a') + "é" + std::string(100, 'b') + "\xff";
    return r;
  };
  try {
    energy::decode("/a.mp3", runner);
    FAIL();
  } catch (const energy::AudioError& e) {
    // 100 + 1 + 19 = 120 characters. "é" counts as one although it takes two bytes; a cut by bytes
    // would leave only 18 b's.
    const std::string expected = std::string(100, 'a') + "é" + std::string(19, 'b');
    EXPECT_EQ(std::string(e.what()), expected);
  }
}

// ---- Features ---------------------------------------------------------------------------

TEST(EnergyFeatures, KeysInOrder) {
  const auto f = energy::measure(sine(1000.0, 6.0));
  std::vector<std::string> keys;
  // Iteration follows the order of insertion; a map sorted by key would put "bass" first.
  for (const auto& [k, v] : f) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"transients", "rms", "crest", "bpm", "seconds", "bass", "lowmid",
                                            "bright", "flux", "loud"}));
}

TEST(EnergyFeatures, TonesFallIntoTheirBands) {
  struct Case {
    double hz;
    double bass, lowmid, bright;  // expected shares (within 0.02)
  };
  // The shares are parts of the total power, so a pure tone gives close to 1 in its own band and
  // close to 0 elsewhere.
  const Case cases[] = {
      {1000.0, 0.0, 0.0, 0.0},  // 800..2000 Hz belongs to no band
      {100.0, 1.0, 0.0, 0.0},
      {500.0, 0.0, 1.0, 0.0},
      {3000.0, 0.0, 0.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    const auto f = energy::measure(sine(c.hz, 6.0));
    EXPECT_NEAR(f.at("bass"), c.bass, 0.02);
    EXPECT_NEAR(f.at("lowmid"), c.lowmid, 0.02);
    EXPECT_NEAR(f.at("bright"), c.bright, 0.02);
    // The peak of a sine is √2 times its rms, whatever its amplitude: about 3.01 dB.
    EXPECT_NEAR(f.at("crest"), 20 * std::log10(std::sqrt(2.0)), 0.05);
    EXPECT_NEAR(f.at("rms"), 0.5 / std::sqrt(2.0), 1e-3);
    EXPECT_DOUBLE_EQ(f.at("loud"), 1.0);
    // A steady tone has no rise in level to count as an onset, and its spectrum hardly changes
    // from one frame to the next, hence the low flux below.
    EXPECT_DOUBLE_EQ(f.at("transients"), 0.0);
    EXPECT_LT(f.at("flux"), 0.01);
  }
}

TEST(EnergyFeatures, DigitalSilenceUsesTheFloors) {
  struct Case {
    double seconds;
    double crest;
  };
  // The figures fit a peak and an rms both held at 1e-9 or more in the ratio. For 5 s the rms is
  // 1e-6 / √55125, about 4.26e-9, above that floor, which gives about -12.6 dB. For 240 s it falls
  // to about 6.1e-10, so 1e-9 is used on both sides and the ratio is 0 dB.
  const Case cases[] = {{5.0, 20 * std::log10(1e-9 / std::sqrt(1e-12 / 55125.0))}, {240.0, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const std::vector<float> x(static_cast<std::size_t>(c.seconds * energy::SAMPLE_RATE), 0.0f);
    const auto f = energy::measure(x);
    // The rms itself is reported without the 1e-9 floor; only the tiny 1e-12 added to the energy
    // keeps it above zero.
    EXPECT_DOUBLE_EQ(f.at("rms"), std::sqrt(1e-12 / static_cast<double>(x.size())));
    EXPECT_NEAR(f.at("crest"), c.crest, 1e-9);
    for (const char* k : {"bass", "lowmid", "bright", "flux", "loud", "transients"})
      EXPECT_DOUBLE_EQ(f.at(k), 0.0) << k;
    EXPECT_DOUBLE_EQ(f.at("seconds"), c.seconds);
  }
  // Repeats the 5 s case with a plain number, so that a mistake in the formula above would show.
  EXPECT_NEAR(energy::measure(std::vector<float>(55125, 0.0f)).at("crest"), -12.6, 0.05);
}

TEST(EnergyFeatures, OnsetsNeverInTheBlockAfterAnOnset) {
  struct Case {
    const char* name;
    std::vector<int> loud_blocks;  // blocks at level 0.5 among 200 silent ones
    int onsets;
  };
  const Case cases[] = {
      {"two blocks in a row count once", {50, 51}, 1},
      {"two blocks apart count twice", {50, 52}, 2},
      {"the first block never counts", {0}, 0},
      {"none", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Onsets are counted on blocks of 254 samples. The 100 samples left over do not fill a block
    // but still belong to the duration.
    std::vector<float> x(200 * 254 + 100, 0.0f);
    for (int b : c.loud_blocks)
      for (std::size_t k = 0; k < 254; ++k) x[static_cast<std::size_t>(b) * 254 + k] = 0.5f;
    const double seconds = static_cast<double>(x.size()) / energy::SAMPLE_RATE;
    // The feature is a rate: one onset in 50900 samples, about 4.617 s, gives about 0.217 a
    // second.
    EXPECT_DOUBLE_EQ(energy::measure(x).at("transients"), c.onsets / seconds);
  }
}

TEST(EnergyFeatures, OnsetFloorAndRatio) {
  // A block at 0.015 stands far above silence but under the 0.02 floor.
  std::vector<float> x(100 * 254, 0.0f);
  // Relative to the silence before it the rise is huge, so only the absolute floor can reject this
  // block.
  for (std::size_t k = 0; k < 254; ++k) x[50 * 254 + k] = 0.015f;
  EXPECT_DOUBLE_EQ(energy::measure(x).at("transients"), 0.0);
  // A steady level never rises 1.35 times above its running level.
  std::vector<float> steady(100 * 254, 0.3f);
  // At 0.3 the level is well over the floor, so here it is the ratio that prevents an onset.
  EXPECT_DOUBLE_EQ(energy::measure(steady).at("transients"), 0.0);
}

TEST(EnergyFeatures, TempoIsPassedThrough) {
  const auto x = sine(440.0, 5.0);
  // No tempo, zero and NaN are all stored as 0, the value that normalised() treats as unknown.
  EXPECT_DOUBLE_EQ(energy::measure(x).at("bpm"), 0.0);
  EXPECT_DOUBLE_EQ(energy::measure(x, 0.0).at("bpm"), 0.0);
  EXPECT_DOUBLE_EQ(energy::measure(x, 126.5).at("bpm"), 126.5);
  EXPECT_DOUBLE_EQ(energy::measure(x, std::nan("")).at("bpm"), 0.0);
}

TEST(EnergyFeatures, NoiseIsBrightAndFlickers) {
  // The fixed seed repeats the same noise on each run.
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> x(8 * energy::SAMPLE_RATE);
  for (float& v : x) v = u(gen);
  const auto f = energy::measure(x);
  // White noise spreads its power evenly: the share above 2 kHz is (5512.5 - 2000) / 5512.5.
  EXPECT_NEAR(f.at("bright"), 3512.5 / 5512.5, 0.02);
  // The bass share fits a band 200 Hz wide out of 5512.5 Hz, about 3.6 %.
  EXPECT_NEAR(f.at("bass"), 200.0 / 5512.5, 0.01);
  EXPECT_GT(f.at("flux"), 0.5);
  // Uniform noise over ±0.5 has an rms of 1/√12, about 0.289, so the peak stands about 4.77 dB
  // above it.
  EXPECT_NEAR(f.at("crest"), 20 * std::log10(0.5 / (1.0 / std::sqrt(12.0))), 0.1);
}

TEST(EnergyFeatures, ClickTrackFromFfmpeg) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  const fs::path file = testing_support::make_clicks(dir / "clicks.wav", 120.0, 30.0, kMono);
  // The first 20 of the 30 seconds are skipped, which leaves the 10 s expected below. The tempo
  // given here is only carried into the features.
  const auto f = energy::features(file, 120.0);
  EXPECT_DOUBLE_EQ(f.at("seconds"), 10.0);
  EXPECT_DOUBLE_EQ(f.at("bpm"), 120.0);
  // Over 10 s the tolerance accepts 18 to 22 onsets for the 20 clicks.
  EXPECT_NEAR(f.at("transients"), 2.0, 0.25);  // two clicks a second
  EXPECT_DOUBLE_EQ(f.at("loud"), 0.0);
}

TEST(EnergyFeatures, ToneFileFromFfmpeg) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  // 26 s less the 20 s skip leaves 6 s, so no retry takes place.
  const fs::path file = testing_support::make_tone(dir / "tone.flac", 1000.0, 26.0, 0.5);
  const auto f = energy::features(file);
  EXPECT_DOUBLE_EQ(f.at("seconds"), 6.0);
  EXPECT_NEAR(f.at("crest"), 3.0, 0.1);
  EXPECT_DOUBLE_EQ(f.at("loud"), 1.0);
  EXPECT_DOUBLE_EQ(f.at("transients"), 0.0);
  // 1000 Hz lies in the gap between 800 and 2000 Hz, so the three shares stay near zero together.
  EXPECT_LT(f.at("bass") + f.at("lowmid") + f.at("bright"), 0.02);
}

// ---- Estimate ---------------------------------------------------------------------------

energy::Features at_fraction(double fraction, std::optional<double> bpm = std::nullopt) {
  energy::Features f;
  // Puts each feature at the same relative place in its range: 0 is the lower bound, 1 the upper.
  for (const auto& r : energy::RANGES) f.insert_or_assign(std::string(r.name), r.low + fraction * (r.high - r.low));
  // Comes after the loop so that it replaces the tempo the table has just supplied.
  if (bpm) f.insert_or_assign("bpm", *bpm);
  return f;
}

TEST(EnergyEstimate, GenericModel) {
  energy::Features crest_low = at_fraction(1.0);
  // Only the crest is lowered. The score then rises from 8.8 to 10.0, since a lower crest means
  // more energy to the generic model.
  crest_low.insert_or_assign("crest", 8.0);
  energy::Features none = at_fraction(0.5, 0.0);
  struct Case {
    const char* name;
    energy::Features values;
    double expected;
  };
  // A tempo outside its range counts as the nearest bound: 50 scores like the lower bound, 2.2. In
  // the middle of the ranges, an unknown tempo leaves the score at 5.5.
  const Case cases[] = {
      {"empty map", {}, 2.7},
      {"lower bounds", at_fraction(0.0, 92.0), 2.2},
      {"upper bounds", at_fraction(1.0), 8.8},
      {"upper bounds, crest low", crest_low, 10.0},
      {"middle", at_fraction(0.5), 5.5},
      {"lower bounds, tempo above range", at_fraction(0.0, 200.0), 4.9},
      {"lower bounds, tempo below range", at_fraction(0.0, 50.0), 2.2},
      {"middle, no tempo", none, 5.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(energy::estimate(c.values), c.expected);
    // An empty model object must give the same score as no model at all.
    EXPECT_DOUBLE_EQ(energy::estimate(c.values, energy::Model::object()), c.expected);
  }
}

TEST(EnergyEstimate, CalibratedModel) {
  auto model = [](double bias) {
    // The weight named "unknown" matches no feature and must be ignored.
    return energy::Model{{"kind", "calibrated"}, {"bias", bias}, {"weights", {{"rms", 5.0}, {"unknown", 9.0}}}};
  };
  energy::Features values;
  values.insert_or_assign("rms", 0.2);
  struct Case {
    energy::Model model;
    double expected;
  };
  energy::Model no_kind = model(2.0);
  no_kind.erase("kind");
  // An rms of 0.2 normalises to 0.5, so its weight adds 2.5. Bias 2 gives 4.5; bias 12 gives 14.5,
  // held at 10; bias -3 gives -0.5, held at 1. A model without a kind is scored as a calibrated
  // one.
  const Case cases[] = {{model(2.0), 4.5}, {model(12.0), 10.0}, {model(-3.0), 1.0}, {no_kind, 4.5}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(energy::estimate(values, c.model), c.expected) << c.model.dump();
}

TEST(EnergyEstimate, NormalisedTempo) {
  struct Case {
    double bpm;
    std::optional<double> expected;
  };
  // Zero means unknown and gives no value, which differs from the 0.0 of a tempo below the range.
  // 60 is not doubled to 120: it is held at the lower bound.
  const Case cases[] = {{0.0, std::nullopt}, {200.0, 1.0}, {60.0, 0.0}, {132.0, 0.5}};
  for (const Case& c : cases) {
    energy::Features f;
    f.insert_or_assign("bpm", c.bpm);
    const auto n = energy::normalised(f);
    // The map holds only the tempo, yet nine entries come back. Their order is fixed, and n[5] is
    // read next, hence the assertion.
    ASSERT_EQ(n.size(), 9u);
    EXPECT_EQ(n[5].first, "bpm");
    EXPECT_EQ(n[5].second, c.expected) << c.bpm;
  }
}

TEST(EnergyEstimate, IncompleteModelIsRefusedClearly) {
  // A generic model needs a scale as well as a bias and weights. Unlike the empty object, a model
  // with only some of its parts does not fall back to the generic one.
  const energy::Model cases[] = {
      {{"kind", "generic"}, {"bias", 1.0}, {"weights", {{"rms", 1.0}}}},  // no scale
      {{"kind", "calibrated"}, {"weights", {{"rms", 1.0}}}},                // no bias
      {{"bias", 1.0}},                                                     // no weights
      {{"bias", "un"}, {"weights", {{"rms", 1.0}}}},                       // bias not a number
      {{"bias", 1.0}, {"weights", {{"rms", "x"}}}},                        // weight not a number
  };
  energy::Features values;
  // The weighted feature is present, so the refusal can only come from the model.
  values.insert_or_assign("rms", 0.2);
  for (const auto& model : cases) {
    EXPECT_THROW(energy::estimate(values, model), energy::ModelError) << model.dump();
  }
}

// ---- Calibration ------------------------------------------------------------------------

std::vector<energy::Sample> linear_samples(int count, int zero_energies, bool with_tempo, std::uint32_t seed) {
  // The same seed and arguments give the same samples, which lets a test rebuild the set a model
  // was fitted on.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<energy::Sample> samples;
  for (int i = 0; i < count; ++i) {
    energy::Features f;
    double level = 2.0;
    for (const auto& r : energy::RANGES) {
      // Drawn before the tempo is looked at, so that leaving the tempo out does not shift the
      // random values of the other features.
      const double t = u(gen);
      if (r.name == "bpm" && !with_tempo) {
        f.insert_or_assign("bpm", 0.0);
        continue;
      }
      f.insert_or_assign(std::string(r.name), r.low + t * (r.high - r.low));
      // Ratings depend on two features only: 2 + 4·rms + 3·transients, from 2 to 9, inside the 1
      // to 10 scale.
      if (r.name == "rms") level += 4.0 * t;
      if (r.name == "transients") level += 3.0 * t;
    }
    // The first zero_energies samples are rated 0, below the scale, which makes them unusable for
    // calibration.
    const int e = i < zero_energies ? 0 : static_cast<int>(std::lround(level));
    samples.emplace_back(f, e);
  }
  return samples;
}

TEST(EnergyCalibrate, TooFewUsableSamples) {
  // 45 samples less 6 rated 0 leave 39, too few.
  EXPECT_FALSE(energy::calibrate(linear_samples(45, 6, true, 1)).has_value());
  EXPECT_FALSE(energy::calibrate({}).has_value());
  std::vector<energy::Sample> out_of_range = linear_samples(50, 0, true, 2);
  // Ratings above the scale are dropped too: 50 less 11 leaves 39 again.
  for (std::size_t i = 0; i < 11; ++i) out_of_range[i].second = 11;
  EXPECT_FALSE(energy::calibrate(out_of_range).has_value());
  // Exactly MIN_CALIBRATION usable samples are enough, the two ends of the scale included;
  // one below the scale leaves one too few.
  std::vector<energy::Sample> at_the_ends = linear_samples(energy::MIN_CALIBRATION, 0, true, 5);
  at_the_ends[0].second = 1;
  at_the_ends[1].second = 10;
  const auto model = energy::calibrate(at_the_ends);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ((*model)["samples"].get<int>(), energy::MIN_CALIBRATION);
  // Only this rating changes, from 1 to 0, and it takes the usable count just under the minimum.
  at_the_ends[0].second = 0;
  EXPECT_FALSE(energy::calibrate(at_the_ends).has_value());
}

TEST(EnergyCalibrate, FitsLinearRatings) {
  struct Case {
    int count;
    bool with_tempo;
  };
  for (const Case& c : {Case{41, true}, Case{200, true}, Case{120, false}}) {
    SCOPED_TRACE(c.count);
    const auto model = energy::calibrate(linear_samples(c.count, 0, c.with_tempo, 3));
    ASSERT_TRUE(model.has_value());
    std::vector<std::string> keys;
    for (const auto& [k, v] : model->items()) keys.push_back(k);
    // The order matters because the saved file keeps it.
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "bias", "weights", "samples", "median_error", "within_one"}));
    EXPECT_EQ((*model)["kind"], "calibrated");
    EXPECT_EQ((*model)["samples"].get<int>(), c.count);
    EXPECT_EQ((*model)["weights"].size(), 9u);
    EXPECT_EQ((*model)["weights"].begin().key(), "transients");
    // Targets are whole levels of 2 + 4·rms + 3·transients: the fit finds those weights.
    EXPECT_NEAR((*model)["weights"]["rms"].get<double>(), 4.0, 0.5);
    EXPECT_NEAR((*model)["weights"]["transients"].get<double>(), 3.0, 0.5);
    // The crest played no part in the ratings, so its weight must stay near zero.
    EXPECT_NEAR((*model)["weights"]["crest"].get<double>(), 0.0, 0.5);
    // Rounding the ratings to whole levels moves each target by up to 0.5, so some error remains
    // even with the right weights.
    EXPECT_LE((*model)["median_error"].get<double>(), 0.5);
    EXPECT_GE((*model)["within_one"].get<double>(), 0.9);
    EXPECT_LE((*model)["within_one"].get<double>(), 1.0);
    if (!c.with_tempo) {
      // The tempo column (0.5 everywhere) shares the constant with the bias.
      const double b = (*model)["bias"].get<double>(), w = (*model)["weights"]["bpm"].get<double>();
      // With a constant column only the sum b + 0.5·w is fixed, here about 2. The minimum-norm
      // solution shares it out as b = 1.6 and w = 0.8: 1.6 + 0.4 = 2.
      EXPECT_NEAR(b + 0.5 * w, 2.0, 0.5);
      EXPECT_NEAR(w, 0.5 * b, 1e-6);  // minimum norm: w / b = 0.5 / 1
    }
    // The fit reproduces the ratings it learned from.
    const auto samples = linear_samples(c.count, 0, c.with_tempo, 3);
    EXPECT_NEAR(energy::estimate(samples[0].first, *model), samples[0].second, 1.0);
  }
}

TEST(EnergyCalibrate, HoldOutFiguresAreRounded) {
  const auto model = energy::calibrate(linear_samples(41, 0, true, 9));
  ASSERT_TRUE(model);
  const double median = (*model)["median_error"].get<double>();
  const double within = (*model)["within_one"].get<double>();
  // The stored median keeps two decimals and the share three; rounding again must change nothing.
  EXPECT_DOUBLE_EQ(median, std::round(median * 100) / 100);
  EXPECT_DOUBLE_EQ(within, std::round(within * 1000) / 1000);
  // 21 tested rows: the share is a whole number of 21sts, rounded to three decimals.
  EXPECT_NEAR(within * 21, std::round(within * 21), 0.011);
}

// ---- Model file and description ---------------------------------------------------------

TEST(EnergyModelFile, SavedModelReadsBackEqual) {
  TempDir dir;
  const auto model = energy::calibrate(linear_samples(60, 0, true, 4));
  ASSERT_TRUE(model);
  // Neither "deep" nor "er" exists yet: saving has to create the missing folders.
  const fs::path file = dir / "deep" / "er" / "energy-model.json";
  energy::save_model(file, *model);
  const auto back = energy::load_model(file);
  ASSERT_TRUE(back);
  // Exact equality, so each number must be written with enough digits to read back as the same
  // double.
  EXPECT_EQ(*back, *model);
  const std::string content = testing_support::read_file(file);
  // rfind from position 0 tests that the text starts this way. Nesting is indented by one space a
  // level.
  EXPECT_EQ(content.rfind("{\n \"kind\": \"calibrated\",\n \"bias\": ", 0), 0u);
  EXPECT_NE(content.find("\n \"weights\": {\n  \"transients\": "), std::string::npos);
  EXPECT_EQ(content.back(), '}');
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(entry.path().filename(), "energy-model.json");  // no temporary left
}

TEST(EnergyModelFile, ExactTextOfASmallModel) {
  TempDir dir;
  // The bias must keep its decimal as 1.0, and "é" must be written as itself rather than as an
  // escape.
  const energy::Model model{{"kind", "calibrated"}, {"bias", 1.0}, {"weights", {{"rms", 0.84}}}, {"note", "é"}};
  energy::save_model(dir / "m.json", model);
  EXPECT_EQ(testing_support::read_file(dir / "m.json"),
            "{\n \"kind\": \"calibrated\",\n \"bias\": 1.0,\n \"weights\": {\n  \"rms\": 0.84\n },\n \"note\": \"é\"\n}");
}

TEST(EnergyModelFile, BadFilesGiveNoModel) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
  };
  // A model must be valid UTF-8 JSON, an object, and have "weights". The files that break this
  // give an empty result, not an exception.
  const Case cases[] = {
      {"array", "[1, 2]"},
      {"no weights", "{\"bias\": 1.0}"},
      {"not json", "weights"},
      {"not utf-8", "{\"weights\": {}, \"x\": \"\xff\"}"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    testing_support::write_file(dir / c.name, c.content);
    EXPECT_FALSE(energy::load_model(dir / c.name).has_value()) << c.name;
  }
  EXPECT_FALSE(energy::load_model(dir / "missing.json").has_value());
  EXPECT_FALSE(energy::load_model(dir.path()).has_value());  // a folder
  // An empty set of weights is enough to load: the contents are checked later, when estimate()
  // uses the model.
  testing_support::write_file(dir / "ok", "{\"weights\": {}}");
  EXPECT_TRUE(energy::load_model(dir / "ok").has_value());
}

TEST(EnergyModelFile, Description) {
  const energy::Model calibrated{{"kind", "calibrated"},  {"bias", 1.0},         {"weights", energy::Model::object()},
                                 {"samples", 400},        {"median_error", 0.84}, {"within_one", 0.625}};
  // The wording depends on the edition the tests are built for, so the expected text follows it.
  const std::string noun = tessera::edition::PUBLIQUE() ? "morceaux de ta bibliothèque dont l'intensité est connue"
                                                        : "morceaux notés par Mixed In Key";
  // 62.5 becomes 62 here and 63.5 becomes 64 below: halves go to the even number.
  EXPECT_EQ(energy::describe(calibrated), "calibré sur 400 " + noun + " · écart médian 0.84 · 62 % à ±1 près");
  energy::Model whole = calibrated;
  // A whole median must still show its decimal, "1.0" and not "1".
  whole["median_error"] = 1.0;
  whole["within_one"] = 0.635;
  EXPECT_EQ(energy::describe(whole), "calibré sur 400 " + noun + " · écart médian 1.0 · 64 % à ±1 près");
  const std::string generic = "modèle générique (non calibré sur ta bibliothèque)";
  EXPECT_EQ(energy::describe(energy::GENERIC()), generic);
  EXPECT_EQ(energy::describe(), generic);
  EXPECT_EQ(energy::describe(energy::Model::object()), generic);
  // Without a kind the description is the generic one, although estimate() scores such a model as
  // calibrated.
  EXPECT_EQ(energy::describe(energy::Model{{"weights", energy::Model::object()}}), generic);
  energy::Model incomplete = calibrated;
  // A calibrated model without its figures is refused instead of being described in part.
  incomplete.erase("samples");
  EXPECT_THROW(energy::describe(incomplete), energy::ModelError);
}

}  // namespace
