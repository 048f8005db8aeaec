// Lexicon's Local API client and the pairing routes against a fake Local API on
// 127.0.0.1 (a port the system gives): every status, body size and form the client must
// judge, a refused port, a silent listener, and the pairing kept in an in-memory store.
#include "api/lexicon_live.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

namespace {

using tessera::lexicon::live::Problem;
using nlohmann::json;
namespace live = tessera::lexicon::live;
namespace routes = api::lexicon_live;

struct Seen {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
};

// The fake Local API: answers every request with `reply`, records what it was sent.
class FakeLexicon {
 public:
  using Reply = std::function<void(const httplib::Request&, httplib::Response&)>;
  FakeLexicon() {
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard guard(lock_);
        seen_.push_back({req.method, req.target, req.headers, req.body});
        reply = reply_;
      }
      if (reply) reply(req, res);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Patch(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeLexicon() {
    server_.stop();
    thread_.join();
  }
  void reply(Reply r) {
    std::lock_guard guard(lock_);
    reply_ = std::move(r);
  }
  void reply_json(int status, const std::string& body) {
    reply([status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  std::vector<Seen> seen() {
    std::lock_guard guard(lock_);
    return seen_;
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex lock_;
  std::vector<Seen> seen_;
  Reply reply_;
};

// A port where nothing listens: bound, then closed.
int refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Outcome {
  std::string message;
  int status = 0;
  bool rejected = false;
  bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << o.status << " " << o.rejected << " " << o.message;
}

class LiveTest : public ::testing::Test {
 protected:
  LiveTest() {
    world.keychain = store;
    world.pair_timeout = std::chrono::milliseconds(1500);
    world.call_timeout = std::chrono::milliseconds(1000);
  }
  Outcome fails(std::string_view method, std::string_view endpoint, int port = 0) {
    try {
      const nlohmann::ordered_json body = nlohmann::ordered_json::object();
      live::call(world, port ? port : fake.port(), method, endpoint, "tok", method == "GET" ? nullptr : &body);
    } catch (const Problem& p) {
      return {p.what(), p.status, p.rejected};
    }
    return {"(no error)", 0, false};
  }
  web::Response route(const std::string& method, const std::string& path, const std::string& body = {},
                      const std::string& type = "application/json") {
    web::Application app("test");
    app.mount(routes::lexicon_live_bp(world));
    web::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    if (!type.empty()) req.headers.emplace("Content-Type", type);
    return app.handle(req);
  }

  FakeLexicon fake;
  std::shared_ptr<tessera::compte::MemoryTrousseau> store = std::make_shared<tessera::compte::MemoryTrousseau>();
  live::World world;
};

TEST_F(LiveTest, SendsTheLocalApiHeadersAndReturnsData) {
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
  const auto status = [](int s, std::string body = "{}") {
    return [s, body](const httplib::Request&, httplib::Response& res) {
      res.status = s;
      res.set_content(body, "application/json");
    };
  };
  const auto sized = [](std::size_t n) {
    return [n](const httplib::Request&, httplib::Response& res) {
      std::string body = R"({"data": {}, "pad": ")";
      body += std::string(n - body.size() - 2, 'x');
      body += "\"}";
      res.set_content(body, "application/json");
    };
  };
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
  EXPECT_EQ(fails("POST", "/auth/pair", refused_port()), (Outcome{std::string(live::kClosed), 503, true}));

  // A listener that accepts nothing: the connection is queued, no answer ever comes.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  EXPECT_EQ(fails("GET", "/playlist", ntohs(addr.sin_port)), (Outcome{std::string(live::kSilent), 503, false}));
  ::close(fd);
}

TEST_F(LiveTest, StatusReadsOnlyUsablePairings) {
  struct Case {
    std::optional<std::string> stored;
    bool paired;
    int port;
  };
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
    store->ecrire(live::CREDENTIAL, c.stored);
    const auto r = route("GET", "/api/studio/lexicon/status", "", "");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), json({{"paired", c.paired}, {"port", c.port}})) << c.stored.value_or("(none)");
  }
  EXPECT_TRUE(fake.seen().empty()) << "the status never calls Lexicon";
}

TEST_F(LiveTest, PairingStoresTheTokenAndReadsItBack) {
  fake.reply_json(200, R"({"data": {"token": "s3cr~t"}})");
  const auto r = route("POST", "/api/studio/lexicon/pair", json{{"port", fake.port()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{"paired", true}, {"port", fake.port()}}));
  EXPECT_EQ(store->lire(live::CREDENTIAL),
            R"({"port": )" + std::to_string(fake.port()) + R"(, "token": "s3cr~t"})");
  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/auth/pair");
  EXPECT_EQ(seen[0].body, R"({"name": "Quillmarsh"})");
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
  const std::vector<Case> cases = {
      {R"({"port": 0})", "application/json", "", 400, std::string(routes::kBadPort)},
      {R"({"port": 65536})", "application/json", "", 400, std::string(routes::kBadPort)},
      {R"({"port": 48624.0})", "application/json", "", 400, std::string(routes::kBadPort)},
      {R"({"port": "48624"})", "application/json", "", 400, std::string(routes::kBadPort)},
      {R"({"port": true})", "application/json", "", 400, std::string(routes::kBadPort)},
      {"[1]", "application/json", "", 400, std::string(routes::kBadBody)},
      {"", "application/json", "", 400, std::string(routes::kBadBody)},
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
  store->ecrire(live::CREDENTIAL, R"({"port": 1, "token": "old"})");
  for (const auto& c : cases) {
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

TEST_F(LiveTest, AStoreDroppingWritesAnswers503) {
  fake.reply_json(200, R"({"data": {"token": "fresh"}})");
  store->set_available(false);
  const auto r = route("POST", "/api/studio/lexicon/pair", json{{"port", fake.port()}}.dump());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(json::parse(r.body), json({{"error", std::string(live::kNotKept)}}));
  EXPECT_EQ(r.body.find("fresh"), std::string::npos) << "the token never reaches an answer";
}

}  // namespace
