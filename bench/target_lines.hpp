// The target lines of a benchmark: each measured figure beside its floor from the same run,
// the ratio, the target and whether it was met, with the load the run saw. A benchmark
// returns `status()`, so that a missed target fails it.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include "bench_support.hpp"

namespace bench {

class TargetLines {
 public:
  // `name` prefixes every line ("mixxx", "toolkit rekordbox XML").
  explicit TargetLines(std::string name) : name_(std::move(name)) {}

  enum class Unit { kSeconds, kMilliseconds };

  // "<name>: <what> <took> s = <ratio> x <floor name> <floor> s (target <within> x: met)".
  // `took` and `floor` are seconds from the same run, shown in `unit`; met when
  // took <= within * floor.
  void ratio(const std::string& what, double took, const std::string& floor_name, double floor, double within,
             Unit unit = Unit::kSeconds) {
    const bool met = took <= within * floor;
    if (!met) missed_ = true;
    const double scale = unit == Unit::kSeconds ? 1.0 : 1000.0;
    const char* symbol = unit == Unit::kSeconds ? "s" : "ms";
    std::printf("%s: %s %.3f %s = %.2f x %s %.3f %s (target %.4g x: %s); load %s\n", name_.c_str(), what.c_str(),
                took * scale, symbol, took / floor, floor_name.c_str(), floor * scale, symbol, within,
                met ? "met" : "MISSED", load_average().c_str());
    char ratio_text[32], within_text[32];
    std::snprintf(ratio_text, sizeof ratio_text, "%.2f", took / floor);
    std::snprintf(within_text, sizeof within_text, "%.4g", within);
    target(met, name_ + ": " + what + " " + ratio_text + " x " + floor_name + " (target " + within_text + " x)");
  }

  // A figure shown without a target.
  void note(const std::string& text) { std::printf("%s: %s\n", name_.c_str(), text.c_str()); }

  bool missed() const { return missed_; }
  // The benchmark's exit status: 1 when any target was missed.
  int status() const {
    if (missed_) std::printf("%s: a target was missed\n", name_.c_str());
    return missed_ ? 1 : 0;
  }

 private:
  std::string name_;
  bool missed_ = false;
};

}  // namespace bench
