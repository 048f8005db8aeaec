/*
 * Checks that durations in seconds become clock text and that the first timestamp in a free text
 * is found, both as seconds and as a span. The cases sit in tables, with an empty optional where
 * nothing should match. Each span found is also cut out of its text and read again, so the two
 * lookups must agree on the same characters.
 */
#include "base/timeutils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/text.hpp"

namespace {

using base::timeutils::format_timestamp;
using base::timeutils::parse_timestamp;
using base::timeutils::timestamp_span;

TEST(FormatTimestamp, WritesMinutesBelowAnHourAndHoursAbove) {
  struct Case {
    double seconds;
    std::string expected;
  };
  // Fractions are cut, not rounded: 59.99 stays at 0:59. Hours never roll over into days, so 90061
  // s gives 25:01:01, and negative input gives 0:00.
  const Case cases[] = {
      {0, "0:00"},
      {5, "0:05"},
      {59.99, "0:59"},
      {60, "1:00"},
      {600, "10:00"},
      {3599, "59:59"},
      {3600, "1:00:00"},
      {3661, "1:01:01"},
      {86399, "23:59:59"},
      {90061, "25:01:01"},
      {360000, "100:00:00"},
      {-5, "0:00"},
      {-0.5, "0:00"},
      {-0.0, "0:00"},
      {-1e300, "0:00"},
      // Beyond 64-bit integers the hours stay exact.
      {1e20, "27777777777777777:46:40"},
      {std::ldexp(1.0, 70), "327942116865947584:17:04"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timestamp(c.seconds), c.expected) << "seconds " << c.seconds;
  }
}

TEST(FormatTimestamp, TakesIntegersAndTheLargestFiniteNumber) {
  EXPECT_EQ(format_timestamp(3723), "1:02:03");
  EXPECT_EQ(format_timestamp(std::int64_t{7322}), "2:02:02");
  // The hours alone run to about 305 digits here, so only the tail is compared. It still shows
  // that the last digits are exact.
  const std::string largest = format_timestamp(std::numeric_limits<double>::max());
  EXPECT_TRUE(largest.ends_with("361078125112229495590238:26:08")) << largest;
}

// NaN and both infinities throw, unlike finite negatives, which are clamped to zero.
TEST(FormatTimestamp, RefusesNonFiniteNumbers) {
  for (const double x : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(format_timestamp(x), std::invalid_argument) << x;
  }
}

TEST(ParseTimestamp, ReadsTheFirstTimestampAndItsSpan) {
  using Span = std::pair<std::size_t, std::size_t>;
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
    std::optional<Span> span;
  };
  // Minutes and seconds may exceed 59 and are simply summed: 5:99 is 5 * 60 + 99 = 399. A match
  // may not touch a word character on either side, but a colon is allowed, which is why 100:00:00
  // yields the 00:00 that starts at character 4.
  const Case cases[] = {
      {"1:02:03 Artist - Title", 3723, Span{0, 7}},
      {"[12:34] x", 754, Span{1, 6}},
      {"0:45", 45, Span{0, 4}},
      {"00:00", 0, Span{0, 5}},
      {"1:2:34", 3754, Span{0, 6}},
      {"5:99", 399, Span{0, 4}},
      {"99:99:99", 99 * 3600 + 99 * 60 + 99, Span{0, 8}},
      // A longer run is cut at the first valid form.
      {"12:34:567", 754, Span{0, 5}},
      {"1:23:45:67", 5025, Span{0, 7}},
      {"1:02:3", 62, Span{0, 4}},
      // Hours have at most two digits.
      {"100:00:00", 0, Span{4, 9}},
      {"Intro 3:05 / 1:00:00", 185, Span{6, 10}},
      // Positions count characters, not bytes.
      {"Écoute – 3:05 Artiste", 185, Span{9, 13}},
      // Digits of any script, read by their value; word characters of any script.
      {"١:٠٢:٠٣ عنوان", 3723, Span{0, 7}},
      {"１２:３４", 754, Span{0, 5}},
      {"é12:34", std::nullopt, std::nullopt},
      {"_12:34", std::nullopt, std::nullopt},
      // No match at all.
      {"", std::nullopt, std::nullopt},
      {"no time here", std::nullopt, std::nullopt},
      {"a12:34", std::nullopt, std::nullopt},
      {"12:34pm", std::nullopt, std::nullopt},
      {"12:345", std::nullopt, std::nullopt},
      {"123:45", std::nullopt, std::nullopt},
      {"x 1:5", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_timestamp(c.text), c.seconds);
    const auto span = timestamp_span(c.text);
    EXPECT_EQ(span, c.span);
    if (span) {
      // The span holds exactly the timestamp that parse_timestamp reads.
      const auto cps = base::text::to_u32(c.text);
      // The span's end is exclusive, so the length is end minus start: {1, 6} in "[12:34] x" cuts
      // the five characters 12:34.
      const auto cut = base::text::to_utf8(std::u32string_view(cps).substr(span->first, span->second - span->first));
      EXPECT_EQ(parse_timestamp(cut), c.seconds);
      EXPECT_EQ(timestamp_span(cut), (Span{0, span->second - span->first}));
    }
  }
}

}  // namespace
