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
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace formats::rekordbox::device_db {

// A device database that cannot be read as one (a bad page size, a page past the end of
// the file, a page chain that loops, a row or string that runs past its page), or a text
// that has no stored form.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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
DecodedString decode_string(std::string_view bytes);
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
// The string at `offset` of a row's bytes; Error when it lies past them.
DecodedString read_string(std::string_view bytes, std::size_t offset);
// The string of a row that keeps its offset in a u8 at `near_at`, or, in the far form (the
// far bit of the subtype at the row's start), in a u16 at `far_at`.
DecodedString read_offset_string(std::string_view row, std::size_t near_at, std::size_t far_at);

}  // namespace formats::rekordbox::device_db
