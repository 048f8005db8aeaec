// DesktopApi, the bridge object of the main window: the native services the page calls
// by name (links and file dialogs here; the waveform preview, the file exports and the USB
// stick export; the shared playlists and the mobile sync attach their methods later with
// their subsystems). One instance for the whole process, made and kept by the start-up.
// Thread-safety: every method runs on the worker thread of its bridge call, concurrently
// with others; native work goes through the window kit, which carries it to the main
// thread (dialogs wait for the user, the catalogue panel is queued without waiting).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/urls.hpp"
#include "base/ordered_map.hpp"
#include "desktop/bridge.hpp"
#include "desktop/spawn.hpp"
#include "desktop/window.hpp"
#include "tessera/collection_mobile/collection_mobile.hpp"
#include "tessera/usbexport/usb_writer.hpp"
#include "tessera/usbexport/volumes.hpp"
#include "tessera/playlist_mobile/world.hpp"

namespace tessera::rekordbox {
struct Library;
}
namespace base::fsutil {
struct FileOps;
}
namespace tessera::compte {
class Compte;
}
namespace tessera::manage {
struct Catalog;
}

namespace services {
class AppState;
}

namespace desktop {

// The refusal of a stick root that is not a volume mounted directly in one of `mount_roots`:
// USB_MOUNT_REFUSAL_START, the roots ("a", "a ou b", "a, b ou c"), then ".". It names the
// folders the discovery really scans, so a Linux user is not sent to a "/Volumes" he lacks.
std::string usb_mount_refusal(const std::vector<std::filesystem::path>& mount_roots);

// Opens `url` in the native catalogue panel beside `main_window` (null when no window is
// open). Runs on the main thread. The catalogue files subsystem provides it.
using CataloguePanel = std::function<void(Window* main_window, const std::string& url)>;

// The phone sync as the window reaches it. Empty members take the defaults named.
struct CollectionSyncWorld {
  // The process's account. Empty: compte::COMPTE().
  std::function<std::shared_ptr<tessera::compte::Compte>()> compte{};
  // The dry run. Empty: collection_mobile::apercu_collection.
  std::function<tessera::collection_mobile::SyncReport(tessera::compte::Compte&)> apercu{};
  // The real run with its progress receiver. Empty: collection_mobile::synchroniser_collection.
  std::function<tessera::collection_mobile::SyncReport(tessera::compte::Compte&,
                                                       const std::function<void(const nlohmann::ordered_json&)>& progress)>
      synchroniser{};
  // Starts the upload thread running `body`, detached. Empty: a std::thread named
  // SYNC_THREAD_NAME. Throws std::system_error when no thread can be started.
  std::function<void(std::function<void()> body)> start_thread{};
  // The current catalogue. Empty: the application state's manager's (DesktopWorld::state).
  std::function<std::shared_ptr<const tessera::manage::Catalog>()> catalog{};
  // The return path of the phone's changes (retour_collection.appliquer): account,
  // collection, the catalogue's entries, the confirmation; answers its French text.
  // Empty: tessera::retour_collection::appliquer.
  std::function<std::string(tessera::compte::Compte&, const tessera::rekordbox::Library&,
                            const base::OrderedMap<std::vector<std::string>>& entries,
                            const std::function<bool(const std::string& title, const std::string& message)>& confirmer)>
      appliquer{};
};

struct DesktopWorld {
  Spawner spawn;             // empty: spawn_detached
  CataloguePanel catalogue;  // empty: the panel does not exist yet; the call logs that
  // The application's state, which the window shares with the web application (its
  // collection, its manager's catalogue, its studio's preview sessions); null: a state of
  // the window's own.
  std::shared_ptr<services::AppState> state{};
  // The current rekordbox collection; throws RekordboxUnavailable. Empty: the state's.
  std::function<std::shared_ptr<const tessera::rekordbox::Library>()> library{};
  std::filesystem::path share_root{};  // empty: tessera::anlz::SHARE_ROOT()
  // The studio set's M3U8 bytes for a preview token; throws tessera::studio::Invalid.
  // Empty: services::m3u_bytes of the state's sessions and library.
  std::function<std::string(const std::string& token)> m3u{};
  base::fsutil::FileOps* file_ops = nullptr;  // null: owner_only_ops()
  // The USB stick export (source, stick root). Empty: tessera::usbexport::exporter.
  std::function<tessera::usbexport::ExportSummary(const std::filesystem::path&, const std::filesystem::path&)>
      export_stick{};
  tessera::usbexport::VolumeWorld volumes{};  // where the volume facts are read
  // The folders removable volumes are mounted in. Empty: base::paths::stick_mount_roots.
  std::function<std::vector<std::filesystem::path>()> mount_roots{};
  // The collection in use. Empty: tessera::rekordbox::REKORDBOX_DB.
  std::function<std::filesystem::path()> rekordbox_db{};
  // The cloud account of the shared playlists; empty: tessera::compte::COMPTE().
  std::shared_ptr<tessera::compte::Compte> compte{};
  // The library the shared playlists' batches write and read; empty: the live one.
  tessera::playlist_mobile::World mobile{};
  CollectionSyncWorld sync{};
};

// The file operations of the exports: the system's, except that a new file is readable and
// writable by its owner alone (a saved set or tracklist keeps that mode).
base::fsutil::FileOps& owner_only_ops();

// The column heights (0 to 31) of the first preview waveform section found in the bytes of
// a .DAT file; empty when there is none or its header does not hold together.
std::vector<int> preview_heights(std::string_view file_bytes);

// The names the save dialog suggests. `nom` is any page value, read as text; only its last
// path component is kept, stripped of white space at both ends.
// The studio set: that name (DEFAULT_SET_NAME when empty) followed by ".m3u8".
std::string suggested_set_file(const nlohmann::json& nom);
// A tracklist: ":" replaced by "-", cut to TRACKLIST_NAME_MAX_CHARS characters
// (DEFAULT_TRACKLIST_NAME when empty), then "." and `format_key`.
std::string suggested_tracklist_file(const nlohmann::json& nom, std::string_view format_key);

// An address as a standard parser reads it (base/urls.hpp).
using base::urls::parse_url;
using base::urls::UrlParts;

// The command line that opens `url` in the user's default browser: {"xdg-open", url}.
std::vector<std::string> browser_command(const std::string& url);

class DesktopApi : public std::enable_shared_from_this<DesktopApi> {
 public:
  explicit DesktopApi(std::shared_ptr<WindowKit> kit, DesktopWorld world = {});

  // Registers the page's methods on `bridge`. They hold this object weakly (it holds the
  // kit, which holds the windows and their bridges): the caller keeps it while the page may
  // call, and a call after it is gone fails with kNoBridge as a BridgeError.
  void register_methods(Bridge& bridge);

  // Links. Each answers false, opening nothing, for an argument it refuses.
  // A page of the product's site: `path` text beginning with one "/" and holding no "\".
  bool open_quillmarsh(const nlohmann::json& path) const;
  // Any http(s) page (scheme in any case, non-empty host) in the catalogue panel; the panel
  // call is queued on the main thread and true comes back at once.
  bool open_catalogue_url(const nlohmann::json& url) const;
  // An "http://" or "https://" page (lower case) in the default browser, started detached.
  // A failure to start the browser propagates.
  bool open_external(const nlohmann::json& url) const;

  // Native file dialogs on the first window. With no window open, or when cancelled, the
  // empty value comes back; a dialog's own failure propagates.
  std::string choose_folder() const;
  std::vector<std::string> choose_files() const;
  std::string choose_rekordbox_db() const;

  // onde_morceau (track waveform): the preview heights of the rekordbox track `pid` (number
  // or text), read again from its .DAT at each call. Empty for an unknown track, no stored
  // analysis, a .DAT that is not a regular file inside the share folder once links and ".."
  // are resolved, or a damaged section. Throws what `library` throws and std::system_error
  // when the file cannot be read.
  std::vector<int> onde_morceau(const nlohmann::json& pid) const;

  // Saves the studio preview `token`'s M3U8 where the user chooses: {"saved": true}, or
  // {"saved": false} when the dialog is cancelled, or {"error": message} for the studio's
  // refusal (asked before any dialog) or a file-system failure. The file is written to a
  // temporary sibling, flushed and renamed over the target, so an earlier file stays whole
  // on failure. Throws std::runtime_error when no window is open.
  nlohmann::json enregistrer_m3u_studio(const nlohmann::json& token, const nlohmann::json& nom) const;

  // Saves a tracklist text (`format` one of TRACKLIST_FORMATS' keys, `texte` at most
  // TRACKLIST_MAX_CHARS characters) the same way: {"fichier": file name without folder},
  // {"annule": true} when cancelled, {"error": INVALID_TRACKLIST} for refused arguments
  // (no dialog), {"error": message} for a file-system failure. Throws std::runtime_error
  // when no window is open.
  nlohmann::json exporter_tracklist_catalogue(const nlohmann::json& nom, const nlohmann::json& format,
                                              const nlohmann::json& texte) const;

  // Exports the collection in use (`collection` true) or a rekordbox XML file the user
  // picks to the root of a stick the user picks, after the checks of the target (the root
  // of a volume mounted directly in a mount root; FAT or exFAT, writable, removable) and a
  // confirmation. Answers {} when a dialog is cancelled or the confirmation declined,
  // {"error": usb_mount_refusal(the mount roots) or USB_VOLUME_REFUSAL}, {"error": the export's message},
  // or the export's summary {"morceaux", "playlists", "avis"}. Throws std::system_error
  // when the mount table cannot be read. Blocks until the export ends.
  nlohmann::json exporter_cle_usb(const nlohmann::json& collection) const;
  // Shares the playlist `pid` (its decimal text) with the phone app and answers the share's
  // sentence. Catches nothing: a refusal or an account error fails the bridge call.
  std::string partager_playlist_mobile(const nlohmann::json& pid) const;

  // Reviews the phone's corrections of the shared playlist `pid`, or of an XML file the
  // user picks when `pid` is absent, empty or zero: each slice of tag corrections and each
  // order plan is confirmed in a yes/no dialog of the first window, then applied, and the
  // applied order remembered once rekordbox holds it. Answers the summary, one line per
  // group ("Playlist inconnue.", SHARE_FIRST or the
  // empty text after a cancelled dialog end it early). From the reading of the collection
  // on, every error ends the review with its text as the last line; batches applied before
  // it stay. Throws what the share identity or the file dialog throw.
  std::string revoir_playlists_mobile(const nlohmann::json& pid) const;
  // The phone sync. Each may run beside the others and beside the upload thread; the
  // record of the last upload is guarded by one lock held only for short steps.
  // The dry run's report, or {"error": message} for any failure.
  nlohmann::json apercu_collection_mobile() const;
  // Starts the upload on its own thread, or answers the id of the one running:
  // {"id": 32 hex digits}, or {"error": message} (no account, no thread: the record then
  // ends as "error" with that message, never "running").
  nlohmann::json synchroniser_collection_mobile();
  // A copy of the record of upload `identifiant` ("id", "status", "fait", "total",
  // "message", then "result" or "error"), or the fixed error map for any other id.
  nlohmann::json etat_collection_mobile(const nlohmann::json& identifiant) const;
  // Reads and applies the phone's changes after the main window's confirmation; a French
  // text in every case (the wait text while an upload runs).
  std::string revoir_collection_mobile() const;

 private:
  std::shared_ptr<WindowKit> kit_;
  Spawner spawn_;
  CataloguePanel catalogue_;
  std::function<std::shared_ptr<const tessera::rekordbox::Library>()> library_;
  std::filesystem::path share_root_;
  std::function<std::string(const std::string&)> m3u_;
  base::fsutil::FileOps* file_ops_;
  std::function<tessera::usbexport::ExportSummary(const std::filesystem::path&, const std::filesystem::path&)>
      export_stick_;
  tessera::usbexport::VolumeWorld volumes_;
  std::function<std::vector<std::filesystem::path>()> mount_roots_;
  std::function<std::filesystem::path()> rekordbox_db_;
  std::shared_ptr<tessera::compte::Compte> compte_;
  tessera::playlist_mobile::World mobile_;
  CollectionSyncWorld sync_world_;
  mutable std::mutex sync_lock_;
  std::shared_ptr<nlohmann::json> sync_state_;  // the record; replaced whole at each start
};

}  // namespace desktop
