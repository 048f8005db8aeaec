// Tracks too short for the decoder's 20-s skip still get a tempo: the decoder reads them
// from the start whenever less than the tempo's 20 s of envelope lies after the skip.
#include "tessera/analysis/tempo.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "keytempo_synth.hpp"

namespace tessera::tempo {
namespace {

using testing_support::TempDir;

// The tempo a scan gets from a file: estimate_bpm of its excerpt, none when the excerpt
// cannot be decoded (the scans' track audio swallows that AudioError).
std::optional<Estimate> read_file(const std::filesystem::path& file, const Runner& runner = {}) {
  try {
    return estimate_bpm(excerpt(file, runner));
  } catch (const AudioError&) {
    return std::nullopt;
  }
}

TEST(ShortTracks, ClickTracksBetweenTwentyAndFortySecondsGetTheirTempo) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  struct Case {
    double seconds;
    double bpm;
    bool estimated;
  };
  const std::vector<Case> cases{
      {19.0, 124.0, false},  // under 20.1 s even from the start
      {22.0, 124.0, true},   // 2 s after the skip
      {30.0, 124.0, true},   // 10 s after the skip
      {38.0, 96.0, true},    // 18 s after the skip
      {38.0, 150.0, true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto file = testing_support::make_clicks(dir / "clicks.wav", c.bpm, c.seconds, {22050, 1, {}});
    const auto estimate = read_file(file);
    ASSERT_EQ(estimate.has_value(), c.estimated) << c.seconds;
    if (estimate) {
      EXPECT_NEAR(estimate->bpm, c.bpm, 1.0) << c.seconds;
    }
  }
}

// A decoder that answers clicks at 120 BPM: `after_skip` samples when asked to start 20 s
// in, `whole` samples from the start; it notes each start second asked for.
struct FakeDecoder {
  std::size_t after_skip;
  std::size_t whole;
  std::vector<std::string> starts{};

  Runner runner() {
    return [this](const std::vector<std::string>& args, const base::subprocess::Options&) {
      std::string start;
      for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-ss") start = args[i + 1];
      starts.push_back(start);
      auto samples = keytempo_synth::clicks(120.0, 60.0, SAMPLE_RATE);
      samples.resize(start == "0" ? whole : after_skip);
      base::subprocess::Result result;
      result.out.resize(samples.size() * sizeof(float));
      std::memcpy(result.out.data(), samples.data(), result.out.size());
      return result;
    };
  }
};

TEST(ShortTracks, TheDecoderStartsOverWhenLessThanTheTempoNeedsFollowsTheSkip) {
  const std::size_t whole = 30 * SAMPLE_RATE;
  struct Case {
    std::size_t after_skip;
    std::vector<std::string> starts;
  };
  const std::vector<Case> cases{
      {0, {"20", "0"}},
      {energy::MIN_SAMPLES, {"20", "0"}},
      {MIN_SIGNAL - 1, {"20", "0"}},
      {MIN_SIGNAL, {"20"}},
      {25 * SAMPLE_RATE, {"20"}},
  };
  for (const auto& c : cases) {
    FakeDecoder decoder{c.after_skip, whole};
    const auto estimate = read_file("/m/court.mp3", decoder.runner());
    EXPECT_EQ(decoder.starts, c.starts) << c.after_skip;
    ASSERT_TRUE(estimate) << c.after_skip;
    EXPECT_NEAR(estimate->bpm, 120.0, 0.5) << c.after_skip;
  }
}

TEST(ShortTracks, TheLeastSignalGivesExactlyTheEnvelopeTheTempoNeeds) {
  const auto signal = keytempo_synth::clicks(120.0, 30.0, SAMPLE_RATE);
  const std::span<const float> all(signal);
  EXPECT_EQ(onset_envelope(all.first(MIN_SIGNAL)).size(), MIN_ENVELOPE);
  EXPECT_TRUE(estimate_bpm(all.first(MIN_SIGNAL)));
  EXPECT_FALSE(estimate_bpm(all.first(MIN_SIGNAL - 1)));
}

}  // namespace
}  // namespace tessera::tempo
