// Replacement of a track by a better file: entries and history moved, values carried.
#include "tessera/rbops/rbreplace.hpp"
#include "tessera/rbops/rbops_internal.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tessera/rekordbox/cells.hpp"

namespace tessera::rbops_tree {

namespace {

using rbops::cell_text;

// A cell read as a whole number: NULL and empty text count as 0, as rekordbox leaves them.
std::int64_t number_of(const Row& row, std::string_view column) {
  const auto* v = row.find(column);
  // An absent column counts as 0 too, so a nonzero answer proves that find() returns a cell, which
  // carried relies on for Rating.
  return v ? rekordbox::whole_number_or_zero(*v) : 0;
}
std::int64_t number_of(const base::sql::Value& v) { return rekordbox::whole_number_or_zero(v); }

bool is_deleted(const Row& row) {
  return rekordbox::is_set(row.find("rb_local_deleted"), rekordbox::is_whole_number_zero);
}

bool is_empty(const Row& row, std::string_view column) {
  // carried dereferences find() right after a negative answer from here, so an absent column has
  // to count as empty.
  return !rekordbox::is_set(row.find(column), rekordbox::is_null_or_empty_text);
}

// Positions of a track's live entries in live playlists, read on any connection.
std::map<std::string, std::int64_t> positions_on(base::sql::Database& connection, const std::string& track) {
  // Keyed by playlist: an empty map tells check_transfers that the old track has left, an equal
  // map that the new one sits where planned.
  std::map<std::string, std::int64_t> out;
  for (const auto& r : connection.query(
           "SELECT s.PlaylistID, s.TrackNo FROM djmdSongPlaylist s JOIN djmdPlaylist p ON p.ID = s.PlaylistID AND "
           "p.rb_local_deleted = 0 WHERE s.ContentID = ? AND s.rb_local_deleted = 0",
           {base::sql::Value(track)}))
    out[cell_text(r[0])] = number_of(r[1]);
  return out;
}

void check_request(const std::vector<TransferPair>& pairs) {
  std::set<std::string> seen;
  for (const auto& pair : pairs) {
    if (!pair.readable) throw rbops::WriteRefused(std::string(kMalformedPairRefusal));
    const std::string& old_id = pair.old_id;
    const std::string& new_id = pair.new_id;
    // A track shared by two pairs would make "lectures" and "positions" of the first pair
    // depend on the later ones, and the closing check fail after the commit: refused here.
    const bool first_old = seen.insert(old_id).second;
    // A pair naming one track as both old and new is let through, so that pair_refusal skips it
    // alone instead of the whole request being refused. Pairs (A, B) and (B, C) do fail here,
    // since B is already in the set.
    const bool first_new = old_id == new_id || seen.insert(new_id).second;
    if (!first_old || !first_new) throw rbops::WriteRefused(std::string(kSharedTrackRefusal));
  }
}

}  // namespace

std::optional<std::string> pair_refusal(const std::optional<Row>& old_row, const std::optional<Row>& new_row,
                                        const std::vector<std::string>& blocking) {
  if (!old_row || is_deleted(*old_row)) return std::string(kOldGoneReason);
  if (!new_row || is_deleted(*new_row)) return std::string(kNewGoneReason);
  const auto* old_id = old_row->find("ID");
  const auto* new_id = new_row->find("ID");
  if (old_id && new_id && cell_text(*old_id) == cell_text(*new_id)) return std::string(kSameTrackReason);
  // Lengths of 200 and 202 differ by 2 and pass; 200 and 203 are refused, whichever track is
  // longer.
  if (std::llabs(number_of(*old_row, "Length") - number_of(*new_row, "Length")) > MAX_LENGTH_GAP)
    return "Les durées diffèrent de plus de " + std::to_string(MAX_LENGTH_GAP) +
           " secondes : ce n'est pas la même version.";
  const std::int64_t old_rate = number_of(*old_row, "BitRate");
  const std::int64_t new_rate = number_of(*new_row, "BitRate");
  // A rate of 0 counts as not known and skips the test: 320 against 0 passes, 320 against 256 is
  // refused.
  if (old_rate != 0 && new_rate != 0 && new_rate < old_rate) return std::string(kLowerBitRateReason);
  if (number_of(*new_row, "Analysed") == 0 || is_empty(*new_row, "AnalysisDataPath"))
    return std::string(kNotAnalysedReason);
  if (!blocking.empty()) {
    std::string joined;
    for (const auto& t : blocking) joined += (joined.empty() ? "" : ", ") + t;
    return "L'ancien morceau a des données que le transfert ne traite pas (" + joined + ").";
  }
  return std::nullopt;
}

Row carried(const Row& old_row, const Row& new_row) {
  Row out;
  // The sum is written in every case: 12 and 3 plays give 15. The columns below are left out of
  // the row when the old track has no value, so the update leaves the new track's own values
  // alone.
  out.insert_or_assign("DJPlayCount",
                       base::sql::Value(number_of(old_row, "DJPlayCount") + number_of(new_row, "DJPlayCount")));
  if (number_of(old_row, "Rating") != 0) out.insert_or_assign("Rating", *old_row.find("Rating"));
  if (!is_empty(old_row, "ColorID") && cell_text(*old_row.find("ColorID")) != "0")
    out.insert_or_assign("ColorID", *old_row.find("ColorID"));
  if (!is_empty(old_row, "Commnt")) out.insert_or_assign("Commnt", *old_row.find("Commnt"));
  if (!is_empty(old_row, "StockDate")) out.insert_or_assign("StockDate", *old_row.find("StockDate"));
  return out;
}

namespace detail {

std::pair<std::optional<std::string>, Transferred> transfer(Tx& tx, const TransferPair& pair) {
  const std::string& old_id = pair.old_id;
  const std::string& new_id = pair.new_id;
  const auto old_row = tx.row("djmdContent", base::sql::Value(old_id));
  const auto new_row = tx.row("djmdContent", base::sql::Value(new_id));
  const std::vector<std::string> blocking = old_row ? rbops::attachments(tx, old_id) : std::vector<std::string>{};
  // Both ways of skipping a pair, here and at the STALE test, come before the first write, so a
  // skipped pair leaves nothing half done for the pairs after it.
  if (auto reason = pair_refusal(old_row, new_row, blocking)) return {reason, Transferred{}};

  const auto old_entries = rbops::live_entries(tx, old_id);
  std::map<std::string, std::int64_t> seen;
  for (const auto& e : old_entries) seen[e.playlist_id] = e.track_no;
  const auto& expected = pair.expected;
  // seen keeps one position per playlist, so a track listed twice in a playlist would go unnoticed
  // by the comparison of maps. With entries at 3 and then 7 in playlist P, seen is {P: 7} and
  // equals an expected {P: 7}; the size test, 2 against 1, still refuses the pair.
  if (seen != expected || old_entries.size() > expected.size()) return {std::string(rbops::STALE), Transferred{}};

  std::set<std::string> new_playlists;
  for (const auto& e : rbops::live_entries(tx, new_id)) new_playlists.insert(e.playlist_id);

  for (const auto& e : old_entries) {
    // Where the new track is already in the playlist, moving the old entry would list it twice, so
    // that entry is removed instead.
    if (new_playlists.count(e.playlist_id)) {
      tx.remove("djmdSongPlaylist", base::sql::Value(e.id));
      rbops::renumber_entries(tx, e.playlist_id);
    } else {
      Row values;
      values.insert_or_assign("ContentID", base::sql::Value(new_id));
      // Only ContentID changes, so the new track takes over the old one's place in the playlist.
      tx.update("djmdSongPlaylist", base::sql::Value(e.id), values);
    }
  }

  const auto history =
      tx.query("SELECT ID FROM djmdSongHistory WHERE ContentID = ? AND rb_local_deleted = 0", {base::sql::Value(old_id)});
  for (const auto& r : history) {
    Row values;
    values.insert_or_assign("ContentID", base::sql::Value(new_id));
    tx.update("djmdSongHistory", r[0], values);
  }

  const Row values = carried(*old_row, *new_row);
  tx.update("djmdContent", base::sql::Value(new_id), values);

  Transferred done;
  // Lists the old track's playlists, including those where its entry was removed because the new
  // track was already there.
  for (const auto& [pid, no] : seen) done.playlists.push_back(pid);  // std::map: sorted
  done.sets = static_cast<std::int64_t>(history.size());
  done.plays = number_of(values, "DJPlayCount");
  done.cues_left = rbops::cue_count(tx, old_id);
  return {std::nullopt, std::move(done)};
}

void check_transfers(base::sql::Database& connection, const std::vector<TransferPair>& pairs,
                     const std::vector<Transferred>& applied) {
  for (const auto& done : applied) {
    // Skipped pairs are absent from applied, so the request's place has to come from index: with
    // the second of three pairs skipped, applied[1] carries index 2.
    const TransferPair& pair = pairs.at(done.index);
    std::map<std::string, std::int64_t> planned;
    for (const auto& [pid, no] : done.positions) planned[pid] = no;
    const auto count = connection.scalar("SELECT DJPlayCount FROM djmdContent WHERE ID = ?", {base::sql::Value(pair.new_id)});
    const bool ok = positions_on(connection, pair.old_id).empty() && positions_on(connection, pair.new_id) == planned &&
                    count && number_of(*count) == done.plays;
    if (!ok) throw rbops::Mismatch(std::string(kTransferCheckFailed));
  }
}

}  // namespace detail

TransferResult transfer_tracks(const std::vector<TransferPair>& pairs, const Target& target, std::int64_t limit) {
  check_request(pairs);
  rbops::check_limit(static_cast<std::int64_t>(pairs.size()), limit, MAX_TRANSFERS, kTransferUnit);
  TransferResult report;
  const rbbatch::Plan plan = [&pairs, &report](Tx& tx) {
    // The lists belong to the enclosing call, so a plan that is run again must start from empty
    // ones, or pairs would be reported twice.
    report.applied.clear();
    report.skipped.clear();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      auto [reason, done] = detail::transfer(tx, pairs[i]);
      if (reason) {
        report.skipped.push_back({i, std::move(*reason)});
      } else {
        done.index = i;
        report.applied.push_back(std::move(done));
      }
    }
    // A second pass, because a later pair can renumber a playlist an earlier one changed: a new
    // track at 9 moves to 8 when a later pair removes entry 4 there. check_transfers compares the
    // positions read here with the committed ones.
    for (auto& done : report.applied) {
      base::OrderedMap<std::int64_t> positions;
      for (const auto& e : rbops::live_entries(tx, pairs[done.index].new_id))
        positions.insert_or_assign(e.playlist_id, e.track_no);
      done.positions = std::move(positions);
    }
    return rbbatch::Outcome{};
  };
  const rbops::Written written = rbops::run_batch(
      rbbatch::kKindReplacement, plan, target, [&pairs, &report](base::sql::Database& connection, const rbbatch::Outcome&) {
        detail::check_transfers(connection, pairs, report.applied);
      });
  report.backup = written.backup;
  report.journal = written.journal;
  return report;
}

}  // namespace tessera::rbops_tree
