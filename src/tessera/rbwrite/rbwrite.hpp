// Write safety around rekordbox's master.db: the gate every change passes before anything
// is touched (rekordbox or Lexicon running, a database not closed cleanly), the one place
// that opens rekordbox databases with their key, the identity of a library, verified
// backups bound to that identity, their put-back, and the retention that prunes them.
// Callers: the batch engine (preflight, backup before each batch, settle and put-back
// after it, pruning after a verified batch), the backup history (restore), the readers
// that open snapshot copies, and the collection manager (names of blocking programs).
// Thread-safety: no state and no lock of its own; callers that back up, restore, put back
// or prune hold the batch lock. A connection belongs to the caller that opened it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fsutil.hpp"
#include "tessera/rbwrite/incidents.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "base/sqlite.hpp"

namespace tessera::rbwrite {

// A write refused before anything changed, or a change that was undone. The message is
// one French sentence shown to the user unchanged (routes answer 409).
struct WriteRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Names of the backup area and of the files beside master.db

// Programs that must be closed while the library is written: a lower-case prefix of the
// executable's name, and the name shown to the user. Checked in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kBlockers{{
    {"rekordbox", "Rekordbox"},
    {"lexicon", "Lexicon"},
}};
// Endings of the files rekordbox leaves beside master.db when it was not closed cleanly.
inline constexpr std::array<std::string_view, 3> kSideFiles{"-wal", "-shm", "-journal"};

inline constexpr std::string_view PLAYLISTS_XML = "masterPlaylists6.xml";
// The playlist list file beside the database `db`.
std::filesystem::path playlists_xml(const std::filesystem::path& db);
inline constexpr std::string_view kOriginFile = "bibliotheque.json";   // identity of a backup
inline constexpr std::string_view kRestoreSuffix = ".restauration";    // put-back in progress
// Exclusive upper bound of the numbered names of one second: "-2" to "-99".
inline constexpr int kSameSecondBackups = 100;
inline constexpr std::string_view kBackupStampFormat = "%Y%m%d-%H%M%S";  // local time

// Siblings of the backup folder, named after it with these endings.
inline constexpr std::string_view JOURNALS_SUFFIX = "-journaux";              // batch journals, lot.verrou
inline constexpr std::string_view RESTORATIONS_SUFFIX = "-restaurations.json";  // restore registry
inline constexpr std::string_view INCIDENTS_SUFFIX = incidents::SUFFIX;           // write-incident journal

// Retention policy, per library.
inline constexpr int KEPT_BACKUPS = 5;          // the latest backups always kept
inline constexpr int KEPT_DAYS = 30;            // days back whose first backup is kept, today included
inline constexpr std::size_t kDayPrefix = 8;    // "%Y%m%d" at the head of a backup name
inline constexpr std::string_view SEEN_KEY = "vu_dans_rekordbox";
// Beginnings of journal states whose backup no longer needs protection.
inline constexpr std::array<std::string_view, 2> kReleased{"défait", "abandonné"};

// APP_SUPPORT_DIR / "rekordbox-backups". A function, computed at each call from the
// environment (tests move HOME); the batch engine passes it on explicitly.
std::filesystem::path BACKUP_DIR();
// The siblings of `backup_dir`: "<name>-journaux", "<name>-restaurations.json",
// "<name>-incidents.jsonl". They touch no file.
std::filesystem::path journal_dir(const std::filesystem::path& backup_dir);
std::filesystem::path restorations_file(const std::filesystem::path& backup_dir);
std::filesystem::path incidents_file(const std::filesystem::path& backup_dir);

// ---------------------------------------------------------------------------
// Seams where the world is

// Gives the process listing: one line per running process, "<pid> <program>", where the
// program is as a rule the full path of its executable.
using ProcessLister = std::function<std::string()>;
// The real listing, read from /proc: for each process the target of /proc/<pid>/exe when
// readable, else "/" + /proc/<pid>/comm (the slash makes the name the line's last
// component, as a path's is). When both are readable and comm names another program than
// the executable (rekordbox under Wine runs as a "wine" executable whose comm is
// "rekordbox.exe"), a second line "<pid> /<comm>" follows, so that such a program is seen.
// For an executable whose name begins with "wine" (wine, wine64, wine64-preloader...), each
// of the first two command-line arguments whose last component ("/" or "\" separated)
// ends in ".exe" in any case adds a line "<pid> /<that component>": Wine may leave its own
// name in comm while the command line names the Windows program.
// Processes that vanish while being read are skipped. Never throws for a single process;
// throws std::filesystem::filesystem_error when /proc cannot be listed.
std::string running_processes();
// The same listing read from another process table laid out as /proc (tests build one).
std::string running_processes_in(const std::filesystem::path& proc_root);

// The current time; backups name their folder after it (local time), retention takes
// today's local date from it.
using Clock = std::function<std::chrono::system_clock::time_point()>;
std::chrono::system_clock::time_point system_now();

// The file operations of backups and put-back, for fault-injection tests. The defaults
// forward to the system (base::fsutil::FileOps for flushes and renames).
struct BackupOps : base::fsutil::FileOps {
  // Makes `dest` (which does not exist) a copy of the single file `source`: a
  // copy-on-write clone where possible, else an ordinary copy keeping data, times and
  // permission bits (rekordbox::clone_file). Throws std::filesystem::filesystem_error.
  virtual void clone(const std::filesystem::path& source, const std::filesystem::path& dest);
  // Copies data, times and permission bits, replacing `dest`. Throws
  // std::filesystem::filesystem_error.
  virtual void copy(const std::filesystem::path& source, const std::filesystem::path& dest);
  // The space left to the user on the disk of `folder` (rekordbox::room_in), named when a
  // copy does not fit; none when unknown.
  virtual std::optional<std::uint64_t> room(const std::filesystem::path& folder);
};
BackupOps& real_backup_ops();

// ---------------------------------------------------------------------------
// Write readiness

// The display names of the blocking programs in `processes` (a listing as above), in
// order of first appearance, each once. A line's program name is the text after its last
// "/" (the whole line without one), trimmed and lower-cased; it blocks when it begins
// with a prefix of kBlockers. Empty when nothing blocks.
std::vector<std::string> blocking_programs(std::string_view processes);

// The side files ("-wal", "-shm", "-journal", in that order) that exist beside `db`
// (links followed: a dangling link does not count).
std::vector<std::filesystem::path> side_files(const std::filesystem::path& db);

// Whether a process, this one included, holds one of `files` open, as /proc/<pid>/fd
// shows (links resolved on both sides). Processes whose descriptors cannot be read are
// not judged. Never throws.
bool held_open(const std::vector<std::filesystem::path>& files);
// The same judged from another process table laid out as /proc (tests build one).
bool held_open_in(const std::vector<std::filesystem::path>& files, const std::filesystem::path& proc_root);

// Returns when a write may start. Uses `processes` when given (an empty text counts as
// given and runs no listing), else `lister`. Throws WriteRefused, first refusal wins:
//   "Fermez Rekordbox avant de ranger dans Rekordbox." (names joined by " et ");
//   "La base Rekordbox n'a pas été refermée proprement. Ouvre puis ferme Rekordbox une fois."
// A lister that fails lets its error through (not a refusal). Changes nothing.
void check_ready(const std::filesystem::path& db = rekordbox::REKORDBOX_DB(),
                 const std::optional<std::string>& processes = std::nullopt,
                 const ProcessLister& lister = running_processes);

// ---------------------------------------------------------------------------
// Opening a rekordbox database

enum class OpenAs {
  kReadWrite,  // the path as given (a relative path stays relative); the file must exist
  kImmutable,  // file URI of the absolute, link-resolved path + "?mode=ro&immutable=1"
};

// Opens `db` and sets the key of master.db (rekordbox::master_db_key, asked at every
// opening, never kept or logged) through sqlite3_key, as the key it derives for the
// file's salt (derived once per salt and process, never logged or written anywhere); the
// key is checked by reading the schema, so a wrong key or a file that is not a database
// throws here. Autocommit mode,
// nothing else set. Throws base::sql::Error (missing file, wrong key) and RekordboxUnavailable
// (no key setting) unchanged. Unlike a bare SQLite open, a missing file is never created.
// `wait_ms` > 0 lets the opening and later statements wait that long for a lock held by
// another connection to the same file (a WAL database locks it briefly while one
// connection recovers or checkpoints it); 0 fails at once, as rekordbox's own file needs.
base::sql::Database open_database(const std::filesystem::path& db, OpenAs as = OpenAs::kReadWrite, int wait_ms = 0);

// Opens the rekordbox database at `path` read-only and immutable (SQLite takes no lock
// and looks for no change, so nothing is ever written, not even a -shm file), by the
// file URI of its absolute path with symbolic links resolved, then sets `key`. Used by
// the sync-state audit on snapshot copies. Throws base::sql::Error unchanged.
base::sql::Database open_readonly(const std::filesystem::path& path, std::string_view key);

// ---------------------------------------------------------------------------
// Library identity and backup origin

// (resolved absolute path of master.db, DBID of djmdProperty); equal when both texts are.
struct Identity {
  std::string chemin;
  std::string dbid;
  bool operator==(const Identity&) const = default;
};

// The DBID read through `connection` ("SELECT DBID FROM djmdProperty LIMIT 2"), as
// stored, blanks included. Throws WriteRefused "L’identifiant de cette bibliothèque
// rekordbox est introuvable." unless exactly one row holds a value that is not null,
// zero, empty or blank. Database errors pass unchanged.
std::string read_dbid(base::sql::Database& connection);

// The identity of the live library, read from a private snapshot copy (the live file is
// never opened). Throws WriteRefused "Impossible de vérifier l’origine de cette
// bibliothèque rekordbox." for any failure, with the failure nested.
Identity library_identity(const std::filesystem::path& db);

// The identity recorded in `folder`/bibliotheque.json; nothing when the file or the
// folder does not exist (an old backup). Throws WriteRefused "L’origine de cette
// sauvegarde est illisible. Aucun fichier ne sera remplacé." (cause nested) when it
// cannot be read, is not UTF-8 JSON of an object, or "chemin" is not an absolute path
// text or "dbid" not a non-empty text.
std::optional<Identity> backup_origin(const std::filesystem::path& folder);

// Whether the backup in `folder` may be put back over `destination`: the recorded path
// when the recorded identity equals it; nothing for an old backup whose database
// (`folder`/`db_name`, opened immutable, never changed) has the destination's DBID.
// Throws WriteRefused: "Cette sauvegarde appartient à une autre bibliothèque rekordbox.
// Sélectionne sa bibliothèque d’origine dans Réglages." when they differ, "Impossible de
// vérifier l’origine de cette ancienne sauvegarde." when the old database cannot be read,
// and backup_origin's refusal unchanged.
std::optional<std::string> verify_backup_origin(const std::filesystem::path& folder, std::string_view db_name,
                                                const Identity& destination);

// The exact bytes of bibliotheque.json: {"chemin": ..., "dbid": ...} on one line,
// ", " and ": ", non-ASCII as UTF-8, no final line end.
std::string origin_json(const Identity& identity);

// ---------------------------------------------------------------------------
// Verified backups and put-back

// The backup folder name of `moment`: its local time as "%Y%m%d-%H%M%S".
std::string backup_stamp(std::chrono::system_clock::time_point moment);

// Makes a new backup folder in `backup_dir` named after the local time of `now` (the
// stamp, else the stamp + "-2" ... "-99", the first name where nothing exists): a clone
// of `db` (no side file), a copy of masterPlaylists6.xml when one lies beside `db`, and
// bibliotheque.json. Checks the copy (quick_check "ok", DBID readable, same size as the
// live file) and flushes the files and the folders to disk before returning the folder.
// Throws WriteRefused, leaving no folder behind:
//   no_room(backup_dir, the size of the files to copy, ops.room) (cause nested) when
//    a step fails for lack of space;
//   "La sauvegarde de la base n'a pas pu être faite (<reason>) :
//    rien n'a été modifié." (cause nested) when a step fails otherwise;
// and rekordbox::RekordboxUnavailable with rekordbox::unreadable_library_text (cause
// nested) when the key does not open `db` or `db` is empty.
//   "La sauvegarde de la base n'a pas pu être vérifiée : rien n'a été modifié." when the
//    check fails.
// Throws std::runtime_error (not a refusal, nothing created) when the 99 names of the
// second are all taken.
// `known`, when given, is asked first with the copy, the identity read from it and its
// page size: true stands for quick_check's "ok" (the copy's bytes are proven to be bytes
// that passed one), false lets quick_check run, and so does anything it throws.
// `at_hand`, when given, is asked before the clone to move to the copy's place a file that
// holds exactly the live database's bytes: true spares the clone (the copy is then checked
// as any other), false or anything it throws leaves the clone to be made.
using KnownSound = std::function<bool(const std::filesystem::path& copy, const Identity& identity,
                                      std::uint32_t page_size)>;
using CopyAtHand = std::function<bool(const std::filesystem::path& copy)>;
std::filesystem::path backup(const std::filesystem::path& db = rekordbox::REKORDBOX_DB(),
                             const std::filesystem::path& backup_dir = BACKUP_DIR(), const Clock& now = system_now,
                             BackupOps& ops = real_backup_ops(), const KnownSound& known = {},
                             const CopyAtHand& at_hand = {});

// The whole-file check backup() makes of its copy when `known` proved nothing, for a caller
// whose `known` answered true so as to run it beside its own work: returns when `copy`
// passes "PRAGMA quick_check", and throws backup()'s refusals otherwise, in its words.
void check_backup_copy(const std::filesystem::path& copy);

// The refusal of a write whose copy of the library does not fit on its disk: its message is
// `room` (rekordbox::no_room_message) + " Rien n'a été modifié."; `room` alone serves the
// callers that end the sentence otherwise.
struct NoRoom : WriteRefused {
  explicit NoRoom(std::string room_text);
  std::string room;
};
NoRoom no_room(const std::filesystem::path& folder, std::uint64_t needed, std::optional<std::uint64_t> available);

// Copies `source` to `dest` with ops.clone, for the work of a batch on a private copy (its
// verification, the state of an undo or a resumption). A copy that fails is removed; one
// that does not fit throws no_room(`shown`, the size of `source`, the room left on the disk
// of `dest`, as ops.room tells it) with the failure nested. Other failures pass unchanged.
void working_copy(const std::filesystem::path& source, const std::filesystem::path& dest,
                  const std::filesystem::path& shown, BackupOps& ops = real_backup_ops());

// Puts the backup in `folder` back over `db` (and its masterPlaylists6.xml over the live
// one when the backup holds it): check_ready first (with `processes` / `lister`), then
// backup_origin; a recorded path other than the resolved path of `db` throws
// WriteRefused "Cette sauvegarde appartient à une autre bibliothèque rekordbox.". Each
// file goes through put_back. When the playlist file fails, the database stays replaced
// and the error passes on.
void restore(const std::filesystem::path& folder, const std::filesystem::path& db = rekordbox::REKORDBOX_DB(),
             const std::optional<std::string>& processes = std::nullopt, BackupOps& ops = real_backup_ops(),
             const ProcessLister& lister = running_processes);

// Replaces `target` by a copy of `source` without ever leaving a half-written file: the
// copy goes to `target` + ".restauration", its size is checked, it is flushed, renamed
// over `target` in one step, and the folder flushed. The ".restauration" file is removed
// whatever happens. Throws WriteRefused "La sauvegarde n'a pas pu être recopiée en
// entier : rien n'a été remplacé." when the sizes differ; other errors pass unchanged,
// `target` untouched.
void put_back(const std::filesystem::path& source, const std::filesystem::path& target,
              BackupOps& ops = real_backup_ops());

// Brings `db` back to one closed file after a write: when it has side files, opens it,
// reads sqlite_master (SQLite takes over a -wal or rolls back a -journal) and runs
// "PRAGMA wal_checkpoint(TRUNCATE)". Opens nothing when there is no side file. Errors
// pass unchanged, the connection closed.
void settle(const std::filesystem::path& db);

// ---------------------------------------------------------------------------
// Backup retention

// The names to keep among `names` (backup folder names, compared as text): the first;
// the last KEPT_BACKUPS; the first of each day ("%Y%m%d" head) from KEPT_DAYS days before
// `today` on; and the names of `protected_names` that are present.
std::set<std::string> kept_backups(const std::vector<std::string>& names, std::chrono::year_month_day today,
                                   const std::set<std::string>& protected_names = {});

// A journal or identity file that retention could not judge, and why.
struct RetentionProblem {
  std::filesystem::path file;
  std::string reason;
  bool operator==(const RetentionProblem&) const = default;
};

// What one pruning did.
struct PruneResult {
  std::vector<std::string> deleted;           // folders removed, in name order
  std::vector<std::string> kept;              // folders left, in name order
  std::vector<std::string> not_removed;       // folders whose deletion failed (left, maybe in part)
  std::vector<RetentionProblem> problems;     // unreadable journals and identity files
};

// The names of backups protected by the journals in journal_dir(`backup_dir`): those of
// journals whose "etat" begins with neither "défait" nor "abandonné" and that carry no
// true SEEN_KEY. A journal that cannot be judged (unreadable, not UTF-8 JSON of an
// object) is added to `problems` when given, and then protects every backup name that,
// followed by "-", begins its file name (journals are named after their backup);
// without `problems` it throws (std::runtime_error naming the file).
std::set<std::string> unconfirmed(const std::filesystem::path& backup_dir,
                                  std::vector<RetentionProblem>* problems = nullptr);

// Deletes the backup folders that the policy gives up, each library (backup_origin
// identity; folders without bibliotheque.json form one more) counted apart. A folder
// whose identity file cannot be read is kept and reported; a journal that cannot be
// judged protects its own backups and is reported; every problem is logged as a warning
// naming the file and the reason, and the rest is pruned. Deletion failures are reported
// and skipped; when the journal folder itself cannot be listed, nothing is deleted and
// that is reported. Throws std::filesystem::filesystem_error only when `backup_dir`
// exists but cannot be listed. Today's local date comes from `now`.
PruneResult prune(const std::filesystem::path& backup_dir, const Clock& now = system_now);

}  // namespace tessera::rbwrite
