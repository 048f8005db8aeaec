// Body limits per route over HTTP: an upload route declares a limit above the server's
// 64 MiB and takes a 100 MiB file that every other route refuses with 413; a route's own
// limit holds for declared lengths and for chunked bodies alike.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/raw_http.hpp"
#include "http/web.hpp"

namespace {

using testing_support::RawClient;
using web::Request;
using web::Response;

constexpr std::uint64_t kUploadLimit = 157'286'400;  // the tracklist reader's largest file
constexpr std::uint64_t kSmallLimit = 1000;

std::string chunked(std::size_t size) {
  std::string out;
  constexpr std::size_t kPiece = 400;
  for (std::size_t sent = 0; sent < size; sent += kPiece) {
    const std::size_t n = std::min(kPiece, size - sent);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    out += line + std::string(n, 'c') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

class RouteBodyLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    auto size_of = [](Request& r) { return Response::text(std::to_string(r.body.size()), "text/plain"); };
    web::RouteGroup catalogue("catalogue", "/api/studio/catalogue");
    catalogue.post("/tracklist", "tracklist", size_of, kUploadLimit);
    catalogue.post("/brouillon", "brouillon", size_of);
    app.mount(catalogue);
    app.route("/petit", {"POST"}, "petit", size_of, kSmallLimit);
    server = std::make_unique<web::Server>(app);
    port = server->bind("127.0.0.1", 0);
    server->start();
  }
  void TearDown() override { server->stop(); }

  // The status of one POST. A body refused on its declared length is never read: such
  // cases send the header alone.
  int post(const std::string& path, const std::string& framing, const std::string& body) {
    RawClient client(port, 60'000);
    EXPECT_TRUE(client.connected());
    const std::string head =
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing + "Content-Type: text/xml\r\n\r\n";
    client.send(head + body);
    const auto answer = client.read_answer();
    if (!answer) return 0;
    last_body = answer->body;
    return answer->status;
  }

  static std::string length(std::uint64_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

  web::Application app{"test"};
  std::unique_ptr<web::Server> server;
  int port = 0;
  std::string last_body;
};

TEST_F(RouteBodyLimit, AHundredMebibyteUploadPassesOnlyTheRouteThatDeclaresIt) {
  const std::string file(100 * 1024 * 1024, 'x');
  EXPECT_EQ(post("/api/studio/catalogue/tracklist", length(file.size()), file), 200);
  EXPECT_EQ(last_body, std::to_string(file.size()));
  EXPECT_EQ(post("/api/studio/catalogue/brouillon", length(file.size()), ""), 413);
  EXPECT_EQ(post("/petit", length(file.size()), ""), 413);
}

TEST_F(RouteBodyLimit, ARouteHoldsItsOwnLimitForLengthsAndChunks) {
  struct Case {
    std::string path;
    std::string framing;
    std::string body;
    int status;
  };
  const std::string chunked_header = "Transfer-Encoding: chunked\r\n";
  const std::vector<Case> cases{
      {"/petit", length(kSmallLimit), std::string(kSmallLimit, 'a'), 200},
      {"/petit", length(kSmallLimit + 1), "", 413},
      {"/petit", chunked_header, chunked(kSmallLimit), 200},
      {"/petit", chunked_header, chunked(kSmallLimit + 1), 413},
      {"/api/studio/catalogue/tracklist", length(kUploadLimit + 1), "", 413},
      {"/api/studio/catalogue/brouillon", length(64 * 1024 * 1024 + 1), "", 413},
      {"/api/studio/catalogue/brouillon", length(2000), std::string(2000, 'b'), 200},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.path, c.framing, c.body), c.status) << c.path << " " << c.framing;
}

}  // namespace
