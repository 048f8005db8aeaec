// The batch engine: every change to rekordbox's master.db runs as one batch through `run`.
// A batch takes the batch lock (never waits, never nests), refuses at unsafe moments
// (rekordbox or Lexicon running, a side file beside master.db, cloud library sync on or
// its settings unreadable, less than 2 GiB free, an unfinished earlier batch), takes a
// verified backup, journals itself durably, runs the caller's plan inside one exclusive
// transaction (Tx), commits, writes masterPlaylists6.xml, verifies the result on a clone
// against the backup and puts the backup back when that verification fails. Journals let
// a finished batch be undone as a new batch, be marked as seen in rekordbox, and let an
// interrupted batch or restore be finished or reported later (`resume`, `resume_at_launch`).
// Callers: the edit operations (each hands `run` a plan), the collection manager (batch
// list, seen mark, undo, resumption, version gate), the restore of the backup history
// (the lock, `pending`, `save_journal`).
// Thread-safety: `run`, `undo`, `resume` and `complete_xml` run on the caller's thread
// and serialise through the file lock `lot.verrou`, across threads and processes alike.
// Nothing here keeps state in memory between calls.
// Sources: rbbatch.cpp (run, put-back), rbbatch_preflight.cpp (lock, preflight),
// rbbatch_verify.cpp (verification), rbbatch_world.cpp (file operations, side files),
// rbbatch_journal.cpp, rbbatch_undo.cpp,
// rbbatch_resume.cpp (state of an interrupted batch and resumption).
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fsutil.hpp"
#include "tessera/rbwrite/journal_forms.hpp"
#include "tessera/rbwrite/rbdiff.hpp"
#include "tessera/rbwrite/rbtx.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "base/sqlite.hpp"

namespace tessera::rbbatch {

using nlohmann::ordered_json;
using rbtx::Mismatch;  // found other than planned; never leaves `run` as such
using rbwrite::WriteRefused;

// The batch's changes are committed but were not verified to the end, or putting the
// backup back failed. The message tells the user what to do and ends with " Sauvegarde : "
// and the backup folder; the journal stays unfinished for resumption. Routes answer 500.
struct Unverified : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Batch kinds (they name the journal file and the batch in incidents)

inline constexpr std::string_view kKindPlaylists = "playlists";
inline constexpr std::string_view kKindTracks = "informations";
inline constexpr std::string_view kKindMyTags = "mytags";
inline constexpr std::string_view kKindRemoval = "retrait-collection";
inline constexpr std::string_view kKindTree = "arborescence";
inline constexpr std::string_view kKindPlaylistDeletion = "suppression-playlist";
inline constexpr std::string_view kKindImport = "ajout-morceaux";
inline constexpr std::string_view kKindReplacement = "remplacement";
inline constexpr std::string_view kUndoPrefix = "annulation-";
// "annulation-" + the undone batch's kind.
std::string undo_kind(std::string_view kind);

// ---------------------------------------------------------------------------
// Preflight, lock and version gate

inline constexpr std::uint64_t MIN_FREE_BYTES = 2ull * 1024 * 1024 * 1024;  // 2 GiB, not 2e9
inline constexpr std::string_view kLockFile = "lot.verrou";

inline constexpr std::string_view kBusyRefusal = "Un lot est déjà en cours.";
inline constexpr std::string_view kSettingsUnreadableRefusal =
    "Impossible de vérifier que la synchronisation cloud de Rekordbox est éteinte";
inline constexpr std::string_view kCloudSyncRefusal = "La synchronisation cloud de Rekordbox paraît allumée";

// The refusals about rekordbox's settings file, each naming where it was looked for:
// kSettingsUnreadableRefusal + " : fichier rekordbox3.settings introuvable (cherché dans : "
// + the places joined by " ; " + "). Ouvre Rekordbox une fois pour qu'il l'écrive, ou
// copie-le à côté de master.db, puis réessaie." when no place holds the file;
// kSettingsUnreadableRefusal + " : " + the file + " ne peut pas être lu. Vérifie qu'il
// s'agit bien du fichier de réglages de Rekordbox et qu'il est lisible." when it is there
// but cannot be read; kCloudSyncRefusal + " (réglage EnableLibrarySync de " + the file +
// ") : éteignez-la avant tout nettoyage." when the sync is on.
std::string settings_missing_refusal(const std::vector<std::filesystem::path>& places);
std::string settings_unreadable_refusal(const std::filesystem::path& file);
std::string cloud_sync_refusal(const std::filesystem::path& file);
inline constexpr std::string_view kDiskFullRefusal = "Il reste moins de 2 Go libres sur le disque : rien n'a été modifié.";

// The space available to the user on the file system that holds `folder` (statvfs:
// f_bavail * f_frsize). Throws std::system_error when the query fails.
std::uint64_t available_bytes(const std::filesystem::path& folder);
// Whether two places lie on one file system (the device of the nearest folder of each that
// exists); true when either cannot be examined.
bool same_disk(const std::filesystem::path& a, const std::filesystem::path& b);

// The named steps of a batch, its put-back and its verification, where a test can make
// the engine fail (throw) or the process die (_exit) to prove that every interruption is
// recoverable.
enum class Step {
  kLocked,             // lock held, nothing checked yet
  kBackupTaken,        // backup taken (its whole-file check may still run), no journal yet
  kJournalOpened,      // journal "ouverture", transaction not begun
  kPlanDone,           // inside the transaction: plan, XML plan check, Tx::finish and the backup's check done
  kJournalInProgress,  // journal "en cours" on disk, COMMIT not yet run
  kCommitted,          // COMMIT done, connection still open (the -wal holds the batch)
  kSettled,            // connection closed and the database settled
  kXmlPending,         // journal "base faite, XML à faire" on disk
  kXmlWriting,         // masterPlaylists6.xml.provisoire written, not yet renamed
  kXmlWritten,         // masterPlaylists6.xml replaced, verification not begun
  kVerifying,          // the verification's clone made, comparison not begun
  kVerified,           // verification passed, journal not yet closed
  kJournalVerified,    // journal "écrit et vérifié" on disk, pruning not begun
  kPuttingBack,        // journal "vérification échouée : remise ...", backup not yet back
  kPutBackDatabase,    // master.db.restauration ready, not yet renamed over master.db
  kPutBackPlaylists,   // master.db back, masterPlaylists6.xml.restauration not yet renamed
  kPutBack,            // backup back in place, journal not yet closed
};
inline constexpr std::array<Step, 17> kAllSteps{
    Step::kLocked,     Step::kBackupTaken,      Step::kJournalOpened,     Step::kPlanDone,
    Step::kJournalInProgress, Step::kCommitted, Step::kSettled,           Step::kXmlPending,
    Step::kXmlWriting, Step::kXmlWritten,       Step::kVerifying,         Step::kVerified,
    Step::kJournalVerified, Step::kPuttingBack, Step::kPutBackDatabase,   Step::kPutBackPlaylists,
    Step::kPutBack};
// "locked", "backup-taken", ... (kebab case of the enumerator).
std::string_view step_name(Step step);
std::optional<Step> step_from_name(std::string_view name);

// Called at each named step; whatever the hook throws goes through the engine like a
// failure of that step.
struct FaultPoints {
  std::function<void(Step)> hook;
  void at(Step step) const {
    if (hook) hook(step);
  }
};

// Where the engine meets the world. The defaults are the real system; tests replace them.
struct World {
  rbwrite::ProcessLister processes = rbwrite::running_processes;
  std::function<std::uint64_t(const std::filesystem::path&)> free_bytes = available_bytes;
  std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> same_disk = rbbatch::same_disk;
  // rekordbox3.settings; empty: the one of installation_of(db), found among its settings places
  std::filesystem::path settings{};
  rbwrite::Clock now = rbwrite::system_now;
  FaultPoints faults{};
  base::fsutil::FileOps* file_ops = nullptr;       // journal and XML writes; null: the system's
  rbwrite::BackupOps* backup_ops = nullptr;  // backups and put-backs; null: the system's
  // Whether another connection holds the database or its side files.
  std::function<bool(const std::vector<std::filesystem::path>&)> held_open = rbwrite::held_open;
  // Opens the verification's clone to read its change counter and library; null: the system's.
  std::function<base::sql::Database(const std::filesystem::path&)> open_clone{};
  // Told that this process changed the library: by `run` once a batch that committed
  // leaves (verified, put back or awaiting resumption alike), by `resume` once it passed its
  // preflight; on their thread, the lock still held, the files as they leave them. What it
  // throws is dropped. Empty: nobody is told.
  std::function<void()> written{};
};

// Calls `written` (a World's) when there is one, dropping what it throws.
void tell_written(const std::function<void()>& written) noexcept;

// Calls tell_written(written) as its scope is left, whichever way: made once a batch or a
// restore may have changed the library. `written` must outlive it.
class WrittenOnExit {
 public:
  explicit WrittenOnExit(const std::function<void()>& written) : written_(written) {}
  ~WrittenOnExit() { tell_written(written_); }
  WrittenOnExit(const WrittenOnExit&) = delete;
  WrittenOnExit& operator=(const WrittenOnExit&) = delete;

 private:
  const std::function<void()>& written_;
};

// Runs, in this order, stopping at the first refusal (nothing written): `db` not a regular
// file (RekordboxUnavailable with rekordbox::missing_library_text(db)); then, as WriteRefused,
// rbwrite::check_ready (rekordbox or Lexicon running, a side file), the settings file (in
// no place: settings_missing_refusal; there but unreadable: settings_unreadable_refusal; sync
// on: cloud_sync_refusal), the free space of the disk of `db` (below MIN_FREE_BYTES:
// kDiskFullRefusal). A failing free-space query passes as the system's error.
void preflight(const std::filesystem::path& db, const World& world = {});

// The batch lock: an exclusive flock(LOCK_EX | LOCK_NB) on `folder`/lot.verrou, taken by
// the constructor (the folder is created with its parents, the file created or emptied)
// and released by the destructor. Every take opens the file anew, so a second take, from
// another process, another thread or the same thread, is refused at once with
// WriteRefused(kBusyRefusal): it never waits and never nests. Errors creating the folder
// or opening the file pass as the system's errors.
class BatchLock {
 public:
  explicit BatchLock(const std::filesystem::path& folder);
  ~BatchLock();
  BatchLock(const BatchLock&) = delete;
  BatchLock& operator=(const BatchLock&) = delete;

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------------------
// The batch run

// What a plan returns.
struct Outcome {
  ordered_json report = ordered_json::object();  // the batch's report to the caller, returned as is
  // The complete new masterPlaylists6.xml; none (or the bytes read before) leaves it as it is.
  std::optional<std::string> xml{};
  // One record per touched playlist's NODE line; the XML plan check counts them and the
  // journal keeps them under "xml" for undo and resumption.
  std::optional<std::vector<rbdiff::XmlOp>> xml_ops{};
};
// Runs inside the exclusive transaction; whatever it throws abandons the batch.
using Plan = std::function<Outcome(rbtx::Tx&)>;
// Runs last in the verification, on a connection to a clone of the committed database;
// whatever it throws fails the verification (and the backup is put back).
using Check = std::function<void(base::sql::Database&, const Outcome&)>;

struct RunOptions {
  Check check{};
  // Undo batches only: the journal of the batch being undone (not counted among the
  // unfinished journals; its library's origin is checked before any backup).
  std::optional<std::filesystem::path> settles{};
  World world{};
};

// Runs one batch of `kind` (a file-name-safe text: no "/" and no NUL) on `db`, its backup
// going to `backup_dir` and its journal to the sibling journal folder. Before the backup,
// the whole copies the batch makes on another disk than the library's (the backup of the
// database and its playlist file in `backup_dir`, the verification's clone in the scratch
// place; two on one disk add up) must fit in what free_bytes gives there, else
// rbwrite::NoRoom naming the folder; on the library's own disk a copy may be a clone, so
// there a copy that does not fit is refused when it fails, its part removed. Returns the plan's
// report followed by "sauvegarde" and "journal" (the backup folder and the journal file as
// texts; both "" when the plan changed no row, and then nothing is left behind).
// Throws:
//   WriteRefused — refused before anything changed (lock, preflight, room for the copies
//     (NoRoom), an unfinished batch
//     "Un lot précédent n'est pas terminé (<file>) : reprends-le d'abord.", the undo's
//     origin, the backup), abandoned in the transaction (the failure's message,
//     rekordbox::read_only_library_text(db) for a library SQLite may only read, or
//     "L'écriture a échoué (<reason>).", + " Rien n'a été modifié."), or verification
//     failed and the backup put back (reason + " La sauvegarde a été remise en place :
//     rien n'est modifié.");
//   Unverified — committed but not verified to the end (journal left for resumption);
//   other errors of the steps between the backup and the journal, unchanged.
// Before a failure in or right after the transaction is reported, the side files the
// batch itself left beside `db` go, as far as nothing of the database is in them and no
// one else holds them: they would refuse every later batch.
// A failure while pruning old backups after a verified batch is logged and noted as an
// incident; the batch stays verified and its result is returned.
ordered_json run(std::string_view kind, const Plan& plan, const std::filesystem::path& db,
                 const std::filesystem::path& backup_dir, const RunOptions& options = {});

// ---------------------------------------------------------------------------
// Batch journal

// State texts. A journal is finished when its "etat" begins with one of kDone.
inline constexpr std::string_view kOpening = "ouverture : rien n'est encore validé";
inline constexpr std::string_view kInProgress = "en cours";
inline constexpr std::string_view kXmlPending = "base faite, XML à faire";
inline constexpr std::string_view kXmlResumed = "écrit, XML terminé à la reprise";
inline constexpr std::string_view kVerified = "écrit et vérifié";
inline constexpr std::string_view kUnwritten = "abandonné : rien n'a été écrit";
inline constexpr std::string_view kPuttingBack = "vérification échouée : remise de la sauvegarde en cours";
inline constexpr std::string_view kPutBack = "défait : sauvegarde remise";
inline constexpr std::string_view RESTORING = "restauration en cours";
inline constexpr std::string_view RESTORED = "clos : restauration terminée";
inline constexpr std::string_view kUndone = "défait : annulé depuis le journal";
inline constexpr std::string_view kPartlySuffix = ", en partie";
inline constexpr std::string_view kStoppedBeforeCommit = "abandonné : arrêté avant la validation, rien n'a été écrit";
inline constexpr std::string_view kDatabaseAsBefore = "abandonné : la base est dans l'état d'avant le lot";
inline constexpr std::string_view kKeptPrefix = "clos sans vérification : lot ";
inline constexpr std::string_view kKeptSuffix = ", état actuel gardé";
inline constexpr std::string_view kRestorationKept =
    "clos sans vérification : restauration interrompue, état actuel gardé";
inline constexpr std::array<std::string_view, 4> kDone{kVerified, "défait", "abandonné", "clos"};
inline constexpr std::string_view kNotFinishedRefusal =
    "Ce lot n'est pas terminé : il ne peut pas être noté comme vu dans Rekordbox.";

// The journal folder of `backup_dir`: its sibling "<name>-journaux".
std::filesystem::path journal_folder(const std::filesystem::path& backup_dir);
// The journal file of a batch: journal folder / "<backup folder name>-<kind>.json".
std::filesystem::path journal_file(const std::filesystem::path& backup_dir, const std::filesystem::path& saved,
                                   std::string_view kind);

// The exact text of a journal: one-blank indentation per level, ": " and "," at line
// ends, non-ASCII as UTF-8, no final line end.
std::string journal_text(const ordered_json& data);

// Replaces `path` durably: creates its folder, writes `path` + ".tmp" (an earlier one is
// replaced), flushes it, renames it over `path`, flushes the folder. Throws the file
// system's error; a failed temporary file is left (it never ends in ".json").
void save_journal(const std::filesystem::path& path, const ordered_json& data,
                  base::fsutil::FileOps& ops = base::fsutil::real_ops());

// Every "*.json" file of the journal folder in file-name order with its record; a file
// that cannot be read, is not UTF-8 JSON or not an object gives an empty record (which
// counts as unfinished). No folder: empty.
std::vector<std::pair<std::filesystem::path, ordered_json>> journals(const std::filesystem::path& backup_dir);
// True unless "etat" is a text that begins with one of kDone.
bool is_pending(const ordered_json& record);
// The unfinished journals, oldest name first.
std::vector<std::filesystem::path> pending(const std::filesystem::path& backup_dir);
// Adds or replaces "vu_dans_rekordbox" (the stamp of `now`) in a finished journal. Throws
// WriteRefused(kNotFinishedRefusal) for an unfinished one (file untouched), and the read
// or parse error of an unreadable one.
void mark_seen(const std::filesystem::path& journal_file, const rbwrite::Clock& now = rbwrite::system_now);

// Closes a batch that failed before its commit took effect and returns the refusal to
// raise: removes the backup folder `saved`, deletes the journal while it still says
// "ouverture" or rewrites it as `record` + "etat" kUnwritten, notes an incident
// ("avant la validation", "rien écrit") unless `failure` is a WriteRefused. Message: the
// failure's own text for WriteRefused, XmlRefused and Mismatch, else "L'écriture a échoué
// (<reason>)." with the system's reason (base::failure::reason), followed by " Rien n'a été
// modifié.". Never fails on account of the folder or the journal.
WriteRefused abandoned(const std::filesystem::path& saved, const std::filesystem::path& journal_file,
                       const ordered_json& record, const std::exception_ptr& failure,
                       base::fsutil::FileOps& ops = base::fsutil::real_ops());
// Notes an incident (`cause`, else an Unverified carrying `message`; outcome "à reprendre")
// and returns the Unverified to raise. The journal is not touched.
Unverified unverified(const std::filesystem::path& backup_dir, std::string_view kind, std::string_view stage,
                      const std::string& message, const std::exception_ptr& cause = nullptr);

// ---------------------------------------------------------------------------
// Undo

// Tables whose rows inserted by a batch stay after its undo (others may point to them).
inline constexpr std::array<std::string_view, 5> kKeptOnUndo{"djmdArtist", "djmdKey", "djmdLabel", "djmdGenre",
                                                             "djmdAlbum"};
inline constexpr std::string_view kRowChangedReason = "La ligne a changé depuis le lot.";
inline constexpr std::string_view kNodeChangedReason = "Le noeud a changé depuis le lot.";
inline constexpr std::string_view kStructureRefusal =
    "Des changements faits depuis ce lot empêchent de l'annuler sans abîmer une playlist ou un dossier "
    "(numéros, doublon, morceau retiré, rangs) : rien n'est modifié. Annule d'abord les lots plus récents, "
    "du plus récent au plus ancien.";

// Undoes the batch of `journal_file` as a new batch of kind "annulation-<kind>": each row
// change is reversed from the last to the first only when the row still holds exactly
// what the batch left (else reported in "sautes"), rows inserted in kKeptOnUndo tables
// stay, each XML line is put back only when it is still as the batch left it, and the
// whole undo is refused when it would break a playlist or folder that was whole before
// the batch or is whole now. Every table and column name of the journal is checked
// against the database's schema before any reaches SQL. An unfinished undone journal is
// closed "défait : annulé depuis le journal" (", en partie" with skips) when the undo
// wrote changes. Returns {"appliques", "sautes", "sauvegarde", "journal"}. Throws what
// `run` throws, and the read or parse error of the journal before anything happens.
ordered_json undo(const std::filesystem::path& journal_file, const std::filesystem::path& db,
                  const std::filesystem::path& backup_dir, const World& world = {});

// ---------------------------------------------------------------------------
// State of an interrupted batch

inline constexpr std::string_view kApplied = "appliqué";
inline constexpr std::string_view kNotApplied = "non appliqué";
inline constexpr std::string_view kPartly = "appliqué en partie ou modifié depuis";
inline constexpr std::string_view kNotLeftByBatchRefusal =
    "La base n'est plus celle que le lot a laissée : rien n'est repris d'office.";

using rbdiff::xml_op;

// Redoes the XML step of a batch whose database part is committed (journal "base faite,
// XML à faire" or "écrit, XML terminé à la reprise", and master.db exactly the journal's
// "apres"), under the lock and after the preflight; sets "etat" to kXmlResumed. Returns
// whether the file was rewritten. Throws WriteRefused (kNotLeftByBatchRefusal, the lock's,
// the preflight's), XmlRefused, and file-system errors; nothing changes then.
bool complete_xml(const std::filesystem::path& journal_file, const std::filesystem::path& db,
                  const World& world = {});

// The state of one row against its expected (old, new) pair: kApplied when it matches
// `new_values`, else kNotApplied when it matches `old_values`, else kPartly. A none side
// matches an absent row; a mapping matches a present row holding those values (a column
// the row lacks counts as NULL).
std::string_view row_state(const std::optional<rbtx::Row>& row, const std::optional<rbtx::Row>& old_values,
                           const std::optional<rbtx::Row>& new_values);
// The state of a whole batch on a clone of `db` (the live file is never opened): the one
// state of every expected row outside agentRegistry, else kPartly (also with no row).
std::string batch_state(const std::filesystem::path& db, const std::vector<rbtx::Entry>& journal);

// Verifies a committed batch again against its backup and, when it passes, writes its
// planned XML. False (nothing written) when the backup's database is gone or a check
// fails (Mismatch, XmlRefused); other failures pass.
bool reverify(const ordered_json& data, const std::filesystem::path& db, const World& world = {});

// ---------------------------------------------------------------------------
// Resumption

inline constexpr std::string_view kUnreadableJournalRefusal = "Ce journal est illisible : rien n'est repris d'office.";
inline constexpr std::string_view kNotResumableRefusal = "Ce journal n'est pas celui d'un lot à reprendre.";

// Settles one unfinished journal under the lock: sweeps the engine's own leftovers,
// runs the preflight, then finishes what the database proves (never written, put back,
// verified, restoration completed) and closes the journal, or reports
// {"etat", "lot", "message"} and changes nothing more; with `keep`, closes an unsettled
// one "clos sans vérification : ..., état actuel gardé". Every closing notes an incident.
// Throws WriteRefused (lock, unreadable or finished journal, preflight), Unverified
// (put-back refused), and other failures of its steps.
ordered_json resume(const std::filesystem::path& journal_file, const std::filesystem::path& db, bool keep = false,
                    const World& world = {});
// At start-up: {"etat": "rien"}, {"etat": "bloque", "programmes": [...]} (rekordbox or
// Lexicon running) or {"etat": "repris", "reprises": [...], "inacheves": [...]}, each
// unfinished journal resumed without `keep`, a failure of one recorded with "erreur".
ordered_json resume_at_launch(const std::filesystem::path& db, const std::filesystem::path& backup_dir,
                              const World& world = {});


}  // namespace tessera::rbbatch
