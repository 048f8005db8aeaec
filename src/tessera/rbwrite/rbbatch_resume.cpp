// The state of an interrupted batch and its resumption: what the database proves about a
// batch whose journal is unfinished, and how each such journal is finished or reported.
#include <set>
#include <system_error>

#include "tessera/rbwrite/incidents.hpp"
#include "base/jsontext.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbbatch_internal.hpp"
#include "formats/rekordbox/rbxml.hpp"

namespace tessera::rbbatch {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAgentRegistry = "agentRegistry";

using base::jsontext::text_member;

// A missing member and a JSON null both mean that no fingerprint was noted; a malformed one throws
// instead.
std::optional<rbtx::Fingerprint> fingerprint_member(const ordered_json& data, std::string_view key) {
  const auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::nullopt;
  return rbtx::fingerprint_from_json(*it);
}

// The backup folder of a journal folder, for the incident journal.
fs::path backup_dir_of(const fs::path& journal_folder) {
  // With S as the suffix, `p/AS` gives `p/A`. A folder without the suffix is returned unchanged,
  // so incidents then land in the journal folder itself.
  const std::string name = journal_folder.filename().string();
  if (!name.ends_with(rbwrite::JOURNALS_SUFFIX)) return journal_folder;
  return journal_folder.parent_path() / name.substr(0, name.size() - rbwrite::JOURNALS_SUFFIX.size());
}

// Closings and mere reports share this shape, which resume_at_launch copies member by member into
// its own entries.
ordered_json answer(std::string_view etat, std::string_view lot, std::string_view message) {
  ordered_json out = ordered_json::object();
  out["etat"] = std::string(etat);
  out["lot"] = std::string(lot);
  out["message"] = std::string(message);
  return out;
}

// Closes the journal of one resumption: every member kept, "etat" set, "apres" set when
// given; one incident per closing.
class Closer {
 public:
  // Holds references only: the path, the record and the world must outlive it. The record is the
  // caller's own, so a closing shows in the caller's `data` too.
  Closer(const fs::path& journal_file, ordered_json& data, const World& world)
      : journal_file_(journal_file), data_(data), world_(world) {}

  // The journal is saved before the incident is noted: if the save throws, no closing is recorded
  // or answered, and the journal on disk is still pending.
  ordered_json operator()(std::string_view state, std::string_view batch, std::string_view message,
                          const std::optional<rbtx::Fingerprint>& apres = std::nullopt) const {
    data_["etat"] = std::string(state);
    // Without a new fingerprint, the "apres" already in the record stays.
    if (apres) data_["apres"] = rbtx::to_json(*apres);
    detail::WorldFileOps ops(world_);
    save_journal(journal_file_, data_, ops);
    const std::string kind = data_.contains("type") && data_["type"].is_string() ? data_["type"].get<std::string>() : "?";
    incidents::noter(backup_dir_of(journal_file_.parent_path()), kind, "reprise", "reprise", state);
    return answer(state, batch, message);
  }

 private:
  const fs::path& journal_file_;
  ordered_json& data_;
  const World& world_;
};

// Carries on a put-back that was cut short. A database with the backup's hash needs at most its
// playlist file; one still as the batch left it needs the whole put-back; any other gives nullopt
// without touching a file, and resume then only reports the batch's state.
std::optional<ordered_json> finish_put_back(const ordered_json& data, const fs::path& db,
                                            const rbtx::Fingerprint& now, const Closer& close, const World& world) {
  const fs::path saved = text_member(data, "sauvegarde");
  const fs::path live_xml = rbwrite::playlists_xml(db);
  const rbtx::Fingerprint avant = rbtx::fingerprint_from_json(data.at("avant"));
  if (now.sha256 != avant.sha256) {
    const auto apres = fingerprint_member(data, "apres");
    if (!apres || now != *apres) return std::nullopt;  // neither the backup's nor the batch's
    detail::put_backup_back(saved, db, *apres, text_member(data, "raison"), world);
  } else if (const fs::path saved_xml = saved / rbwrite::PLAYLISTS_XML; fs::exists(saved_xml)) {
    // The database is already back, so the interruption can only have left the playlist file
    // behind; it is replaced only when its bytes differ.
    if (base::fsutil::read_file(live_xml) != base::fsutil::read_file(saved_xml)) {
      detail::WorldBackupOps ops(world);
      rbwrite::put_back(saved_xml, live_xml, ops);
    }
  }
  return close(kPutBack, kNotApplied, "La vérification du lot avait échoué : la sauvegarde est remise, rien n'est modifié.");
}

// Closes at once when the library already equals the target. Otherwise the restoration is run
// again only if the database is still the one before it, or already the target's with the playlist
// file lagging. A library changed since is left alone.
ordered_json finish_restoration(const ordered_json& data, const fs::path& db, const rbtx::Fingerprint& now,
                                const Closer& close, bool keep, const World& world) {
  const fs::path target = text_member(data, "cible");
  const fs::path live_xml = rbwrite::playlists_xml(db);
  const fs::path target_db = target / db.filename();
  const fs::path target_xml = target / rbwrite::PLAYLISTS_XML;
  // A target without a playlist file is judged on its database alone.
  const auto same = [&] {
    if (fs::exists(target_xml)) {
      if (!fs::exists(live_xml) || base::fsutil::read_file(live_xml) != base::fsutil::read_file(target_xml)) return false;
    }
    return rbtx::fingerprint(db).sha256 == rbtx::fingerprint(target_db).sha256;
  };
  // An empty "cible" must stop here: joined to the database's name it would give a path relative
  // to the working directory.
  if (!target.empty() && fs::exists(target_db)) {
    if (same()) return close(RESTORED, kApplied, "La restauration est terminée.", rbtx::fingerprint(db));
    const auto avant = fingerprint_member(data, "avant");
    if ((avant && now.sha256 == avant->sha256) || now.sha256 == rbtx::fingerprint(target_db).sha256) {
      detail::WorldBackupOps ops(world);
      rbwrite::restore(target, db, std::nullopt, ops, world.processes);
      // The files are compared again after the restoration, and the closing is written only if
      // they match.
      if (same()) return close(RESTORED, kApplied, "La restauration est terminée.", rbtx::fingerprint(db));
    }
  }
  const std::string message = "La restauration a été interrompue et la bibliothèque a changé depuis : rien n'est fait d'office.";
  if (keep) return close(kRestorationKept, kPartly, message);
  // Without `keep` the journal isn't saved, so it stays pending and the next launch meets it
  // again.
  return answer(text_member(data, "etat"), kPartly, message);
}

}  // namespace

// ---------------------------------------------------------------------------
// State of an interrupted batch

bool complete_xml(const fs::path& journal_file, const fs::path& db, const World& world) {
  // Finishes only the playlist file of a batch whose database is in place. The lock is held until
  // the return, and the result tells whether the file was written.
  BatchLock lock(journal_file.parent_path());
  preflight(db, world);
  ordered_json data = detail::read_journal(journal_file);
  const std::string etat = text_member(data, "etat");
  bool as_left = false;
  if (etat == kXmlPending || etat == kXmlResumed) {
    try {
      const auto apres = fingerprint_member(data, "apres");
      // The whole fingerprint must match: the records are replayed only on a library still as the
      // batch left it. A malformed one counts as no match and ends in the refusal below.
      as_left = apres && *apres == rbtx::fingerprint(db);
    } catch (const Mismatch&) {
      as_left = false;
    }
  }
  if (!as_left) throw WriteRefused(std::string(kNotLeftByBatchRefusal));
  const fs::path xml = rbwrite::playlists_xml(db);
  const std::string raw = base::fsutil::read_file(xml);
  const auto planned = rbdiff::planned_xml(raw, detail::journal_xml(data));
  detail::WorldFileOps ops(world);
  const bool wrote = planned && *planned != raw;
  // The file is written before the journal is saved. If the run stops between the two, the journal
  // keeps a state this function accepts, so the call can be made again.
  if (wrote) formats::rekordbox::rbxml::write_atomic(xml, *planned, ops);
  data["etat"] = std::string(kXmlResumed);
  save_journal(journal_file, data, ops);
  return wrote;
}

// Only the columns named in the wanted row are compared, and one missing from the row held counts
// as null. If a column went from 1 to 2, a row holding 2 is applied, 1 is not applied, 3 is
// partly. For a deletion the wanted new row is absent, so a missing row counts as applied.
std::string_view row_state(const std::optional<rbtx::Row>& row, const std::optional<rbtx::Row>& old_values,
                           const std::optional<rbtx::Row>& new_values) {
  const auto matches = [&](const std::optional<rbtx::Row>& wanted) {
    if (!wanted) return !row.has_value();
    if (!row) return false;
    for (const auto& [column, value] : *wanted) {
      const base::sql::Value* held = row->find(column);
      if (!rbtx::same_value(held ? *held : base::sql::Value(base::sql::Null{}), value)) return false;
    }
    return true;
  };
  // The new values are tried first, so a change whose two sides both match counts as applied.
  if (matches(new_values)) return kApplied;
  if (matches(old_values)) return kNotApplied;
  return kPartly;
}

// Judges the batch row by row on a working copy in a scratch folder, where the connection is
// opened instead of on the library.
std::string batch_state(const fs::path& db, const std::vector<rbtx::Entry>& journal) {
  detail::ScratchDir scratch("tessera-etat-");
  const fs::path clone = scratch.path() / db.filename();
  rbwrite::working_copy(db, clone, base::fsutil::scratch_root());
  base::fsutil::make_private(clone);
  base::sql::Database connection = rbwrite::open_database(clone);
  std::set<std::string_view> states;
  for (const auto& change : rbdiff::expected_diff(journal)) {
    // Rows of this table have no say in the verdict; a difference there alone doesn't make a batch
    // partly applied.
    if (change.table == kAgentRegistry) continue;
    const auto row = rbtx::read_row(connection, change.table, change.key);
    states.insert(row_state(row, change.before, change.after));
  }
  // One verdict needs every row to agree: all applied gives applied, while a mix of applied and
  // not applied gives partly. With no row to judge the set is empty, which also gives partly.
  return std::string(states.size() == 1 ? *states.begin() : kPartly);
}

// Proves an interrupted batch from its backup and journal, then writes the playlist file if it
// lagged behind. False means the proof failed; errors other than Mismatch and XmlRefused go on to
// the caller.
bool reverify(const ordered_json& data, const fs::path& db, const World& world) {
  const fs::path saved = text_member(data, "sauvegarde");
  std::error_code ec;
  // Without the backup's database there is nothing to compare the rows with.
  if (saved.empty() || !fs::exists(saved / db.filename(), ec)) return false;
  const fs::path xml = rbwrite::playlists_xml(db);
  const std::optional<std::string> current = detail::read_optional(xml);
  const std::optional<std::string> saved_xml = detail::read_optional(saved / rbwrite::PLAYLISTS_XML);
  const std::vector<rbtx::Entry> changes = detail::journal_changes(data);
  const std::int64_t counter = data.at("compteur_apres").get<std::int64_t>();
  std::optional<std::string> planned;
  try {
    const std::vector<rbdiff::XmlOp> ops = detail::journal_xml(data);
    // The batch may have stopped before its playlist file was written, so the live file is passed
    // as its own expected text and this step judges the database. The playlist file is judged
    // apart, just below.
    detail::verify(saved, db, changes, counter, current, Check{}, Outcome{}, world);
    // The records are replayed on the live file, and the result must differ from the backup's file
    // by exactly those records; an edit made by something else in between fails the check.
    planned = rbdiff::planned_xml(current, ops);
    Outcome outcome;
    outcome.xml = planned;
    outcome.xml_ops = ops;
    detail::check_xml_plan(saved_xml, outcome);
  } catch (const Mismatch&) {
    return false;
  } catch (const formats::rekordbox::rbxml::XmlRefused&) {
    return false;
  }
  // Reached only once the database and the plan have both passed, so a failed proof leaves the
  // live file untouched.
  if (planned && planned != current) {
    detail::WorldFileOps ops(world);
    formats::rekordbox::rbxml::write_atomic(xml, *planned, ops);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Resumption

namespace detail {

void settle_own(const fs::path& db, const World& world) {
  // The running programs are asked for only when side files exist. A blocking program prevents the
  // settling, not the removal of leftovers below.
  if (!rbwrite::side_files(db).empty() && rbwrite::blocking_programs(world.processes()).empty()) {
    rbwrite::settle(db);
  }
  fs::path db_leftover = db;
  db_leftover += std::string(rbwrite::kRestoreSuffix);
  const fs::path xml = rbwrite::playlists_xml(db);
  fs::path xml_leftover = xml;
  xml_leftover += std::string(rbwrite::kRestoreSuffix);
  fs::path xml_temp = xml;
  xml_temp += std::string(formats::rekordbox::rbxml::kTempSuffix);
  for (const auto& leftover : {db_leftover, xml_leftover, xml_temp}) fs::remove(leftover);  // absence is no error
}

}  // namespace detail

// Takes the lock, settles leftovers, runs the preflight, then compares the database's hash with
// those in the journal to choose between closing, finishing and reporting. The journal must be
// pending and hold "avant", the fingerprint these comparisons start from.
ordered_json resume(const fs::path& journal_file, const fs::path& db, bool keep, const World& world) {
  BatchLock lock(journal_file.parent_path());
  ordered_json data;
  try {
    data = detail::read_journal(journal_file);
  } catch (const std::exception&) {
    throw WriteRefused(std::string(kUnreadableJournalRefusal));
  }
  if (!is_pending(data) || !data.contains("avant")) throw WriteRefused(std::string(kNotResumableRefusal));
  // This comes before the fingerprint, so the hash is taken on a database whose side files are
  // settled.
  detail::settle_own(db, world);
  preflight(db, world);
  // A resumption may put a backup back or finish the playlist file: the library may move.
  const WrittenOnExit written(world.written);
  const rbtx::Fingerprint now = rbtx::fingerprint(db);
  const Closer close(journal_file, data, world);

  if (text_member(data, "type") == "restauration") return finish_restoration(data, db, now, close, keep, world);
  const std::string etat = text_member(data, "etat");
  // The state alone decides here, whatever the database now holds.
  if (etat == kOpening) return close(kStoppedBeforeCommit, kNotApplied, "Rien n'a été écrit par ce lot.");
  const rbtx::Fingerprint avant = rbtx::fingerprint_from_json(data.at("avant"));
  // A put-back has its own path even when the hash equals "avant", because the playlist file may
  // still have to follow the database.
  const bool putting_back = etat == kPuttingBack;
  if (putting_back) {
    if (auto done = finish_put_back(data, db, now, close, world)) return *done;
  } else if (now.sha256 == avant.sha256) {
    return close(kDatabaseAsBefore, kNotApplied, "Rien n'a été écrit par ce lot.");
  }
  const auto noted = fingerprint_member(data, "apres");
  const bool as_noted = noted && noted->sha256 == now.sha256;
  // Verification is worth running when the database is as the batch left it, or when no
  // fingerprint was noted and only the rows can tell. A different noted fingerprint means a later
  // change, and a put-back means verification had already failed.
  if (!putting_back && (!noted || as_noted)) {
    if (reverify(data, db, world)) return close(kVerified, kApplied, "Le lot est écrit et vérifié.", now);
  }
  const std::string state = batch_state(db, detail::journal_changes(data));
  const std::string reason = putting_back || as_noted ? "Sa vérification avait échoué" : "La bibliothèque a changé depuis";
  const std::string message = "Le lot est " + state + ". " + reason + " : rien n'est restauré d'office.";
  // `keep` accepts the library as it is and closes the journal with the state found; otherwise the
  // journal stays pending and only the answer tells.
  if (keep) return close(std::string(kKeptPrefix) + state + std::string(kKeptSuffix), state, message);
  return answer(etat, state, message);
}

// Resumes each pending journal in turn without `keep`, so an undecided batch is reported and stays
// pending.
ordered_json resume_at_launch(const fs::path& db, const fs::path& backup_dir, const World& world) {
  const auto unfinished = pending(backup_dir);
  if (unfinished.empty()) return {{"etat", "rien"}};
  if (const auto blockers = rbwrite::blocking_programs(world.processes()); !blockers.empty()) {
    return {{"etat", "bloque"}, {"programmes", blockers}};
  }
  ordered_json reprises = ordered_json::array();
  for (const auto& journal : unfinished) {
    ordered_json entry = ordered_json::object();
    entry["journal"] = journal.filename().string();
    try {
      const ordered_json result = resume(journal, db, false, world);
      for (auto it = result.begin(); it != result.end(); ++it) entry[it.key()] = it.value();
    } catch (const std::exception& e) {
      // One journal's error is put in its own entry and the loop goes on to the next.
      entry["erreur"] = std::string(e.what());
    }
    reprises.push_back(std::move(entry));
  }
  ordered_json inacheves = ordered_json::array();
  // Listed afresh from disk, since a resumption may have ended without closing its journal.
  for (const auto& journal : pending(backup_dir)) inacheves.push_back(journal.filename().string());
  if (!inacheves.empty()) {
    // A blocking program may have started during the loop. The answer then says blocked and leaves
    // out the results gathered, though journals already closed stay closed.
    if (const auto blockers = rbwrite::blocking_programs(world.processes()); !blockers.empty()) {
      return {{"etat", "bloque"}, {"programmes", blockers}};
    }
  }
  ordered_json out = ordered_json::object();
  out["etat"] = "repris";
  out["reprises"] = std::move(reprises);
  out["inacheves"] = std::move(inacheves);
  return out;
}

}  // namespace tessera::rbbatch
