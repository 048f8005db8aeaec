// The sliding quantile of single-precision series, as the frame analysis takes it for
// every frame, against sorting each window (NaN after every number): ties, signed zeros
// and NaN, windows wider than the series, every place of the interpolation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "tessera/analysis/energy_mik_internal.hpp"

namespace {

namespace mik = tessera::energy_mik;

float sorted_quantile(std::vector<float> window, double q) {
  std::sort(window.begin(), window.end(),
            [](float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
  const double pos = q * static_cast<double>(window.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const std::size_t hi = std::min(lo + 1, window.size() - 1);
  return window[lo] + (window[hi] - window[lo]) * static_cast<float>(pos - std::floor(pos));
}

void expect_same(float got, float expected, const std::string& where) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(got)) << where;
  } else {
    EXPECT_EQ(got, expected) << where;
  }
}

TEST(SlidingWindow, EveryWindowGivesTheQuantileOfItsSortedValues) {
  std::mt19937 generator(11);
  std::uniform_int_distribution<int> pick(0, 11);
  struct WindowCase {
    int length;
    int half;
    double q;
    bool with_nan;
  };
  const WindowCase cases[] = {
      {60, 9, 0.3, false}, {60, 9, 0.3, true}, {45, 6, 0.4, false}, {45, 6, 0.4, true},
      {30, 1, 0.5, false}, {30, 0, 0.7, true}, {25, 4, 0.0, false}, {25, 4, 1.0, true},
      {7, 9, 0.3, false},  {19, 9, 0.3, true}, {40, 3, 0.25, true},
      {30, 2, 0.9, false},  // between the two largest values of each window
  };
  for (const WindowCase& c : cases) {
    for (int round = 0; round < 20; ++round) {
      Eigen::VectorXf x(c.length);
      for (auto& v : x) {
        const int k = pick(generator);
        if (k == 0 && c.with_nan) {
          v = NAN;
        } else if (k == 1) {
          v = -0.0f;
        } else if (k == 2) {
          v = 0.0f;
        } else {
          v = static_cast<float>(k % 5) - 1.5f;  // many ties, both signs
        }
      }
      const Eigen::VectorXf got = mik::sliding_quantile(x, c.half, c.q);
      ASSERT_EQ(got.size(), x.size());
      for (Eigen::Index i = 0; i < x.size(); ++i) {
        const Eigen::Index k = std::min<Eigen::Index>({i, x.size() - 1 - i, c.half});
        const std::vector<float> window(x.data() + i - k, x.data() + i + k + 1);
        expect_same(got[i], sorted_quantile(window, c.q),
                    "half " + std::to_string(c.half) + " q " + std::to_string(c.q) + " at " + std::to_string(i));
      }
    }
  }
}

TEST(SlidingWindow, ARisingAndFallingSeriesMovesTheWindowBothWays) {
  // Values that enter above and below every value in the window, and one equal to the
  // one leaving: each way through the window.
  Eigen::VectorXf x(12);
  x << 5, 1, 9, 3, 3, 8, 0, 7, 7, 2, 6, 4;
  const Eigen::VectorXf got = mik::sliding_quantile(x, 2, 0.5);
  Eigen::VectorXf expected(12);
  expected << 5, 5, 3, 3, 3, 3, 7, 7, 6, 6, 4, 4;
  for (Eigen::Index i = 0; i < 12; ++i) EXPECT_EQ(got[i], expected[i]) << i;
}

}  // namespace
