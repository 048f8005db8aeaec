// Whole device-database files laid out as real exports are: a header page, then for every
// table an index page followed by data pages filled with rows, chained by next_page; the
// last page of each chain leads to an unused page number. Used by the parser's tests and
// its benchmark.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessera/vendor/pdb_builder.hpp"

namespace pdb_test {

struct TableContent {
  std::uint32_t type;
  std::vector<Bytes> rows;
};

// Builds a file of `tables` in the given order.
inline Bytes build_file(const std::vector<TableContent>& tables) {
  struct Planned {
    std::uint32_t index;
    Bytes bytes;
  };
  std::vector<Planned> pages;
  std::vector<TableEntry> entries;
  std::uint32_t next_free = 1;
  std::vector<std::vector<std::size_t>> chains;  // page positions in `pages`, per table
  for (const auto& table : tables) {
    std::vector<std::size_t> chain;
    PageImage index_page(next_free++, table.type, 0);
    index_page.flags(0x64);
    pages.push_back({next_free - 1, index_page.bytes()});
    chain.push_back(pages.size() - 1);
    std::size_t row = 0;
    while (row < table.rows.size()) {
      PageImage data(next_free++, table.type, 0);
      std::size_t heap = 0;
      std::size_t slots = 0;
      while (row < table.rows.size()) {
        std::size_t size = (table.rows[row].size() + 3) / 4 * 4;
        std::size_t groups = (slots + 1 + 15) / 16;
        if (kHeap + heap + size + 36 * groups > kPage || slots == 8191) break;
        data.add_row(table.rows[row]);
        heap += size;
        ++slots;
        ++row;
      }
      if (slots == 0) throw std::runtime_error("a row larger than a page");
      pages.push_back({next_free - 1, data.bytes()});
      chain.push_back(pages.size() - 1);
    }
    chains.push_back(chain);
  }
  // Each chain's last page leads to an unused page, beyond every page of the file.
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const auto& chain = chains[t];
    for (std::size_t i = 0; i < chain.size(); ++i) {
      std::uint32_t next = i + 1 < chain.size() ? pages[chain[i + 1]].index : next_free + static_cast<std::uint32_t>(t);
      put_u32(pages[chain[i]].bytes, 12, next);
    }
    entries.push_back({tables[t].type, next_free + static_cast<std::uint32_t>(t), pages[chain.front()].index,
                       pages[chain.back()].index});
  }
  std::vector<std::pair<std::uint32_t, Bytes>> placed;
  for (auto& p : pages) placed.emplace_back(p.index, std::move(p.bytes));
  return file_of(file_header(entries, kPage, next_free + static_cast<std::uint32_t>(tables.size())),
                 placed);
}

// Rows of the catalogue and playlist tables, as an exporter stores them.
inline Bytes genre_row(std::uint32_t id, const Bytes& name) {
  Bytes row(4, 0);
  put_u32(row, 0, id);
  return cat(row, name);
}

inline Bytes artist_near(std::uint32_t id, const Bytes& name) {
  Bytes row(10, 0);
  put_u16(row, 0, 0x60);
  put_u32(row, 4, id);
  put_u8(row, 8, 3);
  put_u8(row, 9, 10);
  return cat(row, name);
}

inline Bytes playlist_tree_row(std::uint32_t parent, std::uint32_t order, std::uint32_t id,
                               bool folder, const Bytes& name) {
  Bytes row(20, 0);
  put_u32(row, 0, parent);
  put_u32(row, 8, order);
  put_u32(row, 12, id);
  put_u32(row, 16, folder ? 1 : 0);
  return cat(row, name);
}

inline Bytes playlist_entry_row(std::uint32_t entry, std::uint32_t track, std::uint32_t playlist) {
  Bytes row(12, 0);
  put_u32(row, 0, entry);
  put_u32(row, 4, track);
  put_u32(row, 8, playlist);
  return row;
}

// A tag row of the extended layout, near form, its name right after the fixed part.
inline Bytes tag_row_near(std::uint32_t id, std::uint32_t category, std::uint32_t pos,
                          bool is_category, const Bytes& name) {
  Bytes row(31, 0);
  put_u16(row, 0, 0x0680);
  put_u32(row, 12, category);
  put_u32(row, 16, pos);
  put_u32(row, 20, id);
  put_u32(row, 24, is_category ? 1 : 0);
  put_u8(row, 28, 3);
  put_u8(row, 29, 31);
  put_u8(row, 30, static_cast<std::uint8_t>(31 + name.size()));
  return cat(cat(row, name), short_string(""));
}

inline Bytes tag_track_row(std::uint32_t track, std::uint32_t tag) {
  Bytes row(16, 0);
  put_u32(row, 4, track);
  put_u32(row, 8, tag);
  put_u32(row, 12, 3);
  return row;
}

}  // namespace pdb_test
