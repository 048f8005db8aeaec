// Played-after lists, the to-buy list and the played-together pairs against the fake cloud.
#include <cmath>

#include "cloud_fixture.hpp"
#include "tessera/quillmarsh/collection.hpp"

namespace tessera::quillmarsh::testing {
namespace {

// The collection file maps the DJ's own track ids to catalogue ids. "a" and "d" share the
// catalogue track 11, so tests can tell a cache keyed by catalogue id from one keyed by the DJ's
// id.
struct ApresTest : CloudFixture {
  void SetUp() override {
    // The base step has to be called explicitly, since this override replaces it; without it
    // account would stay null.
    CloudFixture::SetUp();
    testing_support::write_file(
        fichier, R"({"quand": 1, "compte": "dj@example.com", "correspondance": {"a": 11, "b": 12, "c": 13, "d": 11}})");
  }
};

TEST_F(ApresTest, UnmatchedTrackAsksNothing) {
  // Signing in during SetUp may already have sent requests, so the total is compared with this
  // starting value and not with zero.
  const std::size_t before = cloud.server().total();
  EXPECT_EQ(apres(*account, "zz", fichier, world).dump(), R"({"reconnu":false})");
  EXPECT_EQ(apres(*account, "a", dir / "none" / "quillmarsh-collection.json", world).dump(), R"({"reconnu":false})");
  EXPECT_EQ(cloud.server().total(), before);
}

TEST_F(ApresTest, RecordMarksTheDjsTracksAndIsCached) {
  testing_support::ScopedEnv site("QUILLMARSH_SITE", "https://site.test/");
  // The bare 4 is not an object and is left out of the lines. Track 12 is the DJ's "b", while 99
  // is not in the collection and gets a null possede. The trailing "/" of the site must not be
  // doubled in the link.
  answer_rpc("pub_apres", R"({"total": 9, "visibles": 2, "lignes": [{"id": 12, "titre": "B"}, 4, {"id": 99}]})");
  const std::string expected =
      R"({"reconnu":true,"id":11,"lien":"https://site.test/morceaux/11","total":9,"visibles":2,)"
      R"("lignes":[{"id":12,"titre":"B","possede":"b"},{"id":99,"possede":null}]})";
  EXPECT_EQ(apres(*account, "a", fichier, world).dump(), expected);
  EXPECT_EQ(apres(*account, "d", fichier, world).dump(), expected);  // same catalogue track: cached
  EXPECT_EQ(bodies("/rest/v1/rpc/pub_apres"), std::vector<std::string>{R"({"p_id": 11})"});
  EXPECT_TRUE(cached_answer("apres:11:", fichier));

  // A direction adds p_sens to the request and becomes the last part of the cache key, so this
  // answer does not overwrite the one kept under "apres:11:".
  apres_raw(*account, 11, "prev", fichier, world);
  EXPECT_EQ(bodies("/rest/v1/rpc/pub_apres").back(), R"({"p_id": 11, "p_sens": "prev"})");
  EXPECT_TRUE(cached_answer("apres:11:prev", fichier));
}

TEST_F(ApresTest, MissingMembersOfTheAnswer) {
  testing_support::ScopedEnv site("QUILLMARSH_SITE", "https://site.test");
  answer_rpc("pub_apres", "null");
  EXPECT_EQ(apres(*account, "a", fichier, world).dump(),
            R"({"reconnu":true,"id":11,"lien":"https://site.test/morceaux/11","total":0,"visibles":null,"lignes":[]})");
  // The next call uses "b", catalogue track 12, an id not asked about so far in this test.
  answer_rpc("pub_apres", R"({"visibles": 1})");
  EXPECT_EQ(apres(*account, "b", fichier, world)["total"], 0);
  EXPECT_FALSE(cached_answer("apres:11:", fichier));  // null is not stored
}

// The handler fails on its first call only, so n tells how many requests each step cost: two for
// the first list, none for the cached one, one more for the second account.
TEST_F(CloudFixture, ToBuyIsRetriedOnceAndKeptPerAccount) {
  int n = 0;
  cloud.rpc("pub_a_acheter", [&n](const json&) {
    ++n;
    return n == 1 ? FakeResponse{503, R"({"message": "busy"})"} : FakeResponse{200, R"([{"id": 1}])"};
  });
  EXPECT_EQ(a_acheter(*account, fichier, world), json::parse(R"([{"id": 1}])"));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(a_acheter(*account, fichier, world), json::parse(R"([{"id": 1}])"));
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(cached_answer("a_acheter:dj@example.com", fichier));

  account->deconnecter();
  account->connecter_mot_de_passe("autre@example.com", "pw");
  a_acheter(*account, fichier, world);
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(cached_answer("a_acheter:autre@example.com", fichier));

  // Null twice: the rate message, answered from the stored list once it has expired.
  answer_rpc("pub_a_acheter", "null");
  // Moving the clock by exactly the lifetime is enough: an entry of that age already counts as
  // expired.
  clock = clock + DUREE_A_ACHETER;
  EXPECT_EQ(a_acheter(*account, fichier, world), json::parse(R"([{"id": 1}])"));
  // Four in all: the 503, its retry, the second account's request and this null.
  EXPECT_EQ(calls("/rest/v1/rpc/pub_a_acheter"), 4u);  // a null answer is not asked again
  oublier("a_acheter:", fichier);
  EXPECT_EQ(error_of([&] { a_acheter(*account, fichier, world); }), compte::kRateMessage);
}

// Sign-in problems must reach the user: they are neither retried nor hidden behind the expired
// list that is still stored.
TEST_F(CloudFixture, ToBuySignInErrorsAreNotRetried) {
  answer_rpc("pub_a_acheter", "[]");
  a_acheter(*account, fichier, world);
  clock = clock + DUREE_A_ACHETER;
  cloud.revoke_access_tokens();
  // The count of two below is the first successful request plus one refused request, with no
  // second try.
  EXPECT_EQ(error_of([&] { a_acheter(*account, fichier, world); }), compte::kSessionMessage);
  EXPECT_EQ(calls("/rest/v1/rpc/pub_a_acheter"), 2u);

  account->deconnecter();
  // Stores a list under the key without an account name, then lets it expire. Even so the
  // signed-out call must report the sign-in error, and it sends no request.
  write_cache("a_acheter:", json::array(), fichier, world);
  clock = clock + DUREE_A_ACHETER;
  EXPECT_EQ(error_of([&] { a_acheter(*account, fichier, world); }), compte::kSignInMessage);
  EXPECT_EQ(calls("/rest/v1/rpc/pub_a_acheter"), 2u);
}

TEST_F(CloudFixture, ToBuyOfflineFirstCallIsTriedOnceMore) {
  // An account whose transport cannot reach the service for the next `offline` calls.
  std::atomic<int> offline{0};
  const compte::CloudSettings settings{cloud.base_url(), cloud.apikey(), dir / "ca.pem", 2};
  compte::CompteOptions options;
  options.trousseau = std::make_shared<compte::MemoryTrousseau>();
  options.http = [&offline, settings](const std::string& m, const std::string& p, const std::optional<ordered_json>& b,
                                      const std::optional<std::string>& j) {
    // Each failed attempt uses up one unit of offline, so the counter also shows how many attempts
    // a call made.
    if (offline > 0) {
      --offline;
      throw compte::HorsLigne(std::string(compte::kOfflineMessage));
    }
    return compte::http_request(settings, m, p, b, j);
  };
  options.appareil_id = std::string(64, 'c');
  compte::Compte flaky(options);
  // Signing in uses the same transport, so it has to happen while offline is still 0.
  flaky.connecter_mot_de_passe("dj@example.com", "pw");
  answer_rpc("pub_a_acheter", R"([{"id": 2}])");
  offline = 1;
  EXPECT_EQ(a_acheter(flaky, fichier, world), json::parse(R"([{"id": 2}])"));
  // The first attempt failed before reaching the service, so only the second is counted there.
  EXPECT_EQ(calls("/rest/v1/rpc/pub_a_acheter"), 1u);
  // Twice unreachable: the stored list once it has expired, else the offline error.
  clock = clock + DUREE_A_ACHETER;
  offline = 2;
  EXPECT_EQ(a_acheter(flaky, fichier, world), json::parse(R"([{"id": 2}])"));
  oublier("a_acheter:", fichier);
  offline = 2;
  EXPECT_EQ(error_of([&] { a_acheter(flaky, fichier, world); }), compte::kOfflineMessage);
  // Both attempts were used up. A third would have got through and raised the request count below
  // to 2.
  EXPECT_EQ(offline, 0);
  EXPECT_EQ(calls("/rest/v1/rpc/pub_a_acheter"), 1u);
}

// The value is multiplied by ten, rounded with halves going to the even number, then held between
// 1 and 10: 0.25 gives 2.5 and so 2, 0.35 gives 3.5 and so 4, and 0.05 gives 0, raised to 1.
// Numbers written as text are accepted, spaces included. The result 0 is kept for input that is
// not a number.
TEST(Energie10, ScaleOfOneToTen) {
  const std::vector<std::pair<json, int>> cases = {
      {0, 1},        {0.05, 1},     {0.15, 2},          {0.25, 2},   {0.35, 4},      {0.45, 4},
      {0.55, 6},     {0.65, 6},     {0.85, 8},          {0.95, 10},  {1, 10},        {7, 10},
      {-3, 1},       {"0.7", 7},    {" 0.7 ", 7},       {"abc", 0},  {json(), 0},    {"", 0},
      {std::nan(""), 0}, {"inf", 10}, {"-inf", 1}, {json::array({1}), 0}};
  for (const auto& [e, expected] : cases) EXPECT_EQ(energie10(e), expected) << e.dump();
}

struct PairsTest : ApresTest {
  void SetUp() override {
    ApresTest::SetUp();
    // Only track 11 has followers. Track 12 is listed twice and the first line wins, so its djs is
    // 0 (from null) and not 9. The texts and decimals check conversion: "4" becomes 4 and 3.0
    // becomes 3.
    cloud.rpc("pub_apres", [](const json& body) {
      if (body["p_id"] == 11)
        return FakeResponse{200, R"({"lignes": [{"id": 12, "djs": null, "fois": 3.0}, {"id": 12, "djs": 9},
                                               {"id": 11, "djs": "4", "fois": 2}]})"};
      return FakeResponse{200, R"({"lignes": []})"};
    });
  }
};

TEST_F(PairsTest, TransitionsOfTheList) {
  EXPECT_EQ(enchainements(*account, {}, fichier, world).dump(), R"({"paires":[],"connues":0,"jouees":0})");
  EXPECT_EQ(enchainements(*account, {"a"}, fichier, world).dump(), R"({"paires":[],"connues":0,"jouees":0})");
  // Fewer than two tracks make no pair, so nothing is asked.
  EXPECT_EQ(calls("/rest/v1/rpc/pub_apres"), 0u);

  // Seven tracks make six pairs. A pair is connu only if both its tracks are matched, which the
  // two around "zz" are not, leaving four. Only 11 to 12 and 11 to itself are joue.
  EXPECT_EQ(enchainements(*account, {"a", "b", "zz", "c", "b", "a", "a"}, fichier, world).dump(),
            R"({"paires":[)"
            R"({"de":"a","vers":"b","connu":true,"joue":true,"djs":0,"fois":3},)"
            R"({"de":"b","vers":"zz","connu":false,"joue":false},)"
            R"({"de":"zz","vers":"c","connu":false,"joue":false},)"
            R"({"de":"c","vers":"b","connu":true,"joue":false,"djs":0,"fois":0},)"
            R"({"de":"b","vers":"a","connu":true,"joue":false,"djs":0,"fois":0},)"
            R"({"de":"a","vers":"a","connu":true,"joue":true,"djs":4,"fois":2}],)"
            R"("connues":4,"jouees":2})");
  // 11 asked once (then cached), 13 and 12 once each.
  EXPECT_EQ(calls("/rest/v1/rpc/pub_apres"), 3u);
}

// Fifty alternating tracks make 49 pairs, cut to 40. All are matched, and the 20 going from "a" to
// "b" are the played ones.
TEST_F(PairsTest, OnlyTheFirstFortyPairsCount) {
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(i % 2 ? "b" : "a");
  const ordered_json out = enchainements(*account, ids, fichier, world);
  EXPECT_EQ(out["paires"].size(), 40u);
  EXPECT_EQ(out["connues"], 40);
  EXPECT_EQ(out["jouees"], 20);
}

TEST_F(PairsTest, StoredAnswersServeAnUnreachableService) {
  enchainements(*account, {"a", "b"}, fichier, world);
  clock = clock + DUREE_APRES * 2;
  answer_rpc("pub_apres", R"({"message": "down"})", 503);
  EXPECT_EQ(enchainements(*account, {"a", "b"}, fichier, world)["jouees"], 1);
  // Adding "c" creates the pair from "b" to "c", which needs the answer for track 12. The first
  // call asked only about 11, so nothing is stored to fall back on.
  EXPECT_EQ(error_of([&] { enchainements(*account, {"a", "b", "c"}, fichier, world); }), compte::kServerMessage);
}

}  // namespace
}  // namespace tessera::quillmarsh::testing
