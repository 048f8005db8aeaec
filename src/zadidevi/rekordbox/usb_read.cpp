/*
 * Turns a stick's device database and per-track analysis files into a Library in memory, writing
 * nothing to the stick. The database is loaded whole first, and its name tables are indexed so
 * that each track row's ids can be swapped for text. Each row then becomes a Track, which gets its
 * grid and cues from its analysis files before it joins the library. Playlists come last, because
 * their entries are checked against the tracks already loaded.
 */
#include "zadidevi/rekordbox/usb.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fsutil.hpp"
#include "zadidevi/colours.hpp"
#include "zadidevi/errors.hpp"
#include "zadidevi/keys.hpp"
#include "zadidevi/rekordbox/anlz.hpp"
#include "zadidevi/rekordbox/onelibrary.hpp"
#include "zadidevi/rekordbox/pdb.hpp"
#include "zadidevi/rekordbox/usb_internal.hpp"
#include "zadidevi/rekordbox/xml.hpp"

namespace zadidevi::rekordbox::usb {

namespace fs = std::filesystem;
using detail::kPioneerFolders;
using detail::kRekordboxFolder;
using detail::kPdbName;
using detail::kPlusName;
using detail::kProgressEvery;
using detail::parse_if_present;
using detail::with_extension;

namespace {

// Track ids and playlist entries are both built with this prefix and must stay identical, or the
// lookup in read_playlist_tree drops every entry.
constexpr std::string_view kTrackPrefix = "rbusb:";

// The stick's device database: export.pdb when there is one, else exportLibrary.db.
struct StickDatabase {
  // Kept after loading so that an error about the playlists can name the database it came from.
  fs::path file;
  pdb::Pdb base;
};

// The first folder holding either database wins, so an exportLibrary.db under "PIONEER" is taken
// before an export.pdb under ".PIONEER". Both readers give the same pdb::Pdb, so later steps need
// not know which one ran.
StickDatabase read_stick_database(const fs::path& root) {
  fs::path rekordbox_dir;
  for (const auto folder : kPioneerFolders) {
    const fs::path candidate = root / folder / kRekordboxFolder;
    if (base::fsutil::is_file(candidate / kPdbName) || base::fsutil::is_file(candidate / kPlusName)) {
      rekordbox_dir = candidate;
      break;
    }
  }
  const bool has_pdb = base::fsutil::is_file(rekordbox_dir / kPdbName);
  const fs::path database = rekordbox_dir / (has_pdb ? kPdbName : kPlusName);
  return {database,
          has_pdb ? pdb::read_pdb(base::fsutil::read_file(database)) : onelibrary::read_onelibrary(database)};
}

// The names the device database's rows point to, by id.
class NameLookup {
 public:
  // When two rows of a table share an id, the later name replaces the earlier.
  explicit NameLookup(const pdb::Pdb& base)
      : artists_(names_of(base.artists)),
        genres_(names_of(base.genres)),
        labels_(names_of(base.labels)),
        keys_(names_of(base.keys)) {
    for (const auto& album : base.albums) albums_[album.id] = album.name;
  }
  std::string artist(std::uint32_t id) const { return name(artists_, id); }
  std::string album(std::uint32_t id) const { return name(albums_, id); }
  std::string genre(std::uint32_t id) const { return name(genres_, id); }
  std::string label(std::uint32_t id) const { return name(labels_, id); }
  std::string key(std::uint32_t id) const { return name(keys_, id); }

 private:
  using Table = std::unordered_map<std::uint32_t, std::string>;
  static Table names_of(const std::vector<pdb::NamedRow>& rows) {
    Table out;
    for (const auto& row : rows) out[row.id] = row.name;
    return out;
  }
  // An id without a row gives an empty text, so a dangling reference leaves the field blank
  // instead of failing the whole read.
  static std::string name(const Table& table, std::uint32_t id) {
    const auto found = table.find(id);
    return found == table.end() ? std::string() : found->second;
  }
  Table artists_, genres_, labels_, keys_, albums_;
};

// The track of a device-database row, without its grid and cues.
Track track_of(const pdb::TrackRow& row, const NameLookup& names, const std::string& root_text) {
  // Row 42 becomes "rbusb:42". The two paths are joined as plain text, so the separator must come
  // from the start of row.file_path.
  Track t(std::string(kTrackPrefix) + std::to_string(row.id), root_text + row.file_path);
  t.title = row.title;
  t.artist = names.artist(row.artist_id);
  t.album = names.album(row.album_id);
  t.genre = names.genre(row.genre_id);
  t.label = names.label(row.label_id);
  t.remixer = names.artist(row.remixer_id);
  t.composer = names.artist(row.composer_id);
  t.comment = row.comment;
  // Zero stands for "not set" in the year and the track number, and the Track then keeps its
  // default.
  if (row.year != 0) t.year = std::to_string(row.year);
  if (row.track_number != 0) t.track_number = static_cast<int>(row.track_number);
  t.duration_s = row.duration;
  t.sample_rate = static_cast<int>(row.sample_rate);
  t.bitrate = static_cast<int>(row.bitrate);
  t.file_size = row.file_size;
  // The row holds hundredths of a BPM: 12850 becomes 128.5.
  t.bpm = row.tempo / 100.0;
  t.key = keys::parse_key(std::string_view(names.key(row.key_id)));
  t.rating = row.rating;
  // Colour ids count from 1 and the table from 0, so id 1 is entry 0; id 0 or one past the table
  // leaves the colour unset.
  if (row.color_id >= 1 && row.color_id <= colours::REKORDBOX_TRACK_COLOURS.size()) {
    t.colour = colours::REKORDBOX_TRACK_COLOURS[row.color_id - 1u].first;
  }
  t.play_count = row.play_count;
  if (!row.date_added.empty()) t.date_added = xml::read_date(row.date_added);
  return t;
}

// The track's grid and cues from its .DAT and .EXT files. Answers how many times the
// track counts among those without analysis: once without a .DAT file, once more when
// a field of its files cannot be read (the grid and cues then left empty).
std::size_t read_analysis(const pdb::TrackRow& row, const std::string& root_text, Track& t) {
  std::size_t without_analysis = 0;
  fs::path dat_file;
  // The path stored in the row is preferred. Without one, the folder is derived from the audio
  // path and the first file number, 0000, is assumed. If that path cannot be encoded, dat_file
  // stays empty and no file is looked for.
  if (!row.analyze_path.empty()) {
    dat_file = fs::path(root_text + row.analyze_path);
  } else {
    try {
      dat_file = fs::path(root_text + anlz::anlz_dir(row.file_path) + "/ANLZ0000.DAT");
    } catch (const anlz::EncodingError&) {
    }
  }
  const auto dat = dat_file.empty() ? std::nullopt : parse_if_present(dat_file);
  // Read independently of the .DAT file, so cues can still come from the .EXT file when the .DAT
  // is missing.
  const auto ext = dat_file.empty() ? std::nullopt : parse_if_present(with_extension(dat_file, ".EXT"));
  if (!dat) ++without_analysis;
  // A file that parsed may still hold a field that cannot be decoded. Grid and cues are then
  // dropped together, so the track never keeps half of its analysis.
  try {
    if (dat) t.grid = anlz::read_grid(*dat);
    t.cues = anlz::read_cues(dat ? &*dat : nullptr, ext ? &*ext : nullptr);
  } catch (const anlz::FieldError&) {
    ++without_analysis;
    t.grid.clear();
    t.cues.clear();
  }
  return without_analysis;
}

// The playlist tree from the root down, each node once: a node whose parents loop is
// never reached. Entries of tracks the library lacks are dropped.
void read_playlist_tree(const pdb::Pdb& base, const fs::path& database, Library& library) {
  // Siblings keep their database order. The pointers lead into base.playlists, which must stay
  // unchanged while the tree is built.
  std::unordered_map<std::uint32_t, std::vector<const pdb::PlaylistNode*>> children;
  for (const auto& node : base.playlists) children[node.parent].push_back(&node);
  std::unordered_set<std::uint32_t> placed;
  // `into` lies `depth` levels below the root.
  const std::function<void(std::uint32_t, Playlist&, std::size_t)> build = [&](std::uint32_t parent, Playlist& into,
                                                                               std::size_t depth) {
    const auto found = children.find(parent);
    if (found == children.end()) return;
    for (const pdb::PlaylistNode* node : found->second) {
      // Of rows sharing an id, only the first one reached is kept. This also ends the recursion
      // for a folder with id 0 and parent 0, which would otherwise be its own child forever.
      if (!placed.insert(node->id).second) continue;
      // Top-level nodes have depth 0, so kMaxDepth levels are accepted and a node one level deeper
      // throws. This bounds the recursion on the call stack.
      if (depth >= base::nesting::kMaxDepth) throw_too_deep(database.string(), "playlist folders");
      if (node->is_folder) {
        Playlist folder = Playlist::folder(node->name);
        // The folder is filled before it is moved into its parent, so the reference passed down
        // stays valid throughout the call.
        build(node->id, folder, depth + 1);
        into.children.push_back(std::move(folder));
      } else {
        std::vector<std::string> ids;
        for (const std::uint32_t id : node->track_ids) {
          std::string track_id = std::string(kTrackPrefix) + std::to_string(id);
          // Order and repeated entries are kept; only ids without a loaded track are skipped.
          if (library.tracks.contains(track_id)) ids.push_back(std::move(track_id));
        }
        into.children.push_back(Playlist{node->name, std::move(ids)});
      }
    }
  };
  // Parent id 0 is the root, which has no row of its own here.
  build(0, library.playlists, 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reading

Library read_rekordbox_usb(const fs::path& path, const Progress& progress) {
  const fs::path root = find_stick_root(path);
  const StickDatabase stick = read_stick_database(root);
  const NameLookup names(stick.base);
  // For a stick mounted at "/", the root text is left empty: "/" followed by "/Contents/a.mp3"
  // would otherwise give "//Contents/a.mp3".
  const std::string root_text = root == root.root_path() && root.parent_path() == root ? std::string() : root.string();
  Library library;
  library.source = root.string();
  std::size_t without_analysis = 0;
  const std::size_t count = stick.base.tracks.size();
  for (std::size_t i = 0; i < count; ++i) {
    if ((i + 1) % kProgressEvery == 0) progress(fmt::format("Reading tracks {}/{}", i + 1, count));
    const pdb::TrackRow& row = stick.base.tracks[i];
    Track t = track_of(row, names, root_text);
    without_analysis += read_analysis(row, root_text, t);
    library.add_track(std::move(t));
  }
  if (without_analysis > 0) {
    library.warnings.push_back(std::to_string(without_analysis) + " track(s) have no analysis file (no grid or cues).");
  }
  // Must follow the track loop, since entries are matched against library.tracks.
  read_playlist_tree(stick.base, stick.file, library);
  return library;
}

}  // namespace zadidevi::rekordbox::usb
