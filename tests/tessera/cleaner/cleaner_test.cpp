// The text cleaning rules, step by step: each row is a text as DJs find it in tags and
// file names, the cleaned text and the French notes the page shows beside it.
#include "tessera/cleaner/cleaner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tessera::cleaner::Cleaning;
using tessera::cleaner::clean_comment;
using tessera::cleaner::clean_field;
using tessera::cleaner::clean_text;
using tessera::cleaner::clean_year;
using tessera::cleaner::explain;

// One row of the tables below. The notes are compared as a whole list, so their wording, number
// and order all count.
struct Case {
  std::string input;
  std::string value;
  std::vector<std::string> notes;
};

// EXPECT rather than ASSERT lets both members be reported and the later rows still run. A failure
// is located in this helper, so callers set a SCOPED_TRACE to tell which row it came from.
void expect_cleaning(const Cleaning& got, const Case& c) {
  EXPECT_EQ(got.value, c.value);
  EXPECT_EQ(got.notes, c.notes);
}

// "%20" is treated like an underscore and shares its note, given once even when both occur.
// Composing "e" and its accent into one character, or collapsing odd blanks such as U+00A0 and
// \x1c, changes the text without a note.
TEST(Explain, NormalisesSymbolsUnderscoresAndWebAddresses) {
  // A web address must stand as a word of its own: a mail address, "mysite.network" and
  // "mysite.com." with its final full stop are left alone. A text that is nothing but an address
  // becomes empty.
  const std::vector<Case> cases = {
      {"", "", {}},
      {"Song_Name%20Two", "Song Name Two", {"underscores remplacés par des espaces"}},
      {"Song%20Two", "Song Two", {"underscores remplacés par des espaces"}},
      {"Song \u2605 Name", "Song Name", {"symboles retirés"}},
      {"\u2605", "", {"symboles retirés"}},
      {"Song \U0001F525\U0001F3FD Name\u2122", "Song Name", {"symboles retirés"}},
      {"Caf\u0065\u0301 ^Bar^", "Caf\u00e9 Bar", {"symboles retirés"}},
      {"Song \xff Name", "Song Name", {"symboles retirés"}},
      {"www.example.com", "", {"site web retiré (www.example.com)"}},
      {"https://x.io/a?b=1", "", {"site web retiré (https://x.io/a?b=1)"}},
      {"Song www.label-shop.co.uk/free", "Song", {"site web retiré (www.label-shop.co.uk/free)"}},
      {"Song mysite.net", "Song", {"site web retiré (mysite.net)"}},
      {"Song dj@mysite.net", "Song dj@mysite.net", {}},
      {"Song mysite.network", "Song mysite.network", {}},
      {"Song mysite.com.", "Song mysite.com.", {}},
      {"Song \u00a0 Name", "Song Name", {}},
      {"Song\x1c\x1dName", "Song Name", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    expect_cleaning(explain(c.input), c);
  }
}

// Keys, energies and tempos go when a separator, brackets or a unit marks them, so "Song - 8A -
// Energy 7" loses the whole run under one note while "Song 11B" keeps its ending.
TEST(Explain, RemovesAnnotationsWorkingTitlesAndAdvertising) {
  // Advertising that is the whole text stays, since removing it would leave no name: "Official
  // Video" is kept, even once the address before it is gone. "Premiere" is removed as a prefix
  // with a colon, not after a bar.
  const std::vector<Case> cases = {
      {"Song - 8A - Energy 7", "Song", {"tonalité ou énergie retirée (8A - Energy 7)"}},
      {"8A - 128 - Song", "Song", {"tonalité ou énergie retirée (8A - 128)"}},
      {"128 - 8A - Song", "Song", {"tonalité ou énergie retirée (128 - 8A)"}},
      {"Song (128 BPM)", "Song", {"tonalité ou énergie retirée ((128 BPM))"}},
      {"Song \u2013 11B", "Song", {"tonalité ou énergie retirée (11B)"}},
      {"Song | energy 6", "Song", {"tonalité ou énergie retirée (energy 6)"}},
      {"Song 11B", "Song 11B", {}},
      {"Song Final Master", "Song", {"mention retirée (Final Master)"}},
      {"Song mastered final", "Song", {"mention retirée (mastered final)"}},
      {"PREMIERE: Song", "Song", {"mention retirée (PREMIERE)"}},
      {"Song | Premiere", "Song | Premiere", {}},
      {"Song Free Download", "Song", {"mention retirée (Free Download)"}},
      {"Song HQ 320 kbps", "Song", {"mention retirée (HQ)", "mention retirée (320 kbps)"}},
      {"Song Name (Original Mix) [Free Download]", "Song Name (Original Mix)", {"mention retirée (Free Download)"}},
      {"Official Video", "Official Video", {}},
      {"[Free Download]", "[Free Download]", {}},
      {"www.x.com Official Video", "Official Video", {"site web retiré (www.x.com)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    expect_cleaning(explain(c.input), c);
  }
}

// Square brackets become round around a version or a guest and are removed with their content
// otherwise. Empty pairs vanish without a note, and nested ones are left as they are.
TEST(Explain, HandlesBracketsFeatAndVersions) {
  // Mismatched pairs go by the opening sign: "[test)" is removed and noted as "[test]", while
  // "(test]" stays. Respelling "(extendedmix)" gives no note, as the version was already in
  // parentheses. Two guests rewritten in one text share a single note, and "Ft" with no name after
  // it is kept.
  const std::vector<Case> cases = {
      {"Song Name [Extended Mix]", "Song Name (Extended Mix)", {"crochets remplacés par des parenthèses"}},
      {"Song Name [Label Records]", "Song Name", {"crochets retirés ([Label Records])"}},
      {"Song ()", "Song", {}},
      {"Song [ ]", "Song", {}},
      {"Song [a (b)]", "Song [a (b)]", {}},
      {"Song (test]", "Song (test]", {}},
      {"Song [test)", "Song", {"crochets retirés ([test])"}},
      {"Song [Out Now!]", "Song", {"crochets retirés ([Out Now!])"}},
      {"Song [Out Now | Free DL]", "Song", {"mention retirée (Out Now | Free DL)"}},
      {"Song [feat. Kai]", "Song (feat. Kai)", {"crochets remplacés par des parenthèses"}},
      {"Song Name extendedmix", "Song Name (Extended Mix)", {"version mise entre parenthèses"}},
      {"Song (extendedmix)", "Song (Extended Mix)", {}},
      {"SONG NAME EXTENDED MIX", "SONG NAME (Extended Mix)", {"version mise entre parenthèses"}},
      {"Song - Radio Edit", "Song (Radio Edit)", {"version mise entre parenthèses"}},
      {"Song main   VERSION", "Song (Main Version)", {"version mise entre parenthèses"}},
      {"Artist ft. Other", "Artist feat. Other", {"« feat. » harmonisé"}},
      {"Artist Feat. Other", "Artist feat. Other", {"« feat. » harmonisé"}},
      {"Artist featuring A (ft B)", "Artist feat. A (feat. B)", {"« feat. » harmonisé"}},
      {"Artist feat. Other", "Artist feat. Other", {}},
      {"Artist Ft", "Artist Ft", {}},
      {"Song (  x  )", "Song (x)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    expect_cleaning(explain(c.input), c);
  }
}

// A bare leading number goes when it starts with a zero, as in "007 Song"; "1 Song" and "2019
// Song" may be real titles and need a full stop, bracket or dash after the number. "01 - " has no
// name to keep, so its number stays.
TEST(Explain, RemovesWhatOnlyFileNamesCarry) {
  // Which rule removes a key shows in the note: "Song - 12b" falls to the general rule, "Song
  // -12b" to the one for file names. A bare final number is taken as a tempo at 124 but not at 99
  // or 200, nor after "Song2".
  const std::vector<Case> cases = {
      {"01 - Song Name", "Song Name", {"numéro de piste retiré (01)"}},
      {"1. Song", "Song", {"numéro de piste retiré (1.)"}},
      {"007 Song", "Song", {"numéro de piste retiré (007)"}},
      {"D2) Song", "Song", {"numéro de piste retiré (D2))"}},
      {"1 Song", "1 Song", {}},
      {"2019 Song", "2019 Song", {}},
      {"a1. Song", "a1. Song", {}},
      {"Song Name (1)", "Song Name", {"numéro de copie retiré ((1))"}},
      {"Song_-_8A_-_128", "Song",
       {"underscores remplacés par des espaces", "tonalité/tempo retirés du nom (8A - 128)"}},
      {"Song Am 125", "Song", {"tonalité/tempo retirés du nom (Am 125)"}},
      {"Song (8A)", "Song", {"tonalité/tempo retirés du nom ((8A))"}},
      {"Song [8A]", "Song", {"crochets retirés ([8A])"}},
      {"Song - 12b", "Song", {"tonalité ou énergie retirée (12b)"}},
      {"Song -12b", "Song", {"tonalité/tempo retirés du nom (12b)"}},
      {"Song 95 bpm", "Song", {"tonalité ou énergie retirée (95 bpm)"}},
      {"Song Name 8A 128bpm", "Song Name 8A", {"tonalité ou énergie retirée (128bpm)"}},
      {"Song (Remix) 124", "Song (Remix)", {"tempo retiré du nom (124)"}},
      {"Song 124", "Song", {"tempo retiré du nom (124)"}},
      {"Song 99", "Song 99", {}},
      {"Song2 128", "Song2 128", {}},
      {"Song 200", "Song 200", {}},
      {"Song (100)", "Song (100)", {}},
      {"01 - ", "01", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    expect_cleaning(explain(c.input, true), c);
  }
  // The same text without the file name flag keeps its copy number. The row's empty input is not
  // read, as expect_cleaning compares only the value and the notes.
  expect_cleaning(explain("Song Name (1)"), {"", "Song Name (1)", {}});
  EXPECT_EQ(clean_text("01 - Song_Name", true), "Song Name");
  EXPECT_EQ(clean_text("01 - Song_Name"), "01 - Song Name");
}

// Only the start of the long value is checked, which leaves open what becomes of the 50000
// unclosed parentheses; the advertisement between the two runs must still be found.
TEST(Explain, SurvivesVeryLongAndHostileTexts) {
  const std::string long_text = std::string(50000, 'x') + " [Free Download] " + std::string(50000, '(');
  const auto got = explain(long_text, true);
  EXPECT_EQ(got.value.substr(0, 50000), std::string(50000, 'x'));
  EXPECT_EQ(got.notes, std::vector<std::string>{"mention retirée (Free Download)"});
  // \xc3 announces a second byte that \x28, a plain "(", cannot be, so the parenthesis survives
  // its bad neighbour. \xe2\x82 is a three-byte character cut short. Both losses share one note.
  const auto bad = explain("\xc3\x28 Song \xe2\x82 (Kai Remix)");
  EXPECT_EQ(bad.value, "(Song (Kai Remix)");
  EXPECT_EQ(bad.notes, std::vector<std::string>{"symboles retirés"});
}

// Unlike explain, this empties a text that is wholly advertising and leaves keys, "ft." and
// version spellings alone.
TEST(CleanField, KeepsBracketsAndCaseButDropsAdvertising) {
  const std::vector<Case> cases = {
      {"Free Download", "", {"mention retirée (Free Download)"}},
      {"Album (Deluxe) [Remastered]", "Album (Deluxe) [Remastered]", {}},
      {"Label [Official Video]", "Label", {"mention retirée (Official Video)"}},
      {"Album []", "Album", {}},
      {"label_records www.label.com", "label records",
       {"underscores remplacés par des espaces", "site web retiré (www.label.com)"}},
      {"Deep House \u266b 8A - 128", "Deep House 8A - 128", {"symboles retirés"}},
      {"extendedmix ft. x", "extendedmix ft. x", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    expect_cleaning(clean_field(c.input), c);
  }
}

TEST(CleanComment, KeepsACommentOrEmptiesAdvertising) {
  const std::vector<Case> cases = {
      {" \t\u00a0 ", "", {}},
      {"", "", {}},
      {"Great tune", "Great tune", {}},
      {"  Great   tune\n", "Great   tune", {}},
      {"Free Download", "", {"publicité retirée"}},
      {"HQ", "", {"publicité retirée"}},
      {"Out now on Label", "", {"publicité retirée"}},
      {"buy at www.shop.com", "", {"publicité retirée"}},
      {"promo | exclusive", "", {"publicité retirée"}},
      {"promo only for me", "promo only for me", {}},
      {"8A - Energy 7", "8A - Energy 7", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    expect_cleaning(clean_comment(c.input), c);
  }
}

// A year is a run of exactly four digits from 1900 to the latest year, both included. "1850 2001"
// skips the first run and gives 2001, while "20190512" has no such run and gives nothing.
TEST(CleanYear, KeepsTheFirstPlausibleFourDigitYear) {
  struct YearCase {
    std::string input;
    // Given in each row, so that the results do not depend on the day the test runs.
    std::optional<std::int64_t> latest;
    std::string value;
    std::vector<std::string> notes;
  };
  // Digits of another script are accepted and returned as written. Trimming blanks to nothing
  // gives no note, and a latest year below 1900 leaves no valid year.
  const std::vector<YearCase> cases = {
      {"2019", 2026, "2019", {}},
      {" 2019-05-12", 2026, "2019", {"année ramenée à quatre chiffres"}},
      {"1999/2000", 2026, "1999", {"année ramenée à quatre chiffres"}},
      {"1850 2001", 2026, "2001", {"année ramenée à quatre chiffres"}},
      {"98", 2026, "", {"année invalide retirée"}},
      {"20190512", 2026, "", {"année invalide retirée"}},
      {"", 2026, "", {}},
      {"   ", 2026, "", {}},
      {"2026", 2026, "2026", {}},
      {"2027", 2026, "", {"année invalide retirée"}},
      {"1900", 2026, "1900", {}},
      {"1899", 2026, "", {"année invalide retirée"}},
      {"\u0662\u0660\u0661\u0669", 2026, "\u0662\u0660\u0661\u0669", {}},
      {"2019", 1000, "", {"année invalide retirée"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = clean_year(c.input, c.latest);
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.notes, c.notes);
  }
}

TEST(CleanYear, DefaultsToNextYearAsTheLatest) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900, and the further 1 gives next year, the last one accepted; the year
  // after it must be refused.
  const int next = local.tm_year + 1900 + 1;
  EXPECT_EQ(clean_year(std::to_string(next)).value, std::to_string(next));
  EXPECT_EQ(clean_year(std::to_string(next + 1)).value, "");
}

TEST(TrackNumber, MatchesOnlyALeadingNumber) {
  const auto& re = tessera::cleaner::TRACK_NUMBER_RE();
  EXPECT_EQ(re.replace_all("07 - Intro", ""), "Intro");
  EXPECT_EQ(re.replace_all("A1. Intro", ""), "Intro");
  EXPECT_EQ(re.replace_all("12 Intro", ""), "12 Intro");
  // Even replace_all removes one number, because the pattern matches at the start of the text and
  // "02." is not there.
  EXPECT_EQ(re.replace_all("01. 02. Intro", ""), "02. Intro");
}

}  // namespace
