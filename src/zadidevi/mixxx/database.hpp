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

// The toolkit cues of one track's rows, in row order; rows that make no cue are skipped.
// `rate` (Hz, never 0) converts samples to ms; `offset_ms` is added to every time. A
// position of NULL or -1 is none; a time that still lies before 0 ms after the offset is
// put at 0 ms (a loop or range keeps its end).
std::vector<Cue> stored_cues(const std::vector<CueRow>& rows, int rate, double offset_ms);
// The cue of one row as stored_cues makes it; nothing for a row that makes no cue.
std::optional<Cue> stored_cue(const CueRow& row, int rate, double offset_ms);

// Helpers for stored values. A text holding a whole number (or a real) counts as that
// number; a blob or any other text counts as none.
std::optional<std::int64_t> integer_of(const base::sql::Value& value);
std::optional<double> real_of(const base::sql::Value& value);
// The text of a value: a text as is, a number in decimal, NULL and blobs "".
std::string text_of(const base::sql::Value& value);
// "mixxx:" and the number.
std::string track_id(std::int64_t library_id);

}  // namespace zadidevi::mixxx
