// The indexes of a table judged from its pages written (rbpages.hpp: plain_indexes,
// indexes_follow): the entries of index pages decoded, compared in SQLite's binary order.
#include <algorithm>
#include <compare>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "tessera/rbwrite/rbpages.hpp"
#include "tessera/rbwrite/rbpages_internal.hpp"
#include "tessera/rbwrite/rbtx.hpp"

namespace tessera::rbpages {
namespace {

using namespace detail;  // the page map, shared by the sources of this module

std::shared_ptr<spdlog::logger> log() { return base::logging::get("tessera.rbpages"); }

// One value of a record as SQLite orders values in the binary collation: null, then
// numbers by value, then texts and blobs by their bytes.
struct Field {
  enum Kind : std::uint8_t { kNull, kNumber, kText, kBlob } kind = kNull;
  bool integer = false;  // a number held as an integer: every number that is one exactly
  std::int64_t i = 0;
  double d = 0.0;
  std::string bytes;  // of a text or a blob
};
using Entry = std::vector<Field>;

Field number(double d) {
  Field f;
  f.kind = Field::kNumber;
  // 2^63 as a double: integers from -2^63 up to below it are held as integers.
  constexpr double kLimit = 9223372036854775808.0;
  if (d >= -kLimit && d < kLimit && static_cast<double>(static_cast<std::int64_t>(d)) == d) {
    f.integer = true;
    f.i = static_cast<std::int64_t>(d);
  } else {
    f.d = d;
  }
  return f;
}
Field number(std::int64_t i) {
  Field f;
  f.kind = Field::kNumber;
  f.integer = true;
  f.i = i;
  return f;
}

Field field_of(const base::sql::Value& value) {
  Field f;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return number(*i);
  if (const auto* d = std::get_if<double>(&value)) return number(*d);
  if (const auto* t = std::get_if<std::string>(&value)) {
    f.kind = Field::kText;
    f.bytes = *t;
  } else if (const auto* b = std::get_if<base::sql::Blob>(&value)) {
    f.kind = Field::kBlob;
    f.bytes.assign(b->begin(), b->end());
  }
  return f;
}

base::sql::Value value_of(const Field& f) {
  switch (f.kind) {
    case Field::kNull: return base::sql::Value{};
    case Field::kNumber: return f.integer ? base::sql::Value(f.i) : base::sql::Value(f.d);
    case Field::kText: return base::sql::Value(f.bytes);
    case Field::kBlob: return base::sql::Value(base::sql::Blob(f.bytes.begin(), f.bytes.end()));
  }
  return base::sql::Value{};
}

int compare(const Field& a, const Field& b) {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  switch (a.kind) {
    case Field::kNull: return 0;
    case Field::kNumber:
      if (a.integer && b.integer) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
      if (!a.integer && !b.integer) return a.d < b.d ? -1 : (a.d > b.d ? 1 : 0);
      {
        // An integer and a number that is no integer are never equal; as long doubles
        // both keep every bit of an integer's value.
        const long double x = a.integer ? static_cast<long double>(a.i) : static_cast<long double>(a.d);
        const long double y = b.integer ? static_cast<long double>(b.i) : static_cast<long double>(b.d);
        return x < y ? -1 : (x > y ? 1 : 0);
      }
    case Field::kText:
    case Field::kBlob: {
      const int c = a.bytes.compare(b.bytes);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
  }
  return 0;
}
// Field by field, a shorter entry before the longer one it begins.
int compare(const Entry& a, const Entry& b) {
  const auto order = std::lexicographical_compare_three_way(
      a.begin(), a.end(), b.begin(), b.end(), [](const Field& x, const Field& y) { return compare(x, y) <=> 0; });
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}
bool less(const Entry& a, const Entry& b) { return compare(a, b) < 0; }

// The values of a record (the payload of an index cell). Unreadable for a record whose
// header or body does not add up, or that uses a reserved type.
Entry decode_record(const base::sql::Blob& payload) {
  std::size_t at = 0;
  const std::int64_t header = varint(payload, at);
  if (header < 1 || static_cast<std::uint64_t>(header) > payload.size()) throw Unreadable("record header");
  std::vector<std::int64_t> types;
  while (at < static_cast<std::size_t>(header)) types.push_back(varint(payload, at));
  if (at != static_cast<std::size_t>(header)) throw Unreadable("record header");
  Entry out;
  std::size_t body = at;
  for (const std::int64_t type : types) {
    auto need = [&](std::size_t n) {
      if (body + n > payload.size()) throw Unreadable("record body");
    };
    auto integer = [&](std::size_t n) {
      need(n);
      std::uint64_t v = payload[body] & 0x80 ? ~std::uint64_t{0} : 0;
      for (std::size_t k = 0; k < n; ++k) v = v << 8 | payload[body + k];
      body += n;
      return static_cast<std::int64_t>(v);
    };
    if (type == 0) {
      out.emplace_back();
    } else if (type >= 1 && type <= 6) {
      static constexpr std::size_t kSizes[] = {0, 1, 2, 3, 4, 6, 8};
      out.push_back(number(integer(kSizes[type])));
    } else if (type == 7) {
      need(8);
      std::uint64_t bits = 0;
      for (std::size_t k = 0; k < 8; ++k) bits = bits << 8 | payload[body + k];
      body += 8;
      double d = 0.0;
      std::memcpy(&d, &bits, sizeof d);
      if (d != d) throw Unreadable("NaN in a record");  // SQLite stores none
      out.push_back(number(d));
    } else if (type == 8 || type == 9) {
      out.push_back(number(std::int64_t{type - 8}));
    } else if (type >= 12) {
      const auto n = static_cast<std::size_t>((type - 12) / 2);
      need(n);
      Field f;
      f.kind = type % 2 == 0 ? Field::kBlob : Field::kText;
      f.bytes.assign(payload.begin() + static_cast<std::ptrdiff_t>(body),
                     payload.begin() + static_cast<std::ptrdiff_t>(body + n));
      body += n;
      out.push_back(std::move(f));
    } else {
      throw Unreadable("reserved record type");
    }
  }
  if (body != payload.size()) throw Unreadable("record longer than its fields");
  return out;
}

// The column's affinity from its declared type, by SQLite's rules, as the storage classes
// it keeps: 't' text, 'b' none, 'n' the numeric ones.
char affinity_of(std::string declared) {
  for (char& c : declared) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (declared.find("INT") != std::string::npos) return 'n';
  if (declared.find("CHAR") != std::string::npos || declared.find("CLOB") != std::string::npos ||
      declared.find("TEXT") != std::string::npos) {
    return 't';
  }
  if (declared.empty() || declared.find("BLOB") != std::string::npos) return 'b';
  return 'n';
}

// Whether the entries of the index `name` on the pages `touched` are where a search by key
// finds them: each of those pages, and each interior page above them, in strictly
// ascending order, and every subtree below such an interior page between the keys on either
// side of its pointer (a subtree that holds no touched page is read at its ends only).
bool in_key_order(Map& map, const std::string& name, const std::vector<std::uint32_t>& touched) {
  const Tree* tree = map.tree(name);
  if (tree == nullptr) return false;
  std::vector<bool> is_touched(static_cast<std::size_t>(map.page_count()) + 1, false);
  std::vector<bool> marked(is_touched.size(), false);  // a touched page or one above it
  for (const std::uint32_t p : touched) {
    if (p >= is_touched.size()) return false;
    is_touched[p] = true;
    std::uint32_t steps = 0;
    for (std::uint32_t q = p; q != 0 && !marked[q]; q = map.role(q).parent) {
      if (++steps > map.page_count()) throw Unreadable("parent loop");
      marked[q] = true;
    }
  }
  if (touched.empty()) return true;
  if (!marked[tree->root]) return false;
  struct Span {
    std::optional<Entry> first, last;
  };
  // The first or last entry of the subtree at `page`.
  auto end_of = [&](std::uint32_t page, bool first) -> std::optional<Entry> {
    for (std::uint32_t depth = 0;; ++depth) {
      if (depth > 64) throw Unreadable("tree too deep");
      const auto found = map.index_page(page);
      if (found.leaf) {
        if (found.cells.empty()) return std::nullopt;
        return decode_record((first ? found.cells.front() : found.cells.back()).payload);
      }
      page = first ? (found.cells.empty() ? found.right : found.cells.front().child) : found.right;
    }
  };
  bool ordered = true;
  std::function<Span(std::uint32_t, int)> walk = [&](std::uint32_t page, int depth) -> Span {
    if (depth > 64) throw Unreadable("tree too deep");
    const auto found = map.index_page(page);
    std::vector<Entry> keys;
    for (const auto& cell : found.cells) keys.push_back(decode_record(cell.payload));
    if (is_touched[page]) {
      for (std::size_t i = 1; i < keys.size(); ++i) {
        if (!less(keys[i - 1], keys[i])) ordered = false;
      }
    }
    Span out;
    if (found.leaf) {
      if (!keys.empty()) out = Span{keys.front(), keys.back()};
      return out;
    }
    std::vector<std::uint32_t> children;
    for (const auto& cell : found.cells) children.push_back(cell.child);
    children.push_back(found.right);
    const std::size_t last = children.size() - 1;
    for (std::size_t j = 0; j <= last && ordered; ++j) {
      const std::uint32_t child = children[j];
      if (child >= marked.size()) throw Unreadable("child out of file");
      const bool bounded = is_touched[page] || marked[child];
      Span span;
      if (marked[child]) {
        span = walk(child, depth + 1);
      } else {
        if (bounded || j == 0) span.first = end_of(child, true);
        if (bounded || j == last) span.last = end_of(child, false);
      }
      if (bounded) {
        if (j > 0 && span.first && !less(keys[j - 1], *span.first)) ordered = false;
        if (j < last && span.last && !less(*span.last, keys[j])) ordered = false;
      }
      if (j == 0)
        out.first = span.first ? span.first : (keys.empty() ? std::nullopt : std::optional<Entry>(keys.front()));
      if (j == last)
        out.last = span.last ? span.last : (keys.empty() ? std::nullopt : std::optional<Entry>(keys.back()));
    }
    return out;
  };
  walk(tree->root, 0);
  return ordered;
}

}  // namespace

std::optional<std::vector<PlainIndex>> plain_indexes(base::sql::Database& connection, const std::string& table) {
  const base::sql::Value name(table);
  auto text = [](const base::sql::Value& v) {
    const auto* t = std::get_if<std::string>(&v);
    return t != nullptr ? *t : std::string();
  };
  auto integer = [](const base::sql::Value& v) {
    const auto* i = std::get_if<std::int64_t>(&v);
    return i != nullptr ? *i : -1;
  };
  struct Column {
    std::string name;
    char affinity = 'b';
    bool stored = false;
  };
  std::vector<Column> columns;
  for (const auto& row : connection.query("SELECT name, type, hidden FROM pragma_table_xinfo(?1)", {name})) {
    Column column{text(row.at(0)), affinity_of(text(row.at(1))), integer(row.at(2)) == 0};
    // A column that takes the name of the rowid hides it.
    std::string folded = column.name;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (folded == "rowid" || folded == "_rowid_" || folded == "oid") return std::nullopt;
    columns.push_back(std::move(column));
  }
  if (columns.empty()) return std::nullopt;
  std::set<std::string> in_schema;
  for (const auto& row : connection.query(
           "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?1 AND rootpage > 0", {name})) {
    in_schema.insert(text(row.at(0)));
  }
  std::vector<PlainIndex> out;
  for (const auto& row :
       connection.query("SELECT name, \"unique\", partial FROM pragma_index_list(?1) ORDER BY name", {name})) {
    PlainIndex index;
    index.name = text(row.at(0));
    index.unique = integer(row.at(1)) == 1;
    // A primary key without rowids has no entry of its own in the schema; a partial index
    // holds only some rows.
    if (in_schema.count(index.name) == 0 || integer(row.at(2)) != 0) return std::nullopt;
    for (const auto& key : connection.query("SELECT cid, coll, key, desc FROM pragma_index_xinfo(?1) ORDER BY seqno",
                                            {base::sql::Value(index.name)})) {
      if (integer(key.at(2)) != 1) continue;  // the rowid at the end of each entry
      const std::int64_t cid = integer(key.at(0));
      if (cid < 0 || static_cast<std::size_t>(cid) >= columns.size() ||
          !columns[static_cast<std::size_t>(cid)].stored || text(key.at(1)) != "BINARY" || integer(key.at(3)) != 0) {
        return std::nullopt;
      }
      index.columns.push_back(columns[static_cast<std::size_t>(cid)].name);
      index.affinities.push_back(columns[static_cast<std::size_t>(cid)].affinity);
    }
    if (index.columns.empty()) return std::nullopt;
    out.push_back(std::move(index));
  }
  if (out.size() != in_schema.size()) return std::nullopt;
  return out;
}

namespace {

// The values of `columns` of the rows whose rowids lie in `ranges`, by rowid.
using Rows = std::map<std::int64_t, std::vector<Field>>;
Rows rows_in(base::sql::Database& connection, const std::string& table, const std::vector<std::string>& columns,
             const std::vector<RowidRange>& ranges) {
  std::string select = "SELECT rowid";
  for (const auto& column : columns) select += ", " + rbtx::quote_identifier(column);
  select += " FROM " + rbtx::quote_identifier(table) + " NOT INDEXED WHERE rowid BETWEEN ?1 AND ?2";
  Rows rows;
  auto statement = connection.prepare(select);
  for (const RowidRange& range : ranges) {
    statement.reset(true);
    statement.bind(1, base::sql::Value(range.first));
    statement.bind(2, base::sql::Value(range.last));
    while (statement.step()) {
      const auto row = statement.row();
      const auto* rowid = std::get_if<std::int64_t>(&row.at(0));
      if (rowid == nullptr) throw Unreadable("rowid");
      std::vector<Field> fields;
      for (std::size_t c = 1; c < row.size(); ++c) fields.push_back(field_of(row[c]));
      rows.emplace(*rowid, std::move(fields));  // ranges may overlap: a row counts once
    }
  }
  return rows;
}

// What the rows say an index lost and gained: the entries of the rows that differ.
struct Change {
  std::vector<Entry> lost, gained;
};
Change row_change(const Rows& before, const Rows& after, const std::vector<std::size_t>& key_at) {
  auto entry_of = [&key_at](std::int64_t rowid, const std::vector<Field>& row) {
    Entry e;
    for (const std::size_t c : key_at) e.push_back(row[c]);
    e.push_back(number(rowid));
    return e;
  };
  Change out;
  for (const auto& [rowid, row] : before) {
    const auto now = after.find(rowid);
    Entry was = entry_of(rowid, row);
    if (now != after.end() && compare(was, entry_of(rowid, now->second)) == 0) continue;
    out.lost.push_back(std::move(was));
  }
  for (const auto& [rowid, row] : after) {
    const auto was = before.find(rowid);
    Entry now = entry_of(rowid, row);
    if (was != before.end() && compare(entry_of(rowid, was->second), now) == 0) continue;
    out.gained.push_back(std::move(now));
  }
  return out;
}

// The entries of the pages of `index` on one side that are written or not the same page
// of it on the other side, those pages in `pages_touched`; nothing when an entry is not the
// key's values and the rowid at the end, nothing more.
std::optional<std::vector<Entry>> touched_entries(Map& side, const Map& other, const std::vector<bool>& changed,
                                                  const PlainIndex& index, std::vector<std::uint32_t>& pages_touched) {
  const int tree = side.tree_number(index.name);
  std::vector<Entry> out;
  for (std::uint32_t p = 1; p <= side.page_count(); ++p) {
    const PageRole& r = side.role(p);
    if (r.tree != tree || (r.role != Role::kLeaf && r.role != Role::kInterior)) continue;
    const PageRole& there = other.role(p);
    const bool same_owner = (there.role == Role::kLeaf || there.role == Role::kInterior) && there.tree >= 0 &&
                            other.trees()[static_cast<std::size_t>(there.tree)].name == index.name &&
                            there.role == r.role;
    if ((p >= changed.size() || !changed[p]) && same_owner) continue;
    pages_touched.push_back(p);
    for (const auto& cell : side.index_page(p).cells) {
      Entry e = decode_record(cell.payload);
      if (e.size() != index.columns.size() + 1 || e.back().kind != Field::kNumber || !e.back().integer) {
        return std::nullopt;
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

// Whether two collections of entries hold the same entries, as many times each.
bool same_entries(std::vector<Entry> left, std::vector<Entry> right) {
  if (left.size() != right.size()) return false;
  std::sort(left.begin(), left.end(), less);
  std::sort(right.begin(), right.end(), less);
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (compare(left[i], right[i]) != 0) return false;
  }
  return true;
}

// Whether a UNIQUE index holds each key of `gained` without nulls once.
bool keys_once(base::sql::Database& newer, const std::string& table, const PlainIndex& index,
               const std::vector<Entry>& gained) {
  std::string count = "SELECT count(*) FROM " + rbtx::quote_identifier(table) + " INDEXED BY " +
                      rbtx::quote_identifier(index.name) + " WHERE ";
  // The last column as a range: equal on every column of a UNIQUE index, SQLite takes the
  // first entry it finds for the only one.
  for (std::size_t c = 0; c < index.columns.size(); ++c) {
    const std::string column = rbtx::quote_identifier(index.columns[c]);
    const std::string value = "?" + std::to_string(c + 1);
    count += (c == 0 ? "" : " AND ") + (c + 1 < index.columns.size()
                                            ? column + " = " + value
                                            : column + " >= " + value + " AND " + column + " <= " + value);
  }
  auto statement = newer.prepare(count);
  for (const Entry& e : gained) {
    bool nulls = false;
    for (std::size_t c = 0; c < index.columns.size(); ++c) {
      const Field& f = e[c];
      if (f.kind == Field::kNull) nulls = true;
      // A value of a class the column's affinity would convert is searched for as another
      // value: such a key is left to the full check.
      const char affinity = index.affinities[c];
      if ((affinity == 't' && f.kind == Field::kNumber) || (affinity == 'n' && f.kind == Field::kText)) return false;
    }
    if (nulls) continue;
    statement.reset(true);
    for (std::size_t c = 0; c < index.columns.size(); ++c) statement.bind(static_cast<int>(c + 1), value_of(e[c]));
    if (!statement.step() || std::get_if<std::int64_t>(&statement.row().at(0)) == nullptr ||
        std::get<std::int64_t>(statement.row().at(0)) != 1) {
      return false;
    }
  }
  return true;
}

// Whether the indexes of `table` follow its rows from the older to the newer file, the
// maps of both made and the changed pages marked (indexes_follow).
bool table_follows(Map& old_map, Map& new_map, const std::vector<bool>& changed, base::sql::Database& older,
                   base::sql::Database& newer, const std::string& table) {
  try {
    const auto indexes = plain_indexes(older, table);
    if (!indexes || plain_indexes(newer, table) != indexes) return false;
    // The rows that may differ: those of the table's leaves written or moved, on both sides.
    std::size_t suspects = 0;
    auto ranges = side_ranges(old_map, new_map, table, changed, suspects);
    const auto new_ranges = side_ranges(new_map, old_map, table, changed, suspects);
    if (!ranges || !new_ranges) return false;
    ranges->insert(ranges->end(), new_ranges->begin(), new_ranges->end());
    std::set<std::string> wanted;
    for (const PlainIndex& index : *indexes) wanted.insert(index.columns.begin(), index.columns.end());
    const std::vector<std::string> columns(wanted.begin(), wanted.end());
    const Rows before = rows_in(older, table, columns, *ranges);
    const Rows after = rows_in(newer, table, columns, *ranges);

    for (const PlainIndex& index : *indexes) {
      const Tree* old_tree = old_map.tree(index.name);
      const Tree* new_tree = new_map.tree(index.name);
      if (old_tree == nullptr || new_tree == nullptr || old_tree->rows || new_tree->rows) return false;
      std::vector<std::size_t> key_at;  // where each key column lies in a row read above
      for (const auto& column : index.columns) {
        key_at.push_back(static_cast<std::size_t>(std::find(columns.begin(), columns.end(), column) - columns.begin()));
      }
      const Change rows = row_change(before, after, key_at);
      // What the index's pages say it lost and gained. Every other page of it is the same
      // bytes in the same place on both sides.
      std::vector<std::uint32_t> old_touched, new_touched;
      auto removed = touched_entries(old_map, new_map, changed, index, old_touched);
      auto added = touched_entries(new_map, old_map, changed, index, new_touched);
      if (!removed || !added) return false;
      // Pages' entries before + what the rows gained = pages' entries after + what they lost.
      removed->insert(removed->end(), rows.gained.begin(), rows.gained.end());
      added->insert(added->end(), rows.lost.begin(), rows.lost.end());
      if (!same_entries(std::move(*removed), std::move(*added))) return false;
      // Every entry stays where a search by its key finds it: the pages written are in key
      // order and lie between the keys that lead to them.
      if (!in_key_order(new_map, index.name, new_touched)) return false;
      // A UNIQUE index gains no second entry of a key without nulls.
      if (index.unique && !keys_once(newer, table, index, rows.gained)) return false;
    }
    return true;
  } catch (const Unreadable& e) {
    log()->info("Index de {} non suivis page à page : {}", table, e.what());
    return false;
  } catch (const base::sql::Error& e) {
    log()->info("Index de {} non suivis page à page : {}", table, e.what());
    return false;
  }
}

}  // namespace

std::set<std::string> indexes_follow(base::sql::Database& older, base::sql::Database& newer,
                                     const std::vector<std::uint32_t>& written,
                                     const std::vector<std::string>& tables) {
  std::set<std::string> out;
  try {
    Map old_map(older);
    Map new_map(newer);
    const std::uint32_t pages = std::max(old_map.page_count(), new_map.page_count());
    std::vector<bool> changed(static_cast<std::size_t>(pages) + 1, false);
    for (const std::uint32_t p : written) {
      if (p < changed.size()) changed[p] = true;
      old_map.claim_overflow(p);
      new_map.claim_overflow(p);
    }
    for (const std::uint32_t p : written) {
      // A written page of no known use: the caller's accounting would not have passed.
      if (old_map.role(p).role == Role::kUnknown && new_map.role(p).role == Role::kUnknown) return out;
      for (const Map* map : {&old_map, &new_map}) {
        const PageRole& r = map->role(p);
        if (r.role == Role::kOverflow && r.cell < changed.size()) changed[r.cell] = true;
      }
    }
    for (const std::string& table : tables) {
      if (table_follows(old_map, new_map, changed, older, newer, table)) out.insert(table);
    }
  } catch (const Unreadable& e) {
    log()->info("Index non suivis page à page : {}", e.what());
  } catch (const base::sql::Error& e) {
    log()->info("Index non suivis page à page : {}", e.what());
  }
  return out;
}

}  // namespace tessera::rbpages
