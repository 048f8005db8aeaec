// Version labels of titles: which bracket or dash label is chosen, same-recording labels,
// the remixer's name and the base title, on the titles a DJ's collection really holds.
#include "tessera/cleaner/remix.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tessera::remix::parse_remix;
using tessera::remix::RemixInfo;
using tessera::remix::version_labels;

// A label naming a remix wins over one for the same recording, wherever it stands: "Song (Original
// Mix) [Artist Y Remix]" gives "Artist Y Remix" and leaves the other bracket in the base title.
TEST(ParseRemix, ChoosesTheLabelAndSplitsTheTitle) {
  struct Case {
    std::string title;
    // Members in order: whether it is a remix, the label, the remixer, the base title. Rows that
    // name only base_title expect the others at their defaults, as for a same-recording label,
    // which is cut from the title but not reported.
    RemixInfo expected;
  };
  // Cutting a bracket from the middle leaves the blanks of both sides, hence "Song  feat. Y". Dash
  // labels are read after the last dash, so "A - B - C Remix" has the base "A - B". Version words
  // must be whole words, with accented letters and "_" counted as part of them. A title without a
  // label comes back untouched, outer blanks included.
  const std::vector<Case> cases = {
      {"Song (Original Mix)", {.base_title = "Song"}},
      {"Song (Artist X Remix)", {true, "Artist X Remix", "Artist X", "Song"}},
      {"Song (Original Mix) [Artist Y Remix]", {true, "Artist Y Remix", "Artist Y", "Song (Original Mix)"}},
      {"Song (Original Mix) (Radio Edit)", {.base_title = "Song  (Radio Edit)"}},
      {"Song (A Remix) feat. Y", {true, "A Remix", "A", "Song  feat. Y"}},
      {"Song - Extended Mix", {.base_title = "Song"}},
      {"Song - Dub", {true, "Dub", "", "Song"}},
      {"Song \u2013 Artist Z Edit", {true, "Artist Z Edit", "Artist Z", "Song"}},
      {"Song \u2014 Artist Z Edit", {true, "Artist Z Edit", "Artist Z", "Song"}},
      {"A - B - C Remix", {true, "C Remix", "C", "A - B"}},
      {"Song [Radio  Edit]", {.base_title = "Song"}},
      {"Song (Extended)", {.base_title = "Song (Extended)"}},
      {"Song (Mixed)", {.base_title = "Song (Mixed)"}},
      {"Song (Remix)", {true, "Remix", "", "Song"}},
      {"Song (VIP)", {true, "VIP", "", "Song"}},
      {"Song (Club Mix)", {true, "Club Mix", "Club", "Song"}},
      {"Song (Live at X)", {true, "Live at X", "", "Song"}},
      {"Song (B's 'Remix')", {true, "B's 'Remix'", "B's", "Song"}},
      {"Song (\"Big\" Remix)", {true, "\"Big\" Remix", "Big", "Song"}},
      {"Song(X Remix)", {true, "X Remix", "X", "Song"}},
      {"(X Remix) Song", {true, "X Remix", "X", "Song"}},
      {"Song [X Remix)", {true, "X Remix", "X", "Song"}},
      {"Song - Mixdown", {.base_title = "Song - Mixdown"}},
      {"", {}},
      {"Remix", {.base_title = "Remix"}},
      {"  Song  ", {.base_title = "  Song  "}},
      {"Été (Élodie REMIX)", {true, "Élodie REMIX", "Élodie", "Été"}},
      {"Song (Remixé)", {.base_title = "Song (Remixé)"}},
      {"Song - Remix_2", {.base_title = "Song - Remix_2"}},
      {"Song\u00a0-\u00a0Kai Remix", {true, "Kai Remix", "Kai", "Song"}},
      {"Song\x1f-\x1fKai Remix", {true, "Kai Remix", "Kai", "Song"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(parse_remix(c.title), c.expected);
  }
}

TEST(ParseRemix, NeverFailsOnBadBytesOrLongTitles) {
  const std::string bad = "Song \xff\xfe (Kai Remix)";
  const auto info = parse_remix(bad);
  EXPECT_TRUE(info.is_remix);
  EXPECT_EQ(info.remixer, "Kai");
  // Bad bytes come back as U+FFFD once the base is trimmed.
  EXPECT_EQ(info.base_title, "Song \uFFFD\uFFFD");

  // Both the base and the remixer's name are 20000 characters long, so neither part may rely on
  // titles being short.
  const std::string long_title = std::string(20000, 'a') + " (" + std::string(20000, 'b') + " Remix)";
  const auto long_info = parse_remix(long_title);
  EXPECT_TRUE(long_info.is_remix);
  EXPECT_EQ(long_info.base_title, std::string(20000, 'a'));
}

// Same-recording labels are listed too, in title order. The dash suffix is read only if no bracket
// holds a label, so "Song (Kai Remix) - Radio Edit" gives "Kai Remix" alone. Blanks are trimmed
// around a label but kept inside it.
TEST(VersionLabels, ListsEveryBracketElseTheSuffix) {
  struct Case {
    std::string title;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Song (Original Mix)", {"Original Mix"}},
      {"Song (Original Mix) [Artist Y Remix]", {"Original Mix", "Artist Y Remix"}},
      {"Song [Radio  Edit]", {"Radio  Edit"}},
      {"Song ( Kai Dub )", {"Kai Dub"}},
      {"Song - Extended Mix", {"Extended Mix"}},
      {"Song (Kai Remix) - Radio Edit", {"Kai Remix"}},
      {"Song (Extended)", {}},
      {"Song - Mixdown", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(version_labels(c.title), c.expected);
  }
}

// The whole label must match: "  RADIO\tEDIT " becomes "radio edit" and is accepted, while
// "Original Mixes" is not. A no-break space counts as a blank.
TEST(SameRecording, ComparesLowerCasedWithCollapsedBlanks) {
  struct Case {
    std::string label;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"Original Mix", true},   {"  RADIO\tEDIT ", true}, {"Extended\u00a0Version", true},
      {"Original Mixes", false}, {"Club Mix", false},     {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(tessera::remix::is_same_recording(c.label), c.expected);
  }
}

}  // namespace
