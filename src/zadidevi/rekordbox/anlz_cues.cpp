// Beat-grid reading and the cue lists of analysis files: basic (PCOB/PCPT) and extended
// (PCO2/PCP2) lists, reading a track's cues, and dividing cues for a stick.
#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include "zadidevi/colours.hpp"
#include "zadidevi/grid.hpp"
#include "zadidevi/rekordbox/anlz.hpp"
#include "formats/rekordbox/anlz.hpp"
#include "zadidevi/rekordbox/anlz_io.hpp"

namespace zadidevi::rekordbox::anlz {

namespace reader = ::formats::rekordbox::anlz;
namespace f = reader::layout;
using namespace io;

namespace {

// Cues before the start of the track are stored at 0.
std::int64_t position_field(double position_ms) {
  return std::max<std::int64_t>(0, nearest(position_ms, "cue position"));
}

// Stored numbers start at 1, because 0 marks an entry that is not a hot cue; read_cue undoes the
// shift.
std::int64_t hot_cue_number(const Cue& c) {
  // A hot list's cue without a slot is stored like slot 0.
  return static_cast<std::int64_t>(c.slot.value_or(0)) + 1;
}

// The fields both cue lists store alike: cue type, fixed bytes, position, loop end.
void put_point_fields(Bytes& entry, const Cue& c) {
  put_u8(entry, stored_as_loop(c) ? f::kCueTypeLoop : f::kCueTypePoint, "cue type");
  entry.append(reinterpret_cast<const char*>(f::kCueFixedBytes.data()), f::kCueFixedBytes.size());
  // A loop's start and end are rounded separately, each to whole milliseconds.
  put_u32(entry, position_field(c.position_ms), "cue position");
  put_u32(entry, loop_ms(c), "loop end");
}

Cue read_cue(const reader::CueEntry& entry) {
  Cue cue;
  // Both the type and a real end are required; an entry marked as a loop but without an end is
  // read as a plain cue.
  const bool loop = entry.type == f::kCueTypeLoop && entry.loop_end != NO_LOOP;
  cue.role = loop ? CueRole::LOOP : CueRole::CUE;
  cue.position_ms = static_cast<double>(entry.position);
  if (loop) cue.end_ms = static_cast<double>(entry.loop_end);
  // Stored number 1 becomes slot 0, and 0 leaves the slot unset. The limit keeps a huge number
  // from a damaged file within the range of int.
  if (entry.hot_cue != 0) cue.slot = static_cast<int>(std::min<std::uint32_t>(entry.hot_cue - 1, 0x7FFFFFFF));
  return cue;
}

}  // namespace

std::vector<TempoMarker> read_grid(const AnlzFile& file) {
  const Section* s = file.get(f::kBeatGridTag);
  if (!s) return {};
  const std::string_view data(s->data);
  const std::uint64_t n = required(reader::beat_count(data), data, f::kPqtzCountOffset, "beat count");
  // This check must come before the reserve and the unchecked reads below, since the count comes
  // from the file and could otherwise ask for far more memory or bytes than the section has.
  if (!reader::holds_beats(data, n)) throw FieldError("beat grid holds fewer entries than it counts");
  std::vector<grid::LabelledBeat> labelled;
  labelled.reserve(n);
  // Every entry lies within the section (checked above): read without a check per field.
  const unsigned char* entries = reader::beat_entries(data);
  for (std::uint64_t i = 0; i < n; ++i) {
    const reader::Beat beat = reader::beat_at(entries, i);
    // An entry without a tempo says nothing about the beat period, so it is left out of the fit. A
    // beat number of 0 is taken as 1, and the stored tempo is divided by 100, so 12850 becomes
    // 128.5 BPM.
    if (beat.tempo == 0) continue;
    labelled.push_back(grid::LabelledBeat{static_cast<double>(beat.time_ms), beat.number == 0 ? 1 : static_cast<int>(beat.number),
                                          beat.tempo / 100.0});
  }
  return grid::fit_sections(labelled);
}

// A loop whose end is missing or not after its start counts as a point. The writers of both lists
// and the duplicate check in cue_lists all rely on this one answer, so the type byte and the end
// field always agree.
bool stored_as_loop(const Cue& c) { return c.is_loop() && c.end_ms && *c.end_ms > c.position_ms; }

std::int64_t loop_ms(const Cue& c) {
  if (stored_as_loop(c)) return nearest(*c.end_ms, "loop end");
  return NO_LOOP;
}

Section pcob(std::uint32_t kind, const std::vector<Cue>& cues) {
  const std::size_t n = cues.size();
  Bytes body;
  body.reserve(12 + n * f::kPcptSize);
  put_u32(body, kind, "list kind");
  put_u16(body, 0, "reserved");
  put_u16(body, static_cast<std::int64_t>(n), "cue count");
  // Only a non-empty memory list names its last entry; hot lists and empty lists store the
  // all-ones value.
  put_u32(body, kind == MEMORY && n > 0 ? static_cast<std::int64_t>(n - 1) : NO_LOOP, "last entry");
  for (std::size_t i = 0; i < n; ++i) {
    const Cue& c = cues[i];
    const bool hot = kind == HOT;
    Bytes entry;
    entry.reserve(f::kPcptSize);
    entry.append(f::kBasicCueTag);
    put_u32(entry, f::kPcptHeader, "entry header length");
    // The entry length is written up front as a constant, so the fields below, with the 16 closing
    // zero bytes, must add up to kPcptSize.
    put_u32(entry, f::kPcptSize, "entry length");
    put_u32(entry, hot ? hot_cue_number(c) : 0, "hot-cue number");
    put_u32(entry, 0, "reserved");
    put_u32(entry, f::kPcptFixedWord, "fixed word");
    // Memory entries form a chain in both directions by index. Three cues get previous entries
    // none, 0, 1 and next entries 1, 2, none. Hot cues are found by number and carry no links.
    put_u16(entry, hot || i == 0 ? f::kNoIndex : static_cast<std::int64_t>(i - 1), "previous entry");
    put_u16(entry, hot || i + 1 == n ? f::kNoIndex : static_cast<std::int64_t>(i + 1), "next entry");
    put_point_fields(entry, c);
    entry.append(16, '\0');
    body += entry;
  }
  return Section::build(f::kBasicCuesTag, f::kPcobHeader, body);
}

std::vector<Cue> pcob_cues(const Section& s) {
  const std::string_view data(s.data);
  const std::uint16_t count = required(reader::basic_cue_count(data), data, f::kPcobCountOffset, "cue count");
  std::vector<Cue> cues;
  std::uint64_t offset = f::kPcobEntriesOffset;
  for (std::uint32_t pass = 0; pass < count; ++pass) {
    // The stored count is only an upper limit: a missing entry tag ends the list early, and the
    // cues read so far are kept.
    if (!reader::tag_at(data, offset, f::kBasicCueTag)) break;
    const auto entry = reader::basic_cue(data.substr(offset));
    if (!entry) throw FieldError("truncated PCPT entry");
    cues.push_back(read_cue(*entry));
    // The step is the entry's own stored length, not kPcptSize, so longer entries are passed over
    // correctly.
    offset += entry->length;
  }
  return cues;
}

// The code is the colour's place in the palette plus 1, and only an exact match counts.
int rekordbox_cue_code(std::int64_t colour) {
  const auto& palette = colours::REKORDBOX_CUE_COLOURS;
  for (std::size_t i = 0; i < palette.size(); ++i) {
    if (static_cast<std::int64_t>(palette[i]) == colour) return static_cast<int>(i) + 1;
  }
  return 0;
}

Section pco2(std::uint32_t kind, const std::vector<Cue>& cues, double bpm) {
  Bytes payload;
  put_u32(payload, kind, "list kind");
  put_u16(payload, static_cast<std::int64_t>(cues.size()), "cue count");
  put_u16(payload, 0, "reserved");
  const bool hot = kind == HOT;
  for (const Cue& c : cues) {
    // An unnamed cue gets a comment of zero bytes, not an encoded empty text.
    const Bytes comment = c.name.empty() ? Bytes() : utf16be(c.name, true);
    std::int64_t numerator = 0;
    if (stored_as_loop(c) && c.end_ms && bpm > 0) {
      // Loop length in beats: 2000 ms at 120 BPM is 4, stored as 4 over 1. A length of 2005 ms
      // gives 4.01 and still counts as 4, but 2015 ms gives 4.03 and misses the 0.02 tolerance.
      // Loops that are not close to a whole number of beats store 0 over 0.
      const double length = (*c.end_ms - c.position_ms) * bpm / 60000.0;
      if (std::isfinite(length)) {
        const std::int64_t r = nearest(length, "loop length");
        if (r >= 1 && std::fabs(length - static_cast<double>(r)) < 0.02) numerator = r;
      }
    }
    Bytes entry;
    entry.append(f::kExtendedCueTag);
    put_u32(entry, f::kPcp2Header, "entry header length");
    // Entries vary in size with the comment, so kPcp2BaseSize must equal everything else in the
    // entry, including the four colour bytes and the padding.
    put_u32(entry, static_cast<std::int64_t>(f::kPcp2BaseSize + comment.size()), "entry length");
    put_u32(entry, hot ? hot_cue_number(c) : 0, "hot-cue number");
    put_point_fields(entry, c);
    entry.append(reinterpret_cast<const char*>(f::kPcp2FixedBytes.data()), f::kPcp2FixedBytes.size());
    put_u16(entry, numerator, "loop length in beats");
    put_u16(entry, numerator != 0 ? 1 : 0, "loop length denominator");
    put_u32(entry, static_cast<std::int64_t>(comment.size()), "comment length");
    entry += comment;
    if (hot && c.colour) {
      const std::int64_t colour = *c.colour;
      // A colour outside the palette gets code 0 but keeps its exact red, green and blue: 0xFF8000
      // is written as 255, 128, 0. Memory cues and uncoloured hot cues get four zero bytes, so the
      // entry size does not depend on colour.
      put_u8(entry, rekordbox_cue_code(colour), "colour code");
      put_u8(entry, (colour >> 16) & 0xFF, "red");
      put_u8(entry, (colour >> 8) & 0xFF, "green");
      put_u8(entry, colour & 0xFF, "blue");
    } else {
      entry.append(4, '\0');
    }
    entry.append(f::kPcp2Padding, '\0');
    payload += entry;
  }
  return Section::build(f::kExtendedCuesTag, f::kPco2Header, payload);
}

std::vector<Cue> pco2_cues(const Section& s) {
  const std::string_view data(s.data);
  const std::uint16_t count = required(reader::extended_cue_count(data), data, f::kPco2CountOffset, "cue count");
  std::vector<Cue> cues;
  std::uint64_t offset = f::kPco2EntriesOffset;
  for (std::uint32_t pass = 0; pass < count; ++pass) {
    if (!reader::tag_at(data, offset, f::kExtendedCueTag)) break;
    // The stored length is cut to what is left of the section, so an overlong value cannot move
    // the offset past the end, and the entry is parsed only within its own bytes.
    const std::uint64_t length = std::min<std::uint64_t>(reader::extended_cue_length(data.substr(offset)), data.size() - offset);
    const auto entry = reader::extended_cue(data.substr(offset, length));
    if (!entry) throw FieldError("truncated PCP2 entry");
    Cue cue = read_cue(entry->cue);
    if (entry->comment) cue.name = from_utf16be(*entry->comment);
    if (cue.slot && entry->colour) {
      const auto& c = *entry->colour;
      // The first of the four bytes is the palette code and is ignored; the colour comes from the
      // other three. All zeros is what pco2 writes for no colour, so black is read as unset.
      const int colour = (c[1] << 16) | (c[2] << 8) | c[3];
      if (colour != 0) cue.colour = colour;
    }
    cues.push_back(std::move(cue));
    offset += length;
  }
  return cues;
}

std::vector<Cue> read_cues(const AnlzFile* dat, const AnlzFile* ext) {
  const auto by_position = [](const Cue& a, const Cue& b) { return a.position_ms < b.position_ms; };
  if (ext) {
    const auto extended = ext->all(f::kExtendedCuesTag);
    // Once the extended file has any extended list, the basic lists of both files are ignored,
    // even if the extended lists turn out to hold no cues.
    if (!extended.empty()) {
      std::vector<Cue> cues;
      for (const Section* s : extended) {
        auto more = pco2_cues(*s);
        cues.insert(cues.end(), more.begin(), more.end());
      }
      std::stable_sort(cues.begin(), cues.end(), by_position);
      return cues;
    }
  }
  std::vector<Cue> gathered;
  // The same cue may be stored in both files. Taking `dat` first and sorting stably means that, at
  // equal positions, its copy comes first and is the one kept.
  for (const AnlzFile* file : {dat, ext}) {
    if (!file) continue;
    for (const Section* s : file->all(f::kBasicCuesTag)) {
      auto more = pcob_cues(*s);
      gathered.insert(gathered.end(), more.begin(), more.end());
    }
  }
  std::stable_sort(gathered.begin(), gathered.end(), by_position);
  std::set<std::pair<std::optional<int>, std::int64_t>> seen;
  std::vector<Cue> result;
  for (auto& cue : gathered) {
    // The slot is part of the key, so a hot cue and a memory cue at the same millisecond both
    // survive.
    if (seen.emplace(cue.slot, nearest(cue.position_ms, "cue position")).second) result.push_back(std::move(cue));
  }
  return result;
}

std::pair<std::vector<Cue>, std::vector<Cue>> cue_lists(const std::vector<Cue>& cues) {
  constexpr int kHotSlots = 8;
  std::vector<Cue> hot, candidates;
  for (const Cue& c : cues) {
    const bool pad_role = c.role == CueRole::CUE || c.role == CueRole::LOOP;
    // Only plain cues and loops in slots 0 to 7 stay hot cues. Higher slots and other roles, such
    // as an intro with a slot, are turned into memory cues rather than dropped.
    if (c.slot && *c.slot < kHotSlots && pad_role) {
      hot.push_back(c);
    } else {
      candidates.push_back(c);
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Cue& a, const Cue& b) {
    // At equal positions the MAIN cue sorts last, so the duplicate check below drops it in favour
    // of any other cue there.
    return std::make_tuple(a.position_ms, a.role == CueRole::MAIN) < std::make_tuple(b.position_ms, b.role == CueRole::MAIN);
  });
  std::set<std::pair<bool, std::int64_t>> seen;
  std::vector<Cue> memory;
  for (const Cue& c : candidates) {
    // A loop and a point at the same millisecond differ in the key and are both kept. Two points
    // at 1000.1 and 1000.3 ms both round to 1000, so only the earlier one stays.
    if (!seen.emplace(stored_as_loop(c), nearest(c.position_ms, "cue position")).second) continue;
    Cue kept = c;
    if (kept.name.empty() && (kept.role == CueRole::INTRO || kept.role == CueRole::OUTRO)) {
      kept.name = kept.role == CueRole::INTRO ? "Intro" : "Outro";
    }
    memory.push_back(std::move(kept));
  }
  // Hot cues are not checked for duplicates; two in the same slot keep their input order.
  std::stable_sort(hot.begin(), hot.end(), [](const Cue& a, const Cue& b) { return *a.slot > *b.slot; });
  std::stable_sort(memory.begin(), memory.end(),
                   [](const Cue& a, const Cue& b) { return a.position_ms > b.position_ms; });
  return {std::move(hot), std::move(memory)};
}

}  // namespace zadidevi::rekordbox::anlz
