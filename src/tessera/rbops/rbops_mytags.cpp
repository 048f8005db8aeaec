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
std::vector<sql::Value> live_links(Tx& tx, const std::string& track, const std::string& tag) {
  std::vector<sql::Value> ids;
  for (auto& r : tx.query("SELECT ID FROM djmdSongMyTag WHERE ContentID = ? AND MyTagID = ? AND rb_local_deleted = 0",
                          {sql::Value(track), sql::Value(tag)}))
    ids.push_back(std::move(r[0]));
  return ids;
}

}  // namespace

std::optional<std::string> mytag_refusal(const ordered_json& op) {
  if (!op.is_object()) return std::string(kUnreadableMyTagRefusal);
  const auto kind = op.find("op");
  const auto track = op.find("track");
  const auto tag = op.find("tag");
  const bool well_formed = kind != op.end() && kind->is_string() && (*kind == "tag" || *kind == "untag") &&
                           track != op.end() && track->is_string() && tag != op.end() && tag->is_string();
  if (!well_formed) return std::string(kUnreadableMyTagRefusal);
  return std::nullopt;
}

namespace detail {

std::optional<std::string> apply_mytag(Tx& tx, const ordered_json& op) {
  const std::string track = op.at("track").get<std::string>();
  const std::string tag = op.at("tag").get<std::string>();
  const auto track_row = tx.row("djmdContent", sql::Value(track));
  const auto tag_row = tx.row("djmdMyTag", sql::Value(tag));
  if (!track_row || is_set(track_row->find("rb_local_deleted"), is_null_zero_or_empty_text)) return std::string(kTrackGoneReason);
  if (!tag_row || is_set(tag_row->find("rb_local_deleted"), is_null_zero_or_empty_text)) return std::string(kMyTagGoneReason);
  // Only Attribute 0 is a tag a track can carry; anything else is a column grouping tags.
  const auto* attribute = tag_row->find("Attribute");
  if (!attribute || !rbtx::same_value(*attribute, sql::Value(std::int64_t{0}))) return std::string(kMyTagGoneReason);

  const auto links = live_links(tx, track, tag);
  if (op.at("op") == "tag") {
    if (!links.empty()) return std::string(kAlreadyTaggedReason);
    const auto count = tx.query("SELECT COUNT(*) FROM djmdSongMyTag WHERE ContentID = ? AND rb_local_deleted = 0",
                                {sql::Value(track)});
    const std::int64_t carried = std::get<std::int64_t>(count.at(0).at(0));
    Row values;
    values.insert_or_assign("ID", sql::Value(free_id(tx, "djmdSongMyTag")));
    values.insert_or_assign("MyTagID", sql::Value(tag));
    values.insert_or_assign("ContentID", sql::Value(track));
    values.insert_or_assign("TrackNo", sql::Value(carried + 1));
    values.insert_or_assign("UUID", sql::Value(new_uuid()));
    tx.insert("djmdSongMyTag", values);
    return std::nullopt;
  }
  if (links.empty()) return std::string(kNotTaggedReason);
  for (const auto& id : links) tx.remove("djmdSongMyTag", id);
  return std::nullopt;
}

void check_mytags(sql::Database& connection, const rbbatch::Outcome& outcome) {
  for (const auto& op : outcome.report.at("appliques")) {
    const auto n = connection.scalar(
        "SELECT COUNT(*) FROM djmdSongMyTag WHERE ContentID = ? AND MyTagID = ? AND rb_local_deleted = 0",
        {sql::Value(op.at("track").get<std::string>()), sql::Value(op.at("tag").get<std::string>())});
    const std::int64_t live = n ? std::get<std::int64_t>(*n) : 0;
    const bool ok = op.at("op") == "tag" ? live >= 1 : live == 0;
    if (!ok) throw Mismatch(std::string(kMyTagCheckFailed));
  }
}

}  // namespace detail

ordered_json edit_mytags(const ordered_json& ops, const LineOptions& options, const Target& target) {
  if (!ops.is_array()) throw WriteRefused(std::string(kUnreadableMyTagRefusal));
  for (const auto& op : ops)
    if (auto reason = mytag_refusal(op)) throw WriteRefused(*reason);
  // Two operations on one pair are decided one after the other but checked each against
  // the final state: a tag then an untag would always fail the check and put the backup
  // back, so such a batch is refused before it starts.
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& op : ops) {
    const auto track = op.at("track").get<std::string>();
    const auto tag = op.at("tag").get<std::string>();
    if (!pairs.emplace(track, tag).second)
      throw WriteRefused("Le lot touche deux fois le My Tag " + tag + " du morceau " + track +
                         " : garde une seule opération par morceau et par My Tag.");
  }
  const auto count = static_cast<std::int64_t>(ops.size());
  check_limit(count, options.limit, MAX_LINES, "lignes");
  check_large(count, options.confirm_large);

  const rbbatch::Plan plan = [&ops](Tx& tx) {
    rbbatch::Outcome outcome;
    ordered_json applied = ordered_json::array(), skipped = ordered_json::array();
    for (const auto& op : ops) {
      if (auto reason = detail::apply_mytag(tx, op)) {
        ordered_json copy = op;
        copy["raison"] = *reason;
        skipped.push_back(std::move(copy));
      } else {
        applied.push_back(op);
      }
    }
    outcome.report["appliques"] = std::move(applied);
    outcome.report["sautes"] = std::move(skipped);
    return outcome;
  };
  return run_batch(rbbatch::kKindMyTags, plan, target, detail::check_mytags);
}

}  // namespace tessera::rbops
