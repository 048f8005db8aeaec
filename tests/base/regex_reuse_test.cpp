// A thread's searches share one match data from pattern to pattern: a later pattern with
// more groups, a search inside a listing of matches, and other threads searching at the
// same time all get their own groups right.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/regex.hpp"

namespace {

TEST(RegexReuse, APatternWithMoreGroupsAfterAShortOneGetsEveryGroup) {
  const base::Regex one("(a)");
  const base::Regex five("(b)(c)(d)(e)(f)");
  ASSERT_TRUE(one.search("xa"));
  const auto m = five.search("zbcdef");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->groups.size(), 6u);
  const std::vector<std::string> expected = {"bcdef", "b", "c", "d", "e", "f"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(m->matched(i)) << i;
    EXPECT_EQ(m->str(i), expected[i]) << i;
    EXPECT_EQ(m->groups[i].begin, 1 + (i == 0 ? 0 : i - 1)) << i;
  }
  // Back to the short pattern, then the long one again: nothing left over from before.
  const auto again = one.search("a");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->groups.size(), 2u);
  EXPECT_EQ(five.replace_all("bcdef-bcdef", "$5$4$3$2$1"), "fedcb-fedcb");
  EXPECT_FALSE(five.fullmatch("bcde"));
}

TEST(RegexReuse, ASearchBetweenTheMatchesOfAListingLeavesItWhole) {
  const base::Regex word("(\\w)(\\w*)");
  const base::Regex digit("(\\d)");
  std::vector<std::string> heads;
  for (const auto& m : word.find_all("ab 1c de")) {
    heads.push_back(m.str(1));
    if (const auto d = digit.search(m.str())) heads.push_back("#" + d->str(1));
  }
  EXPECT_EQ(heads, (std::vector<std::string>{"a", "1", "#1", "d"}));
  EXPECT_EQ(word.split("ab,cd"), (std::vector<std::string>{"", ",", ""}));
}

TEST(RegexReuse, ThreadsSearchingAtOnceEachGetTheirOwnGroups) {
  const base::Regex pair("(\\d+)-(\\d+)");
  const base::Regex triple("([a-z]+)/([a-z]+)/([a-z]+)");
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string n = std::to_string(t * 100000 + i);
        const auto a = pair.search("x" + n + "-" + std::to_string(i) + "y");
        const auto b = triple.search("ab/c" + std::string(1, static_cast<char>('a' + t)) + "/de");
        if (!a || a->str(1) != n || a->str(2) != std::to_string(i)) ++wrong[static_cast<std::size_t>(t)];
        if (!b || b->str(2) != "c" + std::string(1, static_cast<char>('a' + t)) || b->str(3) != "de") {
          ++wrong[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, (std::vector<int>{0, 0, 0, 0}));
}

}  // namespace
