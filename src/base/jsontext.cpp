/*
 * Turns JSON values into text laid out as a Style says, and holds the depth check that runs ahead
 * of parsing. Both dump overloads pass through dump_any to write_value, which calls itself for
 * nested elements, sends texts and member names to write_string and floats to write_float. The
 * pieces are appended to one string, and nothing is kept between calls. nesting_within works on
 * raw text and builds no tree, so it can refuse a text before the parser sees it.
 */
#include "base/jsontext.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace base::jsontext {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

// The escapes of Python's encoder: the short forms it knows, \u00XX for the other
// controls; with ensure_ascii, everything outside blank..tilde (DEL included) as \uXXXX.
void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out.push_back('"');
  for (char32_t cp : base::text::to_u32(s)) {
    // The continue in each case moves on to the next character of the loop, so a short escape
    // skips the range tests below.
    switch (cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20) {
      append_u_escape(out, static_cast<unsigned>(cp));
    } else if (cp < 0x7F || (cp == 0x7F && !ensure_ascii)) {
      out.push_back(static_cast<char>(cp));
    } else if (!ensure_ascii) {
      out += base::text::to_utf8(cp);
    } else if (cp < 0x10000) {
      append_u_escape(out, static_cast<unsigned>(cp));
    } else {
      const unsigned v = static_cast<unsigned>(cp) - 0x10000;
      append_u_escape(out, 0xD800 | (v >> 10));
      append_u_escape(out, 0xDC00 | (v & 0x3FF));
    }
  }
  out.push_back('"');
}

void write_float(std::string& out, double x) {
  // Non-finite values are caught before float_repr, which spells them differently.
  if (std::isnan(x)) {
    out += "NaN";
  } else if (std::isinf(x)) {
    out += x < 0 ? "-Infinity" : "Infinity";
  } else {
    out += float_repr(x);
  }
}

// Call only with an indent of 0 or more: a negative one would become a huge count in the unsigned
// product. Indent 2 at level 3 gives a line end and six blanks.
void write_newline_indent(std::string& out, const Style& style, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(style.indent) * static_cast<std::size_t>(level), ' ');
}

// `level` is the depth of the value itself: its elements are indented one level further, and its
// closing bracket returns to `level`.
template <typename Json>
void write_value(std::string& out, const Json& value, const Style& style, int level) {
  using nlohmann::detail::value_t;
  const bool indented = style.indent >= 0;
  switch (value.type()) {
    case value_t::null: out += "null"; return;
    case value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return;
    case value_t::number_integer: out += std::to_string(value.template get<std::int64_t>()); return;
    // Read as unsigned, because values from 2^63 up do not fit the signed type of the case above.
    case value_t::number_unsigned: out += std::to_string(value.template get<std::uint64_t>()); return;
    case value_t::number_float: write_float(out, value.template get<double>()); return;
    case value_t::string:
      write_string(out, value.template get_ref<const typename Json::string_t&>(), style.ensure_ascii);
      return;
    case value_t::array: {
      const auto& items = value.template get_ref<const typename Json::array_t&>();
      // Returns before any indenting, so an empty array stays "[]" on one line in the indented
      // style too.
      if (items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : items) {
        if (!first) out += style.item_separator;
        first = false;
        if (indented) write_newline_indent(out, style, level + 1);
        write_value(out, item, style, level + 1);
      }
      if (indented) write_newline_indent(out, style, level);
      out.push_back(']');
      return;
    }
    case value_t::object: {
      const auto& members = value.template get_ref<const typename Json::object_t&>();
      if (members.empty()) {
        out += "{}";
        return;
      }
      using Member = std::pair<const std::string*, const Json*>;
      // Holds pointers into `value` rather than copies of names and members; they stay good
      // because the value is not changed during the call.
      std::vector<Member> order;
      order.reserve(members.size());
      for (const auto& [name, member] : members) order.emplace_back(&name, &member);
      if (style.sort_keys) {
        // Names as written (bad bytes already U+FFFD), compared by code point.
        std::vector<std::pair<std::u32string, Member>> keyed;
        keyed.reserve(order.size());
        for (const Member& m : order) keyed.emplace_back(base::text::to_u32(*m.first), m);
        // Names that differ only in bad bytes can become equal once converted; the stable sort
        // leaves those in their member order.
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : order) {
        if (!first) out += style.item_separator;
        first = false;
        if (indented) write_newline_indent(out, style, level + 1);
        write_string(out, *name, style.ensure_ascii);
        out += style.key_separator;
        write_value(out, *member, style, level + 1);
      }
      if (indented) write_newline_indent(out, style, level);
      out.push_back('}');
      return;
    }
    case value_t::binary:
      throw std::invalid_argument("base::jsontext::dump: binary values have no JSON text form");
    case value_t::discarded:
      break;
  }
  throw std::invalid_argument("base::jsontext::dump: discarded value");
}

// The text is built in a local string, so when write_value throws for a binary or discarded value
// deep inside, the caller gets no partial text.
template <typename Json>
std::string dump_any(const Json& value, const Style& style) {
  std::string out;
  write_value(out, value, style, 0);
  if (style.final_newline) out.push_back('\n');
  return out;
}

}  // namespace

Style http_answer() {
  Style s;
  s.item_separator = ",";
  s.key_separator = ":";
  s.ensure_ascii = true;
  s.sort_keys = true;
  s.indent = -1;
  s.final_newline = true;
  return s;
}

// Sorting, indent and final line end stay at Style's defaults: member order, one line, no line
// end. stored_ascii builds on this, so a change here reaches it too.
Style stored_utf8() {
  Style s;
  s.item_separator = ", ";
  s.key_separator = ": ";
  s.ensure_ascii = false;
  return s;
}

Style stored_ascii() {
  Style s = stored_utf8();
  s.ensure_ascii = true;
  return s;
}

std::string dump(const nlohmann::ordered_json& value, const Style& style) { return dump_any(value, style); }
std::string dump(const nlohmann::json& value, const Style& style) { return dump_any(value, style); }

// The shortest digits come from to_chars in scientific form; only the layout is
// Python's: repr switches to the exponent form when the exponent leaves -4..15.
std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // The shortest scientific form of a double has at most 17 digits, so with sign, point and
  // exponent it fits well within 64 characters.
  std::array<char, 64> buf;
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
  if (res.ec != std::errc()) throw std::logic_error("float_repr: formatting failed");
  const std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));

  std::string out;
  std::size_t pos = 0;
  if (sci[pos] == '-') {
    out.push_back('-');
    ++pos;
  }
  // Splits the text into bare digits and an exponent: 1234.5 arrives as 1.2345e+03 and leaves
  // digits "12345" and exponent 3.
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e_pos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exponent = 0;
  const char* exp_begin = sci.data() + e_pos + 1;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), exponent);

  const auto n = static_cast<int>(digits.size());
  if (exponent >= -4 && exponent <= 15) {
    // 1234.5 has point 4 of 5 digits: "1234", ".", "5". 0.001 has point -2: "0.", two zeros, "1".
    // 100 has the single digit "1" and point 3: two zeros are added, then ".0". Zero takes the
    // same path to "0.0".
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(point - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
  }
  // The exponent gets a sign and at least two digits: 1.5e-7 gives 1.5e-07, and 1e16, with one
  // digit and so no point, gives 1e+16.
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int magnitude = std::abs(exponent);
  if (magnitude < 10) out.push_back('0');
  out += std::to_string(magnitude);
  return out;
}

// Stops at the first bracket that goes too deep: "[[1]]" with max_depth 1 fails at the second "[".
// An unclosed string swallows the rest of the text and the result is true, which leaves the error
// to the parser.
bool nesting_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        // Unbalanced closers make the text malformed; the parser says so.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

void throw_too_deep() {
  // nesting_within does not report where it stopped, so the position is given as 0.
  throw nlohmann::json::parse_error::create(
      101, 0, "syntax error while parsing value - nesting deeper than " + std::to_string(kMaxDepth) + " levels",
      nullptr);
}

bool is_json_content_type(std::string_view content_type) {
  // Without a semicolon find gives npos, and substr then takes the whole header.
  // "Application/Problem+JSON; charset=utf-8" is cut and lowered to "application/problem+json",
  // which passes the suffix test below.
  const std::string mime = base::text::lower(base::text::strip(content_type.substr(0, content_type.find(';'))));
  if (mime == "application/json") return true;
  return mime.starts_with("application/") && mime.ends_with("+json");
}

}  // namespace base::jsontext
