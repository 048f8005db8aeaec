// The paged container shared by export.pdb and exportExt.pdb as the toolkit sees it: the
// device-database reader's strings, walk and field reads (formats/rekordbox/device_db.hpp)
// raising the toolkit's PdbError, and a builder that lays rows out into chained pages
// behind a file header. The toolkit's device-database reader and writer (pdb.hpp) stand
// on it; tests use it to look at pages and rows.
// Every position read from a file is checked against the bytes present: a damaged file
// raises PdbError, never reads past its buffer and never loops.
// Thread-safety: plain functions over values and a builder owned by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/rekordbox/device_db.hpp"
#include "zadidevi/errors.hpp"

namespace zadidevi::rekordbox::pdb {

// A device database that cannot be read as one (a bad page size, a page past the end of
// the file, a page chain that loops, a row or string that runs past its page), or a value
// that cannot be written into one (a row larger than a page, a text that is not UTF-8).
struct PdbError : zadidevi::Error {
  using Error::Error;
};

// The stored form of `text` (UTF-8): short ASCII for ASCII up to 126 bytes, long ASCII
// beyond, UTF-16LE for any other text. Throws PdbError for text that is not UTF-8 or too
// long for the 16-bit length.
std::string encode_string(std::string_view text);
// The track row's ISRC form (UTF-16 kind around 0x03, ASCII, 0x00); the empty short
// string when `isrc` is empty. Throws PdbError for non-ASCII text.
std::string encode_isrc(std::string_view isrc);

// The string forms, the rows and the walk are the device-database reader's; here they
// raise PdbError.
using formats::rekordbox::device_db::DecodedString;
using formats::rekordbox::device_db::FileView;
using formats::rekordbox::device_db::RowView;
using formats::rekordbox::device_db::TableView;
// The string stored at the start of `bytes` (which end where its page ends). Throws
// PdbError for an unknown kind, a length that runs past `bytes`, ASCII above 0x7F or
// UTF-16 that is not well formed.
DecodedString decode_string(std::string_view bytes);
// As decode_string, and also the ISRC form of a track row's first string.
DecodedString decode_isrc(std::string_view bytes);

// Walks every table of the file in `data` from its first to its last page. The views
// point into `data`, which must outlive them. Throws PdbError "not an export.pdb
// (unexpected page size)" when `data` is shorter than a page or the header's page size is
// not 4096; PdbError naming the page for a page the file does not hold whole, a chain that
// returns to a page it visited, a page of another table, or a row index that does not fit
// its page.
FileView walk(std::string_view data);

// Lays rows out into pages: per table an index page and as many data pages as its rows
// need, chained in order, every row 4-byte aligned, each table's last page pointing at a
// page number of its own that no table uses.
class FileBuilder {
 public:
  // A file of `table_count` tables of types 0 .. table_count-1, all written, empty or not.
  explicit FileBuilder(std::uint32_t table_count);
  // Appends a row to table `type`. With `shifted`, bytes 2-3 of the row receive 0x20 times
  // its slot on the page. Throws PdbError for a row that no page could hold, or an unknown
  // table.
  void add_row(std::uint32_t type, std::string row, bool shifted);
  // The whole file. The builder is left empty.
  std::string finish();

 private:
  struct Pending {
    std::string bytes;
    bool shifted;
  };
  std::vector<std::vector<Pending>> tables_;
};

// Little-endian reads from a row's bytes; PdbError when the field runs past them.
std::uint8_t read_u8(std::string_view bytes, std::size_t offset);
std::uint16_t read_u16(std::string_view bytes, std::size_t offset);
std::uint32_t read_u32(std::string_view bytes, std::size_t offset);
// The string at `offset` of a row's bytes; PdbError when it lies past them.
DecodedString read_string(std::string_view bytes, std::size_t offset);

// Little-endian writes into a row being built; the row grows as needed.
void put_u8(std::string& row, std::size_t offset, std::uint8_t value);
void put_u16(std::string& row, std::size_t offset, std::uint16_t value);
void put_u32(std::string& row, std::size_t offset, std::uint32_t value);

}  // namespace zadidevi::rekordbox::pdb
