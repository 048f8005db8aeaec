// The /api/events routes over a generated library: summary, proposals and their checks,
// additions written to master.db, and the refusal while another batch holds the lock.
#include "api/events_api.hpp"
#include "api/insights_api_fixture.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "services/collection.hpp"
#include "services/last_write.hpp"

namespace {

namespace fs = std::filesystem;
using insights_testing::json;

// Folder 40 "Events" holds "Mariage Julie" 41 and "Anniversaire" 42; track 5 "Sunrise" by
// Alpha sits in both, with the root playlist "Set" 10 it makes three event playlists.
class EventsRoutes : public insights_testing::RoutesFixture {
 protected:
  // Un, track 1 of the base library, already sits in Set, so its entry in Mariage Julie gives it
  // two event playlists against Sunrise's three. The thresholds tested below rely on that
  // difference.
  EventsRoutes() {
    auto& b = lib_.builder;
    b.add_track({.id = "5", .title = "Sunrise", .artist = "Alpha", .folder_path = "/m/5.mp3"});
    b.add_playlist({.id = "40", .name = "Events", .attribute = 1, .seq = 4});
    b.add_playlist({.id = "41", .name = "Mariage Julie", .parent_id = "40", .seq = 1});
    b.add_playlist({.id = "42", .name = "Anniversaire", .parent_id = "40", .seq = 2});
    // Vide gets no entries here, so the addition tests can compare its whole content with what a
    // request wrote, or expect it to be empty after a refusal.
    b.add_playlist({.id = "43", .name = "Vide", .parent_id = "40", .seq = 3});
    for (const char* p : {"41", "42", "10"}) b.add_entry({.playlist_id = p, .content_id = "5"});
    b.add_entry({.playlist_id = "41", .content_id = "1"});
    lib_.write();
    app_.mount(api::events_bp(world()));
  }
};

TEST_F(EventsRoutes, SummaryCountsKindsAndListsDestinations) {
  const auto [status, answer] = call("GET", "/api/events/summary");
  ASSERT_EQ(status, 200) << answer.dump();
  // There are five destinations but only four playlists under "tous": Vide is empty, so it can
  // receive tracks without counting as an event.
  EXPECT_EQ(answer["kinds"], json({{"mariage", 1}, {"tous", 4}}));
  EXPECT_EQ(answer["min_events"], 2);
  std::vector<std::string> destinations;
  for (const auto& d : answer["destinations"]) destinations.push_back(d["playlist_id"]);
  // The comparison covers the order as well as the ids. Folder 40 and the sorting playlist 21 are
  // absent, and the add route refuses both as destinations.
  EXPECT_EQ(destinations, (std::vector<std::string>{"43", "42", "11", "41", "10"}));
  EXPECT_EQ(answer["destinations"][0], json({{"playlist_id", "43"}, {"name", "Vide"}, {"folder", "Events"}, {"count", 0}}));
}

TEST_F(EventsRoutes, ProposeChecksKindAndThreshold) {
  auto [status, answer] = call("POST", "/api/events/propose", R"({"kind": "tous"})");
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["total"], 2);  // Sunrise (3 events) and Un (Set and Mariage Julie)
  EXPECT_EQ(answer["min_events"], 2);
  EXPECT_EQ(answer["moments"][0]["key"], "peak");  // 128 BPM by default, no energy
  EXPECT_EQ(answer["moments"][0]["tracks"][0]["id"], "5");
  EXPECT_EQ(answer["moments"][0]["tracks"][0]["events"], 3);
  // Raising the threshold to 3 drops Un, which has two event playlists, and keeps Sunrise.
  EXPECT_EQ(call("POST", "/api/events/propose", R"({"kind": "tous", "min_events": 3})").second["total"], 1);
  // Only one playlist is a wedding, so no track can reach the default of two events: the kind is
  // valid and the answer is an empty proposal, not an error.
  EXPECT_EQ(call("POST", "/api/events/propose", R"({"kind": "mariage"})").second["total"], 0);

  const std::string kind = std::string(api::kUnknownKind);
  const std::string threshold = std::string(api::kBadThreshold);
  // An empty body, an array and a bare number get the unknown kind answer, and kinds are
  // case-sensitive. The threshold must be a JSON integer of at least 2: 2.0 is refused although it
  // equals 2, and an explicit null is refused although leaving the key out means the default.
  struct Case {
    std::string body;
    std::string type;
    std::string error;
  } cases[] = {
      {R"({"kind": "Mariage"})", "application/json", kind},
      {R"({})", "application/json", kind},
      {"", "application/json", kind},
      {R"([1, 2])", "application/json", kind},
      {R"(7)", "application/json", kind},
      {R"({"kind": "tous", "min_events": 1})", "application/json", threshold},
      {R"({"kind": "tous", "min_events": 2.5})", "application/json", threshold},
      {R"({"kind": "tous", "min_events": 2.0})", "application/json", threshold},
      {R"({"kind": "tous", "min_events": "3"})", "application/json", threshold},
      {R"({"kind": "tous", "min_events": true})", "application/json", threshold},
      {R"({"kind": "tous", "min_events": null})", "application/json", threshold},
  };
  for (const auto& c : cases) {
    std::tie(status, answer) = call("POST", "/api/events/propose", c.body, c.type);
    EXPECT_EQ(status, 400) << c.body;
    EXPECT_EQ(answer, json({{"error", c.error}})) << c.body;
  }
  // The same body succeeded above as application/json, so the content type alone causes this
  // refusal.
  std::tie(status, answer) = call("POST", "/api/events/propose", R"({"kind": "tous"})", "text/plain");
  EXPECT_EQ(status, 415);
}

TEST_F(EventsRoutes, AddWritesTheNewTracksOnce) {
  // The repeated "2" counts once, so three ids sent give two requested and two added.
  auto [status, answer] = call("POST", "/api/events/add", R"({"playlist_id": "43", "track_ids": ["2", "5", "2"]})");
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer, json({{"added", 2}, {"requested", 2}, {"playlist", "Vide"}}));
  EXPECT_EQ(entries_of("43"), (std::vector<std::string>{"2", "5"}));
  // The addition is the last write, the one the filing's undo takes back.
  const std::string record = testing_support::read_file(services::LAST_WRITE_FILE());
  // The record must name a backup folder that exists on disk, not just carry a path.
  EXPECT_TRUE(fs::is_directory(json::parse(record)["backup"].get<std::string>())) << record;
  // Both tracks are already in Vide, so nothing is added, while "requested" still counts the two
  // distinct ids.
  std::tie(status, answer) = call("POST", "/api/events/add", R"({"playlist_id": "43", "track_ids": ["2", "5", "5"]})");
  EXPECT_EQ(answer, json({{"added", 0}, {"requested", 2}, {"playlist", "Vide"}}));
  // A selection of exactly 500 ids is taken (501 are refused below).
  std::string most = R"({"playlist_id": "43", "track_ids": [)";
  // The first id gets no comma before it. All 500 ids are the same, so the answer shows one
  // requested.
  for (int i = 0; i < 500; ++i) most += std::string(i ? "," : "") + "\"5\"";
  most += "]}";
  std::tie(status, answer) = call("POST", "/api/events/add", most);
  EXPECT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer, json({{"added", 0}, {"requested", 1}, {"playlist", "Vide"}}));
}

TEST_F(EventsRoutes, AddRefusesUnknownDestinationsAndSelections) {
  const std::string destination = std::string(api::kUnknownDestination);
  const std::string selection = std::string(api::kBadSelection);
  std::string many = R"({"playlist_id": "43", "track_ids": [)";
  // These 501 ids are also one repeated track, so the limit applies to the list as sent, before
  // duplicates are dropped.
  for (int i = 0; i < 501; ++i) many += std::string(i ? "," : "") + "\"5\"";
  many += "]}";
  // Destination 40 is a folder and 21 a sorting playlist, and ids must be strings, so the number
  // 43 is refused too. One unknown id refuses the whole selection, even beside the valid "5".
  struct Case {
    std::string body;
    std::string type;
    std::string error;
  } cases[] = {
      {R"({"playlist_id": "40", "track_ids": ["5"]})", "application/json", destination},
      {R"({"playlist_id": 43, "track_ids": ["5"]})", "application/json", destination},
      {R"({"playlist_id": "21", "track_ids": ["5"]})", "application/json", destination},
      {R"({"playlist_id": "43", "track_ids": []})", "application/json", selection},
      {R"({"playlist_id": "43", "track_ids": ["5", "nope"]})", "application/json", selection},
      {R"({"playlist_id": "43", "track_ids": [5]})", "application/json", selection},
      {many, "application/json", selection},
  };
  for (const auto& c : cases) {
    const auto [status, answer] = call("POST", "/api/events/add", c.body, c.type);
    // The message is cut to 50 characters because the 501-id body would flood the output.
    EXPECT_EQ(status, 400) << c.body.substr(0, 50);
    EXPECT_EQ(answer, json({{"error", c.error}})) << c.body.substr(0, 50);
  }
  const auto [status, answer] =
      call("POST", "/api/events/add", R"({"playlist_id": "43", "track_ids": ["5"]})", "text/plain");
  EXPECT_EQ(status, 415);
  // Several refused bodies paired this playlist with the valid track 5, so an empty Vide shows
  // that no refusal wrote part of its selection.
  EXPECT_TRUE(entries_of("43").empty());
}

TEST_F(EventsRoutes, AddWhileABatchHoldsTheLockAnswers409) {
  {
    // The lock is taken on the journal folder under the library's backups and released at the end
    // of this block, so the checks after it run without it.
    tessera::rbbatch::BatchLock held(tessera::rbbatch::journal_folder(lib_.backups));
    const auto [status, answer] = call("POST", "/api/events/add", R"({"playlist_id": "43", "track_ids": ["5"]})");
    EXPECT_EQ(status, 409);
    EXPECT_EQ(answer, json({{"error", std::string(tessera::rbbatch::kBusyRefusal)}}));
  }
  EXPECT_TRUE(entries_of("43").empty());
  // With master.db gone, the missing library is reported before the body is judged: the kind "x"
  // would otherwise get a 400 from propose, and the same body names no destination for add.
  fs::remove(lib_.db());
  for (const auto& [method, path] : {std::pair{"GET", "/api/events/summary"}, std::pair{"POST", "/api/events/propose"},
                                     std::pair{"POST", "/api/events/add"}}) {
    const auto [status, answer] = call(method, path, R"({"kind": "x"})");
    EXPECT_EQ(status, 503) << path;
    EXPECT_EQ(answer, json({{"error", std::string(services::kRekordboxMissing)}}));
  }
}

}  // namespace
