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

std::int64_t count_of(const std::vector<std::vector<sql::Value>>& rows) {
  if (rows.empty() || rows[0].empty()) return 0;
  const auto* n = std::get_if<std::int64_t>(&rows[0][0]);
  return n ? *n : 0;
}

struct Request {
  std::string track;
  std::vector<std::string> expected;  // sorted
};

std::vector<Request> read_request(const ordered_json& tracks) {
  if (!tracks.is_object()) throw WriteRefused(std::string(kMalformedRemovalRefusal));
  std::vector<Request> out;
  for (auto it = tracks.begin(); it != tracks.end(); ++it) {
    if (it.key().empty()) throw WriteRefused(std::string(kMalformedRemovalRefusal));
    Request r{it.key(), text_list(it.value(), kMalformedRemovalRefusal)};
    std::sort(r.expected.begin(), r.expected.end());
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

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

void check_removals(sql::Database& connection, const rbbatch::Outcome& outcome) {
  const auto& report = outcome.report;
  const auto alive = connection.scalar("SELECT COUNT(*) FROM djmdContent WHERE rb_local_deleted = 0");
  bool ok = alive && rbtx::same_value(*alive, sql::Value(report.at("vivants").get<std::int64_t>()));
  for (const auto& applied : report.at("appliques")) {
    const auto mark = connection.scalar("SELECT rb_local_deleted FROM djmdContent WHERE ID = ?",
                                        {sql::Value(applied.at("track").get<std::string>())});
    if (!mark || rekordbox::is_null_or_zero(*mark)) ok = false;
  }
  if (!ok) throw Mismatch(std::string(kCollectionCheckFailed));
  for (const auto& playlist : report.at("playlists")) {
    const auto rows = connection.query(
        "SELECT TrackNo FROM djmdSongPlaylist WHERE PlaylistID = ? AND rb_local_deleted = 0 ORDER BY TrackNo",
        {sql::Value(playlist.get<std::string>())});
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (!rbtx::same_value(rows[i][0], sql::Value(static_cast<std::int64_t>(i + 1))))
        throw Mismatch(std::string(kNumberingCheckFailed));
  }
}

}  // namespace detail

ordered_json remove_from_collection(const ordered_json& tracks, const RemovalOptions& options,
                                    const Target& target) {
  const auto request = read_request(tracks);
  check_limit(static_cast<std::int64_t>(request.size()), options.limit, MAX_REMOVALS, kRemovalUnit);

  const rbbatch::Plan plan = [&request, &options](Tx& tx) {
    const std::int64_t alive = count_of(tx.query("SELECT COUNT(*) FROM djmdContent WHERE rb_local_deleted = 0"));
    ordered_json applied = ordered_json::array(), skipped = ordered_json::array();
    std::int64_t lines = 0;
    std::set<std::string> touched;
    for (const auto& [track, expected] : request) {
      const auto row = tx.row("djmdContent", sql::Value(track));
      const std::int64_t sampler =
          count_of(tx.query("SELECT COUNT(*) FROM djmdSongSampler WHERE ContentID = ?", {sql::Value(track)}));
      if (auto reason = removal_refusal(row, sampler, cue_count(tx, track))) throw WriteRefused(*reason);
      const auto attached = attachments(tx, track);
      if (!attached.empty()) {
        std::string names;
        for (const auto& t : attached) names += (names.empty() ? "" : ", ") + t;
        throw WriteRefused("Un morceau du lot a des données que le retrait ne traite pas (" + names + ").");
      }
      if (is_set(row->find("DJPlayCount"), is_zero_count) && !options.confirm_played) throw WriteRefused(std::string(kPlayedRefusal));

      const auto found = live_entries(tx, track);
      std::vector<std::string> playlists;
      for (const auto& e : found) playlists.push_back(e.playlist_id);
      std::sort(playlists.begin(), playlists.end());
      if (playlists != expected) {
        ordered_json skip = ordered_json::object();
        skip["track"] = track;
        skip["raison"] = STALE;
        skipped.push_back(std::move(skip));
        continue;
      }
      tx.update("djmdContent", sql::Value(track), deleted_mark(*row));
      for (const auto& e : found) {
        const auto entry = tx.row("djmdSongPlaylist", sql::Value(e.id));
        tx.update("djmdSongPlaylist", sql::Value(e.id), deleted_mark(entry.value_or(Row{})));
      }
      ordered_json done = ordered_json::object();
      done["track"] = track;
      done["playlists"] = playlists;
      applied.push_back(std::move(done));
      lines += 1 + static_cast<std::int64_t>(playlists.size());
      touched.insert(playlists.begin(), playlists.end());
    }
    check_large(lines, options.confirm_large);
    std::int64_t renumbered = 0;
    for (const auto& playlist : touched) renumbered += renumber_entries(tx, playlist);

    rbbatch::Outcome outcome;
    const auto applied_count = static_cast<std::int64_t>(applied.size());
    outcome.report["appliques"] = std::move(applied);
    outcome.report["sautes"] = std::move(skipped);
    outcome.report["lignes"] = lines;
    outcome.report["renumerotees"] = renumbered;
    outcome.report["playlists"] = std::vector<std::string>(touched.begin(), touched.end());
    outcome.report["vivants"] = alive - applied_count;
    return outcome;
  };
  return run_report(rbbatch::kKindRemoval, plan, target, detail::check_removals);
}

}  // namespace tessera::rbops
