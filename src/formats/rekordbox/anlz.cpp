// The analysis-file reader: each field checked against the bytes present before it is read.
#include "formats/rekordbox/anlz.hpp"

#include <algorithm>

namespace formats::rekordbox::anlz {

namespace l = layout;

// The offset is compared first so that the subtraction cannot wrap, and no sum of offset and width
// is formed that a huge offset could overflow. Each step shifts the earlier bytes up by eight
// bits: 00 00 01 2C gives 1, then 1 * 256 + 44 = 300.
std::optional<std::uint64_t> number_at(std::string_view data, std::uint64_t offset, int width) {
  if (offset > data.size() || data.size() - offset < static_cast<std::uint64_t>(width)) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(data[offset + static_cast<std::uint64_t>(i)]);
  return v;
}

// The first test must stay first: it keeps the subtraction from wrapping, and substr throws for an
// offset past the end.
bool tag_at(std::string_view data, std::uint64_t offset, std::string_view tag) {
  return offset <= data.size() && data.size() - offset >= tag.size() && data.substr(offset, tag.size()) == tag;
}

bool has_magic(std::string_view data) { return tag_at(data, 0, std::string_view(l::kMagic.data(), l::kMagic.size())); }

std::optional<FileHeader> file_header(std::string_view data) {
  if (!has_magic(data)) return std::nullopt;
  const auto header_length = u32_at(data, l::kHeaderLengthOffset);
  if (!header_length) return std::nullopt;
  FileHeader header;
  header.header_length = *header_length;
  // Left absent when the file is cut before this field; the header is still returned.
  header.file_length = u32_at(data, l::kFileLengthOffset);
  // substr shortens a tail that is cut, but would throw if it started past the end, hence the
  // test.
  if (data.size() > l::kHeaderTailOffset) header.tail = data.substr(l::kHeaderTailOffset, l::kHeaderTailSize);
  return header;
}

// The one size check covers the whole preamble, so the dereferences below cannot meet an absent
// value. The stated lengths are returned unjudged; walk_sections compares them with the data.
std::optional<SectionHeader> section_at(std::string_view data, std::uint64_t offset) {
  if (offset > data.size() || data.size() - offset < l::kSectionPreamble) return std::nullopt;
  SectionHeader header;
  header.offset = offset;
  header.tag = data.substr(offset, l::kTagSize);
  header.header_length = *u32_at(data, offset + l::kSectionHeaderLengthOffset);
  header.length = *u32_at(data, offset + l::kSectionTotalLengthOffset);
  return header;
}

// Only the tag's bytes are matched, so a hit does not prove that a whole section follows;
// preview_heights checks the lengths itself.
std::optional<std::uint64_t> find_tag(std::string_view data, std::string_view tag) {
  const std::size_t found = data.find(tag);
  if (found == std::string_view::npos) return std::nullopt;
  return found;
}

std::optional<std::string_view> path_bytes(std::string_view section) {
  if (section.size() < l::kPpthTextOffset) return std::nullopt;
  const std::uint64_t n = *u32_at(section, l::kPpthLengthOffset);
  // The sum is made in 64 bits, so a stated length near the 32-bit limit cannot wrap to a small
  // end; it is cut to the section's size instead.
  const std::uint64_t end = std::min<std::uint64_t>(section.size(), l::kPpthTextOffset + n);
  return section.substr(l::kPpthTextOffset, end - l::kPpthTextOffset);
}

std::optional<std::uint32_t> beat_count(std::string_view section) { return u32_at(section, l::kPqtzCountOffset); }

bool holds_beats(std::string_view section, std::uint64_t count) {
  // Dividing the room left, rather than multiplying `count`, avoids an overflow for a huge count,
  // and the integer division ignores a partial entry at the end.
  return section.size() >= l::kPqtzEntriesOffset && (section.size() - l::kPqtzEntriesOffset) / l::kPqtzEntrySize >= count;
}

// Does no check of its own: a true answer from holds_beats is what guarantees that the entries'
// offset lies inside the section. The pointer borrows the section's bytes and is valid only as
// long as they are.
const unsigned char* beat_entries(std::string_view section) {
  return reinterpret_cast<const unsigned char*>(section.data()) + l::kPqtzEntriesOffset;
}

// Has no size to check against, so `i` must stay below a count that holds_beats accepted for the
// same section.
Beat beat_at(const unsigned char* entries, std::uint64_t i) {
  const unsigned char* e = entries + i * l::kPqtzEntrySize;
  const auto be16 = [](const unsigned char* b) { return static_cast<std::uint16_t>((b[0] << 8) | b[1]); };
  Beat beat;
  beat.number = be16(e + l::kBeatNumberOffset);
  beat.tempo = be16(e + l::kBeatTempoOffset);
  const unsigned char* t = e + l::kBeatTimeOffset;
  // Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 would
  // not fit a signed int.
  beat.time_ms = (std::uint32_t{t[0]} << 24) | (std::uint32_t{t[1]} << 16) | (std::uint32_t{t[2]} << 8) | t[3];
  return beat;
}

// The three numbers come back as stored; preview_heights compares them with each other and with
// the file's size.
std::optional<PreviewHeader> preview_header(std::string_view section) {
  if (section.size() < l::kPreviewHeader) return std::nullopt;
  PreviewHeader header;
  header.header_length = *u32_at(section, l::kSectionHeaderLengthOffset);
  header.length = *u32_at(section, l::kSectionTotalLengthOffset);
  header.count = *u32_at(section, l::kPreviewCountOffset);
  return header;
}

std::optional<std::uint16_t> basic_cue_count(std::string_view section) { return u16_at(section, l::kPcobCountOffset); }

// The least readable size spans the fields below, so they can be dereferenced. The entry's stated
// length is not compared with the bytes given.
std::optional<CueEntry> basic_cue(std::string_view entry) {
  if (entry.size() < l::kPcptLeastReadable) return std::nullopt;
  CueEntry cue;
  cue.length = *u32_at(entry, l::kPcptLengthOffset);
  cue.hot_cue = *u32_at(entry, l::kPcptHotCueOffset);
  cue.type = *u8_at(entry, l::kPcptTypeOffset);
  cue.position = *u32_at(entry, l::kPcptPositionOffset);
  cue.loop_end = *u32_at(entry, l::kPcptLoopEndOffset);
  return cue;
}

std::optional<std::uint16_t> extended_cue_count(std::string_view section) { return u16_at(section, l::kPco2CountOffset); }

// A cut entry and a stored length of 0 give the same answer, so a caller that steps by this length
// must stop on 0 or it would never advance.
std::uint64_t extended_cue_length(std::string_view entry) { return u32_at(entry, l::kPcp2LengthOffset).value_or(0); }

std::optional<ExtendedCue> extended_cue(std::string_view entry) {
  if (entry.size() < l::kPcp2LeastReadable) return std::nullopt;
  ExtendedCue out;
  out.cue.length = *u32_at(entry, l::kPcp2LengthOffset);
  out.cue.hot_cue = *u32_at(entry, l::kPcp2HotCueOffset);
  out.cue.type = *u8_at(entry, l::kPcp2TypeOffset);
  out.cue.position = *u32_at(entry, l::kPcp2PositionOffset);
  out.cue.loop_end = *u32_at(entry, l::kPcp2LoopEndOffset);
  // An entry that ends before its comment length still gives its cue fields; the length then
  // counts as 0.
  const std::uint64_t n = u32_at(entry, l::kPcp2CommentLengthOffset).value_or(0);
  // An entry reaching past this offset with a length of 0 gets an empty comment, not an absent
  // one.
  if (entry.size() > l::kPcp2CommentOffset) {
    const std::uint64_t end = std::min<std::uint64_t>(entry.size(), l::kPcp2CommentOffset + n);
    out.comment = entry.substr(l::kPcp2CommentOffset, end - l::kPcp2CommentOffset);
  }
  // The colour follows the comment's full stated length, not the cut one: with a length of 6 it
  // starts 6 bytes after the comment does. When the comment runs past the entry, this position
  // does too, and the colour stays absent.
  const std::uint64_t at = l::kPcp2CommentOffset + n;
  if (entry.size() >= at + l::kPcp2ColourSize) {
    std::array<std::uint8_t, 4> colour{};
    for (std::size_t i = 0; i < colour.size(); ++i) colour[i] = static_cast<std::uint8_t>(entry[at + i]);
    out.colour = colour;
  }
  return out;
}

std::optional<PhraseHeader> phrase_header(std::string_view section) {
  if (section.size() < l::kPhraseHeaderSize) return std::nullopt;
  PhraseHeader header;
  header.entries_start = *u32_at(section, l::kPhraseEntriesStartOffset);
  header.length = *u32_at(section, l::kPhraseLengthOffset);
  header.entry_size = *u32_at(section, l::kPhraseEntrySizeOffset);
  header.count = *u16_at(section, l::kPhraseCountOffset);
  header.mood = *u16_at(section, l::kPhraseMoodOffset);
  header.end_beat = *u16_at(section, l::kPhraseEndBeatOffset);
  return header;
}

// `offset` counts from the section's first byte, and the values are taken as they stand, so a
// masked section has to go through unmask_phrase first.
std::optional<PhraseEntry> phrase_entry(std::string_view section, std::uint64_t offset) {
  if (offset > section.size() || section.size() - offset < l::kPhraseEntryReadSize) return std::nullopt;
  return PhraseEntry{*u16_at(section, offset + l::kPhraseEntryBeatOffset), *u16_at(section, offset + l::kPhraseEntryKindOffset)};
}

// XOR undoes itself, so the same pass masks and unmasks. Nothing here detects whether the section
// is masked: running it on plain bytes would scramble them.
std::string unmask_phrase(std::string_view section) {
  const std::uint64_t length = u32_at(section, l::kPhraseLengthOffset).value_or(0);
  // With 400 bytes given, a stated length of 100 keeps the first 100 and drops what follows the
  // section, while 20 (below the header's size) or 500 (past the end) keeps all 400.
  const std::size_t end =
      length >= l::kPhraseHeaderSize && length <= section.size() ? static_cast<std::size_t>(length) : section.size();
  std::string out(section.substr(0, end));
  // Taken from the section as stored, because the mask of every byte below depends on it.
  const auto count = static_cast<unsigned>(u16_at(section, l::kPhraseCountOffset).value_or(0));
  for (std::size_t i = l::kPhraseMaskStart; i < end; ++i) {
    const auto key = static_cast<unsigned>(l::kPhraseMask[(i - l::kPhraseMaskStart) % l::kPhraseMask.size()]);
    // The sum wraps at one byte: a key of 250 with a count of 10 gives 260, so a mask of 4. The
    // key bytes repeat from the mask's start, not from the section's.
    const auto mask = static_cast<unsigned char>((key + count) % 256);
    out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) ^ mask);
  }
  return out;
}

}  // namespace formats::rekordbox::anlz
