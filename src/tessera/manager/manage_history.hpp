// The collection manager's read-only views over the catalogue and the batch journals: the
// playlist tree with totals, the history of write batches newest first, one journal's
// summary, the batch ceilings per kind and the safe resolution of a journal name sent by
// the page. Nothing here writes a file, changes the library or takes a lock.
// Callers: the collection manager's routes and the intake of new tracks.
// Thread-safety: pure functions over their arguments and the files they read; the batch
// engine replaces journals whole, so a reader sees an old or a new journal, never half.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/rekordbox/manage.hpp"

namespace tessera::manage {

// A map with the keys "id", "name", "parent", "is_folder", "seq", "count", "total",
// "children", "special", in that order.
using TreeRecord = nlohmann::ordered_json;

// The records of the top-level nodes of `catalog`: nodes under ROOT or under a parent the
// catalogue does not hold, in the catalogue's order. A folder's children are built the same
// way and its total is the sum of theirs; a playlist has no children and its count as total.
// Nodes below a playlist or on a cycle of parents are left out; the walk always ends.
// Nodes more than base::nesting::kMaxDepth levels down are left out too (their folder's total
// counts only what is listed), so that the records stay within what any walk follows.
std::vector<TreeRecord> tree(const Catalog& catalog);

// One entry of the batch history: "journal", "type", "state", "seen", "pending", "lines",
// "written_at", "backup", in that order.
using HistoryEntry = nlohmann::ordered_json;

// The batch history of the journal folder beside `backup_dir`: one entry per readable,
// non-empty journal, sorted by (mtime_ns of "apres", else of "avant", else 0; file name),
// greatest first. A missing folder gives an empty history.
std::vector<HistoryEntry> batches(const std::filesystem::path& backup_dir);

// "YYYY-MM-DDTHH:MM:SS" read from a journal name "YYYYMMDD-HHMMSS[-N]-kind.json"; "" when
// the name has no such stamp. The digits are not checked.
std::string written_at(std::string_view journal_name);

// Ceiling of lines of one write batch of each kind, from the edit operations' own
// constants (a change there changes them here).
struct Limit {
  std::string_view kind;
  std::int64_t ceiling;
};
extern const std::vector<Limit> LIMITS;

// The ceiling of `kind`; the answer depends on the kind alone. Throws std::out_of_range
// for a kind LIMITS does not hold.
std::int64_t limit_for(std::string_view kind, const std::filesystem::path& backup_dir);

// The journal file named `name` in the journal folder of `backup_dir`, when the name is
// accepted (not empty, no "/", "\\" or "..", ends in ".json") and such a regular file
// exists; none otherwise. No accepted name designates a file outside the journal folder.
std::optional<std::filesystem::path> journal_path(std::string_view name, const std::filesystem::path& backup_dir);

// Why a journal could not be summarised, in the error's own words: unreadable file, text
// not UTF-8 or not JSON, an entry of "changements" without "table".
class UnreadableJournal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A map "type", "state", "seen", "tables" (table -> number of changes, in order of first
// occurrence), "backup". Throws UnreadableJournal.
nlohmann::ordered_json journal_summary(const std::filesystem::path& journal_file);

// The backup folder a journal names in "sauvegarde"; none when the file cannot be read,
// is not a JSON object or holds no such text. Whether the folder exists is not checked.
std::optional<std::filesystem::path> journal_backup(const std::filesystem::path& journal_file);

}  // namespace tessera::manage
