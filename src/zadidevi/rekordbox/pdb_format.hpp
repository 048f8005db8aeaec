// Byte layouts of the players' device databases (export.pdb and exportExt.pdb): the file
// header, the page header, the row index at the end of a data page, the index page, the
// three string forms and the fixed parts of every row kind the toolkit writes or reads.
// All numbers are unsigned and little-endian. Shared by the reader and the writer so that
// one fact lives in one place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zadidevi::rekordbox::pdb::format {

// File header (page 0): zero, page size, table count, next unused page, a constant, the
// edit sequence, zero, then 16 bytes per table: type, empty candidate, first, last page.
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
inline constexpr std::uint32_t kMaxSlots = 0x1FFF;
inline constexpr std::uint32_t kMaxRows = 0x7FF;
inline constexpr std::uint8_t kFlagsIndexPage = 0x64;
inline constexpr std::uint8_t kFlagsDataPage = 0x24;
inline constexpr std::uint8_t kFlagIndexBit = 0x40;

// Data page: transaction count and first slot, two zero words, then the heap. The row
// index grows back from the page end in groups of 16 slots: per group the touched mask
// (E-2), the present mask (E-4) and the heap offsets of its slots (E-6-2b), E being the
// page end less 36 bytes per earlier group. The last group takes only the slots it has.
inline constexpr std::size_t kDataTransactionCountOffset = 0x20;
inline constexpr std::size_t kDataTransactionIndexOffset = 0x22;
inline constexpr std::size_t kHeapOffset = 0x28;
inline constexpr std::size_t kSlotsPerGroup = 16;
inline constexpr std::size_t kGroupSize = 36;
inline constexpr std::size_t kGroupFlagsSize = 4;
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

// Strings. Short ASCII: an odd kind byte 2n+3 then n bytes (n <= 126). Long forms: kind,
// u16 length counting the 4 header bytes, a pad byte, then the text (ASCII or UTF-16LE).
// The ISRC of a track row uses the UTF-16 kind around 0x03, ASCII, 0x00.
inline constexpr std::uint8_t kLongAscii = 0x40;
inline constexpr std::uint8_t kLongUtf16 = 0x90;
inline constexpr std::size_t kLongHeaderSize = 4;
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

// Track row: a fixed part, 21 u16 string offsets from the row start, then the strings.
inline constexpr std::uint16_t kTrackSubtype = 0x0024;
inline constexpr std::uint32_t kTrackBitmask = 0x000C0700;
inline constexpr std::uint16_t kTrackConstant56 = 0x0029;
inline constexpr std::uint16_t kTrackConstant5C = 0x0003;
inline constexpr std::size_t kTrackStringOffsets = 0x5E;
inline constexpr std::size_t kTrackStringCount = 21;
inline constexpr std::size_t kTrackFixedSize = 0x88;
namespace track {
inline constexpr std::size_t kSampleRate = 0x08, kComposer = 0x0C, kFileSize = 0x10, kMasterContentId = 0x14,
                             kMasterDbId = 0x18, kArtwork = 0x1C, kKey = 0x20, kOriginalArtist = 0x24,
                             kLabel = 0x28, kRemixer = 0x2C, kBitrate = 0x30, kTrackNumber = 0x34,
                             kTempo = 0x38, kGenre = 0x3C, kAlbum = 0x40, kArtist = 0x44, kId = 0x48,
                             kDiscNumber = 0x4C, kPlayCount = 0x4E, kYear = 0x50, kSampleDepth = 0x52,
                             kDuration = 0x54, kConstant56 = 0x56, kColor = 0x58, kRating = 0x59,
                             kFileType = 0x5A, kConstant5C = 0x5C;
// The strings by index.
inline constexpr std::size_t kIsrc = 0, kAutoloadHotCues = 7, kDateAdded = 10, kReleaseDate = 11,
                             kMixName = 12, kAnalyzePath = 14, kAnalyzeDate = 15, kComment = 16,
                             kTitle = 17, kFileName = 19, kFilePath = 20;
}  // namespace track

// Rows whose strings lie at an offset: near forms keep u8 offsets, the far form (bit 2 of
// the subtype) u16 ones.
inline constexpr std::uint16_t kFarBit = 0x0004;
inline constexpr std::uint16_t kArtistSubtype = 0x0060;
inline constexpr std::size_t kArtistFixedSize = 0x0A;  // id at 4, 0x03 at 8, name offset at 9
inline constexpr std::size_t kArtistFarOffset = 0x0A;
inline constexpr std::uint16_t kAlbumSubtype = 0x0080;
inline constexpr std::size_t kAlbumFixedSize = 0x16;  // artist at 8, id at 12, 0x03 at 20, name offset at 21
inline constexpr std::size_t kAlbumFarOffset = 0x16;
inline constexpr std::uint8_t kNearMarker = 0x03;
// Every row that starts with a subtype carries 0x20 per slot of its page after it.
inline constexpr std::uint16_t kIndexShiftStep = 0x20;

// Playlist tree row: parent, zero, sort order, id, folder flag, inline name at 0x14.
inline constexpr std::size_t kTreeNameOffset = 0x14;
// Playlist entry row: entry index (from 1), track id, playlist id.
inline constexpr std::size_t kEntryRowSize = 12;

// Export-property row of table 19: subtype, shift, track count, zeros, the date inline at
// 0x0C, then the offsets of the version and of the device name, then those strings.
inline constexpr std::uint16_t kPropertySubtype = 0x0280;
inline constexpr std::size_t kPropertyDateOffset = 0x0C;
inline constexpr std::string_view kPropertyVersion = "1000";
// rekordbox leaves zero bytes after the aligned row, beyond what its strings need: the
// export-property row takes 40 bytes with an empty device name.
inline constexpr std::size_t kPropertySlack = 8;

// exportExt.pdb's database-property row: subtype, shift, zeros, the master DB id at 0x18,
// 0x03, five u8 offsets of five empty strings.
inline constexpr std::uint16_t kExtPropertySubtype = 0x0700;
inline constexpr std::size_t kExtPropertyMasterDbId = 0x18;
inline constexpr std::size_t kExtPropertyStrings = 5;
inline constexpr std::size_t kExtPropertyFirstString = 0x22;
// Zero bytes rekordbox leaves after the aligned row: 60 bytes in all.
inline constexpr std::size_t kExtPropertySlack = 20;
// Tag row: subtype, tag index, 8 zeros, category, position, id, category flag, 0x03,
// name offset, unknown-string offset; name and an empty string follow at 0x1F.
inline constexpr std::uint16_t kTagSubtype = 0x0680;
inline constexpr std::size_t kTagFixedSize = 0x1F;
inline constexpr std::size_t kTagFarOffset = 0x1E;
inline constexpr std::size_t kTagTrackRowSize = 16;

// The colours every export holds, by id.
inline constexpr std::array<std::string_view, 8> kColorNames{"Pink", "Red",  "Orange", "Yellow",
                                                             "Green", "Aqua", "Blue",  "Purple"};

// Browse labels of table 16: id, code, name (written between U+FFFA and U+FFFB).
struct ColumnRow {
  std::uint16_t id;
  std::uint16_t code;
  std::string_view name;
};
inline constexpr std::array<ColumnRow, 27> kColumns{{
    {1, 0x80, "GENRE"},          {2, 0x81, "ARTIST"},         {3, 0x82, "ALBUM"},        {4, 0x83, "TRACK"},
    {5, 0x85, "BPM"},            {6, 0x86, "RATING"},         {7, 0x87, "YEAR"},         {8, 0x88, "REMIXER"},
    {9, 0x89, "LABEL"},          {10, 0x8A, "ORIGINAL ARTIST"}, {11, 0x8B, "KEY"},       {12, 0x8D, "CUE"},
    {13, 0x8E, "COLOR"},         {14, 0x92, "TIME"},          {15, 0x93, "BITRATE"},     {16, 0x94, "FILE NAME"},
    {17, 0x84, "PLAYLIST"},      {18, 0x98, "HOT CUE BANK"},  {19, 0x95, "HISTORY"},     {20, 0x91, "SEARCH"},
    {21, 0x96, "COMMENTS"},      {22, 0x8C, "DATE ADDED"},    {23, 0x97, "DJ PLAY COUNT"}, {24, 0x90, "FOLDER"},
    {25, 0xA1, "DEFAULT"},       {26, 0xA2, "ALPHABET"},      {27, 0xAA, "MATCHING"},
}};
inline constexpr char32_t kColumnOpen = 0xFFFA;
inline constexpr char32_t kColumnClose = 0xFFFB;

// Browse menu rows of table 17 (column, selector, unknown byte, visibility, position) and
// sort rows of table 18 (column, selector, two bytes), in stored order.
struct MenuRow {
  std::uint16_t column;
  std::uint16_t selector;
  std::uint8_t unknown;
  std::uint8_t visibility;
  std::uint16_t position;
};
inline constexpr std::array<MenuRow, 22> kMenu{{
    {1, 0x01, 0x63, 1, 0},  {5, 0x06, 0x05, 1, 0},  {6, 0x07, 0x63, 1, 0},  {7, 0x08, 0x63, 1, 0},
    {8, 0x09, 0x63, 1, 0},  {9, 0x0A, 0x63, 1, 0},  {10, 0x0B, 0x63, 1, 0}, {13, 0x0F, 0x63, 1, 0},
    {14, 0x13, 0x04, 1, 0}, {15, 0x14, 0x06, 1, 0}, {16, 0x15, 0x63, 1, 0}, {18, 0x17, 0x63, 1, 0},
    {2, 0x02, 0x02, 0, 1},  {3, 0x03, 0x03, 0, 2},  {4, 0x04, 0x01, 0, 3},  {11, 0x0C, 0x63, 0, 4},
    {17, 0x05, 0x63, 0, 5}, {19, 0x16, 0x63, 0, 6}, {20, 0x12, 0x63, 0, 7}, {27, 0x1A, 0x63, 2, 8},
    {24, 0x11, 0x63, 0, 9}, {22, 0x1B, 0x63, 0, 10},
}};
struct SortRow {
  std::uint16_t column;
  std::uint16_t selector;
  std::uint8_t hidden;
  std::uint8_t position;
};
inline constexpr std::array<SortRow, 17> kSort{{
    {1, 6, 1, 0},   {21, 7, 1, 0},  {14, 8, 1, 0},  {8, 9, 1, 0},  {9, 10, 1, 0}, {10, 11, 1, 0},
    {15, 13, 1, 0}, {13, 15, 1, 0}, {23, 16, 1, 0}, {22, 17, 1, 0}, {25, 0, 0, 1}, {26, 1, 0, 2},
    {2, 2, 0, 3},   {3, 3, 0, 4},   {5, 4, 0, 5},   {6, 5, 0, 6},  {11, 12, 0, 7},
}};

}  // namespace zadidevi::rekordbox::pdb::format
