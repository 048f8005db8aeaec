// The rekordbox installation that a library belongs to, resolved from its master.db in
// one place: the playlist list file, the share folder of the analysis files, the settings
// file, and, for rekordbox run by Wine, the prefix's drive letters through which its
// stored track paths name files here (and back).
// Layouts: macOS (~/Library/Pioneer/rekordbox, settings under Library/Application
// Support/Pioneer/rekordbox6); a Wine prefix (drive_c/users/<user>/AppData/Roaming/Pioneer/
// rekordbox, settings in the sibling rekordbox6), the library on any drive letter of it;
// any other (pinned) folder, whose share folder lies beside master.db and whose settings
// are found as in those layouts when there, else beside master.db.
// Callers: every reader of these places (write preflight, sync-state audit, analysis
// files, the collection readers, the stick export) and every writer of a track path into
// master.db. Thread-safety: plain functions; an Installation is an immutable value and the
// file system is only read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::rekordbox {

// One drive letter of a Wine prefix: an upper-case letter and the absolute, lexically
// normal folder its dosdevices link names.
struct Drive {
  char letter = 'C';
  std::filesystem::path folder;
  bool operator==(const Drive&) const = default;
};

struct Installation {
  std::filesystem::path database;   // master.db, its own links followed (linked_file)
  std::filesystem::path playlists;  // masterPlaylists6.xml beside it
  std::filesystem::path share;      // the analysis files: "share" beside master.db
  std::filesystem::path settings;   // rekordbox3.settings, read only; need not exist
  // Every place looked at for the settings, in the order they are tried; never empty, and
  // `settings` is the first of them that exists, else the first of them.
  std::vector<std::filesystem::path> settings_places{};
  std::filesystem::path wine_prefix{};  // the Wine prefix holding master.db; empty when none
  std::vector<Drive> drives{};          // its drive letters, in letter order; empty without a prefix
  bool operator==(const Installation&) const = default;
};

// The installation of the library `db`, once linked_file has followed master.db's own
// links: its folder holds the playlist list file and the share folder. The prefix, in
// order: the parent of the nearest "drive_c" folder above master.db; the folder holding
// the "dosdevices" of a path that goes through "dosdevices/<letter>:"; the same two on the
// folder with its links resolved; else the first of `known_prefixes` with a drive letter
// whose folder (other than "/", which holds every file) holds the library. The settings
// places, in order: the macOS place beside a .../Library/Pioneer/rekordbox folder, or the
// Windows place beside a .../Pioneer/rekordbox folder (rekordbox6/rekordbox3.settings);
// inside a Wine prefix, when master.db lies elsewhere in it, the roaming rekordbox6 folder
// of each of the prefix's users (drive_c/users/*, in name order, at most kMaxWineUsers);
// outside a prefix, the user's macOS place (~/Library/Application Support/Pioneer/
// rekordbox6); last, the folder of master.db itself. Reads only the file system; never throws.
inline constexpr std::size_t kMaxWineUsers = 64;
Installation installation_of(const std::filesystem::path& db, const std::vector<std::filesystem::path>& known_prefixes);
// installation_of(db, base::paths::wine_prefixes()).
Installation installation_of(const std::filesystem::path& db);
// installation_of(REKORDBOX_DB()), resolved once, at the first call, for the whole run.
const Installation& INSTALLATION();

// The file `path` names once its own symbolic links are followed (the last component's,
// at most kMaxLinkHops, a relative target taken from the link's folder); `path` itself
// when it is no link. A dangling link gives the last target named. Never throws.
inline constexpr int kMaxLinkHops = 40;
std::filesystem::path linked_file(const std::filesystem::path& path);

// The paths as the user reads them in a message: their texts joined by " ; ".
std::string joined_paths(const std::vector<std::filesystem::path>& paths);

// The Windows users' folders of a prefix (drive_c/users/*, folders only), in name order, at
// most kMaxWineUsers; none when the folder cannot be read. Never throws.
std::vector<std::filesystem::path> wine_users(const std::filesystem::path& prefix);

// The drive letters of a Wine prefix: each link "<letter>:" of prefix/dosdevices (any
// case), its target taken relative to dosdevices when relative. Never throws; empty when
// the folder cannot be read.
std::vector<Drive> wine_drives(const std::filesystem::path& prefix);

// Whether `stored` is an absolute drive-letter path ("C:/x", "z:\\x", "D:/"): a letter, a
// colon and a separator.
bool drive_path(std::string_view stored);
// Whether `stored` is an absolute Windows path: a drive-letter path, or one that begins
// with two backslashes (a network path "\\server\share\x", the long and device forms
// "\\?\C:\x" and "\\.\C:\x"). Such a path is never relative: when no drive maps it,
// it names a file that is not here.
bool windows_path(std::string_view stored);

// The file here that a track path stored in master.db names. A drive-letter path ("C:/x",
// "z:\\x", also behind the long form "\\?\" or "\\.\") goes through the installation's
// drive of that letter: ".." never climbs above the drive, and when the exact path is
// missing each component is looked up as Windows compares names (upper-case equal), the
// exact name first, else the first such name in name order; from the first component
// found neither way on, the rest is kept as stored. Any other text (a drive-relative "C:x"
// or "C:", a network path, a POSIX path) and a letter without a drive come back as stored.
std::string track_file(std::string_view stored, const Installation& installation);

// What two stored paths are compared by to tell whether they name one file: with
// `look_at_disk`, the device and inode of the file track_file names when it exists; else
// (and for a file that is not there) that file's absolute, lexically normal path; a path
// that names nothing here (relative, or a Windows path no drive maps) by its text. Keys of
// different kinds never compare equal.
std::string file_key(std::string_view stored, const Installation& installation, bool look_at_disk);

// Whether rekordbox of this installation can open `file`: always outside a Wine prefix;
// under Wine, only when one of the prefix's drives holds it (stored_path gives a
// drive-letter form).
bool program_opens(const std::filesystem::path& file, const Installation& installation);
// The French sentence for a file or folder `place` that rekordbox under Wine could not open
// (program_opens false): what is true, naming the prefix, and what to do.
std::string unreachable_text(const std::filesystem::path& place, const Installation& installation);

// The text rekordbox of this installation stores for the file `file`: under Wine the
// drive-letter form ("C:/users/dj/x.mp3", forward slashes) through the drive whose folder
// holds the file most closely (the earlier letter on a tie); else, and when no drive holds
// it, the path itself. A relative `file` is taken from the current folder.
std::string stored_path(const std::filesystem::path& file, const Installation& installation);

}  // namespace tessera::rekordbox
