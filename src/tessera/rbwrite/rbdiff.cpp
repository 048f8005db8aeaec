/*
 * Works out which rows differ between two copies of a database, which rows a journal says should
 * differ, and how two such results disagree. Every route yields a Diff of RowChange values, where
 * an absent before side means a new row, an absent after side a removed one, and two present sides
 * hold just the columns that changed. Observed diffs come from a merge of both copies in key
 * order, expected ones from folding the journal entry by entry; same_diff and describe_differences
 * then compare them regardless of order. The rest checks playlist numbering and parents by query,
 * and plans edits to the playlist list file as one line before and after for each playlist.
 */
#include "tessera/rbwrite/rbdiff.hpp"
#include "tessera/rbwrite/journal_forms.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/jsontext.hpp"
#include "formats/rekordbox/rbxml.hpp"
#include "tessera/rekordbox/cells.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::rbdiff {
namespace {

using rbtx::Mismatch;
using rbtx::same_value;

// Orders keys by value_less alone, so the map treats two keys as one when neither sorts before the
// other, whatever types they are stored in.
struct KeyLess {
  bool operator()(const Value& a, const Value& b) const { return rbtx::value_less(a, b); }
};
// Orders by table name first and by key within a table, so equal keys in two tables stay separate
// entries.
struct RowIdLess {
  bool operator()(const std::pair<std::string, Value>& a, const std::pair<std::string, Value>& b) const {
    if (a.first != b.first) return a.first < b.first;
    return rbtx::value_less(a.second, b.second);
  }
};

// A result that holds one change per (table, key): a later change of the same row takes
// the earlier one's place, as a mapping would.
class Builder {
 public:
  void add(RowChange change) {
    auto id = std::make_pair(change.table, change.key);
    // The position is taken before the push, so on a fresh id diff_.size() is exactly the slot the
    // change is about to fill. On a repeated id emplace leaves the map alone and the old slot is
    // overwritten, which keeps the order of first appearance.
    auto [it, fresh] = index_.emplace(std::move(id), diff_.size());
    if (fresh) {
      diff_.push_back(std::move(change));
    } else {
      diff_[it->second] = std::move(change);
    }
  }
  // Moves the result out while index_ keeps its old positions, so the builder must not be added to
  // afterwards.
  Diff take() { return std::move(diff_); }

 private:
  Diff diff_;
  std::map<std::pair<std::string, Value>, std::size_t, RowIdLess> index_;
};

// Pairs names and values by position. The values must be at least as many as the columns, since
// values[i] is read without a bounds check; callers ensure this by selecting * from a table whose
// column list they have just read.
Row row_of(const std::vector<std::string>& columns, const std::vector<Value>& values) {
  Row row;
  row.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) row.insert_or_assign(columns[i], values[i]);
  return row;
}

std::vector<std::string> pragma_columns(base::sql::Database& connection, std::string_view table) {
  // Field 1 of each table_info row is the column name, and the rows come in the table's column
  // order, which is what lets callers compare two lists directly.
  auto stmt = connection.prepare("PRAGMA table_info(" + rbtx::quote_identifier(table) + ")");
  std::vector<std::string> out;
  while (stmt.step()) out.push_back(stmt.column_text(1));
  return out;
}

// Column names compare without regard to ASCII case, as SQLite's do.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Overlays `extra` under `base`: a column already in base keeps its value.
void add_missing(Row& base, const Row& extra) {
  for (const auto& [column, value] : extra) {
    if (!base.contains(column)) base.insert_or_assign(column, value);
  }
}

using rekordbox::is_null;
using rekordbox::is_null_or_zero;
using rekordbox::is_set;

// Entry and track IDs as text, whatever type the database stored them in.
std::string text_of(const Value& v) {
  return rekordbox::cell_text(v, rekordbox::RealText::kRepr, rekordbox::BlobText::kDescribed);
}

// An empty number counts as -1, so that it never completes a numbering.
Value number_or_minus_one(const Value& v) {
  if (std::holds_alternative<base::sql::Null>(v)) return std::int64_t{-1};
  return v;
}

// Turns each byte into the character of the same number, so that any file line fits in JSON, which
// must be UTF-8. Nothing is assumed about the file's real encoding: bytes that were already UTF-8
// are encoded a second time, and utf8_to_latin1 restores them exactly.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      // The top two bits go into the lead byte and the low six into the next one. Byte 0xE9 gives
      // 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// Characters above U+00FF (or bytes that are no UTF-8) cannot come from a line of the
// file, so such a journal line is refused as a line of unknown form.
std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if ((b == 0xC2 || b == 0xC3) && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      // Reverses the split above: 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9. Only the leads 0xC2 and
      // 0xC3 can occur here, because together they cover U+0080 to U+00FF. The extra increment
      // skips the second byte, which has now been used.
      out.push_back(static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F)));
      ++i;
    } else {
      throw formats::rekordbox::rbxml::XmlRefused(std::string(formats::rekordbox::rbxml::kLineFormRefusal));
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

const RowChange* find_change(const Diff& diff, std::string_view table, const Value& key) {
  // Scans from the front and returns the first match, so the cost grows with the diff. The pointer
  // refers into the caller's diff and is valid only while that diff lives unchanged.
  for (const auto& c : diff) {
    if (c.table == table && same_value(c.key, key)) return &c;
  }
  return nullptr;
}

namespace {

// An absent row and a present row without columns are different sides: the first means the row did
// not exist, the second that nothing is known of its values.
bool same_side(const std::optional<Row>& a, const std::optional<Row>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || rbtx::same_row(*a, *b);
}

std::map<std::pair<std::string, Value>, const RowChange*, RowIdLess> index_of(const Diff& d) {
  std::map<std::pair<std::string, Value>, const RowChange*, RowIdLess> out;
  // The map stores pointers into d, so d must outlive it and stay unchanged. If an id occurs twice
  // in d, the later change is the one kept.
  for (const auto& c : d) out[{c.table, c.key}] = &c;
  return out;
}

std::string side_text(const std::optional<Row>& r) { return r ? rbtx::describe_row(*r) : "rien"; }

}  // namespace

bool same_diff(const Diff& a, const Diff& b) {
  const auto ia = index_of(a);
  const auto ib = index_of(b);
  // With equal sizes, finding each id of one side in the other is enough to prove that both hold
  // the same ids, so the loop need not run in the other direction.
  if (ia.size() != ib.size()) return false;
  for (const auto& [id, change] : ia) {
    auto it = ib.find(id);
    if (it == ib.end()) return false;
    if (!same_side(change->before, it->second->before) || !same_side(change->after, it->second->after)) return false;
  }
  return true;
}

std::vector<std::string> describe_differences(const Diff& expected, const Diff& observed, std::size_t limit) {
  std::vector<std::string> out;
  const auto ie = index_of(expected);
  const auto io = index_of(observed);
  auto push = [&](std::string line) {
    // Lines past the limit are dropped without a trace, so a result of exactly limit lines may be
    // incomplete, and a limit of 0 gives an empty list even when the diffs differ. Use same_diff
    // to decide equality.
    if (out.size() < limit) out.push_back(std::move(line));
  };
  // Missing and differing changes are listed first, in table and key order, so they take up the
  // limit before the unexpected ones found by the second loop.
  for (const auto& [id, change] : ie) {
    const std::string where = id.first + " " + base::sql::describe(id.second);
    auto it = io.find(id);
    if (it == io.end()) {
      push(where + " : attendu " + side_text(change->before) + " -> " + side_text(change->after) + ", rien trouvé");
    } else if (!same_side(change->before, it->second->before) || !same_side(change->after, it->second->after)) {
      push(where + " : attendu " + side_text(change->before) + " -> " + side_text(change->after) + ", trouvé " +
           side_text(it->second->before) + " -> " + side_text(it->second->after));
    }
  }
  for (const auto& [id, change] : io) {
    if (ie.count(id) == 0) {
      push(id.first + " " + base::sql::describe(id.second) + " : inattendu " + side_text(change->before) + " -> " +
           side_text(change->after));
    }
  }
  return out;
}

nlohmann::ordered_json to_json(const Diff& diff) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  auto side = [](const std::optional<Row>& r) {
    // Starts as null and becomes an object only if the row exists, so an absent row (null) and an
    // empty row ({}) can still be told apart in the output.
    nlohmann::ordered_json j = nullptr;
    if (r) {
      j = nlohmann::ordered_json::object();
      for (const auto& [column, value] : *r) j[column] = rbtx::value_to_json(value);
    }
    return j;
  };
  for (const auto& c : diff) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["table"] = c.table;
    j["key"] = rbtx::value_to_json(c.key);
    j["avant"] = side(c.before);
    j["apres"] = side(c.after);
    out.push_back(std::move(j));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Database comparison

namespace {

// The comparison of one table with the older copy held keyed, the newer one
// streamed past it. Used when a key repeats, where the merge below cannot say which row
// pairs with which.
Diff table_diff_keyed(base::sql::Database& older, base::sql::Database& newer, std::string_view table,
                      const std::vector<std::string>& columns, std::size_t key_pos, const std::string& select) {
  // The older copy is held keyed; the newer one streams past it in key order.
  std::vector<std::pair<Value, std::vector<Value>>> old_rows;
  // Maps a key to its position in old_rows rather than to the row itself, so that taken can use
  // the same positions and removed rows can be listed in the order they were read.
  std::map<Value, std::size_t, KeyLess> old_index;
  {
    auto stmt = older.prepare(select);
    while (stmt.step()) {
      auto values = stmt.row();
      // Copied, not referenced, because the row it comes from is moved into old_rows below.
      Value key = values.at(key_pos);
      auto [it, fresh] = old_index.emplace(key, old_rows.size());
      if (fresh) {
        old_rows.emplace_back(std::move(key), std::move(values));
      } else {
        old_rows[it->second].second = std::move(values);  // a repeated key keeps the last row
      }
    }
  }
  std::vector<bool> taken(old_rows.size(), false);

  Builder out;
  auto stmt = newer.prepare(select);
  while (stmt.step()) {
    auto values = stmt.row();
    const Value& key = values.at(key_pos);
    auto it = old_index.find(key);
    // An old row pairs with one new row at most. If key 5 occurs once in the older copy and twice
    // in the newer, the first is compared with the old row and the second is reported as new,
    // replacing in the Builder whatever the first one gave.
    if (it == old_index.end() || taken[it->second]) {
      out.add(RowChange{std::string(table), key, std::nullopt, row_of(columns, values)});
      continue;
    }
    taken[it->second] = true;
    const auto& old_values = old_rows[it->second].second;
    Row before, after;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (!same_value(old_values[i], values[i])) {
        before.insert_or_assign(columns[i], old_values[i]);
        after.insert_or_assign(columns[i], values[i]);
      }
    }
    // An empty before means that no column differed, so an unchanged row leaves no entry.
    if (!before.empty()) out.add(RowChange{std::string(table), key, std::move(before), std::move(after)});
  }
  for (std::size_t i = 0; i < old_rows.size(); ++i) {
    if (!taken[i]) {
      out.add(RowChange{std::string(table), old_rows[i].first, row_of(columns, old_rows[i].second), std::nullopt});
    }
  }
  return out.take();
}

// One column of the current rows of two statements compared by value, in place: an integer
// and a real of the same number are equal, text never equals a blob, NULL equals NULL,
// NaN equals nothing.
bool same_cell(const base::sql::Statement& a, const base::sql::Statement& b, int i) {
  using Kind = base::sql::Statement::Kind;
  const Kind ka = a.column_kind(i);
  const Kind kb = b.column_kind(i);
  const bool na = ka == Kind::kInteger || ka == Kind::kReal;
  const bool nb = kb == Kind::kInteger || kb == Kind::kReal;
  if (na && nb) {
    if (ka == Kind::kInteger && kb == Kind::kInteger) return a.column_int(i) == b.column_int(i);
    if (ka == Kind::kReal && kb == Kind::kReal) return a.column_double(i) == b.column_double(i);
    // For a mixed pair it does not matter which side holds the integer. It goes through
    // same_value, the comparison the keyed path uses for its cells, so both paths agree on cases
    // such as 1 and 1.0.
    const std::int64_t n = ka == Kind::kInteger ? a.column_int(i) : b.column_int(i);
    const double d = ka == Kind::kReal ? a.column_double(i) : b.column_double(i);
    return same_value(Value(n), Value(d));
  }
  // Past this point at least one side is not a number, so different kinds cannot be equal.
  // Matching numeric kinds have already returned, which leaves NULL, text and blob for the switch.
  if (ka != kb) return false;
  switch (ka) {
    case Kind::kNull: return true;
    case Kind::kText: return a.column_view(i) == b.column_view(i);
    case Kind::kBlob: return a.column_bytes(i) == b.column_bytes(i);
    default: return false;
  }
}

}  // namespace

Diff table_diff(base::sql::Database& older, base::sql::Database& newer, std::string_view table) {
  const auto columns = rbtx::column_names(older, table);
  const auto key_col = rbtx::key_column(table);
  // The lists must match in order as well as in names, since rows are later compared by column
  // position and the older copy's names label both sides.
  if (pragma_columns(newer, table) != columns) {
    throw Mismatch("Les colonnes de " + std::string(table) + " ont changé.");
  }
  const auto key_at = std::find(columns.begin(), columns.end(), key_col);
  // Checked here: SQLite would read an unknown double-quoted name in ORDER BY as a text
  // literal and compare rows in no order at all.
  if (key_at == columns.end()) {
    throw Mismatch("La table " + std::string(table) + " n'a pas de colonne " + key_col + " : elle ne peut pas être comparée.");
  }
  const auto key_pos = static_cast<std::size_t>(key_at - columns.begin());
  const std::string select =
      "SELECT * FROM " + rbtx::quote_identifier(table) + " ORDER BY " + rbtx::quote_identifier(key_col);

  // Both copies come in key order, so one merge pass pairs the rows: nothing is held but
  // the differences, and equal rows are compared in place without copying a value. The
  // result is the keyed comparison's: new and changed rows in the newer copy's order, then
  // the removed ones in the older copy's order.
  auto old_stmt = older.prepare(select);
  auto new_stmt = newer.prepare(select);
  const int width = static_cast<int>(columns.size());
  const int key = static_cast<int>(key_pos);
  bool has_old = old_stmt.step();
  bool has_new = new_stmt.step();
  // The last key consumed on each side. They are set only when a row is used up, because the row
  // still waiting on the other side is read again on the next turn and would otherwise look like a
  // repeat of itself.
  std::optional<Value> last_old, last_new;
  std::vector<RowChange> changed, removed;
  while (has_old || has_new) {
    std::optional<Value> old_key, new_key;
    if (has_old) old_key = old_stmt.column(key);
    if (has_new) new_key = new_stmt.column(key);
    // A repeated key leaves the pairing to the keyed comparison.
    if ((old_key && last_old && !rbtx::value_less(*last_old, *old_key)) ||
        (new_key && last_new && !rbtx::value_less(*last_new, *new_key))) {
      // Whatever the merge has gathered so far is dropped, and the keyed comparison reads both
      // tables again from the start.
      return table_diff_keyed(older, newer, table, columns, key_pos, select);
    }
    // The smaller key has no partner on the other side. With old keys 1, 2, 4 and new keys 2, 3,
    // 4, key 1 is removed, 2 is compared, 3 is new and 4 is compared; the result lists 2 and 4 if
    // changed, with 3 between them, and 1 last.
    if (has_old && (!has_new || rbtx::value_less(*old_key, *new_key))) {
      removed.push_back(RowChange{std::string(table), *old_key, row_of(columns, old_stmt.row()), std::nullopt});
      last_old = std::move(old_key);
      // The step comes after the row and key have been read, because it replaces the statement's
      // current row.
      has_old = old_stmt.step();
    } else if (has_new && (!has_old || rbtx::value_less(*new_key, *old_key))) {
      changed.push_back(RowChange{std::string(table), *new_key, std::nullopt, row_of(columns, new_stmt.row())});
      last_new = std::move(new_key);
      has_new = new_stmt.step();
    } else {
      Row before, after;
      for (int i = 0; i < width; ++i) {
        if (same_cell(old_stmt, new_stmt, i)) continue;
        const auto& name = columns[static_cast<std::size_t>(i)];
        before.insert_or_assign(name, old_stmt.column(i));
        after.insert_or_assign(name, new_stmt.column(i));
      }
      if (!before.empty()) changed.push_back(RowChange{std::string(table), *new_key, std::move(before), std::move(after)});
      last_old = std::move(old_key);
      last_new = std::move(new_key);
      // Both sides advance together, since equal keys use up one row of each.
      has_old = old_stmt.step();
      has_new = new_stmt.step();
    }
  }
  Builder out;
  for (auto& c : changed) out.add(std::move(c));
  for (auto& c : removed) out.add(std::move(c));
  return out.take();
}

// Finds a name by which the rowid can be selected, provided the key column alone carries a unique
// index over the whole table; otherwise the result is empty and table_diff_rows compares the full
// table. A key declared INTEGER PRIMARY KEY has no index of its own in SQLite, so it yields no
// name here either.
std::optional<std::string> rowid_name_with_unique_key(base::sql::Database& connection, std::string_view table) {
  const auto columns = pragma_columns(connection, table);
  std::optional<std::string> rowid;
  for (const char* name : {"rowid", "_rowid_", "oid"}) {
    // A real column of that name hides the rowid in SQLite. In a table with a column RowID, the
    // first candidate is passed over and _rowid_ is used.
    const bool shadowed = std::any_of(columns.begin(), columns.end(), [&](const std::string& c) {
      return ascii_equal_ignoring_case(c, name);
    });
    if (!shadowed) {
      rowid = name;
      break;
    }
  }
  if (!rowid) return std::nullopt;
  // A table WITHOUT ROWID has no rowid to select: preparing the selection fails.
  try {
    connection.prepare("SELECT " + *rowid + " FROM " + rbtx::quote_identifier(table) + " LIMIT 0");
  } catch (const base::sql::Error&) {
    return std::nullopt;
  }
  const auto key = rbtx::key_column(table);
  for (const auto& index : connection.query("PRAGMA index_list(" + rbtx::quote_identifier(table) + ")")) {
    // seq, name, unique, origin, partial
    if (index.size() < 5 || !same_value(index[2], std::int64_t{1}) || !same_value(index[4], std::int64_t{0})) continue;
    const auto* name = std::get_if<std::string>(&index[1]);
    if (name == nullptr) continue;
    const auto info = connection.query("PRAGMA index_info(" + rbtx::quote_identifier(*name) + ")");
    // Just one column is allowed, because an index over the key and something else would still let
    // the key repeat. Field 2 of index_info is the column name.
    if (info.size() == 1 && info[0].size() >= 3 && same_value(info[0][2], Value(key))) return rowid;
  }
  return std::nullopt;
}

// Compares only the rows whose rowid lies in the given ranges. The ranges must cover every rowid
// at which the copies may differ, on either side: a change outside them goes unreported, and a row
// that moved from rowid 7 to 50 under the range 5 to 9 appears as removed. Without a usable rowid
// the ranges are ignored and the whole table is compared.
Diff table_diff_rows(base::sql::Database& older, base::sql::Database& newer, std::string_view table,
                     const std::vector<RowidRange>& ranges) {
  const auto columns = rbtx::column_names(older, table);
  const auto key_col = rbtx::key_column(table);
  if (pragma_columns(newer, table) != columns) {
    throw Mismatch("Les colonnes de " + std::string(table) + " ont changé.");
  }
  const auto key_at = std::find(columns.begin(), columns.end(), key_col);
  if (key_at == columns.end()) {
    throw Mismatch("La table " + std::string(table) + " n'a pas de colonne " + key_col + " : elle ne peut pas être comparée.");
  }
  const auto key_pos = static_cast<std::size_t>(key_at - columns.begin());
  const auto rowid = rowid_name_with_unique_key(older, table);
  if (!rowid) return table_diff(older, newer, table);

  // Ranges in order and merged, so that no row is read twice.
  std::vector<RowidRange> merged = ranges;
  std::sort(merged.begin(), merged.end(), [](const RowidRange& a, const RowidRange& b) { return a.first < b.first; });
  std::vector<RowidRange> spans;
  for (const auto& r : merged) {
    // A reversed range is empty and is skipped. From 10-20, 5-9, 15-30 and 40-39, sorting puts 5-9
    // first; 10-20 joins it because 10 <= 9 + 1, 15-30 extends the span to 5-30, and 40-39 is
    // dropped.
    if (r.last < r.first) continue;
    // Adjacent ranges join too; spans.back().last + 1 cannot overflow below the largest rowid.
    if (!spans.empty() && (spans.back().last == INT64_MAX || r.first <= spans.back().last + 1)) {
      spans.back().last = std::max(spans.back().last, r.last);
    } else {
      spans.push_back(r);
    }
  }
  const std::string select = "SELECT * FROM " + rbtx::quote_identifier(table) + " WHERE " + *rowid + " >= ?1 AND " +
                             *rowid + " <= ?2";
  auto rows_of = [&](base::sql::Database& connection) {
    std::vector<std::vector<Value>> rows;
    auto stmt = connection.prepare(select);
    for (const auto& span : spans) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset must come before the two binds.
      stmt.reset(true);
      stmt.bind(1, Value(span.first));
      stmt.bind(2, Value(span.last));
      while (stmt.step()) rows.push_back(stmt.row());
    }
    // Rows arrive span by span, not by key, while the merge below needs rising keys. Sorting with
    // value_less gives exactly the order the merge tests, so no order check is needed there as in
    // table_diff.
    std::stable_sort(rows.begin(), rows.end(), [&](const std::vector<Value>& a, const std::vector<Value>& b) {
      return rbtx::value_less(a[key_pos], b[key_pos]);
    });
    return rows;
  };
  const auto old_rows = rows_of(older);
  const auto new_rows = rows_of(newer);

  // The merge of table_diff over the rows read: equal rows give nothing, so leaving out
  // rows that are equal on both sides changes nothing in the result.
  std::vector<RowChange> changed, removed;
  std::size_t i = 0, j = 0;
  while (i < old_rows.size() || j < new_rows.size()) {
    // The end-of-list tests come first in each condition so that no row is read past the end. The
    // last branch is reached only when both sides have a row and neither key is less.
    if (i < old_rows.size() && (j == new_rows.size() || rbtx::value_less(old_rows[i][key_pos], new_rows[j][key_pos]))) {
      removed.push_back(RowChange{std::string(table), old_rows[i][key_pos], row_of(columns, old_rows[i]), std::nullopt});
      ++i;
    } else if (j < new_rows.size() &&
               (i == old_rows.size() || rbtx::value_less(new_rows[j][key_pos], old_rows[i][key_pos]))) {
      changed.push_back(RowChange{std::string(table), new_rows[j][key_pos], std::nullopt, row_of(columns, new_rows[j])});
      ++j;
    } else {
      Row before, after;
      for (std::size_t c = 0; c < columns.size(); ++c) {
        if (same_value(old_rows[i][c], new_rows[j][c])) continue;
        before.insert_or_assign(columns[c], old_rows[i][c]);
        after.insert_or_assign(columns[c], new_rows[j][c]);
      }
      if (!before.empty()) {
        changed.push_back(RowChange{std::string(table), new_rows[j][key_pos], std::move(before), std::move(after)});
      }
      ++i;
      ++j;
    }
  }
  Builder out;
  for (auto& c : changed) out.add(std::move(c));
  for (auto& c : removed) out.add(std::move(c));
  return out.take();
}

Diff diff_connections(base::sql::Database& older, base::sql::Database& newer) {
  const auto tables = rbtx::table_names(older);
  // A difference in names or in order counts as a change, and it is refused before any table is
  // read. The parts are then joined in the older copy's table order.
  if (rbtx::table_names(newer) != tables) throw Mismatch("La liste des tables a changé.");
  Diff out;
  for (const auto& table : tables) {
    auto part = table_diff(older, newer, table);
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

Diff diff_databases(const std::filesystem::path& before, const std::filesystem::path& after, std::string_view key) {
  // ReadWrite, not ReadWriteCreate: a missing copy must fail, never appear empty. The
  // newer connection is declared first so that the older one is closed first.
  std::optional<base::sql::Database> newer;
  base::sql::Database older = base::sql::Database::open(before.string(), base::sql::OpenMode::kReadWrite);
  // Set straight after opening, so that the wait for locks is in force for the later calls on this
  // connection.
  older.busy_timeout(kCopyLockWaitMs);
  older.key_file(key, before);
  newer.emplace(base::sql::Database::open(after.string(), base::sql::OpenMode::kReadWrite));
  newer->busy_timeout(kCopyLockWaitMs);
  newer->key_file(key, after);
  older.cache_whole_file(before);
  newer->cache_whole_file(after);

  return diff_connections(older, *newer);
}

Diff diff_databases(const std::filesystem::path& before, const std::filesystem::path& after) {
  return diff_databases(before, after, rekordbox::master_db_key());
}

// ---------------------------------------------------------------------------
// Expected changes

Diff expected_diff(const std::vector<rbtx::Entry>& journal) {
  struct Record {
    std::string table;
    Value key;
    // Whether the row was there before the journal began, judged by its first entry alone: a first
    // entry that inserts means it was not. Later entries never alter it.
    bool existed = true;
    Row before;
    // Empty optional means the row is gone at this point of the journal; an empty Row means it
    // exists with no value recorded yet.
    std::optional<Row> after = Row{};
  };
  std::vector<Record> records;
  std::map<std::pair<std::string, Value>, std::size_t, RowIdLess> index;

  for (const auto& e : journal) {
    // The index gives the record's position instead of a pointer, since records may move its
    // elements when it grows.
    auto [it, fresh] = index.emplace(std::make_pair(e.table, e.key), records.size());
    if (fresh) records.push_back(Record{e.table, e.key, e.op != rbtx::Op::kInsert, Row{}, Row{}});
    Record& r = records[it->second];
    switch (e.op) {
      case rbtx::Op::kDelete:
        // Only columns without a value yet are filled, so before keeps the oldest value known for
        // each column rather than the one just ahead of this entry.
        if (e.old_values) add_missing(r.before, *e.old_values);
        r.after.reset();
        break;
      case rbtx::Op::kInsert:
        // An insert replaces the whole after row, dropping anything recorded earlier. For a row
        // that existed, was deleted and came back, the new values are compared with the oldest
        // known ones below.
        r.after = e.new_values.value_or(Row{});
        break;
      case rbtx::Op::kUpdate:
        if (e.old_values) add_missing(r.before, *e.old_values);
        if (!r.after) r.after = Row{};
        if (e.new_values) {
          for (const auto& [column, value] : *e.new_values) r.after->insert_or_assign(column, value);
        }
        break;
    }
  }

  Builder out;
  for (auto& r : records) {
    if (!r.existed) {
      // A new row is reported with all its final values, later updates included, and no before
      // side.
      if (r.after) out.add(RowChange{r.table, r.key, std::nullopt, std::move(r.after)});
      continue;
    }
    if (!r.after) {
      out.add(RowChange{r.table, r.key, std::move(r.before), std::nullopt});
      continue;
    }
    Row before, after;
    for (const auto& [column, value] : *r.after) {
      const Value* was = r.before.find(column);
      // A column with no recorded old value is left out, because no before value can be given for
      // it; a column that ended at its starting value is left out as no change.
      if (was != nullptr && !same_value(*was, value)) {
        before.insert_or_assign(column, *was);
        after.insert_or_assign(column, value);
      }
    }
    if (!before.empty()) out.add(RowChange{r.table, r.key, std::move(before), std::move(after)});
  }
  return out.take();
}

// ---------------------------------------------------------------------------
// Playlist structure faults

Faults structure_faults(base::sql::Database& connection, const std::set<std::string>& playlists,
                        const std::set<std::string>& parents) {
  Faults faults;
  for (const auto& pid : playlists) {
    // The LEFT JOIN keeps entries whose track row does not exist, with NULL as their fourth field;
    // an inner join would hide exactly the entries the last check looks for.
    const auto entries = connection.query(
        "SELECT sp.ID, sp.TrackNo, sp.ContentID, c.rb_local_deleted "
        "FROM djmdSongPlaylist sp LEFT JOIN djmdContent c ON c.ID = sp.ContentID "
        "WHERE sp.PlaylistID = ? AND sp.rb_local_deleted = 0 ORDER BY sp.TrackNo",
        {pid});

    const auto playlist = rbtx::read_row(connection, "djmdPlaylist", pid);
    const Value* playlist_deleted = playlist ? playlist->find("rb_local_deleted") : nullptr;
    if (!playlist || is_set(playlist_deleted, is_null_or_zero)) {
      // One fault for each entry, so a missing playlist without live entries gives none.
      for (const auto& e : entries) faults.insert(Fault{std::string(kFaultMissingPlaylist), text_of(e[0]), ""});
    }

    std::vector<Value> numbers;
    for (const auto& e : entries) numbers.push_back(number_or_minus_one(e[1]));
    std::sort(numbers.begin(), numbers.end(), rbtx::value_less);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      // The sorted numbers must be exactly 1 to n. With 1, 2, 2, 4 the third is 2 where 3 is due,
      // which gives a single fault for the playlist, however many numbers are off.
      if (!same_value(numbers[i], static_cast<std::int64_t>(i + 1))) {
        faults.insert(Fault{std::string(kFaultNumbers), pid, ""});
        break;
      }
    }

    std::map<std::string, int> seen;
    for (const auto& e : entries) {
      // Reports on the second sighting only, so a track present three times still gives one fault.
      if (++seen[text_of(e[2])] == 2) faults.insert(Fault{std::string(kFaultDuplicate), pid, text_of(e[2])});
    }

    for (const auto& e : entries) {
      // An empty mark counts as removed, as does a missing track row.
      if (is_null(e[3]) || !is_null_or_zero(e[3])) {
        faults.insert(Fault{std::string(kFaultRemovedTrack), text_of(e[0]), ""});
      }
    }
  }

  for (const auto& parent : parents) {
    const auto children = connection.query(
        "SELECT ID, Seq FROM djmdPlaylist WHERE ParentID = ? AND rb_local_deleted = 0", {parent});
    std::vector<Value> ranks;
    for (const auto& c : children) ranks.push_back(number_or_minus_one(c[1]));
    std::sort(ranks.begin(), ranks.end(), rbtx::value_less);
    bool broken = false;
    if (!ranks.empty()) {
      const auto* first = std::get_if<std::int64_t>(&ranks.front());
      const auto* real = std::get_if<double>(&ranks.front());
      std::optional<std::int64_t> low;
      if (first) low = *first;
      // A real such as 2.0 counts as the whole number 2, while 2.5 or a text rank leaves low empty
      // and so breaks the run.
      if (real && *real == static_cast<double>(static_cast<std::int64_t>(*real))) low = static_cast<std::int64_t>(*real);
      if (!low) {
        broken = true;  // a rank that is no whole number starts no run
      } else {
        for (std::size_t i = 0; i < ranks.size(); ++i) {
          // Ranks must be consecutive but may start anywhere: 3, 4, 5 passes, while 0, 1, 3 fails
          // because 2 is due in third place.
          if (!same_value(ranks[i], *low + static_cast<std::int64_t>(i))) {
            broken = true;
            break;
          }
        }
      }
    }
    if (broken) faults.insert(Fault{std::string(kFaultRanks), parent, ""});

    // The root is exempt from the row check, and a parent without live children has nothing to be
    // faulted for. Any other parent needs a row that is not marked deleted and has Attribute equal
    // to 1.
    if (!children.empty() && parent != formats::rekordbox::rbxml::ROOT) {
      const auto row = rbtx::read_row(connection, "djmdPlaylist", parent);
      const Value* deleted = row ? row->find("rb_local_deleted") : nullptr;
      const Value* attribute = row ? row->find("Attribute") : nullptr;
      if (!row || is_set(deleted, is_null_or_zero) || attribute == nullptr ||
          !same_value(*attribute, std::int64_t{1})) {
        faults.insert(Fault{std::string(kFaultParent), parent, ""});
      }
    }
  }
  return faults;
}

// ---------------------------------------------------------------------------
// Planned playlist list file

XmlOp xml_op(std::string_view playlist_id, const std::optional<std::string>& before, std::string_view after) {
  XmlOp op;
  op.playlist = std::string(playlist_id);
  // A missing or empty earlier file leaves avant unset, so node_line is not asked to read empty
  // content.
  if (before && !before->empty()) op.avant = formats::rekordbox::rbxml::node_line(*before, playlist_id);
  op.apres = formats::rekordbox::rbxml::node_line(after, playlist_id);
  return op;
}

nlohmann::ordered_json to_json(const XmlOp& op) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["playlist"] = op.playlist;
  j["avant"] = op.avant ? nlohmann::ordered_json(latin1_to_utf8(*op.avant)) : nlohmann::ordered_json(nullptr);
  j["apres"] = op.apres ? nlohmann::ordered_json(latin1_to_utf8(*op.apres)) : nlohmann::ordered_json(nullptr);
  return j;
}

XmlOp xml_op_from_json(const nlohmann::ordered_json& j) {
  // Always throws, which is why the code after each call may rely on the condition just tested.
  // Text that cannot become file bytes leaves through utf8_to_latin1 instead, as XmlRefused and
  // not Mismatch.
  auto refuse = [] { throw Mismatch("Entrée de journal illisible."); };
  if (!j.is_object()) refuse();
  auto playlist = j.find("playlist");
  if (playlist == j.end() || !playlist->is_string()) refuse();
  auto side = [&](const char* name) -> std::optional<std::string> {
    auto it = j.find(name);
    // A missing field and a null one both mean that there is no line on that side, matching the
    // null that to_json writes.
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) refuse();
    return utf8_to_latin1(it->get_ref<const std::string&>());
  };
  XmlOp op;
  op.playlist = playlist->get<std::string>();
  op.avant = side("avant");
  op.apres = side("apres");
  return op;
}

// Applies the operations in order, each to the content left by the one before it. Only apres is
// used; avant is not checked against the file. Without a file there is no planned content.
std::optional<std::string> planned_xml(const std::optional<std::string>& raw, const std::vector<XmlOp>& ops) {
  if (!raw) return std::nullopt;
  std::string content = *raw;
  for (const auto& op : ops) {
    // The line is replaced only if it differs from the wanted one, so an operation already in
    // effect leaves the content byte for byte as it was.
    if (formats::rekordbox::rbxml::node_line(content, op.playlist) != op.apres) content = formats::rekordbox::rbxml::put_line(content, op.playlist, op.apres);
  }
  return content;
}

}  // namespace tessera::rbdiff
