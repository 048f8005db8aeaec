/*
 * Reads the paged tables of an export.pdb and converts its strings in both directions. A walk goes
 * from the file header to each table's pointer, along that table's chain of pages, and through
 * each data page's row index to the rows, which are handed to callbacks. Reading comes in two
 * forms: the strict one checks sizes, page types and counts before using them, while the as-read
 * one takes fields in file order and reports the first read that fails as a Fault with its
 * numbers. Because of that, the order of reads in the as-read paths is part of their result and
 * must be kept when they are changed.
 */
#include "formats/rekordbox/device_db.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "base/text.hpp"
#include "formats/rekordbox/device_db_layout.hpp"

namespace formats::rekordbox::device_db {

namespace f = layout;

namespace {

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass the
// test. Empty text counts as ASCII.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// `length` is that of the whole string, header included, and is stored low byte first after the
// kind. Header bytes beyond it stay zero.
std::string long_header(std::uint8_t kind, std::size_t length) {
  if (length > 0xFFFF) throw Error(fmt::format("text of {} bytes is too long for a device database", length));
  std::string out(f::kLongHeaderSize, '\0');
  out[0] = static_cast<char>(kind);
  out[1] = static_cast<char>(length & 0xFF);
  out[2] = static_cast<char>(length >> 8);
  return out;
}

// Two bytes of offset for each slot, plus flags for each group begun: the division rounds up, so a
// last group with a single slot still pays for its full flags.
std::size_t index_size(std::size_t slots) {
  return 2 * slots + f::kGroupFlagsSize * ((slots + f::kSlotsPerGroup - 1) / f::kSlotsPerGroup);
}

std::string utf16_text(std::string_view units_bytes) {
  if (units_bytes.size() % 2 != 0) throw Error("UTF-16 string of an odd number of bytes");
  std::u32string code_points;
  for (std::size_t i = 0; i < units_bytes.size(); i += 2) {
    const auto unit = static_cast<char32_t>(read_u16(units_bytes, i));
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A pair takes four bytes, so both units must fit before the second is read.
      if (i + 4 > units_bytes.size()) throw Error("UTF-16 string ends inside a surrogate pair");
      const auto low = static_cast<char32_t>(read_u16(units_bytes, i + 2));
      if (low < 0xDC00 || low > 0xDFFF) throw Error("UTF-16 string holds an unpaired surrogate");
      // For the units D83C DFB5 this is 0x10000 + (0x3C << 10) + 0x3B5 = 0x1F3B5. The extra step
      // of `i` then passes over the low half, which would otherwise be refused as unpaired.
      code_points.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      throw Error("UTF-16 string holds an unpaired surrogate");
    } else {
      code_points.push_back(unit);
    }
  }
  return base::text::to_utf8(code_points);
}

std::string ascii_text(std::string_view bytes) {
  if (!is_ascii(bytes)) throw Error("ASCII string holds a byte above 0x7F");
  return std::string(bytes);
}

std::uint32_t page_u32(std::string_view page, std::size_t offset) { return read_u32(page, offset); }

// A position past the end gives 0 instead of letting the unsigned subtraction wrap to a huge
// number.
std::int64_t available_at(std::string_view bytes, std::size_t at) {
  return at < bytes.size() ? static_cast<std::int64_t>(bytes.size() - at) : 0;
}

// Only builds the error, which the caller throws. Its numbers are the bytes wanted and the bytes
// left.
Error past_end(std::string_view bytes, std::size_t at, std::int64_t requested) {
  return Error("row runs past the end of its page", Fault::kPastEnd, requested, available_at(bytes, at));
}

// `size` bytes at `at` of `bytes`, kPastEnd when fewer remain.
std::string_view need(std::string_view bytes, std::size_t at, std::size_t size) {
  // The size is compared with what remains, not added to `at`, so no sum can wrap.
  if (static_cast<std::int64_t>(size) > available_at(bytes, at))
    throw past_end(bytes, at, static_cast<std::int64_t>(size));
  return bytes.substr(at, size);
}

// The text of `count` bytes at `at` of a string's bytes, the count checked as read.
std::string_view counted(std::string_view bytes, std::size_t at, std::int64_t count) {
  // Stored lengths include the string's header, so a length smaller than that header arrives here
  // as a negative count. It has to be caught before the cast to an unsigned size below.
  if (count < 0) throw Error("string length is shorter than its header", Fault::kNegativeLength, count);
  if (count > available_at(bytes, at)) {
    throw Error("string runs past the end of its page", Fault::kPastEnd, count, available_at(bytes, at));
  }
  return bytes.substr(at, static_cast<std::size_t>(count));
}

std::string ascii_as_read(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte > 0x7F) {
      // The numbers are the byte's value and its index in the text, not in the page.
      throw Error("ASCII string holds a byte above 0x7F", Fault::kNotAscii, byte, static_cast<std::int64_t>(i));
    }
  }
  return std::string(bytes);
}

// Decodes as utf16_text does, but each surrogate fault carries the byte offset of the offending
// unit, 2 * i. A high surrogate at the very end and one followed by something other than a low
// surrogate give the same fault.
std::string utf16_as_read(std::string_view bytes) {
  if (bytes.size() % 2 != 0) {
    throw Error("UTF-16 string of an odd number of bytes", Fault::kOddUtf16, static_cast<std::int64_t>(bytes.size()));
  }
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&bytes](std::size_t i) { return static_cast<char32_t>(read_u16(bytes, 2 * i)); };
  std::u32string code_points;
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The end test comes first so that unit(i + 1) is not evaluated past the text, where it
      // would raise kPastEnd in place of kHighSurrogate.
      if (i + 1 >= units || unit(i + 1) < 0xDC00 || unit(i + 1) > 0xDFFF) {
        throw Error("UTF-16 string holds an unpaired surrogate", Fault::kHighSurrogate,
                    static_cast<std::int64_t>(2 * i));
      }
      code_points.push_back(0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      throw Error("UTF-16 string holds an unpaired surrogate", Fault::kLowSurrogate, static_cast<std::int64_t>(2 * i));
    } else {
      code_points.push_back(u);
    }
  }
  return base::text::to_utf8(code_points);
}

DecodedString string_as_read(std::string_view bytes) {
  // Empty input throws kPastEnd here, which also guarantees that substr(1) below is in range.
  const std::uint8_t kind = read_u8(bytes, 0);
  return decode_string_after(kind, bytes.substr(1));
}

// A u16 of a page at a position counted back from a group's end, which damage may put
// before the page's start.
std::uint16_t page_u16_at(std::string_view page, std::int64_t position) {
  // This must precede the cast, which would turn a negative position into a huge offset and so
  // report kPastEnd instead.
  if (position < 0) throw Error("a row index lies before its page's start", Fault::kBeforeStart, position);
  return read_u16(page, static_cast<std::size_t>(position));
}

// The page header's fields after its gap, in file order (the row counts read as two bit
// fields, 13 bits from two bytes then 11 from one), as offset and size.
constexpr std::pair<std::size_t, std::size_t> kPageFields[] = {{4, 4},  {8, 4},  {12, 4}, {16, 4}, {20, 4},
                                                               {24, 2}, {26, 1}, {27, 1}, {28, 2}, {30, 2},
                                                               {32, 2}, {34, 2}, {36, 2}, {38, 2}};
constexpr char kZeroGap[f::kGapSize] = {};

// `where` tells the reader of the error which gap failed: 0 for the file header's, 1 for a page
// header's. The first number is the offset just after the gap, and the bytes found go along.
void check_gap(std::string_view bytes, std::size_t at, std::int64_t where) {
  const auto gap = need(bytes, at, f::kGapSize);
  // The length is given explicitly because a view made from the pointer alone would end at the
  // first zero byte.
  if (gap != std::string_view(kZeroGap, f::kGapSize)) {
    throw Error("four bytes that must be zero are not", Fault::kGap, static_cast<std::int64_t>(at + f::kGapSize), where,
                std::string(gap));
  }
}

}  // namespace

// What the two numbers mean depends on the fault: for kPastEnd the bytes wanted and left, for
// kNotAscii the byte and its index, for kLoop the page returned to.
Error::Error(const std::string& what, Fault fault_seen, std::int64_t first_number, std::int64_t second_number,
             std::string bytes_seen)
    : std::runtime_error(what),
      fault(fault_seen),
      first(first_number),
      second(second_number),
      bytes(std::move(bytes_seen)) {}

// Picks the shortest form that can hold the text: short ASCII, long ASCII, or long UTF-16 once a
// single byte lies above 0x7F. Text too long for the 16-bit length throws in long_header.
std::string encode_string(std::string_view text) {
  if (is_ascii(text)) {
    if (text.size() <= f::kShortAsciiMax) {
      // The low bit marks the short form and the other seven hold the length including this byte,
      // so the value is 2 * (size + 1) + 1. "abc" gives 9, and decoding takes 9 >> 1 = 4, less the
      // kind byte, 3 characters. Empty text gives 3. A byte can carry at most 126 characters this
      // way (2 * 126 + 3 = 255).
      std::string out(1, static_cast<char>(2 * text.size() + 3));
      out += text;
      return out;
    }
    return long_header(f::kLongAscii, f::kLongHeaderSize + text.size()) + std::string(text);
  }
  const auto units = base::text::to_utf16(text);
  if (!units) throw Error("text is not valid UTF-8");
  // Counted in code units, so a character outside the basic plane takes four bytes.
  std::string out = long_header(f::kLongUtf16, f::kLongHeaderSize + 2 * units->size());
  for (const char16_t unit : *units) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

// Uses the kind byte of long UTF-16 although the body is a marker and plain ASCII. Such a string
// must therefore be read with decode_isrc; decode_string would take the body for UTF-16 units.
std::string encode_isrc(std::string_view isrc) {
  if (isrc.empty()) return std::string(1, static_cast<char>(f::kEmptyString));
  if (!is_ascii(isrc)) throw Error("an ISRC must be ASCII");
  // The length counts the header, the marker, the text and the closing NUL.
  std::string out = long_header(f::kLongUtf16, f::kLongHeaderSize + isrc.size() + 2);
  out.push_back(static_cast<char>(f::kIsrcMarker));
  out += isrc;
  out.push_back('\0');
  return out;
}

// The length returned with the text is the encoded size, header included. In the strict form each
// length is checked against both the header and the bytes at hand before anything is cut out.
DecodedString decode_string(std::string_view bytes, Form form) {
  if (form == Form::kAsRead) return string_as_read(bytes);
  if (bytes.empty()) throw Error("string starts past the end of its page");
  const auto kind = static_cast<std::uint8_t>(bytes[0]);
  if (kind == f::kLongAscii || kind == f::kLongUtf16) {
    const std::size_t length = read_u16(bytes, 1);
    // Tested before the subtraction below, which is unsigned and would wrap.
    if (length < f::kLongHeaderSize) throw Error(fmt::format("string length {} is shorter than its header", length));
    if (length > bytes.size()) throw Error("string runs past the end of its page");
    const auto text = bytes.substr(f::kLongHeaderSize, length - f::kLongHeaderSize);
    return {kind == f::kLongAscii ? ascii_text(text) : utf16_text(text), length};
  }
  // Neither long kind matched, so only the short form is left, and that one has its low bit set.
  if ((kind & 1) == 0) throw Error(fmt::format("unknown string kind 0x{:02X}", kind));
  const std::size_t length = kind >> 1;
  // Kind 1 gives length 0, and length - 1 would wrap. Kind 3 gives length 1, the empty string.
  if (length == 0) throw Error("short string of length 0");
  if (length > bytes.size()) throw Error("string runs past the end of its page");
  return {ascii_text(bytes.substr(1, length - 1)), length};
}

// For callers that have already taken the kind byte; `rest` begins just after it. Unlike the
// strict decode_string, it does not refuse an even kind outside the long ones but reads it as a
// short string: 8 and 9 both mean a length of 4.
DecodedString decode_string_after(std::uint8_t kind, std::string_view rest) {
  // Positions in `rest` are one less than from the kind byte; what remains past each is the same.
  constexpr std::size_t kLongAfterKind = f::kLongHeaderSize - 1;
  if (kind == f::kLongAscii || kind == f::kLongUtf16) {
    const std::int64_t length = read_u16(rest, 0);
    // The value is not used. The read makes a string cut off inside its header fail here with
    // kPastEnd, before its length is judged.
    read_u8(rest, 2);
    const auto text = counted(rest, kLongAfterKind, length - static_cast<std::int64_t>(f::kLongHeaderSize));
    return {kind == f::kLongAscii ? ascii_as_read(text) : utf16_as_read(text), static_cast<std::size_t>(length)};
  }
  const std::int64_t length = kind >> 1;
  return {ascii_as_read(counted(rest, 0, length - static_cast<std::int64_t>(f::kShortHeaderSize))),
          static_cast<std::size_t>(length)};
}

// Takes the marked form that encode_isrc writes and hands everything else, the empty string
// included, to decode_string.
DecodedString decode_isrc(std::string_view bytes) {
  // The size test must stay first, since the marker is looked up just past the header.
  if (bytes.size() > f::kLongHeaderSize && static_cast<std::uint8_t>(bytes[0]) == f::kLongUtf16 &&
      static_cast<std::uint8_t>(bytes[f::kLongHeaderSize]) == f::kIsrcMarker) {
    const std::size_t length = read_u16(bytes, 1);
    if (length < f::kLongHeaderSize + 1 || length > bytes.size()) throw Error("ISRC runs past the end of its page");
    auto text = bytes.substr(f::kLongHeaderSize + 1, length - f::kLongHeaderSize - 1);
    // Without a NUL, find gives npos and the whole text is kept. With one, the text ends before
    // it, while the returned length still covers it.
    text = text.substr(0, text.find('\0'));
    return {ascii_text(text), length};
  }
  return decode_string(bytes);
}

std::uint8_t read_u8(std::string_view bytes, std::size_t offset) {
  if (offset >= bytes.size()) throw past_end(bytes, offset, 1);
  return static_cast<std::uint8_t>(bytes[offset]);
}

std::uint16_t read_u16(std::string_view bytes, std::size_t offset) {
  // The second test catches an offset so large that adding 2 wraps: the greatest size_t plus 2 is
  // 1, which would pass the first test.
  if (offset + 2 > bytes.size() || offset + 2 < offset) throw past_end(bytes, offset, 2);
  // The low byte comes first: 34 12 reads as 0x1234. The casts keep a byte above 0x7F from
  // spreading its sign into the high bits.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                    static_cast<unsigned char>(bytes[offset + 1]) << 8);
}

std::uint32_t read_u32(std::string_view bytes, std::size_t offset) {
  if (offset + 4 > bytes.size() || offset + 4 < offset) throw past_end(bytes, offset, 4);
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
  return value;
}

DecodedString read_string(std::string_view bytes, std::size_t offset, Form form) {
  // The offset is held to the size because string_view::substr throws std::out_of_range beyond it.
  // An offset past the end thus becomes an empty view, which fails as kPastEnd with 1 byte wanted
  // and 0 left.
  if (form == Form::kAsRead) return string_as_read(bytes.substr(std::min(offset, bytes.size())));
  if (offset >= bytes.size()) throw Error("string starts past the end of its page");
  return decode_string(bytes.substr(offset));
}

// ---------------------------------------------------------------------------------------
// Reading

Header read_header(std::string_view data, Form form) {
  if (form == Form::kAsRead) {
    // Reads every word before the gap only to find the first that the data lacks; the values are
    // read again below.
    for (std::size_t at = 0; at < f::kHeaderTablesOffset - f::kGapSize; at += 4) read_u32(data, at);
    check_gap(data, f::kHeaderTablesOffset - f::kGapSize, 0);
  } else if (data.size() < f::kPageSize || read_u32(data, f::kHeaderPageSizeOffset) != f::kPageSize) {
    throw Error("not an export.pdb (unexpected page size)");
  }
  // Braced initialisers are evaluated left to right, so when several fields lie past the end, the
  // one listed first is reported.
  Header header{read_u32(data, f::kHeaderPageSizeOffset),
                read_u32(data, f::kHeaderNextUnusedOffset),
                read_u32(data, f::kHeaderSequenceOffset),
                {}};
  const std::uint32_t table_count = read_u32(data, f::kHeaderTableCountOffset);
  // Widened before multiplying, so that a huge table count cannot wrap in 32 bits and slip under
  // the limit.
  if (form == Form::kStrict &&
      f::kHeaderTablesOffset + std::size_t{table_count} * f::kTablePointerSize > f::kPageSize) {
    throw Error(fmt::format("the header lists {} tables, more than its page holds", table_count));
  }
  for (std::uint32_t t = 0; t < table_count; ++t) {
    // As read, a directory longer than the file ends at the first of its fields past the end.
    const std::size_t at = f::kHeaderTablesOffset + std::size_t{t} * f::kTablePointerSize;
    header.tables.push_back({read_u32(data, at + f::kPointerTypeOffset),
                             read_u32(data, at + f::kPointerCandidateOffset),
                             read_u32(data, at + f::kPointerFirstOffset), read_u32(data, at + f::kPointerLastOffset)});
  }
  return header;
}

// The product of two 32-bit numbers fits in 64 unsigned bits; the cap keeps it within the signed
// range that positions and fault numbers use.
std::uint64_t page_position(std::uint32_t page_size, std::uint32_t index) {
  return std::min<std::uint64_t>(std::uint64_t{page_size} * index, INT64_MAX);
}

PageHeader read_page_header(std::string_view page, Form form) {
  // Touches the gap and then each field in file order. The return below reads them in another
  // order, which would otherwise decide which short read is reported.
  if (form == Form::kAsRead) {
    check_gap(page, 0, 1);
    for (const auto& [offset, size] : kPageFields) need(page, offset, size);
  }
  // Three bytes, low first, hold both counts. The bytes 05 60 00 make 0x6005: the low 13 bits give
  // 5 and the upper 11 give 3.
  const std::uint32_t counts = read_u16(page, f::kPageCountsOffset) | std::uint32_t{read_u8(page, f::kPageCountsOffset + 2)} << 16;
  return {read_u32(page, f::kPageIndexOffset),
          read_u32(page, f::kPageTypeOffset),
          read_u32(page, f::kPageNextOffset),
          read_u32(page, f::kPageSequenceOffset),
          read_u32(page, f::kPageSequenceOffset + 4),
          static_cast<std::uint16_t>(counts & f::kMaxSlots),
          static_cast<std::uint16_t>(counts >> f::kSlotCountBits),
          read_u8(page, f::kPageFlagsOffset),
          read_u16(page, f::kPageFreeOffset),
          read_u16(page, f::kPageUsedOffset),
          read_u16(page, f::kDataTransactionCountOffset),
          read_u16(page, f::kDataTransactionIndexOffset),
          read_u16(page, f::kDataTransactionIndexOffset + 2),
          read_u16(page, f::kDataTransactionIndexOffset + 4)};
}

// Row groups are laid out backwards from the page's end, so group 0 ends where the page does. A
// damaged count can push the result below zero, which is why it is signed and page_u16_at checks
// it.
std::int64_t group_end(std::uint32_t page_size, std::int64_t group) {
  return std::int64_t{page_size} - static_cast<std::int64_t>(f::kGroupSize) * group;
}

// One bit for each slot of the group, slot 0 in the lowest; a clear bit means that the slot holds
// no present row.
std::uint16_t present_flags(std::string_view page, std::int64_t group) {
  return page_u16_at(page, group_end(static_cast<std::uint32_t>(page.size()), group) -
                               static_cast<std::int64_t>(f::kPresentFlagsBack));
}

std::uint16_t transaction_flags(std::string_view page, std::int64_t group) {
  return page_u16_at(page, group_end(static_cast<std::uint32_t>(page.size()), group) -
                               static_cast<std::int64_t>(f::kTouchedFlagsBack));
}

// Offsets also run backwards within a group: slot 0 lies nearest the group's end and each later
// slot one offset further down.
std::uint16_t slot_offset(std::string_view page, std::int64_t group, std::int64_t slot) {
  return page_u16_at(page, group_end(static_cast<std::uint32_t>(page.size()), group) -
                               static_cast<std::int64_t>(f::kFirstSlotOffsetBack) -
                               static_cast<std::int64_t>(f::kSlotOffsetSize) * slot);
}

// Slot offsets count from the start of the heap, not of the page.
std::int64_t row_start(std::uint16_t offset) { return static_cast<std::int64_t>(f::kHeapOffset) + offset; }

// Rounds up, so a partly filled last group counts, and no slots give no groups.
std::int64_t group_count(std::uint32_t slots) {
  return (static_cast<std::int64_t>(slots) + static_cast<std::int64_t>(f::kSlotsPerGroup) - 1) /
         static_cast<std::int64_t>(f::kSlotsPerGroup);
}

// Has to be called before each page is read. The insertion fails for an index already followed,
// which turns an endless chain into an error.
void Chain::enter(std::uint32_t index) {
  if (!followed_.insert(index).second) {
    throw Error(fmt::format("the page chain of table {} returns to page {}", type_, index), Fault::kLoop, index);
  }
}

namespace {

// The bytes of page `index` of `table`, after the checks that come before a page is read.
std::string_view page_of(std::string_view data, const Header& header, const TablePointer& table, std::uint32_t index,
                         Form form, std::unordered_set<std::uint32_t>& visited) {
  // Neither page 0 nor a page of another type is refused in this form, and `visited` is left
  // alone, because walk_table has already passed the index to Chain::enter.
  if (form == Form::kAsRead) {
    const std::uint64_t at = page_position(header.page_size, index);
    const std::int64_t available = at < data.size() ? static_cast<std::int64_t>(data.size() - at) : 0;
    if (header.page_size > available) {
      throw Error(fmt::format("page {} of table {} lies beyond the end of the file", index, table.type),
                  Fault::kPastEnd, header.page_size, available);
    }
    const auto page = data.substr(static_cast<std::size_t>(at), header.page_size);
    // Called for its checks alone, so that a damaged page header throws before on_page hears of
    // the page.
    read_page_header(page, Form::kAsRead);
    return page;
  }
  // Whole pages only: a partial page at the end of the file is out of reach.
  const std::size_t page_count = data.size() / f::kPageSize;
  if (index == 0) throw Error(fmt::format("table {} leads to the header page", table.type));
  if (index >= page_count) {
    throw Error(fmt::format("page {} of table {} lies beyond the end of the file ({} whole pages)", index, table.type,
                            page_count));
  }
  // This also bounds the strict walk, which can visit no more pages than the file holds.
  if (!visited.insert(index).second) {
    throw Error(fmt::format("the page chain of table {} returns to page {}", table.type, index));
  }
  const auto page = data.substr(std::size_t{index} * f::kPageSize, f::kPageSize);
  const std::uint32_t type = page_u32(page, f::kPageTypeOffset);
  if (type != table.type) throw Error(fmt::format("page {} of table {} belongs to table {}", index, table.type, type));
  return page;
}

// Gives `on_row` the present rows of a data page in slot order.
void each_row(std::string_view page, const PageView& view, Form form,
              const std::function<void(const PageView&, const RowView&)>& on_row) {
  // The 32-bit read takes in the byte after the three count bytes; the first mask drops it and the
  // second keeps the slot count.
  const std::size_t slots = (page_u32(page, f::kPageCountsOffset) & 0xFFFFFF) & f::kMaxSlots;
  if (form == Form::kAsRead) {
    // Slot by slot: each group's present flags when its first slot is looked at, each
    // present slot's offset, then its row, so that the first read that fails ends the walk.
    for (std::int64_t g = 0; g < group_count(static_cast<std::uint32_t>(slots)); ++g) {
      const std::uint16_t present = present_flags(page, g);
      // The slot count only decides how many groups are visited. Within a group each present bit
      // gives a row, even past the count, whereas the strict loop below stops at the count.
      for (std::size_t bit = 0; bit < f::kSlotsPerGroup; ++bit) {
        if (((present >> bit) & 1) == 0) continue;
        const auto start = static_cast<std::size_t>(row_start(slot_offset(page, g, static_cast<std::int64_t>(bit))));
        // A start beyond the page becomes an empty row, so the failure shows up when a field of
        // that row is read.
        on_row(view, {view.index, static_cast<std::uint16_t>(static_cast<std::size_t>(g) * f::kSlotsPerGroup + bit),
                      page.substr(std::min(start, page.size()))});
      }
    }
    return;
  }
  // Once this holds, the whole index lies above the start of the heap, and the unsigned
  // subtractions from `end` below cannot wrap.
  if (f::kHeapOffset + index_size(slots) > f::kPageSize) {
    throw Error(fmt::format("page {} claims {} row slots, more than a page holds", view.index, slots));
  }
  for (std::size_t s = 0; s < slots; ++s) {
    const std::size_t end = f::kPageSize - f::kGroupSize * (s / f::kSlotsPerGroup);
    const std::size_t bit = s % f::kSlotsPerGroup;
    const auto present = read_u16(page, end - f::kPresentFlagsBack);
    if (((present >> bit) & 1) == 0) continue;
    const std::size_t start = f::kHeapOffset + read_u16(page, end - f::kFirstSlotOffsetBack - f::kSlotOffsetSize * bit);
    if (start >= f::kPageSize) {
      throw Error(fmt::format("row {} of page {} starts past the end of its page", s, view.index));
    }
    // The index gives no row length, so each row's view runs on to the end of the page.
    on_row(view, {view.index, static_cast<std::uint16_t>(s), page.substr(start)});
  }
}

}  // namespace

void walk_table(std::string_view data, const Header& header, const TablePointer& table, Form form,
                const std::function<void(const PageView&)>& on_page,
                const std::function<void(const PageView&, const RowView&)>& on_row) {
  // Each form has its own guard against loops: `visited` serves the strict one and `chain` the
  // as-read one.
  std::unordered_set<std::uint32_t> visited;
  Chain chain(table.type, table.last_page);
  std::uint32_t index = table.first_page;
  for (;;) {
    if (form == Form::kAsRead) chain.enter(index);
    const auto page = page_of(data, header, table, index, form, visited);
    const PageView view{index, page_u32(page, f::kPageIndexOffset), page_u32(page, f::kPageTypeOffset),
                        page_u32(page, f::kPageNextOffset)};
    // Comes before the page's rows and is called for index pages too, whose rows are skipped by
    // the flag test below.
    on_page(view);
    if ((read_u8(page, f::kPageFlagsOffset) & f::kFlagIndexBit) == 0) each_row(page, view, form, on_row);
    // The strict walk ends at the page the table's pointer names as last, judged by the index it
    // followed. The as-read walk decides from the index stored in the page and its next link.
    if (form == Form::kAsRead ? chain.ends_after(view.stored_index, view.next) : index == table.last_page) return;
    index = view.next;
  }
}

FileView walk(std::string_view data) {
  const Header header = read_header(data);
  FileView file{header.page_size, header.next_unused_page, header.sequence, {}};
  for (const TablePointer& pointer : header.tables) {
    TableView table{pointer.type, pointer.empty_candidate, pointer.first_page, pointer.last_page, {}, {}};
    // Rows gather in chain order, and in slot order within a page. The callbacks hold `table` by
    // reference, so it may be moved into the file only after the walk has returned.
    walk_table(
        data, header, pointer, Form::kStrict, [&table](const PageView& page) { table.pages.push_back(page.index); },
        [&table](const PageView&, const RowView& row) { table.rows.push_back(row); });
    file.tables.push_back(std::move(table));
  }
  return file;
}

// Gives the first table of that type. The static empty vector lets an absent type return a
// reference as well; otherwise the reference points into `file` and is valid only as long as it
// is.
const std::vector<RowView>& rows_of(const FileView& file, std::uint32_t type) {
  static const std::vector<RowView> none;
  for (const TableView& table : file.tables) {
    if (table.type == type) return table.rows;
  }
  return none;
}

// A bit in the row's subtype tells whether the string's offset is one byte at `near_at` or two at
// `far_at`; only the chosen field is read. The offset counts from the start of the row.
DecodedString read_offset_string(std::string_view row, std::size_t near_at, std::size_t far_at, Form form) {
  const bool far = (read_u16(row, f::kSubtype) & f::kFarBit) != 0;
  return read_string(row, far ? read_u16(row, far_at) : read_u8(row, near_at), form);
}

}  // namespace formats::rekordbox::device_db
