// The /api/pruning routes over a generated library: the scope, the overview and the
// detail, and moves written to master.db, refused or invalid.
#include "api/insights_api_fixture.hpp"
#include "api/pruning_api.hpp"
#include "services/collection.hpp"

namespace {

namespace fs = std::filesystem;
using insights_testing::json;

// Folder 30 "House" holds "Deep" 31 (twelve tracks at 124 BPM, and track 112 at 140 BPM,
// "Loin") and "Old Archives" 32; folder 40 "Archive" holds "Tech" 41 (ten tracks).
class PruningRoutes : public insights_testing::RoutesFixture {
 protected:
  // The rows go into the builder first, lib_.write() turns them into the library, and the routes
  // are mounted on world() last. Playlists 10, 11 and 21, which the tests also name, are not added
  // here.
  PruningRoutes() {
    auto& b = lib_.builder;
    b.add_playlist({.id = "30", .name = "House", .attribute = 1, .seq = 4});
    b.add_playlist({.id = "31", .name = "Deep", .parent_id = "30", .seq = 1});
    b.add_playlist({.id = "32", .name = "Old Archives", .parent_id = "30", .seq = 2});
    b.add_playlist({.id = "40", .name = "Archive", .attribute = 1, .seq = 5});
    b.add_playlist({.id = "41", .name = "Tech", .parent_id = "40", .seq = 1});
    // Ids run from 100 to 112. Only the last one, i == 12, gets 14000, which is 140 BPM in
    // hundredths, so it stands apart from the twelve tracks at 12400.
    for (int i = 0; i < 13; ++i) {
      const std::string id = std::to_string(100 + i);
      b.add_track({.id = id, .title = i == 12 ? "Loin" : "T" + id, .genre = "House",
                   .bpm_x100 = i == 12 ? 14000 : 12400, .folder_path = "/m/" + id + ".mp3"});
      b.add_entry({.playlist_id = "31", .content_id = id, .track_no = i + 1});
      // Tech shares tracks 100 to 109 with Deep, which gives it exactly ten, the min_tracks value
      // the overview reports. Track 112 stays out of it, so its other_playlists count is 0.
      if (i < 10) b.add_entry({.playlist_id = "41", .content_id = id, .track_no = i + 1});
    }
    lib_.write();
    app_.mount(api::pruning_bp(world()));
  }
};

TEST_F(PruningRoutes, OverviewProfilesTheScopeWithCandidateCounts) {
  const auto [status, answer] = call("GET", "/api/pruning");
  ASSERT_EQ(status, 200) << answer.dump();
  std::vector<std::string> ids;
  for (const auto& p : answer["playlists"]) ids.push_back(p["id"]);
  // Root playlists are events, "Old Archives" is an archive; "Tech" stays though its folder is named Archive.
  EXPECT_EQ(ids, (std::vector<std::string>{"21", "31", "41"}));
  // Index 1 is playlist 31, by the order compared just above.
  const auto& deep = answer["playlists"][1];
  EXPECT_EQ(deep["candidates"], 1);
  EXPECT_EQ(deep["count"], 13);
  // Of thirteen sorted tempos the seventh is the median: twelve are 124 and one is 140, so the
  // outlier does not shift it.
  EXPECT_EQ(deep["bpm_median"], 124);
  EXPECT_EQ(deep["folder"], "House");
  EXPECT_EQ(deep["flags"], json({"aucune lecture comptée"}));
  EXPECT_EQ(answer["archive_id"], "32");
  // The constructor adds 13 distinct tracks, since Tech only reuses some of Deep's. The other 4 of
  // the 17 come from the base fixture.
  EXPECT_EQ(answer["track_count"], 17);
  EXPECT_EQ(answer["unplayed_count"], 17);
  EXPECT_EQ(answer["old_count"], 17);
  EXPECT_EQ(answer["archives"].size(), 6u);
  // A set makes the comparison independent of order. It would also swallow duplicates, which is
  // why the size of 6 is checked separately.
  std::set<std::string> archives;
  for (const auto& a : answer["archives"]) {
    archives.insert(a["id"]);
    if (a["id"] == "21") {
      EXPECT_EQ(a, json({{"id", "21"}, {"name", "Dedans"}, {"folder", "Dossier"}}));
    }
  }
  // Possible targets are wider than the playlists to sort: 10, 11 and 32 are accepted here though
  // the overview does not profile them. Folders 30 and 40 are not offered.
  EXPECT_EQ(archives, (std::set<std::string>{"10", "11", "21", "31", "32", "41"}));
  EXPECT_EQ(answer["min_tracks"], 10);
  EXPECT_EQ(answer["max_candidates"], 30);
  EXPECT_EQ(answer["old_months"], 12);
}

TEST_F(PruningRoutes, DetailListsCandidatesOrAnswers404OutsideTheScope) {
  const auto [status, answer] = call("GET", "/api/pruning/31");
  ASSERT_EQ(status, 200);
  // An assertion that stops the test, because the next line reads element 0.
  ASSERT_EQ(answer["candidates"].size(), 1u);
  const auto& c = answer["candidates"][0];
  EXPECT_EQ(c["id"], "112");
  EXPECT_EQ(c["bpm"], 140.0);
  EXPECT_EQ(c["added"], "2024-03-01");
  EXPECT_EQ(c["playable"], true);
  EXPECT_EQ(c["gaps"], 1);
  EXPECT_EQ(c["score"], 2.0);
  EXPECT_EQ(c["other_playlists"], 0);
  EXPECT_EQ(c["reasons"][2], "Tempo 140 BPM, loin de la médiane de la playlist (124 BPM)");
  EXPECT_EQ(answer["too_small"], false);
  // Playlist 21 belongs to the scope, so it gets a normal answer with a flag and not a 404.
  EXPECT_EQ(call("GET", "/api/pruning/21").second["too_small"], true);
  // A root playlist, a folder, an archive and an unknown id all get the same 404 and message.
  for (const char* id : {"10", "30", "32", "nope"}) {
    const auto [s, a] = call("GET", std::string("/api/pruning/") + id);
    EXPECT_EQ(s, 404) << id;
    EXPECT_EQ(a, json({{"error", std::string(api::kNotSorting)}}));
  }
}

TEST_F(PruningRoutes, ApplyMovesCandidatesIntoTheArchive) {
  // The id is sent twice on purpose: the move counts it once, so moved is 1, one title comes back
  // and Deep goes from 13 entries to 12.
  const auto [status, answer] =
      call("POST", "/api/pruning/apply", R"({"playlist_id": "31", "archive_id": "32", "track_ids": ["112", "112"]})");
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer, json({{"moved", 1}, {"playlist", "Deep"}, {"archive", "Old Archives"}, {"titles", {"Loin"}}}));
  EXPECT_EQ(entries_of("32"), (std::vector<std::string>{"112"}));
  EXPECT_EQ(entries_of("31").size(), 12u);
}

TEST_F(PruningRoutes, InvalidMovesAnswer400AndWriteNothing) {
  const std::string invalid = std::string(api::kInvalidMove);
  // The targets tried are a folder, the source itself and an unknown id; then come a source
  // outside the scope and malformed lists. In ["112", "100"] only 112 is a candidate, and that one
  // wrong id refuses the whole move.
  struct Case {
    std::string body;
    std::string type;
  } cases[] = {
      {R"({"playlist_id": "31", "archive_id": "30", "track_ids": ["112"]})", "application/json"},
      {R"({"playlist_id": "31", "archive_id": "31", "track_ids": ["112"]})", "application/json"},
      {R"({"playlist_id": "31", "archive_id": "nope", "track_ids": ["112"]})", "application/json"},
      {R"({"playlist_id": "10", "archive_id": "32", "track_ids": ["1"]})", "application/json"},
      {R"({"playlist_id": "31", "archive_id": "32", "track_ids": []})", "application/json"},
      {R"({"playlist_id": "31", "archive_id": "32", "track_ids": [112]})", "application/json"},
      {R"({"playlist_id": "31", "archive_id": "32", "track_ids": "112"})", "application/json"},
      {R"({"playlist_id": "31", "archive_id": "32", "track_ids": ["112", "100"]})", "application/json"},
      {R"([1])", "application/json"},
      {"nothing", "application/json"},
  };
  for (const auto& c : cases) {
    const auto [status, answer] = call("POST", "/api/pruning/apply", c.body, c.type);
    EXPECT_EQ(status, 400) << c.body;
    EXPECT_EQ(answer, json({{"error", invalid}})) << c.body;
  }
  // This body would be a valid move, so the 415 comes from the content type alone.
  const auto plain_status = call("POST", "/api/pruning/apply",
                                 R"({"playlist_id": "31", "archive_id": "32", "track_ids": ["112"]})", "text/plain")
                                .first;
  EXPECT_EQ(plain_status, 415);
  // Checked after all the refusals, so a partial write by any of them would show. It has to
  // precede the last call, which really moves track 112.
  EXPECT_TRUE(entries_of("32").empty());
  // Into an event playlist is a move like any other.
  EXPECT_EQ(call("POST", "/api/pruning/apply", R"({"playlist_id": "31", "archive_id": "10", "track_ids": ["112"]})").first,
            200);
}

TEST_F(PruningRoutes, RefusalsAndAnUnreadableLibrary) {
  // With this set, a move that is otherwise valid answers 409 and leaves the archive empty.
  rekordbox_runs();
  auto [status, answer] =
      call("POST", "/api/pruning/apply", R"({"playlist_id": "31", "archive_id": "32", "track_ids": ["112"]})");
  EXPECT_EQ(status, 409);
  EXPECT_TRUE(answer["error"].is_string());
  EXPECT_TRUE(entries_of("32").empty());

  // Without the database, even the body [1] answers 503 where it gave 400 before: the missing
  // library is reported ahead of the body check.
  fs::remove(lib_.db());
  for (const auto& [method, path, body] :
       {std::tuple{"GET", "/api/pruning", ""}, std::tuple{"GET", "/api/pruning/31", ""},
        std::tuple{"POST", "/api/pruning/apply", "[1]"}}) {
    std::tie(status, answer) = call(method, path, body);
    EXPECT_EQ(status, 503) << path;
    EXPECT_EQ(answer, json({{"error", std::string(services::kRekordboxMissing)}}));
  }
}

}  // namespace
