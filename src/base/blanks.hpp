// White space made single blanks: the words of a text, split at every run of Unicode white
// space, joined by one blank each, with none at either end (Python's " ".join(s.split())).
// Callers: the features that compare or show names people typed (wishlist identities,
// playlist names, folder styles, remix labels, cleaning recipes, catalogue searches).
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace base::text {

// `s` with each run of white space (base::text::is_space) made one blank and none left at the
// ends; "" when `s` holds no word. Invalid UTF-8 bytes come out as U+FFFD, as base::text::to_u32
// reads them.
std::string collapse_blanks(std::string_view s);

}  // namespace base::text
