/*
 * Completes the seams of the enrichment jobs, then builds the song cache and the job table on
 * them. A seam the caller gave is kept; an empty one takes the manager's or the library's
 * function.
 */
#include "services/enrichment_state.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "tessera/analysis/energy_store.hpp"
#include "tessera/analysis/mik.hpp"
#include "tessera/enrichment/estimates.hpp"

namespace services {

namespace {

namespace fs = std::filesystem;
namespace enrichment = tessera::enrichment;
namespace energy_store = tessera::energy_store;

EnrichmentWorld with_defaults(EnrichmentWorld w, Manager& m) {
  if (!w.mik_db) w.mik_db = [] { return tessera::mik::MIK_DB(); };
  if (!w.read_mik) w.read_mik = [](const fs::path& db) { return tessera::mik::read_songs(db); };
  auto& estimates = w.scan.estimates;
  const ManagerWorld& mw = m.world();
  if (!estimates.publique) estimates.publique = mw.publique;
  if (!estimates.library) estimates.library = mw.current_library;
  if (!estimates.sound_index) estimates.sound_index = mw.sound_index;
  if (!estimates.targets) estimates.targets = mw.targets;
  // Runs after the manager's four seams are in place, so the scan's own defaults find them already
  // set.
  w.scan = enrichment::with_defaults(std::move(w.scan));
  // `find_info` decides for the whole online world: when it is empty, the other members given with
  // it are replaced too.
  if (!w.enrich.find_info) w.enrich = tessera::enrich::real_world();
  if (!w.features) w.features = [](const fs::path& path, double bpm) { return tessera::energy::features(path, bpm); };
  if (!w.mik_model) w.mik_model = [] { return tessera::energy_mik::load_model(); };
  if (!w.compute_estimate) {
    w.compute_estimate = [](const tessera::manage::CatalogTrack& track) {
      return nlohmann::ordered_json(energy_store::compute(track));
    };
  }
  if (!w.model_file) w.model_file = [] { return enrichment::ENERGY_MODEL_FILE(); };
  return w;
}

}  // namespace

// `world` is declared before `mik`, so the cache receives completed seams. `jobs` keeps a
// reference to the manager, which must outlive this state.
EnrichmentState::EnrichmentState(Manager& manager, EnrichmentWorld given)
    : world(with_defaults(std::move(given), manager)),
      mik(world.mik_db, world.read_mik),
      jobs([&manager] { return manager.current_catalog(); }) {}

}  // namespace services
