// The confirmed cadence of a repeated chord cycle: a plain major chord falling a fifth names
// the chord it falls on as home only where the chord before it prepares it and the home lasts
// as long as it, so that a piece started away from its tonic keeps its key wherever it is cut
// while an I-IV vamp, whose I falls a fifth onto its IV as well, keeps its reading.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/analysis/keydetect.hpp"
#include "keydetect_test_rows.hpp"
#include "keytempo_synth.hpp"

namespace tessera::keydetect::away_rows {
namespace {

using test_rows::Held;
using test_rows::built_cycle;
using test_rows::whole_vote;

using testing_support::TempDir;

// Keys by index: 0-11 the major keys on C to B, 12-23 the minor keys.
constexpr int kC = 0, kD = 2, kEb = 3, kF = 5, kG = 7, kA = 9, kCm = 12, kDm = 14, kAm = 21;

CycleChord major(int root, double share = 0.25) { return CycleChord{root, false, false, share}; }
CycleChord minor(int root, double share = 0.25) { return CycleChord{root, true, false, share}; }

TEST(ConfirmedCadence, APlainDominantNamesItsHomeWhereTheChordBeforeItPreparesIt) {
  struct Case {
    const char* name;
    std::vector<CycleChord> chords;
    int key;
  };
  // Read with C as the best key and as the key kept, but for the minor homes (C minor).
  const std::vector<Case> cases = {
      {"vi-IV-V-I: IV prepares", {minor(9), major(5), major(7), major(0)}, kC},
      {"vi-ii-V-I: ii prepares", {minor(9), minor(2), major(7), major(0)}, kC},
      {"iii-II-V-I: the dominant's own dominant prepares", {minor(4), major(2), major(7), major(0)}, kC},
      {"vi-iv-V-I: the minor subdominant prepares", {minor(9), minor(5), major(7), major(0)}, kC},
      {"vi-iii-V-I: iii does not prepare", {minor(9), minor(4), major(7), major(0)}, -1},
      {"I-vi-V-I: vi does not prepare", {major(0), minor(9), major(7), major(0)}, -1},
      {"ii-VI-V-I: a major sixth prepares no major home", {minor(2), major(8), major(7), major(0)}, -1},
      {"ii-bVII-V-I: bVII does not prepare", {minor(2), major(10), major(7), major(0)}, -1},
      {"I-IV-v-I: a minor chord is no dominant", {major(0), major(5), minor(7), major(0)}, -1},
      {"ii-I-V: I rises a fifth", {minor(2), major(0), major(7)}, -1},
      {"read round: V last, I first", {major(0), minor(9), major(5), major(7)}, kC},
      {"read round: the chord before V last", {major(7), major(0), minor(9), major(5)}, kC},
      {"three chords: ii-V-I", {minor(2), major(7), major(0)}, kC},
      {"two chords: V-I, where the chord before V is I", {major(7), major(0)}, -1},
      {"one chord", {major(0)}, -1},
      {"no chord", {}, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(confirmed_cadence_key(c.chords, kC, kC), c.key) << c.name;

  const std::vector<Case> minor_homes = {
      {"III-iv-V-i", {major(3), minor(5), major(7), minor(0)}, kCm},
      {"III-VI-V-i: the major sixth prepares a minor home", {major(3), major(8), major(7), minor(0)}, kCm},
      {"III-vi-V-i: a minor sixth does not", {major(3), minor(8), major(7), minor(0)}, -1},
      {"III-IV-V-i: the major subdominant prepares", {major(3), major(5), major(7), minor(0)}, kCm},
      {"III-ii-V-i", {major(3), minor(2), major(7), minor(0)}, kCm},
      {"III-VII-v-i: v is no dominant", {major(3), major(10), minor(7), minor(0)}, -1},
  };
  for (const auto& c : minor_homes) EXPECT_EQ(confirmed_cadence_key(c.chords, kCm, kCm), c.key) << c.name;
}

TEST(ConfirmedCadence, TheHomeLastsAtLeastAsLongAsItsDominantGiveOrTakeTheBlur) {
  // The blur where two chords meet lends a chord up to CHORD_MIN_PLACES places: 3 of 48, a
  // sixteenth of the cycle, exact in binary as every share below.
  const double blur = static_cast<double>(CHORD_MIN_PLACES) / static_cast<double>(CYCLE_PLACES);
  ASSERT_EQ(blur, 0.0625);
  struct Case {
    const char* name;
    double dominant, home;
    int key;
  };
  const std::vector<Case> cases = {
      {"as long", 0.25, 0.25, kC},
      {"longer", 0.125, 0.5, kC},
      {"shorter by the blur", 0.3125, 0.25, kC},
      {"shorter by a hair more than the blur", 0.3125, 0.25 - 1e-9, -1},
      {"the dominant held twice as long, as I of I-IV-bVII", 0.5, 0.25, -1},
  };
  for (const auto& c : cases) {
    const std::vector<CycleChord> chords{minor(9), major(5), major(7, c.dominant), major(0, c.home)};
    EXPECT_EQ(confirmed_cadence_key(chords, kC, kC), c.key) << c.name;
  }
}

TEST(ConfirmedCadence, TheHomeIsTheBestKeyOneCloseToItOrTheKeyKept) {
  // vi-IV-V-I onto C, with C minor's iv-V-i beside it for the parallel rows.
  const std::vector<CycleChord> onto_c{minor(9), major(5), major(7), major(0)};
  const std::vector<CycleChord> onto_cm{major(3), minor(5), major(7), minor(0)};
  struct Case {
    const char* name;
    const std::vector<CycleChord>* chords;
    int best, kept;
    int key;
  };
  const std::vector<Case> cases = {
      {"the best key itself", &onto_c, kC, kAm, kC},
      {"the best key's relative", &onto_c, kAm, kAm, kC},
      {"a fifth under the best", &onto_c, kG, kG, kC},
      {"a fifth over the best", &onto_c, kF, kF, kC},
      {"the kept key, far from the best", &onto_c, kD, kC, kC},
      {"neither close to the best nor kept", &onto_c, kD, kD, -1},
      {"a whole step from the best", &onto_c, 10, 10, -1},
      {"B-flat, a fifth over C minor's relative: not close", &onto_cm, 10, 10, -1},
      {"the minor home a fifth under the best", &onto_cm, 19, 19, kCm},
      {"the minor home the best's relative", &onto_cm, kEb, kEb, kCm},
      // The mode of a tonic is the whole vote's, read from the profile's thirds: a home on
      // the kept key's tonic in the other mode is not named, though the best key is it.
      {"the best key, the parallel of the one kept", &onto_c, kC, kCm, -1},
      {"the minor home, parallel to the key kept", &onto_cm, kCm, kC, -1},
      {"the kept key, parallel to the best", &onto_cm, kC, kCm, kCm},
      {"close to the best, parallel to the one kept", &onto_c, kF, kCm, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(confirmed_cadence_key(*c.chords, c.best, c.kept), c.key) << c.name;
}

TEST(ConfirmedCadence, TheHomeReachedLongestWinsAndATieNamesNone) {
  // F-G-C and Dm-E-Am: C prepared by IV, A minor by iv, each home held a sixth.
  const double sixth = 1.0 / 6.0;
  const auto both = [&](double c, double am) {
    return std::vector<CycleChord>{major(5, sixth), major(7, sixth), major(0, c),
                                   minor(2, sixth), major(4, sixth), minor(9, am)};
  };
  EXPECT_EQ(confirmed_cadence_key(both(sixth, sixth), kC, kC), -1) << "as long";
  EXPECT_EQ(confirmed_cadence_key(both(0.25, sixth), kC, kC), kC) << "C longer";
  EXPECT_EQ(confirmed_cadence_key(both(sixth, 0.25), kC, kC), kAm) << "A minor longer";
  EXPECT_EQ(confirmed_cadence_key(both(sixth, 0.25), kAm, kAm), kAm) << "the pair read the other way";
  // Two cadences onto C of a tenth each outweigh one onto A minor of three twentieths.
  const std::vector<CycleChord> twice{major(5, 0.1), major(7, 0.1), major(0, 0.1), minor(2, 0.1), major(7, 0.1),
                                      major(0, 0.1), major(5, 0.1), major(4, 0.1), minor(9, 0.15)};
  EXPECT_EQ(confirmed_cadence_key(twice, kAm, kAm), kC);
  // Homes outside the keys it may name: F-G-C and Em-A-D read as D minor, where C is no key
  // close to D minor and D is the kept key's tonic in the other mode.
  const std::vector<CycleChord> far{major(5), major(7), major(0), minor(4), major(9), major(2)};
  EXPECT_EQ(confirmed_cadence_key(far, kDm, kDm), -1);
  EXPECT_EQ(confirmed_cadence_key(far, kF, kF), kC) << "read as F: C, a fifth over it";
}

TEST(ConfirmedCadence, ANewLongestHomeEndsATieBeforeIt) {
  // C and F reached a tenth each (G-C, C-F), A minor three tenths (E-Am after Dm): the tie
  // of the first two gives way to the longer third.
  const std::vector<CycleChord> chords{major(5, 0.1), major(7, 0.1), major(0, 0.1), major(5, 0.1),
                                       minor(2, 0.1), major(4, 0.1), minor(9, 0.3)};
  EXPECT_EQ(confirmed_cadence_key(chords, kC, kC), kAm);
}

TEST(CadenceSettled, TheDominantSeventhSpeaksFirstThenTheConfirmedCadence) {
  // 900 rows of a 200-row cycle, read by the whole vote as the relative minor: vi held, V7,
  // I is named by its dominant seventh though nothing prepares it (on the tonics from C to D,
  // where the whole cycles' two best keys are a pair it settles); vi held, IV, V, I by its
  // confirmed plain V on every tonic; vi held, V, I by neither, and the whole vote stands.
  const std::vector<int> triad{0, 4, 7}, minor_triad{0, 3, 7}, seventh{0, 4, 7, 10};
  struct Case {
    const char* name;
    std::vector<Held> chords;
    bool named;
    int tonics = 12;  // from C
  };
  const std::vector<Case> cases = {
      {"vi-V7-I", {{9, minor_triad, 100}, {7, seventh, 50}, {0, triad, 50}}, true, 3},
      {"vi-IV-V-I", {{9, minor_triad, 80}, {5, triad, 40}, {7, triad, 40}, {0, triad, 40}}, true},
      {"vi-V-I", {{9, minor_triad, 100}, {7, triad, 50}, {0, triad, 50}}, false},
  };
  for (const auto& c : cases) {
    for (int tonic = 0; tonic < c.tonics; ++tonic) {
      Vote read;
      read.key = (tonic + 9) % 12 + 12;
      const int key = cadence_settled(built_cycle(tonic, c.chords, 900), read, std::nullopt, "edma");
      EXPECT_EQ(key, c.named ? tonic : read.key) << c.name << " on " << key_name(tonic);
    }
  }
}

TEST(ConfirmedCadence, EveryTonicOfEitherModeMayBeNamed) {
  // III-iv-V-i and vi-IV-V-I on each tonic, read as the home itself and as its relative:
  // B minor, the last of the 24 keys, among them.
  for (int tonic = 0; tonic < 12; ++tonic) {
    const auto on = [&](int step) { return (tonic + step) % 12; };
    const std::vector<CycleChord> to_minor{major(on(3)), minor(on(5)), major(on(7)), minor(tonic)};
    const std::vector<CycleChord> to_major{minor(on(9)), major(on(5)), major(on(7)), major(tonic)};
    const int m = tonic + 12, relative_major = on(3), relative_minor = on(9) + 12;
    EXPECT_EQ(confirmed_cadence_key(to_minor, m, m), m) << key_name(m);
    EXPECT_EQ(confirmed_cadence_key(to_minor, relative_major, relative_major), m) << key_name(m);
    EXPECT_EQ(confirmed_cadence_key(to_major, tonic, tonic), tonic) << key_name(tonic);
    EXPECT_EQ(confirmed_cadence_key(to_major, relative_minor, relative_minor), tonic) << key_name(tonic);
  }
}

// ---- Through the detection, on synthesised audio ------------------------------------------

const std::vector<int> kMajorTriad{0, 4, 7}, kMinorTriad{0, 3, 7};

// A chord cycle of synthesised audio with a kick on every beat, cut at each of `seconds` and
// read as the scans read a file (no model).
using test_rows::Cut;
std::vector<Cut> cuts_of(int key, const std::vector<keytempo_synth::Chord>& chords, double bpm,
                         const std::vector<double>& seconds, TempDir& dir) {
  keytempo_synth::Track t;
  t.key = key;
  t.chords = chords;
  t.bpm = bpm;
  t.kick = true;
  t.a4 = 438.0;
  std::vector<Cut> cuts;
  const auto rendered = keytempo_synth::render_cuts(t, seconds);
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    cuts.push_back(test_rows::read_cut(keytempo_synth::write_wav(dir / "cut.wav", rendered[i], t.rate), seconds[i]));
  }
  return cuts;
}

TEST(ModeChoice, APlainVICycleStartedAwayFromItsTonicKeepsItsKeyWhereverItIsCut) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  // Cycles of plain triads that open on the relative's chord or on the supertonic and close
  // on the tonic, or pass it: no dominant seventh names a key, and the whole vote leans to
  // the chords a cut repeats once more, so that it reads the relative, or a key a fifth away,
  // at some cuts; the plain V prepared by IV or ii and falling onto the tonic names the key.
  struct Case {
    const char* name;
    int key;
    std::vector<keytempo_synth::Chord> chords;
    double bpm;
  };
  const std::vector<Case> cases = {
      {"D-flat major, vi-ii-V-I", 1,
       {{9, kMinorTriad, 4}, {2, kMinorTriad, 4}, {7, kMajorTriad, 4}, {0, kMajorTriad, 4}}, 111.0},
      {"E major, vi held two bars, IV-V-I", 4,
       {{9, kMinorTriad, 8}, {5, kMajorTriad, 4}, {7, kMajorTriad, 4}, {0, kMajorTriad, 4}}, 106.0},
      {"D major, ii-V-I-vi", kD, {{2, kMinorTriad, 4}, {7, kMajorTriad, 4}, {0, kMajorTriad, 4}, {9, kMinorTriad, 4}},
       118.0},
      {"C minor, III-VI-V-i", kCm, {{3, kMajorTriad, 4}, {8, kMajorTriad, 4}, {7, kMajorTriad, 4}, {0, kMinorTriad, 4}},
       112.0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    int beats = 0;
    for (const auto& chord : c.chords) beats += chord.beats;
    const double cycle = beats * 60.0 / c.bpm;
    std::vector<double> seconds;
    for (const double cycles : {2.6, 3.0, 3.6, 4.3, 4.75}) seconds.push_back(cycles * cycle);
    int whole_wrong = 0;
    for (const auto& cut : cuts_of(c.key, c.chords, c.bpm, seconds, dir)) {
      const std::string name = std::string(c.name) + ", " + std::to_string(cut.seconds) + " s";
      EXPECT_NEAR(cycle_rows(cut.frames) * HOP / SAMPLE_RATE, cycle, 0.05) << name;
      for (const auto& chord : cycle_chords(cut.frames, cycle_rows(cut.frames)))
        EXPECT_FALSE(chord.dominant) << name << ": a dominant seventh read";
      EXPECT_EQ(cut.result.name, key_name(c.key)) << name;
      whole_wrong += whole_vote(cut.frames) != c.key;
    }
    EXPECT_GE(whole_wrong, 1) << c.name << ": the whole vote alone reads it right at every cut";
  }
}

TEST(ModeChoice, AnIIVVampKeepsItsReadingThoughItsIFallsAFifth) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  // A mixolydian I-IV-bVII-I, whose I, held two bars, falls onto IV after bVII (IV-V-I in the
  // key of its IV), and a bare I-IV vamp (V-I in the key of its IV): each holds a major chord
  // falling a fifth onto a key close to the one read, and the whole vote's key stands.
  struct Case {
    const char* name;
    int key;
    std::vector<keytempo_synth::Chord> chords;
  };
  const std::vector<Case> cases = {
      {"A mixolydian, I-IV-bVII-I", kA,
       {{0, kMajorTriad, 4}, {5, kMajorTriad, 4}, {10, kMajorTriad, 4}, {0, kMajorTriad, 4}}},
      {"G, I-IV", kG, {{0, kMajorTriad, 4}, {5, kMajorTriad, 4}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    for (const auto& cut : cuts_of(c.key, c.chords, 112.0, {25.0, 29.0, 41.0}, dir)) {
      const std::string name = std::string(c.name) + ", " + std::to_string(cut.seconds) + " s";
      const auto chords = cycle_chords(cut.frames, cycle_rows(cut.frames));
      bool falls = false;
      for (std::size_t i = 0; i < chords.size(); ++i) {
        const auto& to = chords[(i + 1) % chords.size()];
        falls = falls || (!chords[i].minor && chords[i].root == c.key % 12 && to.root == (c.key + 5) % 12);
      }
      EXPECT_TRUE(falls) << name << ": I falling onto IV not read";
      EXPECT_EQ(cut.result.name, key_name(whole_vote(cut.frames))) << name;
    }
  }
}

}  // namespace
}  // namespace tessera::keydetect::away_rows
