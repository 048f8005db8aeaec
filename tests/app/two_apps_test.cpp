// Two applications built side by side in one process, each on its own library: the state
// one of them keeps (its collection, its studio's preview sessions, its mix analyses) is
// never the other's, whichever routes wrote it.
#include "app/app.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "services/app_state.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
using nlohmann::json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// One application on a library of `titles`, all in playlist 10 "Set".
struct OneApp {
  OneApp(const fs::path& folder, const std::vector<std::string>& titles) {
    rb::LibraryBuilder builder(folder / "rekordbox");
    for (std::size_t i = 0; i < titles.size(); ++i) {
      const std::string id = std::to_string(i + 1);
      builder.add_track({.id = id, .title = titles[i], .artist = "Ana", .folder_path = "/musique/" + id + ".mp3",
                         .length = 2});
      builder.add_entry({.playlist_id = "10", .content_id = id, .track_no = static_cast<std::int64_t>(i + 1)});
    }
    builder.add_playlist({.id = "10", .name = "Set", .seq = 1});
    db = builder.write();
    app::Options options;
    options.edition = "perso";
    options.root = folder / "root";
    options.database = db;
    options.mix.library_root = folder / "memoire";
    options.mix.analyse = [](const app::AnalysisRequest&, const std::function<void(nlohmann::ordered_json)>& emit) {
      emit({{"type", "done"}});
    };
    web = app::build_app(std::move(options));
  }

  web::Response call(std::string method, std::string path, std::string body = {}) const {
    web::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.body = std::move(body);
    req.headers.emplace("Host", "127.0.0.1:5000");
    if (!req.body.empty()) req.headers.emplace("Content-Type", "application/json");
    return web->application().handle(req);
  }

  fs::path db;
  std::unique_ptr<app::WebApp> web;
};

class TwoApps : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv home_{"HOME", (dir_.path() / "home").c_str()};
  ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").c_str()};
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").c_str()};
  ScopedEnv key_{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
  // The process's library setting names neither of the two.
  ScopedEnv setting_{"REKORDBOX_DB", (dir_.path() / "ailleurs" / "master.db").c_str()};
};

TEST_F(TwoApps, EachKeepsTheStateOfItsOwnLibrary) {
  const OneApp first(dir_.path() / "un", {"Un", "Deux"});
  const OneApp second(dir_.path() / "deux", {"Trois", "Quatre", "Cinq"});
  ASSERT_NE(first.web->state(), second.web->state());
  EXPECT_EQ(first.web->state()->database(), first.db);
  EXPECT_EQ(second.web->state()->database(), second.db);

  // Each collection is read from its own library.
  const auto overview_one = first.call("GET", "/api/health");
  const auto overview_two = second.call("GET", "/api/health");
  ASSERT_EQ(overview_one.status, 200) << overview_one.body;
  ASSERT_EQ(overview_two.status, 200) << overview_two.body;
  EXPECT_EQ(json::parse(overview_one.body)["track_count"], 2);
  EXPECT_EQ(json::parse(overview_two.body)["track_count"], 3);

  // A set the first one's studio keeps is the first one's alone.
  const auto preview = first.call("POST", "/api/studio/preview", R"({"playlist": "10"})");
  ASSERT_EQ(preview.status, 200) << preview.body;
  const std::string token = json::parse(preview.body)["token"];
  const auto own = first.call("GET", "/api/studio/set/" + token + "/m3u8");
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_NE(own.body.find("Ana - Deux"), std::string::npos) << own.body;
  const auto other = second.call("GET", "/api/studio/set/" + token + "/m3u8");
  EXPECT_EQ(other.status, 400) << other.body;
  EXPECT_EQ(json::parse(other.body)["error"], "Cet aperçu a expiré. Actualise la sélection.");

  // So is an analysis the first one started.
  const auto started = first.call("POST", "/analyze", R"({"url": "https://soundcloud.com/dj/mix"})");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string job = json::parse(started.body)["job_id"];
  EXPECT_NE(first.web->mix().STORE.get(job), nullptr);
  EXPECT_EQ(second.web->mix().STORE.get(job), nullptr);
  EXPECT_EQ(second.call("GET", "/events/" + job).status, 404);

  // Neither collection was told of a write.
  EXPECT_EQ(first.web->state()->collection()->own_writes(), 0u);
  EXPECT_EQ(second.web->state()->collection()->own_writes(), 0u);
}

// The groups that read the collection read the one of their application's state: after
// one request to such a group alone, the state's collection holds the library read.
TEST_F(TwoApps, TheGroupsReadTheCollectionOfTheirApplicationsState) {
  struct Case {
    std::string method, path, body;
  };
  const std::vector<Case> cases{
      {"GET", "/api/health", ""},
      {"GET", "/api/duplicates", ""},
      {"GET", "/api/events/summary", ""},
      {"GET", "/api/pruning", ""},
      {"POST", "/api/owned/check", R"({"tracks": [{"artist": "Ana", "title": "Un"}]})"},
      {"GET", "/api/transitions/top", ""},
      {"GET", "/api/rekordbox/library", ""},
      {"GET", "/api/rangement/fiabilite", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const OneApp one(dir_.path() / ("app" + std::to_string(++n)), {"Un", "Deux"});
    ASSERT_EQ(one.web->state()->collection()->library_if_read(), nullptr);
    const auto answer = one.call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    const auto read = one.web->state()->collection()->library_if_read();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->tracks.size(), 2u);
  }
}

}  // namespace
