// The rekordbox installation that a library belongs to, resolved from its master.db in
// one place: the playlist list file, the share folder of the analysis files, the settings
// file, and, for rekordbox run by Wine, the prefix's drive letters through which its
// stored track paths name files here (and back).
// Layouts: macOS (~/Library/Pioneer/rekordbox, settings under Library/Application
// Support/Pioneer/rekordbox6); a Wine prefix (drive_c/users/<user>/AppData/Roaming/Pioneer/
// rekordbox, settings in the sibling rekordbox6); any other (pinned) folder, whose share
// folder lies beside master.db and whose settings are found as in those layouts when there.
// Callers: every reader of these places (write preflight, sync-state audit, analysis
// files, the collection readers, the stick export) and every writer of a track path into
// master.db. Thread-safety: plain functions; an Installation is an immutable value and the
// file system is only read.
#pragma once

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
  std::filesystem::path database;   // master.db
  std::filesystem::path playlists;  // masterPlaylists6.xml beside it
  std::filesystem::path share;      // the analysis files: "share" beside master.db
  std::filesystem::path settings;   // rekordbox3.settings, read only; need not exist
  std::filesystem::path wine_prefix{};  // the Wine prefix holding master.db; empty when none
  std::vector<Drive> drives{};          // its drive letters, in letter order; empty without a prefix
  bool operator==(const Installation&) const = default;
};

// The installation of the library `db`. The settings file is the first existing of: the
// macOS place beside a .../Library/Pioneer/rekordbox folder, the Windows place beside a
// .../Pioneer/rekordbox folder (rekordbox6/rekordbox3.settings), and, outside a Wine
// prefix, the user's macOS place (~/Library/Application Support/Pioneer/rekordbox6); the
// first of them when none exists. A prefix is the parent of the nearest "drive_c" folder
// above master.db. Reads only the file system; never throws.
Installation installation_of(const std::filesystem::path& db);
// installation_of(REKORDBOX_DB()), resolved once, at the first call, for the whole run.
const Installation& INSTALLATION();

// The drive letters of a Wine prefix: each link "<letter>:" of prefix/dosdevices (any
// case), its target taken relative to dosdevices when relative. Never throws; empty when
// the folder cannot be read.
std::vector<Drive> wine_drives(const std::filesystem::path& prefix);

// The file here that a track path stored in master.db names. A drive-letter path ("C:/x",
// "z:\\x") goes through the installation's drive of that letter: ".." never climbs above
// the drive, and when the exact path is missing each component is looked up as Windows
// compares names (upper-case equal), the exact name first, else the first such name in
// name order; from the first component found neither way on, the rest is kept as stored.
// Any other text (a drive-relative "C:x" or "C:", a network path, a POSIX path) and a
// letter without a drive come back as stored.
std::string track_file(std::string_view stored, const Installation& installation);
// The text rekordbox of this installation stores for the file `file`: under Wine the
// drive-letter form ("C:/users/dj/x.mp3", forward slashes) through the drive whose folder
// holds the file most closely (the earlier letter on a tie); else, and when no drive holds
// it, the path itself. A relative `file` is taken from the current folder.
std::string stored_path(const std::filesystem::path& file, const Installation& installation);

}  // namespace tessera::rekordbox
