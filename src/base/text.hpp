// Unicode text helpers shared by every module that compares, cleans or splits texts.
// Texts are UTF-8 std::strings; invalid input bytes are never silently dropped: the
// decoding functions report them and the transforming ones replace them by U+FFFD.
// Thread-safety: every function is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::text {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view s);

// Decodes UTF-8 into code points. Each byte of an invalid sequence becomes one U+FFFD.
std::u32string to_u32(std::string_view s);
// Encodes code points as UTF-8. Surrogates and values above U+10FFFF become U+FFFD.
std::string to_utf8(std::u32string_view s);
std::string to_utf8(char32_t cp);

// UTF-16 code units of well-formed UTF-8 (characters above U+FFFF as surrogate pairs);
// nothing when `s` is not well-formed (it then has no UTF-16 form).
std::optional<std::u16string> to_utf16(std::string_view s);
// UTF-8 of UTF-16 code units; every unpaired surrogate becomes U+FFFD.
std::string from_utf16(std::u16string_view units);

// `s` as Python's repr writes a text: single quotes unless only single quotes occur
// inside, backslash and quote escaped, \n \r \t, other unprintable characters as
// \xhh, \uhhhh or \Uhhhhhhhh (Python's str.isprintable).
std::string python_repr(std::string_view s);

// The first `n` code points of `s` (all of it when shorter), cut before the lead byte of
// code point n; the bytes kept are not changed. The result is a string of its own, sized
// to those bytes (callers keep one per track).
std::string first_code_points(std::string_view s, std::size_t n);

// Number of code points of well-formed UTF-8 (each invalid byte counts as one).
std::size_t length(std::string_view s);
// Converts a byte offset inside `s` to a code-point offset (offset must lie on a boundary).
std::size_t code_point_offset(std::string_view s, std::size_t byte_offset);

// Unicode normal forms (utf8proc).
std::string nfc(std::string_view s);
std::string nfd(std::string_view s);
std::string nfkc(std::string_view s);
std::string nfkd(std::string_view s);
// Full case folding (ß -> ss), as Python's str.casefold; the text is not normalised.
std::string casefold(std::string_view s);
// Lower-case by simple per-code-point mapping (as a DJ program's sort does).
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// Decomposes (NFD) and removes every combining mark (category M*): "Béyoncé" -> "Beyonce".
// What remains is recomposed (NFC), so Hangul syllables stay whole.
std::string strip_marks(std::string_view s);

// White space as Python's str.isspace sees it: \t\n\v\f\r, U+001C..U+001F, blank,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t cp);
// Removes such white space from both ends (or one end).
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Removes every code point of `chars` from both ends, as many as there are.
std::string strip_chars(std::string_view s, std::u32string_view chars);

// Splits at the Unicode line boundaries (LF, CR, CR LF, VT, FF, U+001C..U+001E, U+0085,
// U+2028, U+2029). The line ends are dropped unless `keep_ends`. A final line end does
// not make an empty last line.
std::vector<std::string> splitlines(std::string_view s, bool keep_ends = false);

// General category of a code point as two letters ("Lu", "Nd", "Mn"...).
std::string_view category(char32_t cp);
// Canonical combining class of a code point (0 for base characters and for values
// outside Unicode; 230 for most accents above).
int combining_class(char32_t cp);
// Decimal value of a digit of any script (category Nd), else nothing.
std::optional<int> digit_value(char32_t cp);
// Reads a run of decimal digits of any script as an integer; nothing when the text is
// empty, holds anything else, or overflows.
std::optional<std::int64_t> parse_digits(std::string_view s);

// Reads a decimal integer with optional white space around it and an optional sign,
// as Python's int() does for a text ("  +12 " -> 12, "1_000", "-١٢"): digits of any
// script, single underscores between digits; nothing for anything else or overflow.
// As in int(), the separators U+001C..U+001F do not count as white space here.
std::optional<std::int64_t> parse_int(std::string_view s);

}  // namespace base::text
