// The cloud service routes over HTTP, with an account on the fake cloud service, an
// injected library and a collection file in a temporary folder.
#include "api/quillmarsh_api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <httplib.h>

#include <atomic>

#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "tessera/constructeur_catalogue/catalogue.hpp"

namespace {

namespace compte = tessera::compte;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::FakeResponse;

// Each test gets its own fake cloud, signed-in account, temporary folder and HTTP server. Tests
// change the outcome by registering cloud answers, writing the collection file or setting library,
// all of which can be done while the server runs.
struct RoutesTest : ::testing::Test {
  testing_support::TestCertificateAuthority authority;
  testing_support::FakeCloud cloud{authority};
  testing_support::TempDir dir;
  std::filesystem::path fichier = dir / "support" / "quillmarsh-collection.json";
  std::shared_ptr<compte::Compte> account;
  std::shared_ptr<const tessera::rekordbox::Library> library;  // none: no rekordbox on this computer
  std::atomic<int> library_reads{0};
  std::unique_ptr<testing_support::ScopedEnv> site;
  std::unique_ptr<web::Application> app;
  std::unique_ptr<web::Server> server;
  int port = 0;

  // The order matters: the certificate file and the cloud user must exist before the account signs
  // in, and the account must exist before the routes are built around it.
  void SetUp() override {
    // The trailing slash is deliberate: the state route is expected to answer the address without
    // it.
    site = std::make_unique<testing_support::ScopedEnv>("QUILLMARSH_SITE", "https://site.test/");
    authority.write_pem(dir / "ca.pem");
    cloud.add_user("dj@example.com", "pw", "u-1");
    const compte::CloudSettings settings{cloud.base_url(), cloud.apikey(), dir / "ca.pem", 2};
    compte::CompteOptions options;
    options.trousseau = std::make_shared<compte::MemoryTrousseau>();
    // settings is captured by value because the account keeps using this function after SetUp has
    // returned.
    options.http = [settings](const std::string& m, const std::string& p, const std::optional<ordered_json>& b,
                              const std::optional<std::string>& j) { return compte::http_request(settings, m, p, b, j); };
    options.appareil_id = std::string(64, 'b');
    account = std::make_shared<compte::Compte>(options);
    account->connecter_mot_de_passe("dj@example.com", "pw");

    api::QuillmarshWorld world;
    world.compte = account;
    world.fichier = fichier;
    // The member is read on each call, so a test can install a library after the server has
    // started. While it is null, the exception thrown here becomes the 503 answer with the same
    // message.
    world.current_library = [this] {
      ++library_reads;
      if (!library) throw tessera::rekordbox::RekordboxUnavailable("Rekordbox est introuvable sur cet ordinateur (base master.db absente).");
      return library;
    };
    web::RouteGroup group = api::quillmarsh_bp(world);
    app = std::make_unique<web::Application>("test");
    app->mount(group);
    server = std::make_unique<web::Server>(*app);
    // Port 0 lets the system pick a free port, which the clients then need from the return value.
    port = server->bind("127.0.0.1", 0);
    server->start();
  }
  // The server is stopped before the members its handlers use are destroyed.
  void TearDown() override { server->stop(); }

  // Returns status 0 and a null value when no HTTP answer arrives. A body that is not JSON yields
  // a discarded value and no exception, so the caller can still check the status.
  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& body = "",
                            const std::string& type = "application/json") {
    httplib::Client c("127.0.0.1", port);
    auto r = [&] {
      if (method == "GET") return c.Get(path);
      // An empty body with the default type is posted as no body at all. With another type, the
      // empty body is sent along with that type.
      return body.empty() && type == "application/json" ? c.Post(path) : c.Post(path, body, type);
    }();
    if (!r) return {0, json()};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  // Records a failure when the status is not 200 but still returns the answer: the fatal ASSERT
  // macros cannot be used in a function that returns a value.
  json ok(const std::string& method, const std::string& path, const std::string& body = "") {
    auto [status, answer] = call(method, path, body);
    EXPECT_EQ(status, 200) << method << " " << path << " " << answer.dump();
    return answer;
  }
  std::size_t calls(const std::string& path) { return cloud.server().count(path); }
};

TEST_F(RoutesTest, StateCarriesTheSite) {
  EXPECT_EQ(ok("GET", "/api/quillmarsh"), (json{{"site", "https://site.test"}}));
  // The stored site "x" gives way to the configured one, and the account and the correspondance
  // table are left out of the answer.
  testing_support::write_file(fichier, R"({"quand": 5, "total": 2, "site": "x", "compte": "dj@example.com",
                                           "correspondance": {"1": 3}})");
  EXPECT_EQ(ok("GET", "/api/quillmarsh"), (json{{"quand", 5}, {"total", 2}, {"site", "https://site.test"}}));
  // The file now names another account than the signed-in one, so its date is withheld and only
  // the site remains.
  testing_support::write_file(fichier, R"({"quand": 5, "compte": "autre@example.com"})");
  EXPECT_EQ(ok("GET", "/api/quillmarsh"), (json{{"site", "https://site.test"}}));
}

// Without a library the upload stops before any calculation request. Once one is installed, the
// same route sends it and the match it makes serves the later apres lookups.
TEST_F(RoutesTest, UploadNeedsRekordboxFirst) {
  const auto [status, answer] = call("POST", "/api/quillmarsh/synchroniser");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(answer, (json{{"error", "Rekordbox est introuvable sur cet ordinateur (base master.db absente)."}}));
  EXPECT_EQ(calls("/functions/v1/calculs"), 0u);

  auto lib = std::make_shared<tessera::rekordbox::Library>();
  lib->tracks.insert_or_assign("7", tessera::playlists::Track{"7", "Song", "Ana"});
  library = lib;
  // The calculation answer ties row 0, the only track sent, to catalogue id 70. That is how local
  // track "7" and catalogue track 70 become linked.
  cloud.calculs([](const json&) { return FakeResponse{200, R"({"ok": true, "resultat": [{"i": 0, "track_id": 70}]})"}; });
  cloud.rpc("pub_caisse_remplacer", [](const json&) { return FakeResponse{200, R"({"n": 1})"}; });
  const json summary = ok("POST", "/api/quillmarsh/synchroniser", R"({"ignored": true})");
  EXPECT_EQ(summary["reconnus"], 1);
  EXPECT_EQ(summary["envoyes"], 1);
  // An id that was not matched is a normal answer with reconnu false, not an error.
  EXPECT_EQ(ok("GET", "/api/quillmarsh/apres/zz"), (json{{"reconnu", false}}));
  // The service returns catalogue id 70, and the route adds the local id "7" as possede by
  // following the match in reverse.
  cloud.rpc("pub_apres", [](const json&) { return FakeResponse{200, R"({"lignes": [{"id": 70}]})"}; });
  EXPECT_EQ(ok("GET", "/api/quillmarsh/apres/7")["lignes"], json::parse(R"([{"id": 70, "possede": "7"}])"));
}

TEST_F(RoutesTest, PairsBodyChecks) {
  struct Case {
    std::string body;
    std::string type;
  };
  // ids must be a list made up of strings only: one number or null among them refuses the whole
  // request, and so does a missing list or a body that is not an object.
  const std::vector<Case> refused = {{"", "application/json"},
                                     {"{}", "application/json"},
                                     {R"({"ids": "1"})", "application/json"},
                                     {R"({"ids": [1]})", "application/json"},
                                     {R"({"ids": ["1", null]})", "application/json"},
                                     {"[1]", "application/json"},
                                     {"not json", "application/json"}};
  for (const auto& c : refused) {
    const auto [status, answer] = call("POST", "/api/quillmarsh/enchainements", c.body, c.type);
    EXPECT_EQ(status, 400) << c.body << " " << c.type;
    EXPECT_EQ(answer, (json{{"error", "Liste de morceaux invalide."}})) << c.body;
  }
  const auto plain_status = call("POST", "/api/quillmarsh/enchainements", R"({"ids": ["1"]})", "text/plain").first;
  EXPECT_EQ(plain_status, 415);
  // An empty list is valid and gives no pairs, unlike a missing one.
  EXPECT_EQ(ok("POST", "/api/quillmarsh/enchainements", R"({"ids": []})"),
            json::parse(R"({"paires": [], "connues": 0, "jouees": 0})"));
  // Ids are compared and returned exactly as sent: " a " keeps its spaces and counts as a
  // different track from "a".
  EXPECT_EQ(ok("POST", "/api/quillmarsh/enchainements", R"({"ids": ["a", " a "]})")["paires"][0],
            json::parse(R"({"de": "a", "vers": " a ", "connu": false, "joue": false})"));
}

// The first request reaches the cloud and the next four reuse its result, so the count stays at 1.
// Only the exact value 1 forces a new call and brings it to 2; "true", "01" and an empty value do
// not.
TEST_F(RoutesTest, RefreshOnlyForActualiserOne) {
  cloud.rpc("pub_accueil_perso", [](const json&) { return FakeResponse{200, "{}"}; });
  ok("GET", "/api/quillmarsh/decouvrir");
  for (const char* query : {"", "?actualiser=true", "?actualiser=01", "?actualiser="})
    ok("GET", std::string("/api/quillmarsh/decouvrir") + query);
  EXPECT_EQ(calls("/rest/v1/rpc/pub_accueil_perso"), 1u);
  ok("GET", "/api/quillmarsh/decouvrir?actualiser=1");
  EXPECT_EQ(calls("/rest/v1/rpc/pub_accueil_perso"), 2u);
}

TEST_F(RoutesTest, PagesAndSearch) {
  // Id 0 gets an empty object, which the route reports as a track that cannot be found, with
  // status 502.
  cloud.rpc("pub_morceau", [](const json& body) {
    return FakeResponse{200, body["p_id"] == 0 ? "{}" : R"({"titre": "T"})"};
  });
  // Purchase links that come back as null must turn into an empty achat object on the track page.
  cloud.rpc("pub_achat_liens", [](const json&) { return FakeResponse{200, "null"}; });
  // The fakes echo p_id, so the expected 13 and 14 show that the path segment is sent as a number
  // and not as text.
  cloud.rpc("pub_mix", [](const json& body) { return FakeResponse{200, json{{"mix", body["p_id"]}}.dump()}; });
  cloud.rpc("pub_dj", [](const json& body) { return FakeResponse{200, json{{"dj", body["p_id"]}}.dump()}; });
  EXPECT_EQ(ok("GET", "/api/quillmarsh/morceau/12"), (json{{"titre", "T"}, {"achat", json::object()}}));
  EXPECT_EQ(ok("GET", "/api/quillmarsh/mix/13"), (json{{"mix", 13}}));
  EXPECT_EQ(ok("GET", "/api/quillmarsh/dj/14"), (json{{"dj", 14}}));
  const auto [status, answer] = call("GET", "/api/quillmarsh/morceau/0");
  EXPECT_EQ(status, 502);
  EXPECT_EQ(answer, (json{{"error", "Introuvable sur Quillmarsh."}}));
  // Letters, a minus sign or a decimal point in the id give 404, whereas the well-formed id 0 goes
  // as far as the cloud.
  for (const char* path : {"/api/quillmarsh/morceau/abc", "/api/quillmarsh/morceau/-3", "/api/quillmarsh/dj/1.5"})
    EXPECT_EQ(call("GET", path).first, 404) << path;
  // Without search text the answer is an empty list, and no search request is made.
  EXPECT_EQ(ok("GET", "/api/quillmarsh/djs"), (json{{"djs", json::array()}}));
  EXPECT_EQ(calls("/rest/v1/rpc/pub_recherche"), 0u);
}

TEST_F(RoutesTest, FollowBodyChecks) {
  cloud.rpc("pub_carplay_suivis", [](const json&) { return FakeResponse{200, R"([{"id": 42}])"}; });
  // dj must be written as a JSON integer: 4e1 equals 40 but is parsed as a floating-point number,
  // so it is refused like "42" and 4.5.
  for (const char* body : {R"({"dj": "42"})", R"({"dj": 4.5})", R"({"dj": null})", "{}", R"({"dj": 4e1})"}) {
    const auto [status, answer] = call("POST", "/api/quillmarsh/suivis", body);
    EXPECT_EQ(status, 400) << body;
    EXPECT_EQ(answer, (json{{"error", "DJ invalide."}})) << body;
  }
  EXPECT_EQ(calls("/rest/v1/rpc/pub_carplay_suivis"), 0u);

  struct Case {
    std::string body;
    bool follows;
  };
  // suivre defaults to true when absent and is otherwise read by truthiness: false, null, 0 and ""
  // unfollow, while the non-empty string "false" follows.
  const std::vector<Case> cases = {{R"({"dj": 42})", true},          {R"({"dj": 42, "suivre": false})", false},
                                   {R"({"dj": 42, "suivre": null})", false}, {R"({"dj": 42, "suivre": 0})", false},
                                   {R"({"dj": 42, "suivre": ""})", false},   {R"({"dj": 42, "suivre": "false"})", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(ok("POST", "/api/quillmarsh/suivis", c.body), json::parse(R"({"suivis": [{"id": 42}]})"));
    const auto requests = cloud.server().requests();
    // The route reads the list back after writing, so the write is the last request but one.
    const auto& write = requests[requests.size() - 2];
    EXPECT_EQ(write.method, c.follows ? "POST" : "DELETE") << c.body;
    EXPECT_EQ(write.path, "/rest/v1/suivis") << c.body;
  }
  EXPECT_EQ(ok("GET", "/api/quillmarsh/suivis"), json::parse(R"({"suivis": [{"id": 42}]})"));
}

TEST_F(RoutesTest, ServiceFailuresAre502AndCatalogueRefusals400) {
  cloud.rpc("pub_a_acheter", [](const json&) { return FakeResponse{429, R"({"message": "slow down"})"}; });
  auto [status, answer] = call("GET", "/api/quillmarsh/a-acheter");
  EXPECT_EQ(status, 502);
  EXPECT_EQ(answer, (json{{"error", "Trop de demandes. Réessaie dans une minute."}}));
  // A single page request makes two service calls: the 429 is retried once before it is reported
  // as 502.
  EXPECT_EQ(calls("/rest/v1/rpc/pub_a_acheter"), 2u);

  // The catalogue routes belong to the group: their refusals go through its handlers.
  std::tie(status, answer) = call("GET", "/api/quillmarsh/catalogue/suivants/0");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer, (json{{"error", "Morceau du catalogue invalide."}}));

  // Signing out makes both the plain routes and the catalogue routes answer 502 with the same
  // message.
  account->deconnecter();
  std::tie(status, answer) = call("GET", "/api/quillmarsh/suivis");
  EXPECT_EQ(status, 502);
  EXPECT_EQ(answer, (json{{"error", "Connecte-toi à ton compte Quillmarsh."}}));
  std::tie(status, answer) = call("GET", "/api/quillmarsh/catalogue/playlists");
  EXPECT_EQ(status, 502);
  EXPECT_EQ(answer, (json{{"error", "Connecte-toi à ton compte Quillmarsh."}}));
}

TEST(QuillmarshErrors, OnlyTheGroupsOwnFailures) {
  web::Request req;
  EXPECT_EQ(api::quillmarsh_errors(req, std::make_exception_ptr(compte::HorsLigne("Pas de connexion à Internet.")))->status,
            502);
  // An empty result means the handler does not claim the exception, which leaves it to whatever
  // handles errors outside the group.
  EXPECT_FALSE(api::quillmarsh_errors(req, std::make_exception_ptr(std::runtime_error("x"))));
}

}  // namespace
