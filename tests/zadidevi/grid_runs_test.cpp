// The run fits that fit_sections makes without copying a run equal, bit for bit, the line
// fit and the residual test of the copied run: over runs of every length from one beat
// up, with jitter, far from zero and before it, and past the length whose sums are taken
// in closed form.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "zadidevi/grid.hpp"

namespace zadidevi::grid {
namespace {

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

struct Beats {
  std::vector<LabelledBeat> beats;
  std::vector<double> times;
};

// `n` beats from `start` ms, `beat_ms` apart, each moved by up to `jitter` ms.
Beats beats_of(std::size_t n, double start, double beat_ms, double jitter, std::mt19937& random) {
  std::uniform_real_distribution<double> shake(-jitter, jitter);
  Beats out;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = start + static_cast<double>(i) * beat_ms + (jitter > 0 ? shake(random) : 0.0);
    out.beats.push_back({t, static_cast<int>(i % 4) + 1, 60000.0 / beat_ms});
    out.times.push_back(t);
  }
  return out;
}

// The reference: the run copied out, as fit_sections once did.
void expect_same_fits(const Beats& b, std::size_t first, std::size_t last, const char* what) {
  std::vector<double> xs, ys;
  for (std::size_t k = first; k <= last; ++k) {
    xs.push_back(static_cast<double>(k - first));
    ys.push_back(b.times[k]);
  }
  const auto [intercept, slope] = detail::fit_line(xs, ys);
  const auto [run_intercept, run_slope] = detail::fit_run(b.beats, first, last);
  ASSERT_EQ(bits(run_intercept), bits(intercept)) << what << " " << first << ".." << last;
  ASSERT_EQ(bits(run_slope), bits(slope)) << what << " " << first << ".." << last;
  // The residual test, at the fitted line and at lines a little off it.
  for (const double off : {0.0, 0.3, -1.1, 2.5}) {
    ASSERT_EQ(detail::run_fits(b.beats, first, last, intercept + off, slope),
              detail::line_fits(xs, ys, intercept + off, slope))
        << what << " " << first << ".." << last << " off " << off;
  }
}

TEST(GridRuns, RunFitsEqualTheFitsOfTheCopiedRun) {
  std::mt19937 random(62);
  struct Case {
    const char* what;
    double start;
    double beat_ms;
    double jitter;
  };
  const Case cases[] = {{"exact tempo", 25.0, 468.75, 0.0},
                        {"jitter under the tolerances", 1000.0, 500.0, 0.4},
                        {"jitter beyond them", 0.0, 461.538, 3.0},
                        {"far from zero", 3.6e7, 468.75, 0.2},
                        {"before zero", -2000.0, 500.0, 0.1}};
  for (const Case& c : cases) {
    const Beats b = beats_of(800, c.start, c.beat_ms, c.jitter, random);
    for (std::size_t length = 1; length <= 800; length = length < 40 ? length + 1 : length * 3 / 2)
      for (const std::size_t first : {std::size_t{0}, std::size_t{3}})
        if (first + length <= b.beats.size()) expect_same_fits(b, first, first + length - 1, c.what);
  }
}

TEST(GridRuns, RunsLongerThanTheClosedFormsAreSummedBeatByBeat) {
  std::mt19937 random(7);
  const std::size_t longest_closed = std::size_t{1} << 18;
  const Beats b = beats_of(longest_closed + 2, 100.0, 468.75, 0.3, random);
  expect_same_fits(b, 0, longest_closed - 1, "at the limit");
  expect_same_fits(b, 0, longest_closed, "one beyond");
  expect_same_fits(b, 0, longest_closed + 1, "two beyond");
}

}  // namespace
}  // namespace zadidevi::grid
