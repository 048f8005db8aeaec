// Waveform overviews: the walk of an analysis file's sections, the reduction to 400
// points, ffmpeg's peak levels, and a measurement that fails in each way it can.
#include <gtest/gtest.h>

#include <cmath>

#include "support/temp_dir.hpp"
#include "tessera/studio/waveform.hpp"
#include "tessera/studio/waveform_fixture.hpp"

namespace {

namespace waveform = tessera::studio::waveform;
using studio_testing::dat_file;
using studio_testing::DatSection;
using studio_testing::preview_section;

// Gives n values that climb from `start` and wrap after 31, so they stay within the heights 0 to
// 31: range(3, 30) is 30, 31, 0.
std::vector<int> range(int n, int start = 0) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back((start + i) % 32);
  return out;
}

TEST(WaveformOverview, KeepsShortListsAndTakesTheLargestOfEachBucket) {
  EXPECT_TRUE(waveform::overview({}).empty());
  EXPECT_EQ(waveform::overview(range(400)), range(400));
  std::vector<int> six_hundred(600);
  for (std::size_t i = 0; i < 600; ++i) six_hundred[i] = static_cast<int>(i % 3);
  const auto points = waveform::overview(six_hundred);
  ASSERT_EQ(points.size(), 400u);
  // Point i covers positions floor(i*600/400) .. floor((i+1)*600/400)-1: one or two values.
  for (std::size_t i = 0; i < 400; ++i) {
    // The product comes before the division, since 600 / 400 alone would be cut to 1. Point 0
    // covers position 0 and is 0; point 1 runs from 1 to below 3, holds the values 1 and 2, and is
    // 2.
    const std::size_t from = i * 600 / 400, to = (i + 1) * 600 / 400;
    int most = 0;
    for (std::size_t j = from; j < to; ++j) most = std::max(most, six_hundred[j]);
    EXPECT_EQ(points[i], most) << i;
  }
}

TEST(WaveformDat, TheFirstUsablePreviewSectionWins) {
  std::vector<std::uint8_t> entries;
  // The height is in the low five bits of an entry: 0xFF gives 31 and 0xE0 gives 0, although its
  // upper three bits are set.
  for (int i = 0; i < 400; ++i) entries.push_back(static_cast<std::uint8_t>(i % 2 == 0 ? 0xFF : 0xE0));
  struct Case {
    std::string name;
    std::vector<DatSection> sections;
    std::size_t points;
  };
  const std::vector<Case> cases{
      {"400 entries", {{"PPTH", 12, {1, 2, 3}}, preview_section(entries)}, 400},
      {"count 1 skipped", {preview_section({7}), preview_section({3, 4})}, 2},
      {"header 16 skipped", {{"PWAV", 16, {0, 0, 0, 2, 5, 6}}, preview_section({9, 10})}, 2},
      {"no preview", {{"PPTH", 12, {1}}, {"PWAV", 16, {0, 0, 0, 1}}}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(waveform::dat_peaks(dat_file(c.sections)).size(), c.points) << c.name;
  }
  const auto heights = waveform::dat_peaks(dat_file({preview_section(entries)}));
  ASSERT_EQ(heights.size(), 400u);
  EXPECT_EQ(heights[0], 31);
  EXPECT_EQ(heights[1], 0);
  // A section with a single entry is passed over for the next one. There, 36 is 0x24, whose low
  // five bits are 4.
  EXPECT_EQ(waveform::dat_peaks(dat_file({preview_section({7}), preview_section({3, 36})})), (std::vector<int>{3, 4}));
  // 4096 entries give 400 points, each the largest of 10 or 11.
  std::vector<std::uint8_t> many(4096, 1);
  // The only high value is at the very last position. The last bucket runs from 399 * 4096 / 400 =
  // 4085 to 4095, so a walk that stopped short of the end would miss it.
  many[4095] = 30;
  const auto reduced = waveform::dat_peaks(dat_file({preview_section(many)}));
  ASSERT_EQ(reduced.size(), 400u);
  EXPECT_EQ(reduced.back(), 30);
  EXPECT_EQ(reduced.front(), 1);
}

TEST(WaveformDat, DamagedFilesGiveNoPoints) {
  const auto good = dat_file({preview_section({3, 4, 5})});
  auto damaged_section = good;
  // The section's total length below its header length ends the walk.
  damaged_section[28 + 8] = 0;
  // The section starts after the container's 28 bytes and has its total length at offset 8, high
  // byte first. These four bytes make it 4, below the header length of 20.
  damaged_section[28 + 9] = 0;
  damaged_section[28 + 10] = 0;
  damaged_section[28 + 11] = 4;
  auto bad_container = good;
  // Byte 11 is the low byte of the container's total length: 28 + 12 + 8 + 3 = 51 becomes 52, one
  // more than the file holds.
  bad_container[11] = static_cast<char>(bad_container[11] + 1);  // longer than the bytes
  const std::vector<std::pair<std::string, std::string>> cases{
      {"short", good.substr(0, 11)},
      {"no tag", "XMAI" + good.substr(4)},
      {"section", damaged_section},
      {"container", bad_container},
  };
  for (const auto& [name, bytes] : cases) EXPECT_TRUE(waveform::dat_peaks(bytes).empty()) << name;
  EXPECT_EQ(waveform::dat_peaks(good).size(), 3u);
}

TEST(WaveformDat, FilesUpToEightMebibytesAreRead) {
  testing_support::TempDir dir;
  auto padded = [](std::size_t size) {
    auto bytes = dat_file({preview_section({3, 4}), DatSection{"PPAD", 12, {}}});
    // `size` must be at least that of the two bare sections, or this unsigned difference wraps
    // round.
    const std::size_t pad = size - bytes.size();
    // Grow the last section and the container to the wanted size.
    bytes += std::string(pad, '\0');
    auto put = [&](std::size_t at, std::uint64_t v) {
      for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    };
    put(8, bytes.size());
    // The last section's 12-byte header sits just before the padding, so its total length is 8
    // bytes into that header. Both lengths must match the new size, so that the larger file is
    // well formed and is refused for its size alone.
    put(bytes.size() - pad - 12 + 8, 12 + pad);
    return bytes;
  };
  testing_support::write_file(dir / "exact.DAT", padded(waveform::MAX_DAT));
  testing_support::write_file(dir / "over.DAT", padded(waveform::MAX_DAT + 1));
  // The limit itself is accepted and one byte more gives no points, whereas a file that is absent
  // throws.
  EXPECT_EQ(waveform::rb_peaks(dir / "exact.DAT"), (std::vector<int>{3, 4}));
  EXPECT_TRUE(waveform::rb_peaks(dir / "over.DAT").empty());
  EXPECT_THROW(waveform::rb_peaks(dir / "absent.DAT"), std::filesystem::filesystem_error);
}

TEST(WaveformAudio, LevelsFollowThePeakInDecibels) {
  struct Case {
    double db;
    int level;
  };
  // The levels follow 31 * 10^(db / 20), rounded: -6 gives 15.5 and so 16, -20 gives 3.1 and so 3,
  // -40 gives 0.3 and so 0. Peaks above 0 dB stay at 31, and a value that is not a number counts
  // as silence.
  const std::vector<Case> cases{{0, 31}, {3, 31}, {-6, 16}, {-20, 3}, {-40, 0}, {-INFINITY, 0}, {NAN, 0}};
  for (const auto& c : cases) EXPECT_EQ(waveform::level_of(c.db), c.level) << c.db;
  // Lines with another key are skipped, but a peak line whose value cannot be read throws, as the
  // last check shows.
  EXPECT_EQ(waveform::levels_of_output("frame:0\nlavfi.astats.Overall.Peak_level=-6.000\n"
                                       "lavfi.astats.Overall.Peak_level=-inf\nautre=1\n"
                                       "lavfi.astats.Overall.Peak_level=0.5\n"),
            (std::vector<int>{16, 0, 31}));
  EXPECT_THROW(waveform::levels_of_output("lavfi.astats.Overall.Peak_level=abc\n"), std::invalid_argument);
}

TEST(WaveformAudio, TheMeasurementRunsFfmpegWithItsArgumentsAndFailsQuietly) {
  std::vector<std::string> seen;
  waveform::World world;
  world.find_ffmpeg = [] { return std::filesystem::path("/opt/ffmpeg"); };
  std::string output = "lavfi.astats.Overall.Peak_level=-20\nlavfi.astats.Overall.Peak_level=0\n";
  int status = 0;
  bool hang = false;
  // The captures are by reference, so changing `status`, `hang` or `output` later steers the next
  // measurement without building a new world.
  world.run = [&](const std::vector<std::string>& argv, const base::subprocess::Options& options) {
    seen = argv;
    EXPECT_FALSE(options.capture_err);
    EXPECT_EQ(options.timeout, std::chrono::seconds(16));
    if (hang) throw base::subprocess::Failure("TimeoutExpired", "16 s");
    return base::subprocess::Result{status, output, ""};
  };
  EXPECT_EQ(waveform::audio_peaks("/m/a.wav", world), (std::vector<int>{3, 31}));
  ASSERT_EQ(seen.size(), 21u);
  EXPECT_EQ(seen[0], "/opt/ffmpeg");
  // One second more than the 1800 allowed is asked for, so that a longer track can be told from
  // one that ends at the limit.
  EXPECT_EQ(seen[11], "1801");
  EXPECT_EQ(seen[13], "/m/a.wav");
  EXPECT_EQ(seen[16], "-af");
  EXPECT_EQ(seen[20], "-");

  // The output still holds two good levels, so it is the exit status alone that empties the
  // result.
  status = 1;
  EXPECT_TRUE(waveform::audio_peaks("/m/a.wav", world).empty());
  status = 0;
  hang = true;
  EXPECT_TRUE(waveform::audio_peaks("/m/a.wav", world).empty());
  hang = false;
  output.clear();
  // At 20 levels a second, 1800 s give 36000 levels; this is one more.
  for (int i = 0; i < 36001; ++i) output += "lavfi.astats.Overall.Peak_level=-1\n";
  EXPECT_TRUE(waveform::audio_peaks("/m/a.wav", world).empty());  // longer than 1800 s
  world.find_ffmpeg = [] { return std::optional<std::filesystem::path>(); };
  EXPECT_TRUE(waveform::audio_peaks("/m/a.wav", world).empty());
}

}  // namespace
