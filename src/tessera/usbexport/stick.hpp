// The rekordbox sticks that are plugged in, as the collection manager's stick-state route
// sees them: which mounted volumes hold an export (`find_devices`), and the content of one
// stick's export.pdb (`read`), carried as plain records to the comparison (compare.hpp).
// Reads the device database with the declarative parser of tessera/vendor, which stands on
// the one device-database reader of formats/rekordbox; called by the route GET
// /api/manage/usb.
// Thread-safety: no state; each call opens its own file and builds its own records, so
// calls run on any thread at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/ordered_map.hpp"

namespace tessera::usbexport {

// The stick's paged device database, the one `read` reads, and its OneLibrary database,
// of which only the presence matters here. Relative to a volume's mount folder; the
// folder is recognised only as "PIONEER" in this case.
inline constexpr std::string_view PDB_PATH = "PIONEER/rekordbox/export.pdb";
inline constexpr std::string_view PLUS_PATH = "PIONEER/rekordbox/exportLibrary.db";

// One track row of the stick's export.pdb. Texts are decoded; "" where the stick has none.
struct UsbTrack {
  std::string id;  // the row's id in decimal
  std::string title;
  std::string artist;        // looked up in the stick's artists; "" when absent
  std::string key;           // likewise in its keys
  double tempo = 0;          // stored tempo / 100
  std::string path;          // audio file, as stored (normally with a leading "/")
  std::string analyze_path;  // .DAT analysis file, as stored
  std::string genre{};
  std::int64_t rating = 0;
  std::int64_t color_id = 0;
  std::string comment{};
  std::int64_t year = 0;
  // The collection's id of the track (row bytes 0x14), which rekordbox keeps beside the
  // stick's own numbering; 0 when the writer kept none.
  std::int64_t master_content_id = 0;
  bool operator==(const UsbTrack&) const = default;
};

// One row of the stick's playlist tree, a playlist or a folder.
struct UsbPlaylist {
  std::string id;
  std::string name;
  std::string parent;  // the containing folder's id in decimal, as stored
  bool is_folder = false;
  std::int64_t order = 0;
  std::vector<std::string> tracks{};  // UsbTrack ids of its entries, in entry order
  bool operator==(const UsbPlaylist&) const = default;
};

// One whole stick.
struct UsbLibrary {
  std::filesystem::path root;             // the volume's mount folder
  base::OrderedMap<UsbTrack> tracks;            // by id, in the order the rows were met
  base::OrderedMap<UsbPlaylist> playlists;      // by id, likewise
  bool has_plus = false;                  // root / PLUS_PATH exists
  std::vector<std::string> missing_files;     // track ids whose audio file is not on the stick
  std::vector<std::string> missing_analysis;  // track ids whose analysis file is not there
};

// A stick that cannot be read for a reason of this module (a table missing from the
// directory, a table type without a name, a row of another kind in a chain, a chain that
// leads back to a page it passed). The parser's and the system's errors pass unchanged.
struct StickError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The mounted volumes that hold a rekordbox export: the entries of `volumes` (hidden ones
// included, links followed) under which PDB_PATH, or failing that PLUS_PATH, exists;
// sorted component by component, names by code point. A missing or unlistable `volumes`
// gives nothing. An entry whose test fails for another reason than a missing path, a
// component that is not a folder or a link loop (access refused, an input-output error)
// is skipped and logged: one broken volume does not hide the others.
std::vector<std::filesystem::path> find_devices(const std::filesystem::path& volumes);
// The same over every folder of base::paths::stick_mount_roots(), merged and sorted.
std::vector<std::filesystem::path> find_devices();

// The stick mounted at `root`: every track and playlist-tree row of root / PDB_PATH, the
// entries attached to their playlist by entry index, artist, key and genre names
// resolved, whether PLUS_PATH is there and, when `check_files`, which tracks lost their
// audio or analysis file (a stored path that climbs out of the stick with ".." counts as
// missing). The file is read into memory, then one table at a time, only those named here:
// damage in another table is never met.
// Throws the system's error when the file cannot be opened, base::kaitai::KaitaiError in
// the words the stick list has always shown for a damaged file, and StickError (above); a
// missing tracks, playlist_tree or playlist_entries table is StickError whose message is
// the table's name between single quotes.
UsbLibrary read(const std::filesystem::path& root, bool check_files = true);

}  // namespace tessera::usbexport
