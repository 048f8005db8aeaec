// The text helpers of the tracklist readers: decoding, code points, line boundaries,
// trimming, file names; and the step every format shares, a track appended.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "tessera/catalogue_fichiers/tracklist.hpp"
#include "tessera/catalogue_fichiers/tracklist_internal.hpp"
#include "tessera/quillmarsh/quillmarsh.hpp"

namespace tessera::catalogue_fichiers::detail {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

}  // namespace

// Appends s to out with ill-formed sequences replaced by U+FFFD and returns how many bytes it
// used. That is less than s.size() only when last is false and s ends inside a sequence still
// valid so far; the caller must offer those bytes again in front of the next ones.
std::size_t repair_utf8(std::string_view s, std::string& out, bool last) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = byte_at(s, i);
    if (b < 0x80) {
      std::size_t stop = i + 1;
      while (stop < s.size() && byte_at(s, stop) < 0x80) ++stop;
      out.append(s.substr(i, stop - i));
      i = stop;
      continue;
    }
    std::size_t need = 0;
    // These bounds hold for the first continuation byte alone and shut out overlong forms,
    // surrogates and codes past U+10FFFF. E0 80 80 stops at once, since 0x80 is below 0xA0: E0
    // gives one replacement, then each 80 gives its own, three in all.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += base::text::to_utf8(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < s.size()) {
      const unsigned char c = byte_at(s, j);
      const unsigned char low = got == 0 ? lo : 0x80;
      const unsigned char high = got == 0 ? hi : 0xBF;
      if (c < low || c > high) break;
      ++j;
      ++got;
    }
    if (got < need && j == s.size() && !last) return i;  // the rest may come
    if (got == need) {
      out.append(s.substr(i, j - i));
    } else {
      out += base::text::to_utf8(kReplacement);
    }
    // j stands on the byte that broke the sequence, which is read again as a possible start: E2 82
    // 41 gives one U+FFFD and then "A".
    i = j;
  }
  return i;
}

void Decoder::run(std::string_view bytes, std::string& out, bool last) {
  std::string_view input = bytes;
  if (!held_.empty()) {
    held_.append(bytes);
    input = held_;
  }
  if (form_ == Form::kUnknown) {
    // With more to come, a possible beginning of a byte order mark is held back, as the form is
    // chosen once and kept for the rest of the input.
    if (!last && may_be_mark(input)) {
      held_ = std::string(input);
      return;
    }
    if (input.starts_with("\xFF\xFE")) {
      form_ = Form::kUtf16Le;
      input.remove_prefix(2);
    } else if (input.starts_with("\xFE\xFF")) {
      form_ = Form::kUtf16Be;
      input.remove_prefix(2);
    } else {
      form_ = Form::kUtf8;
      if (input.starts_with("\xEF\xBB\xBF")) input.remove_prefix(3);
    }
  }
  std::size_t used = 0;
  if (form_ == Form::kUtf8) {
    used = repair_utf8(input, out, last);
  } else {
    used = utf16(input, out, last);
  }
  // input may be a view of held_ itself, so the tail is copied to a new string before held_ is
  // replaced.
  held_ = std::string(input.substr(used));
}

bool Decoder::may_be_mark(std::string_view s) {
  if (s.size() < 3 && std::string_view("\xEF\xBB\xBF").starts_with(s)) return true;
  return s.size() < 2 && (s == "\xFF" || s == "\xFE");
}

// Returns the bytes used. Unless last is set, an odd final byte and a high surrogate waiting for
// its partner are left: of five bytes whose second unit is 0xD83D, two are used and three held.
std::size_t Decoder::utf16(std::string_view s, std::string& out, bool last) {
  const bool little_endian = form_ == Form::kUtf16Le;
  std::u16string units(s.size() / 2, u'\0');
  for (std::size_t k = 0; k < units.size(); ++k) {
    const auto a = byte_at(s, 2 * k);
    const auto b = byte_at(s, 2 * k + 1);
    units[k] = static_cast<char16_t>(little_endian ? a | b << 8 : a << 8 | b);
  }
  if (!last && !units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
  out += base::text::from_utf16(units);
  if (!last) return 2 * units.size();
  if (s.size() % 2 != 0) out += base::text::to_utf8(kReplacement);
  return s.size();
}

// Needs i below s.size() and on the first byte of a sequence. C3 A9 gives 0x03 << 6 | 0x29, that
// is 0xE9, with length 2.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const unsigned char b = byte_at(s, i);
  if (b < 0x80) return {b, 1};
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  n = std::min(n, s.size() - i);
  char32_t cp = b & (n == 4 ? 0x07 : n == 3 ? 0x0F : 0x1F);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte_at(s, i + k) & 0x3F);
  return {cp, n};
}

// Gives the byte length of the line boundary at i, or 0 for none. "\r\n" counts as two boundaries
// of one byte here, so a caller that wants a single one must join them.
std::size_t boundary_at(std::string_view text, std::size_t i) {
  const unsigned char b = byte_at(text, i);
  if (b == '\n' || b == '\r' || b == 0x0B || b == 0x0C || b == 0x1C || b == 0x1D || b == 0x1E) return 1;
  if (b == 0xC2 && i + 1 < text.size() && byte_at(text, i + 1) == 0x85) return 2;
  if (b == 0xE2 && i + 2 < text.size() && byte_at(text, i + 1) == 0x80 &&
      (byte_at(text, i + 2) == 0xA8 || byte_at(text, i + 2) == 0xA9)) {
    return 3;
  }
  return 0;
}

std::string_view trim_view(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto [cp, n] = code_point_at(s, begin);
    if (!base::text::is_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // A line of a file may end in millions of blanks: an ASCII one is judged alone.
    const unsigned char last = byte_at(s, end - 1);
    if (last < 0x80) {
      if (!base::text::is_space(last)) break;
      --end;
      continue;
    }
    std::size_t start = end - 1;
    while (start > begin && (byte_at(s, start) & 0xC0) == 0x80) --start;
    if (!base::text::is_space(code_point_at(s, start).first)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Leading dots belong to the name: ".mp3" has its first other character at 1 and its last dot at
// 0, so it has no extension and the result is name.size(). "a.tar.gz" gives 5, the last dot.
std::size_t extension_start(std::string_view name) {
  const std::size_t first = name.find_first_not_of('.');
  if (first == std::string_view::npos) return name.size();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < first) return name.size();
  return dot;
}

std::string stem_of(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  const auto slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  name.resize(extension_start(name));
  return name;
}

// Appends one track, or counts it in dropped and returns false when the title is blank. That test
// comes before the limit, so a blank title returns where a real one would throw; an empty artist
// is accepted.
bool Reader::ajouter(std::string_view artiste, std::string_view titre) {
  const std::string_view title = trim_view(titre);
  if (title.empty()) {
    ++reading.dropped;
    return false;
  }
  if (reading.pistes.size() >= MAX_PISTES) throw InputError(std::string(kTooManyTracksMessage));
  auto [base, label] = quillmarsh::separer_titre(std::string(title));
  reading.pistes.push_back(TracklistTrack{base::text::first_code_points(trim_view(artiste), kMaxMember),
                                          base::text::first_code_points(base, kMaxMember),
                                          base::text::first_code_points(label, kMaxMember)});
  return true;
}

}  // namespace tessera::catalogue_fichiers::detail
