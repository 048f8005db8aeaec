// The duplicates listing after a change of the library: after the application's own merge
// the next listing shows it; after another program's change the groups found before are
// answered at once while one search aside finds the new ones, and the next listing after
// it answers them. The search waits in the world's aside seam until the test runs it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "api/duplicates_api.hpp"
#include "api/rekordbox_api.hpp"
#include "support/api_calls.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"
#include "services/collection.hpp"

namespace {

using batch_testing::BatchLibrary;
using nlohmann::ordered_json;

// "Song" by Alpha twice: 5 in Set, 6 in Chill.
class KeptDuplicates : public ::testing::Test {
 protected:
  KeptDuplicates()
      : data_("XDG_DATA_HOME", (home_.path() / "data").c_str()), home_env_("HOME", home_.path().c_str()), app_("test") {
    lib_.builder.add_track({.id = "5", .title = "Song", .artist = "Alpha", .folder_path = "/m/a5.mp3"});
    lib_.builder.add_track({.id = "6", .title = "Song", .artist = "Alpha", .folder_path = "/m/a6.mp3"});
    lib_.builder.add_entry({.playlist_id = "10", .content_id = "5", .track_no = 4});
    lib_.builder.add_entry({.playlist_id = "11", .content_id = "6", .track_no = 2});
    lib_.write();
    cache_ = std::make_shared<services::LibraryCache>(lib_.db(), home_.path() / "snapshot");
    // The collection the application hands to both groups: the merge's write is told to it.
    const auto collection = std::make_shared<services::Collection>(lib_.db());
    api::insights::World world;
    world.collection = collection;
    world.library = [cache = cache_] { return cache->get(); };
    world.latest = [cache = cache_] { return cache->if_read(); };
    world.exists = [this](const std::string&) {
      ++file_tests_;
      return true;
    };
    world.aside = [this](std::function<void()> work) { asides_.push_back(std::move(work)); };
    api::rekordbox_api::World rb;
    rb.database = [this] { return lib_.db(); };
    rb.backup_dir = [this] { return lib_.backups; };
    rb.batch_world = lib_.world;
    rb.collection = collection;
    world.write = [rb](const tessera::rbops::Tracklists& add, const tessera::rbops::Tracklists& remove) {
      return api::rekordbox_api::write_memberships(add, remove, rb);
    };
    app_.mount(api::duplicates_bp(world));
  }
  // The playlists of copy `id` in a listing.
  static nlohmann::json playlists_of(const nlohmann::json& listing, const std::string& id) {
    for (const auto& group : listing["groups"]) {
      for (const auto& copy : group["copies"]) {
        if (copy["id"] == id) return copy["playlists"];
      }
    }
    return nullptr;
  }
  nlohmann::json list() {
    const auto [status, answer] = testing_support::call_json(app_, "GET", "/api/duplicates", "", "application/json");
    EXPECT_EQ(status, 200);
    return answer;
  }

  testing_support::TempDir home_;
  testing_support::ScopedEnv data_;
  testing_support::ScopedEnv home_env_;
  BatchLibrary lib_;
  std::shared_ptr<services::LibraryCache> cache_;
  web::Application app_;
  int file_tests_ = 0;
  std::vector<std::function<void()>> asides_;
};

// A merge is the application's own write: the next listing shows it, its search made by
// the request itself.
TEST_F(KeptDuplicates, AfterTheApplicationsOwnMergeTheNextListingShowsIt) {
  const nlohmann::json first = list();
  ASSERT_EQ(playlists_of(first, "6"), nlohmann::json({"Chill"}));
  EXPECT_TRUE(asides_.empty());  // the first groups are found by the request itself
  const auto [status, merged] = testing_support::call_json(app_, "POST", "/api/duplicates/merge",
                                                           R"({"keep": "6", "others": ["5"]})", "application/json");
  ASSERT_EQ(status, 200) << merged.dump();
  const int file_tests = file_tests_;
  const nlohmann::json after = list();
  EXPECT_EQ(playlists_of(after, "6"), nlohmann::json({"Chill", "Set"}));
  EXPECT_GT(file_tests_, file_tests);
  EXPECT_TRUE(asides_.empty());
  const int searched = file_tests_;
  EXPECT_EQ(list(), after);
  EXPECT_EQ(file_tests_, searched);
}

// Another program's change: the groups found before are listed at once while one search
// aside finds those of the changed library, which the next listing after it answers.
TEST_F(KeptDuplicates, AfterAnotherProgramsChangeTheLastGroupsAreListedWhileOneSearchFindsTheNew) {
  const nlohmann::json first = list();
  ASSERT_EQ(playlists_of(first, "6"), nlohmann::json({"Chill"}));
  lib_.open().run("UPDATE djmdPlaylist SET Name = 'Calme' WHERE ID = '11'");
  const int file_tests = file_tests_;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list(), first);
  ASSERT_EQ(asides_.size(), 1u);  // one search, waiting in its seam
  EXPECT_EQ(file_tests_, file_tests);
  std::thread(asides_.front()).join();
  EXPECT_GT(file_tests_, file_tests);
  const nlohmann::json after = list();
  EXPECT_EQ(playlists_of(after, "6"), nlohmann::json({"Calme"}));
  EXPECT_EQ(asides_.size(), 1u);
}

}  // namespace
