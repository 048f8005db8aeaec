// The kept answers (the health overview, the missing files' page, the duplicates' groups,
// the events' summary) as the page reads them right after a write: after a write of the
// application itself (a playlist rename, an addition to an event, a filing and its undo,
// a merge of copies, an intake addition), one read answers the state that write left, as a route
// group that keeps nothing would; after a change made by another program, each read
// answers the last report at once while one rebuild per answer waits in the world's aside
// seam, and once that rebuild has run the next read answers the new state. The writes go
// through the routes with the program's own way of telling the collection of them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/duplicates_api.hpp"
#include "api/events_api.hpp"
#include "api/health_api.hpp"
#include "api/insights_api_fixture.hpp"
#include "api/intake_routes.hpp"
#include "api/manage_api.hpp"
#include "api/rekordbox_api.hpp"
#include "services/manager.hpp"
#include "support/api_calls.hpp"
#include "support/manager_world.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Long enough never to end a sound run; only a request that waits for a build nobody runs
// reaches it.
constexpr auto kPatience = 30s;

// The answer to one request, asked on a thread of its own. A request still waiting after
// kPatience waits for a build that never ends: the test program stops there, failed,
// rather than hang (the waiting thread cannot be stopped).
web::Response answered(const web::Application& app, const std::string& method, const std::string& path,
                       const std::string& body = "") {
  auto promise = std::make_shared<std::promise<web::Response>>();
  auto answer = promise->get_future();
  std::thread([&app, method, path, body, promise] {
    promise->set_value(testing_support::call(app, method, path, body));
  }).detach();
  if (answer.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << method << " " << path << " waited for a build that never ends";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return answer.get();
}

// What the page reads, by the name the tables use.
struct Read {
  const char* name;
  const char* path;
};
const Read kReads[] = {{"health", "/api/health"},
                       {"missing", "/api/health/missing"},
                       {"duplicates", "/api/duplicates"},
                       {"events", "/api/events/summary"}};

// Beside the batch library's tracks 1 to 4: "Song" by Alpha three times, 5 (file missing)
// in House and Anniversaire, 6 in Anniversaire, 8 (file missing) in no playlist; 7
// "Sunrise" in both event playlists. Folder 30 "Genres" holds the sorting playlists 31
// "House" and 32 "Techno", folder 40 "Events" the event playlists 41 "Mariage Julie" and
// 42 "Anniversaire".
class OwnWriteAnswers : public insights_testing::RoutesFixture {
 protected:
  OwnWriteAnswers() {
    auto& b = lib_.builder;
    b.add_track({.id = "5", .title = "Song", .artist = "Alpha", .folder_path = "/m/a5.mp3"});
    b.add_track({.id = "6", .title = "Song", .artist = "Alpha", .folder_path = "/m/a6.mp3"});
    b.add_track({.id = "7", .title = "Sunrise", .artist = "Beta", .folder_path = "/m/b7.mp3"});
    b.add_track({.id = "8", .title = "Song", .artist = "Alpha", .folder_path = "/m/a8.mp3"});
    b.add_playlist({.id = "30", .name = "Genres", .attribute = 1, .seq = 4});
    b.add_playlist({.id = "31", .name = "House", .parent_id = "30", .seq = 1});
    b.add_playlist({.id = "32", .name = "Techno", .parent_id = "30", .seq = 2});
    b.add_playlist({.id = "40", .name = "Events", .attribute = 1, .seq = 5});
    b.add_playlist({.id = "41", .name = "Mariage Julie", .parent_id = "40", .seq = 1});
    b.add_playlist({.id = "42", .name = "Anniversaire", .parent_id = "40", .seq = 2});
    b.add_entry({.playlist_id = "31", .content_id = "5", .track_no = 1});
    b.add_entry({.playlist_id = "42", .content_id = "5", .track_no = 1});
    b.add_entry({.playlist_id = "42", .content_id = "6", .track_no = 2});
    b.add_entry({.playlist_id = "41", .content_id = "7", .track_no = 1});
    b.add_entry({.playlist_id = "42", .content_id = "7", .track_no = 3});
    lib_.write();
    // The one collection the application hands to every group: each write is told to it.
    collection_ = std::make_shared<services::Collection>(lib_.db());
    insights_ = world(collection_);
    insights_.latest = [cache = cache_] { return cache->if_read(); };
    insights_.exists = [](const std::string& path) { return path != "/m/a5.mp3" && path != "/m/a8.mp3"; };
    insights_.aside = [this](std::function<void()> work) { asides_.push_back(std::move(work)); };
    mount_insights(app_);

    api::rekordbox_api::World rb;
    rb.database = [this] { return lib_.db(); };
    rb.backup_dir = [this] { return lib_.backups; };
    rb.library = [cache = cache_] { return cache->get(); };
    rb.sound = [](const tessera::rekordbox::Library&) -> std::shared_ptr<const tessera::anlz::SoundIndex> {
      throw std::runtime_error("pas d'index sonore ici");
    };
    rb.batch_world = lib_.world;
    rb.restore_world.processes = [] { return std::string(); };
    rb.collection = collection_;
    app_.mount(api::rekordbox_bp(rb));

    auto manage = testing_support::idle_manager_world(lib_.db(), lib_.backups, home_.path() / "work");
    manage.batch_world = lib_.world;
    manage.collection = collection_;
    manager_ = std::make_shared<services::Manager>(manage);
    app_.mount(api::managing(manager_));
  }

  void mount_insights(web::Application& app) {
    app.mount(api::duplicates_bp(insights_));
    app.mount(api::events_bp(insights_));
    app.mount(api::health_bp(insights_));
  }

  std::string read(const web::Application& app, const char* path) {
    const web::Response r = answered(app, "GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.body;
  }
  // Every kept answer, read once, by name.
  std::map<std::string, std::string> read_all() {
    std::map<std::string, std::string> out;
    for (const auto& r : kReads) out[r.name] = read(app_, r.path);
    return out;
  }
  // The answers of route groups that keep nothing yet: the state of the library now.
  std::map<std::string, std::string> afresh() {
    web::Application fresh("fresh");
    mount_insights(fresh);
    std::map<std::string, std::string> out;
    for (const auto& r : kReads) out[r.name] = read(fresh, r.path);
    return out;
  }
  void run_asides() {
    std::vector<std::function<void()>> works;
    works.swap(asides_);
    for (auto& work : works) std::thread(work).join();
  }

  std::shared_ptr<services::Collection> collection_;
  api::insights::World insights_;
  std::shared_ptr<services::Manager> manager_;
  std::vector<std::function<void()>> asides_;
};

struct OwnWrite {
  const char* what;
  const char* path;
  const char* body;
  std::set<std::string> changes;  // the answers this write changes
};

// In this order, each on what the ones before left.
const OwnWrite kOwnWrites[] = {
    {"the rename of an event playlist",
     "/api/manage/tree",
     R"({"ops": [{"op": "rename", "playlist": "42", "name": "Fête", "expected_name": "Anniversaire"}]})",
     {"missing", "duplicates", "events"}},
    {"an addition to an event",
     "/api/events/add",
     R"({"playlist_id": "41", "track_ids": ["8"]})",
     {"health", "missing", "duplicates", "events"}},
    {"a filing",
     "/api/rekordbox/apply",
     R"({"items": [{"id": "8", "playlist_id": "31"}]})",
     {"health", "missing", "duplicates"}},
    {"the undo of that filing (a restore)", "/api/rekordbox/undo", "", {"health", "missing", "duplicates"}},
    {"a merge of copies",
     "/api/duplicates/merge",
     R"({"keep": "6", "others": ["5", "8"]})",
     {"health", "missing", "duplicates", "events"}},
};

TEST_F(OwnWriteAnswers, EachOwnWriteIsShownByTheNextReadOfEveryKeptAnswer) {
  auto before = read_all();
  EXPECT_TRUE(asides_.empty());  // the first answers are built by their requests
  for (const auto& write : kOwnWrites) {
    SCOPED_TRACE(write.what);
    const web::Response done = answered(app_, "POST", write.path, write.body);
    ASSERT_EQ(done.status, 200) << done.body;
    const auto after = read_all();
    const auto now = afresh();
    for (const auto& r : kReads) {
      EXPECT_EQ(after.at(r.name), now.at(r.name)) << r.name << " answered the state before the write";
      if (write.changes.count(r.name) != 0) {
        EXPECT_NE(after.at(r.name), before.at(r.name)) << r.name;
      }
    }
    EXPECT_TRUE(asides_.empty()) << "a read after the write left its rebuild aside";
    before = after;
  }
}

// Another program renames the birthday and takes Sunrise out of every playlist.
TEST_F(OwnWriteAnswers, AnotherProgramsChangeIsAnsweredTheLastReportAtOnceAndTheNewAfterOneRebuild) {
  const auto before = read_all();
  lib_.open().run("UPDATE djmdPlaylist SET Name = 'Soirée' WHERE ID = '42'");
  lib_.open().run("DELETE FROM djmdSongPlaylist WHERE ContentID = '7'");
  for (int round = 0; round < 2; ++round) {
    const auto during = read_all();
    for (const auto& r : kReads) EXPECT_EQ(during.at(r.name), before.at(r.name)) << r.name;
  }
  // One rebuild per kept answer (the overview and the missing files share one checkup).
  ASSERT_EQ(asides_.size(), 3u);
  run_asides();
  const auto after = read_all();
  const auto now = afresh();
  for (const auto& r : kReads) {
    EXPECT_EQ(after.at(r.name), now.at(r.name)) << r.name;
    EXPECT_NE(after.at(r.name), before.at(r.name)) << r.name;
  }
  EXPECT_TRUE(asides_.empty());
}

// The rebuilds another program's change started wait in their seam; an own write then is
// shown by the next reads without waiting for them, and their late answers, of the library
// before the write, never replace the newer ones.
TEST_F(OwnWriteAnswers, AnOwnWriteAfterAnotherProgramsChangeDoesNotWaitForTheRebuildsBegunBefore) {
  read_all();
  lib_.open().run("UPDATE djmdPlaylist SET Name = 'Soirée' WHERE ID = '42'");
  read_all();
  ASSERT_EQ(asides_.size(), 3u);
  const web::Response done = answered(app_, "POST", "/api/events/add", R"({"playlist_id": "41", "track_ids": ["8"]})");
  ASSERT_EQ(done.status, 200) << done.body;
  const auto after = read_all();
  EXPECT_EQ(after, afresh());
  run_asides();
  EXPECT_EQ(read_all(), after);
}

// The insight groups as the application mounts them: given their collection and its
// library alone, they write with their own write. An addition to an event and a merge of
// copies go to the library the groups read (not the one the setting names), and the next
// read of the events' summary and of the duplicates shows each, with no rebuild left aside.
TEST_F(OwnWriteAnswers, TheGroupsOwnWriteIsToldToTheirCollectionAndShownByTheNextRead) {
  ASSERT_NE(tessera::rekordbox::REKORDBOX_DB(), lib_.db());
  api::insights::World mounted;
  mounted.collection = collection_;
  mounted.database = [this] { return lib_.db(); };
  mounted.batch_world = lib_.world;
  mounted.exists = insights_.exists;
  mounted.aside = insights_.aside;
  web::Application app("mounted");
  app.mount(api::duplicates_bp(mounted));
  app.mount(api::events_bp(mounted));
  struct Write {
    const char* path;
    const char* body;
    Read shown_by;
  };
  const Write writes[] = {
      {"/api/events/add", R"({"playlist_id": "41", "track_ids": ["8"]})", {"events", "/api/events/summary"}},
      {"/api/duplicates/merge", R"({"keep": "6", "others": ["5", "8"]})", {"duplicates", "/api/duplicates"}}};
  for (const auto& write : writes) {
    SCOPED_TRACE(write.path);
    const std::string before = read(app, write.shown_by.path);
    const web::Response done = answered(app, "POST", write.path, write.body);
    ASSERT_EQ(done.status, 200) << done.body;
    const std::string after = read(app, write.shown_by.path);
    EXPECT_NE(after, before) << "the read after the write answered the state before it";
    EXPECT_EQ(after, afresh().at(write.shown_by.name));
    EXPECT_TRUE(asides_.empty()) << "a read after the write left its rebuild aside";
  }
  EXPECT_EQ(entries_of("41"), (std::vector<std::string>{"7", "6"}));
  EXPECT_EQ(entries_of("42"), (std::vector<std::string>{"6", "7"}));
}

// The groups' own write asks their batch world, not the machine, whether rekordbox runs:
// while it does, a merge is refused in French and the library is left as it was.
TEST_F(OwnWriteAnswers, TheGroupsOwnWriteIsRefusedWhileTheirBatchWorldShowsRekordbox) {
  api::insights::World mounted;
  mounted.collection = collection_;
  mounted.database = [this] { return lib_.db(); };
  mounted.batch_world = lib_.world;
  mounted.batch_world.processes = [] {
    return std::string("12 /Applications/rekordbox 6/rekordbox.app/Contents/MacOS/rekordbox\n");
  };
  mounted.exists = insights_.exists;
  mounted.aside = insights_.aside;
  web::Application app("mounted");
  app.mount(api::duplicates_bp(mounted));
  const auto before_41 = entries_of("41");
  const auto before_42 = entries_of("42");
  const web::Response refused = answered(app, "POST", "/api/duplicates/merge", R"({"keep": "6", "others": ["5", "8"]})");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.body.find("avant de ranger dans Rekordbox."), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("Fermez"), std::string::npos) << refused.body;
  EXPECT_EQ(entries_of("41"), before_41);
  EXPECT_EQ(entries_of("42"), before_42);
}

// The intake's addition of a new track, the health overview and the duplicates beside it
// on the intake routes' library.
class IntakeAddAnswers : public intake_routes::IntakeRoutes {
 protected:
  void mount(web::Application& app) {
    api::insights::World w;
    w.collection = collection_;
    w.library = [cache = cache_] { return cache->get(); };
    w.latest = [cache = cache_] { return cache->if_read(); };
    w.exists = [](const std::string&) { return true; };
    w.aside = [this](std::function<void()> work) { asides_.push_back(std::move(work)); };
    app.mount(api::health_bp(w));
    app.mount(api::duplicates_bp(w));
  }
  std::map<std::string, std::string> read_kept(const web::Application& app) {
    std::map<std::string, std::string> out;
    for (const char* path : {"/api/health", "/api/duplicates"}) {
      const web::Response r = answered(app, "GET", path);
      EXPECT_EQ(r.status, 200) << path << ": " << r.body;
      out[path] = r.body;
    }
    return out;
  }

  std::vector<std::function<void()>> asides_;
};

TEST_F(IntakeAddAnswers, TheIntakesAdditionIsShownByTheNextReads) {
  app_ = std::make_unique<web::Application>("test");
  app_->mount(api::intake_api::intaking(world()));
  mount(*app_);
  // A new copy of "T0" by "A0", filed into House.
  const fs::path a = audio(tmp_ / "p" / "a.mp3", "A0", "T0");
  const Json prepared = Json::parse(
      call("POST", "/api/intake/prepare",
           Json{{"items", {Json{{"path", a.string()}, {"artist", "A0"}, {"title", "T0"}, {"playlist_id", "11"}}}}}
               .dump())
          .body);
  ASSERT_EQ(prepared["prepared"], 1) << prepared.dump();
  const auto before = read_kept(*app_);
  const fs::path filed = prepared["results"][0]["target"].get<std::string>();
  const web::Response added = call("POST", "/api/intake/add", Json{{"paths", {filed.string()}}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  const auto after = read_kept(*app_);
  web::Application fresh("fresh");
  mount(fresh);
  EXPECT_EQ(after, read_kept(fresh));
  EXPECT_NE(after.at("/api/health"), before.at("/api/health"));
  EXPECT_EQ(Json::parse(after.at("/api/health"))["track_count"], 8);
  EXPECT_TRUE(asides_.empty()) << "a read after the addition left its rebuild aside";
}

}  // namespace
