#include "base/text.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

namespace base::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t cp;
  std::size_t size;  // bytes consumed
  bool valid;
};

// One code point at `pos`. A bad sequence consumes a single byte, so that every bad byte
// becomes one U+FFFD and the next valid character is never swallowed.
Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1, false};
  }
  // Fewer continuation bytes left than the lead byte announces.
  if (pos + need >= s.size()) return {kReplacement, 1, false};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1, false};
  return {cp, need + 1, true};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// utf8proc refuses invalid input as a whole; replacing the bad bytes first keeps the
// promise that transforming functions never fail.
std::string well_formed(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  return to_utf8(to_u32(s));
}

std::string map(std::string_view s, int options) {
  const std::string in = well_formed(s);
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(in.data()),
                                          static_cast<utf8proc_ssize_t>(in.size()), &out,
                                          static_cast<utf8proc_option_t>(options));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  if (n < 0) throw std::bad_alloc();  // only an allocation failure remains possible here
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

template <typename F>
std::string map_code_points(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode_at(s, pos);
    append_utf8(out, d.valid ? f(d.cp) : kReplacement);
    pos += d.size;
  }
  return out;
}

bool is_line_break(char32_t cp) {
  switch (cp) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

bool is_decimal(char32_t cp) {
  return cp <= 0x10FFFF && utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ND;
}

// Appends one decimal digit to a non-negative magnitude kept as uint64, refusing values
// past `limit`.
bool push_digit(std::uint64_t& value, int digit, std::uint64_t limit) {
  if (value > (limit - static_cast<std::uint64_t>(digit)) / 10) return false;
  value = value * 10 + static_cast<std::uint64_t>(digit);
  return true;
}

std::string strip_impl(std::string_view s, bool left, bool right, auto&& strip_this) {
  // Plain ASCII is its own code points: its ends are found in place.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::size_t b = 0;
    std::size_t e = s.size();
    if (left) while (b < e && strip_this(static_cast<char32_t>(s[b]))) ++b;
    if (right) while (e > b && strip_this(static_cast<char32_t>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
  }
  const std::u32string cps = to_u32(s);
  std::size_t b = 0;
  std::size_t e = cps.size();
  if (left) while (b < e && strip_this(cps[b])) ++b;
  if (right) while (e > b && strip_this(cps[e - 1])) --e;
  return to_utf8(std::u32string_view(cps).substr(b, e - b));
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode_at(s, pos);
    if (!d.valid) return false;
    pos += d.size;
  }
  return true;
}

std::string first_code_points(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen++ == n) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

std::optional<std::u16string> to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode_at(s, pos);
    if (!d.valid) return std::nullopt;
    if (d.cp >= 0x10000) {
      const char32_t v = d.cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(d.cp));
    }
    pos += d.size;
  }
  return out;
}

std::string from_utf16(std::u16string_view units) {
  std::u32string cps;
  cps.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cps.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      cps.push_back(0xFFFD);
    } else {
      cps.push_back(u);
    }
  }
  return to_utf8(cps);
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode_at(s, pos);
    out.push_back(d.cp);
    pos += d.size;
  }
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

std::string to_utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) pos += decode_at(s, pos).size;
  return n;
}

std::size_t code_point_offset(std::string_view s, std::size_t byte_offset) {
  return length(s.substr(0, std::min(byte_offset, s.size())));
}

// Most names and titles are plain ASCII, where every normal form is the text itself and
// folding or lowering only moves A-Z to a-z: those skip the tables of utf8proc.
namespace {
bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Well-formed UTF-8 of code points up to U+00FF alone (French accents): none of them
// combines with another or has another composed form, so the text is its own NFC.
bool is_latin1(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) continue;
    if (c != 0xc2 && c != 0xc3) return false;
    if (++i == s.size() || (static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return false;
  }
  return true;
}
}  // namespace

std::string nfc(std::string_view s) { return is_latin1(s) ? std::string(s) : map(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE); }
std::string nfd(std::string_view s) { return is_ascii(s) ? std::string(s) : map(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE); }
std::string nfkc(std::string_view s) {
  return is_ascii(s) ? std::string(s) : map(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
}
std::string nfkd(std::string_view s) {
  return is_ascii(s) ? std::string(s) : map(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
}

// Without COMPOSE or DECOMPOSE utf8proc applies the folding alone, as str.casefold does:
// the text is not normalised on the way.
std::string casefold(std::string_view s) { return is_ascii(s) ? ascii_lower(s) : map(s, UTF8PROC_CASEFOLD); }

std::string lower(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  return map_code_points(s, [](char32_t cp) {
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
  });
}

// utf8proc maps ß to the capital ẞ, which Unicode's simple mapping does not: ß has no
// single upper-case letter and stays as it is.
std::string upper(std::string_view s) {
  return map_code_points(s, [](char32_t cp) {
    if (cp == 0xDF) return cp;
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
  });
}

// Recomposed after the marks are gone so that Hangul syllables and other canonical
// compositions of base letters stay whole.
std::string strip_marks(std::string_view s) {
  return map(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_STRIPMARK);
}

bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string strip(std::string_view s) { return strip_impl(s, true, true, is_space); }
std::string lstrip(std::string_view s) { return strip_impl(s, true, false, is_space); }
std::string rstrip(std::string_view s) { return strip_impl(s, false, true, is_space); }

std::string strip_chars(std::string_view s, std::u32string_view chars) {
  return strip_impl(s, true, true, [chars](char32_t cp) { return chars.find(cp) != std::u32string_view::npos; });
}

std::vector<std::string> splitlines(std::string_view s, bool keep_ends) {
  const std::u32string cps = to_u32(s);
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < cps.size()) {
    if (!is_line_break(cps[i])) {
      ++i;
      continue;
    }
    std::size_t end_of_break = i + 1;
    if (cps[i] == U'\r' && end_of_break < cps.size() && cps[end_of_break] == U'\n') ++end_of_break;
    const std::size_t line_end = keep_ends ? end_of_break : i;
    lines.push_back(to_utf8(std::u32string_view(cps).substr(start, line_end - start)));
    start = i = end_of_break;
  }
  if (start < cps.size()) lines.push_back(to_utf8(std::u32string_view(cps).substr(start)));
  return lines;
}

std::string_view category(char32_t cp) {
  // Indexed by utf8proc_category_t.
  static constexpr std::array<std::string_view, 30> kNames = {
      "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps",
      "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co"};
  if (cp > 0x10FFFF) return kNames[0];
  const auto c = static_cast<std::size_t>(utf8proc_category(static_cast<utf8proc_int32_t>(cp)));
  return c < kNames.size() ? kNames[c] : kNames[0];
}

int combining_class(char32_t cp) {
  if (cp > 0x10FFFF) return 0;
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->combining_class;
}

// Unicode keeps every Nd digit in runs of ten from zero upwards (some runs touch, as the
// five styles of mathematical digits do), so the value is the distance to the start of
// the run, modulo ten.
std::optional<int> digit_value(char32_t cp) {
  if (cp < 0x80) {
    if (cp >= U'0' && cp <= U'9') return static_cast<int>(cp - U'0');
    return std::nullopt;
  }
  if (!is_decimal(cp)) return std::nullopt;
  char32_t first = cp;
  while (is_decimal(first - 1)) --first;
  return static_cast<int>((cp - first) % 10);
}

std::optional<std::int64_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode_at(s, pos);
    const std::optional<int> digit = d.valid ? digit_value(d.cp) : std::nullopt;
    if (!digit || !push_digit(value, *digit, kMax)) return std::nullopt;
    pos += d.size;
  }
  return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  if (!is_valid_utf8(s)) return std::nullopt;
  // int() keeps ASCII as it is and then skips only C's blanks, so the separators
  // U+001C..U+001F, white space for isspace(), are refused there.
  const auto blank = [](char32_t cp) { return is_space(cp) && !(cp >= 0x1C && cp <= 0x1F); };
  const std::u32string cps = to_u32(s);
  std::size_t i = 0;
  std::size_t e = cps.size();
  while (i < e && blank(cps[i])) ++i;
  while (e > i && blank(cps[e - 1])) --e;
  bool negative = false;
  if (i < e && (cps[i] == U'+' || cps[i] == U'-')) negative = cps[i++] == U'-';
  if (i == e) return std::nullopt;

  // The magnitude of the most negative int64 is one past the largest positive one.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t limit = negative ? kMax + 1 : kMax;
  std::uint64_t value = 0;
  bool after_digit = false;  // an underscore is allowed only between two digits
  for (; i < e; ++i) {
    if (cps[i] == U'_') {
      if (!after_digit) return std::nullopt;
      after_digit = false;
      continue;
    }
    const std::optional<int> digit = digit_value(cps[i]);
    if (!digit || !push_digit(value, *digit, limit)) return std::nullopt;
    after_digit = true;
  }
  if (!after_digit) return std::nullopt;
  if (negative) return value == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

namespace {
// Python's str.isprintable: everything but the Other and Separator categories, except
// the blank itself.
bool python_printable(char32_t cp) {
  if (cp == U' ') return true;
  const auto kind = category(cp);
  return !kind.empty() && kind[0] != 'C' && kind[0] != 'Z';
}
}  // namespace

std::string python_repr(std::string_view s) {
  const auto cps = to_u32(s);
  const bool has_single = cps.find(U'\'') != std::u32string::npos;
  const bool has_double = cps.find(U'"') != std::u32string::npos;
  const char32_t quote = (has_single && !has_double) ? U'"' : U'\'';
  std::string out = to_utf8(quote);
  for (const char32_t cp : cps) {
    if (cp == quote || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (!python_printable(cp)) {
      const auto value = static_cast<unsigned>(cp);
      out += cp <= 0xff ? fmt::format("\\x{:02x}", value)
             : cp <= 0xffff ? fmt::format("\\u{:04x}", value)
                            : fmt::format("\\U{:08x}", value);
    } else {
      out += to_utf8(cp);
    }
  }
  out += to_utf8(quote);
  return out;
}

}  // namespace base::text
