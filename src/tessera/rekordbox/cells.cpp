/*
 * Reads a database cell by its storage class, as a set-or-unset mark, a whole number or a text.
 * The rules test the classes they treat specially and hand the rest to a narrower rule, ending at
 * NULL, so a change to is_null_or_zero reaches those built on it. Nothing here throws on an
 * unexpected class; it falls to the rule's default.
 */
#include "tessera/rekordbox/cells.hpp"

#include <cmath>
#include <cstdio>
#include <utility>
#include <variant>

#include "base/jsontext.hpp"
#include "base/text.hpp"

namespace tessera::rekordbox {

namespace {

// 2^63: the first real past the 64-bit integers; -2^63 is the last one inside.
constexpr double kIntegerLimit = 9223372036854775808.0;

// The upper bound is exclusive because 2^63 is a double but not an int64; casting a real outside
// this range is undefined behaviour, so callers test it before the cast.
bool fits_integer(double d) { return std::isfinite(d) && d >= -kIntegerLimit && d < kIntegerLimit; }

}  // namespace

bool is_null(const base::sql::Value& v) { return std::holds_alternative<base::sql::Null>(v); }

bool is_null_or_zero(const base::sql::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i == 0;
  // -0.0 equals 0.0 and is unset; NaN equals nothing and so counts as set.
  if (const auto* d = std::get_if<double>(&v)) return *d == 0.0;
  return is_null(v);
}

bool is_null_zero_or_empty(const base::sql::Value& v) {
  if (const auto* b = std::get_if<base::sql::Blob>(&v)) return b->empty();
  return is_null_zero_or_empty_text(v);
}

bool is_null_zero_or_empty_text(const base::sql::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return s->empty();
  return is_null_or_zero(v);
}

bool is_null_zero_empty_or_text_zero(const base::sql::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return s->empty() || *s == "0";
  return is_null_zero_or_empty(v);
}

bool is_zero_count(const base::sql::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    const auto n = base::text::parse_int(*s);
    // A text that is no number is unset only when empty: "00" is unset, "abc" is set.
    return n ? *n == 0 : s->empty();
  }
  return is_null_or_zero(v);
}

bool is_null_or_integer_zero(const base::sql::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i == 0;
  // A text that does not parse gives an empty optional, which never equals 0, so "" and "abc"
  // count as set.
  if (const auto* s = std::get_if<std::string>(&v)) return base::text::parse_int(*s) == std::int64_t{0};
  return is_null(v);
}

bool is_blank_or_zero_text(const base::sql::Value& v) {
  if (std::holds_alternative<base::sql::Blob>(v)) return true;
  const std::string t = cell_text(v, RealText::kWhole, BlobText::kNone);
  return t.empty() || t == "0";
}

bool is_whole_number_zero(const base::sql::Value& v) { return whole_number_or_zero(v) == 0; }

bool is_null_or_empty_text(const base::sql::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return s->empty();
  return is_null(v);
}

std::int64_t whole_number_or_zero(const base::sql::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  // Truncation makes 0.9 and -0.9 both 0, which is_whole_number_zero then reads as unset.
  if (const auto* d = std::get_if<double>(&v)) return fits_integer(*d) ? static_cast<std::int64_t>(std::trunc(*d)) : 0;
  if (const auto* s = std::get_if<std::string>(&v)) return base::text::parse_int(base::text::strip(*s)).value_or(0);
  return 0;
}

std::string cell_text(const base::sql::Value& v, RealText reals, BlobText blobs) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) {
    switch (reals) {
      case RealText::kNone: return {};
      case RealText::kWhole: {
        // 3.0 gives "3" and -0.0 gives "0"; 2.5, or a whole real beyond 64 bits, takes the printf
        // form.
        if (fits_integer(*d) && *d == std::trunc(*d)) return std::to_string(static_cast<std::int64_t>(*d));
        char buffer[32];
        // 17 significant digits let the text read back as the same double, at the price of forms
        // such as 0.10000000000000001 for 0.1.
        std::snprintf(buffer, sizeof buffer, "%.17g", *d);
        return buffer;
      }
      case RealText::kRepr: return base::jsontext::float_repr(*d);
      case RealText::kShortest: return base::sql::describe(v);
    }
  }
  if (const auto* b = std::get_if<base::sql::Blob>(&v)) {
    switch (blobs) {
      case BlobText::kNone: return {};
      case BlobText::kBytes: return std::string(b->begin(), b->end());
      case BlobText::kDescribed: return base::sql::describe(v);
    }
  }
  return {};
}

std::string cell_text(base::sql::Value&& v, RealText reals, BlobText blobs) {
  // Only a text is worth moving, and it leaves the caller's cell with an unspecified value; the
  // other classes go through the copying overload.
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  return cell_text(std::as_const(v), reals, blobs);
}

}  // namespace tessera::rekordbox
