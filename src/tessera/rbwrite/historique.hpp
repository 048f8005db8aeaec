// historique (backup history) of the rekordbox library: the backups that belong to the
// library in use with the facts of the batch that made each one, the lookup of a backup by
// the name the page sends, the read-only preview and destination check of a restore, and the
// journaled restore (`restaurer`), which runs like a batch of the batch engine (its lock,
// its journal folder, its resumption after a crash) and records in the restore registry
// which backup it put back and under which safety backup it kept the state from before.
// Callers: the filing routes (listing, preview, restore as a polled task of kind
// "restauration"), the collection manager (restore of a batch's backup) and the rekordbox
// web API (undo of a filing).
// Thread-safety: the listing, the lookup, the preview and the destination check take no
// lock and write nothing. `restaurer` holds the batch lock for its whole run, so it never
// overlaps a batch or another restore, in this process or another; it is the only writer
// of the restore registry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/fsutil.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/core/tache.hpp"

namespace tessera::historique {

using nlohmann::ordered_json;
using rbwrite::WriteRefused;

// ---------------------------------------------------------------------------
// Constants and texts

// The kind of a restore: its journal's "type", the end of its journal's file name
// ("<safety backup>-restauration.json") and the "lot" of its incidents.
inline constexpr std::string_view RESTAURATION = "restauration";
// Block size of the SHA-256 reads: memory stays small whatever the size of master.db.
inline constexpr std::size_t BLOC = 8388608;

// The retention policy told to the user with the list (built from rbwrite's KEPT_DAYS and
// KEPT_BACKUPS).
extern const std::string POLITIQUE;

// Refusals and messages, exact texts for the user.
inline constexpr std::string_view kBackupGone = "Cette sauvegarde n'existe plus.";  // routes answer 404
inline constexpr std::string_view kUnfinishedRefusal =
    "Une modification est restée inachevée : reprends-la d'abord dans « Modifications ».";
inline constexpr std::string_view kOldBackupRefusal =
    "Cette ancienne sauvegarde ne contient pas le chemin d’origine. Vérifie la destination dans Réglages → "
    "Historique avant de confirmer.";
// The copy failed: kCopyInterrupted + the system's reason (base::failure::reason) + kCopyInterruptedEnd.
inline constexpr std::string_view kCopyInterrupted = "La restauration n'a pas pu aller au bout (";
inline constexpr std::string_view kCopyInterruptedEnd = ") : reprends-la dans « Modifications ».";
inline constexpr std::string_view kMismatchRefusal =
    "La base remise ne correspond pas à la sauvegarde : l'état d'avant a été remis, rien n'a changé.";
// The restored copy did not match and the safety backup, put back in its turn, does not
// match either: the journal stays unfinished.
inline constexpr std::string_view kBeforeNotBackRefusal =
    "La base remise ne correspond pas à la sauvegarde et l'état d'avant n'a pas pu être vérifié : reprends la "
    "restauration dans « Modifications ».";

// States of a restore journal besides rbbatch's RESTORING and RESTORED.
inline constexpr std::string_view kCancelledState = "abandonné : restauration annulée, rien n'a changé";
inline constexpr std::string_view kUndoneState =
    "défait : la base remise ne correspondait pas, l'état d'avant est remis";

// Progress step texts of a restore task.
inline constexpr std::string_view kStepClosed = "rekordbox fermé ?";
inline constexpr std::string_view kStepBackup = "sauvegarde de l'état actuel";
inline constexpr std::string_view kStepPutBack = "remise de la sauvegarde";
inline constexpr std::string_view kStepVerification = "vérification après copie";
inline constexpr std::string_view kStepDone = "terminé";

// ---------------------------------------------------------------------------
// Backup history

// The display time of a backup folder name: "YYYYMMDD-HHMMSS..." gives "YYYY-MM-DD
// HH:MM:SS" (whatever characters stand in those places; what follows the sixth character
// after the first "-" is dropped). A name whose part before its first "-" is not exactly 8
// characters, or whose part after it is shorter than 6, comes back unchanged. Characters
// are code points.
std::string quand(std::string_view nom);

// The total size in bytes of the entries directly inside `folder` that are files (links
// followed); subfolders are not counted. Throws std::filesystem::filesystem_error.
std::uintmax_t taille(const std::filesystem::path& folder);

// The restore registry of `backup_dir`: its sibling "<name>-restaurations.json". Touches
// no file.
std::filesystem::path registre(const std::filesystem::path& backup_dir);
// The registry as a JSON object; an empty object when the file is missing, unreadable, not
// UTF-8, not JSON or not an object. Never throws.
ordered_json lire_registre(const std::filesystem::path& backup_dir);
// Adds (or replaces in place) the member `sauvegarde` = {"restaure": `restauree`, "quand":
// whole Unix seconds of `moment`} and replaces the registry atomically (temporary
// sibling, flushed, renamed over it): one JSON line, ", " and ": ", non-ASCII as UTF-8, no
// final line end. A damaged registry is replaced by one holding only this member. Throws
// the file system's error; the registry is then as before.
void note_restore(const std::filesystem::path& backup_dir, std::string_view sauvegarde,
                  std::string_view restauree, std::chrono::system_clock::time_point moment,
                  base::fsutil::FileOps& ops = base::fsutil::real_ops());

// The backups of `db`'s library in `backup_dir`, newest first (folder names compared as
// text, descending): every real subfolder (not a symbolic link) holding a file named like
// `db`, whose origin rbwrite::verify_backup_origin accepts for `db`'s identity. Each entry
// holds "nom", "quand", "taille", "source" (text or null), "ancienne_sauvegarde"; then,
// when a readable journal names the folder as its "sauvegarde" (the last by file name
// wins), "lot", "etat" (as stored, "" when absent), "lignes", "tables" (change records per
// table, "?" without one, in order of first appearance), "journal", "vu"; then, when the
// registry has a member of that name, "avant_restauration" (as stored). Empty, without
// opening the library, when there is no candidate. Throws WriteRefused when the identity
// of `db` cannot be read; file-system errors while listing pass.
ordered_json sauvegardes(const std::filesystem::path& backup_dir = rbwrite::BACKUP_DIR(),
                         const std::filesystem::path& db = rekordbox::REKORDBOX_DB());

// The backup folder named `nom` in `backup_dir`, or nothing: for an empty name, a name
// holding "/", "\", ".." or a NUL, a name that is a symbolic link or does not resolve to
// a folder directly inside `backup_dir`, and a folder that holds no regular file named
// like `db` (or whose one resolves outside `backup_dir`). Does not check whose library the
// backup comes from. Never throws for a bad name.
std::optional<std::filesystem::path> trouver(std::string_view nom,
                                             const std::filesystem::path& backup_dir = rbwrite::BACKUP_DIR(),
                                             const std::filesystem::path& db = rekordbox::REKORDBOX_DB());

// ---------------------------------------------------------------------------
// Restore preview and destination check (take no lock, write nothing)

// Live tracks and plain playlists of one master.db.
struct Counts {
  std::int64_t morceaux = 0;   // djmdContent rows with rb_local_deleted = 0
  std::int64_t playlists = 0;  // djmdPlaylist rows with rb_local_deleted = 0 and Attribute = 0
  bool operator==(const Counts&) const = default;
};
// {"morceaux", "playlists"} in this order.
ordered_json to_json(const Counts& counts);

// Counts on a private clone of `db` (its side files are not copied; the clone is removed
// on every way out). Throws what cloning, opening or querying throws.
Counts compter(const std::filesystem::path& db);

// The preview of restoring the backup `folder` over `db`: {"nom", "quand", "taille",
// "maintenant", "sauvegarde", "modifications_defaites", "source", "destination",
// "ancienne_sauvegarde", "rekordbox_ouvert", "lot_inacheve"}. "modifications_defaites"
// lists, in journal file-name order, the written batches ("etat" beginning with "écrit")
// of this library whose 15-character stamp does not sort before the backup's, each as
// {"journal", "lot", "quand", "lignes"}. Throws WriteRefused when the identity or the
// backup's origin check refuses; any other error passes.
ordered_json apercu(const std::filesystem::path& folder, const std::filesystem::path& db = rekordbox::REKORDBOX_DB(),
                    const std::filesystem::path& backup_dir = rbwrite::BACKUP_DIR(),
                    const rbwrite::ProcessLister& processes = rbwrite::running_processes);

// Returns when the backup `folder` may go over `db`. Throws rbwrite's refusals of the
// identity and origin checks unchanged, and WriteRefused(kOldBackupRefusal) for an old backup
// without recorded origin unless `confirme_ancienne`.
void verifier_destination(const std::filesystem::path& folder, const std::filesystem::path& db,
                          bool confirme_ancienne);

// ---------------------------------------------------------------------------
// Journaled restore

// The named points of a restore where a test can make it fail (throw) or make the
// process die (_exit), to show that every interruption is recoverable.
enum class Point {
  kLocked,              // lock held, nothing checked
  kBackupMade,          // safety backup made, registry untouched
  kRegistryWritten,     // registry written, no journal yet
  kJournalWritten,      // journal "restauration en cours" on disk, nothing replaced
  kDatabaseReplaced,    // master.db replaced, masterPlaylists6.xml not yet
  kCopyDone,            // every file replaced, not verified
  kVerified,            // verified equal to the backup, journal not closed
  kPuttingBeforeBack,   // found different, safety backup not yet put back
  kBeforePutBack,       // safety backup back, journal not closed
};
inline constexpr Point kAllPoints[] = {Point::kLocked,         Point::kBackupMade,         Point::kRegistryWritten,
                                       Point::kJournalWritten, Point::kDatabaseReplaced,   Point::kCopyDone,
                                       Point::kVerified,       Point::kPuttingBeforeBack, Point::kBeforePutBack};
// "verrouille", "sauvegarde-faite", ... and back.
std::string_view point_name(Point point);
std::optional<Point> point_from_name(std::string_view nom);

// Where a restore meets the world; the defaults are the real system.
struct World {
  rbwrite::ProcessLister processes = rbwrite::running_processes;
  rbwrite::Clock now = rbwrite::system_now;    // safety backup name, registry time, seen stamp
  base::fsutil::FileOps* file_ops = nullptr;         // journal and registry writes; null: the system's
  rbwrite::BackupOps* backup_ops = nullptr;    // safety backup and put-backs; null: the system's
  std::function<void(Point)> at_point{};       // called at each Point
  // Told, lock still held, as a restore that began its copy leaves (put back, undone or
  // interrupted alike): the library may have moved. What it throws is dropped; empty: nobody.
  std::function<void()> written{};
};

// What a finished restore returns.
struct Result {
  std::string restauree;  // folder name of the backup put back
  std::string avant;      // folder name of the safety backup
  std::string quand;      // quand(restauree)
  bool operator==(const Result&) const = default;
};
// {"restauree", "avant", "quand"} in this order.
ordered_json to_json(const Result& resultat);

// SHA-256 of the file's bytes as 64 lower-case hexadecimal digits, read in blocks of BLOC.
// Throws std::system_error when it cannot be opened or read.
std::string empreinte(const std::filesystem::path& path);
// Whether the live files equal the backup's: when `folder` holds masterPlaylists6.xml the
// live one beside `db` must exist with the same bytes; then the databases' SHA-256 must
// be equal. A backup without the playlist file is compared on the database alone.
bool identiques(const std::filesystem::path& folder, const std::filesystem::path& db);

// Puts the backup `folder` back over `db` under the batch lock of `backup_dir`: checks
// (rekordbox or Lexicon running, side files, an unfinished batch: kUnfinishedRefusal, the
// destination), a new safety backup, its registry entry, the restore journal (type,
// sauvegarde, cible, avant, changements, etat) written durably as "restauration en
// cours", the copy (rbwrite::restore), then a byte-exact comparison: equal closes the
// journal "clos : restauration terminée" with "apres" and "vu_dans_rekordbox"; different
// puts the safety backup back, closes the journal kUndoneState, notes an incident and
// throws WriteRefused(kMismatchRefusal). A failed copy notes an incident, puts the safety
// backup back when the copy left master.db replaced, leaves the journal unfinished for
// resumption and throws WriteRefused(kCopyInterrupted...). With a task, reports the five
// steps (fait 0 to 4); the task's cancellation (tache::Annulee) is honoured before the
// checks, before the safety backup and before the copy (the journal then closed
// kCancelledState), never from the copy on. Every refusal is a WriteRefused; the lock's
// refusal is the batch engine's. Errors writing the registry or the journal pass.
Result restaurer(const std::filesystem::path& folder, const std::filesystem::path& db = rekordbox::REKORDBOX_DB(),
                 const std::filesystem::path& backup_dir = rbwrite::BACKUP_DIR(), tache::Tache* tache = nullptr,
                 bool confirme_ancienne = false, const World& world = {});

}  // namespace tessera::historique
