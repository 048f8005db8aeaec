/*
 * Checks beat-grid arithmetic on small grids whose results can be worked out by hand. Markers are
 * thinned out, moved, folded to the first bar or expanded into single beats, and the fitting
 * functions go the other way, from beat times back to markers. A beat lasts 60000 / bpm ms, so the
 * usual 120 gives 500 ms beats and 2000 ms bars of four. Most tests run a table of named cases and
 * compare whole grids; the fitted ones allow for rounding.
 */
#include "zadidevi/grid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zadidevi::grid {
namespace {

using Grid = std::vector<TempoMarker>;

TEST(Grid, SimplifyDropsWhatTheLastKeptMarkerPredicts) {
  // A marker is dropped when the last kept one already predicts its place, tempo and beat number.
  // From the origin, 1000 ms is two beats on and so beat 3: that marker goes, but the same place
  // labelled beat 1 stays.
  struct Case {
    const char* name;
    Grid grid;
    Grid expected;
  };
  const TempoMarker origin{0, 120, 1};
  const std::vector<Case> cases{
      {"empty", {}, {}},
      {"one marker", {{1000, 120, 3}}, {{1000, 120, 3}}},
      {"sorted first", {{1000, 120, 3}, origin}, {origin}},
      {"two beats on, beat 3", {origin, {1000, 120, 3}}, {origin}},
      {"two beats on, beat 1", {origin, {1000, 120, 1}}, {origin, {1000, 120, 1}}},
      {"1.9 ms off", {origin, {1001.9, 120, 3}}, {origin}},
      {"2.1 ms off", {origin, {1002.1, 120, 3}}, {origin, {1002.1, 120, 3}}},
      {"tempo within 0.01", {origin, {1000, 120.005, 3}}, {origin}},
      {"tempo 0.01 away in doubles", {origin, {1000, 120.01, 3}}, {origin, {1000, 120.01, 3}}},
      {"same place, same beat", {origin, origin}, {origin}},
      {"same place, other beat", {origin, {0, 120, 2}}, {origin, {0, 120, 2}}},
      // Every marker is measured against the last kept one, so a thin drift still shows.
      {"drift accumulates",
       {origin, {500.8, 120, 2}, {1001.6, 120, 3}, {1502.4, 120, 4}},
       {origin, {1502.4, 120, 4}}},
      {"beat numbers before the marker wrap", {{1000, 120, 1}, {500, 120, 4}}, {{500, 120, 4}}},
  };
  // In the drift case the markers are 0.8, 1.6 and 2.4 ms off the origin's line, so only the last
  // passes the 2 ms limit. Measured against its neighbour each would be just 0.8 ms off and none
  // would be kept.
  for (const auto& c : cases) EXPECT_EQ(simplify(c.grid), c.expected) << c.name;
  // With the limit at 1 ms, the marker 1.9 ms off that the default drops is kept.
  EXPECT_EQ(simplify({origin, {1001.9, 120, 3}}, 1.0), (Grid{origin, {1001.9, 120, 3}}));
}

TEST(Grid, FirstDownbeatFoldsIntoTheFirstBar) {
  // The result lies from 0 up to, but not including, one bar. Beat 3 at 100 ms puts beat 1 at 100
  // - 1000 = -900, and one bar of 2000 ms brings it to 1100. Beat 5 at 700 goes back four beats to
  // -1300 and returns to 700.
  struct Case {
    TempoMarker marker;
    double expected;
  };
  const std::vector<Case> cases{{{1250, 120, 3}, 250.0}, {{100, 120, 3}, 1100.0}, {{0, 120, 1}, 0.0},
                                {{4500, 120, 1}, 500.0}, {{-100, 120, 1}, 1900.0}, {{700, 120, 5}, 700.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(first_downbeat_ms(c.marker), c.expected) << c.marker;
}

TEST(Grid, BeatPositionsExpandEverySection) {
  struct Case {
    // Each marker rules until the next one, which starts afresh with its own beat number: the beat
    // due at 2000 gives way to the marker at 1900. The end is exclusive, so with an end of 1900
    // that marker yields no beat. A first marker after zero is extended backwards, but one before
    // zero stays where it is.
    const char* name;
    Grid grid;
    double end_ms;
    std::vector<BeatPosition> expected;
  };
  const std::vector<Case> cases{
      {"one marker extended back", {{1250, 120, 3}}, 3000,
       {{250, 1}, {750, 2}, {1250, 3}, {1750, 4}, {2250, 1}, {2750, 2}}},
      {"tempo change", {{0, 120, 1}, {1900, 100, 1}}, 4000,
       {{0, 1}, {500, 2}, {1000, 3}, {1500, 4}, {1900, 1}, {2500, 2}, {3100, 3}, {3700, 4}}},
      {"end before the last marker", {{0, 120, 1}, {1900, 100, 1}}, 1900, {{0, 1}, {500, 2}, {1000, 3}, {1500, 4}}},
      {"single marker, end before it", {{1250, 120, 3}}, 1000, {{250, 1}, {750, 2}}},
      {"first marker before 0 not moved", {{-200, 120, 2}}, 900, {{-200, 2}, {300, 3}, {800, 4}}},
      {"unsorted", {{1900, 100, 1}, {0, 120, 1}}, 2500, {{0, 1}, {500, 2}, {1000, 3}, {1500, 4}, {1900, 1}}},
      {"empty", {}, 1000, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(beat_positions(c.grid, c.end_ms), c.expected) << c.name;
}

TEST(Grid, SectionsFromBeatsCutAtTempoChanges) {
  // Intervals of 500, 500, 500, 600 and 600 ms cut at 1500, three beats after the start, so the
  // new section begins on beat 4, or on beat 2 when counting began at 3. A section's tempo is
  // taken over its whole length, four beats in 2000 ms in the jitter case. A single time has no
  // interval and gives no marker.
  struct Case {
    const char* name;
    std::vector<double> beats;
    int first_beat;
    Grid expected;
  };
  const std::vector<Case> cases{
      {"tempo change", {0, 500, 1000, 1500, 2100, 2700}, 1, {{0, 120.0, 1}, {1500, 100.0, 4}}},
      {"first beat 3", {0, 500, 1000, 1500, 2100, 2700}, 3, {{0, 120.0, 3}, {1500, 100.0, 2}}},
      {"jitter within tolerance", {0, 501, 1000, 1501, 2000}, 1, {{0, 4 * 60000.0 / 2000, 1}}},
      {"jitter beyond tolerance", {0, 500, 1003, 1503}, 1,
       {{0, 60000.0 / 500, 1}, {500, 60000.0 / 503, 2}, {1003, 120.0, 3}}},
      {"one time", {100}, 1, {}},
      {"none", {}, 1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sections_from_beats(c.beats, 2.0, c.first_beat), c.expected) << c.name;
}

// Unlike simplify and beat_positions, shift does not sort, and a position may go below zero.
TEST(Grid, ShiftKeepsTheGivenOrder) {
  EXPECT_EQ(shift({}, 10), Grid{});
  const Grid grid{{1000, 120, 3}, {0, 128, 1}};
  EXPECT_EQ(shift(grid, -26), (Grid{{974, 120, 3}, {-26, 128, 1}}));
  EXPECT_EQ(grid, (Grid{{1000, 120, 3}, {0, 128, 1}}));
}

TEST(Grid, TempoOfZeroOrBelowIsRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double bpm : {0.0, -120.0, nan, inf}) {
    SCOPED_TRACE(bpm);
    EXPECT_THROW(first_downbeat_ms({0, bpm, 1}), TempoError);
    EXPECT_THROW(beat_positions({{0, bpm, 1}}, 1000), TempoError);
    EXPECT_THROW(beat_positions({{0, 120, 1}, {1000, bpm, 1}}, 2000), TempoError);
    // simplify needs the tempo of a marker it predicts from, which the first one is.
    EXPECT_THROW(simplify({{0, bpm, 1}, {1000, 120, 1}}), TempoError);
    EXPECT_THROW(fit_sections({{0, 1, bpm}, {500, 2, bpm}}), TempoError);
  }
  // A last marker's tempo is never needed by simplify.
  EXPECT_EQ(simplify({{0, 120, 1}, {1000, 0, 1}}), (Grid{{0, 120, 1}, {1000, 0, 1}}));
  // Equal times would mean a beat of no length, and falling times a negative tempo; both are
  // refused.
  EXPECT_THROW(sections_from_beats({100, 100, 100}), TempoError);
  EXPECT_THROW(sections_from_beats({1000, 500, 0}), TempoError);
}

// The spacing and the label are given apart so that a test can make them disagree. A LabelledBeat
// holds time, beat, tempo, whereas a TempoMarker holds position, tempo, beat; mixing up the order
// still compiles.
std::vector<LabelledBeat> even_beats(int count, double start, double beat_ms, double bpm, int first_beat = 1) {
  std::vector<LabelledBeat> beats;
  for (int i = 0; i < count; ++i) beats.push_back({start + i * beat_ms, ((first_beat - 1 + i) % 4) + 1, bpm});
  return beats;
}

TEST(Grid, FitSectionsFindsConstantTempoRuns) {
  struct Case {
    const char* name;
    std::vector<LabelledBeat> beats;
    Grid expected;
  };
  std::vector<Case> cases;
  cases.push_back({"none", {}, {}});
  // One beat has no spacing to fit, so its tempo can come only from its label.
  cases.push_back({"one beat", {{1234.5, 3, 123.45}}, {{1234.5, 60000.0 / (60000.0 / 123.45), 3}}});
  cases.push_back({"constant", even_beats(100, 0, 500, 120.0), {{0.0, 120.0, 1}}});

  std::vector<LabelledBeat> rounded;
  // At 128 a beat is 468.75 ms, so rounding moves beats by up to half a millisecond: 468.75
  // becomes 469 and 937.5 becomes 938. The fit must still give one section at exactly the labelled
  // tempo.
  for (int i = 0; i < 64; ++i) rounded.push_back({std::nearbyint(i * 468.75), (i % 4) + 1, 128.0});
  cases.push_back({"whole-millisecond beats at 128", rounded, {{0.0, 128.0, 1}}});
  std::vector<LabelledBeat> rounded_late = rounded;
  for (auto& beat : rounded_late) beat.time_ms += 10;
  cases.push_back({"the same from 10 ms", rounded_late, {{10.0, 128.0, 1}}});

  auto change = even_beats(16, 0, 500, 120.0);
  // The first run ends at 7500, and its next beat would fall at 8000. The second run starts at
  // 7980, one 480 ms beat after 7500, which is 125 BPM.
  const auto faster = even_beats(16, 7980, 480, 125.0);
  change.insert(change.end(), faster.begin(), faster.end());
  cases.push_back({"tempo change", change, {{0.0, 120.0, 1}, {7980.0, 125.0, 1}}});
  auto mislabelled = change;
  // With one label throughout, the spacing alone must still reveal the change to 125.
  for (auto& beat : mislabelled) beat.bpm = 120.0;
  cases.push_back({"tempo change, one label", mislabelled, {{0.0, 120.0, 1}, {7980.0, 125.0, 1}}});

  auto odd_inside = even_beats(32, 0, 500, 120.0);
  odd_inside[5].bpm = 121.0;
  cases.push_back({"odd label inside a run", odd_inside, {{0.0, 120.0, 1}}});
  auto odd_second = even_beats(32, 0, 500, 120.0);
  // A wrong label on the sixth beat is absorbed by its run, but on the second it is not: the first
  // two beats each become a section of their own, and the rest form one from 1000.
  odd_second[1].bpm = 121.0;
  cases.push_back({"odd label on the second beat", odd_second,
                   {{0.0, 120.0, 1}, {500.0, 121.0, 2}, {1000.0, 120.0, 3}}});

  // Jitter within the tolerances keeps one run; a beat 3 ms off breaks it.
  auto jitter = even_beats(16, 0, 500, 120.0);
  // The shifts alternate, so the fitted line starts close to 0, yet the marker is expected at 0.3,
  // the first beat's own time.
  for (std::size_t i = 0; i < jitter.size(); ++i) jitter[i].time_ms += (i % 2 == 0) ? 0.3 : -0.3;
  cases.push_back({"jitter within", jitter, {{0.3, 120.0, 1}}});

  for (const auto& c : cases) {
    const Grid got = fit_sections(c.beats);
    // Sizes must agree before the loop indexes both grids.
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].position_ms, c.expected[i].position_ms, 1e-9) << c.name << " #" << i;
      EXPECT_NEAR(got[i].bpm, c.expected[i].bpm, 1e-9) << c.name << " #" << i;
      EXPECT_EQ(got[i].beat, c.expected[i].beat) << c.name << " #" << i;
    }
  }
}

TEST(Grid, FitSectionsSplitsAtAJumpBeyondTheTolerances) {
  auto beats = even_beats(16, 0, 500, 120.0);
  for (std::size_t i = 8; i < beats.size(); ++i) beats[i].time_ms += 3.0;  // a 3 ms jump at beat 8
  const Grid got = fit_sections(beats);
  // Only the two ends are fixed here: a short section may lie between them around the jump. The
  // last one starts at 8 * 500 + 3 = 4003.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front().position_ms, 0.0);
  EXPECT_DOUBLE_EQ(got.front().bpm, 120.0);
  EXPECT_DOUBLE_EQ(got.back().bpm, 120.0);
  EXPECT_DOUBLE_EQ(got.back().position_ms, 4003.0);
}

TEST(Grid, FitSectionsSnapsOnlyWithinHalfAMillisecond) {
  // 32 beats at 500 ms, all but the first `late` ms after the line through the first beat:
  // the label's line starts late * 31 / 32 after the first beat.
  struct Case {
    double late;
    double expected_position;
  };
  // At the labelled spacing the line's start is the mean of the offsets, and 31 of the 32 beats
  // are late. For 0.4 that is 0.3875, within half a millisecond, so the marker snaps to the first
  // beat at 0. For 0.7 it is about 0.678, so the marker stays on the line.
  for (const auto& c : std::vector<Case>{{0.4, 0.0}, {0.7, 0.7 * 31 / 32}}) {
    auto beats = even_beats(32, 0, 500, 120.0);
    for (std::size_t i = 1; i < beats.size(); ++i) beats[i].time_ms += c.late;
    const Grid got = fit_sections(beats);
    ASSERT_EQ(got.size(), 1u) << c.late;
    EXPECT_NEAR(got[0].position_ms, c.expected_position, 1e-9) << c.late;
    EXPECT_DOUBLE_EQ(got[0].bpm, 120.0) << c.late;
  }
}

TEST(Grid, LineAndFitHelpers) {
  const auto [intercept, slope] = detail::fit_line({0, 1, 2, 3}, {10, 12, 14, 16});
  EXPECT_DOUBLE_EQ(intercept, 10.0);
  EXPECT_DOUBLE_EQ(slope, 2.0);
  // A single point fixes no slope, so the line is flat through it.
  EXPECT_EQ(detail::fit_line({5}, {7}), (std::pair{7.0, 0.0}));
  EXPECT_THROW(detail::fit_line({0, 1}, {1}), std::invalid_argument);
  EXPECT_THROW(detail::fit_line({}, {}), std::domain_error);
  // The residuals' RMS is sqrt(0.5 / 4), about 0.35; with 0.8 in the next check it is sqrt(1.28 /
  // 4), about 0.57.
  EXPECT_TRUE(detail::line_fits({0, 1, 2, 3}, {0, 0.5, -0.5, 0}, 0, 0));
  EXPECT_FALSE(detail::line_fits({0, 1, 2, 3}, {0, 0.8, -0.8, 0}, 0, 0));  // RMS above 0.5
  // Nineteen beats keep the RMS at sqrt(4.41 / 19), about 0.48, so only the limit on a single beat
  // can refuse this line.
  EXPECT_FALSE(detail::line_fits({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
                                 {2.1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0));  // one beat beyond 2 ms
  // A plain sum gives 0, because doubles near 1e16 are 2 apart and the added 1 is lost.
  EXPECT_DOUBLE_EQ(detail::compensated_sum({1e16, 1.0, -1e16}), 1.0);
}

}  // namespace
}  // namespace zadidevi::grid
