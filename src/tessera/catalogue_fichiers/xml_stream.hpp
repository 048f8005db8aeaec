// xml_stream (streamed XML reading): reads an XML document as its text arrives, piece by
// piece, holding only the names of the open elements and the attribute values its reader
// asks for, so that a document of any size is read in a small fraction of its size. It
// judges the document as pugixml does with parse_escapes | parse_wconv_attribute |
// parse_eol, so that a file pugixml reads is read here alike: the document type declaration,
// comments, CDATA sections, processing instructions and text are skipped, only checked for
// their ends; no entity is declared, so only XML's five and character references are
// replaced in attribute values, any other reference staying as written; a character
// reference that names no character (NUL, a surrogate, past U+10FFFF) becomes U+FFFD; a
// NUL byte ends the document.
// Callers: the tracklist reader (tracklist.cpp).
// Thread-safety: a Scanner belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::catalogue_fichiers::xml {

// The values of the attributes an element's reader asked for, in the order of its names:
// the first attribute of each name, decoded; nothing when the element has none.
using Values = std::vector<std::optional<std::string>>;

// What a Scanner tells its reader, in document order.
class Events {
 public:
  virtual ~Events() = default;
  // An element's name was read, at `depth` (1: a top-level element): the names of the
  // attributes wanted of it, compared exactly (the span must live until start()).
  virtual std::span<const std::string_view> wanted(std::string_view name, std::size_t depth) = 0;
  // The same element's start tag was read whole.
  virtual void start(std::size_t depth, Values& values) = 0;
  // The element at `depth` ended (at once after start() for an empty-element tag).
  virtual void end(std::size_t depth) = 0;
};

class Scanner {
 public:
  explicit Scanner(Events& events);

  // The next piece of the document's text, as UTF-8. Once the document is judged
  // malformed, or after a NUL byte, further text is ignored.
  void feed(std::string_view text);
  // The end of the text: true when what came is a well-formed document (every element
  // closed, nothing left open, at least one element at the top).
  bool finish();
  // Top-level elements seen so far.
  std::size_t roots() const { return roots_; }
  // Whether a fault was found already.
  bool failed() const { return state_ == State::kFailed; }

 private:
  enum class State : std::uint8_t {
    kText, kTagOpen, kName, kAttrSpace, kAttrName, kAttrAfterName, kAttrBeforeValue, kAttrValue,
    kAfterValue, kSelfClose, kEndName, kEndSpace, kPiTarget, kPiName, kPiBody, kPiQuestion, kBang,
    kBangDash, kComment, kCommentDash, kCommentDashes, kCdataOpen, kCdata, kCdataBracket,
    kCdataBrackets, kDoctypeOpen, kDtGroup, kDtLt, kDtLtBang, kDtLtBangDash, kDtComment,
    kDtCommentDash, kDtCommentDashes, kDtPi, kDtPiQuestion, kDtQuote, kDtIgnore, kFailed,
  };

  // How many bytes of `text` from `i` the current state used (0: the state changed and
  // the byte at `i` is to be seen again).
  std::size_t step(std::string_view text, std::size_t i);
  std::size_t tag_step(std::string_view text, std::size_t i);
  std::size_t skipped_step(std::string_view text, std::size_t i);
  std::size_t doctype_step(std::string_view text, std::size_t i);
  // Uses the bytes up to `wanted` and it, the state then `next`; all of them when absent.
  std::size_t skip_to(std::string_view text, std::size_t i, char wanted, State next);
  std::size_t go(State next);
  std::size_t bad();
  void begin_element();
  void start_element(bool empty);
  void attribute_named();
  void push_name(std::string_view name);
  void pop_name();
  std::string_view top_name() const;

  Events& events_;
  State state_ = State::kText;
  bool ended_ = false;  // a NUL byte came
  std::size_t depth_ = 0;
  std::size_t roots_ = 0;
  // The names of the open elements, each followed by its length (one byte under 255,
  // else four bytes then 255): a deeply nested document costs little more than its names.
  std::string names_;
  std::string element_;    // the element name being read
  std::string attribute_;  // the attribute name being read
  std::string raw_;        // the wanted attribute value being read, as written
  std::span<const std::string_view> wanted_;
  Values values_;
  std::optional<std::size_t> slot_;  // where the attribute being read goes
  char quote_ = '"';
  std::size_t matched_ = 0;          // of "CDATA[", "OCTYPE", or an end tag's name
  std::size_t dt_depth_ = 0;         // open declarations of the document type
  std::size_t dt_ignore_depth_ = 0;  // nested ignored sections
  std::uint8_t dt_open_ = 0;         // how much of "<![" was just seen in an ignored section
  std::uint8_t dt_close_ = 0;        // how much of "]]>"
};

// An attribute value as written (quotes excluded) as pugixml gives it with
// parse_escapes | parse_wconv_attribute: tab, line feed, carriage return and CR LF each
// become one blank, and the references are replaced as said above.
std::string attribute_value(std::string_view raw);

}  // namespace tessera::catalogue_fichiers::xml
