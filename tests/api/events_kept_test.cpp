// The events summary kept per collection snapshot: asked again of the same snapshot it is
// answered without reading or summing anything; after a change of the library the summary
// before is answered, byte for byte, while one rebuild aside reads the new one, and the
// next summary after it answers the new. The rebuild waits in the world's aside seam until
// the test runs it.
#include <gtest/gtest.h>

#include <thread>

#include "api/events_api.hpp"
#include "api/insights_api_fixture.hpp"
#include "support/api_calls.hpp"

namespace {

using Json = insights_testing::json;

// Folder 40 "Events" holds "Mariage Julie" 41 and "Anniversaire" 42.
class KeptEvents : public insights_testing::RoutesFixture {
 protected:
  KeptEvents() {
    auto& b = lib_.builder;
    b.add_track({.id = "5", .title = "Sunrise", .artist = "Alpha", .folder_path = "/m/5.mp3"});
    b.add_playlist({.id = "40", .name = "Events", .attribute = 1, .seq = 4});
    b.add_playlist({.id = "41", .name = "Mariage Julie", .parent_id = "40", .seq = 1});
    b.add_playlist({.id = "42", .name = "Anniversaire", .parent_id = "40", .seq = 2});
    for (const char* p : {"41", "42"}) b.add_entry({.playlist_id = p, .content_id = "5"});
    lib_.write();
    auto w = world();
    auto read = w.library;
    w.library = [this, read] {
      ++readings_;
      return read();
    };
    w.latest = [cache = cache_] { return cache->if_read(); };
    w.aside = [this](std::function<void()> work) { asides_.push_back(std::move(work)); };
    app_.mount(api::events_bp(w));
  }
  web::Response summary() {
    web::Response r = testing_support::call(app_, "GET", "/api/events/summary", "", "application/json");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.content_type, "application/json");
    return r;
  }
  static Json kinds(const web::Response& r) { return Json::parse(r.body)["kinds"]; }

  int readings_ = 0;
  std::vector<std::function<void()>> asides_;
};

TEST_F(KeptEvents, TheSameSnapshotIsAnsweredWithoutReadingAgain) {
  const std::string first = summary().body;
  EXPECT_EQ(readings_, 1);  // the first summary is built by the request itself
  EXPECT_TRUE(asides_.empty());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(summary().body, first);
  EXPECT_EQ(readings_, 1);
  EXPECT_TRUE(asides_.empty());
}

TEST_F(KeptEvents, AfterAChangeTheLastSummaryIsAnsweredWhileOneRebuildReadsTheNew) {
  const web::Response first = summary();
  ASSERT_EQ(kinds(first), Json({{"mariage", 1}, {"tous", 4}}));
  // Another program renames the wedding: the next snapshot has no wedding playlist.
  lib_.open().run("UPDATE djmdPlaylist SET Name = 'Soirée Julie' WHERE ID = '41'");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(summary().body, first.body);
  ASSERT_EQ(asides_.size(), 1u);  // one rebuild, waiting in its seam
  EXPECT_EQ(readings_, 1);
  std::thread(asides_.front()).join();
  EXPECT_EQ(readings_, 2);
  const web::Response after = summary();
  EXPECT_EQ(kinds(after), Json({{"mariage", 0}, {"tous", 4}}));
  EXPECT_EQ(Json::parse(after.body)["names"], Json({"Set", "Soirée Julie", "Chill", "Anniversaire"}));
  EXPECT_EQ(asides_.size(), 1u);
  EXPECT_EQ(readings_, 2);
}

}  // namespace
