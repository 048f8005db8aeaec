// The batch library of the write tests served to the insight route groups: the collection
// read through a LibraryCache (so every change of master.db gives a new snapshot), writes
// through write_memberships with the batch library's seams, today fixed, and calls made
// without a socket.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/insights_support.hpp"
#include "api/rekordbox_api.hpp"
#include "support/api_calls.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"
#include "services/collection.hpp"

namespace insights_testing {

using nlohmann::json;
using nlohmann::ordered_json;

class RoutesFixture : public ::testing::Test {
 protected:
  RoutesFixture()
      : data_("XDG_DATA_HOME", (home_.path() / "data").c_str()), home_env_("HOME", home_.path().c_str()), app_("test") {}

  // The world after lib_ was written; its writes are told to `collection` when one is given.
  api::insights::World world(std::shared_ptr<services::Collection> collection = nullptr) {
    cache_ = std::make_shared<services::LibraryCache>(lib_.db(), home_.path() / "snapshot");
    api::insights::World w;
    w.collection = collection;
    w.library = [cache = cache_] { return cache->get(); };
    api::rekordbox_api::World rb;
    rb.collection = collection;
    rb.database = [this] { return lib_.db(); };
    rb.backup_dir = [this] { return lib_.backups; };
    rb.batch_world = lib_.world;
    w.write = [rb](const tessera::rbops::Tracklists& add, const tessera::rbops::Tracklists& remove) {
      return api::rekordbox_api::write_memberships(add, remove, rb);
    };
    w.database = [this] { return lib_.db(); };
    w.today = [] { return std::string("2025-03-31"); };
    w.exists = [](const std::string&) { return true; };
    return w;
  }

  void rekordbox_runs() {
    lib_.processes_at = [](int) {
      return std::string("412 /Applications/rekordbox 6/rekordbox.app/Contents/MacOS/rekordbox\n");
    };
  }

  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& body = "",
                            const std::string& type = "application/json") {
    return testing_support::call_json(app_, method, path, body, type);
  }

  std::vector<std::string> entries_of(const std::string& playlist) {
    return testing_support::entries_of(lib_.open(), playlist);
  }

  testing_support::TempDir home_;
  testing_support::ScopedEnv data_;
  testing_support::ScopedEnv home_env_;
  batch_testing::BatchLibrary lib_;
  std::shared_ptr<services::LibraryCache> cache_;
  web::Application app_;
};

}  // namespace insights_testing
