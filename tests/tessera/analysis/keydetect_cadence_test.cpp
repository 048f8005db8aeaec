// The cadence of a repeated chord cycle settling the key between the two best keys of the
// whole cycles, on pitch frames built note by note: at every tonic and mode, the pairs it
// settles and the pairs it leaves, and the tracks it leaves to their whole vote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessera/analysis/keydetect.hpp"
#include "keydetect_test_rows.hpp"

namespace tessera::keydetect::cadence_rows {
namespace {

using test_rows::Held;
using test_rows::built_cycle;
using test_rows::read_as;

const std::vector<int> kMajor{0, 4, 7}, kMinor{0, 3, 7}, kDominant{0, 4, 7, 10};

// Keys by index: 0-11 the major keys on C to B, 12-23 the minor keys.
int relative_of(int key) { return key < 12 ? (key + 9) % 12 + 12 : (key + 3) % 12; }
int shifted(int key, int semitones) { return (key % 12 + semitones) % 12 + (key < 12 ? 0 : 12); }

// A minor cycle whose relative major's chord is held longest: III held, iv, V7, i. Its two
// best keys are the minor key and its relative.
std::vector<Held> minor_cycle() { return {{3, kMajor, 80}, {5, kMinor, 40}, {7, kDominant, 40}, {0, kMinor, 40}}; }
// vi-IV-V7-I, each chord alike: its two best keys are the major key and the key a fifth
// from it, over it from C to F#, under it from G to B.
std::vector<Held> major_cycle() { return {{9, kMinor, 40}, {5, kMajor, 40}, {7, kDominant, 40}, {0, kMajor, 40}}; }

TEST(CadenceSettled, TheDominantSeventhNamesTheKeyOfEveryTonicAgainstItsRelativeOrItsFifth) {
  // 900 rows: four whole cycles of 200 rows (five of 160) and the start of another. Whatever
  // the whole vote read of the two (or the key a fifth the other way), the key is named;
  // B minor against D major is the pair the last of the 24 keys makes.
  for (int key = 0; key < 24; ++key) {
    const auto frames = built_cycle(key % 12, key < 12 ? major_cycle() : minor_cycle(), 900);
    for (const int read : {relative_of(key), shifted(key, 5), shifted(key, 7), key}) {
      EXPECT_EQ(cadence_settled(frames, read_as(read), std::nullopt, "edma"), key)
          << key_name(key) << " read as " << key_name(read);
    }
  }
}

nlohmann::json flat_model() {
  return {{"major", std::vector<double>(112, 0.0)},
          {"minor", std::vector<double>(112, 0.0)},
          {"bias", {{"major", 0.0}, {"minor", 0.0}}}};
}

TEST(CadenceSettled, ParallelKeysNoCycleNoCadenceOrAModelLeaveTheWholeVote) {
  struct Case {
    const char* name;
    std::vector<Held> chords;
    Eigen::Index rows;
    std::optional<nlohmann::json> model;
    int read;  // the whole vote's key, on the tonic of each row
    int key;   // the key settled
  };
  const std::vector<Held> vamp{{0, kDominant, 80}, {7, {0, 3, 7, 10}, 80}};
  const auto shortest = static_cast<Eigen::Index>(CYCLE_MIN_SECONDS * SAMPLE_RATE / HOP);
  const std::vector<Case> cases = {
      // I-i-V7-I: the two best are C and C minor, and G7 falls onto C: no cadence settles
      // a key against its parallel key.
      {"I-i-V7-I", {{0, kMajor, 60}, {0, kMinor, 60}, {7, kDominant, 40}, {0, kMajor, 40}}, 900, std::nullopt, 12,
       12},
      {"i-iv-V7-i", {{0, kMinor, 40}, {5, kMinor, 40}, {7, kDominant, 40}, {0, kMinor, 40}}, 900, std::nullopt, 0, 0},
      // A cycle heard once is read where it is heard again for the shortest cycle's rows.
      {"a cycle heard again a row short of the shortest cycle", minor_cycle(), 200 + shortest - 1, std::nullopt, 3, 3},
      {"a cycle heard again for the shortest cycle", minor_cycle(), 200 + shortest, std::nullopt, 3, 12},
      {"a cycle heard twice and ten rows", minor_cycle(), 410, std::nullopt, 3, 12},
      {"a model in use", minor_cycle(), 900, flat_model(), 3, 3},
      {"an empty model is none", minor_cycle(), 900, nlohmann::json::object(), 3, 12},
      {"I7-v7: no dominant seventh falls onto a tonic", vamp, 900, std::nullopt, 7, 7},
  };
  for (const auto& c : cases) {
    for (int tonic = 0; tonic < 12; ++tonic) {
      const auto frames = built_cycle(tonic, c.chords, c.rows);
      const int read = shifted(c.read, tonic), key = shifted(c.key, tonic);
      EXPECT_EQ(cadence_settled(frames, read_as(read), c.model, "edma"), key) << c.name << " on " << key_name(tonic);
    }
  }
}

// Pitch frames that step through four triads in a cycle of `cycle` rows (fractional), each
// an equal share of it, from C4.
PitchFrames stepping(double cycle, Eigen::Index rows) {
  const std::vector<std::vector<int>> chords{{0, 4, 7}, {9, 0, 4}, {5, 9, 0}, {7, 11, 2}};
  PitchFrames frames = PitchFrames::Zero(rows, N_KEYS);
  for (Eigen::Index r = 0; r < rows; ++r) {
    const double phase = std::fmod(static_cast<double>(r), cycle) / cycle;
    for (int pc : chords[static_cast<std::size_t>(phase * 4.0)]) frames(r, 39 + pc) = 1.0;
  }
  return frames;
}

TEST(CadenceSettled, TheCycleIsFoundFromItsShortestToItsLongestLagAndBetweenRows) {
  // The shortest and the longest lags the cycle may have, in whole rows.
  const auto shortest = static_cast<Eigen::Index>(CYCLE_MIN_SECONDS * SAMPLE_RATE / HOP);
  const auto longest = static_cast<Eigen::Index>(CYCLE_MAX_SECONDS * SAMPLE_RATE / HOP);
  struct Case {
    const char* name;
    double cycle;
    Eigen::Index rows;
    double found;
    double within;
  };
  const auto row = [](Eigen::Index n) { return static_cast<double>(n); };
  const std::vector<Case> cases = {
      {"the shortest lag", row(shortest), 1000, row(shortest), 0.05},
      {"a row under the shortest: its double", row(shortest - 1), 1000, 2.0 * row(shortest - 1), 0.05},
      {"the longest lag", row(longest), 4 * longest, row(longest), 0.5},
      {"a row over the longest", row(longest + 1), 4 * (longest + 1), 0.0, 0.0},
      {"a quarter of a row over", 100.25, 1900, 100.25, 0.1},
      {"half a row over", 100.5, 1900, 100.5, 0.1},
      {"three quarters of a row over", 100.75, 1900, 100.75, 0.1},
  };
  for (const auto& c : cases) EXPECT_NEAR(cycle_rows(stepping(c.cycle, c.rows)), c.found, c.within) << c.name;
}

TEST(CadenceSettled, NoCycleReadsNoChords) {
  const auto frames = built_cycle(0, minor_cycle(), 900);
  for (const double cycle : {0.0, -200.0}) EXPECT_TRUE(cycle_chords(frames, cycle).empty()) << cycle;
  EXPECT_EQ(cycle_chords(frames, 200.0).size(), 4u);
}

// Only whole cycles are read: the first row of the unfinished one adds nothing to the
// cycle's first place, however loud a chord it holds, though the same chord on the first
// row of a whole cycle is loud enough to take that place.
TEST(CadenceSettled, TheUnfinishedCycleAddsNothingToTheChords) {
  const auto shares = [](const PitchFrames& frames) {
    std::vector<std::pair<int, double>> read;
    for (const auto& c : cycle_chords(frames, 200.0)) read.emplace_back(c.root, c.share * 48.0);
    std::sort(read.begin(), read.end());
    return read;
  };
  const auto plain = built_cycle(0, minor_cycle(), 900);
  const auto loud_on = [&](Eigen::Index row) {
    PitchFrames frames = plain;
    for (int note : {17, 32, 44, 48, 51}) frames(row, note) += 50.0;  // F minor
    return frames;
  };
  // 80, 40, 40 and 40 rows of 200 over 48 places.
  const std::vector<std::pair<int, double>> expected{{0, 10.0}, {3, 19.0}, {5, 10.0}, {7, 9.0}};
  ASSERT_EQ(shares(plain), expected);
  EXPECT_EQ(shares(loud_on(800)), expected);
  EXPECT_NE(shares(loud_on(600)), expected);
}

}  // namespace
}  // namespace tessera::keydetect::cadence_rows
