// The chord cycle at the edges of its rules, on pitch frames whose similarities are exact
// fractions: a repeat at exactly CYCLE_SIMILARITY, a shorter peak at exactly CYCLE_TOLERANCE
// under the highest, the fewest lags that can show a peak, a cycle just under the shortest
// lag; and the places of a cycle read from its first row, its last places and its lowest key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tessera/analysis/keydetect.hpp"
#include "keydetect_test_rows.hpp"

namespace tessera::keydetect::cycle_faults {
namespace {

using test_rows::Held;
using test_rows::built_cycle;

const auto kShortest = static_cast<Eigen::Index>(CYCLE_MIN_SECONDS * SAMPLE_RATE / HOP);

// A stretch of `rows` rows that starts `offset` rows into each cycle.
struct Block {
  Eigen::Index offset;
  Eigen::Index rows;
};

enum class Gaps { silent, every_pitch_class };

// Each cycle of `cycle` rows sounds one shape in its blocks: C and C sharp at 2, D and E flat
// silent, every other pitch class at 1. Smoothed over any rows and made mean-free, that is
// ±1/2 on four pitch classes, whatever its loudness, so that the cosine of two rows that hear
// it is exactly 1, and the similarity at a lag is exactly the share of row pairs that both
// hear it. Between the blocks, silence or every pitch class alike (drums, noise), which has
// no shape either: mean-free, it is nothing.
PitchFrames blocks(Eigen::Index cycle, const std::vector<Block>& held, Eigen::Index rows, Gaps gaps = Gaps::silent) {
  PitchFrames frames = PitchFrames::Zero(rows, N_KEYS);
  for (Eigen::Index r = 0; r < rows; ++r) {
    const Eigen::Index at = r % cycle;
    const bool sounds =
        std::any_of(held.begin(), held.end(), [&](const Block& b) { return at >= b.offset && at < b.offset + b.rows; });
    for (int pc = 0; pc < 12; ++pc) {
      const double weight = !sounds ? (gaps == Gaps::silent ? 0.0 : 1.0) : pc < 2 ? 2.0 : pc < 4 ? 0.0 : 1.0;
      frames(r, 39 + pc) = weight;  // key 39 is C4
    }
  }
  return frames;
}

TEST(CycleSimilarity, ACycleIsFoundWhereItsRepeatReachesCycleSimilarityExactly) {
  // A 100-row cycle heard 2.5 times, its block from row 7 of each cycle: the rows from 7
  // before a block to its end hear it once smoothed, so that at the lag of 100 rows, of the
  // 150 pairs, 2 × (block + 7) − 20 hear it in both rows: 62, 63 and 64 rows give 119, 120
  // and 121 pairs, a similarity just under 0.8, exactly 0.8 and just over it.
  struct Case {
    Eigen::Index block;
    bool found;
  };
  const std::vector<Case> cases = {{62, false}, {63, true}, {64, true}};
  for (const auto gaps : {Gaps::silent, Gaps::every_pitch_class}) {
    for (const auto& c : cases) {
      const double cycle = cycle_rows(blocks(100, {{7, c.block}}, 250, gaps));
      const std::string name = std::to_string(c.block) + (gaps == Gaps::silent ? " over silence" : " over drums");
      if (c.found)
        EXPECT_NEAR(cycle, 100.0, 0.2) << name;
      else
        EXPECT_EQ(cycle, 0.0) << name;
    }
  }
  // A one-row hit on the first row of each cycle and a 67-row block from row 20: 120 of the
  // 150 pairs again, one of them the very first row with the first row of the next cycle.
  EXPECT_NEAR(cycle_rows(blocks(100, {{0, 1}, {20, 67}}, 250)), 100.0, 0.2);
}

TEST(CycleSimilarity, ACycleHalfRepeatedWithinCycleToleranceOfTheWholeIsReadAtTheHalf) {
  // A 132-row cycle of a 48-row and a shorter block, 66 rows apart, over 286 rows: the whole
  // cycle repeats at 0.818 (9 of 11 pairs), its half at 0.818 − 0.05 exactly when the second
  // block holds 42 rows. The half is then the cycle, as it is one row longer; one row shorter,
  // the whole.
  struct Case {
    Eigen::Index second;
    double found;
  };
  for (const auto& c : std::vector<Case>{{41, 132.06}, {42, 65.94}, {43, 65.94}})
    EXPECT_NEAR(cycle_rows(blocks(132, {{7, 48}, {73, c.second}}, 286)), c.found, 0.05) << c.second;
}

TEST(CycleEstimate, ThreeLagsAtLeastAreComparedForAPeak) {
  // A cycle of the shortest lag: with half the rows at the shortest lag and one more, there
  // is no lag on each side of it to show a peak; with two more there is.
  struct Case {
    Eigen::Index rows;
    bool found;
  };
  for (const auto& c : std::vector<Case>{{2 * (kShortest + 1), false}, {2 * (kShortest + 2), true}}) {
    const double cycle = cycle_rows(blocks(kShortest, {{7, 50}}, c.rows));
    if (c.found)
      EXPECT_NEAR(cycle, static_cast<double>(kShortest), 0.5) << c.rows;
    else
      EXPECT_EQ(cycle, 0.0) << c.rows;
  }
}

TEST(CycleEstimate, ACycleJustUnderTheShortestLagIsItsDoubleOrHalfARowUnderTheShortest) {
  const auto under = kShortest - 1;
  // Heard nine times: the similarity at the shortest lag, falling from the cycle under it,
  // lies within CYCLE_TOLERANCE of its double, yet is no peak; the double is the cycle.
  EXPECT_NEAR(cycle_rows(blocks(under, {{7, 50}}, 600)), 2.0 * static_cast<double>(under), 0.1);
  // Heard under four times, so that its double lies past half the rows: the shortest lag
  // is the highest, and the estimate between rows, pulled towards the lag under it, stops
  // half a row from the shortest lag, the farthest it goes from a lag it measured.
  EXPECT_EQ(cycle_rows(blocks(under, {{7, 40}}, 160)), static_cast<double>(kShortest) - 0.5);
}

TEST(CycleEstimate, ACycleBetweenRowsIsReadWithinAThirtiethOfARow) {
  // C, Am, F and G in equal parts over 900 rows: the places of the nine cycles read from
  // its length drift by under a third of a row by the last one.
  const std::vector<std::vector<int>> chords{{0, 4, 7}, {9, 0, 4}, {5, 9, 0}, {7, 11, 2}};
  for (const double cycle : {100.4, 100.5, 100.6, 100.75}) {
    PitchFrames frames = PitchFrames::Zero(900, N_KEYS);
    for (Eigen::Index r = 0; r < frames.rows(); ++r) {
      const double phase = std::fmod(static_cast<double>(r), cycle) / cycle;
      for (int pc : chords[static_cast<std::size_t>(phase * 4.0)]) frames(r, 39 + pc) = 1.0;
    }
    EXPECT_NEAR(cycle_rows(frames), cycle, 0.03) << cycle;
  }
}

// A cycle of 96 rows heard twice, each of its CYCLE_PLACES places two rows of its chord.
struct HeldChord {
  std::vector<Eigen::Index> keys;
  std::size_t places;
};

PitchFrames placed(const std::vector<HeldChord>& held) {
  PitchFrames frames = PitchFrames::Zero(192, N_KEYS);
  std::size_t place = 0;
  for (const auto& h : held) {
    for (std::size_t i = 0; i < h.places; ++i, ++place) {
      for (const Eigen::Index cycle : {0, 96})
        for (const Eigen::Index key : h.keys) {
          frames(cycle + 2 * static_cast<Eigen::Index>(place), key) = 1.0;
          frames(cycle + 2 * static_cast<Eigen::Index>(place) + 1, key) = 1.0;
        }
    }
  }
  EXPECT_EQ(place, CYCLE_PLACES);
  return frames;
}

// The chords in the order read, as root, "m" for minor, "x" and the places held.
std::string shown(const std::vector<CycleChord>& chords) {
  std::vector<std::string> each;
  for (const auto& c : chords)
    each.push_back(std::to_string(c.root) + (c.minor ? "m" : "") + "x" +
                   std::to_string(std::lround(c.share * static_cast<double>(CYCLE_PLACES))));
  std::sort(each.begin(), each.end());
  std::string out;
  for (const auto& e : each) out += e + " ";
  return out;
}

TEST(CycleChordPlaces, TheLastPlacesAndTheLowestKeyCountAsAnyOther) {
  // Keys from C4 (39): C, F and G major; A minor seventh on A0 (key 0) under C4, E4 and G4,
  // which without that A would be C major; B flat major.
  const std::vector<Eigen::Index> c{39, 43, 46}, f{44, 48, 51}, g{46, 50, 53}, am_low{0, 39, 43, 46}, bb{49, 53, 56};
  struct Case {
    const char* name;
    std::vector<HeldChord> held;
    const char* read;
  };
  const std::vector<Case> cases = {
      {"a chord on the fewest last places", {{c, 24}, {f, 21}, {g, CHORD_MIN_PLACES}}, "0x24 5x21 7x3 "},
      {"A minor on the lowest key", {{am_low, 24}, {bb, 24}}, "10x24 9mx24 "},
  };
  for (const auto& row : cases) EXPECT_EQ(shown(cycle_chords(placed(row.held), 96.0)), row.read) << row.name;
}

TEST(CycleChordPlaces, TheFirstRowIsAWholeCyclesRow) {
  // III (80 rows), iv, V7 and i (40 rows each) in C minor, over 900 rows: a loud F minor
  // chord on the very first row takes the cycle's first place, as on the first row of any
  // whole cycle.
  PitchFrames frames = PitchFrames::Zero(900, N_KEYS);
  const std::vector<std::pair<int, std::vector<int>>> cycle{{3, {0, 4, 7}}, {3, {0, 4, 7}}, {5, {0, 3, 7}}, {7, {0, 4, 7, 10}}, {0, {0, 3, 7}}};
  for (Eigen::Index r = 0; r < frames.rows(); ++r) {
    const auto& [root, notes] = cycle[static_cast<std::size_t>(r % 200 / 40)];
    frames(r, 15 + root) += 1.0;  // key 15 is C2
    frames(r, 27 + root) += 1.0;
    for (int note : notes) frames(r, 39 + (root + note) % 12) += 1.0;
  }
  const std::string plain = shown(cycle_chords(frames, 200.0));
  ASSERT_EQ(plain, "0mx10 3x19 5mx10 7x9 ");
  for (const Eigen::Index row : {0, 200}) {
    PitchFrames loud = frames;
    for (int key : {17, 32, 44, 48, 51}) loud(row, key) += 50.0;  // F minor
    EXPECT_NE(shown(cycle_chords(loud, 200.0)), plain) << row;
  }
}

TEST(CyclePair, TheCadenceSettlesThePairWhicheverOfItsKeysScoresFirst) {
  // The tonic chord or the relative's held longest, so that the whole cycles' vote puts
  // the tonic or the relative first: whatever the whole vote read, the key the dominant
  // seventh falls onto. B major and G sharp minor, the last keys of each mode, among them.
  const std::vector<int> major{0, 4, 7}, minor{0, 3, 7}, dominant{0, 4, 7, 10};
  const auto relative_of = [](int key) { return key < 12 ? (key + 9) % 12 + 12 : (key + 3) % 12; };
  const auto shifted = [](int key, int semitones) { return (key % 12 + semitones) % 12 + (key < 12 ? 0 : 12); };
  const std::vector<Held> tonic_held{{0, major, 80}, {9, minor, 40}, {5, major, 40}, {7, dominant, 40}},
      relative_held{{3, major, 120}, {5, minor, 40}, {7, dominant, 40}, {0, minor, 40}};
  struct Case {
    int key;
    const std::vector<Held>& chords;
  };
  const std::vector<Case> cases = {{7, tonic_held},      {9, tonic_held},      {11, tonic_held},
                                   {16, relative_held}, {18, relative_held}, {20, relative_held}};
  for (const auto& c : cases) {
    const auto frames = built_cycle(c.key % 12, c.chords, 900);
    for (const int read : {relative_of(c.key), shifted(c.key, 5), shifted(c.key, 7)}) {
      Vote track;
      track.key = read;
      EXPECT_EQ(cadence_settled(frames, track, std::nullopt, "edma"), c.key)
          << key_name(c.key) << " read as " << key_name(read);
    }
  }
}

}  // namespace
}  // namespace tessera::keydetect::cycle_faults
