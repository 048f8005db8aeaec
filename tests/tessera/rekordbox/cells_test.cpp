// The readings of one rekordbox cell, over every storage class a library may hold. Each
// reader depends on its own rule, so a change to any of them shows here first.
#include "tessera/rekordbox/cells.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tessera::rekordbox {
namespace {

using base::sql::Blob;
using base::sql::Null;
using base::sql::Value;

// NaN compares unequal to everything, itself included, so a rule that only tests for equality with
// zero reads it as set. In the table below only is_whole_number_zero marks it unset, in line with
// whole_number_or_zero giving 0 for it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One column per rule, in this order; 'U' where the rule reads the cell as unset, '.' where
// it reads it as set.
struct Rule {
  const char* name;
  // A reference has to be bound when the Rule is built, so the loop can call it without a null
  // check.
  bool (&is_unset)(const Value&);
};
// The position here is the column in each UnsetCase's marks. A rule inserted in the middle needs
// its mark inserted at the same place in each case; the size check catches a missing mark, not two
// swapped ones.
const std::vector<Rule> kRules{
    {"is_null_or_zero", is_null_or_zero},
    {"is_null_zero_or_empty", is_null_zero_or_empty},
    {"is_null_zero_or_empty_text", is_null_zero_or_empty_text},
    {"is_null_zero_empty_or_text_zero", is_null_zero_empty_or_text_zero},
    {"is_zero_count", is_zero_count},
    {"is_null_or_integer_zero", is_null_or_integer_zero},
    {"is_blank_or_zero_text", is_blank_or_zero_text},
    {"is_whole_number_zero", is_whole_number_zero},
    {"is_null_or_empty_text", is_null_or_empty_text},
};

struct UnsetCase {
  const char* name;
  Value value;
  std::string unset;  // one mark per rule of kRules
};

TEST(Cells, EachUnsetRuleOverEveryKindOfValue) {
  // The typed literals choose the storage class, which is what the rules disagree on. Integer 0 is
  // unset in the first eight columns, real 0.0 is set under is_null_or_integer_zero, and text "0"
  // is unset only in columns four to eight.
  const std::vector<UnsetCase> cases{
      //                                    null_or_zero
      //                                    |zero_or_empty
      //                                    ||empty_text
      //                                    |||text_zero
      //                                    ||||zero_count
      //                                    |||||integer_zero
      //                                    ||||||blank_or_zero_text
      //                                    |||||||whole_number_zero
      //                                    ||||||||null_or_empty_text
      {"NULL", Null{}, /*               */ "UUUUUUUUU"},
      {"integer 0", std::int64_t{0}, /* */ "UUUUUUUU."},
      {"integer 1", std::int64_t{1}, /* */ "........."},
      {"integer -1", std::int64_t{-1}, /**/ "........."},
      {"real 0.0", 0.0, /*              */ "UUUUU.UU."},
      {"real -0.0", -0.0, /*            */ "UUUUU.UU."},
      {"real 0.5", 0.5, /*              */ ".......U."},
      {"real 2.0", 2.0, /*              */ "........."},
      {"real NaN", kNaN, /*             */ ".......U."},
      {"empty text", std::string(), /*  */ ".UUUU.UUU"},
      {"text 0", std::string("0"), /*   */ "...UUUUU."},
      {"text 0 in blanks", std::string(" 0 "), "....UU.U."},
      {"text 00", std::string("00"), /* */ "....UU.U."},
      {"text -0", std::string("-0"), /* */ "....UU.U."},
      {"blank text", std::string(" "), /* */ ".......U."},
      {"text abc", std::string("abc"), /**/ ".......U."},
      {"text 7", std::string("7"), /*   */ "........."},
      // U+001C is white space to strip() but not to parse_int().
      {"text 0 after U+001C", std::string("\x1c" "0"), ".......U."},
      {"empty blob", Blob{}, /*         */ ".U.U..UU."},
      {"blob of the byte 0", Blob{'0'}, "......UU."},
  };
  for (const auto& c : cases) {
    // Stops the test before a short mark string is indexed past its end.
    ASSERT_EQ(c.unset.size(), kRules.size()) << c.name;
    for (std::size_t r = 0; r < kRules.size(); ++r) {
      // Only 'U' means unset; a mistyped mark would count as '.'.
      EXPECT_EQ(kRules[r].is_unset(c.value), c.unset[r] == 'U') << c.name << " under " << kRules[r].name;
    }
  }
}

TEST(Cells, AMissingCellIsNeverSetAndAPresentOneFollowsItsRule) {
  const Value zero_text = std::string("0");
  // The null pointer stands for a cell that is not there, which differs from a cell holding NULL.
  EXPECT_FALSE(is_set(nullptr, is_null_or_zero));
  EXPECT_FALSE(is_set(nullptr, is_null_or_empty_text));
  // The same cell, set under one rule and unset under another.
  EXPECT_TRUE(is_set(&zero_text, is_null_or_zero));
  EXPECT_FALSE(is_set(&zero_text, is_null_zero_empty_or_text_zero));
  EXPECT_TRUE(is_null(Value(Null{})));
  // is_null looks at the storage class alone: empty text and integer 0 are values, even though
  // several rules above call them unset.
  EXPECT_FALSE(is_null(Value(std::string())));
  EXPECT_FALSE(is_null(Value(std::int64_t{0})));
}

TEST(Cells, WholeNumberReading) {
  struct Case {
    const char* name;
    Value value;
    std::int64_t expected;
  };
  // A result of 0 means either a real zero or a cell that gives no whole number. Reals lose their
  // fraction, so 2.9 gives 2, but text must itself be a whole number, so "1.5" gives 0 and not 1.
  // The range is lopsided: -2^63 fits an int64 exactly, while 2^63 is one past the largest, and
  // converting it would be undefined behaviour.
  const std::vector<Case> cases{
      {"NULL", Null{}, 0},
      {"integer", std::int64_t{-42}, -42},
      {"largest integer", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {"real truncated", 2.9, 2},
      {"negative real truncated toward zero", -2.9, -2},
      {"real -2^63", -9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
      {"real 2^63 is out of range", 9223372036854775808.0, 0},
      {"huge real", 1e300, 0},
      {"infinity", std::numeric_limits<double>::infinity(), 0},
      {"NaN", kNaN, 0},
      {"text in blanks", std::string(" 12 "), 12},
      {"text after U+001C", std::string("\x1c" "12"), 12},
      {"text with underscores", std::string("1_000"), 1000},
      {"text of a real", std::string("1.5"), 0},
      {"text abc", std::string("abc"), 0},
      {"blob", Blob{'7'}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(whole_number_or_zero(c.value), c.expected) << c.name;
}

TEST(Cells, TextFormsOverEveryKindOfValue) {
  struct Form {
    RealText reals;
    BlobText blobs;
  };
  // The index here is the index into each case's expected texts. The two kRepr forms differ only
  // in blobs, and the last two only in how reals are written.
  const std::vector<Form> forms{
      {RealText::kNone, BlobText::kNone},
      {RealText::kWhole, BlobText::kNone},
      {RealText::kRepr, BlobText::kDescribed},
      {RealText::kRepr, BlobText::kBytes},
      {RealText::kShortest, BlobText::kBytes},
  };
  struct Case {
    const char* name;
    Value value;
    std::vector<std::string> expected;  // one per form
  };
  // The explicit length keeps the leading zero byte; built from the literal alone, the string
  // would end there and be empty.
  const std::string bytes("\x00\xff", 2);
  // Reals tell the forms apart: 0.1 shows all 17 digits under kWhole and the short text elsewhere,
  // 3.0 loses its ".0" only under kWhole, and 1e5 becomes "1e+05" only under kShortest.
  const std::vector<Case> cases{
      {"NULL", Null{}, {"", "", "", "", ""}},
      {"integer", std::int64_t{-7}, {"-7", "-7", "-7", "-7", "-7"}},
      {"text", std::string("0 a"), {"0 a", "0 a", "0 a", "0 a", "0 a"}},
      {"empty text", std::string(), {"", "", "", "", ""}},
      {"whole real", 3.0, {"", "3", "3.0", "3.0", "3.0"}},
      {"negative zero", -0.0, {"", "0", "-0.0", "-0.0", "-0.0"}},
      {"fraction", 0.1, {"", "0.10000000000000001", "0.1", "0.1", "0.1"}},
      {"hundred thousand", 1e5, {"", "100000", "100000.0", "100000.0", "1e+05"}},
      {"1e16", 1e16, {"", "10000000000000000", "1e+16", "1e+16", "1e+16"}},
      {"huge real", 1e300, {"", "1.0000000000000001e+300", "1e+300", "1e+300", "1e+300"}},
      {"NaN", kNaN, {"", "nan", "nan", "nan", "nan"}},
      {"blob", Blob{0x00, 0xff}, {"", "", "x'00ff'", bytes, bytes}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.expected.size(), forms.size()) << c.name;
    for (std::size_t f = 0; f < forms.size(); ++f) {
      EXPECT_EQ(cell_text(c.value, forms[f].reals, forms[f].blobs), c.expected[f]) << c.name << ", form " << f;
      // A fresh copy for each form, since the call may empty what it is given and c.value is still
      // needed. Moving c.value itself would pass a const value, which cannot be moved from.
      Value moved = c.value;
      EXPECT_EQ(cell_text(std::move(moved), forms[f].reals, forms[f].blobs), c.expected[f])
          << c.name << ", form " << f << ", moved";
    }
  }
}

}  // namespace
}  // namespace tessera::rekordbox
