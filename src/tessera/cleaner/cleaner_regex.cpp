#include "tessera/cleaner/cleaner_regex.hpp"

namespace tessera::cleaner {
namespace {

// The members of Python's str.isspace, as a class body (the same list as base::text::is_space).
constexpr std::string_view kSpaceMembers =
    R"(\t\n\x{0b}\f\r\x{1c}-\x{20}\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000})";

}  // namespace

std::string python_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 64);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[i + 1];
      ++i;
      if (next == 's') {
        if (in_class) {
          out += kSpaceMembers;
        } else {
          out += '[';
          out += kSpaceMembers;
          out += ']';
        }
      } else if (next == 'S' && !in_class) {
        out += "[^";
        out += kSpaceMembers;
        out += ']';
      } else {
        // \S inside a class never occurs in the cleaner's patterns; it is kept as PCRE2 reads it.
        out += c;
        out += next;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A "]" (or "^]") right after the opening is a member, not the end.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

base::Regex compile(std::string_view pattern, bool ignore_case) {
  return base::Regex(python_pattern(pattern), ignore_case ? base::Regex::kIgnoreCase : base::Regex::kNone);
}

}  // namespace tessera::cleaner
