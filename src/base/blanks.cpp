/*
 * Works on code points, holding each blank back until another word follows.
 */
#include "base/blanks.hpp"

#include "base/text.hpp"

namespace base::text {

std::string collapse_blanks(std::string_view s) {
  std::u32string out;
  bool blank_pending = false;
  for (const char32_t cp : to_u32(s)) {
    if (is_space(cp)) {
      // Stays false before the first word; a trailing run stays pending and is never written.
      blank_pending = !out.empty();
      continue;
    }
    if (blank_pending) out.push_back(U' ');
    blank_pending = false;
    out.push_back(cp);
  }
  return to_utf8(out);
}

}  // namespace base::text
