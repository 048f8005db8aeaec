#include "tessera/constructeur_catalogue/catalogue.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "tessera/compte/compte.hpp"

namespace tessera::constructeur_catalogue {
namespace {

TEST(Identifiers, AcceptOnlyIntegersInRange) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", true},     {"9007199254740991", true}, {"0", false},    {"-4", false}, {"9007199254740992", false},
      {"18446744073709551616", false}, {"1.0", false}, {"\"12\"", false}, {"true", false}, {"null", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(est_id(json::parse(text)), expected) << text;
  // Parsed texts give positive numbers as unsigned; the page's own values and the ids a
  // route builds are signed integers, which must meet the same two bounds.
  const std::vector<std::pair<std::int64_t, bool>> signed_cases = {
      {0, false}, {1, true}, {2, true}, {9007199254740991, true}, {9007199254740992, false}, {-1, false}};
  for (const auto& [value, expected] : signed_cases) {
    const json id(value);
    ASSERT_TRUE(id.is_number_integer() && !id.is_number_unsigned()) << value;
    EXPECT_EQ(est_id(id), expected) << value;
  }
}

TEST(Identifiers, ListsAreCheckedForRangeThenRepetition) {
  const json ok = json::array({5, 7});
  EXPECT_EQ(&ids_valides(ok, 2), &ok);
  json full = json::array();
  for (int i = 1; i <= 200; ++i) full.push_back(i);
  EXPECT_EQ(&ids_valides(full, 2), &full);  // 200 tracks is the largest set
  json many = full;
  many.push_back(201);
  const std::vector<std::pair<json, int>> out_of_range = {
      {json::array({5}), 2}, {json::array(), 1}, {many, 2}, {json::array({5, true}), 2}, {json::object(), 2}};
  for (const auto& [ids, minimum] : out_of_range) {
    try {
      ids_valides(ids, minimum);
      ADD_FAILURE() << ids.dump();
    } catch (const ParametreInvalide& e) {
      EXPECT_EQ(std::string(e.what()),
                "Sélectionne entre " + std::to_string(minimum) + " et 200 morceaux du catalogue.");
    }
  }
  try {
    ids_valides(json::array({5, 5}), 2);
    ADD_FAILURE();
  } catch (const ParametreInvalide& e) {
    EXPECT_STREQ(e.what(), "Le set contient plusieurs fois le même morceau.");
  }
}

TEST(Morceau, BuildsTheRecordFromTheRow) {
  const json row = {{"id", 3},  {"titre", ""},   {"title", "Night"}, {"remix", nullptr}, {"bpm", 0},
                    {"caisse", false}, {"autre", 1}, {"camelot", "8A"}};
  const ordered_json record = morceau(row);
  EXPECT_EQ(record.dump(), R"({"id":3,"titre":"Night","artiste":"","bpm":0,"camelot":"8A","caisse":false})");
  EXPECT_THROW(morceau(json{{"titre", "x"}}), nlohmann::json::out_of_range);
  // The first truthy name of each member wins, in the record's order of names; every
  // member the page reads is carried.
  EXPECT_EQ(morceau(json{{"id", 1}, {"label", "L"}, {"title", "T"}, {"sub", "S"}, {"artists_display", "D"}}).dump(),
            R"({"id":1,"titre":"T","artiste":"D"})");
  EXPECT_EQ(morceau(json{{"id", 1}, {"label", "L"}, {"sub", "S"}, {"artistes", "A"}}).dump(),
            R"({"id":1,"titre":"L","artiste":"A"})");
  EXPECT_EQ(morceau(json{{"id", 1}, {"label", "L"}, {"sub", "S"}}).dump(), R"({"id":1,"titre":"L","artiste":"S"})");
  const json full = {{"id", 2},          {"caisse", 1},       {"fois", 4},       {"djs", 3},
                     {"preview_source", "s"}, {"preview_url", "u"}, {"energie", 0.5}, {"camelot", "1B"},
                     {"bpm", 120},      {"remix", "Dub"}};
  EXPECT_EQ(morceau(full).dump(),
            R"({"id":2,"titre":"","artiste":"","remix":"Dub","bpm":120,"camelot":"1B","energie":0.5,)"
            R"("preview_url":"u","preview_source":"s","djs":3,"fois":4,"caisse":1})");
}

TEST(Recherche, CleansTheQuery) {
  EXPECT_EQ(clean_query("  a\tb\n\u00a0c  "), "a b c");
  EXPECT_EQ(clean_query(std::string(100, 'x')), std::string(80, 'x'));
  EXPECT_EQ(clean_query(" é "), "é");
}

// The ids of the ranked candidates, best first.
std::vector<int> order_of(const json& reponse, int heure) {
  std::vector<int> ids;
  for (const auto& r : classer_suivants(reponse, heure)) ids.push_back(r["id"].get<int>());
  return ids;
}

TEST(Suivants, EnergyWindowFollowsTheHour) {
  const std::vector<std::tuple<int, double, double>> cases = {
      {0, 7, 9}, {2, 7, 9}, {23, 7, 9}, {3, 4, 7}, {6, 4, 7}, {7, 5, 7}, {22, 5, 7}};
  for (const auto& [h, lo, hi] : cases) {
    EXPECT_EQ(energy_window(h).low, lo) << h;
    EXPECT_EQ(energy_window(h).high, hi) << h;
  }
}

TEST(Suivants, TermsOrderTheCandidates) {
  // Each candidate differs from a neutral one (score 0) by one term; the order tells
  // the sign, and ties with the neutral one tell a term that adds nothing.
  const json reponse = {
      {"courant", {{"camelot", "8A"}, {"bpm", 128}}},
      {"lignes",
       {{{"id", 1}},                                // neutral: 0
        {{"id", 2}, {"bpm", 64}},                   // +20
        {{"id", 3}, {"bpm", 136}},                  // -20
        {{"id", 4}, {"camelot", "12A"}},            // -25 (no relation to 8A)
        {{"id", 5}, {"camelot", "8B"}},             // +25
        {{"id", 6}, {"caisse", 1}},                 // +40
        {{"id", 7}, {"energie", 0.65}},             // +10 at 14 h
        {{"id", 8}, {"energie", 10}},               // -15 at 14 h
        {{"id", 9}, {"camelot", "zz"}}}}};          // nothing
  EXPECT_EQ(order_of(reponse, 14), (std::vector<int>{6, 5, 2, 7, 1, 9, 8, 3, 4}));
  const auto records = classer_suivants(reponse, 14);
  for (const auto& r : records) {
    if (r["id"] == 7) {
      EXPECT_DOUBLE_EQ(r["energie"].get<double>(), 6.5);
    }
    if (r["id"] == 8) {
      EXPECT_DOUBLE_EQ(r["energie"].get<double>(), 10.0);
    }
  }
}

TEST(Suivants, TempoKeyAndEnergyCasesScoreAsGiven) {
  struct Case {
    json courant;
    json row;
    int heure;
    double points;  // the score of the candidate, compared against a reference of known score
  };
  const json c128 = {{"bpm", 128}, {"camelot", "8A"}};
  const std::vector<Case> cases = {
      {c128, {{"bpm", 256}}, 14, 20},  {c128, {{"bpm", 135}}, 14, 20},   {c128, {{"bpm", 136}}, 14, -20},
      {c128, json::object(), 14, 0},   {json::object(), {{"bpm", 128}}, 14, 0},
      {c128, {{"camelot", "9A"}}, 14, 25}, {c128, {{"camelot", "7A"}}, 14, 25}, {c128, {{"camelot", "3B"}}, 14, -25},
      {{{"camelot", "12A"}}, {{"camelot", "1A"}}, 14, 25}, {json::object(), {{"camelot", "8A"}}, 14, 0},
      {{{"bpm", 1}}, {{"bpm", 1}}, 14, 20},  // any tempo above 0 is compared
      {c128, {{"energie", 8.2}}, 14, -6}, {c128, {{"energie", 1.0}}, 4, -15}, {c128, {{"energie", 6.55}}, 14, 10},
      // A gap of 6 % exactly is close, the half or the double included; a hair more is not.
      {{{"bpm", 50}}, {{"bpm", 53}}, 14, 20}, {{{"bpm", 50}}, {{"bpm", 47}}, 14, 20},
      {{{"bpm", 50}}, {{"bpm", 53.01}}, 14, -20}, {{{"bpm", 100}}, {{"bpm", 212}}, 14, 20},
      {{{"bpm", 100}}, {{"bpm", 47}}, 14, 20}, {{{"bpm", 100}}, {{"bpm", 213}}, 14, -20},
      // Only energies up to 1 are on the 0-1 scale; energies are kept at one decimal before
      // the window is measured; a distance counts 5 at most.
      {c128, {{"energie", 1.01}}, 14, -20}, {c128, {{"energie", 0.1}}, 2, -25}, {c128, {{"energie", 9.9}}, 4, -14.5},
      {c128, {{"energie", 7.04}}, 14, 10}, {c128, {{"energie", 7.06}}, 14, -0.5},
      {c128, {{"energie", 7.046}}, 14, 10}, {c128, {{"energie", 7.052}}, 14, -0.5}, {c128, {{"energie", 1}}, 14, -15},
      {c128, {{"caisse", true}}, 14, 40},
      // Numbers given as texts count as the numbers they hold.
      {{{"bpm", "128"}}, {{"bpm", "64"}}, 14, 20}, {c128, {{"energie", "8.2"}}, 14, -6},
  };
  for (const auto& c : cases) {
    // A reference with a DJ count whose popularity term equals the expected points (when
    // positive) sits level with the candidate; a tie is broken by djs, so compare
    // against references just above and just below.
    json row = c.row;
    row["id"] = 1;
    const double base = 50;  // shift everything up so every reference stays positive
    auto djs_for = [](double points) { return std::exp(points / 4) - 1; };
    json above = {{"id", 2}, {"djs", djs_for(base + c.points + 0.2)}};
    json below = {{"id", 3}, {"djs", djs_for(base + c.points - 0.2)}};
    row["djs"] = djs_for(base);
    json reponse = {{"courant", c.courant}, {"lignes", {below, row, above}}};
    EXPECT_EQ(order_of(reponse, c.heure), (std::vector<int>{2, 1, 3})) << c.row.dump() << " at " << c.heure;
  }
}

TEST(Suivants, ScoresAreComparedInTenthsRoundedHalfUp) {
  // A: in the energy window (10) with a few DJs, `extra` points more; B: 10.001 points of
  // DJs alone, many more of them. Within one tenth after rounding they tie, and the larger
  // DJ count comes first.
  const auto djs_for = [](double points) { return std::exp(points / 4) - 1; };
  const std::vector<std::pair<double, std::vector<int>>> cases = {
      {0.052, {1, 2}},  // 10.052 rounds to 10.1, 10.001 to 10.0
      {0.049, {2, 1}},  // both round to 10.0
  };
  for (const auto& [extra, order] : cases) {
    const json reponse = {{"lignes", {{{"id", 1}, {"energie", 6}, {"djs", djs_for(extra)}},
                                      {{"id", 2}, {"djs", djs_for(10.001)}}}}};
    EXPECT_EQ(order_of(reponse, 14), order) << extra;
  }
}

TEST(Suivants, ExampleScoreAndTies) {
  const json reponse = {
      {"courant", {{"camelot", "8A"}, {"bpm", 128}}},
      {"lignes",
       {{{"id", 1}, {"djs", 9}, {"caisse", true}, {"camelot", "9A"}, {"bpm", 128}, {"energie", 6}},
        {{"id", 2}, {"djs", std::exp(104.2 / 4) - 1}},
        {{"id", 3}, {"djs", 2}},
        {{"id", 4}, {"djs", 3}},
        {{"id", 5}, {"djs", 3}}}}};
  // 104.2: ids 1 and 2 land on 1042 tenths; id 2 has the larger djs and comes first.
  EXPECT_EQ(order_of(reponse, 14), (std::vector<int>{2, 1, 4, 5, 3}));
  EXPECT_TRUE(classer_suivants(json{{"lignes", json::array()}}, 14).empty());
  EXPECT_THROW(classer_suivants(json::object(), 14), std::exception);
}

struct CloudFixture : ::testing::Test {
  testing_support::TestCertificateAuthority authority;
  testing_support::FakeCloud cloud{authority};
  testing_support::TempDir dir;
  std::unique_ptr<compte::Compte> account;

  void SetUp() override {
    authority.write_pem(dir / "ca.pem");
    compte::CloudSettings settings{cloud.base_url(), cloud.apikey(), dir / "ca.pem", 2};
    cloud.add_user("dj@example.com", "pw", "u-1");
    compte::CompteOptions options;
    options.trousseau = std::make_shared<compte::MemoryTrousseau>();
    options.http = [settings](const std::string& m, const std::string& p, const std::optional<ordered_json>& b,
                              const std::optional<std::string>& j) { return compte::http_request(settings, m, p, b, j); };
    options.appareil_id = std::string(64, 'a');
    account = std::make_unique<compte::Compte>(options);
    account->connecter_mot_de_passe("dj@example.com", "pw");
  }
  json last_body(const std::string& path) {
    json out;
    for (const auto& r : cloud.server().requests())
      if (r.path == path) out = json::parse(r.body);
    return out;
  }
  template <class F>
  std::string error_of(F&& f) {
    try {
      f();
    } catch (const compte::CompteErreur& e) {
      return e.what();
    }
    return "<none>";
  }
};

TEST_F(CloudFixture, RpcSendsParametersAndRefusesNull) {
  cloud.rpc("p", [](const json& body) { return testing_support::FakeResponse{200, body.contains("vide") ? "[]" : "null"}; });
  ordered_json params = ordered_json::object();
  params["vide"] = 1;
  EXPECT_EQ(rpc(*account, "p", params), json::array());
  EXPECT_EQ(last_body("/rest/v1/rpc/p"), (json{{"vide", 1}}));
  EXPECT_EQ(error_of([&] { rpc(*account, "p", ordered_json::object()); }),
            "Le catalogue est momentanément indisponible. Réessaie dans un instant.");
}

TEST_F(CloudFixture, CalculationEnvelope) {
  json next;
  cloud.calculs([&](const json&) { return testing_support::FakeResponse{200, next.dump()}; });
  next = {{"ok", 1}, {"ordre", {1, 2}}};
  ordered_json params = ordered_json::object();
  params["ids"] = {1, 2};
  params["forme"] = "montee";
  EXPECT_EQ(calcul(*account, "ordonner", params), next);
  const std::string raw = cloud.server().requests().back().body;
  EXPECT_EQ(raw, R"({"action": "ordonner", "ids": [1, 2], "forme": "montee"})");
  for (json bad : {json{{"ok", false}, {"erreur", "x"}}, json::object(), json::array(), json()}) {
    next = bad;
    EXPECT_EQ(error_of([&] { calcul(*account, "score", ordered_json::object()); }),
              "Quillmarsh n\u2019a pas pu terminer le calcul. Réessaie.")
        << bad.dump();
  }
  next = {{"ok", true}, {"resultat", nullptr}};
  EXPECT_TRUE(preparer(*account, "styles", ordered_json::object()).is_null());
  EXPECT_EQ(cloud.server().requests().back().body, R"({"action": "preparer", "operation": "styles", "donnees": {}})");
  next = {{"ok", true}};
  EXPECT_EQ(error_of([&] { preparer(*account, "styles", ordered_json::object()); }),
            "La réponse du constructeur est incomplète.");
}

TEST_F(CloudFixture, SearchSendsTheCleanedQueryAndKeepsTracks) {
  cloud.rpc("pub_recherche", [](const json&) {
    return testing_support::FakeResponse{
        200, R"([{"kind":"track","id":1,"title":"A","sub":"B"},{"kind":"dj","id":2},{"kind":"track","id":3}])"};
  });
  // Under two characters (counted as characters, not bytes) nothing is asked.
  EXPECT_TRUE(rechercher(*account, "  x  ").empty());
  EXPECT_TRUE(rechercher(*account, " \u00e9 ").empty());
  EXPECT_EQ(cloud.server().count("/rest/v1/rpc/pub_recherche"), 0u);
  EXPECT_EQ(rechercher(*account, " xy ").size(), 2u);
  EXPECT_EQ(last_body("/rest/v1/rpc/pub_recherche"), (json{{"p_q", "xy"}, {"p_limite", 15}}));
  const auto found = rechercher(*account, "deep\t\nhouse");
  EXPECT_EQ(last_body("/rest/v1/rpc/pub_recherche"), (json{{"p_q", "deep house"}, {"p_limite", 15}}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].dump(), R"({"id":1,"titre":"A","artiste":"B"})");
  EXPECT_EQ(found[1]["id"], 3);
}

TEST_F(CloudFixture, SignedOutAndServiceErrorsPassThrough) {
  cloud.rpc("pub_suivants", [](const json&) { return testing_support::FakeResponse{429, R"({"message":"slow"})"}; });
  try {
    suivants(*account, 4);
    ADD_FAILURE();
  } catch (const compte::CompteErreur& e) {
    EXPECT_EQ(e.http_status, 429);
  }
  EXPECT_EQ(last_body("/rest/v1/rpc/pub_suivants"), (json{{"p_id", 4}}));
  account->deconnecter();
  EXPECT_EQ(error_of([&] { suivants(*account, 4); }), "Connecte-toi à ton compte Quillmarsh.");
}

}  // namespace
}  // namespace tessera::constructeur_catalogue
