// A piece opened by drums alone: the kit leaves only weak traces in the pitch frames, yet
// counted with the chords they would break the cycle's repeats and speak in the bass, so the
// key is read from the rows where something pitched sounds; and where no cadence names one
// of two relative keys, the cycle's chords say which tonic the harmony dwells on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/analysis/keydetect.hpp"
#include "keydetect_test_rows.hpp"
#include "keytempo_synth.hpp"

namespace tessera::keydetect::intro_rows {
namespace {

using test_rows::whole_vote;
using testing_support::TempDir;

const std::vector<int> kMajorTriad{0, 4, 7}, kMinorTriad{0, 3, 7};

// A chord cycle of synthesised audio with drums, opened by `intro` seconds of the drums alone,
// cut at each of `seconds` (from the file's start) and read as the scans read a file.
using test_rows::Cut;
std::vector<Cut> intro_cuts(int key, const std::vector<keytempo_synth::Chord>& chords, double bpm, double intro,
                            const std::vector<double>& seconds, TempDir& dir) {
  keytempo_synth::Track t;
  t.key = key;
  t.chords = chords;
  t.bpm = bpm;
  t.drums = true;
  t.a4 = 443.0;
  keytempo_synth::Beat b = keytempo_synth::slow_beat(bpm, 2);
  b.seconds = intro;
  b.rate = t.rate;
  b.snares = {1, 3};
  const auto drums = keytempo_synth::render(b);
  std::vector<double> music;
  for (double s : seconds) music.push_back(s - intro);
  const auto rendered = keytempo_synth::render_cuts(t, music);
  std::vector<Cut> cuts;
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    std::vector<float> samples;
    for (float x : drums) samples.push_back(0.5F * x);
    samples.insert(samples.end(), rendered[i].begin(), rendered[i].end());
    cuts.push_back(test_rows::read_cut(keytempo_synth::write_wav(dir / "cut.wav", samples, t.rate), seconds[i]));
  }
  return cuts;
}

TEST(DrumIntro, AChordCycleOpenedByDrumsAloneIsReadFromWhereItsChordsSound) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  // Eight bars of drums, then plain triads whose whole vote reads the relative or a key a
  // fifth away at some cuts, so that the cycle's cadence must decide. Counted with the chords,
  // the drum rows, a bar apart, pair with chord rows at the cycle's lag and hide the cycle.
  struct Case {
    const char* name;
    int key;
    std::vector<keytempo_synth::Chord> chords;
    double bpm;
  };
  const std::vector<Case> cases = {
      {"C minor, III-VI-V-i", 12,
       {{3, kMajorTriad, 4}, {8, kMajorTriad, 4}, {7, kMajorTriad, 4}, {0, kMinorTriad, 4}}, 112.0},
      {"E major, vi held two bars, IV-V-I", 4,
       {{9, kMinorTriad, 8}, {5, kMajorTriad, 4}, {7, kMajorTriad, 4}, {0, kMajorTriad, 4}}, 106.0},
  };
  TempDir dir;
  int hidden_and_wrong = 0;
  for (const auto& c : cases) {
    int beats = 0;
    for (const auto& chord : c.chords) beats += chord.beats;
    const double cycle = beats * 60.0 / c.bpm, intro = 8 * 240.0 / c.bpm;
    std::vector<double> seconds;
    for (const double cycles : {2.3, 2.6, 3.3, 4.3}) seconds.push_back(intro + cycles * cycle);
    int whole_wrong = 0;
    for (const auto& cut : intro_cuts(c.key, c.chords, c.bpm, intro, seconds, dir)) {
      const std::string name = std::string(c.name) + ", " + std::to_string(cut.seconds) + " s";
      const auto [first, count] = pitched_rows(cut.frames);
      const double from = static_cast<double>(first) * HOP / SAMPLE_RATE;
      EXPECT_GE(from, intro - 1.0) << name;
      EXPECT_LE(from, intro) << name;
      EXPECT_EQ(first + count, cut.frames.rows()) << name;
      const PitchFrames heard = cut.frames.middleRows(first, count);
      EXPECT_NEAR(cycle_rows(heard) * HOP / SAMPLE_RATE, cycle, 0.05) << name;
      EXPECT_EQ(cut.result.name, key_name(c.key)) << name;
      whole_wrong += whole_vote(heard) != c.key;
      hidden_and_wrong += cycle_rows(cut.frames) == 0.0 && whole_vote(cut.frames) != c.key;
    }
    EXPECT_GE(whole_wrong, 1) << c.name << ": the whole vote alone reads it right at every cut";
  }
  // Read over every row, some cut finds no cycle and its whole vote is wrong.
  EXPECT_GE(hidden_and_wrong, 1);
}

// ---- The rows that sound pitched content ----------------------------------------------------

// `rows` rows, each lighting C4 with the energy of its stretch: `energy[i]` from row
// `starts[i]` on.
PitchFrames stretches(Eigen::Index rows, const std::vector<Eigen::Index>& starts, const std::vector<double>& energy) {
  PitchFrames frames = PitchFrames::Zero(rows, N_KEYS);
  for (Eigen::Index r = 0; r < rows; ++r) {
    double e = 0.0;
    for (std::size_t i = 0; i < starts.size(); ++i)
      if (r >= starts[i]) e = energy[i];
    frames(r, 39) = e;
  }
  return frames;
}

TEST(PitchedRows, AStretchCountsFromWhereItsWindowReachesPitchedShareOfTheLoudest) {
  ASSERT_EQ(PITCHED_ROWS, 21);
  ASSERT_EQ(PITCHED_SHARE, 0.25);
  const double under = std::nextafter(PITCHED_SHARE, 0.0);
  struct Case {
    const char* name;
    PitchFrames frames;
    Eigen::Index first, count;
  };
  const std::vector<Case> cases = {
      // A quiet opening at exactly the share of the loud rows counts from the first row.
      {"an opening at the share", stretches(300, {0, 100}, {PITCHED_SHARE, 1.0}), 0, 300},
      // Just under it, the first window that holds one loud row reaches the share: row 90,
      // ten rows before the loud ones.
      {"an opening just under the share", stretches(300, {0, 100}, {under, 1.0}), 90, 210},
      // Over silence, 6 of the window's 21 loud rows reach 5.25 of 21; 5 do not.
      {"a silent opening", stretches(300, {0, 100}, {0.0, 1.0}), 95, 205},
      // The same at the end: the last window that holds 6 loud rows is row 204.
      {"a silent ending", stretches(300, {0, 200}, {1.0, 0.0}), 0, 205},
      {"an ending just under the share", stretches(300, {0, 200}, {1.0, under}), 0, 210},
      // A gap inside counts, as it may be part of every cycle.
      {"a silent gap inside", stretches(300, {0, 100, 200}, {1.0, 0.0, 1.0}), 0, 300},
      {"a single loud row", stretches(300, {0, 150, 151}, {0.0, 1.0, 0.0}), 140, 21},
      {"all silent", stretches(300, {0}, {0.0}), 0, 300},
      {"no row", PitchFrames::Zero(0, N_KEYS), 0, 0},
  };
  for (const auto& c : cases) {
    const auto [first, count] = pitched_rows(c.frames);
    EXPECT_EQ(first, c.first) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
  }
}

TEST(PitchedRows, TheKeyIsReadFromThemAlone) {
  // A long weak stretch of E-flat major rows, then A minor rows at five times its weight: read
  // over every row, the E-flat rows outweigh the A minor ones; under the share, they are left
  // out.
  // Each row of either key sums to 1 at full weight: from row 591 on, the window's mean,
  // (n + 0.2 (21 - n)) / 21 with n A minor rows, reaches a quarter (n = 2).
  PitchFrames frames(700, N_KEYS);
  auto eb = test_rows::key_row(3, "edma", 1.0), am = test_rows::key_row(21, "edma", 1.0);
  const auto unit = [](std::vector<double>& row) {
    double sum = 0.0;
    for (double v : row) sum += v;
    for (double& v : row) v /= sum;
  };
  unit(eb);
  unit(am);
  for (Eigen::Index r = 0; r < 700; ++r)
    for (Eigen::Index k = 0; k < N_KEYS; ++k)
      frames(r, k) = r < 600 ? 0.2 * eb[static_cast<std::size_t>(k)] : am[static_cast<std::size_t>(k)];
  ASSERT_NE(whole_vote(frames), 21);
  EXPECT_EQ(analyse_profile(frames).name, "Am");
  EXPECT_EQ(pitched_rows(frames).first, 591);
}

// ---- Relative keys by the tonic the cycle dwells on ---------------------------------------

CycleChord major(int root, double share) { return CycleChord{root, false, false, share}; }
CycleChord minor(int root, double share) { return CycleChord{root, true, false, share}; }

TEST(DweltKey, TheTonicChordHeldLongerByMoreThanTheBlur) {
  // The blur lends up to CHORD_MIN_PLACES of CYCLE_PLACES places: 0.0625, exact in binary as
  // every share below.
  ASSERT_EQ(static_cast<double>(CHORD_MIN_PLACES) / static_cast<double>(CYCLE_PLACES), 0.0625);
  constexpr int kC = 0, kAm = 21;
  struct Case {
    const char* name;
    std::vector<CycleChord> chords;
    int key;
  };
  const std::vector<Case> cases = {
      {"I held twice as long as vi", {major(0, 0.4), major(7, 0.2), minor(9, 0.2), major(5, 0.2)}, kC},
      {"vi held twice as long as I", {minor(9, 0.4), major(5, 0.2), major(0, 0.2), major(7, 0.2)}, kAm},
      {"longer by the blur exactly", {major(0, 0.3125), minor(9, 0.25), major(5, 0.4375)}, -1},
      {"longer by more than the blur", {major(0, 0.328125), minor(9, 0.25), major(5, 0.421875)}, kC},
      {"vi longer by the blur exactly", {major(0, 0.25), minor(9, 0.3125), major(5, 0.4375)}, -1},
      {"vi longer by more", {major(0, 0.25), minor(9, 0.328125), major(5, 0.421875)}, kAm},
      {"alike", {major(0, 0.25), major(7, 0.25), minor(9, 0.25), major(5, 0.25)}, -1},
      {"the tonic chord in two places adds up", {major(0, 0.25), minor(9, 0.375), major(0, 0.25), major(5, 0.125)},
       kC},
      {"a major chord on A is no A minor", {major(9, 0.5), major(0, 0.25), major(5, 0.25)}, kC},
      {"a minor chord on C is no C major", {minor(0, 0.5), minor(9, 0.25), major(5, 0.25)}, kAm},
      {"neither tonic chord", {major(5, 0.5), major(7, 0.5)}, -1},
      {"one chord held throughout", {major(0, 1.0)}, -1},
      {"two chords", {major(0, 0.75), major(7, 0.25)}, kC},
      {"no chord", {}, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dwelt_key(c.chords, kC, kAm), c.key) << c.name;
    EXPECT_EQ(dwelt_key(c.chords, kAm, kC), c.key) << c.name << ", the keys the other way";
  }
  // Every tonic: vi held twice as long as I names the minor key; I held so, the major.
  for (int tonic = 0; tonic < 12; ++tonic) {
    const int relative = (tonic + 9) % 12 + 12;
    const std::vector<CycleChord> on_vi{minor((tonic + 9) % 12, 0.5), major((tonic + 5) % 12, 0.25), major(tonic, 0.25)};
    const std::vector<CycleChord> on_i{major(tonic, 0.5), major((tonic + 5) % 12, 0.25), minor((tonic + 9) % 12, 0.25)};
    EXPECT_EQ(dwelt_key(on_vi, tonic, relative), relative) << key_name(tonic);
    EXPECT_EQ(dwelt_key(on_i, relative, tonic), tonic) << key_name(tonic);
  }
}

// The two best keys of the whole cycles of `frames`, as the cadence rules read them.
std::pair<int, int> cycles_best_two(const PitchFrames& frames) {
  const double cycle = cycle_rows(frames);
  const auto whole = static_cast<Eigen::Index>(std::floor(static_cast<double>(frames.rows()) / cycle) * cycle);
  std::vector<double> sums(N_KEYS, 0.0);
  for (Eigen::Index k = 0; k < N_KEYS; ++k) sums[static_cast<std::size_t>(k)] = frames.col(k).head(whole).sum();
  return best_two(vote(sums).scores);
}

TEST(CadenceSettled, WithoutACadenceTheCycleSaysWhichOfTwoRelativeKeysItDwellsOn) {
  using test_rows::Held;
  using test_rows::built_cycle;
  using test_rows::read_as;
  const std::vector<int> major_triad{0, 4, 7}, minor_triad{0, 3, 7};
  // I-V-vi-IV with vi held twice as long, and with every chord alike: no chord falls a fifth
  // onto the next, no cadence names a key.
  const std::vector<Held> on_vi{{0, major_triad, 40}, {7, major_triad, 40}, {9, minor_triad, 80}, {5, major_triad, 40}};
  const std::vector<Held> alike{{0, major_triad, 40}, {7, major_triad, 40}, {9, minor_triad, 40}, {5, major_triad, 40}};
  int dwelt = 0, even = 0;
  for (int tonic = 0; tonic < 12; ++tonic) {
    const int relative = (tonic + 9) % 12 + 12;
    const auto frames = built_cycle(tonic, on_vi, 900);
    const auto [first, second] = cycles_best_two(frames);
    if (relative_pair(first, second)) {
      ++dwelt;
      // Whichever of the two the whole vote read, the key is the one held longer.
      EXPECT_EQ(cadence_settled(frames, read_as(tonic), std::nullopt, "edma"), relative) << key_name(tonic);
      EXPECT_EQ(cadence_settled(frames, read_as(relative), std::nullopt, "edma"), relative) << key_name(tonic);
      // A whole vote that read neither keeps its key.
      const int fifth = (tonic + 7) % 12;
      EXPECT_EQ(cadence_settled(frames, read_as(fifth), std::nullopt, "edma"), fifth) << key_name(tonic);
    }
    const auto plain = built_cycle(tonic, alike, 900);
    const auto [one, other] = cycles_best_two(plain);
    if (relative_pair(one, other)) {
      ++even;
      // Chords held alike leave the whole vote its reading, either of the two.
      EXPECT_EQ(cadence_settled(plain, read_as(one), std::nullopt, "edma"), one) << key_name(tonic);
      EXPECT_EQ(cadence_settled(plain, read_as(other), std::nullopt, "edma"), other) << key_name(tonic);
    }
  }
  EXPECT_GE(dwelt, 5);
  EXPECT_GE(even, 2);
}

TEST(CadenceSettled, AMajorTonicHeldLongerThanItsRelativeIsTheKeyOnEveryTonic) {
  using test_rows::Held;
  using test_rows::built_cycle;
  using test_rows::read_as;
  const std::vector<int> major_triad{0, 4, 7}, minor_triad{0, 3, 7};
  // I held twice as long, then iii-vi-ii: chords falling fifths, none of them a dominant.
  // C major, key 0, must be a key like any other.
  const std::vector<Held> on_i{{0, major_triad, 80}, {4, minor_triad, 40}, {9, minor_triad, 40}, {2, minor_triad, 40}};
  int dwelt = 0;
  for (int tonic = 0; tonic < 12; ++tonic) {
    const int relative = (tonic + 9) % 12 + 12;
    const auto frames = built_cycle(tonic, on_i, 900);
    const auto [first, second] = cycles_best_two(frames);
    if (tonic == 0) {
      ASSERT_TRUE(relative_pair(first, second)) << key_name(first) << " " << key_name(second);
    }
    if (!relative_pair(first, second)) continue;
    ++dwelt;
    EXPECT_EQ(cadence_settled(frames, read_as(relative), std::nullopt, "edma"), tonic) << key_name(tonic);
    EXPECT_EQ(cadence_settled(frames, read_as(tonic), std::nullopt, "edma"), tonic) << key_name(tonic);
  }
  EXPECT_GE(dwelt, 5);
}

}  // namespace
}  // namespace tessera::keydetect::intro_rows
