#include "tessera/rekordbox/row_ranges.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "base/text.hpp"

namespace tessera::rekordbox {
namespace {

std::string sql_identifier(std::string_view name) {
  std::string out = "\"";
  for (const char ch : name) {
    out.push_back(ch);
    if (ch == '"') out.push_back('"');
  }
  return out + "\"";
}

// What leads the statement's outer loop: the table itself (by row id), or an index whose
// range of rb_local_deleted = 0 it walks; nothing for any other plan. A sort anywhere
// would give an order of its own.
struct Outer {
  std::optional<std::string> index;
};
std::optional<Outer> outer_loop(base::sql::Database& db, std::string_view select, std::string_view alias) {
  const std::string scan = "SCAN " + std::string(alias);
  const std::string search = "SEARCH " + std::string(alias) + " USING INDEX ";
  constexpr std::string_view kEquality = " (rb_local_deleted=?)";
  std::optional<Outer> outer;
  bool first = true;
  auto plan = db.prepare("EXPLAIN QUERY PLAN " + std::string(select));
  while (plan.step()) {
    const std::string detail = plan.column_text(3);
    if (detail.find("TEMP B-TREE") != std::string::npos) return std::nullopt;
    if (!first) continue;
    first = false;
    if (detail == scan) {
      outer = Outer{};
    } else if (detail.starts_with(search) && detail.ends_with(kEquality) &&
               detail.size() > search.size() + kEquality.size()) {
      outer = Outer{detail.substr(search.size(), detail.size() - search.size() - kEquality.size())};
    }
  }
  return outer;
}

// The key columns of `index`, in its order ("" for an expression).
std::vector<std::string> key_columns(base::sql::Database& db, const std::string& index) {
  std::vector<std::string> keys;
  auto info = db.prepare("PRAGMA index_xinfo(" + sql_identifier(index) + ")");
  while (info.step()) {
    if (info.column_int(5) == 1) keys.push_back(info.column_text(2));
  }
  return keys;
}

// For each rank by row id, the place of that row among `rowids` (the statement's order).
std::vector<std::uint32_t> slots_by_rank(const std::vector<std::int64_t>& rowids) {
  std::vector<std::uint32_t> slot(rowids.size());
  std::iota(slot.begin(), slot.end(), 0u);
  std::sort(slot.begin(), slot.end(), [&](std::uint32_t a, std::uint32_t b) { return rowids[a] < rowids[b]; });
  return slot;
}

}  // namespace

std::optional<RangePlan> plan_ranges(base::sql::Database& db, std::string_view select, std::string_view table,
                                     std::string_view alias, std::size_t parts, std::int64_t least, bool reordered) {
  if (parts < 2 || least < 1) return std::nullopt;
  try {
    const auto outer = outer_loop(db, select, alias);
    if (!outer) return std::nullopt;
    RangePlan plan;
    if (outer->index) {
      const auto keys = key_columns(db, *outer->index);
      if (keys.empty() || base::text::lower(keys.front()) != "rb_local_deleted") return std::nullopt;
      if (keys.size() > 1) {
        if (!reordered) return std::nullopt;
        // The statement walks the index's range of live rows: its rows come in the index's
        // order, which its own entries give without reading the table.
        std::vector<std::int64_t> rowids;
        auto walk = db.prepare("SELECT rowid FROM " + sql_identifier(table) + " INDEXED BY " + sql_identifier(*outer->index) +
                               " WHERE rb_local_deleted = 0");
        while (walk.step()) rowids.push_back(walk.column_int(0));
        if (rowids.size() > UINT32_MAX) return std::nullopt;
        plan.slot = slots_by_rank(rowids);
      }
    }
    // One aggregate a query: min and max together would read the whole table.
    const auto bound = [&db, &table](const char* which) -> std::optional<std::int64_t> {
      auto st = db.prepare(std::string("SELECT ") + which + "(rowid) FROM " + sql_identifier(table));
      if (!st.step() || st.is_null(0)) return std::nullopt;
      return st.column_int(0);
    };
    const auto first_id = bound("min");
    const auto last_id = bound("max");
    if (!first_id || !last_id) return std::nullopt;
    const std::int64_t lo = *first_id;
    const std::int64_t hi = *last_id;
    // Counted without overflow whatever the row ids: the span less one, and each range's.
    const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    std::size_t count = parts;
    while (count > 1 && span / count < static_cast<std::uint64_t>(least)) --count;
    if (count < 2) return std::nullopt;
    const std::uint64_t width = span / count;
    for (std::size_t i = 0; i < count; ++i) {
      const auto first = static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + i * width);
      const auto last =
          i + 1 == count ? hi : static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + (i + 1) * width - 1);
      plan.ranges.push_back({first, last});
    }
    return plan;
  } catch (const base::sql::Error&) {
    return std::nullopt;
  }
}

}  // namespace tessera::rekordbox
