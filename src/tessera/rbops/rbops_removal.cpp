// Removal of tracks from the collection: the track's row and its live entries are marked
// deleted (never removed from their tables), the playlists that lost entries renumbered.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tessera/rbops/rbops_internal.hpp"
#include "tessera/rekordbox/cells.hpp"

namespace tessera::rbops {

namespace {

// Some libraries hold counts as text: "0" is no count.
using rekordbox::is_set;
using rekordbox::is_zero_count;

// Reads the first cell of a COUNT query. No row, no column or a cell not held as an integer reads
// as 0, so a caller cannot tell these cases from a true zero.
std::int64_t count_of(const std::vector<std::vector<base::sql::Value>>& rows) {
  if (rows.empty() || rows[0].empty()) return 0;
  const auto* n = std::get_if<std::int64_t>(&rows[0][0]);
  return n ? *n : 0;
}

// The request with each track's playlists sorted, as the live entries are compared.
std::vector<Removal> read_request(const std::vector<Removal>& tracks) {
  std::vector<Removal> out;
  for (const auto& removal : tracks) {
    // One empty track id refuses the whole request, before run_batch is called.
    if (removal.track.empty()) throw WriteRefused(std::string(kMalformedRemovalRefusal));
    Removal r = removal;
    // Duplicates stay: a track entered twice in playlist "7" is expected as {"7", "7"}, and one
    // "7" alone would not match.
    std::sort(r.playlists.begin(), r.playlists.end());
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// The first test that hits gives the text, so a track with both sampler rows and cues gets the
// sampler one. The missing row must be tested first, since later tests read its columns.
std::optional<std::string> removal_refusal(const std::optional<Row>& row, std::int64_t sampler_rows,
                                           std::int64_t cues) {
  if (!row) return std::string(kNotInCollectionRefusal);
  if (is_set(row->find("rb_local_deleted"), is_zero_count)) return std::string(kAlreadyRemovedRefusal);
  if (sampler_rows != 0) return std::string(kSamplerRefusal);
  if (is_set(row->find("ServiceID"), is_zero_count)) return std::string(kStreamingRefusal);
  if (cues != 0) return std::string(kCuesRefusal);
  return std::nullopt;
}

namespace detail {

// The live count and the marks are judged together and share one failure text; only then is the
// numbering read. A touched playlist must count 1, 2, 3 without a hole: 1, 2, 4 fails at the third
// entry, and a playlist left with no live entry passes.
void check_removals(base::sql::Database& connection, const RemovalResult& report) {
  const auto alive = connection.scalar("SELECT COUNT(*) FROM djmdContent WHERE rb_local_deleted = 0");
  bool ok = alive && rbtx::same_value(*alive, base::sql::Value(report.alive));
  for (const auto& applied : report.applied) {
    const auto mark =
        connection.scalar("SELECT rb_local_deleted FROM djmdContent WHERE ID = ?", {base::sql::Value(applied.track)});
    // A track whose row is gone from the table fails as well: the row must still be there and
    // carry the mark.
    if (!mark || rekordbox::is_null_or_zero(*mark)) ok = false;
  }
  if (!ok) throw Mismatch(std::string(kCollectionCheckFailed));
  for (const auto& playlist : report.playlists) {
    const auto rows = connection.query(
        "SELECT TrackNo FROM djmdSongPlaylist WHERE PlaylistID = ? AND rb_local_deleted = 0 ORDER BY TrackNo",
        {base::sql::Value(playlist)});
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (!rbtx::same_value(rows[i][0], base::sql::Value(static_cast<std::int64_t>(i + 1))))
        throw Mismatch(std::string(kNumberingCheckFailed));
  }
}

}  // namespace detail

// A refusal is thrown and ends the whole batch, while a track whose playlists differ from the
// request is only skipped. The plan fills `report` by reference and the closing check reads it, so
// the plan must run first.
RemovalResult remove_from_collection(const std::vector<Removal>& tracks, const RemovalOptions& options,
                                     const Target& target) {
  const auto request = read_request(tracks);
  check_limit(static_cast<std::int64_t>(request.size()), options.limit, MAX_REMOVALS, kRemovalUnit);

  RemovalResult report;
  const rbbatch::Plan plan = [&request, &options, &report](Tx& tx) {
    // Counted before the first mark is written. With 500 live tracks, 3 applied and 1 skipped, the
    // check must later find 497.
    const std::int64_t alive = count_of(tx.query("SELECT COUNT(*) FROM djmdContent WHERE rb_local_deleted = 0"));
    std::vector<RemovedTrack> applied;
    std::vector<KeptTrack> skipped;
    std::int64_t lines = 0;
    std::set<std::string> touched;
    for (const auto& [track, expected] : request) {
      const auto row = tx.row("djmdContent", base::sql::Value(track));
      const std::int64_t sampler =
          count_of(tx.query("SELECT COUNT(*) FROM djmdSongSampler WHERE ContentID = ?", {base::sql::Value(track)}));
      // An absent row is refused here, which is what lets the code below dereference `row`.
      if (auto reason = removal_refusal(row, sampler, cue_count(tx, track))) throw WriteRefused(*reason);
      const auto attached = attachments(tx, track);
      if (!attached.empty()) {
        std::string names;
        for (const auto& t : attached) names += (names.empty() ? "" : ", ") + t;
        throw WriteRefused("Un morceau du lot a des données que le retrait ne traite pas (" + names + ").");
      }
      if (is_set(row->find("DJPlayCount"), is_zero_count) && !options.confirm_played)
        throw WriteRefused(std::string(kPlayedRefusal));

      const auto found = live_entries(tx, track);
      std::vector<std::string> playlists;
      for (const auto& e : found) playlists.push_back(e.playlist_id);
      std::sort(playlists.begin(), playlists.end());
      // Both lists are sorted, so only content and repeats count. The skip comes before any write
      // for this track, whose row and entries therefore stay as they were.
      if (playlists != expected) {
        skipped.push_back({track, std::string(STALE)});
        continue;
      }
      tx.update("djmdContent", base::sql::Value(track), deleted_mark(*row));
      for (const auto& e : found) {
        const auto entry = tx.row("djmdSongPlaylist", base::sql::Value(e.id));
        tx.update("djmdSongPlaylist", base::sql::Value(e.id), deleted_mark(entry.value_or(Row{})));
      }
      // The track's own row plus one per entry: a track with 3 entries adds 4. Rows renumbered
      // later are not in this count. It must be taken before `playlists` is moved away below.
      lines += 1 + static_cast<std::int64_t>(playlists.size());
      touched.insert(playlists.begin(), playlists.end());
      applied.push_back({track, std::move(playlists)});
    }
    // The total is known only once every track has been compared with its live entries, so this
    // check follows the marks but comes before the renumbering.
    check_large(lines, options.confirm_large);
    std::int64_t renumbered = 0;
    // Each touched playlist is renumbered once, after the last mark, even when several tracks left
    // it.
    for (const auto& playlist : touched) renumbered += renumber_entries(tx, playlist);

    const auto applied_count = static_cast<std::int64_t>(applied.size());
    report.applied = std::move(applied);
    report.skipped = std::move(skipped);
    report.lines = lines;
    report.renumbered = renumbered;
    report.playlists.assign(touched.begin(), touched.end());
    report.alive = alive - applied_count;
    return rbbatch::Outcome{};
  };
  const Written written = run_batch(
      rbbatch::kKindRemoval, plan, target,
      [&report](base::sql::Database& connection, const rbbatch::Outcome&) { detail::check_removals(connection, report); });
  report.backup = written.backup;
  report.journal = written.journal;
  return report;
}

}  // namespace tessera::rbops
