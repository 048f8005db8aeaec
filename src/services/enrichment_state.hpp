// The state the collection manager keeps for its enrichment jobs and tools: their seams,
// the cache of Mixed In Key's songs and the table of background jobs over chosen tracks
// (online enrichment, scan, energy computation, calibration).
// Callers: the manager builds one (services/manager.hpp); the enrichment routes of the
// group "manage" start, list and cancel jobs through it and read its seams.
// Thread-safety: the job table and the Mixed In Key cache guard themselves; job threads
// read the manager's catalogue through its own lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "services/manager.hpp"
#include "tessera/analysis/energy.hpp"
#include "tessera/analysis/energy_mik.hpp"
#include "tessera/enrichment/jobs.hpp"
#include "tessera/enrichment/mik_songs.hpp"
#include "tessera/enrichment/scan.hpp"
#include "tessera/online/enrich.hpp"

namespace services {

// What the enrichment jobs and tools reach; empty members are the running program's.
struct EnrichmentWorld {
  std::function<std::filesystem::path()> mik_db;        // mik::MIK_DB
  tessera::enrichment::MikSongs::Reader read_mik;       // mik::read_songs
  tessera::enrichment::ScanWorld scan{};                // its collection, index and targets: the manager's
  tessera::enrich::World enrich{};                      // enrich::real_world
  std::function<tessera::energy::Features(const std::filesystem::path&, double bpm)> features;  // energy::features
  std::function<std::shared_ptr<const tessera::energy_mik::Model>()> mik_model;  // energy_mik::load_model
  std::function<nlohmann::ordered_json(const tessera::manage::CatalogTrack& track)> compute_estimate;  // energy_store::compute
  std::function<std::filesystem::path()> model_file;    // ENERGY_MODEL_FILE
};

// The state of the enrichment jobs and tools in the manager. The scan's empty seams take
// the manager's edition, collection, sound index and filing targets.
struct EnrichmentState {
  EnrichmentState(Manager& manager, EnrichmentWorld world);
  EnrichmentWorld world;
  tessera::enrichment::MikSongs mik;
  tessera::enrichment::JobTable jobs;  // last: its threads end before the rest goes
};

}  // namespace services
