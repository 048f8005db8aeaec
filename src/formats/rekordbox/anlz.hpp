// The one low-level reader of rekordbox's analysis files (ANLZnnnn.DAT, .EXT, .2EX): the
// file header, the walk over the tagged sections or the plain search for a tag, and the
// fields of each section by name (layouts in anlz_layout.hpp). It holds no model: the
// toolkit's analysis files and the application's phrase structure and waveform overviews
// each build their own records, and their own answers to damage, from what it reads.
// Every read is checked against the bytes present: a field that is not all there is
// absent, never read past the end. Thread-safety: plain functions over values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/rekordbox/anlz_layout.hpp"

namespace formats::rekordbox::anlz {

// The big-endian number of `width` bytes at `offset` of `data`; absent when not all of
// them are there.
std::optional<std::uint64_t> number_at(std::string_view data, std::uint64_t offset, int width);
inline std::optional<std::uint32_t> u32_at(std::string_view data, std::uint64_t offset) {
  const auto v = number_at(data, offset, 4);
  return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
}
inline std::optional<std::uint16_t> u16_at(std::string_view data, std::uint64_t offset) {
  const auto v = number_at(data, offset, 2);
  return v ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v)) : std::nullopt;
}
inline std::optional<std::uint8_t> u8_at(std::string_view data, std::uint64_t offset) {
  const auto v = number_at(data, offset, 1);
  return v ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*v)) : std::nullopt;
}

// True when the bytes at `offset` are `tag` (false past the end).
bool tag_at(std::string_view data, std::uint64_t offset, std::string_view tag);

// ---------------------------------------------------------------------------
// The container

// True when `data` begins with "PMAI".
bool has_magic(std::string_view data);

// The file header as far as it is there: the header length needs 8 bytes, the file length
// 12, the opaque tail is what lies of its 16 bytes (empty for a file of 12 bytes or fewer).
struct FileHeader {
  std::uint32_t header_length = 0;
  std::optional<std::uint32_t> file_length;
  std::string_view tail;
};
// Absent without "PMAI" or with fewer than 8 bytes.
std::optional<FileHeader> file_header(std::string_view data);

// One section's preamble, at `offset` of the file.
struct SectionHeader {
  std::uint64_t offset = 0;
  std::string_view tag;            // the four bytes, whatever they are
  std::uint32_t header_length = 0;
  std::uint32_t length = 0;        // the whole section, preamble included
};
// The preamble at `offset`; absent when fewer than 12 bytes lie there.
std::optional<SectionHeader> section_at(std::string_view data, std::uint64_t offset);

// How a walk over the sections ended.
enum class WalkEnd {
  kEnd,      // fewer than 12 bytes were left before the end
  kStopped,  // the visitor asked to stop
  kDamaged,  // a section's length is below 12 or runs past the end (`at` is that section)
};
struct Walk {
  WalkEnd end = WalkEnd::kEnd;
  SectionHeader at{};
};

// Visits the sections back to back from `from`, while 12 bytes remain before `to` (the
// data's size at most), and stops at the first whose length is below 12 or runs past
// `to`. `visit(const SectionHeader&)` returns false to stop. The work is bounded by the
// data: every step moves on by at least 12 bytes.
template <typename Visit>
Walk walk_sections(std::string_view data, std::uint64_t from, std::uint64_t to, Visit&& visit);

// The offset of the first occurrence of `tag` anywhere in `data`, inside other sections
// too: how rekordbox itself finds the preview and the phrase section. Absent without one.
std::optional<std::uint64_t> find_tag(std::string_view data, std::string_view tag);

// ---------------------------------------------------------------------------
// Sections, each from the first byte of its tag

// PPTH: the bytes of the UTF-16BE path, cut at the end of the section; absent when the
// section is too short to hold the path length.
std::optional<std::string_view> path_bytes(std::string_view section);

// PQTZ: the number of beats the section counts; absent when it is not there.
std::optional<std::uint32_t> beat_count(std::string_view section);
// True when the section holds `count` whole entries.
bool holds_beats(std::string_view section, std::uint64_t count);
// One beat entry; `entry` points at the section's bytes of entry i, which the caller has
// checked with holds_beats.
struct Beat {
  std::uint16_t number = 0;  // the beat within its bar
  std::uint16_t tempo = 0;   // beats per minute x 100
  std::uint32_t time_ms = 0;
};
Beat beat_at(const unsigned char* entries, std::uint64_t i);
// The first entry of the section, which holds_beats has checked.
const unsigned char* beat_entries(std::string_view section);

// PWAV (and PWV2): the preamble and the entry count; absent when the section's first 20
// bytes are not there.
struct PreviewHeader {
  std::uint32_t header_length = 0;
  std::uint32_t length = 0;
  std::uint32_t count = 0;
};
std::optional<PreviewHeader> preview_header(std::string_view section);

// A cue of either list as stored.
struct CueEntry {
  std::uint32_t length = 0;    // the entry's stated length
  std::uint32_t hot_cue = 0;   // 0 for a memory cue, else slot + 1
  std::uint8_t type = 0;       // kCueTypePoint or kCueTypeLoop
  std::uint32_t position = 0;  // ms
  std::uint32_t loop_end = 0;  // ms, 0xFFFFFFFF for none
};

// PCOB: the number of cues it counts; absent when it is not there.
std::optional<std::uint16_t> basic_cue_count(std::string_view section);
// The PCPT entry at the start of `entry`; absent when its first 40 bytes are not there.
std::optional<CueEntry> basic_cue(std::string_view entry);

// PCO2: the number of cues it counts; absent when it is not there.
std::optional<std::uint16_t> extended_cue_count(std::string_view section);
// The stated length of the PCP2 entry at the start of `entry`, 0 when its preamble is cut.
std::uint64_t extended_cue_length(std::string_view entry);
// A PCP2 entry: the common fields, the comment's bytes (UTF-16BE, cut at the entry's end)
// and its four colour bytes (code, red, green, blue) when they lie inside the entry.
struct ExtendedCue {
  CueEntry cue;
  std::optional<std::string_view> comment;  // absent when the entry ends at or before the comment
  std::optional<std::array<std::uint8_t, 4>> colour;
};
// Absent when the entry is shorter than 28 bytes (`entry` ends where the entry does).
std::optional<ExtendedCue> extended_cue(std::string_view entry);

// PSSI: the header's fields as stored (masked or not).
struct PhraseHeader {
  std::uint32_t entries_start = 0;
  std::uint32_t length = 0;
  std::uint32_t entry_size = 0;
  std::uint16_t count = 0;
  std::uint16_t mood = 0;
  std::uint16_t end_beat = 0;
};
// Absent when the 32-byte header is not all there.
std::optional<PhraseHeader> phrase_header(std::string_view section);
// One phrase entry's beat and kind at `offset` of the section; absent when its first six
// bytes are not there.
struct PhraseEntry {
  std::uint16_t beat = 0;
  std::uint16_t kind = 0;
};
std::optional<PhraseEntry> phrase_entry(std::string_view section, std::uint64_t offset);
// The section's bytes as written before rekordbox 6 masked them: the section up to its
// stated length (the whole of `section` when that length is shorter than the header or
// runs past it), unmasked from byte 18. `section` holds at least the 32-byte header.
std::string unmask_phrase(std::string_view section);

// ---------------------------------------------------------------------------

template <typename Visit>
Walk walk_sections(std::string_view data, std::uint64_t from, std::uint64_t to, Visit&& visit) {
  if (to > data.size()) to = data.size();
  std::uint64_t offset = from;
  while (offset + layout::kSectionPreamble <= to) {
    const SectionHeader header = *section_at(data, offset);
    if (header.length < layout::kSectionPreamble || header.length > to - offset) return Walk{WalkEnd::kDamaged, header};
    if (!visit(header)) return Walk{WalkEnd::kStopped, header};
    offset += header.length;
  }
  return Walk{};
}

}  // namespace formats::rekordbox::anlz
