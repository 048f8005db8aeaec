// Sound twins scored only among rows whose durations lie within the gap give the pairs, and
// the order, that scoring every pair gives.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <tuple>
#include <unordered_map>

#include "tessera/sound/anlz.hpp"

namespace {

using tessera::anlz::EMBEDDING_DIM;
using tessera::anlz::Matrix;
using tessera::anlz::SoundIndex;

TEST(SoundTwins, OnlyRowsWithinTheGapAreScoredAndTheResultIsTheWholeSquares) {
  std::mt19937 random(11);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<double> minutes(120.0, 480.0);
  const int n = 1600;
  Matrix vectors(n, EMBEDDING_DIM);
  std::vector<std::string> ids;
  base::OrderedMap<double> seconds;
  for (int r = 0; r < n; ++r) {
    ids.push_back("t" + std::to_string(r));
    double length = 0;
    for (int c = 0; c < EMBEDDING_DIM; ++c) {
      vectors(r, c) = normal(random);
      length += static_cast<double>(vectors(r, c)) * vectors(r, c);
    }
    vectors.row(r) /= static_cast<float>(std::sqrt(length));
    // Every seventh row has no duration (0), a few have one that is not a number.
    if (r % 7 != 0) seconds.insert_or_assign(ids.back(), r % 97 == 1 ? std::nan("") : minutes(random));
  }
  // Copies: same sound, durations near, far, or missing; across the blocks of 512 rows.
  const std::vector<std::tuple<int, int, double>> copies = {
      {3, 900, 1.0}, {3, 1500, 2.9}, {10, 11, 3.5}, {20, 1020, 0.0}, {14, 700, 0.0}, {42, 43, -3.0}, {600, 601, 3.0}};
  for (const auto& [from, to, shift] : copies) {
    vectors.row(to) = vectors.row(from);
    const double* base = seconds.find(ids[static_cast<std::size_t>(from)]);
    if (base && !std::isnan(*base)) seconds.insert_or_assign(ids[static_cast<std::size_t>(to)], *base + shift);
  }
  const SoundIndex index(ids, vectors, {}, seconds);
  const auto duration = [&](int r) {
    const double* s = seconds.find(ids[static_cast<std::size_t>(r)]);
    return s ? *s : 0.0;
  };
  // Every pair of the whole square. Copies score about 1 and random directions far below the
  // threshold, so summation order cannot move a pair across it.
  std::vector<std::tuple<float, int, int>> expected;
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      const float score = vectors.row(i).dot(vectors.row(j));
      if (score >= static_cast<float>(0.995) && std::abs(duration(i) - duration(j)) <= 3.0) expected.emplace_back(score, i, j);
    }
  }
  std::set<std::pair<std::string, std::string>> wanted;
  for (const auto& [score, i, j] : expected) wanted.emplace(ids[static_cast<std::size_t>(i)], ids[static_cast<std::size_t>(j)]);
  // 3, 900 and 1500 pair with each other; 20~1020; 14~700, both without a duration;
  // 600~601, exactly 3 s apart. 10~11 are 3.5 s apart, 42~43 one without a duration.
  ASSERT_EQ(wanted.size(), 6u);
  const auto twins = index.twins();
  std::set<std::pair<std::string, std::string>> got;
  std::unordered_map<std::string, int> row;
  for (int r = 0; r < n; ++r) row[ids[static_cast<std::size_t>(r)]] = r;
  for (std::size_t k = 0; k < twins.size(); ++k) {
    got.emplace(twins[k].first, twins[k].second);
    EXPECT_LT(row[twins[k].first], row[twins[k].second]);
    if (k == 0) continue;
    // Best first; equal scores in row order of the first id, then of the second.
    EXPECT_GE(twins[k - 1].score, twins[k].score);
    if (twins[k - 1].score == twins[k].score) {
      EXPECT_LT(std::pair(row[twins[k - 1].first], row[twins[k - 1].second]), std::pair(row[twins[k].first], row[twins[k].second]));
    }
  }
  EXPECT_EQ(got, wanted);
  // A negative gap pairs nothing; a huge one pairs every copy whatever its duration.
  EXPECT_TRUE(index.twins(0.995, -1.0).empty());
  EXPECT_GT(index.twins(0.995, 1e9).size(), twins.size());
}

}  // namespace
