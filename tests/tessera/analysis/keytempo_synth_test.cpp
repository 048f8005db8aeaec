// The synthesised music's cuts: the slow key tests read one render's prefixes instead of a
// render per length, and must read the very samples a render at that length gives.
#include "keytempo_synth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace keytempo_synth {
namespace {

Track at_length(Track t, double seconds) {
  t.seconds = seconds;
  return t;
}

TEST(SynthCuts, EachCutIsTheRenderOfItsOwnLength) {
  // A chord cycle with a kick, as the cycle tests cut it; a plucked loop over a tonic pedal
  // with drums, as the kept-key tests cut it; and a busy loop, whose bed and hats draw their
  // noise over the whole length. Lengths out of order, one twice, ends part-way through a
  // chord and a drum hit (which then draws less noise), each cut scaled to its own peak of 0.8.
  Track cycle;
  cycle.key = 12;
  cycle.chords = {{3, {0, 4, 7}, 8}, {5, {0, 3, 7}, 4}, {7, {0, 4, 7, 10}, 4}, {0, {0, 3, 7}, 4}};
  cycle.bpm = 120.0;
  cycle.kick = true;
  cycle.a4 = 441.0;
  Track drums;
  drums.key = 2;
  drums.loop = 3;
  drums.pedal = true;
  drums.timbre = timbres()[3];
  drums.bpm = 134.0;
  drums.drums = true;
  drums.a4 = 444.0;
  Track busy;
  busy.key = 19;
  busy.loop = 1;
  busy.bpm = 97.0;
  busy.kick = true;
  busy.busy = true;
  const std::vector<double> lengths{4.1, 1.3, 2.77, 4.1, 0.5};
  for (const auto& [name, track] :
       {std::pair<std::string, Track>{"cycle", cycle}, {"drums", drums}, {"busy", busy}}) {
    const auto cuts = render_cuts(track, lengths);
    ASSERT_EQ(cuts.size(), lengths.size()) << name;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      const auto alone = render(at_length(track, lengths[i]));
      ASSERT_EQ(cuts[i].size(), alone.size()) << name << " " << lengths[i];
      EXPECT_TRUE(cuts[i] == alone) << name << " " << lengths[i];
      float loudest = 0.0f;
      for (float x : cuts[i]) loudest = std::max(loudest, std::fabs(x));
      EXPECT_EQ(loudest, 0.8f) << name << " " << lengths[i];
    }
    // The short cut's own peak is not the longest's: a cut left at the longest's scale differs.
    const auto longest = render(at_length(track, 4.1));
    EXPECT_FALSE(std::equal(cuts[1].begin(), cuts[1].end(), longest.begin())) << name;
  }
}

}  // namespace
}  // namespace keytempo_synth
