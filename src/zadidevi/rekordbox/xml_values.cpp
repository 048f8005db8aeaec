// The values of the collection file's attributes: numbers, dates, colours and locations,
// read as rekordbox writes them and as other programs leave them.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zadidevi/rekordbox/xml.hpp"
#include "zadidevi/rekordbox/xml_read_internal.hpp"

namespace zadidevi::rekordbox::xml {

namespace {

using detail::is_digit;
using detail::whole_of;

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equals_folded(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// The value of digits with at most one point and at least one digit, when from_chars
// reads them whole; nothing for any other text. Up to 15 digits make a whole number
// below 2^53, and such a number divided by 10^k (k <= 22, itself exact) is the correctly
// rounded value of the text, as from_chars gives it.
std::optional<double> plain_decimal(std::string_view s) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  bool point = false;
  std::size_t digits = 0, places = 0;
  std::uint64_t whole = 0;
  for (const char c : s) {
    if (is_digit(c)) {
      ++digits;
      if (digits <= 15) whole = whole * 10 + static_cast<std::uint64_t>(c - '0');
      if (point) ++places;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0) return std::nullopt;
  if (digits <= 15 && places <= 22) return static_cast<double>(whole) / kPowers[places];
  double value = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// A decimal floating-point text as Python's float() reads it (single underscores between
// digits allowed), or nothing.
std::optional<double> parse_float(std::string_view text) {
  std::string_view s = trimmed(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  // The usual form, digits with at most one point, reads as it stands: the long way below
  // hands from_chars the same digits. A number too large goes the long way.
  if (const auto plain = plain_decimal(s)) return sign * *plain;
  if (equals_folded(s, "inf") || equals_folded(s, "infinity")) return sign * std::numeric_limits<double>::infinity();
  if (equals_folded(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Digits with single underscores between them, copied without the underscores.
  std::size_t i = 0;
  const auto digits = [&](std::string& into) {
    std::size_t count = 0;
    while (i < s.size()) {
      if (is_digit(s[i])) {
        into += s[i++];
        ++count;
      } else if (s[i] == '_' && count > 0 && i + 1 < s.size() && is_digit(s[i + 1])) {
        ++i;
      } else {
        break;
      }
    }
    return count;
  };
  std::string integer, fraction, exponent;
  digits(integer);
  if (i < s.size() && s[i] == '.') {
    ++i;
    digits(fraction);
  }
  if (integer.empty() && fraction.empty()) return std::nullopt;
  bool negative_exponent = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative_exponent = s[i++] == '-';
    if (digits(exponent) == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  std::string clean = integer + "." + fraction;
  if (!exponent.empty()) clean += (negative_exponent ? "e-" : "e") + exponent;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large for a double is an infinity, too small a zero, as float() gives them.
    const bool large = integer.find_first_not_of('0') != std::string::npos && !negative_exponent;
    value = large ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != clean.data() + clean.size()) {
    return std::nullopt;
  }
  return sign * value;
}

std::optional<std::string_view> present(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------------------
// Dates.

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

int number(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::optional<Date> calendar(int y, int m, int d) {
  const Date date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                  std::chrono::day(static_cast<unsigned>(d))};
  if (y < 1 || !date.ok()) return std::nullopt;
  return date;
}

// The date of ISO week `week`, weekday `day` (1 Monday) of ISO year `y`.
std::optional<Date> week_date(int y, int week, int day) {
  namespace c = std::chrono;
  if (y < 1 || week < 1 || week > 53 || day < 1 || day > 7) return std::nullopt;
  const c::year iso_year{y};
  const c::sys_days jan4{iso_year / c::January / 4};
  const c::sys_days week1 = jan4 - c::days(c::weekday(jan4).iso_encoding() - 1);
  if (week == 53) {
    // A year has 53 weeks when it begins on a Thursday, or on a Wednesday in a leap year.
    const c::weekday first{c::sys_days{iso_year / c::January / 1}};
    if (!(first == c::Thursday || (first == c::Wednesday && iso_year.is_leap()))) return std::nullopt;
  }
  return Date{week1 + c::days((week - 1) * 7 + (day - 1))};
}

std::string_view first_code_points_view(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

// ---------------------------------------------------------------------------------------
// Percent-decoding.

// Appends `bytes` read as UTF-8, each maximal invalid subpart as one U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lower = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, upper = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lower = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, upper = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    int got = 0;
    while (got < need && i + 1 + static_cast<std::size_t>(got) < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[i + 1 + static_cast<std::size_t>(got)]);
      const unsigned char lo = got == 0 ? lower : 0x80, hi = got == 0 ? upper : 0xBF;
      if (c < lo || c > hi) break;
      ++got;
    }
    if (got == need) {
      out.append(bytes.substr(i, static_cast<std::size_t>(need) + 1));
    } else {
      out += kReplacement;
    }
    i += static_cast<std::size_t>(got) + 1;  // the lead byte and what belonged to it
  }
}

}  // namespace

double read_float(std::optional<std::string_view> value) {
  if (!present(value)) return 0.0;
  return parse_float(*value).value_or(0.0);
}

std::int64_t read_int(std::optional<std::string_view> value) { return whole_of(read_float(value)); }

std::optional<Date> read_date(std::optional<std::string_view> value) {
  if (!present(value)) return std::nullopt;
  const std::string_view s = first_code_points_view(*value, 10);
  const auto at = [&](std::size_t i, std::size_t n) { return s.substr(i, n); };
  if (s.size() == 10 && s[4] == '-' && s[7] == '-' && all_digits(at(0, 4)) && all_digits(at(5, 2)) &&
      all_digits(at(8, 2)))
    return calendar(number(at(0, 4)), number(at(5, 2)), number(at(8, 2)));
  if (s.size() == 8 && all_digits(s)) return calendar(number(at(0, 4)), number(at(4, 2)), number(at(6, 2)));
  if (s.size() >= 7 && all_digits(at(0, 4))) {
    const int y = number(at(0, 4));
    if (s.size() == 10 && s.substr(4, 2) == "-W" && all_digits(at(6, 2)) && s[8] == '-' && is_digit(s[9]))
      return week_date(y, number(at(6, 2)), s[9] - '0');
    if (s.size() == 8 && s.substr(4, 2) == "-W" && all_digits(at(6, 2))) return week_date(y, number(at(6, 2)), 1);
    if (s.size() == 8 && s[4] == 'W' && all_digits(at(5, 3))) return week_date(y, number(at(5, 2)), s[7] - '0');
    if (s.size() == 7 && s[4] == 'W' && all_digits(at(5, 2))) return week_date(y, number(at(5, 2)), 1);
  }
  return std::nullopt;
}

std::optional<int> read_colour(std::optional<std::string_view> value) {
  if (!present(value)) return std::nullopt;
  std::string_view s = trimmed(*value);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    prefixed = true;
  }
  std::int64_t v = 0;
  bool any = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_' && (any || prefixed) && i + 1 < s.size() && hex_value(s[i + 1]) >= 0) continue;
    const int d = hex_value(s[i]);
    if (d < 0) return std::nullopt;
    v = v * 16 + d;
    any = true;
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  if (!any) return std::nullopt;
  if (negative) v = -v;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(v);
}

std::string location_to_path(std::string_view location) {
  if (location.rfind("file://localhost", 0) == 0) {
    location.remove_prefix(16);
  } else if (location.rfind("file://", 0) == 0) {
    location.remove_prefix(7);
  }
  std::string out;
  out.reserve(location.size());
  std::string run;  // bytes of consecutive escapes, decoded together
  for (std::size_t i = 0; i < location.size();) {
    if (location[i] == '%' && i + 2 < location.size() && hex_value(location[i + 1]) >= 0 &&
        hex_value(location[i + 2]) >= 0) {
      run += static_cast<char>(hex_value(location[i + 1]) * 16 + hex_value(location[i + 2]));
      i += 3;
      continue;
    }
    if (!run.empty()) {
      append_utf8_lossy(out, run);
      run.clear();
    }
    // The plain bytes up to the next escape go in at once.
    const std::size_t next = location.find('%', i + 1);
    const std::size_t stop = next == std::string_view::npos ? location.size() : next;
    out.append(location.substr(i, stop - i));
    i = stop;
  }
  if (!run.empty()) append_utf8_lossy(out, run);
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (out.size() >= 4 && out[0] == '/' && letter(out[1]) && out[2] == ':' && out[3] == '/') out.erase(0, 1);
  return out;
}
}  // namespace zadidevi::rekordbox::xml
