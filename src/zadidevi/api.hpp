// The toolkit's three ways in: `read` any supported library into the model, `write` a
// model to a target of any kind but rekordbox's own database (with merge, location
// mapping, time-stamped backups and the drive safeguards), and `open` an editor on a
// rekordbox, Mixxx or Serato library. The USB export service reads the user's collection
// and writes the stick's staging folder through here.
// The format work is done by the readers, writers and editors plugged into the table of
// formats.hpp; a format with none is refused with FormatUnavailable naming it.
// Texts (progress lines, warnings, failures) are English. Backups are named after what
// they copy + ".zadidevi-" + the local time "%Y%m%d-%H%M%S" (+ "-2", "-3"... for more
// than one in a second) and lie beside it.
// Thread-safety: every call runs on the caller's thread and shares nothing with others.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/leftovers.hpp"
#include "zadidevi/edit.hpp"
#include "zadidevi/formats.hpp"
#include "zadidevi/model.hpp"
#include "zadidevi/paths.hpp"
#include "zadidevi/sources.hpp"
#include "zadidevi/system_facts.hpp"

namespace zadidevi {

// ---------------------------------------------------------------------------------------
// How write writes each kind of target. Plain records; nothing is checked when built.

// Target Mixxx. The writer's mp3_decoder comes from the descriptor, not from here.
struct MixxxOptions {
  KeyNotation key_notation = KeyNotation::MUSICAL;
  bool playlists_as_crates = false;
  bool memory_cues_to_hot_cues = true;
  bool overwrite_existing = true;
  // The database a new one starts from when the target has none yet.
  std::optional<std::filesystem::path> base;
};

// Target Serato. The writer's volume_root comes from the descriptor.
struct SeratoOptions {
  KeyNotation key_notation = KeyNotation::MUSICAL;
  bool file_tags = false;  // also write Serato's tags into the audio files
  int max_hot_cues = 8;
  bool memory_cues_to_hot_cues = true;
  // On a mounted drive, first copy onto it the tracks whose files lie elsewhere.
  bool copy_missing = true;
  std::optional<std::filesystem::path> base;
  // Also replace the marks of files where the track has none (see SeratoWriteOptions).
  bool replace_marks = false;
};

// Target RekordboxUsb.
struct RekordboxUsbOptions {
  bool copy_missing = true;
  bool waveforms = true;
  bool transcode = true;
  std::string device_name;
  OneLibraryMode onelibrary = OneLibraryMode::AUTO;
  bool xml = true;       // also write "rekordbox.xml" at the stick's root
  std::string xml_root;  // the stick root as the importing computer sees it; blank: as here
};

// Target RekordboxXml: the XML writer's own record under a second name.
using RekordboxXmlOptions = RekordboxWriteOptions;

// One of the four records, or none (monostate: the target kind's defaults).
using WriteOptions =
    std::variant<std::monostate, MixxxOptions, SeratoOptions, RekordboxXmlOptions, RekordboxUsbOptions>;

// What write returns: the paths written (backups never among them), warnings for the user
// and the summary of the library as written.
struct WriteResult {
  std::vector<std::filesystem::path> files;
  std::vector<std::string> warnings;
  Summary summary;
};

// ---------------------------------------------------------------------------------------
// The parameters given by name.

struct ReadArgs {
  // Read the data a format keeps beside its database: Serato's tags in the audio files,
  // the beat grids of rekordbox's analysis files.
  bool file_tags = true;
  Progress progress = quiet;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct WriteArgs {
  bool merge = false;  // fold the library into the one already at the target
  Progress progress = quiet;
  Clock clock = [] { return std::chrono::system_clock::now(); };  // the backups' time stamp
  // The process list asked whether the target's DJ program runs; null: the host's.
  const SystemFacts* facts = nullptr;
  // The process table asked whether the writer of a temporary folder left beside the
  // target has ended (its folder is then removed); null: the host's.
  const base::leftovers::World* leftovers = nullptr;
};

struct OpenArgs {
  // The process list the editor's save asks whether the library's DJ program runs; null:
  // the host's.
  const SystemFacts* facts = nullptr;
};

// ---------------------------------------------------------------------------------------
// Entry points.

// The library at `source`, every track's grid simplified and its `file` set to the local
// file of its location through `paths` (an empty map when absent). Failures of the reader
// reach the caller unchanged; FormatUnavailable when no reader of the kind is installed.
Library read(const Source& source, const std::optional<PathMap>& paths = std::nullopt, const ReadArgs& args = {});

// Writes `library` (never changed) to `target`. A Mixxx database that exists is copied
// beside itself by SQLite's online backup, written anew in a temporary folder and then
// moved over it; while Mixxx runs that is refused with MixxxRunning before anything is
// written. The temporary folder (".zadidevi-tmp-<mark>.<random>", the mark naming this
// process) is removed whatever happens; those that writers killed midway left beside the
// database go first, once their writer has ended. Throws InvalidValue for a RekordboxDb
// target and for a second library on a drive, TypeError for options of another kind,
// FormatUnavailable when the kind's writer is not installed (all before anything is
// written); failures of writers and of the file system reach the caller unchanged.
WriteResult write(const Library& library, const Source& target, const WriteOptions& options = {},
                  const std::optional<PathMap>& paths = std::nullopt, const WriteArgs& args = {});

// The editor of `source`'s library (rekordbox database, Serato, Mixxx). Throws
// InvalidValue "<format> libraries are written whole with write(), not opened" for XML
// and stick sources, FormatUnavailable when the kind's editor is not installed.
std::unique_ptr<Editor> open(const Source& source, const std::optional<PathMap>& paths = std::nullopt,
                             const OpenArgs& args = {});

// ---------------------------------------------------------------------------------------
// The safeguards write uses, offered for their tests.
namespace safeguards {

// The local time of `at` as "%Y%m%d-%H%M%S".
std::string stamp(std::chrono::system_clock::time_point at);

// What a backup of `path` is made as: a folder or a single file.
enum class BackupKind { FOLDER, FILE };

// The backup place of `path` with `stamp`, claimed at once as an empty folder or file so
// that no other save takes it meanwhile: "<name>.zadidevi-<stamp>", or when that is taken
// (a second save within the same second) "<name>.zadidevi-<stamp>-2", "-3"... which sort
// after it and before the next second's. An existing backup is never reused. Throws
// filesystem_error when the place cannot be made (no such folder, no permission), or
// when kMaxSameSecondBackups names are all taken.
inline constexpr int kMaxSameSecondBackups = 1000;
std::filesystem::path claim_backup(const std::filesystem::path& path, const std::string& stamp, BackupKind kind);

// Copies `path` (file or folder, permission bits and times kept) to the place claim_backup
// gives it and returns the copy; nothing when `path` does not exist. A copy that fails
// midway is removed before the failure passes on.
std::optional<std::filesystem::path> backup(const std::filesystem::path& path, const std::string& stamp);

// Whether the target already holds a library of its kind (never for RekordboxDb).
bool has_library(const Source& target);

// Throws InvalidValue "<folder> already has a <formats> library; putting a second library
// on a drive can break the first." when `folder` holds at its top (a device export, a
// Serato library) a library of another kind. A missing folder holds nothing.
void refuse_second_library(const std::filesystem::path& folder, const Source& target);

// Reads the stick at or above `root` back and writes its "rekordbox.xml" (Camelot keys),
// locations rewritten to the options' xml_root when it is not blank. Returns the file.
std::filesystem::path stick_xml(const std::filesystem::path& root, const RekordboxUsbOptions& options,
                                const Progress& progress, const FormatHooks& hooks);

// Copies onto the drive `root` every track's file that is not on it yet and repoints the
// track there; appends "Copied N track(s) onto <root>." when anything was copied.
void place_on_drive(Library& library, const std::filesystem::path& root, std::vector<std::string>& warnings,
                    const FormatHooks& hooks);

}  // namespace safeguards

}  // namespace zadidevi
