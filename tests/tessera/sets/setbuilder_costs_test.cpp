// The costs the set builder weighs: ordering energy, key and tempo penalties, energy
// targets of the shapes, weights and the cost of one step.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tessera/sets/setbuilder.hpp"

namespace {

namespace sb = tessera::setbuilder;

// Pins the numbers behind the ordering of a set, each cost function first by itself and then
// summed in step_cost. Energy, key and tempo each become a small penalty, the weights scale them,
// and a step adds them up for a track and the one before it. A transition already played lowers
// the sum, while unlike sound or two vocal tracks in a row raise it. This helper uses the id as
// the name and defaults to no key and tempo 0, both of which mean unknown, so a test states just
// the values it needs.
sb::Candidate track(const std::string& id, double energy, const std::string& key = "", double bpm = 0.0,
                    bool estimated = false) {
  return sb::Candidate{id, id, bpm, energy, key, estimated};
}

TEST(SetCosts, OrderingEnergy) {
  struct Case {
    double energy;
    double bpm;
    double expected;
  };
  // A known energy is clamped to 1..10 and wins over the tempo. Zero means unknown: the tempo then
  // maps 60..200 linearly onto 1..10, so 130 gives 1 + 70 / 140 * 9 = 5.5, and values outside are
  // clamped. With neither known, the middle 5.5 stands in.
  const std::vector<Case> cases = {
      {0, 0, 5.5},     {12, 0, 10.0}, {0.4, 0, 1.0},  {7, 0, 7.0},   {7, 200, 7.0},
      {0, 50, 1.0},    {0, 60, 1.0},  {0, 130, 5.5},  {0, 200, 10.0}, {0, 220, 10.0},
      {0, 124, 1 + (124.0 - 60) / 140 * 9},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(sb::energy_of(track("t", c.energy, "", c.bpm)), c.expected) << c.energy << " " << c.bpm;
  EXPECT_DOUBLE_EQ(sb::energy_of(track("t", 7, "", 0, true)), 7.0);
}

TEST(SetCosts, KeyAndTempoPenalties) {
  struct Harmony {
    std::string first;
    std::string second;
    double penalty;
  };
  // Two steps cost 0.5 in both directions, unlike the one-way boost in partner scoring, and both
  // diagonals cost 0.55. A missing or unreadable key gets the middling 0.5, less than a known
  // clash at 1.0.
  const std::vector<Harmony> harmonies = {
      {"8A", "8A", 0.0},  {"8A", "Am", 0.0},  {"8A", "9A", 0.15}, {"12A", "1A", 0.15}, {"1B", "12B", 0.15},
      {"8A", "10A", 0.5}, {"11A", "1A", 0.5}, {"8A", "8B", 0.1},  {"8A", "9B", 0.55},  {"8A", "7B", 0.55},
      {"8A", "10B", 1.0}, {"8A", "2A", 1.0},  {"8A", "5A", 1.0},  {"8A", "", 0.5},     {"", "", 0.5},
      {"Hm", "8A", 0.5},
  };
  for (const auto& h : harmonies) {
    EXPECT_DOUBLE_EQ(sb::harmony_penalty(h.first, h.second), h.penalty) << h.first << " " << h.second;
    EXPECT_DOUBLE_EQ(sb::harmony_penalty(h.second, h.first), h.penalty) << h.second << " " << h.first;
  }
  struct Tempo {
    double first;
    double second;
    double penalty;
  };
  // The gap is taken relative to the faster tempo, which makes it symmetric. It is free up to 4 %,
  // as for 96 and 100, then grows linearly to 1 at 12 %, as for 88 and 100. Double time is not
  // folded: 70 to 140 costs the full 1.
  const std::vector<Tempo> tempos = {
      {0, 128, 0.3},   {128, 0, 0.3},  {124, 128, 0.0}, {96, 100, 0.0},
      {88, 100, 1.0},  {70, 140, 1.0}, {120, 130, (10.0 / 130 - 0.04) / 0.08},
  };
  for (const auto& t : tempos) {
    EXPECT_DOUBLE_EQ(sb::bpm_penalty(t.first, t.second), t.penalty) << t.first << " " << t.second;
    EXPECT_DOUBLE_EQ(sb::bpm_penalty(t.second, t.first), t.penalty) << t.second << " " << t.first;
  }
  EXPECT_NEAR(sb::bpm_penalty(120, 130), 0.46, 0.01);
}

TEST(SetCosts, TargetsOfTheShapes) {
  // With a single place there is no position to divide by, so each shape must still give a finite
  // target: its starting energy, or the middle of 3 and 8 for flat.
  for (const auto& [shape, expected] :
       std::vector<std::pair<std::string, double>>{{"ascending", 3.0}, {"arc", 3.0}, {"descending", 8.0}, {"flat", 5.5}})
    EXPECT_DOUBLE_EQ(sb::target_energy(shape, 0, 1, 3.0, 8.0), expected) << shape;

  EXPECT_DOUBLE_EQ(sb::target_energy("arc", 0, 11, 3.0, 8.0), 3.0);
  EXPECT_NEAR(sb::target_energy("arc", 7, 11, 3.0, 8.0), 7.86, 0.005);  // still rising at 0.7
  // Both values fit a default peak at 0.72: 3 + 5 * 0.7 / 0.72 = 7.86 while rising, then 8 - 2.25
  // * 0.08 / 0.28 = 7.36 while falling.
  EXPECT_NEAR(sb::target_energy("arc", 8, 11, 3.0, 8.0), 7.36, 0.005);
  EXPECT_DOUBLE_EQ(sb::target_energy("arc", 10, 11, 3.0, 8.0), 5.75);  // a fall of 45 % of the range
  EXPECT_DOUBLE_EQ(sb::target_energy("ascending", 5, 11, 3.0, 8.0), 5.5);
  EXPECT_DOUBLE_EQ(sb::target_energy("descending", 10, 11, 3.0, 8.0), 3.0);
  EXPECT_DOUBLE_EQ(sb::target_energy("flat", 4, 11, 3.0, 8.0), 5.5);
  for (std::int64_t i = 0; i < 11; ++i) {
    // The peak is clamped to 0.05..0.98, which keeps both the rise and the fall from having zero
    // length.
    EXPECT_DOUBLE_EQ(sb::target_energy("arc", i, 11, 3.0, 8.0, 1.5), sb::target_energy("arc", i, 11, 3.0, 8.0, 0.98));
    EXPECT_DOUBLE_EQ(sb::target_energy("arc", i, 11, 3.0, 8.0, 0.0), sb::target_energy("arc", i, 11, 3.0, 8.0, 0.05));
  }
}

TEST(SetCosts, Weights) {
  struct Case {
    bool harmonic;
    bool bpm;
    sb::Weights w;
  };
  // The order is energy, tempo, key. Harmonic focus raises the key weight alone; tempo priority
  // triples its own weight and halves the energy's, and the two combine freely.
  const std::vector<Case> cases = {
      {false, false, {1.4, 0.9, 0.6}},
      {true, false, {1.4, 0.9, 1.6}},
      {false, true, {0.7, 0.9 * 3, 0.6}},
      {true, true, {0.7, 0.9 * 3, 1.6}},
  };
  for (const auto& c : cases) EXPECT_EQ(sb::weights(c.harmonic, c.bpm), c.w) << c.harmonic << c.bpm;
}

TEST(SetCosts, StepCost) {
  const sb::Weights w = sb::weights();
  const sb::History none;
  // The values are captured by copy because the returned functions outlive this call's parameters.
  // Any id other than A gets the second vocal share.
  const auto sound_of = [](std::optional<double> sim, std::optional<double> a, std::optional<double> b) {
    return sb::Sound{[sim](const std::string&, const std::string&) { return sim; },
                     [a, b](const std::string& id) { return id == "A" ? a : b; }};
  };

  // The opening position: the energy term alone, whatever the history and sound say.
  const sb::Sound loud = sound_of(-1.0, 0.9, 0.9);
  EXPECT_DOUBLE_EQ(sb::step_cost(nullptr, track("B", 7), 5.5, w, {{"A", "B"}}, &loud), 1.4 * 1.5 / 9);
  EXPECT_NEAR(sb::step_cost(nullptr, track("B", 7), 5.5, w, none), 0.233, 0.001);
  // An estimated energy weighs 0.6 of a known one: 0.2333 * 0.6 = 0.14.
  EXPECT_NEAR(sb::step_cost(nullptr, track("B", 7, "", 0, true), 5.5, w, none), 0.14, 1e-12);

  const sb::Candidate a = track("A", 6, "8A", 124);
  const sb::Candidate b = track("B", 6, "9A", 128);
  // Energy is on target and 4 / 128 is within the free tempo range, so what remains is the key,
  // 0.15 * 0.6 = 0.09.
  EXPECT_NEAR(sb::step_cost(&a, b, 6, w, none), 0.09, 1e-12);
  // A played transition takes off 0.35, so a step can cost less than zero.
  EXPECT_NEAR(sb::step_cost(&a, b, 6, w, {{"A", "B"}}), -0.26, 1e-12);
  EXPECT_NEAR(sb::step_cost(&a, b, 6, w, {{"B", "A"}}), 0.09, 1e-12);  // the other direction

  struct Sounded {
    std::optional<double> sim;
    std::optional<double> vocal_a;
    std::optional<double> vocal_b;
    double added;
  };
  // Sound adds 4 * (1 - similarity), with similarity above 1 counted as 1: 0.5 adds 2 and -1 adds
  // 8. Two vocal shares from 0.65 add 0.3 on their own, and an unknown share never clashes.
  const std::vector<Sounded> cases = {
      {std::nullopt, std::nullopt, std::nullopt, 0.0},
      {1.0, std::nullopt, std::nullopt, 0.0},
      {1.2, std::nullopt, std::nullopt, 0.0},
      {0.5, std::nullopt, std::nullopt, 2.0},
      {-1.0, std::nullopt, std::nullopt, 8.0},
      {std::nullopt, 0.65, 0.65, 0.3},  // no similarity: the clash still counts
      {std::nullopt, 0.65, 0.64, 0.0},
      {std::nullopt, 0.9, std::nullopt, 0.0},
      {0.75, 0.8, 0.7, 1.0 + 0.3},
  };
  for (const auto& c : cases) {
    const sb::Sound sound = sound_of(c.sim, c.vocal_a, c.vocal_b);
    EXPECT_NEAR(sb::step_cost(&a, b, 6, w, none, &sound), 0.09 + c.added, 1e-12)
        << (c.sim ? *c.sim : -9) << " " << (c.vocal_a ? *c.vocal_a : -9) << " " << (c.vocal_b ? *c.vocal_b : -9);
  }
}

}  // namespace
