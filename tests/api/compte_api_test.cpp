// The account routes through the HTTP dispatch, with an account on the fake cloud
// service, an injected clock and temporary folders for the database choice.
#include "api/compte_api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/paths.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "tessera/maj/maj.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace {

namespace compte = tessera::compte;
using nlohmann::json;
using testing_support::TempDir;
using testing_support::write_file;

struct RoutesFixture : ::testing::Test {
  testing_support::TestCertificateAuthority authority;
  testing_support::FakeCloud cloud{authority};
  TempDir dir;
  std::atomic<double> now{1'000'000.0};
  std::shared_ptr<compte::MemoryTrousseau> store = std::make_shared<compte::MemoryTrousseau>();
  std::shared_ptr<compte::Compte> account;
  std::filesystem::path db;
  std::vector<std::filesystem::path> found;
  std::atomic<int> relances{0};
  std::atomic<int> manifest_reads{0};
  std::unique_ptr<web::Application> app;

  void SetUp() override {
    authority.write_pem(dir / "ca.pem");
    cloud.add_user("dj@example.com", "pw", "u-1");
    const compte::CloudSettings settings{cloud.base_url(), cloud.apikey(), dir / "ca.pem", 2};
    compte::CompteOptions options;
    options.trousseau = store;
    options.http = [settings](const std::string& m, const std::string& p, const std::optional<compte::ordered_json>& b,
                              const std::optional<std::string>& j) {
      return compte::http_request(settings, m, p, b, j);
    };
    options.horloge = [this] { return now.load(); };
    options.appareil_id = std::string(64, '0');
    account = std::make_shared<compte::Compte>(options);
    db = dir / "rb" / "master.db";
    write_file(db, "db");
    api::CompteWorld world;
    world.compte = account;
    world.clock = [this] { return now.load(); };
    world.rekordbox_db = [this] { return db; };
    world.bases = [this] { return found; };
    world.lieux = [this] { return std::vector<std::filesystem::path>{dir / "rb" / "master.db", dir / "wine" / "*"}; };
    world.absente = [](const std::filesystem::path& missing) { return "absente : " + missing.string(); };
    world.choice_file = dir / "support" / "rekordbox-chemin.txt";
    world.dossier_journaux = dir / "journaux";
    world.relancer = [this] {
      ++relances;
      throw std::runtime_error("exec refusé");
    };
    world.relaunch_delay = 0.01;
    tessera::maj::World maj_world;
    maj_world.app = [] { return std::optional<std::filesystem::path>(); };
    maj_world.lire = [this](const std::string&) -> std::string {
      ++manifest_reads;
      return "{}";
    };
    maj = std::make_shared<tessera::maj::Maj>(tessera::maj::MajSettings{}, maj_world);
    world.maj = maj;
    app = std::make_unique<web::Application>("test");
    app->mount(api::compte_bp(world));
    maj_holders = maj.use_count();
  }
  std::shared_ptr<tessera::maj::Maj> maj;
  long maj_holders = 0;  // the updater's owners when no background check runs

  web::Response call(const std::string& method, const std::string& path, const std::string& body = {},
                     const std::string& type = "application/json", const std::string& verifier = {}) {
    web::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    if (!type.empty()) req.headers.emplace("Content-Type", type);
    if (!verifier.empty()) req.args.emplace("verifier", verifier);
    return app->handle(req);
  }
  json answer(const web::Response& r, int status) {
    EXPECT_EQ(r.status, status) << r.body;
    return json::parse(r.body);
  }
  json rekordbox() const {
    return json{{"chemin", db.string()},
                {"trouve", true},
                {"lieux", {(dir / "rb" / "master.db").string(), (dir / "wine" / "*").string()}}};
  }
};

TEST_F(RoutesFixture, StateIsDerivedOnceThenKeptUntilForcedOrStale) {
  const json signed_out = {{"connecte", false}, {"rekordbox", rekordbox()}};
  EXPECT_EQ(answer(call("GET", "/api/compte"), 200), signed_out);
  store->ecrire("session", std::string("rt-unknown"));  // appears behind the kept state
  EXPECT_EQ(answer(call("GET", "/api/compte"), 200), signed_out);
  EXPECT_EQ(cloud.refreshes(), 0u);
  std::filesystem::remove(db);
  // Gone: the places looked at stay, and why it is missing comes beside them.
  json missing = rekordbox();
  missing["trouve"] = false;
  missing["message"] = "absente : " + db.string();
  EXPECT_EQ(answer(call("GET", "/api/compte", {}, {}, "2"), 200)["rekordbox"], missing);
  EXPECT_EQ(cloud.refreshes(), 0u);
  // Forced: the unknown refresh token is an ended session.
  const json forced = answer(call("GET", "/api/compte", {}, {}, "1"), 200);
  EXPECT_EQ(forced["erreur"], compte::kSessionMessage);
  EXPECT_EQ(cloud.refreshes(), 1u);
  now = now + 21600;
  call("GET", "/api/compte");
  EXPECT_EQ(cloud.refreshes(), 1u);
  store->ecrire("session", std::string("rt-unknown"));
  now = now + 1;
  call("GET", "/api/compte");
  EXPECT_EQ(cloud.refreshes(), 2u);
}

TEST_F(RoutesFixture, PasswordSignIn) {
  struct Case {
    std::string body, type;
    int status;
    std::string error;
  };
  const Case refusals[] = {
      {"", "application/json", 400, std::string(compte::kCredentialsMessage)},
      {"{not json", "application/json", 400, std::string(compte::kCredentialsMessage)},
      {R"({"email":12,"mdp":"pw"})", "application/json", 400, std::string(compte::kCredentialsMessage)},
      // A falsy member is an absent one: nothing is sent to the cloud.
      {R"({"email":"dj@example.com","mdp":false})", "application/json", 400, std::string(compte::kCredentialsMessage)},
      {R"({"email":"dj@example.com","mdp":0})", "application/json", 400, std::string(compte::kCredentialsMessage)},
      {R"({"email":"dj@example.com","mdp":null})", "application/json", 400, std::string(compte::kCredentialsMessage)},
      {R"({"email":"dj@example.com","mdp":"faux"})", "application/json", 400,
       std::string(compte::kWrongPasswordMessage)},
  };
  for (const Case& c : refusals) {
    const std::size_t before = cloud.server().total();
    EXPECT_EQ(answer(call("POST", "/api/compte/motdepasse", c.body, c.type), c.status), (json{{"error", c.error}}))
        << c.body;
    EXPECT_EQ(cloud.server().total() - before, c.error == compte::kWrongPasswordMessage ? 1u : 0u);
  }
  // A body sent as another type than JSON is refused before the cloud is asked.
  const std::size_t before_plain = cloud.server().total();
  EXPECT_EQ(call("POST", "/api/compte/motdepasse", R"({"email":"dj@example.com","mdp":"pw"})", "text/plain").status,
            415);
  EXPECT_EQ(cloud.server().total(), before_plain);
  // The page checked the account before the sign-in: the state is kept from the sign-in on.
  call("GET", "/api/compte");
  now = now + 20000;
  const json etat = answer(call("POST", "/api/compte/motdepasse", R"({"email":" DJ@example.com","mdp":"pw"})"), 200);
  EXPECT_EQ(etat,
            (json{{"connecte", true}, {"email", "dj@example.com"}, {"hors_ligne", false}, {"rekordbox", rekordbox()}}));
  // Two hours on, the session's hour is over, and six since the page's check: the state is kept.
  now = now + 7200;
  const std::size_t before = cloud.server().total();
  call("GET", "/api/compte");
  EXPECT_EQ(cloud.server().total(), before);
  // A number sent for a member is its decimal text as the page's first server wrote it.
  cloud.add_user("chiffres@example.com", "1000000000000000.0", "u-2");
  EXPECT_EQ(answer(call("POST", "/api/compte/motdepasse", R"({"email":"chiffres@example.com","mdp":1e15})"), 200)["email"],
            "chiffres@example.com");
}

TEST_F(RoutesFixture, PasswordSignInBehindARedirectSaysTheServerWasNotReachedSafely) {
  testing_support::FakeHttpsServer other{authority};  // another local service, same host
  other.route_prefix("/", [](const testing_support::FakeRequest&) {
    return testing_support::FakeResponse{400, R"({"error": "invalid_grant"})"};
  });
  const std::string here = cloud.base_url() + "/auth/v1/ailleurs";
  const std::string elsewhere = other.base_url() + "/auth/v1/token";
  const auto unsafe = [](const std::string& why) { return std::string(compte::kUnsafeServerMessage) + why + "."; };
  const auto refused = [&](const std::string& address) {
    return unsafe("redirection vers une autre adresse refusée (" + address + ")");
  };
  // The same origin's other address refuses the password: only a redirect followed reaches it.
  cloud.server().route("/auth/v1/ailleurs", [](const testing_support::FakeRequest&) {
    return testing_support::FakeResponse{400, R"({"error": "invalid_grant"})"};
  });
  struct Case {
    int status;
    std::optional<std::string> location;
    std::string error;
  };
  const Case cases[] = {
      // A write sent by these would come back a read: never followed, wherever they point.
      {301, here, refused(here)},
      {302, here, refused(here)},
      {303, here, refused(here)},
      {302, elsewhere, refused(elsewhere)},
      {302, std::nullopt, unsafe("redirection refusée (statut 302)")},
      // These keep the write: followed on the service's own origin, refused elsewhere.
      {307, elsewhere, refused(elsewhere)},
      {308, elsewhere, refused(elsewhere)},
      {307, here, std::string(compte::kWrongPasswordMessage)},
      {308, here, std::string(compte::kWrongPasswordMessage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " to " + c.location.value_or("nowhere"));
    cloud.server().route("/auth/v1/token", [&](const testing_support::FakeRequest&) {
      testing_support::FakeResponse moved{c.status, "", "text/plain"};
      if (c.location) moved.headers.emplace_back("Location", *c.location);
      return moved;
    });
    const std::size_t followed = cloud.server().count("/auth/v1/ailleurs");
    EXPECT_EQ(answer(call("POST", "/api/compte/motdepasse", R"({"email":"dj@example.com","mdp":"pw"})"), 400),
              (json{{"error", c.error}}));
    const bool follows = c.status >= 307 && c.location == here;
    EXPECT_EQ(cloud.server().count("/auth/v1/ailleurs") - followed, follows ? 1u : 0u);
  }
  EXPECT_EQ(other.total(), 0u) << "the password went to another service";
  EXPECT_EQ(store->lire("session"), std::nullopt);
  // The service answers again: the sign-in goes through.
  cloud.server().route("/auth/v1/token", {});
  EXPECT_EQ(answer(call("POST", "/api/compte/motdepasse", R"({"email":"dj@example.com","mdp":"pw"})"), 200)["connecte"],
            true);
}

TEST_F(RoutesFixture, DeviceLinkAndSignOut) {
  // The page checked the account before the link: the state is kept from the link on.
  call("GET", "/api/compte");
  now = now + 20000;
  EXPECT_EQ(answer(call("GET", "/api/compte/lier"), 400), (json{{"error", compte::kStartAgainMessage}}));
  const json first = answer(call("POST", "/api/compte/lier", "ignored", "text/plain"), 200);
  const json second = answer(call("POST", "/api/compte/lier"), 200);
  EXPECT_NE(first["defi"], second["defi"]);
  EXPECT_EQ(second["defi"].get<std::string>().size(), 43u);
  EXPECT_EQ(second["code"].get<std::string>().size(), 9u);
  EXPECT_EQ(answer(call("GET", "/api/compte/lier"), 200), (json{{"attente", true}}));
  cloud.approve_link(first["defi"], "dj@example.com");
  EXPECT_EQ(answer(call("GET", "/api/compte/lier"), 200), (json{{"attente", true}}));
  cloud.approve_link(second["defi"], "dj@example.com");
  EXPECT_EQ(answer(call("GET", "/api/compte/lier"), 200)["connecte"], true);
  // Two hours on, the session's hour is over, and six since the page's check: the state is kept.
  now = now + 7200;
  const std::size_t before_kept = cloud.server().total();
  EXPECT_EQ(answer(call("GET", "/api/compte"), 200)["connecte"], true);
  EXPECT_EQ(cloud.server().total(), before_kept);
  EXPECT_EQ(answer(call("GET", "/api/compte/lier"), 400), (json{{"error", compte::kStartAgainMessage}}));

  EXPECT_EQ(answer(call("POST", "/api/compte/deconnexion"), 200),
            (json{{"connecte", false}, {"rekordbox", rekordbox()}}));
  EXPECT_EQ(account->etat(), (json{{"connecte", false}}));
  EXPECT_EQ(answer(call("POST", "/api/compte/deconnexion"), 200),
            (json{{"connecte", false}, {"rekordbox", rekordbox()}}));
}

TEST_F(RoutesFixture, DatabaseListAndChoice) {
  EXPECT_EQ(answer(call("GET", "/api/compte/rekordbox"), 200),
            (json{{"bases", json::array()},
                  {"chemin", db.string()},
                  {"trouve", true},
                  {"lieux", {(dir / "rb" / "master.db").string(), (dir / "wine" / "*").string()}}}));
  found = {db, dir / "autre" / "master.db"};
  EXPECT_EQ(answer(call("GET", "/api/compte/rekordbox"), 200)["bases"],
            json::array({db.string(), (dir / "autre" / "master.db").string()}));

  const auto chosen = dir / "support" / "rekordbox-chemin.txt";
  write_file(dir / "other" / "Master.db", "x");
  std::filesystem::create_directories(dir / "folder" / "master.db");
  for (const std::string& body : std::vector<std::string>{
           std::string(), R"({"chemin":""})", R"({"chemin":")" + (dir / "other" / "Master.db").string() + "\"}",
           R"({"chemin":")" + (dir / "folder" / "master.db").string() + "\"}",
           R"({"chemin":")" + (dir / "absent" / "master.db").string() + "\"}"}) {
    EXPECT_EQ(answer(call("POST", "/api/compte/rekordbox", body), 400),
              (json{{"error", "Choisis le fichier master.db de rekordbox."}}))
        << body;
    EXPECT_FALSE(std::filesystem::exists(chosen));
  }
  EXPECT_EQ(answer(call("POST", "/api/compte/rekordbox", json{{"chemin", db.string()}}.dump()), 200),
            (json{{"redemarrer", true}}));
  EXPECT_EQ(testing_support::read_file(chosen), db.string());

  const auto home = base::paths::home();
  write_file(home / "Pioneer" / "master.db", "y");
  call("POST", "/api/compte/rekordbox", R"({"chemin":"~/Pioneer/master.db"})");
  EXPECT_EQ(testing_support::read_file(chosen), (home / "Pioneer" / "master.db").string());

  // A relative choice is stored absolute: the reader takes only absolute paths.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const auto r = call("POST", "/api/compte/rekordbox", R"({"chemin":"rb/master.db"})");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(testing_support::read_file(chosen), db.string());
}

bool lock_free(const std::filesystem::path& folder) {
  try {
    tessera::rbbatch::BatchLock lock(folder);
    return true;
  } catch (const tessera::rbwrite::WriteRefused&) {
    return false;
  }
}

TEST_F(RoutesFixture, RestartHoldsTheBatchLockAndFreesItWhenTheExecFails) {
  {
    tessera::rbbatch::BatchLock batch(dir / "journaux");
    EXPECT_EQ(answer(call("POST", "/api/compte/redemarrer"), 409), (json{{"error", "Un lot est déjà en cours."}}));
  }
  EXPECT_EQ(answer(call("POST", "/api/compte/redemarrer", "x", "text/plain"), 200), (json{{"redemarrage", true}}));
  // The failed exec is logged and the lock given back; wait for the thread, boundedly.
  testing_support::eventually([&] { return relances != 0 && lock_free(dir / "journaux"); }, std::chrono::milliseconds(10));
  EXPECT_EQ(relances, 1) << "the refused restart ran all the same";
  EXPECT_TRUE(lock_free(dir / "journaux"));
}

TEST_F(RoutesFixture, UpdateRoutesForwardToTheUpdater) {
  const json indisponible = {{"statut", "indisponible"}, {"version", "développement"}};
  EXPECT_EQ(answer(call("GET", "/api/compte/maj"), 200), indisponible);
  EXPECT_EQ(answer(call("POST", "/api/compte/maj/verifier", "x", "text/plain"), 200), indisponible);
  EXPECT_EQ(answer(call("POST", "/api/compte/maj/installer"), 200), (json{{"error", "Aucune mise à jour prête."}}));
  // A background check holds the updater until it ends. Once seen with one owner fewer than
  // at set-up on a loaded machine: what is checked is that no check holds it any longer.
  testing_support::eventually([&] { return maj.use_count() <= maj_holders; }, std::chrono::milliseconds(10));
  EXPECT_LE(maj.use_count(), maj_holders);
  EXPECT_EQ(manifest_reads, 0);
}

}  // namespace
