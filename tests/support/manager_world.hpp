// The worlds of the batches and of the collection manager on a library a test made: no
// program running, room on every disk, no stored estimates, no Mixed In Key. Header only.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "services/manager.hpp"
#include "tessera/rbwrite/rbbatch.hpp"

namespace testing_support {

// The batches' seams: nothing running (test programs named after Lexicon may run beside the
// test: none blocks a write), a terabyte free; the settings file is the library's
// installation's.
inline tessera::rbbatch::World idle_batch_world() {
  tessera::rbbatch::World w;
  w.processes = [] { return std::string(); };
  w.free_bytes = [](const std::filesystem::path&) { return std::uint64_t{1} << 40; };
  return w;
}

// The world of the manager of the library at `db` (a path as the DJ pinned it), its backups
// in `backups` and its catalogue's snapshot in `catalog`: nothing running, room on the disk,
// no stored estimates, no Mixed In Key; its batches in idle_batch_world(). A test changes
// what it needs before making the manager.
inline services::ManagerWorld idle_manager_world(const std::filesystem::path& db,
                                                 const std::filesystem::path& backups,
                                                 const std::filesystem::path& catalog) {
  services::ManagerWorld w;
  w.database = [db] { return db; };
  w.backup_dir = [backups] { return backups; };
  w.workdir = [catalog] { return catalog; };
  w.processes = [] { return std::string(); };
  w.load_store = [] { return nlohmann::ordered_json::object(); };
  w.mik = [] { return tessera::energy_store::MikEnergies{}; };
  w.batch_world = idle_batch_world();
  w.restore_world.processes = [] { return std::string(); };
  return w;
}

// The manager of idle_manager_world(db, backups, catalog). Each has its own cache of answers.
inline std::shared_ptr<services::Manager> idle_manager(const std::filesystem::path& db,
                                                       const std::filesystem::path& backups,
                                                       const std::filesystem::path& catalog) {
  return std::make_shared<services::Manager>(idle_manager_world(db, backups, catalog));
}

}  // namespace testing_support
