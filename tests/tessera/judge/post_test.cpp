/*
 * Runs post over real TLS connections to a local server whose certificate comes from a test
 * authority. The fixture points the address and the authority file at that server through two
 * environment variables, which some tests override for a while. The tests compare the request the
 * server received, then the kind and status of the failure for bad answers and broken connections,
 * and one of them follows a status into judge's verdict.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/jsontext.hpp"
#include "support/fake_https.hpp"
#include "support/temp_dir.hpp"
#include "tessera/judge/judge.hpp"

namespace tessera::judge {
namespace {

using nlohmann::ordered_json;
using testing_support::FakeHttpsServer;
using testing_support::FakeResponse;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TestCertificateAuthority;

constexpr const char* kKey = "sk-test-9f8e7d";
constexpr const char* kPath = "/api/v1/chat/completions";

// `authority` comes before `server`, which is built from it. The two settings are pointers because
// their values are known only in SetUp, and as last members they are destroyed before the server
// and the folder.
struct PostFixture : ::testing::Test {
  TestCertificateAuthority authority;
  FakeHttpsServer server{authority};
  TempDir dir;
  std::unique_ptr<ScopedEnv> url;
  std::unique_ptr<ScopedEnv> ca;

  void SetUp() override {
    authority.write_pem(dir / "ca.pem");
    url = std::make_unique<ScopedEnv>("QUILLMARSH_LLM_URL", server.base_url().c_str());
    ca = std::make_unique<ScopedEnv>("QUILLMARSH_LLM_CA_FILE", (dir / "ca.pem").c_str());
  }

  // The failure `post` raises, with its text checked free of the key.
  TransportFailure failure(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    try {
      post(build_request({{"titre", "\u00e9t\u00e9"}}, ordered_json::array(), ordered_json::array()), kKey, timeout);
    } catch (const TransportFailure& e) {
      EXPECT_EQ(std::string(e.what()).find(kKey), std::string::npos);
      return e;
    }
    // Reached only when post did not throw; the returned kind "none" then fails the caller's
    // comparison too.
    ADD_FAILURE() << "post succeeded";
    return TransportFailure("none", "");
  }
};

TEST_F(PostFixture, SendsAsciiBodyWithBearerKeyAndReturnsTheAnswer) {
  server.answer(kPath, "{\"choices\": [{\"message\": {\"content\": \"ok\"}}], \"usage\": {\"cost\": 0.002}}");
  ordered_json request = build_request({{"titre", "\u00e9t\u00e9"}}, ordered_json::array({{{"id", "1"}}}),
                                       ordered_json::array());
  nlohmann::json answer = post(request, kKey);
  EXPECT_EQ(answer["usage"]["cost"], 0.002);
  ASSERT_EQ(server.requests().size(), 1u);
  const auto sent = server.requests().front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, kPath);
  EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.body, base::jsontext::dump(request, base::jsontext::stored_ascii()));
  for (char c : sent.body) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  EXPECT_NE(sent.body.find("\\u00e9t\\u00e9"), std::string::npos);
  EXPECT_EQ(sent.body.substr(0, 46), "{\"model\": \"anthropic/claude-sonnet-5.5\", \"temp");
}

TEST_F(PostFixture, ErrorStatusesRedirectsAndBadBodies) {
  struct Case {
    int status;
    std::string body;
    std::string kind;
    std::optional<int> code;
  };
  // A failure carries a status only when the status itself is the fault: the 200 with an HTML body
  // has none.
  const std::vector<Case> cases = {
      {401, "{\"error\": \"bad key\"}", "HTTPError", 401},
      {429, "{}", "HTTPError", 429},
      {500, "oops", "HTTPError", 500},
      {302, "", "HTTPError", 302},
      {200, "<html>pas du json</html>", "JSONDecodeError", std::nullopt},
  };
  for (const Case& c : cases) {
    server.route(kPath, [&](const testing_support::FakeRequest&) {
      FakeResponse r{c.status, c.body};
      // The redirect leads to the same server, so following it would show in the count of
      // /elsewhere after the loop.
      if (c.status == 302) r.headers.push_back({"Location", server.base_url() + "/elsewhere"});
      return r;
    });
    TransportFailure f = failure();
    EXPECT_EQ(f.kind(), c.kind) << c.status;
    EXPECT_EQ(f.status(), c.code) << c.status;
  }
  EXPECT_EQ(server.count("/elsewhere"), 0u);
}

TEST_F(PostFixture, StatusesReachTheVerdict) {
  server.answer(kPath, "{}", 429);
  Verdict v = judge({{"a", 1}}, ordered_json::array({{{"id", "1"}}}), ordered_json::array(), kKey,
                    [](const ordered_json& request, const std::string& key) { return post(request, key); });
  EXPECT_EQ(v.rejected, "appel \u00e9chou\u00e9 : HTTPError 429");
}

TEST_F(PostFixture, OversizedAnswerIsCutOff) {
  // The body is a valid JSON string 12 bytes over the limit, counting its quotes, so only its size
  // can make it fail.
  server.answer(kPath, "\"" + std::string(MAX_ANSWER_BYTES + 10, 'a') + "\"");
  EXPECT_EQ(failure().kind(), "ValueError");
}

TEST_F(PostFixture, ConnectionFailuresBeforeOrWithoutAnAnswer) {
  server.answer(kPath, "{}");
  {
    TestCertificateAuthority other("Another CA");
    other.write_pem(dir / "other.pem");
    // The server's certificate is not signed by this other authority, so the connection must fail
    // before any request is sent.
    ScopedEnv wrong("QUILLMARSH_LLM_CA_FILE", (dir / "other.pem").c_str());
    EXPECT_EQ(failure().kind(), "URLError");
  }
  {
    std::string plain = server.base_url();
    // Replaces the five letters of "https" with "http": an address without TLS is refused.
    plain.replace(0, 5, "http");
    ScopedEnv insecure("QUILLMARSH_LLM_URL", plain.c_str());
    EXPECT_EQ(failure().kind(), "URLError");
  }
  {
    ScopedEnv refused("QUILLMARSH_LLM_URL", testing_support::refused_url().c_str());
    EXPECT_EQ(failure().kind(), "URLError");
  }
  // None of the three failures above let a request through to the server.
  EXPECT_EQ(server.total(), 0u);
  {
    testing_support::SilentServer silent;
    ScopedEnv quiet("QUILLMARSH_LLM_URL", silent.base_url().c_str());
    // The short time-out keeps the test quick, and its kind differs from that of a refused
    // connection.
    EXPECT_EQ(failure(std::chrono::milliseconds(500)).kind(), "TimeoutError");
  }
}

TEST(PostAddress, FixedPathAfterTheSetting) {
  // The slash at the end of the setting must not be doubled in the full address.
  ScopedEnv url("QUILLMARSH_LLM_URL", "https://llm.example.test/");
  EXPECT_EQ(api_url(), "https://llm.example.test/api/v1/chat/completions");
}

}  // namespace
}  // namespace tessera::judge
