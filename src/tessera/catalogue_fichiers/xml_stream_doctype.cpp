// The document type declaration of the streamed XML reading (xml_stream.hpp): checked for
// its place and its name, then skipped to its end.
#include "tessera/catalogue_fichiers/xml_stream.hpp"

#include <algorithm>

#include "tessera/catalogue_fichiers/xml_stream_internal.hpp"

namespace tessera::catalogue_fichiers::xml {

using detail::is;
using detail::kDoctypeRest;
using detail::kSpace;
using detail::kStart;
using detail::kSymbol;
using detail::run_end;

// The beginning of the document type declaration: once, before the root, with a name.
std::size_t Scanner::doctype_step(std::string_view text, std::size_t i) {
  const char c = text[i];
  const std::size_t rest = text.size() - i;
  switch (state_) {
    case State::kDoctypeOpen:
      if (c != kDoctypeRest[matched_]) return bad();
      if (++matched_ < kDoctypeRest.size()) return 1;
      if (depth_ > 0 || roots_ > 0 || doctype_seen_) return bad();
      doctype_seen_ = true;
      dt_blank_ = false;
      dt_depth_ = 0;
      return go(State::kDtSpace);
    case State::kDtSpace:
      if (is(c, kSpace)) {
        dt_blank_ = true;
        return run_end(text, i, kSpace) - i;
      }
      return dt_blank_ && is(c, kStart) ? go(State::kDtName) : bad();
    case State::kDtName: {
      const std::size_t stop = run_end(text, i, kSymbol);
      if (stop == text.size()) return rest;
      const char after = text[stop];
      if (!is(after, kSpace) && after != '[' && after != '>') return bad();
      state_ = State::kDtGroup;
      return stop - i;
    }
    default:
      return bad();
  }
}

// The rest of the document type declaration, skipped to its end: declarations, comments,
// instructions and quoted texts, each to its own end.
std::size_t Scanner::subset_step(std::string_view text, std::size_t i) {
  const char c = text[i];
  const std::size_t rest = text.size() - i;
  switch (state_) {
    case State::kDtGroup: {
      const std::size_t at = text.find_first_of("<\"'>", i);
      if (at == std::string_view::npos) return rest;
      const char found = text[at];
      if (found == '<') {
        state_ = State::kDtLt;
      } else if (found == '>') {
        if (dt_depth_ == 0) {
          state_ = State::kText;
        } else {
          --dt_depth_;
        }
      } else {
        quote_ = found;
        state_ = State::kDtQuote;
      }
      return at - i + 1;
    }
    case State::kDtLt:
      if (c == '!') return go(State::kDtLtBang);
      return c == '?' ? go(State::kDtPi) : bad();
    case State::kDtLtBang:
      if (c == '-') return go(State::kDtLtBangDash);
      if (c == '[') {
        dt_ignore_depth_ = 0;
        dt_open_ = 0;
        dt_close_ = 0;
        return go(State::kDtIgnore);
      }
      // A declaration inside the document type: its ">" closes it.
      ++dt_depth_;
      state_ = State::kDtGroup;
      return 0;
    case State::kDtLtBangDash:
      return c == '-' ? go(State::kDtComment) : bad();
    case State::kDtComment:
      return skip_to(text, i, '-', State::kDtCommentDash);
    case State::kDtCommentDash:
      return go(c == '-' ? State::kDtCommentDashes : State::kDtComment);
    case State::kDtCommentDashes:
      return c == '>' ? go(State::kDtGroup) : bad();
    case State::kDtPi:
      return skip_to(text, i, '?', State::kDtPiQuestion);
    case State::kDtPiQuestion:
      if (c == '>') return go(State::kDtGroup);
      return go(c == '?' ? State::kDtPiQuestion : State::kDtPi);
    case State::kDtQuote:
      return skip_to(text, i, quote_, State::kDtGroup);
    case State::kDtIgnore:
      // Ignored sections nest: "<![" opens one more, "]]>" closes the innermost.
      if (c == '<') {
        dt_open_ = 1;
      } else if (c == '!' && dt_open_ == 1) {
        dt_open_ = 2;
      } else if (c == '[' && dt_open_ == 2) {
        dt_open_ = 0;
        ++dt_ignore_depth_;
      } else {
        dt_open_ = 0;
      }
      if (c == ']') {
        dt_close_ = std::min<std::uint8_t>(dt_close_ + 1, 2);
      } else if (c == '>' && dt_close_ == 2) {
        dt_close_ = 0;
        if (dt_ignore_depth_ == 0) return go(State::kDtGroup);
        --dt_ignore_depth_;
      } else {
        dt_close_ = 0;
      }
      return 1;
    default:
      return bad();
  }
}

}  // namespace tessera::catalogue_fichiers::xml
