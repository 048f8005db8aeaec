// Big-endian field access for the analysis-file sources: writes refuse values that do not
// fit their field; a field the reader does not find becomes FieldError. Internal to anlz.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/rounding.hpp"
#include "base/text.hpp"
#include "formats/rekordbox/anlz.hpp"
#include "zadidevi/rekordbox/anlz.hpp"

namespace zadidevi::rekordbox::anlz::io {

template <typename Int>
void put(Bytes& out, Int value, int width, const char* field) {
  const long double v = static_cast<long double>(value);
  const long double limit = std::ldexp(1.0L, 8 * width);
  if (v < 0 || v >= limit) {
    throw FieldError(std::string(field) + " out of range for a " + std::to_string(8 * width) + "-bit field: " +
                     std::to_string(static_cast<long long>(value)));
  }
  const auto u = static_cast<std::uint64_t>(value);
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}
inline void put_u8(Bytes& out, std::int64_t v, const char* field) { put(out, v, 1, field); }
inline void put_u16(Bytes& out, std::int64_t v, const char* field) { put(out, v, 2, field); }
inline void put_u32(Bytes& out, std::int64_t v, const char* field) { put(out, v, 4, field); }

// The field `what` at `offset` of `data` that the reader found, or FieldError when it is
// not all there.
template <typename T>
T required(std::optional<T> value, std::string_view data, std::uint64_t offset, const char* what) {
  if (!value) {
    throw FieldError(std::string("cannot read ") + what + " at offset " + std::to_string(offset) + ": only " +
                     std::to_string(data.size()) + " bytes");
  }
  return *value;
}

// UTF-16BE of `text` (optionally with one NUL unit at the end); EncodingError when the text
// has no UTF-16 form.
inline Bytes utf16be(std::string_view text, bool with_nul) {
  const auto units = base::text::to_utf16(text);
  if (!units) throw EncodingError("text has no UTF-16 form");
  Bytes out;
  out.reserve(units->size() * 2 + 2);
  for (char16_t u : *units) {
    out.push_back(static_cast<char>(u >> 8));
    out.push_back(static_cast<char>(u & 0xFF));
  }
  if (with_nul) out.append(2, '\0');
  return out;
}

// Text of UTF-16BE bytes: malformed units (a last odd byte, unpaired surrogates) become
// U+FFFD; trailing NULs are dropped, inner ones kept.
inline std::string from_utf16be(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>((static_cast<unsigned char>(bytes[i]) << 8) |
                                          static_cast<unsigned char>(bytes[i + 1])));
  }
  std::string text = base::text::from_utf16(units);
  if (bytes.size() % 2 == 1) text += "\xEF\xBF\xBD";
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// Nearest integer, an exact half to the even neighbour; FieldError for a non-finite value.
inline std::int64_t nearest(double x, const char* what) {
  if (!std::isfinite(x) || std::fabs(x) > 9.0e18) throw FieldError(std::string(what) + " is not a finite number");
  return base::round_half_even(x);
}

}  // namespace zadidevi::rekordbox::anlz::io
