// xml_stream (streamed XML reading): reads an XML document as its text arrives, piece by
// piece, holding only the names of the open elements, the attribute names of the start
// tag being read and the attribute values its reader asks for, so that a document of any
// size is read in a small fraction of its size. A document that is not well-formed XML 1.0
// is refused, whatever in it the reader asks for: a character XML does not allow (NUL and
// the other controls but tab, line feed and carriage return, U+FFFE, U+FFFF, bytes that
// are not UTF-8), a name that is not one, text or a second element outside the root, a
// tag left open or closed under another name, an attribute given twice, "<" in an
// attribute value, "]]>" in text, "--" in a comment, a reference that names no character
// or an entity other than XML's five, an XML declaration that is not the first thing or
// not in its form. The document type declaration is skipped, checked only for its place
// (before the root, once), its name and its end: no entity it declares is known, so a
// document that refers to one is refused, and no default it gives an attribute is taken.
// Values come as XML gives them: references replaced; tab, line feed, carriage return and
// CR LF written in the value each one blank.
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
// the attribute of each name, decoded; nothing when the element has none.
using Values = std::vector<std::optional<std::string>>;

// What a Scanner tells its reader, in document order.
class Events {
 public:
  virtual ~Events() = default;
  // An element's name was read, at `depth` (1: the root): the names of the attributes
  // wanted of it, compared exactly (the span must live until start()).
  virtual std::span<const std::string_view> wanted(std::string_view name, std::size_t depth) = 0;
  // The same element's start tag was read whole.
  virtual void start(std::size_t depth, Values& values) = 0;
  // The element at `depth` ended (at once after start() for an empty-element tag).
  virtual void end(std::size_t depth) = 0;
};

class Scanner {
 public:
  explicit Scanner(Events& events);

  // The next piece of the document's text, as UTF-8, cut anywhere. Once the document is
  // judged malformed, further text is ignored.
  void feed(std::string_view text);
  // The end of the text: true when what came is a well-formed document (one root, closed,
  // nothing left open or cut).
  bool finish();
  // Top-level elements seen so far (a second one is a fault).
  std::size_t roots() const { return roots_; }
  // Whether a fault was found already.
  bool failed() const { return state_ == State::kFailed; }

 private:
  enum class State : std::uint8_t {
    kText, kReference, kTagOpen, kName, kAttrSpace, kAttrName, kAttrAfterName, kAttrBeforeValue,
    kAttrValue, kAfterValue, kSelfClose, kEndName, kEndSpace, kPiTarget, kPiName, kPiAfterTarget,
    kPiClose, kPiBody, kPiQuestion, kDeclaration, kDeclarationQuestion, kBang, kBangDash, kComment,
    kCommentDash, kCommentDashes, kCdataOpen, kCdata, kCdataBracket, kCdataBrackets, kDoctypeOpen,
    kDtSpace, kDtName, kDtGroup, kDtLt, kDtLtBang, kDtLtBangDash, kDtComment, kDtCommentDash,
    kDtCommentDashes, kDtPi, kDtPiQuestion, kDtQuote, kDtIgnore, kFailed,
  };
  // What of a reference ("&...;") was read.
  enum class Ref : std::uint8_t { kStart, kHash, kDecimal, kHex, kName };

  // Well-formed UTF-8 of characters XML allows, as the text comes.
  class Characters {
   public:
    bool feed(std::string_view text);
    bool finished() const { return need_ == 0; }

   private:
    std::uint8_t need_ = 0;  // continuation bytes still due
    unsigned char low_ = 0x80;
    unsigned char high_ = 0xBF;  // bounds of the next continuation byte
    char32_t code_ = 0;
  };

  // How many bytes of `text` from `i` the current state used (0: the state changed and
  // the byte at `i` is to be seen again).
  std::size_t step(std::string_view text, std::size_t i);
  std::size_t text_step(std::string_view text, std::size_t i);
  std::size_t reference_step(char c);
  std::size_t end_reference();
  std::size_t tag_step(std::string_view text, std::size_t i);
  std::size_t attribute_step(std::string_view text, std::size_t i);
  std::size_t instruction_step(std::string_view text, std::size_t i);
  std::size_t skipped_step(std::string_view text, std::size_t i);
  std::size_t doctype_step(std::string_view text, std::size_t i);
  std::size_t subset_step(std::string_view text, std::size_t i);
  // Uses the bytes up to `wanted` and it, the state then `next`; all of them when absent.
  std::size_t skip_to(std::string_view text, std::size_t i, char wanted, State next);
  std::size_t go(State next);
  std::size_t bad();
  void begin_reference(bool in_value);
  bool begin_element();
  bool start_element(bool empty);
  bool attribute_named();
  bool unique_attributes();
  bool declaration_valid() const;
  void push_name(std::string_view name);
  void pop_name();
  std::string_view top_name() const;

  Events& events_;
  Characters characters_;
  State state_ = State::kText;
  std::uint64_t offset_ = 0;  // of the piece being read, in the whole text
  std::size_t depth_ = 0;
  std::size_t roots_ = 0;
  bool doctype_seen_ = false;
  bool pi_first_ = false;  // the instruction being read began the text
  // The names of the open elements, each followed by its length (one byte under 255,
  // else four bytes then 255): a deeply nested document costs little more than its names.
  std::string names_;
  std::string element_;    // the element name being read
  std::string attribute_;  // the attribute name being read
  std::string raw_;        // the wanted attribute value being read, as written
  // The attribute names of the start tag being read, each ended by a NUL, and where each begins.
  std::string attribute_names_;
  std::vector<std::uint32_t> attribute_starts_;
  std::string target_;       // of the processing instruction being read
  std::string declaration_;  // the XML declaration's text after "xml"
  std::span<const std::string_view> wanted_;
  Values values_;
  std::optional<std::size_t> slot_;  // where the attribute being read goes
  char quote_ = '"';
  Ref ref_ = Ref::kStart;
  bool ref_in_value_ = false;  // the reference is in an attribute value, not in text
  bool ref_digits_ = false;
  std::uint32_t ref_code_ = 0;
  std::string ref_name_;
  std::uint8_t brackets_ = 0;        // "]" just seen in text, up to two
  bool dt_blank_ = false;            // a blank came after "<!DOCTYPE"
  std::size_t matched_ = 0;          // of "CDATA[", "OCTYPE", or an end tag's name
  std::size_t dt_depth_ = 0;         // open declarations of the document type
  std::size_t dt_ignore_depth_ = 0;  // nested ignored sections
  std::uint8_t dt_open_ = 0;         // how much of "<![" was just seen in an ignored section
  std::uint8_t dt_close_ = 0;        // how much of "]]>"
};

// An attribute value as written (quotes excluded), of a document the Scanner accepts, as
// XML gives it: tab, line feed, carriage return and CR LF each become one blank, and
// references are replaced by what they stand for. A reference this cannot read (never in
// a document the Scanner accepted) stays as written.
std::string attribute_value(std::string_view raw);

}  // namespace tessera::catalogue_fichiers::xml
