// Reads a device database's rows straight from its bytes, apart from the toolkit's own
// page walker, so that a test checks what a player finds at each offset: the table
// pointer of page 0, the index page's next page, and the first data page's row index.
// Enough for the small tables tests write (one data page of at most 16 rows).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support::raw_pdb {

inline constexpr std::size_t kPage = 4096;

// The little-endian number of `size` bytes at `at`.
inline std::uint32_t le(const std::string& bytes, std::size_t at, std::size_t size) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < size; ++i) {
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.at(at + i))) << (8 * i);
  }
  return v;
}

struct Table {
  std::string page;               // the first data page
  std::vector<std::string> rows;  // each slot's bytes up to the page end, in slot order
  // Heap bytes in use on the page: with one row, that row's size on the page.
  std::uint32_t used() const { return le(page, 0x1E, 2); }
};

// The first data page of table `type` of `file`; a failure of the test when there is none.
inline Table table(const std::string& file, std::uint32_t type) {
  const std::uint32_t tables = le(file, 8, 4);
  for (std::uint32_t t = 0; t < tables; ++t) {
    const std::size_t pointer = 0x1C + 16 * t;
    if (le(file, pointer, 4) != type) continue;
    const std::uint32_t index_page = le(file, pointer + 8, 4);
    const std::uint32_t data_page = le(file, index_page * kPage + 0x0C, 4);
    Table out;
    out.page = file.substr(data_page * kPage, kPage);
    const std::uint32_t slots = le(out.page, 0x18, 2) & 0x1FFF;
    EXPECT_LE(slots, 16u) << "table " << type;
    for (std::uint32_t s = 0; s < slots && s < 16; ++s) {
      out.rows.push_back(out.page.substr(0x28 + le(out.page, kPage - 6 - 2 * s, 2)));
    }
    return out;
  }
  ADD_FAILURE() << "no table of type " << type;
  return {};
}

}  // namespace testing_support::raw_pdb
