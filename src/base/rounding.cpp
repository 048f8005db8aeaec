#include "base/rounding.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

namespace base {
namespace {

// Beyond these Python's round() stops computing: more decimals than any double holds
// leave the value as it is, and fewer than the largest double's leave a signed zero.
constexpr int kMaxDigits = 323;
constexpr int kMinDigits = -308;

// Decimals that write a double exactly: its lowest bit is worth 2^-k, which takes k
// decimals; subnormals are multiples of 2^-1074.
int exact_decimals(double x) {
  int exponent = 0;
  std::frexp(x, &exponent);
  return std::clamp(53 - exponent, 0, 1074);
}

}  // namespace

// The fractional part of a double is exact and so is the step to the neighbour below
// 2^53, which keeps this independent of the floating-point rounding mode.
std::int64_t round_half_even(double x) {
  if (!std::isfinite(x)) throw std::domain_error("round_half_even: value is not finite");
  const double whole = std::trunc(x);
  const double frac = std::fabs(x - whole);
  const double away = whole + (x < 0 ? -1.0 : 1.0);
  double r = whole;
  if (frac > 0.5 || (frac == 0.5 && std::fmod(whole, 2.0) != 0.0)) r = away;
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) {
    throw std::domain_error("round_half_even: value out of the range of int64");
  }
  return static_cast<std::int64_t>(r);
}

// Writes the exact decimal expansion, rounds it as a decimal string and reads the result
// back with a correctly rounded parse: the steps Python's round() takes through dtoa.
double round_half_even(double x, int ndigits) {
  if (!std::isfinite(x) || x == 0.0) return x;
  if (ndigits > kMaxDigits) return x;
  if (ndigits < kMinDigits) return std::copysign(0.0, x);
  const int decimals = exact_decimals(x);
  if (ndigits >= decimals) return x;

  std::array<char, 1500> buf;  // 309 integer digits, the point, 1074 decimals
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(x), std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) throw std::logic_error("round_half_even: formatting failed");
  std::string digits;
  digits.reserve(static_cast<std::size_t>(res.ptr - buf.data()));
  std::ptrdiff_t point = -1;
  for (const char* p = buf.data(); p != res.ptr; ++p) {
    if (*p == '.') {
      point = static_cast<std::ptrdiff_t>(digits.size());
    } else {
      digits.push_back(*p);
    }
  }
  if (point < 0) point = static_cast<std::ptrdiff_t>(digits.size());

  // Digits kept: those worth at least 10^-ndigits. A negative count means every digit is
  // below half of the unit kept, so the value rounds to zero.
  const std::ptrdiff_t keep = point + ndigits;
  std::string kept;
  bool up = false;
  if (keep >= 0) {
    const auto k = static_cast<std::size_t>(keep);
    kept = digits.substr(0, k);
    const char first = digits[k];
    if (first > '5') {
      up = true;
    } else if (first == '5') {
      const bool above_half = digits.find_first_not_of('0', k + 1) != std::string::npos;
      const bool last_odd = !kept.empty() && ((kept.back() - '0') % 2) == 1;
      up = above_half || last_odd;
    }
  }
  if (kept.empty()) kept = "0";
  if (up) {
    std::size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[i - 1];
    }
  }

  std::string text = kept + "e" + std::to_string(-ndigits);
  double value = 0.0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parsed.ec == std::errc::result_out_of_range) {
    // Rounding to tens or more next to the largest double overflows (Python raises
    // OverflowError there); a tiny result would underflow to zero.
    value = ndigits < 0 ? HUGE_VAL : 0.0;
  } else if (parsed.ec != std::errc()) {
    throw std::logic_error("round_half_even: parse failed");
  }
  return std::copysign(value, x);
}

}  // namespace base
