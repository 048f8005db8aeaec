#include "tessera/rbwrite/rbbatch.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "formats/rekordbox/rbxml.hpp"
#include "tessera/core/tache.hpp"
#include "tessera/rbwrite/incidents.hpp"
#include "tessera/rbwrite/rbbatch_internal.hpp"
#include "tessera/rbwrite/rbsound.hpp"
#include "tessera/rekordbox/facts.hpp"
#include "tessera/rekordbox/read_side_by_side.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::rbbatch {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kXmlLineCount = "La liste des playlists changerait d'un autre nombre de lignes que prévu.";
constexpr std::string_view kOpenedMeanwhile = "Rekordbox ou Lexicon a été ouvert entre-temps.";
constexpr std::string_view kSaved = " Sauvegarde : ";
constexpr std::string_view kOtherLibrary =
    "Ce lot appartient à une autre bibliothèque rekordbox. Ouvre sa bibliothèque d’origine pour l’annuler.";
constexpr std::string_view kOldBatchOrigin =
    "L’origine de cet ancien lot ne peut plus être vérifiée. Aucune annulation n’a été effectuée.";
constexpr std::string_view kBadKind = "Ce type de lot n'est pas valable : rien n'a été modifié.";

constexpr std::array<std::string_view, 17> kStepNames{
    "locked",      "backup-taken", "journal-opened", "plan-done",        "journal-in-progress", "committed",
    "settled",     "xml-pending",  "xml-writing",    "xml-written",      "verifying",           "verified",
    "journal-verified", "putting-back", "put-back-database", "put-back-playlists", "put-back"};

// Closing the connection or settling its log failed after a COMMIT that wrote changes.
// Its message is only the failing type's name; it never leaves `run`.
struct AfterCommit : std::runtime_error {
  using std::runtime_error::runtime_error;
};


bool same_path(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return fs::absolute(a).lexically_normal() == fs::absolute(b).lexically_normal();
}

std::string ends_saved(const fs::path& saved) { return std::string(kSaved) + saved.string(); }

ordered_json identity_json(const std::optional<rbwrite::Identity>& identity) {
  if (!identity) return nullptr;
  return ordered_json::array({identity->chemin, identity->dbid});
}

ordered_json xml_ops_json(const std::optional<std::vector<rbdiff::XmlOp>>& ops) {
  ordered_json out = ordered_json::array();
  if (ops) {
    for (const auto& op : *ops) out.push_back(rbdiff::to_json(op));
  }
  return out;
}

std::vector<std::string> versions_of(base::sql::Database& connection) {
  std::vector<std::string> out;
  for (const auto& row : connection.query("SELECT DBVersion FROM djmdProperty")) {
    out.push_back(row.empty() ? std::string() : detail::value_text(row[0]));
  }
  return out;
}

struct Transacted {
  Outcome outcome;
  std::vector<rbtx::Entry> journal;
};

// What the write waits for before it may commit, when the backup's check runs beside it:
// `planned` learns the rows the plan changes, `backup_sound` returns once the backup passed
// and throws BackupRefused otherwise.
struct BeforeCommit {
  std::function<void(const std::vector<rbtx::Entry>&)> planned;
  std::function<void()> backup_sound;
};
// The backup's own refusal, in its own words: nothing was written and the batch leaves no
// journal. Thrown through the write, so no std::exception.
struct BackupRefused {
  std::exception_ptr refusal;
};

// The write itself on an open connection: version gate, plan, XML plan check, finish,
// the last look for rekordbox, the "en cours" journal, COMMIT. Rolls back on any failure.
Transacted write(base::sql::Database& connection, const Plan& plan, const fs::path& journal_file,
                 const ordered_json& record, const std::optional<std::string>& xml_before, const World& world,
                 base::fsutil::FileOps& ops, const BeforeCommit& before) {
  connection.exec("BEGIN EXCLUSIVE");
  try {
    if (const auto refusal = rekordbox::version_refusal(versions_of(connection))) throw WriteRefused(*refusal);
    rbtx::Tx tx(connection, world.now());
    Transacted out;
    out.outcome = plan(tx);
    detail::check_xml_plan(xml_before, out.outcome);
    out.journal = tx.finish();
    if (before.planned) before.planned(out.journal);
    if (before.backup_sound) before.backup_sound();
    world.faults.at(Step::kPlanDone);
    if (!out.journal.empty()) {
      if (!rbwrite::blocking_programs(world.processes()).empty()) throw WriteRefused(std::string(kOpenedMeanwhile));
      ordered_json data = record;
      data["etat"] = std::string(kInProgress);
      data["compteur_avant"] = tx.start();
      data["compteur_apres"] = tx.usn();
      data["changements"] = rbtx::to_json(out.journal);
      data["xml"] = xml_ops_json(out.outcome.xml_ops);
      save_journal(journal_file, data, ops);
      world.faults.at(Step::kJournalInProgress);
    }
    connection.exec("COMMIT");
    return out;
  } catch (...) {
    // A COMMIT that failed may already have ended the transaction: rolling back then
    // would only replace the real failure by "no transaction is active".
    if (connection.in_transaction()) connection.exec("ROLLBACK");
    // A backup that fails its check is the refusal, whatever else failed on its library.
    if (before.backup_sound) before.backup_sound();
    throw;
  }
}

Transacted transaction(const fs::path& db, const Plan& plan, const fs::path& journal_file, const ordered_json& record,
                       const std::optional<std::string>& xml_before, const World& world, base::fsutil::FileOps& ops,
                       const BeforeCommit& before) {
  std::optional<base::sql::Database> connection(rbwrite::open_database(db));
  Transacted out = write(*connection, plan, journal_file, record, xml_before, world, ops, before);
  try {
    world.faults.at(Step::kCommitted);
    connection.reset();
    rbwrite::settle(db);
    world.faults.at(Step::kSettled);
  } catch (const std::exception& e) {
    if (out.journal.empty()) throw;
    std::throw_with_nested(AfterCommit(base::failure::reason(e)));
  }
  return out;
}

ordered_json finish_report(ordered_json report, const std::string& saved, const std::string& journal) {
  if (!report.is_object()) report = ordered_json::object();
  report["sauvegarde"] = saved;
  report["journal"] = journal;
  return report;
}

// Puts the backup back after the verification failed with `failure` (the exception being
// handled), the journal telling each step, and throws what the user is told: the batch
// undone, or the put-back that failed too.
[[noreturn]] void put_back_unverified(const std::exception& failure, std::string_view kind, const fs::path& db,
                                      const fs::path& backup_dir, const fs::path& saved, const fs::path& journal_file,
                                      ordered_json& record, const rbtx::Fingerprint& noted, const World& world,
                                      base::fsutil::FileOps& ops) {
  const std::exception_ptr failure_ptr = std::current_exception();
  std::string reason = "La vérification a échoué (" + base::failure::reason(failure) + ").";
  if (dynamic_cast<const Mismatch*>(&failure) != nullptr) reason = failure.what();
  // Its copy did not fit: the batch is undone below, and the user learns what to free.
  if (const auto* full = dynamic_cast<const rbwrite::NoRoom*>(&failure)) {
    reason = "La vérification n'a pas pu être faite. " + full->room;
  }
  ordered_json putting_back = record;
  putting_back["etat"] = std::string(kPuttingBack);
  putting_back["raison"] = reason;
  save_journal(journal_file, putting_back, ops);
  world.faults.at(Step::kPuttingBack);
  try {
    detail::put_backup_back(saved, db, noted, reason, world);
    world.faults.at(Step::kPutBack);
  } catch (const Unverified& refused) {
    std::throw_with_nested(
        unverified(backup_dir, kind, "remise de la sauvegarde", refused.what(), failure_ptr));
  } catch (const std::exception& put_back_failure) {
    std::throw_with_nested(unverified(backup_dir, kind, "remise de la sauvegarde",
                                      reason + " La sauvegarde n'a pas pu être remise (" +
                                          base::failure::reason(put_back_failure) +
                                          ") : reprends ce lot dans « Modifications »." + ends_saved(saved),
                                      std::current_exception()));
  }
  record["etat"] = std::string(kPutBack);
  save_journal(journal_file, record, ops);
  incidents::noter(backup_dir, kind, "vérification", failure_ptr, "sauvegarde remise");
  std::throw_with_nested(WriteRefused(reason + " La sauvegarde a été remise en place : rien n'est modifié."));
}

// The batch is written, verified and closed: a pruning that fails must not make the
// user believe otherwise. It is logged and noted, and the result stands.
void prune_after(const fs::path& backup_dir, std::string_view kind, const World& world) {
  try {
    const auto pruned = rbwrite::prune(backup_dir, world.now);
    for (const auto& problem : pruned.problems) {
      // As an error, so that the note's message loses the paths the reason may name.
      incidents::noter(backup_dir, kind, "nettoyage des sauvegardes", std::runtime_error(problem.reason),
                       "lot vérifié");
    }
  } catch (const std::exception& e) {
    detail::log()->warn("Nettoyage des sauvegardes impossible après le lot {} : {}", kind, e.what());
    incidents::noter(backup_dir, kind, "nettoyage des sauvegardes", e, "lot vérifié");
  }
}

// Everything after a COMMIT that wrote changes: the playlist file, the verification, the
// put-back when it fails, the closing of the journal and the pruning.
ordered_json after_commit(std::string_view kind, const fs::path& db, const fs::path& backup_dir, const fs::path& saved,
                          const fs::path& journal_file, const std::vector<rbtx::Entry>& journal, const Outcome& outcome,
                          const std::optional<std::string>& xml_before, const Check& check, const World& world,
                          base::fsutil::FileOps& ops, const std::optional<rbwrite::Identity>& identity,
                          const std::optional<rbverified::PageDigests>& before_pages,
                          const rbverified::Standing& before_standing, const std::function<bool()>& backup_read,
                          rbsound::TableProof* proof) {
  if (!rbwrite::side_files(db).empty()) {
    throw unverified(backup_dir, kind, "fermeture de la base",
                     "La base a gardé un fichier de travail après l'écriture." + ends_saved(saved));
  }
  const rbtx::Fingerprint noted = rbtx::fingerprint(db);
  ordered_json record = detail::read_journal(journal_file);
  record["apres"] = rbtx::to_json(noted);
  record["etat"] = std::string(kXmlPending);
  save_journal(journal_file, record, ops);
  world.faults.at(Step::kXmlPending);

  if (!rbwrite::blocking_programs(world.processes()).empty()) {
    throw unverified(backup_dir, kind, "après la validation",
                     "Rekordbox a été ouvert pendant le lot : ferme-le sans rien y faire." + ends_saved(saved));
  }
  const std::optional<std::string> new_xml = outcome.xml ? outcome.xml : xml_before;
  std::optional<rbverified::PageDigests> after_pages;
  rbverified::Standing after_standing;
  // The clone that passes becomes the reference of the record, beside it on its file system.
  const fs::path kept = rbverified::provisional_reference(backup_dir);
  try {
    if (new_xml != xml_before) formats::rekordbox::rbxml::write_atomic(rbwrite::playlists_xml(db), *new_xml, ops);
    world.faults.at(Step::kXmlWritten);
    detail::Known known;
    known.before_pages = before_pages ? &*before_pages : nullptr;
    known.after_pages = identity ? &after_pages : nullptr;
    known.backup_verified = before_standing.library_read;
    known.proven = &before_standing.proven;
    known.proof = proof;
    known.after_standing = &after_standing;
    known.backup_read = backup_read;
    known.keep = identity ? &kept : nullptr;
    detail::verify(saved, db, journal, record.at("compteur_apres").get<std::int64_t>(), new_xml, check, outcome, world,
                   known);
  } catch (const std::exception& failure) {
    put_back_unverified(failure, kind, db, backup_dir, saved, journal_file, record, noted, world, ops);
  }
  world.faults.at(Step::kVerified);
  record["etat"] = std::string(kVerified);
  save_journal(journal_file, record, ops);
  world.faults.at(Step::kJournalVerified);

  // The bytes that passed this verification spare the next backup its whole-file check.
  // Without a record the next batch checks everything, so a failure here costs only time.
  if (identity && after_pages) {
    try {
      // Not through the world's file operations: the record is no step of the batch, and
      // a torn one is refused by its seal. The reference first: a record that describes
      // other bytes than the reference only makes the reference unused.
      rbverified::keep_reference(backup_dir, kept);
      rbverified::save(backup_dir, *identity, *after_pages, after_standing);
    } catch (const std::exception& e) {
      detail::log()->warn("Relevé de la vérification non enregistré après le lot {} : {}", kind, e.what());
    }
  }
  std::error_code ignored;
  fs::remove(kept, ignored);

  prune_after(backup_dir, kind, world);
  return finish_report(outcome.report, saved.string(), journal_file.string());
}

// The room of the whole copies a batch makes on other disks than the library's (see run).
void check_room(const fs::path& db, const fs::path& backup_dir, const World& world) {
  std::error_code ec;
  const std::uint64_t database = fs::file_size(db, ec);
  if (ec) return;  // the backup reports a library it cannot copy in its own words
  std::uint64_t xml = fs::file_size(rbwrite::playlists_xml(db), ec);
  if (ec) xml = 0;
  struct Need {
    fs::path folder;
    std::uint64_t bytes;
  };
  std::vector<Need> needs;
  for (const Need& copy : {Need{backup_dir, database + xml}, Need{base::fsutil::scratch_root(), database}}) {
    if (world.same_disk(copy.folder, db)) continue;
    const auto shared = std::find_if(needs.begin(), needs.end(),
                                     [&](const Need& other) { return world.same_disk(other.folder, copy.folder); });
    if (shared != needs.end()) {
      shared->bytes += copy.bytes;
    } else {
      needs.push_back(copy);
    }
  }
  detail::WorldBackupOps disks(world);
  for (const Need& need : needs) {
    const auto room = disks.room(need.folder);
    if (room && *room < need.bytes) throw rbwrite::no_room(need.folder, need.bytes, room);
  }
}

}  // namespace

void tell_written(const std::function<void()>& written) noexcept {
  if (!written) return;
  try {
    written();
  } catch (...) {
    // The batch's outcome is the caller's answer; a listener's failure is not.
  }
}

// ---------------------------------------------------------------------------
// Kinds and steps

std::string undo_kind(std::string_view kind) { return std::string(kUndoPrefix) + std::string(kind); }

std::string_view step_name(Step step) { return kStepNames.at(static_cast<std::size_t>(step)); }

std::optional<Step> step_from_name(std::string_view name) {
  for (const Step step : kAllSteps) {
    if (step_name(step) == name) return step;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Internals

namespace detail {

void check_xml_plan(const std::optional<std::string>& before, const Outcome& outcome) {
  const std::optional<std::string>& planned = outcome.xml ? outcome.xml : before;
  if (planned == before) return;
  std::size_t announced = 0;
  if (outcome.xml_ops) {
    for (const auto& op : *outcome.xml_ops) {
      if (op.avant == op.apres) continue;
      announced += (op.avant ? 1u : 0u) + (op.apres ? 1u : 0u);
    }
  }
  if (!before || !planned || formats::rekordbox::rbxml::changed_lines(*before, *planned) != announced) {
    throw Mismatch(std::string(kXmlLineCount));
  }
}

void put_backup_back(const fs::path& saved, const fs::path& db, const rbtx::Fingerprint& noted,
                     const std::string& reason, const World& world) {
  if (!rbwrite::blocking_programs(world.processes()).empty()) {
    throw Unverified(reason + " Fermez Rekordbox sans rien y faire." + ends_saved(saved));
  }
  if (!rbwrite::side_files(db).empty() || rbtx::fingerprint(db) != noted) {
    throw Unverified(reason + " La base a changé depuis le lot : aucune restauration d'office." + ends_saved(saved));
  }
  WorldBackupOps ops(world);
  rbwrite::restore(saved, db, std::nullopt, ops, world.processes);
}

void check_undo_origin(const fs::path& journal_file, const fs::path& db) {
  const ordered_json data = read_journal(journal_file);
  if (const auto it = data.find("bibliotheque"); it != data.end() && !it->is_null()) {
    const rbwrite::Identity current = rbwrite::library_identity(db);
    if (*it != ordered_json::array({current.chemin, current.dbid})) throw WriteRefused(std::string(kOtherLibrary));
    return;
  }
  if (const auto it = data.find("sauvegarde"); it != data.end() && it->is_string() && !it->get<std::string>().empty()) {
    const fs::path folder = it->get<std::string>();
    std::error_code ec;
    if (fs::exists(folder / db.filename(), ec)) {
      rbwrite::verify_backup_origin(folder, db.filename().string(), rbwrite::library_identity(db));
      return;
    }
  }
  if (const auto it = data.find("apres"); it != data.end() && !it->is_null() && !it->empty()) {
    bool same = false;
    try {
      same = rbtx::fingerprint_from_json(*it) == rbtx::fingerprint(db);
    } catch (const Mismatch&) {
      same = false;  // a malformed record proves nothing
    }
    if (same) return;
  }
  throw WriteRefused(std::string(kOldBatchOrigin));
}

}  // namespace detail

namespace {

// The backup of a batch and what is known of its bytes: their page digests when the last
// verified batch left a record for this library, what they are known to pass, and the
// reading of their library beside the rest of the batch when that is not known.
class KnownBackup {
 public:
  // Takes the backup (rbwrite::backup) of `db` into `backup_dir`; throws its refusals.
  KnownBackup(const fs::path& db, const fs::path& backup_dir, const World& world, rbwrite::BackupOps& ops)
      : db_(db), backup_dir_(backup_dir), workers_(static_cast<unsigned>(std::max(1, tache::coeurs()))) {
    // The reference of the last verification is the library's bytes while nothing changed
    // them since: moved into the backup, it spares the backup its clone.
    const rbwrite::CopyAtHand at_hand = [this](const fs::path& copy) {
      const fs::path reference = rbverified::reference_file(backup_dir_);
      std::error_code ec;
      if (!fs::is_regular_file(reference, ec) || !rbverified::same_bytes(reference, db_)) return false;
      fs::rename(reference, copy);
      // A backup keeps the live file's permission bits, as a clone does: a put-back gives
      // them back (the reference was made private).
      fs::permissions(copy, fs::status(db_).permissions(), fs::perm_options::replace);
      return true;
    };
    const rbwrite::KnownSound known = [this](const fs::path& copy, const rbwrite::Identity& identity,
                                             std::uint32_t page_size) { return judge(copy, identity, page_size); };
    saved_ = rbwrite::backup(db, backup_dir, world.now, ops, known, at_hand);
    world.faults.at(Step::kBackupTaken);
    if (!standing_.library_read) read(saved_ / db.filename());
  }
  // Whatever way the batch ends, the reading has ended before the backup may be removed.
  ~KnownBackup() {
    if (checking_.valid()) checking_.wait();
    if (reading_.valid()) reading_.wait();
  }
  KnownBackup(const KnownBackup&) = delete;
  KnownBackup& operator=(const KnownBackup&) = delete;

  const fs::path& saved() const { return saved_; }
  const std::optional<rbverified::PageDigests>& pages() const { return pages_; }
  const rbverified::Standing& standing() const { return standing_; }
  // Whether the library was read whole from the backup's bytes; waits for that reading.
  std::function<bool()> read_whole() const {
    return [reading = reading_] { return reading.valid() && reading.get(); };
  }
  // What the write waits for when the backup's whole-file check runs beside it; nothing
  // when the backup was judged before it was taken.
  BeforeCommit before_commit() {
    if (!checking_.valid()) return {};
    return BeforeCommit{[this](const std::vector<rbtx::Entry>& journal) { prove(journal); },
                        [checking = checking_] {
                          if (const std::exception_ptr refusal = checking.get()) throw BackupRefused{refusal};
                        }};
  }
  // The full checks of the tables the batch writes, on the backup, when its bytes were
  // not told by a verified state; none otherwise.
  rbsound::TableProof* proof() const { return proof_.get(); }

 private:
  // The backup's own check (rbwrite::KnownSound): equal to the record, the copy is bytes that
  // passed a whole-file check; else only the pages that differ from it are proven; else the
  // whole file's check runs beside the reading of the library and the write's first steps,
  // which wait for it before they commit (before_commit).
  bool judge(const fs::path& copy, const rbwrite::Identity& identity, std::uint32_t page_size) {
    standing_ = {};
    if (rbverified::known_sound(backup_dir_, copy, identity, page_size, pages_, &standing_)) {
      if (!standing_.library_read) read(copy);
      return true;
    }
    // The backup's copy is never written: it is read as the immutable file it is.
    const auto open_copy = [copy] { return rbwrite::open_database(copy, rbwrite::OpenAs::kImmutable); };
    if (pages_) {
      if (auto standing = rbverified::differing_pages_sound(backup_dir_, open_copy, identity, *pages_, workers_)) {
        standing_ = std::move(*standing);
        if (!standing_.library_read) read(copy);
        return true;
      }
    }
    read(copy);
    check(copy);
    return true;
  }
  // The whole-file check of `copy` (rbwrite::check_backup_copy), beside the write's first
  // steps: the write waits for it before anything is committed (before_commit).
  void check(const fs::path& copy) {
    checking_ = std::async(std::launch::async, [copy] {
                  try {
                    rbwrite::check_backup_copy(copy);
                    return std::exception_ptr();
                  } catch (...) {
                    return std::current_exception();
                  }
                }).share();
  }
  // Starts the full checks, on the backup, of the tables `journal` writes that no verified
  // state proved, beside the rest of the backup's check: a written table they prove needs
  // only what the batch changed proven after the write. They decide nothing else, so a
  // check that cannot start only leaves the verification its own full checks.
  void prove(const std::vector<rbtx::Entry>& journal) {
    std::set<std::string> tables;
    for (const auto& entry : journal) {
      if (standing_.proven.count(entry.table) == 0) tables.insert(entry.table);
    }
    if (tables.empty() || proof_) return;
    const fs::path copy = saved_ / db_.filename();
    const auto open_copy = [copy] { return rbwrite::open_database(copy, rbwrite::OpenAs::kImmutable); };
    proof_ = std::make_unique<rbsound::TableProof>(open_copy, std::vector<std::string>(tables.begin(), tables.end()),
                                                   workers_);
  }
  // Reads the library of `copy` aside, once.
  void read(const fs::path& copy) {
    if (reading_.valid()) return;
    reading_ = std::async(std::launch::async, [copy] {
                 try {
                   base::sql::Database connection = rbwrite::open_database(copy, rbwrite::OpenAs::kImmutable);
                   rekordbox::load_library_side_by_side(
                       connection, [&copy] { return rbwrite::open_database(copy, rbwrite::OpenAs::kImmutable); });
                   return true;
                 } catch (const std::exception& e) {
                   detail::log()->info("Bibliothèque de la sauvegarde non lue : {}", e.what());
                   return false;
                 }
               }).share();
  }

  const fs::path& db_;
  const fs::path& backup_dir_;
  const unsigned workers_;
  fs::path saved_;
  std::optional<rbverified::PageDigests> pages_;
  rbverified::Standing standing_;
  std::shared_future<bool> reading_;
  std::shared_future<std::exception_ptr> checking_;
  std::unique_ptr<rbsound::TableProof> proof_;
};

// Refuses to start while a batch is unfinished (but the one `options.settles` closes),
// the library is not fit for writing, an undo's origin differs, or the disk lacks room.
void check_may_start(const fs::path& db, const fs::path& backup_dir, const RunOptions& options) {
  const World& world = options.world;
  preflight(db, world);
  for (const auto& unfinished : pending(backup_dir)) {
    if (options.settles && same_path(unfinished, *options.settles)) continue;
    throw WriteRefused("Un lot précédent n'est pas terminé (" + unfinished.filename().string() +
                       ") : reprends-le d'abord.");
  }
  if (options.settles) detail::check_undo_origin(*options.settles, db);
  check_room(db, backup_dir, world);
}

// Nothing was written: the backup and the opening journal go, as when the backup is
// refused before either is made, and the refusal is the backup's own.
[[noreturn]] void refuse_unsound_backup(const BackupRefused& refused, const fs::path& db, const fs::path& saved,
                                        const fs::path& journal, const World& world) {
  detail::clear_own_side_files(db, world);
  std::error_code ec;
  fs::remove_all(saved, ec);
  fs::remove(journal, ec);
  std::rethrow_exception(refused.refusal);
}

}  // namespace

// ---------------------------------------------------------------------------
// The batch run

ordered_json run(std::string_view kind, const Plan& plan, const fs::path& db, const fs::path& backup_dir,
                 const RunOptions& options) {
  // The kind names a file in the journal folder (and comes back from journals on disk
  // for undo batches): a separator or a NUL in it would name another file.
  if (kind.empty() || kind.find('/') != std::string_view::npos || kind.find('\0') != std::string_view::npos) {
    throw WriteRefused(std::string(kBadKind));
  }
  const World& world = options.world;
  detail::WorldFileOps ops(world);
  detail::WorldBackupOps backup_ops(world);

  BatchLock lock(journal_folder(backup_dir));
  world.faults.at(Step::kLocked);
  check_may_start(db, backup_dir, options);

  // The fingerprint of the library before the batch reads the whole file, as the backup
  // does: both read side by side. Nothing writes the library until the transaction.
  auto before = std::async(std::launch::async, [&db] { return rbtx::fingerprint(db); });
  KnownBackup backed_up(db, backup_dir, world, backup_ops);
  const fs::path& saved = backed_up.saved();
  const std::optional<std::string> xml_before = detail::read_optional(rbwrite::playlists_xml(db));
  const fs::path journal = journal_file(backup_dir, saved, kind);
  ordered_json record = ordered_json::object();
  record["type"] = std::string(kind);
  record["sauvegarde"] = saved.string();
  record["avant"] = rbtx::to_json(before.get());
  const std::optional<rbwrite::Identity> identity = rbwrite::backup_origin(saved);
  record["bibliotheque"] = identity_json(identity);

  const BeforeCommit before_commit = backed_up.before_commit();
  const auto refuse_unsound = [&](const BackupRefused& refused) { refuse_unsound_backup(refused, db, saved, journal, world); };
  Transacted done;
  try {
    ordered_json opening = record;
    opening["etat"] = std::string(kOpening);
    opening["changements"] = ordered_json::array();
    save_journal(journal, opening, ops);
    world.faults.at(Step::kJournalOpened);
    done = transaction(db, plan, journal, record, xml_before, world, ops, before_commit);
  } catch (const BackupRefused& refused) {
    refuse_unsound(refused);
  } catch (const AfterCommit& e) {
    detail::clear_own_side_files(db, world);
    tell_written(world.written);
    std::throw_with_nested(unverified(backup_dir, kind, "fermeture de la base",
                                      "Le lot est écrit, mais la base n'a pas pu être refermée (" + std::string(e.what()) +
                                          "). Rien n'est restauré d'office : reprends ce lot." +
                                          ends_saved(saved),
                                      std::current_exception()));
  } catch (const std::exception&) {
    // A failure before the write (the opening journal) still gives way to the backup's refusal.
    try {
      if (before_commit.backup_sound) before_commit.backup_sound();
    } catch (const BackupRefused& refused) {
      refuse_unsound(refused);
    }
    detail::clear_own_side_files(db, world);
    // A library the process may only read is the user's to fix: no incident, and a
    // French text rather than SQLite's words.
    std::exception_ptr failure = std::current_exception();
    if (const auto sql = rekordbox::sql_error_in(failure); sql && sql->code == base::sql::kReadOnlyDatabase) {
      failure = std::make_exception_ptr(WriteRefused(rekordbox::read_only_library_text(db)));
    }
    std::throw_with_nested(abandoned(saved, journal, record, failure, ops));
  }

  if (done.journal.empty()) {
    std::error_code ec;
    fs::remove_all(saved, ec);
    fs::remove(journal, ec);
    return finish_report(done.outcome.report, "", "");
  }
  // From here on the library holds the batch, whatever its verification then finds.
  const WrittenOnExit written(world.written);
  try {
    return after_commit(kind, db, backup_dir, saved, journal, done.journal, done.outcome, xml_before, options.check,
                        world, ops, identity, backed_up.pages(), backed_up.standing(), backed_up.read_whole(),
                        backed_up.proof());
  } catch (const WriteRefused&) {
    throw;
  } catch (const Unverified&) {
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(unverified(backup_dir, kind, "après la validation",
                                      "Le lot est écrit mais n'a pas pu être vérifié jusqu'au bout (" +
                                          base::failure::reason(e) + "). Reprends-le dans « Modifications »." +
                                          ends_saved(saved),
                                      std::current_exception()));
  }
}

}  // namespace tessera::rbbatch
