/*
 * Splits an analysis file into tagged sections, joins them again, and builds the path,
 * frame-index, beat-grid and waveform sections. Each builder fills a payload field by field and
 * hands it to Section::build, which puts the preamble in front. Parsing keeps every section as raw
 * bytes, so a section that nothing here interprets comes out of to_bytes as it went in. The beat
 * grid is first worked out as entries by beats and then encoded by pqtz.
 */
#include "zadidevi/rekordbox/anlz.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "formats/rekordbox/anlz.hpp"
#include "zadidevi/rekordbox/anlz_io.hpp"

namespace zadidevi::rekordbox::anlz {

namespace reader = ::formats::rekordbox::anlz;
namespace f = reader::layout;
using namespace io;

namespace {

// Any byte is a character of ISO 8859-1, so every tag can be named in a message.
std::string latin1(std::string_view tag) {
  std::string text;
  // The cast keeps bytes from 0x80 up from turning into negative character codes.
  for (const char c : tag) text += base::text::to_utf8(static_cast<unsigned char>(c));
  return text;
}

}  // namespace

// The length is given explicitly because the NUL bytes would otherwise end the string at once.
const Bytes HEADER_TAIL{"\x00\x00\x00\x01\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 16};

Section Section::build(std::string_view tag, std::uint64_t header_len, std::string_view payload) {
  Section s;
  s.tag = std::string(tag);
  s.data.reserve(f::kSectionPreamble + payload.size());
  s.data.append(tag);
  put(s.data, header_len, 4, "section header length");
  // The section length counts the preamble as well as the payload. The tag must have the width
  // that kSectionPreamble allows for, or this length would be wrong.
  put(s.data, static_cast<std::uint64_t>(payload.size()) + f::kSectionPreamble, 4, "section length");
  s.data.append(payload);
  return s;
}

AnlzFile AnlzFile::parse(std::string_view data) {
  if (!reader::has_magic(data)) throw InvalidData("not a Rekordbox analysis file");
  const auto header = reader::file_header(data);
  if (!header) throw InvalidData("truncated Rekordbox analysis file header");

  AnlzFile file;
  file.header_tail = Bytes(header->tail);
  const reader::Walk walk = reader::walk_sections(data, header->header_length, data.size(), [&](const reader::SectionHeader& s) {
    // The tag is kept as UTF-8 for lookup and messages, while the data keeps the tag's original
    // bytes for writing back.
    file.sections.push_back(Section{latin1(s.tag), Bytes(data.substr(s.offset, s.length))});
    return true;
  });
  if (walk.end == reader::WalkEnd::kDamaged) {
    throw InvalidData(fmt::format("corrupt {} section at {}", latin1(walk.at.tag), walk.at.offset));
  }
  return file;
}

Bytes AnlzFile::to_bytes() const {
  std::uint64_t body = 0;
  for (const auto& s : sections) body += s.data.size();
  Bytes out;
  out.reserve(f::kFileHeaderSize + body);
  out.append(f::kMagic.data(), f::kMagic.size());
  put(out, f::kFileHeaderSize, 4, "file header length");
  put(out, f::kFileHeaderSize + body, 4, "file length");
  // The header length is written as a constant, so header_tail must fill exactly what the magic
  // and the two length words leave of it: 16 of 28 bytes.
  out += header_tail;
  for (const auto& s : sections) out += s.data;
  return out;
}

// The pointer refers into `sections` and is valid only until that vector changes or the file
// object goes away.
const Section* AnlzFile::get(std::string_view tag) const {
  for (const auto& s : sections) {
    if (s.tag == tag) return &s;
  }
  return nullptr;
}

std::vector<const Section*> AnlzFile::all(std::string_view tag) const {
  std::vector<const Section*> found;
  for (const auto& s : sections) {
    if (s.tag == tag) found.push_back(&s);
  }
  return found;
}

std::string AnlzFile::path() const {
  const Section* s = get(f::kPathTag);
  if (!s) return "";
  const auto text = reader::path_bytes(s->data);
  if (!text) throw InvalidData("corrupt PPTH section: no path length");
  return from_utf16be(*text);
}

std::string anlz_dir(std::string_view usb_path) {
  const auto units = base::text::to_utf16(usb_path);
  if (!units) throw EncodingError("stick path has no UTF-16 form");
  std::uint32_t h = 0;
  // Each UTF-16 unit is mixed in twice with different multipliers. The arithmetic is unsigned
  // 32-bit and relies on wrapping, so a wider type would change the folder names.
  for (char16_t c : *units) {
    h = h * 0x5BC9u + c;
    h = h * 0x93B5u + c;
  }
  const std::uint32_t m = h % 200003u;
  // Gathers bits 0, 2, 6, 7, 9, 13 and 16 of m into a folder number from 0 to 127. The
  // one-character path "A" gives h = 2457910 and m = 57874 (0xE212); of those bits only 9 and 13
  // are set, so d = 16 + 32 = 0x30 and the result is "/PIONEER/USBANLZ/P030/0000E212".
  const std::uint32_t d = (m & 1) | ((m >> 1) & 2) | ((m >> 4) & 4) | ((m >> 4) & 8) | ((m >> 5) & 16) |
                          ((m >> 8) & 32) | ((m >> 10) & 64);
  return fmt::format("/PIONEER/USBANLZ/P{:03X}/{:08X}", d, m);
}

Section ppth(std::string_view usb_path) {
  const Bytes text = utf16be(usb_path, true);
  Bytes payload;
  // The length field counts encoded bytes, not characters.
  put_u32(payload, static_cast<std::int64_t>(text.size()), "path length");
  payload += text;
  return Section::build(f::kPathTag, f::kPpthHeader, payload);
}

// With no frame count, or a count of 0, the whole payload stays zero; its size is the same either
// way. 1000 frames give 1152000 samples, while 3728271 frames pass 32 bits and leave 896.
Section pvbr(std::optional<std::int64_t> mp3_frames) {
  Bytes payload(f::kPvbrPayload, '\0');
  if (mp3_frames && *mp3_frames != 0) {
    // Only the low 32 bits of the sample count fit the field; two's-complement wrap keeps
    // them for negative counts too.
    const auto samples = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*mp3_frames) * f::kSamplesPerMp3Frame);
    Bytes word;
    put_u32(word, samples, "sample count");
    payload.replace(f::kPvbrSamplesOffset, 4, word);
  }
  return Section::build(f::kFrameIndexTag, f::kPvbrHeader, payload);
}

std::vector<BeatEntry> beats(const std::vector<TempoMarker>& grid, double duration_ms) {
  std::vector<BeatEntry> entries;
  for (std::size_t k = 0; k < grid.size(); ++k) {
    const TempoMarker& marker = grid[k];
    // A tempo that is not a positive finite number gives no beats: a zero or NaN period
    // would never advance.
    if (!(marker.bpm > 0) || !std::isfinite(marker.bpm) || !std::isfinite(marker.position_ms)) continue;
    const double period = 60000.0 / marker.bpm;
    double start = marker.position_ms;
    std::int64_t number = std::clamp(marker.beat, 1, 4);
    if (k == 0) {
      // Only the first marker is carried back, to the earliest beat at or after 0 ms. At 120 BPM a
      // marker at 1250 ms on beat 3 has a period of 500, so back = 2, start = 250 and the number
      // becomes 1. A marker before 0 gives a negative count and moves forward instead.
      const double back = std::floor(start / period);
      // A marker far from the start carries back more beats than an integer holds; only
      // the count modulo 4 matters for the bar, and fmod of a whole double is exact.
      if (!std::isfinite(back)) throw FieldError("beat grid marker out of range");
      start -= back * period;
      const auto b = static_cast<std::int64_t>(std::fmod(back, 4.0));
      // The second modulo is needed because % keeps the sign of a negative left side; it brings
      // the number back into 1 to 4.
      number = (((number - 1 - b) % 4) + 4) % 4 + 1;
    }
    double count_real;
    if (k + 1 < grid.size()) {
      // A run stops one beat short of the next marker, which supplies that beat itself. From 250
      // ms to a marker at 4250 ms with a period of 500 there are 8 beats, the last at 3750 ms. At
      // least one beat is kept even when markers nearly coincide.
      count_real = std::max(1.0, static_cast<double>(nearest((grid[k + 1].position_ms - start) / period, "beat count")));
    } else {
      // The last run holds the beats that start before the track's end: 1000 ms at a period of 500
      // gives beats at 0 and 500 only. It may be empty.
      count_real = std::max(0.0, std::ceil((duration_ms - start) / period));
    }
    // More beats than a grid section can count cannot be stored; refuse before allocating.
    if (!std::isfinite(count_real) || count_real > 4294967295.0) throw FieldError("beat count out of range");
    const auto count = static_cast<std::int64_t>(count_real);
    const std::int64_t tempo = nearest(marker.bpm * 100.0, "tempo");
    for (std::int64_t i = 0; i < count; ++i) {
      // Each time is computed from the run's start rather than from the previous entry, so
      // rounding to whole milliseconds does not add up along the run.
      entries.push_back(BeatEntry{number, tempo, nearest(start + static_cast<double>(i) * period, "beat time")});
      number = number % 4 + 1;
    }
  }
  return entries;
}

Section pqtz(const std::vector<TempoMarker>& grid, double duration_ms) {
  const auto entries = beats(grid, duration_ms);
  Bytes payload;
  // The 12 bytes are the three 32-bit words written before the entries.
  payload.reserve(12 + entries.size() * f::kPqtzEntrySize);
  put_u32(payload, 0, "reserved");
  put_u32(payload, f::kPqtzFixedWord, "fixed word");
  put_u32(payload, static_cast<std::int64_t>(entries.size()), "beat count");
  for (const auto& e : entries) {
    put_u16(payload, e.beat, "beat number");
    put_u16(payload, e.tempo, "tempo");
    put_u32(payload, e.time_ms, "beat time");
  }
  return Section::build(f::kBeatGridTag, f::kPqtzHeader, payload);
}

Section pqt2_empty() {
  Bytes payload(f::kPqt2Payload, '\0');
  Bytes word;
  put_u32(word, f::kPqt2Word, "fixed word");
  payload.replace(4, 4, word);
  return Section::build("PQT2", f::kPqt2Header, payload);
}

Section preview_section(std::string_view tag, std::string_view data) {
  Bytes payload;
  put_u32(payload, static_cast<std::int64_t>(data.size()), "data length");
  put_u32(payload, f::kPreviewWord, "fixed word");
  payload.append(data);
  return Section::build(tag, f::kPreviewHeader, payload);
}

Section detail_section(std::string_view tag, std::uint64_t entry_bytes, std::uint64_t further_word,
                       std::string_view data) {
  if (entry_bytes == 0) throw std::domain_error("waveform entry size of 0");
  Bytes payload;
  put(payload, entry_bytes, 4, "entry size");
  // The division rounds down, so `data` must be a whole number of entries for the count to cover
  // all of it.
  put(payload, static_cast<std::uint64_t>(data.size()) / entry_bytes, 4, "entry count");
  put(payload, further_word, 4, "header word");
  payload.append(data);
  return Section::build(tag, f::kDetailHeader, payload);
}

}  // namespace zadidevi::rekordbox::anlz
