#include "base/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>

namespace base {
namespace {

std::string pcre2_message(int code) {
  std::array<PCRE2_UCHAR, 256> buf{};
  const int n = pcre2_get_error_message(code, buf.data(), buf.size());
  if (n < 0) return "erreur PCRE2 " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// PCRE2 wants a non-null pointer even for an empty subject.
PCRE2_SPTR subject_ptr(std::string_view s) {
  return reinterpret_cast<PCRE2_SPTR>(s.data() != nullptr ? s.data() : "");
}

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  std::uint32_t capture_count = 0;

  ~Impl() { pcre2_code_free(code); }

  // This thread's match data, large enough for every group of this pattern. It is kept
  // from call to call (and from pattern to pattern): making one per call was a sizeable
  // part of a short search. No call runs another search while it holds it.
  pcre2_match_data* match_data() const {
    thread_local MatchData kept;
    thread_local std::uint32_t pairs = 0;
    if (!kept || pairs < capture_count + 1) {
      kept.reset(pcre2_match_data_create(capture_count + 1, nullptr));
      pairs = kept ? capture_count + 1 : 0;
      if (!kept) throw std::bad_alloc();
    }
    return kept.get();
  }

  // Runs one match; nothing when there is none. Errors other than "no match" (limits
  // reached) are reported as RegexError rather than read as a miss.
  std::optional<Match> match(pcre2_match_data* md, std::string_view subject, std::size_t start,
                             std::uint32_t options) const {
    if (start > subject.size()) return std::nullopt;
    int rc = pcre2_match(code, subject_ptr(subject), subject.size(), start, options, md, nullptr);
    // JIT's small machine stack runs out long before the interpreter's heap does.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      rc = pcre2_match(code, subject_ptr(subject), subject.size(), start, options | PCRE2_NO_JIT, md, nullptr);
    }
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) throw RegexError("recherche impossible : " + pcre2_message(rc));
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md);
    Match m;
    m.groups.resize(capture_count + 1);
    for (std::size_t i = 0; i < m.groups.size() && i < static_cast<std::size_t>(rc); ++i) {
      const PCRE2_SIZE b = ovector[2 * i];
      const PCRE2_SIZE e = ovector[2 * i + 1];
      if (b == PCRE2_UNSET || e < b) continue;
      Group& g = m.groups[i];
      g.matched = true;
      g.begin = b;
      g.end = e;
      g.text.assign(subject.substr(b, e - b));
    }
    return m;
  }
};

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
  // MATCH_INVALID_UTF lets a subject hold bad bytes: they match nothing and no match
  // spans them, instead of the whole search failing with a UTF error.
  // ALT_CIRCUMFLEX: in multiline mode "^" also matches after a final line end, as in
  // Python's re.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_CIRCUMFLEX;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  if (flags & kVerbose) options |= PCRE2_EXTENDED;
  int error = 0;
  PCRE2_SIZE offset = 0;
  // Only LF ends a line for ".", "^" and "$", whatever newline PCRE2 was built with.
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  if (!context) throw std::bad_alloc();
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  impl_->code = pcre2_compile(subject_ptr(pattern), pattern.size(), options, &error, &offset, context.get());
  if (impl_->code == nullptr) {
    throw RegexError("expression régulière invalide à la position " + std::to_string(offset) + " : " +
                     pcre2_message(error));
  }
  // JIT is only faster; without it (or on a failure) the interpreter gives the same answers.
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->capture_count);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t start) const {
  return impl_->match(impl_->match_data(), subject, start, 0);
}

// With invalid UTF-8 PCRE2 matches fragment by fragment and takes a fragment's end for
// the subject's, so the offsets are checked: bad bytes can never be part of a full match.
std::optional<Regex::Match> Regex::fullmatch(std::string_view subject) const {
  auto m = impl_->match(impl_->match_data(), subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
  if (m && (m->begin() != 0 || m->end() != subject.size())) return std::nullopt;
  return m;
}

bool Regex::contains(std::string_view subject) const { return search(subject).has_value(); }

// After an empty match the next search starts at the same place but may not be empty
// there, as Python's finditer does: PCRE2 then moves on whole characters by itself, so
// no UTF-8 sequence is split.
std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  pcre2_match_data* const md = impl_->match_data();
  std::vector<Match> out;
  std::size_t pos = 0;
  std::uint32_t options = 0;
  while (pos <= subject.size()) {
    std::optional<Match> m = impl_->match(md, subject, pos, options);
    if (!m) break;
    const bool empty = m->end() <= m->begin();
    const std::size_t next = std::max(m->end(), pos);
    out.push_back(std::move(*m));
    options = empty ? PCRE2_NOTEMPTY_ATSTART : 0;
    pos = next;
  }
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  pcre2_match_data* const md = impl_->match_data();
  std::uint32_t options =
      PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_UNSET_EMPTY;
  std::string out(subject.size() + replacement.size() + 16, '\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    PCRE2_SIZE size = out.size();
    const int rc = pcre2_substitute(impl_->code, subject_ptr(subject), subject.size(), 0, options, md,
                                    nullptr, subject_ptr(replacement), replacement.size(),
                                    reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
    if (rc >= 0) {
      out.resize(size);
      return out;
    }
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT && (options & PCRE2_NO_JIT) == 0) {
      options |= PCRE2_NO_JIT;
      continue;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) throw RegexError("remplacement impossible : " + pcre2_message(rc));
    out.assign(size, '\0');  // OVERFLOW_LENGTH told the size needed, terminating zero included
  }
  throw RegexError("remplacement impossible : taille du résultat instable");
}

std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (const Match& m : find_all(subject)) {
    pieces.emplace_back(subject.substr(from, m.begin() - from));
    from = m.end();
  }
  pieces.emplace_back(subject.substr(from));
  return pieces;
}

}  // namespace base
