// The enrichment part of the collection manager's route group "manage" (/api/manage): the
// background jobs over chosen tracks (online enrichment, scan, energy computation,
// calibration) with their progress, results and cancellation, the one-track tools (sound
// neighbours, Mixed In Key data, mashup partners, set ordering) and the energy routes.
// Routes: POST /enrich, POST /scan, GET /jobs, DELETE /jobs/<job_id>, GET /scan/<job_id>,
// POST /scan/<job_id>/cancel, GET /sound/<track_id>, GET /mik/<track_id>,
// GET /mashups/<track_id>, POST /order, GET /energy, GET /energy/mirabel,
// POST /energy/mirabel/compute, POST /energy/mirabel/propose, POST /energy/calibrate.
// Callers: `managing` registers them on its group; the manager holds the state below.
// Thread-safety: the job table and the Mixed In Key cache guard themselves; job threads
// read the manager's catalogue through its own lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "api/manage_api.hpp"
#include "tessera/analysis/energy.hpp"
#include "tessera/analysis/energy_mik.hpp"
#include "tessera/enrichment/jobs.hpp"
#include "tessera/enrichment/mik_songs.hpp"
#include "tessera/enrichment/scan.hpp"
#include "tessera/online/enrich.hpp"

namespace api::manage_api {

// What the enrichment routes reach; empty members are the running program's.
struct EnrichmentWorld {
  std::function<std::filesystem::path()> mik_db;        // mik::MIK_DB
  tessera::enrichment::MikSongs::Reader read_mik;       // mik::read_songs
  tessera::enrichment::ScanWorld scan{};                // its collection, index and targets: the manager's
  tessera::enrich::World enrich{};                      // enrich::real_world
  std::function<tessera::energy::Features(const std::filesystem::path&, double bpm)> features;  // energy::features
  std::function<std::shared_ptr<const tessera::energy_mik::Model>()> mik_model;  // energy_mik::load_model
  std::function<nlohmann::ordered_json(const tessera::manage::CatalogTrack& track)> compute_estimate;  // energy_store::compute
  std::function<std::filesystem::path()> store_file;    // energy_store::STORE_FILE
  std::function<std::filesystem::path()> model_file;    // ENERGY_MODEL_FILE
};

// The state the enrichment routes keep in the manager.
struct EnrichmentState {
  EnrichmentState(Manager& manager, EnrichmentWorld world);
  EnrichmentWorld world;
  tessera::enrichment::MikSongs mik;
  tessera::enrichment::JobTable jobs;  // last: its threads end before the rest goes
};

// Registers the routes above on `group`.
void enrichment_routes(web::RouteGroup& group, const std::shared_ptr<Manager>& manager);

}  // namespace api::manage_api
