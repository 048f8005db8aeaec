// The mode choice of the key decision: between relative keys, or the two modes of one
// tonic, scored best and second best by the plain profile, the profile compressed per
// piano key decides; on chord loops whose plain sum is led by loud upper chord tones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/analysis/keydetect.hpp"
#include "keytempo_synth.hpp"

namespace tessera::keydetect {
namespace {

using testing_support::TempDir;

struct LoopChord {
  int root;  // semitones above the tonic
  bool minor;
  int beats;
};

// The pitch profile of a chord loop voiced as the synthesised loops are: the root in the
// bass (octave 2) and doubled an octave up, the triad from C4 up, each note's salience its
// chord's beats times a tilt that rises with pitch, as the loudness weighting of the pitch
// frames makes it.
std::vector<double> loop_profile(int tonic, const std::vector<LoopChord>& chords) {
  std::vector<double> profile(N_KEYS, 0.0);
  const auto add = [&](int midi, int beats) {
    profile[static_cast<std::size_t>(midi - 21)] += beats * std::pow((midi - 20) / 40.0, 2.0);
  };
  for (const auto& c : chords) {
    const int root = (tonic + c.root) % 12;
    add(36 + root, c.beats);
    add(48 + root, c.beats);
    for (int interval : {0, c.minor ? 3 : 4, 7}) add(60 + root + interval, c.beats);
  }
  return profile;
}

int plain_best(const Vote& v) {
  return static_cast<int>(std::max_element(v.scores.begin(), v.scores.end()) - v.scores.begin());
}

const std::vector<LoopChord> kMinorHeld{{0, true, 4}, {8, false, 2}, {3, false, 2}, {10, false, 2}};
const std::vector<LoopChord> kMajorHeld{{0, false, 4}, {7, false, 2}, {9, true, 2}, {5, false, 2}};
const std::vector<LoopChord> kMinorCadence{{0, true, 2}, {5, true, 2}, {8, false, 2}, {7, false, 2}};

TEST(ModeChoice, ChordLoopsTakeTheKeyOfTheirTonic) {
  struct Case {
    const char* name;
    int tonic;
    const std::vector<LoopChord>* chords;
    int key;
    int plain;  // the plain profile's best key
  };
  // The held minor tonic over its relative major's chords: the plain sum, led by the upper
  // chord tones, reads the relative major; the same loops in major, and a minor loop
  // whose major V brings the leading tone, are read right by both and stay.
  const std::vector<Case> cases = {
      {"C minor, tonic held", 0, &kMinorHeld, 12, 3},
      {"C# minor, tonic held", 1, &kMinorHeld, 13, 4},
      {"D minor, tonic held", 2, &kMinorHeld, 14, 14},
      {"C major, tonic held", 0, &kMajorHeld, 0, 0},
      {"A major, tonic held", 9, &kMajorHeld, 9, 9},
      {"G minor, i-iv-VI-V", 7, &kMinorCadence, 19, 19},
  };
  for (const auto& c : cases) {
    const Vote v = vote(loop_profile(c.tonic, *c.chords));
    EXPECT_EQ(plain_best(v), c.plain) << c.name;
    EXPECT_EQ(key_name(v.key), key_name(c.key)) << c.name;
  }
}

TEST(ModeChoice, TheConfidenceStaysThatOfTheTwoBestScores) {
  const Vote v = vote(loop_profile(0, kMinorHeld));
  ASSERT_EQ(v.key, 12);
  std::array<double, 24> sorted = v.scores;
  std::sort(sorted.rbegin(), sorted.rend());
  ASSERT_EQ(sorted[0], v.scores[3]);  // E flat major led the plain scores
  EXPECT_NEAR(v.confidence, std::clamp(3.0 * (sorted[0] - sorted[1]) / sorted[0], 0.0, 1.0), 1e-12);
  EXPECT_GT(v.confidence, 0.0);
}

std::array<int, 24> by_score(const std::array<double, 24>& scores) {
  std::array<int, 24> order{};
  for (int k = 0; k < 24; ++k) order[static_cast<std::size_t>(k)] = k;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return scores[static_cast<std::size_t>(a)] > scores[static_cast<std::size_t>(b)];
  });
  return order;
}

// How much better the profile compressed per piano key correlates with `second` than
// with `first`.
double compressed_gain(const std::vector<double>& profile, int first, int second) {
  const auto c = score_profiles(fold(normalise(profile, "log")));
  return c[static_cast<std::size_t>(second)] - c[static_cast<std::size_t>(first)];
}

TEST(ModeChoice, OnlyAModePairIsSettledAndOnlyWithoutAModel) {
  // C minor's held loop mixed with G minor's: the two best plain scores are two major keys
  // a fifth apart, and the compressed profile prefers the second; the plain order stands.
  std::vector<double> mixed = loop_profile(0, kMinorHeld);
  const auto fifth = loop_profile(7, kMinorHeld);
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] += 0.7 * fifth[i];
  const Vote v = vote(mixed);
  const auto order = by_score(v.scores);
  ASSERT_EQ(key_name(order[0]), "Bb");
  ASSERT_EQ(key_name(order[1]), "Eb");
  ASSERT_GT(compressed_gain(mixed, order[0], order[1]), 0.05);
  EXPECT_EQ(v.key, order[0]);

  // A model scoring both modes alike ties each major key with its parallel minor; the
  // compressed profile prefers the minor, but a model's best score is its key.
  const auto held = loop_profile(0, kMinorHeld);
  std::vector<double> weights(112, 0.0);
  weights[51] = 1.0;  // meets piano key 39 + tonic: the tonic's pitch class from C4 up
  const nlohmann::json model = {{"major", weights}, {"minor", weights}, {"bias", {{"major", 0.0}, {"minor", 0.0}}}};
  const Vote by_model = vote(held, model);
  const auto model_order = by_score(by_model.scores);
  ASSERT_EQ(model_order[1], model_order[0] + 12);
  ASSERT_GT(compressed_gain(held, model_order[0], model_order[1]), 0.005);
  EXPECT_EQ(by_model.key, model_order[0]);
}

TEST(ModeChoice, TheTwoModesOfOneTonicAreAPairToo) {
  // D minor's held loop and D major's sounding together: the plain sum leans to the major,
  // the compressed profile clearly to the minor.
  std::vector<double> both = loop_profile(2, kMinorHeld);
  const auto major = loop_profile(2, kMajorHeld);
  for (std::size_t i = 0; i < both.size(); ++i) both[i] += major[i];
  const Vote v = vote(both);
  const auto order = by_score(v.scores);
  ASSERT_EQ(key_name(order[0]), "D");
  ASSERT_EQ(key_name(order[1]), "Dm");
  ASSERT_GT(compressed_gain(both, order[0], order[1]), 0.005);
  EXPECT_EQ(key_name(v.key), "Dm");
}

// ---- Rendered loops -------------------------------------------------------------------

struct RenderedCase {
  const char* name;
  int key;
  int loop;
  std::string timbre;
  double bpm;
  double seconds;
  double a4;
  bool drums;
  bool busy;
};

TEST(ModeChoice, RenderedLoopsWithDrums) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  // Minor loops whose tonic chord is held longest over its relative major's chords, read as
  // that major by the plain profile; and a major I-vi-IV-V where the compressed profile
  // leans to the relative minor by less than its noise, which must stay major.
  const std::vector<RenderedCase> cases = {
      {"C minor, tonic held, drums", 12, 4, "pince", 129.0, 40.0, 437.0, true, false},
      {"E minor, tonic held, drums", 16, 4, "pince", 131.0, 50.0, 442.0, true, false},
      {"G# minor, tonic held, kick and hats", 20, 4, "pince", 97.0, 45.0, 441.0, false, true},
      {"F# major, I-vi-IV-V, drums", 6, 5, "scie", 114.0, 45.0, 443.0, true, false},
  };
  const auto timbres = keytempo_synth::timbres();
  TempDir dir;
  for (const auto& c : cases) {
    keytempo_synth::Track t;
    t.key = c.key;
    t.loop = c.loop;
    t.timbre = *std::find_if(timbres.begin(), timbres.end(), [&](const auto& x) { return x.name == c.timbre; });
    t.bpm = c.bpm;
    t.seconds = c.seconds;
    t.a4 = c.a4;
    t.drums = c.drums;
    t.kick = !c.drums;
    t.busy = c.busy;
    const auto file = keytempo_synth::write_wav(dir / "loop.wav", keytempo_synth::render(t), t.rate);
    const KeyResult r = detect(file, std::nullopt);
    EXPECT_EQ(r.name, key_name(c.key)) << c.name;
  }
}

}  // namespace
}  // namespace tessera::keydetect
