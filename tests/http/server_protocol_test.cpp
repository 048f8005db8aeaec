// The server on a bare socket, against what a hostile or careless client sends: lengths
// that are not numbers or come twice, pipelined requests, bodies without a length,
// absolute targets, chunked bodies and header sections past their limits, byte ranges
// past the end, NUL in paths, unknown methods, thousands of idle connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/raw_http.hpp"
#include "http/web.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::RawAnswer;
using testing_support::RawClient;
using web::Request;
using web::Response;

constexpr std::uint64_t kBodyLimit = 64 * 1024 * 1024;

// One chunk of a chunked body holding 1 MiB.
std::string chunk_of_mib() { return "100000\r\n" + std::string(1024 * 1024, 'x') + "\r\n"; }

std::string file_bytes() {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i % 251);
  return bytes;
}

// Whether the server comes to hold `count` connections, each waiting for a request (the
// bound only ends a failing test).
bool settles_at(const web::Server& server, std::size_t count) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < bound) {
    const auto table = server.table();
    if (table.live == count && table.idle == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class Protocol : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::write_file(dir / "static/clip.mp3", file_bytes());
    app = std::make_unique<web::Application>("test", dir / "static");
    app->route("/ping", {"GET"}, "ping", [](Request&) { return Response::text("pong", "text/plain"); });
    app->route("/echo", {"POST", "PUT"}, "echo", [this](Request& r) {
      ++echo_calls;
      return Response::text(r.method + ":" + r.body, "text/plain");
    });
    app->route("/host", {"GET"}, "host", [](Request& r) { return Response::text(r.header("Host"), "text/plain"); });
    // Stands for the guard: it judges the header alone.
    app->before_request([](Request& r) -> std::optional<Response> {
      if (r.header("X-Refuse") == "1") web::abort(403);
      return std::nullopt;
    });
  }
  void TearDown() override {
    if (server) server->stop();
  }
  void start(web::ServerLimits limits = {}) {
    server = std::make_unique<web::Server>(*app, limits);
    port = server->bind("127.0.0.1", 0);
    server->start();
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

  testing_support::TempDir dir;
  std::unique_ptr<web::Application> app;
  std::unique_ptr<web::Server> server;
  std::atomic<int> echo_calls{0};
  int port = 0;
};

TEST_F(Protocol, FramingTable) {
  start();
  struct Case {
    std::string name;
    std::string bytes;                 // "{host}" stands for the Host line
    std::vector<int> statuses;         // the answers, in order
    std::vector<std::string> bodies;   // their bodies, when given
    bool closed;                       // the server ends the connection after them
    int echo_calls;                    // times the route ran
  };
  const std::vector<Case> cases{
      {"length that is not a number", "POST /echo HTTP/1.1\r\n{host}Content-Length: abc\r\n\r\nhello", {400}, {}, true,
       0},
      {"length given twice", "POST /echo HTTP/1.1\r\n{host}Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", {400},
       {}, true, 0},
      {"length listed twice", "POST /echo HTTP/1.1\r\n{host}Content-Length: 5, 5\r\n\r\nhello", {400}, {}, true, 0},
      {"negative length", "POST /echo HTTP/1.1\r\n{host}Content-Length: -1\r\n\r\n", {400}, {}, true, 0},
      {"length and chunked together",
       "POST /echo HTTP/1.1\r\n{host}Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       {400}, {}, true, 0},
      {"a transfer coding other than chunked", "POST /echo HTTP/1.1\r\n{host}Transfer-Encoding: gzip\r\n\r\n", {501},
       {}, true, 0},
      {"pipelined requests, answered in order",
       "GET /ping HTTP/1.1\r\n{host}\r\nPOST /echo HTTP/1.1\r\n{host}Content-Length: 3\r\n\r\nabcGET /ping "
       "HTTP/1.1\r\n{host}\r\n",
       {200, 200, 200}, {"pong", "POST:abc", "pong"}, false, 1},
      {"POST without a length has no body: the route runs", "POST /echo HTTP/1.1\r\n{host}\r\n", {200}, {"POST:"},
       false, 1},
      {"absolute-form target", "GET http://127.0.0.1:{port}/ping?x=1 HTTP/1.1\r\n{host}\r\n", {200}, {"pong"}, false,
       0},
      {"absolute-form target names the host", "GET http://localhost:9/host HTTP/1.1\r\n{host}\r\n", {200},
       {"localhost:9"}, false, 0},
      {"chunked body", "PUT /echo HTTP/1.1\r\n{host}Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n",
       {200}, {"PUT:hello world"}, false, 1},
      {"bad chunk size", "PUT /echo HTTP/1.1\r\n{host}Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       {400}, {}, true, 0},
      {"declared body past the limit, refused before it comes",
       "POST /echo HTTP/1.1\r\n{host}Content-Length: " + std::to_string(kBodyLimit + 1) + "\r\n\r\n", {413}, {}, true,
       0},
      {"body of exactly a small length", "POST /echo HTTP/1.1\r\n{host}Content-Length: 0\r\n\r\n", {200}, {"POST:"},
       false, 1},
      {"no Host in HTTP/1.1", "GET /ping HTTP/1.1\r\n\r\n", {400}, {}, true, 0},
      {"two Host fields", "GET /ping HTTP/1.1\r\n{host}{host}\r\n", {400}, {}, true, 0},
      {"HTTP/1.0 without Host, then closed", "GET /ping HTTP/1.0\r\n\r\n", {200}, {"pong"}, true, 0},
      {"target that is no path", "GET ping HTTP/1.1\r\n{host}\r\n", {400}, {}, true, 0},
      {"a raw NUL in the target", std::string("GET /ping\0.txt HTTP/1.1\r\n{host}\r\n", 33), {400}, {}, true, 0},
      {"request line that is not HTTP", "HELLO\r\n\r\n", {400}, {}, true, 0},
      {"unknown method", "BREW /ping HTTP/1.1\r\n{host}\r\n", {501}, {}, false, 0},
      {"Expect: 100-continue", "POST /echo HTTP/1.1\r\n{host}Expect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
       {100, 200}, {"", "POST:hi"}, false, 1},
      {"the hook refuses on the header: the body is never waited for",
       "POST /echo HTTP/1.1\r\n{host}X-Refuse: 1\r\nContent-Length: 1000000\r\n\r\n", {403}, {}, true, 0},
      {"Connection: close is honoured", "GET /ping HTTP/1.1\r\n{host}Connection: close\r\n\r\n", {200}, {"pong"}, true,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    echo_calls = 0;
    std::string bytes = c.bytes;
    for (std::size_t at; (at = bytes.find("{host}")) != std::string::npos;) bytes.replace(at, 6, host());
    for (std::size_t at; (at = bytes.find("{port}")) != std::string::npos;) bytes.replace(at, 6, std::to_string(port));
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(bytes));
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      auto answer = client.read_answer();
      ASSERT_TRUE(answer) << "answer " << i << " missing";
      EXPECT_EQ(answer->status, c.statuses[i]) << "answer " << i;
      if (i < c.bodies.size()) {
        EXPECT_EQ(answer->body, c.bodies[i]) << "answer " << i;
      }
    }
    if (c.closed) {
      EXPECT_TRUE(client.closed_by_server());
    } else {
      // Still open: another request on the same connection is answered.
      ASSERT_TRUE(client.send("GET /ping HTTP/1.1\r\n" + host() + "\r\n"));
      auto again = client.read_answer();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "pong");
    }
    EXPECT_EQ(echo_calls.load(), c.echo_calls);
  }
}

TEST_F(Protocol, HeaderSectionLimit) {
  start();
  struct Case {
    std::size_t padding;
    int status;
  };
  for (const auto& c : std::vector<Case>{{60 * 1024, 200}, {64 * 1024, 431}, {1024 * 1024, 431}}) {
    SCOPED_TRACE(c.padding);
    RawClient client(port);
    // The server may answer and close before the whole header is sent.
    (void)client.send("GET /ping HTTP/1.1\r\n" + host() + "X-Pad: " + std::string(c.padding, 'a') + "\r\n\r\n");
    auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.status != 200) {
      EXPECT_TRUE(client.closed_by_server());
    }
  }
}

// A single field longer than the parser can hold, under a bound raised past it: the
// client gets its 431, not a connection dropped without a word. The same parse happens
// when a header past the default bound comes whole in the last piece read.
TEST_F(Protocol, AFieldTooLongForTheParserIsAnsweredNotDropped) {
  web::ServerLimits limits;
  limits.header_bytes = 256 * 1024;
  start(limits);
  RawClient client(port);
  (void)client.send("GET /ping HTTP/1.1\r\n" + host() + "X-Pad: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
  auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 431);
  EXPECT_TRUE(client.closed_by_server());
}

// The header block of `size` bytes exactly (request line and final blank line included),
// its Connection field at `connection` among the others (0: first).
std::string header_block(const std::string& host, std::size_t size, std::size_t connection) {
  const std::string line = "GET /ping HTTP/1.1\r\n";
  std::vector<std::string> fields = {host, "X-Pad-A: ", "X-Pad-B: "};
  fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(connection), "Connection: close\r\n");
  std::size_t fixed = line.size() + 2;
  for (const auto& f : fields) fixed += f.size();
  fixed += 4;  // the line ends of the two padding fields
  const std::size_t padding = size - fixed;
  std::string out = line;
  for (auto& f : fields) {
    if (f.starts_with("X-Pad-A")) f += std::string(padding / 2, 'a') + "\r\n";
    if (f.starts_with("X-Pad-B")) f += std::string(padding - padding / 2, 'b') + "\r\n";
    out += f;
  }
  return out + "\r\n";
}

TEST_F(Protocol, HeaderBlockBoundIsExactWhereverItsFieldsStand) {
  start();
  struct Case {
    std::size_t size;
    std::size_t connection;  // where the Connection field stands
    std::size_t piece;       // the block is sent in pieces of this many bytes
    int status;
  };
  const std::size_t bound = 64 * 1024;
  std::vector<Case> cases;
  for (const std::size_t connection : {0u, 2u, 3u}) {
    for (const std::size_t piece : {bound + 1, std::size_t{1000}, std::size_t{7}}) {
      cases.push_back({bound, connection, piece, 200});
      cases.push_back({bound + 1, connection, piece, 431});
    }
  }
  cases.push_back({80'000, 0, 1000, 431});
  cases.push_back({80'000, 3, 1000, 431});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, Connection at " + std::to_string(c.connection) + ", pieces of " +
                 std::to_string(c.piece));
    const std::string block = header_block(host(), c.size, c.connection);
    ASSERT_EQ(block.size(), c.size);
    RawClient client(port);
    for (std::size_t at = 0; at < block.size(); at += c.piece) {
      // The server may answer and close before the whole block is sent.
      if (!client.send(std::string_view(block).substr(at, c.piece))) break;
    }
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
  }
}

TEST_F(Protocol, AHeaderThatCannotEndWithinItsBoundIsRefusedAtOnce) {
  start();
  const std::size_t bound = 64 * 1024;
  const std::string block = header_block(host(), bound, 3);
  {
    // All but the last byte: the block may still end within its bound, so it is waited for.
    RawClient client(port);
    ASSERT_TRUE(client.send(std::string_view(block).substr(0, bound - 1)));
    ASSERT_TRUE(client.send(std::string_view(block).substr(bound - 1)));
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  {
    // The bound reached and the block not ended: refused without waiting for the rest.
    RawClient client(port);
    std::string unfinished = block.substr(0, bound - 2);
    unfinished += "xx";
    ASSERT_TRUE(client.send(unfinished));
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 431);
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST_F(Protocol, ChunkedBodyPastTheLimitIsRefusedWhileItIsSent) {
  // A smaller limit than the program's, for speed: the same count runs over chunks.
  web::ServerLimits limits;
  limits.body_bytes = 8 * 1024 * 1024;
  start(limits);
  RawClient client(port, 20'000);
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n"));
  auto reading = std::async(std::launch::async, [&] { return client.read_answer(); });
  // Up to eight times the limit in 1 MiB chunks; the server must stop it long before.
  const std::string piece = chunk_of_mib();
  std::uint64_t sent = 0;
  while (sent < 8 * limits.body_bytes && client.send(piece)) sent += 1024 * 1024;
  auto answer = reading.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 413);
  EXPECT_LT(sent, 8 * limits.body_bytes);
  EXPECT_EQ(echo_calls.load(), 0);
}

TEST_F(Protocol, ByteRangesOfAFile) {
  start();
  const std::string bytes = file_bytes();
  struct Case {
    std::string method, range;
    int status;
    std::string content_range;  // empty: no such header
    std::string body;
  };
  const std::vector<Case> cases{
      {"GET", "", 200, "", bytes},
      {"GET", "bytes=100-199", 206, "bytes 100-199/1000", bytes.substr(100, 100)},
      {"GET", "bytes=-10", 206, "bytes 990-999/1000", bytes.substr(990)},
      {"GET", "bytes=990-5000", 206, "bytes 990-999/1000", bytes.substr(990)},
      {"GET", "bytes=0-", 206, "bytes 0-999/1000", bytes},
      // Past the end: nothing to send, and the size to ask again.
      {"GET", "bytes=1000-", 416, "bytes */1000", ""},
      {"GET", "bytes=5000-6000", 416, "bytes */1000", ""},
      {"GET", "bytes=-0", 416, "bytes */1000", ""},
      // Unreadable ranges are ignored: the whole file.
      {"GET", "bytes=abc", 200, "", bytes},
      {"GET", "bytes=200-100", 200, "", bytes},
      {"GET", "items=0-5", 200, "", bytes},
      {"GET", "bytes=0-1,5-6", 200, "", bytes},
      {"HEAD", "bytes=100-199", 206, "bytes 100-199/1000", ""},
  };
  RawClient client(port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.range);
    std::string request = c.method + " /static/clip.mp3 HTTP/1.1\r\n" + host();
    if (!c.range.empty()) request += "Range: " + c.range + "\r\n";
    ASSERT_TRUE(client.send(request + "\r\n"));
    auto answer = client.read_answer(c.method == "HEAD");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->header("Content-Range"), c.content_range);
    EXPECT_EQ(answer->body, c.body);
    if (c.method == "HEAD") {
      EXPECT_EQ(answer->header("Content-Length"), "100");
    }
    if (c.status == 416) {
      EXPECT_EQ(answer->header("Content-Length"), "0");
    }
  }
}

TEST_F(Protocol, PathsWithNulAreUnknownAndMethodsAreAnswered) {
  testing_support::write_file(dir / "static/clip", "the truncated name");
  start();
  struct Case {
    std::string request_line;
    int status;
    std::string allow;  // the Allow header expected
  };
  const std::vector<Case> cases{
      {"GET /static/clip%00.mp3", 404, ""},
      {"GET /static/clip.mp3%00", 404, ""},
      {"GET /static/clip", 200, ""},
      {"DELETE /ping", 405, "GET, HEAD"},
      {"GET /echo", 405, "POST, PUT"},
      {"PROPFIND /ping", 501, ""},
      {"TRACE /ping", 501, ""},
  };
  RawClient client(port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line);
    ASSERT_TRUE(client.send(c.request_line + " HTTP/1.1\r\n" + host() + "\r\n"));
    auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->header("Allow"), c.allow);
  }
}

TEST_F(Protocol, IdleConnectionsLeaveOthersAnswered) {
  start();
  // The server took every descriptor the system allows it.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  }
  // Each idle connection costs two descriptors in this process (both ends).
  const auto room = testing_support::descriptor_limit();
  const std::size_t idle_count = std::min<std::uint64_t>(1000, room > 600 ? (room - 600) / 2 : 0);
  ASSERT_GT(idle_count, 100u) << "too few descriptors for the test";
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < idle_count; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
    // Half of them start a request and stop in the middle of its header.
    if (i % 2 == 0) {
      ASSERT_TRUE(idle.back()->send("GET /ping HTTP/1.1\r\nX-Slow: "));
    }
  }
  for (int round = 0; round < 3; ++round) {
    RawClient client(port);
    ASSERT_TRUE(client.send("GET /ping HTTP/1.1\r\n" + host() + "\r\n"));
    auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "pong");
  }
}

// Served connections kept alive and idle no longer hold the table: the one idle longest
// makes room for the next (busy ones are never closed: see hardening_http_tests).
TEST_F(Protocol, IdleConnectionsAtTheLimitMakeRoomInTurn) {
  web::ServerLimits limits;
  limits.max_connections = 3;
  start(limits);
  std::vector<std::unique_ptr<RawClient>> held;
  for (std::size_t i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(held.back()->send("GET /ping HTTP/1.1\r\n" + host() + "\r\n"));
    ASSERT_TRUE(held.back()->read_answer());  // accepted and served
    // The answer leaves before the server counts the connection as waiting again: each one
    // waits before the next comes, so that they wait in the order they came.
    ASSERT_TRUE(settles_at(*server, i + 1)) << "connection " << i;
  }
  RawClient fourth(port);
  ASSERT_TRUE(fourth.connected());
  ASSERT_TRUE(fourth.send("GET /ping HTTP/1.1\r\n" + host() + "\r\n"));
  auto answer = fourth.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "pong");
  EXPECT_TRUE(held.front()->closed_by_server()) << "the first, idle longest, made room";
  ASSERT_TRUE(held.back()->send("GET /ping HTTP/1.1\r\n" + host() + "\r\n"));
  ASSERT_TRUE(held.back()->read_answer());
}

TEST_F(Protocol, HeaderTimeOutEndsSlowAndIdleConnections) {
  web::ServerLimits limits;
  limits.header_timeout = std::chrono::milliseconds(300);
  start(limits);
  RawClient slow(port);
  ASSERT_TRUE(slow.send("GET /ping HTTP/1.1\r\nX-Slow: "));
  RawClient idle_after_answer(port);
  ASSERT_TRUE(idle_after_answer.send("GET /ping HTTP/1.1\r\n" + host() + "\r\n"));
  ASSERT_TRUE(idle_after_answer.read_answer());
  // Both are closed by the server (well before the client's own 10-second give-up).
  EXPECT_TRUE(slow.closed_by_server());
  EXPECT_TRUE(idle_after_answer.closed_by_server());
}

// The server's own sockets, the one it listens on and the one it took in, stay out of the
// programs the application starts: a child that held the listening socket would keep the
// port taken after the application ended.
TEST_F(Protocol, TheServersSocketsAreClosedInTheProgramsItStarts) {
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send("GET /ping HTTP/1.1\r\n" + host() + "\r\n"));
  ASSERT_TRUE(client.read_answer());
  int servers = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat facts {};
    if (::fstat(fd, &facts) != 0 || !S_ISSOCK(facts.st_mode)) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port) != port) continue;
    ++servers;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_EQ(servers, 2);  // the listening socket and the connection it took in
}

TEST_F(Protocol, AKeptConnectionSaysSoOnlyToAnHttp10Client) {
  start();
  struct Case {
    std::string name;
    std::string request;     // "{host}" stands for the Host line
    std::string connection;  // the answers' Connection field; empty: none
  };
  const std::vector<Case> cases{
      {"HTTP/1.0 asking to keep the connection", "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive"},
      {"HTTP/1.1 keeps it without a word", "GET /ping HTTP/1.1\r\n{host}\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = c.request;
    if (const auto at = request.find("{host}"); at != std::string::npos) request.replace(at, 6, host());
    RawClient client(port);
    // Twice on the same connection: the first answer left it open.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(client.send(request));
      const auto answer = client.read_answer();
      ASSERT_TRUE(answer) << "answer " << i;
      EXPECT_EQ(answer->body, "pong");
      EXPECT_EQ(answer->header("Connection"), c.connection) << "answer " << i;
    }
  }
}

TEST_F(Protocol, AFileAnswerWhoseFileIsMissingIsNotFoundAndTheConnectionGoesOn) {
  app->route("/gone", {"GET"}, "gone", [this](Request&) { return Response::send_file(dir / "static/absent.mp3"); });
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send("GET /gone HTTP/1.1\r\n" + host() + "\r\n"));
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "");
  ASSERT_TRUE(client.send("GET /ping HTTP/1.1\r\n" + host() + "\r\n"));
  const auto again = client.read_answer();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "pong");
}

TEST_F(Protocol, AnAnswerToHeadHasTheLengthOfItsBodyButNotTheBody) {
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send("HEAD /ping HTTP/1.1\r\n" + host() + "\r\nGET /ping HTTP/1.1\r\n" + host() + "\r\n"));
  const auto head = client.read_answer(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "4");
  // The next answer starts right after the head's blank line.
  const auto next = client.read_answer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "pong");
}

TEST_F(Protocol, AStreamedAnswerIsChunkedForHttp11AndEndsTheConnectionForHttp10) {
  app->route("/stream", {"GET"}, "stream", [](Request&) {
    auto left = std::make_shared<int>(2);
    return Response::streamed("text/plain", [left]() -> std::optional<std::string> {
      if (*left == 0) return std::nullopt;
      return std::string(static_cast<std::size_t>((*left)--), 's');
    });
  });
  start();
  struct Case {
    std::string request;
    bool chunked;
    bool closed;  // the server ends the connection after the answer
  };
  const std::vector<Case> cases{
      {"GET /stream HTTP/1.1\r\n{host}\r\n", true, false},
      {"GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::string request = c.request;
    if (const auto at = request.find("{host}"); at != std::string::npos) request.replace(at, 6, host());
    RawClient client(port);
    ASSERT_TRUE(client.send(request));
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->chunked, c.chunked);
    EXPECT_EQ(answer->body, "sss");
    if (c.closed) {
      EXPECT_TRUE(client.closed_by_server());
    } else {
      ASSERT_TRUE(client.send("GET /ping HTTP/1.1\r\n" + host() + "\r\n"));
      const auto again = client.read_answer();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "pong");
    }
  }
}

// A status that has no body (204, 304) sends none even when the handler gave one, and
// every other status sends its own: either fault shifts the bytes of the next answer on
// the connection, which a client then reads as garbage or waits for in vain.
TEST_F(Protocol, OnlyAnswersWithABodyByTheirStatusCarryOne) {
  app->route("/status", {"GET"}, "status", [](Request& r) {
    return Response::text("body", "text/plain", std::stoi(r.arg("code").value_or("200")));
  });
  start();
  struct Case {
    int status;
    std::string body;  // what the client receives
  };
  for (const auto& c : std::vector<Case>{{200, "body"}, {203, "body"}, {204, ""}, {304, ""}}) {
    SCOPED_TRACE(c.status);
    RawClient client(port);
    // Pipelined: the next answer must start right after this one's last byte.
    ASSERT_TRUE(client.send("GET /status?code=" + std::to_string(c.status) + " HTTP/1.1\r\n" + host() +
                            "\r\nGET /ping HTTP/1.1\r\n" + host() + "\r\n"));
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    const auto next = client.read_answer();
    ASSERT_TRUE(next) << "the next answer on the connection";
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "pong");
  }
}

}  // namespace
