// The events summary and proposals kept per collection snapshot: asked again of the same
// snapshot they are answered without reading or summing anything; after a change of the
// library the answer before is answered, byte for byte, while one rebuild aside reads the
// new one, and the next answer after it is the new. The rebuild waits in the world's aside
// seam until the test runs it. Proposals are kept per kind and threshold, for the last few
// asked.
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
  web::Response propose(const std::string& body) {
    web::Response r = testing_support::call(app_, "POST", "/api/events/propose", body, "application/json");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.content_type, "application/json");
    return r;
  }
  static std::string threshold(int min_events) {
    return R"({"kind": "tous", "min_events": )" + std::to_string(min_events) + "}";
  }
  // The proposals of `body` as a group that keeps nothing yet answers them now.
  std::string answered_afresh(const std::string& body) {
    web::Application fresh("fresh");
    fresh.mount(api::events_bp(world()));
    return testing_support::call(fresh, "POST", "/api/events/propose", body, "application/json").body;
  }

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

TEST_F(KeptEvents, TheSameProposalIsAnsweredWithoutReadingAgain) {
  const std::string first = propose(R"({"kind": "tous"})").body;
  EXPECT_EQ(Json::parse(first)["total"], 1);  // Sunrise, in both event playlists
  EXPECT_EQ(readings_, 1);
  EXPECT_EQ(propose(R"({"kind": "tous"})").body, first);
  EXPECT_EQ(propose(threshold(2)).body, first);  // the default threshold, asked by its number
  EXPECT_EQ(readings_, 1);
  // Another threshold and another kind are their own answers, never the first one's.
  const std::string higher = propose(threshold(3)).body;
  EXPECT_EQ(Json::parse(higher)["total"], 0);
  EXPECT_EQ(Json::parse(higher)["min_events"], 3);
  const std::string wedding = propose(R"({"kind": "mariage"})").body;
  EXPECT_EQ(Json::parse(wedding)["kind"], "mariage");
  EXPECT_EQ(readings_, 3);
  EXPECT_EQ(propose(R"({"kind": "tous"})").body, first);
  EXPECT_EQ(propose(threshold(3)).body, higher);
  EXPECT_EQ(readings_, 3);
  EXPECT_TRUE(asides_.empty());
}

TEST_F(KeptEvents, AfterAChangeTheLastProposalIsAnsweredWhileOneRebuildReadsTheNew) {
  const std::string first = propose(R"({"kind": "tous"})").body;
  const std::string higher = propose(threshold(3)).body;
  EXPECT_EQ(first, answered_afresh(R"({"kind": "tous"})"));
  // Another program takes Sunrise out of the birthday: it is in one event playlist only.
  lib_.open().run("DELETE FROM djmdSongPlaylist WHERE PlaylistID = '42'");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(propose(R"({"kind": "tous"})").body, first);
  ASSERT_EQ(asides_.size(), 1u);  // one rebuild for the kind and threshold, waiting in its seam
  EXPECT_EQ(readings_, 2);
  std::thread(asides_.front()).join();
  EXPECT_EQ(readings_, 3);
  const std::string after = propose(R"({"kind": "tous"})").body;
  EXPECT_EQ(Json::parse(after)["total"], 0);
  EXPECT_EQ(after, answered_afresh(R"({"kind": "tous"})"));
  EXPECT_EQ(readings_, 3);
  // The other threshold kept its answer of the snapshot before, and rebuilds on its own.
  EXPECT_EQ(propose(threshold(3)).body, higher);
  ASSERT_EQ(asides_.size(), 2u);
  std::thread(asides_.back()).join();
  EXPECT_EQ(readings_, 4);
  EXPECT_EQ(propose(threshold(3)).body, answered_afresh(threshold(3)));
}

TEST_F(KeptEvents, OnlyTheLastProposalsAskedAreKept) {
  static_assert(api::KEPT_PROPOSALS == 4);
  for (int min_events = 2; min_events <= 5; ++min_events) propose(threshold(min_events));
  EXPECT_EQ(readings_, 4);
  propose(threshold(2));  // asked again: now the last asked
  EXPECT_EQ(readings_, 4);
  propose(threshold(6));  // one more: the one asked longest ago, 3, goes
  EXPECT_EQ(readings_, 5);
  propose(threshold(2));
  propose(threshold(4));
  propose(threshold(5));
  propose(threshold(6));
  EXPECT_EQ(readings_, 5);
  propose(threshold(3));
  EXPECT_EQ(readings_, 6);
  EXPECT_TRUE(asides_.empty());
}

}  // namespace
