/*
 * Reads XML pushed in chunks of any size with a state machine. feed checks the characters of a
 * chunk, then calls step until it is used up; step hands the text to the handler of the current
 * state, which returns how many bytes it took. What a chunk leaves unfinished lives in members, so
 * a token may be cut anywhere. Once an element's name is complete, events_.wanted says which
 * attributes to keep; their values go to start when the tag closes, and end follows with the same
 * depth. An error is final, and finish must be called to learn whether the document was whole.
 */
#include "tessera/catalogue_fichiers/xml_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "tessera/catalogue_fichiers/xml_stream_internal.hpp"

namespace tessera::catalogue_fichiers::xml {

namespace {

using detail::is;
using detail::kSpace;
using detail::kStart;
using detail::kSymbol;
using detail::run_end;

constexpr std::string_view kCdataOpen = "CDATA[";
// Past this a numeric reference names no character whatever follows: counting stops.
constexpr std::uint32_t kPastUnicode = 0x110000;
// The longest XML declaration read (its text after "xml"): a longer one, blanks and all,
// is taken for malformed rather than held.
constexpr std::size_t kMaxDeclaration = 4096;
// Up to this many attributes a tag's names are compared pair by pair; more are sorted.
constexpr std::size_t kPairwiseNames = 16;

// XML's five entities, the only ones a document read here may refer to.
constexpr std::array<std::pair<std::string_view, char>, 5> kPredefined{
    {{"amp", '&'}, {"apos", '\''}, {"gt", '>'}, {"lt", '<'}, {"quot", '"'}}};
// The length of "apos" and "quot"; it must grow with the table, since reference_step refuses
// longer names.
constexpr std::size_t kLongestPredefined = 4;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs a digit already checked. c | ' ' turns a capital into its small letter: 'F' becomes 'f',
// and 5 + 10 gives 15.
std::uint32_t digit_value(char c) {
  if (is_digit(c)) return static_cast<std::uint32_t>(c - '0');
  return static_cast<std::uint32_t>((c | ' ') - 'a' + 10);
}

// The characters XML allows, which a character reference may name.
bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_name_start(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool is_name_char(char32_t c) {
  if (is_name_start(c)) return true;
  if (c < 0x80) return is_digit(static_cast<char>(c)) || c == '-' || c == '.';
  return c == 0xB7 || (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Whether a name read byte by byte by its classes (so well-formed UTF-8, its ASCII bytes
// already judged) is one of XML's.
bool is_name(std::string_view name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return true;
  for (std::size_t i = 0; i < name.size();) {
    const auto lead = static_cast<unsigned char>(name[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // Keeps the payload bits of the lead byte: 0xFF >> 3 is 0x1F for two bytes, then 0x0F for
    // three and 0x07 for four.
    char32_t code = length == 1 ? lead : lead & (0xFFu >> (length + 1));
    for (std::size_t k = 1; k < length && i + k < name.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3Fu);
    }
    if (!(i == 0 ? is_name_start(code) : is_name_char(code))) return false;
    i += length;
  }
  return true;
}

bool is_predefined(std::string_view name) {
  return std::any_of(kPredefined.begin(), kPredefined.end(), [&](const auto& entry) { return entry.first == name; });
}

// What the body of a reference ("#233", "#xE9", "amp": between "&" and ";") stands for;
// nothing when it names no character XML allows and none of the five entities.
std::optional<std::string> referenced(std::string_view body) {
  if (body.starts_with('#')) {
    const bool hex = body.starts_with("#x");
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t code = 0;
    for (const char c : digits) {
      if (hex ? !is_hex(c) : !is_digit(c)) return std::nullopt;
      // The cap keeps the sum within 32 bits, at most 0x110000 * 16 + 15, and a capped code stays
      // capped however many digits follow. "#xE9" runs 14, then 14 * 16 + 9 = 233.
      code = std::min(kPastUnicode, code * (hex ? 16 : 10) + digit_value(c));
    }
    if (!is_xml_char(code)) return std::nullopt;
    return base::text::to_utf8(static_cast<char32_t>(code));
  }
  for (const auto& [name, character] : kPredefined) {
    if (body == name) return std::string(1, character);
  }
  return std::nullopt;
}

// The text an XML declaration holds after "xml": its version (letters, digits and
// "._:-", as XML 1.0 first wrote it and common readers still take it), then its encoding
// and its standalone mark when given, each after a blank.
const base::Regex& declaration_form() {
  static const base::Regex form(
      R"re([ \t\r\n]+version[ \t\r\n]*=[ \t\r\n]*(?:"[A-Za-z0-9_.:-]+"|'[A-Za-z0-9_.:-]+'))re"
      R"re((?:[ \t\r\n]+encoding[ \t\r\n]*=[ \t\r\n]*(?:"[A-Za-z][A-Za-z0-9._-]*"|'[A-Za-z][A-Za-z0-9._-]*'))?)re"
      R"re((?:[ \t\r\n]+standalone[ \t\r\n]*=[ \t\r\n]*(?:"(?:yes|no)"|'(?:yes|no)'))?[ \t\r\n]*)re");
  return form;
}

}  // namespace

// Turns a raw value into the one a reader gets: a tab, line feed, carriage return or "\r\n" pair
// becomes one blank, and references are replaced. A replaced character is not looked at again, so
// "&#10;" stays a true line feed and "&amp;lt;" gives "&lt;".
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
      const std::size_t semicolon = raw.find(';', i);
      const auto decoded =
          semicolon == std::string_view::npos ? std::nullopt : referenced(raw.substr(i + 1, semicolon - i - 1));
      out += decoded ? *decoded : "&";
      i = decoded ? semicolon + 1 : i + 1;
    } else {
      const std::size_t stop = std::min(raw.find_first_of("\r\n\t&", i), raw.size());
      out.append(raw.substr(i, stop - i));
      i = stop;
    }
  }
  return out;
}

// Checks UTF-8 and XML's character range together. The sequence under way lives in need_, code_,
// low_ and high_, so a character may be cut between two calls.
bool Scanner::Characters::feed(std::string_view text) {
  for (const char byte : text) {
    const auto b = static_cast<unsigned char>(byte);
    if (need_ > 0) {
      if (b < low_ || b > high_) return false;
      // The narrowed bounds set by E0, ED, F0 and F4 bear on the first continuation byte only;
      // later ones have the full range.
      low_ = 0x80;
      high_ = 0xBF;
      code_ = (code_ << 6) | (b & 0x3Fu);
      // EF BF BE is well-formed UTF-8 but builds 0xFFFE, which XML bars, as it does 0xFFFF.
      if (--need_ == 0 && (code_ == 0xFFFE || code_ == 0xFFFF)) return false;
      continue;
    }
    if (b < 0x80) {
      if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need_ = 1;
      code_ = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need_ = 2;
      code_ = b & 0x0Fu;
      if (b == 0xE0) low_ = 0xA0;
      if (b == 0xED) high_ = 0x9F;  // no surrogate
    } else if (b >= 0xF0 && b <= 0xF4) {
      need_ = 3;
      code_ = b & 0x07u;
      if (b == 0xF0) low_ = 0x90;
      if (b == 0xF4) high_ = 0x8F;  // nothing past U+10FFFF
    } else {
      return false;
    }
  }
  return true;
}

Scanner::Scanner(Events& events) : events_(events) {}

void Scanner::feed(std::string_view text) {
  if (state_ == State::kFailed) return;
  // The whole chunk is checked before a step reads it, so a chunk with a bad character sends no
  // events, and the handlers need not check encoding again.
  if (!characters_.feed(text)) {
    state_ = State::kFailed;
    return;
  }
  // A step may return 0 when it has changed the state: the same byte is then read again by the
  // next handler.
  std::size_t i = 0;
  while (i < text.size() && state_ != State::kFailed) i += step(text, i);
  // Added after the steps, so that during them offset_ + i is the place in the whole document.
  offset_ += text.size();
}

bool Scanner::finish() {
  if (!characters_.finished()) state_ = State::kFailed;  // a character cut by the end
  // An open tag, comment or reference leaves another state than kText, so an end inside one is
  // refused, as is a document with no root.
  return state_ == State::kText && depth_ == 0 && roots_ > 0;
}

// names_ is one string used as a stack: each name is followed by its length, so it can be read
// from the end. "TRACK" is followed by one byte, 5; a name of 300 bytes by 2C 01 00 00 and then
// the mark 255.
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

// Needs an element open. The view points into names_, so it holds only until the next push_name or
// pop_name.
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
  // The name's offset in names_ is the new size, which takes off the name and its length bytes
  // together.
  names_.resize(static_cast<std::size_t>(top.data() - names_.data()));
}

bool Scanner::begin_element() {
  if (!is_name(element_)) return false;
  if (depth_ == 0) ++roots_;
  attribute_names_.clear();
  attribute_starts_.clear();
  // depth_ counts the elements already open, so the new one is at depth_ + 1 and the root at 1.
  wanted_ = events_.wanted(element_, depth_ + 1);
  // An attribute not met stays nullopt, which start can tell from one given as an empty string.
  values_.assign(wanted_.size(), std::nullopt);
  return true;
}

// Names are checked for repeats first, so events_.start never sees a tag with the same attribute
// twice. An empty element gets its end at once and is not pushed, leaving depth_ as it was.
bool Scanner::start_element(bool empty) {
  if (!unique_attributes()) return false;
  events_.start(depth_ + 1, values_);
  if (empty) {
    events_.end(depth_ + 1);
  } else {
    push_name(element_);
    ++depth_;
  }
  state_ = State::kText;
  return true;
}

bool Scanner::attribute_named() {
  if (!is_name(attribute_)) return false;
  // The starts count in 32 bits: a tag holding 4 GiB of names is not read.
  if (attribute_names_.size() > UINT32_MAX - attribute_.size() - 1) return false;
  attribute_starts_.push_back(static_cast<std::uint32_t>(attribute_names_.size()));
  attribute_names_ += attribute_;
  // The zero byte ends the name for unique_attributes; no name can hold one, as Characters::feed
  // refuses it.
  attribute_names_ += '\0';
  // No slot means that the value that follows is checked but not kept.
  slot_.reset();
  for (std::size_t k = 0; k < wanted_.size(); ++k) {
    if (wanted_[k] == attribute_) {
      slot_ = k;
      break;
    }
  }
  return true;
}

bool Scanner::unique_attributes() {
  const auto name = [this](std::uint32_t at) { return std::string_view(attribute_names_.data() + at); };
  auto& starts = attribute_starts_;
  // Sixteen names need at most 120 comparisons; past that, the number of pairs grows with the
  // square of the names.
  if (starts.size() <= kPairwiseNames) {
    for (std::size_t a = 0; a < starts.size(); ++a) {
      for (std::size_t b = a + 1; b < starts.size(); ++b) {
        if (name(starts[a]) == name(starts[b])) return false;
      }
    }
    return true;
  }
  // Sorting brings equal names side by side. The starts may lose their order, as begin_element
  // clears them for the next tag.
  std::sort(starts.begin(), starts.end(), [&](std::uint32_t a, std::uint32_t b) { return name(a) < name(b); });
  return std::adjacent_find(starts.begin(), starts.end(),
                            [&](std::uint32_t a, std::uint32_t b) { return name(a) == name(b); }) == starts.end();
}

bool Scanner::declaration_valid() const { return declaration_form().fullmatch(declaration_).has_value(); }

void Scanner::begin_reference(bool in_value) {
  ref_ = Ref::kStart;
  ref_in_value_ = in_value;
  ref_digits_ = false;
  ref_code_ = 0;
  ref_name_.clear();
  state_ = State::kReference;
}

std::size_t Scanner::end_reference() {
  state_ = ref_in_value_ ? State::kAttrValue : State::kText;
  return 1;
}

// Passes over text up to and including wanted and moves to next; when this chunk does not hold it,
// takes the rest and keeps the state for the next one.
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
      return text_step(text, i);
    case State::kReference:
      return reference_step(text[i]);
    case State::kTagOpen:
    case State::kName:
    case State::kSelfClose:
    case State::kEndName:
    case State::kEndSpace:
      return tag_step(text, i);
    case State::kAttrSpace:
    case State::kAttrName:
    case State::kAttrAfterName:
    case State::kAttrBeforeValue:
    case State::kAttrValue:
    case State::kAfterValue:
      return attribute_step(text, i);
    case State::kPiTarget:
    case State::kPiName:
    case State::kPiAfterTarget:
    case State::kPiClose:
    case State::kPiBody:
    case State::kPiQuestion:
    case State::kDeclaration:
    case State::kDeclarationQuestion:
      return instruction_step(text, i);
    case State::kDoctypeOpen:
    case State::kDtSpace:
    case State::kDtName:
      return doctype_step(text, i);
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
      return subset_step(text, i);
    case State::kFailed:
      return text.size() - i;
    default:
      return skipped_step(text, i);
  }
}

// Text: outside the root only blanks; inside, anything but "]]>", and references checked.
std::size_t Scanner::text_step(std::string_view text, std::size_t i) {
  if (depth_ == 0) {
    const std::size_t stop = run_end(text, i, kSpace);
    if (stop == text.size()) return stop - i;
    if (text[stop] != '<') return bad();
    state_ = State::kTagOpen;
    return stop - i + 1;
  }
  const char c = text[i];
  // Brackets are counted one per step, up to 2, and kept between chunks, so "]]>" is caught
  // wherever it is cut, and "]]]>" too.
  if (c == ']') {
    brackets_ = static_cast<std::uint8_t>(std::min(brackets_ + 1, 2));
    return 1;
  }
  if (c == '>' && brackets_ == 2) return bad();  // "]]>" only ends a CDATA section
  // Another character breaks the run: in "]]a>" the ">" is plain text.
  brackets_ = 0;
  const std::size_t at = text.find_first_of("<&]", i);
  if (at == std::string_view::npos) return text.size() - i;
  if (text[at] == ']') return at - i;
  if (text[at] == '<') {
    state_ = State::kTagOpen;
  } else {
    begin_reference(false);
  }
  return at - i + 1;
}

// One byte of a reference, in text or in an attribute value, after its "&".
std::size_t Scanner::reference_step(char c) {
  // A wanted value keeps the reference as written: attribute_value replaces it.
  if (ref_in_value_ && slot_) raw_ += c;
  switch (ref_) {
    case Ref::kStart:
      if (c == '#') {
        ref_ = Ref::kHash;
        return 1;
      }
      if (!is(c, kStart)) return bad();
      ref_name_.assign(1, c);
      ref_ = Ref::kName;
      return 1;
    case Ref::kHash:
      if (c == 'x') {
        ref_ = Ref::kHex;
        return 1;
      }
      // The change takes no byte: c should be the first digit and is judged as one below. "&#;"
      // fails there, as ref_digits_ is still false.
      ref_ = Ref::kDecimal;
      [[fallthrough]];
    case Ref::kDecimal:
    case Ref::kHex: {
      // Digits alone are not enough: "&#0;" has one, but 0 is no character XML allows.
      if (c == ';') return ref_digits_ && is_xml_char(ref_code_) ? end_reference() : bad();
      const bool hex = ref_ == Ref::kHex;
      if (hex ? !is_hex(c) : !is_digit(c)) return bad();
      ref_code_ = std::min(kPastUnicode, ref_code_ * (hex ? 16 : 10) + digit_value(c));
      ref_digits_ = true;
      return 1;
    }
    case Ref::kName:
      if (c == ';') return is_predefined(ref_name_) ? end_reference() : bad();
      if (!is(c, kSymbol) || ref_name_.size() == kLongestPredefined) return bad();
      ref_name_ += c;
      return 1;
  }
  return bad();
}

// Start and end tags, up to the attributes.
std::size_t Scanner::tag_step(std::string_view text, std::size_t i) {
  const char c = text[i];
  const std::size_t rest = text.size() - i;
  switch (state_) {
    case State::kTagOpen:
      if (is(c, kStart)) {
        if (depth_ == 0 && roots_ > 0) return bad();  // a second root
        element_.assign(1, c);
        return go(State::kName);
      }
      if (c == '/') {
        if (depth_ == 0) return bad();  // nothing is open
        matched_ = 0;
        return go(State::kEndName);
      }
      if (c == '?') {
        // True only when "<" is the document's very first byte, which puts the "?" at 1; a blank
        // before it would give 2.
        pi_first_ = offset_ + i == 1;
        return go(State::kPiTarget);
      }
      return c == '!' ? go(State::kBang) : bad();
    case State::kName: {
      const std::size_t stop = run_end(text, i, kSymbol);
      element_.append(text.substr(i, stop - i));
      // The name may go on in the next chunk: element_ keeps what is read, and begin_element waits
      // for the byte that ends it.
      if (stop == text.size()) return rest;
      const char after = text[stop];
      if (!begin_element()) return bad();
      if (after == '>') {
        if (!start_element(false)) return bad();
      } else if (is(after, kSpace)) {
        state_ = State::kAttrSpace;
      } else if (after == '/') {
        state_ = State::kSelfClose;
      } else {
        return bad();
      }
      return stop - i + 1;
    }
    case State::kSelfClose:
      return c == '>' && start_element(true) ? 1 : bad();
    case State::kEndName: {
      const std::string_view open = top_name();
      std::size_t k = i;
      // Compared with the open name byte by byte, matched_ carrying the count over to the next
      // chunk. With TRACK open, an end tag TRACKS fails at its S, and TRAC fails on the length
      // test after the loop.
      for (; k < text.size() && is(text[k], kSymbol); ++k) {
        if (matched_ >= open.size() || text[k] != open[matched_]) return bad();
        ++matched_;
      }
      if (k == text.size()) return rest;
      if (matched_ != open.size()) return bad();
      pop_name();
      // Lowered first, so that depth_ + 1 is the depth given to this element's start: 1 for the
      // root.
      --depth_;
      events_.end(depth_ + 1);
      state_ = State::kEndSpace;
      // The byte after the name is left for kEndSpace to judge; the count is 0 when the name ended
      // with the last chunk.
      return k - i;
    }
    case State::kEndSpace:
      if (is(c, kSpace)) return run_end(text, i, kSpace) - i;
      return c == '>' ? go(State::kText) : bad();
    default:
      return bad();
  }
}

// The attributes of a start tag, to its end.
std::size_t Scanner::attribute_step(std::string_view text, std::size_t i) {
  const char c = text[i];
  const std::size_t rest = text.size() - i;
  switch (state_) {
    case State::kAttrSpace:
      if (is(c, kSpace)) return run_end(text, i, kSpace) - i;
      if (is(c, kStart)) {
        attribute_.assign(1, c);
        return go(State::kAttrName);
      }
      if (c == '/') return go(State::kSelfClose);
      return c == '>' && start_element(false) ? 1 : bad();
    case State::kAttrName: {
      const std::size_t stop = run_end(text, i, kSymbol);
      attribute_.append(text.substr(i, stop - i));
      if (stop == text.size()) return rest;
      const char after = text[stop];
      if (!attribute_named()) return bad();
      if (is(after, kSpace)) {
        state_ = State::kAttrAfterName;
      } else if (after == '=') {
        state_ = State::kAttrBeforeValue;
      } else {
        return bad();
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
      // The other kind of quote is plain text here; "<" is sought because XML bars it from values.
      const std::size_t at = text.find_first_of(quote_ == '"' ? std::string_view("\"&<") : "'&<", i);
      const std::size_t stop = at == std::string_view::npos ? text.size() : at;
      if (slot_) raw_.append(text.substr(i, stop - i));
      if (at == std::string_view::npos) return rest;
      if (text[at] == '<') return bad();
      if (text[at] == '&') {
        // raw_ gets the "&" here and the rest from reference_step, so attribute_value finds the
        // whole reference at the closing quote.
        if (slot_) raw_ += '&';
        begin_reference(true);
        return at - i + 1;
      }
      if (slot_) values_[*slot_] = attribute_value(raw_);
      state_ = State::kAfterValue;
      return at - i + 1;
    }
    case State::kAfterValue:
      // Another attribute must be set apart by a blank.
      if (is(c, kStart)) return bad();
      // Takes nothing: the byte is judged again as one between attributes, so a="1"/ goes on while
      // a="1"b="2" was refused above.
      state_ = State::kAttrSpace;
      return 0;
    default:
      return bad();
  }
}

// Processing instructions, the XML declaration among them.
std::size_t Scanner::instruction_step(std::string_view text, std::size_t i) {
  const char c = text[i];
  const std::size_t rest = text.size() - i;
  switch (state_) {
    case State::kPiTarget:
      if (!is(c, kStart)) return bad();
      target_.assign(1, c);
      return go(State::kPiName);
    case State::kPiName: {
      const std::size_t stop = run_end(text, i, kSymbol);
      target_.append(text.substr(i, stop - i));
      if (stop == text.size()) return rest;
      if (!is_name(target_)) return bad();
      // Only the bare name counts: xml-stylesheet is longer and is passed over like another
      // instruction.
      if (target_.size() == 3 && base::text::lower(target_) == "xml") {
        // The name is kept for the declaration, which only the text's first bytes may be.
        if (!pi_first_) return bad();
        declaration_.clear();
        state_ = State::kDeclaration;
      } else {
        state_ = State::kPiAfterTarget;
      }
      // The byte after the name stays unread, as declaration_form must find the blank that opens
      // the declaration.
      return stop - i;
    }
    case State::kPiAfterTarget:
      if (is(c, kSpace)) return go(State::kPiBody);
      return c == '?' ? go(State::kPiClose) : bad();
    case State::kPiClose:
      return c == '>' ? go(State::kText) : bad();
    case State::kPiBody:
      return skip_to(text, i, '?', State::kPiQuestion);
    case State::kPiQuestion:
      if (c == '>') return go(State::kText);
      return go(c == '?' ? State::kPiQuestion : State::kPiBody);
    case State::kDeclaration: {
      const std::size_t at = text.find('?', i);
      const std::size_t stop = at == std::string_view::npos ? text.size() : at;
      declaration_.append(text.substr(i, stop - i));
      // Measured on what the chunks have given together, so a declaration that does not end fails
      // once its total passes the limit.
      if (declaration_.size() > kMaxDeclaration) return bad();
      if (at == std::string_view::npos) return rest;
      state_ = State::kDeclarationQuestion;
      return stop - i + 1;
    }
    case State::kDeclarationQuestion:
      if (c == '>') return declaration_valid() ? go(State::kText) : bad();
      // The "?" closed nothing and goes back into the text; c is read again, for it may be a "?"
      // too.
      declaration_ += '?';
      state_ = State::kDeclaration;
      return 0;
    default:
      return bad();
  }
}

// Comments and CDATA sections: skipped to their ends.
std::size_t Scanner::skipped_step(std::string_view text, std::size_t i) {
  const char c = text[i];
  switch (state_) {
    case State::kBang:
      if (c == '-') return go(State::kBangDash);
      matched_ = 0;
      if (c == '[') return depth_ > 0 ? go(State::kCdataOpen) : bad();  // text, inside the root only
      return c == 'D' ? go(State::kDoctypeOpen) : bad();
    case State::kBangDash:
      return c == '-' ? go(State::kComment) : bad();
    case State::kComment:
      return skip_to(text, i, '-', State::kCommentDash);
    case State::kCommentDash:
      return go(c == '-' ? State::kCommentDashes : State::kComment);
    case State::kCommentDashes:
      return c == '>' ? go(State::kText) : bad();  // "--" only ends a comment
    case State::kCdataOpen:
      if (c != kCdataOpen[matched_]) return bad();
      return ++matched_ == kCdataOpen.size() ? go(State::kCdata) : 1;
    case State::kCdata:
      return skip_to(text, i, ']', State::kCdataBracket);
    case State::kCdataBracket:
      return go(c == ']' ? State::kCdataBrackets : State::kCdata);
    case State::kCdataBrackets:
      if (c == '>') return go(State::kText);
      // Stays put on a third "]": the last two before ">" are the ones that close, as in "]]]>".
      return go(c == ']' ? State::kCdataBrackets : State::kCdata);
    default:
      return bad();
  }
}

}  // namespace tessera::catalogue_fichiers::xml
