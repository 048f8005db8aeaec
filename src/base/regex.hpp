// Regular expressions with Unicode-aware classes (PCRE2 in UTF and UCP mode): \d, \w,
// \s and \b see digits, letters and blanks of every script, as in Python 3's re.
// Never std::regex. Subjects may hold invalid UTF-8: a bad byte matches nothing (not
// even "." or \x{FFFD}) and no match spans it, but searching never fails because of it.
// A Regex is compiled once and is safe to use from several threads at once; a moved-from
// Regex may only be assigned to or destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace base {

struct RegexError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Regex {
 public:
  enum Flags : unsigned { kNone = 0, kIgnoreCase = 1, kMultiline = 2, kDotAll = 4, kVerbose = 8 };

  struct Group {
    bool matched = false;
    std::size_t begin = 0;  // byte offsets into the subject
    std::size_t end = 0;
    std::string text;
  };
  struct Match {
    std::vector<Group> groups;  // [0] is the whole match
    const Group& operator[](std::size_t i) const { return groups.at(i); }
    std::size_t begin() const { return groups.at(0).begin; }
    std::size_t end() const { return groups.at(0).end; }
    const std::string& str(std::size_t i = 0) const { return groups.at(i).text; }
    bool matched(std::size_t i) const { return i < groups.size() && groups[i].matched; }
  };

  // Compiles `pattern`; throws RegexError with PCRE2's message when it is invalid.
  explicit Regex(std::string_view pattern, unsigned flags = kNone);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // First match at or after byte offset `start` (a character boundary), or nothing;
  // nothing too when `start` lies past the end. Lookbehinds and \b see the text before
  // `start`; "^" still means the start of the subject. Every function below throws
  // RegexError when PCRE2 gives up (match or depth limit), never a silent miss.
  std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
  // A match that covers the whole subject.
  std::optional<Match> fullmatch(std::string_view subject) const;
  // True when search finds anything.
  bool contains(std::string_view subject) const;
  // Every non-overlapping match, left to right, empty ones included as Python's
  // re.finditer gives them ("x*" on "abxd": 0-0, 1-1, 2-3, 3-3, 4-4).
  std::vector<Match> find_all(std::string_view subject) const;
  // Replaces every match (the same matches as find_all); `replacement` may use $1..$99,
  // ${1}, ${name} and $$ for a dollar; a group that did not take part gives "".
  // Backslashes are literal. Throws RegexError for a reference to an unknown group.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  // The texts between the matches of find_all, as Python's re.split gives them, except
  // that captured groups are not inserted among the pieces. Always at least one piece.
  std::vector<std::string> split(std::string_view subject) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
