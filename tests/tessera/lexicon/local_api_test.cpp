// Lexicon's Local API client against a fake Local API on 127.0.0.1 (a port the system
// gives): the headers and body it sends, every status, body size and form it must judge,
// a refused port and a silent listener.
#include "tessera/lexicon/local_api.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_local_api.hpp"
#include "tessera/compte/trousseau.hpp"

namespace {

using nlohmann::json;
using tessera::lexicon::live::Problem;
using testing_support::FakeLexicon;
using testing_support::refused_port;
using testing_support::Seen;
namespace live = tessera::lexicon::live;

// What a failed call reports. In the cases below rejected is true for the 4xx answers, except a
// 409 on pairing, and for a refused connection; it is false for a redirect, a 500, an unusable
// answer and silence.
struct Outcome {
  std::string message;
  int status = 0;
  bool rejected = false;
  bool operator==(const Outcome&) const = default;
};
// Lets the test framework print both outcomes when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << o.status << " " << o.rejected << " " << o.message;
}

class LiveTest : public ::testing::Test {
 protected:
  LiveTest() {
    world.keychain = store;
  }
  // Calls the fake, or the given port when it is not 0, and turns a Problem into an Outcome. GET
  // sends no body, other methods an empty object. Other exceptions are not caught, so they fail
  // the test instead of passing for an expected refusal.
  Outcome fails(std::string_view method, std::string_view endpoint, int port = 0) {
    try {
      const nlohmann::ordered_json body = nlohmann::ordered_json::object();
      live::call(world, port ? port : fake.port(), method, endpoint, "tok", method == "GET" ? nullptr : &body);
    } catch (const Problem& p) {
      return {p.what(), p.status, p.rejected};
    }
    return {"(no error)", 0, false};
  }

  FakeLexicon fake;
  std::shared_ptr<tessera::compte::MemoryTrousseau> store = std::make_shared<tessera::compte::MemoryTrousseau>();
  live::World world;
};

TEST_F(LiveTest, SendsTheLocalApiHeadersAndReturnsData) {
  // Only the "data" member is returned; "other" must not reach the caller.
  fake.reply_json(200, R"({"data": {"tracks": [1, 2]}, "other": 1})");
  const nlohmann::ordered_json body{{"name", "Set é"}};
  EXPECT_EQ(live::call(world, fake.port(), "POST", "/playlist", "abc", &body), json({{"tracks", {1, 2}}}));
  EXPECT_EQ(live::call(world, fake.port(), "GET", "/search/tracks?limit=1", ""), json({{"tracks", {1, 2}}}));
  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/playlist");
  EXPECT_EQ(seen[0].body, R"({"name": "Set \u00e9"})");
  const auto header = [](const Seen& s, const char* name) {
    const auto it = s.headers.find(name);
    return it == s.headers.end() ? std::string("(none)") : it->second;
  };
  EXPECT_EQ(header(seen[0], "X-Lexicon-App"), "Quillmarsh");
  EXPECT_EQ(header(seen[0], "Accept"), "application/json");
  EXPECT_EQ(header(seen[0], "Authorization"), "Bearer abc");
  EXPECT_EQ(header(seen[0], "Content-Type"), "application/json");
  EXPECT_EQ(header(seen[0], "Accept-Encoding"), "(none)") << "no content encoding asked";
  EXPECT_EQ(seen[1].path, "/v1/search/tracks?limit=1");
  EXPECT_EQ(header(seen[1], "Authorization"), "(none)") << "an empty token sends none";
  EXPECT_EQ(header(seen[1], "Content-Type"), "(none)") << "no body, no content type";
}

TEST_F(LiveTest, JudgesStatusesSizesAndForms) {
  const std::string refused_op = "Lexicon a refusé l’opération (HTTP ";
  struct Case {
    const char* name;
    FakeLexicon::Reply reply;
    std::string method;
    std::string endpoint;
    Outcome expected;
  };
  // The status and the body are captured by value because the handler runs later, after this
  // lambda has returned.
  const auto status = [](int s, std::string body = "{}") {
    return [s, body](const httplib::Request&, httplib::Response& res) {
      res.status = s;
      res.set_content(body, "application/json");
    };
  };
  // Builds valid JSON of exactly n bytes. The opening text takes 21 bytes and the closing quote
  // and brace 2, so 2,000,000 needs 1,999,977 fillers. n must be at least 23, or the unsigned
  // subtraction wraps round.
  const auto sized = [](std::size_t n) {
    return [n](const httplib::Request&, httplib::Response& res) {
      std::string body = R"({"data": {}, "pad": ")";
      body += std::string(n - body.size() - 2, 'x');
      body += "\"}";
      res.set_content(body, "application/json");
    };
  };
  // The size limit is inclusive: 2,000,000 bytes pass and one more is refused. The same 409 has
  // its own message on pairing but is an ordinary refusal elsewhere. A successful answer may be
  // empty, and a PATCH's answer is accepted even when it is not JSON.
  const std::vector<Case> cases = {
      {"401", status(401), "GET", "/playlist?id=1", {std::string(live::kRefusedAuth), 401, true}},
      {"403", status(403), "GET", "/playlist?id=1", {std::string(live::kRefusedAuth), 403, true}},
      {"409 on pair", status(409), "POST", "/auth/pair", {std::string(live::kAlreadyPaired), 409, false}},
      {"409 elsewhere", status(409), "POST", "/playlist", {refused_op + "409).", 502, true}},
      {"302 not followed", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/v1/x"); },
       "GET", "/playlist", {refused_op + "302).", 502, false}},
      {"500", status(500), "GET", "/playlist", {refused_op + "500).", 502, false}},
      {"404", status(404), "GET", "/playlist", {refused_op + "404).", 502, true}},
      {"2,000,000 bytes", sized(2'000'000), "GET", "/playlist", {"(no error)", 0, false}},
      {"2,000,001 bytes", sized(2'000'001), "GET", "/playlist", {std::string(live::kTooLarge), 502, false}},
      {"not JSON", status(200, "<html>"), "GET", "/playlist", {std::string(live::kUnreadable), 502, false}},
      {"a list", status(200, "[1]"), "GET", "/playlist", {std::string(live::kUnreadable), 502, false}},
      {"data a list", status(200, R"({"data": []})"), "GET", "/playlist", {std::string(live::kUnreadable), 502, false}},
      {"data null", status(200, R"({"data": null})"), "GET", "/playlist", {std::string(live::kUnreadable), 502, false}},
      {"not UTF-8", status(200, "{\"data\": {\"a\": \"\xff\"}}"), "GET", "/playlist",
       {std::string(live::kUnreadable), 502, false}},
      {"empty body", status(200, ""), "GET", "/playlist", {"(no error)", 0, false}},
      {"PATCH with junk", status(200, "junk"), "PATCH", "/playlist-tracks", {"(no error)", 0, false}},
  };
  for (const auto& c : cases) {
    fake.reply(c.reply);
    EXPECT_EQ(fails(c.method, c.endpoint), c.expected) << c.name;
  }
}

TEST_F(LiveTest, ClosedAndSilentLexicon) {
  // Nothing listens on this port, so the request cannot have arrived: rejected is true. The silent
  // listener below gives the same status 503 but false, since Lexicon might have received the
  // request.
  EXPECT_EQ(fails("POST", "/auth/pair", refused_port()), (Outcome{std::string(live::kClosed), 503, true}));

  // A listener that accepts nothing: the connection is queued, no answer ever comes.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one, which getsockname reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // After listen the kernel completes connections by itself, without any accept. The client
  // therefore connects and runs out of time waiting for the answer, which separates silence from a
  // closed port.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Healthy calls keep the application's time-out, which a busy machine never reaches; this
  // one, which nothing will ever answer, a short one.
  world.call_timeout = std::chrono::milliseconds(400);
  EXPECT_EQ(fails("GET", "/playlist", ntohs(addr.sin_port)), (Outcome{std::string(live::kSilent), 503, false}));
  ::close(fd);
}

}  // namespace
