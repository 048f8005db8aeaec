// Byte layout of the rekordbox device database as the parser of rekordbox_pdb.hpp reads
// it. Little-endian; positions below a page count from the page's first byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera::vendor::pdb {

// Four zero bytes close the file header (bytes 24 to 27) and open every page.
inline constexpr std::size_t kGapSize = 4;

// Page header: bytes 24 to 26 hold two bit fields, the number of row offsets (low 13
// bits) and of rows (high 11 bits); bit 0x40 of the flags byte marks a page without rows.
inline constexpr int kRowOffsetCountBits = 13;
inline constexpr int kRowCountBits = 11;
inline constexpr std::uint8_t kIndexPageFlag = 0x40;

// Row groups, stored backwards from the page's end: group g ends at
// len_page - 36 x g; inside it, counted back from that end, the transaction flags (2),
// the present flags (4) and the offset of row i (6 + 2 x i), each a u16.
inline constexpr std::int64_t kRowsPerGroup = 16;
inline constexpr std::int64_t kRowGroupSize = 36;
inline constexpr std::int64_t kTransactionFlagsBack = 2;
inline constexpr std::int64_t kPresentFlagsBack = 4;
inline constexpr std::int64_t kFirstOffsetBack = 6;
inline constexpr std::int64_t kOffsetSize = 2;

// Strings: the kind byte chooses the body; any other kind byte is a short ASCII string
// whose size (kind byte included) is the kind byte >> 1. A long string's size counts its
// four header bytes (kind, u16 size, pad).
inline constexpr std::uint8_t kKindLongUtf16le = 0x90;
inline constexpr std::uint8_t kKindLongAscii = 0x40;
inline constexpr std::int64_t kLongStringHeader = 4;
inline constexpr std::int64_t kShortStringHeader = 1;

// Rows that start with a subtype word keep their name at a one-byte offset, or, when this
// bit of the subtype is set, at the u16 offset stored at a fixed byte of the row.
inline constexpr std::uint16_t kFarNameBit = 0x0004;
inline constexpr std::int64_t kAlbumFarNameAt = 22;
inline constexpr std::int64_t kArtistFarNameAt = 10;
inline constexpr std::int64_t kTagFarNameAt = 30;

}  // namespace tessera::vendor::pdb
