// The worlds of the manager's and the intake's routes on a library a test made in a folder
// or a Wine prefix of its own: no program running, room on every disk, signed out of the
// cloud, no lookup and no estimate (the manager's from manager_world.hpp, which needs no
// definition). And the smallest library whose settings a test changes.
// Header only; the intake's world needs TESSERA_COVER_FILE defined by the test program.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/intake_api.hpp"
#include "api/rekordbox_api.hpp"
#include "services/collection.hpp"
#include "services/filing_settings.hpp"
#include "support/manager_world.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/compte/compte.hpp"

namespace testing_support {

// Where the intake's routes read the library and put what they write.
struct IntakePlaces {
  std::filesystem::path database;
  std::shared_ptr<services::LibraryCache> cache;  // the library as the routes read it
  std::filesystem::path backups;
  std::filesystem::path ledger;
  std::filesystem::path root;  // the filing root
  std::filesystem::path downloads;
  int workers = 1;
  tessera::rbbatch::World batch = idle_batch_world();  // the seams of the batches it writes
  // The one collection the application hands to the intake and the rekordbox group: their
  // writes are told to it. Null: none is told.
  std::shared_ptr<services::Collection> collection{};
};

// The intake's routes on `places`: the private edition signed out (the cloud client's own
// refusal), no lookup and no estimate, commands run for real, the playlists written by the
// rekordbox routes' batch.
inline api::intake_api::World intake_world(const IntakePlaces& places) {
  using nlohmann::ordered_json;
  api::intake_api::World w;
  w.library = [cache = places.cache] { return cache->get(); };
  w.targets = [](const tessera::rekordbox::Library& l) {
    return services::filing_playlists(l, services::DEFAULT_EXCLUDED_FOLDERS);
  };
  w.publique = false;
  w.workers = places.workers;
  w.describe.lookup = [](const std::string&, const std::string&) { return std::optional<tessera::lookup::TrackInfo>(); };
  w.describe.estimate = [](const std::filesystem::path&, double) { return 0; };
  w.describe.estimate_key = [](const std::filesystem::path&) {
    return std::optional<std::pair<std::string, double>>();
  };
  w.describe.estimate_bpm = [](const std::filesystem::path&) { return std::optional<std::pair<double, double>>(); };
  w.nouveau = [](const std::string&, const std::string&, const tessera::playlists::MembershipMap&,
                 const std::set<std::string>&, const std::map<std::string, std::string>&) -> ordered_json {
    throw tessera::compte::CompteErreur(std::string(tessera::compte::kSignInMessage));
  };
  w.seuils = [] { return std::make_pair(0.45, 1.5); };
  w.energy_range = [](std::string_view) { return std::optional<std::pair<int, int>>(); };
  w.run = [](const std::vector<std::string>& argv, const base::subprocess::Options& options) {
    return base::subprocess::run(argv, options);
  };
  w.batch_world = places.batch;
  const auto db = places.database;
  const auto backups = places.backups;
  w.collection = places.collection;
  w.write_memberships = [db, backups, cache = places.cache, collection = places.collection,
                         batch = w.batch_world](const tessera::rbops::Tracklists& add) {
    api::rekordbox_api::World rw;
    rw.batch_world = batch;
    rw.collection = collection;
    rw.database = [db] { return db; };
    rw.backup_dir = [backups] { return backups; };
    rw.library = [cache] { return cache->get(); };
    return api::rekordbox_api::write_memberships(add, {}, rw);
  };
  w.database = [db] { return db; };
  w.backup_dir = [backups] { return backups; };
  w.ledger = places.ledger;
  w.root = places.root;
  w.downloads = places.downloads;
  w.cover_file = TESSERA_COVER_FILE;
  return w;
}

// A test's folder holding, in its subfolder `name`, a library read with the test key: the
// track "Un" (its file, beside the subfolder, is not made) and the playlist "Set", the
// settings beside master.db with the sync off.
struct OneTrackLibrary {
  explicit OneTrackLibrary(const std::string& name) : builder(tmp / name) {
    builder.add_track({.id = "1", .title = "Un", .folder_path = (tmp / "Un.mp3").string()});
    builder.add_playlist({.id = "10", .name = "Set"});
    db = builder.write();
  }

  TempDir tmp;
  ScopedEnv key{"REKORDBOX_MASTER_DB_KEY", rekordbox::kTestKey};
  rekordbox::LibraryBuilder builder;
  std::filesystem::path db;
};

}  // namespace testing_support
