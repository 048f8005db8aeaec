// Where the system keeps its files, resolved in one place. On macOS the folders of the
// platform (~/Library/Application Support/Tessera, ~/Library/Logs/Quillmarsh); on Linux
// the XDG folders ($XDG_DATA_HOME/Tessera, $XDG_STATE_HOME/Quillmarsh). rekordbox's own
// files keep their macOS names under $HOME.
// Thread-safety: pure functions of the environment; call after the environment is set.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace base::paths {

// The user's home folder: $HOME, else the password database's entry.
std::filesystem::path home();

// The per-user data folder of the system (APP_SUPPORT_DIR). Computed from the
// environment at each call; nothing is created.
std::filesystem::path app_support_dir();

// The user's downloads folder: $XDG_DOWNLOAD_DIR when set to an absolute path, else
// ~/Downloads (the same on macOS). Computed at each call; nothing is created.
std::filesystem::path downloads_dir();

// The Wine prefixes of the user, where programs for Windows keep their files on Linux:
// ~/.wine, $WINEPREFIX (absolute), then the folders in the places where prefix managers
// keep one prefix each: $XDG_DATA_HOME/wineprefixes, Bottles ($XDG_DATA_HOME/bottles/
// bottles and its Flatpak's), Lutris (~/Games). Each place gives at most
// kMaxPrefixesPerPlace folders, in name order. $WINEPREFIX is taken lexically normal,
// without a final "/". Folders that do not exist are skipped; a prefix named twice, or
// reached again through a link (the same folder by device and inode), comes once, by its
// first path. Never throws; empty on macOS.
inline constexpr std::size_t kMaxPrefixesPerPlace = 256;
std::vector<std::filesystem::path> wine_prefixes();
// The places wine_prefixes() looks in, as the user is told of them: ~/.wine, $WINEPREFIX
// (absolute, when set), then each prefix manager's folder joined with "*" (every folder in
// it is a prefix), whether they exist or not. Never throws; empty on macOS.
std::vector<std::filesystem::path> wine_prefix_places();

// Lexicon DJ's main library database. The setting QUILLMARSH_LEXICON_DB when it is set
// and not empty; else, on Linux, $XDG_CONFIG_HOME (default ~/.config) joined with
// "lexicon/main.db" when that is a regular file, else with "Lexicon/main.db" (on macOS the
// same two under ~/Library/Application Support). The last is returned without checking
// that it exists; never throws.
std::filesystem::path lexicon_database();

// The folders in which removable volumes are mounted, each holding one folder per mounted
// volume (macOS has one, "/Volumes"). The setting USB_ROOTS split at ":" (empty items
// dropped) when it is set and not empty; else, on Linux, /media/$USER and /run/media/$USER
// (the user's name from the password database when USER is unset), as udisks mounts them;
// on macOS "/Volumes". Nothing is checked; never throws.
std::vector<std::filesystem::path> stick_mount_roots();

// The folder of the application's log file.
std::filesystem::path log_dir();
// The log file itself: log_dir() / "quillmarsh.log".
std::filesystem::path log_file();

// The folder that holds the running executable.
std::filesystem::path executable_dir();

// The application's root folder (ROOT): the folder whose "static" subfolder holds the web
// page. The executable's folder when it holds "static", else its parent when that does,
// else the source checkout it was built from when that does (a build folder elsewhere),
// else the executable's folder.
std::filesystem::path app_root();

}  // namespace base::paths
