// The write transaction of the batch engine: the one way a batch's plan reads and changes
// rows of rekordbox's master.db. Every change follows rekordbox's writing convention (the
// change counter localUpdateCount, rb_local_usn, updated_at, the cloud sync marks, deletion
// marks or physical removals by one fixed rule) and is noted whole in the change journal
// that the batch run stores, the verification compares and the undo replays backwards.
// Also here: the time text `stamp` in rekordbox's form and the file `fingerprint` that
// journals record, and the schema guards through which every table and column name that
// reaches SQL text passes (names come from plans and, later, from journal files on disk).
// Callers: the batch run (module rbbatch) makes one Tx per batch inside "BEGIN EXCLUSIVE"
// after the version gate, hands it to the plan, calls finish() and commits or rolls back;
// the edit operations write through it; undo and resumption call read_row on their own
// connections and replay journal entries read back from the journal (journal_forms.hpp
// holds the JSON forms of these records).
// Thread-safety: a Tx belongs to the batch run's thread and holds no lock; the free
// functions keep no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ordered_map.hpp"
#include "base/sqlite.hpp"

namespace tessera::rbtx {

using Value = base::sql::Value;
// A row, or some of its columns: column name to value, in the table's column order (or,
// for values a caller gives, in the order given).
using Row = base::OrderedMap<Value>;

// A check inside a plan, inside the transaction or after the commit found the database
// other than planned. It carries only its French message; the batch run turns it into
// WriteRefused (module rbbatch re-exports this type as rbbatch::Mismatch).
struct Mismatch : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// The writing convention of master.db

inline constexpr std::int64_t MODIFIED = 257;      // rb_data_status of a changed row whose usn is set
inline constexpr std::int64_t DELETED = 258;       // of a marked row whose rb_data_status was set
inline constexpr std::int64_t DELETED_FRESH = 2;   // of a marked row whose rb_data_status was 0 or NULL
// The form of every time stamp written: "2024-03-01 10:00:00.000 +00:00".
inline constexpr std::string_view DATE_FORMAT = R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \+00:00$)";

// The message of a Tx that cannot start (missing counter, bad stamp).
inline constexpr std::string_view kNoCounterRefusal =
    "Le compteur de modifications de Rekordbox est introuvable : rien n'a été modifié.";

// The key column of a table: registry_id for agentRegistry, DBID for djmdProperty, ID otherwise.
std::string key_column(std::string_view table);
// The sync columns of a row the system creates, in this order: rb_data_status 0,
// rb_local_data_status 0, rb_local_deleted 0, rb_local_synced 0, usn NULL.
const Row& fresh_row();

// Values compare by value: an integer and a real of the same number are equal (exactly,
// also beyond 2^53), text never equals a blob or a number, NULL equals NULL.
bool same_value(const Value& a, const Value& b);
// A strict order consistent with same_value (NULL < numbers < text < blobs), for keys.
bool value_less(const Value& a, const Value& b);
// Same columns with same values, whatever their order.
bool same_row(const Row& a, const Row& b);
// Readable form for messages and logs: {"ID": '12', "Seq": 3}.
std::string describe_row(const Row& row);

// ---------------------------------------------------------------------------
// Schema guards: names reach SQL text only after they were found in the database's own
// schema, and always quoted as identifiers.

// `name` between double quote characters, an inner double quote doubled.
std::string quote_identifier(std::string_view name);

// The tables of a database (sqlite_master, type 'table', names not LIKE 'sqlite_%'), in
// name order, with their columns in declared order (PRAGMA table_info). Read once; a
// Tx keeps one for its whole batch (plans make no schema change).
class Schema {
 public:
  explicit Schema(base::sql::Database& connection);
  const std::vector<std::string>& tables() const { return tables_; }
  bool has_table(std::string_view table) const;
  // The columns of `table`; throws Mismatch "Table inconnue de la base Rekordbox : <t>."
  // when the database has no such table.
  const std::vector<std::string>& columns(std::string_view table) const;
  // Throws Mismatch "Colonne inconnue dans <t> : <c>." unless `column` is one of its columns.
  void require_column(std::string_view table, std::string_view column) const;
  // The table's key column, checked to exist in it.
  std::string key_of(std::string_view table) const;

 private:
  std::vector<std::string> tables_;
  std::unordered_map<std::string, std::vector<std::string>> columns_;
};

// The rows of "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE
// 'sqlite_%' ORDER BY name" (the comparison's `_tables`).
std::vector<std::string> table_names(base::sql::Database& connection);
// The column names of `table` in declared order (the comparison's `_columns`). Throws
// Mismatch "Table inconnue de la base Rekordbox : <t>." when the table does not exist.
std::vector<std::string> column_names(base::sql::Database& connection, std::string_view table);

// The row of `table` whose key column equals `key`, whatever its deletion mark, as
// column -> value in result order; nothing when there is none (`_row`). Any connection.
// Throws Mismatch for a table the database lacks; database errors pass unchanged.
std::optional<Row> read_row(base::sql::Database& connection, std::string_view table, const Value& key);

// ---------------------------------------------------------------------------
// Time text and file fingerprint

// rekordbox's time text of `moment` in UTC: "YYYY-MM-DD HH:MM:SS.mmm +00:00", the
// milliseconds cut from the microseconds (999999 us give 999, never carried).
std::string stamp(std::chrono::system_clock::time_point moment);

// A file's fingerprint as journals record it; equal when all three fields are equal.
struct Fingerprint {
  std::int64_t size = 0;      // bytes
  std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the Unix epoch
  std::string sha256;         // 64 lowercase hexadecimal digits of the whole content
  bool operator==(const Fingerprint&) const = default;
};
// Streams the file through SHA-256 in blocks, then reads its size and time. Throws
// std::system_error (the operating system's error) when it cannot be opened or read.
Fingerprint fingerprint(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// The change journal

enum class Op { kUpdate, kInsert, kDelete };
std::string_view op_name(Op op);  // "update", "insert", "delete"

// One noted change. "update": old and new hold the written columns (new in the order
// written, old the values before); "insert": new is the whole row read back; "delete":
// old is the whole row before its removal. `key` is the key value as the caller gave it.
struct Entry {
  Op op = Op::kUpdate;
  std::string table;
  Value key;
  std::optional<Row> old_values;  // absent for "insert"
  std::optional<Row> new_values;  // absent for "delete"
};

// ---------------------------------------------------------------------------
// The transaction

class Tx {
 public:
  // Reads the counter (agentRegistry localUpdateCount, int_1) and fixes the batch's
  // moment. Throws rbwrite::WriteRefused(kNoCounterRefusal) when the counter row is
  // missing, its int_1 is not an integer, or the stamp is not in DATE_FORMAT. Reads the
  // schema once. Never begins, commits or rolls back: the caller owns the transaction.
  Tx(base::sql::Database& connection, std::chrono::system_clock::time_point moment);
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  base::sql::Database& connection() const { return connection_; }
  const std::string& stamp() const { return stamp_; }
  std::int64_t millis() const { return millis_; }   // the moment in ms since the epoch
  const std::vector<Entry>& journal() const { return journal_; }
  std::int64_t start() const { return start_; }     // the counter as read at the start
  std::int64_t usn() const { return usn_; }         // the last change number handed out
  std::int64_t top() const { return top_; }         // the highest rb_local_usn written
  const Schema& schema() const { return schema_; }

  // Runs one read-only statement with bound parameters on the transaction's connection;
  // every row. A statement that would write throws Mismatch: changes go through the
  // journaled operations only.
  std::vector<std::vector<Value>> query(std::string_view sql, const std::vector<Value>& params = {});
  // read_row on the transaction's connection (sees the batch's own writes).
  std::optional<Row> row(std::string_view table, const Value& key);

  // Changes columns of one live row; false (nothing written, no number taken, nothing
  // noted) when every value already matches. Adds rb_data_status 257 to a row with a
  // set usn, takes the next number into rb_local_usn and sets updated_at to stamp().
  // Throws Mismatch for a missing or marked row, or an unknown table or column.
  bool update(std::string_view table, const Value& key, const Row& values);
  // Writes `new_values` unchanged into exactly one row and notes an "update" whose old
  // values come from `old` (which must hold every column of new_values). Takes no number.
  // Throws Mismatch when the UPDATE changes another number of rows than one.
  void put(std::string_view table, const Value& key, const Row& old, const Row& new_values);
  // Adds one row. `fresh` (a row new to rekordbox): takes the next number and completes
  // the sync columns, rb_local_usn, created_at and updated_at. Not fresh (the undo putting
  // a removed row back): the values go in unchanged. Throws Mismatch when the key is held
  // by a row in any state, or the values lack the key column.
  void insert(std::string_view table, const Row& values, bool fresh = true);
  // Takes one row out (`delete`). Without `any_state`: a live row, marked
  // deleted (rb_local_deleted 1, rb_data_status 258 or 2) when rekordbox synced it, else
  // removed. With `any_state`: removed whatever its state. Takes a number either way.
  void remove(std::string_view table, const Value& key, bool any_state = false);
  // Writes the counter once (to max(usn, top)) when anything was noted and it moved, as
  // the journal's last entry; returns the journal. Called once, by the batch run: a
  // second call throws std::logic_error (it would write the counter twice).
  std::vector<Entry> finish();

 private:
  Row live(std::string_view table, const Value& key);
  void note(Entry entry);

  base::sql::Database& connection_;
  std::string stamp_;
  std::int64_t millis_ = 0;
  std::vector<Entry> journal_;
  std::int64_t start_ = 0;
  std::int64_t usn_ = 0;
  std::int64_t top_ = 0;
  bool finished_ = false;
  Schema schema_;
};

}  // namespace tessera::rbtx
