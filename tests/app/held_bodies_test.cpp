// Sixteen local programs each send 60 MiB to POST /api/recettes/apercu of the real
// application at once and hold back the last byte: the server holds no more than its
// budget (each body it keeps counted to its last byte, with the read buffer it comes
// through), the others are told to come back with 503, and the page is answered meanwhile.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "app/app.hpp"
#include "http/raw_http.hpp"
#include "http/web.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::RawAnswer;
using testing_support::RawClient;

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(HeldBodies, SixteenLargeBodiesStayWithinTheBudgetAndThePageIsAnswered) {
  testing_support::TempDir root;
  testing_support::write_file(root / "static/index.html", "<body>page</body>");
  app::Options options;
  options.edition = "perso";
  options.root = root.path();
  options.mix.library_root = root / "memoire";
  options.cleaner_journal = root / "support/cleaner-journal.json";
  auto web = app::build_app(std::move(options));
  const std::string token = web->activer_garde();
  web::ServerLimits limits;
  // The held bodies stay as long as the test needs; the budget is the program's.
  limits.min_body_rate = 0;
  limits.body_timeout = std::chrono::minutes(10);
  web::Server server(web->application(), limits);
  const int port = server.bind("127.0.0.1", 0);
  server.start();
  const std::uint64_t budget = limits.body_budget;
  const std::uint64_t large_part = budget - budget / 8;  // what bodies over 1 MiB may take

  const std::string head = "POST /api/recettes/apercu HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nCookie: mb_jeton=" + token + "\r\nContent-Type: application/json\r\n";
  const std::uint64_t length = 60 * kMiB;
  const std::string body(length - 1, ' ');  // the last byte never comes
  struct Sender {
    std::unique_ptr<RawClient> client;
    bool refused = false;
    std::optional<RawAnswer> answer;
  };
  std::vector<Sender> senders(16);
  std::vector<std::thread> threads;
  for (auto& sender : senders) {
    sender.client = std::make_unique<RawClient>(port, 60'000);
    threads.emplace_back([&, client = sender.client.get()] {
      if (!client->send(head + "Content-Length: " + std::to_string(length) + "\r\n\r\n")) return;
      for (std::size_t at = 0; at < body.size(); at += 256 * 1024) {
        if (client->readable(0) || !client->send(std::string_view(body).substr(at, 256 * 1024))) return;
      }
    });
  }
  for (auto& t : threads) t.join();

  // Each body is kept whole (its buffer made to its length), or refused, possibly after
  // its client sent it all: until the count says so, the refusals are collected.
  std::size_t kept = 0;
  for (int round = 0; round < 6000; ++round) {
    kept = 0;
    for (auto& sender : senders) {
      if (!sender.refused && sender.client->readable(0)) {
        sender.refused = true;
        sender.answer = sender.client->read_answer();
      }
      if (!sender.refused) ++kept;
    }
    if (server.held_bodies().now == kept * (length + web::kBodyPieceBytes)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Each with the read buffer it comes through.
  ASSERT_EQ(server.held_bodies().now, kept * (length + web::kBodyPieceBytes));
  EXPECT_EQ(server.held_bodies().buffers, kept * web::kBodyPieceBytes);
  EXPECT_GE(kept, 1u);
  // No more bodies than fit with the growth of the last one: 3 of 60 MiB in 224 MiB.
  EXPECT_LE(kept, 3u);
  EXPECT_LE(server.held_bodies().peak, large_part);
  for (const auto& sender : senders) {
    if (!sender.refused) continue;
    ASSERT_TRUE(sender.answer) << "a refused body's client got no answer";
    EXPECT_EQ(sender.answer->status, 503);
    EXPECT_EQ(sender.answer->header("Retry-After"), "5");
    EXPECT_EQ(nlohmann::json::parse(sender.answer->body)["error"], web::kBodyBudgetMessage);
  }

  // Meanwhile the page is answered: a JSON answer, and a small body its route reads.
  RawClient page(port);
  ASSERT_TRUE(page.send("GET /api/history HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nCookie: mb_jeton=" + token + "\r\n\r\n"));
  const auto history = page.read_answer();
  ASSERT_TRUE(history);
  EXPECT_EQ(history->status, 200);
  ASSERT_TRUE(page.send(head + "Content-Length: 3\r\n\r\n[1]"));
  const auto small = page.read_answer();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 400);
  EXPECT_EQ(nlohmann::json::parse(small->body)["error"], "La demande de correction est illisible.");
  EXPECT_EQ(server.held_bodies().now, kept * (length + web::kBodyPieceBytes)) << "the held bodies are still there";
  server.stop();
}

}  // namespace
