// The full cadence of a repeated chord cycle (ii or IV, then a dominant seventh falling a
// fifth onto a tonic chord) naming the home key where the profile reads the cycle at its
// dominant and the home lies outside the two best keys: through the key estimate on
// synthesised audio, on the cycle's chords, and at the score gap it allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/analysis/keydetect.hpp"
#include "keydetect_test_rows.hpp"
#include "keytempo_synth.hpp"

namespace tessera::keydetect::sevenths_rows {
namespace {

using test_rows::read_as;
using test_rows::whole_vote;

using testing_support::TempDir;

double score(const std::array<double, 24>& scores, int key) { return scores.at(static_cast<std::size_t>(key)); }

// The scores of the whole cycles' profile, as the cycle rule reads them.
std::array<double, 24> whole_cycle_scores(const PitchFrames& frames) {
  const double cycle = cycle_rows(frames);
  const auto rows = static_cast<Eigen::Index>(std::floor(static_cast<double>(frames.rows()) / cycle) * cycle);
  // Summed as the rule sums them, so that a score at the gap is the rule's to the last bit.
  std::vector<double> sums(static_cast<std::size_t>(frames.cols()), 0.0);
  Eigen::Map<Eigen::RowVectorXd>(sums.data(), frames.cols()) = frames.topRows(rows).colwise().sum();
  return vote(sums, std::nullopt, "edma").scores;
}

// Relative keys, or keys of one mode a fifth apart: the pairs the cadence of the two best
// keys settles.
bool close_keys(int a, int b) {
  if ((a < 12) != (b < 12)) return relative_pair(a, b);
  const int step = ((a - b) % 12 + 12) % 12;
  return step == 5 || step == 7;
}

const std::vector<int> kMinor{0, 3, 7}, kDominant{0, 4, 7, 10}, kHalfDiminished{0, 3, 6, 10};

TEST(FullCadence, AMinorTwoFiveOneReadAtItsDominantKeepsItsKeyWhereverItIsCut) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  // iiø7-V7-i, a bar each at 120 BPM (a cycle of 6 s), with a kick on every beat: the
  // profile reads the minor key on the dominant first and the major one on it second, a
  // pair no cadence between the two best settles, and the whole vote reads the dominant's
  // key at every cut; the full cadence names the home at each one.
  struct Case {
    const char* name;
    int key;
    const char* timbre;
  };
  const std::vector<Case> cases = {
      {"C minor, organ", 12, "orgue"},
      {"C minor, saw", 12, "scie"},
      {"E flat minor, organ", 15, "orgue"},
      {"E flat minor, plucked", 15, "pince"},
  };
  const std::vector<keytempo_synth::Chord> chords{{2, kHalfDiminished, 4}, {7, kDominant, 4}, {0, kMinor, 4}};
  const auto timbres = keytempo_synth::timbres();
  TempDir dir;
  for (const auto& c : cases) {
    for (const double cycles : {3.3, 4.25, 6.62}) {
      const std::string name = std::string(c.name) + ", " + std::to_string(cycles) + " cycles";
      keytempo_synth::Track t;
      t.key = c.key;
      t.chords = chords;
      t.bpm = 120.0;
      t.seconds = 6.0 * cycles;
      t.kick = true;
      t.a4 = 441.0;
      t.timbre = *std::find_if(timbres.begin(), timbres.end(), [&](const auto& x) { return x.name == c.timbre; });
      const auto file = keytempo_synth::write_wav(dir / "cycle.wav", keytempo_synth::render(t), t.rate);
      const auto samples = decode(file, MAX_SECONDS);
      const auto frames = pitch_frames(samples);
      ASSERT_NEAR(cycle_rows(frames) * HOP / SAMPLE_RATE, 6.0, 0.05) << name;
      const auto [first, second] = best_two(whole_cycle_scores(frames));
      const int dominant = (c.key + 7) % 12;
      EXPECT_EQ(first % 12, dominant) << name << ": " << key_name(first);
      EXPECT_FALSE(close_keys(first, second) && (first == c.key || second == c.key)) << name;
      EXPECT_EQ(whole_vote(frames) % 12, dominant) << name;
      EXPECT_EQ(full_cadence_key(cycle_chords(frames, cycle_rows(frames))), c.key) << name;
      EXPECT_EQ(detect(samples, std::nullopt).name, key_name(c.key)) << name;
    }
  }
}

CycleChord chord(int root, bool minor, bool dominant, double share) { return CycleChord{root, minor, dominant, share}; }

TEST(FullCadence, TheDominantSeventhMustComeFromTheSecondOrTheFourthDegreeAndFallAFifth) {
  // Keys 0 C, 12 C minor, 21 A minor, 23 B minor, 5 F.
  const CycleChord dm = chord(2, true, false, 0.25), f = chord(5, false, false, 0.25), fm = chord(5, true, false, 0.25),
                   g7 = chord(7, false, true, 0.25), g = chord(7, false, false, 0.25), c = chord(0, false, false, 0.25),
                   cm = chord(0, true, false, 0.25), am = chord(9, true, false, 0.25), em = chord(4, true, false, 0.25),
                   e7 = chord(4, false, true, 0.25), bm = chord(11, true, false, 0.25), c7 = chord(0, false, true, 0.25);
  const auto held = [](CycleChord x, double share) {
    x.share = share;
    return x;
  };
  struct Case {
    const char* name;
    std::vector<CycleChord> chords;
    int key;
  };
  const std::vector<Case> cases = {
      {"ii-V7-I", {dm, g7, c}, 0},
      {"IV-V7-I", {f, g7, c}, 0},
      {"iv-V7-i", {fm, g7, cm}, 12},
      {"read round: I first, V7 last", {c, dm, g7}, 0},
      {"I-vi-ii-V7", {c, am, dm, g7}, 0},
      {"iii before V7 is no full cadence", {em, g7, c}, -1},
      {"vi before V7 is no full cadence", {am, g7, c}, -1},
      {"I before V7 is no full cadence", {am, c, g7, c}, -1},
      {"V without its seventh", {dm, g, c}, -1},
      {"V7 onto vi", {dm, g7, am}, -1},
      {"two chords are no full cadence", {g7, c}, -1},
      {"one chord", {g7}, -1},
      {"no chord", {}, -1},
      {"F#7 onto B minor from E", {chord(4, false, false, 0.3), chord(6, false, true, 0.3), held(bm, 0.4)}, 23},
      {"V7/vi lands shorter than V7 on I", {dm, g7, held(c, 0.3), bm, e7, held(am, 0.2)}, 0},
      {"V7/vi lands longer than V7 on I", {dm, g7, held(c, 0.2), bm, e7, held(am, 0.3)}, 21},
      {"both land as long: a tie", {dm, g7, c, bm, e7, am}, -1},
      {"two landings on one tonic add up", {dm, g7, held(c, 0.1), f, g7, held(c, 0.1), bm, e7, held(am, 0.15)}, 0},
      {"I7-IV, then ii-V7-I", {c7, f, dm, g7, c}, 0},
      {"a longer landing after two tied ones",
       {dm, g7, held(c, 0.1), chord(7, true, false, 0.1), c7, held(f, 0.1), bm, e7, held(am, 0.3)}, 21},
  };
  for (const auto& row : cases) EXPECT_EQ(full_cadence_key(row.chords), row.key) << row.name;
}

// Pitch frames built note by note: ii7-V7-Imaj7 on `tonic`, 40 rows a chord, each chord's
// root in the bass (octave 2) and an octave up and its notes from octave 4, over the ii's
// root held at `drone` in octave 4 under every chord, which draws the profile towards the
// key of the dominant and the ii.
PitchFrames two_five_one_over(int tonic, double drone) {
  struct Held {
    int root;
    std::vector<int> notes;
  };
  const std::vector<Held> chords{{2, {0, 3, 7, 10}}, {7, {0, 4, 7, 10}}, {0, {0, 4, 7, 11}}};
  PitchFrames frames = PitchFrames::Zero(900, N_KEYS);
  for (Eigen::Index r = 0; r < frames.rows(); ++r) {
    const Held& chord = chords[static_cast<std::size_t>(r / 40) % chords.size()];
    const int root = (tonic + chord.root) % 12;
    frames(r, 15 + root) += 1.0;  // key 15 is C2
    frames(r, 27 + root) += 1.0;
    for (int note : chord.notes) frames(r, 39 + (root + note) % 12) += 1.0;
    frames(r, 39 + (tonic + 2) % 12) += drone;
  }
  return frames;
}

double gap_over(int tonic, double drone) {
  const auto scores = whole_cycle_scores(two_five_one_over(tonic, drone));
  const auto [first, second] = best_two(scores);
  return score(scores, first) - score(scores, tonic);
}

// The drones a hair on either side of where the home's score falls CADENCE_GAP under the
// best: the first within the gap, the second past it.
std::pair<double, double> drones_around_the_gap(int tonic, double within, double past) {
  EXPECT_LE(gap_over(tonic, within), CADENCE_GAP);
  EXPECT_GT(gap_over(tonic, past), CADENCE_GAP);
  for (int i = 0; i < 200 && std::nextafter(within, past) < past; ++i) {
    const double mid = within + (past - within) / 2.0;
    if (mid <= within || mid >= past) break;
    (gap_over(tonic, mid) <= CADENCE_GAP ? within : past) = mid;
  }
  return {within, past};
}

// Pitch frames that play `chords` (root above the tonic, notes above the root, rows held)
// round over 900 rows on `tonic`, each root in the bass (octave 2) and an octave up.
PitchFrames played(int tonic, const std::vector<std::tuple<int, std::vector<int>, int>>& chords) {
  PitchFrames frames = PitchFrames::Zero(900, N_KEYS);
  Eigen::Index r = 0;
  for (std::size_t n = 0; r < frames.rows(); ++n) {
    const auto& [offset, notes, rows] = chords[n % chords.size()];
    const int root = (tonic + offset) % 12;
    for (int i = 0; i < rows && r < frames.rows(); ++i, ++r) {
      frames(r, 15 + root) += 1.0;
      frames(r, 27 + root) += 1.0;
      for (int note : notes) frames(r, 39 + (root + note) % 12) += 1.0;
    }
  }
  return frames;
}

TEST(FullCadence, TheHomeStandsWithinTheGapOfTheBestAndNotPastIt) {
  // The dominant's key scores best, and second the ii's minor key or the dominant's own
  // minor key: pairs the cadence of the two best does not settle. The full cadence names
  // the tonic while it scores within CADENCE_GAP of the best, not a hair past it. A whole
  // vote on the tonic's other mode keeps its mode; a model keeps the whole vote.
  struct Case {
    int tonic;
    double within, past;  // drones either side of the gap
  };
  const nlohmann::json flat{{"major", std::vector<double>(112, 0.0)},
                            {"minor", std::vector<double>(112, 0.0)},
                            {"bias", {{"major", 0.0}, {"minor", 0.0}}}};
  for (const Case& c : {Case{0, 1.5, 1.75}, Case{1, 1.25, 1.5}, Case{5, 0.25, 0.5}, Case{7, 0.5, 0.75}}) {
    const std::string name = key_name(c.tonic);
    const auto [within, past] = drones_around_the_gap(c.tonic, c.within, c.past);
    const int dominant = (c.tonic + 7) % 12;
    for (const double drone : {within, past}) {
      const auto frames = two_five_one_over(c.tonic, drone);
      const auto [first, second] = best_two(whole_cycle_scores(frames));
      ASSERT_EQ(first, dominant) << name;
      ASSERT_FALSE(close_keys(first, second) && cadence_key(cycle_chords(frames, cycle_rows(frames)), first, second) >= 0)
          << name << ": " << key_name(second);
    }
    EXPECT_LE(gap_over(c.tonic, within), CADENCE_GAP) << name;
    EXPECT_GT(gap_over(c.tonic, past), CADENCE_GAP) << name;
    const auto near = two_five_one_over(c.tonic, within), far = two_five_one_over(c.tonic, past);
    EXPECT_EQ(cadence_settled(near, read_as(dominant), std::nullopt, "edma"), c.tonic) << name << " within";
    EXPECT_EQ(cadence_settled(far, read_as(dominant), std::nullopt, "edma"), dominant) << name << " past";
    EXPECT_EQ(cadence_settled(near, read_as(c.tonic + 12), std::nullopt, "edma"), c.tonic + 12) << name;
    EXPECT_EQ(cadence_settled(near, read_as(dominant), flat, "edma"), dominant) << name << " model";
  }
}

TEST(FullCadence, ADominantSeventhWithoutTheSecondOrFourthDegreeStillSettlesTheTwoBest) {
  // III held-VI-V7-i and vi-iii-V7-I: no full cadence, but the two best keys are the key
  // and its relative, and the dominant seventh names the key between them.
  const std::vector<int> major{0, 4, 7}, minor{0, 3, 7}, dominant{0, 4, 7, 10};
  struct Case {
    const char* name;
    int key;
    std::vector<std::tuple<int, std::vector<int>, int>> chords;
  };
  const std::vector<Case> cases = {
      {"C minor, III held-VI-V7-i", 12, {{3, major, 80}, {8, major, 40}, {7, dominant, 40}, {0, minor, 40}}},
      {"C major, vi-iii-V7-I", 0, {{9, minor, 40}, {4, minor, 40}, {7, dominant, 40}, {0, major, 40}}},
  };
  for (const auto& c : cases) {
    for (const int tonic : {0, 7}) {
      const int key = (c.key + tonic) % 12 + (c.key < 12 ? 0 : 12);
      const auto frames = played(tonic, c.chords);
      const auto [first, second] = best_two(whole_cycle_scores(frames));
      ASSERT_TRUE(close_keys(first, second) && (first == key || second == key)) << c.name;
      EXPECT_EQ(full_cadence_key(cycle_chords(frames, cycle_rows(frames))), -1) << c.name;
      const int other = first == key ? second : first;
      EXPECT_EQ(cadence_settled(frames, read_as(other), std::nullopt, "edma"), key) << c.name << " on " << tonic;
    }
  }
}

}  // namespace
}  // namespace tessera::keydetect::sevenths_rows
