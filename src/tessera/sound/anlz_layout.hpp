// Byte layouts and keys of the rekordbox analysis data that the anlz module reads: the
// phrase section of .EXT files and the MessagePack map of .3EX fingerprint files.
// Shared by the readers in anlz_phrase.cpp and anlz_sound.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessera::anlz::layout {

// The phrase section of .EXT files. Every number is unsigned big-endian; offsets count from the first
// byte of the tag. The section is found by its tag alone, wherever it first appears.
inline constexpr std::string_view kPhraseTag = "PSSI";
inline constexpr std::size_t kPhraseHeaderSize = 32;
inline constexpr std::size_t kOffEntriesStart = 4;  // 32 bits: where entry 0 begins (len_header)
inline constexpr std::size_t kOffSectionLength = 8;  // 32 bits: the whole section (_len_tag)
inline constexpr std::size_t kOffEntrySize = 12;  // 32 bits (len_entry)
inline constexpr std::size_t kOffEntryCount = 16;  // 16 bits (count)
inline constexpr std::size_t kOffMood = 18;  // 16 bits
inline constexpr std::size_t kOffEndBeat = 26;  // 16 bits

// rekordbox 6 masks the phrase section of the .EXT files it exports for devices: from
// kOffMaskStart to the section's end (the 32-bit length at kOffSectionLength), byte i is
// XORed with (kPhraseMask[(i - kOffMaskStart) % 19] + count) % 256, count being the entry
// count, which stays unmasked. A mood of 1 to 3 as stored tells an unmasked section.
inline constexpr std::size_t kOffMaskStart = 18;
inline constexpr std::array<std::uint8_t, 19> kPhraseMask{0xCB, 0xE1, 0xEE, 0xFA, 0xE5, 0xEE, 0xAD, 0xEE, 0xE9, 0xD2,
                                                          0xE9, 0xEB, 0xE1, 0xE9, 0xF3, 0xE8, 0xE9, 0xF4, 0xE1};

// The accepted bounds; they also bound the work of parsing a damaged file.
inline constexpr std::size_t kMinEntrySize = 16;
inline constexpr std::size_t kMaxEntrySize = 64;
inline constexpr std::size_t kMaxEntries = 4000;

// One entry: only its first kEntryReadSize bytes are read.
inline constexpr std::size_t kEntryReadSize = 6;
inline constexpr std::size_t kOffEntryBeat = 2;  // 16 bits
inline constexpr std::size_t kOffEntryKind = 4;  // 16 bits

// The fingerprint file: one MessagePack map whose entry kEmbedding is a map of these.
inline constexpr std::string_view kEmbedding = "embedding";
inline constexpr std::string_view kVectorKey = "d6";    // 64 numbers
inline constexpr std::string_view kSegmentsKey = "d5";  // numbers, 64 per segment
inline constexpr std::string_view kVocalKey = "d12";    // a number
inline constexpr std::string_view kSecondsKey = "d4";   // a number

// MessagePack's timestamp extension, the one extension type whose payload the decoder checks.
inline constexpr std::int8_t kTimestampExt = -1;
inline constexpr std::array<std::size_t, 3> kTimestampSizes{4, 8, 12};

// Nesting deeper than this is taken as damage.
inline constexpr std::size_t kMaxDepth = 1024;

}  // namespace tessera::anlz::layout
