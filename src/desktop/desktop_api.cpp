/*
 * Builds the object behind the page's calls and ties its methods to the bridge. The constructor
 * fills the gaps in the world it is given with the real services, so that later calls can use
 * those members without testing them. Registration then wraps each method in a lambda that takes
 * the positional arguments, locks a weak pointer to the object and turns the result into JSON. The
 * object must already be owned by a shared_ptr when registration runs, since an empty weak pointer
 * would make each call fail.
 */
#include "desktop/desktop_api.hpp"

#include "base/fsutil.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"
#include "services/app_state.hpp"

namespace desktop {

using nlohmann::json;

// `world` is emptied member by member here, so the body below tests the moved-to members and reads
// from `world` only `state`, which is not moved. The sync record starts as an empty object, which
// counts as no upload running.
DesktopApi::DesktopApi(std::shared_ptr<WindowKit> kit, DesktopWorld world)
    : kit_(std::move(kit)),
      spawn_(std::move(world.spawn)),
      catalogue_(std::move(world.catalogue)),
      library_(std::move(world.library)),
      share_root_(std::move(world.share_root)),
      m3u_(std::move(world.m3u)),
      file_ops_(world.file_ops),
      export_stick_(std::move(world.export_stick)),
      volumes_(std::move(world.volumes)),
      mount_roots_(std::move(world.mount_roots)),
      rekordbox_db_(std::move(world.rekordbox_db)),
      compte_(std::move(world.compte)),
      mobile_(std::move(world.mobile)),
      sync_world_(std::move(world.sync)),
      sync_state_(std::make_shared<json>(json::object())) {
  if (!export_stick_) {
    export_stick_ = [](const std::filesystem::path& source, const std::filesystem::path& root) {
      return tessera::usbexport::exporter(source, root);
    };
  }
  if (!mount_roots_) mount_roots_ = base::paths::stick_mount_roots;
  // Asked again at each use, whereas the default share folder below is read once, at construction.
  if (!rekordbox_db_) rekordbox_db_ = [] { return tessera::rekordbox::REKORDBOX_DB(); };
  // One state feeds the library, studio and catalogue defaults, so that they agree with each
  // other. The lambdas keep what its accessors return, not the state itself.
  const auto state = world.state ? world.state : std::make_shared<services::AppState>();
  if (!library_) library_ = [collection = state->collection()] { return collection->library(); };
  if (share_root_.empty()) share_root_ = tessera::anlz::SHARE_ROOT();
  if (!m3u_) {
    // The database is fetched from the collection at each call, not captured once.
    m3u_ = [sessions = state->sessions(), collection = state->collection()](const std::string& token) {
      return services::m3u_bytes(*sessions, token, collection->database());
    };
  }
  // The one sync member filled here, because the review calls it without a test. The other sync
  // members stay empty and are tested where they are used.
  if (!sync_world_.catalog) sync_world_.catalog = [manager = state->manager()] { return manager->current_catalog(); };
  // A plain pointer that is not owned: operations passed in must outlive this object.
  if (!file_ops_) file_ops_ = &owner_only_ops();
  if (!spawn_) spawn_ = spawn_detached;
  if (!catalogue_) {
    // Returns normally after the warning, so a page call that reaches it does not fail.
    catalogue_ = [](Window*, const std::string& url) {
      base::logging::get("desktop")->warn("Le panneau du catalogue n'est pas encore disponible ({})", url);
    };
  }
}

void DesktopApi::register_methods(Bridge& bridge) {
  // The kit holds its windows, a window its bridge and this object the kit: a method that
  // held this object would keep all of them alive for good. The start-up owns it instead.
  auto self = [weak = weak_from_this()] {
    // The returned shared_ptr lives to the end of the calling expression, which keeps the object
    // alive for the whole method even if the start-up lets go meanwhile.
    auto api = weak.lock();
    // Thrown as a BridgeError so that the page receives this text as it is, without the prefix put
    // before other failures.
    if (!api) throw BridgeError(std::string(kNoBridge));
    return api;
  };
  bridge.add("choose_folder", {}, [self](const json&) { return json(self()->choose_folder()); });
  bridge.add("choose_files", {}, [self](const json&) { return json(self()->choose_files()); });
  bridge.add("choose_rekordbox_db", {}, [self](const json&) { return json(self()->choose_rekordbox_db()); });
  // Called without an argument, it opens the site's root.
  bridge.add("open_quillmarsh", {{"path", json("/")}},
             [self](const json& args) { return json(self()->open_quillmarsh(args[0])); });
  // std::nullopt marks a required argument: the bridge refuses the call before the lambda runs, so
  // args[0] always exists here.
  bridge.add("open_catalogue_url", {{"url", std::nullopt}},
             [self](const json& args) { return json(self()->open_catalogue_url(args[0])); });
  bridge.add("open_external", {{"url", std::nullopt}},
             [self](const json& args) { return json(self()->open_external(args[0])); });
  bridge.add("onde_morceau", {{"pid", std::nullopt}},
             [self](const json& args) { return json(self()->onde_morceau(args[0])); });
  bridge.add("enregistrer_m3u_studio", {{"token", std::nullopt}, {"nom", std::nullopt}},
             [self](const json& args) { return self()->enregistrer_m3u_studio(args[0], args[1]); });
  bridge.add("exporter_tracklist_catalogue", {{"nom", std::nullopt}, {"format", std::nullopt}, {"texte", std::nullopt}},
             [self](const json& args) { return self()->exporter_tracklist_catalogue(args[0], args[1], args[2]); });
  // Without an argument the export asks for an XML file; the page must pass true to export the
  // collection in use.
  bridge.add("exporter_cle_usb", {{"collection", json(false)}},
             [self](const json& args) { return self()->exporter_cle_usb(args[0]); });
  bridge.add("partager_playlist_mobile", {{"pid", std::nullopt}},
             [self](const json& args) { return json(self()->partager_playlist_mobile(args[0])); });
  // The empty default leads to the choice of an XML file instead of a shared playlist.
  bridge.add("revoir_playlists_mobile", {{"pid", json("")}},
             [self](const json& args) { return json(self()->revoir_playlists_mobile(args[0])); });
  bridge.add("apercu_collection_mobile", {}, [self](const json&) { return self()->apercu_collection_mobile(); });
  bridge.add("synchroniser_collection_mobile", {},
             [self](const json&) { return self()->synchroniser_collection_mobile(); });
  // The id has no default, so a page must keep the one it got when it started the upload.
  bridge.add("etat_collection_mobile", {{"identifiant", std::nullopt}},
             [self](const json& args) { return self()->etat_collection_mobile(args[0]); });
  bridge.add("revoir_collection_mobile", {}, [self](const json&) { return json(self()->revoir_collection_mobile()); });
}

}  // namespace desktop
