// How the live rows of one statement over a rekordbox table are split into ranges of row
// ids that connections read side by side, and put back in the order the statement gives
// them on one connection. That order is the planner's (an index led by rb_local_deleted,
// or the table itself), and the collection keeps it: the tracks' and the entries' order
// decide answers, so a reading in ranges must give the same order as a reading whole.
// Callers: the collection's reading (rekordbox_read.cpp), on its private copy.
// Thread-safety: plain functions on the caller's connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "formats/rekordbox/content.hpp"

namespace tessera::rekordbox {

struct RangePlan {
  // Consecutive, in row id order, from the table's first row id to its last.
  std::vector<formats::rekordbox::content::RowIds> ranges;
  // Empty when the statement gives its rows by row id, the ranges' rows then following
  // one another. Else, for each rank by row id, the place of that row in the statement's
  // order: the ranges' k-th row (read by row id) is the statement's slot[k]-th.
  std::vector<std::uint32_t> slot;
};

// The plan of reading `select` (a SELECT of the live rows of `table` named `alias`, whose
// only condition is alias.rb_local_deleted = 0, LEFT JOINs allowed) in up to `parts`
// ranges of at least `least` row ids each; `reordered` allows a statement whose order is
// not by row id. Nothing when the statement is best read whole: a table of too few row
// ids, a plan other than a scan of the table or a search of an index whose first column is
// rb_local_deleted (with `reordered` only when that index has further columns), a sort in
// the plan, or a failure while planning (the whole reading then meets it in its own words).
std::optional<RangePlan> plan_ranges(base::sql::Database& db, std::string_view select, std::string_view table,
                                     std::string_view alias, std::size_t parts, std::int64_t least, bool reordered);

// The rows of the plan's ranges (`read[i]` those of range i, by row id), in the
// statement's order: the k-th of them all goes to place plan.slot[k]. Throws
// std::length_error when their count is not the plan's (they were then not the rows it
// counted).
template <typename Row>
std::vector<Row> in_statement_order(const RangePlan& plan, std::vector<std::vector<Row>> read) {
  std::size_t count = 0;
  for (const auto& part : read) count += part.size();
  if (!plan.slot.empty() && count != plan.slot.size()) {
    throw std::length_error("the ranges gave another count of rows than planned");
  }
  std::vector<Row> out(count);
  std::size_t k = 0;
  for (auto& part : read) {
    for (Row& row : part) {
      out[plan.slot.empty() ? k : plan.slot[k]] = std::move(row);
      ++k;
    }
  }
  return out;
}

}  // namespace tessera::rekordbox
