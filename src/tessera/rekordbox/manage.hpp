// The collection catalogue: rekordbox's master.db read into one in-memory snapshot, the
// Catalog, with every live playlist and folder as a Node, one Track per live track, the
// ordered entries of every playlist, the library's My Tags, rekordbox's change counter
// and the refusal text of a database version not validated for writing. Nothing here
// writes to the library.
// Callers: the collection manager (which caches the catalogue per database signature and
// completes its tracks with energy estimates before serving it; its answers give them
// their JSON form), the energy store's command line, the correction recipes, the mobile
// sync (load_catalog on its own connection, inside its own read transaction), the
// enrichment jobs and tools, the stick comparison, the studio, the playlist tree and the
// smart playlists.
// Thread-safety: no lock and no state. load_catalog uses only the caller's connection.
// read_catalog owns `workdir` for the length of the call: two reads into one folder must
// not overlap; it reads the entries on a second connection, in a thread of its own. A
// finished Catalog is shared as std::shared_ptr<const Catalog>.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ordered_map.hpp"

namespace base::sql {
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

// A column's value with the type the database gave it: a text (a blob as the text of its
// bytes), an integer or a real. A column's storage class varies between libraries (a year
// held as text, a rating as a real), and the catalogue passes it on as it is.
using Cell = std::variant<std::string, std::int64_t, double>;

// The text a cell holds; "" for a number.
const std::string& text_of(const Cell& cell);
// The number a cell holds (an integer widened); 0.0 for a text.
double number_of(const Cell& cell);
// The cell as a JSON value of the type the caller names (a text, an integer or a real),
// so that this header needs no JSON library.
template <class Json>
Json json_of(const Cell& cell) {
  return std::visit([](const auto& value) { return Json(value); }, cell);
}

// One live track. A Cell member that is NULL, the number 0, the empty text or the empty
// blob in the database takes its default ("" or the integer 0); every other value keeps its
// type. Texts named "text" here are converted from whatever the column holds.
struct CatalogTrack {
  std::string id;             // djmdContent.ID as text
  Cell title{};               // ""
  Cell artist{};              // ""
  Cell album{};               // ""
  Cell genre{};               // ""; a text has its blanks stripped
  Cell label{};               // ""
  double bpm = 0.0;           // SQLite's numeric reading of BPM / BPM_SCALE; 0.0 for NULL
  Cell key{};                 // "" (the key's ScaleName)
  Cell comment{};             // ""
  std::int64_t energy = 0;    // the comment's energy mark; the overlay may replace it
  Cell year{std::int64_t{0}};
  Cell rating{std::int64_t{0}};
  std::string color{"0"};     // ColorID as text; "0" when unset
  Cell plays{std::int64_t{0}};
  Cell bitrate{std::int64_t{0}};
  Cell seconds{std::int64_t{0}};
  std::string added{};        // the first ten characters of created_at; "" when unset
  Cell path{};                // ""; a Wine library's drive letters go through its prefix
  std::string format{};       // format_of the path's text
  std::string stock{};        // the first ten characters of StockDate; "" when unset
  std::int64_t cues = 0;      // live cue rows
  std::vector<std::string> playlists{};  // the playlist of each entry, in entry order
  std::vector<std::string> mytags{};     // the My Tags it carries, by TrackNo
  // Laid over by the energy store; absent until it sets them.
  std::optional<std::int64_t> energy_low{};
  std::optional<std::int64_t> energy_high{};
  std::optional<std::string> energy_source{};
  bool operator==(const CatalogTrack&) const = default;
};

// The Cell member of `track` named as the answers name it ("title", "artist", "album",
// "genre", "label", "key", "comment", "year", "rating", "plays", "bitrate", "seconds",
// "path"); nullptr for any other name.
const Cell* cell_named(const CatalogTrack& track, std::string_view name);

// One live My Tag: a column (Attribute MYTAG_COLUMN) or a tag under one.
struct MyTag {
  std::string id;              // as text
  Cell name{};                 // "" when unset, as Track's Cell members
  std::string parent{ROOT};    // ParentID as text; ROOT when unset
  bool is_column = false;
  Cell seq{std::int64_t{0}};   // 0 when unset, as Track's Cell members
  bool operator==(const MyTag&) const = default;
};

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
// complete the tracks in place (the collection manager adds energy estimates) before
// sharing it.
struct Catalog {
  // Playlists and folders by Seq, then ID.
  std::vector<Node> nodes;
  // Track id -> its track, in the order of the database's track query.
  base::OrderedMap<CatalogTrack> tracks;
  // Playlist id -> its entries of live tracks by TrackNo then row id; playlists in the
  // order of their first entry. Live playlists of every kind, nodes or not.
  base::OrderedMap<std::vector<std::string>> entries{};
  // rekordbox's local change counter; absent without its registry row.
  std::optional<std::int64_t> counter{};
  // The library's My Tags, by parent then Seq.
  std::vector<MyTag> mytags{};
  // Why writes are refused for this database version; absent when they are allowed.
  std::optional<std::string> write_refusal{};

  // Track id -> the playlist ids of its entries (once per entry), built anew from
  // `entries` at each call; tracks without entries are absent.
  base::OrderedMap<std::vector<std::string>> memberships() const;
};

// The lower-case extension of a file path's last component (trailing slashes ignored);
// "" for an empty path, a name without a dot, one whose only dot leads, or one ending in
// a dot.
std::string format_of(std::string_view path);

// The catalogue from an open, keyed connection to master.db or a copy of it. Only reads;
// begins no transaction and leaves the connection open. Database errors reach the caller
// as base::sql::Error, except in the My Tag step, whose failure only leaves `mytags` empty.
Catalog load_catalog(base::sql::Database& connection);

// Snapshot of `path` into `workdir` (emptied first; the copy stays there after), the copy
// opened with rekordbox::master_db_key() (its derivation kept for the process) and read as
// load_catalog reads it, the entries on a second connection alongside, then closed. Throws
// rekordbox::RekordboxUnavailable: "Base Rekordbox introuvable : <path>" from the
// snapshot, the key's own message when it is not set, and "Base Rekordbox illisible :
// <error>" for any base::sql::Error of the opening, the key or the reading (nested as its
// cause). File-system errors of the copy pass unchanged.
Catalog read_catalog(const std::filesystem::path& path, const std::filesystem::path& workdir);

}  // namespace tessera::manage
