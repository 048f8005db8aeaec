// Damage done to one page of an encrypted library through SQLite's page table, so that the
// page stays a well-formed, decryptable page while the file as a whole is no longer sound,
// and to the raw file, so that a page no longer decrypts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"

namespace page_damage {

namespace sql = base::sql;

inline std::uint32_t be16(const base::sql::Blob& page, std::size_t at) {
  return static_cast<std::uint32_t>(page.at(at)) << 8 | page.at(at + 1);
}
inline void put16(base::sql::Blob& page, std::size_t at, std::uint32_t value) {
  page.at(at) = static_cast<std::uint8_t>(value >> 8);
  page.at(at + 1) = static_cast<std::uint8_t>(value);
}
inline std::uint32_t be32(const base::sql::Blob& page, std::size_t at) {
  return be16(page, at) << 16 | be16(page, at + 2);
}
inline void put32(base::sql::Blob& page, std::size_t at, std::uint32_t value) {
  put16(page, at, value >> 16);
  put16(page, at + 2, value & 0xffff);
}

inline std::uint64_t varint(const base::sql::Blob& page, std::size_t& at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    const std::uint8_t byte = page.at(at++);
    if (i == 8) return value << 8 | byte;
    value = value << 7 | (byte & 0x7f);
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

inline std::int64_t root_of(base::sql::Database& db, const std::string& name) {
  const auto root = db.scalar("SELECT rootpage FROM sqlite_master WHERE name = ?", {base::sql::Value(name)});
  return root ? std::get<std::int64_t>(*root) : 0;
}
inline base::sql::Blob read_page(base::sql::Database& db, std::int64_t number) {
  return std::get<base::sql::Blob>(*db.scalar("SELECT data FROM sqlite_dbpage WHERE pgno = ?", {base::sql::Value(number)}));
}
inline void write_page(base::sql::Database& db, std::int64_t number, const base::sql::Blob& page) {
  db.run("UPDATE sqlite_dbpage SET data = ? WHERE pgno = ?", {base::sql::Value(page), base::sql::Value(number)});
}

// Points the first entry of `index` (a one-page index) at another rowid by rewriting the
// record's last value, the rowid, in place: the page stays whole while the index no
// longer matches its table.
inline void mismatch_index(base::sql::Database& db, const std::string& index) {
  const std::int64_t root = root_of(db, index);
  base::sql::Blob page = read_page(db, root);
  ASSERT_EQ(page.at(0), 0x0a) << "the index must fit on its root page";
  ASSERT_GE(be16(page, 3), 1u);
  std::size_t at = be16(page, 8);  // the first cell
  varint(page, at);                // its payload size
  const std::size_t record = at;
  const std::uint64_t header = varint(page, at);
  std::vector<std::pair<std::size_t, std::uint64_t>> types;  // where each serial type is, and it
  while (at < record + header) {
    const std::size_t where = at;
    types.emplace_back(where, varint(page, at));
  }
  ASSERT_FALSE(types.empty());
  // The rowids of the test libraries are small: constant 0 or 1 (types 8, 9) or one byte (1).
  const auto [last, type] = types.back();
  ASSERT_TRUE(type == 1 || type == 8 || type == 9) << type;
  if (type == 1) {
    std::size_t value = record + header;
    for (std::size_t i = 0; i + 1 < types.size(); ++i) {
      const std::uint64_t t = types[i].second;
      static constexpr std::uint64_t kFixed[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
      value += static_cast<std::size_t>(t >= 12 ? (t - 12) / 2 : kFixed[t]);
    }
    page.at(value) = static_cast<std::uint8_t>(page.at(value) + 100);
  } else {
    page.at(last) = type == 8 ? 9 : 8;
  }
  write_page(db, root, page);
}

// Takes the first entry out of `index` (a one-page index) as SQLite would delete it: its
// pointer leaves the array and its bytes become a free block, so the page stays whole and
// its table keeps a row the index no longer lists.
inline void drop_index_entry(base::sql::Database& db, const std::string& index) {
  const std::int64_t root = root_of(db, index);
  base::sql::Blob page = read_page(db, root);
  ASSERT_EQ(page.at(0), 0x0a) << "the index must fit on its root page";
  const std::uint32_t cells = be16(page, 3);
  ASSERT_GE(cells, 2u);
  const std::uint32_t cell = be16(page, 8);
  std::size_t at = cell;
  const std::uint64_t payload = varint(page, at);
  const auto size = static_cast<std::uint32_t>(at - cell + payload);
  ASSERT_GE(size, 4u);
  ASSERT_LT(at - cell + payload, page.size() / 4) << "the entry must lie whole on its page";
  // The pointer array loses its first slot.
  for (std::uint32_t i = 0; i + 1 < cells; ++i) put16(page, 8 + 2 * i, be16(page, 8 + 2 * (i + 1)));
  put16(page, 8 + 2 * (cells - 1), 0);
  put16(page, 3, cells - 1);
  // The free blocks stay in the order of their offsets.
  std::size_t link = 1;
  while (be16(page, link) != 0 && be16(page, link) < cell) link = be16(page, link);
  put16(page, cell, be16(page, link));
  put16(page, cell + 2, size);
  put16(page, link, cell);
  write_page(db, root, page);
}

// The freelist's length in the database header, one more than its pages.
inline void miscount_freelist(base::sql::Database& db) {
  base::sql::Blob page = read_page(db, 1);
  put32(page, 36, be32(page, 36) + 1);
  write_page(db, 1, page);
}

// The freelist's first trunk page made the root page of `table`: one page used twice.
inline void free_a_used_page(base::sql::Database& db, const std::string& table) {
  const std::int64_t root = root_of(db, table);
  base::sql::Blob page = read_page(db, 1);
  put32(page, 32, static_cast<std::uint32_t>(root));
  put32(page, 36, be32(page, 36) + 1);
  write_page(db, 1, page);
}

// The last leaf of the freelist's first trunk taken off it, and the header's count with it:
// a page that no b-tree, chain or list uses, which only the whole file's check reports.
inline void orphan_a_free_page(base::sql::Database& db) {
  base::sql::Blob first = read_page(db, 1);
  const std::uint32_t trunk = be32(first, 32);
  ASSERT_NE(trunk, 0u) << "the library must have free pages";
  base::sql::Blob page = read_page(db, trunk);
  const std::uint32_t leaves = be32(page, 4);
  ASSERT_GE(leaves, 1u) << "the first trunk must list a leaf";
  put32(page, 4, leaves - 1);
  put32(page, 8 + 4 * (leaves - 1), 0);
  write_page(db, trunk, page);
  put32(first, 36, be32(first, 36) - 1);
  write_page(db, 1, first);
}

// The schema's first page says it holds three more bytes of fragments than it does: a
// page that reads well and fails the structure check.
inline void miscount_schema_fragments(base::sql::Database& db) {
  base::sql::Blob page = read_page(db, 1);
  page.at(100 + 7) = static_cast<std::uint8_t>(page.at(100 + 7) + 3);
  write_page(db, 1, page);
}

// The root page of `table` (not the file's first page) says it holds three more bytes of
// fragments than it does: that table's structure check fails, its rows and indexes read well.
inline void miscount_fragments(base::sql::Database& db, const std::string& table) {
  const std::int64_t root = root_of(db, table);
  base::sql::Blob page = read_page(db, root);
  page.at(7) = static_cast<std::uint8_t>(page.at(7) + 3);
  write_page(db, root, page);
}

// Changes one stored byte in the middle of page `number` of the raw file: the page no
// longer decrypts.
inline void garble_page(const std::filesystem::path& file, std::int64_t number, std::uint32_t page_size) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  const auto at = static_cast<std::streamoff>((number - 1) * page_size + page_size / 2);
  f.seekg(at);
  char c = 0;
  f.get(c);
  f.seekp(at);
  f.put(static_cast<char>(c ^ 0x5a));
}

}  // namespace page_damage
