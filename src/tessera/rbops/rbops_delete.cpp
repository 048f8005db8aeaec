// Deletion of a playlist or a whole folder subtree, declared in rbops_tree.hpp.
#include <algorithm>
#include <map>
#include <set>

#include "tessera/rbops/rbops_internal.hpp"
#include "tessera/rbops/rbops_tree.hpp"
#include "base/text.hpp"

namespace tessera::rbops_tree {

using rbops::cell_text;
using rbops::Row;
using rbops::WriteRefused;
using rbtx::Mismatch;
using detail::integer_of;
using detail::text_value;

namespace {

// Counts the tracks whose mark is 0, so a row with a NULL mark is left out. A missing or
// unreadable result reads as 0. The same count is taken in the plan of delete_playlist, and
// check_deletion compares the two.
std::int64_t live_tracks(base::sql::Database& connection) {
  const auto n = connection.scalar("SELECT count(*) FROM djmdContent WHERE rb_local_deleted = 0");
  return n ? integer_of(&*n).value_or(0) : 0;
}

using Content = std::map<std::string, std::vector<std::string>>;

}  // namespace

namespace detail {

// Returns the node first and each parent ahead of its own descendants, which lets delete_playlist
// walk the list backwards to remove children first. The seen set keeps a loop in the parent links
// from running forever.
std::vector<std::string> subtree(Tx& tx, std::string_view node) {
  std::vector<std::string> found{std::string(node)};
  std::set<std::string> seen{std::string(node)};
  // Breadth first over `found` itself: the queue is the part not walked yet.
  for (std::size_t next = 0; next < found.size(); ++next) {
    // Copied, not referenced: push_back below can move the storage of found and leave a reference
    // dangling.
    const std::string parent = found[next];
    for (const auto& [id, seq] : seqs(tx, parent)) {
      if (seen.insert(id).second) found.push_back(id);
    }
  }
  return found;
}

// Passes when no deleted playlist keeps a live row or live entry, the number of live tracks equals
// report.alive, and check_tree accepts the parent. It reads the report that the plan has filled.
void check_deletion(base::sql::Database& connection, const DeletionResult& report, const RankBreaks& before) {
  std::vector<base::sql::Value> ids;
  for (const auto& id : report.deleted) ids.push_back(text_value(id));
  std::string marks;
  for (std::size_t i = 0; i < ids.size(); ++i) marks += i == 0 ? "?" : ", ?";
  // The marks appear in two IN lists, so the ids are bound twice: three playlists need six values.
  std::vector<base::sql::Value> params = ids;
  params.insert(params.end(), ids.begin(), ids.end());
  const auto left = connection.scalar(
      "SELECT (SELECT count(*) FROM djmdPlaylist WHERE ID IN (" + marks + ") AND rb_local_deleted = 0) + "
      "(SELECT count(*) FROM djmdSongPlaylist WHERE PlaylistID IN (" + marks + ") AND rb_local_deleted = 0)",
      params);
  // An unreadable sum becomes 1 and so fails the check rather than passing as zero.
  if (!left || integer_of(&*left).value_or(1) != 0 || live_tracks(connection) != report.alive) {
    throw Mismatch(std::string(kDeletionCheckFailed));
  }
  check_tree(connection, {report.parent}, {}, before);
}

}  // namespace detail

// The plan makes all its refusals before its first removal. The caller must pass in saw the
// ordered tracks of each node in the subtree, as it last read them.
DeletionResult delete_playlist(const std::string& node, const rbops::Tracklists& saw, bool confirm_folder,
                               const rbops::Target& target) {
  DeletionResult report;
  detail::RankBreaks breaks_before;
  auto plan = [&node, &saw, confirm_folder, &report, &breaks_before](Tx& tx) {
    breaks_before = detail::folder_breaks(tx);
    const auto row = tx.row("djmdPlaylist", text_value(node));
    if (auto refusal = rbops::playlist_refusal(row, node, true)) throw WriteRefused(*refusal);

    const std::vector<std::string> nodes = detail::subtree(tx, node);
    std::map<std::string, Row> rows;
    for (const auto& id : nodes) {
      const auto r = tx.row("djmdPlaylist", text_value(id));
      // The reason for a single descendant is replaced by one common refusal: one untouchable node
      // blocks the whole subtree.
      if (rbops::playlist_refusal(r, id, true)) throw WriteRefused(std::string(kUntouchableInsideRefusal));
      rows.emplace(id, *r);
    }

    Content actual;
    base::OrderedMap<std::vector<std::string>> contents;
    for (const auto& id : nodes) {
      // Indexing creates the key even when there are no entries, so an empty playlist or folder
      // must also appear in saw, with an empty list.
      auto& tracks = actual[id];
      for (const auto& e : rbops::entries(tx, id)) tracks.push_back(e.content_id);
      contents.insert_or_assign(id, tracks);
    }
    if (actual != saw) throw WriteRefused(std::string(kContentChangedRefusal));
    // A folder needs the confirmation even when it is empty.
    if (integer_of(row->find("Attribute")) == rbops::FOLDER && !confirm_folder) {
      throw WriteRefused(std::string(kFolderConfirmRefusal));
    }

    const bool has_cloud_filter = tx.schema().has_table("djmdCloudFilterPlaylist");
    // For nodes F, A, B, A1 the removal order is A1, B, A, F, so no playlist row goes before its
    // descendants. Within a node, the entries go before the playlist row.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
      const std::string& id = *it;
      for (const auto& e : rbops::entries(tx, id)) tx.remove("djmdSongPlaylist", text_value(e.id));
      const auto* uuid = rows.at(id).find("UUID");
      // Libraries that never used the cloud filter have no such table: nothing to delete.
      if (has_cloud_filter && uuid != nullptr && !std::holds_alternative<base::sql::Null>(*uuid)) {
        for (const auto& r : tx.query("SELECT ID FROM djmdCloudFilterPlaylist WHERE PlaylistUUID = ? AND "
                                      "rb_local_deleted = 0",
                                      {*uuid})) {
          tx.remove("djmdCloudFilterPlaylist", r[0]);
        }
      }
      tx.remove("djmdPlaylist", text_value(id));
    }

    const auto* parent_cell = row->find("ParentID");
    const std::string parent = parent_cell == nullptr ? std::string() : cell_text(*parent_cell);
    // A row without a rank left no gap; closing one from 0 would shift every sibling.
    if (const auto seq = integer_of(row->find("Seq"))) detail::close_gap(tx, parent, *seq);

    report.playlist = node;
    report.contents = std::move(contents);
    report.deleted = nodes;
    report.parent = parent;
    const auto count = tx.query("SELECT count(*) FROM djmdContent WHERE rb_local_deleted = 0");
    // The plan removes no djmdContent row, so this count must still hold when check_deletion reads
    // it again.
    report.alive = count.empty() ? 0 : integer_of(&count[0][0]).value_or(0);
    rbbatch::Outcome outcome;
    outcome.xml_ops = std::vector<rbdiff::XmlOp>{};
    return outcome;
  };
  // The check lambda holds references to report and breaks_before, which have their values only
  // once the plan has run.
  const rbops::Written written = rbops::run_batch(
      rbbatch::kKindPlaylistDeletion, plan, target,
      [&report, &breaks_before](base::sql::Database& connection, const rbbatch::Outcome&) {
        detail::check_deletion(connection, report, breaks_before);
      });
  report.backup = written.backup;
  report.journal = written.journal;
  return report;
}

}  // namespace tessera::rbops_tree
