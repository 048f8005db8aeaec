// Byte layouts of rekordbox's analysis files (ANLZnnnn.DAT, .EXT, .2EX): the file header,
// the preamble every section shares, and the fields of the sections that the readers and
// the writers of this system name. All numbers are unsigned and big-endian; offsets in a
// section count from the first byte of its tag. One fact, one place: the reader in
// anlz.hpp, the toolkit's writer and every model built on the reader take them from here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace formats::rekordbox::anlz::layout {

// File header: magic, header length, file length, then 16 opaque bytes.
inline constexpr std::array<char, 4> kMagic{'P', 'M', 'A', 'I'};
inline constexpr std::size_t kHeaderLengthOffset = 4;
inline constexpr std::size_t kFileLengthOffset = 8;
inline constexpr std::size_t kFileHeaderSize = 28;
inline constexpr std::size_t kHeaderTailOffset = 12;
inline constexpr std::size_t kHeaderTailSize = 16;

// Section preamble: tag, header length, total length.
inline constexpr std::size_t kTagSize = 4;
inline constexpr std::size_t kSectionPreamble = 12;
inline constexpr std::size_t kSectionHeaderLengthOffset = 4;
inline constexpr std::size_t kSectionTotalLengthOffset = 8;

// Path section: byte length of the UTF-16BE path at 12, the path from 16.
inline constexpr std::string_view kPathTag = "PPTH";
inline constexpr std::size_t kPpthHeader = 16;
inline constexpr std::size_t kPpthLengthOffset = 12;
inline constexpr std::size_t kPpthTextOffset = 16;

// MP3 frame index: a fixed 1620-byte section; only the sample count is ever filled.
inline constexpr std::string_view kFrameIndexTag = "PVBR";
inline constexpr std::size_t kPvbrHeader = 16;
inline constexpr std::size_t kPvbrPayload = 1608;
inline constexpr std::size_t kPvbrSamplesOffset = 1604;  // in the payload
inline constexpr std::uint64_t kSamplesPerMp3Frame = 1152;

// Beat grid: count at 20, entries of 8 bytes (beat u16, tempo x 100 u16, time ms u32) from 24.
inline constexpr std::string_view kBeatGridTag = "PQTZ";
inline constexpr std::size_t kPqtzHeader = 24;
inline constexpr std::uint32_t kPqtzFixedWord = 0x80000;
inline constexpr std::size_t kPqtzCountOffset = 20;
inline constexpr std::size_t kPqtzEntriesOffset = 24;
inline constexpr std::size_t kPqtzEntrySize = 8;
inline constexpr std::size_t kBeatNumberOffset = 0;  // in an entry
inline constexpr std::size_t kBeatTempoOffset = 2;
inline constexpr std::size_t kBeatTimeOffset = 4;

// Empty extended beat grid: 56 bytes, word 01 00 00 02 at 16.
inline constexpr std::size_t kPqt2Header = 56;
inline constexpr std::size_t kPqt2Payload = 44;
inline constexpr std::uint32_t kPqt2Word = 0x01000002;

// Waveform sections. A preview (PWAV, PWV2) holds its entry count at 12, its entries from
// its header length on; each PWAV entry's low five bits are a column's height.
inline constexpr std::string_view kPreviewTag = "PWAV";
inline constexpr std::size_t kPreviewHeader = 20;
inline constexpr std::size_t kPreviewCountOffset = 12;
inline constexpr std::uint32_t kPreviewWord = 0x10000;
inline constexpr std::uint8_t kPreviewHeightMask = 0x1F;
inline constexpr std::size_t kDetailHeader = 24;
// The further header word of each detail section, and the headers PWV6 and PWVC build
// themselves (PWV6: entry size and count; PWVC: one u16 0, then the three band gains).
inline constexpr std::uint32_t kPwv3Word = 0x960000;
inline constexpr std::uint32_t kPwv5Word = 0x960305;
inline constexpr std::uint32_t kPwv4Word = 0;
inline constexpr std::uint32_t kPwv7Word = 0x960000;
inline constexpr std::size_t kPwv6Header = 20;
inline constexpr std::size_t kPwvcHeader = 14;

// Basic cue list (PCOB) and its PCPT entries; entry offsets count from the entry's tag.
inline constexpr std::string_view kBasicCuesTag = "PCOB";
inline constexpr std::string_view kBasicCueTag = "PCPT";
inline constexpr std::size_t kPcobHeader = 24;
inline constexpr std::size_t kPcobCountOffset = 18;
inline constexpr std::size_t kPcobEntriesOffset = 24;
inline constexpr std::size_t kPcptHeader = 28;
inline constexpr std::size_t kPcptSize = 56;
inline constexpr std::size_t kPcptLengthOffset = 8;
inline constexpr std::size_t kPcptHotCueOffset = 12;
inline constexpr std::size_t kPcptTypeOffset = 28;
inline constexpr std::size_t kPcptPositionOffset = 32;
inline constexpr std::size_t kPcptLoopEndOffset = 36;
inline constexpr std::size_t kPcptLeastReadable = 40;  // through the loop end
inline constexpr std::uint32_t kPcptFixedWord = 0x10000;
inline constexpr std::uint16_t kNoIndex = 0xFFFF;
inline constexpr std::array<std::uint8_t, 3> kCueFixedBytes{0x00, 0x03, 0xE8};
inline constexpr std::uint8_t kCueTypePoint = 1;
inline constexpr std::uint8_t kCueTypeLoop = 2;

// Extended cue list (PCO2) and its PCP2 entries (88 bytes plus the comment); the colour's
// four bytes (code, red, green, blue) follow the comment.
inline constexpr std::string_view kExtendedCuesTag = "PCO2";
inline constexpr std::string_view kExtendedCueTag = "PCP2";
inline constexpr std::size_t kPco2Header = 20;
inline constexpr std::size_t kPco2CountOffset = 16;
inline constexpr std::size_t kPco2EntriesOffset = 20;
inline constexpr std::size_t kPcp2Header = 16;
inline constexpr std::size_t kPcp2BaseSize = 88;
inline constexpr std::size_t kPcp2LengthOffset = 8;
inline constexpr std::size_t kPcp2HotCueOffset = 12;
inline constexpr std::size_t kPcp2TypeOffset = 16;
inline constexpr std::size_t kPcp2PositionOffset = 20;
inline constexpr std::size_t kPcp2LoopEndOffset = 24;
inline constexpr std::size_t kPcp2LeastReadable = 28;  // through the loop end
inline constexpr std::size_t kPcp2CommentLengthOffset = 40;
inline constexpr std::size_t kPcp2CommentOffset = 44;
inline constexpr std::size_t kPcp2ColourSize = 4;
inline constexpr std::array<std::uint8_t, 8> kPcp2FixedBytes{0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline constexpr std::size_t kPcp2Padding = 40;

// The phrase section of .EXT files (PSSI).
inline constexpr std::string_view kPhraseTag = "PSSI";
inline constexpr std::size_t kPhraseHeaderSize = 32;
inline constexpr std::size_t kPhraseEntriesStartOffset = 4;  // 32 bits: where entry 0 begins (the header length)
inline constexpr std::size_t kPhraseLengthOffset = 8;        // 32 bits: the whole section
inline constexpr std::size_t kPhraseEntrySizeOffset = 12;    // 32 bits
inline constexpr std::size_t kPhraseCountOffset = 16;        // 16 bits
inline constexpr std::size_t kPhraseMoodOffset = 18;         // 16 bits
inline constexpr std::size_t kPhraseEndBeatOffset = 26;      // 16 bits
// One phrase entry: only its first kPhraseEntryReadSize bytes are read.
inline constexpr std::size_t kPhraseEntryReadSize = 6;
inline constexpr std::size_t kPhraseEntryBeatOffset = 2;  // 16 bits
inline constexpr std::size_t kPhraseEntryKindOffset = 4;  // 16 bits

// rekordbox 6 masks the phrase section of the .EXT files it exports for devices: from
// kPhraseMaskStart to the section's end (the 32-bit length at kPhraseLengthOffset), byte i
// is XORed with (kPhraseMask[(i - kPhraseMaskStart) % 19] + count) % 256, count being the
// entry count, which stays unmasked.
inline constexpr std::size_t kPhraseMaskStart = 18;
inline constexpr std::array<std::uint8_t, 19> kPhraseMask{0xCB, 0xE1, 0xEE, 0xFA, 0xE5, 0xEE, 0xAD, 0xEE, 0xE9, 0xD2,
                                                          0xE9, 0xEB, 0xE1, 0xE9, 0xF3, 0xE8, 0xE9, 0xF4, 0xE1};

}  // namespace formats::rekordbox::anlz::layout
