// The synthesised music's cuts: the slow key tests read one render's prefixes instead of a
// render per length, and must read the very samples a render at that length gives.
#include "keytempo_synth.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace keytempo_synth {
namespace {

Track at_length(Track t, double seconds) {
  t.seconds = seconds;
  return t;
}

TEST(SynthCuts, EachCutIsTheRenderOfItsOwnLength) {
  // A chord cycle with a kick, as the cycle tests cut it, and a plucked loop over a tonic
  // pedal: lengths out of order, one twice, ends part-way through a chord and a kick, each
  // cut scaled to its own peak.
  Track cycle;
  cycle.key = 12;
  cycle.chords = {{3, {0, 4, 7}, 8}, {5, {0, 3, 7}, 4}, {7, {0, 4, 7, 10}, 4}, {0, {0, 3, 7}, 4}};
  cycle.bpm = 120.0;
  cycle.kick = true;
  cycle.a4 = 441.0;
  Track loop;
  loop.key = 2;
  loop.loop = 3;
  loop.pedal = true;
  loop.timbre = timbres()[3];
  loop.bpm = 134.0;
  loop.kick = true;
  loop.a4 = 444.0;
  const std::vector<double> lengths{4.1, 1.3, 2.77, 4.1, 0.5};
  for (const auto& [name, track] : {std::pair<std::string, Track>{"cycle", cycle}, {"loop", loop}}) {
    const auto cuts = render_cuts(track, lengths);
    ASSERT_EQ(cuts.size(), lengths.size()) << name;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      const auto alone = render(at_length(track, lengths[i]));
      ASSERT_EQ(cuts[i].size(), alone.size()) << name << " " << lengths[i];
      EXPECT_TRUE(cuts[i] == alone) << name << " " << lengths[i];
    }
    // The short cuts' own peak is not the longest's: a cut left at the longest's scale differs.
    const auto longest = render(at_length(track, 4.1));
    EXPECT_FALSE(std::equal(cuts[1].begin(), cuts[1].end(), longest.begin())) << name;
  }
}

TEST(SynthCuts, ATrackWithNoiseIsRefused) {
  // Drums and a busy bed draw their noise hit after hit: a hit cut short at the end of a cut
  // would change the noise of the next, so no cut of theirs is a prefix of a longer render.
  Track t;
  t.kick = true;
  EXPECT_EQ(render_cuts(t, {1.0, 2.0}).size(), 2u);
  t.drums = true;
  EXPECT_THROW(render_cuts(t, {1.0, 2.0}), std::invalid_argument);
  t.drums = false;
  t.busy = true;
  EXPECT_THROW(render_cuts(t, {1.0, 2.0}), std::invalid_argument);
}

}  // namespace
}  // namespace keytempo_synth
