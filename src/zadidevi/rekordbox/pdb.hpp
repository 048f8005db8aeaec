// The players' device databases on a stick: the model `Pdb` of what one holds (tracks,
// the names they refer to, the playlist tree with its entries), the writer and reader of
// export.pdb, the writer and reader of exportExt.pdb that real exports hold beside it, and
// the signature by which two readings of a stick (export.pdb and exportLibrary.db) are
// compared. Called by the stick writer and reader and by the USB export's checks.
// Thread-safety: plain functions over values; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zadidevi/rekordbox/pdb_pages.hpp"

namespace zadidevi::rekordbox::pdb {

// One track of the device database. Ids refer to rows of the Pdb's name tables (0: none).
struct TrackRow {
  std::uint32_t id = 0;
  std::string title;
  std::string file_path;     // from the stick root, beginning with "/"
  std::string analyze_path;  // the .DAT analysis file, from the stick root
  std::string comment;
  std::string mix_name;
  std::string isrc;
  std::string date_added;    // YYYY-MM-DD
  std::string release_date;  // YYYY-MM-DD
  std::string analyze_date;  // YYYY-MM-DD
  bool autoload_hot_cues = true;
  std::uint32_t artist_id = 0;
  std::uint32_t composer_id = 0;
  std::uint32_t original_artist_id = 0;
  std::uint32_t remixer_id = 0;
  std::uint32_t album_id = 0;
  std::uint32_t genre_id = 0;
  std::uint32_t label_id = 0;
  std::uint32_t key_id = 0;
  std::uint32_t artwork_id = 0;
  std::uint32_t sample_rate = 0;  // Hz
  std::uint32_t file_size = 0;    // bytes
  std::uint32_t bitrate = 0;      // kbit/s
  std::uint32_t track_number = 0;
  std::uint32_t tempo = 0;  // BPM x 100
  std::uint16_t disc_number = 0;
  std::uint16_t play_count = 0;
  std::uint16_t year = 0;
  std::uint16_t sample_depth = 0;  // bits
  std::uint16_t duration = 0;      // seconds
  std::uint8_t color_id = 0;       // 0 none, 1-8 the colours
  std::uint8_t rating = 0;         // 0-5
  std::uint16_t file_type = 0;     // 1 MP3, 4 M4A, 5 FLAC, 11 WAV, 12 AIFF, 0 unknown
  std::uint32_t master_content_id = 0;  // the track's id in the library it came from
  std::uint32_t master_db_id = 0;       // that library's id
  bool operator==(const TrackRow&) const = default;
};

// A row of a name table (artists, genres, labels, keys, colours).
struct NamedRow {
  std::uint32_t id = 0;
  std::string name;
  bool operator==(const NamedRow&) const = default;
};
struct AlbumRow {
  std::uint32_t id = 0;
  std::uint32_t artist_id = 0;
  std::string name;
  bool operator==(const AlbumRow&) const = default;
};
struct ArtworkRow {
  std::uint32_t id = 0;
  std::string path;  // the 80x80 image, from the stick root
  bool operator==(const ArtworkRow&) const = default;
};

// One playlist or folder. `order` is the position among siblings; entries keep their order
// and duplicates.
struct PlaylistNode {
  std::uint32_t id = 0;
  std::uint32_t parent = 0;  // 0: the root
  std::uint32_t order = 0;
  std::string name;
  bool is_folder = false;
  std::vector<std::uint32_t> track_ids;  // empty for a folder
  bool operator==(const PlaylistNode&) const = default;
};

struct Pdb {
  std::vector<TrackRow> tracks;           // in the order read or to write
  std::vector<PlaylistNode> playlists;    // read: ordered by parent, then order, then id
  std::vector<NamedRow> artists;
  std::vector<AlbumRow> albums;
  std::vector<NamedRow> genres;
  std::vector<NamedRow> labels;
  std::vector<NamedRow> keys;
  std::vector<NamedRow> colors;           // read only: the writer always writes the eight fixed ones
  std::vector<ArtworkRow> artwork;
  std::string device_name;
  std::string export_date;                // YYYY-MM-DD
  bool operator==(const Pdb&) const = default;
};

// export.pdb for `base`: all 20 tables, the fixed colour, browse-label, menu and sort rows,
// and the export-property row (track count, `export_date`, version, `device_name`).
// Playlist entries are numbered from 1 in `track_ids` order. Throws PdbError for a row
// that no page can hold (naming the track or playlist), a text that is not UTF-8, an
// export date that is not 10 ASCII characters, or a playlist entry of a folder.
std::string write_pdb(const Pdb& base);

// The content of export.pdb's bytes. A node is made for every playlist-tree row (a later
// row of the same id replaces an earlier one); entries are attached to their playlist in
// ascending entry index and dropped when their playlist is unknown or a folder. Throws
// PdbError "not an export.pdb (unexpected page size)" for data shorter than a page or
// another page size, and PdbError for any other damage (see walk()).
Pdb read_pdb(std::string_view data);

// exportExt.pdb: My Tag tags and categories, their links to tracks, and the database
// property that names the library the tags belong to.
struct TagRow {
  std::uint32_t id = 0;
  std::uint32_t category = 0;  // 0 for a category itself
  std::uint32_t position = 0;  // within its category, or the category's own position
  bool is_category = false;
  std::string name;
  bool operator==(const TagRow&) const = default;
};
struct TagTrackRow {
  std::uint32_t track_id = 0;
  std::uint32_t tag_id = 0;
  bool operator==(const TagTrackRow&) const = default;
};
struct PdbExt {
  std::uint32_t master_db_id = 0;
  std::vector<TagRow> tags;  // categories and tags, in stored order
  std::vector<TagTrackRow> tag_tracks;
  bool operator==(const PdbExt&) const = default;
};

// exportExt.pdb for `ext`: its 9 tables, the tag rows, the tag-track rows and the
// database-property row. Throws PdbError as write_pdb does.
std::string write_pdb_ext(const PdbExt& ext);
// The content of exportExt.pdb's bytes. Throws PdbError as read_pdb does.
PdbExt read_pdb_ext(std::string_view data);

// One playlist of a signature: id, parent, order, name, folder flag, and the file paths
// of its entries in order.
using SignatureEntry =
    std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::string, bool, std::vector<std::string>>;
using Signature = std::vector<SignatureEntry>;

// `base` reduced to what two readings of one stick must agree on: every playlist node with
// its entries named by their tracks' file paths, sorted. Tracks' own ids and every other
// field are left out. Throws zadidevi::MissingKey naming the id when an entry names a
// track that `base` lacks.
Signature signature(const Pdb& base);

}  // namespace zadidevi::rekordbox::pdb
