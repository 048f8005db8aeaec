// Mixxx's `library.beats` blob: a constant-tempo grid ("BeatGrid-2.0": tempo and first
// beat frame) or an explicit list of beat frames ("BeatMap-1.0"), both in the Protocol
// Buffers wire format, read and written by the small codec here (no schema, no generated
// classes). The fixed 16-byte legacy grid is still read. Positions are frames (one sample
// per channel); converting them to ms is the caller's work.
// Called by the Mixxx reader (decode_beats) and writer (the two encoders).
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zadidevi::mixxx {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A blob the codec cannot read: "unsupported protobuf wire type N", "truncated varint",
// "varint longer than 64 bits", "tempo of N bytes, not 8", "beat frame is not a varint",
// "legacy grid frame is not a finite 64-bit number".
struct BeatsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Prefixes that choose the reading of a version text (case-sensitive).
inline constexpr std::string_view kGridPrefix = "BeatGrid";
inline constexpr std::string_view kMapPrefix = "BeatMap";
// Size of the legacy grid: tempo and first frame, two little-endian doubles.
inline constexpr std::size_t kLegacyGridSize = 16;

// Wire types of the format.
inline constexpr int kWireVarint = 0;
inline constexpr int kWireFixed64 = 1;
inline constexpr int kWireBytes = 2;
inline constexpr int kWireFixed32 = 5;

// A constant tempo from the beat at `first_frame` on.
struct GridBeats {
  double bpm = 0.0;
  std::int64_t first_frame = 0;
  bool operator==(const GridBeats&) const = default;
};
// Beat frames, ascending, non-negative, duplicates kept; never empty.
using BeatList = std::vector<std::int64_t>;
// Nothing usable, a grid, or a beat list.
using DecodedBeats = std::variant<std::monostate, GridBeats, BeatList>;

// Decodes `blob` by `version`: "BeatGrid..." reads a grid message (the legacy layout when
// that fails on a 16-byte blob), "BeatMap..." a beat list, anything else nothing. A grid
// whose tempo is absent, not above 0 or not a number gives nothing. Throws BeatsError on
// the beat-map path and for a legacy first frame that is no finite 64-bit number.
DecodedBeats decode_beats(ByteView blob, std::string_view version);

// The grid message of `bpm` and `first_frame` (stored with "BeatGrid-2.0"). No checks.
Bytes encode_beatgrid(double bpm, std::int64_t first_frame);
// One beat message per frame, in the given order (stored with "BeatMap-1.0").
Bytes encode_beatmap(const std::vector<std::int64_t>& frames);

namespace detail {

// A field's value: an integer (wire type 0) or raw bytes (the others).
struct WireValue {
  bool is_integer = false;
  std::uint64_t integer = 0;
  ByteView bytes;
};
using Fields = std::map<std::uint64_t, std::vector<WireValue>>;

// The varint at `pos` and the index after it. Throws BeatsError past the end.
std::pair<std::uint64_t, std::size_t> varint(ByteView data, std::size_t pos);
// Every field of a message in order of appearance; raw values reaching past the end are
// cut there (and end the parse). Throws BeatsError for wire types 3, 4, 6 and 7.
Fields fields(ByteView data);
// A beat message's frame (two's complement) and enabled flag (absent: enabled).
std::pair<std::int64_t, bool> beat_frame(ByteView data);
// The varint of the value's low 64 bits.
Bytes pb_varint(std::uint64_t value);
// Key (number * 8 + 2), payload length, payload.
Bytes pb_bytes(std::uint64_t number, ByteView payload);

}  // namespace detail

}  // namespace zadidevi::mixxx
