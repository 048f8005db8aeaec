// The collection catalogue: rekordbox's master.db read into one in-memory snapshot, the
// Catalog, with every live playlist and folder as a Node, one flat record per live track,
// the ordered entries of every playlist, the library's My Tags, rekordbox's change counter
// and the refusal text of a database version not validated for writing. Nothing here
// writes to the library.
// Callers: the collection manager (which caches the catalogue per database signature and
// completes its track records with energy estimates before serving it), the energy store's
// command line, the correction recipes, the mobile sync (load_catalog on its own
// connection, inside its own read transaction), the playlist tree and the smart playlists.
// Thread-safety: no lock and no state. load_catalog uses only the caller's connection.
// read_catalog owns `workdir` for the length of the call: two reads into one folder must
// not overlap; it reads the entries on a second connection, in a thread of its own. A finished Catalog is shared as std::shared_ptr<const Catalog>.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/ordered_map.hpp"

namespace tessera::sql {
class Database;
}

namespace tessera::manage {

// djmdContent.BPM holds the tempo times 100.
inline constexpr double BPM_SCALE = 100;
// djmdPlaylist.Attribute of the rows that become nodes; other kinds (smart playlists...)
// do not.
inline constexpr std::int64_t PLAYLIST = 0;
inline constexpr std::int64_t FOLDER = 1;
// The parent of a top-level playlist, folder or My Tag, and of one stored without parent.
inline constexpr std::string_view ROOT = "root";
// djmdMyTag.Attribute of a My Tag column (its tags have another value).
inline constexpr std::int64_t MYTAG_COLUMN = 1;

// A flat record, keys in a fixed order; values keep the database's own types (text or
// integer) unless a conversion is named.
using Record = nlohmann::ordered_json;

// One live playlist or folder.
struct Node {
  std::string id;
  std::string name;  // "" when missing
  std::string parent{ROOT};
  bool is_folder = false;
  std::int64_t seq = 0;    // position among its siblings; 0 when missing
  std::int64_t count = 0;  // entries of this id in the catalogue, a double entry counting twice
  bool operator==(const Node&) const = default;
};

// The whole collection as read. Its six fields are fixed once built; a holder may only
// complete the track records in place (the collection manager adds energy estimates)
// before sharing it.
struct Catalog {
  // Playlists and folders by Seq, then ID.
  std::vector<Node> nodes;
  // Track id -> record with the keys "id", "title", "artist", "album", "genre", "label",
  // "bpm", "key", "comment", "energy", "year", "rating", "color", "plays", "bitrate",
  // "seconds", "added", "path", "format", "stock", "cues", "playlists", "mytags", in that
  // order; tracks in the order of the database's track query.
  OrderedMap<Record> tracks;
  // Playlist id -> its entries of live tracks by TrackNo then row id; playlists in the
  // order of their first entry. Live playlists of every kind, nodes or not.
  OrderedMap<std::vector<std::string>> entries{};
  // rekordbox's local change counter; absent without its registry row.
  std::optional<std::int64_t> counter{};
  // My Tag records {"id", "name", "parent", "is_column", "seq"}, by parent then Seq.
  std::vector<Record> mytags{};
  // Why writes are refused for this database version; absent when they are allowed.
  std::optional<std::string> write_refusal{};

  // Track id -> the playlist ids of its entries (once per entry), built anew from
  // `entries` at each call; tracks without entries are absent.
  OrderedMap<std::vector<std::string>> memberships() const;
};

// The lower-case extension of a file path's last component (trailing slashes ignored);
// "" for an empty path, a name without a dot, one whose only dot leads, or one ending in
// a dot.
std::string format_of(std::string_view path);

// The catalogue from an open, keyed connection to master.db or a copy of it. Only reads;
// begins no transaction and leaves the connection open. Database errors reach the caller
// as sql::Error, except in the My Tag step, whose failure only leaves `mytags` empty.
Catalog load_catalog(sql::Database& connection);

// Snapshot of `path` into `workdir` (emptied first; the copy stays there after), the copy
// opened with rekordbox::master_db_key() (its derivation kept for the process) and read as
// load_catalog reads it, the entries on a second connection alongside, then closed. Throws
// rekordbox::RekordboxUnavailable: "Base Rekordbox introuvable : <path>" from the
// snapshot, the key's own message when it is not set, and "Base Rekordbox illisible :
// <error>" for any sql::Error of the opening, the key or the reading (nested as its
// cause). File-system errors of the copy pass unchanged.
Catalog read_catalog(const std::filesystem::path& path, const std::filesystem::path& workdir);

}  // namespace tessera::manage
