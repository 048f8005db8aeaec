// The publication of a staged export (`publier`, declared in usb_writer.hpp) keeps a record
// on the stick itself while it changes the stick's visible content, so that a publication
// cut short (a crash, a pulled plug, a killed process, on this computer or another one) is
// recognised later and either completed or removed: never a partial "Contents" or
// "PIONEER" that no player can use and that the next export refuses.
//
// The record is the hidden file kPublicationRecord at the stick root, written and flushed
// before the first folder is created and removed once the published stick has been read
// back. It names, relative to the root, the staging folder, the token of that folder's mark
// (staging.hpp), the two top folders and every entry to move in the order of the moves.
// Every step of a publication and of a recovery is a single folder creation, removal or
// rename, so that a kill at any point leaves each recorded entry whole, either in the
// staging folder or in place.
//
// A record is only a name: a stick prepared elsewhere may carry one that names the DJ's own
// folders. A recovery therefore acts only on a record whose staging folder exists and
// carries the mark the record names, and moves and removes only what that mark lists as
// the export's own (a file of another size, or not listed, is the DJ's and stays where it
// is). A record that is not ours changes nothing and leaves the stick refused.
//
// Called by the export (usb_writer.cpp) before it checks the stick, and by the stick-state
// route before it lists the sticks. Uses the device-database readers below.
// Thread-safety: a publication, a recovery and a removal of leftovers of one stick exclude
// each other, between threads as between processes, by a lock on the stick root (flock,
// released by the system when its holder dies); work on different sticks runs at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/usbexport/usb_writer.hpp"
#include "zadidevi/rekordbox/pdb.hpp"

namespace tessera::usbexport {

// The record's name in the stick root. Players read only "PIONEER" and "Contents".
inline constexpr std::string_view kPublicationRecord = ".quillmarsh.publication.json";
// A record names the entries of two folders: far below this for the largest collection. A
// larger one is not ours.
inline constexpr std::uintmax_t kMaxRecordBytes = 16u << 20;

// The refusal when a publication or a recovery is running on the stick right now.
inline constexpr std::string_view kExportRunning =
    "Un autre export est en cours sur cette clé. Attends qu’il se termine, puis recommence.";

// What a stick root holds of a publication: no record; a record whose publication or
// recovery runs now (its lock is held); a record of ours whose publication was cut short;
// a record this system cannot use (damaged, of another shape, naming places outside the
// staging folder and the two top folders, a top folder that is not a plain folder, a
// staging folder that is missing or does not carry the record's mark, or an entry that
// mark does not list).
enum class PublicationState { none, running, interrupted, unusable };

// The state of `racine`. Changes nothing. Throws std::system_error when the root cannot
// be opened for its lock.
PublicationState publication_state(const std::filesystem::path& racine);

// How a recovery ended: nothing to do; left alone (running, or unusable as above); the
// publication completed and the stick read back usable; the publication removed, the
// stick as it was before it (apart from what others put in its folders since, which
// left_in_place lists).
enum class Recovery { nothing, running, unusable, completed, removed };

// Completes the interrupted publication of `racine` when every recorded entry is whole,
// in the staging folder or in place, and the published stick then reads back alike in its
// two databases with every audio and analysis file it names; removes it otherwise. The
// record, then the staging folder, are gone afterwards (the folder renamed under the
// root's lock and emptied after it). Every step may be cut short again: the next call goes
// on from there (after the record's removal, remove_leftovers does).
// Throws the file system's errors (the record is then kept, for the next call).
Recovery complete_publication(const std::filesystem::path& racine, const World& world = real_world());

// Removes the interrupted publication of `racine`: what the staging folder's mark lists of
// every recorded entry in place goes back into the staging folder (the whole entry in one
// rename when it holds nothing else, else file by file), folders left empty and the top
// folders are removed when empty (what the export did not write keeps its folders), then
// the record and the staging folder. Throws as complete_publication does.
Recovery remove_publication(const std::filesystem::path& racine, const World& world = real_world());

// Whether the record beside `stage` (in its parent folder) has the record's shape and names
// `stage` as its staging folder, or cannot be read: the export then leaves that folder to a
// recovery (or to a later removal of leftovers). Never throws.
bool recorded_stage(const std::filesystem::path& stage) noexcept;

// The entries a removed publication left in the top folders of `racine` because the export
// did not write them: every file, link or other entry, and every empty folder, below
// "Contents" and "PIONEER" (or the top name itself when it is no folder), by paths from the
// root with "/" between names (an empty folder ends in "/"), sorted by bytes; at most about
// a thousand. Throws the file system's errors.
std::vector<std::string> left_in_place(const std::filesystem::path& racine);

// What the DJ is told of `left` (not empty): "L’export interrompu a été retiré de la clé.
// Ce qu’il n’avait pas écrit est resté à sa place : " + the first three names joined by
// ", " (+ " (et 1 autre)" or " (et N autres)" when there are more) + ". Range-le hors des dossiers
// « Contents » et « PIONEER », puis recommence.". A name that is not UTF-8 is shown with
// replacement characters.
std::string left_in_place_text(const std::vector<std::string>& left);

// Removes from the root of `racine` what exports and recoveries killed there left behind:
// the temporary copies of a record cut short, and every folder named with kStagePrefix that
// is not the staging folder of a record there (none at all when the record cannot be read
// or is not ours), whose owner (the process id in its name) no longer runs by
// world.process_alive (a name without an owner has none running), and that
// provably_staging takes; any other such folder is logged and left. The root's lock is
// taken only when there is something to remove, and held while those folders are renamed
// out of their owners' names (disown_stage); they are emptied after it. Returns false,
// having changed nothing, when the lock is held. Throws only what world.before_change
// throws; the file system's errors are logged.
bool remove_leftovers(const std::filesystem::path& racine, const World& world = real_world());

// complete_publication, then remove_leftovers, on every volume under `volumes` (entries of
// those folders, hidden ones included). A volume whose recovery fails is logged and left;
// a removal that leaves entries the export did not write is logged with
// left_in_place_text. Never throws (but what world.before_change throws).
void complete_publications(const std::vector<std::filesystem::path>& volumes, const World& world = real_world());
// The same over base::paths::stick_mount_roots(), as find_devices() reads them.
void complete_publications();

// Refuses with ExportRefused ("Fichier audio ou analyse manquante dans l’export.") unless
// every track row of `base` names, by its audio and by its analysis path (leading "/"
// dropped), a regular file of size above zero that lies inside `folder` once links and
// ".." are resolved.
void check_named_files(const zadidevi::rekordbox::pdb::Pdb& base, const std::filesystem::path& folder);

}  // namespace tessera::usbexport
