/*
 * Checks the regex wrapper through tables of pattern, subject and expected result, covering
 * compilation, search, full match, listing, replacement and splitting. Positions are byte offsets
 * into UTF-8 text, so many subjects hold accented letters or symbols that take several bytes. The
 * listing rules for empty matches come back in replacement and splitting, whose expected results
 * follow from the same sequence of matches. The later tests feed subjects that are not valid
 * UTF-8, force deep backtracking, share one compiled pattern between threads and move a pattern
 * from object to object.
 */
#include "base/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace tessera {
namespace {

// Copies the matched texts in listing order, so a whole listing can be compared with one expected
// vector.
std::vector<std::string> texts(const std::vector<base::Regex::Match>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.str());
  return out;
}

// Gives begin and end pairs rather than texts, because empty matches at different places all have
// the same text and differ only by position.
std::vector<std::pair<std::size_t, std::size_t>> spans(const std::vector<base::Regex::Match>& matches) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const auto& m : matches) out.emplace_back(m.begin(), m.end());
  return out;
}

TEST(Regex, ClassesSeeEveryScript) {
  struct Case {
    std::string pattern;
    unsigned flags;
    std::string subject;
    std::vector<std::string> expected;
  };
  // In the boundary case, "12" fails at the 1 because a letter precedes it and at the 2 because a
  // digit does, which leaves "34". In the verbose case the blanks and the comment drop out of the
  // pattern, which then reads "ab" and matches once in "ab a b".
  const std::vector<Case> cases = {
      {R"(\d+)", base::Regex::kNone, "piste \u0663\u0664 et \u06f1\u06f2 ou \uff15", {"\u0663\u0664", "\u06f1\u06f2", "\uff15"}},
      {R"(\w+)", base::Regex::kNone, "Beyonc\u00e9 na\u00efve \u00c6r\u00f8", {"Beyonc\u00e9", "na\u00efve", "\u00c6r\u00f8"}},
      {R"(\b\d+)", base::Regex::kNone, "\u00e912:34", {"34"}},  // "é" is a letter: no boundary before 1
      {R"(\s+)", base::Regex::kNone, "a\u00a0b\u3000c", {"\u00a0", "\u3000"}},
      {R"(\p{Lu})", base::Regex::kNone, "\u00e9t\u00c9", {"\u00c9"}},
      {"\u00e9cole", base::Regex::kIgnoreCase, "\u00c9COLE \u00e9Cole", {"\u00c9COLE", "\u00e9Cole"}},
      {"\u00c9T\u00c9", base::Regex::kIgnoreCase, "l\u2019\u00e9t\u00e9", {"\u00e9t\u00e9"}},
      {"^b", base::Regex::kMultiline, "a\nb\nb", {"b", "b"}},
      {"a.b", base::Regex::kDotAll, "a\nb", {"a\nb"}},
      {"a.b", base::Regex::kNone, "a\nb a\u00e9b", {"a\u00e9b"}},  // "." takes a whole character
      {"a b # comment", base::Regex::kVerbose, "ab a b", {"ab"}},
  };
  for (const auto& c : cases) {
    const base::Regex re(c.pattern, c.flags);
    EXPECT_EQ(texts(re.find_all(c.subject)), c.expected) << c.pattern << " on " << c.subject;
  }
}

// A pattern is compiled in the constructor, so an error surfaces there and not at the first
// search. The table includes a duplicate group name and a pattern that is not valid UTF-8.
TEST(Regex, InvalidPatternThrowsWithPcreMessage) {
  struct Case {
    std::string pattern;
  };
  const std::vector<Case> cases = {{"(ab"}, {"[z-a]"}, {"a{2,1}"}, {"\\"}, {"(?<n>a)(?<n>b)"}, {"\xFF"}};
  for (const auto& c : cases) {
    try {
      base::Regex re(c.pattern);
      // Reached only when the constructor accepted the pattern.
      ADD_FAILURE() << "compiled: " << c.pattern;
    } catch (const base::RegexError& e) {
      EXPECT_NE(std::string(e.what()).find("position"), std::string::npos) << e.what();
      // The length bound rejects a message cut down to a bare position.
      EXPECT_GT(std::string(e.what()).size(), 40u) << e.what();
    }
  }
}

TEST(Regex, FindAllStepsOverEmptyMatchesAsFinditer) {
  struct Case {
    std::string pattern;
    std::string subject;
    std::vector<std::pair<std::size_t, std::size_t>> expected;
  };
  // For "x*" on "abxd": empty at 0 and 1, the x from 2 to 3, then empty at 3 and 4, so an empty
  // match may touch the end of the one before. For "|a", the empty match at 0 is followed by a
  // second try at 0 that must not be empty, which finds the a, and then by the empty match at the
  // end.
  const std::vector<Case> cases = {
      {"x*", "abxd", {{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 4}}},
      {"|a", "a", {{0, 0}, {0, 1}, {1, 1}}},
      {"", "", {{0, 0}}},
      {"", "\u00e9\U0001F3A7", {{0, 0}, {2, 2}, {6, 6}}},  // never inside a UTF-8 sequence
      {R"(\b)", "ab cd", {{0, 0}, {2, 2}, {3, 3}, {5, 5}}},
      {"(?m)^", "ab\nab\n", {{0, 0}, {3, 3}, {6, 6}}},
      {"a+", "caaab", {{1, 4}}},
      {"z", "abc", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spans(base::Regex(c.pattern).find_all(c.subject)), c.expected) << c.pattern << " on " << c.subject;
  }
}

TEST(Regex, GroupsGiveByteOffsetsAndTexts) {
  const base::Regex re(R"((?<titre>\w+)(?: \((\w+)\))?)");
  // Byte layout: the note takes 0 to 2, a blank 3, the title 4 to 8 (two letters of two bytes and
  // one of one byte), a blank 9, the parenthesis 10, and "Remix" starts at 11.
  const std::string subject = "\u266a \u00c9t\u00e9 (Remix)";
  const auto m = re.search(subject);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->str(), "\u00c9t\u00e9 (Remix)");
  EXPECT_EQ(m->begin(), 4u);  // after the 3-byte note and the blank
  EXPECT_EQ(base::text::code_point_offset(subject, m->begin()), 2u);
  EXPECT_EQ(m->str(1), "\u00c9t\u00e9");
  EXPECT_EQ(m->str(2), "Remix");
  EXPECT_EQ((*m)[2].begin, 11u);
  EXPECT_TRUE(m->matched(2));

  const auto plain = re.search("Intro");
  ASSERT_TRUE(plain.has_value());
  // A group that took no part still has its entry: the whole match plus two groups make 3.
  ASSERT_EQ(plain->groups.size(), 3u);
  EXPECT_FALSE(plain->matched(2));
  EXPECT_EQ(plain->str(2), "");
  // An index beyond the last group answers false instead of failing.
  EXPECT_FALSE(plain->matched(7));
}

TEST(Regex, SearchFromAnOffset) {
  const base::Regex digits(R"(\d+)");
  const std::string subject = "12 \u00e934 56";
  struct Case {
    std::size_t start;
    std::optional<std::string> expected;
  };
  // The accented letter fills bytes 3 and 4, so the digits 34 start at 5. Offset 10 is the end of
  // the subject and 11 lies past it; both give no match rather than an error.
  const std::vector<Case> cases = {
      {0, "12"}, {1, "2"}, {2, "34"}, {5, "34"}, {6, "4"}, {8, "56"}, {10, std::nullopt}, {11, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto m = digits.search(subject, c.start);
    // Must stop the test on a mismatch, since the expected text is read below whenever a match was
    // found.
    ASSERT_EQ(m.has_value(), c.expected.has_value()) << c.start;
    if (m) {
      EXPECT_EQ(m->str(), *c.expected) << c.start;
    }
  }
  // The text before the offset still counts for lookbehinds and \b; "^" does not move.
  EXPECT_FALSE(base::Regex(R"(\b\d)").search("a12", 2).has_value());
  // The search starts at the 1, yet the lookbehind still sees the a before it.
  EXPECT_EQ(base::Regex(R"((?<=a)\d)").search("a1b2", 1)->begin(), 1u);
  EXPECT_FALSE(base::Regex("^b").search("ab", 1).has_value());
}

TEST(Regex, FullmatchCoversTheWholeSubject) {
  struct Case {
    std::string pattern;
    std::string subject;
    bool expected;
  };
  // In the first case the alternative "a" matches first but leaves the b over, so the matcher has
  // to go back and try "ab". "123a" and "a123" show that text left over at either end refuses the
  // match.
  const std::vector<Case> cases = {
      {"a|ab", "ab", true},  // backtracks to the longer alternative
      {R"(\d+)", "\u0661\u0662\u0663", true},
      {R"(\d+)", "123a", false},
      {R"(\d+)", "a123", false},
      {"a*", "", true},
      {"\u00e9", "e\u0301", false},  // no normalisation behind the caller's back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Regex(c.pattern).fullmatch(c.subject).has_value(), c.expected) << c.pattern << " on " << c.subject;
  }
  // Unlike a full match, a hit anywhere in the subject is enough here.
  EXPECT_TRUE(base::Regex("b").contains("abc"));
  EXPECT_FALSE(base::Regex("^b").contains("abc"));
}

TEST(Regex, ReplaceAllWithGroups) {
  struct Case {
    std::string pattern;
    std::string subject;
    std::string replacement;
    std::string expected;
  };
  // "x*" on "abxd" puts a dash at each of its five matches: before a, before b, for the x, before
  // d and at the end, giving "-a-b--d-". In the replacement "$$" stands for one dollar sign, while
  // a backslash is plain text, so "\1" is copied as it is.
  const std::vector<Case> cases = {
      {R"((?<a>\w+)-(\w+))", "ab-cd \u00e9f-gh", "$2-${a}", "cd-ab gh-\u00e9f"},
      {R"((a)|b)", "ab", "[$1]", "[a][]"},  // a group that did not take part gives ""
      {"x*", "abxd", "-", "-a-b--d-"},
      {R"(\s+)", "a \u00a0b\u3000c", " ", "a b c"},
      {"e", "fee", "$$\\1", "f$\\1$\\1"},
      {"z", "abc", "Z", "abc"},
      {"", "", "X", "X"},
      {"b", std::string(5000, 'b'), "long", [] {
         // The result is 20000 bytes for a subject of 5000, so the output has to grow well past
         // the size of its input.
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "long";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Regex(c.pattern).replace_all(c.subject, c.replacement), c.expected) << c.pattern << " on " << c.subject;
  }
  // The pattern has one unnamed group, so both a number past it and an unknown name are errors,
  // not empty text.
  EXPECT_THROW(base::Regex("(a)").replace_all("a", "$2"), base::RegexError);
  EXPECT_THROW(base::Regex("(a)").replace_all("a", "${nom}"), base::RegexError);
}

TEST(Regex, SplitAtEveryMatchWithoutGroups) {
  struct Case {
    std::string pattern;
    std::string subject;
    std::vector<std::string> expected;
  };
  // The pieces are what lies between matches, one more than there are matches. "x*" on "axb"
  // matches empty at 0, the x from 1 to 2, then empty at 2 and 3: four matches and five pieces.
  const std::vector<Case> cases = {
      {R"(\s*[,;]\s*)", "a , b;c,,d", {"a", "b", "c", "", "d"}},
      {"(,)", "a,b", {"a", "b"}},  // captured separators are not inserted
      {"x*", "axb", {"", "a", "", "b", ""}},
      {"", "ab", {"", "a", "b", ""}},
      {",", "", {""}},
      {",", ",", {"", ""}},
      {"\u2028|\n", "a\u2028b\nc", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Regex(c.pattern).split(c.subject), c.expected) << c.pattern << " on " << c.subject;
  }
}

TEST(Regex, InvalidUtf8SubjectNeverFails) {
  // The literals are split because a hex escape takes in the hex digits that follow it: "\xFFcd"
  // would be read as one escape. Bad bytes stand at 2, 5 and 6, so c is at 3.
  const std::string subject = "ab\xFF" "cd\xE2\x82" "\u00e9f";
  EXPECT_EQ(texts(base::Regex(R"(\w+)").find_all(subject)), (std::vector<std::string>{"ab", "cd", "\u00e9f"}));
  EXPECT_EQ(texts(base::Regex(".+").find_all(subject)), (std::vector<std::string>{"ab", "cd", "\u00e9f"}));
  EXPECT_FALSE(base::Regex("b.c").contains(subject));  // a bad byte matches nothing, not even "."
  EXPECT_EQ(base::Regex("c").search(subject, 3)->begin(), 3u);
  EXPECT_EQ(base::Regex("[a-z]").replace_all(subject, "X"), "XX\xFF" "XX\xE2\x82" "\u00e9X");
  EXPECT_EQ(base::Regex("d").split(subject), (std::vector<std::string>{"ab\xFF" "c", "\xE2\x82" "\u00e9f"}));
  // The empty pattern steps over the bad byte as over a character of one byte, giving 0, 1 and 2.
  EXPECT_EQ(spans(base::Regex("").find_all("\xFF" "a")), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 1}, {2, 2}}));
  EXPECT_FALSE(base::Regex("x").fullmatch("x\xFF").has_value());
  EXPECT_FALSE(base::Regex("x").fullmatch("\xFF" "x").has_value());
  EXPECT_FALSE(base::Regex("x$").contains("x\xFF"));  // a bad byte is no end of the subject
  // A bad byte is no word character, so there is a boundary on both sides of "ab".
  EXPECT_EQ(base::Regex(R"(\bab\b)").search("\xFF" "ab\xFF")->begin(), 1u);
}

TEST(Regex, DeepBacktrackingOutgrowingTheJitStackStillMatches) {
  // The group repeats once for each of the 5000 letters, which leaves as many points to backtrack
  // to; after the last round it holds a single "a".
  const std::string subject = std::string(5000, 'a') + "c";
  const base::Regex re("(a|b)*c");
  const auto m = re.search(subject);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->end(), subject.size());
  EXPECT_EQ(m->str(1), "a");
  // The match ends at the c, so the exclamation mark stays behind the replacement.
  EXPECT_EQ(re.replace_all(subject + "!", "<$1>"), "<a>!");
}

TEST(Regex, OneRegexServesSeveralThreads) {
  const base::Regex re(R"((\d+)-(\d+))");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&re, &wrong, t] {
      for (int i = 0; i < 200; ++i) {
        // With i below 200 the thread number keeps these values apart, so a group taken from
        // another thread's search would show as a wrong text.
        const std::string a = std::to_string(t * 1000 + i);
        const auto m = re.search("x " + a + "-" + std::to_string(i) + " y");
        if (!m || m->str(1) != a || m->str(2) != std::to_string(i)) ++wrong;
      }
    });
  }
  // The joins come before the counter is read, so the total includes every thread's failures.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Regex, MovedRegexKeepsWorking) {
  // Goes through both moves, construction and then assignment over an object that already holds
  // another pattern, and uses the final owner each time.
  base::Regex a("\u00e9+");
  base::Regex b(std::move(a));
  EXPECT_EQ(b.search("c\u00e9\u00e9")->str(), "\u00e9\u00e9");
  base::Regex c("z");
  c = std::move(b);
  EXPECT_TRUE(c.contains("\u00e9"));
}

}  // namespace
}  // namespace tessera
