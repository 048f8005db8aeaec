// The writer's short numbers, made by whole-number arithmetic, are the texts that
// to_chars gives: over random doubles of every size, exact ties (which go to the even
// digit), zero of either sign, the largest values the whole numbers take, and what they
// leave to to_chars (2^52 and more, infinities, NaN, more than three places). And the
// attribute values escaped in runs between references give the text escaped byte by byte.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/xml_text.hpp"
#include "zadidevi/rekordbox/xml.hpp"

namespace zadidevi::rekordbox::xml {
namespace {

// num as to_chars alone makes it.
std::string reference_num(double value, int places) {
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, places);
  std::string text(buf, ec == std::errc() ? end : buf);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  if (text.empty() || text == "-0") return "0";
  return text;
}

TEST(XmlNumbers, ShortNumbersAreTheTextsOfToChars) {
  std::vector<double> values = {0.0,
                                -0.0,
                                0.0005,
                                -0.0005,
                                0.0625,
                                0.1875,
                                2.5,
                                3.5,
                                -2.5,
                                0.125,
                                0.375,
                                1e-300,
                                -1e-320,
                                std::numeric_limits<double>::denorm_min(),
                                std::ldexp(1.0, 52) - 0.5,
                                std::ldexp(1.0, 52),
                                std::ldexp(1.0, 52) + 1,
                                9007199254740991.0,
                                1e300,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
  // Exact ties at each number of places: odd multiples of half a unit of the last place
  // that a double holds exactly.
  for (int j = 1; j <= 12; ++j)
    for (int k = 1; k < 64; k += 2) values.push_back(std::ldexp(static_cast<double>(k), -j));
  std::mt19937_64 random(62);
  std::uniform_real_distribution<double> small(-10.0, 10.0), large(-1e7, 1e7);
  std::uniform_int_distribution<int> exponent(-80, 60);
  std::uniform_int_distribution<std::uint64_t> mantissa(0, (std::uint64_t{1} << 53) - 1);
  for (int i = 0; i < 20000; ++i) {
    values.push_back(small(random));
    values.push_back(large(random));
    values.push_back(std::ldexp(static_cast<double>(mantissa(random)), exponent(random) - 53));
    // Positions in ms divided as the writer divides them.
    values.push_back(static_cast<double>(mantissa(random) % 36000000) / 1000.0);
    values.push_back((static_cast<double>(mantissa(random) % 3600000000) + 0.25) / 1000.0);
  }
  for (const double v : values)
    for (int places = 0; places <= 4; ++places)
      ASSERT_EQ(num(v, places), reference_num(v, places)) << v << " at " << places << " places";
}

// The value escaped one byte at a time.
std::string reference_escape(std::string_view value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\r': out += "&#13;"; break;
      case '\n': out += "&#10;"; break;
      case '\t': out += "&#09;"; break;
      default: out += c;
    }
  }
  return out;
}

TEST(XmlNumbers, AttributeValuesEscapedInRunsAreTheBytewiseEscape) {
  const std::vector<std::string> values = {"",
                                           "plain",
                                           "&",
                                           "&<>\"\r\n\t",
                                           "a&b",
                                           "&start",
                                           "end&",
                                           "Café \xE9\xFF & co <live>",
                                           "tab\there\nline\rreturn \"quoted\"",
                                           std::string("nul\0inside", 10)};
  for (const std::string& v : values) {
    std::string out = "prefix=";
    base::text::append_xml_attribute(out, v);
    EXPECT_EQ(out, "prefix=" + reference_escape(v)) << v;
  }
}

}  // namespace
}  // namespace zadidevi::rekordbox::xml
