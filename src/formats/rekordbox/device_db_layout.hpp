// Byte layout of the players' device databases (export.pdb and exportExt.pdb): the file
// header, the page header, the row groups at the end of a data page, the index page, the
// string forms and the fields of every row kind, by name. All numbers are unsigned and
// little-endian. The one place these facts live: the device-database reader, the writer
// and the application's parser all take them from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace formats::rekordbox::device_db::layout {

// File header (page 0): zero, page size, table count, next unused page, a constant, the
// edit sequence, four zero bytes, then 16 bytes per table: type, empty candidate, first,
// last page.
inline constexpr std::uint32_t kPageSize = 4096;
inline constexpr std::size_t kHeaderPageSizeOffset = 4;
inline constexpr std::size_t kHeaderTableCountOffset = 8;
inline constexpr std::size_t kHeaderNextUnusedOffset = 12;
inline constexpr std::size_t kHeaderConstantOffset = 16;
inline constexpr std::uint32_t kHeaderConstant = 5;
inline constexpr std::size_t kHeaderSequenceOffset = 20;
inline constexpr std::size_t kHeaderTablesOffset = 28;
inline constexpr std::size_t kTablePointerSize = 16;
inline constexpr std::size_t kPointerTypeOffset = 0;
inline constexpr std::size_t kPointerCandidateOffset = 4;
inline constexpr std::size_t kPointerFirstOffset = 8;
inline constexpr std::size_t kPointerLastOffset = 12;
// Four zero bytes close the file header and open every page.
inline constexpr std::size_t kGapSize = 4;

// Page header shared by index and data pages. Bytes 0x18-0x1A pack the row counts:
// low 13 bits the slots ever allocated, high 11 bits the rows present.
inline constexpr std::size_t kPageIndexOffset = 0x04;
inline constexpr std::size_t kPageTypeOffset = 0x08;
inline constexpr std::size_t kPageNextOffset = 0x0C;
inline constexpr std::size_t kPageSequenceOffset = 0x10;
inline constexpr std::size_t kPageCountsOffset = 0x18;
inline constexpr std::size_t kPageFlagsOffset = 0x1B;
inline constexpr std::size_t kPageFreeOffset = 0x1C;
inline constexpr std::size_t kPageUsedOffset = 0x1E;
inline constexpr int kSlotCountBits = 13;
inline constexpr int kRowCountBits = 11;
inline constexpr std::uint32_t kMaxSlots = 0x1FFF;
inline constexpr std::uint32_t kMaxRows = 0x7FF;
inline constexpr std::uint8_t kFlagsIndexPage = 0x64;
inline constexpr std::uint8_t kFlagsDataPage = 0x24;
// Set in the flags of a page without rows.
inline constexpr std::uint8_t kFlagIndexBit = 0x40;

// Data page: transaction count and first slot, two zero words, then the heap. The row
// index grows back from the page end in groups of 16 slots: per group, counted back from
// its end E, the touched mask (E-2), the present mask (E-4) and the heap offset of slot b
// (E-6-2b), E being the page end less 36 bytes per earlier group. The last group takes
// only the slots it has.
inline constexpr std::size_t kDataTransactionCountOffset = 0x20;
inline constexpr std::size_t kDataTransactionIndexOffset = 0x22;
inline constexpr std::size_t kHeapOffset = 0x28;
inline constexpr std::size_t kSlotsPerGroup = 16;
inline constexpr std::size_t kGroupSize = 36;
inline constexpr std::size_t kGroupFlagsSize = 4;
inline constexpr std::size_t kTouchedFlagsBack = 2;
inline constexpr std::size_t kPresentFlagsBack = 4;
inline constexpr std::size_t kFirstSlotOffsetBack = 6;
inline constexpr std::size_t kSlotOffsetSize = 2;
inline constexpr std::size_t kRowAlignment = 4;

// Index page: two 0x1FFF words, the entry capacity, entries in use, its own index, the
// first data page (or kNoPage), a constant, zero, used entries, first empty entry, then
// kIndexCapacity entries of which none is used in a freshly written file.
inline constexpr std::size_t kIndexWordsOffset = 0x20;
inline constexpr std::uint16_t kIndexWord = 0x1FFF;
inline constexpr std::size_t kIndexCapacityOffset = 0x24;
inline constexpr std::uint16_t kIndexCapacity = 0x03EC;
inline constexpr std::size_t kIndexNextOffsetOffset = 0x26;
inline constexpr std::size_t kIndexOwnPageOffset = 0x28;
inline constexpr std::size_t kIndexFirstDataOffset = 0x2C;
inline constexpr std::size_t kIndexConstantOffset = 0x30;
inline constexpr std::uint32_t kNoPage = 0x03FFFFFF;
inline constexpr std::size_t kIndexUsedOffset = 0x38;
inline constexpr std::size_t kIndexFirstEmptyOffset = 0x3A;
inline constexpr std::size_t kIndexEntriesOffset = 0x3C;
inline constexpr std::uint32_t kIndexEmptyEntry = 0x1FFFFFF8;

// Strings. Short ASCII: an odd kind byte 2n+3 then n bytes (n <= 126), the kind byte
// counted in the size it gives. Long forms: kind, u16 length counting the 4 header bytes,
// a pad byte, then the text (ASCII or UTF-16LE). The ISRC of a track row uses the UTF-16
// kind around 0x03, ASCII, 0x00.
inline constexpr std::uint8_t kLongAscii = 0x40;
inline constexpr std::uint8_t kLongUtf16 = 0x90;
inline constexpr std::size_t kLongHeaderSize = 4;
inline constexpr std::size_t kShortHeaderSize = 1;
inline constexpr std::size_t kShortAsciiMax = 126;
inline constexpr std::uint8_t kEmptyString = 0x03;
inline constexpr std::uint8_t kIsrcMarker = 0x03;

// Table types of export.pdb, all present in every file, in this order.
enum class Table : std::uint32_t {
  kTracks = 0,
  kGenres = 1,
  kArtists = 2,
  kAlbums = 3,
  kLabels = 4,
  kKeys = 5,
  kColors = 6,
  kPlaylistTree = 7,
  kPlaylistEntries = 8,
  kHistoryPlaylists = 11,
  kHistoryEntries = 12,
  kArtwork = 13,
  kColumns = 16,
  kMenu = 17,
  kSort = 18,
  kProperties = 19,
};
inline constexpr std::uint32_t kTableCount = 20;

// Table types of exportExt.pdb.
enum class ExtTable : std::uint32_t {
  kTags = 3,
  kTagTracks = 4,
  kProperty = 7,
};
inline constexpr std::uint32_t kExtTableCount = 9;

// Rows that start with a subtype word carry 0x20 per slot of their page after it, and
// keep a string at an offset: near forms in a u8 after a 0x03 marker, the far form (bit 2
// of the subtype) in a u16 at a fixed byte of the row.
inline constexpr std::size_t kSubtype = 0x00;
inline constexpr std::size_t kIndexShift = 0x02;
inline constexpr std::uint16_t kIndexShiftStep = 0x20;
inline constexpr std::uint16_t kFarBit = 0x0004;
inline constexpr std::uint8_t kNearMarker = 0x03;

// Track row: a fixed part, 21 u16 string offsets from the row start, then the strings.
inline constexpr std::uint16_t kTrackSubtype = 0x0024;
inline constexpr std::uint32_t kTrackBitmask = 0x000C0700;
inline constexpr std::uint16_t kTrackConstant56 = 0x0029;
inline constexpr std::uint16_t kTrackConstant5C = 0x0003;
inline constexpr std::size_t kTrackStringOffsets = 0x5E;
inline constexpr std::size_t kTrackStringCount = 21;
inline constexpr std::size_t kTrackFixedSize = 0x88;
}  // namespace formats::rekordbox::device_db::layout

namespace formats::rekordbox::device_db::layout::track {
inline constexpr std::size_t kBitmask = 0x04, kSampleRate = 0x08, kComposer = 0x0C, kFileSize = 0x10,
                             kMasterContentId = 0x14, kMasterDbId = 0x18, kArtwork = 0x1C, kKey = 0x20,
                             kOriginalArtist = 0x24, kLabel = 0x28, kRemixer = 0x2C, kBitrate = 0x30,
                             kTrackNumber = 0x34, kTempo = 0x38, kGenre = 0x3C, kAlbum = 0x40, kArtist = 0x44,
                             kId = 0x48, kDiscNumber = 0x4C, kPlayCount = 0x4E, kYear = 0x50, kSampleDepth = 0x52,
                             kDuration = 0x54, kConstant56 = 0x56, kColor = 0x58, kRating = 0x59,
                             kFileType = 0x5A, kConstant5C = 0x5C;
// The strings by index.
inline constexpr std::size_t kIsrc = 0, kAutoloadHotCues = 7, kDateAdded = 10, kReleaseDate = 11,
                             kMixName = 12, kAnalyzePath = 14, kAnalyzeDate = 15, kComment = 16,
                             kTitle = 17, kFileName = 19, kFilePath = 20;
}  // namespace formats::rekordbox::device_db::layout::track

namespace formats::rekordbox::device_db::layout {

// Rows of an id and an inline name: genres, labels, artwork (its path).
}  // namespace formats::rekordbox::device_db::layout

namespace formats::rekordbox::device_db::layout::named {
inline constexpr std::size_t kId = 0, kName = 4;
}  // namespace formats::rekordbox::device_db::layout::named

namespace formats::rekordbox::device_db::layout {
// Key row: id, the id again, inline name.
}  // namespace formats::rekordbox::device_db::layout

namespace formats::rekordbox::device_db::layout::key {
inline constexpr std::size_t kId = 0, kId2 = 4, kName = 8;
}  // namespace formats::rekordbox::device_db::layout::key

namespace formats::rekordbox::device_db::layout {
// Colour row: the id as a byte, the id as a u16, zero, inline name.
}  // namespace formats::rekordbox::device_db::layout

namespace formats::rekordbox::device_db::layout::color {
inline constexpr std::size_t kIdByte = 4, kId = 5, kZero = 7, kName = 8;
}  // namespace formats::rekordbox::device_db::layout::color

namespace formats::rekordbox::device_db::layout {
// Artist row: subtype, shift, id, 0x03, near name offset; the far offset follows.
inline constexpr std::uint16_t kArtistSubtype = 0x0060;
inline constexpr std::size_t kArtistFixedSize = 0x0A;
inline constexpr std::size_t kArtistFarOffset = 0x0A;
}  // namespace formats::rekordbox::device_db::layout

namespace formats::rekordbox::device_db::layout::artist {
inline constexpr std::size_t kId = 4, kMarker = 8, kNearName = 9, kFarName = kArtistFarOffset;
}  // namespace formats::rekordbox::device_db::layout::artist

namespace formats::rekordbox::device_db::layout {
// Album row: subtype, shift, zero, artist, id, zero, 0x03, near name offset; the far
// offset follows.
inline constexpr std::uint16_t kAlbumSubtype = 0x0080;
inline constexpr std::size_t kAlbumFixedSize = 0x16;
inline constexpr std::size_t kAlbumFarOffset = 0x16;
}  // namespace formats::rekordbox::device_db::layout

namespace formats::rekordbox::device_db::layout::album {
inline constexpr std::size_t kArtist = 8, kId = 12, kZero = 16, kMarker = 20, kNearName = 21,
                             kFarName = kAlbumFarOffset;
}  // namespace formats::rekordbox::device_db::layout::album

namespace formats::rekordbox::device_db::layout {

// Playlist tree row: parent, zero, sort order, id, folder flag, inline name at 0x14.
inline constexpr std::size_t kTreeNameOffset = 0x14;
}  // namespace formats::rekordbox::device_db::layout

namespace formats::rekordbox::device_db::layout::tree {
inline constexpr std::size_t kParent = 0, kOrder = 8, kId = 12, kFolder = 16, kName = kTreeNameOffset;
}  // namespace formats::rekordbox::device_db::layout::tree

namespace formats::rekordbox::device_db::layout {
// Playlist entry row: entry index (from 1), track id, playlist id.
inline constexpr std::size_t kEntryRowSize = 12;
}  // namespace formats::rekordbox::device_db::layout

namespace formats::rekordbox::device_db::layout::entry {
inline constexpr std::size_t kIndex = 0, kTrack = 4, kPlaylist = 8;
}  // namespace formats::rekordbox::device_db::layout::entry

namespace formats::rekordbox::device_db::layout {

// Export-property row of table 19: subtype, shift, track count, zeros, the date inline at
// 0x0C, then the u8 offsets of the version and of the device name, then those strings.
inline constexpr std::uint16_t kPropertySubtype = 0x0280;
inline constexpr std::size_t kPropertyTrackCount = 0x04;
inline constexpr std::size_t kPropertyDateOffset = 0x0C;

// exportExt.pdb's database-property row: subtype, shift, zeros, the master DB id at 0x18,
// 0x03, five u8 offsets of five empty strings.
inline constexpr std::uint16_t kExtPropertySubtype = 0x0700;
inline constexpr std::size_t kExtPropertyMasterDbId = 0x18;
inline constexpr std::size_t kExtPropertyStrings = 5;
inline constexpr std::size_t kExtPropertyFirstString = 0x22;
// Tag row: subtype, tag index, 8 zeros, category, position, id, category flag, 0x03,
// near name offset, near unknown-string offset (far forms at 0x1E and 0x20); name and an
// empty string follow at 0x1F.
inline constexpr std::uint16_t kTagSubtype = 0x0680;
inline constexpr std::size_t kTagFixedSize = 0x1F;
inline constexpr std::size_t kTagFarOffset = 0x1E;
}  // namespace formats::rekordbox::device_db::layout

namespace formats::rekordbox::device_db::layout::tag {
inline constexpr std::size_t kCategory = 0x0C, kPosition = 0x10, kId = 0x14, kIsCategory = 0x18, kMarker = 0x1C,
                             kNearName = 0x1D, kNearUnknown = 0x1E, kFarName = kTagFarOffset;
}  // namespace formats::rekordbox::device_db::layout::tag

namespace formats::rekordbox::device_db::layout {
// Tag-track row: zero, track id, tag id, 0x03.
inline constexpr std::size_t kTagTrackRowSize = 16;
}  // namespace formats::rekordbox::device_db::layout

namespace formats::rekordbox::device_db::layout::tag_track {
inline constexpr std::size_t kTrack = 4, kTag = 8, kMarker = 12;
}  // namespace formats::rekordbox::device_db::layout::tag_track

namespace formats::rekordbox::device_db::layout {

}  // namespace formats::rekordbox::device_db::layout
