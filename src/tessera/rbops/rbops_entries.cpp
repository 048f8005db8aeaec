// Playlist entry operations and their batch, membership changes and the occurrence order.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>
#include <variant>

#include "tessera/rekordbox/occurrence.hpp"
#include "tessera/rbops/rbops_internal.hpp"

namespace tessera::rbops {

namespace {

constexpr std::string_view kSongPlaylist = "djmdSongPlaylist";

base::sql::Value text_value(std::string_view s) { return base::sql::Value(std::string(s)); }

// A row is gone for good when it is missing or carries a deletion mark.
bool row_gone(const std::optional<Row>& row) {
  if (!row) return true;
  const base::sql::Value* mark = row->find("rb_local_deleted");
  // A row without the mark column counts as present, and so does one whose mark is NULL.
  if (mark == nullptr) return false;
  if (const auto* i = std::get_if<std::int64_t>(mark)) return *i != 0;
  if (const auto* d = std::get_if<double>(mark)) return *d != 0.0;
  // The mark may be stored as text: an empty string or "0" means live, other text means gone.
  if (const auto* s = std::get_if<std::string>(mark)) return !s->empty() && *s != "0";
  return false;
}

bool track_gone(Tx& tx, const std::string& track) { return row_gone(tx.row("djmdContent", text_value(track))); }

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Drops each occurrence of the item, not just the first, and keeps the order of the rest.
std::vector<std::string> without(const std::vector<std::string>& list, const std::string& item) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& t : list) {
    if (t != item) out.push_back(t);
  }
  return out;
}

std::vector<std::string> track_ids(const std::vector<Entry>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.content_id);
  return out;
}

// A playlist absent from contents reads as empty. The static list gives the returned reference
// something lasting to point to; otherwise it points into contents and must not outlive a change
// there.
const std::vector<std::string>& list_of(const Contents& contents, const std::string& pid) {
  static const std::vector<std::string> kEmpty;
  const auto* list = contents.find(pid);
  return list ? *list : kEmpty;
}

// Writes the rank it is given without looking at the other entries; keeping ranks free of clashes
// is up to the caller.
void insert_entry(Tx& tx, std::string_view pid, const std::string& track, std::int64_t track_no) {
  Row values;
  values.insert_or_assign("ID", base::sql::Value(new_uuid()));
  values.insert_or_assign("PlaylistID", text_value(pid));
  values.insert_or_assign("ContentID", text_value(track));
  values.insert_or_assign("TrackNo", base::sql::Value(track_no));
  values.insert_or_assign("UUID", base::sql::Value(new_uuid()));
  tx.insert(kSongPlaylist, values);
}

// Each id once, at its first place.
std::vector<std::string> distinct(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& t : list) {
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Storage-free core

std::int64_t op_lines(std::string_view op) {
  // Gives the weight of an operation against the batch limits. A move counts twice because it
  // takes a row out of one playlist and puts one into another. Zero marks an unknown operation,
  // which edit_playlists refuses.
  if (op == "move") return 2;
  if (op == "add" || op == "remove" || op == "place") return 1;
  return 0;
}

// The source comes first and the target last; op_refusal relies on this order through front() and
// back().
std::vector<std::string> op_playlists(const EntryOp& op) {
  if (op.op == "move") return {op.from, op.to};
  return {op.playlist};
}

// Judges one operation against the contents as they stand now and returns the reason to skip it,
// or nothing. Removing or placing a track does not consult gone, so an entry can still be taken
// out after its track was deleted.
std::optional<std::string> op_refusal(const EntryOp& op, const Contents& contents, const Unusable& unusable,
                                      const std::set<std::string>& gone) {
  const auto touched = op_playlists(op);
  // Tested first because edit_playlists leaves unusable playlists out of contents: they would
  // otherwise read as empty and give a misleading reason.
  for (const auto& pid : touched) {
    const auto it = unusable.find(pid);
    if (it != unusable.end()) return it->second;
  }
  const std::string& kind = op.op;
  const std::string& track = op.track;
  const auto& source = list_of(contents, touched.front());
  if (kind == "add") {
    if (gone.count(track)) return std::string(kTrackGoneReason);
    if (contains(source, track)) return std::string(kAlreadyThereReason);
    return std::nullopt;
  }
  if (!contains(source, track)) return std::string(kNotThereReason);
  if (kind == "move") {
    if (gone.count(track)) return std::string(kTrackGoneReason);
    // This also stops a move whose source and target are the same playlist, since the track is
    // already in it.
    if (contains(list_of(contents, touched.back()), track)) return std::string(kAlreadyInTargetReason);
  }
  if (kind == "place") {
    // Positions start at 1 and the last valid one is the current length, as placing a track does
    // not lengthen the list.
    if (op.position < 1 || op.position > static_cast<std::int64_t>(source.size()))
      return std::string(kOutOfRangeReason);
  }
  return std::nullopt;
}

// Works on a copy and expects an operation that op_refusal has let through. An unknown kind
// returns the contents unchanged.
Contents op_result(const EntryOp& op, const Contents& contents) {
  Contents out = contents;
  const std::string& kind = op.op;
  const std::string& track = op.track;
  if (kind == "move") {
    const std::string& from = op.from;
    const std::string& to = op.to;
    out.insert_or_assign(from, without(list_of(contents, from), track));
    // Read from out, not contents, so the target list includes what the line above has just
    // written.
    auto target = list_of(out, to);
    target.push_back(track);
    out.insert_or_assign(to, std::move(target));
    return out;
  }
  const std::string& pid = op.playlist;
  const auto& list = list_of(contents, pid);
  if (kind == "add") {
    auto next = list;
    next.push_back(track);
    out.insert_or_assign(pid, std::move(next));
  } else if (kind == "remove") {
    out.insert_or_assign(pid, without(list, track));
  } else if (kind == "place") {
    auto others = without(list, track);
    const auto position = static_cast<std::size_t>(op.position);
    // The position refers to the finished list: placing a at 3 in a, b, c, d first leaves b, c, d,
    // then inserts at index 2, giving b, c, a, d.
    const std::size_t at = std::min(position - 1, others.size());
    others.insert(others.begin() + static_cast<std::ptrdiff_t>(at), track);
    out.insert_or_assign(pid, std::move(others));
  }
  return out;
}

// Each operation sees the result of those applied before it, so removing t and then adding t both
// succeed and t ends up last. A refused operation is recorded by its index in ops and the rest go
// on.
Applied apply_ops(const Contents& contents, const std::vector<EntryOp>& ops, const Unusable& unusable,
                  const std::set<std::string>& gone) {
  Applied result;
  result.contents = contents;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (auto reason = op_refusal(ops[i], result.contents, unusable, gone)) {
      result.skipped.push_back({i, std::move(*reason)});
      continue;
    }
    result.contents = op_result(ops[i], result.contents);
    result.applied.push_back(i);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Entry batch

bool needs_confirmation(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  // An empty playlist has nothing to lose, while emptying one needs confirmation whatever its
  // size. Otherwise more than half of the tracks must vanish: from four, losing two gives 4 > 4
  // and passes, losing three gives 6 > 4 and asks. Added tracks do not offset lost ones.
  if (before.empty()) return false;
  if (after.empty()) return true;
  std::size_t removed = 0;
  for (const auto& t : distinct(before)) {
    if (!contains(after, t)) ++removed;
  }
  return 2 * removed > before.size();
}

// Returns why the playlist cannot be edited, or nothing when its live order equals what the caller
// expected. Having no expected list counts as stale, so a playlist cannot be edited unseen.
std::optional<std::string> unusable(Tx& tx, std::string_view playlist_id, const std::vector<Entry>& rows,
                                    const std::optional<std::vector<std::string>>& expected) {
  if (auto refusal = playlist_refusal(tx.row("djmdPlaylist", text_value(playlist_id)), playlist_id)) return refusal;
  const auto ids = track_ids(rows);
  // The entry operations name a track, not a row, so with a repeated track they could not tell
  // which entry is meant.
  if (distinct(ids).size() != ids.size()) return std::string(kDuplicateReason);
  if (expected && *expected == ids) return std::nullopt;
  return std::string(STALE);
}

// Brings the rows to the final list by removing, renumbering and inserting. Surviving entries keep
// their row and ID; just their TrackNo is set. It needs rows without repeated tracks, which
// unusable has checked, because by_track holds one row per track.
std::int64_t write_playlist(Tx& tx, std::string_view playlist_id, const std::vector<Entry>& rows,
                            const std::vector<std::string>& final) {
  std::map<std::string, std::string> by_track;
  std::vector<std::string> order;
  for (const auto& r : rows) {
    if (!by_track.count(r.content_id)) order.push_back(r.content_id);
    by_track[r.content_id] = r.id;
  }
  // Walks order rather than the map, so removals follow the playlist and not the sorting of track
  // ids.
  for (const auto& track : order) {
    if (!contains(final, track)) tx.remove(kSongPlaylist, text_value(by_track[track]));
  }
  std::int64_t renumbered = 0;
  std::int64_t position = 0;
  for (const auto& track : final) {
    ++position;
    const auto it = by_track.find(track);
    if (it != by_track.end()) {
      Row values;
      values.insert_or_assign("TrackNo", base::sql::Value(position));
      // Counts the updates for which tx.update returns true; inserted rows are not part of the
      // total.
      if (tx.update(kSongPlaylist, text_value(it->second), values)) ++renumbered;
    } else {
      insert_entry(tx, playlist_id, track, position);
    }
  }
  return renumbered;
}

// Reads the rows back and throws unless both the tracks and their ranks match. Ranks must be
// integers running from 1 without gaps: for a, b the rows a/1, b/2 pass, while a/1, b/3 fail
// although the order is right.
void check_playlists(base::sql::Database& connection, const Contents& playlists) {
  for (const auto& [pid, final] : playlists) {
    const auto rows = connection.query(
        "SELECT ContentID, TrackNo FROM djmdSongPlaylist WHERE PlaylistID = ? AND rb_local_deleted = 0 "
        "ORDER BY TrackNo, ID",
        {text_value(pid)});
    if (rows.size() != final.size()) throw Mismatch(std::string(kMismatchedPlaylist));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto* number = std::get_if<std::int64_t>(&rows[i][1]);
      if (cell_text(rows[i][0]) != final[i] || number == nullptr || *number != static_cast<std::int64_t>(i + 1)) {
        throw Mismatch(std::string(kMismatchedPlaylist));
      }
    }
  }
}

// Applies a batch of operations across several playlists. An operation that cannot apply is
// skipped and reported, whereas an unknown kind, a limit or an unconfirmed large loss refuses the
// whole batch.
EntryResult edit_playlists(const std::vector<EntryOp>& ops, const Tracklists& expected, const EntryOptions& options,
                           const Target& target) {
  std::int64_t lines = 0;
  for (const auto& op : ops) {
    // Stops an unknown kind before the batch starts; further on, op_result would treat it as a
    // change that does nothing.
    if (op_lines(op.op) == 0) throw WriteRefused(std::string(kUnknownOpRefusal));
    lines += op_lines(op.op);
  }
  check_limit(lines, options.limit, MAX_LINES, "lignes");
  check_large(lines, options.confirm_large);

  const bool confirm_emptying = options.confirm_emptying;
  EntryResult report;
  auto plan = [&ops, &expected, confirm_emptying, &report](Tx& tx) {
    // A set, so a playlist named by several operations is read and judged once.
    std::set<std::string> touched;
    for (const auto& op : ops) {
      for (auto& pid : op_playlists(op)) touched.insert(std::move(pid));
    }
    std::map<std::string, std::vector<Entry>> rows;
    Unusable refused;
    Contents contents;
    for (const auto& pid : touched) {
      rows[pid] = entries(tx, pid);
      const auto it = expected.find(pid);
      const std::optional<std::vector<std::string>> saw =
          it == expected.end() ? std::nullopt : std::optional<std::vector<std::string>>(it->second);
      if (auto reason = unusable(tx, pid, rows[pid], saw)) {
        // A refused playlist is kept out of contents and its reason is handed to apply_ops, so
        // operations on the other playlists can still go through.
        refused.emplace(pid, *reason);
      } else {
        contents.insert_or_assign(pid, track_ids(rows[pid]));
      }
    }
    // Looked up just for adds and moves, the two kinds for which op_refusal consults it.
    std::set<std::string> gone;
    for (const auto& op : ops) {
      if (op.op != "add" && op.op != "move") continue;
      if (!gone.count(op.track) && track_gone(tx, op.track)) gone.insert(op.track);
    }
    Applied result = apply_ops(contents, ops, refused, gone);

    std::vector<std::string> changed;
    for (const auto& [pid, before] : contents) {
      // Compares the start with the end, not step by step: adding x and then removing it leaves
      // the playlist out of the writes. The at() call finds its key because result.contents began
      // as a copy of contents.
      if (result.contents.at(pid) != before) changed.push_back(pid);
    }
    // This loop finishes for all changed playlists before the next one writes, so the refusal
    // comes ahead of the first row change.
    for (const auto& pid : changed) {
      const auto& before = contents.at(pid);
      const auto& after = result.contents.at(pid);
      if (!confirm_emptying && needs_confirmation(before, after)) {
        throw WriteRefused("Ce lot ferait passer une playlist de " + std::to_string(before.size()) + " à " +
                           std::to_string(after.size()) + " morceaux : confirme-le expressément.");
      }
    }
    // Set afresh inside the plan, as the values are added to below and check_playlists later reads
    // report.playlists.
    report.renumbered = 0;
    report.playlists = Contents{};
    for (const auto& pid : changed) {
      report.renumbered += write_playlist(tx, pid, rows[pid], result.contents.at(pid));
      report.playlists.insert_or_assign(pid, result.contents.at(pid));
    }
    report.applied = std::move(result.applied);
    report.skipped = std::move(result.skipped);
    return rbbatch::Outcome{};
  };
  const Written written = run_batch(
      rbbatch::kKindPlaylists, plan, target,
      [&report](base::sql::Database& connection, const rbbatch::Outcome&) { check_playlists(connection, report.playlists); });
  report.backup = written.backup;
  report.journal = written.journal;
  return report;
}

// ---------------------------------------------------------------------------
// Membership changes

MembershipResult change_playlists(const Tracklists& to_add, const Tracklists& to_remove, const Target& target) {
  // Removals are worked out first, additions second. Unlike edit_playlists, this takes no expected
  // order and asks for no confirmation: removing an absent track or adding one already there is
  // ignored, while one unusable playlist or deleted track refuses everything.
  MembershipResult report;
  Contents playlists;
  auto plan = [&to_add, &to_remove, &report, &playlists](Tx& tx) {
    std::set<std::string> touched;
    for (const auto& [pid, list] : to_add) touched.insert(pid);
    for (const auto& [pid, list] : to_remove) touched.insert(pid);
    for (const auto& pid : touched) {
      if (playlist_refusal(tx.row("djmdPlaylist", text_value(pid)), pid)) {
        throw WriteRefused(std::string(kMembershipPlaylistRefusal));
      }
    }
    std::map<std::string, std::vector<Entry>> rows;
    std::map<std::string, std::vector<std::string>> before, removed, kept, added, final;
    for (const auto& pid : touched) {
      rows[pid] = entries(tx, pid);
      before[pid] = track_ids(rows[pid]);
    }
    std::map<std::string, std::unordered_set<std::string>> removed_set;
    for (const auto& [pid, list] : to_remove) {
      // Keeps report.removed to tracks that were really in the playlist.
      const std::unordered_set<std::string> present(before[pid].begin(), before[pid].end());
      for (const auto& t : distinct(list)) {
        if (present.count(t)) {
          removed[pid].push_back(t);
          removed_set[pid].insert(t);
        }
      }
    }
    for (const auto& pid : touched) {
      for (const auto& t : before[pid]) {
        // If a track occurs several times, removing it drops all its occurrences; repeats of other
        // tracks stay.
        if (!removed_set[pid].count(t)) kept[pid].push_back(t);
      }
    }
    for (const auto& [pid, list] : to_add) {
      // Built from kept, not before, so a track in both lists is taken out and put back at the
      // end: a, b with a removed and added becomes b, a.
      const std::unordered_set<std::string> present(kept[pid].begin(), kept[pid].end());
      for (const auto& t : distinct(list)) {
        if (!present.count(t)) added[pid].push_back(t);
      }
    }
    for (const auto& pid : touched) {
      // Runs on the filtered additions, so a deleted track that is already in the playlist does
      // not cause a refusal.
      for (const auto& t : added[pid]) {
        if (track_gone(tx, t)) throw WriteRefused(std::string(kMembershipTrackRefusal));
      }
    }
    std::vector<std::string> changed;
    for (const auto& pid : touched) {
      final[pid] = kept[pid];
      final[pid].insert(final[pid].end(), added[pid].begin(), added[pid].end());
      // Removing and adding the last track gives the same list again, and then nothing is written.
      if (final[pid] != before[pid]) changed.push_back(pid);
    }
    for (const auto& pid : changed) {
      for (const auto& r : rows[pid]) {
        if (removed_set[pid].count(r.content_id)) tx.remove(kSongPlaylist, text_value(r.id));
      }
      for (const auto& t : added[pid]) {
        // Read again before each insertion: every new entry follows all the live ones.
        const auto top = tx.query(
            "SELECT MAX(TrackNo) FROM djmdSongPlaylist WHERE PlaylistID = ? AND rb_local_deleted = 0",
            {text_value(pid)});
        // MAX over no rows gives NULL, which leaves 0 here, so the first entry of an emptied
        // playlist gets rank 1.
        std::int64_t highest = 0;
        if (!top.empty()) {
          if (const auto* n = std::get_if<std::int64_t>(&top[0][0])) highest = *n;
        }
        insert_entry(tx, pid, t, highest + 1);
      }
      // Needed because check_playlists demands ranks without gaps: taking b from a/1, b/2, c/3 and
      // adding d leaves 1, 3, 4.
      renumber_entries(tx, pid);
    }
    report.added.clear();
    report.removed.clear();
    for (const auto& pid : touched) {
      if (!added[pid].empty()) report.added[pid] = added[pid];
      if (!removed[pid].empty()) report.removed[pid] = removed[pid];
    }
    // Filled for the check lambda, which verifies just the playlists that were changed.
    playlists = Contents{};
    for (const auto& pid : changed) playlists.insert_or_assign(pid, final[pid]);
    return rbbatch::Outcome{};
  };
  const Written written = run_batch(
      rbbatch::kKindPlaylists, plan, target,
      [&playlists](base::sql::Database& connection, const rbbatch::Outcome&) { check_playlists(connection, playlists); });
  report.backup = written.backup;
  report.journal = written.journal;
  return report;
}

// ---------------------------------------------------------------------------
// Occurrence order

OrderResult edit_occurrence_order(const std::string& pid, const std::vector<std::string>& expected,
                                  const std::vector<std::string>& final, const OrderOptions& options,
                                  const Target& target) {
  // The differences serve for the size limits, the deleted-track check and the report. The rows
  // themselves are written from the keys below, not by replaying these operations.
  const std::vector<occurrence::Difference> ops = occurrence::differences(pid, expected, final);
  const auto count = static_cast<std::int64_t>(ops.size());
  // With both confirmations the ceiling rises to the size of this very change; with one or none it
  // stays at MAX_LINES.
  const std::int64_t ceiling = options.confirmed_snapshot && options.confirm_large ? count : MAX_LINES;
  check_limit(count, options.limit, ceiling, kOrderUnit);
  check_large(count, options.confirm_large);

  // Works on keys instead of track ids, so that a track occurring more than once can be matched
  // entry by entry, which edit_playlists refuses to do.
  const auto old_keys = occurrence::numeroter(expected);
  const auto new_keys = occurrence::numeroter(final);
  const std::set<occurrence::Key> new_set(new_keys.begin(), new_keys.end());
  std::set<occurrence::Key> kept;
  std::size_t removed = 0;
  for (const auto& key : old_keys) {
    if (new_set.count(key)) {
      kept.insert(key);
    } else {
      ++removed;
    }
  }
  const bool confirm_emptying = options.confirm_emptying;

  OrderResult report;
  auto plan = [&](Tx& tx) {
    if (auto reason = playlist_refusal(tx.row("djmdPlaylist", text_value(pid)), pid)) throw WriteRefused(*reason);
    const auto rows = entries(tx, pid);
    const auto live = track_ids(rows);
    report.applied.clear();
    report.playlists = Contents{};
    // Set before the early return, so check_playlists verifies the final order even when there was
    // nothing to write.
    report.playlists.insert_or_assign(pid, final);
    report.renumbered = 0;
    // Must come before the stale test: if the playlist already has the final order, the call
    // succeeds without writing, even though expected no longer matches.
    if (live == final) return rbbatch::Outcome{};
    if (live != expected) throw WriteRefused(std::string(STALE));
    // The same more-than-half rule as needs_confirmation, counted in occurrences: of five, losing
    // two gives 4 > 5 and passes, losing three gives 6 > 5 and is refused. A pure reordering
    // removes nothing and is not asked about.
    if (removed > 0 && (final.empty() || 2 * removed > expected.size()) && !confirm_emptying) {
      throw WriteRefused(std::string(kOccurrenceRemovalRefusal));
    }
    std::set<std::string> checked;
    for (const auto& op : ops) {
      if (op.op != "add") continue;
      // A track added several times is looked up once.
      if (!checked.insert(op.track).second) continue;
      if (track_gone(tx, op.track)) throw WriteRefused(std::string(kOccurrenceTrackRefusal));
    }
    std::map<occurrence::Key, std::string> row_ids;
    // Pairing by index is valid because live was found equal to expected above, so rows and
    // old_keys describe the same entries in the same order.
    for (std::size_t i = 0; i < old_keys.size(); ++i) row_ids[old_keys[i]] = rows[i].id;
    for (const auto& key : old_keys) {
      if (!kept.count(key)) tx.remove(kSongPlaylist, text_value(row_ids[key]));
    }
    std::int64_t renumbered = 0;
    for (std::size_t p = 0; p < new_keys.size(); ++p) {
      const auto& key = new_keys[p];
      const auto position = static_cast<std::int64_t>(p + 1);
      // A kept occurrence reuses its row and only gets a new rank; a new one is inserted straight
      // at its place. Going through all of new_keys gives the ranks 1 to n that check_playlists
      // requires.
      if (kept.count(key)) {
        Row values;
        values.insert_or_assign("TrackNo", base::sql::Value(position));
        if (tx.update(kSongPlaylist, text_value(row_ids[key]), values)) ++renumbered;
      } else {
        insert_entry(tx, pid, key.first, position);
      }
    }
    // Assigned after the writes, so the early return above reports no applied operations.
    report.applied = ops;
    report.renumbered = renumbered;
    return rbbatch::Outcome{};
  };
  const Written written = run_batch(
      rbbatch::kKindPlaylists, plan, target,
      [&report](base::sql::Database& connection, const rbbatch::Outcome&) { check_playlists(connection, report.playlists); });
  report.backup = written.backup;
  report.journal = written.journal;
  return report;
}

}  // namespace tessera::rbops
