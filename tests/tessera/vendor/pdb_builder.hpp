// Device-database files built byte by byte for the parser's tests: little-endian puts,
// the three string kinds, pages with rows and row groups, and whole files of pages.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kaitai.hpp"

namespace pdb_test {

using Bytes = std::vector<std::uint8_t>;

inline void put_u8(Bytes& b, std::size_t at, std::uint64_t v) {
  if (b.size() < at + 1) b.resize(at + 1);
  b[at] = static_cast<std::uint8_t>(v);
}
inline void put_u16(Bytes& b, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 2; ++i) put_u8(b, at + i, v >> (8 * i));
}
inline void put_u32(Bytes& b, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 4; ++i) put_u8(b, at + i, v >> (8 * i));
}
inline void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) put_u8(b, at + i, v >> (8 * i));
}
inline void put_bytes(Bytes& b, std::size_t at, const Bytes& v) {
  if (b.size() < at + v.size()) b.resize(at + v.size());
  std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}
inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes ascii_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A short ASCII string: kind byte 2 x (n + 1) + 1, then the n text bytes.
inline Bytes short_string(std::string_view s) {
  Bytes b{static_cast<std::uint8_t>(2 * (s.size() + 1) + 1)};
  return cat(b, ascii_bytes(s));
}
// A long string of `kind` (0x40 or 0x90) with its size field, pad byte and text bytes.
inline Bytes long_string(std::uint8_t kind, const Bytes& text, std::uint8_t pad = 0) {
  Bytes b{kind};
  put_u16(b, 1, text.size() + 4);
  put_u8(b, 3, pad);
  return cat(b, text);
}
inline Bytes utf16le(std::u16string_view s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(static_cast<std::uint8_t>(c & 0xFF));
    b.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return b;
}

inline constexpr std::size_t kPage = 4096;
inline constexpr std::size_t kHeap = 40;

// One page image: the header fields, a heap filled from byte 40, and row groups from the
// page's end. add_row places rows 4-byte aligned and records their slot.
class PageImage {
 public:
  PageImage(std::uint32_t index, std::uint32_t type, std::uint32_t next,
            std::size_t len = kPage)
      : bytes_(len, 0) {
    put_u32(bytes_, 4, index);
    put_u32(bytes_, 8, type);
    put_u32(bytes_, 12, next);
    flags(0x24);
  }
  void flags(std::uint8_t f) { bytes_[27] = f; }
  // Writes the two bit fields as one 24-bit value.
  void counts(std::uint32_t offsets, std::uint32_t rows) {
    std::uint32_t v = (offsets & 0x1FFF) | (rows << 13);
    put_u8(bytes_, 24, v);
    put_u8(bytes_, 25, v >> 8);
    put_u8(bytes_, 26, v >> 16);
  }
  // Puts `row` on the heap and gives it the next slot; returns the slot.
  std::size_t add_row(const Bytes& row, bool present = true) {
    std::size_t slot = slots_;
    place_row(slot, heap_, row, present);
    heap_ += (row.size() + 3) / 4 * 4;
    return slot;
  }
  // Puts `row` at heap offset `ofs` for slot `slot` (slots past the last counted too).
  void place_row(std::size_t slot, std::size_t ofs, const Bytes& row, bool present = true) {
    put_bytes(bytes_, kHeap + ofs, row);
    set_offset(slot, ofs);
    if (present) set_present(slot);
    slots_ = std::max(slots_, slot + 1);
    counts(static_cast<std::uint32_t>(slots_), static_cast<std::uint32_t>(slots_));
  }
  void set_offset(std::size_t slot, std::size_t ofs) {
    put_u16(bytes_, group_end(slot / 16) - 6 - 2 * (slot % 16), ofs);
  }
  void set_present(std::size_t slot) {
    std::size_t at = group_end(slot / 16) - 4;
    put_u16(bytes_, at, (unsigned{bytes_[at]} | unsigned{bytes_[at + 1]} << 8) | (1u << (slot % 16)));
  }
  std::size_t group_end(std::size_t group) const { return bytes_.size() - 36 * group; }
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_;
  std::size_t heap_ = 0;
  std::size_t slots_ = 0;
};

struct TableEntry {
  std::uint32_t type;
  std::uint32_t empty_candidate;
  std::uint32_t first_page;
  std::uint32_t last_page;
};

// The file header and directory, padded to one page of `len` bytes (unpadded when 0).
inline Bytes file_header(const std::vector<TableEntry>& tables, std::size_t len = kPage,
                         std::uint32_t next_unused = 0) {
  Bytes b(28, 0);
  put_u32(b, 4, len);
  put_u32(b, 8, tables.size());
  put_u32(b, 12, next_unused);
  put_u32(b, 16, 5);
  put_u32(b, 20, 1);
  for (std::size_t k = 0; k < tables.size(); ++k) {
    put_u32(b, 28 + 16 * k, tables[k].type);
    put_u32(b, 32 + 16 * k, tables[k].empty_candidate);
    put_u32(b, 36 + 16 * k, tables[k].first_page);
    put_u32(b, 40 + 16 * k, tables[k].last_page);
  }
  if (len > b.size()) b.resize(len, 0);
  return b;
}

// A whole file: the header page, then each page at len x its index (gaps stay zero).
inline Bytes file_of(const Bytes& header, const std::vector<std::pair<std::uint32_t, Bytes>>& pages,
                     std::size_t len = kPage) {
  Bytes file = header;
  for (const auto& [index, image] : pages) {
    std::size_t at = len * index;
    if (file.size() < at + image.size()) file.resize(at + image.size(), 0);
    std::copy(image.begin(), image.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return file;
}

// A tracks-page row: the 136-byte fixed part with `id`, and 21 string offsets pointing at
// `strings` stored after it in slot order (an empty short string where none is given).
inline Bytes track_row(std::uint32_t id, const std::vector<Bytes>& strings = {}) {
  Bytes row(136, 0);
  put_u16(row, 0, 0x24);
  put_u32(row, 72, id);
  std::size_t at = 136;
  for (std::size_t slot = 0; slot < 21; ++slot) {
    Bytes s = slot < strings.size() ? strings[slot] : short_string("");
    put_u16(row, 94 + 2 * slot, at);
    put_bytes(row, at, s);
    at += s.size();
  }
  return row;
}

}  // namespace pdb_test
