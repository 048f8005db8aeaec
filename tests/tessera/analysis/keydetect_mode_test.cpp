// The mode choice of the key decision: the profile tilted towards the low register, so that
// the roots under loud upper chord tones count, and between relative keys scored best and
// second best, the bass; on chord loop profiles and on rendered loops with drums; and the
// cadence of a repeated chord cycle between a key and its relative or the key a fifth away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/analysis/keydetect.hpp"
#include "keydetect_test_rows.hpp"
#include "keytempo_synth.hpp"

namespace tessera::keydetect {
namespace {

using test_rows::whole_vote;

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

int best_of(const std::array<double, 24>& scores) {
  return static_cast<int>(std::max_element(scores.begin(), scores.end()) - scores.begin());
}

const std::vector<LoopChord> kMinorHeld{{0, true, 4}, {8, false, 2}, {3, false, 2}, {10, false, 2}};
const std::vector<LoopChord> kMajorHeld{{0, false, 4}, {7, false, 2}, {9, true, 2}, {5, false, 2}};
const std::vector<LoopChord> kMinorCadence{{0, true, 2}, {5, true, 2}, {8, false, 2}, {7, false, 2}};

TEST(ModeChoice, TheTiltReadsChordLoopsByTheirRoots) {
  struct Case {
    const char* name;
    int tonic;
    const std::vector<LoopChord>* chords;
    int key;
    int untilted;  // the best key of the profile folded as it is
  };
  // The held minor tonic over its relative major's chords: folded as it is, the profile is
  // led by the loud upper chord tones and reads the relative major; tilted, the roots under
  // them count and the minor comes out. The same loops in major, and a minor loop whose
  // major V brings the leading tone, read right either way.
  const std::vector<Case> cases = {
      {"C minor, tonic held", 0, &kMinorHeld, 12, 3},
      {"C# minor, tonic held", 1, &kMinorHeld, 13, 4},
      {"D minor, tonic held", 2, &kMinorHeld, 14, 14},
      {"C major, tonic held", 0, &kMajorHeld, 0, 0},
      {"A major, tonic held", 9, &kMajorHeld, 9, 9},
      {"G minor, i-iv-VI-V", 7, &kMinorCadence, 19, 19},
  };
  for (const auto& c : cases) {
    const auto profile = loop_profile(c.tonic, *c.chords);
    EXPECT_EQ(key_name(best_of(score_profiles(fold(profile)))), key_name(c.untilted)) << c.name;
    const Vote v = vote(profile);
    EXPECT_EQ(key_name(v.key), key_name(c.key)) << c.name;
    EXPECT_EQ(best_of(v.scores), v.key) << c.name;
  }
}

std::array<int, 24> by_score(const std::array<double, 24>& scores) {
  std::array<int, 24> order{};
  for (int k = 0; k < 24; ++k) order[static_cast<std::size_t>(k)] = k;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return scores[static_cast<std::size_t>(a)] > scores[static_cast<std::size_t>(b)];
  });
  return order;
}

// How much better the bass chroma correlates with `second` than with `first`.
double bass_gain(const std::array<double, 12>& bass, int first, int second) {
  const auto b = score_profiles(bass);
  return b[static_cast<std::size_t>(second)] - b[static_cast<std::size_t>(first)];
}

// A chroma with the given weight on each of its pitch classes, nothing elsewhere.
std::array<double, 12> chroma_of(std::initializer_list<std::pair<int, double>> weights) {
  std::array<double, 12> c{};
  for (const auto& [pc, w] : weights) c[static_cast<std::size_t>(pc)] = w;
  return c;
}

// Two basses on A with some C whose gains towards `second` lie on either side of
// BASS_MARGIN, a hair apart: the weight on C is halved down to the crossing. (No bass was
// found whose gain is BASS_MARGIN to the last bit: the margin's own value is met only
// between two representable gains.)
std::pair<std::array<double, 12>, std::array<double, 12>> basses_around_the_margin(int first, int second) {
  const auto bass = [](double c) { return chroma_of({{9, 1.0}, {0, c}}); };
  double lo = 0.0, hi = 1.2;  // more C, less gain
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (bass_gain(bass(mid), first, second) > BASS_MARGIN ? lo : hi) = mid;
  }
  return {bass(lo), bass(hi)};
}

TEST(ModeChoice, TheBassSettlesRelativeKeys) {
  // C major's held loop with A minor's: the two best tilted scores are C major and A minor.
  std::vector<double> profile = loop_profile(0, kMajorHeld);
  const auto minor = loop_profile(9, kMinorHeld);
  for (std::size_t i = 0; i < profile.size(); ++i) profile[i] += 0.6 * minor[i];
  const auto order = by_score(vote(profile).scores);
  ASSERT_EQ(key_name(order[0]), "C");
  ASSERT_EQ(key_name(order[1]), "Am");
  struct Case {
    const char* name;
    std::array<double, 12> bass;
    const char* key;
  };
  // A bass on A with a little E: the minor; on C: the major stays; on A and C about alike
  // (the minor ahead by less than the margin): the major stays; no bass: the major.
  const auto slight = chroma_of({{9, 1.0}, {0, 1.2}});
  ASSERT_GT(bass_gain(slight, order[0], order[1]), 0.0);
  ASSERT_LT(bass_gain(slight, order[0], order[1]), BASS_MARGIN);
  const auto clear = chroma_of({{9, 1.0}, {4, 0.3}});
  ASSERT_GT(bass_gain(clear, order[0], order[1]), BASS_MARGIN);
  const auto [over, under] = basses_around_the_margin(order[0], order[1]);
  ASSERT_GT(bass_gain(over, order[0], order[1]), BASS_MARGIN);
  ASSERT_LE(bass_gain(under, order[0], order[1]), BASS_MARGIN);
  ASSERT_LT(bass_gain(over, order[0], order[1]) - bass_gain(under, order[0], order[1]), 1e-12);
  const std::vector<Case> cases = {
      {"bass on the minor tonic", clear, "Am"},
      {"bass a hair over the margin", over, "Am"},
      {"bass a hair under the margin", under, "C"},
      {"bass on the major tonic", chroma_of({{0, 1.0}, {7, 0.3}}), "C"},
      {"bass ahead by less than the margin", slight, "C"},
      {"silent bass", std::array<double, 12>{}, "C"},
  };
  for (const auto& c : cases) {
    const Vote v = vote(profile, std::nullopt, "edma", c.bass);
    EXPECT_EQ(key_name(v.key), c.key) << c.name;
  }
  EXPECT_EQ(key_name(vote(profile, std::nullopt, "edma", {}).key), "C");
}

TEST(ModeChoice, TheBassSettlesTheRelativeKeysOfEveryTonic) {
  // Each major key's held loop with its relative minor's, one of them louder (the held major
  // loop weighs more than the held minor one, hence the uneven shares): the two best
  // are the major and the minor three semitones under it, on every tonic, B major and G sharp
  // minor (key indexes 11 and 20) and E flat major and C minor (3 and 12) among them, either
  // of them first. A bass on the second's tonic with its fifth makes it the key; a bass on
  // the first's leaves it.
  for (int tonic = 0; tonic < 12; ++tonic) {
    const int minor = (tonic + 9) % 12;
    for (const bool major_first : {true, false}) {
      const auto major_loop = loop_profile(tonic, kMajorHeld);
      const auto minor_loop = loop_profile(minor, kMinorHeld);
      std::vector<double> profile(major_loop.size());
      for (std::size_t i = 0; i < profile.size(); ++i)
        profile[i] = major_first ? major_loop[i] + 0.6 * minor_loop[i] : minor_loop[i] + 0.15 * major_loop[i];
      const auto order = by_score(vote(profile).scores);
      const int first = major_first ? tonic : 12 + minor;
      const int second = major_first ? 12 + minor : tonic;
      const std::string name = key_name(first) + " before " + key_name(second);
      ASSERT_EQ(order[0], first) << name;
      ASSERT_EQ(order[1], second) << name;
      const auto bass_on = [](int key) { return chroma_of({{key % 12, 1.0}, {(key + 7) % 12, 0.3}}); };
      ASSERT_GT(bass_gain(bass_on(second), first, second), BASS_MARGIN) << name;
      EXPECT_EQ(vote(profile, std::nullopt, "edma", bass_on(second)).key, second) << name;
      EXPECT_EQ(vote(profile, std::nullopt, "edma", bass_on(first)).key, first) << name;
    }
  }
}

TEST(ModeChoice, TheConfidenceStaysThatOfTheTwoBestScores) {
  std::vector<double> profile = loop_profile(0, kMajorHeld);
  const auto minor = loop_profile(9, kMinorHeld);
  for (std::size_t i = 0; i < profile.size(); ++i) profile[i] += 0.6 * minor[i];
  const Vote v = vote(profile, std::nullopt, "edma", chroma_of({{9, 1.0}, {4, 0.3}}));
  ASSERT_EQ(key_name(v.key), "Am");
  std::array<double, 24> sorted = v.scores;
  std::sort(sorted.rbegin(), sorted.rend());
  ASSERT_EQ(sorted[0], v.scores[0]);  // C major led the scores
  EXPECT_NEAR(v.confidence, std::clamp(3.0 * (sorted[0] - sorted[1]) / sorted[0], 0.0, 1.0), 1e-12);
  EXPECT_GT(v.confidence, 0.0);
}

TEST(ModeChoice, OnlyRelativeKeysAreSettledAndOnlyWithoutAModel) {
  // D minor's held loop and D major's sounding together: the two best are the two modes of
  // D; a bass on F, D minor's third, prefers the minor clearly, but only relative keys
  // are the bass's to settle.
  std::vector<double> both = loop_profile(2, kMinorHeld);
  const auto major = loop_profile(2, kMajorHeld);
  for (std::size_t i = 0; i < both.size(); ++i) both[i] += 1.5 * major[i];
  const auto parallel = by_score(vote(both).scores);
  ASSERT_EQ(parallel[1] % 12, parallel[0] % 12);
  ASSERT_NE(parallel[1] < 12, parallel[0] < 12);
  const auto third = chroma_of({{5, 1.0}, {2, 0.2}});
  ASSERT_GT(bass_gain(third, parallel[0], parallel[1]) * (parallel[1] >= 12 ? 1.0 : -1.0), 0.0);
  const auto toward_second = parallel[1] >= 12 ? third : chroma_of({{6, 1.0}, {2, 0.2}});
  ASSERT_GT(bass_gain(toward_second, parallel[0], parallel[1]), BASS_MARGIN);
  EXPECT_EQ(vote(both, std::nullopt, "edma", toward_second).key, vote(both, std::nullopt, "edma", {}).key);

  // C major's held loop mixed with G major's: the two best are two major keys, no mode
  // pair; a bass on the second's tonic leaves the order alone.
  std::vector<double> mixed = loop_profile(0, kMajorHeld);
  const auto fifth = loop_profile(7, kMajorHeld);
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] += 0.9 * fifth[i];
  const auto order = by_score(vote(mixed).scores);
  ASSERT_EQ(order[0] < 12, order[1] < 12);
  const auto on_second = chroma_of({{order[1] % 12, 1.0}});
  ASSERT_GT(bass_gain(on_second, order[0], order[1]), BASS_MARGIN);
  EXPECT_EQ(vote(mixed, std::nullopt, "edma", on_second).key, order[0]);

  // A model scoring both modes alike ties each major key with its parallel minor and each
  // with the same score as its relative; a model's best score is its key, whatever the bass.
  const auto held = loop_profile(0, kMinorHeld);
  std::vector<double> weights(112, 0.0);
  weights[51] = 1.0;  // meets piano key 39 + tonic: the tonic's pitch class from C4 up
  const nlohmann::json model = {{"major", weights}, {"minor", weights}, {"bias", {{"major", 0.0}, {"minor", -0.01}}}};
  const Vote by_model = vote(held, model, "edma", chroma_of({{9, 1.0}}));
  const auto model_order = by_score(by_model.scores);
  EXPECT_EQ(by_model.key, model_order[0]);
  EXPECT_EQ(by_model.key, best_of(score_model(held, model)));
}

// A profile on D: the tonic and fifth loud, F (D minor's third) in the lowest octave and
// F# (D major's third) in the highest, where the tilt makes F# count far less than the
// profile folded as it is does.
std::vector<double> thirds_profile(double flat, double sharp) {
  std::vector<double> profile(N_KEYS, 0.0);
  profile[29] = 3.0;    // D3
  profile[36] = 2.0;    // A3
  profile[8] = flat;    // F1
  profile[81] = sharp;  // F#7
  return profile;
}

double mode_gap(const std::vector<double>& profile) {
  const auto s = vote(profile).scores;
  return std::abs(s[2] - s[14]);
}

// The weight of F (F# four times it) a hair on either side of where D's two modes score
// PARALLEL_GAP apart (the more F, the farther apart), halved down to the crossing.
std::pair<double, double> flats_around_the_gap() {
  double lo = 0.5, hi = 1.0;  // lo: within the gap; hi: farther apart
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (mode_gap(thirds_profile(mid, MAJOR_THIRD_RATIO * mid)) > PARALLEL_GAP ? hi : lo) = mid;
  }
  return {lo, hi};
}

TEST(ModeChoice, TheThirdsSettleParallelKeys) {
  // Where D major and D minor score within PARALLEL_GAP of each other, the tonic's thirds in
  // the profile folded as it is choose the mode: the major when F# sounds at least
  // MAJOR_THIRD_RATIO times F (the fifth overtone of a minor tonic sounds its major
  // third), else the minor; farther apart, the best score stays. D minor leads every
  // profile here.
  const auto [within, apart] = flats_around_the_gap();
  ASSERT_LT(apart - within, 1e-9);
  const auto around = [](double flat) { return thirds_profile(flat, MAJOR_THIRD_RATIO * flat); };
  ASSERT_LE(mode_gap(around(within)), PARALLEL_GAP);
  ASSERT_GT(mode_gap(around(apart)), PARALLEL_GAP);
  const double f = 0.5;  // well within the gap
  ASSERT_LT(mode_gap(thirds_profile(f, MAJOR_THIRD_RATIO * f)), PARALLEL_GAP - 0.01);
  struct Case {
    const char* name;
    std::vector<double> profile;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"a hair farther apart than the gap", around(apart), "Dm"},
      {"a hair within the gap", around(within), "D"},
      {"F# exactly four times F", thirds_profile(f, MAJOR_THIRD_RATIO * f), "D"},
      {"F# a hair over four times F", thirds_profile(f, MAJOR_THIRD_RATIO * f * (1 + 1e-9)), "D"},
      {"F# a hair under four times F", thirds_profile(f, MAJOR_THIRD_RATIO * f * (1 - 1e-9)), "Dm"},
      {"F alone", thirds_profile(f, 0.0), "Dm"},
  };
  for (const auto& c : cases) {
    const Vote v = vote(c.profile);
    ASSERT_EQ(by_score(v.scores)[0], 14) << c.name;
    EXPECT_EQ(key_name(v.key), c.key) << c.name;
  }
  // A model's best score is its key, the thirds notwithstanding.
  std::vector<double> weights(112, 0.0);
  weights[53] = 1.0;
  const nlohmann::json model = {{"major", weights}, {"minor", weights}, {"bias", {{"major", -0.01}, {"minor", 0.0}}}};
  const auto major_thirds = thirds_profile(f, MAJOR_THIRD_RATIO * f);
  const Vote by_model = vote(major_thirds, model, "edma");
  EXPECT_EQ(by_model.key, best_of(score_model(major_thirds, model)));
  EXPECT_GE(by_model.key, 12);
}

// A profile on D moved to the tonic `tonic`, a fourth down to a fifth up, so that every key
// stays on the piano.
std::vector<double> moved_from_d(int tonic, const std::vector<double>& on_d) {
  const int shift = (tonic - 2 + 12 + 8) % 12 - 8;
  std::vector<double> profile(N_KEYS, 0.0);
  for (int k = 0; k < N_KEYS; ++k)
    if (on_d[static_cast<std::size_t>(k)] != 0.0) profile[static_cast<std::size_t>(k + shift)] = on_d[static_cast<std::size_t>(k)];
  return profile;
}

TEST(ModeChoice, TheThirdsSettleParallelKeysOnEveryTonic) {
  // The rows of TheThirdsSettleParallelKeys well within the gap, a third alone, and no third
  // (the minor leads and stays), on every tonic: A flat to B (key indexes 8 to 11 and 20 to
  // 23) among them, whose thirds lie past B in the octave.
  const double f = 0.5;
  for (int tonic = 0; tonic < 12; ++tonic) {
    struct Case {
      const char* name;
      double flat, sharp;
      int key;
    };
    const std::vector<Case> cases = {
        {"the major third exactly four times the minor", f, MAJOR_THIRD_RATIO * f, tonic},
        {"the major third a hair under four times the minor", f, MAJOR_THIRD_RATIO * f * (1 - 1e-9), tonic + 12},
        {"the minor third alone", 0.3, 0.0, tonic + 12},
        {"the major third alone", 0.0, f, tonic},
        {"no third", 0.0, 0.0, tonic + 12},
    };
    for (const auto& c : cases) {
      const auto profile = moved_from_d(tonic, thirds_profile(c.flat, c.sharp));
      const Vote v = vote(profile);
      const std::string name = key_name(tonic) + ", " + c.name;
      ASSERT_EQ(by_score(v.scores)[0] % 12, tonic) << name;
      ASSERT_LE(std::abs(v.scores[static_cast<std::size_t>(tonic)] - v.scores[static_cast<std::size_t>(tonic + 12)]),
                PARALLEL_GAP)
          << name;
      EXPECT_EQ(key_name(v.key), key_name(c.key)) << name;
    }
  }
}

// A profile on D the other way round: F# (D major's third) in the lowest octave and F (D
// minor's third) in the highest, so that the tilt puts D major first.
std::vector<double> low_sharp_profile(double flat, double sharp) {
  std::vector<double> profile(N_KEYS, 0.0);
  profile[29] = 3.0;    // D3
  profile[36] = 2.0;    // A3
  profile[9] = sharp;   // F#1
  profile[80] = flat;   // F7
  return profile;
}

TEST(ModeChoice, TheThirdsSettleParallelKeysWhereTheMajorLeads) {
  // D major first and D minor within PARALLEL_GAP, on every tonic: the thirds of the profile
  // folded as it is choose the mode as they do where the minor leads.
  const double f = 0.05;
  for (int tonic = 0; tonic < 12; ++tonic) {
    struct Case {
      const char* name;
      double flat, sharp;
      int key;
    };
    const std::vector<Case> cases = {
        {"the minor third as loud as the major", 0.25, 0.25, tonic + 12},
        {"the major third exactly four times the minor", f, MAJOR_THIRD_RATIO * f, tonic},
        {"the major third a hair under four times the minor", f, MAJOR_THIRD_RATIO * f * (1 - 1e-9), tonic + 12},
    };
    for (const auto& c : cases) {
      const auto profile = moved_from_d(tonic, low_sharp_profile(c.flat, c.sharp));
      const Vote v = vote(profile);
      const std::string name = key_name(tonic) + ", " + c.name;
      ASSERT_EQ(by_score(v.scores)[0], tonic) << name;
      ASSERT_LE(v.scores[static_cast<std::size_t>(tonic)] - v.scores[static_cast<std::size_t>(tonic + 12)], PARALLEL_GAP)
          << name;
      EXPECT_EQ(key_name(v.key), key_name(c.key)) << name;
    }
  }
}

TEST(ModeChoice, AKeyWhoseTonicHasNoThirdKeepsItsMode) {
  // Neither third of the tonic sounds: the best score stays, D minor on the tonic and fifth
  // alone, D major with its major sixth besides, though the two modes score within
  // PARALLEL_GAP.
  struct Case {
    const char* name;
    double sixth;
    const char* key;
  };
  for (const Case& c : {Case{"tonic and fifth", 0.0, "Dm"}, Case{"tonic, fifth and major sixth", 0.6, "D"}}) {
    std::vector<double> profile(N_KEYS, 0.0);
    profile[29] = 3.0;      // D3
    profile[36] = 2.0;      // A3
    profile[38] = c.sixth;  // B3
    const Vote v = vote(profile);
    ASSERT_LE(std::abs(v.scores[2] - v.scores[14]), PARALLEL_GAP) << c.name;
    ASSERT_EQ(key_name(by_score(v.scores)[0]), c.key) << c.name;
    EXPECT_EQ(key_name(v.key), c.key) << c.name;
  }
}

// ---- Keys a fifth apart ------------------------------------------------------------------

struct SeventhChord {
  int root;  // semitones above the tonic
  std::vector<int> notes;  // semitones above the root
};
const std::vector<int> kMaj7{0, 4, 7, 11}, kMin7{0, 3, 7, 10}, kDom7{0, 4, 7, 10}, kHalfDim{0, 3, 6, 10},
    kMinorTriad{0, 3, 7}, kMajorTriad{0, 4, 7};

// The pitch profile of a chord loop, one bar a chord: its root in the bass (octave 2), its
// notes from C4 up, each note's salience rising with pitch as the loudness weighting of the
// pitch frames makes it.
std::vector<double> chord_loop(int tonic, const std::vector<SeventhChord>& chords) {
  std::vector<double> profile(N_KEYS, 0.0);
  const auto add = [&](int midi) { profile[static_cast<std::size_t>(midi - 21)] += std::pow((midi - 20) / 40.0, 2.0); };
  for (const auto& c : chords) {
    const int root = (tonic + c.root) % 12;
    add(36 + root);
    for (int interval : c.notes) add(60 + root + interval);
  }
  return profile;
}

// The bass chroma of those roots, each bar alike.
std::array<double, 12> roots_of(int tonic, const std::vector<SeventhChord>& chords) {
  std::array<double, 12> bass{};
  for (const auto& c : chords) bass[static_cast<std::size_t>((tonic + c.root) % 12)] += 1.0;
  return bass;
}

const std::vector<SeventhChord> kTwoFiveOne{{2, kMin7}, {7, kDom7}, {0, kMaj7}};
const std::vector<SeventhChord> kMinorTwoFiveOne{{2, kHalfDim}, {7, kDom7}, {0, kMinorTriad}};
const std::vector<SeventhChord> kMixolydian{{0, kMajorTriad}, {10, kMajorTriad}};

std::array<double, 24> leading_scores(const std::vector<double>& profile) {
  std::vector<double> tilted(profile);
  for (std::size_t k = 0; k < tilted.size(); ++k) tilted[k] *= std::exp(-REGISTER_TILT * static_cast<double>(k) / 12.0);
  return score_profiles(fold(tilted), LEADING_PROFILE);
}

double score_of(const std::array<double, 24>& scores, int key) { return scores.at(static_cast<std::size_t>(key)); }

// The ii7-V7-Imaj7 loop in C with `extra` added to piano key `key`.
std::vector<double> two_five_one_with(int key, double extra) {
  auto profile = chord_loop(0, kTwoFiveOne);
  profile[static_cast<std::size_t>(key)] += extra;
  return profile;
}

// The weight on piano key `key` a hair on either side of where `crosses` turns true (false
// at 0, true at `far`), halved down to the crossing.
std::pair<double, double> around(int key, double far, const std::function<bool(const std::vector<double>&)>& crosses) {
  double lo = 0.0, hi = far;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (crosses(two_five_one_with(key, mid)) ? hi : lo) = mid;
  }
  return {lo, hi};
}

TEST(ModeChoice, TheKeyAFifthUnderSettlesAiiVI) {
  // ii7-V7-Imaj7 in C: the dance-music profile puts G major first and C major within
  // FIFTH_GAP; the leading-tone profile prefers C, and the bass, on D, G and C alike, dwells
  // on C as much as on G, so C is the key. G2 (piano key 22) added moves G away from C; F#4
  // (piano key 45), G major's leading tone, makes the leading-tone profile prefer G.
  const auto base = chord_loop(0, kTwoFiveOne);
  const Vote bare = vote(base);
  ASSERT_EQ(by_score(bare.scores)[0], 7);
  ASSERT_EQ(by_score(bare.scores)[1], 0);
  ASSERT_LT(score_of(bare.scores, 7) - score_of(bare.scores, 0), FIFTH_GAP);
  ASSERT_GT(score_of(leading_scores(base), 0), score_of(leading_scores(base), 7));
  const auto gap = [](const std::vector<double>& p) {
    const auto s = vote(p).scores;
    return score_of(s, 7) - score_of(s, 0);
  };
  const auto [within, apart] = around(22, 4.0, [&](const std::vector<double>& p) { return gap(p) > FIFTH_GAP; });
  const auto [c_leads, g_leads] = around(45, 4.0, [](const std::vector<double>& p) {
    const auto s = leading_scores(p);
    return score_of(s, 7) >= score_of(s, 0);
  });
  const auto with_g2 = [&](double w) { return two_five_one_with(22, w); };
  const auto with_fsharp = [&](double w) { return two_five_one_with(45, w); };
  ASSERT_LE(gap(with_g2(within)), FIFTH_GAP);
  ASSERT_GT(gap(with_g2(apart)), FIFTH_GAP);
  ASSERT_LT(apart - within, 1e-9);
  ASSERT_GT(score_of(leading_scores(with_g2(apart)), 0), score_of(leading_scores(with_g2(apart)), 7));
  ASSERT_LT(g_leads - c_leads, 1e-9);
  ASSERT_LE(gap(with_fsharp(g_leads)), FIFTH_GAP);
  const auto roots = roots_of(0, kTwoFiveOne);  // D, G and C, one each
  const auto bass_c = [&](double c) {
    auto b = roots;
    b[0] = c;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<double> profile;
    std::array<double, 12> bass;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"ii7-V7-Imaj7, bass on its roots", base, roots, "C"},
      {"a hair within the gap", with_g2(within), roots, "C"},
      {"a hair farther apart than the gap", with_g2(apart), roots, "G"},
      {"the bass on C exactly as much as on G", base, bass_c(1.0), "C"},
      {"the bass on C a hair less than on G", base, bass_c(1.0 - 1e-9), "G"},
      {"the bass on C more than on G", base, bass_c(2.0), "C"},
      {"no C in the bass", base, bass_c(0.0), "G"},
      {"the leading-tone profile a hair for C", with_fsharp(c_leads), roots, "C"},
      {"the leading-tone profile a hair for G", with_fsharp(g_leads), roots, "G"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(by_score(vote(c.profile).scores)[0], 7) << c.name;
    EXPECT_EQ(key_name(vote(c.profile, std::nullopt, "edma", c.bass).key), c.key) << c.name;
  }
  // Without a bass chroma, or under a model, the best score stays.
  EXPECT_EQ(key_name(vote(base, std::nullopt, "edma", {}).key), "G");
  std::vector<double> weights(112, 0.0);
  weights[51] = 1.0;
  const nlohmann::json model = {{"major", weights}, {"minor", weights}, {"bias", {{"major", 0.0}, {"minor", -0.01}}}};
  EXPECT_EQ(vote(base, model, "edma", roots).key, best_of(score_model(base, model)));
}

TEST(ModeChoice, TheKeyAFifthUnderInMinorAndAMixolydianVamp) {
  // iiø7-V7-i in C minor: G minor first, C minor within the gap, and the thirds of C then
  // keep it minor (without the bass, G minor's thirds make it G major). I-bVII in G
  // mixolydian: C major within the gap and preferred by the leading-tone profile, but the
  // bass dwells on G and F, never on C: G stays.
  struct Case {
    const char* name;
    int tonic;
    const std::vector<SeventhChord>* loop;
    int first, under;
    const char* bare;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"iiø7-V7-i in C minor", 0, &kMinorTwoFiveOne, 19, 12, "G", "Cm"},
      {"I-bVII in G mixolydian", 7, &kMixolydian, 7, 0, "G", "G"},
  };
  for (const auto& c : cases) {
    const auto profile = chord_loop(c.tonic, *c.loop);
    const Vote bare = vote(profile);
    ASSERT_EQ(by_score(bare.scores)[0], c.first) << c.name;
    ASSERT_LE(score_of(bare.scores, c.first) - score_of(bare.scores, c.under), FIFTH_GAP) << c.name;
    ASSERT_GT(score_of(leading_scores(profile), c.under), score_of(leading_scores(profile), c.first)) << c.name;
    EXPECT_EQ(key_name(bare.key), c.bare) << c.name;
    EXPECT_EQ(key_name(vote(profile, std::nullopt, "edma", roots_of(c.tonic, *c.loop)).key), c.key) << c.name;
  }
  // iiø7-V7-i in C minor with the bass on D and G alone: the bass dwells on G minor's tonic
  // more than on C, so G minor's own reading stands, and its thirds make it G major.
  auto no_c = roots_of(0, kMinorTwoFiveOne);
  no_c[0] = 0.0;
  EXPECT_EQ(key_name(vote(chord_loop(0, kMinorTwoFiveOne), std::nullopt, "edma", no_c).key), "G");
  // iiø7-v7-i5 in F minor (its v a minor seventh chord, its i a bare fifth), moved up from C
  // as on every tonic: C minor first, F minor within the gap, and neither third of F sounds,
  // so F minor comes out only if the key a fifth under C minor is taken in C minor's mode
  // (the thirds cannot turn F major into F minor).
  const std::vector<SeventhChord> bare_fifth{{2, kHalfDim}, {7, kMin7}, {0, {0, 7}}};
  const auto in_c = chord_loop(0, bare_fifth);
  std::vector<double> f_minor(N_KEYS, 0.0);
  std::copy(in_c.begin(), in_c.end() - 5, f_minor.begin() + 5);
  const Vote f_bare = vote(f_minor);
  ASSERT_EQ(by_score(f_bare.scores)[0], 12);
  ASSERT_LE(score_of(f_bare.scores, 12) - score_of(f_bare.scores, 17), FIFTH_GAP);
  EXPECT_EQ(key_name(vote(f_minor, std::nullopt, "edma", roots_of(5, bare_fifth)).key), "Fm");
}

TEST(ModeChoice, TheKeyAFifthUnderOnEveryTonic) {
  // ii7-V7-Imaj7 and iiø7-V7-i in C and C minor moved up to every tonic, B major and B minor
  // (key indexes 11 and 23) among them, with their roots in the bass: the profile alone puts
  // the dominant first (the tilt takes the same share off every key moved alike), the rule
  // reads the tonic.
  for (int tonic = 0; tonic < 12; ++tonic) {
    for (const bool minor : {false, true}) {
      const auto& loop = minor ? kMinorTwoFiveOne : kTwoFiveOne;
      const auto in_c = chord_loop(0, loop);
      std::vector<double> profile(N_KEYS, 0.0);
      std::copy(in_c.begin(), in_c.end() - tonic, profile.begin() + tonic);
      const int key = tonic + (minor ? 12 : 0);
      const std::string name = key_name(key) + (minor ? ", iiø7-V7-i" : ", ii7-V7-Imaj7");
      EXPECT_EQ(by_score(vote(profile).scores)[0], (tonic + 7) % 12 + (minor ? 12 : 0)) << name;
      EXPECT_EQ(key_name(vote(profile, std::nullopt, "edma", roots_of(tonic, loop)).key), key_name(key)) << name;
      // Without the tonic in the bass, which then dwells on the dominant's tonic more, the
      // dominant's tonic stays.
      auto no_tonic = roots_of(tonic, loop);
      no_tonic[static_cast<std::size_t>(tonic)] = 0.0;
      EXPECT_EQ(vote(profile, std::nullopt, "edma", no_tonic).key % 12, (tonic + 7) % 12) << name << ", no tonic in the bass";
    }
  }
}

TEST(BassChroma, TakesEachRowsLowestSoundingKey) {
  PitchFrames frames = PitchFrames::Zero(5, N_KEYS);
  frames(0, 15) = 2.0;  // C2
  frames(0, 20) = 9.0;  // F2, above the lowest: not counted
  frames(1, 87) = 1.5;  // C8 alone
  frames(3, 2) = 0.5;   // B0, the lowest key that can sound
  frames(3, 30) = 4.0;
  frames(4, 24) = 3.0;  // A2
  struct Case {
    Eigen::Index first, count;
    std::array<double, 12> bass;
  };
  // Row 2 is silent and adds nothing; a range past the last row stops there.
  const std::vector<Case> cases = {
      {0, 5, chroma_of({{0, 3.5}, {11, 0.5}, {9, 3.0}})},
      {1, 2, chroma_of({{0, 1.5}})},
      {2, 1, std::array<double, 12>{}},
      {4, 3, chroma_of({{9, 3.0}})},
  };
  for (const auto& c : cases) EXPECT_EQ(bass_chroma(frames, c.first, c.count), c.bass) << c.first << "+" << c.count;
}

// Pitch frames that step through `chords` (pitch classes of each, played from C4) in a
// cycle of `cycle` rows, each chord an equal share of it.
PitchFrames stepping_frames(const std::vector<std::vector<int>>& chords, double cycle, Eigen::Index rows) {
  PitchFrames frames = PitchFrames::Zero(rows, N_KEYS);
  for (Eigen::Index r = 0; r < rows; ++r) {
    const double phase = std::fmod(static_cast<double>(r), cycle) / cycle;
    const auto& chord = chords[static_cast<std::size_t>(phase * static_cast<double>(chords.size()))];
    for (int pc : chord) frames(r, 39 + pc) = 1.0;  // key 39 is C4
  }
  return frames;
}

TEST(CycleRows, TheShortestLagThatRepeatsTheChords) {
  const std::vector<std::vector<int>> four{{0, 4, 7}, {9, 0, 4}, {5, 9, 0}, {7, 11, 2}};
  struct Case {
    const char* name;
    std::vector<std::vector<int>> chords;
    double cycle;
    Eigen::Index rows;
    double found;
  };
  const auto shortest = static_cast<Eigen::Index>(CYCLE_MIN_SECONDS * SAMPLE_RATE / HOP);
  const auto longest = static_cast<Eigen::Index>(CYCLE_MAX_SECONDS * SAMPLE_RATE / HOP);
  const std::vector<Case> cases = {
      {"four chords, 100.5 rows, 19 cycles", four, 100.5, 1900, 100.5},
      {"four chords, 195.06 rows, 4.6 cycles", four, 195.06, 900, 195.06},
      {"two cycles and ten rows", four, 195.0, 400, 195.0},
      {"heard once and again for the shortest cycle's rows", four, 195.0, 195 + shortest, 195.0},
      {"heard once and again for a row less", four, 195.0, 195 + shortest - 1, 0.0},
      {"a cycle too long", four, static_cast<double>(longest + 8), 4 * longest, 0.0},
      {"a cycle too short: its double", four, static_cast<double>(shortest - 10), 1900,
       2.0 * static_cast<double>(shortest - 10)},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(cycle_rows(stepping_frames(c.chords, c.cycle, c.rows)), c.found, 0.5) << c.name;
  // Rows that never repeat: every row a chord of its own.
  PitchFrames drift = PitchFrames::Zero(1900, N_KEYS);
  std::uint32_t seed = 12345u;
  for (Eigen::Index r = 0; r < drift.rows(); ++r) {
    for (int note = 0; note < 3; ++note) {
      seed = seed * 1664525u + 1013904223u;
      drift(r, 30 + static_cast<Eigen::Index>(seed >> 27)) = 1.0;
    }
  }
  EXPECT_EQ(cycle_rows(drift), 0.0);
  EXPECT_EQ(cycle_rows(PitchFrames::Zero(1900, N_KEYS)), 0.0) << "silence";
}

TEST(CycleChords, AMajorTriadIsADominantSeventhByItsThirdsAndItsSeventh) {
  // A cycle of two chords, 100 rows each: the triad on `root` with its thirds and minor
  // seventh at the given weights, then a minor triad a tritone away; each weight divided by
  // the tilt of its key, so that the cycle's places hold the weights themselves.
  struct Case {
    const char* name;
    int root;
    double major_third, minor_third, seventh;
    bool dominant;
  };
  // At a threshold: off it by no more than the tilt's rounding can move it, to the side
  // the threshold lets through; a hair off, to the other side.
  const double hair = 1e-6, edge = 1e-12;
  const std::vector<Case> cases = {
      {"G7", 7, 1.0, 0.0, 1.0, true},
      {"G without its seventh", 7, 1.0, 0.0, 0.0, false},
      {"the seventh at half the third", 7, 1.0, 0.0, SEVENTH_SHARE + edge, true},
      {"the seventh a hair under half", 7, 1.0, 0.0, SEVENTH_SHARE - hair, false},
      {"the major third four times the minor", 7, 1.0, 1.0 / MAJOR_THIRD_RATIO - edge, 1.0, true},
      {"the major third a hair under four times", 7, 1.0, 1.0 / MAJOR_THIRD_RATIO + hair, 1.0, false},
      {"B7, whose third and seventh lie past C", 11, 1.0, 0.0, 1.0, true},
      {"B7 with its minor third at a third of the major", 11, 1.0, 1.0 / 3.0, 1.0, false},
      {"Ab7 with its seventh a hair under half", 8, 1.0, 0.0, SEVENTH_SHARE - hair, false},
      {"E7 with its seventh at half", 4, 1.0, 0.0, SEVENTH_SHARE + edge, true},
  };
  for (const auto& c : cases) {
    PitchFrames frames = PitchFrames::Zero(1000, N_KEYS);
    const auto put = [&](Eigen::Index row, int pc, double weight) {
      const Eigen::Index key = 39 + (pc % 12 + 12) % 12;  // C4 to B4
      frames(row, key) += weight / std::exp(-REGISTER_TILT * static_cast<double>(key) / 12.0);
    };
    for (Eigen::Index r = 0; r < frames.rows(); ++r) {
      if (r % 200 < 100) {
        put(r, c.root, 1.0);
        put(r, c.root + 7, 1.0);
        put(r, c.root + 4, c.major_third);
        put(r, c.root + 3, c.minor_third);
        put(r, c.root + 10, c.seventh);
      } else {
        for (int d : {6, 9, 13}) put(r, c.root + d, 1.0);
      }
    }
    const auto chords = cycle_chords(frames, 200.0);
    ASSERT_EQ(chords.size(), 2u) << c.name;
    const auto& chord = chords[0].root == c.root ? chords[0] : chords[1];
    EXPECT_EQ(chord.root, c.root) << c.name;
    EXPECT_FALSE(chord.minor) << c.name;
    EXPECT_EQ(chord.dominant, c.dominant) << c.name;
    EXPECT_NEAR(chord.share, 0.5, 1.0 / CYCLE_PLACES) << c.name;
  }
}

TEST(CadenceKey, ADominantSeventhFallingAFifthNamesTheChordItFallsOn) {
  // Chords as (root, minor, dominant seventh, share of the cycle); keys 0 C, 9 A, 12 Cm,
  // 21 Am, 5 F.
  const CycleChord am{9, true, false, 0.25}, f{5, false, false, 0.25}, g7{7, false, true, 0.25},
      g{7, false, false, 0.25}, c{0, false, false, 0.25}, cm{0, true, false, 0.25}, e7{4, false, true, 0.25},
      c7{0, false, true, 0.25}, d7{2, false, true, 0.25};
  const auto held = [](CycleChord x, double share) {
    x.share = share;
    return x;
  };
  struct Case {
    const char* name;
    std::vector<CycleChord> chords;
    int a, b;
    int key;
  };
  const std::vector<Case> cases = {
      {"vi-IV-V7-I: C, not its relative", {am, f, g7, c}, 0, 21, 0},
      {"the same with the pair the other way round", {am, f, g7, c}, 21, 0, 0},
      {"read round: V7 last, I first", {c, am, f, g7}, 21, 0, 0},
      {"a V without its seventh names nothing", {am, f, g, c}, 0, 21, -1},
      {"V7 onto a minor chord names the minor key", {f, g7, cm, cm}, 0, 12, 12},
      {"V7 onto the major chord is not the minor key", {f, g7, c, c}, 12, 3, -1},
      {"a fifth up is no cadence", {c7, g, am, f}, 0, 7, -1},
      {"the secondary dominant's chord lasts less", {held(c, 0.375), e7, held(am, 0.125), g7}, 21, 0, 0},
      {"the secondary dominant's chord lasts longer", {held(c, 0.125), e7, held(am, 0.375), g7}, 0, 21, 21},
      {"both as long: neither", {c, e7, am, g7}, 0, 21, -1},
      {"named keys outside the pair count for nothing", {d7, g, c, c}, 0, 21, -1},
      {"one chord alone", {g7}, 0, 21, -1},
      {"no chord", {}, 0, 21, -1},
  };
  for (const auto& row : cases) EXPECT_EQ(cadence_key(row.chords, row.a, row.b), row.key) << row.name;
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
  // A minor loop whose tonic chord is held longest over its relative major's chords, read
  // as that major by the untilted profile; and a major I-vi-IV-V, which must stay major.
  const std::vector<RenderedCase> cases = {
      {"C minor, tonic held, drums", 12, 4, "pince", 129.0, 40.0, 437.0, true, false},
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
    // As the scans read a file: the key excerpt, then the model file's model (none here).
    const KeyResult r = detect(decode(file, MAX_SECONDS), load_model());
    EXPECT_EQ(r.name, key_name(c.key)) << c.name;
  }
}

// A chord cycle of synthesised audio cut at each of the lengths, each cut as the scans decode
// it: chords as (root above the tonic, intervals, beats), with a kick on every beat.
std::vector<PitchFrames> cycle_cuts(int key, const std::vector<keytempo_synth::Chord>& chords, double bpm,
                                    const std::vector<double>& seconds, TempDir& dir) {
  keytempo_synth::Track t;
  t.key = key;
  t.chords = chords;
  t.bpm = bpm;
  t.kick = true;
  t.a4 = 441.0;
  std::vector<PitchFrames> cuts;
  for (const auto& samples : keytempo_synth::render_cuts(t, seconds)) {
    const auto file = keytempo_synth::write_wav(dir / "cycle.wav", samples, t.rate);
    cuts.push_back(pitch_frames(decode(file, MAX_SECONDS)));
  }
  return cuts;
}

const std::vector<int> kMajor{0, 4, 7}, kMinor{0, 3, 7}, kDominant{0, 4, 7, 10}, kMinorSeventh{0, 3, 7, 10};

TEST(ModeChoice, AVSevenICycleStartedOnItsRelativesChordKeepsItsKeyWhereverItIsCut) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  // Cycles that open on the relative's chord or on chords of the key a fifth away, cut at
  // whole cycles and part-way through one: the whole vote leans to the chords that a cut
  // repeats once more and reads the relative, or the key a fifth away, at some cuts; the
  // dominant seventh falling onto the tonic chord names the key at every cut.
  struct Case {
    const char* name;
    int key;
    std::vector<keytempo_synth::Chord> chords;
    double bpm;
  };
  const std::vector<Case> cases = {
      {"E major, vi held two bars, IV-V7-I", 4, {{9, kMinor, 8}, {5, kMajor, 4}, {7, kDominant, 4}, {0, kMajor, 4}},
       106.0},
      {"C minor, III held two bars, iv-V7-i", 12,
       {{3, kMajor, 8}, {5, kMinor, 4}, {7, kDominant, 4}, {0, kMinor, 4}}, 120.0},
      {"C minor, III-VII-V7-i", 12, {{3, kMajor, 4}, {10, kMajor, 4}, {7, kDominant, 4}, {0, kMinor, 4}}, 120.0},
      {"C major, ii7-V7-Imaj7", 0, {{2, kMinorSeventh, 4}, {7, kDominant, 4}, {0, {0, 4, 7, 11}, 4}}, 120.0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    int beats = 0;
    for (const auto& chord : c.chords) beats += chord.beats;
    const double cycle = beats * 60.0 / c.bpm;
    int whole_wrong = 0;
    const std::vector<double> cuts{3.0, 3.3, 3.6, 4.25, 4.75, 6.62};
    std::vector<double> seconds;
    for (const double cycles : cuts) seconds.push_back(cycles * cycle);
    const auto cut_frames = cycle_cuts(c.key, c.chords, c.bpm, seconds, dir);
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      const std::string name = std::string(c.name) + ", " + std::to_string(cuts[i]) + " cycles";
      const auto& frames = cut_frames[i];
      EXPECT_NEAR(cycle_rows(frames) * HOP / SAMPLE_RATE, cycle, 0.05) << name;
      EXPECT_EQ(analyse_profile(frames).name, key_name(c.key)) << name;
      whole_wrong += whole_vote(frames) != c.key;
    }
    EXPECT_GE(whole_wrong, 1) << c.name << ": the whole vote alone reads it right at every cut";
  }
}

TEST(ModeChoice, AModalVampWithoutACadenceKeepsTheWholeVote) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  // Mixolydian I7-v7 (its I7 rises a fifth to v7) and dorian i7-IV7 (its IV7 falls a fifth
  // onto the seventh degree, not the tonic): no dominant seventh falls a fifth onto the
  // tonic chord of a key, so the whole vote's key stands at every cut.
  struct Case {
    const char* name;
    int key;
    std::vector<keytempo_synth::Chord> chords;
  };
  const std::vector<Case> cases = {
      {"A mixolydian, I7-v7", 9, {{0, kDominant, 4}, {7, kMinorSeventh, 4}}},
      {"B dorian, i7-IV7", 23, {{0, kMinorSeventh, 4}, {5, kDominant, 4}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::vector<double> seconds{25.0, 29.0, 41.0};
    const auto cut_frames = cycle_cuts(c.key, c.chords, 112.0, seconds, dir);
    for (std::size_t i = 0; i < seconds.size(); ++i) {
      const std::string name = std::string(c.name) + ", " + std::to_string(seconds[i]) + " s";
      const auto& frames = cut_frames[i];
      EXPECT_EQ(analyse_profile(frames).name, key_name(whole_vote(frames))) << name;
    }
  }
}

TEST(ModeChoice, ASecondaryDominantNamesItsChordOnlyWhereItLandsLongest) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  // I-V7/vi-vi-V7 in C: E7 falls onto Am, the relative's tonic chord for a moment, G7 onto
  // C; C holds two bars and Am one, so C is named. The cycle's chords are found in order.
  TempDir dir;
  const std::vector<keytempo_synth::Chord> chords{{0, kMajor, 8}, {4, kDominant, 4}, {9, kMinor, 4}, {7, kDominant, 4}};
  const std::vector<double> lengths{30.0, 37.0};
  const auto cut_frames = cycle_cuts(0, chords, 120.0, lengths, dir);
  for (std::size_t cut = 0; cut < lengths.size(); ++cut) {
    const double seconds = lengths[cut];
    const auto& frames = cut_frames[cut];
    EXPECT_EQ(analyse_profile(frames).name, "C") << seconds;
    const auto found = cycle_chords(frames, cycle_rows(frames));
    ASSERT_EQ(found.size(), 4u) << seconds;
    std::size_t g = 0;
    while (g < found.size() && found[g].root != 0) ++g;
    ASSERT_LT(g, found.size()) << seconds;
    const std::vector<std::pair<int, bool>> order{{0, false}, {4, false}, {9, true}, {7, false}};
    for (std::size_t i = 0; i < order.size(); ++i) {
      const auto& x = found[(g + i) % found.size()];
      EXPECT_EQ(x.root, order[i].first) << seconds << " #" << i;
      EXPECT_EQ(x.minor, order[i].second) << seconds << " #" << i;
      EXPECT_EQ(x.dominant, i % 2 == 1) << seconds << " #" << i;
      EXPECT_NEAR(x.share, i == 0 ? 0.4 : 0.2, 0.05) << seconds << " #" << i;
    }
  }
}

}  // namespace
}  // namespace tessera::keydetect
