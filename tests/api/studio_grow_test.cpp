// Growing a studio set over HTTP: the tracks the DJ's history and the cloud played after
// one of its tracks, and the insertion of a collection track.
#include "api/studio_fixture.hpp"

#include "support/fake_cloud.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/studio/studio_sets.hpp"

namespace {

using namespace studio_testing;
using api::studio_api::CloudFailure;
using api::studio_api::CloudRow;

class StudioGrow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is needed to make the audio files";
    lib = std::make_unique<StudioLibrary>();
    lib->world.cloud_after = [this](const std::string& artist, const std::string& title) {
      asked.emplace_back(artist, title);
      if (cloud_down) throw CloudFailure("Connecte-toi à ton compte Quillmarsh.");
      return cloud;
    };
    studio = std::make_shared<api::studio_api::Studio>(lib->world);
    server = std::make_unique<StudioServer>(std::vector<web::RouteGroup>{api::studio_bp(studio)});
  }

  std::string preview_token(const ordered_json& recipe = ordered_json::object()) {
    const auto a = server->post_json("/api/studio/preview", recipe);
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body.value("token", "");
  }

  std::vector<CloudRow> cloud;
  bool cloud_down = false;
  std::vector<std::pair<std::string, std::string>> asked;
  std::unique_ptr<StudioLibrary> lib;
  std::shared_ptr<api::studio_api::Studio> studio;
  std::unique_ptr<StudioServer> server;
};

TEST(StudioHistory, FollowersCountOncePerSequenceAcrossNoBreakNorGap) {
  using tessera::studio::PlayedSequence;
  const std::vector<PlayedSequence> sequences{
      {{"t", "9", "t", "9", "t", "t"}, {}},  // 9 twice: once; t after t never
      {{"t", "10", "x", "t", "9"}, {}},
      {{"t", "8"}, {1}},                   // a break between them
      {{"t", std::nullopt, "t", ""}, {}},  // gaps end the pair
  };
  const auto counts = tessera::studio::personal_after(sequences, "t");
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::int64_t>>{{"9", 2}, {"10", 1}}));
  // Equal counts by id as text: 10 before 9.
  const auto tied = tessera::studio::personal_after({{{"t", "9"}, {}}, {{"t", "10"}, {}}}, "t");
  EXPECT_EQ(tied.front().first, "10");
  std::vector<PlayedSequence> many;
  for (int i = 0; i < 12; ++i) many.push_back({{"t", std::to_string(i)}, {}});
  EXPECT_EQ(tessera::studio::personal_after(many, "t").size(), 8u);
}

TEST_F(StudioGrow, SuggestionsJoinTheHistoryAndTheCloud) {
  cloud = {{"Six", "", "ANA"},     // the history's own suggestion: dropped
           {"Quatre", "", "Dee"},  // one local match, not in the set
           {"Un", "Edit", "Ana"},  // "Un (Edit)": no local track
           {"Inconnu", "", "Personne"}};
  const std::string token = preview_token({{"limit", 2}});  // tracks 1 and 2
  auto a = server->post("/api/studio/set/" + token + "/after/0", "");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"Ana", "Un"}}));
  EXPECT_EQ(a.body["suggestions"], json::parse(R"json([
      {"title": "Deux", "artist": "Bo", "local": "2", "sessions": 2, "present": true},
      {"title": "Six", "artist": "Ana", "local": "6", "sessions": 1, "present": false},
      {"title": "Quatre", "artist": "Dee", "local": "4", "present": false},
      {"title": "Un (Edit)", "artist": "Ana", "local": null, "present": false},
      {"title": "Inconnu", "artist": "Personne", "local": null, "present": false}])json"));
  a = server->post("/api/studio/set/" + token + "/after/2", "");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "Ce morceau ne figure plus dans le set.");
  EXPECT_EQ(server->post("/api/studio/set/" + token + "/after/-1", "").status, 404);
}

TEST_F(StudioGrow, ACloudFailureIsReportedOnlyWithoutHistory) {
  cloud_down = true;
  const std::string token = preview_token();
  auto a = server->post("/api/studio/set/" + token + "/after/0", "");  // track 1 has history
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["suggestions"].size(), 2u);
  a = server->post("/api/studio/set/" + token + "/after/3", "");  // track 4 has none
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, json({{"error", "Connecte-toi à ton compte Quillmarsh."}}));
}

TEST_F(StudioGrow, WithoutASeamTheCloudIsAskedThroughTheProcessAccount) {
  // No account is signed in here: the cloud client refuses before any network call, and
  // its refusal reaches the page as the studio's cloud failure.
  auto world = lib->world;
  world.cloud_after = nullptr;
  const auto plain = std::make_shared<api::studio_api::Studio>(world);
  StudioServer plain_server(std::vector<web::RouteGroup>{api::studio_bp(plain)});
  const auto preview = plain_server.post_json("/api/studio/preview", ordered_json::object());
  ASSERT_EQ(preview.status, 200) << preview.raw;
  const std::string token = preview.body.value("token", "");
  const auto a = plain_server.post("/api/studio/set/" + token + "/after/3", "");  // no history
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.body, json({{"error", "Connecte-toi à ton compte Quillmarsh."}}));
}

TEST_F(StudioGrow, WithoutASeamTheCloudClientsLinesBecomeSuggestionsAndOnlyObjectsCount) {
  // The cloud's own client on a fake service, signed in by password with the account the
  // studio is given: what the service's rows after a track turn into on the page.
  testing_support::TestCertificateAuthority authority;
  testing_support::FakeCloud fake(authority);
  authority.write_pem(lib->home() / "ca.pem");
  fake.add_user("dj@example.com", "pw", "u-1");
  const tessera::compte::CloudSettings settings{fake.base_url(), fake.apikey(), lib->home() / "ca.pem", 2};
  tessera::compte::CompteOptions options;
  options.trousseau = std::make_shared<tessera::compte::MemoryTrousseau>();
  options.http = [settings](const std::string& m, const std::string& p, const std::optional<ordered_json>& b,
                            const std::optional<std::string>& j) {
    return tessera::compte::http_request(settings, m, p, b, j);
  };
  options.appareil_id = std::string(64, 'a');
  const auto account = std::make_shared<tessera::compte::Compte>(options);
  account->connecter_mot_de_passe("dj@example.com", "pw");
  fake.calculs([](const json&) {
    return testing_support::FakeResponse{200, R"({"ok": true, "resultat": [{"i": 0, "track_id": 55}]})"};
  });
  // Lines that are no object stand before, between and after the two rows.
  fake.rpc("pub_apres", [](const json&) {
    return testing_support::FakeResponse{
        200, R"({"lignes": ["Six", {"titre": "Six", "remix": "", "artistes": "Ana"}, 7, null, [],)"
             R"( {"titre": "Un", "remix": "Edit", "artistes": "Ana"}, true]})"};
  });

  auto world = lib->world;
  world.cloud_after = nullptr;
  world.compte = account;
  const auto plain = std::make_shared<api::studio_api::Studio>(world);
  StudioServer plain_server(std::vector<web::RouteGroup>{api::studio_bp(plain)});
  const auto preview = plain_server.post_json("/api/studio/preview", ordered_json::object());
  ASSERT_EQ(preview.status, 200) << preview.raw;
  const std::string token = preview.body.value("token", "");
  const auto a = plain_server.post("/api/studio/set/" + token + "/after/3", "");  // track 4: no history
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["suggestions"], json::parse(R"json([
      {"title": "Six", "artist": "Ana", "local": "6", "present": true},
      {"title": "Un (Edit)", "artist": "Ana", "local": null, "present": false}])json"));
  // The track is named to the service by its artist and its title, each in its place.
  std::vector<json> lines;
  for (const auto& r : fake.server().requests())
    if (r.path == "/functions/v1/calculs") lines.push_back(json::parse(r.body)["donnees"]["lignes"]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0][0]["artiste"], "Dee");
  EXPECT_EQ(lines[0][0]["titre"], "Quatre");
}

TEST_F(StudioGrow, InsertionMakesANewSessionAndSaysWhyItRefuses) {
  const std::string token = preview_token({{"limit", 2}});
  auto a = server->post_json("/api/studio/set/" + token + "/insert", {{"id", "6"}, {"after", 0}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["total"], 6);
  std::vector<std::string> ids;
  for (const auto& t : a.body["tracks"]) ids.push_back(t["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "6", "2"}));
  // At the end, and the total never below the number of tracks.
  const std::string small = preview_token({{"limit", 1}, {"genre", "Techno"}});
  a = server->post_json("/api/studio/set/" + small + "/insert", {{"id", "5"}, {"after", 0}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["total"], 2);
  EXPECT_EQ(a.body["tracks"][1]["id"], "5");

  struct Case {
    ordered_json body;
    std::string error;
  };
  const std::vector<Case> cases{
      {{{"id", 6}, {"after", 0}}, "Choisis un morceau de la collection à insérer."},
      {{{"id", "6"}, {"after", "0"}}, "Place d’insertion invalide dans cette sélection."},
      {{{"id", "6"}, {"after", true}}, "Place d’insertion invalide dans cette sélection."},
      {{{"id", "6"}, {"after", -1}}, "Place d’insertion invalide dans cette sélection."},
      {{{"id", "6"}, {"after", 2}}, "Place d’insertion invalide dans cette sélection."},
      {{{"id", "2"}, {"after", 0}}, "Ce morceau figure déjà dans le set."},
      {{{"id", "99"}, {"after", 0}}, "Ce morceau est absent de la collection."},
  };
  for (const auto& c : cases) {
    a = server->post_json("/api/studio/set/" + token + "/insert", c.body);
    EXPECT_EQ(a.status, 400) << c.body.dump();
    EXPECT_EQ(a.body["error"], c.error) << c.body.dump();
  }
  // The old token still holds its two tracks; after a change of the collection, no insertion.
  lib->open().run("UPDATE djmdContent SET Title = 'Autre' WHERE ID = '5'");
  a = server->post_json("/api/studio/set/" + token + "/insert", {{"id", "6"}, {"after", 1}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "La collection a changé. Actualise ton set.");
  EXPECT_EQ(server->post("/api/studio/set/" + token + "/after/0", "").status, 200);
}

TEST_F(StudioGrow, AFullSetRefusesInsertionWithTheLimitItself) {
  std::vector<api::studio_api::StudioTrack> eighty(80);
  for (int i = 0; i < 80; ++i) eighty[static_cast<std::size_t>(i)].id = "x" + std::to_string(i);
  std::string token;
  {
    std::lock_guard hold(studio->lock());
    token = studio->keep(tessera::studio::Rule{}, 80, eighty, studio->signature("rekordbox")).token;
  }
  const auto a = server->post_json("/api/studio/set/" + token + "/insert", {{"id", "1"}, {"after", 0}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "Insertion impossible dans cette sélection (80 morceaux au maximum).");
}

}  // namespace
