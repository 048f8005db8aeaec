// The discovery feed, pages, DJ search and follows against the fake cloud service.
#include "tessera/quillmarsh/pages.hpp"

#include "cloud_fixture.hpp"

namespace tessera::quillmarsh::testing {
namespace {

// Deliberately uneven: null and absent members must come out as empty lists or zero, and the
// unknown "autre" must disappear. Of the styles, just the objects with a non-empty name count,
// which leaves Techno and Trance.
constexpr const char* kFeed =
    R"({"sorties": [1], "suivis_mixes": null, "n_suivis": null, "autre": 1,
        "prefs": {"styles": [{"name": "Techno"}, {"id": 2}, {"name": ""}, "House", {"name": "Trance"}]}})";

struct FeedTest : CloudFixture {
  void SetUp() override {
    CloudFixture::SetUp();
    answer_rpc("pub_accueil_perso", kFeed);
  }
  // Passing true asks the service even when the stored feed is still fresh.
  ordered_json feed(bool actualiser = false) { return decouvrir(*account, fichier, actualiser, world); }
  // A running total since the start of the test, so the expected numbers below add up step by
  // step.
  std::size_t asked() { return calls("/rest/v1/rpc/pub_accueil_perso"); }
};

TEST_F(FeedTest, ResultAndFreshServing) {
  const std::string expected =
      R"({"sorties":[1],"suivis_mixes":[],"mixes_styles":[],"n_suivis":0,"styles":["Techno","Trance"],)"
      R"("actualise_le":1700000000,"hors_ligne":false})";
  EXPECT_EQ(feed().dump(), expected);
  EXPECT_EQ(bodies("/rest/v1/rpc/pub_accueil_perso"), std::vector<std::string>{"{}"});
  // A stored feed is served for less than 60 seconds: at 59 there is no request, and one second
  // later the service is asked again.
  clock = clock + 59;
  EXPECT_EQ(feed().dump(), expected);  // its time of storage, not now
  EXPECT_EQ(asked(), 1u);
  clock = clock + 1;
  EXPECT_EQ(feed()["actualise_le"], 1700000060);
  EXPECT_EQ(asked(), 2u);
  // No time has passed since the last storage, so the third request is due to the forced refresh
  // alone.
  EXPECT_EQ(feed(true)["actualise_le"], 1700000060);
  EXPECT_EQ(asked(), 3u);
}

TEST_F(FeedTest, FailingServiceGivesTheStoredFeedOffline) {
  // Stores the feed at time 1700000000, the copy that the failing cases fall back to.
  feed();
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: the stored feed comes back offline
  };
  // An outage and an answer that is not an object are treated alike: the stored feed is better
  // than nothing. A refusal with 401 or 403 must surface instead, or a DJ whose session ended
  // would keep seeing old data without being told to sign in.
  const std::vector<Case> cases = {
      {503, R"({"message": "down"})", ""},
      {200, "[1]", ""},
      {200, "null", ""},
      {401, R"({"message": "no"})", std::string(compte::kSessionMessage)},
      {403, R"({"message": "forbidden"})", std::string(compte::kSessionMessage)},
      // The status alone refuses the fall-back, whatever message the transport made.
      {403, R"({"message": "invalid grant"})", std::string(compte::kCodeMessage)},
  };
  for (const auto& c : cases) {
    answer_rpc("pub_accueil_perso", c.body, c.status);
    if (c.error.empty()) {
      // Forced, because the clock has not moved and a plain call would serve the fresh copy
      // without meeting the failure.
      const ordered_json out = feed(true);
      EXPECT_EQ(out["hors_ligne"], true) << c.body;
      // The stored time is kept, so the reader can see how old the offline feed is.
      EXPECT_EQ(out["actualise_le"], 1700000000) << c.body;
      EXPECT_EQ(out["sorties"], ordered_json::array({1})) << c.body;
    } else {
      EXPECT_EQ(error_of([&] { feed(true); }), c.error) << c.status;
    }
  }
  // With nothing stored there is no fall-back, and the two kinds of failure now differ: a
  // malformed answer gives the message about new releases, an outage the general server message.
  oublier("decouvrir:", fichier);
  for (const char* body : {"[1]", "null"}) {
    answer_rpc("pub_accueil_perso", body);
    EXPECT_EQ(error_of([&] { feed(); }), kNewReleasesUnavailableMessage) << body;
  }
  answer_rpc("pub_accueil_perso", R"({"message": "down"})", 503);
  EXPECT_EQ(error_of([&] { feed(); }), compte::kServerMessage);
}

TEST_F(FeedTest, SignedOutServesOnlyAFreshFeed) {
  feed();
  account->deconnecter();
  // The signed-out account has no e-mail: nothing stored is read for it.
  EXPECT_EQ(error_of([&] { feed(); }), compte::kSignInMessage);
  account->connecter_mot_de_passe("dj@example.com", "pw");
  // The account still looks signed in but its tokens no longer work. That goes unnoticed while the
  // feed is fresh, as no request is made; after 61 seconds the service is asked and the refusal is
  // raised rather than hidden behind the stored copy.
  cloud.revoke_access_tokens();
  EXPECT_EQ(feed()["hors_ligne"], false);  // fresh: nothing asked
  clock = clock + 61;
  EXPECT_EQ(error_of([&] { feed(); }), compte::kSessionMessage);
}

TEST_F(FeedTest, AnAccountWithoutAddressIsNeverCached) {
  write_cache("decouvrir:autre@example.com", json::object(), fichier, world);
  // The address is removed from the key store and the account verified again, which leaves it
  // signed in with an empty identity; the assertion below makes sure of that before the rest
  // relies on it.
  account->trousseau().ecrire("email", std::nullopt);
  account->verifier();
  ASSERT_EQ(account_identity(account.get()), "");
  feed();
  feed();
  // Two calls at the same instant cost two requests. Caching under an empty address would let
  // different accounts share one feed.
  EXPECT_EQ(asked(), 2u);
  EXPECT_FALSE(cached_answer("decouvrir:", fichier));
  // Nothing was stored for this account, so the outage is raised instead of giving an offline
  // feed.
  answer_rpc("pub_accueil_perso", R"({"message": "down"})", 503);
  EXPECT_EQ(error_of([&] { feed(); }), compte::kServerMessage);
  // Following without an address forgets the stored feeds of every account.
  answer_rpc("pub_carplay_suivis", "[]");
  suivre(*account, 3, true, fichier);
  EXPECT_FALSE(cached_answer("decouvrir:autre@example.com", fichier));
}

TEST_F(FeedTest, FollowingDropsTheStoredFeed) {
  answer_rpc("pub_carplay_suivis", R"([{"id": 42}])");
  feed();
  // The return value is the list of follows asked for after the write, not the row that was
  // written.
  EXPECT_EQ(suivre(*account, 42, true, fichier), json::parse(R"([{"id": 42}])"));
  EXPECT_EQ(cloud.rows("suivis"), json::parse(R"([{"artist_id": 42}])"));
  feed();
  // The clock has not moved since the first feed, so the second request shows that following
  // dropped the stored copy.
  EXPECT_EQ(asked(), 2u);

  // Code 23505 is PostgreSQL's unique violation: the DJ is already followed, which is the state
  // wanted, so it counts as success. Methods other than POST and DELETE fail here, so an
  // unexpected read of the table would show.
  cloud.server().route("/rest/v1/suivis", [](const testing_support::FakeRequest& r) {
    if (r.method == "POST") return FakeResponse{409, R"({"code": "23505", "message": "duplicate key"})"};
    if (r.method == "DELETE") return FakeResponse{204, ""};
    return FakeResponse{500, "{}"};
  });
  EXPECT_EQ(suivre(*account, 42, true, fichier), json::parse(R"([{"id": 42}])"));
  answer_rpc("pub_carplay_suivis", "[]");
  EXPECT_EQ(suivre(*account, 42, false, fichier), json::array());
  // The last two requests show the order: first the deletion, then the reading of the list, which
  // would otherwise still hold the DJ. The filter on artist_id limits the deletion to that one DJ.
  const auto requests = cloud.server().requests();
  EXPECT_EQ(requests.back().path, "/rest/v1/rpc/pub_carplay_suivis");
  const auto& del = requests[requests.size() - 2];
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_EQ(del.path + "?" + del.query, "/rest/v1/suivis?artist_id=eq.42");
  EXPECT_TRUE(del.body.empty());

  // Same status 409 but code 23503, a foreign key violation: the row was not written, so this
  // conflict must be reported. The status alone cannot tell the two apart.
  cloud.server().route("/rest/v1/suivis", [](const testing_support::FakeRequest&) {
    return FakeResponse{409, R"({"code": "23503", "message": "no such DJ"})"};
  });
  write_cache("decouvrir:dj@example.com", json::object(), fichier, world);
  EXPECT_EQ(error_of([&] { suivre(*account, 7, true, fichier); }), compte::kServerMessage);
  EXPECT_TRUE(cached_answer("decouvrir:dj@example.com", fichier));  // nothing forgotten on a failed write
}

TEST_F(CloudFixture, TrackPageWithPurchaseLinks) {
  // The page brings an "achat" of its own, which the separately fetched links replace in the same
  // place.
  answer_rpc("pub_morceau", R"({"titre": "X", "achat": "old"})");
  answer_rpc("pub_achat_liens", R"({"beatport": "https://b.test/1"})");
  EXPECT_EQ(fiche_morceau(*account, 5, fichier, world).dump(),
            R"({"titre":"X","achat":{"beatport":"https://b.test/1"}})");
  EXPECT_EQ(bodies("/rest/v1/rpc/pub_achat_liens"), std::vector<std::string>{R"({"p_id": 5})"});
  // Page and links are stored under separate keys, so either can be fetched again without the
  // other.
  EXPECT_TRUE(cached_answer("morceau:5", fichier));
  EXPECT_TRUE(cached_answer("achat:5", fichier));

  // Purchase links are an extra: when they fail, the page still comes back with an empty object
  // for them.
  answer_rpc("pub_achat_liens", R"({"message": "down"})", 503);
  EXPECT_EQ(fiche_morceau(*account, 6, fichier, world).dump(), R"({"titre":"X","achat":{}})");

  // An empty page means not found, and the links are not asked for it. Pages 5, 6 and 7 make three
  // page requests, with the repeat of 7 served from the cache, but just two link requests.
  answer_rpc("pub_morceau", "{}");
  EXPECT_EQ(error_of([&] { fiche_morceau(*account, 7, fichier, world); }), kNotFoundMessage);
  EXPECT_EQ(error_of([&] { fiche_morceau(*account, 7, fichier, world); }), kNotFoundMessage);
  EXPECT_EQ(calls("/rest/v1/rpc/pub_morceau"), 3u);  // the empty page is stored like any answer
  EXPECT_EQ(calls("/rest/v1/rpc/pub_achat_liens"), 2u);
}

TEST_F(CloudFixture, MixAndDjPagesAreCachedByTheirKeys) {
  answer_rpc("pub_mix", R"({"nom": "Mix"})");
  answer_rpc("pub_dj", R"([1, 2])");
  EXPECT_EQ(fiche_mix(*account, 3, fichier, world), (json{{"nom", "Mix"}}));
  // The content of a page is passed through unchecked for shape: an array is returned as it is.
  // Null, tested at the end, is what counts as not found.
  EXPECT_EQ(fiche_dj(*account, 4, fichier, world), json::array({1, 2}));
  EXPECT_TRUE(cached_answer("mix:3", fichier));
  EXPECT_TRUE(cached_answer("dj:4", fichier));
  // One second before the DJ page expires, both pages are still served, so the total stays at one
  // request each.
  clock = clock + DUREE_DJ - 1;
  fiche_mix(*account, 3, fichier, world);
  fiche_dj(*account, 4, fichier, world);
  EXPECT_EQ(calls("/rest/v1/rpc/pub_mix") + calls("/rest/v1/rpc/pub_dj"), 2u);
  answer_rpc("pub_dj", "null");
  EXPECT_EQ(error_of([&] { fiche_dj(*account, 9, fichier, world); }), kNotFoundMessage);
}

TEST_F(CloudFixture, DjSearch) {
  answer_rpc("pub_recherche", R"([{"kind": "artist", "nom": "A"}, {"kind": "track"}, {"kind": "label"},
                                  {"kind": "artist", "nom": "B"}, 3])");
  // The length is judged after trimming, so one letter among spaces is too short and costs no
  // request.
  EXPECT_EQ(chercher_dj(*account, "   a  ", fichier, world), ordered_json::array());
  EXPECT_EQ(calls("/rest/v1/rpc/pub_recherche"), 0u);
  // Results of other kinds and entries that are not objects are filtered out here, not by the
  // service.
  EXPECT_EQ(chercher_dj(*account, " Daft  PUNK ", fichier, world).dump(),
            R"([{"kind":"artist","nom":"A"},{"kind":"artist","nom":"B"}])");
  // Runs of spaces are reduced to one, but the letter case is sent as typed. The cache key is
  // lower-cased, so the next search for "daft punk" finds the same answer.
  EXPECT_EQ(bodies("/rest/v1/rpc/pub_recherche").back(), R"({"p_q": "Daft PUNK", "p_limite": 20})");
  EXPECT_TRUE(cached_answer("recherche:daft punk", fichier));
  chercher_dj(*account, "daft punk", fichier, world);
  EXPECT_EQ(calls("/rest/v1/rpc/pub_recherche"), 1u);
  // A long search is cut to 80 characters before it is sent.
  chercher_dj(*account, std::string(100, 'z'), fichier, world);
  EXPECT_EQ(bodies("/rest/v1/rpc/pub_recherche").back(), R"({"p_q": ")" + std::string(80, 'z') + R"(", "p_limite": 20})");
}

// An answer that is not a list reads as no follows. Three calls at the same instant make three
// requests, so a change made on another device shows at once.
TEST_F(CloudFixture, FollowsAreAlwaysAsked) {
  for (const char* answer : {"null", "{}", "[]"}) {
    answer_rpc("pub_carplay_suivis", answer);
    EXPECT_EQ(suivis(*account), json::array()) << answer;
  }
  EXPECT_EQ(calls("/rest/v1/rpc/pub_carplay_suivis"), 3u);
}

}  // namespace
}  // namespace tessera::quillmarsh::testing
