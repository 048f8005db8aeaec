// The one low-level reader of the players' device databases (export.pdb and
// exportExt.pdb): the string forms, the walk that follows each table's chain of pages and
// hands out its present rows, and the little-endian reads of a row's fields, whose
// positions are named in device_db_layout.hpp. Each model of a stick (the toolkit's and
// the application's) builds its own records from the rows.
// Every position read from a file is checked against the bytes present: a damaged file
// raises Error, never reads past its buffer and never loops.
// Thread-safety: plain functions over values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace formats::rekordbox::device_db {

// What a damaged file showed, for a reader that words its errors itself; `first`,
// `second` and `bytes` of the Error hold what each fault names.
enum class Fault : std::uint8_t {
  kOther,
  kPastEnd,         // `first` bytes asked for where only `second` remain
  kNegativeLength,  // a stored length leaves `first` bytes of text, below zero
  kBeforeStart,     // a read at position `first` of a page, before the page's start
  kGap,             // four bytes that must be zero, ending at `first` of the header
                    // (`second` 0) or of a page (`second` 1), hold `bytes`
  kNotAscii,        // byte `first` at index `second` of an ASCII text
  kOddUtf16,        // a UTF-16 text of `first` bytes
  kHighSurrogate,   // an unpaired high surrogate at byte `first` of a UTF-16 text
  kLowSurrogate,    // an unpaired low surrogate at byte `first` of a UTF-16 text
  kLoop,            // a page chain that comes back to page `first`
};

// A device database that cannot be read as one (a bad page size, a page past the end of
// the file, a page chain that loops, a row or string that runs past its page), or a text
// that has no stored form.
struct Error : std::runtime_error {
  explicit Error(const std::string& what, Fault fault = Fault::kOther, std::int64_t first = 0, std::int64_t second = 0,
                 std::string bytes = {});
  Fault fault;
  std::int64_t first;
  std::int64_t second;
  std::string bytes;
};

// How strings, pages and chains are taken. kStrict is the form our writer and the players
// agree on. kAsRead takes a file as the application's stick reader always has, so that
// what it shows of a damaged stick stays the same: a short string is any kind byte other
// than the two long ones (even ones too); the page size is the header's, whatever it is;
// a page is not checked against its table's type; a page's header and its rows' slots are
// read in file order, one group of slots at a time, the first read that fails naming its
// place (Fault); a chain ends after the page whose own stored index is the table's last
// page, or whose next page is 0.
enum class Form : std::uint8_t { kStrict, kAsRead };

// The stored form of `text` (UTF-8): short ASCII for ASCII up to 126 bytes, long ASCII
// beyond, UTF-16LE for any other text. Throws Error for text that is not UTF-8 or too
// long for the 16-bit length.
std::string encode_string(std::string_view text);
// The track row's ISRC form (UTF-16 kind around 0x03, ASCII, 0x00); the empty short
// string when `isrc` is empty. Throws Error for non-ASCII text.
std::string encode_isrc(std::string_view isrc);

struct DecodedString {
  std::string text;   // UTF-8
  std::size_t size;   // bytes the stored string takes
};
// The string stored at the start of `bytes` (which end where its page ends). Throws Error
// for an unknown kind, a length that runs past `bytes`, ASCII above 0x7F or UTF-16 that
// is not well formed.
// With Form::kAsRead: a length shorter than its header is kNegativeLength, bytes past the
// end kPastEnd, text that does not decode kNotAscii, kOddUtf16 or a surrogate fault.
DecodedString decode_string(std::string_view bytes, Form form = Form::kStrict);
// As read, the string whose kind byte `kind` has been taken, from the bytes that follow it
// (which end where its page ends): the faults of decode_string with Form::kAsRead, each
// number what it would be from the kind byte on; `size` counts the kind byte.
DecodedString decode_string_after(std::uint8_t kind, std::string_view rest);
// As decode_string, and also the ISRC form of a track row's first string.
DecodedString decode_isrc(std::string_view bytes);

// One present row: its page, its slot on the page, and the page's bytes from the row's
// first byte to the page's end (a row never reaches into another page).
struct RowView {
  std::uint32_t page;
  std::uint16_t slot;
  std::string_view bytes;
};
struct TableView {
  std::uint32_t type;
  std::uint32_t empty_candidate;
  std::uint32_t first_page;
  std::uint32_t last_page;
  std::vector<std::uint32_t> pages;  // the chain walked, index page included
  std::vector<RowView> rows;         // present rows of the data pages, in page and slot order
};
struct FileView {
  std::uint32_t page_size;
  std::uint32_t next_unused_page;
  std::uint32_t sequence;
  std::vector<TableView> tables;  // in directory order
};

// The file header and its table directory.
struct TablePointer {
  std::uint32_t type;
  std::uint32_t empty_candidate;
  std::uint32_t first_page;
  std::uint32_t last_page;
};
struct Header {
  std::uint32_t page_size;
  std::uint32_t next_unused_page;
  std::uint32_t sequence;
  std::vector<TablePointer> tables;  // in directory order
};
// The header of the file in `data`. kStrict: the errors of walk() below. kAsRead: any page
// size; the four bytes after the sequence must be zero (kGap); a directory that runs past
// the file's end is kPastEnd at its first field that does.
Header read_header(std::string_view data, Form form = Form::kStrict);

// A page of a chain: the page the chain led to, the index and type the page stores, and
// its next page.
struct PageView {
  std::uint32_t index;
  std::uint32_t stored_index;
  std::uint32_t type;
  std::uint32_t next;
};
// Where page `index` of a file of `page_size`-byte pages starts, capped at INT64_MAX so that
// a page beyond any file's end is simply past it.
std::uint64_t page_position(std::uint32_t page_size, std::uint32_t index);

// A page's header as stored, every field in file order.
struct PageHeader {
  std::uint32_t index;
  std::uint32_t type;
  std::uint32_t next;
  std::uint32_t sequence;
  std::uint32_t unknown20;  // bytes 20 to 23, uninterpreted
  std::uint16_t slots;      // the low 13 bits of bytes 24 to 26
  std::uint16_t rows;       // their high 11 bits
  std::uint8_t flags;
  std::uint16_t free_size;
  std::uint16_t used_size;
  std::uint16_t transaction_count;
  std::uint16_t transaction_index;
  std::uint16_t unknown36;
  std::uint16_t unknown38;
};
// The header at the start of `page`. With Form::kAsRead the gap is checked first (kGap,
// `second` 1), then each field in file order (kPastEnd at the first that the page does not
// hold); kStrict raises kPastEnd for a page shorter than its header.
PageHeader read_page_header(std::string_view page, Form form = Form::kStrict);

// The row index of a page of `page_size` bytes, read from the page's end: where group
// `group` ends, its present and transaction flags, and the heap offset of slot `slot`
// (0 to 15) of the group. A position before the page's start is kBeforeStart, one the page
// does not hold kPastEnd. A row starts at the heap's start plus its slot's offset.
std::int64_t group_end(std::uint32_t page_size, std::int64_t group);
std::uint16_t present_flags(std::string_view page, std::int64_t group);
std::uint16_t transaction_flags(std::string_view page, std::int64_t group);
std::uint16_t slot_offset(std::string_view page, std::int64_t group, std::int64_t slot);
std::int64_t row_start(std::uint16_t offset);
// Groups of a page that holds `slots` row offsets: none for none, one per 16 begun.
std::int64_t group_count(std::uint32_t slots);

// The pages of one table's chain as a reader follows them: enter() raises kLoop for a page
// followed before, and, as read, the chain ends after the page whose stored index is the
// table's last page or whose next page is 0.
class Chain {
 public:
  Chain(std::uint32_t type, std::uint32_t last_page) : type_(type), last_page_(last_page) {}
  void enter(std::uint32_t index);
  bool ends_after(std::uint32_t stored_index, std::uint32_t next) const {
    return stored_index == last_page_ || next == 0;
  }

 private:
  std::uint32_t type_;
  std::uint32_t last_page_;
  std::unordered_set<std::uint32_t> followed_;
};

// Walks the chain of one table of `header` (read from `data`) page by page, giving
// `on_page` each page and then `on_row` each of the page's present rows in slot order, so
// that a reader may stop at, or fail on, the first row it cannot use and damage further on
// stays unread. kStrict raises walk()'s errors; kAsRead raises kLoop for a chain back to a
// page it followed, and Fault errors for what cannot be read (see Form).
void walk_table(std::string_view data, const Header& header, const TablePointer& table, Form form,
                const std::function<void(const PageView&)>& on_page,
                const std::function<void(const PageView&, const RowView&)>& on_row);

// Walks every table of the file in `data` from its first to its last page. The views
// point into `data`, which must outlive them. Throws Error "not an export.pdb (unexpected
// page size)" when `data` is shorter than a page or the header's page size is not 4096;
// Error naming the page for a page the file does not hold whole, a chain that returns to
// a page it visited, a page of another table, or a row index that does not fit its page.
FileView walk(std::string_view data);

// The present rows of table `type` of `file`; none when the file has no such table.
const std::vector<RowView>& rows_of(const FileView& file, std::uint32_t type);

// Little-endian reads from a row's bytes; Error when the field runs past them.
std::uint8_t read_u8(std::string_view bytes, std::size_t offset);
std::uint16_t read_u16(std::string_view bytes, std::size_t offset);
std::uint32_t read_u32(std::string_view bytes, std::size_t offset);
// Reads running past the bytes are Fault::kPastEnd.
// The string at `offset` of a row's bytes; Error when it lies past them.
DecodedString read_string(std::string_view bytes, std::size_t offset, Form form = Form::kStrict);
// The string of a row that keeps its offset in a u8 at `near_at`, or, in the far form (the
// far bit of the subtype at the row's start), in a u16 at `far_at`.
DecodedString read_offset_string(std::string_view row, std::size_t near_at, std::size_t far_at,
                                 Form form = Form::kStrict);

}  // namespace formats::rekordbox::device_db
