/*
 * Changes rows of a rekordbox database one at a time and journals each change with its values
 * before and after, in a form that goes to JSON and back. A Tx reads the change counter when
 * built; updates, removals and fresh inserts each take the next number, and finish stores the
 * highest number reached in the counter row, as the journal's last entry. Table and column names
 * are checked against the Schema read at construction before Tx writes with them, and values go in
 * as bound parameters. Nothing here begins, commits or rolls back a transaction: after a throw,
 * undoing earlier writes is up to the caller.
 */
#include "tessera/rbwrite/rbtx.hpp"
#include "tessera/rbwrite/journal_forms.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/fsutil.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/cells.hpp"
#include "tessera/rekordbox/facts.hpp"
#include "base/regex.hpp"

namespace tessera::rbtx {
namespace {

// Holds the counter row itself, so put does not let a write to this table raise the high-water
// mark.
constexpr std::string_view kAgentRegistry = "agentRegistry";

// rekordbox's marks count as set when neither NULL nor zero.
using rekordbox::is_null_or_zero;
using rekordbox::is_set;

// The change number a row carries, for the counter's high-water mark: absent, NULL, zero
// and values that are no whole number all count as 0.
std::int64_t usn_of(const Row& values) {
  const Value* v = values.find("rb_local_usn");
  if (v == nullptr) return 0;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  if (const auto* d = std::get_if<double>(v)) {
    // Only a whole real within 9.2e18 is cast, as casting one beyond the range of int64 is
    // undefined: 12.0 counts as 12, 12.5 as 0.
    if (std::isfinite(*d) && *d == std::trunc(*d) && std::fabs(*d) < 9.2e18) return static_cast<std::int64_t>(*d);
  }
  // Text and blobs end here too, even a text that reads as a number.
  return 0;
}

// -1, 0, 1 for an integer against a real, exactly (no rounding of large integers).
int compare_int_real(std::int64_t i, double d) {
  // NaN ranks above every integer, on either side, since compare_values negates the result when
  // the real comes first.
  if (std::isnan(d)) return -1;
  // This bound is 2^63, which a double holds exactly while INT64_MAX it does not. With the next
  // test it keeps the cast below in range; -2^63 itself still fits.
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  const double t = std::trunc(d);
  const auto ti = static_cast<std::int64_t>(t);
  // Whole parts are compared as integers, and the fraction decides only a tie: 3 against 3.5
  // truncates to 3, ties, then gives -1; -3 against -3.5 truncates to -3, ties, then gives 1.
  if (i < ti) return -1;
  if (i > ti) return 1;
  if (d > t) return -1;
  if (d < t) return 1;
  return 0;
}

// Relies on the order of the alternatives in Value: NULL, integer, real, text, blob. Integers and
// reals share a rank so that 1 and 1.0 can be equal; the ranks follow SQLite's own sort order of
// types.
int rank(const Value& v) {
  switch (v.index()) {
    case 0: return 0;              // NULL
    case 1: case 2: return 1;      // numbers
    case 3: return 2;              // text
    default: return 3;             // blob
  }
}

// Kinds are ordered first and contents only within one kind, so the number 5 comes before the text
// "1".
int compare_values(const Value& a, const Value& b) {
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0: return 0;
    case 1: {
      const auto* ai = std::get_if<std::int64_t>(&a);
      const auto* bi = std::get_if<std::int64_t>(&b);
      // Two integers are compared without passing through double, which would make 2^53 and 2^53 +
      // 1 equal.
      if (ai && bi) return *ai < *bi ? -1 : (*ai > *bi ? 1 : 0);
      if (ai) return compare_int_real(*ai, std::get<double>(b));
      if (bi) return -compare_int_real(*bi, std::get<double>(a));
      const double x = std::get<double>(a), y = std::get<double>(b);
      // With a NaN on either side both tests are false and the result is 0, which is why
      // same_value rules NaN out before it calls compare_values.
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case 2: {
      // Compares bytes, without collation or case folding: "B" comes before "a".
      const int c = std::get<std::string>(a).compare(std::get<std::string>(b));
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    default: {
      const auto& x = std::get<base::sql::Blob>(a);
      const auto& y = std::get<base::sql::Blob>(b);
      // Equality is settled first because lexicographical_compare tells only "less" from "not
      // less".
      if (x == y) return 0;
      return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end()) ? -1 : 1;
    }
  }
}

// Does not return, so callers may use their iterator right after the test that led here.
[[noreturn]] void unknown_table(std::string_view table) {
  throw Mismatch("Table inconnue de la base Rekordbox : " + std::string(table) + ".");
}

std::vector<std::string> pragma_columns(base::sql::Database& connection, std::string_view table) {
  auto stmt = connection.prepare("PRAGMA table_info(" + quote_identifier(table) + ")");
  std::vector<std::string> out;
  // table_info gives cid, name, type, notnull, dflt_value, pk.
  while (stmt.step()) out.push_back(stmt.column_text(1));
  return out;
}

// Uses the same filter as table_names, so SQLite's internal tables count as absent in both.
bool table_exists(base::sql::Database& connection, std::string_view table) {
  const auto rows = connection.query(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name = ?",
      {std::string(table)});
  return !rows.empty();
}

// SELECT * by key, once the names were checked by the caller.
std::optional<Row> select_row(base::sql::Database& connection, std::string_view table, std::string_view key_col,
                              const Value& key) {
  // Identifiers cannot be bound as parameters, so they are quoted into the text; the key is bound
  // and keeps its type.
  auto stmt = connection.prepare("SELECT * FROM " + quote_identifier(table) + " WHERE " +
                                 quote_identifier(key_col) + " = ?");
  stmt.bind(1, key);
  // Only the first match is read: the key column is taken to be unique.
  if (!stmt.step()) return std::nullopt;
  Row row;
  const int n = stmt.column_count();
  row.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) row.insert_or_assign(stmt.column_name(i), stmt.column(i));
  return row;
}

// The one refusal for every malformed piece of a journal entry, from a single value up to the
// array.
[[noreturn]] void bad_entry() { throw Mismatch("Entrée de journal illisible."); }

// Writes two lower-case digits a byte, high half first, so 0xAF gives "af". value_from_json
// accepts lower case only, so the two must change together.
std::string hex_of(const base::sql::Blob& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (auto byte : b) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
  }
  return out;
}

nlohmann::ordered_json row_json(const Row& row) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [column, value] : row) j[column] = value_to_json(value);
  return j;
}

// Anything but an object is refused; an empty object gives an empty row.
Row row_from_json(const nlohmann::ordered_json& j) {
  if (!j.is_object()) bad_entry();
  Row row;
  for (auto it = j.begin(); it != j.end(); ++it) row.insert_or_assign(it.key(), value_from_json(it.value()));
  return row;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string key_column(std::string_view table) {
  // Maps names only and does not look at the database: Schema::key_of and read_row check that the
  // column exists before using it.
  if (table == "agentRegistry") return "registry_id";
  if (table == "djmdProperty") return "DBID";
  return "ID";
}

// Built once on first use and shared, so the reference stays valid between calls. These values are
// also what lets Tx::remove delete a new row outright: status and synced are 0 and usn is NULL, so
// none of the marks it tests is set.
const Row& fresh_row() {
  static const Row row = [] {
    Row r;
    r.insert_or_assign("rb_data_status", std::int64_t{0});
    r.insert_or_assign("rb_local_data_status", std::int64_t{0});
    r.insert_or_assign("rb_local_deleted", std::int64_t{0});
    r.insert_or_assign("rb_local_synced", std::int64_t{0});
    r.insert_or_assign("usn", base::sql::Null{});
    return r;
  }();
  return row;
}

// Two NULLs are the same value here, unlike with SQL's "=". 1 and 1.0 are the same too, while 1
// and the text "1" are not.
bool same_value(const Value& a, const Value& b) {
  if (rank(a) != rank(b)) return false;
  // NaN never equals itself, as in the database layer's language of origin.
  if (const auto* d = std::get_if<double>(&a); d && std::isnan(*d)) return false;
  if (const auto* d = std::get_if<double>(&b); d && std::isnan(*d)) return false;
  return compare_values(a, b) == 0;
}

bool value_less(const Value& a, const Value& b) { return compare_values(a, b) < 0; }

bool same_row(const Row& a, const Row& b) {
  // With equal sizes and distinct column names, finding each column of one row in the other is
  // enough; the order of the columns does not count.
  if (a.size() != b.size()) return false;
  for (const auto& [column, value] : a) {
    const Value* other = b.find(column);
    if (other == nullptr || !same_value(value, *other)) return false;
  }
  return true;
}

std::string describe_row(const Row& row) {
  std::string out = "{";
  bool first = true;
  for (const auto& [column, value] : row) {
    if (!first) out += ", ";
    first = false;
    out += "\"" + column + "\": " + base::sql::describe(value);
  }
  return out + "}";
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
    // early.
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------------------
// Schema

Schema::Schema(base::sql::Database& connection) : tables_(table_names(connection)) {
  // The columns of every table are read once, and later checks use this copy: a table or column
  // added afterwards is unknown to this Schema.
  for (const auto& t : tables_) columns_.emplace(t, pragma_columns(connection, t));
}

bool Schema::has_table(std::string_view table) const { return columns_.count(std::string(table)) != 0; }

const std::vector<std::string>& Schema::columns(std::string_view table) const {
  auto it = columns_.find(std::string(table));
  // An unknown table throws here, so require_column and key_of refuse it as well. The returned
  // list belongs to the Schema and must not outlive it.
  if (it == columns_.end()) unknown_table(table);
  return it->second;
}

void Schema::require_column(std::string_view table, std::string_view column) const {
  const auto& cols = columns(table);
  if (std::find(cols.begin(), cols.end(), column) == cols.end()) {
    throw Mismatch("Colonne inconnue dans " + std::string(table) + " : " + std::string(column) + ".");
  }
}

// Checks the table and its key column together, which is why the Tx methods call it before they
// build any SQL.
std::string Schema::key_of(std::string_view table) const {
  auto key = key_column(table);
  require_column(table, key);
  return key;
}

std::vector<std::string> table_names(base::sql::Database& connection) {
  std::vector<std::string> out;
  for (const auto& row : connection.query(
           "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    if (const auto* s = std::get_if<std::string>(&row.at(0))) out.push_back(*s);
  }
  return out;
}

std::vector<std::string> column_names(base::sql::Database& connection, std::string_view table) {
  // Without this test an unknown table would look like a table with no columns.
  if (!table_exists(connection, table)) unknown_table(table);
  return pragma_columns(connection, table);
}

// Works without a Schema: the table and its columns are looked up again at each call, whereas
// Tx::row uses the lists it already holds. An absent row gives nullopt, an unknown table or key
// column throws.
std::optional<Row> read_row(base::sql::Database& connection, std::string_view table, const Value& key) {
  const auto cols = column_names(connection, table);
  const auto key_col = key_column(table);
  if (std::find(cols.begin(), cols.end(), key_col) == cols.end()) {
    throw Mismatch("Colonne inconnue dans " + std::string(table) + " : " + key_col + ".");
  }
  return select_row(connection, table, key_col, key);
}

// ---------------------------------------------------------------------------
// Time text and fingerprint

std::string stamp(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  // floor goes down even before 1970, where a cast would go towards zero. One microsecond before
  // the epoch thus gives second -1 and a remainder of 999999 microseconds, written as 23:59:59.999
  // of the day before.
  const auto us = floor<microseconds>(moment);
  const auto secs = floor<seconds>(us);
  const auto millis = (us - secs).count() / 1000;  // cut, never rounded into the next second
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  char buf[64];
  // The time is UTC, so the offset is fixed text. With a four-digit year the result has 30
  // characters, well within the buffer.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%03d +00:00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(millis));
  return buf;
}

Fingerprint fingerprint(const std::filesystem::path& path) {
  // master.db can be large: the digest streams it, never holding it whole.
  const std::string sha256 = base::fsutil::sha256_file(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot examine " + path.string());
  }
  Fingerprint fp;
  fp.size = static_cast<std::int64_t>(st.st_size);
  // The seconds are widened to 64 bits before the product, which would overflow a narrower type: 2
  // s and 5 ns give 2000000005.
  fp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  fp.sha256 = sha256;
  return fp;
}

nlohmann::ordered_json to_json(const Fingerprint& fp) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // fingerprint_from_json requires these three names and types, so they must change on both sides.
  j["size"] = fp.size;
  j["mtime_ns"] = fp.mtime_ns;
  j["sha256"] = fp.sha256;
  return j;
}

Fingerprint fingerprint_from_json(const nlohmann::ordered_json& j) {
  auto refuse = [] { throw Mismatch("Empreinte de fichier illisible dans le journal."); };
  // The tests run in this order because each relies on the one before: an object first, then the
  // three members, then their types. A size or time written as a real, such as 1.0, is refused.
  if (!j.is_object()) refuse();
  auto size = j.find("size");
  auto mtime = j.find("mtime_ns");
  auto sha = j.find("sha256");
  if (size == j.end() || mtime == j.end() || sha == j.end()) refuse();
  if (!size->is_number_integer() || !mtime->is_number_integer() || !sha->is_string()) refuse();
  return Fingerprint{size->get<std::int64_t>(), mtime->get<std::int64_t>(), sha->get<std::string>()};
}

// ---------------------------------------------------------------------------
// Journal entries

std::string_view op_name(Op op) {
  switch (op) {
    case Op::kInsert: return "insert";
    case Op::kDelete: return "delete";
    // Update leaves the switch and is named below, so the function returns a name on every path.
    // entry_from_json reads these same three words.
    case Op::kUpdate: break;
  }
  return "update";
}

nlohmann::ordered_json value_to_json(const Value& v) {
  switch (v.index()) {
    case 0: return nullptr;
    case 1: return std::get<std::int64_t>(v);
    case 2: return std::get<double>(v);
    case 3: return std::get<std::string>(v);
    // JSON has no byte type, so a blob becomes an object with a single member: the bytes 01 AF
    // give {"blob_hex": "01af"}. The object form keeps it distinct from a text holding the same
    // digits.
    default: {
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      j["blob_hex"] = hex_of(std::get<base::sql::Blob>(v));
      return j;
    }
  }
}

// The JSON type alone decides the kind: 1 comes back as an integer and 1.0 as a real, so a
// column's stored type survives the journal.
Value value_from_json(const nlohmann::ordered_json& j) {
  if (j.is_null()) return base::sql::Null{};
  if (j.is_number_integer()) {
    // The JSON library keeps non-negative integers as unsigned; one above INT64_MAX would turn
    // negative in the conversion below.
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) bad_entry();
    return j.get<std::int64_t>();
  }
  if (j.is_number_float()) return j.get<double>();
  if (j.is_string()) return j.get<std::string>();
  // The object must hold this member and nothing else. An empty string in it is valid and gives an
  // empty blob.
  if (j.is_object() && j.size() == 1 && j.contains("blob_hex") && j["blob_hex"].is_string()) {
    const auto& hex = j["blob_hex"].get_ref<const std::string&>();
    if (hex.size() % 2 != 0) bad_entry();
    // Upper-case digits are refused along with any other character, as hex_of does not write them.
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      bad_entry();
    };
    base::sql::Blob out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      // "af" gives 10 * 16 + 15 = 175. The even length tested above keeps i + 1 inside the text.
      out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    }
    return out;
  }
  bad_entry();
}

nlohmann::ordered_json to_json(const Entry& entry) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["op"] = std::string(op_name(entry.op));
  j["table"] = entry.table;
  j["key"] = value_to_json(entry.key);
  // An insert has no "old" and a delete no "new". Missing values on the other side are written as
  // an empty object, because entry_from_json demands the member.
  if (entry.op != Op::kInsert) j["old"] = row_json(entry.old_values.value_or(Row{}));
  if (entry.op != Op::kDelete) j["new"] = row_json(entry.new_values.value_or(Row{}));
  return j;
}

nlohmann::ordered_json to_json(const std::vector<Entry>& journal) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& e : journal) j.push_back(to_json(e));
  return j;
}

Entry entry_from_json(const nlohmann::ordered_json& j) {
  if (!j.is_object()) bad_entry();
  auto op = j.find("op");
  auto table = j.find("table");
  auto key = j.find("key");
  // All three members are tested before any is read; other members are ignored, even an "old" on
  // an insert.
  if (op == j.end() || table == j.end() || key == j.end() || !op->is_string() || !table->is_string()) bad_entry();
  Entry e;
  const auto& name = op->get_ref<const std::string&>();
  if (name == "update") {
    e.op = Op::kUpdate;
  } else if (name == "insert") {
    e.op = Op::kInsert;
  } else if (name == "delete") {
    e.op = Op::kDelete;
  } else {
    bad_entry();
  }
  e.table = table->get<std::string>();
  e.key = value_from_json(*key);
  const bool wants_old = e.op != Op::kInsert;
  const bool wants_new = e.op != Op::kDelete;
  // Which sides are required follows from the operation: an update needs both, an insert only
  // "new", a delete only "old".
  if (wants_old) {
    auto old = j.find("old");
    if (old == j.end()) bad_entry();
    e.old_values = row_from_json(*old);
  }
  if (wants_new) {
    auto nw = j.find("new");
    if (nw == j.end()) bad_entry();
    e.new_values = row_from_json(*nw);
  }
  return e;
}

std::vector<Entry> journal_from_json(const nlohmann::ordered_json& j) {
  // One unreadable entry refuses the whole journal: the exception leaves no partial list with the
  // caller.
  if (!j.is_array()) bad_entry();
  std::vector<Entry> out;
  out.reserve(j.size());
  for (const auto& e : j) out.push_back(entry_from_json(e));
  return out;
}

// ---------------------------------------------------------------------------
// Tx

Tx::Tx(base::sql::Database& connection, std::chrono::system_clock::time_point moment)
    : connection_(connection), schema_(connection) {
  // Text and milliseconds come from the same moment, so all the rows one Tx stamps carry the same
  // time.
  stamp_ = rbtx::stamp(moment);
  millis_ = std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
  const std::string refusal(kNoCounterRefusal);
  // A library without the registry table has no counter either: refuse the same way
  // rather than let a bare "no such table" reach the user.
  if (!schema_.has_table(kAgentRegistry)) throw rbwrite::WriteRefused(refusal);
  const auto rows = connection_.query("SELECT int_1 FROM agentRegistry WHERE registry_id = ?", {std::string(rekordbox::COUNTER)});
  if (rows.empty()) throw rbwrite::WriteRefused(refusal);
  // The counter must be stored as an integer: NULL, text or a real is refused like a missing row,
  // since there would be no number to count from.
  const auto* counter = std::get_if<std::int64_t>(&rows.front().at(0));
  if (counter == nullptr) throw rbwrite::WriteRefused(refusal);
  static const base::Regex date_format{DATE_FORMAT};
  // Checked before any write, so a stamp that does not match the format cannot reach a row.
  if (!date_format.contains(stamp_)) throw rbwrite::WriteRefused(refusal);
  // start_ keeps the counter as found, usn_ is the last number handed out and top_ the highest one
  // seen in written rows. With a counter of 100, the first update writes 101.
  start_ = usn_ = top_ = *counter;
}

std::vector<std::vector<Value>> Tx::query(std::string_view sql, const std::vector<Value>& params) {
  // Every change must go through the journaled operations, or the verification after the
  // commit would put the backup back: a write slipped in here is refused at once.
  auto statement = connection_.prepare(sql);
  // The statement is prepared but has not run yet, so a refusal here leaves the database
  // untouched.
  if (!statement.readonly())
    throw Mismatch("Une lecture du lot voulait écrire dans la base : rien n'est écrit hors du journal.");
  statement.bind_all(params);
  std::vector<std::vector<Value>> rows;
  while (statement.step()) rows.push_back(statement.row());
  return rows;
}

// Finds rows marked deleted as well; live is the variant that excludes them.
std::optional<Row> Tx::row(std::string_view table, const Value& key) {
  return select_row(connection_, table, schema_.key_of(table), key);
}

Row Tx::live(std::string_view table, const Value& key) {
  auto found = row(table, key);
  // A deleted row may still be in the table with rb_local_deleted set, so both cases count as
  // gone. NULL and 0 in that column mean the row is live.
  if (!found || is_set(found->find("rb_local_deleted"), is_null_or_zero)) {
    throw Mismatch("Ligne absente ou déjà marquée supprimée (" + std::string(table) + ") : on n'y touche pas.");
  }
  return std::move(*found);
}

// Called only after the statement has succeeded, so the journal holds the changes in the order
// they were made.
void Tx::note(Entry entry) { journal_.push_back(std::move(entry)); }

bool Tx::update(std::string_view table, const Value& key, const Row& values) {
  const Row current = live(table, key);
  for (const auto& [column, value] : values) {
    (void)value;
    // current holds every column of the table, so a name missing from it is unknown and throws
    // here. That is what makes the current.at(column) below valid.
    if (!current.contains(column)) schema_.require_column(table, column);  // throws for an unknown column
  }
  Row written;
  for (const auto& [column, value] : values) {
    // Only values that differ are kept. If none does, the call returns false without taking a
    // number or touching updated_at.
    if (!same_value(value, current.at(column))) written.insert_or_assign(column, value);
  }
  if (written.empty()) return false;

  // A row whose usn is set is also marked MODIFIED, unless it already is or the caller changes the
  // status itself. A status passed with its stored value was dropped above, so it does not hold
  // the mark back.
  if (!written.contains("rb_data_status") && current.contains("rb_data_status") &&
      is_set(current.find("usn"), is_null_or_zero) && !same_value(current.at("rb_data_status"), MODIFIED)) {
    written.insert_or_assign("rb_data_status", MODIFIED);
  }
  ++usn_;
  // These two replace whatever the caller gave for the same columns.
  written.insert_or_assign("rb_local_usn", usn_);
  written.insert_or_assign("updated_at", stamp_);
  put(table, key, current, written);
  return true;
}

// The bare journaled write, shared by update, remove and finish: it takes no number, adds no stamp
// and does not ask whether the row is live.
void Tx::put(std::string_view table, const Value& key, const Row& old, const Row& new_values) {
  const auto key_col = schema_.key_of(table);
  if (new_values.empty()) throw Mismatch("Écriture vide dans " + std::string(table) + ".");
  Row before;
  for (const auto& [column, value] : new_values) {
    (void)value;
    schema_.require_column(table, column);
    // The journal keeps the former value of just the columns written, so each must be present in
    // old, if only as NULL; without it the change could not be undone.
    const Value* was = old.find(column);
    if (was == nullptr) {
      throw Mismatch("Valeur d'avant manquante dans " + std::string(table) + " : " + column + ".");
    }
    before.insert_or_assign(column, *was);
  }
  // The values may carry a higher number than this Tx gave out; finish takes the larger of the
  // two.
  if (table != kAgentRegistry) top_ = std::max(top_, usn_of(new_values));

  std::string sql = "UPDATE " + quote_identifier(table) + " SET ";
  std::vector<Value> params;
  params.reserve(new_values.size() + 1);
  bool first = true;
  // The SET list and the parameters grow in the same pass, so each mark meets its value; the key
  // goes last, for the WHERE.
  for (const auto& [column, value] : new_values) {
    if (!first) sql += ", ";
    first = false;
    sql += quote_identifier(column) + " = ?";
    params.push_back(value);
  }
  sql += " WHERE " + quote_identifier(key_col) + " = ?";
  params.push_back(key);
  const auto changed = connection_.run(sql, params);
  // 0 means the key matched no row, more than 1 that it is not unique. The statement has already
  // run by then, so the throw relies on the caller's transaction to undo it.
  if (changed != 1) {
    throw Mismatch("Écriture inattendue dans " + std::string(table) + " : " + std::to_string(changed) +
                   " lignes au lieu d'une.");
  }
  note(Entry{Op::kUpdate, std::string(table), key, std::move(before), new_values});
}

void Tx::insert(std::string_view table, const Row& values, bool fresh) {
  const auto key_col = schema_.key_of(table);
  Row row = values;
  if (fresh) {
    // The fresh values and the stamps replace any the caller passed for those columns. The number
    // is only previewed as usn_ + 1 and is taken further down, once the names are accepted.
    for (const auto& [column, value] : fresh_row()) row.insert_or_assign(column, value);
    row.insert_or_assign("rb_local_usn", usn_ + 1);
    row.insert_or_assign("created_at", stamp_);
    row.insert_or_assign("updated_at", stamp_);
  }
  // Names are checked before a number is taken: a refused call leaves the Tx as it was.
  for (const auto& [column, value] : row) {
    (void)value;
    schema_.require_column(table, column);
  }
  // key points into row, which must therefore stay unchanged until the end of the method.
  const Value* key = row.find(key_col);
  if (key == nullptr) throw Mismatch("Identifiant manquant pour " + std::string(table) + ".");
  if (fresh) ++usn_;
  // A row that is not fresh keeps its own number: with a counter of 100, inserting one that
  // carries 250 makes finish store 250.
  top_ = std::max(top_, usn_of(row));
  // Uses row and not live, since a row marked deleted still occupies its key.
  if (this->row(table, *key)) throw Mismatch("Identifiant déjà pris dans " + std::string(table) + ".");

  std::string names, marks;
  std::vector<Value> params;
  params.reserve(row.size());
  for (const auto& [column, value] : row) {
    if (!params.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += quote_identifier(column);
    marks += "?";
    params.push_back(value);
  }
  connection_.run("INSERT INTO " + quote_identifier(table) + " (" + names + ") VALUES (" + marks + ")", params);
  // The row is read back because SQLite fills the columns not named with their defaults and may
  // convert values to the column's type; the journal must hold what is really stored.
  auto stored = this->row(table, *key);
  if (!stored) throw Mismatch("Écriture inattendue dans " + std::string(table) + " : 0 lignes au lieu d'une.");
  note(Entry{Op::kInsert, std::string(table), *key, std::nullopt, std::move(*stored)});
}

void Tx::remove(std::string_view table, const Value& key, bool any_state) {
  const auto key_col = schema_.key_of(table);
  // With any_state a row already marked deleted is accepted too, and the marking below is skipped,
  // so the row is really deleted.
  const std::optional<Row> current = any_state ? row(table, key) : std::optional<Row>(live(table, key));
  if (!current) throw Mismatch("Retrait inattendu dans " + std::string(table) + ".");
  // A number is taken for both outcomes, even when the row goes and nothing is left to carry it:
  // the counter still moves.
  ++usn_;
  const Value* data_status = current->find("rb_data_status");
  // If any of these marks is set, the row stays and is only flagged as deleted; the journal then
  // shows an update. With all three NULL or zero, as in a fresh row, it is deleted outright.
  if (!any_state && (is_set(data_status, is_null_or_zero) ||
                     is_set(current->find("rb_local_synced"), is_null_or_zero) ||
                     is_set(current->find("usn"), is_null_or_zero))) {
    Row mark;
    mark.insert_or_assign("rb_local_deleted", std::int64_t{1});
    // The deletion mark depends on rb_data_status alone: a row kept only for its synced flag or
    // its usn gets DELETED_FRESH.
    mark.insert_or_assign("rb_data_status", is_set(data_status, is_null_or_zero) ? DELETED : DELETED_FRESH);
    mark.insert_or_assign("rb_local_usn", usn_);
    mark.insert_or_assign("updated_at", stamp_);
    put(table, key, *current, mark);
    return;
  }
  const auto gone = connection_.run(
      "DELETE FROM " + quote_identifier(table) + " WHERE " + quote_identifier(key_col) + " = ?", {key});
  if (gone != 1) throw Mismatch("Retrait inattendu dans " + std::string(table) + ".");
  // The entry holds the full row, as nothing else would allow putting it back.
  note(Entry{Op::kDelete, std::string(table), key, *current, std::nullopt});
}

std::vector<Entry> Tx::finish() {
  if (finished_) throw std::logic_error("Tx::finish called twice");
  // Set before the work, so a finish that threw cannot be tried again on the same Tx.
  finished_ = true;
  usn_ = std::max(usn_, top_);
  // The counter is left alone when nothing was journaled or no number moved. From 100, three fresh
  // inserts store 103.
  if (!journal_.empty() && usn_ != start_) {
    const Value counter_key = std::string(rekordbox::COUNTER);
    // Read again now, so that the journal's former values are those in the table at this moment.
    auto counter = row(kAgentRegistry, counter_key);
    if (!counter) throw Mismatch(std::string(kNoCounterRefusal));
    Row values;
    values.insert_or_assign("int_1", usn_);
    values.insert_or_assign("updated_at", stamp_);
    // Goes through put because update would take one more number and write rb_local_usn, leaving
    // the counter behind its own change.
    put(kAgentRegistry, counter_key, *counter, values);
  }
  return journal_;
}

}  // namespace tessera::rbtx
