/*
 * Applies a list of playlist tree changes as one batch over the djmdPlaylist table and the text of
 * the XML playlist file. Requests are first checked without a database; the plan then runs them in
 * order inside the transaction, each step receiving the XML text the previous one returned. A step
 * that no longer fits returns a reason and leaves that text as it was, while a thrown refusal ends
 * the batch. The plan also records the rank breaks of each folder before writing, and the closing
 * check compares against them, so the two share their data by reference and must run in that
 * order.
 */
#include "tessera/rbops/rbops_tree.hpp"
#include "tessera/rbops/rbops_internal.hpp"

#include <algorithm>
#include <set>

#include "tessera/rbwrite/rbdiff.hpp"
#include "formats/rekordbox/rbxml.hpp"
#include "tessera/rekordbox/cells.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "base/text.hpp"

namespace tessera::rbops_tree {

using rbops::cell_text;
using rbops::Row;
using rbops::WriteRefused;
using rbtx::Mismatch;
using detail::integer_of;
using detail::text_value;

namespace {

// A missing row is not live, so a caller that goes on after a true answer may dereference the row.
bool is_live(const std::optional<Row>& row) {
  return row && !rekordbox::is_set(row->find("rb_local_deleted"), rekordbox::is_null_or_integer_zero);
}

// A missing column reads as empty text, the same as an empty cell would.
std::string column_text(const Row& row, std::string_view column) {
  const auto* v = row.find(column);
  return v == nullptr ? std::string() : cell_text(*v);
}

bool given(const Given& member) { return !std::holds_alternative<rbops::Absent>(member); }
// A member given as something else than a text.
bool not_text(const Given& member) { return given(member) && !std::holds_alternative<std::string>(member); }

// Works on decoded characters, so the name must already be known to be UTF-8. Line and paragraph
// separators (Zl, Zp) count as control characters because they too would break the name over
// several lines.
bool has_control(std::string_view name) {
  for (const char32_t cp : base::text::to_u32(name)) {
    const auto cat = base::text::category(cp);
    if (cat == "Cc" || cat == "Zl" || cat == "Zp") return true;
  }
  return false;
}

bool is_special(std::string_view id) {
  return std::find(rbops::SPECIAL_PLAYLISTS.begin(), rbops::SPECIAL_PLAYLISTS.end(), id) !=
         rbops::SPECIAL_PLAYLISTS.end();
}

// The ids that have a node in the file. create hands them to free_id along with the table, as the
// file may list an id the table lacks. An absent or empty file gives an empty set.
std::set<std::string> listed_ids(const std::optional<std::string>& xml) {
  std::set<std::string> out;
  if (xml && !xml->empty()) {
    for (auto& id : formats::rekordbox::rbxml::node_ids(*xml)) out.insert(std::move(id));
  }
  return out;
}

// No row gives none, whereas a row without a ParentID gives empty text. The batch calls this
// before and after each operation to learn which folders to check.
std::optional<std::string> parent_of(Tx& tx, const std::string& id) {
  const auto row = tx.row("djmdPlaylist", text_value(id));
  if (!row) return std::nullopt;
  return column_text(*row, "ParentID");
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure rules

std::optional<std::string> tree_op_refusal(const TreeOp& op) {
  const std::string& kind = op.op;
  if (!detail::tree_op(kind)) return std::string(kUnknownTreeOpRefusal);
  if (op.tracks) {
    const auto& tracks = *op.tracks;
    // The size is tested before the loop, so a list over the limit is refused without filling the
    // set.
    bool ok = kind == "create" && !op.folder && !tracks.empty() && tracks.size() <= MAX_SET_TRACKS;
    std::set<std::string> seen;
    if (ok) {
      for (const auto& t : tracks) {
        if (t.empty() || !seen.insert(t).second) {
          ok = false;
          break;
        }
      }
    }
    if (!ok) return std::string(kSetTracksRefusal);
  }
  if (kind == "create" || kind == "rename") {
    const auto name = rbops::text_of(op.name);
    if (!name) return std::string(kEmptyNameRefusal);
    // strip() reads UTF-8: bytes of another encoding are refused before it sees them.
    if (!base::text::is_valid_utf8(*name)) return std::string(kControlNameRefusal);
    // Emptiness and control characters are judged on the stripped text, the form create and rename
    // store, so whatever strip removes at the ends does not refuse a name.
    const std::string stripped = base::text::strip(*name);
    if (stripped.empty()) return std::string(kEmptyNameRefusal);
    if (has_control(stripped)) return std::string(kControlNameRefusal);
  }
  // A missing or non-text id would otherwise reach the transaction and abandon the whole
  // batch with an engine error instead of a message the user can act on.
  for (const Given* member : {&op.playlist, &op.parent, &op.expected_name, &op.expected_parent}) {
    if (not_text(*member)) return std::string(kMalformedTreeOpRefusal);
  }
  // Once these tests pass, rename, move and relist can dereference the text of `playlist`, and
  // move that of `parent`, without testing again. A create may omit both. A missing
  // `expected_name` or `expected_parent` passes here and is skipped as stale inside the batch.
  if (kind != "create" && !given(op.playlist)) return std::string(kMalformedTreeOpRefusal);
  if (kind == "move" && !given(op.parent)) return std::string(kMalformedTreeOpRefusal);
  return std::nullopt;
}

std::int64_t next_seq(const std::vector<std::int64_t>& seqs) {
  if (seqs.empty()) return FIRST_SEQ;
  // Takes the largest rank, not the number of children: {1, 2, 5} gives 6, where counting would
  // give 4 and place the new child before an existing one.
  return *std::max_element(seqs.begin(), seqs.end()) + 1;
}

// Climbs from `folder` towards the top, looking for `node`. With C in B, B in A and A in root,
// asking whether C is inside A visits C, B, then A and answers true. The last comparison covers an
// id that has no parent entry, such as root.
bool is_inside(const std::map<std::string, std::string>& parents, const std::string& node, const std::string& folder) {
  std::set<std::string> visited;
  std::string current = folder;
  for (auto it = parents.find(current); it != parents.end() && !visited.count(current); it = parents.find(current)) {
    if (current == node) return true;
    visited.insert(current);
    current = it->second;
  }
  return current == node;
}

// ---------------------------------------------------------------------------
// The operations

namespace detail {

// All rows are read out before returning, so close_gap can update the same table while it goes
// through the result.
std::vector<std::pair<std::string, std::int64_t>> seqs(Tx& tx, std::string_view parent) {
  const auto rows = tx.query(
      "SELECT ID, Seq FROM djmdPlaylist WHERE ParentID = ? AND rb_local_deleted = 0 ORDER BY Seq, ID",
      {text_value(parent)});
  std::vector<std::pair<std::string, std::int64_t>> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.emplace_back(cell_text(r[0]), integer_of(&r[1]).value_or(0));
  return out;
}

std::optional<std::string> folder_refusal(Tx& tx, std::string_view destination) {
  if (destination == ROOT) return std::nullopt;
  if (is_special(destination)) return std::string(kFolderGoneReason);
  const auto row = tx.row("djmdPlaylist", text_value(destination));
  // A missing or unreadable Attribute gives no integer, which differs from FOLDER, so such a row
  // is refused as a destination.
  if (!is_live(row) || integer_of(row->find("Attribute")) != rbops::FOLDER) return std::string(kFolderGoneReason);
  return std::nullopt;
}

// With siblings ranked 1, 2, 4, 5 and 3 freed, 4 becomes 3, 5 becomes 4 and the result is 2. A
// sibling that shares the freed rank keeps it.
std::int64_t close_gap(Tx& tx, std::string_view parent, std::int64_t freed) {
  std::int64_t changed = 0;
  for (const auto& [id, seq] : seqs(tx, parent)) {
    if (seq <= freed) continue;
    Row values;
    values.insert_or_assign("Seq", base::sql::Value(seq - 1));
    if (tx.update("djmdPlaylist", text_value(id), values)) ++changed;
  }
  return changed;
}

namespace {

std::vector<std::int64_t> ranks_of(Tx& tx, std::string_view parent) {
  std::vector<std::int64_t> out;
  for (const auto& [id, seq] : seqs(tx, parent)) out.push_back(seq);
  return out;
}

}  // namespace

OpOutcome create(Tx& tx, const TreeOp& op, const std::optional<std::string>& xml, bool cloud_row,
                 const std::optional<std::string>& creation_id) {
  const std::string destination = rbops::text_of(op.parent).value_or(std::string(ROOT));
  // Tested before an id is taken or a row inserted, so a skipped create writes nothing.
  if (auto refusal = folder_refusal(tx, destination)) return {std::move(refusal), xml, std::nullopt};

  const std::string id = rbops::free_id(tx, "djmdPlaylist", listed_ids(xml));
  const std::int64_t attribute = op.folder ? rbops::FOLDER : rbops::PLAYLIST;
  // The caller's creation id is stored as the row's UUID, which is where earlier_creation looks
  // for it. With a fresh UUID instead, a repeated request would make a second playlist.
  const std::string uuid = creation_id && !creation_id->empty() ? *creation_id : rbops::new_uuid();

  Row row;
  row.insert_or_assign("ID", text_value(id));
  row.insert_or_assign("Seq", base::sql::Value(next_seq(ranks_of(tx, destination))));
  row.insert_or_assign("Name", text_value(base::text::strip(*rbops::text_of(op.name))));
  row.insert_or_assign("ImagePath", base::sql::Value(base::sql::Null{}));
  row.insert_or_assign("Attribute", base::sql::Value(attribute));
  row.insert_or_assign("ParentID", text_value(destination));
  row.insert_or_assign("SmartList", base::sql::Value(base::sql::Null{}));
  row.insert_or_assign("UUID", text_value(uuid));
  tx.insert("djmdPlaylist", row);

  if (cloud_row) {
    Row cloud;
    cloud.insert_or_assign("ID", text_value(rbops::free_id(tx, "djmdCloudFilterPlaylist")));
    // Ties this row to the playlist through the UUID chosen above; the row's own UUID is another,
    // new one.
    cloud.insert_or_assign("PlaylistUUID", text_value(uuid));
    cloud.insert_or_assign("Seq", base::sql::Value(std::int64_t{0}));
    cloud.insert_or_assign("ParentID", base::sql::Value(base::sql::Null{}));
    cloud.insert_or_assign("UUID", text_value(rbops::new_uuid()));
    tx.insert("djmdCloudFilterPlaylist", cloud);
  }

  if (op.tracks && !op.tracks->empty()) {
    for (const auto& track : *op.tracks) {
      // Throws instead of returning a skip reason: the playlist row is already inserted, and a
      // skip would let the batch go on with an empty playlist. All tracks are tested before the
      // first entry is written.
      if (!is_live(tx.row("djmdContent", text_value(track)))) throw WriteRefused(std::string(kTrackLeftRefusal));
    }
    rbops::write_playlist(tx, id, {}, *op.tracks);
  }

  std::optional<std::string> after = xml;
  // An absent or empty file gets no node; the playlist then exists in the database alone.
  if (xml && !xml->empty()) after = formats::rekordbox::rbxml::add_node(*xml, id, destination, attribute, tx.millis());
  return {std::nullopt, std::move(after), id};
}

// Changes only the database row: the XML text is handed back as received, and the batch asks for
// no XML operation for a rename.
OpOutcome rename(Tx& tx, const TreeOp& op, const std::optional<std::string>& xml, bool /*cloud_row*/) {
  const std::string id = *rbops::text_of(op.playlist);
  const auto row = tx.row("djmdPlaylist", text_value(id));
  if (auto refusal = rbops::playlist_refusal(row, id, true)) return {std::move(refusal), xml, std::nullopt};
  const auto expected = rbops::text_of(op.expected_name);
  // A missing expected name counts as stale, like one that differs. The comparison uses the stored
  // name exactly, without stripping.
  if (!expected || column_text(*row, "Name") != *expected) return {std::string(rbops::STALE), xml, std::nullopt};
  Row values;
  values.insert_or_assign("Name", text_value(base::text::strip(*rbops::text_of(op.name))));
  // A false answer from update is taken as "nothing differed", so renaming to the present name is
  // a skip and not an applied operation.
  if (!tx.update("djmdPlaylist", text_value(id), values)) return {std::string(kSameNameReason), xml, std::nullopt};
  return {std::nullopt, xml, id};
}

// Every reason to skip is tested before the first write, so a skipped move leaves row, ranks and
// XML text untouched. The moved row becomes the last child of its new folder, and the siblings it
// left close up behind it.
OpOutcome move(Tx& tx, const TreeOp& op, const std::optional<std::string>& xml, bool /*cloud_row*/) {
  const std::string id = *rbops::text_of(op.playlist);
  const std::string destination = *rbops::text_of(op.parent);
  const auto row = tx.row("djmdPlaylist", text_value(id));
  auto refusal = rbops::playlist_refusal(row, id, true);
  if (!refusal) refusal = folder_refusal(tx, destination);
  if (refusal) return {std::move(refusal), xml, std::nullopt};

  const std::string old_parent = column_text(*row, "ParentID");
  const auto expected = rbops::text_of(op.expected_parent);
  if (!expected || old_parent != *expected) return {std::string(rbops::STALE), xml, std::nullopt};
  if (destination == old_parent) return {std::string(kSameFolderReason), xml, std::nullopt};

  std::map<std::string, std::string> parents;
  for (const auto& r : tx.query("SELECT ID, ParentID FROM djmdPlaylist WHERE rb_local_deleted = 0")) {
    parents.emplace(cell_text(r[0]), cell_text(r[1]));
  }
  // Putting A into C when C already lies below A would make a loop that no longer hangs from the
  // root. Only live rows are in the map.
  if (is_inside(parents, id, destination)) return {std::string(kCycleReason), xml, std::nullopt};
  // update_node works on an existing line, so a playlist the file does not list is skipped before
  // the database changes. With no file at all the move goes on in the database alone.
  if (xml && !formats::rekordbox::rbxml::node_line(*xml, id)) return {std::string(kNotListedReason), xml, std::nullopt};

  const auto old_seq = integer_of(row->find("Seq"));
  Row values;
  values.insert_or_assign("ParentID", text_value(destination));
  // Ranks are read while the row is still in its old folder, so it does not count itself. Leaving
  // rank 2 of 1, 2, 3, 4 for a folder holding 1, 2 gives it rank 3, and the old siblings end as 1,
  // 2, 3.
  values.insert_or_assign("Seq", base::sql::Value(next_seq(ranks_of(tx, destination))));
  tx.update("djmdPlaylist", text_value(id), values);
  // A row without a rank left no gap; closing one from 0 would shift every sibling.
  if (old_seq) close_gap(tx, old_parent, *old_seq);

  std::optional<std::string> after = xml;
  if (xml && !xml->empty()) after = formats::rekordbox::rbxml::update_node(*xml, id, destination, tx.millis());
  return {std::nullopt, std::move(after), id};
}

OpOutcome relist(Tx& tx, const TreeOp& op, const std::optional<std::string>& xml, bool /*cloud_row*/) {
  const std::string id = *rbops::text_of(op.playlist);
  const auto row = tx.row("djmdPlaylist", text_value(id));
  if (!is_live(row)) return {std::string(kRelistGoneReason), xml, std::nullopt};
  // rekordbox's internal playlists and rows of other kinds have no line of their own; a
  // line for them would show them in rekordbox's tree as an ordinary node.
  if (auto refusal = rbops::playlist_refusal(row, id, true)) return {std::move(refusal), xml, std::nullopt};
  // Must come before the file's text is dereferenced below. An empty text is not an absent file
  // and goes on to the node search.
  if (!xml) return {std::string(kNoXmlReason), std::nullopt, std::nullopt};
  if (formats::rekordbox::rbxml::node_line(*xml, id)) return {std::string(kAlreadyListedReason), xml, std::nullopt};

  Row values;
  // Name, parent and rank stay as they are; in the database only this stamp is written, the repair
  // itself being the node added to the XML text.
  values.insert_or_assign("updated_at", text_value(tx.stamp()));
  tx.update("djmdPlaylist", text_value(id), values);
  std::string parent = column_text(*row, "ParentID");
  // The node is filed at the top level when the row names no parent; the row itself keeps its
  // empty ParentID.
  if (parent.empty()) parent = std::string(ROOT);
  const std::int64_t attribute = integer_of(row->find("Attribute")).value_or(0);
  return {std::nullopt, formats::rekordbox::rbxml::add_node(*xml, id, parent, attribute, tx.millis()), id};
}

// tree_op_refusal also uses this lookup to tell known names from unknown ones, so an operation
// added to the table is accepted there at once.
std::optional<TreeStep> tree_op(std::string_view op) {
  static const std::pair<std::string_view, TreeStep> kTreeOps[] = {
      {"create",
       [](Tx& tx, const TreeOp& o, const std::optional<std::string>& x, bool c) { return create(tx, o, x, c); }},
      {"rename", rename},
      {"move", move},
      {"relist", relist},
  };
  for (const auto& [name, fn] : kTreeOps) {
    if (name == op) return fn;
  }
  return std::nullopt;
}

// {1, 2, 4, 5} has one break, at 4, and {1, 1, 2} has one, at the repeated 1. In {none, 1, 2} only
// the missing rank counts, since 1 has no rank before it to compare with. The first rank may be
// any number: {3, 4} has no break.
std::size_t rank_breaks(const std::vector<std::optional<std::int64_t>>& ranks) {
  std::size_t breaks = 0;
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    if (!ranks[i] || (i > 0 && ranks[i - 1] && *ranks[i] != *ranks[i - 1] + 1)) ++breaks;
  }
  return breaks;
}

RankBreaks folder_breaks(Tx& tx) {
  std::map<std::string, std::vector<std::optional<std::int64_t>>> ranks;
  // One sort by Seq over the whole table is enough: rows reach each folder's list in ascending
  // order, which rank_breaks needs. SQLite puts NULL ranks first.
  for (const auto& r : tx.query("SELECT ParentID, Seq FROM djmdPlaylist WHERE rb_local_deleted = 0 AND ParentID IS NOT "
                                "NULL ORDER BY Seq")) {
    ranks[cell_text(r[0])].push_back(integer_of(&r[1]));
  }
  RankBreaks out;
  for (const auto& [folder, seqs] : ranks) out.emplace(folder, rank_breaks(seqs));
  return out;
}

void check_tree(base::sql::Database& connection, const std::vector<std::string>& folders,
                const std::vector<AppliedTreeOp>& applied, const RankBreaks& before) {
  // rekordbox leaves the rank of a row it deleted unused: a folder may hold such a gap
  // before the batch, and the batch answers only for the gaps it adds.
  for (const auto& folder : folders) {
    const auto rows = connection.query(
        "SELECT Seq FROM djmdPlaylist WHERE ParentID = ? AND rb_local_deleted = 0 ORDER BY Seq", {text_value(folder)});
    std::vector<std::optional<std::int64_t>> ranks;
    for (const auto& row : rows) ranks.push_back(integer_of(&row[0]));
    const auto given = before.find(folder);
    // Only the number of breaks is compared. A folder ranked 1, 2, 4 has one break and still has
    // one after a child is added at 5, so it passes; a folder absent from `before` must have none.
    if (rank_breaks(ranks) > (given == before.end() ? 0 : given->second)) {
      throw Mismatch(std::string(kRanksCheckFailed));
    }
  }
  // Two operations of one batch may give the same row a name or a folder in turn: the row
  // must end with the last ones, so each row is compared once with its final expectation.
  base::OrderedMap<std::pair<std::optional<std::string>, std::optional<std::string>>> wanted;
  for (const auto& [id, op] : applied) {
    if (op.tracks) {
      rbops::Contents tracks;
      tracks.insert_or_assign(id, *op.tracks);
      rbops::check_playlists(connection, tracks);
    }
    // The entry is made even when the operation gives neither name nor parent, as for a relist, so
    // that the row's existence and deletion mark are checked all the same.
    auto& [name, parent] = wanted[id];
    if (const auto given_name = rbops::text_of(op.name)) name = base::text::strip(*given_name);
    if (const auto given_parent = rbops::text_of(op.parent)) parent = *given_parent;
  }
  for (const auto& [id, want] : wanted) {
    const auto rows = connection.query("SELECT Name, ParentID, rb_local_deleted FROM djmdPlaylist WHERE ID = ?",
                                       {text_value(id)});
    if (rows.size() != 1) throw Mismatch(std::string(kTreeCheckFailed));
    const std::string name = cell_text(rows[0][0]);
    const std::string parent = cell_text(rows[0][1]);
    // An expectation that was never given falls back to the value just read and so matches itself.
    // A deletion mark that cannot be read as an integer counts as 1, so it fails.
    if (name != want.first.value_or(name) || parent != want.second.value_or(parent) ||
        integer_of(&rows[0][2]).value_or(1) != 0) {
      throw Mismatch(std::string(kTreeCheckFailed));
    }
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The tree batch

namespace {

// The batch's answer when its one creation was made before under the same creation id:
// nothing applied, the playlist named. Throws WriteRefused when that id cannot serve.
std::optional<std::string> earlier_creation(Tx& tx, const std::vector<TreeOp>& ops, const std::string& creation_id) {
  if (ops.size() != 1 || ops[0].op != "create") throw WriteRefused(std::string(kCreationIdSingleRefusal));
  // Deleted rows are searched too: an id whose playlist was since deleted is refused as spent and
  // does not create the playlist again.
  const auto rows = tx.query("SELECT ID, rb_local_deleted FROM djmdPlaylist WHERE UUID = ?", {text_value(creation_id)});
  if (rows.empty()) return std::nullopt;
  if (rows.size() > 1 || integer_of(&rows[0][1]).value_or(1) != 0) {
    throw WriteRefused(std::string(kCreationIdSpentRefusal));
  }
  return cell_text(rows[0][0]);
}

}  // namespace

TreeResult edit_playlist_tree(const std::vector<TreeOp>& ops, const TreeOptions& options, const rbops::Target& target) {
  // Every operation is checked before the batch starts, so one malformed operation refuses the
  // whole request.
  for (const auto& op : ops) {
    if (auto refusal = tree_op_refusal(op)) throw WriteRefused(*refusal);
  }
  rbops::check_limit(static_cast<std::int64_t>(ops.size()), options.limit, MAX_TREE, kTreeUnit);

  const std::filesystem::path db = target.db.empty() ? rekordbox::REKORDBOX_DB() : target.db;
  const std::filesystem::path xml_path = rbwrite::playlists_xml(db);
  const bool cloud_row = options.cloud_row;
  const std::optional<std::string> creation_id =
      options.creation_uuid && !options.creation_uuid->empty() ? options.creation_uuid : std::nullopt;

  TreeResult report;
  std::vector<detail::AppliedTreeOp> applied;
  detail::RankBreaks breaks_before;
  auto plan = [&ops, &xml_path, cloud_row, &creation_id, &report, &applied, &breaks_before](Tx& tx) {
    rbbatch::Outcome outcome;
    // The plan starts from empty results, so they describe this run alone. The creation-id return
    // below then leaves no applied operation and no folder for the closing check.
    report = TreeResult{};
    applied.clear();
    // Must precede the first write: a gap opened by the batch itself would otherwise be counted as
    // one it was given.
    breaks_before = detail::folder_breaks(tx);
    if (creation_id) {
      if (auto id = earlier_creation(tx, ops, *creation_id)) {
        report.already_created = std::move(id);
        return outcome;
      }
    }

    const std::optional<std::string> before = base::fsutil::read_optional(xml_path);
    // `before` stays as read while `working` changes with each operation; the XML operations are
    // worked out from the two at the end.
    std::optional<std::string> working = before;
    std::set<std::string> folders;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const TreeOp& op = ops[i];
      std::optional<std::string> earlier_parent;
      // Read before the step runs, since a move overwrites ParentID. A move from A to B must have
      // both folders checked, A for the ranks it closed and B for the new last child.
      if (const auto playlist = rbops::text_of(op.playlist)) earlier_parent = parent_of(tx, *playlist);
      // earlier_creation has already made sure that a batch with a creation id holds a single
      // create, so create can be called directly; the table's version would drop the id.
      const OpOutcome done = creation_id ? detail::create(tx, op, working, cloud_row, creation_id)
                                         : (*detail::tree_op(op.op))(tx, op, working, cloud_row);
      // Taken for skipped operations as well, because a step that skips returns the text it was
      // given.
      working = done.xml;
      if (done.reason) {
        report.skipped.push_back({i, *done.reason});
        continue;
      }
      // A step that gives no reason always gives an id, which the dereference relies on.
      report.applied.push_back({i, *done.id});
      applied.push_back({*done.id, op});
      if (auto now = parent_of(tx, *done.id)) folders.insert(*now);
      if (earlier_parent) folders.insert(*earlier_parent);
    }

    std::vector<std::string> touched;
    for (const auto& [id, op] : applied) {
      if (op.op == "rename") continue;
      // A node changed twice gets one XML operation, from the first text to the last. The vector
      // keeps the order in which the nodes were first touched, which a set would lose.
      if (std::find(touched.begin(), touched.end(), id) == touched.end()) touched.push_back(id);
    }
    std::vector<rbdiff::XmlOp> xml_ops;
    if (working && !working->empty()) {
      for (const auto& id : touched) xml_ops.push_back(rbdiff::xml_op(id, before, *working));
    }
    report.folders.assign(folders.begin(), folders.end());
    outcome.xml = working;
    outcome.xml_ops = std::move(xml_ops);
    return outcome;
  };
  // The check runs after the plan and reads what it left in `report`, `applied` and
  // `breaks_before`; these live in this function so that they outlast both lambdas.
  const rbops::Written written = rbops::run_batch(
      rbbatch::kKindTree, plan, target,
      [&report, &applied, &breaks_before](base::sql::Database& connection, const rbbatch::Outcome&) {
        detail::check_tree(connection, report.folders, applied, breaks_before);
      });
  report.backup = written.backup;
  report.journal = written.journal;
  return report;
}

namespace detail {

base::sql::Value text_value(std::string_view s) { return base::sql::Value(std::string(s)); }

// The text "12" reads as 12; a null or a real gives none. Each caller picks the fallback that
// suits it: 0 for a rank in seqs, but 1 for a deletion mark, so that an unreadable mark counts as
// deleted.
std::optional<std::int64_t> integer_of(const base::sql::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  if (const auto* s = std::get_if<std::string>(v)) return base::text::parse_int(*s);
  return std::nullopt;
}

}  // namespace detail

}  // namespace tessera::rbops_tree
