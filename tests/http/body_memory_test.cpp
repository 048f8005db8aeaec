// The memory a request body takes grows with the bytes that came, never with the length
// the client announced: local programs announcing large bodies and sending a few bytes
// must not make the server hold that much each. This program counts the allocations made
// through operator new (allocation_count.cpp), so it runs alone.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "http/allocation_count.hpp"
#include "http/raw_http.hpp"
#include "http/web.hpp"

namespace {

using testing_support::RawClient;
using web::Request;
using web::Response;

// Bytes that differ from one place to the next, so that a piece put at the wrong place shows.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return out;
}

TEST(BodyMemory, ABodyTakesMemoryAsItsBytesComeNotAsAnnounced) {
  web::Application app("test");
  std::atomic<bool> exact{false};
  app.route("/echo", {"POST"}, "echo", [&exact](Request& r) {
    exact = r.body == pattern(r.body.size());
    return Response::text(std::to_string(r.body.size()), "text/plain");
  });
  web::ServerLimits limits;
  // A body that stops coming is ended at once; any whole body here comes far faster.
  limits.min_body_rate = 64 * 1024;
  limits.body_rate_window = std::chrono::milliseconds(300);
  web::Server server(app, limits);
  const int port = server.bind("127.0.0.1", 0);
  server.start();

  struct Case {
    const char* name;
    std::size_t announced;
    std::size_t sent;
    std::size_t most_memory;  // the largest allocation allowed meanwhile
  };
  const Case cases[] = {
      {"60 MiB announced, a few bytes sent", std::size_t{60} << 20, 100, std::size_t{1} << 20},
      {"8 MiB announced, 100 KiB sent", std::size_t{8} << 20, 100 * 1024, std::size_t{1} << 20},
      {"3 MiB announced and sent", std::size_t{3} << 20, std::size_t{3} << 20, std::size_t{8} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Length: " + std::to_string(c.announced) + "\r\n\r\n";
    const std::string body = pattern(c.sent);
    RawClient client(port);
    testing_support::allocations::reset_largest();
    ASSERT_TRUE(client.send(head + body));
    if (c.sent < c.announced) {
      // The server gives up on the rest; by then it has read what came.
      EXPECT_TRUE(client.closed_by_server());
    } else {
      const auto answer = client.read_answer();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body, std::to_string(c.sent));
      EXPECT_TRUE(exact) << "the body's bytes were not kept in order";
    }
    EXPECT_LE(testing_support::allocations::largest(), c.most_memory);
  }
  server.stop();
}

}  // namespace
