// Mixxx's library database "mixxxdb.sqlite" as the toolkit uses it: the tables and columns
// its statements touch, the cue-row codes and rates, and the routines shared by the
// reader, the writer and the in-place editor: finding the file, taking a private
// in-memory copy of it, reading its date texts and turning a track's cue rows into cues.
// Stored cue positions count interleaved samples of two channels; beat positions
// (beats.hpp) count frames.
// Thread-safety: no state; every call works on its own connection or values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "zadidevi/model.hpp"
#include "zadidevi/offsets.hpp"

namespace zadidevi::mixxx {

// A Mixxx database that cannot be read (snapshot's failure).
struct MixxxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kDatabaseFile = "mixxxdb.sqlite";

// Cue type codes of the `cues.type` column.
inline constexpr int HOT_CUE = 1;
inline constexpr int MAIN_CUE = 2;
inline constexpr int LOOP = 4;
inline constexpr int INTRO = 6;
inline constexpr int OUTRO = 7;

// The `cues.position` of a cue without a position (the column's default). Any other
// negative position is a cue before the first decoded sample.
inline constexpr double kNoPosition = -1.0;

// Stored sample positions count this many channels, whatever the file's own count.
inline constexpr int ENGINE_CHANNELS = 2;
// Hot-cue numbers this system writes are 0 to MAX_HOT_CUES - 1.
inline constexpr int MAX_HOT_CUES = 36;
// The rate assumed for a track without one (0 or NULL).
inline constexpr int DEFAULT_RATE = 44100;

// Track ids are this prefix and the decimal `library.id`.
inline constexpr std::string_view kIdPrefix = "mixxx:";

// `beats_version` texts the writer stores; the reader chooses by their prefixes.
inline constexpr std::string_view kBeatGridVersion = "BeatGrid-2.0";
inline constexpr std::string_view kBeatMapVersion = "BeatMap-1.0";

// Playlist names of a nested toolkit playlist are joined with this.
inline constexpr std::string_view kNameSeparator = " / ";

// One row of the `cues` table without its track: type, hotcue, position, length, color,
// label, as stored.
struct CueRow {
  base::sql::Value type;
  base::sql::Value hotcue;
  base::sql::Value position;
  base::sql::Value length;
  base::sql::Value color;
  base::sql::Value label;
};

// The database file for `path`: "mixxxdb.sqlite" inside it when it is a folder, else
// `path` itself. Throws NotFound "no Mixxx database at <candidate>" when the candidate is
// no regular file.
std::filesystem::path find_database(const std::filesystem::path& path);

// A private in-memory database holding a full copy of `db_path` as it is now, taken
// read-only and, failing that, read-only and immutable (no locks). The file is open only
// during the copy. Throws MixxxError "could not read <db_path>: <first>; <second>" when
// both attempts fail; errors that are not SQLite's pass through.
base::sql::Database snapshot(const std::filesystem::path& db_path);

// The calendar date of a stored ISO 8601 date or date-time text ("2024-01-31T12:34:56.000Z",
// "2024-01-31 12:34:56", "20240131", a week date), as written, no zone conversion.
// Nothing for NULL, 0, an empty text or a text that does not parse. Never throws.
std::optional<Date> stored_date(const base::sql::Value& value);

// Where Mixxx's stream of one file stands against the toolkit's times.
struct FileTiming {
  // Added to a stored Mixxx time to give the toolkit's time: offsets::mixxx_offset_ms,
  // except for an MP3 read by MAD (Debian's Mixxx), which places every kind of header
  // alike: its offset is then Mixxx's own start of the file below, whatever the header.
  double offset_ms = 0.0;
  // Mixxx's own start of the file in its stored time (0 or earlier): no cue lies before
  // it. An MP3's under MAD is one MPEG frame in whole milliseconds before the first decoded
  // sample, whatever the file's header (none, ffmpeg's Info tag, a LAME tag): where Mixxx
  // 2.3.3 stores a Serato cue at 0:00 (-2293.2 samples at 44.1 kHz, -2304 at 48 kHz).
  // Another file's is its first decoded sample, less the offset.
  double start_ms = 0.0;
  bool mp3 = false;  // an MP3 under MAD: its start is stored in Mixxx's own form
  std::optional<std::string> warning;  // the offset's, when it is only assumed
  // The stored position of the start at `rate`: an MP3's as Mixxx stores it (its whole
  // milliseconds times the samples per millisecond, -26 x 88.2 at 44.1 kHz), another
  // file's in whole stereo frames.
  double start_position(int rate) const;
};
// Assumed for an MP3 file that cannot be read: one frame at 44.1 kHz.
inline constexpr double kAssumedMp3FrameMs = 26.0;
// The timing of the file found for a track (none when not found), by the track's
// extension (lower case) and the Mixxx installation's MP3 decoder. Never throws for the file.
FileTiming file_timing(const std::optional<std::filesystem::path>& local, std::string_view extension,
                       offsets::Mp3Decoder decoder);

// The toolkit cues of one track's rows, in row order; rows that make no cue are skipped.
// `rate` (Hz, never 0) converts samples to ms; `offset_ms` is added to every time. A
// position of NULL or -1 is none; a time that still lies before `first_ms` after the
// offset (0 ms when not given: the start of the audio) is put there (a loop or range
// keeps its end). The reader gives its file's start (FileTiming) as `first_ms`.
std::vector<Cue> stored_cues(const std::vector<CueRow>& rows, int rate, double offset_ms,
                             std::optional<double> first_ms = std::nullopt);
// The cue of one row as stored_cues makes it; nothing for a row that makes no cue.
std::optional<Cue> stored_cue(const CueRow& row, int rate, double offset_ms,
                              std::optional<double> first_ms = std::nullopt);

// Helpers for stored values. A text holding a whole number (or a real) counts as that
// number; a blob or any other text counts as none.
std::optional<std::int64_t> integer_of(const base::sql::Value& value);
std::optional<double> real_of(const base::sql::Value& value);
// The text of a value: a text as is, a number in decimal, NULL and blobs "".
std::string text_of(const base::sql::Value& value);
// "mixxx:" and the number.
std::string track_id(std::int64_t library_id);

}  // namespace zadidevi::mixxx
