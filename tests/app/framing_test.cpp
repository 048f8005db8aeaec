// No page of another program on this machine may frame the application: every answer the
// real application sends through its server, pages, files, JSON and errors alike, forbids
// framing in both the old and the current header.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "http/raw_http.hpp"
#include "http/web.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::RawClient;

// Uses a real server and raw requests rather than calling the dispatch directly, so the headers
// are checked as a client receives them. The token is needed for the two /api/ rows to get past
// the guard.
TEST(Framing, EveryAnswerForbidsFraming) {
  testing_support::TempDir root;
  testing_support::write_file(root / "static/index.html", "<body>page</body>");
  testing_support::write_file(root / "static/app.css", "body {}");
  app::Options options;
  options.edition = "perso";
  options.root = root.path();
  options.mix.library_root = root / "memoire";
  options.cleaner_journal = root / "support/cleaner-journal.json";
  auto web = app::build_app(std::move(options));
  const std::string token = web->activer_garde();
  web::Server server(web->application());
  // Port 0 lets the system pick a free port, so parallel runs do not collide; bind returns the
  // port chosen, which the clients and the Host header then use.
  const int port = server.bind("127.0.0.1", 0);
  server.start();

  struct Case {
    std::string name, target;
    int status;
    bool head = false;
  };
  const std::vector<Case> cases{
      {"the home page", "/", 200},
      {"the home page, HEAD", "/", 200, true},
      {"a static file", "/static/app.css", 200},
      {"a byte range of a static file", "/static/app.css", 206},
      {"a JSON answer", "/api/history", 200},
      {"an error page", "/nowhere", 404},
      {"a JSON error", "/api/nowhere", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    std::string request = std::string(c.head ? "HEAD " : "GET ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\nCookie: mb_jeton=" + token + "\r\n";
    // The expected status also selects the request: 206 asks for bytes 0 to 3, the four letters
    // "body" of the stylesheet.
    if (c.status == 206) request += "Range: bytes=0-3\r\n";
    ASSERT_TRUE(client.send(request + "\r\n"));
    // The reader is told about HEAD because such an answer has no body, even when its headers
    // announce a length.
    const auto answer = client.read_answer(c.head);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->headers.count("x-frame-options"), 1u);
    EXPECT_EQ(answer->header("X-Frame-Options"), "DENY");
    EXPECT_EQ(answer->headers.count("content-security-policy"), 1u);
    EXPECT_EQ(answer->header("Content-Security-Policy"), "frame-ancestors 'none'");
  }
  server.stop();
}

}  // namespace
