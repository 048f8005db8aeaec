/*
 * Runs Compte through its whole life against the fake service: sign-in by password or device link,
 * token refresh, authenticated calls, status checks and sign-out. The transport, clock and secret
 * store are injected, so a test can advance time, cut the network or inspect what was stored.
 * Sign-in puts the refresh token, address and user id in the store; an expired access token is
 * renewed on the next call that needs it. Several tests depend on that order: sign in, move the
 * clock, then call.
 */
#include "tessera/compte/compte.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <set>
#include <thread>

#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace tessera::compte {
namespace {

using testing_support::FakeCloud;
using testing_support::FakeResponse;

// The account is declared last and therefore destroyed first, while the settings, switch and clock
// that its callbacks reach through this still exist.
struct AccountFixture : ::testing::Test {
  testing_support::TestCertificateAuthority authority;
  FakeCloud cloud{authority};
  testing_support::TempDir dir;
  CloudSettings settings;
  // The switch and the clock are atomic because the callbacks read them from several threads in
  // the concurrency test.
  std::atomic<bool> offline{false};
  std::atomic<double> now{1'000'000.0};
  std::shared_ptr<MemoryTrousseau> store = std::make_shared<MemoryTrousseau>();
  std::unique_ptr<Compte> compte;

  void SetUp() override {
    authority.write_pem(dir / "ca.pem");
    settings = CloudSettings{cloud.base_url(), cloud.apikey(), dir / "ca.pem", 2};
    cloud.add_user("dj@example.com", "Mot de passe ", "u-42");
    CompteOptions options;
    options.trousseau = store;
    // The settings are copied on each call, so flipping the switch affects the very next request
    // and flipping it back restores the real address. A refused address is a true connection
    // failure, and the fake records nothing for it.
    options.http = [this](const std::string& method, const std::string& path, const std::optional<ordered_json>& body,
                          const std::optional<std::string>& jeton) {
      CloudSettings s = settings;
      if (offline) s.supabase_url = testing_support::refused_url();
      return http_request(s, method, path, body, jeton);
    };
    options.horloge = [this] { return now.load(); };
    // A fixed identity of 64 characters, the length appareil() produces, keeps the tests
    // independent of the machine.
    options.appareil_id = std::string(64, 'a');
    compte = std::make_unique<Compte>(options);
  }

  std::size_t sent(const std::string& path) { return cloud.server().count(path); }

  // Later matches overwrite earlier ones, so the last body wins. With no match the result is null,
  // which compares unequal to the expected objects. The path is compared without its query string.
  json body_of_last(const std::string& path) {
    json out;
    for (const auto& r : cloud.server().requests())
      if (r.path == path) out = json::parse(r.body);
    return out;
  }

  void sign_in() { compte->connecter_mot_de_passe("dj@example.com", "Mot de passe "); }

  // Returns the message as a string of its own, because the exception is gone once the handler
  // ends. Offline errors are caught too, being a kind of CompteErreur.
  std::string expect_error(const std::function<void()>& action) {
    try {
      action();
    } catch (const CompteErreur& e) {
      return e.what();
    }
    ADD_FAILURE() << "no error";
    return {};
  }
};

// The address is trimmed and lowercased, but the password is sent untouched: its trailing space is
// part of it. The grant itself carries no Authorization header, and the first sign-in yields the
// pair at-1 and rt-1.
TEST_F(AccountFixture, PasswordSignInNormalisesTheAddressAndKeepsTheSession) {
  const json etat = compte->connecter_mot_de_passe("  DJ@Example.COM ", "Mot de passe ");
  EXPECT_EQ(body_of_last("/auth/v1/token"), (json{{"email", "dj@example.com"}, {"password", "Mot de passe "}}));
  EXPECT_EQ(cloud.server().requests().back().query, "grant_type=password");
  EXPECT_FALSE(cloud.server().requests().back().has_header("Authorization"));
  EXPECT_EQ(etat, (json{{"connecte", true}, {"email", "dj@example.com"}, {"hors_ligne", false}}));
  EXPECT_EQ(compte->etat(), etat);
  EXPECT_EQ(store->lire("session"), "rt-1");
  EXPECT_EQ(store->lire("email"), "dj@example.com");
  EXPECT_EQ(store->lire("uid"), "u-42");
  EXPECT_EQ(compte->uid(), "u-42");
  EXPECT_EQ(compte->jeton(), "at-1");
}

TEST_F(AccountFixture, PasswordSignInRefusals) {
  struct Case {
    std::string email, password;
    std::function<void()> arrange;
    std::string message;
    bool sends;
  };
  // The first two rows fail on the input alone, before any request. A refusal by the service reads
  // as a wrong password whatever its status, even 429 or 500. An answer with an access token but
  // no refresh token is refused as incomplete, and nothing is stored. The last row sends its
  // request to a refused address, so the fake counts none.
  const Case cases[] = {
      {"dj.example.com", "pw", {}, std::string(kCredentialsMessage), false},
      {"dj@example.com", "", {}, std::string(kCredentialsMessage), false},
      {"dj@example.com", "faux", {}, std::string(kWrongPasswordMessage), true},
      {"dj@example.com", "pw", [&] { cloud.server().answer("/auth/v1/token", R"({"message":"busy"})", 429); },
       std::string(kWrongPasswordMessage), true},
      {"dj@example.com", "pw", [&] { cloud.server().answer("/auth/v1/token", "", 500); },
       std::string(kWrongPasswordMessage), true},
      {"dj@example.com", "pw", [&] { cloud.server().answer("/auth/v1/token", R"({"access_token":"a"})", 200); },
       std::string(kRefusedMessage), true},
      {"dj@example.com", "pw", [&] { offline = true; }, std::string(kOfflineMessage), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + c.email + "/" + c.password);
    if (c.arrange) c.arrange();
    const std::size_t before = sent("/auth/v1/token");
    try {
      compte->connecter_mot_de_passe(c.email, c.password);
      ADD_FAILURE() << "no error";
    } catch (const CompteErreur& e) {
      EXPECT_EQ(e.what(), c.message);
      // The status is dropped along with the original message, so callers cannot tell a 500 from a
      // bad password here.
      if (c.message == kWrongPasswordMessage) {
        EXPECT_FALSE(e.http_status.has_value());
      }
    }
    EXPECT_EQ(sent("/auth/v1/token") - before, c.sends ? 1u : 0u);
    EXPECT_EQ(store->lire("session"), std::nullopt);
    // Undo the row's arrangement: an empty handler removes the canned answer and gives the path
    // back to the fake's own sign-in.
    offline = false;
    cloud.server().route("/auth/v1/token", {});
  }
}

// The stored session and the token in memory are replaced only once a new sign-in has succeeded.
TEST_F(AccountFixture, FailedSignInKeepsAnEarlierSession) {
  sign_in();
  EXPECT_THROW(compte->connecter_mot_de_passe("dj@example.com", "faux"), CompteErreur);
  EXPECT_EQ(store->lire("session"), "rt-1");
  EXPECT_EQ(compte->jeton(), "at-1");
}

TEST_F(AccountFixture, TokenLifetimes) {
  struct Case {
    json expires_in;
    double fresh_until;  // seconds after sign-in during which no refresh happens
  };
  // A token is treated as expired 60 seconds early: 3600 gives 3540. A null or zero lifetime falls
  // back to 3600. Fractions are cut, so 120.9 counts as 120 and gives 60. Lifetimes of 60 or less
  // leave no fresh time, and the first use refreshes.
  const Case cases[] = {{3600, 3540}, {nullptr, 3540}, {0, 3540}, {120.9, 60}, {60, 0}, {30, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in.dump());
    cloud.set_expires_in(c.expires_in);
    compte->deconnecter();
    const double start = now;
    sign_in();
    const std::size_t refreshes = cloud.refreshes();
    // Skipped at zero, where half a second before the end would lie before the sign-in.
    if (c.fresh_until > 0) {
      now = start + c.fresh_until - 0.5;
      compte->jeton();
      EXPECT_EQ(cloud.refreshes(), refreshes);
    }
    now = start + c.fresh_until;  // at exactly the end the token counts as expired
    compte->jeton();
    EXPECT_EQ(cloud.refreshes(), refreshes + 1);
    now = start + 100'000;
  }
}

// All ten threads find the token expired at the same moment. One refresh must serve them all, and
// the others have to wait for at-2 instead of calling with at-1 or spending rt-1 again.
TEST_F(AccountFixture, ConcurrentCallsRefreshOnce) {
  cloud.rpc("pub_apres", [](const json& body) { return FakeResponse{200, json::array({body}).dump()}; });
  sign_in();
  now = now + 3540;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 10; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // Each answer echoes its own index, so mixed-up replies would lower the count.
    threads.emplace_back([&, i] {
      const json a = compte->appeler("POST", "/rest/v1/rpc/pub_apres", ordered_json{{"p_id", i}});
      if (a == json::array({json{{"p_id", i}}})) ++answered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered, 10);
  EXPECT_EQ(cloud.refreshes(), 1u);
  EXPECT_EQ(store->lire("session"), "rt-2");
  for (const auto& r : cloud.server().requests()) {
    if (r.path == "/rest/v1/rpc/pub_apres") {
      EXPECT_EQ(r.header("Authorization"), "Bearer at-2");
    }
  }
}

// The refusal is local: with no session there is no token to send, so the service is not
// contacted.
TEST_F(AccountFixture, AuthenticatedCallWhileSignedOutSendsNothing) {
  EXPECT_EQ(expect_error([&] { compte->appeler("GET", "/rest/v1/suivis"); }), kSignInMessage);
  EXPECT_EQ(cloud.server().total(), 0u);
}

TEST_F(AccountFixture, FreshTokenReadsNoSecret) {
  cloud.set_rows("suivis", json::array({json{{"dj", "x"}}}));
  sign_in();
  // Counted after sign-in, so a difference could only come from the call. While the token is fresh
  // it is served from memory without touching the store.
  const int reads = store->reads();
  EXPECT_EQ(compte->appeler("GET", "/rest/v1/suivis?select=dj"), json::array({json{{"dj", "x"}}}));
  EXPECT_EQ(store->reads(), reads);
}

// A refresh answer may leave out the user; the address and id saved at sign-in must survive that.
// At 4000 seconds the token is past its 3540 fresh seconds.
TEST_F(AccountFixture, RefreshWithoutUserKeepsStoredIdentity) {
  sign_in();
  cloud.set_session_user(false);
  now = now + 4000;
  EXPECT_EQ(compte->jeton(), "at-2");
  EXPECT_EQ(store->lire("email"), "dj@example.com");
  EXPECT_EQ(store->lire("uid"), "u-42");
}

TEST_F(AccountFixture, RejectedTokenIsAnEndedSession) {
  sign_in();
  // The clock does not move, so the account still believes its token is fresh and sends it; the
  // refusal comes from the service.
  cloud.revoke_access_tokens();
  try {
    compte->appeler("GET", "/rest/v1/suivis");
    ADD_FAILURE();
  } catch (const CompteErreur& e) {
    // The service said "JWT expired": still a sign-in problem, not a wrong code.
    EXPECT_EQ(e.what(), std::string(kSessionMessage));
    EXPECT_EQ(e.http_status, 401);
    EXPECT_EQ(e.pg_code, "PGRST301");
  }
  EXPECT_EQ(store->lire("session"), "rt-1");  // no sign-out by the call itself
}

// The verdict of verifier() is also what etat() returns afterwards. Only a rejected refresh token
// erases the stored session; an unreachable or failing service keeps it and reports hors_ligne, so
// a passing fault does not sign the user out.
TEST_F(AccountFixture, VerifierShapes) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    json expected;
    bool session_kept;
  };
  const Case cases[] = {
      {"signed out", [&] { compte->deconnecter(); }, json{{"connecte", false}}, false},
      {"signed in", [&] { sign_in(); }, json{{"connecte", true}, {"email", "dj@example.com"}, {"hors_ligne", false}},
       true},
      {"unreachable",
       [&] {
         sign_in();
         now = now + 4000;
         offline = true;
       },
       json{{"connecte", true}, {"email", "dj@example.com"}, {"hors_ligne", true}}, true},
      {"expired session",
       [&] {
         sign_in();
         cloud.revoke_refresh_tokens();
         now = now + 4000;
       },
       json{{"connecte", false}, {"erreur", kSessionMessage}}, false},
      {"other refusal",
       [&] {
         // Sign-in has to come before the canned answer, since sign-in and refresh share this
         // path.
         sign_in();
         cloud.server().answer("/auth/v1/token", R"({"message":"down"})", 503);
         now = now + 4000;
       },
       json{{"connecte", true}, {"email", "dj@example.com"}, {"hors_ligne", true}, {"erreur", kServerMessage}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(compte->verifier(), c.expected);
    EXPECT_EQ(compte->etat(), c.expected);
    EXPECT_EQ(store->lire("session").has_value(), c.session_kept);
    offline = false;
    cloud.server().route("/auth/v1/token", {});
    compte->deconnecter();
    now = now + 100'000;
  }
}

TEST_F(AccountFixture, DeviceLink) {
  EXPECT_EQ(expect_error([&] { compte->lier_suite(); }), kStartAgainMessage);
  EXPECT_EQ(cloud.server().total(), 0u);

  // Starting a link is purely local, and a second start replaces the first: from then on only the
  // newer secret is polled.
  const Compte::Link first = compte->lier_debut();
  const Compte::Link second = compte->lier_debut();
  for (const auto& link : {first, second}) {
    // 43 characters is the length of 32 bytes in base64url without padding.
    EXPECT_EQ(link.challenge.size(), 43u);
    EXPECT_EQ(link.challenge.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    ASSERT_EQ(link.code.size(), 9u);
    EXPECT_EQ(link.code[4], '-');
    // The code shown to the user is taken from the challenge: drop dashes and underscores,
    // uppercase the rest and keep eight characters. A challenge beginning "aB-c_9dEfg" gives
    // "ABC9-DEFG".
    std::string expected;
    for (char ch : link.challenge)
      if (ch != '-' && ch != '_') expected += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(link.code, expected.substr(0, 4) + "-" + expected.substr(4, 4));
  }
  EXPECT_NE(first.challenge, second.challenge);
  EXPECT_EQ(cloud.server().total(), 0u);

  // Not approved yet: an empty body, then the first link approved (its secret is no
  // longer polled).
  cloud.approve_link(first.challenge, "dj@example.com");
  EXPECT_EQ(compte->lier_suite(), std::nullopt);
  const std::string secret = body_of_last("/functions/v1/lier-mac")["secret"];
  EXPECT_EQ(secret.size(), 43u);
  // All three answers mean not approved yet. Polling must neither fail nor discard the link, so
  // the same secret goes out again each time.
  for (const std::string answer : {"{}", "null", R"({"token_hash":""})"}) {
    cloud.server().answer("/functions/v1/lier-mac", answer);
    EXPECT_EQ(compte->lier_suite(), std::nullopt) << answer;
    EXPECT_EQ(body_of_last("/functions/v1/lier-mac")["secret"], secret);
  }
  cloud.server().route("/functions/v1/lier-mac", {});
  cloud.approve_link(second.challenge, "dj@example.com");
  // Approval completes in one call: the poll obtains a token hash, which is exchanged for a
  // session at the verify endpoint.
  const auto etat = compte->lier_suite();
  ASSERT_TRUE(etat.has_value());
  EXPECT_EQ(*etat, (json{{"connecte", true}, {"email", "dj@example.com"}, {"hors_ligne", false}}));
  EXPECT_EQ(body_of_last("/auth/v1/verify")["type"], "magiclink");
  EXPECT_EQ(store->lire("uid"), "u-42");
  // The link is used up by success, so polling again asks for a new start.
  EXPECT_EQ(expect_error([&] { compte->lier_suite(); }), kStartAgainMessage);
}

TEST_F(AccountFixture, LinkFailures) {
  const Compte::Link link = compte->lier_debut();
  cloud.server().answer("/functions/v1/lier-mac", R"({"message":"slow"})", 429);
  // A refused poll keeps the link; the next call continues with it and gets as far as the verify
  // step.
  EXPECT_EQ(expect_error([&] { compte->lier_suite(); }), kRateMessage);
  cloud.server().route("/functions/v1/lier-mac", {});
  cloud.approve_link(link.challenge, "dj@example.com");
  cloud.server().answer("/auth/v1/verify", R"({"error_code":"otp_expired"})", 403);
  EXPECT_EQ(expect_error([&] { compte->lier_suite(); }), kCodeMessage);
  // A refused verification does use up the link, so the user has to start over.
  EXPECT_EQ(expect_error([&] { compte->lier_suite(); }), kStartAgainMessage);
  EXPECT_EQ(store->lire("session"), std::nullopt);
}

TEST_F(AccountFixture, SignOutForgetsEverythingAndSendsNothing) {
  // Signing out while already signed out is allowed. The state is then an empty object, unlike the
  // explicit connecte false that verifier() reports.
  compte->deconnecter();
  EXPECT_EQ(compte->etat(), json::object());
  sign_in();
  const std::size_t before = cloud.server().total();
  compte->deconnecter();
  EXPECT_EQ(cloud.server().total(), before);
  EXPECT_EQ(compte->etat(), json::object());
  for (const char* item : {"session", "email", "uid"}) EXPECT_EQ(store->lire(item), std::nullopt) << item;
  EXPECT_EQ(expect_error([&] { compte->appeler("GET", "/rest/v1/suivis"); }), kSignInMessage);
}

}  // namespace
}  // namespace tessera::compte
