/*
 * Checks the text functions against tables of short inputs and expected results. Malformed UTF-8
 * comes back throughout: decoding, normalising and case mapping put U+FFFD in place of a bad byte,
 * while to_utf16, parse_digits and parse_int give no value. Offsets and lengths are counted in
 * code points, not bytes. Where Python has a counterpart, as for repr, splitlines and int, its
 * behaviour sets the expected values. A \x escape swallows every hex digit after it, which is why
 * literals such as "a\xFF" "b" are written in two parts: joined, the b would become part of the
 * escape.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace base::text {
namespace {

// "é" written both ways: one code point, or "e" followed by the combining acute accent.
const std::string kComposedE = "\u00e9";
// The two look alike in print but differ as bytes, C3 A9 against 65 CC 81, so they compare equal
// only after normalising.
const std::string kDecomposedE = "e\u0301";

TEST(Utf8, ValidityFollowsTheStrictForm) {
  struct Case {
    std::string input;
    bool valid;
  };
  // The strict form takes only the shortest encoding of a code point. E0 80 AF would decode to 2F,
  // which fits in one byte, so it is refused. F4 8F BF BF and F4 90 80 80 sit on either side of
  // the upper limit.
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"caf\u00e9 \U0001F3A7", true},
      {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF
      {"\xC0\x80", false},               // overlong NUL
      {"\xE0\x80\xAF", false},           // overlong "/"
      {"\xED\xA0\x80", false},           // surrogate U+D800
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {"\xE2\x82", false},               // cut short
      {"\x80", false},                   // lone continuation byte
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
}

// Decoding resumes at the byte right after a bad one. ED A0 80 gives three replacements: A0 may
// not follow ED, which makes ED bad, and then A0 and 80 are each a continuation byte without a
// lead.
TEST(Utf8, EveryBadByteBecomesOneReplacementCharacter) {
  struct Case {
    std::string input;
    std::u32string code_points;
  };
  const std::vector<Case> cases = {
      {"a\xFF" "b", U"a\uFFFDb"},
      {"\xE2\x82" "A", U"\uFFFD\uFFFDA"},  // a truncated sequence never swallows the next letter
      {"\xC0\x80", U"\uFFFD\uFFFD"},
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"\u00e9\U0001F3A7", U"\u00e9\U0001F3A7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_u32(c.input), c.code_points) << c.input;
    // length must agree with to_u32 on malformed text too: the bytes E2 82 41 count as 3, two
    // replacements and the "A".
    EXPECT_EQ(length(c.input), c.code_points.size()) << c.input;
  }
}

TEST(Utf8, EncodingReplacesWhatIsNotACharacter) {
  EXPECT_EQ(to_utf8(U'\u00e9'), "\xC3\xA9");
  EXPECT_EQ(to_utf8(U'\U0001F3A7'), "\xF0\x9F\x8E\xA7");
  // A character literal cannot name a surrogate or a value above U+10FFFF, so these are made by a
  // cast.
  EXPECT_EQ(to_utf8(static_cast<char32_t>(0xD800)), "\uFFFD");
  EXPECT_EQ(to_utf8(static_cast<char32_t>(0x110000)), "\uFFFD");
  EXPECT_EQ(to_utf8(std::u32string(U"a\u00e9") + static_cast<char32_t>(0xDC00)), "a\u00e9\uFFFD");
}

// U+1F3A7 less 0x10000 is 0xF3A7. Its upper ten bits, 0x3C, added to D800 give D83C, and its lower
// ten, 0x3A7, added to DC00 give DFA7.
TEST(Utf16, ConvertsBothWaysWithSurrogatePairs) {
  struct Case {
    std::string utf8;
    std::u16string units;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xF0\x9F\x8E\xA7", {0xD83C, 0xDFA7}},
  };
  for (const auto& c : cases) {
    // Empty text converts to an empty string, which is not the same as having no result.
    EXPECT_EQ(base::text::to_utf16(c.utf8), c.units);
    EXPECT_EQ(base::text::from_utf16(c.units), c.utf8);
  }
  // Text that is not well-formed has no UTF-16 form; unpaired surrogates decode to U+FFFD.
  EXPECT_FALSE(base::text::to_utf16("a\xFF"));
  EXPECT_FALSE(base::text::to_utf16("\xED\xA0\x80"));
  // D800 is followed by "x" instead of a low surrogate, and DC00 has no high one before it, so
  // each is replaced alone and the "x" survives.
  EXPECT_EQ(base::text::from_utf16(std::u16string{0xD800, u'x', 0xDC00}), "\xEF\xBF\xBDx\xEF\xBF\xBD");
}

// The count is in code points, so the cut never splits a character: two from the five bytes of
// "été" end at byte 3, just before the second C3. A count beyond the end gives the whole text.
TEST(Utf8, FirstCodePointsCutBeforeALeadByte) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string head;
  } cases[] = {
      {"2024-05-17 10:11:12", 10, "2024-05-17"},
      {"short", 10, "short"},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},
      {"\xF0\x9F\x8E\xA7x", 1, "\xF0\x9F\x8E\xA7"},
      {"abc", 0, ""},
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::text::first_code_points(c.text, c.n), c.head) << c.text;
}

TEST(PythonRepr, QuotesAndEscapesAsPython) {
  struct Case {
    std::string text;
    std::string repr;
  } cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"a\nb\tc\r", "'a\\nb\\tc\\r'"},
      {"\x01\x7f", "'\\x01\\x7f'"},
      {"\xC2\x85\xC2\xA0", "'\\x85\\xa0'"},
      {"\xE2\x80\xA8", "'\\u2028'"},
      {"\xF3\xA0\x80\x81", "'\\U000e0001'"},
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xA7", "'\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xA7'"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::text::python_repr(c.text), c.repr) << c.text;
}

TEST(Utf8, ByteOffsetsBecomeCodePointOffsets) {
  const std::string s = "\u00e912\U0001F3A7x";  // 2 + 1 + 1 + 4 + 1 bytes
  struct Case {
    std::size_t byte_offset;
    std::size_t code_points;
  };
  // The offsets up to 9 fall on character boundaries: byte 4 is where the four-byte symbol starts,
  // after three code points, and byte 8 is just past it. An offset beyond the end, such as 100,
  // counts the whole text.
  const std::vector<Case> cases = {{0, 0}, {2, 1}, {3, 2}, {4, 3}, {8, 4}, {9, 5}, {100, 5}};
  for (const auto& c : cases) EXPECT_EQ(code_point_offset(s, c.byte_offset), c.code_points) << c.byte_offset;
}

TEST(NormalForms, ComposeAndDecompose) {
  struct Case {
    std::string input;
    std::string nfc;
    std::string nfd;
    std::string nfkc;
    std::string nfkd;
  };
  // Marks are put in order of combining class before composing: the dot below (220) goes before
  // the dot above (230). Both spellings therefore meet in U+1EA1 plus U+0307, for which no single
  // code point exists. Hangul is split by arithmetic: D55C less AC00 is 10588, which is 18 * 588 +
  // 0 * 28 + 4, giving 1112, 1161 and 11AB. The strings with a NUL need their length given, or
  // they would end at it.
  const std::vector<Case> cases = {
      {kComposedE, kComposedE, kDecomposedE, kComposedE, kDecomposedE},
      {kDecomposedE, kComposedE, kDecomposedE, kComposedE, kDecomposedE},
      {"\uFB01n", "\uFB01n", "\uFB01n", "fin", "fin"},         // ligature fi: compatibility only
      {"\u2460", "\u2460", "\u2460", "1", "1"},                // circled digit one
      {"\uFF21\u00C5", "\uFF21\u00C5", "\uFF21A\u030A", "A\u00C5", "AA\u030A"},
      {"a\u0323\u0307", "\u1EA1\u0307", "a\u0323\u0307", "\u1EA1\u0307", "a\u0323\u0307"},
      {"a\u0307\u0323", "\u1EA1\u0307", "a\u0323\u0307", "\u1EA1\u0307", "a\u0323\u0307"},  // marks reordered
      {"\uD55C", "\uD55C", "\u1112\u1161\u11AB", "\uD55C", "\u1112\u1161\u11AB"},              // Hangul syllable
      {"a\xFF", "a\uFFFD", "a\uFFFD", "a\uFFFD", "a\uFFFD"},
      {std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3),
       std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nfc(c.input), c.nfc) << c.input;
    EXPECT_EQ(nfd(c.input), c.nfd) << c.input;
    EXPECT_EQ(nfkc(c.input), c.nfkc) << c.input;
    EXPECT_EQ(nfkd(c.input), c.nfkd) << c.input;
    // Decomposing first must not change the composed form, whichever spelling came in.
    EXPECT_EQ(nfc(nfd(c.input)), c.nfc) << c.input;
  }
}

// Full folding may lengthen the text: the six letters of "Straße" become the seven of "strasse".
TEST(CaseMapping, FullFoldingMakesCaseVariantsEqual) {
  EXPECT_EQ(casefold("Stra\u00dfe"), casefold("STRASSE"));
  EXPECT_EQ(casefold("Stra\u00dfe"), "strasse");
  struct Case {
    std::string input;
    std::string folded;
  };
  // Folding leaves the spelling of accents alone, so composed and decomposed "é" still differ
  // afterwards. A comparison that should ignore this has to normalise as well.
  const std::vector<Case> cases = {
      {"\u00c9COLE", "\u00e9cole"},
      {"\u0130", "i\u0307"},              // dotted capital I folds to i + dot above
      {"\u03a3\u03b1\u03c2", "\u03c3\u03b1\u03c3"},  // final sigma folds as sigma
      {"\uFB01", "fi"},
      {"E\u0301", "e\u0301"},             // not normalised on the way
      {"A\xFF", "a\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(casefold(c.input), c.folded) << c.input;
}

// These mappings keep the number of code points, unlike casefold. So U+0130 lowers to a plain "i"
// here but folds to "i" plus U+0307, and "ß" stays as it is in upper case, where a full mapping
// would give "SS".
TEST(CaseMapping, LowerAndUpperMapOneCodePointToOne) {
  struct Case {
    std::string input;
    std::string lower;
    std::string upper;
  };
  const std::vector<Case> cases = {
      {"\u00c9t\u00e9 2024", "\u00e9t\u00e9 2024", "\u00c9T\u00c9 2024"},
      {"Stra\u00dfe", "stra\u00dfe", "STRA\u00dfE"},  // ß has no single upper-case letter
      {"\u0130", "i", "\u0130"},
      {"\u01c5", "\u01c6", "\u01c4"},                 // title-case digraph Dž
      {"\xFF" "A", "\uFFFD" "a", "\uFFFD" "A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.input), c.lower) << c.input;
    EXPECT_EQ(upper(c.input), c.upper) << c.input;
  }
}

TEST(StripMarks, RemovesCombiningMarksAndKeepsBaseLetters) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Composed and decomposed input must end the same: U+1EA1 U+0307 loses the dot hidden in its
  // first code point as well as the separate one. Letters without a decomposition pass through
  // unchanged, since there is no mark to remove.
  const std::vector<Case> cases = {
      {"Beyonc\u00e9 Knowles", "Beyonce Knowles"},
      {"Beyonc" + kDecomposedE + " Knowles", "Beyonce Knowles"},
      {"\u00c5ngstr\u00f6m \u00c7a", "Angstrom Ca"},
      {"\u1EA1\u0307", "a"},
      {"\u00f8 \u0142", "\u00f8 \u0142"},  // no decomposition: letters of their own
      {"\uD55C\uAD6D", "\uD55C\uAD6D"},    // Hangul stays composed
      {"\u0915\u093F", "\u0915"},          // spacing vowel sign is a mark too
  };
  for (const auto& c : cases) EXPECT_EQ(strip_marks(c.input), c.expected) << c.input;
}

TEST(WhiteSpace, IsSpaceFollowsPython) {
  // U+001C to U+001F and U+0085 are blanks for Python though not for isspace in the C locale. In
  // the other list, U+200B and U+FEFF have no width but are not white space.
  const std::u32string spaces =
      U"\t\n\v\f\r\u001c\u001d\u001e\u001f \u0085\u00a0\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000";
  for (char32_t cp : spaces) EXPECT_TRUE(is_space(cp)) << static_cast<unsigned>(cp);
  const std::u32string others = U"a0_\u001b\u007f\u00ad\u180e\u200b\u200d\u2060\ufeff";
  for (char32_t cp : others) EXPECT_FALSE(is_space(cp)) << static_cast<unsigned>(cp);
  // NUL is tested by itself because a string built from a literal would stop at it.
  EXPECT_FALSE(is_space(U'\0'));
}

// Only the ends are touched: the no-break space inside "Café del Mar" stays, and text made of
// blanks alone becomes empty.
TEST(WhiteSpace, StripRemovesUnicodeBlanksAtTheEnds) {
  const std::string s = "\u3000\u00a0 Caf\u00e9\u00a0del Mar\t\u3000";
  EXPECT_EQ(strip(s), "Caf\u00e9\u00a0del Mar");
  EXPECT_EQ(lstrip(s), "Caf\u00e9\u00a0del Mar\t\u3000");
  EXPECT_EQ(rstrip(s), "\u3000\u00a0 Caf\u00e9\u00a0del Mar");
  EXPECT_EQ(strip("\u200b x \u200b"), "\u200b x \u200b");  // zero-width space is not white space
  EXPECT_EQ(strip(" \t\u3000"), "");
  EXPECT_EQ(strip(""), "");
}

// The second argument is a set of code points, in no particular order, not a prefix or suffix. "«"
// is C2 AB and "»" is C2 BB, so matching must go by whole code points, not by their shared bytes.
// An empty set removes nothing.
TEST(WhiteSpace, StripCharsRemovesTheGivenCodePoints) {
  EXPECT_EQ(strip_chars("\u00ab\u00ab Titre \u00bb", U"\u00ab\u00bb "), "Titre");
  EXPECT_EQ(strip_chars("--a-b--", U"-"), "a-b");
  EXPECT_EQ(strip_chars("abc", U""), "abc");
  EXPECT_EQ(strip_chars("\U0001F3A7x\U0001F3A7", U"\U0001F3A7"), "x");
}

// A boundary ends a line and does not start another, so "a\n" is one line, "\n" is one empty line
// and "" is none. CR LF counts as one boundary. With keep_ends, each line keeps its own boundary,
// so the pieces joined give the input back.
TEST(Lines, SplitLinesAtUnicodeBoundaries) {
  struct Case {
    std::string input;
    bool keep_ends;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", false, {}},
      {"\n", false, {""}},
      {"a", false, {"a"}},
      {"a\n", false, {"a"}},
      {"a\n\nb", false, {"a", "", "b"}},
      {"a\r\nb\rc\x0b" "d\u2028e\n", false, {"a", "b", "c", "d", "e"}},
      {"a\r\nb\rc\x0b" "d\u2028e\n", true, {"a\r\n", "b\r", "c\x0b", "d\u2028", "e\n"}},
      {"a\n\rb", false, {"a", "", "b"}},  // LF CR is two boundaries
      {"a\x0c" "b\x1c" "c\x1d" "d\x1e" "e\u0085f\u2029g", false, {"a", "b", "c", "d", "e", "f", "g"}},
      {"a\x1f" "b", false, {"a\x1f" "b"}},  // unit separator is white space, not a line end
      {"x\r", true, {"x\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitlines(c.input, c.keep_ends), c.expected) << c.input;
}

// Unassigned code points and values beyond U+10FFFF both give "Cn", so a caller need not check the
// range first.
TEST(Categories, TwoLetterNames) {
  struct Case {
    char32_t cp;
    std::string_view category;
  };
  const std::vector<Case> cases = {
      {U'A', "Lu"}, {U'\u00e9', "Ll"}, {U'\u01c5', "Lt"}, {U'\u0301', "Mn"}, {U'7', "Nd"},
      {U'\u0663', "Nd"}, {U'\u00b2', "No"}, {U' ', "Zs"}, {U'\u2028', "Zl"}, {U'\n', "Cc"},
      {U'\u00ad', "Cf"}, {U'\uE000', "Co"}, {U'\u0378', "Cn"}, {U'\U0001F3A7', "So"},
      {static_cast<char32_t>(0x110000), "Cn"},
  };
  for (const auto& c : cases) EXPECT_EQ(category(c.cp), c.category) << static_cast<unsigned>(c.cp);
}

TEST(Digits, DecimalDigitsOfEveryScript) {
  struct Case {
    char32_t cp;
    std::optional<int> value;
  };
  // The mathematical digits from U+1D7CE to U+1D7FF are 50 code points, five runs of ten with no
  // gap. The value is the distance from the start modulo 10: U+1D7D8 is 10 on and gives 0, U+1D7FF
  // is 49 on and gives 9. Numbers of other kinds, such as superscripts and Roman numerals, have no
  // decimal value.
  const std::vector<Case> cases = {
      {U'0', 0},
      {U'7', 7},
      {U'\u0663', 3},            // Arabic-Indic three
      {U'\u06F9', 9},            // extended Arabic-Indic nine
      {U'\u0966', 0},            // Devanagari zero
      {U'\uFF15', 5},            // fullwidth five
      {U'\U0001D7CE', 0},        // mathematical bold zero: first of five touching runs
      {U'\U0001D7D5', 7},        // mathematical bold seven
      {U'\U0001D7D8', 0},        // mathematical double-struck zero, right after bold nine
      {U'\U0001D7FF', 9},        // mathematical monospace nine
      {U'\U0001E950', 0},        // Adlam zero
      {U'a', std::nullopt},
      {U'\u00b2', std::nullopt},  // superscript two is not a decimal digit
      {U'\u2167', std::nullopt},  // Roman numeral eight
      {U'\u4E09', std::nullopt},  // CJK three
  };
  for (const auto& c : cases) EXPECT_EQ(digit_value(c.cp), c.value) << static_cast<unsigned>(c.cp);
}

// Unlike parse_int, this takes no sign, blank or underscore. Leading zeros are fine, digits of
// other scripts count, and a value past 2^63 - 1 gives no result instead of wrapping.
TEST(Digits, ParseDigitsReadsOnlyARunOfDigits) {
  struct Case {
    std::string input;
    std::optional<std::int64_t> value;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"0042", 42},
      {"\u0661\u0662", 12},
      {"\uFF11\uFF10", 10},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1_0", std::nullopt},
      {"1\xFF", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_digits(c.input), c.value) << c.input;
}

// Blanks may surround the number, one sign may precede it, and single underscores may stand
// between digits, but not at an end, doubled or after the sign.
TEST(Digits, ParseIntBehavesAsPythonInt) {
  struct Case {
    std::string input;
    std::optional<std::int64_t> value;
  };
  // The lowest value, -2^63, must parse although 2^63 itself does not fit, so the digits cannot be
  // gathered as a positive int64 and negated afterwards. The row with U+001C is refused even
  // though is_space accepts that character, so strip cannot stand in for the skipping of blanks
  // here.
  const std::vector<Case> cases = {
      {"  +12 ", 12},
      {"-0", 0},
      {"\u0661\u0662", 12},
      {"-\u0661\u0662", -12},
      {"\u3000\u00a042\u2028", 42},
      {"\uFF10\uFF17", 7},
      {"\uFF11_\uFF12", 12},
      {"1_000", 1000},
      {"0_7", 7},
      {"007", 7},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"2.5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"12a", std::nullopt},
      {"1__000", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"+_1", std::nullopt},
      {"- 1", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
      {std::string("12\0", 3), std::nullopt},
      {" \x1c" "7", std::nullopt},  // int() only skips C blanks among ASCII characters
      {"\u00b2", std::nullopt},
      {"1\xFF", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.input), c.value) << c.input;
}

}  // namespace
}  // namespace base::text
