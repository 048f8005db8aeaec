// Undo of a batch: the journal replayed backwards as a new batch of its own.
#include <algorithm>
#include <system_error>

#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbbatch_internal.hpp"
#include "formats/rekordbox/rbxml.hpp"

namespace tessera::rbbatch {
namespace {

namespace fs = std::filesystem;

using rbdiff::Faults;
using Scope = std::pair<std::set<std::string>, std::set<std::string>>;

constexpr std::string_view kSongPlaylist = "djmdSongPlaylist";
constexpr std::string_view kPlaylist = "djmdPlaylist";
constexpr std::string_view kAgentRegistry = "agentRegistry";

// Consulted by undo_row for inserts only: a row the batch added to one of these tables stays, and
// its undo still counts as applied.
bool kept_on_undo(std::string_view table) {
  return std::find(kKeptOnUndo.begin(), kKeptOnUndo.end(), table) != kKeptOnUndo.end();
}

// The structure faults and the scope of the library as it was before the undone batch,
// read on a clone of its backup; empty when the backup is gone.
struct Before {
  Faults faults;
  // First holds ids of playlists whose entries are concerned, second ids of playlists seen as
  // parents, the order in which structure_faults takes them.
  Scope scope;
};
// Only the clone is opened, never the backup itself. An empty result does not stop the undo: it
// just leaves fewer faults to tolerate.
Before faults_before(const ordered_json& data, const std::vector<rbtx::Entry>& changes, const fs::path& db) {
  const auto it = data.find("sauvegarde");
  if (it == data.end() || !it->is_string() || it->get<std::string>().empty()) return {};
  const fs::path copy = fs::path(it->get<std::string>()) / db.filename();
  std::error_code ec;
  if (!fs::exists(copy, ec)) return {};
  detail::ScratchDir scratch("tessera-annulation-");
  const fs::path clone = scratch.path() / db.filename();
  rbwrite::working_copy(copy, clone, base::fsutil::scratch_root());
  base::fsutil::make_private(clone);
  base::sql::Database connection = rbwrite::open_database(clone);
  Before out;
  // Run on the clone, this also picks up the rows as the backup holds them, so a parent known only
  // there still enters the scope.
  out.scope = detail::scope(connection, changes);
  out.faults = rbdiff::structure_faults(connection, out.scope.first, out.scope.second);
  return out;
}

ordered_json value_json(const base::sql::Value& v) { return rbtx::value_to_json(v); }

}  // namespace

namespace detail {

// Gathers ids from the old, the new and the current state of each playlist or entry row. A
// playlist moved by the batch from parent 5 to 7, and since then to 9, puts 5, 7 and 9 in the
// second set. A missing or null column adds nothing.
Scope scope(base::sql::Database& connection, const std::vector<rbtx::Entry>& journal) {
  Scope out;
  for (const auto& entry : journal) {
    const bool entries = entry.table == kSongPlaylist;
    const bool playlists = entry.table == kPlaylist;
    if (!entries && !playlists) continue;
    const std::optional<rbtx::Row> now = rbtx::read_row(connection, entry.table, entry.key);
    for (const auto* row : {&entry.old_values, &entry.new_values, &now}) {
      if (!*row) continue;
      const char* column = entries ? "PlaylistID" : "ParentID";
      const base::sql::Value* v = (*row)->find(column);
      if (v == nullptr || std::holds_alternative<base::sql::Null>(*v)) continue;
      (entries ? out.first : out.second).insert(value_text(*v));
    }
    // A playlist can hold entries and also be a parent, so its own id goes in both sets.
    if (playlists) {
      out.first.insert(value_text(entry.key));
      out.second.insert(value_text(entry.key));
    }
  }
  return out;
}

// Reverses one entry only if the row is still as the batch left it. Otherwise it returns false
// before writing anything, and the caller lists the row as skipped.
bool undo_row(rbtx::Tx& tx, const rbtx::Entry& entry) {
  const std::optional<rbtx::Row> current = tx.row(entry.table, entry.key);
  switch (entry.op) {
    case rbtx::Op::kInsert: {
      // Tested before the current row is looked at, so a kept row that was edited or deleted since
      // is not reported as skipped.
      if (kept_on_undo(entry.table)) return true;
      // The whole row must match what was inserted: one column edited since is enough to keep it
      // from being removed.
      if (!current || !entry.new_values || !rbtx::same_row(*current, *entry.new_values)) return false;
      tx.remove(entry.table, entry.key, /*any_state=*/true);
      return true;
    }
    case rbtx::Op::kDelete: {
      // A row that exists again under the same key is not overwritten.
      if (current || !entry.old_values) return false;
      tx.insert(entry.table, *entry.old_values, /*fresh=*/false);
      return true;
    }
    case rbtx::Op::kUpdate: {
      if (!current || !entry.new_values || !entry.old_values) return false;
      // Only the columns in new_values are compared. If the batch set a name from A to B, a later
      // edit of another column does not block the undo, but a name that is now C does.
      for (const auto& [column, value] : *entry.new_values) {
        const base::sql::Value* now = current->find(column);
        if (now == nullptr || !rbtx::same_value(*now, value)) return false;
      }
      tx.put(entry.table, entry.key, *current, *entry.old_values);
      return true;
    }
  }
  return false;
}

// Goes backwards so that successive changes of one playlist unwind: after L0 to L1 then L1 to L2,
// the line L2 matches the second change and becomes L1, which then matches the first. Without a
// file every change is skipped. Done changes are recorded with their two lines swapped, as the
// undo batch's own journal needs them.
UndoneXml undo_xml(std::optional<std::string> raw, const std::vector<rbdiff::XmlOp>& ops) {
  UndoneXml out;
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    if (!raw || formats::rekordbox::rbxml::node_line(*raw, it->playlist) != it->apres) {
      out.skipped.push_back({{"liste_des_playlists", it->playlist}, {"raison", std::string(kNodeChangedReason)}});
      continue;
    }
    raw = formats::rekordbox::rbxml::put_line(*raw, it->playlist, it->avant);
    out.done.push_back(rbdiff::XmlOp{it->playlist, it->apres, it->avant});
  }
  out.raw = std::move(raw);
  return out;
}

}  // namespace detail

ordered_json undo(const fs::path& journal_file, const fs::path& db, const fs::path& backup_dir, const World& world) {
  ordered_json data = detail::read_journal(journal_file);
  const auto type = data.find("type");
  if (type == data.end() || !type->is_string()) throw Mismatch("Entrée de journal illisible.");
  const std::string kind = undo_kind(type->get<std::string>());
  // Read whole before anything is locked: a malformed journal fails here, untouched.
  const std::vector<rbtx::Entry> changes = detail::journal_changes(data);
  const std::vector<rbdiff::XmlOp> xml_ops = detail::journal_xml(data);
  const bool was_pending = is_pending(data);

  // Captures by reference, so it must not be called once undo has returned.
  const Plan plan = [&](rbtx::Tx& tx) {
    // Names read back from a file on disk reach SQL only once the schema knows them.
    detail::check_names(tx.schema(), changes);
    const Before before = faults_before(data, changes, db);
    // Taken before any row is undone, because the scope reads current rows and the loop below
    // changes them.
    Scope scope = detail::scope(tx.connection(), changes);
    scope.first.insert(before.scope.first.begin(), before.scope.first.end());
    scope.second.insert(before.scope.second.begin(), before.scope.second.end());
    // The undo may leave a fault present now or before the batch, but may not add one.
    Faults tolerated = rbdiff::structure_faults(tx.connection(), scope.first, scope.second);
    tolerated.insert(before.faults.begin(), before.faults.end());

    std::int64_t applied = 0;
    ordered_json skipped = ordered_json::array();
    // Last change first: for a row inserted with A then updated to B, the update must go back to A
    // before the row equals its insert and can be removed.
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (it->table == kAgentRegistry) continue;  // the undo batch sets the counter itself
      if (detail::undo_row(tx, *it)) {
        ++applied;
      } else {
        skipped.push_back({{"table", it->table}, {"ligne", value_json(it->key)}, {"raison", std::string(kRowChangedReason)}});
      }
    }
    // Uses the same scope as the tolerated faults, so both sets cover the same playlists. One new
    // fault refuses the whole undo.
    const Faults after = rbdiff::structure_faults(tx.connection(), scope.first, scope.second);
    for (const auto& fault : after) {
      if (!tolerated.contains(fault)) throw WriteRefused(std::string(kStructureRefusal));
    }

    detail::UndoneXml lines = detail::undo_xml(detail::read_optional(rbwrite::playlists_xml(db)), xml_ops);
    for (auto& line : lines.skipped) skipped.push_back(std::move(line));
    Outcome outcome;
    outcome.report["appliques"] = applied;
    outcome.report["sautes"] = std::move(skipped);
    // With no list change in the journal, the outcome carries no XML at all, even if the file was
    // read.
    if (!xml_ops.empty()) {
      outcome.xml = std::move(lines.raw);
      outcome.xml_ops = std::move(lines.done);
    }
    return outcome;
  };

  RunOptions options;
  options.settles = journal_file;
  options.world = world;
  ordered_json result = run(kind, plan, db, backup_dir, options);

  // Reached only if run did not throw. The old journal changes state only if it was pending and
  // the undo names a journal of its own.
  if (was_pending && !result.value("journal", std::string()).empty()) {
    // One skipped row or playlist line is enough to mark the undo as partial.
    const bool partly = !result.value("sautes", ordered_json::array()).empty();
    data["etat"] = std::string(kUndone) + (partly ? std::string(kPartlySuffix) : std::string());
    detail::WorldFileOps ops(world);
    save_journal(journal_file, data, ops);
  }
  return result;
}

}  // namespace tessera::rbbatch
