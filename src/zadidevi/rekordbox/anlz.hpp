// rekordbox's analysis files (ANLZnnnn.DAT, .EXT, .2EX): the tagged-section container,
// the folder of a track's files on a stick, and the sections a stick needs (track path,
// MP3 frame index, beat grid, waveform frames, basic and extended cue lists), with the
// readers of the beat grid and of a track's cues. Called by the USB stick reader and
// writer and by the toolkit's master.db reader. Bytes are read through the one reader of
// analysis files (formats/rekordbox/anlz.hpp); this is the toolkit's model on it.
// Every length and offset read from a file is checked against the bytes present: a
// damaged file raises InvalidData or FieldError, never reads past its buffer and never
// loops. Thread-safety: plain functions over values; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zadidevi/errors.hpp"
#include "zadidevi/model.hpp"

namespace zadidevi::rekordbox::anlz {

using Bytes = std::string;  // raw bytes

// The file is not a usable analysis file ("not a Rekordbox analysis file",
// "corrupt PCOB section at 28"). Callers treat it as a missing file.
// The whole message is kept apart from what(): a tag of NUL bytes is part of it.
class InvalidData : public std::runtime_error {
 public:
  explicit InvalidData(const std::string& message) : std::runtime_error(message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};
// A value does not fit the fixed-width field it must be written to, or a read needs bytes
// beyond the end of a section.
struct FieldError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A text has no UTF-16 form (it is not well-formed UTF-8).
using zadidevi::EncodingError;

// Header tail of every file this system creates (four u32: 1, 65536, 65536, 0).
extern const Bytes HEADER_TAIL;

// Cue-list kinds and fixed values.
inline constexpr std::uint32_t MEMORY = 0;
inline constexpr std::uint32_t HOT = 1;
inline constexpr std::uint32_t NO_LOOP = 0xFFFFFFFF;
inline constexpr int DAT_HOT_CUES = 3;  // hot-cue slots a .DAT file carries (A to C)

// One section, kept whole: `data` runs from the tag to the end of the body.
struct Section {
  std::string tag;
  Bytes data;

  // The section of `tag` with `header_len` in its preamble and `payload` after it.
  // Throws FieldError when a length does not fit 32 bits.
  static Section build(std::string_view tag, std::uint64_t header_len, std::string_view payload);
  bool operator==(const Section&) const = default;
};

// One analysis file: its sections in file order and its opaque header tail.
struct AnlzFile {
  std::vector<Section> sections;
  Bytes header_tail = HEADER_TAIL;

  // Splits a whole file into its sections. Throws InvalidData ("not a Rekordbox analysis
  // file", "corrupt <tag> section at <offset>"); nothing partial is returned.
  static AnlzFile parse(std::string_view data);
  // The file's bytes: header (length 28, file length recomputed), then every section.
  Bytes to_bytes() const;
  // The first section tagged exactly `tag`, or nothing.
  const Section* get(std::string_view tag) const;
  // Every section tagged exactly `tag`, in file order.
  std::vector<const Section*> all(std::string_view tag) const;
  // The track path the PPTH section records ("" without one); malformed UTF-16 becomes
  // U+FFFD and trailing NULs are removed. Throws InvalidData for a PPTH section too short
  // to hold its length.
  std::string path() const;
};

// The folder of a track's analysis files on a stick, from the track's stick path:
// "/PIONEER/USBANLZ/Pddd/mmmmmmmm". Throws EncodingError for a text with no UTF-16 form.
std::string anlz_dir(std::string_view usb_path);

// Path section of a track at `usb_path` on the stick. Throws EncodingError.
Section ppth(std::string_view usb_path);
// MP3 frame-index section; only the total sample count (frames x 1152, low 32 bits) is set.
Section pvbr(std::optional<std::int64_t> mp3_frames);
// One beat entry: (beat within the bar, tempo x 100, time in ms).
struct BeatEntry {
  std::int64_t beat;
  std::int64_t tempo;
  std::int64_t time_ms;
  bool operator==(const BeatEntry&) const = default;
};
// The beat entries of `grid` over a track of `duration_ms` (markers of tempo <= 0 give none).
// Throws FieldError when a run's beat count, or the first marker's distance from the start
// in beats, is not a finite number that a grid section could count.
std::vector<BeatEntry> beats(const std::vector<TempoMarker>& grid, double duration_ms);
// Beat-grid section of those entries. Throws FieldError when an entry does not fit.
Section pqtz(const std::vector<TempoMarker>& grid, double duration_ms);
// The constant empty extended beat-grid section (56 bytes).
Section pqt2_empty();
// The beat grid of a parsed file, fitted into constant-tempo markers; empty without PQTZ.
// Throws FieldError when the section holds fewer entries than it counts.
std::vector<TempoMarker> read_grid(const AnlzFile& f);

// Waveform frames around data measured elsewhere. Throw FieldError when a length does not
// fit; `detail_section` throws std::domain_error for an entry size of 0.
Section preview_section(std::string_view tag, std::string_view data);
Section detail_section(std::string_view tag, std::uint64_t entry_bytes, std::uint64_t further_word,
                       std::string_view data);

// Cue predicates shared by both cue lists: a loop is stored as a loop only with an end
// after its start; its end field is the end in whole ms (ties to even), else NO_LOOP.
bool stored_as_loop(const Cue& c);
std::int64_t loop_ms(const Cue& c);

// Basic cue list of `kind` (HOT or MEMORY) holding `cues` in the given order. Throws FieldError.
Section pcob(std::uint32_t kind, const std::vector<Cue>& cues);
// The cues of one PCOB section in stored order. Throws FieldError on a truncated entry.
std::vector<Cue> pcob_cues(const Section& s);

// Extended cue list of `kind` with names, colours and loop lengths in beats at `bpm`.
// Throws FieldError or EncodingError (a name with no UTF-16 form).
Section pco2(std::uint32_t kind, const std::vector<Cue>& cues, double bpm);
// rekordbox's hot-cue colour code of `colour` (1 to 16), 0 outside the palette.
int rekordbox_cue_code(std::int64_t colour);
// The cues of one PCO2 section in stored order. Throws FieldError on a truncated entry.
std::vector<Cue> pco2_cues(const Section& s);

// The cues of a track from its parsed .DAT and .EXT files (either may be absent), by position.
std::vector<Cue> read_cues(const AnlzFile* dat, const AnlzFile* ext);

// A track's cues divided for a stick: (hot cues by descending slot, memory cues by
// descending position), duplicates of memory cues dropped, unnamed intro/outro named.
std::pair<std::vector<Cue>, std::vector<Cue>> cue_lists(const std::vector<Cue>& cues);

}  // namespace zadidevi::rekordbox::anlz
