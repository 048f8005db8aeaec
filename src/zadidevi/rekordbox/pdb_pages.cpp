#include "zadidevi/rekordbox/pdb_pages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/text.hpp"
#include "zadidevi/rekordbox/pdb_format.hpp"

namespace zadidevi::rekordbox::pdb {

namespace f = format;

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string long_header(std::uint8_t kind, std::size_t length) {
  if (length > 0xFFFF) throw PdbError(fmt::format("text of {} bytes is too long for a device database", length));
  std::string out(f::kLongHeaderSize, '\0');
  out[0] = static_cast<char>(kind);
  out[1] = static_cast<char>(length & 0xFF);
  out[2] = static_cast<char>(length >> 8);
  return out;
}

std::size_t index_size(std::size_t slots) {
  return 2 * slots + f::kGroupFlagsSize * ((slots + f::kSlotsPerGroup - 1) / f::kSlotsPerGroup);
}

std::size_t aligned(std::size_t size) { return (size + f::kRowAlignment - 1) / f::kRowAlignment * f::kRowAlignment; }

std::string utf16_text(std::string_view units_bytes) {
  if (units_bytes.size() % 2 != 0) throw PdbError("UTF-16 string of an odd number of bytes");
  std::u32string code_points;
  for (std::size_t i = 0; i < units_bytes.size(); i += 2) {
    const auto unit = static_cast<char32_t>(read_u16(units_bytes, i));
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 4 > units_bytes.size()) throw PdbError("UTF-16 string ends inside a surrogate pair");
      const auto low = static_cast<char32_t>(read_u16(units_bytes, i + 2));
      if (low < 0xDC00 || low > 0xDFFF) throw PdbError("UTF-16 string holds an unpaired surrogate");
      code_points.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      throw PdbError("UTF-16 string holds an unpaired surrogate");
    } else {
      code_points.push_back(unit);
    }
  }
  return base::text::to_utf8(code_points);
}

std::string ascii_text(std::string_view bytes) {
  if (!is_ascii(bytes)) throw PdbError("ASCII string holds a byte above 0x7F");
  return std::string(bytes);
}

std::uint32_t page_u32(std::string_view page, std::size_t offset) { return read_u32(page, offset); }

}  // namespace

std::string encode_string(std::string_view text) {
  if (is_ascii(text)) {
    if (text.size() <= f::kShortAsciiMax) {
      std::string out(1, static_cast<char>(2 * text.size() + 3));
      out += text;
      return out;
    }
    return long_header(f::kLongAscii, f::kLongHeaderSize + text.size()) + std::string(text);
  }
  const auto units = base::text::to_utf16(text);
  if (!units) throw PdbError("text is not valid UTF-8");
  std::string out = long_header(f::kLongUtf16, f::kLongHeaderSize + 2 * units->size());
  for (const char16_t unit : *units) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

std::string encode_isrc(std::string_view isrc) {
  if (isrc.empty()) return std::string(1, static_cast<char>(f::kEmptyString));
  if (!is_ascii(isrc)) throw PdbError("an ISRC must be ASCII");
  // The length counts the header, the marker, the text and the closing NUL.
  std::string out = long_header(f::kLongUtf16, f::kLongHeaderSize + isrc.size() + 2);
  out.push_back(static_cast<char>(f::kIsrcMarker));
  out += isrc;
  out.push_back('\0');
  return out;
}

DecodedString decode_string(std::string_view bytes) {
  if (bytes.empty()) throw PdbError("string starts past the end of its page");
  const auto kind = static_cast<std::uint8_t>(bytes[0]);
  if (kind == f::kLongAscii || kind == f::kLongUtf16) {
    const std::size_t length = read_u16(bytes, 1);
    if (length < f::kLongHeaderSize) throw PdbError(fmt::format("string length {} is shorter than its header", length));
    if (length > bytes.size()) throw PdbError("string runs past the end of its page");
    const auto text = bytes.substr(f::kLongHeaderSize, length - f::kLongHeaderSize);
    return {kind == f::kLongAscii ? ascii_text(text) : utf16_text(text), length};
  }
  if ((kind & 1) == 0) throw PdbError(fmt::format("unknown string kind 0x{:02X}", kind));
  const std::size_t length = kind >> 1;
  if (length == 0) throw PdbError("short string of length 0");
  if (length > bytes.size()) throw PdbError("string runs past the end of its page");
  return {ascii_text(bytes.substr(1, length - 1)), length};
}

DecodedString decode_isrc(std::string_view bytes) {
  if (bytes.size() > f::kLongHeaderSize && static_cast<std::uint8_t>(bytes[0]) == f::kLongUtf16 &&
      static_cast<std::uint8_t>(bytes[f::kLongHeaderSize]) == f::kIsrcMarker) {
    const std::size_t length = read_u16(bytes, 1);
    if (length < f::kLongHeaderSize + 1 || length > bytes.size()) throw PdbError("ISRC runs past the end of its page");
    auto text = bytes.substr(f::kLongHeaderSize + 1, length - f::kLongHeaderSize - 1);
    text = text.substr(0, text.find('\0'));
    return {ascii_text(text), length};
  }
  return decode_string(bytes);
}

std::uint8_t read_u8(std::string_view bytes, std::size_t offset) {
  if (offset >= bytes.size()) throw PdbError("row runs past the end of its page");
  return static_cast<std::uint8_t>(bytes[offset]);
}

std::uint16_t read_u16(std::string_view bytes, std::size_t offset) {
  if (offset + 2 > bytes.size() || offset + 2 < offset) throw PdbError("row runs past the end of its page");
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                    static_cast<unsigned char>(bytes[offset + 1]) << 8);
}

std::uint32_t read_u32(std::string_view bytes, std::size_t offset) {
  if (offset + 4 > bytes.size() || offset + 4 < offset) throw PdbError("row runs past the end of its page");
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
  return value;
}

DecodedString read_string(std::string_view bytes, std::size_t offset) {
  if (offset >= bytes.size()) throw PdbError("string starts past the end of its page");
  return decode_string(bytes.substr(offset));
}

void put_u8(std::string& row, std::size_t offset, std::uint8_t value) {
  if (row.size() < offset + 1) row.resize(offset + 1, '\0');
  row[offset] = static_cast<char>(value);
}

void put_u16(std::string& row, std::size_t offset, std::uint16_t value) {
  if (row.size() < offset + 2) row.resize(offset + 2, '\0');
  row[offset] = static_cast<char>(value & 0xFF);
  row[offset + 1] = static_cast<char>(value >> 8);
}

void put_u32(std::string& row, std::size_t offset, std::uint32_t value) {
  if (row.size() < offset + 4) row.resize(offset + 4, '\0');
  for (std::size_t i = 0; i < 4; ++i) row[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// ---------------------------------------------------------------------------------------
// Reading

FileView walk(std::string_view data) {
  if (data.size() < f::kPageSize || read_u32(data, f::kHeaderPageSizeOffset) != f::kPageSize) {
    throw PdbError("not an export.pdb (unexpected page size)");
  }
  const std::size_t page_count = data.size() / f::kPageSize;
  FileView file{f::kPageSize, read_u32(data, f::kHeaderNextUnusedOffset), read_u32(data, f::kHeaderSequenceOffset), {}};
  const std::uint32_t table_count = read_u32(data, f::kHeaderTableCountOffset);
  if (f::kHeaderTablesOffset + std::size_t{table_count} * f::kTablePointerSize > f::kPageSize) {
    throw PdbError(fmt::format("the header lists {} tables, more than its page holds", table_count));
  }
  for (std::uint32_t t = 0; t < table_count; ++t) {
    const std::size_t at = f::kHeaderTablesOffset + t * f::kTablePointerSize;
    TableView table{read_u32(data, at + f::kPointerTypeOffset), read_u32(data, at + f::kPointerCandidateOffset),
                    read_u32(data, at + f::kPointerFirstOffset), read_u32(data, at + f::kPointerLastOffset), {}, {}};
    std::unordered_set<std::uint32_t> visited;
    std::uint32_t index = table.first_page;
    for (;;) {
      if (index == 0) throw PdbError(fmt::format("table {} leads to the header page", table.type));
      if (index >= page_count) {
        throw PdbError(fmt::format("page {} of table {} lies beyond the end of the file ({} whole pages)", index,
                                   table.type, page_count));
      }
      if (!visited.insert(index).second) {
        throw PdbError(fmt::format("the page chain of table {} returns to page {}", table.type, index));
      }
      table.pages.push_back(index);
      const auto page = data.substr(std::size_t{index} * f::kPageSize, f::kPageSize);
      const std::uint32_t type = page_u32(page, f::kPageTypeOffset);
      if (type != table.type) {
        throw PdbError(fmt::format("page {} of table {} belongs to table {}", index, table.type, type));
      }
      const auto flags = read_u8(page, f::kPageFlagsOffset);
      if ((flags & f::kFlagIndexBit) == 0) {
        const std::uint32_t counts = page_u32(page, f::kPageCountsOffset) & 0xFFFFFF;
        const std::size_t slots = counts & f::kMaxSlots;
        if (f::kHeapOffset + index_size(slots) > f::kPageSize) {
          throw PdbError(fmt::format("page {} claims {} row slots, more than a page holds", index, slots));
        }
        for (std::size_t s = 0; s < slots; ++s) {
          const std::size_t end = f::kPageSize - f::kGroupSize * (s / f::kSlotsPerGroup);
          const std::size_t bit = s % f::kSlotsPerGroup;
          const auto present = read_u16(page, end - 4);
          if (((present >> bit) & 1) == 0) continue;
          const std::size_t start = f::kHeapOffset + read_u16(page, end - 6 - 2 * bit);
          if (start >= f::kPageSize) {
            throw PdbError(fmt::format("row {} of page {} starts past the end of its page", s, index));
          }
          table.rows.push_back({index, static_cast<std::uint16_t>(s), page.substr(start)});
        }
      }
      if (index == table.last_page) break;
      index = page_u32(page, f::kPageNextOffset);
    }
    file.tables.push_back(std::move(table));
  }
  return file;
}

// ---------------------------------------------------------------------------------------
// Writing

namespace {

// The index page of table `t`, whose data pages follow it (`data_pages` of them); its next
// page is the first of them, or `candidate` when there is none.
std::string index_page(std::uint32_t t, std::uint32_t number, std::uint32_t data_pages, std::uint32_t candidate) {
  std::string page(f::kPageSize, '\0');
  put_u32(page, f::kPageIndexOffset, number);
  put_u32(page, f::kPageTypeOffset, t);
  put_u32(page, f::kPageNextOffset, data_pages > 0 ? number + 1 : candidate);
  put_u32(page, f::kPageSequenceOffset, 1);
  put_u8(page, f::kPageFlagsOffset, f::kFlagsIndexPage);
  put_u16(page, f::kIndexWordsOffset, f::kIndexWord);
  put_u16(page, f::kIndexWordsOffset + 2, f::kIndexWord);
  put_u16(page, f::kIndexCapacityOffset, f::kIndexCapacity);
  put_u32(page, f::kIndexOwnPageOffset, number);
  put_u32(page, f::kIndexFirstDataOffset, data_pages > 0 ? number + 1 : f::kNoPage);
  put_u32(page, f::kIndexConstantOffset, f::kNoPage);
  put_u16(page, f::kIndexFirstEmptyOffset, f::kIndexWord);
  for (std::size_t e = 0; e < f::kIndexCapacity; ++e)
    put_u32(page, f::kIndexEntriesOffset + 4 * e, f::kIndexEmptyEntry);
  return page;
}

// Puts the row of slot `s` on a data page at `used` bytes into the heap, with its entry in
// the slot index; answers the heap bytes it takes. A shifted row receives 0x20 times its
// slot in bytes 2-3.
std::size_t place_row(std::string& page, std::size_t s, std::size_t used, std::string bytes, bool shifted) {
  if (shifted) put_u16(bytes, 2, static_cast<std::uint16_t>(f::kIndexShiftStep * s));
  page.replace(f::kHeapOffset + used, bytes.size(), bytes);
  const std::size_t end = f::kPageSize - f::kGroupSize * (s / f::kSlotsPerGroup);
  const std::size_t bit = s % f::kSlotsPerGroup;
  put_u16(page, end - 6 - 2 * bit, static_cast<std::uint16_t>(used));
  const auto mask = static_cast<std::uint16_t>(read_u16(page, end - 4) | (1u << bit));
  put_u16(page, end - 4, mask);  // present
  put_u16(page, end - 2, mask);  // touched by the writing transaction
  return aligned(bytes.size());
}

// The header of a data page of table `t` holding `count` rows in `used` heap bytes.
void data_page_header(std::string& page, std::uint32_t t, std::uint32_t number, std::uint32_t next,
                      std::uint32_t sequence, std::uint32_t count, std::size_t used) {
  put_u32(page, f::kPageIndexOffset, number);
  put_u32(page, f::kPageTypeOffset, t);
  put_u32(page, f::kPageNextOffset, next);
  put_u32(page, f::kPageSequenceOffset, sequence);
  put_u8(page, f::kPageCountsOffset, static_cast<std::uint8_t>(count & 0xFF));
  put_u8(page, f::kPageCountsOffset + 1, static_cast<std::uint8_t>((count >> 8) | ((count & 7) << 5)));
  put_u8(page, f::kPageCountsOffset + 2, static_cast<std::uint8_t>(count >> 3));
  put_u8(page, f::kPageFlagsOffset, f::kFlagsDataPage);
  put_u16(page, f::kPageFreeOffset,
          static_cast<std::uint16_t>(f::kPageSize - f::kHeapOffset - used - index_size(count)));
  put_u16(page, f::kPageUsedOffset, static_cast<std::uint16_t>(used));
  put_u16(page, f::kDataTransactionCountOffset, static_cast<std::uint16_t>(count));
}

// The number of rows on each data page of a table whose rows take `sizes` heap bytes, in
// order: a page takes rows until the next one would not fit, or it holds kMaxRows.
std::vector<std::size_t> rows_per_page(const std::vector<std::size_t>& sizes) {
  std::vector<std::size_t> pages;
  std::size_t used = 0;
  for (const std::size_t size : sizes) {
    const bool fits = !pages.empty() && pages.back() < f::kMaxRows &&
                      f::kHeapOffset + used + size + index_size(pages.back() + 1) <= f::kPageSize;
    if (!fits) {
      pages.push_back(0);
      used = 0;
    }
    ++pages.back();
    used += size;
  }
  return pages;
}

}  // namespace

FileBuilder::FileBuilder(std::uint32_t table_count) : tables_(table_count) {}

void FileBuilder::add_row(std::uint32_t type, std::string row, bool shifted) {
  if (type >= tables_.size()) throw PdbError(fmt::format("no table of type {}", type));
  if (f::kHeapOffset + aligned(row.size()) + index_size(1) > f::kPageSize) {
    throw PdbError(fmt::format("a row of {} bytes does not fit a page", row.size()));
  }
  tables_[type].push_back({std::move(row), shifted});
}

std::string FileBuilder::finish() {
  // Each table's rows go onto its data pages in order.
  std::vector<std::vector<std::size_t>> layout(tables_.size());
  for (std::size_t t = 0; t < tables_.size(); ++t) {
    std::vector<std::size_t> sizes;
    sizes.reserve(tables_[t].size());
    for (const Pending& row : tables_[t]) sizes.push_back(aligned(row.bytes.size()));
    layout[t] = rows_per_page(sizes);
  }

  // Page 0 is the header; each table takes its index page, then its data pages. Every
  // table's last page points at a number past the physical end, one per table.
  std::uint32_t physical = 1;
  std::vector<std::uint32_t> first(tables_.size());
  for (std::size_t t = 0; t < tables_.size(); ++t) {
    first[t] = physical;
    physical += 1 + static_cast<std::uint32_t>(layout[t].size());
  }
  const auto table_count = static_cast<std::uint32_t>(tables_.size());
  std::string out(std::size_t{physical} * f::kPageSize, '\0');
  std::uint32_t sequence = 1;

  for (std::uint32_t t = 0; t < table_count; ++t) {
    const std::uint32_t candidate = physical + t;
    const std::uint32_t index = first[t];
    const auto data_pages = static_cast<std::uint32_t>(layout[t].size());
    const std::uint32_t last = index + data_pages;
    out.replace(std::size_t{index} * f::kPageSize, f::kPageSize, index_page(t, index, data_pages, candidate));

    std::size_t row = 0;  // the table's first row on the page
    for (std::uint32_t d = 0; d < data_pages; ++d) {
      const std::uint32_t number = index + 1 + d;
      const std::size_t count = layout[t][d];
      std::string page(f::kPageSize, '\0');
      std::size_t used = 0;
      for (std::size_t s = 0; s < count; ++s) {
        const Pending& pending = tables_[t][row + s];
        used += place_row(page, s, used, pending.bytes, pending.shifted);
      }
      row += count;
      ++sequence;
      data_page_header(page, t, number, number == last ? candidate : number + 1, sequence,
                       static_cast<std::uint32_t>(count), used);
      out.replace(std::size_t{number} * f::kPageSize, f::kPageSize, page);
    }

    const std::size_t at = f::kHeaderTablesOffset + t * f::kTablePointerSize;
    put_u32(out, at + f::kPointerTypeOffset, t);
    put_u32(out, at + f::kPointerCandidateOffset, candidate);
    put_u32(out, at + f::kPointerFirstOffset, index);
    put_u32(out, at + f::kPointerLastOffset, last);
  }

  put_u32(out, f::kHeaderPageSizeOffset, f::kPageSize);
  put_u32(out, f::kHeaderTableCountOffset, table_count);
  put_u32(out, f::kHeaderNextUnusedOffset, physical + table_count);
  put_u32(out, f::kHeaderConstantOffset, f::kHeaderConstant);
  put_u32(out, f::kHeaderSequenceOffset, sequence + 1);
  tables_.clear();
  return out;
}

}  // namespace zadidevi::rekordbox::pdb
