// The sync run: sign-in check, rows, journal, account index, decisions and writes, report.
#include <filesystem>
#include <system_error>

#include "base/sqlite.hpp"
#include "tessera/collection_mobile/collection_mobile_internal.hpp"
#include "tessera/compte/compte.hpp"

namespace tessera::collection_mobile {
namespace {

// Runs a preview or a real synchronisation from the signed-in session to the final report.
// run_sync reads the collection, opens the journal and hands both to a SyncRun, which reads the
// account's revisions, adds withdrawals, settles the rows and then handles the private records.
// Each phase needs the one before: withdrawals use the revisions, and the records go out only if
// the rows left no error or conflict. Preview and real run share this path, and the publier flag
// holds back the writes to the account.
ordered_json message(const char* phase, std::int64_t fait, std::int64_t total, const std::string& nom) {
  ordered_json out = ordered_json::object();
  out["phase"] = phase;
  out["fait"] = fait;
  out["total"] = total;
  out["nom"] = nom;
  return out;
}

bool missing_table(const compte::CompteErreur& e) {
  // A database code takes precedence over the HTTP status. PGRST205 is PostgREST's answer for a
  // table it does not know and 42P01 is PostgreSQL's; a bare 404 counts only when no code came
  // with it.
  if (e.pg_code) return *e.pg_code == "PGRST205" || *e.pg_code == "42P01";
  return e.http_status && *e.http_status == 404;
}

// The report before any row is decided: the preparation's counts, every counter at zero
// and the smart playlists' refusals as warnings.
SyncReport initial_report(const CollectionCounts& counts, const base::OrderedMap<std::string>& smart) {
  SyncReport report;
  report.collection = counts;
  // An empty text belongs to a smart playlist that was accepted, so it gives no warning.
  for (const auto& [id, warning] : smart)
    if (!warning.empty()) report.warnings.push_back(warning);
  return report;
}

ordered_json entry_json(const ReportEntry& entry) {
  ordered_json out = ordered_json::object();
  out["source"] = entry.source;
  out["noeud"] = entry.node;
  out["nom"] = entry.name;
  out["raison"] = entry.reason;
  return out;
}

ordered_json entries_json(const std::vector<ReportEntry>& entries) {
  ordered_json out = ordered_json::array();
  for (const ReportEntry& entry : entries) out.push_back(entry_json(entry));
  return out;
}

// One run once its rows are prepared: the account's revisions, the rows decided and
// written one by one, then the private records. Each phase adds to the report.
class SyncRun {
 public:
  SyncRun(const World& world, const Caller& caller, const std::string& uid, bool publier, const Progress& progress,
          const std::string& lib, SyncReport report)
      : world_(world), caller_(caller), uid_(uid), publier_(publier), progress_(progress), lib_(lib),
        report_(std::move(report)) {}

  SyncReport& report() { return report_; }

  // The account's revisions of the library's rows, the index's only when the account has
  // its table (else only the playlist rows stay); false, with the error in the report,
  // when they cannot be read.
  bool read_revisions(Rows& lignes) {
    try {
      revs_ = revisions(caller_, lib_, PLAYLISTS);
      try {
        for (const auto& [key, rev] : revisions(caller_, lib_, INDEX)) revs_[key] = rev;
      } catch (const compte::CompteErreur& e) {
        // Any other failure is thrown on to the handlers of the outer try, which end the run.
        if (!missing_table(e)) throw;
        report_.catalogue_available = false;
        // This entry also makes problems() true, so a real run still sends playlists but skips
        // withdrawals, and run_sync stops before the private records.
        report_.errors.push_back({lib_, 0, "Catalogue",
                                  "Les dossiers, les playlists intelligentes et les titres hors playlist "
                                  "attendent la mise à jour du serveur."});
        lignes.keep_if([](const Ligne& row) { return row.table == PLAYLISTS; });
      }
    } catch (const std::invalid_argument& e) {
      report_.errors.push_back({lib_, 0, "Collection rekordbox", e.what()});
      return false;
    } catch (const compte::CompteErreur& e) {
      report_.errors.push_back({lib_, 0, "Collection rekordbox", e.what()});
      return false;
    } catch (const std::system_error& e) {
      report_.errors.push_back({lib_, 0, "Collection rekordbox", e.what()});
      return false;
    }
    return true;
  }

  // Adds a withdrawal for every row the journal remembers, the account still holds and
  // this collection no longer gives.
  void add_withdrawals(Rows& lignes, const Memos& memos, const Key& manifest_key) const {
    for (const auto& [key, memo] : memos.entries) {
      // The manifest is passed over because run_sync has taken it out of the rows by now, so it
      // would look like a row that had gone. A row already withdrawn is not withdrawn again.
      if (lignes.find(key) || key == manifest_key || !revs_.count(key) || memo.retire) continue;
      ordered_json donnees = ordered_json::object();
      donnees["nom"] = memo.nom;
      donnees["dossier"] = ordered_json::array();
      // A withdrawal is sent as an update that empties the row. The name comes from the memo,
      // since the collection no longer has it.
      donnees["morceaux"] = ordered_json::array();
      lignes.add(Ligne{std::get<0>(key), std::get<1>(key), std::get<2>(key), std::move(donnees), memo.pid, true});
    }
  }

  // Decides and, in a real run, writes each row in order; a conflict is reported and the
  // next row follows, any other failure ends the loop. Gives the rows seen.
  std::int64_t publish_rows(const Rows& lignes, const Memos& memos, const Key& manifest_key, base::sql::Database& conn) {
    const auto total = static_cast<std::int64_t>(lignes.size());
    std::int64_t index = 0;
    for (const Ligne& row : lignes) {
      ++index;
      const std::string nom = row.donnees.at("nom").get<std::string>();
      // Reports the rows finished so far, so the first of 12 shows 0 of 12.
      if (progress_) progress_(message(publier_ ? "envoi" : "apercu", index - 1, total, nom));
      // After an earlier error or conflict, a real run neither withdraws rows nor replaces the
      // tree, which could otherwise name playlists that were not sent. This works because run_sync
      // adds the withdrawals and then the manifest after the other rows.
      if (publier_ && (row.cle() == manifest_key || row.retrait) && problems()) continue;
      if (!publish_row(row, nom, memos, conn)) break;
    }
    return index;
  }

  // Prepares the private records and, in a real run, keeps the shared tag values and
  // sends the records; their failures are reported under "Fiches privées".
  void publish_private_records(base::sql::Database& conn, const CollectionRead& read) {
    PrivateRecords records;
    // Runs in a preview too, with publier_ passed along, so the report can say how many records
    // and files are waiting.
    if (world_.prepare_records) records = world_.prepare_records(conn, lib_, read.record_tracks, publier_, progress_);
    report_.files_to_read = records.fichiers_a_lire;
    report_.records_to_send = static_cast<std::int64_t>(records.to_send.size());
    if (!publier_) return;
    remember_tags(conn, lib_, read.catalogue.tracks);
    try {
      if (world_.publish_records)
        world_.publish_records(conn, caller_, lib_, revs_, records.to_send, records.to_withdraw, report_, progress_);
    } catch (const compte::CompteErreur& e) {
      std::string text = e.what();
      // 40001 is PostgreSQL's serialization failure. PGRST202 and 42883 both mean that the called
      // function does not exist on the server. Other codes keep the original text.
      if (e.pg_code == "40001")
        text = "Une fiche a changé de version. Relis les modifications du compte puis synchronise à nouveau.";
      else if (e.pg_code == "PGRST202" || e.pg_code == "42883")
        text = "Le serveur doit être mis à jour pour recevoir les tags privés.";
      report_.errors.push_back({lib_, 0, "Fiches privées", text});
    } catch (const std::invalid_argument& e) {
      report_.errors.push_back({lib_, 0, "Fiches privées", e.what()});
    } catch (const std::system_error& e) {
      report_.errors.push_back({lib_, 0, "Fiches privées", e.what()});
    } catch (const base::sql::Error& e) {
      report_.errors.push_back({lib_, 0, "Fiches privées", e.what()});
    }
  }

  bool problems() const { return !report_.errors.empty() || !report_.conflicts.empty(); }

 private:
  // One row's decision and, in a real run, its write and journal entry. False when a
  // failure other than a conflict ends the loop.
  bool publish_row(const Ligne& row, const std::string& nom, const Memos& memos, base::sql::Database& conn) {
    try {
      // The fingerprint covers donnees alone, so decision compares the withdrawal flag separately.
      const std::string empreinte = hash(row.donnees);
      const auto rev_found = revs_.find(row.cle());
      const std::optional<std::int64_t> current =
          rev_found == revs_.end() ? std::nullopt : std::optional(rev_found->second);
      Decision d = decision(caller_, row, empreinte, memos.find(row.cle()), current, uid_, world_);
      if (d.action == "creer" || d.action == "actualiser" || d.action == "retirer") {
        // Picks the counter that matches the action. It goes up before the write, in a preview as
        // well, so a write that fails stays counted here but not in published.
        std::int64_t& counter = d.action == "creer"        ? report_.to_create
                                : d.action == "actualiser" ? report_.to_update
                                                           : report_.to_withdraw;
        ++counter;
        ++report_.changes;
        if (publier_) {
          // The account is written before the journal. If remember then fails with the memo at 4
          // and the account at 5, the next run sees the revisions differ, reads the row, finds it
          // equal and adopts 5.
          const std::int64_t written = ecrire(caller_, lib_, row, d.action, d.revision);
          remember(conn, lib_, row, written, empreinte, world_);
          revs_[row.cle()] = written;
          ++report_.published;
        }
      } else {
        // Also counts "conserver", which leaves the journal as it was.
        ++report_.unchanged;
        if (publier_ && d.revision) {
          if (d.action == "adopter") {
            remember(conn, lib_, row, *d.revision, empreinte, world_);
          } else if (d.action == "inchange" && !row.pid.empty() && !row.retrait &&
                     base_xml(row, world_) != d.revision) {
            remember(conn, lib_, row, *d.revision, empreinte, world_);
          }
        }
      }
    } catch (const Conflit& e) {
      report_.conflicts.push_back({row.source, row.noeud, nom, e.what()});
    } catch (const std::invalid_argument& e) {
      report_.errors.push_back({row.source, row.noeud, nom, e.what()});
      return false;
    } catch (const compte::CompteErreur& e) {
      report_.errors.push_back({row.source, row.noeud, nom, e.what()});
      return false;
    } catch (const std::system_error& e) {
      report_.errors.push_back({row.source, row.noeud, nom, e.what()});
      return false;
    } catch (const base::sql::Error& e) {
      report_.errors.push_back({row.source, row.noeud, nom, e.what()});
      return false;
    }
    return true;
  }

  // These members are references, so the world, the caller, the user id, the progress callback and
  // the library name must outlive the run. Only the report and the revisions belong to it.
  const World& world_;
  const Caller& caller_;
  const std::string& uid_;
  const bool publier_;
  const Progress& progress_;
  const std::string& lib_;
  SyncReport report_;
  Revisions revs_;
};

}  // namespace

std::mutex& lock() {
  // A local static is built once, on first use, even when several threads call at the same time.
  static std::mutex instance;
  return instance;
}

std::unique_lock<std::mutex> take_lock() {
  // Does not wait: a second synchronisation is refused at once with kBusy instead of queueing
  // behind the first.
  std::unique_lock<std::mutex> held(lock(), std::try_to_lock);
  if (!held.owns_lock()) throw SyncError(std::string(kBusy));
  return held;
}

Caller session(compte::Compte& compte, const std::string& uid) {
  const std::optional<std::string> token = compte.jeton();
  const std::optional<std::string> stored = compte.uid();
  // The stored user must still be the one the run began with, or rows prepared for one account
  // could be sent with another's token.
  if (!token || token->empty() || stored != uid) throw compte::CompteErreur(std::string(kReconnect));
  // The token is copied into the caller, so each request of the run uses the same one even if the
  // stored session changes meanwhile.
  return [http = compte.http(), token = *token](const std::string& method, const std::string& path,
                                                const std::optional<ordered_json>& body) {
    return http(method, path, body, token);
  };
}

SyncReport run_sync(compte::Compte& compte, bool publier, const Progress& progress, const World& given) {
  const World world = complete(given);
  const std::optional<std::string> uid = compte.uid();
  // Without a user id nobody is signed in on this Mac.
  if (!uid || uid->empty()) throw compte::CompteErreur(std::string(compte::kSignInMessage));
  const Caller caller = session(compte, *uid);
  CollectionRead read = catalogue(world);
  Preparation prepared = preparer(read.catalogue, read.smart, *uid, compte.appareil_id(), world);
  // Both names refer into prepared, which has to stay in place until the run ends.
  const std::string& lib = prepared.lib;
  Rows& lignes = prepared.lignes;
  SyncRun run(world, caller, *uid, publier, progress, lib, initial_report(prepared.counts, read.smart));
  const Key manifest_key{std::string(INDEX), lib, 0};
  // Set aside so that it can be added again after the withdrawals and go out last. The dereference
  // relies on preparer having added this key.
  Ligne manifeste = *lignes.take(manifest_key);

  // A preview opens the journal too, so it may create the folder and the tables.
  base::sql::Database conn = journal(world);
  const Memos memos = references(conn, lib);
  if (!run.read_revisions(lignes)) return std::move(run.report());

  // An empty collection where rows were published is taken for a library that failed to
  // read, not for one whose every playlist went.
  if (!memos.empty() && read.catalogue.tracks.empty() && read.catalogue.nodes.empty()) {
    run.report().conflicts.push_back(
        {lib, 0, "Collection rekordbox", "La collection locale est vide. Le dernier partage est conservé."});
    return std::move(run.report());
  }

  // Must follow read_revisions, because only rows whose revision was found in the account are
  // withdrawn.
  run.add_withdrawals(lignes, memos, manifest_key);
  if (run.report().catalogue_available) lignes.add(std::move(manifeste));

  const auto total = static_cast<std::int64_t>(lignes.size());
  const std::int64_t seen = run.publish_rows(lignes, memos, manifest_key, conn);
  // A preview with conflicts also ends here, so the private records are not even counted and no
  // final progress message is sent.
  if (run.problems()) return std::move(run.report());

  run.publish_private_records(conn, read);
  const bool termine = !run.problems();
  run.report().finished = termine;
  if (progress) progress(message(termine ? "termine" : "interrompu", seen, total, ""));
  return std::move(run.report());
}

SyncReport apercu_collection(compte::Compte& compte, const World& world) {
  // Takes no lock, so a preview can run while a synchronisation is under way.
  return run_sync(compte, false, {}, world);
}

SyncReport synchroniser_collection(compte::Compte& compte, const Progress& progress, const World& world) {
  // The lock needs a name: an unnamed temporary would release it before run_sync starts.
  const auto held = take_lock();
  return run_sync(compte, true, progress, world);
}

SyncReport apercu_collection(compte::Compte& compte) { return apercu_collection(compte, World{}); }

SyncReport synchroniser_collection(compte::Compte& compte, const Progress& progress) {
  return synchroniser_collection(compte, progress, World{});
}

ordered_json report_json(const SyncReport& report) {
  const CollectionCounts& counts = report.collection;
  ordered_json out = ordered_json::object();
  out["playlists"] = counts.playlists;
  out["dossiers"] = counts.folders;
  out["intelligentes"] = counts.smart;
  out["morceaux"] = counts.tracks;
  ordered_json filled = ordered_json::object();
  filled["titre"] = counts.filled.title;
  filled["artiste"] = counts.filled.artist;
  filled["genre"] = counts.filled.genre;
  filled["bpm"] = counts.filled.bpm;
  filled["energie"] = counts.filled.energy;
  out["champs_renseignes"] = std::move(filled);
  out["hors_playlist"] = counts.outside_playlists;
  out["modifications"] = report.changes;
  out["a_creer"] = report.to_create;
  out["a_actualiser"] = report.to_update;
  out["a_retirer"] = report.to_withdraw;
  out["publies"] = report.published;
  out["inchanges"] = report.unchanged;
  out["conflits"] = entries_json(report.conflicts);
  out["erreurs"] = entries_json(report.errors);
  out["avertissements"] = report.warnings;
  out["catalogue_disponible"] = report.catalogue_available;
  out["termine"] = report.finished;
  out["fiches_a_enrichir"] = report.records_to_send;
  out["fiches_enrichies"] = report.records_sent;
  // Left out when the run ended before the private records were prepared, which sets it apart from
  // a count of zero.
  if (report.files_to_read) out["fichiers_a_lire"] = *report.files_to_read;
  return out;
}

}  // namespace tessera::collection_mobile
