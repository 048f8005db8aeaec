// The /api/owned routes over a generated library: the check with its limits and where each
// match is filed, and the wishlist file: round trip, no write without a change, a damaged
// file set aside without losing an earlier one, and an unreadable library.
#include "api/insights_api_fixture.hpp"
#include "api/owned_api.hpp"
#include "base/fsutil.hpp"

namespace {

namespace fs = std::filesystem;
using insights_testing::json;

// Track 5 "Sunrise" by Alpha sits in "Deep" 31 and "aa" 32 and "Zz" 33 (folder House), in
// "Mariage" 41 (folder Events) and in "Set" 10 (at the root, an event playlist too).
class OwnedRoutes : public insights_testing::RoutesFixture {
 protected:
  OwnedRoutes() {
    auto& b = lib_.builder;
    // The stored title carries a mix suffix on purpose: the checks below ask for plain "Sunrise"
    // and still expect the status "exact".
    b.add_track({.id = "5", .title = "Sunrise (Extended Mix)", .artist = "Alpha", .folder_path = "/m/5.mp3"});
    b.add_playlist({.id = "30", .name = "House", .attribute = 1, .seq = 4});
    b.add_playlist({.id = "31", .name = "Deep", .parent_id = "30", .seq = 1});
    b.add_playlist({.id = "32", .name = "aa", .parent_id = "30", .seq = 2});
    b.add_playlist({.id = "33", .name = "Zz", .parent_id = "30", .seq = 3});
    b.add_playlist({.id = "40", .name = "Events", .attribute = 1, .seq = 5});
    b.add_playlist({.id = "41", .name = "Mariage", .parent_id = "40", .seq = 1});
    // One track in five playlists: the three under House are expected by name in the check's
    // answer, while 41 and 10 only raise its event_count to 2.
    for (const char* p : {"31", "32", "33", "41", "10"}) b.add_entry({.playlist_id = p, .content_id = "5"});
    lib_.write();
    // Only the path is set here. The round trip counts on finding no file at first, and the
    // damaged file test creates the folder itself before writing into it.
    file_ = home_.path() / "support" / "wishlist.json";
    api::owned_api::World w;
    w.insights = world();
    w.wishlist = [this] { return file_; };
    app_.mount(api::owned_bp(w));
  }
  // A check body holding the same item n times, comma separated: n = 2 gives {"tracks":
  // [item,item]}. The item goes in as raw JSON, unescaped, so a caller can pass a malformed or
  // incomplete one.
  std::string tracks_body(int n, const std::string& item) {
    std::string body = R"({"tracks": [)";
    for (int i = 0; i < n; ++i) body += (i ? "," : "") + item;
    return body + "]}";
  }
  fs::path file_;
};

TEST_F(OwnedRoutes, CheckAnswersEachItemWithWhereItIsFiled) {
  // The first and third items name the same track, one with odd case, spaces and an unknown member
  // "x". Both must get the full answer, each at its own position, so neither duplicates nor extra
  // members disturb the list.
  const auto [status, answer] =
      call("POST", "/api/owned/check",
           R"({"tracks": [{"artist": " alpha ", "title": "Sunrise", "x": 1}, {"title": "Nothing"}, {"artist": "Alpha", "title": "Sunrise"}]})");
  ASSERT_EQ(status, 200) << answer.dump();
  ASSERT_EQ(answer["tracks"].size(), 3u);
  // The names come in byte order, capitals before small letters, so "Zz" precedes "aa" although
  // the playlists' seq puts "aa" second.
  const json expected = json::parse(R"j({"status": "exact", "sure": true, "matches": [{"id": "5", "artist": "Alpha",
      "title": "Sunrise (Extended Mix)", "playlists": ["Deep", "Zz", "aa"], "event_count": 2}]})j");
  EXPECT_EQ(answer["tracks"][0], expected);
  EXPECT_EQ(answer["tracks"][1], json::parse(R"({"status": "missing", "sure": true, "matches": []})"));
  EXPECT_EQ(answer["tracks"][2], expected);
  // An empty list is a valid request, not a bad one; it still needs a readable library, as the 503
  // in the next test shows.
  EXPECT_EQ(call("POST", "/api/owned/check", R"({"tracks": []})").second, json::parse(R"({"tracks": []})"));
}

TEST_F(OwnedRoutes, CheckRefusesBadListsAndItems) {
  const std::string list = std::string(api::kTrackListExpected);
  const std::string title_300(300, 'a');
  // 3 + 295 + 3 = 301 characters, but 295 once trimmed. Its refusal shows that the limit of 300
  // applies to the title as sent, before the spaces are cut.
  const std::string padded = "   " + std::string(295, 'a') + "   ";
  // The error text is compared for status 400 alone, so the 200 and 415 rows leave it blank. In
  // the last row, size() - 2 is the place just before the closing "]}": a tenth item without a
  // title goes in there, and that one bad item refuses the whole list.
  struct Case {
    std::string body;
    std::string type;
    int status;
    std::string error;
  } cases[] = {
      {tracks_body(500, R"({"title": "x"})"), "application/json", 200, ""},
      {tracks_body(501, R"({"title": "x"})"), "application/json", 400, list},
      {R"({"tracks": {}})", "application/json", 400, list},
      {R"({"tracks": "x"})", "application/json", 400, list},
      {R"([{"title": "x"}])", "application/json", 400, list},
      {R"({"tracks": [{"title": "x"}]})", "text/plain", 415, ""},
      {"", "", 400, list},
      {R"({"tracks": [1]})", "application/json", 400, std::string(api::kNamedTrack)},
      {R"({"tracks": [{"artist": "Alpha"}]})", "application/json", 400, "Champ « title » manquant."},
      {R"({"tracks": [{"artist": 3, "title": ""}]})", "application/json", 400, "Champ « artist » invalide."},
      {R"({"tracks": [{"title": null}]})", "application/json", 400, "Champ « title » invalide."},
      {R"({"tracks": [{"title": "  "}]})", "application/json", 400, "Champ « title » manquant."},
      {tracks_body(1, R"({"title": ")" + title_300 + R"("})"), "application/json", 200, ""},
      {tracks_body(1, R"({"title": ")" + padded + R"("})"), "application/json", 400, "Champ « title » invalide."},
      {tracks_body(9, R"({"title": "x"})").replace(tracks_body(9, R"({"title": "x"})").size() - 2, 0, ",{}"),
       "application/json", 400, "Champ « title » manquant."},
  };
  for (const auto& c : cases) {
    const auto [status, answer] = call("POST", "/api/owned/check", c.body, c.type);
    EXPECT_EQ(status, c.status) << c.body.substr(0, 60);
    if (c.status == 400) {
      EXPECT_EQ(answer, json({{"error", c.error}})) << c.body.substr(0, 60);
    }
  }
  // Removed only after the loop, whose accepted rows need the library. From here even a list with
  // nothing to look up is answered 503.
  fs::remove(lib_.db());
  EXPECT_EQ(call("POST", "/api/owned/check", R"({"tracks": []})").first, 503);
  // A refused list is refused before the collection is read.
  EXPECT_EQ(call("POST", "/api/owned/check", R"({"tracks": [1]})").first, 400);
}

TEST_F(OwnedRoutes, WishlistRoundTripWritesOnlyChanges) {
  // Reading a wishlist that does not exist yet answers an empty one and must not create the file.
  auto [status, answer] = call("GET", "/api/owned/wishlist");
  EXPECT_EQ(answer, json::parse(R"({"items": []})"));
  EXPECT_FALSE(fs::exists(file_));

  std::tie(status, answer) = call("POST", "/api/owned/wishlist", R"({"title": " Sunrise ", "artist": "Alpha"})");
  ASSERT_EQ(status, 200) << answer.dump();
  ASSERT_EQ(answer["items"].size(), 1u);
  // A fixed day can only match if it comes from the fixture's world rather than the machine's
  // clock.
  EXPECT_EQ(answer["items"][0]["added"], "2025-03-31");
  EXPECT_EQ(answer["items"][0]["status"], "exact");
  EXPECT_EQ(answer["items"][0]["matches"][0]["id"], "5");
  call("POST", "/api/owned/wishlist", R"({"title": "Café", "mix": "Dub"})");
  // Compared byte for byte: member order, one-space indent, "é" unescaped, no final newline. The
  // title is stored trimmed, and status and matches are absent because they are worked out for
  // each answer.
  EXPECT_EQ(base::fsutil::read_file(file_),
            "[\n {\n  \"artist\": \"Alpha\",\n  \"title\": \"Sunrise\",\n  \"mix\": \"\",\n  \"added\": \"2025-03-31\"\n },\n"
            " {\n  \"artist\": \"\",\n  \"title\": \"Café\",\n  \"mix\": \"Dub\",\n  \"added\": \"2025-03-31\"\n }\n]");

  // The same track in another case, spacing or mix changes nothing and writes nothing.
  const auto time_before = fs::last_write_time(file_);
  // Set back an hour so that a rewrite shows as a newer time even where the file system's clock is
  // coarse. The check further down covers both the repeated addition and the removal of an absent
  // track.
  fs::last_write_time(file_, time_before - std::chrono::hours(1));
  std::tie(status, answer) = call("POST", "/api/owned/wishlist", R"({"artist": " ALPHA", "title": "sunrise\t", "mix": "x"})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["items"].size(), 2u);
  // The first entry wins: the "x" sent with the repeat does not replace the stored empty mix.
  EXPECT_EQ(answer["items"][0]["mix"], "");
  std::tie(status, answer) = call("DELETE", "/api/owned/wishlist", R"({"title": "Absent"})");
  EXPECT_EQ(answer["items"].size(), 2u);
  EXPECT_EQ(fs::last_write_time(file_), time_before - std::chrono::hours(1));

  std::tie(status, answer) = call("DELETE", "/api/owned/wishlist", R"({"artist": "alpha", "title": "SUNRISE"})");
  ASSERT_EQ(answer["items"].size(), 1u);
  EXPECT_EQ(answer["items"][0]["title"], "Café");

  struct Refusal {
    std::string body;
    std::string type;
    std::string error;
  } refusals[] = {
      {R"({"title": "x", "mix": 3})", "application/json", "Champ « mix » invalide."},
      {R"({"title": ")" + std::string(301, 'a') + R"("})", "application/json", "Champ « title » invalide."},
      {R"({"artist": "a"})", "application/json", "Champ « title » manquant."},
  };
  for (const auto& r : refusals) {
    std::tie(status, answer) = call("POST", "/api/owned/wishlist", r.body, r.type);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(answer, json({{"error", r.error}}));
  }
  // A body sent as another type than JSON is refused as on every JSON route.
  std::tie(status, answer) = call("POST", "/api/owned/wishlist", R"({"title": "x"})", "text/plain");
  EXPECT_EQ(status, 415);
}

TEST_F(OwnedRoutes, DamagedWishlistIsSetAsideUnderAFreeName) {
  fs::create_directories(file_.parent_path());
  // The first name for a set-aside file is already taken, which forces the next free one, ending
  // in ".2".
  base::fsutil::write_atomically(file_.string() + ".illisible", "earlier");
  base::fsutil::write_atomically(file_, "[not json");
  EXPECT_EQ(call("GET", "/api/owned/wishlist").second, json::parse(R"({"items": []})"));
  // Neither a read nor a removal touches the damaged file; only the addition below, which has
  // something to write, moves it aside.
  call("DELETE", "/api/owned/wishlist", R"({"title": "x"})");
  EXPECT_EQ(base::fsutil::read_file(file_), "[not json");

  const auto [status, answer] = call("POST", "/api/owned/wishlist", R"({"title": "New"})");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(answer["items"].size(), 1u);
  EXPECT_EQ(base::fsutil::read_file(file_.string() + ".illisible"), "earlier");
  EXPECT_EQ(base::fsutil::read_file(file_.string() + ".illisible.2"), "[not json");

  // Entries that are not items are left out; extra members pass through.
  base::fsutil::write_atomically(
      file_, R"([{"artist": "a", "title": "t", "mix": "", "added": "", "note": 1}, {"artist": "a", "title": 2}, 3])");
  const auto listed = call("GET", "/api/owned/wishlist").second;
  // Of the three elements only the first stays: the second has a number for its title and the
  // third is no object.
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["note"], 1);
}

TEST_F(OwnedRoutes, WishlistWorksWithoutTheLibrary) {
  call("POST", "/api/owned/wishlist", R"({"title": "Sunrise", "artist": "Alpha"})");
  fs::remove(lib_.db());
  const auto [status, answer] = call("GET", "/api/owned/wishlist");
  EXPECT_EQ(status, 200);
  // Null means the library could not be asked, as distinct from "missing", which is a real answer.
  // The check route gives 503 in the same situation.
  EXPECT_EQ(answer["items"][0]["status"], nullptr);
  EXPECT_EQ(answer["items"][0]["matches"], json::array());
  // Asked with contains because operator[] on a const json needs the key to exist.
  EXPECT_FALSE(answer["items"][0].contains("sure"));
}

}  // namespace
