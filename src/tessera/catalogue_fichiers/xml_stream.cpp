#include "tessera/catalogue_fichiers/xml_stream.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace tessera::catalogue_fichiers::xml {

namespace {

// The classes of a byte, as pugixml tells them apart: blanks, the bytes a name may begin
// with (letters, "_", ":" and every byte of a multi-byte character) and those it may hold.
constexpr std::uint8_t kSpace = 1;
constexpr std::uint8_t kStart = 2;
constexpr std::uint8_t kSymbol = 4;

constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> table{};
  for (const char c : {' ', '\t', '\r', '\n'}) table[static_cast<unsigned char>(c)] = kSpace;
  for (int c = 0; c < 256; ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
    if (letter) table[static_cast<std::size_t>(c)] = kStart | kSymbol;
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') table[static_cast<std::size_t>(c)] = kSymbol;
  }
  return table;
}();

bool is(char c, std::uint8_t cls) { return (kClasses[static_cast<unsigned char>(c)] & cls) != 0; }

// Where a run of bytes of class `cls` that begins at `i` ends.
std::size_t run_end(std::string_view text, std::size_t i, std::uint8_t cls) {
  while (i < text.size() && is(text[i], cls)) ++i;
  return i;
}

constexpr std::string_view kCdataOpen = "CDATA[";
constexpr std::string_view kDoctypeRest = "OCTYPE";
// Past this a numeric reference names no character whatever follows: counting stops.
constexpr std::uint32_t kPastUnicode = 0x110000;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::uint32_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  return static_cast<std::uint32_t>((c | ' ') - 'a' + 10);
}

// A reference that begins at raw[at] ("&"): appends what it stands for to `out` and
// returns where reading goes on. A reference that is not one of XML's stays as written:
// its bytes up to the first one that does not fit are kept, and reading goes on there.
std::size_t reference(std::string_view raw, std::size_t at, std::string& out) {
  const auto byte = [&](std::size_t k) { return k < raw.size() ? raw[k] : '\0'; };
  const auto keep = [&](std::size_t stop) {
    out.append(raw.substr(at, stop - at));
    return stop;
  };
  std::size_t k = at + 1;
  if (byte(k) == '#') {
    const bool hex = byte(k + 1) == 'x';
    k += hex ? 2 : 1;
    if (byte(k) == ';') return keep(k);
    std::uint32_t code = 0;
    while (byte(k) != ';') {
      const char c = byte(k);
      if (hex ? !is_hex(c) : !(c >= '0' && c <= '9')) return keep(k);
      const std::uint32_t digit = hex ? hex_value(c) : static_cast<std::uint32_t>(c - '0');
      code = std::min(kPastUnicode, code * (hex ? 16 : 10) + digit);
      ++k;
    }
    // to_utf8 gives U+FFFD for a surrogate and past U+10FFFF; NUL would cut the value.
    out += base::text::to_utf8(code == 0 ? U'\uFFFD' : static_cast<char32_t>(code));
    return k + 1;
  }
  // The five names, matched as far as they go.
  static constexpr std::array<std::pair<std::string_view, char>, 5> kNames{
      {{"amp;", '&'}, {"apos;", '\''}, {"gt;", '>'}, {"lt;", '<'}, {"quot;", '"'}}};
  const char first = byte(k);
  for (const auto& [name, character] : kNames) {
    // "&a" is the beginning of two names: the second letter chooses.
    if (name.front() != first || (first == 'a' && byte(k + 1) != name[1])) continue;
    std::size_t matched = 0;
    while (matched < name.size() && byte(k + matched) == name[matched]) ++matched;
    if (matched < name.size()) return keep(k + matched);
    out += character;
    return k + name.size();
  }
  // "&a" followed by neither "m" nor "p" stops at that letter.
  return keep(first == 'a' ? k + 1 : k);
}

}  // namespace

std::string attribute_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '\r') {
      out += ' ';
      i += (i + 1 < raw.size() && raw[i + 1] == '\n') ? 2u : 1u;
    } else if (c == '\n' || c == '\t') {
      out += ' ';
      ++i;
    } else if (c == '&') {
      i = reference(raw, i, out);
    } else {
      const std::size_t stop = std::min(raw.find_first_of("\r\n\t&", i), raw.size());
      out.append(raw.substr(i, stop - i));
      i = stop;
    }
  }
  return out;
}

Scanner::Scanner(Events& events) : events_(events) {}

void Scanner::feed(std::string_view text) {
  if (ended_ || state_ == State::kFailed) return;
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    text = text.substr(0, nul);
    ended_ = true;
  }
  std::size_t i = 0;
  while (i < text.size() && state_ != State::kFailed) i += step(text, i);
}

bool Scanner::finish() {
  ended_ = true;
  return state_ == State::kText && depth_ == 0 && roots_ > 0;
}

void Scanner::push_name(std::string_view name) {
  names_.append(name);
  if (name.size() < 255) {
    names_.push_back(static_cast<char>(name.size()));
    return;
  }
  const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(name.size(), UINT32_MAX));
  for (int shift = 0; shift < 32; shift += 8) names_.push_back(static_cast<char>((size >> shift) & 0xFF));
  names_.push_back(static_cast<char>(255));
}

std::string_view Scanner::top_name() const {
  const std::string_view all = names_;
  const auto mark = static_cast<unsigned char>(all.back());
  if (mark < 255) return all.substr(all.size() - 1 - mark, mark);
  std::uint32_t size = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    size |= static_cast<std::uint32_t>(static_cast<unsigned char>(all[all.size() - 5 + k])) << (8 * k);
  }
  return all.substr(all.size() - 5 - size, size);
}

void Scanner::pop_name() {
  const std::string_view top = top_name();
  names_.resize(static_cast<std::size_t>(top.data() - names_.data()));
}

void Scanner::begin_element() {
  if (depth_ == 0) ++roots_;
  wanted_ = events_.wanted(element_, depth_ + 1);
  values_.assign(wanted_.size(), std::nullopt);
}

void Scanner::start_element(bool empty) {
  events_.start(depth_ + 1, values_);
  if (empty) {
    events_.end(depth_ + 1);
  } else {
    push_name(element_);
    ++depth_;
  }
  state_ = State::kText;
}

void Scanner::attribute_named() {
  slot_.reset();
  for (std::size_t k = 0; k < wanted_.size(); ++k) {
    // The first attribute of a name is the one read; a later one is skipped.
    if (wanted_[k] == attribute_ && !values_[k]) {
      slot_ = k;
      break;
    }
  }
}

std::size_t Scanner::skip_to(std::string_view text, std::size_t i, char wanted, State next) {
  const std::size_t at = text.find(wanted, i);
  if (at == std::string_view::npos) return text.size() - i;
  state_ = next;
  return at - i + 1;
}

std::size_t Scanner::go(State next) {
  state_ = next;
  return 1;
}

std::size_t Scanner::bad() {
  state_ = State::kFailed;
  return 1;
}

std::size_t Scanner::step(std::string_view text, std::size_t i) {
  switch (state_) {
    case State::kText:
      return skip_to(text, i, '<', State::kTagOpen);
    case State::kTagOpen:
    case State::kName:
    case State::kAttrSpace:
    case State::kAttrName:
    case State::kAttrAfterName:
    case State::kAttrBeforeValue:
    case State::kAttrValue:
    case State::kAfterValue:
    case State::kSelfClose:
    case State::kEndName:
    case State::kEndSpace:
      return tag_step(text, i);
    case State::kDoctypeOpen:
    case State::kDtGroup:
    case State::kDtLt:
    case State::kDtLtBang:
    case State::kDtLtBangDash:
    case State::kDtComment:
    case State::kDtCommentDash:
    case State::kDtCommentDashes:
    case State::kDtPi:
    case State::kDtPiQuestion:
    case State::kDtQuote:
    case State::kDtIgnore:
      return doctype_step(text, i);
    case State::kFailed:
      return text.size() - i;
    default:
      return skipped_step(text, i);
  }
}

// Start and end tags.
std::size_t Scanner::tag_step(std::string_view text, std::size_t i) {
  const char c = text[i];
  const std::size_t rest = text.size() - i;
  switch (state_) {
    case State::kTagOpen:
      if (is(c, kStart)) {
        element_.assign(1, c);
        return go(State::kName);
      }
      if (c == '/') {
        if (depth_ == 0) return bad();  // nothing is open
        matched_ = 0;
        return go(State::kEndName);
      }
      if (c == '?') return go(State::kPiTarget);
      if (c == '!') return go(State::kBang);
      return bad();
    case State::kName: {
      const std::size_t stop = run_end(text, i, kSymbol);
      element_.append(text.substr(i, stop - i));
      if (stop == text.size()) return rest;
      const char after = text[stop];
      begin_element();
      if (after == '>') {
        start_element(false);
      } else if (is(after, kSpace)) {
        state_ = State::kAttrSpace;
      } else if (after == '/') {
        state_ = State::kSelfClose;
      } else {
        state_ = State::kFailed;
      }
      return stop - i + 1;
    }
    case State::kAttrSpace:
      if (is(c, kSpace)) return run_end(text, i, kSpace) - i;
      if (is(c, kStart)) {
        attribute_.assign(1, c);
        return go(State::kAttrName);
      }
      if (c == '/') return go(State::kSelfClose);
      if (c == '>') {
        start_element(false);
        return 1;
      }
      return bad();
    case State::kAttrName: {
      const std::size_t stop = run_end(text, i, kSymbol);
      attribute_.append(text.substr(i, stop - i));
      if (stop == text.size()) return rest;
      const char after = text[stop];
      attribute_named();
      if (is(after, kSpace)) {
        state_ = State::kAttrAfterName;
      } else if (after == '=') {
        state_ = State::kAttrBeforeValue;
      } else {
        state_ = State::kFailed;
      }
      return stop - i + 1;
    }
    case State::kAttrAfterName:
      if (is(c, kSpace)) return run_end(text, i, kSpace) - i;
      return c == '=' ? go(State::kAttrBeforeValue) : bad();
    case State::kAttrBeforeValue:
      if (is(c, kSpace)) return run_end(text, i, kSpace) - i;
      if (c != '"' && c != '\'') return bad();
      quote_ = c;
      raw_.clear();
      return go(State::kAttrValue);
    case State::kAttrValue: {
      const std::size_t at = text.find(quote_, i);
      const std::size_t stop = at == std::string_view::npos ? text.size() : at;
      if (slot_) raw_.append(text.substr(i, stop - i));
      if (at == std::string_view::npos) return rest;
      if (slot_) values_[*slot_] = attribute_value(raw_);
      state_ = State::kAfterValue;
      return stop - i + 1;
    }
    case State::kAfterValue:
      // Another attribute must be set apart by a blank.
      if (is(c, kStart)) return bad();
      state_ = State::kAttrSpace;
      return 0;
    case State::kSelfClose:
      if (c != '>') return bad();
      start_element(true);
      return 1;
    case State::kEndName: {
      const std::string_view open = top_name();
      std::size_t k = i;
      for (; k < text.size() && is(text[k], kSymbol); ++k) {
        if (matched_ >= open.size() || text[k] != open[matched_]) return bad();
        ++matched_;
      }
      if (k == text.size()) return rest;
      if (matched_ != open.size()) return bad();
      pop_name();
      --depth_;
      events_.end(depth_ + 1);
      state_ = State::kEndSpace;
      return k - i;
    }
    case State::kEndSpace:
      if (is(c, kSpace)) return run_end(text, i, kSpace) - i;
      return c == '>' ? go(State::kText) : bad();
    default:
      return bad();
  }
}

// Processing instructions, comments and CDATA sections: skipped to their ends.
std::size_t Scanner::skipped_step(std::string_view text, std::size_t i) {
  const char c = text[i];
  const std::size_t rest = text.size() - i;
  switch (state_) {
    case State::kPiTarget:
      return is(c, kStart) ? go(State::kPiName) : bad();
    case State::kPiName: {
      const std::size_t stop = run_end(text, i, kSymbol);
      if (stop == text.size()) return rest;
      state_ = State::kPiBody;
      return stop - i;
    }
    case State::kPiBody:
      return skip_to(text, i, '?', State::kPiQuestion);
    case State::kPiQuestion:
      if (c == '>') return go(State::kText);
      return go(c == '?' ? State::kPiQuestion : State::kPiBody);
    case State::kBang:
      if (c == '-') return go(State::kBangDash);
      matched_ = 0;
      if (c == '[') return go(State::kCdataOpen);
      if (c == 'D') return go(State::kDoctypeOpen);
      return bad();
    case State::kBangDash:
      return c == '-' ? go(State::kComment) : bad();
    case State::kComment:
      return skip_to(text, i, '-', State::kCommentDash);
    case State::kCommentDash:
      return go(c == '-' ? State::kCommentDashes : State::kComment);
    case State::kCommentDashes:
      if (c == '>') return go(State::kText);
      return go(c == '-' ? State::kCommentDashes : State::kComment);
    case State::kCdataOpen:
      if (c != kCdataOpen[matched_]) return bad();
      return ++matched_ == kCdataOpen.size() ? go(State::kCdata) : 1;
    case State::kCdata:
      return skip_to(text, i, ']', State::kCdataBracket);
    case State::kCdataBracket:
      return go(c == ']' ? State::kCdataBrackets : State::kCdata);
    case State::kCdataBrackets:
      if (c == '>') return go(State::kText);
      return go(c == ']' ? State::kCdataBrackets : State::kCdata);
    default:
      return bad();
  }
}

// The document type declaration, skipped to its end as pugixml does.
std::size_t Scanner::doctype_step(std::string_view text, std::size_t i) {
  const char c = text[i];
  const std::size_t rest = text.size() - i;
  switch (state_) {
    case State::kDoctypeOpen:
      if (c != kDoctypeRest[matched_]) return bad();
      if (++matched_ < kDoctypeRest.size()) return 1;
      // A document type is declared only outside every element.
      if (depth_ > 0) return bad();
      dt_depth_ = 0;
      return go(State::kDtGroup);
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
      if (c == '>') return go(State::kDtGroup);
      return go(c == '-' ? State::kDtCommentDashes : State::kDtComment);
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
