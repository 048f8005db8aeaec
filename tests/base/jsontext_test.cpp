/*
 * Checks the rounding, number formatting and JSON writing that must agree with Python's output to
 * the last character, and the test for truthy JSON values. The tests are tables of inputs with
 * exact expected values. Rounding and float_repr are checked on their own first; the Dump tests
 * then write a shared sample record and smaller values under several Style settings and compare
 * whole texts. A change to a style's separators, key order, escaping or final newline therefore
 * shows up as a difference in text.
 */
#include "base/jsontext.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_truth.hpp"
#include "base/rounding.hpp"

namespace tessera {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }  // tells -0.0 from 0.0

TEST(Rounding, ToIntegerHalvesGoToEven) {
  struct Case {
    double x;
    std::int64_t expected;
  };
  // A half goes to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. 0.49999999999999994 guards
  // against adding 0.5 and cutting off: that sum rounds up to 1.0 in a double and would give 1
  // instead of 0. 9007199254740993 has no double of its own, so the literal already holds
  // 9007199254740992.
  const std::vector<Case> cases = {
      {0.5, 0},   {1.5, 2},    {2.5, 2},   {3.5, 4},   {-0.5, 0},  {-1.5, -2}, {-2.5, -2},
      {0.49999999999999994, 0}, {-0.49999999999999994, 0}, {2.5000000000000004, 3},
      {1e-300, 0}, {-0.7, -1},  {7.0, 7},   {9007199254740993.0, 9007199254740992},
      {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(base::round_half_even(c.x), c.expected) << c.x;
}

TEST(Rounding, ToIntegerRefusesWhatHasNoInt64) {
  EXPECT_THROW(base::round_half_even(std::nan("")), std::domain_error);
  EXPECT_THROW(base::round_half_even(HUGE_VAL), std::domain_error);
  // This is 2 to the 63rd, one more than the largest int64. Its negative does fit and is accepted
  // in the test above.
  EXPECT_THROW(base::round_half_even(9223372036854775808.0), std::domain_error);
}

TEST(Rounding, ToDecimalsMatchesPythonRound) {
  struct Case {
    double x;
    int ndigits;
    double expected;
  };
  // Rounding works on the exact stored value, not on the digits as typed, so scaling by a power of
  // ten first would bring in errors. Negative digits round left of the point: 1235 at -1 is 123.5
  // tens and goes to the even 124, giving 1240, and 1245 is 124.5 tens and gives 1240 too.
  const std::vector<Case> cases = {
      {2.675, 2, 2.67},     // 2.675 is stored just below the half
      {-2.675, 2, -2.67},
      {0.125, 2, 0.12},     // exact half: to even
      {0.375, 2, 0.38},
      {1.005, 2, 1.0},
      {1.015, 2, 1.01},
      {0.045, 2, 0.04},
      {9.995, 2, 9.99},
      {5e-05, 4, 0.0001},
      {1e-05, 4, 0.0},
      {2.5, 0, 2.0},
      {1.5, 0, 2.0},
      {99.5, 0, 100.0},
      {-0.5, 0, -0.0},
      {-0.4, 0, -0.0},
      {-0.001, 2, -0.0},
      {0.5, 0, 0.0},
      {0.1, 17, 0.1},
      {0.1, 1, 0.1},
      {1234.5, -1, 1230.0},
      {1235.0, -1, 1240.0},
      {1245.0, -1, 1240.0},
      {1250.1, -2, 1300.0},
      {7.0, -1, 10.0},
      {123.456, -5, 0.0},
      {4.5e300, -300, 4e300},
      {5e300, -301, 1e301},
      {5e-324, 323, 0.0},
      {123.456, 400, 123.456},
      {-123.456, -400, -0.0},
  };
  for (const auto& c : cases) {
    const double got = base::round_half_even(c.x, c.ndigits);
    // The comparison is bit for bit because -0.4 must round to -0.0, which == would not tell from
    // 0.0.
    EXPECT_TRUE(same_double(got, c.expected)) << c.x << " at " << c.ndigits << " gave " << got;
  }
}

TEST(Rounding, ToDecimalsKeepsNonFiniteAndOverflowsToInfinity) {
  EXPECT_TRUE(std::isnan(base::round_half_even(std::nan(""), 2)));
  EXPECT_EQ(base::round_half_even(-HUGE_VAL, 2), -HUGE_VAL);
  // The largest double, about 1.8e308, rounds to 2e308 at this place, which no double can hold.
  EXPECT_EQ(base::round_half_even(1.7976931348623157e308, -308), HUGE_VAL);
  EXPECT_EQ(base::round_half_even(-1.7976931348623157e308, -308), -HUGE_VAL);
}

TEST(FloatRepr, ShortestDigitsInPythonNotation) {
  struct Case {
    double x;
    std::string expected;
  };
  // The digits are the fewest that read back as the same double. From 0.0001 up to just below 1e16
  // the number is written out, with .0 added to whole values; outside that range it takes an
  // exponent of at least two digits, as in 1e-05.
  const std::vector<Case> cases = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-4, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-5, "1e-05"},
      {1e15, "1000000000000000.0"},
      {999999999999999.9, "999999999999999.9"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {1e22, "1e+22"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1.5e300, "1.5e+300"},
      {2.5e-300, "2.5e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "nan"},
      {HUGE_VAL, "inf"},
      {-HUGE_VAL, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::jsontext::float_repr(c.x), c.expected);
}

// The record is built to tell the styles apart: its keys are added out of alphabetical order at
// both levels, and it holds empty containers, an empty string, an accented letter and a character
// beyond U+FFFF.
ordered_json sample_record() {
  ordered_json v;
  v["titre"] = "Caf\u00e9 del Mar";
  v["bpm"] = 124.0;
  v["tags"] = ordered_json::array({"deep", "", "\u00e9t\u00e9 \U0001F3A7"});
  v["note"] = ordered_json::object();
  v["note"]["z"] = 1;
  v["note"]["a"] = nullptr;
  v["note"]["m"] = ordered_json::array({true, false});
  v["vide"] = ordered_json::object();
  v["liste"] = ordered_json::array();
  return v;
}

// Expected texts are what Python's json.dumps gives for the same value and options.
TEST(Dump, EachStyleWritesPythonsText) {
  base::jsontext::Style indented;
  indented.item_separator = ",";
  indented.key_separator = ": ";
  indented.ensure_ascii = false;
  indented.indent = 2;
  // The separators and ensure_ascii keep their defaults here, which is why the expected text has a
  // blank after each comma, even at a line's end, and escapes its accents.
  base::jsontext::Style flat_indent;
  flat_indent.sort_keys = true;
  flat_indent.indent = 0;
  struct Case {
    std::string name;
    base::jsontext::Style style;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"http_answer", base::jsontext::http_answer(),
       R"({"bpm":124.0,"liste":[],"note":{"a":null,"m":[true,false],"z":1},)"
       R"("tags":["deep","","\u00e9t\u00e9 \ud83c\udfa7"],"titre":"Caf\u00e9 del Mar","vide":{}})"
       "\n"},
      {"stored_utf8", base::jsontext::stored_utf8(),
       "{\"titre\": \"Caf\u00e9 del Mar\", \"bpm\": 124.0, \"tags\": [\"deep\", \"\", "
       "\"\u00e9t\u00e9 \U0001F3A7\"], \"note\": {\"z\": 1, \"a\": null, \"m\": [true, false]}, "
       "\"vide\": {}, \"liste\": []}"},
      {"stored_ascii", base::jsontext::stored_ascii(),
       R"({"titre": "Caf\u00e9 del Mar", "bpm": 124.0, "tags": ["deep", "", "\u00e9t\u00e9 \ud83c\udfa7"], )"
       R"("note": {"z": 1, "a": null, "m": [true, false]}, "vide": {}, "liste": []})"},
      {"indent 2", indented,
       "{\n  \"titre\": \"Caf\u00e9 del Mar\",\n  \"bpm\": 124.0,\n  \"tags\": [\n    \"deep\",\n    \"\",\n"
       "    \"\u00e9t\u00e9 \U0001F3A7\"\n  ],\n  \"note\": {\n    \"z\": 1,\n    \"a\": null,\n"
       "    \"m\": [\n      true,\n      false\n    ]\n  },\n  \"vide\": {},\n  \"liste\": []\n}"},
      {"indent 0 keeps the separator's blank", flat_indent,
       "{\n\"bpm\": 124.0, \n\"liste\": [], \n\"note\": {\n\"a\": null, \n\"m\": [\ntrue, \nfalse\n], \n"
       "\"z\": 1\n}, \n\"tags\": [\n\"deep\", \n\"\", \n\"\\u00e9t\\u00e9 \\ud83c\\udfa7\"\n], \n"
       "\"titre\": \"Caf\\u00e9 del Mar\", \n\"vide\": {}\n}"},
  };
  const ordered_json record = sample_record();
  for (const auto& c : cases) EXPECT_EQ(base::jsontext::dump(record, c.style), c.expected) << c.name;
}

TEST(Dump, StringEscapes) {
  struct Case {
    std::string input;
    std::string ascii;
    std::string utf8;
  };
  // The first input needs its explicit length because it starts with a NUL. Beyond U+FFFF the
  // ASCII form is a surrogate pair: U+1F3A7 less 0x10000 is 0xF3A7, whose upper bits give d83c and
  // whose lower ten give dfa7. The literal after \xFF is split because the b would otherwise be
  // read as another hex digit.
  const std::vector<Case> cases = {
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\"\\/\b\f\n\r\t", R"("\"\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {"\x7f", R"("\u007f")", "\"\x7f\""},  // Python escapes DEL only with ensure_ascii
      {"\u00e9\u20ac", R"("\u00e9\u20ac")", "\"\u00e9\u20ac\""},
      {"\u2028\ufeff", R"("\u2028\ufeff")", "\"\u2028\ufeff\""},
      {"\U0001F3A7\U0010FFFF", R"("\ud83c\udfa7\udbff\udfff")", "\"\U0001F3A7\U0010FFFF\""},
      {"a\xFF" "b\xE2\x82", R"("a\ufffdb\ufffd\ufffd")", "\"a\uFFFDb\uFFFD\uFFFD\""},  // one per bad byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", "\"\uFFFD\uFFFD\uFFFD\""},              // encoded surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::jsontext::dump(ordered_json(c.input), base::jsontext::stored_ascii()), c.ascii) << c.input;
    EXPECT_EQ(base::jsontext::dump(ordered_json(c.input), base::jsontext::stored_utf8()), c.utf8) << c.input;
  }
}

TEST(Dump, ScalarsAsPythonWritesThem) {
  struct Case {
    ordered_json value;
    std::string expected;
  };
  // Both integer extremes must come out digit for digit, which a detour through double would
  // spoil. The values that are not finite are spelled NaN and Infinity here, unlike the nan and
  // inf of float_repr.
  const std::vector<Case> cases = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {1e16, "1e+16"},
      {1e-5, "1e-05"},
      {std::nan(""), "NaN"},
      {HUGE_VAL, "Infinity"},
      {-HUGE_VAL, "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::jsontext::dump(c.value, base::jsontext::stored_utf8()), c.expected);
}

TEST(Dump, SortKeysOrdersByCodePoint) {
  ordered_json v;
  v["\u00e9"] = 1;
  v["z"] = 2;
  v["Z"] = 3;
  v["\U0001F3A7"] = 4;
  v["\uffff"] = 5;
  base::jsontext::Style sorted = base::jsontext::stored_ascii();
  sorted.sort_keys = true;
  // U+FFFF sorts before U+1F3A7 because the keys are compared by code point. Comparing UTF-16
  // units or the escaped text would turn the two around, since d83c is less than ffff.
  EXPECT_EQ(base::jsontext::dump(v, sorted), R"({"Z": 3, "z": 2, "\u00e9": 1, "\uffff": 5, "\ud83c\udfa7": 4})");
  EXPECT_EQ(base::jsontext::dump(v, base::jsontext::stored_ascii()),
            R"({"\u00e9": 1, "z": 2, "Z": 3, "\ud83c\udfa7": 4, "\uffff": 5})");
}

TEST(Dump, PlainJsonComesSortedAndSameAsOrdered) {
  // nlohmann's plain json keeps its members sorted by key, so b and a are already swapped before
  // dump sees them, even under a style that does not sort.
  const json plain = json::parse(R"({"b": [1, 2.5, {"y": "\u00e9", "x": null}], "a": "t"})");
  EXPECT_EQ(base::jsontext::dump(plain, base::jsontext::stored_utf8()), "{\"a\": \"t\", \"b\": [1, 2.5, {\"x\": null, \"y\": \"\u00e9\"}]}");
  EXPECT_EQ(base::jsontext::dump(plain, base::jsontext::http_answer()),
            base::jsontext::dump(ordered_json::parse(plain.dump()), base::jsontext::http_answer()));
}

TEST(Dump, EmptyContainersStayCompactWithIndent) {
  base::jsontext::Style s = base::jsontext::stored_utf8();
  s.indent = 4;
  s.final_newline = true;
  EXPECT_EQ(base::jsontext::dump(ordered_json::array(), s), "[]\n");
  EXPECT_EQ(base::jsontext::dump(ordered_json::object(), s), "{}\n");
  // An empty array stays [] even as an element. The blank after the comma comes from the style's
  // separator and is written before the line break.
  EXPECT_EQ(base::jsontext::dump(ordered_json::array({ordered_json::array(), 1}), s), "[\n    [], \n    1\n]\n");
}

TEST(Dump, BinaryValuesAreRefused) {
  const ordered_json bin = ordered_json::binary({1, 2, 3});
  EXPECT_THROW(base::jsontext::dump(bin, base::jsontext::stored_utf8()), std::invalid_argument);
  // Binary has no JSON form, and the refusal must also reach a value nested inside an object, not
  // just one at the top.
  ordered_json nested;
  nested["data"] = bin;
  EXPECT_THROW(base::jsontext::dump(nested, base::jsontext::http_answer()), std::invalid_argument);
}

TEST(JsonTruth, FalseForNullFalseZeroAndEmptyValuesOnly) {
  // Only emptiness counts for text and containers, not what they hold: "0", a single blank, [0]
  // and {"a": null} are all true. Negative zero is false like any other zero.
  const std::pair<const char*, bool> cases[] = {
      {"null", false}, {"false", false}, {"true", true},  {"0", false},   {"-0.0", false},
      {"0.5", true},   {"-1", true},      {"18446744073709551615", true}, {"\"\"", false},
      {"\"0\"", true}, {"\" \"", true},   {"[]", false},  {"[0]", true},  {"{}", false},
      {"{\"a\": null}", true},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(base::jsontext::truthy(nlohmann::json::parse(text)), expected) << text;
    EXPECT_EQ(base::jsontext::truthy(nlohmann::ordered_json::parse(text)), expected) << text;
  }
}

}  // namespace
}  // namespace tessera
