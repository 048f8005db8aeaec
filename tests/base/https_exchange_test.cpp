// The shared HTTPS exchange against a fake service on 127.0.0.1 with a test authority:
// which certificates each trust accepts, the body cap at its exact edge, and the header
// lines sent as given.
#include "base/https_exchange.hpp"

#include <gtest/gtest.h>

#include "support/fake_https.hpp"
#include "support/temp_dir.hpp"

namespace {

using base::https::Exchange;
using base::https::Trust;

class HttpsExchange : public ::testing::Test {
 protected:
  // The constructor body runs after every member below is built, so the authority's certificate is
  // on disk before a test opens an Exchange that names ca_file.
  HttpsExchange() { authority.write_pem(ca_file); }

  // The result of one GET of `path` through `exchange`.
  CURLcode get(Exchange& exchange, const std::string& path) {
    const std::string url = server.base_url() + path;
    curl_easy_setopt(exchange.handle(), CURLOPT_URL, url.c_str());
    return exchange.perform();
  }

  // The order of these members matters, since each is built from ones above it: ca_file takes its
  // path from dir, and server takes its certificate authority from authority.
  testing_support::TempDir dir;
  std::filesystem::path ca_file = dir.path() / "ca.pem";
  testing_support::TestCertificateAuthority authority;
  testing_support::FakeHttpsServer server{authority};
};

TEST_F(HttpsExchange, EachTrustAcceptsOnlyItsAuthorities) {
  server.answer("/ok", "{}");
  // The stranger is a valid authority that did not issue the server's certificate, so trusting it
  // alone must make the TLS handshake fail.
  const auto other = dir.path() / "other.pem";
  testing_support::TestCertificateAuthority stranger("Another CA");
  stranger.write_pem(other);
  struct Case {
    const char* name;
    Trust trust;
    std::string ca;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the CA file alone", Trust::kOnlyCaFile, ca_file.string(), true},
      {"another CA file alone", Trust::kOnlyCaFile, other.string(), false},
      {"the system's bundle and the CA file", Trust::kSystemAndCaFile, ca_file.string(), true},
      {"the system's bundle alone", Trust::kSystemAndCaFile, "", false},
  };
  for (const auto& c : cases) {
    Exchange exchange(c.trust, c.ca);
    ASSERT_TRUE(exchange.valid());
    const auto code = get(exchange, "/ok");
    EXPECT_EQ(code == CURLE_OK, c.accepted) << c.name << ": " << curl_easy_strerror(code);
    // A failed handshake brings no HTTP answer, so the status stays 0 in the refused cases.
    EXPECT_EQ(exchange.status(), c.accepted ? 200 : 0) << c.name;
  }
}

TEST_F(HttpsExchange, TheBodyIsKeptUpToItsCap) {
  server.answer("/body", std::string(1000, 'x'));
  {
    // The cap is inclusive: 1000 bytes under a cap of 1000 pass, and the same body under 999 fails
    // below.
    Exchange exchange(Trust::kOnlyCaFile, ca_file.string(), 1000);
    EXPECT_EQ(get(exchange, "/body"), CURLE_OK);
    EXPECT_FALSE(exchange.too_large());
    EXPECT_EQ(exchange.body(), std::string(1000, 'x'));
  }
  {
    Exchange exchange(Trust::kOnlyCaFile, ca_file.string(), 999);
    // libcurl reports CURLE_WRITE_ERROR when the write callback does not take all it was given, so
    // too_large() is needed to say that the cap was the cause.
    EXPECT_EQ(get(exchange, "/body"), CURLE_WRITE_ERROR);
    EXPECT_TRUE(exchange.too_large());
    // Only an upper limit is checked, because what was kept before the refusal depends on how
    // libcurl cuts the body into pieces.
    EXPECT_LE(exchange.body().size(), 999u);
  }
}

TEST_F(HttpsExchange, SendsTheHeaderLinesGivenAndNoPlainHttp) {
  server.answer("/h", "{}");
  Exchange exchange(Trust::kOnlyCaFile, ca_file.string());
  exchange.set_headers({"X-Test: 1", "Accept:"});
  ASSERT_EQ(get(exchange, "/h"), CURLE_OK);
  const auto seen = server.requests();
  // This has to be an ASSERT: seen[0] is read right after and would be out of range if no request
  // had arrived.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Test"), "1");
  EXPECT_FALSE(seen[0].has_header("Accept")) << "a line without value drops libcurl's own";

  Exchange plain(Trust::kOnlyCaFile, ca_file.string());
  // The URL names the live server's own port, so the error comes from the scheme and not from an
  // address nobody listens on.
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/h";
  curl_easy_setopt(plain.handle(), CURLOPT_URL, url.c_str());
  EXPECT_EQ(plain.perform(), CURLE_UNSUPPORTED_PROTOCOL);
}

}  // namespace
