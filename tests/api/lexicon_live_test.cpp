// The pairing routes against a fake Local API on 127.0.0.1 (a port the system gives): the
// status read from the stored pairing, the pairing kept in an in-memory store, and every
// refusal before and after Lexicon is asked.
#include "api/lexicon_live.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_local_api.hpp"
#include "tessera/compte/trousseau.hpp"

namespace {

using nlohmann::json;
using testing_support::FakeLexicon;
namespace live = tessera::lexicon::live;
namespace routes = api::lexicon_live;

// Sends requests to the pairing routes and compares three things: the answer, what the store holds
// afterwards, and the requests the fake Lexicon saw. The store is shared between the test and the
// world the routes work on, so a test can seed a pairing and read back what a route kept. A reply
// has to be given to the fake before route() is called, because the pairing asks Lexicon while the
// request is being handled.
class LiveTest : public ::testing::Test {
 protected:
  LiveTest() {
    // The members below are already built when this body runs, so the routes and the test use the
    // same store.
    world.keychain = store;
  }
  web::Response route(const std::string& method, const std::string& path, const std::string& body = {},
                      const std::string& type = "application/json") {
    // A new application for each request: nothing is carried from one to the next except through
    // the store and the world, and a change made to the world between two calls takes effect.
    web::Application app("test");
    app.mount(routes::lexicon_live_bp(world));
    web::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    // An empty type sends no content type at all, as the status requests do.
    if (!type.empty()) req.headers.emplace("Content-Type", type);
    return app.handle(req);
  }

  FakeLexicon fake;
  std::shared_ptr<tessera::compte::MemoryTrousseau> store = std::make_shared<tessera::compte::MemoryTrousseau>();
  live::World world;
};

TEST_F(LiveTest, StatusReadsOnlyUsablePairings) {
  struct Case {
    std::optional<std::string> stored;
    bool paired;
    int port;
  };
  // A pairing counts when its port is an integer from 1 to 65535 and its token is usable; other
  // members are ignored. One bad member discards the whole: port 5000 with an empty token reports
  // 48624, not 5000. A token with a line break is unusable, since it could not stand in an HTTP
  // header.
  const std::vector<Case> cases = {
      {std::nullopt, false, 48624},
      {"", false, 48624},
      {"not json", false, 48624},
      {R"({"port": "5000", "token": "t"})", false, 48624},
      {R"({"port": true, "token": "t"})", false, 48624},
      {R"({"port": 5000, "token": ""})", false, 48624},
      {R"({"port": 5000, "token": "a\r\nX-Evil: 1"})", false, 48624},
      {R"({"port": 70000, "token": "t"})", false, 48624},
      {R"({"port": 65536, "token": "t"})", false, 48624},
      {R"({"port": 0, "token": "t"})", false, 48624},
      {R"({"port": -1, "token": "t"})", false, 48624},
      {R"({"port": 1, "token": "t"})", true, 1},
      {R"({"port": 65535, "token": "t"})", true, 65535},
      {R"({"port": 5000, "token": "t0k", "extra": 1})", true, 5000},
  };
  for (const auto& c : cases) {
    // Writing nullopt stands for a store without a pairing; each case replaces the value of the
    // one before.
    store->ecrire(live::CREDENTIAL, c.stored);
    const auto r = route("GET", "/api/studio/lexicon/status", "", "");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), json({{"paired", c.paired}, {"port", c.port}})) << c.stored.value_or("(none)");
  }
  EXPECT_TRUE(fake.seen().empty()) << "the status never calls Lexicon";
}

TEST_F(LiveTest, PairingStoresTheTokenAndReadsItBack) {
  // Given before the request, as the route calls the fake before it answers.
  fake.reply_json(200, R"({"data": {"token": "s3cr~t"}})");
  const auto r = route("POST", "/api/studio/lexicon/pair", json{{"port", fake.port()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole answer is compared, so it holds the port and the paired flag but not the token.
  EXPECT_EQ(json::parse(r.body), json({{"paired", true}, {"port", fake.port()}}));
  // The stored text is compared character by character: the port comes first, then the token, with
  // a blank after each colon and comma.
  EXPECT_EQ(store->lire(live::CREDENTIAL),
            R"({"port": )" + std::to_string(fake.port()) + R"(, "token": "s3cr~t"})");
  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/auth/pair");
  EXPECT_EQ(seen[0].body, R"({"name": "Quillmarsh"})");
  // Pairing is the call that obtains the token, so it carries no authorization.
  EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);
}

TEST_F(LiveTest, PairingRefusals) {
  struct Case {
    std::string body;
    std::string type;
    std::string reply;  // empty: Lexicon must not be called
    int status;
    std::string error;
  };
  const std::string good_port = std::to_string(fake.port());
  // The first eight cases fail on the request itself, with 400 and no call to Lexicon; even
  // 48624.0 is refused, being a floating-point number. The last five use the fake's port and get a
  // 200 reply whose token is unusable: a blank inside, a letter outside ASCII, empty, a number, or
  // missing. Those answer 502.
  const std::vector<Case> cases = {
      {R"({"port": 0})", "application/json", "", 400, std::string(routes::kBadPort)},
      {R"({"port": 65536})", "application/json", "", 400, std::string(routes::kBadPort)},
      {R"({"port": 48624.0})", "application/json", "", 400, std::string(routes::kBadPort)},
      {R"({"port": "48624"})", "application/json", "", 400, std::string(routes::kBadPort)},
      {R"({"port": true})", "application/json", "", 400, std::string(routes::kBadPort)},
      {"[1]", "application/json", "", 400, std::string(routes::kBadBody)},
      {"", "application/json", "", 400, std::string(routes::kBadBody)},
      {R"({"port": )", "application/json", "", 400, std::string(routes::kBadBody)},
      {R"({"port": )" + good_port + "}", "application/json", R"({"data": {"token": "a b"}})", 502,
       std::string(live::kBadToken)},
      {R"({"port": )" + good_port + "}", "application/json", R"({"data": {"token": "caf\u00e9"}})", 502,
       std::string(live::kBadToken)},
      {R"({"port": )" + good_port + "}", "application/json", R"({"data": {"token": ""}})", 502,
       std::string(live::kBadToken)},
      {R"({"port": )" + good_port + "}", "application/json", R"({"data": {"token": 12}})", 502,
       std::string(live::kBadToken)},
      {R"({"port": )" + good_port + "}", "application/json", R"({"data": {}})", 502, std::string(live::kBadToken)},
  };
  // An earlier pairing is stored first, to show that a failed attempt does not erase or replace
  // it.
  store->ecrire(live::CREDENTIAL, R"({"port": 1, "token": "old"})");
  for (const auto& c : cases) {
    // The fake's list grows over the whole loop, so each case compares it with its own starting
    // size.
    const auto before = fake.seen().size();
    fake.reply_json(200, c.reply);
    const auto r = route("POST", "/api/studio/lexicon/pair", c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json::parse(r.body), json({{"error", c.error}})) << c.body;
    EXPECT_EQ(fake.seen().size(), before + (c.reply.empty() ? 0u : 1u)) << c.body;
    EXPECT_EQ(store->lire(live::CREDENTIAL), R"({"port": 1, "token": "old"})") << "left as it was";
  }
  // A body sent as another type than JSON is refused before Lexicon is asked.
  const auto plain_before = fake.seen().size();
  EXPECT_EQ(route("POST", "/api/studio/lexicon/pair", R"({"port": 1})", "text/plain").status, 415);
  EXPECT_EQ(fake.seen().size(), plain_before);
}

TEST_F(LiveTest, TheFirstAndLastPortsAreAsked) {
  // Nothing of ours listens there, and what the machine may have there decides nothing:
  // the route only has to let the port through to the call, so a listener there that never
  // answers is not waited for long.
  world.pair_timeout = std::chrono::milliseconds(400);
  // Both waits are cut to 400 ms before the loop; route() mounts the world afresh, so the requests
  // below use them.
  world.call_timeout = std::chrono::milliseconds(400);
  for (const int port : {1, 65535}) {
    const auto r = route("POST", "/api/studio/lexicon/pair", json{{"port", port}}.dump());
    // Any answer but the refusal of the port will do. PairingRefusals checks the other side of the
    // bounds, 0 and 65536.
    EXPECT_NE(json::parse(r.body), json({{"error", std::string(routes::kBadPort)}})) << port;
  }
}

TEST_F(LiveTest, AStoreDroppingWritesAnswers503) {
  // The token is a usable one, so the store is the sole reason for the refusal.
  fake.reply_json(200, R"({"data": {"token": "fresh"}})");
  // The store now drops what is written, so Lexicon accepts the pairing but it cannot be kept. The
  // route has to answer 503 rather than report a pairing that the next status would not find.
  store->set_available(false);
  const auto r = route("POST", "/api/studio/lexicon/pair", json{{"port", fake.port()}}.dump());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(json::parse(r.body), json({{"error", std::string(live::kNotKept)}}));
  EXPECT_EQ(r.body.find("fresh"), std::string::npos) << "the token never reaches an answer";
}

}  // namespace
