// The grouping's word sets hold their words in one block: each holds what a std::set of
// the same words holds, in its order (code points, accents after every ASCII letter), each
// word once, whatever order they were given or added in.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tessera/insights/duplicates.hpp"

namespace {

namespace dup = tessera::duplicates;

std::vector<std::string> listed(const dup::WordSet& words) { return {words.begin(), words.end()}; }

TEST(WordSet, HoldsWhatAStdSetHoldsInItsOrder) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"b", "a", "b"},
      {"été", "ete", "zed", "Zed", "a", "é"},
      {"remix", "remix", "remix"},
      {"mix", "extended", "", "m"},
  };
  for (const auto& words : cases) {
    const std::set<std::string> oracle(words.begin(), words.end());
    const std::vector<std::string> expected(oracle.begin(), oracle.end());
    EXPECT_EQ(listed(dup::WordSet(oracle)), expected);
    dup::WordSet added;
    for (const auto& w : words) added.insert(w);
    EXPECT_EQ(listed(added), expected);
    EXPECT_EQ(added.size(), oracle.size());
    EXPECT_EQ(added.empty(), oracle.empty());
    for (const auto& w : words) EXPECT_EQ(added.count(w), 1u) << w;
  }
  EXPECT_EQ(listed(dup::WordSet{"zed", "été", "a", "zed"}), (std::vector<std::string>{"a", "zed", "été"}));
}

TEST(WordSet, ErasesOneWordAndTellsItsSubsets) {
  dup::WordSet words{"alpha", "beta", "gamma"};
  words.erase("delta");  // not there: nothing changes
  EXPECT_EQ(words, (dup::WordSet{"alpha", "beta", "gamma"}));
  words.erase("beta");
  EXPECT_EQ(words, (dup::WordSet{"alpha", "gamma"}));
  EXPECT_EQ(words.count("beta"), 0u);
  EXPECT_EQ(words.count("alph"), 0u);
  EXPECT_FALSE(words.contains("gammas"));
  words.erase("gamma");
  words.erase("alpha");
  EXPECT_TRUE(words.empty());

  const dup::WordSet big{"alpha", "beta", "gamma"};
  EXPECT_TRUE(big.includes(dup::WordSet{}));
  EXPECT_TRUE(big.includes(dup::WordSet{"alpha", "gamma"}));
  EXPECT_TRUE(big.includes(big));
  EXPECT_FALSE(big.includes(dup::WordSet{"alpha", "delta"}));
  EXPECT_FALSE(dup::WordSet{"alpha"}.includes(big));
  EXPECT_FALSE(dup::WordSet{} == big);
}

}  // namespace
