// White space made single blanks, as Python's " ".join(s.split()).
#include <gtest/gtest.h>

#include "base/blanks.hpp"

namespace base::text {
namespace {

// Both effects work together: "  deep   house  " loses its ends and keeps one blank inside, and
// input made only of white space ends as an empty string, not as one blank.
TEST(CollapseBlanks, MakesEveryRunOfWhiteSpaceOneBlankAndTrims) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // A hex escape takes in every hex digit that follows, so the blank in "\x0c b" and "\x1f b" also
  // keeps the b from becoming part of the escape.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"white space only", " \t\n\r ", ""},
      {"one word", "mot", "mot"},
      {"already single", "deep house", "deep house"},
      {"runs and ends", "  deep   house  ", "deep house"},
      {"tabs and line ends", "a\t\n\r\x0b\x0c b", "a b"},
      {"separators Python counts as white space", "a\x1c\x1d\x1e\x1f b", "a b"},
      {"no-break and ideographic spaces", "a\u00a0\u00a0b\u3000c\u2009d\u202fe\u0085f", "a b c d e f"},
      {"a zero-width space is no white space", "a\u200bb", "a\u200bb"},
      {"letters beyond ASCII kept", " \u00e9t\u00e9 \u00e0  Ibiza ", "\u00e9t\u00e9 \u00e0 Ibiza"},
      {"an invalid byte becomes U+FFFD", "a\xff  b", "a\ufffd b"},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_blanks(c.input), c.expected) << c.name;
}

}  // namespace
}  // namespace base::text
