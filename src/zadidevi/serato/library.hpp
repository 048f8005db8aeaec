// A Serato library as the toolkit reads and writes it: the "_Serato_" folder with its
// "database V2" (one "otrk" record per track) and its crate files in "Subcrates" (nesting
// written as "%%" in the file name). Holds the conversions between Serato's stored paths
// and local locations, between track records and the model's Track, between Serato's
// markers and the model's cues and grid, the crate tree, the reader (read_serato) and the
// writer (write_serato) with its pass that stamps cues, loops and grids into the audio files.
// Called by the toolkit's read and write entry points through the table of formats, and by
// the Serato editor. Warnings and progress texts are English.
// Thread-safety: no state; everything runs on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zadidevi/formats.hpp"
#include "zadidevi/model.hpp"
#include "zadidevi/paths.hpp"
#include "zadidevi/serato/binfile.hpp"
#include "zadidevi/serato/markers.hpp"
#include "zadidevi/system_facts.hpp"

namespace zadidevi::serato {

inline constexpr std::string_view kSeratoFolder = "_Serato_";
inline constexpr std::string_view kSmartCrateDir = "SmartCrates";
inline constexpr int MAX_SAVED_LOOPS = 8;
inline constexpr double DUPLICATE_MS = 5.0;

// Throws SeratoRunning with `message` when a process of Serato DJ runs.
void refuse_while_running(const SystemFacts& facts, const std::string& message);

// ---------------------------------------------------------------------------------------
// Stored paths and track records.

// The stored form of a location: "/" separators, the volume root (compared without case)
// or a drive letter taken off, no leading "/".
std::string to_serato_path(std::string_view location, std::string_view volume_root);
// The local location of a stored path: the root (without trailing "/") + "/" + the path.
std::string from_serato_path(std::string_view pfil, std::string_view volume_root);
// A stored path or location made comparable: backslashes as "/", lower case.
std::string path_key(std::string_view path);

// Typed reads of a record's child: the text trimmed ("" when absent or no text); the
// integer (nothing when absent or of another kind).
std::string text_field(const Field& record, std::string_view tag);
std::optional<std::int64_t> int_field(const Field& record, std::string_view tag);
// Serato's display texts: "3:45" -> 225.0 (0.0 when a part is no number); the leading run
// of digits and dots ("320.0kbps" -> 320.0, else 0.0); a rate in Hz ("44.1k" -> 44100).
double parse_duration(std::string_view text);
double parse_number(std::string_view text);
int parse_sample_rate(std::string_view text);

// Serato's mark of a record whose file it did not find ("bmis" true) is kept in the
// track's `extra` under this name, as "1", so that writing the track back keeps it; a track
// without it (from another program, or found by Serato) is written with the mark cleared.
inline constexpr std::string_view kMissingMark = "serato_bmis";

// The track of one "otrk" record at position `index` of the database (the version field
// counts), or nothing when it has no usable "pfil". A record marked missing ("bmis" true,
// or a non-zero number) gives a track marked in `extra` (kMissingMark).
std::optional<Track> track_from_fields(const Field& record, std::string_view volume_root, std::size_t index);

// The child fields of a track's "otrk" record, in Serato's order; "bmis" true only for a
// track that carries kMissingMark.
std::vector<Field> track_fields(const Track& track, const SeratoWriteOptions& options);
// Today's date in UTC.
Date today();
// Replaces the children of `existing` whose tags `fresh` holds by `fresh`, the others kept after.
void merge_track(Field& existing, const std::vector<Field>& fresh);

// ---------------------------------------------------------------------------------------
// Marks: Serato's markers and grid to and from the model's cues and tempo markers.

// Hot cues in stored order, then the loops of positive length by index; colours displayed.
std::vector<Cue> cues_from_serato(const Markers2& markers);
// One downbeat marker per grid marker whose tempo is known or can be worked out.
std::vector<TempoMarker> grid_from_serato(const std::vector<GridMarker>& markers);
// Adds `ms` to every cue position, loop end and tempo marker of `track`, in place.
void move_track(Track& track, double ms);
// A deep copy of `track` moved by `ms`.
Track moved_track(const Track& track, double ms);
// The track's cues, loops, colour and lock in Serato's slots, with notes on what did not fit.
std::pair<Markers2, std::vector<std::string>> markers_for_track(const Track& track, const SeratoWriteOptions& options);
// The grid as Serato's markers: beats to the next marker, the tempo on the last.
std::vector<GridMarker> grid_to_serato(const std::vector<TempoMarker>& grid);

// ---------------------------------------------------------------------------------------
// Crates.

// Puts the crate `names` (its file name split at "%%") with `track_ids` into the tree under
// `root`, making the folders it needs (a crate standing where a folder is needed becomes
// the folder's first child, or leaves when it lists nothing).
void place_crate(Playlist& root, const std::vector<std::string>& names, const std::vector<std::string>& track_ids);
// The crate file name of a path: each name's \/:*?"<>| as "-", "%%" as "%", trimmed,
// "Untitled" when empty; joined by "%%"; ".crate" after.
std::string crate_filename(const std::vector<std::string>& names);
// The fields of a crate file listing `pfils` in order.
std::vector<Field> crate_fields(const std::vector<std::string>& pfils);

// ---------------------------------------------------------------------------------------
// Reading and writing whole libraries.

// Told the number of steps once, then one tick per track, by the tag pass (both optional).
struct StepCounter {
  std::function<void(std::int64_t)> steps;
  std::function<void()> tick;
};

// Prints each message as a line on the standard output (the default of both directions).
void print_progress(const std::string& message);

// The library of the Serato folder found at `path` (find_serato_dir): its tracks, their
// marks from the audio files' tags (unless switched off), the crate tree, and warnings.
// Throws NotFound without a library, the database's read errors; a malformed crate is
// skipped with a warning.
Library read_serato(const std::filesystem::path& path, const SeratoReadOptions& options, const Resolver& resolve,
                    const Progress& progress = print_progress);
// The per-file step of read_serato: cues, grid, lock and colour of each track from its file.
void read_file_tags(Library& library, const Resolver& resolve, const Progress& progress);

// Writes `library` into `out_dir`/_Serato_: the database (merged into `base_database` when
// given) and one crate per playlist, then, with `write_file_tags`, each track's marks into
// its audio file. Throws SeratoRunning before anything is written while Serato DJ runs.
SeratoWriteResult write_serato(const Library& library, const std::filesystem::path& out_dir,
                               const SeratoWriteOptions& options, const Resolver& resolve,
                               const Progress& progress = print_progress, const StepCounter& counter = {},
                               const SystemFacts& facts = system_facts());
// The tag pass of write_serato: counts written files and appends warnings to `result`.
void write_file_tags(const Library& library, const SeratoWriteOptions& options, const Resolver& resolve,
                     SeratoWriteResult& result, const Progress& progress, const StepCounter& counter = {});

}  // namespace zadidevi::serato
