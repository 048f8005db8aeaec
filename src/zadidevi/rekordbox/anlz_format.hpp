// Byte layouts of rekordbox's analysis files (ANLZnnnn.DAT, .EXT, .2EX): the file header,
// the preamble every section shares, and the fixed fields of the sections the toolkit
// writes and reads. All numbers are unsigned and big-endian. Shared by the reader and
// the writer so that one fact lives in one place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zadidevi::rekordbox::anlz::format {

// File header: magic, header length, file length, then 16 opaque bytes.
inline constexpr std::array<char, 4> kMagic{'P', 'M', 'A', 'I'};
inline constexpr std::size_t kHeaderLengthOffset = 4;
inline constexpr std::size_t kFileHeaderSize = 28;
inline constexpr std::size_t kHeaderTailOffset = 12;
inline constexpr std::size_t kHeaderTailSize = 16;

// Section preamble: tag, header length, total length.
inline constexpr std::size_t kSectionPreamble = 12;
inline constexpr std::size_t kSectionHeaderLengthOffset = 4;
inline constexpr std::size_t kSectionTotalLengthOffset = 8;

// Path section: byte length of the UTF-16BE path at 12, the path from 16.
inline constexpr std::size_t kPpthHeader = 16;
inline constexpr std::size_t kPpthLengthOffset = 12;
inline constexpr std::size_t kPpthTextOffset = 16;

// MP3 frame index: a fixed 1620-byte section; only the sample count is ever filled.
inline constexpr std::size_t kPvbrHeader = 16;
inline constexpr std::size_t kPvbrPayload = 1608;
inline constexpr std::size_t kPvbrSamplesOffset = 1604;  // in the payload
inline constexpr std::uint64_t kSamplesPerMp3Frame = 1152;

// Beat grid: count at 20, entries of 8 bytes (beat u16, tempo x 100 u16, time ms u32) from 24.
inline constexpr std::size_t kPqtzHeader = 24;
inline constexpr std::uint32_t kPqtzFixedWord = 0x80000;
inline constexpr std::size_t kPqtzCountOffset = 20;
inline constexpr std::size_t kPqtzEntriesOffset = 24;
inline constexpr std::size_t kPqtzEntrySize = 8;

// Empty extended beat grid: 56 bytes, word 01 00 00 02 at 16.
inline constexpr std::size_t kPqt2Header = 56;
inline constexpr std::size_t kPqt2Payload = 44;
inline constexpr std::uint32_t kPqt2Word = 0x01000002;

// Waveform frames.
inline constexpr std::size_t kPreviewHeader = 20;
inline constexpr std::uint32_t kPreviewWord = 0x10000;
inline constexpr std::size_t kDetailHeader = 24;
// The further header word of each detail section, and the headers PWV6 and PWVC build
// themselves (PWV6: entry size and count; PWVC: one u16 0, then the three band gains).
inline constexpr std::uint32_t kPwv3Word = 0x960000;
inline constexpr std::uint32_t kPwv5Word = 0x960305;
inline constexpr std::uint32_t kPwv4Word = 0;
inline constexpr std::uint32_t kPwv7Word = 0x960000;
inline constexpr std::size_t kPwv6Header = 20;
inline constexpr std::size_t kPwvcHeader = 14;

// Basic cue list (PCOB) and its PCPT entries.
inline constexpr std::size_t kPcobHeader = 24;
inline constexpr std::size_t kPcobCountOffset = 18;
inline constexpr std::size_t kPcobEntriesOffset = 24;
inline constexpr std::size_t kPcptHeader = 28;
inline constexpr std::size_t kPcptSize = 56;
inline constexpr std::size_t kPcptLeastReadable = 40;  // through the loop end
inline constexpr std::uint32_t kPcptFixedWord = 0x10000;
inline constexpr std::uint16_t kNoIndex = 0xFFFF;
inline constexpr std::array<std::uint8_t, 3> kCueFixedBytes{0x00, 0x03, 0xE8};
inline constexpr std::uint8_t kCueTypePoint = 1;
inline constexpr std::uint8_t kCueTypeLoop = 2;

// Extended cue list (PCO2) and its PCP2 entries (88 bytes plus the comment).
inline constexpr std::size_t kPco2Header = 20;
inline constexpr std::size_t kPco2CountOffset = 16;
inline constexpr std::size_t kPco2EntriesOffset = 20;
inline constexpr std::size_t kPcp2Header = 16;
inline constexpr std::size_t kPcp2BaseSize = 88;
inline constexpr std::size_t kPcp2LeastReadable = 28;  // through the loop end
inline constexpr std::size_t kPcp2CommentLengthOffset = 40;
inline constexpr std::size_t kPcp2CommentOffset = 44;
inline constexpr std::array<std::uint8_t, 8> kPcp2FixedBytes{0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline constexpr std::size_t kPcp2Padding = 40;

}  // namespace zadidevi::rekordbox::anlz::format
