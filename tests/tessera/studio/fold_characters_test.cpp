// The studio's folding, which folds a text character by character, against its definition
// over the whole text: full case folding, then NFKD, then every character of non-zero
// combining class dropped.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "tessera/studio/studio.hpp"

namespace {

namespace studio = tessera::studio;
namespace text = base::text;

std::string by_definition(const std::string& value) {
  std::u32string kept;
  for (char32_t cp : base::text::to_u32(base::text::nfkd(base::text::casefold(value)))) {
    if (base::text::combining_class(cp) == 0) kept.push_back(cp);
  }
  return base::text::to_utf8(kept);
}

TEST(FoldCharacters, EveryCharacterFoldsAsItsDefinitionSays) {
  // The planes where characters are assigned, and the tags and variation selectors.
  std::vector<std::pair<char32_t, char32_t>> ranges{{0, 0x30000}, {0xE0000, 0xE1000}};
  int wrong = 0;
  std::string first_wrong;
  for (const auto& [from, to] : ranges) {
    for (char32_t cp = from; cp < to; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      const std::string one = base::text::to_utf8(cp);
      if (studio::fold(one) != by_definition(one)) {
        if (wrong++ == 0) first_wrong = std::to_string(static_cast<std::uint32_t>(cp));
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "first at code point " << first_wrong;
}

TEST(FoldCharacters, MixedTextsFoldAsTheirDefinitionSays) {
  // Marks after ASCII, after letters below U+0800 and after the others, marks leading,
  // foldings that grow (ß, İ, ﬁ), compatibility forms in every range, Hangul, and bad or
  // cut UTF-8 sequences.
  const std::vector<std::string> pieces{
      "a",      "Z",          " ",          "É",        "e\u0301",   "\u0301",      "\u0327\u0301", "ß",
      "İ",      "ﬁ",          "Ω",          "ᾳ",        "\u0345",    "Ǆ",           "Ё",            "שָׁ",
      "한국어", "ｶﾞ",         "カ\u3099",   "\u3099",   "𝔸",         "Ａ",          "①",            "\xff",
      "\xe2\x82", "\xc3",     "\xed\xa0\x80", "Straße", "DJ ÉTÉ",    "Ǳ\u0308",     "ﬀ\u0323",      "\u1e9e"};
  std::uint32_t state = 12345;
  const auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  int wrong = 0;
  std::string first_wrong;
  for (int i = 0; i < 5000; ++i) {
    std::string value;
    const std::uint32_t count = 1 + next() % 8;
    for (std::uint32_t k = 0; k < count; ++k) value += pieces[next() % pieces.size()];
    if (studio::fold(value) != by_definition(value)) {
      if (wrong++ == 0) first_wrong = value;
    }
  }
  EXPECT_EQ(wrong, 0) << "first: " << first_wrong;
  // The definition itself, so that the comparisons cannot agree on a wrong folding; case
  // folding comes first, so a capital that only NFKD makes stays one.
  EXPECT_EQ(studio::fold("Straße ÉTÉ ﬁn İ ｶﾞ 𝔸"), "strasse ete fin i カ A");
}

}  // namespace
