// The bodies read whole share one budget across all connections, with what each connection
// reads them through: a body holds its buffer, made to its announced length, from its first
// byte to its handler's end, and its connection's read buffer (kBodyPieceBytes) while it is
// read; one announced too long for what is left is refused before it is read, one that
// grows past it (chunked) while it is sent, each with 503, a French text and Retry-After;
// the last eighth stays for small bodies; a streamed body counts its read buffer and its
// piece. A read buffer past its first 4 KiB counts too: a long header takes from the
// budget, and is refused when it is full while the page's requests pass. A smaller budget
// than the program's, for speed: the same count runs over it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "http/raw_http.hpp"
#include "http/web.hpp"

namespace {

using testing_support::RawAnswer;
using testing_support::RawClient;
using web::Request;
using web::Response;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kBudget = 16 * kMiB;  // the last 2 MiB for bodies of at most 1 MiB
constexpr std::uint64_t kPiece = web::kBodyPieceBytes;  // a body's read buffer, 64 KiB

class Budget : public ::testing::Test {
 protected:
  void SetUp() override {
    app.route("/echo", {"POST"}, "echo", [this](Request& r) {
      ++echoed;
      return Response::text(std::to_string(r.body.size()), "text/plain");
    });
    // Holds its request, body and all, until released.
    app.route("/hold", {"POST"}, "hold", [this](Request& r) {
      {
        std::lock_guard lock(mutex);
        ++holding;
      }
      entered.notify_all();
      release.wait();
      return Response::text(std::to_string(r.body.size()), "text/plain");
    });
    app.route(
        "/stream", {"POST"}, "stream",
        [this](Request& r) {
          std::size_t size = 0;
          while (auto piece = r.read_body()) {
            size += piece->size();
            streamed_peak = std::max(streamed_peak.load(), server->held_bodies().now);
          }
          return Response::text(std::to_string(size), "text/plain");
        },
        64 * kMiB, web::BodyMode::kStream);
    app.route("/ping", {"GET"}, "ping", [](Request&) { return Response::text("pong", "text/plain"); });
    web::ServerLimits limits;
    limits.body_budget = kBudget;
    limits.min_body_rate = 0;  // the held bodies wait as long as the test needs
    limits.header_timeout = std::chrono::minutes(10);  // and so do the held headers
    server = std::make_unique<web::Server>(app, limits);
    port = server->bind("127.0.0.1", 0);
    server->start();
  }
  void TearDown() override {
    release_all.set_value();
    server->stop();
  }

  std::string head(const std::string& path, std::uint64_t length) const {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  // Waits until what the server holds is `now`, `buffers` of it in read buffers (a safety
  // net against a hang, not a measure).
  bool held_reaches(std::uint64_t now, std::uint64_t buffers) {
    for (int i = 0; i < 3000; ++i) {
      const auto held = server->held_bodies();
      if (held.now == now && held.buffers == buffers) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string ping(std::size_t pad = 0) const {
    return "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Pad: " + std::string(pad, 'p');
  }
  // Waits until `count` requests are in /hold (a safety net against a hang, not a measure).
  bool holding_reaches(int count) {
    std::unique_lock lock(mutex);
    return entered.wait_for(lock, std::chrono::seconds(30), [&] { return holding >= count; });
  }
  static void expect_refused(const std::optional<RawAnswer>& answer) {
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->header("Retry-After"), "5");
    EXPECT_NE(answer->body.find("Le serveur reçoit déjà trop de données à la fois."), std::string::npos) << answer->body;
  }

  web::Application app{"test"};
  std::unique_ptr<web::Server> server;
  int port = 0;
  std::mutex mutex;
  std::condition_variable entered;
  int holding = 0;
  std::promise<void> release_all;
  std::shared_future<void> release = release_all.get_future().share();
  std::atomic<int> echoed{0};
  std::atomic<std::uint64_t> streamed_peak{0};
};

TEST_F(Budget, BodiesShareOneBudget) {
  // A body of 8 MiB, held by its handler: its buffer is made to its length, and while it
  // grew its last buffer and the one before (4 MiB) were counted together, with the read
  // buffer it came through, given back once it was whole.
  RawClient first(port, 30'000);
  ASSERT_TRUE(first.send(head("/hold", 8 * kMiB) + std::string(8 * kMiB, 'a')));
  ASSERT_TRUE(holding_reaches(1));
  EXPECT_EQ(server->held_bodies().now, 8 * kMiB);
  EXPECT_EQ(server->held_bodies().buffers, 0u);
  EXPECT_EQ(server->held_bodies().peak, 12 * kMiB + kPiece);
  // 4 MiB less that read buffer takes 6 MiB with it while it grows: 14 MiB, all that
  // large bodies may use.
  RawClient second(port, 30'000);
  ASSERT_TRUE(second.send(head("/hold", 4 * kMiB - kPiece) + std::string(4 * kMiB - kPiece, 'b')));
  ASSERT_TRUE(holding_reaches(2));
  EXPECT_EQ(server->held_bodies().now, 12 * kMiB - kPiece);
  EXPECT_EQ(server->held_bodies().peak, 14 * kMiB);

  struct Case {
    const char* name;
    std::string request;
    int status;
    bool sent_whole;  // the server may close before the rest of the body is sent
  };
  const std::string chunk = "100000\r\n" + std::string(kMiB, 'c') + "\r\n";
  const std::vector<Case> cases = {
      {"a small body takes the part kept for small ones", head("/echo", kMiB) + std::string(kMiB, 's'), 200, true},
      {"one byte more is a large body: refused before it is read", head("/echo", kMiB + 1), 503, false},
      {"a chunked body refused as it grows past the budget",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunk + chunk + chunk + "0\r\n\r\n",
       503, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port, 30'000);
    const bool sent = client.send(c.request);
    if (c.sent_whole) {
      ASSERT_TRUE(sent);
    }
    const auto answer = client.read_answer();
    if (c.status == 200) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, std::to_string(kMiB));
    } else {
      expect_refused(answer);
      EXPECT_TRUE(client.closed_by_server());
    }
  }
  EXPECT_EQ(echoed.load(), 1);
  EXPECT_LE(server->held_bodies().peak, kBudget);

  // A streamed body of 20 MiB, more than the whole budget, is not held: it passes.
  RawClient upload(port, 30'000);
  ASSERT_TRUE(upload.send(head("/stream", 20 * kMiB) + std::string(20 * kMiB, 'u')));
  const auto uploaded = upload.read_answer();
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->body, std::to_string(20 * kMiB));
  EXPECT_EQ(streamed_peak.load(), 12 * kMiB - kPiece + 2 * kPiece) << "its read buffer and its piece";

  // The held bodies' handlers end: what they took is given back, and so are their
  // connections' buffers once each answer is written, which the client may see first.
  release_all.set_value();
  release_all = std::promise<void>();
  for (RawClient* client : {&first, &second}) {
    const auto answer = client->read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  EXPECT_TRUE(held_reaches(0, 0)) << server->held_bodies().now << " held, " << server->held_bodies().buffers
                                  << " in buffers";
}

TEST_F(Budget, ABodyThatFitsExactlyIsRead) {
  // 5 MiB held; a body of 5 MiB less its read buffer then takes 9 MiB with it while it
  // grows: 14 MiB exactly.
  RawClient first(port, 30'000);
  ASSERT_TRUE(first.send(head("/hold", 5 * kMiB) + std::string(5 * kMiB, 'a')));
  ASSERT_TRUE(holding_reaches(1));
  const std::uint64_t fits = 5 * kMiB - kPiece;
  for (const auto& [length, status] : std::vector<std::pair<std::uint64_t, int>>{{fits + 1, 503}, {fits, 200}}) {
    SCOPED_TRACE(length);
    RawClient client(port, 30'000);
    (void)client.send(head("/echo", length));
    if (status == 200) {
      ASSERT_TRUE(client.send(std::string(length, 'b')));
    }
    const auto answer = client.read_answer();
    if (status == 503) {
      expect_refused(answer);
    } else {
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
    }
  }
  EXPECT_EQ(server->held_bodies().peak, 14 * kMiB);
}

TEST_F(Budget, ABodyCutShortGivesBackWhatItTook) {
  {
    RawClient client(port, 30'000);
    ASSERT_TRUE(client.send(head("/echo", 4 * kMiB) + std::string(3 * kMiB, 'a')));
    // The server has the 3 MiB once its buffer is the last one, made to the length, beside
    // the read buffer they come through.
    for (int i = 0; i < 3000 && server->held_bodies().now != 4 * kMiB + kPiece; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server->held_bodies().now, 4 * kMiB + kPiece);
    EXPECT_EQ(server->held_bodies().buffers, kPiece);
  }
  // The client went: so does its body's share.
  for (int i = 0; i < 3000 && server->held_bodies().now != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server->held_bodies().now, 0u);
  EXPECT_EQ(echoed.load(), 0);
}

TEST_F(Budget, ManyConnectionsHoldTheirBodiesAndReadBuffersWithinTheBudget) {
  // Connection after connection sends a body of 512 KiB but its last byte: each holds the
  // body and the 64 KiB it is read through, 576 KiB, and took 832 KiB while it grew. The
  // 28th fits exactly (27 x 576 KiB + 832 KiB = 16 MiB); the 29th is refused before its
  // body is read, and so are the rest.
  constexpr std::uint64_t kLength = 512 * kKiB;
  constexpr std::uint64_t kHeld = kLength + kPiece;
  std::vector<std::unique_ptr<RawClient>> kept;
  std::vector<std::unique_ptr<RawClient>> refused;
  for (int k = 0; k < 32; ++k) {
    SCOPED_TRACE(k);
    auto client = std::make_unique<RawClient>(port, 30'000);
    ASSERT_TRUE(client->send(head("/echo", kLength)));
    if (client->readable(0) || !client->send(std::string(kLength - 1, 'm')) || client->readable(0)) {
      refused.push_back(std::move(client));
      continue;
    }
    // Read whole but its last byte, or refused while it grew: the next comes after.
    for (int i = 0; i < 3000 && server->held_bodies().now != (kept.size() + 1) * kHeld && !client->readable(0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (client->readable(0) ? refused : kept).push_back(std::move(client));
  }
  EXPECT_EQ(kept.size(), 28u);
  ASSERT_TRUE(held_reaches(kept.size() * kHeld, kept.size() * kPiece));
  EXPECT_EQ(server->held_bodies().peak, kBudget);
  for (const auto& client : refused) expect_refused(client->read_answer());
  // The page's requests still pass.
  RawClient page(port, 30'000);
  ASSERT_TRUE(page.send(ping() + "\r\n\r\n"));
  const auto pong = page.read_answer();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->body, "pong");
  // They go: so does all they held.
  kept.clear();
  EXPECT_TRUE(held_reaches(0, 0));
  EXPECT_EQ(echoed.load(), 0);
}

TEST_F(Budget, AHeaderPastTheFreePartOfItsBufferTakesFromTheBudget) {
  // Headers held unfinished: their buffers double from 4 KiB to hold them, each size past
  // the first 4 KiB counted whole. 255 of 64 KiB, then one each of 32, 16, 8 and 8 KiB fill
  // the budget exactly.
  std::vector<std::unique_ptr<RawClient>> holders;
  std::uint64_t buffers = 0;
  const auto hold = [&](std::size_t pad, std::uint64_t buffer) {
    auto client = std::make_unique<RawClient>(port, 30'000);
    if (!client->send(ping(pad))) return false;
    holders.push_back(std::move(client));
    buffers += buffer;
    return held_reaches(buffers, buffers);
  };
  for (int k = 0; k < 255; ++k) ASSERT_TRUE(hold(40 * kKiB, 64 * kKiB)) << k;
  for (const auto& [pad, buffer] : std::vector<std::pair<std::size_t, std::uint64_t>>{
           {20 * kKiB, 32 * kKiB}, {10 * kKiB, 16 * kKiB}, {5 * kKiB, 8 * kKiB}, {5 * kKiB, 8 * kKiB}}) {
    ASSERT_TRUE(hold(pad, buffer)) << pad;
  }
  EXPECT_EQ(buffers, kBudget);
  // Full: a header of 5 KiB more is refused, and so is the smallest body, which needs a
  // read buffer; a request within the first 4 KiB is answered.
  RawClient longer(port, 30'000);
  ASSERT_TRUE(longer.send(ping(5 * kKiB) + "\r\n\r\n"));
  expect_refused(longer.read_answer());
  RawClient small(port, 30'000);
  ASSERT_TRUE(small.send(head("/echo", 2) + "ok"));
  expect_refused(small.read_answer());
  RawClient page(port, 30'000);
  ASSERT_TRUE(page.send(ping(3 * kKiB) + "\r\n\r\n"));
  const auto pong = page.read_answer();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->body, "pong");
  EXPECT_LE(server->held_bodies().peak, kBudget);
  // One holder ends its header: answered, its buffer goes back to the free part.
  ASSERT_TRUE(holders.front()->send("\r\n\r\n"));
  const auto answered = holders.front()->read_answer();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, "pong");
  EXPECT_TRUE(held_reaches(kBudget - 64 * kKiB, kBudget - 64 * kKiB));
  holders.clear();
  EXPECT_TRUE(held_reaches(0, 0));
  RawClient again(port, 30'000);
  ASSERT_TRUE(again.send(ping(5 * kKiB) + "\r\n\r\n"));
  const auto read = again.read_answer();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
}

}  // namespace
