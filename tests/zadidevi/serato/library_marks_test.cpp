/*
 * Checks the conversion of cue points, loops and tempo grids between the library's own types and
 * Serato's. Going out, markers_for_track returns the Serato markers together with notes on
 * whatever did not fit; coming in, cues_from_serato and grid_from_serato do the reverse. The last
 * test shifts a whole track by an offset and feeds the result through the same output functions.
 * Most expectations are tables of small cases, each with a label that is printed on failure.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zadidevi/colours.hpp"
#include "zadidevi/serato/library.hpp"

using namespace zadidevi;
using namespace zadidevi::serato;

namespace {

// A cue with a slot asks for that Serato position; memory below leaves the slot unset, so such a
// cue must be given a free one.
Cue hot(int slot, double ms, std::string name = {}) { return Cue(CueRole::CUE, ms, std::nullopt, slot, std::move(name)); }
Cue memory(double ms, CueRole role = CueRole::CUE) { return Cue(role, ms); }
Cue loop(double start, std::optional<double> end, std::optional<int> slot = std::nullopt) {
  return Cue(CueRole::LOOP, start, end, slot);
}
// With convert false, cues without a slot are not placed and are counted in a note instead.
SeratoWriteOptions options(bool convert = true) {
  SeratoWriteOptions o;
  o.volume_root = "/";
  o.memory_cues_to_hot_cues = convert;
  return o;
}
// Keeps the order of the markers, so the comparisons check the order of output as well as slot and
// time.
std::vector<std::pair<std::int64_t, std::int64_t>> slots(const Markers2& m) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const SeratoCue& c : m.cues) out.emplace_back(c.index, c.position_ms);
  return out;
}
using Slots = std::vector<std::pair<std::int64_t, std::int64_t>>;

}  // namespace

TEST(SeratoMarksOut, ATrackWithoutCues) {
  Track track("x", "/a.mp3");
  track.bpm_locked = true;
  auto [markers, notes] = markers_for_track(track, options());
  EXPECT_TRUE(markers.cues.empty());
  EXPECT_TRUE(markers.loops.empty());
  EXPECT_EQ(markers.bpm_locked, true);
  EXPECT_FALSE(markers.track_colour);
  EXPECT_TRUE(notes.empty());
  // Zero is a real colour here, distinct from the unset colour above, which gives no track colour.
  track.colour = 0;
  EXPECT_EQ(markers_for_track(track, options()).first.track_colour, colours::serato_track_from_display(0));
}

TEST(SeratoMarksOut, SlotsAndLeftOvers) {
  struct Case {
    const char* what;
    std::vector<Cue> cues;
    bool convert;
    Slots expected;
    std::vector<std::string> notes;
  };
  std::vector<Cue> eight_and_three;
  for (int s = 0; s < 8; ++s) eight_and_three.push_back(hot(s, 10000.0 * (s + 1)));
  eight_and_three.push_back(memory(10001));  // duplicate of slot 0's cue
  // These two lie 2 ms apart, yet the note counts both. With all slots taken neither is placed, so
  // there is no placed cue to make the other a duplicate.
  eight_and_three.push_back(memory(55000));
  eight_and_three.push_back(memory(55002));
  // When two cues want one slot the earlier wins: 3000 keeps slot 2 and 8000 moves to slot 0, the
  // lowest free one. A memory cue less than 5 ms from a placed cue is dropped without a note, so
  // 1000.4 falls to 1002.6, while 1005 against 1000 stays. Times round to whole milliseconds with
  // halves going to the even side: 1234.5 gives 1234 and 1235.5 gives 1236.
  const std::vector<Case> cases{
      {"two in slot 2", {hot(2, 8000), hot(2, 3000)}, true, {{2, 3000}, {0, 8000}}, {}},
      {"slot 8 is no hot slot", {hot(8, 100)}, true, {{0, 100}}, {}},
      {"loop with slot gives a hot cue too", {loop(10000, 14000, 3)}, true, {{3, 10000}}, {}},
      {"loop beyond the slots is only a loop", {loop(10000, 14000, 9)}, true, {}, {}},
      {"duplicate memory cue dropped", {hot(0, 1002.6), memory(1000.4)}, true, {{0, 1003}}, {}},
      {"exactly 5 ms is no duplicate", {hot(0, 1000), memory(1005)}, true, {{0, 1000}, {1, 1005}}, {}},
      {"two memory cues 3 ms apart", {memory(2003), memory(2000)}, true, {{0, 2000}}, {}},
      {"no free slot", eight_and_three, true,
       {{0, 10000}, {1, 20000}, {2, 30000}, {3, 40000}, {4, 50000}, {5, 60000}, {6, 70000}, {7, 80000}},
       {"2 cue(s) had no free Serato hot cue slot"}},
      {"conversion off", {memory(1), memory(2), memory(3), memory(4)}, false, {},
       {"4 cue(s) had no free Serato hot cue slot"}},
      {"halves to even", {hot(0, 1234.5), hot(1, 1235.5)}, true, {{0, 1234}, {1, 1236}}, {}},
  };
  for (const Case& c : cases) {
    Track track("x", "/a.mp3");
    track.cues = c.cues;
    auto [markers, notes] = markers_for_track(track, options(c.convert));
    EXPECT_EQ(slots(markers), c.expected) << c.what;
    EXPECT_EQ(notes, c.notes) << c.what;
  }
}

TEST(SeratoMarksOut, NamesAndColoursOfPlacedCues) {
  Track track("x", "/a.mp3");
  track.cues = {memory(100, CueRole::INTRO), memory(200, CueRole::FADE_IN), memory(300, CueRole::MAIN),
                memory(400, CueRole::CUE), hot(7, 500)};
  track.cues[0].colour = 0xC02626;
  auto markers = markers_for_track(track, options()).first;
  std::vector<std::string> names;
  for (const SeratoCue& c : markers.cues) names.push_back(c.name);
  // The cue with slot 7 comes first although it is the latest, since cues with their own slot are
  // placed before the others. A memory cue without a name is named after its role, except for a
  // plain CUE.
  EXPECT_EQ(names, (std::vector<std::string>{"", "Intro", "Fade_In", "Main", ""}));
  EXPECT_EQ(markers.cues[0].colour, colours::serato_cue_from_display(std::nullopt, 7));
  EXPECT_EQ(markers.cues[1].colour, 0xCC0000);
}

TEST(SeratoMarksOut, SavedLoops) {
  Track track("x", "/a.mp3");
  // Added from latest to earliest, so indexes that rise with the start time prove that the loops
  // are sorted.
  for (int i = 9; i >= 0; --i) track.cues.push_back(loop(1000.0 * i, 1000.0 * i + 500));
  track.cues.push_back(loop(20000, std::nullopt));
  auto [markers, notes] = markers_for_track(track, options());
  ASSERT_EQ(markers.loops.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(markers.loops[i].index, static_cast<std::int64_t>(i));
    EXPECT_EQ(markers.loops[i].start_ms, static_cast<std::int64_t>(1000 * i));
    EXPECT_EQ(markers.loops[i].colour, colours::SERATO_LOOP_COLOUR);
  }
  // Ten closed loops and one without an end make 11; eight fit, which leaves 3.
  EXPECT_EQ(notes, std::vector<std::string>{"3 loop(s) beyond Serato's 8 saved loops"});

  Track open("y", "/a.mp3");
  // An end before the start is replaced by the start, so the loop goes out with 700 for both.
  open.cues = {loop(700, 0.0)};
  EXPECT_EQ(markers_for_track(open, options()).first.loops.at(0).end_ms, 700);
}

TEST(SeratoGrid, ToSerato) {
  using G = GridMarker;
  struct Case {
    const char* what;
    std::vector<TempoMarker> grid;
    std::vector<G> expected;
  };
  // A Serato marker sits on beat 1. At 120 BPM a beat is 500 ms, so beat 3 at 1100 moves back 1000
  // to 0.1 s; from 600 that would be -400, so a bar of 2000 is added, giving 1.6 s. Markers before
  // the last hold a beat count, the last holds the tempo: 30 s at 128 BPM is 64 beats. Counts
  // round halves to even (2.5 to 2, 3.5 to 4) and are at least 1.
  const std::vector<Case> cases{
      {"empty", {}, {}},
      {"no tempo", {TempoMarker(0, 0), TempoMarker(10, -1)}, {}},
      {"single", {TempoMarker(100, 120, 1)}, {G{0.1, 120.0, std::nullopt}}},
      {"beat 3 moved back", {TempoMarker(1100, 120, 3)}, {G{0.1, 120.0, std::nullopt}}},
      {"moved past the start", {TempoMarker(600, 120, 3)}, {G{1.6, 120.0, std::nullopt}}},
      {"beat 0", {TempoMarker(250, 120, 0)}, {G{0.75, 120.0, std::nullopt}}},
      {"beat 4", {TempoMarker(250, 120, 4)}, {G{0.75, 120.0, std::nullopt}}},
      {"two", {TempoMarker(0, 128), TempoMarker(30000, 130)}, {G{0.0, std::nullopt, 64}, G{30.0, 130.0, std::nullopt}}},
      {"2.5 beats", {TempoMarker(0, 120), TempoMarker(1250, 120)}, {G{0.0, std::nullopt, 2}, G{1.25, 120.0, std::nullopt}}},
      {"3.5 beats", {TempoMarker(0, 120), TempoMarker(1750, 120)}, {G{0.0, std::nullopt, 4}, G{1.75, 120.0, std::nullopt}}},
      {"at least one", {TempoMarker(0, 120), TempoMarker(100, 120)}, {G{0.0, std::nullopt, 1}, G{0.1, 120.0, std::nullopt}}},
      {"later marker not after", {TempoMarker(1100, 120, 3), TempoMarker(100, 120)}, {G{0.1, 120.0, std::nullopt}}},
  };
  for (const Case& c : cases) EXPECT_EQ(grid_to_serato(c.grid), c.expected) << c.what;
}

TEST(SeratoGrid, FromSerato) {
  using G = GridMarker;
  // The tempo of a marker with a beat count comes from the distance to the next one: 64 beats in
  // 30 s is 128 BPM.
  EXPECT_EQ(grid_from_serato({G{0.5, std::nullopt, 64}, G{30.5, 128.0, std::nullopt}}),
            (std::vector<TempoMarker>{TempoMarker(500, 128, 1), TempoMarker(30500, 128, 1)}));
  // A beat count with no following marker gives no tempo, so nothing is returned.
  EXPECT_TRUE(grid_from_serato({G{1.0, std::nullopt, 4}}).empty());
  EXPECT_TRUE(grid_from_serato({}).empty());
  EXPECT_TRUE(grid_from_serato({G{1.0, 0.0, std::nullopt}}).empty());
  // The first marker spans no time and is skipped. The second has 4 beats in 2 s, which is 120
  // BPM.
  EXPECT_EQ(grid_from_serato({G{2.0, std::nullopt, 4}, G{2.0, std::nullopt, 4}, G{4.0, 100.0, std::nullopt}}),
            (std::vector<TempoMarker>{TempoMarker(2000, 120, 1), TempoMarker(4000, 100, 1)}));
}

TEST(SeratoCuesIn, HotCuesThenLoopsByIndex) {
  Markers2 m;
  m.cues = {SeratoCue{5, 300, 0xFFFFFF, "a"}, SeratoCue{1, 100, 0xCC0000, ""}};
  m.loops = {SeratoLoop{3, 10, 20, 0x123456, true, "three"}, SeratoLoop{0, 30, 40, kLoopColour, false, ""},
             SeratoLoop{1, 50, 50, kLoopColour, false, "empty"}};
  std::vector<Cue> cues = cues_from_serato(m);
  // Five marks go in and four come out: the loop that starts and ends at 50 has no length and is
  // dropped. Hot cues keep their given order, loops are sorted by index, and a loop's index is not
  // kept as a slot.
  ASSERT_EQ(cues.size(), 4u);
  EXPECT_EQ(cues[0], Cue(CueRole::CUE, 300, std::nullopt, 5, "a", std::nullopt));
  EXPECT_EQ(cues[1], Cue(CueRole::CUE, 100, std::nullopt, 1, "", 0xC02626));
  EXPECT_EQ(cues[2], Cue(CueRole::LOOP, 30, 40.0));
  EXPECT_EQ(cues[3], Cue(CueRole::LOOP, 10, 20.0, std::nullopt, "three", std::nullopt, true));
}

TEST(SeratoMoves, TheCopyMovesAndTheTrackStays) {
  Track track("x", "/a.mp3");
  track.cues = {hot(0, 1000), loop(2000, 3000)};
  track.grid = {TempoMarker(0, 120)};
  // About 26.122 ms, so the cue at 1000 is written as 1026 and the grid start at 0 becomes
  // 0.026122 s.
  const double offset = 1152000.0 / 44100;
  Track copy = moved_track(track, offset);
  EXPECT_EQ(track.cues[0].position_ms, 1000);
  EXPECT_EQ(track.grid[0].position_ms, 0);
  EXPECT_DOUBLE_EQ(copy.cues[0].position_ms, 1000 + offset);
  EXPECT_FALSE(copy.cues[0].end_ms);
  EXPECT_DOUBLE_EQ(*copy.cues[1].end_ms, 3000 + offset);
  EXPECT_EQ(markers_for_track(copy, options()).first.cues[0].position_ms, 1026);
  EXPECT_DOUBLE_EQ(grid_to_serato(copy.grid)[0].position_s, 0.026122448979591838);
  // Unlike moved_track, this changes its argument: about 1026.12 less 52.24 is 973.88.
  move_track(copy, -2 * offset);
  EXPECT_LT(copy.cues[0].position_ms, 1000);
}
