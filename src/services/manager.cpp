/*
 * Wires the collection manager together: empty seams are filled first, then the catalogue and the
 * resumption are built on lambdas that look the seams up again at each call. The enrichment state
 * comes last because it takes the manager itself, and the default Mixed In Key levels come from
 * it. The public methods mostly forward to these parts.
 */
#include "services/manager.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "services/collection.hpp"
#include "services/enrichment_state.hpp"
#include "services/filing_settings.hpp"
#include "services/own_writes.hpp"
#include "services/reviews.hpp"
#include "tessera/core/edition.hpp"
#include "tessera/rekordbox/installation.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace services {

namespace {

namespace energy_store = tessera::energy_store;
namespace manage = tessera::manage;
namespace rekordbox = tessera::rekordbox;
namespace rbwrite = tessera::rbwrite;
namespace rbbatch = tessera::rbbatch;

// Fills the empty seams in order of need: the default collection asks database(), and the later
// defaults capture the collection. mik stays empty here, since its default needs the enrichment
// state that the constructor makes afterwards.
ManagerWorld with_program_defaults(ManagerWorld w) {
  if (!w.database) w.database = [] { return rekordbox::REKORDBOX_DB(); };
  if (!w.backup_dir) w.backup_dir = [] { return rbwrite::BACKUP_DIR(); };
  // The collection receives the path as it is now, not the seam, so a database seam that answers
  // differently later does not move it.
  if (!w.collection) w.collection = std::make_shared<Collection>(w.database());
  // The lambda captures its own shared_ptr, not w, which is a local gone after the return; the
  // collection thus lives as long as its users.
  if (!w.workdir) w.workdir = [collection = w.collection] { return collection->workdir() / "catalog"; };
  if (!w.read_catalog) w.read_catalog = manage::read_catalog;
  if (!w.load_store) w.load_store = [] { return energy_store::load(); };
  if (!w.processes) w.processes = rbwrite::running_processes;
  if (!w.resume_at_launch) {
    w.resume_at_launch = [](const std::filesystem::path& db, const std::filesystem::path& backup_dir) {
      return rbbatch::resume_at_launch(db, backup_dir);
    };
  }
  if (!w.publique) w.publique = tessera::edition::PUBLIQUE;
  if (!w.current_library) w.current_library = [collection = w.collection] { return collection->library(); };
  // The collection's index, built again only when the library changes.
  if (!w.sound_index) {
    w.sound_index = [collection = w.collection](const rekordbox::Library& library) {
      return collection->sound_index(&library);
    };
  }
  if (!w.targets) w.targets = [](const rekordbox::Library& library) { return services::filing_playlists(library); };
  if (!w.share_root) w.share_root = [database = w.database] { return rekordbox::installation_of(database()).share; };
  // Unlike the defaults above, this wraps the batch and restore seams a caller supplied as well,
  // and must wait until the collection is settled.
  w.batch_world = noting_own_writes(std::move(w.batch_world), w.collection);
  w.restore_world = noting_own_writes(std::move(w.restore_world), w.collection);
  return w;
}

}  // namespace

// The catalogue and the resumption reach the world through the manager's seams as they
// are at each call: the Mixed In Key levels are only set once the enrichment state exists.
Manager::Manager(ManagerWorld world)
    : world_(with_program_defaults(std::move(world))),
      catalogue_(CatalogueWorld{[this] { return world_.database(); }, [this] { return world_.workdir(); },
                                [this](const std::filesystem::path& db, const std::filesystem::path& workdir) {
                                  // Capturing this is sound because the mutex in LaunchResumption
                                  // makes Manager neither copyable nor movable, so its address
                                  // stays the same.
                                  return world_.read_catalog(db, workdir);
                                },
                                [this] { return world_.load_store(); }, [this] { return world_.mik(); }}),
      resumption_(ResumptionWorld{[this] { return world_.database(); }, [this] { return world_.backup_dir(); },
                                  [this](const std::filesystem::path& db, const std::filesystem::path& backup_dir) {
                                    return world_.resume_at_launch(db, backup_dir);
                                  },
                                  [this] { return world_.publique(); }}),
      reviews_(std::make_shared<Reviews>()) {
  // The manager is handed over before its constructor ends: the other members are built, but
  // enrichment_ is null until make_shared returns and world_.mik may still be empty.
  enrichment_ = std::make_shared<EnrichmentState>(*this, world_.enrichment ? *world_.enrichment : EnrichmentWorld{});
  if (!world_.mik) {
    // Mixed In Key's levels come from the songs kept in memory, read again only when its
    // database changes, rather than from a copy of the database at every catalogue call.
    world_.mik = [this] { return mik_levels(enrichment_->mik); };
  }
}

std::shared_ptr<const Catalog> Manager::current_catalog() { return catalogue_.current(); }

// The process list is fetched afresh at each call, so a program closed since the last one no
// longer blocks.
std::vector<std::string> Manager::ready() const { return rbwrite::blocking_programs(world_.processes()); }

bool Manager::reprise_a_faire() const { return resumption_.reprise_a_faire(); }

nlohmann::ordered_json Manager::reprise_lancement() { return resumption_.reprise_lancement(); }

// Computed from the database now, past the catalogue's cache, so it can be newer than the
// catalogue last handed out.
std::string Manager::signature_text() const { return rekordbox::signature_text(world_.database()); }

nlohmann::ordered_json Manager::sync_state() { return catalogue_.sync_state(); }

}  // namespace services
