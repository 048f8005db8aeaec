// The server against local programs that hold connections open: bodies that trickle in are
// ended once they fall under the minimum rate, a full connection table makes room by
// closing the connection that has sent least for longest (never a busy one), and a route
// that takes its body as a stream reads it as it arrives, piece by piece.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "base/logging.hpp"
#include "http/raw_http.hpp"
#include "support/held_batches.hpp"
#include "support/temp_dir.hpp"
#include "http/web.hpp"

namespace {

using testing_support::RawClient;
using web::Request;
using web::Response;

class Held : public ::testing::Test {
 protected:
  // At a cap of `connections`, with no timeout or rate that could close a connection first:
  // only making room may close one here, however slowly the machine runs.
  static web::ServerLimits room_only(std::size_t connections) {
    web::ServerLimits limits;
    limits.max_connections = connections;
    limits.header_timeout = std::chrono::minutes(10);
    limits.min_body_rate = 0;
    return limits;
  }
  void SetUp() override {
    app.route("/ping", {"GET"}, "ping", [](Request&) { return Response::text("pong", "text/plain"); });
    app.route("/echo", {"POST"}, "echo", [](Request& r) { return Response::text(std::to_string(r.body.size()), "text/plain"); });
    app.route("/hold", {"GET"}, "hold", [this](Request&) {
      std::unique_lock lock(mutex);
      ++holding;
      released.notify_all();
      released.wait(lock, [this] { return release > 0; });
      --release;
      return Response::text("held", "text/plain");
    });
    app.route(
        "/sink", {"POST"}, "sink",
        [this](Request& r) {
          std::size_t total = 0;
          std::size_t largest = 0;
          while (auto piece = r.read_body()) {
            if (!signalled.exchange(true)) first_piece.set_value();
            total += piece->size();
            largest = std::max(largest, piece->size());
          }
          return Response::text(std::to_string(total) + " " + std::to_string(largest), "text/plain");
        },
        std::uint64_t{4} << 20, web::BodyMode::kStream);
    app.route(
        "/ignore", {"POST"}, "ignore", [](Request&) { return Response::text("ignored", "text/plain"); }, std::nullopt,
        web::BodyMode::kStream);
  }
  void TearDown() override {
    {
      std::lock_guard lock(mutex);
      release = 1000;
    }
    released.notify_all();
    if (server) server->stop();
  }
  void start(web::ServerLimits limits = {}, web::Server::BatchHook on_batch = {}) {
    server = std::make_unique<web::Server>(app, limits);
    if (on_batch) server->on_batch(std::move(on_batch));
    port = server->bind("127.0.0.1", 0);
    server->start();
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
  std::string get(const std::string& path) const { return "GET " + path + " HTTP/1.1\r\n" + host() + "\r\n"; }
  std::string post_head(const std::string& path, std::size_t length) const {
    return "POST " + path + " HTTP/1.1\r\n" + host() + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  }

  web::Application app{"test"};
  std::unique_ptr<web::Server> server;
  int port = 0;
  std::mutex mutex;
  std::condition_variable released;
  int release = 0;
  int holding = 0;  // handlers of /hold running
  std::promise<void> first_piece;
  std::atomic<bool> signalled{false};
};

TEST_F(Held, ABodyUnderTheMinimumRateEndsItsConnection) {
  web::ServerLimits limits;
  limits.min_body_rate = 1000;  // 2,000 bytes each 2 s
  limits.body_rate_window = std::chrono::milliseconds(2000);
  start(limits);
  RawClient slow(port);
  ASSERT_TRUE(slow.send(post_head("/echo", 100'000) + "x"));
  // Far under 2,000 bytes in 2 s: a byte, then a wait for what the server does, which is to
  // end the connection once the window runs out.
  bool closed = false;
  for (int i = 0; i < 60 && !closed; ++i) {
    closed = !slow.send("x") || slow.closed_by_server();
  }
  EXPECT_TRUE(closed) << "a trickling body holds its connection";

  // A body that fills each window's share, in pieces, is read to its end.
  RawClient steady(port);
  ASSERT_TRUE(steady.send(post_head("/echo", 25'000)));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(steady.send(std::string(2'500, 'y')));
  const auto answer = steady.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "25000");
}

// A body that brings exactly its window's share keeps the rate: a new window starts with
// its last byte. One byte short, the window it began in goes on. The windows are seen
// through the readings of the body clock: one as the body starts, one as each new window does.
TEST_F(Held, ExactlyAWindowsShareStartsTheNextWindow) {
  web::ServerLimits limits;
  limits.min_body_rate = 1000;  // 2,000 bytes each 2 s
  limits.body_rate_window = std::chrono::milliseconds(2000);
  std::atomic<int> readings{0};
  server = std::make_unique<web::Server>(app, limits);
  server->body_clock([&readings] {
    ++readings;
    return std::chrono::steady_clock::now();
  });
  port = server->bind("127.0.0.1", 0);
  server->start();
  struct Case {
    std::size_t bytes;
    int windows;
  };
  for (const Case c : {Case{1999, 1}, Case{2000, 2}}) {
    SCOPED_TRACE(c.bytes);
    RawClient client(port);
    ASSERT_TRUE(client.send(post_head("/echo", c.bytes) + std::string(c.bytes, 'x')));
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, std::to_string(c.bytes));
    EXPECT_EQ(readings.exchange(0), c.windows);
  }
}

TEST_F(Held, AFullTableClosesTheConnectionThatSentLeastForLongest) {
  web::ServerLimits limits = room_only(3);
  start(limits);
  // The first says nothing at all; the two after it have begun a request.
  RawClient silent(port);
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(silent.send(""));
  RawClient second(port);
  ASSERT_TRUE(second.send("GET /ping HTTP/1.1\r\n"));
  RawClient third(port);
  ASSERT_TRUE(third.send(post_head("/echo", 4) + "ab"));
  // A fourth is taken in and answered: the silent one made room.
  RawClient fourth(port);
  ASSERT_TRUE(fourth.send(get("/ping")));
  const auto answer = fourth.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "pong");
  EXPECT_TRUE(silent.closed_by_server());
  // The others go on where they were.
  ASSERT_TRUE(second.send(host() + "\r\n"));
  const auto second_answer = second.read_answer();
  ASSERT_TRUE(second_answer);
  EXPECT_EQ(second_answer->body, "pong");
  ASSERT_TRUE(third.send("cd"));
  const auto third_answer = third.read_answer();
  ASSERT_TRUE(third_answer);
  EXPECT_EQ(third_answer->body, "4");
}

TEST_F(Held, AConnectionThatSentBytesSinceItWasRankedIsNotTheOneClosed) {
  web::ServerLimits limits = room_only(2);
  start(limits);
  RawClient silent(port);
  ASSERT_TRUE(silent.send(""));
  // A streamed body whose handler waits for its first piece: reading, and so evictable.
  RawClient uploading(port);
  ASSERT_TRUE(uploading.send(post_head("/sink", 20)));
  // The table is full: the silent one, the oldest, makes room, and the upload is ranked
  // next.
  RawClient quiet(port);
  ASSERT_TRUE(quiet.send(""));
  ASSERT_TRUE(silent.closed_by_server());
  // Now the upload sends: the quiet one has sent nothing for longer.
  ASSERT_TRUE(uploading.send(std::string(10, 'u')));
  // Its handler has the piece, so the server has counted those bytes; the handler asks for
  // the next piece at once. Until the server reads again the upload is busy and passed
  // over all the same: either way the quiet one is the one to go.
  ASSERT_EQ(first_piece.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  RawClient next(port);
  ASSERT_TRUE(next.send(get("/ping")));
  const auto answer = next.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "pong");
  EXPECT_TRUE(quiet.closed_by_server());
  ASSERT_TRUE(uploading.send(std::string(10, 'v')));
  const auto upload_answer = uploading.read_answer();
  ASSERT_TRUE(upload_answer) << "the upload that had just sent was closed to make room";
  EXPECT_EQ(upload_answer->body.substr(0, upload_answer->body.find(' ')), "20");
}

TEST_F(Held, MoreConnectionsThanTheCapArriveAtOnceAndTheOldestMakeRoom) {
  web::ServerLimits limits;
  limits.max_connections = 4;
  start(limits);
  // Far more than the acceptor takes in at once, arriving as fast as they can.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 300; ++i) {
    silent.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(silent.back()->connected());
  }
  RawClient page(port);
  ASSERT_TRUE(page.send(get("/ping")));
  const auto answer = page.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "pong");
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(silent[static_cast<std::size_t>(i)]->closed_by_server()) << "connection " << i;
  }
}

using testing_support::HeldBatches;

TEST_F(Held, AConnectionTakenInMayMakeRoomBeforeItsReadingStarts) {
  HeldBatches batches;
  web::ServerLimits limits = room_only(1);
  start(limits, batches.hook());
  RawClient first(port);
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(batches.wait_for(1));
  // The first connection's batch is held: it was taken in but never read, and the table
  // is full. It is the one to make room, so the next is taken in while it waits.
  RawClient second(port);
  ASSERT_TRUE(second.send(get("/ping")));
  const bool second_taken = batches.wait_for(2);
  batches.release_all();
  EXPECT_TRUE(second_taken) << "a connection not yet read could not make room";
  const auto answer = second.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "pong");
  EXPECT_TRUE(first.closed_by_server());
}

// A connection chosen to make room stays chosen until it leaves: the next arrival at the
// cap closes another one, or the table would stay one past its cap with that one open.
TEST_F(Held, AConnectionChosenToMakeRoomIsNotChosenAgain) {
  HeldBatches batches;
  web::ServerLimits limits = room_only(1);
  start(limits, batches.hook());
  RawClient first(port);
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(batches.wait_for(1));
  // Each arrival's batch is held: the one it closes has not left when the next comes.
  RawClient second(port);
  ASSERT_TRUE(second.connected());
  ASSERT_TRUE(batches.wait_for(2));
  RawClient third(port);
  ASSERT_TRUE(third.send(get("/ping")));
  ASSERT_TRUE(batches.wait_for(3));
  batches.release_all();
  const auto answer = third.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "pong");
  EXPECT_TRUE(first.closed_by_server());
  EXPECT_TRUE(second.closed_by_server()) << "the first was chosen twice and the second kept";
}

// While those chosen to make room have not left, more are taken in past the cap: as many as
// the descriptors beyond it allow, 512 at most, so that accepting never waits for a
// closing socket.
TEST_F(Held, EvictionsUnderWayLetUpTo512MoreConnectionsIn) {
  HeldBatches batches;
  start(room_only(1), batches.hook());
  // Both ends of each connection are in this process; the server keeps 256 descriptors.
  if (testing_support::descriptor_limit() < 2400) GTEST_SKIP() << "too few descriptors for the test";
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 600; ++i) {
    silent.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  // Every batch is held, so that none of those chosen leaves: the table grows to the cap
  // and 512 beyond, then the rest wait in the listen queue (the bound only ends a failing test).
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server->table().live < 513 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(server->table().live, 513u);
  batches.release_all();
  RawClient page(port);
  ASSERT_TRUE(page.send(get("/ping")));
  const auto answer = page.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "pong");
}

// A connection whose handler started before its turn to leave came stays, and once it
// waits for its next request it is again the one to make room.
TEST_F(Held, AConnectionBusyWhenItsTurnCameMakesRoomOnceItWaitsAgain) {
  HeldBatches batches(/*pass_first=*/1);
  web::ServerLimits limits = room_only(1);
  start(limits, batches.hook());
  // The first has begun its request: reading, and so the one to make room.
  RawClient first(port);
  ASSERT_TRUE(first.send("GET /hold HTTP/1.1\r\n"));
  ASSERT_TRUE(batches.wait_for(1));
  RawClient second(port);
  ASSERT_TRUE(second.connected());
  ASSERT_TRUE(batches.wait_for(2));
  // Before its turn to leave comes, its request is whole and its handler runs.
  ASSERT_TRUE(first.send(host() + "\r\n"));
  const auto holding_now = [this](int count) {
    std::unique_lock lock(mutex);
    return released.wait_for(lock, std::chrono::seconds(20), [this, count] { return holding == count; });
  };
  ASSERT_TRUE(holding_now(1));
  batches.release_all();
  {
    std::lock_guard lock(mutex);
    release = 1;
  }
  released.notify_all();
  const auto held = first.read_answer();
  ASSERT_TRUE(held) << "a busy connection was closed to make room";
  EXPECT_EQ(held->body, "held");
  // The second is busy now; the first waits for its next request.
  ASSERT_TRUE(second.send(get("/hold")));
  ASSERT_TRUE(holding_now(2));
  RawClient third(port);
  ASSERT_TRUE(third.send(get("/ping")));
  const auto answer = third.read_answer();
  ASSERT_TRUE(answer) << "the first, idle again, could no longer make room";
  EXPECT_EQ(answer->body, "pong");
  EXPECT_TRUE(first.closed_by_server());
}

// A whole body that does not come within its time ends its connection without a word: no
// answer saying the request was malformed, which it was not.
TEST_F(Held, ABodyPastItsTimeEndsItsConnectionWithoutAnAnswer) {
  web::ServerLimits limits;
  limits.body_timeout = std::chrono::milliseconds(200);
  limits.min_body_rate = 0;
  start(limits);
  RawClient client(port);
  ASSERT_TRUE(client.send(post_head("/echo", 10) + "abc"));
  EXPECT_TRUE(client.closed_by_server()) << "bytes came before the end: " << client.pending();
}

// The lines logged by the "http" logger, waited for as they come.
class HttpLog {
 public:
  HttpLog() : sink_(std::make_shared<Sink>()) { base::logging::add_sink(sink_); }
  ~HttpLog() { base::logging::remove_sink(sink_); }
  HttpLog(const HttpLog&) = delete;
  HttpLog& operator=(const HttpLog&) = delete;

  // The first `count` lines, once they came (fewer when the bound ran out first).
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(sink_->lines_lock);
    sink_->arrived.wait_for(lock, std::chrono::seconds(20), [&] { return sink_->lines.size() >= count; });
    return sink_->lines;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_lock;
    std::condition_variable arrived;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (std::string_view(msg.logger_name.data(), msg.logger_name.size()) != "http") return;
      std::lock_guard guard(lines_lock);
      lines.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                      std::string(msg.payload.data(), msg.payload.size()));
      arrived.notify_all();
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

TEST_F(Held, AnExceptionOnAnIoThreadIsLoggedAndTheThreadGoesOn) {
  HttpLog log;
  // More failing batches than the server has I/O threads: a thread that ended at its
  // exception would leave the last of them, and the request after, unserved.
  constexpr int kFailing = 8;
  std::atomic<int> batches{0};
  start({}, [&](std::function<void()> batch) {
    if (batches.fetch_add(1) < kFailing) throw std::runtime_error("lot refusé pour l'essai");
    batch();
  });
  for (int i = 0; i < kFailing; ++i) {
    RawClient dropped(port);
    ASSERT_TRUE(dropped.connected());
    // Its batch went with the exception, and the connection with it.
    ASSERT_TRUE(dropped.closed_by_server()) << "connection " << i;
  }
  RawClient page(port);
  ASSERT_TRUE(page.send(get("/ping")));
  const auto answer = page.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "pong");
  const auto lines = log.wait_for(kFailing);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kFailing));
  for (const auto& line : lines)
    EXPECT_EQ(line, "error Exception sur le fil d'entrée-sortie du serveur : lot refusé pour l'essai");
}

// The acceptor meets a failure while it takes a connection in (memory short for a moment):
// it logs one line and goes on, and the connection waiting in the queue is answered.
TEST_F(Held, AFailureWhileTakingConnectionsInStopsNoLaterOne) {
  HttpLog log;
  std::atomic<int> accepts{0};
  server = std::make_unique<web::Server>(app);
  server->on_accept([&] {
    if (accepts.fetch_add(1) == 0) throw std::runtime_error("mémoire insuffisante pour l'essai");
  });
  port = server->bind("127.0.0.1", 0);
  server->start();
  RawClient page(port);
  ASSERT_TRUE(page.send(get("/ping")));
  const auto answer = page.read_answer();
  ASSERT_TRUE(answer) << "the acceptor stopped at its failure";
  EXPECT_EQ(answer->body, "pong");
  EXPECT_EQ(log.wait_for(1), std::vector<std::string>{
                                 "error Exception dans l'acceptation des connexions : mémoire insuffisante pour l'essai"});
}

TEST_F(Held, ConnectionsWhoseHandlersRunAreNeverClosedToMakeRoom) {
  web::ServerLimits limits;
  limits.max_connections = 3;
  start(limits);
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(busy.back()->send(get("/hold")));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(released.wait_for(lock, std::chrono::seconds(20), [this] { return holding == 3; }));
  }
  RawClient waiting(port);
  ASSERT_TRUE(waiting.send(get("/ping")));
  if (waiting.readable(500)) {
    const auto early = waiting.read_answer();
    FAIL() << "a busy connection was closed, or the cap passed: " << (early ? early->body : std::string("closed"));
  }
  {
    std::lock_guard lock(mutex);
    release = 1;
  }
  released.notify_all();
  const auto answer = waiting.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "pong");
  int held_answers = 0;
  for (auto& client : busy) {
    if (client->readable(200)) {
      const auto a = client->read_answer();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->body, "held");
      ++held_answers;
    }
  }
  EXPECT_EQ(held_answers, 1);
}

TEST_F(Held, AStreamedBodyIsHandedOverAsItArrivesInBoundedPieces) {
  start();
  const std::size_t half = 1 << 20;
  RawClient client(port);
  ASSERT_TRUE(client.send(post_head("/sink", 2 * half) + std::string(half, 'a')));
  // The handler has its first piece while half of the body is still to come.
  ASSERT_EQ(first_piece.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(client.send(std::string(half, 'b')));
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  const auto blank = answer->body.find(' ');
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(answer->body.substr(0, blank), std::to_string(2 * half));
  const auto largest = std::stoul(answer->body.substr(blank + 1));
  EXPECT_GT(largest, 0u);
  EXPECT_LE(largest, web::kBodyPieceBytes) << "the server held more than a piece";
}

TEST_F(Held, StreamedBodiesKeepTheirLimitsAndFraming) {
  start();
  struct Case {
    std::string name, request;
    int status;
    std::string body;
    bool closed;
  };
  const std::vector<Case> cases{
      {"chunked", "POST /sink HTTP/1.1\r\n{host}Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
       "5 3", false},
      {"declared past the route's limit", "POST /sink HTTP/1.1\r\n{host}Content-Length: 4194305\r\n\r\n", 413, "",
       true},
      {"chunked past the route's limit",
       "POST /sink HTTP/1.1\r\n{host}Transfer-Encoding: chunked\r\n\r\n500000\r\n" + std::string(0x500000, 'z') +
           "\r\n0\r\n\r\n",
       413, "", true},
      {"malformed chunk", "POST /sink HTTP/1.1\r\n{host}Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", 400, "",
       true},
      {"left unread by its handler", "POST /ignore HTTP/1.1\r\n{host}Content-Length: 10\r\n\r\n0123456789", 200,
       "ignored", true},
      {"empty", "POST /sink HTTP/1.1\r\n{host}Content-Length: 0\r\n\r\n", 200, "0 0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = c.request;
    request.replace(request.find("{host}"), 6, host());
    RawClient client(port);
    client.send(request);
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(answer->body, c.body);
    }
    if (c.closed) {
      EXPECT_TRUE(client.closed_by_server());
    } else {
      ASSERT_TRUE(client.send(get("/ping")));
      ASSERT_TRUE(client.read_answer());
    }
  }
}

// A handler that meets a broken body and asks again learns that the body ended: its bytes
// cannot be read on, and it never waits for more that the broken framing cannot bring.
TEST_F(Held, APullAfterABrokenBodyFindsItsEnd) {
  app.route(
      "/again", {"POST"}, "again",
      [](Request& r) {
        std::string seen;
        for (int pull = 0; pull < 2; ++pull) {
          try {
            const auto piece = r.read_body();
            seen += piece ? "piece " : "end ";
          } catch (const web::HttpError& e) {
            seen += "error " + std::to_string(e.status) + " ";
          }
        }
        return Response::text(seen, "text/plain");
      },
      std::nullopt, web::BodyMode::kStream);
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send("POST /again HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"));
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "error 400 end ");
  EXPECT_TRUE(client.closed_by_server());
}

// A file that shrinks while it is sent cannot fill the length its header announced: the
// connection ends short, so that the client sees a cut answer rather than waiting for
// bytes that never come or taking what came for the whole.
TEST_F(Held, AFileThatShrinksWhileItIsSentEndsItsConnection) {
  testing_support::TempDir dir;
  const std::filesystem::path file = dir.path() / "grand.bin";
  constexpr std::uintmax_t kSize = std::uintmax_t{64} << 20;  // far more than the sockets hold
  { std::ofstream(file, std::ios::binary); }
  std::filesystem::resize_file(file, kSize);  // sparse: no disk taken
  app.route("/file", {"GET"}, "file", [file](Request&) { return Response::send_file(file); });
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send(get("/file")));
  // Some of the file came: the server is sending it, held back by the client's reading.
  while (client.pending().size() < (std::size_t{1} << 20)) ASSERT_TRUE(client.read_more());
  std::filesystem::resize_file(file, 0);
  while (client.read_more()) {
  }
  EXPECT_FALSE(client.timed_out()) << "the connection stayed open";
  const std::size_t end = client.pending().find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  const std::string head = client.pending().substr(0, end + 4);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kSize) + "\r\n"), std::string::npos) << head;
  EXPECT_LT(client.pending().size() - head.size(), kSize);
}

}  // namespace
