// Keys of the MessagePack map of rekordbox's .3EX fingerprint files, which anlz_sound.cpp
// decodes. The phrase section's layout is the analysis-file reader's
// (formats/rekordbox/anlz_layout.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessera::anlz::layout {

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
