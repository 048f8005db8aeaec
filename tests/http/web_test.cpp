// The HTTP layer on its own: routing, hooks, error handlers, answers, and the server's
// socket side (streams, byte ranges, one thread per request).
#include "http/web.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

using web::Application;
using web::HttpError;
using web::Request;
using web::Response;
using web::RouteGroup;

Request make_request(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

Response ok(std::string text) { return Response::text(std::move(text), "text/plain"); }

// An application whose error handlers show which one answered.
std::unique_ptr<Application> make_app() {
  auto app = std::make_unique<Application>("test");
  // The description follows a blank even when it is empty, so a plain 404 reads "http 404 " with a
  // trailing blank, and the tables below compare that exact text.
  app->on_http_error([](Request&, const HttpError& e) {
    return Response::text("http " + std::to_string(e.status) + " " + e.description, "text/plain", e.status);
  });
  app->on_exception([](Request&, std::exception_ptr) { return Response::text("unexpected", "text/plain", 500); });
  return app;
}

TEST(Routing, PicksTheRouteAndFillsTheRequest) {
  auto app = make_app();
  // This variable rule is registered before the literal "/items/new", so the literal's win can't
  // be put down to the order of registration.
  app->route("/items/<item_id>", {"GET"}, "item", [](Request& r) { return ok("item " + r.view_arg("item_id")); });
  app->route("/items/new", {"GET"}, "new_item", [](Request&) { return ok("new"); });
  // A path variable takes slashes too: "/files/a/b/c.mp3" fills rest with "a/b/c.mp3". A plain
  // variable stops at a slash and can't be empty, hence the 404 of "/items/12/more" and "/items/".
  app->route("/files/<path:rest>", {"GET"}, "files", [](Request& r) { return ok("file " + r.view_arg("rest")); });
  app->route("/n/<int:n>", {"GET"}, "number", [](Request& r) { return ok("n " + r.view_arg("n")); });
  app->route("/slash/", {"GET"}, "slash", [](Request&) { return ok("slash"); });
  // The same rule under a second method has an endpoint of its own. POST, which neither route
  // takes, gives 405 and not 404 because the path itself is known.
  app->route("/items/<item_id>", {"DELETE"}, "item_delete", [](Request&) { return ok("deleted"); });

  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::string endpoint;
  };
  // HEAD is answered by the GET route, and at this level its body is still in place. The endpoint
  // stays empty where no route answered.
  const std::vector<Case> cases{
      {"GET", "/items/12", 200, "item 12", "item"},
      {"GET", "/items/new", 200, "new", "new_item"},  // a literal rule wins over a variable one
      {"HEAD", "/items/12", 200, "item 12", "item"},
      {"DELETE", "/items/12", 200, "deleted", "item_delete"},
      {"GET", "/files/a/b/c.mp3", 200, "file a/b/c.mp3", "files"},
      {"GET", "/n/42", 200, "n 42", "number"},
      {"GET", "/n/4x", 404, "http 404 ", ""},
      {"POST", "/items/12", 405, "http 405 ", ""},
      {"GET", "/items/12/more", 404, "http 404 ", ""},
      {"GET", "/items/", 404, "http 404 ", ""},
      {"GET", "/nothing", 404, "http 404 ", ""},
      {"GET", "/slash/", 200, "slash", "slash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto req = make_request(c.method, c.path);
    auto res = app->handle(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(req.endpoint, c.endpoint);
  }
}

TEST(Routing, RedirectOfTheRouterPassesUnchangedAfterTheHook) {
  auto app = make_app();
  int hook_calls = 0;
  app->before_request([&](Request&) -> std::optional<Response> {
    ++hook_calls;
    return std::nullopt;
  });
  app->route("/slash/", {"GET"}, "slash", [](Request&) { return ok("slash"); });
  auto req = make_request("GET", "/slash");
  // Arguments are held decoded, so the redirect has to encode them again: "a b" comes back as
  // "a%20b".
  req.args.emplace("q", "a b");
  auto res = app->handle(req);
  EXPECT_EQ(res.status, 308);
  auto location = res.headers.find("location");
  ASSERT_NE(location, res.headers.end());
  EXPECT_EQ(location->second, "/slash/?q=a%20b");
  EXPECT_EQ(hook_calls, 1);
}

TEST(Routing, NestedGroupsGiveDottedEndpointsUnderJoinedPrefixes) {
  RouteGroup inner("inner");
  inner.get("/x", "handler", [](Request& r) { return ok(r.endpoint); });
  RouteGroup outer("outer", "/api/outer");
  outer.get("/y", "handler", [](Request& r) { return ok(r.endpoint); });
  // Prefixes and names are joined level by level: "/api/outer" + "/inner" + "/x" for the path,
  // "outer.inner.handler" for the endpoint. The three handlers share the name "handler"; only the
  // group names keep them apart.
  outer.nest(inner, "/inner");
  RouteGroup bare("bare");
  bare.get("/api/bare/z", "handler", [](Request& r) { return ok(r.endpoint); });

  auto app = make_app();
  app->mount(outer);
  app->mount(bare);
  EXPECT_EQ(app->mounted_groups(), (std::vector<std::string>{"outer", "outer.inner", "bare"}));

  struct Case {
    std::string path, endpoint;
  };
  for (const auto& c : std::vector<Case>{{"/api/outer/y", "outer.handler"},
                                          {"/api/outer/inner/x", "outer.inner.handler"},
                                          {"/api/bare/z", "bare.handler"}}) {
    auto req = make_request("GET", c.path);
    auto res = app->handle(req);
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.body, c.endpoint);
  }
}

TEST(ErrorHandling, GroupHandlerFirstThenTheApplication) {
  RouteGroup group("g", "/g");
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void and not fit a handler.
  group.get("/own", "own", [](Request&) -> Response { throw std::runtime_error("own"); });
  group.get("/other", "other", [](Request&) -> Response { throw std::logic_error("other"); });
  group.get("/http", "http", [](Request&) -> Response { web::abort(409, "conflit"); });
  // An exception_ptr doesn't show its type, so the error is thrown again and sorted by catch
  // clauses. For anything but a runtime_error, nullopt hands it on to the application: the
  // logic_error of "/g/other" ends as 500 "unexpected".
  group.on_error([](Request&, std::exception_ptr e) -> std::optional<Response> {
    try {
      std::rethrow_exception(e);
    } catch (const std::runtime_error&) {
      return Response::text("group", "text/plain", 503);
    } catch (...) {
      return std::nullopt;
    }
  });
  auto app = make_app();
  app->mount(group);
  // The same type as in "/g/own", but thrown outside the group: the group's handler isn't asked
  // and the answer is 500, not 503.
  app->route("/plain", {"GET"}, "plain", [](Request&) -> Response { throw std::runtime_error("plain"); });

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{"/g/own", 503, "group"},
                                          {"/g/other", 500, "unexpected"},
                                          {"/g/http", 409, "http 409 conflit"},
                                          {"/plain", 500, "unexpected"}}) {
    auto req = make_request("GET", c.path);
    auto res = app->handle(req);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
  }
}

TEST(ErrorHandling, HookAnswersAsItIsAndItsErrorsGoToTheHandlers) {
  auto app = make_app();
  app->route("/x", {"GET"}, "x", [](Request&) { return ok("handler"); });
  app->before_request([](Request& r) -> std::optional<Response> {
    // This 404 comes back with the body "hook" and not "http 404 ": error handlers run for errors
    // that are thrown, not for answers that merely carry an error status.
    if (r.header("X-Mode") == "answer") return Response::text("hook", "text/plain", 404);
    if (r.header("X-Mode") == "abort") web::abort(403);
    if (r.header("X-Mode") == "throw") throw std::runtime_error("boom");
    return std::nullopt;
  });
  struct Case {
    std::string mode, path;
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{"answer", "/x", 404, "hook"},
                                          {"answer", "/unknown", 404, "hook"},
                                          {"abort", "/x", 403, "http 403 "},
                                          {"throw", "/x", 500, "unexpected"},
                                          {"", "/x", 200, "handler"}}) {
    auto req = make_request("GET", c.path);
    req.headers.emplace("x-mode", c.mode);  // header names are case-insensitive
    auto res = app->handle(req);
    EXPECT_EQ(res.status, c.status) << c.mode;
    EXPECT_EQ(res.body, c.body) << c.mode;
  }
}

TEST(ErrorHandling, WithoutHandlersErrorsBecomeStandardPages) {
  Application app("bare");
  app.route("/boom", {"GET"}, "boom", [](Request&) -> Response { throw std::runtime_error("x"); });
  auto req = make_request("GET", "/nothing");
  auto res = app.handle(req);
  EXPECT_EQ(res.status, 404);
  EXPECT_NE(res.body.find("<title>404 Not Found</title>"), std::string::npos);
  auto boom = make_request("GET", "/boom");
  EXPECT_EQ(app.handle(boom).status, 500);
}

TEST(Request, CookiesQueryAndJson) {
  struct Case {
    std::vector<std::string> cookie_headers;
    std::optional<std::string> expected;
  };
  // The name has to match whole, so "xmb_jeton" doesn't count. Quotes around a value are dropped.
  // An empty value is still a value: "mb_jeton=" gives "", a missing cookie nullopt.
  const std::vector<Case> cases{
      {{"mb_jeton=abc"}, "abc"},
      {{"a=1; mb_jeton=abc; b=2"}, "abc"},
      {{"a=1;mb_jeton=\"quoted\""}, "quoted"},
      {{"a=1", "mb_jeton=second"}, "second"},
      {{"mb_jeton="}, ""},
      {{"xmb_jeton=abc"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Request r;
    for (const auto& h : c.cookie_headers) r.headers.emplace("Cookie", h);
    EXPECT_EQ(r.cookie("mb_jeton"), c.expected);
  }

  Request r;
  r.headers.emplace("Content-Type", "application/json");
  r.body = R"({"url": "https://x", "n": 2})";
  EXPECT_EQ(r.json()["n"], 2);
  r.body = "[1, 2]";
  // json_object() is the lenient reader: a body that is valid JSON but no object, or no JSON at
  // all, gives an empty object, where json() returns the value or raises a 400.
  EXPECT_TRUE(r.json_object().is_object());
  EXPECT_TRUE(r.json_object().empty());
  r.body = "{not json";
  EXPECT_TRUE(r.json_object().empty());
  // A try block instead of EXPECT_THROW, since the status and the description are checked too.
  try {
    (void)r.json();
    FAIL() << "malformed JSON must raise a 400";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 400);
    EXPECT_FALSE(e.description.empty());
  }
  // An empty body isn't malformed: json() gives null for it, so a handler has to expect null as
  // well.
  r.body.clear();
  EXPECT_TRUE(r.json().is_null());

  // A body declared as anything but JSON is refused as such, before it is read.
  Request plain;
  plain.headers.emplace("Content-Type", "text/plain");
  plain.body = R"({"n": 2})";
  // The braced list needs one element type and each lambda has its own, hence std::function. The
  // leniency of json_object() covers the content only, not a wrong content type.
  for (const auto& read : {std::function<void()>([&] { (void)plain.json(); }),
                           std::function<void()>([&] { (void)plain.json_object(); })}) {
    try {
      read();
      FAIL() << "a text/plain body must raise a 415";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status, 415);
    }
  }
}

TEST(Response, JsonAnswersAreSortedCompactAsciiWithALineEnd) {
  // ordered_json keeps the members as written here, zeta first, so the sorted output can only come
  // from Response::json(). The number 1.0 keeps its decimal point.
  nlohmann::ordered_json value{{"zeta", 1}, {"alpha", "é"}, {"list", {1.0, 2.5}}};
  EXPECT_EQ(Response::json(value).body, "{\"alpha\":\"\\u00e9\",\"list\":[1.0,2.5],\"zeta\":1}\n");
  auto err = Response::error(409, "Refusé");
  EXPECT_EQ(err.status, 409);
  EXPECT_EQ(err.content_type, "application/json");
  EXPECT_EQ(err.body, "{\"error\":\"Refus\\u00e9\"}\n");

  Response r;
  r.set_cookie("mb_jeton", "tok");
  auto cookie = r.headers.find("Set-Cookie");
  ASSERT_NE(cookie, r.headers.end());
  EXPECT_EQ(cookie->second, "mb_jeton=tok; HttpOnly; Path=/; SameSite=Strict");
}

TEST(StaticFiles, ServedFromTheFolderOnly) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "static/app.js", "let x = 1;");
  testing_support::write_file(dir / "secret.txt", "secret");
  // The link's own path lies inside the static folder and its target outside, so the text of the
  // path doesn't reveal it; the 404 needs a look at the file system.
  std::filesystem::create_symlink(dir / "secret.txt", dir / "static/link.txt");
  Application app("s", dir / "static");
  struct Case {
    std::string path;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"/static/app.js", 200},
                                          {"/static/../secret.txt", 404},
                                          {"/static/link.txt", 404},
                                          {"/static/missing.js", 404},
                                          {"/static/", 404}}) {
    auto req = make_request("GET", c.path);
    auto res = app.handle(req);
    EXPECT_EQ(res.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(res.file, dir / "static/app.js");
      EXPECT_EQ(res.content_type, "text/javascript; charset=utf-8");
      EXPECT_EQ(req.endpoint, "static");
    }
  }
}

// --- the server, over a real socket ---

class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so test runs side by side don't collide; bind()
  // returns the real number, which client() needs.
  void start() {
    server = std::make_unique<web::Server>(*app);
    port = server->bind("127.0.0.1", 0);
    server->start();
  }
  // Runs when the test body's locals are already gone, so a stream that captures them by reference
  // has to end within the test. If the test stopped the server itself, stop() is called a second
  // time here.
  void TearDown() override {
    if (server) server->stop();
  }
  // Valid only once port is set. The 5-second limit turns a server that doesn't answer into a
  // failed request instead of a test that hangs.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    return c;
  }

  // Members are destroyed in reverse order, so the server, which is built on *app, goes before the
  // application.
  std::unique_ptr<Application> app = make_app();
  std::unique_ptr<web::Server> server;
  int port = 0;
};

TEST_F(ServerTest, AnswersStreamsAndRanges) {
  testing_support::TempDir dir;
  std::string bytes;
  // The pattern repeats every 251 bytes, so a slice taken at a slightly wrong offset differs: byte
  // 100 has the value 100, byte 300 the value 49.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i % 251);
  testing_support::write_file(dir / "clip.mp3", bytes);
  app->route("/json", {"POST"}, "json", [](Request& r) { return Response::json(r.json()); });
  app->route("/stream", {"GET"}, "stream", [](Request&) {
    // The callback keeps the counter alive through the shared_ptr, since the handler's locals end
    // when it returns. The values 0, 1 and 2 give a piece each; at 3 nullopt ends the stream.
    auto n = std::make_shared<int>(0);
    return Response::streamed("text/event-stream", [n]() -> std::optional<std::string> {
      if (*n == 3) return std::nullopt;
      return "piece " + std::to_string((*n)++) + "\n";
    });
  });
  app->route("/file", {"GET"}, "file", [&](Request&) { return Response::send_file(dir / "clip.mp3"); });
  start();
  auto c = client();

  auto j = c.Post("/json", R"({"b": 1, "a": [true, null]})", "application/json");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->status, 200);
  EXPECT_EQ(j->body, "{\"a\":[true,null],\"b\":1}\n");
  EXPECT_EQ(j->get_header_value("Content-Type"), "application/json");

  auto s = c.Get("/stream");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "piece 0\npiece 1\npiece 2\n");
  EXPECT_EQ(s->get_header_value("Content-Type"), "text/event-stream");

  auto whole = c.Get("/file");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, bytes);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "audio/mpeg");

  auto part = c.Get("/file", httplib::Headers{{"Range", "bytes=100-199"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, bytes.substr(100, 100));
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 100-199/1000");

  // A range with no start counts from the end: the last 10 of 1000 bytes begin at offset 990.
  auto tail = c.Get("/file", httplib::Headers{{"Range", "bytes=-10"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, bytes.substr(990));

  auto bad = c.Post("/json", "{oops", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(ServerTest, LongStreamsDoNotStarveOtherRequests) {
  std::mutex m;
  // Serves both directions: streams announce that they hold, the test announces the release.
  // Different waiters sleep on it, hence notify_all and a condition at each wait.
  std::condition_variable changed;
  bool release = false;
  int holding = 0;  // streams whose second piece is being waited for
  app->route("/hold", {"GET"}, "hold", [&](Request&) {
    auto sent = std::make_shared<bool>(false);
    return Response::streamed("text/plain", [&, sent]() -> std::optional<std::string> {
      if (!*sent) {
        *sent = true;
        return std::string("open\n");
      }
      std::unique_lock lock(m);
      ++holding;
      changed.notify_all();
      // The wait gives up m while it sleeps, so the other streams can get in and be counted.
      changed.wait(lock, [&] { return release; });
      return std::nullopt;
    });
  });
  app->route("/ping", {"GET"}, "ping", [](Request&) { return ok("pong"); });
  start();

  // More open streams than any fixed pool of workers would hold.
  constexpr int kStreams = 40;
  std::vector<std::thread> holders;
  std::atomic<int> finished{0};
  for (int i = 0; i < kStreams; ++i) {
    holders.emplace_back([&] {
      auto c = client();
      // A stream is silent after "open" until all the others hold and the ping is answered, which
      // may take longer than the 5 seconds of client().
      c.set_read_timeout(20, 0);
      if (auto r = c.Get("/hold"); r && r->body == "open\n") finished++;
    });
  }
  {
    std::unique_lock lock(m);
    // Without this wait the ping could be answered before the streams take up their threads, and
    // would prove nothing.
    changed.wait(lock, [&] { return holding == kStreams; });
  }
  auto c = client();
  // The result is only stored here and checked after the joins: ASSERT_TRUE leaves the function on
  // failure, and destroying a thread that is still joinable ends the whole process.
  auto pong = c.Get("/ping");
  {
    std::lock_guard lock(m);
    release = true;
  }
  changed.notify_all();
  for (auto& t : holders) t.join();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->body, "pong");
  EXPECT_EQ(finished.load(), kStreams);
}

TEST_F(ServerTest, StopEndsAWaitingStreamThroughItsHook) {
  std::mutex m;
  std::condition_variable cv;
  bool waiting = false;
  bool woken = false;
  bool woken_by_hook = false;
  app->route("/wait", {"GET"}, "wait", [&](Request&) {
    return Response::streamed("text/plain", [&]() -> std::optional<std::string> {
      std::unique_lock lock(m);
      waiting = true;
      cv.notify_all();
      // wait_for returns the value of its condition: true when the hook set woken, false when the
      // 30 seconds ran out first.
      woken_by_hook = cv.wait_for(lock, std::chrono::seconds(30), [&] { return woken; });
      // The callback has no nullopt to return, so the stream's end has to come from the server.
      // woken stays true, so a further call would not block.
      return std::string(": ping\n\n");
    });
  });
  start();
  server->on_stop([&] {
    std::lock_guard lock(m);
    woken = true;
    cv.notify_all();
  });
  std::thread reader([&] {
    auto c = client();
    c.set_read_timeout(30, 0);
    (void)c.Get("/wait");
  });
  {
    std::unique_lock lock(m);
    // stop() must find the stream asleep; if it came before the request, the hook would have
    // nobody to wake.
    cv.wait(lock, [&] { return waiting; });
  }
  server->stop();
  reader.join();
  // The stream ended because the hook woke it, not because its 30-second wait ran out.
  std::lock_guard lock(m);
  EXPECT_TRUE(woken_by_hook);
  EXPECT_TRUE(server->stopping());
}

// serve() is where the program's main thread waits: it answers requests and returns only
// once the server stopped.
TEST_F(ServerTest, ServeReturnsOnlyOnceTheServerStopped) {
  app->route("/ping", {"GET"}, "ping", [](Request&) { return ok("pong"); });
  server = std::make_unique<web::Server>(*app);
  port = server->bind("127.0.0.1", 0);
  // launch::async guarantees a thread of its own; a deferred call would run only at get(), and the
  // wait_for below would report deferred instead of timeout.
  auto serving = std::async(std::launch::async, [this] { server->serve(); });
  auto c = client();
  const auto pong = c.Get("/ping");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->body, "pong");
  EXPECT_EQ(serving.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "serve() returned while serving";
  server->stop();
  serving.get();
}

}  // namespace
