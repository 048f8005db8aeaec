// My Tag edits: link rows of djmdSongMyTag put on and taken off tracks.
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tessera/rbops/rbops_internal.hpp"
#include "tessera/rekordbox/cells.hpp"

namespace tessera::rbops {

namespace {

using rekordbox::is_null_zero_or_empty_text;
using rekordbox::is_set;

// The IDs of the live link rows of one track and My Tag.
std::vector<base::sql::Value> live_links(Tx& tx, const std::string& track, const std::string& tag) {
  // IDs stay as raw cell values, so removal addresses each row by exactly the value it holds.
  std::vector<base::sql::Value> ids;
  for (auto& r : tx.query("SELECT ID FROM djmdSongMyTag WHERE ContentID = ? AND MyTagID = ? AND rb_local_deleted = 0",
                          {base::sql::Value(track), base::sql::Value(tag)}))
    ids.push_back(std::move(r[0]));
  return ids;
}

}  // namespace

// apply_mytag takes whatever is not "tag" as a removal, so a misspelt operation has to be stopped
// here.
std::optional<std::string> mytag_refusal(const MyTagOp& op) {
  if (op.op != "tag" && op.op != "untag") return std::string(kUnreadableMyTagRefusal);
  return std::nullopt;
}

namespace detail {

// Tests the track, then the tag, then the existing links, and writes only when all of them allow
// it. Each early return is a skip reason and leaves the tables unchanged.
std::optional<std::string> apply_mytag(Tx& tx, const MyTagOp& op) {
  const std::string& track = op.track;
  const std::string& tag = op.tag;
  const auto track_row = tx.row("djmdContent", base::sql::Value(track));
  const auto tag_row = tx.row("djmdMyTag", base::sql::Value(tag));
  if (!track_row || is_set(track_row->find("rb_local_deleted"), is_null_zero_or_empty_text)) return std::string(kTrackGoneReason);
  if (!tag_row || is_set(tag_row->find("rb_local_deleted"), is_null_zero_or_empty_text)) return std::string(kMyTagGoneReason);
  // Only Attribute 0 is a tag a track can carry; anything else is a column grouping tags.
  const auto* attribute = tag_row->find("Attribute");
  // A missing Attribute is treated like a non-zero one: the row is not accepted as a tag.
  if (!attribute || !rbtx::same_value(*attribute, base::sql::Value(std::int64_t{0}))) return std::string(kMyTagGoneReason);

  const auto links = live_links(tx, track, tag);
  if (op.op == "tag") {
    // Keeps tagging from adding a second live link for the same pair.
    if (!links.empty()) return std::string(kAlreadyTaggedReason);
    const auto count = tx.query("SELECT COUNT(*) FROM djmdSongMyTag WHERE ContentID = ? AND rb_local_deleted = 0",
                                {base::sql::Value(track)});
    // A COUNT query yields exactly one row with one integer, so the unchecked accesses hold. The
    // new link is numbered after the track's live links of any tag: with three carried, it gets
    // TrackNo 4.
    const std::int64_t carried = std::get<std::int64_t>(count.at(0).at(0));
    Row values;
    values.insert_or_assign("ID", base::sql::Value(free_id(tx, "djmdSongMyTag")));
    values.insert_or_assign("MyTagID", base::sql::Value(tag));
    values.insert_or_assign("ContentID", base::sql::Value(track));
    values.insert_or_assign("TrackNo", base::sql::Value(carried + 1));
    values.insert_or_assign("UUID", base::sql::Value(new_uuid()));
    tx.insert("djmdSongMyTag", values);
    return std::nullopt;
  }
  if (links.empty()) return std::string(kNotTaggedReason);
  // The pair may have several live links. All of them go, as the closing check accepts an untag
  // only when none is left.
  for (const auto& id : links) tx.remove("djmdSongMyTag", id);
  return std::nullopt;
}

// Counts the live links of each applied pair in the final state and throws at the first that
// disagrees with its operation.
void check_mytags(base::sql::Database& connection, const std::vector<MyTagOp>& applied) {
  for (const auto& op : applied) {
    const auto n = connection.scalar(
        "SELECT COUNT(*) FROM djmdSongMyTag WHERE ContentID = ? AND MyTagID = ? AND rb_local_deleted = 0",
        {base::sql::Value(op.track), base::sql::Value(op.tag)});
    const std::int64_t live = n ? std::get<std::int64_t>(*n) : 0;
    // A tag needs at least one live link, not exactly one; an untag needs none.
    const bool ok = op.op == "tag" ? live >= 1 : live == 0;
    if (!ok) throw Mismatch(std::string(kMyTagCheckFailed));
  }
}

}  // namespace detail

// Refuses bad requests before the batch begins, then applies the operations in one plan and checks
// the result. A vanished track or tag skips only its own operation.
RecordsResult edit_mytags(const std::vector<MyTagOp>& ops, const LineOptions& options, const Target& target) {
  for (const auto& op : ops)
    if (auto reason = mytag_refusal(op)) throw WriteRefused(*reason);
  // Two operations on one pair are decided one after the other but checked each against
  // the final state: a tag then an untag would always fail the check and put the backup
  // back, so such a batch is refused before it starts.
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& op : ops) {
    // The operation is not part of the key, so even two identical tags of one pair are refused.
    // Different tags on one track pass.
    if (!pairs.emplace(op.track, op.tag).second)
      throw WriteRefused("Le lot touche deux fois le My Tag " + op.tag + " du morceau " + op.track +
                         " : garde une seule opération par morceau et par My Tag.");
  }
  const auto count = static_cast<std::int64_t>(ops.size());
  check_limit(count, options.limit, MAX_LINES, "lignes");
  check_large(count, options.confirm_large);

  RecordsResult report;
  // Shared by reference between the plan, which fills it, and the closing check, which must see
  // only the operations that were written: a skipped one promises nothing about the final state.
  std::vector<MyTagOp> applied;
  const rbbatch::Plan plan = [&ops, &report, &applied](Tx& tx) {
    // Clearing first means a repeated run of the plan does not report an operation twice.
    report.applied.clear();
    report.skipped.clear();
    applied.clear();
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (auto reason = detail::apply_mytag(tx, ops[i])) {
        // The index is the operation's place in the request, in step with the one recorded for
        // applied operations.
        report.skipped.push_back({i, std::move(*reason)});
      } else {
        report.applied.push_back(i);
        applied.push_back(ops[i]);
      }
    }
    return rbbatch::Outcome{};
  };
  const Written written = run_batch(
      rbbatch::kKindMyTags, plan, target,
      [&applied](base::sql::Database& connection, const rbbatch::Outcome&) { detail::check_mytags(connection, applied); });
  report.backup = written.backup;
  report.journal = written.journal;
  return report;
}

}  // namespace tessera::rbops
