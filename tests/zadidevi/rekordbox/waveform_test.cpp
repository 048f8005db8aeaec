/*
 * Checks the way from raw five-channel float frames to finished section bytes, without starting a
 * decoder. Bytes go into a ColumnMeter through any number of feed calls, finish yields a Measured
 * record, and analyze turns that into the bodies held by Waveforms; the section methods then put
 * headers before those bodies. The analysis tests build their records directly, so they do not
 * depend on the meter, while placeholder makes flat bodies from a length alone. Expected bytes are
 * compared exactly, and random input comes from fixed seeds, so a failure can be repeated.
 */
#include "zadidevi/rekordbox/waveform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zadidevi/rekordbox/waveform_test_support.hpp"

namespace zadidevi::rekordbox::waveform {
namespace {

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
using testing_support::waveform::big_sum;
using testing_support::waveform::frames_bytes;

// Takes ints so that values above 127 can be listed without a narrowing error, and appends one by
// one so that zero bytes survive, which a string literal passed as a C string would cut off.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string repeated(const std::string& entry, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += entry;
  return out;
}

// A record of n columns, every column alike.
Measured columns(std::size_t n, double peak, double white, std::array<double, 3> band, double sumsq = 1.0,
                 std::int64_t samples = 74) {
  Measured m;
  m.peak.assign(n, peak);
  m.white.assign(n, white);
  m.bands.assign(n, band);
  m.sumsq.assign(n, sumsq);
  m.samples.assign(n, samples);
  // Uniform columns do not follow the real 74/73 pattern: three of them give 222 frames, where
  // three columns of a stream span 220.
  m.frames = samples * static_cast<std::int64_t>(n);
  return m;
}

// ---------------------------------------------------------------------------------------
// Columns and ranges.

TEST(WaveformRanges, MapColumnsOntoFixedWidths) {
  // Range i starts at floor(i x n / parts) and ends where the next one starts, but always holds at
  // least one column. For 5 over 3 the starts are 0, 1 and 3. For 2 over 4 they are 0, 0, 1 and 1,
  // so columns repeat when there are fewer than parts.
  struct Case {
    std::int64_t n, parts;
    Ranges expected;
  } cases[] = {
      {5, 3, {{0, 1}, {1, 3}, {3, 5}}},
      {10, 4, {{0, 2}, {2, 5}, {5, 7}, {7, 10}}},
      {2, 4, {{0, 1}, {0, 1}, {1, 2}, {1, 2}}},
      {1, 3, {{0, 1}, {0, 1}, {0, 1}}},
      {3, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ranges(c.n, c.parts), c.expected) << c.n << " over " << c.parts;

  // The one column too many falls to the last range: 399 x 401 / 400 is still 399 after rounding
  // down, so that range runs from 399 to 401.
  const Ranges r = ranges(401, 400);
  ASSERT_EQ(r.size(), 400u);
  for (std::int64_t i = 0; i < 399; ++i) EXPECT_EQ(r[static_cast<std::size_t>(i)], std::make_pair(i, i + 1));
  EXPECT_EQ(r.back(), std::make_pair(std::int64_t{399}, std::int64_t{401}));
  // No columns is an error, whereas no parts is just an empty list.
  EXPECT_THROW(ranges(0, 4), std::invalid_argument);
}

TEST(WaveformRanges, CoverEveryColumnOnceWhenThereAreEnough) {
  for (std::int64_t n : {400, 401, 799, 1200, 54321}) {
    std::int64_t next = 0;
    for (const auto& [start, end] : ranges(n, 400)) {
      EXPECT_EQ(start, next);
      // Lengths differ by at most one: n / 400 rounded down and rounded up. For 54321 columns that
      // is 135 or 136.
      EXPECT_GE(end - start, n / 400);
      EXPECT_LE(end - start, (n + 399) / 400);
      next = end;
    }
    EXPECT_EQ(next, n);
  }
}

TEST(WaveformColumns, BoundariesFollowTheHalfToEvenRule) {
  // A column is 11025 / 150 = 73.5 frames, so odd columns start on a half. It goes to the even
  // neighbour: 73.5 to 74, 220.5 to 220, 367.5 to 368, 514.5 to 514.
  const std::int64_t expected[] = {0, 74, 147, 220, 294, 368, 441, 514, 588};
  for (std::int64_t c = 0; c < 9; ++c) EXPECT_EQ(column_start(c), expected[c]) << c;
  EXPECT_EQ(column_start(150), 11025);
  EXPECT_EQ(column_start(300), 22050);
  struct Case {
    // The count is frames / 73.5 rounded up, and at least 1. For 74 frames that is 2, although
    // column 1 starts at frame 74 and so holds nothing yet; 147 frames fill exactly two columns.
    std::int64_t frames, columns;
  } counts[] = {{0, 1}, {1, 1}, {73, 1}, {74, 2}, {147, 2}, {148, 3}, {11025, 150}, {11026, 151}};
  for (const auto& c : counts) EXPECT_EQ(column_count(c.frames), c.columns) << c.frames;
}

// ---------------------------------------------------------------------------------------
// Measuring a stream.

TEST(WaveformMeter, CutsFramesIntoColumnsOfTheStream) {
  struct Case {
    std::size_t bytes;
    std::int64_t frames;
    std::vector<std::int64_t> samples;
  } cases[] = {
      {0, 0, {0}},
      {39, 1, {1}},
      {73 * 20, 73, {73}},
      {74 * 20, 74, {74, 0}},
      {75 * 20 + 7, 75, {74, 1}},
      {147 * 20, 147, {74, 73}},
  };
  for (const auto& c : cases) {
    // The buffer has the full byte count and the whole frames are copied over its front, so 75 x
    // 20 + 7 keeps seven stray bytes that finish must leave out.
    std::string raw(c.bytes, '\0');
    // Full-band samples of 0.5 everywhere the frames reach.
    const std::string frames = frames_bytes(std::vector<std::array<float, 5>>(c.bytes / 20, {0.5f, 0, 0, 0, 0}));
    raw.replace(0, frames.size(), frames);
    ColumnMeter meter;
    meter.feed(raw);
    const Measured m = meter.finish();
    EXPECT_EQ(m.frames, c.frames) << c.bytes;
    EXPECT_EQ(m.samples, c.samples) << c.bytes;
    ASSERT_EQ(m.peak.size(), c.samples.size());
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      const bool empty = c.samples[i] == 0;
      EXPECT_EQ(m.peak[i], empty ? 0.0 : 0.5) << c.bytes << " column " << i;
      // 0.5 and its square 0.25 are exact in binary, as are these small multiples, so the
      // comparison needs no tolerance.
      EXPECT_EQ(m.sumsq[i], 0.25 * static_cast<double>(c.samples[i]));
      EXPECT_EQ(m.bands[i], (std::array<double, 3>{0, 0, 0}));
    }
  }
}

TEST(WaveformMeter, OneSecondGivesOneHundredFiftyColumnsInTheRepeatingPattern) {
  // 11025 frames end exactly on the start of column 150, so no further column opens; one frame
  // more opens column 150 with a single sample.
  for (std::int64_t frames : {11025, 11026}) {
    ColumnMeter meter;
    meter.feed(std::string(static_cast<std::size_t>(frames) * 20, '\0'));
    const Measured m = meter.finish();
    ASSERT_EQ(m.samples.size(), frames == 11025 ? 150u : 151u);
    // The widths repeat every four columns, 74 + 73 + 73 + 74 = 294 frames, because the rounding
    // of the half frames repeats with that period.
    EXPECT_EQ(std::vector<std::int64_t>(m.samples.begin(), m.samples.begin() + 8),
              (std::vector<std::int64_t>{74, 73, 73, 74, 74, 73, 73, 74}));
    std::int64_t total = 0;
    for (auto s : m.samples) total += s;
    EXPECT_EQ(total, frames);
    if (frames == 11026) {
      EXPECT_EQ(m.samples.back(), 1);
    }
    EXPECT_DOUBLE_EQ(m.duration_ms(), static_cast<double>(frames) * 1000.0 / 11025.0);
  }
}

TEST(WaveformMeter, TakesEachChannelsLargestMagnitudeAndIgnoresHowTheStreamIsCut) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  std::vector<std::array<float, 5>> frames(1000);
  for (auto& f : frames)
    for (auto& s : f) s = sample(gen);
  // A column whose full-band samples are all negative: its peak is the largest magnitude.
  for (std::size_t i = 74; i < 147; ++i) frames[i][0] = -0.1f - static_cast<float>(i - 74) * 0.001f;
  const std::string raw = frames_bytes(frames);

  ColumnMeter whole;
  whole.feed(raw);
  const Measured expected = whole.finish();
  // Column 1 covers frames 74 to 146, and the last of them is the largest in magnitude, about
  // 0.172. The same float arithmetic is repeated here so that the values match bit for bit.
  EXPECT_EQ(expected.peak[1], static_cast<double>(-0.1f - 72 * 0.001f) * -1.0);

  // None of these sizes is a multiple of the 20-byte frame, so frames are split between calls,
  // with size 1 even inside a float. The meter has to carry the unfinished bytes over to the next
  // feed.
  for (std::size_t piece : {1u, 3u, 19u, 21u, 4096u}) {
    ColumnMeter cut;
    for (std::size_t at = 0; at < raw.size(); at += piece) cut.feed(std::string_view(raw).substr(at, piece));
    EXPECT_EQ(cut.finish(), expected) << "pieces of " << piece;
  }
  for (std::size_t c = 0; c < expected.peak.size(); ++c) {
    const auto first = static_cast<std::size_t>(column_start(static_cast<std::int64_t>(c)));
    // The last column is cut off by the end of the stream: 1000 frames make 14 columns, and column
    // 14 would start only at 1029.
    const auto last = std::min<std::size_t>(frames.size(), static_cast<std::size_t>(column_start(static_cast<std::int64_t>(c) + 1)));
    std::array<double, 5> top{};
    for (std::size_t i = first; i < last; ++i)
      for (std::size_t k = 0; k < 5; ++k) top[k] = std::max(top[k], std::fabs(static_cast<double>(frames[i][k])));
    // Channel 0 gives the peak, channel 1 the low-passed white value, and channels 2 to 4 the
    // three bands.
    EXPECT_EQ(expected.peak[c], top[0]);
    EXPECT_EQ(expected.white[c], top[1]);
    EXPECT_EQ(expected.bands[c], (std::array<double, 3>{top[2], top[3], top[4]}));
  }
}

TEST(WaveformMeter, SumsOfSquaresAreTheExactTotalRoundedOnce) {
  // One loud sample and tiny ones that a running sum drops one by one.
  std::vector<std::array<float, 5>> frames(74, {std::ldexp(1.0f, -27), 0, 0, 0, 0});
  // The small samples square to 2^-54, a quarter of the step between doubles just above 1. Added
  // one at a time to 1 they vanish, yet 73 of them together are worth about 18 steps.
  frames[0][0] = 1.0f;
  std::mt19937 gen(11);
  // Squares then range over some 160 powers of two, with signs mixed in below. The square of a
  // float fits a double exactly, so rounding can enter only through the summing.
  std::uniform_int_distribution<int> exponent(-60, 20);
  std::uniform_real_distribution<float> mantissa(0.5f, 1.0f);
  for (int column = 0; column < 40; ++column) {
    for (int i = 0; i < 74; ++i) {
      const float v = std::ldexp(mantissa(gen), exponent(gen)) * (i % 3 == 0 ? -1.0f : 1.0f);
      frames.push_back({v, 0, 0, 0, 0});
    }
  }
  ColumnMeter meter;
  meter.feed(frames_bytes(frames));
  const Measured m = meter.finish();

  double naive = 0.0;
  for (std::size_t i = 0; i < 74; ++i) naive += static_cast<double>(frames[i][0]) * frames[i][0];
  // Guards the test itself: if the running sum happened to agree, the first column would prove
  // nothing.
  EXPECT_NE(m.sumsq[0], naive) << "the case must tell an exact sum from a running one";
  for (std::size_t c = 0; c < m.sumsq.size(); ++c) {
    const auto first = static_cast<std::size_t>(column_start(static_cast<std::int64_t>(c)));
    const auto last = std::min<std::size_t>(frames.size(), static_cast<std::size_t>(column_start(static_cast<std::int64_t>(c) + 1)));
    std::vector<double> squares;
    for (std::size_t i = first; i < last; ++i) squares.push_back(static_cast<double>(frames[i][0]) * frames[i][0]);
    // The reference is computed from the same squares and must match to the last bit, including
    // the shorter final column.
    EXPECT_EQ(m.sumsq[c], big_sum(squares)) << "column " << c;
  }
}

// ---------------------------------------------------------------------------------------
// Analysis.

TEST(WaveformAnalysis, SilenceAndAnEmptyDecodeGiveFlatBlackBodies) {
  // One column with zero samples is the record the meter makes of an empty stream; the other sizes
  // are real silence. With no loudest column to divide by, heights are 0 and the gains stay at
  // their lowest values.
  for (std::size_t n : {1u, 5u, 900u}) {
    const Waveforms w = analyze(columns(n, 0.0, 0.0, {0, 0, 0}, 0.0, n == 1 ? 0 : 74));
    EXPECT_EQ(w.pwav, std::string(400, '\xE0'));
    EXPECT_EQ(w.pwv2, std::string(100, '\0'));
    EXPECT_EQ(w.pwv3, std::string(n, '\xE0'));
    // The preview bodies have fixed lengths whatever n is: 400 and 100 one-byte entries, and 1200
    // entries of six or three bytes. The others grow with the track, by one, two or three bytes a
    // column.
    EXPECT_EQ(w.pwv4, std::string(7200, '\0'));
    EXPECT_EQ(w.pwv5, std::string(2 * n, '\0'));
    EXPECT_EQ(w.pwv6, std::string(3600, '\0'));
    EXPECT_EQ(w.pwv7, std::string(3 * n, '\0'));
    EXPECT_EQ(w.gains, (std::array<int, 3>{80, 80, 95}));
  }
}

// A column silent in the full band while the low-passed channel still rings is silent on
// the player: whiteness 7 and height 0, never whiteness 0.
TEST(WaveformAnalysis, AColumnSilentInTheFullBandIsWhiteWhateverItsLowPassedPeak) {
  Measured m = columns(2, 1.0, 1.0, {0.5, 0.5, 0.5});
  m.peak[1] = 0.0;
  m.white[1] = 0.3;
  // Column 0 has equal white and peak, so 7 - 8 is raised to whiteness 0, and height 31 makes
  // 0x1F. Column 1 has peak 0 and must not reach the division.
  EXPECT_EQ(analyze(m).pwv3, bytes({0x1F, 0xE0}));
}

TEST(WaveformAnalysis, OneColumnGivesTheWorkedBytes) {
  const Waveforms w = analyze(columns(1, 0.5, 0.25, {0.4, 0.2, 0.1}, 3.0, 74));
  // 8 x 0.25 / 0.5 = 4 gives whiteness 7 - 4 = 3, and the only column is the loudest, so height
  // 31: 3 x 32 + 31 = 0x7F.
  EXPECT_EQ(w.pwv3, "\x7F");
  EXPECT_EQ(w.gains, (std::array<int, 3>{195, 300, 500}));
  // The first byte is 1.25 x 195 x 0.4 = 97.5, rounded to 98, or 0x62.
  EXPECT_EQ(w.pwv7, bytes({0x62, 0x45, 0x1E}));
  // 0xF67C packs three 3-bit levels, a 5-bit height and two zero bits: 7, 5, 4, then 31.
  EXPECT_EQ(w.pwv5, bytes({0xF6, 0x7C}));
  // The preview keeps whiteness 3 but its height tops out at 24: 3 x 32 + 24 = 0x78.
  EXPECT_EQ(w.pwav, std::string(400, '\x78'));
  EXPECT_EQ(w.pwv2, std::string(100, '\x0F'));
  EXPECT_EQ(w.pwv6, repeated(bytes({0x37, 0x31, 0x3C}), 1200));
  EXPECT_EQ(w.pwv4, repeated(bytes({0x7F, 0x8D, 0x7F, 0x7F, 0x4E, 0x42}), 1200));
}

TEST(WaveformAnalysis, FewColumnsRepeatAcrossThePreview) {
  // Three columns of falling loudness: heights 31, 7 and 1 of 31; preview heights by range.
  Measured m = columns(3, 1.0, 1.0, {0.5, 0.5, 0.5});
  m.peak = {1.0, 0.5, 0.25};
  m.sumsq = {74.0, 18.5, 4.625};
  const Waveforms w = analyze(m);
  // Detail heights follow the square of the peak, rounded down: 31 x 0.25 = 7.75 gives 7 and 31 x
  // 0.0625 = 1.94 gives 1. White is above the peak in the later columns, and whiteness still stops
  // at 0.
  EXPECT_EQ(w.pwv3, bytes({31, 7, 1}));
  const auto height = [&](std::size_t k) { return static_cast<unsigned char>(w.pwav[k]) & 0x1F; };
  // Entry k reads column floor(3k / 400), which changes at 134 and 267. Preview heights fall in
  // step with loudness, 24, 12 and 6, and not with its square.
  for (std::size_t k = 0; k <= 133; ++k) EXPECT_EQ(height(k), 24u) << k;
  for (std::size_t k = 134; k <= 266; ++k) EXPECT_EQ(height(k), 12u) << k;
  for (std::size_t k = 267; k < 400; ++k) EXPECT_EQ(height(k), 6u) << k;
}

TEST(WaveformAnalysis, APairOfHalfwayWhitenessesRoundsToEven) {
  // Whiteness 7 - floor(8 x white / peak): ratios 0.625, 0.5 and 0.375 give 2, 3 and 4.
  Measured m = columns(400, 1.0, 0.5, {0.1, 0.1, 0.1});
  for (std::size_t i = 0; i < 400; i += 4) {
    m.white[i] = 0.625;   // 2
    m.white[i + 1] = 0.5; // 3 -> pair (2, 3) averages 2.5 -> 2
    m.white[i + 2] = 0.5; // 3
    m.white[i + 3] = 0.375;  // 4 -> pair (3, 4) averages 3.5 -> 4
  }
  const Waveforms w = analyze(m);
  for (std::size_t k = 0; k < 400; ++k) {
    const int whiteness = (static_cast<unsigned char>(w.pwav[k]) >> 5);
    EXPECT_EQ(whiteness, (k / 2) % 2 == 0 ? 2 : 4) << k;
  }
}

TEST(WaveformAnalysis, GainsStayBetweenFloorAndCap) {
  // In the last row 78 / 0.2921 = 267.03 gives 267. The cap must apply while the quotient is still
  // a double, since converting one that is out of range to an integer is undefined.
  struct Case {
    std::array<double, 3> band;
    std::array<int, 3> gains;
  } cases[] = {
      {{1.3, 0.35, 0.23}, {80, 300, 500}},   // loud low band: round(78 / 1.3) = 60, raised to 80
      {{0.3, 0.5, 0.1}, {260, 210, 500}},    // quiet high band: far above the cap
      {{0.2921, 1e-300, 5.0}, {267, 300, 95}},  // a quotient beyond any integer width is the cap
  };
  for (const auto& c : cases) {
    const Waveforms w = analyze(columns(2, 1.0, 0.5, c.band));
    EXPECT_EQ(w.gains, c.gains);
  }
  const Waveforms loud = analyze(columns(1, 1.0, 0.5, {1.3, 0.1, 0.1}));
  // Even at the lowest gain the product is 130, more than the byte may hold here, so it is cut to
  // 127.
  EXPECT_EQ(static_cast<unsigned char>(loud.pwv7[0]), 127);  // min(127, round(1.25 x 80 x 1.3))
}

TEST(WaveformAnalysis, HeightsAreRelativeToTheLoudestColumnEvenAboveFullScale) {
  Measured m = columns(4, 1.8, 0.2, {1.5, 0.9, 0.3});
  // The loudest peak is 1.8, not 1.0, and columns 1 and 3 share it; dividing by full scale instead
  // would push their heights past five bits.
  m.peak = {0.9, 1.8, 0.45, 1.8};
  const Waveforms w = analyze(m);
  EXPECT_EQ(static_cast<unsigned char>(w.pwv3[1]) & 0x1F, 31);
  // Byte 3 is the low half of the two-byte entry for column 1; its height sits above the two
  // lowest bits.
  EXPECT_EQ(static_cast<unsigned char>(w.pwv5[3]) >> 2 & 0x1F, 31);
  int highest = 0;
  for (char b : w.pwav) highest = std::max(highest, static_cast<unsigned char>(b) & 0x1F);
  EXPECT_EQ(highest, 24);
  // Equal non-zero bands at the loudest column: every level 7, the largest colour word.
  const Waveforms top = analyze(columns(1, 0.7, 0.1, {0.6, 0.6, 0.6}));
  EXPECT_EQ(top.pwv5, bytes({0xFF, 0xFC}));
}

TEST(WaveformAnalysis, ColourPreviewBytesStayInTheirBands) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> value(0.0, 1.2);
  Measured m;
  for (int i = 0; i < 5000; ++i) {
    // Runs of five silent columns are needed because a colour preview entry covers four or five
    // columns. Entry 0, for one, reads columns 0 to 3 and is wholly silent.
    const bool quiet = i % 97 < 5;
    const double peak = quiet ? 0.0 : value(gen);
    m.peak.push_back(peak);
    m.white.push_back(quiet ? 0.0 : value(gen) * peak);
    m.bands.push_back(quiet ? std::array<double, 3>{0, 0, 0} : std::array<double, 3>{value(gen), value(gen) * 0.3, value(gen) * 0.05});
    m.sumsq.push_back(peak * peak * 30);
    m.samples.push_back(i % 4 == 0 || i % 4 == 3 ? 74 : 73);
  }
  const Waveforms w = analyze(m);
  ASSERT_EQ(w.pwv4.size(), 7200u);
  for (std::size_t k = 0; k < 1200; ++k) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(w.pwv4[6 * k + i]); };
    // The last three bytes are zero only for a silent entry, and then the first three must be zero
    // as well. Otherwise the first two stay within limits that begin well above zero.
    if (b(3) == 0 && b(4) == 0 && b(5) == 0) {
      EXPECT_EQ(b(0) + b(1) + b(2), 0) << k;
      continue;
    }
    EXPECT_GE(b(0), 39);
    EXPECT_LE(b(0), 127);
    EXPECT_GE(b(1), 141);
    EXPECT_LE(b(1), 184);
  }
  EXPECT_EQ(w.pwav.size(), 400u);
  EXPECT_EQ(w.pwv2.size(), 100u);
  EXPECT_EQ(w.pwv6.size(), 3600u);
  EXPECT_EQ(w.pwv3.size(), 5000u);
  EXPECT_EQ(w.pwv5.size(), 10000u);
  EXPECT_EQ(w.pwv7.size(), 15000u);
}

TEST(WaveformAnalysis, RefusesRecordsThatBreakThePreconditions) {
  // The record must have at least one column, and its per-column lists may not be shorter than the
  // peak list, or analyze would read past their ends.
  Measured none;
  EXPECT_THROW(analyze(none), std::invalid_argument);
  Measured short_white = columns(3, 0.5, 0.1, {0, 0, 0});
  short_white.white.pop_back();
  EXPECT_THROW(analyze(short_white), std::invalid_argument);
  Measured short_samples = columns(3, 0.5, 0.1, {0, 0, 0});
  short_samples.samples.pop_back();
  EXPECT_THROW(analyze(short_samples), std::invalid_argument);
  Measured long_sums = columns(3, 0.5, 0.1, {0, 0, 0});
  long_sums.sumsq.push_back(1.0);  // longer lists are read only as far as the columns go
  EXPECT_NO_THROW(analyze(long_sums));
}

// ---------------------------------------------------------------------------------------
// Sections and placeholders.

std::string be32(std::uint32_t v) { return bytes({int(v >> 24 & 0xFF), int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)}); }

TEST(WaveformSections, FrameEachBodyWithItsHeader) {
  // Ten seconds at 150 columns a second make the 1500 entries used below.
  const Waveforms w = placeholder(10.0);
  const std::size_t n = 1500;
  const auto dat = w.dat_sections();
  ASSERT_EQ(dat.size(), 2u);
  // The numbers are big-endian: header length, total length including the header, then the body
  // length. Sections with larger entries give the entry size and the entry count instead.
  EXPECT_EQ(dat[0].data.substr(0, 20), "PWAV" + be32(20) + be32(420) + be32(400) + be32(0x10000));
  EXPECT_EQ(dat[1].data.substr(0, 20), "PWV2" + be32(20) + be32(120) + be32(100) + be32(0x10000));
  EXPECT_EQ(w.pwv3_section().data.substr(0, 24), "PWV3" + be32(24) + be32(24 + n) + be32(1) + be32(n) + be32(9830400));
  EXPECT_EQ(w.pwv5_section().data.substr(0, 24),
            "PWV5" + be32(24) + be32(24 + 2 * n) + be32(2) + be32(n) + be32(9831173));
  EXPECT_EQ(w.pwv4_section().data.substr(0, 24), "PWV4" + be32(24) + be32(7224) + be32(6) + be32(1200) + be32(0));
  const auto two = w.two_ex_sections();
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0].data.substr(0, 24), "PWV7" + be32(24) + be32(24 + 3 * n) + be32(3) + be32(n) + be32(9830400));
  EXPECT_EQ(two[1].data.substr(0, 20), "PWV6" + be32(20) + be32(3620) + be32(3) + be32(1200));
  // The header of 14 bytes takes in the two zero bytes after the lengths; the three gains follow
  // as 16-bit numbers, which makes 20 in all.
  EXPECT_EQ(two[2].data, "PWVC" + be32(14) + be32(20) + bytes({0, 0, 0, 80, 0, 80, 0, 95}));
  EXPECT_EQ(dat[0].data.substr(20), w.pwav);
  EXPECT_EQ(two[1].data.substr(20), w.pwv6);
  for (const auto& s : {dat[0], dat[1], w.pwv3_section(), w.pwv5_section(), w.pwv4_section(), two[0], two[1], two[2]})
    EXPECT_EQ(s.tag, s.data.substr(0, 4));
}

TEST(WaveformSections, CountWholeEntriesAndWriteTheBodyWhole) {
  Waveforms w = placeholder(1.0);
  // 7201 / 6 leaves one byte over: the count at offset 16 says 1200, but all 7201 bytes are
  // written and the total length must include them.
  w.pwv4 = std::string(7201, '\x01');
  const Section odd = w.pwv4_section();
  EXPECT_EQ(odd.data.substr(16, 4), be32(1200));
  EXPECT_EQ(odd.data.size(), 24u + 7201u);
  w.pwav.clear();
  w.pwv7.clear();
  // An empty body still gets its header, with a total equal to the header length and a count of 0.
  EXPECT_EQ(w.dat_sections()[0].data, "PWAV" + be32(20) + be32(20) + be32(0) + be32(0x10000));
  EXPECT_EQ(w.two_ex_sections()[0].data, "PWV7" + be32(24) + be32(24) + be32(3) + be32(0) + be32(9830400));
  // 70000 does not fit the 16-bit gain field, which ends at 65535, so building the section throws
  // and does not write a wrapped value.
  w.gains = {80, 70000, 95};
  EXPECT_THROW(w.two_ex_sections(), anlz::FieldError);
}

TEST(WaveformPlaceholder, IsFlatAndAsLongAsTheTrack) {
  struct Case {
    double seconds;
    std::size_t columns;
  } cases[] = {{0.0, 1}, {-4.0, 1}, {0.001, 1}, {1.004, 151}, {10.0, 1500}};
  // 1.004 s is 150.6 columns and gives 151. Zero, negative and very short lengths still give one
  // column, so no body comes out empty.
  for (const auto& c : cases) {
    const Waveforms w = placeholder(c.seconds);
    EXPECT_EQ(w.pwv3, std::string(c.columns, '\x8C')) << c.seconds;
    // 0x6DB0 unpacks to levels 3, 3, 3 and height 12, the same height as in 0x8C, which is
    // whiteness 4 with height 12.
    EXPECT_EQ(w.pwv5, repeated(bytes({0x6D, 0xB0}), c.columns));
    EXPECT_EQ(w.pwv7, std::string(3 * c.columns, '\x28'));
    EXPECT_EQ(w.pwav, std::string(400, '\x8C'));
    EXPECT_EQ(w.pwv2, std::string(100, '\x08'));
    EXPECT_EQ(w.pwv4, repeated(bytes({80, 164, 80, 40, 60, 40}), 1200));
    EXPECT_EQ(w.pwv6, std::string(3600, '\x1E'));
    EXPECT_EQ(w.gains, GAIN_FLOOR);
  }
  // Neither value can be turned into a column count, so both are refused, unlike a negative
  // length, which falls back to one column.
  EXPECT_THROW(placeholder(std::nan("")), std::domain_error);
  EXPECT_THROW(placeholder(INFINITY), std::domain_error);
}

}  // namespace
}  // namespace zadidevi::rekordbox::waveform
