// The exact bytes of the /api/transitions answers: a track with its neighbours and
// compatible tracks, one that cannot be matched, the most played transitions and the
// search, from one small collection.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/rekordbox_api.hpp"
#include "api/transitions_api.hpp"
#include "app/app.hpp"
#include "support/api_calls.hpp"
#include "tessera/sets/sets_fixture.hpp"
#include "services/filing_settings.hpp"

namespace {

using sets_testing::LibraryBuilder;

// House (under folder F1) holds every track; the history plays S then a twice, b then S once.
std::unique_ptr<web::Application> routes() {
  LibraryBuilder b;
  b.playlist("f1", "F1", "root", true).playlist("p1", "House", "f1");
  // The answers give this tempo as 124.0, so the tempo is rounded to one decimal on the way out.
  // The accented title comes back escaped in the JSON, and the search for "deja" has to find it.
  b.track({"S", "Déjà Vu", "Ana", 124.05, 6, "8A", 3, true, {"p1"}});
  b.track({"a", "Alpha", "Bo", 125.0, 6, "9A", 0, true, {"p1"}});
  // The key "Am" is read as 8A, so this track shares its key with S although the two are written
  // differently. The play count of -1 is answered as 0, and the artist stays an empty string.
  b.track({"b", "Beta", "", 124.0, 7, "Am", -1, false, {"p1"}});
  // With an empty key the Camelot value is null and no compatible track can be proposed, only a
  // note. This track is in neither history session, so both its neighbour lists are empty too.
  b.track({"n", "Nokey", "Cy", 124.0, 0, "", 1, true, {"p1"}});
  // Each adjacent pair counts: S to a, a to S, S to a. That is why a stands on both sides of S,
  // with count 2 after it and 1 before it. With the b to S pair below, the total is the 4 in
  // "transitions_counted".
  b.played("2024-02-17", {"S", "a", "S", "a"});
  b.played("2023-11-03", {"b", "S"});
  // The routes outlive the builder, so they need a library of their own. The callback below holds
  // the shared pointer and hands the same library to each request.
  auto library = std::make_shared<const tessera::rekordbox::Library>(b.get());
  api::transitions_api::World world;
  world.current_library = [library] { return library; };
  world.excluded_folders = [] { return services::DEFAULT_EXCLUDED_FOLDERS; };
  auto app = std::make_unique<web::Application>("test");
  app->mount(api::transitions_bp(std::move(world)));
  return app;
}

TEST(TransitionsAnswers, EveryAnswerByteForByte) {
  // The body is written without the newline that ends an answer; the comparison adds it.
  struct Case {
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/transitions/S",
       R"x({"compatible":[{"artist":"","bpm":124.0,"camelot":"8A","energy":7,"id":"b",)x"
       R"x("key":"Am","playable":false,"plays":0,"reason":"m\u00eame tonalit\u00e9 8A,)x"
       R"x( 124 \u2192 124 BPM, \u00e9nergie 6 \u2192 7","relation":"m\u00eame tonalit\u00e9",)x"
       R"x("title":"Beta"},{"artist":"Bo","bpm":125.0,"camelot":"9A","energy":6,"id":"a",)x"
       R"x("key":"9A","playable":true,"plays":0,"reason":"tonalit\u00e9 voisine 8A \u2192 9A,)x"
       R"x( 124 \u2192 125 BPM, \u00e9nergie 6 \u2192 6","relation":"tonalit\u00e9 voisine",)x"
       R"x("title":"Alpha"}],"compatible_note":"","compatible_scope":"playlists",)x"
       R"x("compatible_total":2,"played_after":[{"artist":"Bo","bpm":125.0,"camelot":"9A",)x"
       R"x("count":2,"energy":6,"id":"a","key":"9A","last":"2024-02-17","playable":true,)x"
       R"x("plays":0,"reason":"encha\u00een\u00e9 2 fois, derni\u00e8re fois le 17/02/2024",)x"
       R"x("title":"Alpha"}],"played_before":[{"artist":"Bo","bpm":125.0,"camelot":"9A",)x"
       R"x("count":1,"energy":6,"id":"a","key":"9A","last":"2024-02-17","playable":true,)x"
       R"x("plays":0,"reason":"encha\u00een\u00e9 1 fois, le 17/02/2024","title":"Alpha"},)x"
       R"x({"artist":"","bpm":124.0,"camelot":"8A","count":1,"energy":7,"id":"b",)x"
       R"x("key":"Am","last":"2023-11-03","playable":false,"plays":0,"reason":"encha\u00een\u00e9 1 fois,)x"
       R"x( le 03/11/2023","title":"Beta"}],"track":{"artist":"Ana","bpm":124.0,"camelot":"8A",)x"
       R"x("energy":6,"id":"S","key":"8A","playable":true,"plays":3,"title":"D\u00e9j\u00e0 Vu"}})x"},
      {"/api/transitions/n",
       R"x({"compatible":[],"compatible_note":"Tonalit\u00e9 inconnue pour ce morceau : impossible de proposer des )x"
       R"x(compatibles.","compatible_scope":"playlists","compatible_total":0,"played_after":[],)x"
       R"x("played_before":[],"track":{"artist":"Cy","bpm":124.0,"camelot":null,"energy":0,)x"
       R"x("id":"n","key":"","playable":true,"plays":1,"title":"Nokey"}})x"},
      {"/api/transitions/top",
       R"x({"min_count":2,"sets":2,"transitions":[{"count":2,"first":{"artist":"Ana",)x"
       R"x("bpm":124.0,"camelot":"8A","energy":6,"id":"S","key":"8A","playable":true,)x"
       R"x("plays":3,"title":"D\u00e9j\u00e0 Vu"},"last":"2024-02-17","reason":"encha\u00een\u00e9 2 fois,)x"
       R"x( derni\u00e8re fois le 17/02/2024","second":{"artist":"Bo","bpm":125.0,)x"
       R"x("camelot":"9A","energy":6,"id":"a","key":"9A","playable":true,"plays":0,)x"
       R"x("title":"Alpha"}}],"transitions_counted":4})x"},
      {"/api/transitions/search?q=deja",
       R"x({"results":[{"artist":"Ana","bpm":124.0,"camelot":"8A","energy":6,"id":"S",)x"
       R"x("key":"8A","playable":true,"plays":3,"title":"D\u00e9j\u00e0 Vu"}]})x"},
  };
  // One application serves the four requests. The checks in the loop do not stop the test, so one
  // differing answer does not hide the others.
  const auto app = routes();
  for (const auto& c : cases) {
    const web::Response answer = testing_support::call(*app, "GET", c.path);
    EXPECT_EQ(answer.status, 200) << c.path;
    EXPECT_EQ(answer.body, c.body + "\n") << c.path;
  }
}

}  // namespace
