// Patterns of the tag cleaner, written as Python 3 str patterns, compiled for PCRE2.
// PCRE2 in UCP mode already reads \w, \d and \b as Python does; only its white space
// differs (it leaves out U+001C..U+001F and takes U+180E), so \s and \S are rewritten
// to the exact set of Python's str.isspace before compiling.
// Used by the remix labels, the text cleaning rules and the proposal. Thread-safety:
// pure; the compiled Regex is safe to share.
#pragma once

#include <string>
#include <string_view>

#include "base/regex.hpp"

namespace tessera::cleaner {

// `pattern` with every \s and \S (outside and inside character classes) replaced by
// Python's white-space set; other escapes and text are copied unchanged.
std::string python_pattern(std::string_view pattern);

// Regex(python_pattern(pattern), kIgnoreCase when `ignore_case`). Throws RegexError.
base::Regex compile(std::string_view pattern, bool ignore_case);

}  // namespace tessera::cleaner
