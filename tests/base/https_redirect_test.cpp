// The one redirect follower every online client goes through, against fake services on the
// loopback: a hop to the first address's own origin is followed, a hop to another port,
// host or scheme is refused before anything is sent there, a write is never turned into a
// read, and the hops are bounded.
#include <gtest/gtest.h>

#include "base/https_exchange.hpp"
#include "support/fake_https.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::FakeRequest;
using testing_support::FakeResponse;
using base::https::Exchange;
using base::https::Trust;

TEST(HttpsOrigin, SchemeHostAndPortOnly) {
  struct Case {
    std::string url;
    std::optional<std::string> origin;
  };
  const std::vector<Case> cases{
      {"https://Example.COM/a?b", "https://example.com:443"},
      {"https://example.com:443/", "https://example.com:443"},
      {"https://example.com:8443/x", "https://example.com:8443"},
      {"HTTPS://127.0.0.1:9/x", "https://127.0.0.1:9"},
      {"https://user:pw@example.com/x", "https://example.com:443"},
      {"http://example.com/", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::https::https_origin(c.url), c.origin) << c.url;
}

class Redirects : public ::testing::Test {
 protected:
  Redirects() {
    authority.write_pem(ca_file);
    // The answer echoes the method and body that arrived, so a test can see what a hop carried: a
    // POST followed with its payload reads here:POST:payload, a GET reads here:GET: with nothing
    // after it.
    home.route("/target", [](const FakeRequest& r) { return FakeResponse{200, "here:" + r.method + ":" + r.body}; });
    other_port.answer("/target", "elsewhere");
    other_host.answer("/target", "elsewhere");
  }

  // Home answers `path` with `status` sending the client to `location`.
  void redirect(const std::string& path, int status, const std::string& location) {
    // The handler runs later, when a request arrives, so it copies status and location; references
    // to the parameters would dangle by then.
    home.route(path, [=](const FakeRequest&) {
      return FakeResponse{status, "moved", "text/plain", {{"Location", location}}};
    });
  }

  // Any method other than POST goes out as libcurl's default, a GET. The caller passes a fresh
  // Exchange for each request here, so no option is left over from an earlier one.
  CURLcode send(Exchange& exchange, const std::string& method, const std::string& path) {
    const std::string url = home.base_url() + path;
    curl_easy_setopt(exchange.handle(), CURLOPT_URL, url.c_str());
    if (method == "POST") {
      // Setting the fields also switches the request to POST. libcurl keeps only the pointer,
      // which is fine for a literal but would not be for a temporary string.
      curl_easy_setopt(exchange.handle(), CURLOPT_POSTFIELDS, "payload");
    }
    return exchange.perform();
  }

  testing_support::TempDir dir;
  std::filesystem::path ca_file = dir.path() / "ca.pem";
  testing_support::TestCertificateAuthority authority;
  // home and other_port share a host and differ only in port, while other_host sits on a second
  // loopback address. All three use the same authority, so a refused hop cannot be explained by a
  // certificate from an unknown issuer.
  testing_support::FakeHttpsServer home{authority, "127.0.0.1"};
  testing_support::FakeHttpsServer other_port{authority, "127.0.0.1"};
  testing_support::FakeHttpsServer other_host{authority, "127.0.0.2"};
};

// Each case sends one request to /moved and checks four things: the result, the final answer, the
// address reported as refused, and whether /target on home was reached.
TEST_F(Redirects, EachHopStaysOnTheFirstOrigin) {
  const std::string same = home.base_url() + "/target";
  // Host and port are those of home, so the scheme is the only difference that can get this hop
  // refused.
  const std::string plain = "http://127.0.0.1:" + std::to_string(home.port()) + "/target";
  struct Case {
    std::string name, method;
    int status;
    std::string location;
    long final_status;       // 0: the exchange fails
    std::string body;        // of the final answer
    bool refused;
  };
  // The outcomes fall into three groups: followed to /target, refused with an error, or, for a
  // POST told 302 or 303, handed back as the redirect answer itself, with its status and an empty
  // body.
  const std::vector<Case> cases{
      {"302 to the same origin", "GET", 302, same, 200, "here:GET:", false},
      {"301 to the same origin", "GET", 301, same, 200, "here:GET:", false},
      {"303 to the same origin", "GET", 303, same, 200, "here:GET:", false},
      {"307 to the same origin", "GET", 307, same, 200, "here:GET:", false},
      {"308 to the same origin", "GET", 308, same, 200, "here:GET:", false},
      {"a relative address", "GET", 302, "/target", 200, "here:GET:", false},
      {"another port of the same host", "GET", 302, other_port.base_url() + "/target", 0, "", true},
      {"another host", "GET", 302, other_host.base_url() + "/target", 0, "", true},
      {"the same host and port in plain http", "GET", 302, plain, 0, "", true},
      {"a POST told 307 keeps its method and body", "POST", 307, same, 200, "here:POST:payload", false},
      {"a POST told 308 keeps its method and body", "POST", 308, same, 200, "here:POST:payload", false},
      {"a POST told 302 is not turned into a GET", "POST", 302, same, 302, "", false},
      {"a POST told 303 is not turned into a GET", "POST", 303, same, 303, "", false},
      {"a POST told 307 to another port", "POST", 307, other_port.base_url() + "/target", 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server lives through all the cases and its counts keep growing, so only the difference
    // from here on belongs to this case.
    const auto before = home.count("/target");
    redirect("/moved", c.status, c.location);
    Exchange exchange(Trust::kOnlyCaFile, ca_file.string());
    const CURLcode result = send(exchange, c.method, "/moved");
    if (c.final_status == 0) {
      // A refused hop and too many hops share this code; refused_redirect() tells them apart,
      // holding the location in the first case and staying empty in the second.
      EXPECT_EQ(result, CURLE_TOO_MANY_REDIRECTS);
    } else {
      EXPECT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
      EXPECT_EQ(exchange.status(), c.final_status);
      EXPECT_EQ(exchange.body(), c.body) << "a redirect's own body is never the answer's";
    }
    EXPECT_EQ(exchange.refused_redirect(), c.refused ? c.location : "");
    // An empty expected body also means that /target was not reached, whether the hop was refused
    // or the POST stopped at its 302 or 303.
    EXPECT_EQ(home.count("/target") - before, c.body.empty() ? 0u : 1u);
  }
  // Checked after the loop, so the zero covers every case that pointed at another service.
  EXPECT_EQ(other_port.total(), 0u) << "nothing is sent to another service";
  EXPECT_EQ(other_host.total(), 0u);
}

TEST_F(Redirects, HopsAreBoundedAndWhatClientsSetCannotFollowOnItsOwn) {
  // The path redirects to itself and stays on the home origin, so nothing but the limit on hops
  // can end it.
  redirect("/loop", 302, "/loop");
  Exchange exchange(Trust::kOnlyCaFile, ca_file.string());
  EXPECT_EQ(send(exchange, "GET", "/loop"), CURLE_TOO_MANY_REDIRECTS);
  EXPECT_EQ(exchange.refused_redirect(), "");
  // The first request is not a hop, hence one more request than kMaxRedirects.
  EXPECT_EQ(home.count("/loop"), static_cast<std::size_t>(base::https::kMaxRedirects) + 1);

  // Switching libcurl's own following on does not skip the check.
  redirect("/away", 302, other_port.base_url() + "/target");
  Exchange careless(Trust::kOnlyCaFile, ca_file.string());
  curl_easy_setopt(careless.handle(), CURLOPT_FOLLOWLOCATION, 1L);
  EXPECT_EQ(send(careless, "GET", "/away"), CURLE_TOO_MANY_REDIRECTS);
  EXPECT_EQ(other_port.total(), 0u);
}

// The redirect's own text, moved, would show up in front of here:GET: if the sink were fed from
// each answer in turn.
TEST_F(Redirects, ASinkGetsOnlyTheFinalBody) {
  redirect("/moved", 302, "/target");
  std::string received;
  Exchange exchange(Trust::kOnlyCaFile, ca_file.string());
  exchange.set_sink([&](std::string_view piece) {
    received += piece;
    return true;
  });
  ASSERT_EQ(send(exchange, "GET", "/moved"), CURLE_OK);
  EXPECT_EQ(received, "here:GET:");
  // What goes to the sink is not kept a second time in the body.
  EXPECT_EQ(exchange.body(), "");
}

}  // namespace
