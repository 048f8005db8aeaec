// The catalogue routes over HTTP on 127.0.0.1, mounted on a test group with the three
// error handlers of /api/quillmarsh (refused parameter 400, cloud failure 502, rekordbox
// 503), against the fake cloud service.
#include "api/quillmarsh_catalogue.hpp"
#include "api/quillmarsh_api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tessera/constructeur_catalogue/cloud_fixture.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

#include <httplib.h>

namespace {

using catalogue_testing::json;
using catalogue_testing::ordered_json;

// The shared refusal for a body that is not a JSON object. Once the body is an object, each
// operation refuses with a message of its own.
constexpr const char* kBadSetBody = "Paramètres du set invalides.";
// A well-formed version 4 UUID, sent as the operation field when saving a set.
const std::string kUuid = "123e4567-e89b-42d3-a456-426614174000";

// Adds a local HTTP server to the cloud fixture. Tests replace entries of operations and actions,
// or register cloud functions, to decide what the service answers, then compare what the route
// returns.
struct Routes : catalogue_testing::CloudFixture {
  std::unique_ptr<web::Application> app;
  std::unique_ptr<web::Server> server;
  int port = 0;
  // The whole fake catalogue: the morceaux operation looks tracks up here by id.
  json rows =
      json::array({{{"id", 1}, {"titre", "Un"}, {"energie", 5}}, {{"id", 2}, {"titre", "Deux"}, {"energie", 7}}});

  // The base SetUp runs first because the routes are built on its account. The group gets its
  // error handler and routes before it is mounted, and the server starts last.
  void SetUp() override {
    CloudFixture::SetUp();
    web::RouteGroup group("quillmarsh", "/api/quillmarsh");
    group.on_error(api::quillmarsh_errors);
    api::CatalogueRoutesWorld world;
    world.compte = account;
    // A fixed date keeps results independent of the day the tests run.
    world.world.today = [] { return std::chrono::year{2024} / std::chrono::month{5} / std::chrono::day{31}; };
    api::add_catalogue_routes(group, world);
    app = std::make_unique<web::Application>("test");
    app->mount(group);
    // Catches what the group's handler does not claim. The tests on malformed service answers
    // recognise this case by its 500.
    app->on_exception([](web::Request&, std::exception_ptr) { return web::Response::error(500, "imprévu"); });
    server = std::make_unique<web::Server>(*app);
    port = server->bind("127.0.0.1", 0);
    server->start();

    // Tracks come back in the order of the requested ids, and an id without a row is skipped with
    // no placeholder.
    operations["morceaux"] = [this](const json& d) {
      json out = json::array();
      for (const auto& id : d["ids"])
        for (const auto& r : rows)
          if (r["id"] == id) out.push_back(r);
      return out;
    };
    // The order holds positions, not ids: {1, 0} swaps a list of two tracks.
    operations["ordonner"] = [](const json&) { return json{{"ordre", {1, 0}}}; };
  }
  void TearDown() override { server->stop(); }

  // Keeps the body as raw text so that tests can compare it byte for byte. Status 0 means that no
  // HTTP answer arrived, and value() throws if the body is not JSON.
  struct Answer {
    int status = 0;
    std::string body;
    json value() const { return json::parse(body); }
  };
  Answer get(const std::string& path) {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get(path);
    return r ? Answer{r->status, r->body} : Answer{};
  }
  // A body of nullopt posts nothing at all, which differs from posting a text such as "{}".
  Answer post(const std::string& path, const std::optional<std::string>& body,
              const std::string& type = "application/json") {
    httplib::Client c("127.0.0.1", port);
    auto r = body ? c.Post(path, *body, type) : c.Post(path);
    return r ? Answer{r->status, r->body} : Answer{};
  }
  static std::string error(const std::string& message) { return json{{"error", message}}.dump(-1, ' ', true) + "\n"; }
};

const std::vector<std::string> kSetRoutes = {"generer", "ordonner", "score", "enregistrer", "remplacer"};

TEST_F(Routes, SetRoutesTakeOnlyAJsonObject) {
  struct Case {
    std::optional<std::string> body;
    std::string type;
  };
  // No body, valid JSON of every kind other than an object, and an object cut short: all must give
  // the same message on all five routes.
  const std::vector<Case> cases = {
      {std::nullopt, "application/json"},
      {std::string("[1]"), "application/json"},
      {std::string("\"x\""), "application/json"},
      {std::string("4"), "application/json"},
      {std::string("true"), "application/json"},
      {std::string("null"), "application/json"},
      {std::string("{\"style\":"), "application/json"},
  };
  for (const auto& route : kSetRoutes)
    for (const auto& c : cases) {
      const Answer a = post("/api/quillmarsh/catalogue/" + route, c.body, c.type);
      EXPECT_EQ(a.status, 400) << route << " " << c.body.value_or("<none>");
      EXPECT_EQ(a.body, error(kBadSetBody)) << route;
    }
  for (const auto& route : kSetRoutes) {
    // The body is an acceptable object here, so only the content type can cause the 415.
    const Answer a = post("/api/quillmarsh/catalogue/" + route, std::string("{}"), "text/plain");
    EXPECT_EQ(a.status, 415) << route;
  }
  // An empty object reaches the operation, which refuses it with its own message.
  const std::vector<std::pair<std::string, std::string>> own = {
      {"generer", "Choisis un style du catalogue."},
      {"ordonner", "Sélectionne entre 2 et 200 morceaux du catalogue."},
      {"score", "Sélectionne entre 2 et 200 morceaux du catalogue."},
      {"enregistrer", "Sélectionne entre 1 et 200 morceaux du catalogue."},
      {"remplacer", "Sélectionne entre 1 et 200 morceaux du catalogue."},
  };
  for (const auto& [route, message] : own) {
    // A charset parameter after the media type does not prevent the body from being read as JSON.
    const Answer a = post("/api/quillmarsh/catalogue/" + route, "{}", "application/json; charset=utf-8");
    EXPECT_EQ(a.status, 400) << route;
    EXPECT_EQ(a.value()["error"], message) << route;
  }
  // None of these refusals may cost a call to the cloud.
  EXPECT_TRUE(calls().empty());
}

TEST_F(Routes, SetRoutesAnswerTheirOperations) {
  // Ids 1 and 2 are looked up as Un and Deux, then the order {1, 0} puts Deux first. The missing
  // artist is filled in as an empty string.
  Answer a = post("/api/quillmarsh/catalogue/generer", R"({"source":"selection","ids":[1,2]})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"morceaux":[{"artiste":"","energie":7,"id":2,"titre":"Deux"},)"
                    R"({"artiste":"","energie":5,"id":1,"titre":"Un"}]})"
                    "\n");

  // The service's answer is passed on whole, including the extra key the route has no use for.
  actions["ordonner"] = [](const json&) { return json{{"ok", true}, {"ordre", {2, 1}}, {"extra", "gardé"}}; };
  EXPECT_EQ(post("/api/quillmarsh/catalogue/ordonner", R"({"ids":[1,2],"forme":"vague"})").value(),
            (json{{"ok", true}, {"ordre", {2, 1}}, {"extra", "gardé"}}));

  // ok is the number 1 here and not true, and the answer is accepted and returned unchanged.
  actions["score"] = [](const json&) { return json{{"ok", 1}, {"note", 7}}; };
  EXPECT_EQ(post("/api/quillmarsh/catalogue/score", R"({"a":1,"b":2})").value(), (json{{"ok", 1}, {"note", 7}}));

  cloud.rpc("pub_enregistrer_set", [](const json&) { return testing_support::FakeResponse{200, R"({"id":9})"}; });
  // The name is sent with spaces around it and must reach the cloud trimmed, as "Set".
  a = post("/api/quillmarsh/catalogue/enregistrer", json{{"ids", {1}}, {"nom", " Set "}, {"operation", kUuid}}.dump());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.value(), (json{{"id", 9}}));
  EXPECT_EQ(last_body("/rest/v1/rpc/pub_enregistrer_set")["p_nom"], "Set");

  operations["candidats"] = [](const json&) { return json::array({{{"id", 5}}}); };
  // Finding no replacement is a normal result: status 200 with a null morceau.
  operations["remplacer"] = [](const json&) { return json(); };
  a = post("/api/quillmarsh/catalogue/remplacer", R"({"ids":[1,2],"pos":0,"style":"techno"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"morceau\":null}\n");
  // The service's title key comes out as titre, with an empty artiste added.
  operations["remplacer"] = [](const json&) { return json{{"id", 5}, {"title", "Cinq"}}; };
  EXPECT_EQ(post("/api/quillmarsh/catalogue/remplacer", R"({"ids":[1,2],"pos":0,"style":"techno"})").body,
            "{\"morceau\":{\"artiste\":\"\",\"id\":5,\"titre\":\"Cinq\"}}\n");
}

TEST_F(Routes, IdentifiersAreTestedBeforeAnyCall) {
  cloud.rpc("pub_suivants", [](const json&) {
    return testing_support::FakeResponse{200, R"({"courant":{},"lignes":[{"id":8,"titre":"Huit"}]})"};
  });
  // The cases are zero, zero written with several digits, 2^53, and a number too long for 64 bits.
  // They are made of digits only, so they reach the route and get its 400.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/api/quillmarsh/catalogue/suivants/0", "Morceau du catalogue invalide."},
      {"/api/quillmarsh/catalogue/suivants/000", "Morceau du catalogue invalide."},
      {"/api/quillmarsh/catalogue/suivants/9007199254740992", "Morceau du catalogue invalide."},
      {"/api/quillmarsh/catalogue/suivants/123456789012345678901234567890", "Morceau du catalogue invalide."},
      {"/api/quillmarsh/catalogue/playlists/0", "Playlist invalide."},
      {"/api/quillmarsh/catalogue/playlists/9007199254740992", "Playlist invalide."},
  };
  for (const auto& [path, message] : refused) {
    const Answer a = get(path);
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.body, error(message)) << path;
  }
  // A sign or letters give 404 instead of 400: such a path matches no route.
  EXPECT_EQ(get("/api/quillmarsh/catalogue/suivants/-3").status, 404);
  EXPECT_EQ(get("/api/quillmarsh/catalogue/suivants/abc").status, 404);
  EXPECT_EQ(cloud.server().count("/rest/v1/rpc/pub_suivants"), 0u);
  EXPECT_EQ(cloud.server().count("/rest/v1/rpc/pub_playlist"), 0u);

  // 2^53 - 1 is the largest id accepted, one below the refused value. The body check further down
  // shows that it is forwarded without losing a digit.
  const Answer a = get("/api/quillmarsh/catalogue/suivants/9007199254740991");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"morceaux\":[{\"artiste\":\"\",\"id\":8,\"titre\":\"Huit\"}]}\n");
  EXPECT_EQ(bodies("/rest/v1/rpc/pub_suivants").back(), R"({"p_id": 9007199254740991})");
}

TEST_F(Routes, SavedPlaylists) {
  std::string answer;
  // answer is captured by reference, so each assignment below changes what the next request
  // receives.
  cloud.rpc("pub_playlist", [&answer](const json&) { return testing_support::FakeResponse{200, answer}; });
  cloud.rpc("pub_mes_favoris", [](const json&) {
    return testing_support::FakeResponse{200, R"({"playlists":[{"id":3,"nom":"A","autre":[1]}],"total":1})"};
  });
  // The total beside the list is dropped, but unknown keys inside a playlist, such as autre, are
  // kept.
  EXPECT_EQ(get("/api/quillmarsh/catalogue/playlists").value(),
            (json{{"playlists", {{{"id", 3}, {"nom", "A"}, {"autre", {1}}}}}}));
  EXPECT_EQ(bodies("/rest/v1/rpc/pub_mes_favoris").back(), "{}");

  // Each empty form of answer, including a body with no text at all, means that the playlist does
  // not exist: 404, not a service failure.
  for (const char* none : {"null", "", "{}", "[]", "false", "0"}) {
    answer = none;
    const Answer a = get("/api/quillmarsh/catalogue/playlists/12");
    EXPECT_EQ(a.status, 404) << none;
    EXPECT_EQ(a.body, error("Cette playlist est introuvable dans ton compte.")) << none;
  }
  EXPECT_EQ(bodies("/rest/v1/rpc/pub_playlist").back(), R"({"p_id": 12})");
  // An empty track list is still a valid playlist and gives 200. The unknown key autre is removed
  // at this level.
  answer = R"({"id":12,"nom":"Vide","morceaux":[],"autre":1})";
  EXPECT_EQ(get("/api/quillmarsh/catalogue/playlists/12").body, "{\"id\":12,\"morceaux\":[],\"nom\":\"Vide\"}\n");
  // label becomes titre and missing texts become empty strings, but caisse appears only on the
  // track that has it.
  answer = R"({"id":12,"nom":"Set","morceaux":[{"id":4,"label":"Quatre","caisse":true},{"id":5}]})";
  EXPECT_EQ(get("/api/quillmarsh/catalogue/playlists/12").value(),
            (json{{"id", 12},
                  {"nom", "Set"},
                  {"morceaux",
                   {{{"id", 4}, {"titre", "Quatre"}, {"artiste", ""}, {"caisse", true}},
                    {{"id", 5}, {"titre", ""}, {"artiste", ""}}}}}));
  // A playlist without its tracks, or a row without id: no partial answer.
  for (const char* broken : {R"({"id":12,"nom":"Set"})", R"({"id":12,"nom":"Set","morceaux":[{"titre":"x"}]})"}) {
    answer = broken;
    // These answers are neither empty nor usable, so they end in the application's 500 handler.
    EXPECT_EQ(get("/api/quillmarsh/catalogue/playlists/12").status, 500) << broken;
  }
}

TEST_F(Routes, SearchTrendsAndStyles) {
  // Without q the route answers an empty list and leaves the cloud alone.
  EXPECT_EQ(get("/api/quillmarsh/catalogue/recherche").body, "{\"morceaux\":[]}\n");
  EXPECT_EQ(cloud.server().count("/rest/v1/rpc/pub_recherche"), 0u);
  cloud.rpc("pub_recherche", [](const json&) {
    return testing_support::FakeResponse{200, R"([{"kind":"track","id":1,"title":"A"},{"kind":"dj","id":2}])"};
  });
  // The two encoded spaces are reduced to one before the search is sent, and the row of kind dj is
  // filtered out of the result.
  EXPECT_EQ(get("/api/quillmarsh/catalogue/recherche?q=deep%20%20house").body,
            "{\"morceaux\":[{\"artiste\":\"\",\"id\":1,\"titre\":\"A\"}]}\n");
  EXPECT_EQ(last_body("/rest/v1/rpc/pub_recherche"), (json{{"p_q", "deep house"}, {"p_limite", 15}}));

  // A null answer counts as an unavailable catalogue and gives 502, unlike the malformed answers
  // tried further down, which give 500.
  std::string trends = "null";
  cloud.rpc("pub_tendances", [&trends](const json&) { return testing_support::FakeResponse{200, trends}; });
  Answer a = get("/api/quillmarsh/catalogue/tendances");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, error("Le catalogue est momentanément indisponible. Réessaie dans un instant."));
  // sub supplies the artist, and djs is copied only where the row has it.
  trends = R"({"lignes":[{"id":3,"sub":"Artiste","djs":4},{"id":1}]})";
  EXPECT_EQ(get("/api/quillmarsh/catalogue/tendances").value(),
            (json{{"morceaux",
                   {{{"id", 3}, {"titre", ""}, {"artiste", "Artiste"}, {"djs", 4}},
                    {{"id", 1}, {"titre", ""}, {"artiste", ""}}}}}));
  EXPECT_EQ(bodies("/rest/v1/rpc/pub_tendances").back(), "{}");
  // In turn: no lignes key, lignes as an object instead of a list, and a list at the top level.
  for (const char* broken : {R"({"autre":[]})", R"({"lignes":{"a":{"id":1}}})", "[]"}) {
    trends = broken;
    EXPECT_EQ(get("/api/quillmarsh/catalogue/tendances").status, 500) << broken;
  }

  operations["styles"] = [](const json&) { return json{{"techno", {{"nom", "Techno"}}}}; };
  EXPECT_EQ(get("/api/quillmarsh/catalogue/styles").value(), (json{{"styles", {{"techno", {{"nom", "Techno"}}}}}}));
  // Compared as raw text, so the key order and the spaces after colons and commas are part of the
  // check.
  EXPECT_EQ(raw_operation("styles"), R"({"action": "preparer", "operation": "styles", "donnees": {}})");
}

TEST_F(Routes, SignedOutReachesThePageAs502AfterTheLocalChecks) {
  account->deconnecter();
  const std::string signed_out = error("Connecte-toi à ton compte Quillmarsh.");
  // Each request here has valid parameters, so nothing local can refuse it and the missing sign-in
  // is what it runs into. An entry without a body is sent as GET, the others as POST.
  const std::vector<std::pair<std::string, std::optional<std::string>>> reaching = {
      {"/api/quillmarsh/catalogue/recherche?q=techno", std::nullopt},
      {"/api/quillmarsh/catalogue/tendances", std::nullopt},
      {"/api/quillmarsh/catalogue/suivants/4", std::nullopt},
      {"/api/quillmarsh/catalogue/styles", std::nullopt},
      {"/api/quillmarsh/catalogue/playlists", std::nullopt},
      {"/api/quillmarsh/catalogue/playlists/4", std::nullopt},
      {"/api/quillmarsh/catalogue/generer", R"({"style":"techno"})"},
      {"/api/quillmarsh/catalogue/ordonner", R"({"ids":[1,2]})"},
      {"/api/quillmarsh/catalogue/score", R"({"a":1,"b":2})"},
      {"/api/quillmarsh/catalogue/enregistrer", json{{"ids", {1}}, {"nom", "S"}, {"operation", kUuid}}.dump()},
      {"/api/quillmarsh/catalogue/remplacer", R"({"ids":[1],"pos":0,"style":"techno"})"},
  };
  for (const auto& [path, body] : reaching) {
    const Answer a = body ? post(path, *body) : get(path);
    EXPECT_EQ(a.status, 502) << path;
    EXPECT_EQ(a.body, signed_out) << path;
  }
  // Still 400 while signed out: parameters and bodies are checked before the account is needed.
  EXPECT_EQ(get("/api/quillmarsh/catalogue/suivants/0").status, 400);
  EXPECT_EQ(get("/api/quillmarsh/catalogue/playlists/0").status, 400);
  EXPECT_EQ(post("/api/quillmarsh/catalogue/generer", "[]").body, error(kBadSetBody));
  EXPECT_EQ(post("/api/quillmarsh/catalogue/generer", R"({"duree":1})").status, 400);
}

}  // namespace
