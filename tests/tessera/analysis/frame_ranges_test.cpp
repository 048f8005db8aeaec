// The frame analysis shared out in ranges of frames over several threads: every split,
// ranges of one frame included, gives the bits of one reading from the first frame, the
// onsets at each range's start included (they need the three frames before it); so does
// the decoder's output kept in blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/analysis/energy_mik_internal.hpp"

namespace {

namespace mik = tessera::energy_mik;

// Noise with a tone and bursts that start and stop within a few frames: onsets at many
// frames, so that each range's first frames have a history that matters.
mik::Stereo busy_signal(Eigen::Index rows) {
  std::mt19937 generator(5);
  std::normal_distribution<double> noise(0.0, 0.02);
  mik::Stereo x(rows, 2);
  for (Eigen::Index i = 0; i < rows; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    const bool burst = std::fmod(t, 0.05) < 0.02;
    const double tone = burst ? 0.5 * std::sin(2 * 3.14159265358979323846 * (200.0 + 3000.0 * t) * t) : 0.0;
    x(i, 0) = static_cast<float>(tone + noise(generator));
    x(i, 1) = static_cast<float>(0.3 * tone + noise(generator));
  }
  return x;
}

template <typename M>
bool same_bits(const M& a, const M& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(float)) == 0;
}

TEST(FrameRanges, EverySplitGivesTheBitsOfOneReading) {
  const mik::Stereo x = busy_signal(2048 + 60 * 682 + 300);  // 61 frames
  const mik::Frames whole = mik::detail::frame_analysis(x, {1, 1000});
  ASSERT_EQ(whole.rms_time.size(), 61);
  ASSERT_GT(whole.onset.maxCoeff(), 0.0f);
  struct Split {
    std::size_t threads;
    Eigen::Index frames;
  };
  // Ranges of one to four frames (a start inside the three-frame history of the one
  // before), a last range shorter than the others, one range for all, more threads than
  // ranges.
  const Split splits[] = {{4, 1}, {2, 2}, {3, 3}, {4, 4}, {2, 7}, {4, 60}, {4, 61}, {3, 1000}, {8, 30}};
  for (const Split& split : splits) {
    const mik::Frames got = mik::detail::frame_analysis(x, {split.threads, split.frames});
    const std::string where = std::to_string(split.threads) + " threads, ranges of " + std::to_string(split.frames);
    EXPECT_TRUE(same_bits(got.rms_time, whole.rms_time)) << where;
    EXPECT_TRUE(same_bits(got.rms_spec, whole.rms_spec)) << where;
    EXPECT_TRUE(same_bits(got.onset, whole.onset)) << where;
    EXPECT_TRUE(same_bits(got.rest, whole.rest)) << where;
  }
}

TEST(FrameRanges, TheTrackTooShortIsRefusedWhateverTheSplit) {
  const mik::Stereo x = busy_signal(2048 + 6 * 682);  // 7 frames
  EXPECT_THROW(mik::detail::frame_analysis(x, {4, 1}), mik::AudioError);
}

// The decoder's output comes in pieces of any size. Kept in blocks, each float reads back
// as it came, alone, in a run across blocks, as rows and through the frame analysis, for
// blocks of one float up to the size a real track uses.
TEST(DecodedBlocks, PiecesOfAnySizeReadBackAsTheyCame) {
  const mik::Stereo x = busy_signal(2048 + 20 * 682 + 77);
  const std::string bytes(reinterpret_cast<const char*>(x.data()), static_cast<std::size_t>(x.size()) * sizeof(float));
  const mik::Frames whole = mik::frame_analysis(x);
  const std::size_t pieces[] = {1, 3, 7, 4096, 5, 65536, 2, 8};
  for (const int shift : {2, 3, 5, 12, mik::detail::Decoded::kBlockShift}) {
    const std::string where = "blocks of 2^" + std::to_string(shift) + " bytes";
    mik::detail::Decoded got(shift);
    for (std::size_t at = 0, i = 0; at < bytes.size(); ++i) {
      const std::size_t take = std::min(pieces[i % std::size(pieces)], bytes.size() - at);
      got.append(std::string_view(bytes).substr(at, take));
      at += take;
    }
    ASSERT_EQ(got.size(), bytes.size()) << where;
    bool each_same = true;
    for (Eigen::Index i = 0; i < x.size(); ++i) {
      const float v = got.value(static_cast<std::size_t>(i));
      each_same = each_same && std::memcmp(&v, x.data() + i, sizeof v) == 0;
    }
    EXPECT_TRUE(each_same) << where;
    std::vector<float> run(1001);
    got.copy_values(123, run.size(), run.data());
    EXPECT_EQ(std::memcmp(run.data(), x.data() + 123, run.size() * sizeof(float)), 0) << where;
    EXPECT_TRUE(same_bits(mik::decode_f32le(got), x)) << where;
    const mik::Frames frames = mik::detail::frame_analysis_raw(got, x.rows());
    EXPECT_TRUE(same_bits(frames.rms_time, whole.rms_time)) << where;
    EXPECT_TRUE(same_bits(frames.rms_spec, whole.rms_spec)) << where;
    EXPECT_TRUE(same_bits(frames.onset, whole.onset)) << where;
    EXPECT_TRUE(same_bits(frames.rest, whole.rest)) << where;
  }
  EXPECT_TRUE(same_bits(mik::decode_f32le(mik::detail::Decoded::of(bytes, 4)), x));
  // One float short of the rows asked for: the analysis refuses rather than read past the end.
  const auto short_by_one = mik::detail::Decoded::of(std::string_view(bytes).substr(0, bytes.size() - sizeof(float)));
  EXPECT_THROW(mik::detail::frame_analysis_raw(short_by_one, x.rows()), std::invalid_argument);
  // Blocks of one float up to 1 GiB; none smaller than a float, none larger.
  EXPECT_NO_THROW(mik::detail::Decoded(30));
  EXPECT_THROW(mik::detail::Decoded(1), std::invalid_argument);
  EXPECT_THROW(mik::detail::Decoded(31), std::invalid_argument);
}

}  // namespace
