#include "zadidevi/rekordbox/pdb_pages.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "zadidevi/rekordbox/pdb_format.hpp"

namespace zadidevi::rekordbox::pdb {

namespace f = format;

namespace dd = formats::rekordbox::device_db;

namespace {

// Runs `read` with the reader's errors raised as PdbError, message kept.
template <typename Read>
auto as_pdb(Read&& read) {
  try {
    return read();
  } catch (const dd::Error& e) {
    throw PdbError(e.what());
  }
}

std::size_t index_size(std::size_t slots) {
  return f::kSlotOffsetSize * slots +
         f::kGroupFlagsSize * ((slots + f::kSlotsPerGroup - 1) / f::kSlotsPerGroup);
}

std::size_t aligned(std::size_t size) { return (size + f::kRowAlignment - 1) / f::kRowAlignment * f::kRowAlignment; }

}  // namespace

std::string encode_string(std::string_view text) {
  return as_pdb([&] { return dd::encode_string(text); });
}
std::string encode_isrc(std::string_view isrc) {
  return as_pdb([&] { return dd::encode_isrc(isrc); });
}
DecodedString decode_string(std::string_view bytes) {
  return as_pdb([&] { return dd::decode_string(bytes); });
}
DecodedString decode_isrc(std::string_view bytes) {
  return as_pdb([&] { return dd::decode_isrc(bytes); });
}
std::uint8_t read_u8(std::string_view bytes, std::size_t offset) {
  return as_pdb([&] { return dd::read_u8(bytes, offset); });
}
std::uint16_t read_u16(std::string_view bytes, std::size_t offset) {
  return as_pdb([&] { return dd::read_u16(bytes, offset); });
}
std::uint32_t read_u32(std::string_view bytes, std::size_t offset) {
  return as_pdb([&] { return dd::read_u32(bytes, offset); });
}
DecodedString read_string(std::string_view bytes, std::size_t offset) {
  return as_pdb([&] { return dd::read_string(bytes, offset); });
}
FileView walk(std::string_view data) {
  return as_pdb([&] { return dd::walk(data); });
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
  put_u16(page, end - f::kFirstSlotOffsetBack - f::kSlotOffsetSize * bit, static_cast<std::uint16_t>(used));
  const auto mask = static_cast<std::uint16_t>(read_u16(page, end - f::kPresentFlagsBack) | (1u << bit));
  put_u16(page, end - f::kPresentFlagsBack, mask);
  put_u16(page, end - f::kTouchedFlagsBack, mask);  // by the writing transaction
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
