// Recognises the DJ libraries that a folder or a file holds, by fixed file and folder
// names alone: a rekordbox device export, a Serato library, a Mixxx database, rekordbox's
// master.db and, only when a folder holds none of these, rekordbox XML collections known
// by a marker in their first bytes. Source detection (sources.hpp) turns each entry into
// a descriptor; the drive listing asks is_hidden before it descends below a mount root.
// Nothing here writes, and nothing raises for a missing or unreadable path: a failed
// file-system query counts as "not there" and the answer is merely shorter.
// Thread-safety: no state; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/ordered_map.hpp"

namespace zadidevi {

// One library found: "format" (a Format text), "path", and for Serato "serato_root",
// in this order. "path" joins the given path with the fixed names; it is not made
// absolute and no link is resolved.
using LibraryEntry = base::OrderedMap<std::string>;

// Path prefixes of removable media, each with its trailing "/".
inline constexpr std::array<std::string_view, 4> REMOVABLE{"/media/", "/mnt/", "/Volumes/", "/run/media/"};

// Fixed names of the library layouts.
inline constexpr std::array<std::string_view, 2> kStickFolders{"PIONEER", ".PIONEER"};
inline constexpr std::string_view kRekordboxFolder = "rekordbox";
inline constexpr std::array<std::string_view, 2> kStickDatabases{"export.pdb", "exportLibrary.db"};
inline constexpr std::string_view kSeratoFolder = "_Serato_";
inline constexpr std::string_view kSeratoDatabase = "database V2";
inline constexpr std::string_view kMixxxDatabase = "mixxxdb.sqlite";
inline constexpr std::string_view kMixxxFolder = ".mixxx";
inline constexpr std::string_view kMasterDb = "master.db";
// A rekordbox XML collection holds this marker within its first kXmlHeadBytes bytes.
inline constexpr std::string_view kXmlMarker = "DJ_PLAYLISTS";
inline constexpr std::size_t kXmlHeadBytes = 2048;
inline constexpr std::size_t kMaxXmlEntries = 10;

// The libraries at `path`. A file is judged by its name (at most one entry); anything
// else is probed as a folder (a missing one yields nothing): device export, Serato,
// Mixxx, master.db, each at most once and in this order; only when none of them is
// found, up to ten "*.xml" files of the folder (by name) that hold the marker.
std::vector<LibraryEntry> detect_libraries(const std::filesystem::path& path);

// True when the file's first 2048 bytes hold "DJ_PLAYLISTS" wholly; false on any error.
bool is_rekordbox_xml(const std::filesystem::path& path);

// The volume root of a Serato library kept at `drive`: the text itself when it begins
// with one of REMOVABLE, else "/".
std::string serato_root(const std::filesystem::path& drive);

// True when `path` lies at or below `root` (compared on the text, no link resolved) and a
// component below `root` begins with "." or "$" (".mixxx" excepted).
bool is_hidden(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace zadidevi
