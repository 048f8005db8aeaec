// The publication of a staged export (`publier`, declared in usb_writer.hpp) keeps a record
// on the stick itself while it changes the stick's visible content, so that a publication
// cut short (a crash, a pulled plug, a killed process, on this computer or another one) is
// recognised later and either completed or removed: never a partial "Contents" or
// "PIONEER" that no player can use and that the next export refuses.
//
// The record is the hidden file kPublicationRecord at the stick root, written and flushed
// before the first folder is created and removed once the published stick has been read
// back. It names, relative to the root, the staging folder, the two top folders and every
// entry to move in the order of the moves. Every step of a publication and of a recovery
// is a single folder creation, removal or rename, so that a kill at any point leaves each
// recorded entry whole, either in the staging folder or in place.
//
// Called by the export (usb_writer.cpp) before it checks the stick, and by the stick-state
// route before it lists the sticks. Uses the device-database readers below.
// Thread-safety: a publication and a recovery of one stick exclude each other, between
// threads as between processes, by a lock on the stick root (flock, released by the system
// when its holder dies); work on different sticks runs at once.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "tessera/usbexport/usb_writer.hpp"
#include "zadidevi/rekordbox/pdb.hpp"

namespace tessera::usbexport {

// The record's name in the stick root. Players read only "PIONEER" and "Contents".
inline constexpr std::string_view kPublicationRecord = ".quillmarsh.publication.json";

// The refusal when a publication or a recovery is running on the stick right now.
inline constexpr std::string_view kExportRunning =
    "Un autre export est en cours sur cette clé. Attends qu’il se termine, puis recommence.";

// What a stick root holds of a publication: no record; a record whose publication or
// recovery runs now (its lock is held); a record of ours whose publication was cut short;
// a record this system cannot use (damaged, of another shape, naming places outside the
// staging folder and the two top folders, or a top folder that is not a plain folder).
enum class PublicationState { none, running, interrupted, unusable };

// The state of `racine`. Changes nothing. Throws std::system_error when the root cannot
// be opened for its lock.
PublicationState publication_state(const std::filesystem::path& racine);

// How a recovery ended: nothing to do; left alone (running, or unusable as above); the
// publication completed and the stick read back usable; the publication removed, the
// stick as it was before it (apart from what others put in its folders since).
enum class Recovery { nothing, running, unusable, completed, removed };

// Completes the interrupted publication of `racine` when every recorded entry is whole,
// in the staging folder or in place, and the published stick then reads back alike in its
// two databases with every audio and analysis file it names; removes it otherwise. The
// staging folder and the record are gone afterwards. Every step may be cut short again:
// the next call goes on from there. Throws the file system's errors (the record is then
// kept, for the next call).
Recovery complete_publication(const std::filesystem::path& racine, const World& world = real_world());

// Removes the interrupted publication of `racine`: every recorded entry in place goes
// back into the staging folder, the top folders are removed when empty (an entry that is
// not recorded keeps its folder), then the staging folder and the record. Throws as
// complete_publication does.
Recovery remove_publication(const std::filesystem::path& racine, const World& world = real_world());

// Whether the record beside `stage` (in its parent folder) is usable and names `stage` as
// its staging folder, or cannot be read: the export then leaves that folder to a recovery
// (or to the next export, as a leftover). Never throws.
bool recorded_stage(const std::filesystem::path& stage) noexcept;

// complete_publication on every volume under `volumes` (entries of those folders, hidden
// ones included) that holds a record. A volume whose recovery fails is logged and left;
// never throws.
void complete_publications(const std::vector<std::filesystem::path>& volumes, const World& world = real_world());
// The same over base::paths::stick_mount_roots(), as find_devices() reads them.
void complete_publications();

// Refuses with ExportRefused ("Fichier audio ou analyse manquante dans l’export.") unless
// every track row of `base` names, by its audio and by its analysis path (leading "/"
// dropped), a regular file of size above zero that lies inside `folder` once links and
// ".." are resolved.
void check_named_files(const zadidevi::rekordbox::pdb::Pdb& base, const std::filesystem::path& folder);

}  // namespace tessera::usbexport
