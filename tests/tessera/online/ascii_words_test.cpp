// The words of a plain ASCII text, found without the normal forms, are those the general
// road finds: each text is read alone and with a dash of another script after it, which
// sends it down the general road without adding a word.
#include <gtest/gtest.h>

#include <string>

#include "tessera/online/sources.hpp"

namespace {

using tessera::sources::WordSet;
using tessera::sources::words;

TEST(AsciiWords, PlainTextsGiveTheWordsOfTheGeneralRoad) {
  struct WordsCase {
    std::string text;
    WordSet expected;
  };
  const WordsCase cases[] = {
      {"Hello World", {"hello", "world"}},
      {"snake_case_name", {"snake", "case", "name"}},         // "_" is no word character here
      {"ABC-123 xyz9", {"abc", "123", "xyz9"}},                // digits stay, capitals fold
      {"  (Extended Mix) [feat. DJ Z]", {"extended", "mix", "feat", "dj", "z"}},
      {"Don't@Stop\tNow!\x01zz", {"don", "t", "stop", "now", "zz"}},
      {"AZaz09", {"azaz09"}},                                  // the ends of each range
      {"@[`{/:", {}},                                          // the neighbours of each range
      {"repeat Repeat REPEAT", {"repeat"}},
      {"\u00c9T\u00c9", {"ete"}},     // not plain: the general road, accents dropped
      {"\u00c9\u00c9", {"ee"}},       // no ASCII byte at all
  };
  for (const WordsCase& c : cases) {
    EXPECT_EQ(words(c.text), c.expected) << c.text;
    EXPECT_EQ(words(c.text + " \xE2\x80\x94"), c.expected) << c.text << " (general road)";
  }
}

}  // namespace
