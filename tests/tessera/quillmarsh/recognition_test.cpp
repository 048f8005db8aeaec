// Recognition, new-track records and the filing blend.
#include "tessera/quillmarsh/recognition.hpp"

#include "cloud_fixture.hpp"
#include "tessera/quillmarsh/collection.hpp"

namespace tessera::quillmarsh::testing {
namespace {

TEST(CleReconnaissance, StrippedCaseFoldedPair) {
  const std::string cle = recognition_key(" Artist Name ", "Track Title");
  // The pair is written as a JSON array, so a quote or comma in a name cannot blur the border
  // between artist and title. The length checked below is 9 for the prefix and 30 for the array.
  EXPECT_EQ(cle, R"(apparier:["artist name", "track title"])");
  EXPECT_EQ(cle.size(), 39u);
  EXPECT_EQ(recognition_key("ARTIST NAME", "track title"), cle);
  // Case folding goes further than lower-casing: the sharp s becomes "ss". Accents are kept and
  // are not escaped in the key.
  EXPECT_EQ(recognition_key("Straße", "Café \"x\""), "apparier:[\"strasse\", \"café \\\"x\\\"\"]");
}

// The matching answer is a member that the handler reads at each request, so a test can change it
// between two calls without installing a new handler.
struct ReconnaitreTest : CloudFixture {
  std::string answer = R"({"ok": true, "resultat": [{"i": 0, "track_id": 55}]})";
  void SetUp() override {
    CloudFixture::SetUp();
    cloud.calculs([this](const json&) { return FakeResponse{200, answer}; });
  }
  std::optional<std::int64_t> find(const std::string& artiste = "Artist", const std::string& titre = "Title") {
    return reconnaitre(*account, artiste, titre, fichier, world);
  }
};

TEST_F(ReconnaitreTest, SendsOneSplitLineAndKeepsAFoundIdForGood) {
  // The artist is cut to 1000 characters in the request, but the key is built from the artist and
  // title as given.
  const std::string artist(1500, 'a');
  EXPECT_EQ(reconnaitre(*account, artist, "Strings (Extended Mix)", fichier, world), 55);
  EXPECT_EQ(bodies("/functions/v1/calculs").back(),
            R"({"action": "preparer", "operation": "apparier", "donnees": {"lignes": [{"i": 0, "artiste": ")" +
                std::string(1000, 'a') + R"(", "titre": "Strings", "remix": "Extended Mix"}]}})");
  EXPECT_TRUE(cached_answer(recognition_key(artist, "Strings (Extended Mix)"), fichier));
  // More than three years pass and the letter case differs, yet the id comes from the cache: a
  // found match has no lifetime.
  clock = clock + 1e8;
  EXPECT_EQ(reconnaitre(*account, artist, "strings (extended mix)", fichier, world), 55);
  EXPECT_EQ(calls("/functions/v1/calculs"), 1u);
}

TEST_F(ReconnaitreTest, MissesAreKeptAWeek) {
  answer = R"({"ok": true, "resultat": [{"i": 0, "track_id": 0}, {"i": 0, "track_id": 12.0}, {"i": 1, "track_id": 8}]})";
  EXPECT_EQ(find(), std::nullopt);
  // The miss is stored as 0 under the same key with ":non" added, apart from found ids, because it
  // has a lifetime and they do not.
  EXPECT_EQ(read_cache(recognition_key("Artist", "Title") + ":non", std::nullopt, fichier), json(0));
  // One second before the end of its lifetime the miss still answers. Two seconds more take it
  // past the end, and the track, by now in the catalogue, is found.
  clock = clock + DUREE_NON_RECONNU - 1;
  EXPECT_EQ(find(), std::nullopt);
  EXPECT_EQ(calls("/functions/v1/calculs"), 1u);
  clock = clock + 2;
  answer = R"({"ok": true, "resultat": [{"i": 0, "track_id": 9}]})";
  EXPECT_EQ(find(), 9);
  EXPECT_EQ(calls("/functions/v1/calculs"), 2u);
  // A found id wins over a younger miss of the same key.
  write_cache(recognition_key("Artist", "Title") + ":non", 0, fichier, world);
  EXPECT_EQ(find(), 9);
  EXPECT_EQ(calls("/functions/v1/calculs"), 2u);
}

TEST_F(ReconnaitreTest, RefusedMatchingIsNotCached) {
  // A refusal says nothing about the track, so it must not be remembered as a miss. The service's
  // own text is used when there is one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"ok": false})", std::string(kNotRecognisedMessage)},
      {R"({"ok": false, "erreur": "Trop long."})", "Trop long."},
      {R"([1, 2])", std::string(kNotRecognisedMessage)},
  };
  for (const auto& [a, message] : cases) {
    answer = a;
    EXPECT_EQ(error_of([&] { find(); }), message) << a;
  }
  // Three cases for the same artist and title make three requests, so no refusal was served from
  // the cache.
  EXPECT_EQ(calls("/functions/v1/calculs"), 3u);
  EXPECT_FALSE(cached_answer(recognition_key("Artist", "Title"), fichier));
  EXPECT_FALSE(cached_answer(recognition_key("Artist", "Title") + ":non", fichier));
  account->deconnecter();
  EXPECT_EQ(error_of([&] { find(); }), compte::kSignInMessage);
}

// Adds a small collection with its playlists to the recognised track 55. P1 and P2 are the
// playlists that may be proposed; X and OUT appear in the memberships but are not targets.
struct NouveauTest : ReconnaitreTest {
  playlists::MembershipMap memberships;
  std::set<std::string> targets{"P1", "P2"};
  // P2 is left without a name on purpose, so its id has to stand in for it.
  std::map<std::string, std::string> noms{{"P1", "Peak"}};
  void SetUp() override {
    ReconnaitreTest::SetUp();
    // Content ids c2 and c2b are two copies of catalogue track 102, both in P1; they must not make
    // it count twice.
    testing_support::write_file(fichier, R"({"correspondance": {"c1": 101, "c2": 102, "c2b": 102, "c3": 103, "c4": 104}})");
    memberships.insert_or_assign("c1", {"P1", "X"});
    memberships.insert_or_assign("c2", {"P1"});
    memberships.insert_or_assign("c2b", {"P1"});
    memberships.insert_or_assign("c3", {"P2"});
    memberships.insert_or_assign("c4", {"OUT"});
    answer_rpc("pub_morceau",
               R"({"style": "Techno", "djs": 7, "cover": "", "analyse": {"bpm": "124.5", "cle": "8A", "energie": 0.65}})");
    // The rows mix what has to be left out with what counts: 999 is not in the collection and 104
    // lies just in OUT. The count of 103 is written as text, and its row has neither artist nor
    // title.
    answer_rpc("pub_apres", R"({"lignes": [{"id": 999, "fois": 5, "titre": "Far"},
        {"id": 103, "fois": "2"}, {"id": 101, "fois": 3, "artistes": "", "titre": "Intro"},
        {"id": 102, "fois": 1, "artistes": "A", "titre": "B"}, {"id": 104, "fois": 9, "titre": "Out"}]})");
  }
  ordered_json record(const std::string& artiste = "Artist", const std::string& titre = "Title") {
    return nouveau(*account, artiste, titre, memberships, targets, noms, fichier, world);
  }
};

TEST_F(NouveauTest, RecordWithTheDjsPlaylists) {
  testing_support::ScopedEnv site("QUILLMARSH_SITE", "https://site.test");
  // P1 holds 101 and 102, so 2 tracks and 3 + 1 = 4 sets, with "Intro" as the example. P2 holds
  // 103 with 2 sets and no example, since that row has no text to show. The tempo given as text
  // becomes a number, and the energy 0.65 becomes 6, not 7.
  EXPECT_EQ(record().dump(),
            R"({"reconnu":true,"id":55,"lien":"https://site.test/morceaux/55","style":"Techno","djs":7,"bpm":124.5,)"
            R"("cle":"8A","energie":6,"cover":"","playlists":[)"
            R"({"playlist_id":"P1","name":"Peak","morceaux":2,"sets":4,"exemple":"Intro"},)"
            R"({"playlist_id":"P2","name":"P2","morceaux":1,"sets":2,"exemple":""}]})");
  EXPECT_EQ(bodies("/rest/v1/rpc/pub_morceau"), std::vector<std::string>{R"({"p_id": 55})"});
  // The direction "prev" is part of the request and of the cache key, so these rows are not
  // confused with those for the other direction.
  EXPECT_EQ(bodies("/rest/v1/rpc/pub_apres"), std::vector<std::string>{R"({"p_id": 55, "p_sens": "prev"})"});
  EXPECT_TRUE(cached_answer("morceau:55", fichier));
  EXPECT_TRUE(cached_answer("apres:55:prev", fichier));
}

TEST_F(NouveauTest, ExampleJoinsArtistAndTitleOfTheFirstRowThatHasOne) {
  // The first row has neither artist nor title, so the example comes from the second. A null count
  // and a missing one both add nothing, which leaves the sets at 0.
  answer_rpc("pub_apres", R"({"lignes": [{"id": 101, "fois": null}, {"id": 102, "artistes": "A", "titre": "B"}]})");
  const ordered_json p = record()["playlists"][0];
  EXPECT_EQ(p["exemple"], "A \u2013 B");
  EXPECT_EQ(p["sets"], 0);
}

TEST_F(NouveauTest, NothingAskedForABlankArtistOrTitle) {
  // The total covers all requests to the fake service, so the check below also rules out calls
  // made just to sign in or to fetch the page.
  const std::size_t before = cloud.server().total();
  EXPECT_EQ(record("", "Title").dump(), R"({"reconnu":false})");
  EXPECT_EQ(record("Artist", "   ").dump(), R"({"reconnu":false})");
  EXPECT_EQ(cloud.server().total(), before);
  // A track the service does not know gives the same short record as a blank one, without the
  // members for facts and playlists.
  answer = R"({"ok": true, "resultat": []})";
  EXPECT_EQ(record("Other", "Song").dump(), R"({"reconnu":false})");
}

TEST_F(NouveauTest, FactsWithoutAnalysisAndWithoutCollection) {
  answer_rpc("pub_morceau", R"({"analyse": {"bpm": 0}})");
  // Without the collection file no catalogue id has an owner, so the playlists are empty; the
  // facts about the track do not depend on it.
  std::filesystem::remove(fichier);
  const ordered_json r = record();
  // Compared as text, because 0 and 0.0 are equal as numbers and the member must stay a
  // floating-point one.
  EXPECT_EQ(r["bpm"].dump(), "0.0");
  EXPECT_EQ(r["energie"], 0);
  EXPECT_EQ(r["cle"], "");
  EXPECT_EQ(r["style"], "");
  EXPECT_EQ(r["djs"], 0);
  EXPECT_EQ(r["playlists"], ordered_json::array());
}

TEST_F(ReconnaitreTest, SuiteParTitreUsesTheDefaultCache) {
  // This function takes no file, so the data folder is redirected to keep the test out of the
  // user's own cache.
  testing_support::ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
  answer_rpc("pub_apres", R"({"lignes": [{"id": 3, "titre": "X"}]})");
  EXPECT_EQ(suite_par_titre(*account, "Artist", "Title", world).dump(), R"([{"id":3,"titre":"X"}])");
  EXPECT_TRUE(cached_answer("apres:55:", FICHIER()));
  // An unrecognised pair has no id to ask about: the result is empty and the count of requests for
  // following tracks stays at 1.
  answer = R"({"ok": true, "resultat": []})";
  EXPECT_EQ(suite_par_titre(*account, "Nobody", "Nothing", world), ordered_json::array());
  EXPECT_EQ(calls("/rest/v1/rpc/pub_apres"), 1u);
}

// A proposal from the DJ's own neighbouring tracks; "share" is the part of them found in that
// playlist.
ordered_json local(const std::string& id, double share) {
  return ordered_json{{"playlist_id", id}, {"name", "n" + id}, {"share", share}, {"voisins", 3}};
}
// A proposal in the form that the new-track record gives its playlists.
ordered_json service(const std::string& id, int morceaux, int sets) {
  return ordered_json{{"playlist_id", id}, {"name", "q" + id}, {"morceaux", morceaux}, {"sets", sets}, {"exemple", "e" + id}};
}

TEST(Classer, BlendAndSureFlag) {
  struct Case {
    std::vector<ordered_json> locales;
    // Null, an empty array and entries whose tracks add up to zero all mean that the service has
    // no say, and the local shares are then used unchanged.
    ordered_json qm;
    // With service data the score is 0.55 times the local share plus 0.45 times the playlist's
    // part of the service's tracks. In the first case A gets 0.55 * 0.6 + 0.45 * 3/4, about 0.667,
    // and C, unknown locally, gets 0.45 * 1/4, about 0.113. The number of sets does not enter: A
    // and B with 2 and 9 sets but 2 tracks each get the same part.
    std::vector<std::pair<std::string, double>> ranking;  // id and score
    // Without service data the leader needs a share of at least 0.45 and 1.5 times that of the
    // second: 0.5 against 0.3 is sure, 0.5 against 0.34 is not, and neither is 0.449 alone.
    bool sure;
  };
  // Several rows lie just on one side of a limit, so a small change to a weight or threshold shows
  // here. A full local share of 1.0 is still not sure when the service puts its tracks elsewhere,
  // and a service favourite without local support is not sure either.
  const std::vector<Case> cases = {
      {{local("A", 0.6), local("B", 0.3)},
       ordered_json::array({service("A", 3, 5), service("C", 1, 1)}),
       {{"A", 0.667}, {"B", 0.165}, {"C", 0.113}},
       true},
      {{local("A", 0.5), local("B", 0.3)}, nullptr, {{"A", 0.5}, {"B", 0.3}}, true},
      {{local("A", 0.5), local("B", 0.34)}, ordered_json::array(), {{"A", 0.5}, {"B", 0.34}}, false},
      {{local("A", 0.45)}, nullptr, {{"A", 0.45}}, true},
      {{local("A", 0.449)}, nullptr, {{"A", 0.449}}, false},
      {{local("A", 0.4), local("B", 0.38)},
       ordered_json::array({service("A", 2, 2), service("B", 2, 9)}),
       {{"A", 0.445}, {"B", 0.434}},
       true},
      {{local("A", 1.0)},
       ordered_json::array({service("C", 1, 1), service("D", 1, 1), service("E", 1, 1), service("F", 1, 1)}),
       {{"A", 0.55}, {"C", 0.113}, {"D", 0.113}, {"E", 0.113}, {"F", 0.113}},
       false},
      {{local("A", 0.5)}, ordered_json::array({service("Z", 0, 4)}), {{"A", 0.5}}, true},
      {{}, nullptr, {}, false},
      {{}, ordered_json::array({service("C", 2, 1)}), {{"C", 0.45}}, false},
      {{local("A", 0.2), local("B", 0.3)}, nullptr, {{"B", 0.3}, {"A", 0.2}}, false},
      {{local("A", 0.6), local("B", 0.45)}, nullptr, {{"A", 0.6}, {"B", 0.45}}, false},
      {{local("B", 0.5)},
       ordered_json::array({service("A", 2, 0), service("B", 1, 0)}),
       {{"B", 0.425}, {"A", 0.3}},
       false},
      // The service's favourite backed by a third of the neighbours is sure without the lead.
      {{local("X", 0.34)},
       ordered_json::array({service("X", 2, 0), service("W", 2, 0)}),
       {{"X", 0.412}, {"W", 0.225}},
       true},
      {{local("A", 0.0), local("B", 0.2)},
       ordered_json::array({service("A", 1, 0)}),
       {{"A", 0.45}, {"B", 0.11}},
       false},
      // A repeated service id counts once, with its last record, in its first place.
      {{local("A", 0.5)},
       ordered_json::array({service("A", 1, 0), service("B", 2, 0), service("A", 3, 0)}),
       {{"A", 0.545}, {"B", 0.18}},
       true},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    const Ranking out = classer(c.locales, c.qm);
    // Stops here on a wrong size, since the loop below indexes both lists.
    ASSERT_EQ(out.propositions.size(), c.ranking.size()) << k;
    for (std::size_t i = 0; i < c.ranking.size(); ++i) {
      EXPECT_EQ(out.propositions[i]["playlist_id"], c.ranking[i].first) << k << " " << i;
      // Scores are rounded to three decimals, which is why they can be compared exactly with the
      // literals of the table.
      EXPECT_EQ(out.propositions[i]["score"].get<double>(), c.ranking[i].second) << k << " " << i;
    }
    EXPECT_EQ(out.sure, c.sure) << k;
  }
}

TEST(Classer, MembersOfTheRankedProposals) {
  const std::vector<ordered_json> locales = {local("A", 0.6), local("B", 0.3)};
  // C comes without name, sets or example, to show what stands in for missing members: its id as
  // the name, zero sets and an empty example.
  const ordered_json qm = ordered_json::array({service("A", 3, 5), ordered_json{{"playlist_id", "C"}, {"morceaux", 1}}});
  const Ranking out = classer(locales, qm);
  EXPECT_EQ(out.propositions[0].dump(),
            R"({"playlist_id":"A","name":"nA","share":0.6,"voisins":3,"qm_morceaux":3,"qm_sets":5,"qm_exemple":"eA","score":0.667})");
  // B is unknown to the service and gets zeros, so a reader finds the same "qm_" members on every
  // proposal. Its score is 0.55 * 0.3 = 0.165.
  EXPECT_EQ(out.propositions[1].dump(),
            R"({"playlist_id":"B","name":"nB","share":0.3,"voisins":3,"qm_morceaux":0,"qm_sets":0,"qm_exemple":"","score":0.165})");
  EXPECT_EQ(out.propositions[2].dump(),
            R"({"playlist_id":"C","name":"C","share":0.0,"examples":[],"voisins":0,"qm_morceaux":1,"qm_sets":0,"qm_exemple":"","score":0.113})");
  // The caller's proposals are left as they were.
  EXPECT_EQ(locales[0].dump(), R"({"playlist_id":"A","name":"nA","share":0.6,"voisins":3})");
  // Equal scores: the higher share first; equal shares keep the table order.
  const Ranking tie = classer({local("A", 0.3), local("B", 0.3004), local("X", 0.0), local("W", 0.0)}, nullptr);
  std::vector<std::string> order;
  for (const auto& p : tie.propositions) order.push_back(p["playlist_id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "A", "X", "W"}));
  EXPECT_EQ(tie.propositions[0]["score"].get<double>(), 0.3);
  // A service-only proposal takes the service's name; a local one keeps every member of
  // its own, in its order, before the blend's.
  const ordered_json rich = {{"playlist_id", "B"},
                             {"name", "nB"},
                             {"folder", "F"},
                             {"share", 0.5},
                             {"examples", ordered_json::array()},
                             {"voisins", 3},
                             {"tempo_ecart", 1.5},
                             {"cles_proches", 1},
                             {"cles_connues", 2}};
  // The service has 3 tracks in all: B gets 0.55 * 0.5 + 0.45 * 1/3 = 0.425, and A, which has just
  // the service's 2 of 3, gets 0.3 and comes second.
  const Ranking mixed = classer({rich}, ordered_json::array({service("A", 2, 7), service("B", 1, 3)}));
  ASSERT_EQ(mixed.propositions.size(), 2u);
  EXPECT_EQ(mixed.propositions[0].dump(),
            R"({"playlist_id":"B","name":"nB","folder":"F","share":0.5,"examples":[],"voisins":3,"tempo_ecart":1.5,)"
            R"("cles_proches":1,"cles_connues":2,"qm_morceaux":1,"qm_sets":3,"qm_exemple":"eB","score":0.425})");
  EXPECT_EQ(mixed.propositions[1]["name"], "qA");
}

TEST(Classer, TheCalibratedThresholdsAreUsedAsGiven) {
  // The first threshold is the share the leader needs: 0.3 passes 0.25 and fails 0.35. The second
  // is its lead over the next: 0.6 / 0.45 is about 1.33, enough for 1.3, though the table above
  // has the same pair as not sure under the default thresholds.
  EXPECT_TRUE(classer({local("A", 0.3)}, nullptr, Thresholds{0.25, 1.5}).sure);
  EXPECT_FALSE(classer({local("A", 0.3)}, nullptr, Thresholds{0.35, 1.5}).sure);
  EXPECT_TRUE(classer({local("A", 0.6), local("B", 0.45)}, nullptr, Thresholds{0.45, 1.3}).sure);
}

}  // namespace
}  // namespace tessera::quillmarsh::testing
