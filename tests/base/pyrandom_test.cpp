// The generator against sequences CPython's `random` gives for the same seeds (values
// taken from CPython 3 with random.seed(...), never from this code).
#include "base/pyrandom.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace {

using base::PyRandom;

// Each seed starts its own generator, and successive values come from that one object, so an error
// in the seeding shows at the first value and an error in advancing the state at the second or
// third.
TEST(PyRandom, RandomMatchesCPythonForIntegerSeeds) {
  struct Case {
    std::uint64_t seed;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {42, {0.6394267984578837, 0.025010755222666936, 0.27502931836911926}},
      {0, {0.8444218515250481}},
      {(1ULL << 40) + 5, {0.5043802970418443}},  // a seed of two words
  };
  for (const auto& c : cases) {
    base::PyRandom r(c.seed);
    for (double want : c.expected) EXPECT_DOUBLE_EQ(r.random(), want) << "seed " << c.seed;
  }
}

TEST(PyRandom, TextAndBytesSeedsHashLikeCPython) {
  EXPECT_DOUBLE_EQ(base::PyRandom::from_text("abc").random(), 0.7720246314157545);
  // The explicit length 2 keeps the leading NUL; built from the literal alone, the string would
  // end there and be empty.
  EXPECT_DOUBLE_EQ(base::PyRandom::from_text(std::string("\x00\x01", 2)).random(), 0.29193984183030475);
  EXPECT_DOUBLE_EQ(base::PyRandom::from_text("\xc3\xa9").random(), 0.9689252893653495);  // "é"
}

TEST(PyRandom, IndexDrawsRejectAsCPythonDoes) {
  base::PyRandom r(42);
  std::vector<std::uint64_t> drawn;
  // Five draws from one generator: a rejected value costs an extra draw, so rejecting one too many
  // or too few shifts the numbers that follow.
  for (int i = 0; i < 5; ++i) drawn.push_back(r.randbelow(1000));
  EXPECT_EQ(drawn, (std::vector<std::uint64_t>{654, 114, 25, 759, 281}));

  base::PyRandom s(7);
  std::vector<std::int64_t> ranged;
  for (int i = 0; i < 6; ++i) ranged.push_back(s.randrange(-5, 5));
  EXPECT_EQ(ranged, (std::vector<std::int64_t>{0, -3, 1, -5, -4, 3}));

  base::PyRandom t(5);
  std::vector<std::uint64_t> bits;
  for (int i = 0; i < 8; ++i) bits.push_back(t.getrandbits(1));
  EXPECT_EQ(bits, (std::vector<std::uint64_t>{1, 0, 1, 0, 1, 1, 1, 1}));
  // Goes on from the state the eight one-bit draws left, so it also depends on how much each of
  // those consumed.
  EXPECT_EQ(t.randbelow(1ULL << 33), 4051686260ULL);  // a draw wider than one word

  base::PyRandom u((1ULL << 40) + 5);
  EXPECT_EQ(u.getrandbits(40), 569101979940ULL);
  EXPECT_EQ(u.getrandbits(40), 727003120297ULL);
}

TEST(PyRandom, ShuffleMatchesCPython) {
  struct Case {
    std::uint64_t seed;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {42, {7, 3, 2, 8, 5, 6, 9, 4, 0, 1}},
      {25, {23, 7, 17, 2, 4, 10, 13, 5, 3, 11, 24, 14, 16, 22, 19, 21, 18, 8, 1, 15, 20, 9, 6, 0, 12}},
  };
  for (const auto& c : cases) {
    // The expected list sets the length, and the items start as 0 to n-1, so the result shows the
    // permutation itself: 10 items for seed 42, 25 for seed 25.
    std::vector<int> items(c.expected.size());
    std::iota(items.begin(), items.end(), 0);
    base::PyRandom r(c.seed);
    r.shuffle(items);
    EXPECT_EQ(items, c.expected) << "seed " << c.seed;
  }
  std::vector<std::string> texts;
  for (int i = 0; i < 12; ++i) texts.push_back(std::to_string(i));
  base::PyRandom r(1000);
  r.shuffle(texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"4", "2", "8", "7", "9", "3", "0", "5", "11", "1", "10", "6"}));
}

TEST(PyRandom, EmptyRangesAndWideBitsAreRefused) {
  base::PyRandom r(1);
  // The end is exclusive, as in -5 to 5 above, so 3 to 3 holds no value.
  EXPECT_THROW(r.randrange(3, 3), std::invalid_argument);
  EXPECT_THROW(r.getrandbits(65), std::invalid_argument);
  // An upper bound of zero gives 0 instead of throwing, unlike the two refusals above.
  EXPECT_EQ(r.randbelow(0), 0U);
}

}  // namespace
