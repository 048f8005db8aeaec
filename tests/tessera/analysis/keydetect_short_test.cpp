// Chord cycles too long for a short cut: a progression heard once and then again for a while
// is a cycle the cadence rules read, through the key estimate on synthesised audio and at the
// lags the search allows; the places of a seventh chord that flicker between its two triads
// read as one chord on its root; and a plain dominant's home held less than it, all its times
// together, is no home.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/audio.hpp"
#include "tessera/analysis/keydetect.hpp"
#include "keydetect_test_rows.hpp"
#include "keytempo_synth.hpp"

namespace tessera::keydetect::short_rows {
namespace {

using test_rows::built_cycle;
using test_rows::Held;
using test_rows::read_as;
using test_rows::whole_vote;

const std::vector<int> kMajor{0, 4, 7}, kMinor{0, 3, 7}, kDominant{0, 4, 7, 10}, kAugmented{0, 4, 8};
const auto kShortest = static_cast<Eigen::Index>(CYCLE_MIN_SECONDS * SAMPLE_RATE / HOP);
const auto kLongest = static_cast<Eigen::Index>(CYCLE_MAX_SECONDS * SAMPLE_RATE / HOP);

TEST(ShortCut, ATwoFiveOneCycleHeardUnderTwiceKeepsItsKeyWhereverItIsCut) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  // ii-V-I-vi, two bars a chord at 99 BPM: a cycle of 19.39 s, which a 25 s cut holds 1.29
  // times. The whole vote reads the ii's key where the cut ends inside its second hearing;
  // the cycle found past half the rows lets the plain V confirmed by its ii name the home.
  const std::vector<keytempo_synth::Chord> chords{{2, kMinor, 8}, {7, kMajor, 8}, {0, kMajor, 8}, {9, kMinor, 8}};
  const auto timbres = keytempo_synth::timbres();
  for (const int key : {1, 4, 9}) {
    for (const char* timbre : {"orgue", "pince"}) {
      const std::string name = key_name(key) + ", " + timbre;
      keytempo_synth::Track t;
      t.key = key;
      t.chords = chords;
      t.bpm = 99.0;
      t.drums = true;
      t.a4 = 443.0;
      t.timbre = *std::find_if(timbres.begin(), timbres.end(), [&](const auto& x) { return x.name == timbre; });
      const auto cuts = keytempo_synth::render_cuts(t, {25.0, 40.0});
      const auto short_frames = pitch_frames(cuts[0]);
      const double cycle = cycle_rows(short_frames);
      EXPECT_NEAR(cycle * HOP / SAMPLE_RATE, 8 * 4 * 60.0 / 99.0, 0.05) << name;
      EXPECT_GT(cycle, static_cast<double>(short_frames.rows() / 2)) << name;
      EXPECT_NE(whole_vote(short_frames), key) << name << ": the whole vote alone reads it right";
      for (std::size_t c = 0; c < cuts.size(); ++c)
        EXPECT_EQ(detect(cuts[c], std::nullopt).name, key_name(key)) << name << ", cut " << c;
    }
  }
}

// Four chords of no shared note (augmented triads on C, C#, D and D#, each over its root),
// `rows` rows each but the last, which has `last`: rows a lag apart match only a cycle apart.
std::vector<Held> apart(Eigen::Index rows, Eigen::Index last) {
  return {{0, kAugmented, rows}, {1, kAugmented, rows}, {2, kAugmented, rows}, {3, kAugmented, last}};
}

TEST(CycleRows, ACycleHeardOnceIsFoundWhereItsRepeatLastsTheShortestCycle) {
  struct Case {
    const char* name;
    std::vector<Held> chords;
    Eigen::Index rows;
    double found;
  };
  const std::vector<Case> cases = {
      {"300 rows heard again for the shortest cycle", apart(75, 75), 300 + kShortest, 300.0},
      {"300 rows heard again a row less", apart(75, 75), 300 + kShortest - 1, 0.0},
      {"300 rows heard 1.9 times", apart(75, 75), 570, 300.0},
      {"the longest cycle heard again for the shortest", apart(242, kLongest - 3 * 242), kLongest + kShortest,
       static_cast<double>(kLongest)},
      {"a row over the longest cycle", apart(242, kLongest + 1 - 3 * 242), kLongest + 1 + 2 * kShortest, 0.0},
      {"300 rows heard 2.5 times", apart(75, 75), 750, 300.0},
      // Just past half the rows: the lags the second search adds, and their neighbours.
      {"300 rows, a row past half", apart(75, 75), 598, 300.0},
      {"300 rows, two rows past half", apart(75, 75), 596, 300.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(cycle_rows(built_cycle(0, c.chords, c.rows)), c.found, 0.5) << c.name;
  // A cycle heard twice is the cycle, though a longer one heard once repeats better: A B then
  // A B' C, whose halves match on 260 rows of 300 (their best lag a row or two short of 300),
  // and the whole 600 rows, heard again for 100.
  const std::vector<Held> halves{
      {0, kAugmented, 150}, {1, kAugmented, 150}, {0, kAugmented, 150}, {1, kAugmented, 110}, {2, kAugmented, 40}};
  EXPECT_NEAR(cycle_rows(built_cycle(0, halves, 700)), 300.0, 2.0);
}

// A cycle of 192 rows (four a place), heard twice: ii, V7, then a stretch where I is played
// as `stretch` gives it, then IV.
PitchFrames with_stretch(const std::vector<Held>& stretch) {
  std::vector<Held> chords{{2, kMinor, 48}, {7, kDominant, 48}};
  chords.insert(chords.end(), stretch.begin(), stretch.end());
  chords.push_back({5, kMajor, 48});
  return built_cycle(0, chords, 384);
}

struct Read {
  int root;
  bool minor;
  double share;
};

TEST(SeventhChords, PlacesThatFlickerBetweenASeventhsTwoTriadsAreOneChordOnItsRoot) {
  struct Case {
    const char* name;
    std::vector<Held> stretch;
    std::vector<Read> chords;  // after ii and V7, before IV
  };
  const std::vector<Case> cases = {
      {"Cmaj7 as C and Em by turns",
       {{0, kMajor, 8}, {4, kMinor, 8}, {0, kMajor, 8}, {4, kMinor, 4}, {0, kMajor, 8}, {4, kMinor, 8}, {0, kMajor, 4}},
       {{0, false, 0.25}}},
      {"Em under CHORD_MIN_PLACES before C", {{4, kMinor, 8}, {0, kMajor, 40}}, {{0, false, 0.25}}},
      {"Em held CHORD_MIN_PLACES before C", {{4, kMinor, 12}, {0, kMajor, 36}}, {{4, true, 0.0625}, {0, false, 0.1875}}},
      {"Am7 as C and Am", {{0, kMajor, 8}, {9, kMinor, 40}}, {{9, true, 0.25}}},
      {"Cm7 as Eb and Cm", {{3, kMajor, 8}, {0, kMinor, 40}}, {{0, true, 0.25}}},
      {"Em under CHORD_MIN_PLACES after C", {{0, kMajor, 40}, {4, kMinor, 8}}, {{0, false, 0.25}}},
      // Each half under CHORD_MIN_PLACES, together a chord: Em read as the C before it.
      {"Cmaj7 as C then Em, each under CHORD_MIN_PLACES, before Bb",
       {{0, kMajor, 8}, {4, kMinor, 8}, {10, kMajor, 32}},
       {{0, false, 4.0 / 48.0}, {10, false, 8.0 / 48.0}}},
  };
  for (const auto& c : cases) {
    const auto chords = cycle_chords(with_stretch(c.stretch), 192.0);
    ASSERT_EQ(chords.size(), c.chords.size() + 3) << c.name;
    EXPECT_EQ(chords[0].root, 2) << c.name;
    EXPECT_TRUE(chords[1].dominant && chords[1].root == 7) << c.name;
    EXPECT_DOUBLE_EQ(chords[1].share, 0.25) << c.name;
    for (std::size_t i = 0; i < c.chords.size(); ++i) {
      EXPECT_EQ(chords[i + 2].root, c.chords[i].root) << c.name << " " << i;
      EXPECT_EQ(chords[i + 2].minor, c.chords[i].minor) << c.name << " " << i;
      EXPECT_DOUBLE_EQ(chords[i + 2].share, c.chords[i].share) << c.name << " " << i;
    }
    EXPECT_EQ(chords.back().root, 5) << c.name;
  }
}

TEST(SeventhChords, ATriadOnTheRootsThirdInTheOtherModeOnlyIsItsUpperHalf) {
  // A short run before C that is no upper half of it is blur that joins the chord before
  // it, V7: E major (the third's triad in C's own mode), E flat major (C minor's upper half)
  // and A minor (the lower half of A minor's seventh, whose upper half C is).
  for (const auto& flicker : std::vector<Held>{{4, kMajor, 8}, {3, kMajor, 8}, {9, kMinor, 8}}) {
    const auto chords = cycle_chords(with_stretch({flicker, {0, kMajor, 40}}), 192.0);
    ASSERT_EQ(chords.size(), 4u) << flicker.root;
    EXPECT_EQ(chords[1].root, 7) << flicker.root;
    EXPECT_DOUBLE_EQ(chords[1].share, 14.0 / 48.0) << flicker.root;
    EXPECT_DOUBLE_EQ(chords[2].share, 10.0 / 48.0) << flicker.root;
  }
}

CycleChord major(int root, double share) { return CycleChord{root, false, false, share}; }

TEST(ConfirmedCadence, AHomeHeldLessThanItsDominantAllItsTimesTogetherIsNone) {
  constexpr int kC = 0, kE = 4;
  const double blur = static_cast<double>(CHORD_MIN_PLACES) / static_cast<double>(CYCLE_PLACES);
  // F-G-C-G: G heard three eighths in all, so C must last three eighths less the blur.
  const auto twice = [](double c) {
    return std::vector<CycleChord>{major(5, 0.25), major(7, 0.25), major(0, c), major(7, 0.125)};
  };
  EXPECT_EQ(confirmed_cadence_key(twice(0.375 - blur), kC, kC), kC) << "at the blur exactly";
  EXPECT_EQ(confirmed_cadence_key(twice(0.375 - blur - 1e-9), kC, kC), -1) << "just under";
  // I-IV-I-V: E falls onto A after B, A's own II, but E is heard twice as long as A.
  const std::vector<CycleChord> one_four{major(4, 0.25), major(9, 0.25), major(4, 0.25), major(11, 0.25)};
  EXPECT_EQ(confirmed_cadence_key(one_four, kE, kE), -1);
  EXPECT_EQ(cadence_settled(built_cycle(4, {{0, kMajor, 60}, {5, kMajor, 60}, {0, kMajor, 60}, {7, kMajor, 60}}, 600),
                            read_as(kE), std::nullopt, "edma"),
            kE);
}

}  // namespace
}  // namespace tessera::keydetect::short_rows
