// The web application against a hostile local page and hostile input: state-changing
// requests from another origin, JSON routes fed other content types, bodies and files
// nested deep enough to overflow a recursive reader; through the dispatch and through
// a real socket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "api/cleaner_api.hpp"
#include "api/rekordbox_api.hpp"
#include "app/app.hpp"
#include "http/raw_http.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "base/fsutil.hpp"
#include "services/filing_settings.hpp"

namespace {

namespace cleaner_api = api::cleaner_api;
using nlohmann::json;
using testing_support::RawClient;
using testing_support::TempDir;
using testing_support::write_file;

// This sentence and the next two are compared whole with what error_of returns, so rewording an
// answer in the application fails these tests until the text here follows.
constexpr std::string_view kJsonOnly = "Le corps de la requête doit être envoyé en JSON (Content-Type: application/json).";
constexpr std::string_view kBadUrl = "URL invalide — colle un lien http(s).";
constexpr std::string_view kIllisible = "La demande de correction est illisible.";

// `levels` arrays, one in the other, around `inner`.
std::string nested(std::size_t levels, std::string_view inner = "") {
  // With an empty inner the innermost array is empty and the text stays valid JSON: nested(2)
  // gives [[]], and nested(75'000) is 150,000 bytes of brackets. Depth is thus the one thing a
  // reader can object to.
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// Builds an application whose mix memory and cleaner journal live in a temporary folder. Tests
// plant files under the same paths and then send requests through call.
struct Hardened {
  Hardened() {
    write_file(root / "static/index.html", "<body></body>");
    app::Options options;
    options.edition = "perso";
    options.root = root.path();
    options.mix.library_root = root / "memoire";
    options.cleaner_journal = root / "support/cleaner-journal.json";
    web = app::build_app(std::move(options));
    // The token comes from switching the guard on. Requests have to bring it back in the mb_jeton
    // cookie, or they get the 403 of the "no cookie" case further down.
    token = web->activer_garde();
  }

  // Hands a request straight to the application without a socket. The extra headers are a list of
  // pairs, not a map, so that a case can send the same name twice.
  web::Response call(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers,
                     std::string body = {}) {
    web::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.body = std::move(body);
    req.local_port = 5000;
    req.headers.emplace("Host", "127.0.0.1:5000");
    // The right cookie goes with each call, so a 403 in the guard test comes from the origin and
    // not from a missing token.
    req.headers.emplace("Cookie", "mb_jeton=" + token);
    for (auto& [name, value] : headers) req.headers.emplace(std::move(name), std::move(value));
    return web->application().handle(req);
  }

  // Members are destroyed in reverse order, so the application goes before the folder it works in.
  // Keep root above web.
  TempDir root;
  std::unique_ptr<app::WebApp> web;
  std::string token;
};

// What the page is told: "error" of a JSON answer, the sentence of an HTML error page
// (paths outside "/api/" get those).
std::string error_of(const web::Response& r) {
  if (r.content_type != "application/json") {
    // For "<p>abc</p>" p is 0 and end is 6, so substr(3, 3) gives "abc". Without a paragraph the
    // whole body comes back between angle brackets, which matches no expected sentence and shows
    // up in the failure message.
    const auto p = r.body.find("<p>");
    const auto end = r.body.find("</p>");
    return p == std::string::npos || end == std::string::npos ? "<" + r.body + ">" : r.body.substr(p + 3, end - p - 3);
  }
  // With exceptions off, a body that is no JSON yields a discarded value, which is no object and
  // so takes the bracketed fallback below.
  const auto j = json::parse(r.body, nullptr, false);
  // The order of the checks matters: j is const, and operator[] on a const object without that key
  // is undefined behaviour.
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>()
                                                                          : "<" + r.body + ">";
}

TEST(Guard, StateChangingRequestsFromAnotherOriginAreRefused) {
  Hardened h;
  const std::string own = "http://127.0.0.1:5000";
  // An empty origins list sends no Origin header, while a list holding one empty string sends the
  // header with an empty value. The first is let through and the second is refused.
  struct Case {
    std::string method, path;
    std::vector<std::string> origins;
    int status;
  };
  // The accepted origin is matched as exact text: another scheme, port or host name, or just a
  // trailing slash, is enough for 403. With two Origin headers, one foreign value is enough even
  // though the other is the application's own.
  const std::vector<Case> cases{
      {"POST", "/api/cleaner/undo", {own}, 200},
      {"POST", "/api/cleaner/undo", {}, 200},  // no Origin: not a page
      {"POST", "/api/cleaner/undo", {"http://127.0.0.1:5001"}, 403},  // another program on this machine
      {"POST", "/api/cleaner/undo", {"http://localhost:5000"}, 403},
      {"POST", "/api/cleaner/undo", {"https://127.0.0.1:5000"}, 403},
      {"POST", "/api/cleaner/undo", {"http://127.0.0.1:5000/"}, 403},
      {"POST", "/api/cleaner/undo", {"null"}, 403},  // a sandboxed frame or a file
      {"POST", "/api/cleaner/undo", {""}, 403},
      {"POST", "/api/cleaner/undo", {own, "http://evil.example"}, 403},
      {"DELETE", "/api/history", {"http://evil.example"}, 403},
      {"DELETE", "/api/history", {own}, 200},
      {"PUT", "/api/history", {"http://evil.example"}, 403},
      {"PATCH", "/api/history", {"http://evil.example"}, 403},
      {"POST", "/analyze", {"http://127.0.0.1:8080"}, 403},
      // Reading is not refused: the browser keeps the answer from the other page.
      {"GET", "/api/history", {"http://evil.example"}, 200},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& o : c.origins) headers.emplace_back("Origin", o);
    SCOPED_TRACE(c.method + " " + c.path + " from " + (c.origins.empty() ? "-" : c.origins.back()));
    const auto r = h.call(c.method, c.path, headers);
    EXPECT_EQ(r.status, c.status);
    // A refusal has two shapes: JSON with the message under "/api/", and an HTML error page
    // elsewhere, as for /analyze.
    if (c.status == 403 && c.path.starts_with("/api/")) {
      EXPECT_EQ(error_of(r), app::kRefusedMessage);
    } else if (c.status == 403) {
      EXPECT_NE(r.body.find("<title>403 Forbidden</title>"), std::string::npos);
    }
  }
}

TEST(JsonRoutes, OtherContentTypesAreRefusedWith415) {
  Hardened h;
  // The folder does not exist, so a body that does get read ends in 400 with kCleanerNoFolder.
  // That separates "read and rejected by the route" from "refused for its type".
  const std::string folder_body = json{{"folder", (h.root / "nowhere").string()}}.dump();
  struct Case {
    std::string path, content_type, body;
    int status;
    std::string error;
  };
  // The type is compared without regard to case or parameters, and a "+json" suffix counts as
  // JSON. A missing type is refused when there is a body, but an empty body passes on to the
  // route.
  const std::vector<Case> cases{
      {"/api/cleaner/scan", "text/plain;charset=UTF-8", folder_body, 415, std::string(kJsonOnly)},
      {"/api/cleaner/scan", "application/x-www-form-urlencoded", folder_body, 415, std::string(kJsonOnly)},
      {"/api/cleaner/scan", "multipart/form-data; boundary=x", folder_body, 415, std::string(kJsonOnly)},
      {"/api/cleaner/scan", "", folder_body, 415, std::string(kJsonOnly)},
      {"/api/cleaner/scan", "application/json", folder_body, 400, std::string(cleaner_api::kCleanerNoFolder)},
      {"/api/cleaner/scan", "Application/JSON; charset=utf-8", folder_body, 400, std::string(cleaner_api::kCleanerNoFolder)},
      {"/api/cleaner/scan", "application/merge-patch+json", folder_body, 400, std::string(cleaner_api::kCleanerNoFolder)},
      {"/api/cleaner/scan", "", "", 400, std::string(cleaner_api::kCleanerNoFolder)},  // no body: the route's own answer
      {"/api/cleaner/apply", "text/plain", R"({"items": []})", 415, std::string(kJsonOnly)},
      {"/api/cleaner/apply", "application/json", R"({"items": []})", 409, std::string(cleaner_api::kCleanerNoScan)},
      {"/analyze", "text/plain", R"({"url": "https://mixes.example/a"})", 415, std::string(kJsonOnly)},
      {"/analyze", "application/json", R"({"url": "ftp://x"})", 400, std::string(kBadUrl)},
      // The routes that read their body themselves refuse other types first, as the others.
      {"/api/owned/check", "text/plain", R"({"tracks": []})", 415, std::string(kJsonOnly)},
      {"/api/events/propose", "text/plain", R"({"kind": "tous"})", 415, std::string(kJsonOnly)},
      {"/api/pruning/apply", "text/plain", R"({"playlist_id": "31"})", 415, std::string(kJsonOnly)},
      {"/api/advisor/ignore", "text/plain", R"({"id": "x"})", 415, std::string(kJsonOnly)},
      {"/api/compte/motdepasse", "text/plain", R"({"email": "dj@example.com"})", 415, std::string(kJsonOnly)},
      {"/api/quillmarsh/enchainements", "text/plain", R"({"ids": []})", 415, std::string(kJsonOnly)},
      {"/api/studio/preview", "text/plain", R"({})", 415, std::string(kJsonOnly)},
      {"/api/studio/lexicon/pair", "text/plain", R"({"port": 1})", 415, std::string(kJsonOnly)},
      // The correction recipes read their body themselves, after the same refusal.
      {"/api/recettes/apercu", "text/plain", R"({"recette": "espaces"})", 415, std::string(kJsonOnly)},
      {"/api/recettes/appliquer", "text/plain", R"({"recette": "espaces"})", 415, std::string(kJsonOnly)},
      {"/api/recettes/apercu", "", "", 400, std::string(kIllisible)},
      {"/api/recettes/apercu", "application/json", "[1]", 400, std::string(kIllisible)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " as '" + c.content_type + "'");
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty content_type stands for no header at all, not for a header with an empty value.
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    const auto r = h.call("POST", c.path, headers, c.body);
    EXPECT_EQ(r.status, c.status);
    // The status alone would not do: 400 is the answer for a bad folder, a bad URL and an
    // unreadable recipe request alike, and the sentence tells which check was reached.
    EXPECT_EQ(error_of(r), c.error);
  }
}

TEST(JsonDepth, DeepBodiesGetEachRoutesBadBodyAnswer) {
  Hardened h;
  // {"files": [...]} nested to `levels` in all: at 512 the body is read (and its files
  // are no list of paths), past it the body counts as unreadable (no folder).
  const auto files_body = [](std::size_t levels) { return "{\"files\": " + nested(levels - 1, "\"a\"") + "}"; };
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  };
  // The outer object counts as a level: files_body(512) is one object around 511 arrays,
  // files_body(513) one around 512. The two bodies differ by a single level, yet the first gets
  // the answer about its files and the second the one for a body that could not be read.
  const std::vector<Case> cases{
      {"/api/cleaner/scan", files_body(512), 400, std::string(cleaner_api::kCleanerNoSelection)},
      {"/api/cleaner/scan", files_body(513), 400, std::string(cleaner_api::kCleanerNoFolder)},
      {"/api/cleaner/scan", "{\"folder\": " + nested(75'000) + "}", 400, std::string(cleaner_api::kCleanerNoFolder)},
      {"/api/cleaner/scan", nested(75'000), 400, std::string(cleaner_api::kCleanerNoFolder)},
      {"/analyze", "{\"url\": \"https://x\", \"interval\": " + nested(75'000) + "}", 400, std::string(kBadUrl)},
      {"/api/recettes/apercu", "{\"recette\": " + nested(75'000) + "}", 400, std::string(kIllisible)},
      // A bracket inside a text is no nesting.
      {"/api/cleaner/scan", "{\"folder\": \"" + std::string(2000, '[') + "\"}", 400,
       std::string(cleaner_api::kCleanerNoFolder)},
  };
  for (const auto& c : cases) {
    // The trace is cut to 40 characters because some of these bodies run to 150,000 bytes.
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 40));
    const auto r = h.call("POST", c.path, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(error_of(r), c.error);
  }
}

TEST(JsonDepth, DeepFilesAreUnreadableNotFatal) {
  Hardened h;
  // The record is complete, and its id matches its folder. Nothing but the depth of "tracks" can
  // make it unreadable.
  const std::string deep = "{\"id\": \"0123456789abcdef\", \"tracks\": " + nested(75'000) + "}";
  write_file(h.root / "memoire/0123456789abcdef/analysis.json", deep);
  write_file(h.root / "memoire/fedcba9876543210/analysis.json", R"({"id": "fedcba9876543210", "tracks": []})");
  // The memory of mixes: the deep record is skipped like a broken one.
  auto one = h.call("GET", "/api/history/0123456789abcdef", {});
  EXPECT_EQ(one.status, 404);
  // The sound record beside it is still served, so one bad file does not spoil the memory.
  EXPECT_EQ(h.call("GET", "/api/history/fedcba9876543210", {}).status, 200);
  auto all = h.call("GET", "/api/history", {});
  // Stop here on another status: the next line parses the body with exceptions on, and mixes[0]
  // further down needs an element to exist.
  ASSERT_EQ(all.status, 200);
  const auto mixes = json::parse(all.body)["mixes"];
  ASSERT_EQ(mixes.size(), 1u);
  EXPECT_EQ(mixes[0]["id"], "fedcba9876543210");

  // The cleaner's journal: unreadable, so nothing is undone and the page is told.
  write_file(h.root / "support/cleaner-journal.json", "[" + nested(75'000) + "]");
  auto undo = h.call("POST", "/api/cleaner/undo", {});
  // Without a journal file the same request answers 200, as the guard test shows. The 500
  // therefore comes from a journal that is there but cannot be read.
  EXPECT_EQ(undo.status, 500);
  EXPECT_NE(error_of(undo).find("cleaner-journal.json"), std::string::npos) << undo.body;

  // The rekordbox web API's settings: read as none.
  write_file(services::SETTINGS_FILE(), "{\"rekordbox\": " + nested(75'000) + "}");
  // Compared with an explicit empty object, since a default-constructed ordered_json is null and
  // would not be equal to it.
  EXPECT_EQ(services::settings(), nlohmann::ordered_json::object());
}

// The same page, through the server: its cookie is sent to any page of 127.0.0.1.
class ForeignPage : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<web::Server>(h.web->application());
    // Port 0 lets the system pick a free port. The Host and Origin texts of the tests are built
    // from the number returned, so they can be written only after this call.
    port = server->bind("127.0.0.1", 0);
    server->start();
  }
  // The server is stopped before the members go, while the application it serves still exists.
  void TearDown() override { server->stop(); }

  // Writes the request by hand so that the origin and type can be whatever a foreign page would
  // cause a browser to send, together with the valid cookie. Content-Length is the body's size in
  // bytes, and the server relies on it to find the end.
  std::string post(const std::string& path, const std::string& origin, const std::string& type,
                   const std::string& body) const {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: mb_jeton=" +
           h.token + "\r\nOrigin: " + origin + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Declared before server so that it is destroyed after it: the server was built on this
  // application.
  Hardened h;
  std::unique_ptr<web::Server> server;
  int port = 0;
};

TEST_F(ForeignPage, CannotScanOrRetagThroughTheCleaner) {
  write_file(h.root / "music/a.mp3", "not really audio");
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const std::string body = json{{"folder", (h.root / "music").string()}}.dump();
  struct Case {
    std::string origin, type;
    int status;
  };
  // The accepted case has to stay last. Once a scan has set the scope it would still be there for
  // a later case, which expects none. The first case also fixes the order of the checks: a foreign
  // origin with a wrong type gets 403, not 415.
  for (const auto& c : std::vector<Case>{{"http://127.0.0.1:" + std::to_string(port + 1), "text/plain", 403},
                                          {"http://127.0.0.1:" + std::to_string(port + 1), "application/json", 403},
                                          {own, "text/plain", 415},
                                          {own, "application/json", 200}}) {
    SCOPED_TRACE(c.origin + " " + c.type);
    RawClient client(port);
    ASSERT_TRUE(client.send(post("/api/cleaner/scan", c.origin, c.type, body)));
    auto answer = client.read_answer();
    // Without an answer there is nothing to dereference below, so the test ends here.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    // Only the window's own JSON request sets the scope that apply works in.
    EXPECT_EQ(h.web->cleaner().scope() != nullptr, c.status == 200);
  }
}

TEST_F(ForeignPage, TheGuardAnswersBeforeTheBodyIsSent) {
  struct Case {
    std::string name, request;
    int status;
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // The POST cases announce 10,000,000 bytes and send none, so a server that waited for the body
  // would have no answer to give. The third case has a correct Host and cookie, and its one fault
  // is the host named in the request target.
  const std::vector<Case> cases{
      {"no cookie", "POST /api/cleaner/scan HTTP/1.1\r\n" + host + "Content-Length: 10000000\r\n\r\n", 403},
      {"other origin", "POST /api/cleaner/scan HTTP/1.1\r\n" + host + "Cookie: mb_jeton=" + h.token +
                           "\r\nOrigin: http://evil.example\r\nContent-Length: 10000000\r\n\r\n", 403},
      {"absolute target for another host",
       "GET http://evil.example/api/history HTTP/1.1\r\n" + host + "Cookie: mb_jeton=" + h.token + "\r\n\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    ASSERT_TRUE(client.send(c.request));
    auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->header("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(answer->body)["error"], app::kRefusedMessage);
  }
}

// The application closes while a mix analysis still runs on its thread: what the analysis
// was started with must stay alive until it returns, not go with the application.
TEST(MixAnalysis, AnAnalysisStillRunningWhenTheApplicationClosesKeepsWhatItWasGiven) {
  // The analysis waits for release, then copies captures_gone into gone_while_running and sets
  // finished last. The fields are atomic because the test and the analysis run on different
  // threads.
  struct Flags {
    std::atomic<bool> release{false}, finished{false}, gone_while_running{false}, captures_gone{false};
  };
  // Its destructor reports the moment the last copy of the analysis function is gone. Copying is
  // forbidden so that a temporary copy cannot raise the flag early; copies of the function share
  // one Sentinel through a shared_ptr.
  struct Sentinel {
    explicit Sentinel(std::shared_ptr<Flags> f) : flags(std::move(f)) {}
    Sentinel(const Sentinel&) = delete;
    Sentinel& operator=(const Sentinel&) = delete;
    ~Sentinel() { flags->captures_gone = true; }
    std::shared_ptr<Flags> flags;
  };
  auto flags = std::make_shared<Flags>();
  TempDir root;
  write_file(root / "static/index.html", "<body></body>");
  app::Options options;
  options.edition = "perso";
  options.root = root.path();
  options.mix.library_root = root / "memoire";
  options.mix.analyse = [flags, sentinel = std::make_shared<Sentinel>(flags)](
                            const app::AnalysisRequest&, const std::function<void(nlohmann::ordered_json)>& emit) {
    while (!flags->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Read after release, which the test sets once the application is gone, so this records
    // whether closing took the captures along.
    flags->gone_while_running = flags->captures_gone.load();
    emit({{"type", "done"}});
    // Set after emit has returned, so that waiting for it covers the emit call made after the
    // application closed.
    flags->finished = true;
  };
  // The options are moved in so that this function keeps no copy of the analysis. One left here
  // would hold the Sentinel alive and hide an early release.
  auto web = app::build_app(std::move(options));
  const auto token = web->activer_garde();
  web::Request req;
  req.method = "POST";
  req.path = "/analyze";
  req.body = R"({"url": "https://mixes.example/set-1", "force": true})";
  req.local_port = 5000;
  req.headers.emplace("Host", "127.0.0.1:5000");
  req.headers.emplace("Cookie", "mb_jeton=" + token);
  req.headers.emplace("Content-Type", "application/json");
  // The answer comes back although the analysis is still waiting for release, so the work must be
  // running on another thread.
  const auto started = web->application().handle(req);
  ASSERT_EQ(started.status, 200) << started.body;

  // The application has to close before release is set, or the analysis could end first and the
  // test would prove nothing. If closing waited for the analysis, this line would not return.
  web.reset();
  flags->release = true;
  // gone_while_running means something only once the analysis has passed the line that sets it,
  // hence the wait and the ASSERT.
  ASSERT_TRUE(testing_support::eventually([&] { return flags->finished.load(); }));
  EXPECT_FALSE(flags->gone_while_running);
}

}  // namespace
