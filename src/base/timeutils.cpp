#include "base/timeutils.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "base/regex.hpp"
#include "base/text.hpp"

namespace base::timeutils {
namespace {

// The hours part is tried before the form without it, and two-digit groups before
// one-digit ones, so "1:02:3" reads as 1:02 and "12:34:567" as 12:34.
const Regex& timestamp_pattern() {
  static const Regex pattern(R"(\b(?:(\d{1,2}):)?(\d{1,2}):(\d{2})\b)");
  return pattern;
}

// Divides a decimal numeral in place by a small divisor and returns the remainder.
// Working on the exact digits keeps format_timestamp exact for any finite double,
// far beyond the range of the integer types.
int divide_decimal(std::string& digits, int divisor) {
  std::string quotient;
  int rest = 0;
  for (const char c : digits) {
    const int current = rest * 10 + (c - '0');
    if (!quotient.empty() || current >= divisor) quotient.push_back(static_cast<char>('0' + current / divisor));
    rest = current % divisor;
  }
  digits = quotient.empty() ? "0" : quotient;
  return rest;
}

std::string two_digits(int value) {
  return {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

}  // namespace

std::string format_timestamp(double seconds) {
  if (!std::isfinite(seconds)) throw std::invalid_argument("format_timestamp : nombre non fini");
  const double whole = std::trunc(seconds);
  if (!(whole > 0)) return "0:00";
  // glibc prints the exact decimal value of an integral double.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", whole);
  std::string hours = buffer;
  const int secs = divide_decimal(hours, 60);
  const int minutes = divide_decimal(hours, 60);
  if (hours == "0") return std::to_string(minutes) + ":" + two_digits(secs);
  return hours + ":" + two_digits(minutes) + ":" + two_digits(secs);
}

std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  const auto match = timestamp_pattern().search(text);
  if (!match) return std::nullopt;
  const auto read = [&](std::size_t group) -> std::int64_t {
    return match->matched(group) ? base::text::parse_digits(match->str(group)).value() : 0;
  };
  return read(1) * 3600 + read(2) * 60 + read(3);
}

std::optional<std::pair<std::size_t, std::size_t>> timestamp_span(std::string_view text) {
  const auto match = timestamp_pattern().search(text);
  if (!match) return std::nullopt;
  return std::pair{base::text::code_point_offset(text, match->begin()), base::text::code_point_offset(text, match->end())};
}

}  // namespace base::timeutils
