// The bodies read whole share one budget across all connections: a body holds its buffer,
// made to its announced length, from its first byte to its handler's end; one announced
// too long for what is left is refused before it is read, one that grows past it (chunked)
// while it is sent, each with 503, a French text and Retry-After; the last eighth stays for
// small bodies; a streamed body is not counted. A smaller budget than the program's, for
// speed: the same count runs over it.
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
constexpr std::uint64_t kBudget = 16 * kMiB;  // the last 2 MiB for bodies of at most 1 MiB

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
    web::ServerLimits limits;
    limits.body_budget = kBudget;
    limits.min_body_rate = 0;  // the held bodies wait as long as the test needs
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
  // grew its last buffer and the one before (4 MiB) were counted together.
  RawClient first(port, 30'000);
  ASSERT_TRUE(first.send(head("/hold", 8 * kMiB) + std::string(8 * kMiB, 'a')));
  ASSERT_TRUE(holding_reaches(1));
  EXPECT_EQ(server->held_bodies().now, 8 * kMiB);
  EXPECT_EQ(server->held_bodies().peak, 12 * kMiB);
  // 4 MiB more takes 6 MiB while it grows: 14 MiB, all that large bodies may use.
  RawClient second(port, 30'000);
  ASSERT_TRUE(second.send(head("/hold", 4 * kMiB) + std::string(4 * kMiB, 'b')));
  ASSERT_TRUE(holding_reaches(2));
  EXPECT_EQ(server->held_bodies().now, 12 * kMiB);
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
  EXPECT_EQ(streamed_peak.load(), 12 * kMiB);

  // The held bodies' handlers end: what they took is given back before they are answered.
  release_all.set_value();
  release_all = std::promise<void>();
  for (RawClient* client : {&first, &second}) {
    const auto answer = client->read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  EXPECT_EQ(server->held_bodies().now, 0u);
}

TEST_F(Budget, ABodyThatFitsExactlyIsRead) {
  // 5 MiB held; a body of 5 MiB then takes 9 MiB while it grows: 14 MiB exactly.
  RawClient first(port, 30'000);
  ASSERT_TRUE(first.send(head("/hold", 5 * kMiB) + std::string(5 * kMiB, 'a')));
  ASSERT_TRUE(holding_reaches(1));
  for (const auto& [length, status] : std::vector<std::pair<std::uint64_t, int>>{{5 * kMiB + 1, 503}, {5 * kMiB, 200}}) {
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
    // The server has the 3 MiB once its buffer is the last one, made to the length.
    for (int i = 0; i < 3000 && server->held_bodies().now != 4 * kMiB; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server->held_bodies().now, 4 * kMiB);
  }
  // The client went: so does its body's share.
  for (int i = 0; i < 3000 && server->held_bodies().now != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server->held_bodies().now, 0u);
  EXPECT_EQ(echoed.load(), 0);
}

}  // namespace
