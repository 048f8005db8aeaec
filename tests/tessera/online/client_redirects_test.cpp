// Every online client against a service that redirects: the lookups, the account, the
// language-model transport and the updater's download follow a redirect to the service's
// own address, and refuse one to another local service (another port of 127.0.0.1) with
// their own French error, nothing being sent there; the sign-in and the language-model
// transport then say, as the lookups do, that the service could not be reached safely.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_https.hpp"
#include "support/temp_dir.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/compte/compte_http.hpp"
#include "tessera/judge/judge.hpp"
#include "tessera/maj/paquet.hpp"
#include "tessera/online/pacing.hpp"
#include "tessera/online/searches.hpp"

namespace {

using testing_support::FakeRequest;
using testing_support::FakeResponse;
using testing_support::ScopedEnv;

// Two local HTTPS services with certificates from one test authority: `service` sends the
// redirects and `other` counts whatever reaches it. Each test first follows a redirect inside
// `service`, or compares with an ordinary refusal, then points one at `other` and checks both the
// client's error and that `other.total()` is still 0.
class ClientRedirects : public ::testing::Test {
 protected:
  ClientRedirects() {
    // Clients are given this file and so accept the certificates of both services; a refusal then
    // comes from the redirect rule and not from a failed TLS check.
    authority.write_pem(ca_file);
    // Answers any path with success, so a client that did follow the redirect would not fail for
    // another reason and hide it.
    other.route_prefix("/", [](const FakeRequest&) { return FakeResponse{200, R"({"other": true})"}; });
  }

  // `path` of the service answers `status` towards `location` (a path: the service's own).
  void redirect(const std::string& path, int status, const std::string& location) {
    // `location` must not be empty, since its first character decides: "/v2" gets the service's
    // base address in front, a full address is used as it is.
    const std::string target = location.front() == '/' ? service.base_url() + location : location;
    // The handler runs after redirect() has returned, so status and target are captured by copy.
    service.route(path, [=](const FakeRequest&) {
      return FakeResponse{status, "", "text/plain", {{"Location", target}}};
    });
  }
  // Same host as `service` and a different port, so a check on the host name alone would let it
  // through.
  std::string elsewhere() const { return other.base_url() + "/secret"; }

  testing_support::TempDir dir;
  // Members are built in the order declared: `dir` has to come before this path, and `authority`
  // before the two servers that take it.
  std::filesystem::path ca_file = dir / "ca.pem";
  testing_support::TestCertificateAuthority authority;
  testing_support::FakeHttpsServer service{authority};
  testing_support::FakeHttpsServer other{authority};  // another local service, same host
};

TEST_F(ClientRedirects, Lookups) {
  ScopedEnv ca("QUILLMARSH_CA_FILE", ca_file.c_str());
  service.answer("/release/1", R"({"title": "here"})");
  redirect("/moved", 302, "/release/1");
  EXPECT_EQ(tessera::sources::get_json(service.base_url() + "/moved")["title"], "here");
  redirect("/away", 302, elsewhere());
  try {
    tessera::sources::get_json(service.base_url() + "/away");
    ADD_FAILURE() << "the redirect was followed";
  } catch (const tessera::pacing::RequestError& e) {
    // The message names only the host of the service asked, without its port, and gives the
    // refused address in full.
    EXPECT_EQ(std::string(e.what()), "requête vers 127.0.0.1 échouée : redirection vers une autre adresse refusée (" +
                                         elsewhere() + ")");
  }
  EXPECT_EQ(other.total(), 0u);
}

TEST_F(ClientRedirects, Account) {
  const tessera::compte::CloudSettings settings{service.base_url(), "key", ca_file, 5};
  service.answer("/rest/v1/profils", R"({"ok": true})");
  redirect("/rest/v1/moved", 307, "/rest/v1/profils");
  EXPECT_EQ(tessera::compte::http_request(settings, "GET", "/rest/v1/moved"), nlohmann::json({{"ok", true}}));
  // Both methods are tried, since a 307 asks the client to repeat the request with the same method
  // and body.
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    redirect("/rest/v1/away", 307, elsewhere());
    // The HorsLigne handler stands first, so a failure reported as being offline can't pass for
    // the refusal checked in the second one.
    try {
      tessera::compte::http_request(settings, method, "/rest/v1/away");
      ADD_FAILURE() << "the redirect was followed";
    } catch (const tessera::compte::HorsLigne&) {
      ADD_FAILURE() << "a refused redirect is not a lost connection";
    } catch (const tessera::compte::CompteErreur& e) {
      // The text is the general server message; the details are in the fields, the status of the
      // redirect itself and the address that was refused.
      EXPECT_EQ(std::string(e.what()), tessera::compte::kServerMessage);
      EXPECT_EQ(e.http_status, 307);
      EXPECT_EQ(e.refused_redirect, elsewhere());
    }
  }
  EXPECT_EQ(other.total(), 0u);
}

TEST_F(ClientRedirects, SignInSentElsewhereSaysTheServerWasNotReachedSafely) {
  const tessera::compte::CloudSettings settings{service.base_url(), "key", ca_file, 5};
  tessera::compte::CompteOptions options;
  options.trousseau = std::make_shared<tessera::compte::MemoryTrousseau>();
  // Passes sign-in through the real http_request, so the redirect is refused by the transport and
  // Compte has to turn that into its own message.
  options.http = [&](const std::string& method, const std::string& path, const std::optional<nlohmann::ordered_json>& body,
                     const std::optional<std::string>& jeton) {
    return tessera::compte::http_request(settings, method, path, body, jeton);
  };
  // A constant clock and a fixed device id keep the outcome free of the machine and the time of
  // the run.
  options.horloge = [] { return 1'000'000.0; };
  options.appareil_id = std::string(64, 'a');
  tessera::compte::Compte compte(options);
  const std::string token_path = "/auth/v1/token";
  struct Case {
    const char* name;
    testing_support::FakeResponse answer;
    std::string message;
  };
  // The second case is an ordinary refusal by the service itself. It keeps its own message, which
  // shows that the unsafe-server text is not given for every failed sign-in.
  const std::vector<Case> cases = {
      {"sent to another address", {307, "", "text/plain", {{"Location", elsewhere()}}},
       std::string(tessera::compte::kUnsafeServerMessage) + "redirection vers une autre adresse refusée (" +
           elsewhere() + ")."},
      {"the password refused", {400, R"({"error": "invalid_grant"})"}, std::string(tessera::compte::kWrongPasswordMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the handler of the round before. It holds `c` by reference, which works because
    // requests are made only while `cases` is alive.
    service.route(token_path, [&](const FakeRequest&) { return c.answer; });
    try {
      compte.connecter_mot_de_passe("dj@example.com", "secret");
      ADD_FAILURE() << "signed in";
    } catch (const tessera::compte::HorsLigne&) {
      ADD_FAILURE() << "a refused redirect is not a lost connection";
    } catch (const tessera::compte::CompteErreur& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(other.total(), 0u) << "the password went to another service";
}

TEST_F(ClientRedirects, LanguageModel) {
  ScopedEnv url("QUILLMARSH_LLM_URL", service.base_url().c_str());
  // The language-model client has its own variable for the authority file, apart from the
  // QUILLMARSH_CA_FILE the lookups read.
  ScopedEnv ca("QUILLMARSH_LLM_CA_FILE", ca_file.c_str());
  const std::string path = "/api/v1/chat/completions";
  // Sends the request body back, so an answer equal to the request proves that the POST and its
  // body survived the 308.
  service.route("/v2", [](const FakeRequest& r) { return FakeResponse{200, r.body}; });
  redirect(path, 308, "/v2");
  const nlohmann::ordered_json request = {{"model", "m"}};
  EXPECT_EQ(tessera::judge::post(request, "sk-secret"), nlohmann::json({{"model", "m"}})) << "the body went along";
  // Takes the place of the 308 on the same path, so the second call differs from the first only in
  // where it is sent.
  redirect(path, 307, elsewhere());
  try {
    tessera::judge::post(request, "sk-secret");
    ADD_FAILURE() << "the redirect was followed";
  } catch (const tessera::judge::TransportFailure& e) {
    // Not an answer of the service: it could not be reached safely, as the lookups say.
    EXPECT_EQ(e.kind(), "URLError");
    // The 307 is not passed on as a status, so a caller can't mistake it for a reply of the model
    // service.
    EXPECT_EQ(e.status(), std::nullopt);
    EXPECT_EQ(std::string(e.what()), "redirection vers une autre adresse refusée (" + elsewhere() + ")");
  }
  EXPECT_EQ(other.total(), 0u) << "the key went to another service";
}

TEST_F(ClientRedirects, UpdaterDownload) {
  service.answer("/maj/paquet.zip", "PK-bytes", 200, "application/zip");
  redirect("/maj/latest.zip", 302, "/maj/paquet.zip");
  // The test does not create "dl", so the download has to make the folder before it can write the
  // file.
  const auto cible = dir / "dl" / "paquet.zip";
  tessera::maj::telecharger(service.base_url() + "/maj/latest.zip", cible, 100, ca_file);
  // The redirect's own answer must leave nothing in the file.
  EXPECT_EQ(testing_support::read_file(cible), "PK-bytes") << "only the final answer is written";
  redirect("/maj/away.zip", 302, elsewhere());
  try {
    tessera::maj::telecharger(service.base_url() + "/maj/away.zip", cible, 100, ca_file);
    ADD_FAILURE() << "the redirect was followed";
  } catch (const tessera::maj::MajIoError& e) {
    // The updater words its refusal differently from the lookups: no host asked, only the refused
    // address.
    EXPECT_EQ(std::string(e.what()), "téléchargement échoué : redirection refusée vers " + elsewhere());
  }
  EXPECT_EQ(other.total(), 0u);
}

}  // namespace
