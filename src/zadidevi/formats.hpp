// The contract between the toolkit's entry points (read, write, open in api.hpp) and the
// format readers, writers and editors: the records they exchange, the few stick and
// Serato layout helpers the entry points need themselves, and the table through which
// each format plugs in. A format whose entry in the table is empty is refused by the
// entry points with FormatUnavailable naming the format; nothing pretends to read it.
// The table is filled once at start-up (or by a test, through ScopedFormatHooks); the
// entry points take a copy of it at each call.
// Thread-safety: the table is guarded by a mutex; the helpers are pure file-system reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zadidevi/edit.hpp"
#include "zadidevi/keys.hpp"
#include "zadidevi/model.hpp"
#include "zadidevi/offsets.hpp"
#include "zadidevi/paths.hpp"
#include "zadidevi/system_facts.hpp"

namespace zadidevi {

using keys::KeyNotation;
using offsets::Mp3Decoder;

// Receives one short English progress line for a person; what it returns is ignored.
using Progress = std::function<void(const std::string&)>;
// The default progress: accepts its text and does nothing. ("_quiet")
void quiet(const std::string& message);

// ---------------------------------------------------------------------------------------
// Serato layout.

inline constexpr std::string_view DATABASE_FILE = "database V2";
inline constexpr std::string_view CRATE_DIR = "Subcrates";

// The Serato folder for `path`: its parent when `path` is a file named "database V2", the
// path itself when "database V2" is a file in it, its "_Serato_" when the file lies
// there. Throws NotFound "no Serato 'database V2' found at <path>" otherwise.
std::filesystem::path find_serato_dir(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------
// Device exports (USB sticks).

// The first of `path` (absolute, links resolved) and its parents, nearest first, that
// holds PIONEER or .PIONEER / rekordbox / export.pdb or exportLibrary.db. Throws NotFound
// "no PIONEER/rekordbox/export.pdb at or above <path>" when none does.
std::filesystem::path find_stick_root(const std::filesystem::path& path);

// "/" followed by `file`'s path below `folder` with "/" separators, both resolved first;
// nothing when the file does not lie below the folder. Never throws.
std::optional<std::string> stick_path(const std::filesystem::path& file, const std::filesystem::path& folder);

// ---------------------------------------------------------------------------------------
// Records exchanged with the format readers and writers.

struct MixxxReadOptions {
  Mp3Decoder mp3_decoder = Mp3Decoder::MAD;
  bool include_hidden_playlists = false;
};

struct MixxxWriteOptions {
  Mp3Decoder mp3_decoder = Mp3Decoder::MAD;
  std::optional<std::filesystem::path> base_database;
  bool playlists_as_crates = false;
  bool overwrite_existing = true;
  bool memory_cues_to_hot_cues = true;
  KeyNotation key_notation = KeyNotation::MUSICAL;
  bool replace_playlists = false;
};

struct MixxxWriteResult {
  std::vector<std::filesystem::path> files;
  std::int64_t added = 0;
  std::int64_t updated = 0;
  std::vector<std::string> warnings;
};

struct SeratoReadOptions {
  std::string volume_root;
  bool read_file_tags = true;
};

struct SeratoWriteOptions {
  std::string volume_root;
  KeyNotation key_notation = KeyNotation::MUSICAL;
  bool write_file_tags = false;
  int max_hot_cues = 8;
  bool memory_cues_to_hot_cues = true;
  std::optional<std::filesystem::path> base_database;
  // Replace the marks a file already holds even where the track has none: without it, a
  // track without grid keeps the file's grid and one without cues keeps the file's cues.
  bool replace_marks = false;
};

struct SeratoWriteResult {
  std::vector<std::filesystem::path> files;
  std::int64_t tags_written = 0;
  std::vector<std::string> warnings;
};

// Whether a stick also gets the OneLibrary database exportLibrary.db.
enum class OneLibraryMode { AUTO, ON, OFF };
std::string_view to_string(OneLibraryMode mode);  // "auto", "on", "off"

struct UsbWriteOptions {
  bool copy_missing = true;
  bool waveforms = true;
  std::string device_name;
  int workers = 0;
  bool transcode = true;
  OneLibraryMode onelibrary = OneLibraryMode::AUTO;
};

struct UsbWriteResult {
  std::vector<std::filesystem::path> files;
  std::int64_t tracks = 0;
  std::int64_t copied = 0;
  std::int64_t transcoded = 0;
  std::int64_t measured = 0;
  std::int64_t reused = 0;
  std::int64_t placeholders = 0;
  std::vector<std::string> warnings;
};

// The rekordbox XML writer's options (also exported as RekordboxXmlOptions).
struct RekordboxWriteOptions {
  KeyNotation key_notation = KeyNotation::CAMELOT;
  bool memory_cues = true;
  bool hot_cues_as_memory = false;
};

struct XmlWriteResult {
  std::vector<std::filesystem::path> files;
  std::vector<std::string> warnings;
};

// ---------------------------------------------------------------------------------------
// The table of formats. Each entry calls the format module with the arguments its
// contract names; an empty entry means the format is not available in this build.

struct FormatHooks {
  // Readers. Mixxx and Serato get the resolver of stored locations; the XML reader takes
  // the path only; the master.db reader reads beat grids when `read_grids`.
  std::function<Library(const std::filesystem::path&, const MixxxReadOptions&, const Resolver&, const Progress&)>
      read_mixxx;
  std::function<Library(const std::filesystem::path&)> read_rekordbox_xml;
  std::function<Library(const std::filesystem::path&, const Progress&, bool read_grids)> read_rekordbox_db;
  std::function<Library(const std::filesystem::path&, const Progress&)> read_rekordbox_usb;
  std::function<Library(const std::filesystem::path&, const SeratoReadOptions&, const Resolver&, const Progress&)>
      read_serato;

  // Writers: the library, the XML file / the stick folder / the folder that holds
  // "_Serato_" / the output folder of "mixxxdb.sqlite", the options, then resolver and progress.
  std::function<XmlWriteResult(const Library&, const std::filesystem::path&, const RekordboxWriteOptions&)>
      write_rekordbox_xml;
  std::function<UsbWriteResult(const Library&, const std::filesystem::path&, const UsbWriteOptions&,
                               const Resolver&, const Progress&)>
      write_rekordbox_usb;
  // The process list it asks whether Serato DJ runs comes last.
  std::function<SeratoWriteResult(const Library&, const std::filesystem::path&, const SeratoWriteOptions&,
                                  const Resolver&, const Progress&, const SystemFacts&)>
      write_serato;
  std::function<MixxxWriteResult(const Library&, const std::filesystem::path&, const MixxxWriteOptions&,
                                 const Resolver&, const Progress&)>
      write_mixxx;

  // The stick writer's copy routine: copies `file` of `track` below `drive` (under
  // "Contents/<artist>/<album>/"), answering the drive-relative path (leading "/") and
  // whether it really copied (false when a file of the same size was already there).
  std::function<std::pair<std::string, bool>(const std::filesystem::path& file, const Track& track,
                                             const std::filesystem::path& drive)>
      copy_to_stick;

  // In-place editors: the library's path (and Serato's volume root), the location map and
  // the process list their save asks (null: the host's).
  std::function<std::unique_ptr<Editor>(const std::filesystem::path&, const PathMap&, const SystemFacts*)>
      open_rekordbox;
  std::function<std::unique_ptr<Editor>(const std::filesystem::path&, const std::string& volume_root, const PathMap&,
                                        const SystemFacts*)>
      open_serato;
  std::function<std::unique_ptr<Editor>(const std::filesystem::path&, const PathMap&, const SystemFacts*)> open_mixxx;
};

// A copy of the table as it stands.
FormatHooks format_hooks();
// Replaces the whole table.
void set_format_hooks(FormatHooks hooks);

// Installs a table for the life of the object and puts the previous one back after.
class ScopedFormatHooks {
 public:
  explicit ScopedFormatHooks(FormatHooks hooks) : previous_(format_hooks()) { set_format_hooks(std::move(hooks)); }
  ~ScopedFormatHooks() { set_format_hooks(std::move(previous_)); }
  ScopedFormatHooks(const ScopedFormatHooks&) = delete;
  ScopedFormatHooks& operator=(const ScopedFormatHooks&) = delete;

 private:
  FormatHooks previous_;
};

}  // namespace zadidevi
