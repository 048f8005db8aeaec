// What a batch changed, seen two ways, and the checks that keep the playlist tree whole.
// diff_databases compares two copies of master.db row by row over every table (the
// backup taken before a batch and a clone after its commit); expected_diff folds a
// batch's change journal into the difference that comparison must find. The verification
// after a commit requires the two to be equal as wholes (same_diff). structure_faults
// lists what is broken in given playlists and folders (the undo refuses to make it
// worse); planned_xml rebuilds the masterPlaylists6.xml a batch meant to leave from its
// XML change records (the resumption finishes or re-verifies a batch with it).
// Callers: the batch engine (module rbbatch): verification, undo, state and resumption.
// Thread-safety: no state; connections belong to their callers.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/rbwrite/rbtx.hpp"
#include "base/sqlite.hpp"

namespace tessera::rbdiff {

using rbtx::Row;
using rbtx::Value;

// One row that differs. before none: the row is only in the newer copy (after holds every
// column); after none: only in the older copy (before holds every column); both: the
// differing columns with their older and newer values.
struct RowChange {
  std::string table;
  Value key;  // the key column's value as stored
  std::optional<Row> before;
  std::optional<Row> after;
};
// A comparison result: at most one change per (table, key). Its order is informative
// only (tables by name; within one, new or changed rows in the newer copy's key order,
// then removed rows); results are compared with same_diff, where order plays no part.
using Diff = std::vector<RowChange>;

// Equal as wholes: the same (table, key) pairs (keys by value), each with the same
// presence of sides and the same columns with the same values (rbtx::same_value).
bool same_diff(const Diff& a, const Diff& b);
// The change of (table, key), or nullptr.
const RowChange* find_change(const Diff& diff, std::string_view table, const Value& key);
// Up to `limit` readable lines naming where two results differ, for the incident log.
std::vector<std::string> describe_differences(const Diff& expected, const Diff& observed, std::size_t limit = 20);

// ---------------------------------------------------------------------------
// Database comparison

// The comparison of one table between two open connections. Throws rbtx::Mismatch
// "Les colonnes de <t> ont changé." when the newer copy's columns differ (names, count or
// order), and "Table inconnue de la base Rekordbox : <t>." for a table the older copy
// lacks; a table without its key column fails with base::sql::Error.
Diff table_diff(base::sql::Database& older, base::sql::Database& newer, std::string_view table);

// The rows of a table whose rowid lies from `first` to `last`, both included.
struct RowidRange {
  std::int64_t first;
  std::int64_t last;
};

// table_diff limited to the rows whose rowid lies in one of `ranges` on either side: the
// same result as table_diff when every row that differs lies there on the sides it is on,
// and the table's key is unique (see unique_key). Same refusals as table_diff.
Diff table_diff_rows(base::sql::Database& older, base::sql::Database& newer, std::string_view table,
                     const std::vector<RowidRange>& ranges);
// Whether rows of `table` can be told apart by their key alone (a full unique index on the
// key column alone), and the name under which its rowid can be selected ("rowid", "_rowid_"
// or "oid", the first that no column shadows); none when the table has no usable rowid or
// no such index.
std::optional<std::string> rowid_name_with_unique_key(base::sql::Database& connection, std::string_view table);

// The difference between two open databases over every table of the older one, in name
// order. Throws rbtx::Mismatch "La liste des tables a changé." when the table lists
// (names not LIKE 'sqlite_%') differ, and table_diff's refusals.
Diff diff_connections(base::sql::Database& older, base::sql::Database& newer);

// How long a connection to a private copy waits for another connection's brief lock on
// it (WAL recovery at opening, the checkpoint at closing), in milliseconds.
inline constexpr int kCopyLockWaitMs = 10'000;

// The difference between two database files, over every table. Opens both read-write
// (never creating a file; the comparison only reads) with `key`, both closed whatever
// happens, the older first. The files are private copies that other connections of ours
// may read at the same time, so each connection waits a while for their brief locks.
// Throws rbtx::Mismatch "La liste des tables a changé." when
// the table lists differ, table_diff's refusals, and base::sql::Error for a file that cannot be
// opened or read.
Diff diff_databases(const std::filesystem::path& before, const std::filesystem::path& after,
                    std::string_view key);
// Same, with the key of the rekordbox layer (rekordbox::master_db_key(), which throws
// RekordboxUnavailable when it is not set).
Diff diff_databases(const std::filesystem::path& before, const std::filesystem::path& after);

// ---------------------------------------------------------------------------
// Expected changes

// The difference that diff_databases must find between the database before and after a
// batch whose change journal is `journal` (from Tx::finish, or read back from the journal
// file). Per row, in journal order: the earliest old value of each column wins, the
// latest new value wins; an insert replaces the row's values whole; a delete leaves it
// absent. A row created and removed again, or whose columns all end as they began, has
// no entry. Raises nothing of its own.
Diff expected_diff(const std::vector<rbtx::Entry>& journal);

// ---------------------------------------------------------------------------
// Playlist structure faults

inline constexpr std::string_view kFaultMissingPlaylist = "playlist absente";  // id: entry ID
inline constexpr std::string_view kFaultNumbers = "numéros";                   // id: playlist ID
inline constexpr std::string_view kFaultDuplicate = "doublon";                 // id: playlist, track: ContentID
inline constexpr std::string_view kFaultRemovedTrack = "morceau retiré";       // id: entry ID
inline constexpr std::string_view kFaultRanks = "rangs";                       // id: parent ID
inline constexpr std::string_view kFaultParent = "parent";                     // id: parent ID

// One fault: its kind, then the ID it names, then (for "doublon" only) the track ID.
struct Fault {
  std::string kind;
  std::string id;
  std::string track;
  auto operator<=>(const Fault&) const = default;
};
using Faults = std::set<Fault>;

// The faults of the live entries of every playlist in `playlists` (entries of a missing
// or marked playlist, numbers not exactly 1..n, a track twice, an entry of a removed
// track) and of the live children of every folder in `parents` ("root" for the top):
// ranks (Seq) not consecutive from the smallest, a parent other than "root" with live
// children that is missing, marked deleted or not a folder. Only reads; database errors
// pass unchanged.
Faults structure_faults(base::sql::Database& connection, const std::set<std::string>& playlists,
                        const std::set<std::string>& parents);

// ---------------------------------------------------------------------------
// Planned playlist list file

// One planned change of a playlist's NODE line in masterPlaylists6.xml. Lines are the
// file's bytes with their line end; none: the playlist has no line on that side.
struct XmlOp {
  std::string playlist;  // decimal database id
  std::optional<std::string> avant;
  std::optional<std::string> apres;
  bool operator==(const XmlOp&) const = default;
};
// The record of `playlist_id` between two contents of the file (`before` may be none or
// empty: no line). Throws formats::rekordbox::rbxml::XmlRefused when a content is not of the known form.
XmlOp xml_op(std::string_view playlist_id, const std::optional<std::string>& before, std::string_view after);

// The bytes after setting, record by record, the playlist's NODE line to its "apres"
// with formats::rekordbox::rbxml::put_line (removed when none), skipping a record whose line already is that.
// `raw` none gives none. Applying the same records again gives the same bytes. Throws
// formats::rekordbox::rbxml::XmlRefused when the content or a wanted line is not of the known form.
std::optional<std::string> planned_xml(const std::optional<std::string>& raw, const std::vector<XmlOp>& ops);

}  // namespace tessera::rbdiff
