// Where filed tracks live on disk, and how a file path is compared with the collection's.
// The filing root (~/Music/Playlists), a normalised spelling of a path under which two
// spellings of one file compare equal (links resolved, composed Unicode, case folded),
// the set of the collection's paths in that spelling, and the folder that holds, or is to
// hold, the files of one playlist.
// Callers: the rekordbox web API (filing folders, whether rekordbox knows a file, through
// it the cleaner's filing step) and the intake of new tracks.
// Thread-safety: pure functions of a Library and the file system as it is read; nothing
// is written, created or cached (the root is worked out once).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::filing {

// The filing root: the home folder, then "Music", then "Playlists". Worked out at the
// first call from the home folder; neither resolved nor required to exist.
const std::filesystem::path& PLAYLISTS_ROOT();

// The comparison form of a path: made absolute, its links resolved and its dot components
// and repeated separators collapsed (missing parts kept as written), then NFC and full
// case folding. Never fails, a link loop included. A path whose text is not UTF-8 keeps
// its bytes after the resolution (no normalisation can apply to them).
std::string normal_path(const std::filesystem::path& path);

// The comparison form of every stored track path of the collection.
using KnownPaths = std::unordered_set<std::string>;
KnownPaths known_paths(const rekordbox::Library& library);
// Whether the comparison form of `path` is in `known`; the file need not exist.
bool is_known(const std::filesystem::path& path, const KnownPaths& known);

// The folder of a playlist's files: nothing for an unknown id or a folder's id. Else the
// folder below `root` that directly holds most of the playlist's stored files (a tie goes
// to the folder met first in the membership order; "below" is decided on the stored
// spelling, component by component), unless its case-folded name is another playlist's;
// else `root` / parent folder name / playlist name, with "/", ":" and "\" made "-" and
// dots and blanks trimmed from both ends, empty levels left out. Creates nothing.
std::optional<std::filesystem::path> playlist_folder(const rekordbox::Library& library, std::string_view playlist_id,
                                                     const std::filesystem::path& root = PLAYLISTS_ROOT());

}  // namespace tessera::filing
