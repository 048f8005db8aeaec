// The export's staging folder on the stick: its creation with the export's mark, the list
// of what the export wrote in it, and its removal. The mark is what proves, later and on
// any computer, that a hidden ".quillmarsh-" folder and the entries a publication record
// names are this system's own: a record alone is only a name, which a stick prepared
// elsewhere may carry over the DJ's own folders.
//
// The mark is the file kStageMark directly in the staging folder. The export writes it
// when it creates the folder (with empty lists), and the publication rewrites it, before
// its record, with a token that the record carries too and with every folder and file
// (size included) of the staged "Contents" and "PIONEER" that it is about to move. Players
// read only "Contents" and "PIONEER".
//
// Called by the export (usb_writer.cpp) and the publication and its recovery
// (publication.cpp). Thread-safety: no state; the callers hold the stick root's lock where
// they say so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tessera/usbexport/usb_writer.hpp"

namespace tessera::usbexport {

// The mark's name in the staging folder.
inline constexpr std::string_view kStageMark = ".quillmarsh.stage.json";
// A mark lists every staged folder and file: about 25 MB for 100,000 tracks. A larger one
// is not ours.
inline constexpr std::uintmax_t kMaxMarkBytes = 64u << 20;

// What the export left in its staging folder, by paths relative to that folder with "/"
// between names ("Contents/Chloé Girard/titre.mp3"): the same paths name the entries once
// they are moved to the stick root. Entries whose name begins with "._" directly in the two
// top folders are not moved, and not listed.
struct StageContent {
  std::string mark;                               // the token the record carries too
  std::set<std::string> folders;                  // every folder below the two top folders
  std::map<std::string, std::uintmax_t> files;    // every regular file, with its size
};

// Creates a new staging folder directly in `racine`, named ".quillmarsh-<pid>-<12 hex>"
// (this process's id, so that a later export tells a folder a killed process left from one
// a running export still fills), with its mark. Throws the file system's errors (an
// existing name included, with nothing created).
std::filesystem::path create_stage(const std::filesystem::path& racine);

// The staged "Contents" and "PIONEER" of `stage`, walked without following links; links and
// other special entries are not listed (nothing in them is taken for the export's later).
// `mark` is left empty. Throws the file system's errors (a missing top folder included),
// and std::filesystem::filesystem_error (illegal_byte_sequence) for a name that a mark
// cannot carry: not UTF-8, or holding "/" or NUL.
StageContent list_stage(const std::filesystem::path& stage);

// Replaces the mark of `stage` with `content`, at once and flushed (a kill leaves the old
// mark or the new one). The caller announces the change. Throws the file system's errors.
void write_mark(const std::filesystem::path& stage, const StageContent& content);

// The mark of `stage`: none when `stage` is not a plain folder, or its mark is missing, a
// link, larger than any export writes, damaged or of another shape. Throws the file
// system's errors but absence.
std::optional<StageContent> read_mark(const std::filesystem::path& stage);

// Whether `folder` is provably a staging folder of this system that may be removed: it
// carries a mark (of any content: a mark cut short is still one), or it holds nothing but
// empty "Contents" and "PIONEER" folders, or nothing at all. Never throws (false).
bool provably_staging(const std::filesystem::path& folder) noexcept;

// Renames `stage` to a new name in its folder that carries this process's id in place of
// its owner's ("<kStagePrefix><pid>-removed-<12 hex>"): a removal this process begins and
// dies in leaves a dead process's folder, whoever made it. Announced to
// world.before_change. Returns the new path. Throws the file system's errors.
std::filesystem::path disown_stage(const std::filesystem::path& stage, const World& world);

// Removes `stage` and everything in it, the mark last and the folder after it, each step
// announced to world.before_change: a kill at any point leaves a folder that
// provably_staging still takes, or nothing. Throws the file system's errors.
void discard_stage(const std::filesystem::path& stage, const World& world);

}  // namespace tessera::usbexport
