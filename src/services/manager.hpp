// The collection manager's state, one per application (AppState::manager): its seams,
// the catalogue with its energy overlay (services/catalogue.hpp), the resumption at launch
// of write batches an earlier run left unfinished (services/launch_resumption.hpp; the home
// page serves the resumption page while one waits), the programs that block writes, the
// enrichment jobs with the Mixed In Key cache (services/enrichment_state.hpp) and the
// playlist review opinions given in this run (services/reviews.hpp).
// Callers: the route group "manage" turns requests into calls on it; the home page asks
// reprise_a_faire; the studio, the catalogue files and the desktop's sync read
// current_catalog, each through the application's state.
// Thread-safety: as the catalogue's and the resumption's own (see their headers).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "services/catalogue.hpp"
#include "services/launch_resumption.hpp"
#include "tessera/analysis/energy_store.hpp"
#include "tessera/rbwrite/historique.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::anlz {
class SoundIndex;
}

namespace services {

struct EnrichmentWorld;  // services/enrichment_state.hpp
struct EnrichmentState;
class Reviews;  // services/reviews.hpp
class Collection;  // services/collection.hpp

// What the collection manager reaches; empty members are the running program's.
struct ManagerWorld {
  std::function<std::filesystem::path()> database;    // REKORDBOX_DB
  std::function<std::filesystem::path()> backup_dir;  // BACKUP_DIR
  // The collection in use (its library, sound index, work folder and own writes); null:
  // one of the manager's own over database().
  std::shared_ptr<Collection> collection{};
  std::function<std::filesystem::path()> workdir;     // the catalogue's snapshot folder: the collection's / "catalog"
  std::function<Catalog(const std::filesystem::path& db, const std::filesystem::path& workdir)> read_catalog;
  std::function<nlohmann::ordered_json()> load_store;              // the estimate store (energy_store::load)
  std::function<tessera::energy_store::MikEnergies()> mik;         // Mixed In Key's levels by path (default: its cached songs)
  std::function<std::string()> processes;                          // the process list's text
  std::function<nlohmann::ordered_json(const std::filesystem::path& db, const std::filesystem::path& backup_dir)>
      resume_at_launch;
  std::function<bool()> publique;  // the public edition
  // The current library (the collection's), its sound index and the filing targets (the
  // user's targets less the event playlists), for the My Tag proposals.
  std::function<std::shared_ptr<const tessera::rekordbox::Library>()> current_library;
  std::function<std::shared_ptr<const tessera::anlz::SoundIndex>(const tessera::rekordbox::Library&)> sound_index;
  std::function<std::set<std::string>(const tessera::rekordbox::Library&)> targets;
  std::function<std::filesystem::path()> share_root;  // rekordbox's analysis files (installation_of(database()).share)
  tessera::rbbatch::World batch_world{};         // the seams of the batches the routes run
  tessera::historique::World restore_world{};    // and of the restores
  // The seams of the enrichment jobs and tools (the program's when null).
  std::shared_ptr<const EnrichmentWorld> enrichment{};
  // The language model of the playlist reviews (judge::Transport; judge::via_claude_code
  // when empty).
  std::function<nlohmann::json(const nlohmann::ordered_json& request, const std::string& key)> transport{};
};

// The collection manager's state. One per application (its AppState); tests make their
// own.
class Manager {
 public:
  explicit Manager(ManagerWorld world = {});

  // The catalogue with the energy overlay. Reads the library again only when its change
  // signature differs from the cached one. Throws RekordboxUnavailable: the text of
  // rekordbox::missing_library_text(db) without master.db, and the reader's
  // "Base Rekordbox introuvable : ..." or "Base Rekordbox illisible : ..."; a failed read
  // keeps the previous catalogue and signature.
  std::shared_ptr<const Catalog> current_catalog();

  // The display names of the running programs that block writes ("Rekordbox", "Lexicon").
  std::vector<std::string> ready() const;

  // True while this process has not done its resumption pass and a batch journal is
  // unfinished. Failures to list the journals pass.
  bool reprise_a_faire() const;

  // The resumption pass: the engine's answer with a French "message". A blocked pass
  // leaves the resumption to do.
  nlohmann::ordered_json reprise_lancement();

  // The signature text of the library now: "[[mtime_ns, size], ...]" or "null".
  std::string signature_text() const;

  // The sync-state audit of a private copy of the library, with its "signature"; made
  // again only when the library's signature changed. Throws RekordboxUnavailable without
  // master.db; other failures pass, caching nothing and leaving no work folder.
  nlohmann::ordered_json sync_state();

  const ManagerWorld& world() const { return world_; }
  // The jobs, the Mixed In Key cache and the seams of the enrichment routes.
  EnrichmentState& enrichment() { return *enrichment_; }
  // The playlist review opinions given in this run.
  Reviews& reviews() { return *reviews_; }

 private:
  ManagerWorld world_;
  CatalogueCache catalogue_;
  LaunchResumption resumption_;
  std::shared_ptr<Reviews> reviews_;
  std::shared_ptr<EnrichmentState> enrichment_;  // last: its job threads read the members above
};

}  // namespace services
