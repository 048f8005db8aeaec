#include "formats/rekordbox/device_db.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/text.hpp"
#include "formats/rekordbox/device_db_layout.hpp"

namespace formats::rekordbox::device_db {

namespace f = layout;

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string long_header(std::uint8_t kind, std::size_t length) {
  if (length > 0xFFFF) throw Error(fmt::format("text of {} bytes is too long for a device database", length));
  std::string out(f::kLongHeaderSize, '\0');
  out[0] = static_cast<char>(kind);
  out[1] = static_cast<char>(length & 0xFF);
  out[2] = static_cast<char>(length >> 8);
  return out;
}

std::size_t index_size(std::size_t slots) {
  return 2 * slots + f::kGroupFlagsSize * ((slots + f::kSlotsPerGroup - 1) / f::kSlotsPerGroup);
}

std::string utf16_text(std::string_view units_bytes) {
  if (units_bytes.size() % 2 != 0) throw Error("UTF-16 string of an odd number of bytes");
  std::u32string code_points;
  for (std::size_t i = 0; i < units_bytes.size(); i += 2) {
    const auto unit = static_cast<char32_t>(read_u16(units_bytes, i));
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 4 > units_bytes.size()) throw Error("UTF-16 string ends inside a surrogate pair");
      const auto low = static_cast<char32_t>(read_u16(units_bytes, i + 2));
      if (low < 0xDC00 || low > 0xDFFF) throw Error("UTF-16 string holds an unpaired surrogate");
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
  if (!units) throw Error("text is not valid UTF-8");
  std::string out = long_header(f::kLongUtf16, f::kLongHeaderSize + 2 * units->size());
  for (const char16_t unit : *units) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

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

DecodedString decode_string(std::string_view bytes) {
  if (bytes.empty()) throw Error("string starts past the end of its page");
  const auto kind = static_cast<std::uint8_t>(bytes[0]);
  if (kind == f::kLongAscii || kind == f::kLongUtf16) {
    const std::size_t length = read_u16(bytes, 1);
    if (length < f::kLongHeaderSize) throw Error(fmt::format("string length {} is shorter than its header", length));
    if (length > bytes.size()) throw Error("string runs past the end of its page");
    const auto text = bytes.substr(f::kLongHeaderSize, length - f::kLongHeaderSize);
    return {kind == f::kLongAscii ? ascii_text(text) : utf16_text(text), length};
  }
  if ((kind & 1) == 0) throw Error(fmt::format("unknown string kind 0x{:02X}", kind));
  const std::size_t length = kind >> 1;
  if (length == 0) throw Error("short string of length 0");
  if (length > bytes.size()) throw Error("string runs past the end of its page");
  return {ascii_text(bytes.substr(1, length - 1)), length};
}

DecodedString decode_isrc(std::string_view bytes) {
  if (bytes.size() > f::kLongHeaderSize && static_cast<std::uint8_t>(bytes[0]) == f::kLongUtf16 &&
      static_cast<std::uint8_t>(bytes[f::kLongHeaderSize]) == f::kIsrcMarker) {
    const std::size_t length = read_u16(bytes, 1);
    if (length < f::kLongHeaderSize + 1 || length > bytes.size()) throw Error("ISRC runs past the end of its page");
    auto text = bytes.substr(f::kLongHeaderSize + 1, length - f::kLongHeaderSize - 1);
    text = text.substr(0, text.find('\0'));
    return {ascii_text(text), length};
  }
  return decode_string(bytes);
}

std::uint8_t read_u8(std::string_view bytes, std::size_t offset) {
  if (offset >= bytes.size()) throw Error("row runs past the end of its page");
  return static_cast<std::uint8_t>(bytes[offset]);
}

std::uint16_t read_u16(std::string_view bytes, std::size_t offset) {
  if (offset + 2 > bytes.size() || offset + 2 < offset) throw Error("row runs past the end of its page");
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                    static_cast<unsigned char>(bytes[offset + 1]) << 8);
}

std::uint32_t read_u32(std::string_view bytes, std::size_t offset) {
  if (offset + 4 > bytes.size() || offset + 4 < offset) throw Error("row runs past the end of its page");
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
  return value;
}

DecodedString read_string(std::string_view bytes, std::size_t offset) {
  if (offset >= bytes.size()) throw Error("string starts past the end of its page");
  return decode_string(bytes.substr(offset));
}

// ---------------------------------------------------------------------------------------
// Reading

FileView walk(std::string_view data) {
  if (data.size() < f::kPageSize || read_u32(data, f::kHeaderPageSizeOffset) != f::kPageSize) {
    throw Error("not an export.pdb (unexpected page size)");
  }
  const std::size_t page_count = data.size() / f::kPageSize;
  FileView file{f::kPageSize, read_u32(data, f::kHeaderNextUnusedOffset), read_u32(data, f::kHeaderSequenceOffset), {}};
  const std::uint32_t table_count = read_u32(data, f::kHeaderTableCountOffset);
  if (f::kHeaderTablesOffset + std::size_t{table_count} * f::kTablePointerSize > f::kPageSize) {
    throw Error(fmt::format("the header lists {} tables, more than its page holds", table_count));
  }
  for (std::uint32_t t = 0; t < table_count; ++t) {
    const std::size_t at = f::kHeaderTablesOffset + t * f::kTablePointerSize;
    TableView table{read_u32(data, at + f::kPointerTypeOffset), read_u32(data, at + f::kPointerCandidateOffset),
                    read_u32(data, at + f::kPointerFirstOffset), read_u32(data, at + f::kPointerLastOffset), {}, {}};
    std::unordered_set<std::uint32_t> visited;
    std::uint32_t index = table.first_page;
    for (;;) {
      if (index == 0) throw Error(fmt::format("table {} leads to the header page", table.type));
      if (index >= page_count) {
        throw Error(fmt::format("page {} of table {} lies beyond the end of the file ({} whole pages)", index,
                                   table.type, page_count));
      }
      if (!visited.insert(index).second) {
        throw Error(fmt::format("the page chain of table {} returns to page {}", table.type, index));
      }
      table.pages.push_back(index);
      const auto page = data.substr(std::size_t{index} * f::kPageSize, f::kPageSize);
      const std::uint32_t type = page_u32(page, f::kPageTypeOffset);
      if (type != table.type) {
        throw Error(fmt::format("page {} of table {} belongs to table {}", index, table.type, type));
      }
      const auto flags = read_u8(page, f::kPageFlagsOffset);
      if ((flags & f::kFlagIndexBit) == 0) {
        const std::uint32_t counts = page_u32(page, f::kPageCountsOffset) & 0xFFFFFF;
        const std::size_t slots = counts & f::kMaxSlots;
        if (f::kHeapOffset + index_size(slots) > f::kPageSize) {
          throw Error(fmt::format("page {} claims {} row slots, more than a page holds", index, slots));
        }
        for (std::size_t s = 0; s < slots; ++s) {
          const std::size_t end = f::kPageSize - f::kGroupSize * (s / f::kSlotsPerGroup);
          const std::size_t bit = s % f::kSlotsPerGroup;
          const auto present = read_u16(page, end - f::kPresentFlagsBack);
          if (((present >> bit) & 1) == 0) continue;
          const std::size_t start =
              f::kHeapOffset + read_u16(page, end - f::kFirstSlotOffsetBack - f::kSlotOffsetSize * bit);
          if (start >= f::kPageSize) {
            throw Error(fmt::format("row {} of page {} starts past the end of its page", s, index));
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

const std::vector<RowView>& rows_of(const FileView& file, std::uint32_t type) {
  static const std::vector<RowView> none;
  for (const TableView& table : file.tables) {
    if (table.type == type) return table.rows;
  }
  return none;
}

DecodedString read_offset_string(std::string_view row, std::size_t near_at, std::size_t far_at) {
  const bool far = (read_u16(row, f::kSubtype) & f::kFarBit) != 0;
  return read_string(row, far ? read_u16(row, far_at) : read_u8(row, near_at));
}

}  // namespace formats::rekordbox::device_db
