// The /api/duplicates routes over a generated library: the listing and its order, the
// groups kept per snapshot, and merges written to master.db, refused or invalid.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/duplicates_api.hpp"
#include "api/rekordbox_api.hpp"
#include "support/api_calls.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"
#include "services/collection.hpp"

namespace {

namespace fs = std::filesystem;
using batch_testing::BatchLibrary;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Beside the batch library's tracks 1-4 and playlists 10 "Set", 11 "Chill", 21 "Dedans":
// "Song" by Alpha three times (5 in Set, 6 in Chill and Dedans, 7 nowhere, 7 without a file)
// and "Other" by Beta twice in no playlist.
class DuplicatesRoutes : public ::testing::Test {
 protected:
  // `more` adds to the library before it is written.
  explicit DuplicatesRoutes(const std::function<void(testing_support::rekordbox::LibraryBuilder&)>& more = {})
      : data_("XDG_DATA_HOME", (home_.path() / "data").c_str()), home_env_("HOME", home_.path().c_str()), app_("test") {
    auto& b = lib_.builder;
    b.add_track({.id = "5", .title = "Song", .artist = "Alpha", .folder_path = "/m/a5.mp3", .play_count = std::int64_t{4}});
    b.add_track({.id = "6", .title = "Song", .artist = "Alpha", .folder_path = "/m/a6.mp3"});
    b.add_track({.id = "7", .title = "Song", .artist = "Alpha", .folder_path = "/m/a7.mp3"});
    b.add_track({.id = "8", .title = "other", .artist = "Beta", .folder_path = "/m/b8.mp3"});
    b.add_track({.id = "9", .title = "Other", .artist = "Beta", .folder_path = "/m/b9.mp3"});
    b.add_entry({.playlist_id = "10", .content_id = "5", .track_no = 4});
    b.add_entry({.playlist_id = "11", .content_id = "6", .track_no = 2});
    b.add_entry({.playlist_id = "21", .content_id = "6", .track_no = 1});
    if (more) more(b);
    lib_.write();
    cache_ = std::make_shared<services::LibraryCache>(lib_.db(), home_.path() / "snapshot");
    api::insights::World world;
    world.library = [this] {
      ++reads_;
      return cache_->get();
    };
    world.exists = [this](const std::string& path) {
      ++file_tests_;
      return path != "/m/a7.mp3";
    };
    // A search aside is never run: each listing here reads the snapshot it needs itself.
    world.aside = [this](std::function<void()> work) { asides_.push_back(std::move(work)); };
    api::rekordbox_api::World rb;
    rb.database = [this] { return lib_.db(); };
    rb.backup_dir = [this] { return lib_.backups; };
    rb.batch_world = lib_.world;
    world.write = [rb](const tessera::rbops::Tracklists& add, const tessera::rbops::Tracklists& remove) {
      return api::rekordbox_api::write_memberships(add, remove, rb);
    };
    app_.mount(api::duplicates_bp(world));
  }

  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& body = "",
                            const std::string& type = "application/json") {
    return testing_support::call_json(app_, method, path, body, type);
  }

  std::vector<std::string> entries_of(const std::string& playlist) {
    return testing_support::entries_of(lib_.open(), playlist);
  }

  TempDir home_;
  ScopedEnv data_;
  ScopedEnv home_env_;
  BatchLibrary lib_;
  std::shared_ptr<services::LibraryCache> cache_;
  web::Application app_;
  int reads_ = 0;
  int file_tests_ = 0;
  std::vector<std::function<void()>> asides_;
};

TEST_F(DuplicatesRoutes, ListsGroupsWithMovableOnesFirstAndComputesOncePerSnapshot) {
  const auto [status, answer] = call("GET", "/api/duplicates");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(answer["group_count"], 2);
  EXPECT_EQ(answer["copy_count"], 5);
  ASSERT_EQ(answer["groups"].size(), 2u);
  // "Song" has another copy in playlists: first, although "other" sorts before it.
  const auto& song = answer["groups"][0];
  EXPECT_EQ(song["keep"], "5");
  EXPECT_EQ(song["reason"], "le plus de lectures comptées par Rekordbox (4 contre 0)");
  std::vector<std::string> order;
  for (const auto& c : song["copies"]) order.push_back(c["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"5", "6", "7"}));
  EXPECT_EQ(song["copies"][0], json({{"id", "5"},
                                     {"title", "Song"},
                                     {"artist", "Alpha"},
                                     {"playlists", {"Set"}},
                                     {"plays", 4},
                                     {"bitrate", 320},
                                     {"added", "2024-03-01"},
                                     {"seconds", 300},
                                     {"file", "a5.mp3"},
                                     {"missing", false}}));
  EXPECT_EQ(song["copies"][1]["playlists"], json({"Chill", "Dedans"}));
  EXPECT_EQ(song["copies"][2]["missing"], true);
  EXPECT_EQ(answer["groups"][1]["copies"].size(), 2u);
  EXPECT_EQ(file_tests_, 5);

  call("GET", "/api/duplicates");
  EXPECT_EQ(file_tests_, 5);  // the same snapshot: the groups are kept
}

// Each change of another program shows in the listing once its search aside has run,
// however many come one after another.
TEST_F(DuplicatesRoutes, EachChangeOfTheLibraryShowsOnceItsSearchHasRun) {
  for (int n = 1; n <= 8; ++n) {
    const std::string name = "Set " + std::to_string(n);
    lib_.open().run("UPDATE djmdPlaylist SET Name = '" + name + "' WHERE ID = '10'");
    call("GET", "/api/duplicates");
    for (auto& work : std::exchange(asides_, {})) work();
    const auto listing = call("GET", "/api/duplicates").second;
    EXPECT_EQ(listing["groups"][0]["copies"][0]["playlists"], json({name})) << n;
  }
}

TEST_F(DuplicatesRoutes, MergeMovesPlacesInMasterDbAndListsTheOthers) {
  const auto [status, answer] =
      call("POST", "/api/duplicates/merge", R"({"keep": "6", "others": ["5", "5"], "ignored": 1})");
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["added"], json({"Set"}));
  EXPECT_EQ(answer["removed"], json({"Set"}));
  EXPECT_EQ(answer["left_over"], json::parse(R"([{"id": "5", "title": "Song", "artist": "Alpha", "file": "a5.mp3"}])"));
  EXPECT_EQ(entries_of("10"), (std::vector<std::string>{"1", "2", "3", "6"}));
  EXPECT_EQ(entries_of("11"), (std::vector<std::string>{"4", "6"}));

  // The next listing reads the new snapshot and groups again.
  const int before = file_tests_;
  const auto listing = call("GET", "/api/duplicates").second;
  EXPECT_GT(file_tests_, before);
  EXPECT_EQ(listing["groups"][0]["copies"][1]["id"], "6");
  EXPECT_EQ(listing["groups"][0]["copies"][1]["playlists"], json({"Chill", "Dedans", "Set"}));
  EXPECT_EQ(listing["groups"][0]["copies"][0]["playlists"], json::array());
}

TEST_F(DuplicatesRoutes, InvalidBodiesAreRefusedWith400) {
  const std::string invalid = std::string(api::kInvalidMerge);
  struct Case {
    std::string body;
    std::string type;
    std::string error;
  } cases[] = {
      {R"({"keep": "5", "others": ["5"]})", "application/json", invalid},
      {R"({"keep": "5", "others": []})", "application/json", invalid},
      {R"({"keep": "5", "others": "6"})", "application/json", invalid},
      {R"({"keep": "5", "others": [6]})", "application/json", invalid},
      {R"({"keep": "1", "others": ["2"]})", "application/json", invalid},
      {R"({"keep": "5", "others": ["8"]})", "application/json", invalid},
      {R"([1, 2])", "application/json", invalid},
      {R"("text")", "application/json", invalid},
      {"not json", "application/json", invalid},
      {"", "", invalid},
      {R"({"keep": "7", "others": ["5"]})", "application/json", std::string(api::MISSING_FILE_MESSAGE)},
  };
  for (const auto& c : cases) {
    const auto [status, answer] = call("POST", "/api/duplicates/merge", c.body, c.type);
    EXPECT_EQ(status, 400) << c.body;
    EXPECT_EQ(answer, json({{"error", c.error}})) << c.body;
  }
  const auto [status, answer] =
      call("POST", "/api/duplicates/merge", R"({"keep": "5", "others": ["6"]})", "text/plain");
  EXPECT_EQ(status, 415);
  EXPECT_EQ(entries_of("10"), (std::vector<std::string>{"1", "2", "3", "5"}));
}

TEST_F(DuplicatesRoutes, MergeOfCopiesInNoPlaylistStillRunsTheWrite) {
  const auto [status, answer] = call("POST", "/api/duplicates/merge", R"({"keep": "9", "others": ["8"]})");
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["added"], json::array());
  EXPECT_EQ(answer["removed"], json::array());
  EXPECT_EQ(answer["left_over"][0]["id"], "8");
}

TEST_F(DuplicatesRoutes, RefusedWriteAnswers409AndMissingDatabase503) {
  lib_.processes_at = [](int) { return std::string("412 /Applications/rekordbox 6/rekordbox.app/Contents/MacOS/rekordbox\n"); };
  auto [status, answer] = call("POST", "/api/duplicates/merge", R"({"keep": "5", "others": ["6"]})");
  EXPECT_EQ(status, 409);
  EXPECT_TRUE(answer["error"].is_string());
  EXPECT_EQ(entries_of("11"), (std::vector<std::string>{"4", "6"}));
  EXPECT_EQ(call("GET", "/api/duplicates").first, 200);

  fs::remove(lib_.db());
  for (const auto& [method, path] : {std::pair{"GET", "/api/duplicates"}, std::pair{"POST", "/api/duplicates/merge"}}) {
    std::tie(status, answer) = call(method, path, "{}");
    EXPECT_EQ(status, 503);
    EXPECT_EQ(answer, json({{"error", std::string(services::kRekordboxMissing)}}));
  }
}

}  // namespace

namespace {

// A check that fails after the write answers 409; a batch left unverified answers 500 and
// says so, as the manager's write wrapper does.
TEST_F(DuplicatesRoutes, FailedChecksAnswer409AndUnverifiedBatches500) {
  struct Case {
    std::function<void()> raise;
    int status;
    json answer;
  } cases[] = {
      {[] { throw tessera::rbtx::Mismatch("Contrôle en échec."); }, 409, json({{"error", "Contrôle en échec."}})},
      {[] { throw tessera::rbbatch::Unverified("Non vérifié."); }, 500,
       json({{"error", "Non vérifié."}, {"unverified", true}})},
  };
  for (const auto& c : cases) {
    api::insights::World world;
    world.library = [this] { return cache_->get(); };
    world.exists = [](const std::string&) { return true; };
    world.write = [&c](const tessera::rbops::Tracklists&,
                       const tessera::rbops::Tracklists&) -> tessera::rbops::MembershipResult {
      c.raise();
      return {};
    };
    web::Application app("other");
    app.mount(api::duplicates_bp(world));
    web::Request req;
    req.method = "POST";
    req.path = "/api/duplicates/merge";
    req.body = R"({"keep": "5", "others": ["6"]})";
    req.headers.emplace("Content-Type", "application/json");
    const auto r = app.handle(req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json::parse(r.body), c.answer);
  }
}

}  // namespace

namespace {

// Beside the library above: 5 also in Dedans, "other" (8) in Chill, two groups that sort
// alike, "Zebra" by Gamma (12, 13) and "zebra" by Delta (14, 15), and "Zulu (Extended Mix)"
// (16, played twice, kept) with "Zulu" (17) beside "Zulu (Dub)" twice (18, 19), in no playlist.
class MoreDuplicatesRoutes : public DuplicatesRoutes {
 protected:
  MoreDuplicatesRoutes()
      : DuplicatesRoutes([](testing_support::rekordbox::LibraryBuilder& b) {
          b.add_entry({.playlist_id = "21", .content_id = "5", .track_no = 2});
          b.add_entry({.playlist_id = "11", .content_id = "8", .track_no = 3});
          b.add_track({.id = "12", .title = "Zebra", .artist = "Gamma", .folder_path = "/m/g12.mp3"});
          b.add_track({.id = "13", .title = "Zebra", .artist = "Gamma", .folder_path = "/m/g13.mp3"});
          b.add_track({.id = "14", .title = "zebra", .artist = "Delta", .folder_path = "/m/d14.mp3"});
          b.add_track({.id = "15", .title = "zebra", .artist = "Delta", .folder_path = "/m/d15.mp3"});
          b.add_track({.id = "16", .title = "Zulu (Extended Mix)", .artist = "Eta", .folder_path = "/m/e16.mp3",
                       .play_count = std::int64_t{2}});
          b.add_track({.id = "17", .title = "Zulu", .artist = "Eta", .folder_path = "/m/e17.mp3"});
          b.add_track({.id = "18", .title = "Zulu (Dub)", .artist = "Theta", .folder_path = "/m/t18.mp3"});
          b.add_track({.id = "19", .title = "Zulu (Dub)", .artist = "Theta", .folder_path = "/m/t19.mp3"});
        }) {}
};

// Groups with another copy in a playlist come first; the others by the kept copy's title
// without regard to case, two of the same title in the order they were found. A group whose
// only copy in a playlist is the one kept has nothing to move. Playlist names are in
// alphabetical order.
TEST_F(MoreDuplicatesRoutes, GroupsSortByWhatTheyMoveThenByTitleAndPlaylistsByName) {
  const auto [status, answer] = call("GET", "/api/duplicates");
  ASSERT_EQ(status, 200);
  std::vector<std::string> order;
  for (const auto& g : answer["groups"]) order.push_back(g["keep"].get<std::string>() + " " + g["copies"][0]["title"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"5 Song", "8 other", "12 Zebra", "14 zebra", "18 Zulu (Dub)",
                                             "16 Zulu (Extended Mix)"}));
  EXPECT_EQ(answer["groups"][0]["copies"][0]["playlists"], json({"Dedans", "Set"}));
  EXPECT_EQ(answer["groups"][1]["copies"][0]["playlists"], json({"Chill"}));
}

// A merge tells the playlists it changed by name, in alphabetical order.
TEST_F(MoreDuplicatesRoutes, AMergeNamesThePlaylistsItChangedInAlphabeticalOrder) {
  const auto [status, answer] = call("POST", "/api/duplicates/merge", R"({"keep": "6", "others": ["5"]})");
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["added"], json({"Set"}));
  EXPECT_EQ(answer["removed"], json({"Dedans", "Set"}));
  EXPECT_EQ(entries_of("21"), (std::vector<std::string>{"6"}));
}

}  // namespace
