// Serato's per-file marker payloads and their carriers: Markers2 (hot cues, saved loops,
// track colour, BPM lock and entries of other names kept byte for byte), Serato's base64
// with its ID3 and text carriers, the older Markers_ table (ID3 and MP4 forms) and the
// BeatGrid. Byte strings in, byte strings or records out.
// Called by the tag reader and writer (tags.hpp) and the library's mapping of cues and grids.
// Errors: SeratoFormatError for malformed data (fixed English messages where the format
// names them), InvalidValue for the other faults of a read (a label without its end byte,
// base64 that cannot be decoded), ShortBuffer when a fixed-width field runs past the end,
// RangeError / EncodingError when a value does not fit its field on writing. Whatever
// fails, nothing is returned.
// Thread-safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zadidevi/serato/binfile.hpp"

namespace zadidevi::serato {

// A fixed-width field that runs past the end of the data. Not an InvalidValue.
struct ShortBuffer : Error {
  using Error::Error;
};
// A value outside the range of the field it is written into.
struct RangeError : Error {
  using Error::Error;
};
// A text that the field's encoding cannot hold (an entry name outside ASCII).
using zadidevi::EncodingError;

// ---------------------------------------------------------------------------------------
// Records. Plain values; building one checks nothing, writing checks the widths.

inline constexpr std::int64_t kLoopColour = 0x27AAE1;

struct SeratoCue {
  std::int64_t index = 0;        // hot-cue slot, one byte
  std::int64_t position_ms = 0;  // u32; a negative value is written as 0
  std::int64_t colour = 0;       // 24-bit as stored
  std::string name;
  bool operator==(const SeratoCue&) const = default;
};

struct SeratoLoop {
  std::int64_t index = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int64_t colour = kLoopColour;
  bool locked = false;
  std::string name;
  bool operator==(const SeratoLoop&) const = default;
};

struct Markers2 {
  std::vector<SeratoCue> cues;
  std::vector<SeratoLoop> loops;
  std::optional<std::int64_t> track_colour;
  std::optional<bool> bpm_locked;
  std::vector<std::pair<std::string, std::string>> other;  // (entry name, data bytes)
  bool operator==(const Markers2&) const = default;
};

// One marker of a beat grid: the last carries the tempo, every other the beats to the next.
struct GridMarker {
  double position_s = 0.0;
  std::optional<double> bpm;
  std::optional<std::int64_t> beats_to_next;
  bool operator==(const GridMarker&) const = default;
};

// ---------------------------------------------------------------------------------------
// Markers2 payload: 01 01, entries (name, 00, u32 length, data), 00.

// Serato fills the empty slots of an Ogg file's Markers2 with placeholder entries: a CUE at
// 0 ms, colour 000000, without a name, and a LOOP from 0 to 0 ms. Such entries are taken for
// empty slots and removed only when `markers` holds two or more of them: Serato writes one
// per empty slot, while a lone black cue at 0:00 may be the user's own. Returns how many
// entries were removed.
std::size_t drop_empty_slots(Markers2& markers);

// The record of a raw payload. SeratoFormatError "unexpected Markers2 version" unless it
// begins 01 01; InvalidValue for a name or label without its 00; ShortBuffer for a length
// field cut short.
Markers2 parse_markers2_payload(std::string_view payload);
// The raw payload: COLOR, CUEs and LOOPs by index (stable), other entries, BPMLOCK, 00.
// RangeError for an index outside 0-255, a position above 32 bits or a colour beyond 24
// bits; EncodingError for an entry name outside ASCII.
std::string dump_markers2_payload(const Markers2& markers);
// The text from `pos` up to the first 00 (ill-formed UTF-8 replaced by U+FFFD, one per
// maximal ill-formed subsequence) and the position past that 00. InvalidValue without a 00.
std::pair<std::string, std::size_t> read_cstring(std::string_view data, std::size_t pos);

// ---------------------------------------------------------------------------------------
// Serato base64 and the carriers.

inline constexpr std::size_t MARKERS2_MIN_SIZE = 470;
inline constexpr std::string_view kMarkers2Name = "Serato Markers2";
inline constexpr std::string_view kMarkers1Name = "Serato Markers_";
inline constexpr std::string_view kBeatGridName = "Serato BeatGrid";
// "application/octet-stream", 00, 00: the start of every wrapped blob.
inline constexpr std::string_view kWrapPrefix{"application/octet-stream\0\0", 26};

// Standard base64 in lines of 72 characters (blocks of 54 bytes) joined by LF, without
// "="; with `chop_padding`, one character less when the last block is not a multiple of 3.
std::string b64encode_serato(std::string_view data, bool chop_padding);
// Decodes leniently: LF, CR, NUL and blanks dropped, a lone trailing character completed,
// padding added, stray bytes skipped; an "=" ends the data. InvalidValue when what remains
// still cannot be decoded.
std::string b64decode_lenient(std::string_view text);

// The GEOB data of "Serato Markers2": 01 01, the chopped base64 of the payload, zero bytes
// up to MARKERS2_MIN_SIZE and at least one.
std::string encode_markers2_id3(const Markers2& markers);
// SeratoFormatError "unexpected Markers2 tag header" unless it begins 01 01; the text up to
// the first zero byte is decoded and parsed.
Markers2 decode_markers2_id3(std::string_view tag);

// Prefix, name, 00, payload, in base64 (Serato's lines with `newlines`, else one line).
std::string wrap(std::string_view payload, std::string_view name, bool newlines);
// The bytes carried after the prefix, name and 00. SeratoFormatError "unexpected <name>
// prefix" when the decoded text does not begin with them.
std::string unwrap(std::string_view text, std::string_view name);
// Serato closes the text forms of BeatGrid and of the MP4 Markers_ with this character.
// Read leniently after a whole number of base64 groups, it is one more zero byte.
inline constexpr std::string_view kTextFormClose = "A";

// The text form of FLAC comments and MP4 atoms, and its reader.
std::string encode_markers2_b64(const Markers2& markers);
Markers2 decode_markers2_b64(std::string_view text);

// ---------------------------------------------------------------------------------------
// Markers_: 5 cue slots and 9 loop slots, then the track colour.

inline constexpr int V1_CUES = 5;
inline constexpr int V1_LOOPS = 9;
// An absent position: in the ID3 form, and as read in the MP4 form.
inline constexpr std::uint32_t V1_UNSET = 0x7F7F7F7F;
// An absent position as Serato writes it in the MP4 form (a cue's end, an empty slot).
inline constexpr std::uint32_t kMp4Unset = 0xFFFFFFFF;
inline constexpr std::size_t kMarkers1Id3Size = 318;
inline constexpr std::size_t kMarkers1Mp4Size = 276;

// The 24 low bits spread over four bytes of seven bits; and back.
std::uint32_t to_serato32(std::int64_t value);
std::int64_t from_serato32(std::uint32_t value);

// The 318-byte ID3 form. RangeError for a position or colour beyond 24 bits (about
// 4 h 40 min), which the form cannot hold; nothing is wrapped.
std::string encode_markers1_id3(const Markers2& markers);
// The cues and loops of an ID3 form. SeratoFormatError "unexpected Markers_ version";
// ShortBuffer for data shorter than its 6-byte header.
std::pair<std::vector<SeratoCue>, std::vector<SeratoLoop>> decode_markers1_id3(std::string_view data);
// The 276-byte MP4 form, wrapped as text and closed by "A" as Serato writes it (430
// characters). RangeError for a value its fields cannot hold.
std::string encode_markers1_mp4(const Markers2& markers);
// The cues and loops of an MP4 text form, with or without its closing "A"; an absent
// position may be FF FF FF FF or 7F 7F 7F 7F. SeratoFormatError for a text that is not
// a Markers_ form or of another version; ShortBuffer for data shorter than its header.
std::pair<std::vector<SeratoCue>, std::vector<SeratoLoop>> decode_markers1_mp4(std::string_view text);

// ---------------------------------------------------------------------------------------
// BeatGrid: 01 00, u32 count, (f32 position, u32 beats or f32 tempo) per marker, footer.

// RangeError for a beat count outside 32 bits, a non-finite or out-of-range position or
// tempo, or a footer outside a byte.
std::string encode_beatgrid(const std::vector<GridMarker>& markers, int footer = 0);
// SeratoFormatError "unexpected BeatGrid header" / "truncated BeatGrid".
std::vector<GridMarker> decode_beatgrid(std::string_view data);
// The wrapped text form followed by "A", and its reader (the last byte dropped).
std::string encode_beatgrid_b64(const std::vector<GridMarker>& markers);
std::vector<GridMarker> decode_beatgrid_b64(std::string_view text);

}  // namespace zadidevi::serato
