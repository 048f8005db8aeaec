// The text side of HTTP on its own: targets, byte ranges, answer heads, chunks; and the
// pool that handlers run on.
#include "http/wire.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/handler_pool.hpp"

namespace {

using web::wire::Range;

TEST(Wire, Targets) {
  struct Case {
    std::string target;
    bool ok;
    std::string path;
    std::multimap<std::string, std::string> args;
    std::optional<std::string> authority;
  };
  // In the query, "flag" gets an empty value, while "=v", which has no name, and the empty piece
  // of "&&" are dropped. Both "since" values are kept, in order. The path with the NUL byte gives
  // its length, 14, because the literal would otherwise end at that byte. A full URL yields its
  // host and port as authority, with "/" for a missing path; an empty host or a user name makes it
  // invalid.
  const std::vector<Case> cases{
      {"/api/history", true, "/api/history", {}, std::nullopt},
      {"/a%20b/c%2Fd", true, "/a b/c/d", {}, std::nullopt},
      {"/a+b", true, "/a+b", {}, std::nullopt},  // "+" is a blank only in a query
      {"/x?since=3&url=https%3A%2F%2Fs.com%2Fa+b&flag&=v&&since=4", true, "/x",
       {{"since", "3"}, {"url", "https://s.com/a b"}, {"flag", ""}, {"since", "4"}}, std::nullopt},
      {"/static/a%00.mp3", true, std::string("/static/a\0.mp3", 14), {}, std::nullopt},
      {"/bad%zz%4", true, "/bad%zz%4", {}, std::nullopt},
      // Hex digits of either case, at both ends of each range; a half-valid escape stays as it is.
      {"/%2f%2F%4a%4A%6f%6F%7e%09%30", true, "///JJoo~\t0", {}, std::nullopt},
      {"/bad%2z%z2%2g%g2%2G", true, "/bad%2z%z2%2g%g2%2G", {}, std::nullopt},
      {"/end%41", true, "/endA", {}, std::nullopt},
      {"http://127.0.0.1:8123/api/history?a=1", true, "/api/history", {{"a", "1"}}, "127.0.0.1:8123"},
      {"HTTP://localhost", true, "/", {}, "localhost"},
      {"https://evil.example?q=1", true, "/", {{"q", "1"}}, "evil.example"},
      {"http:///path", false, "", {}, std::nullopt},
      {"http://user@host/path", false, "", {}, std::nullopt},
      {"ftp://host/path", false, "", {}, std::nullopt},
      {"*", false, "", {}, std::nullopt},
      {"host:80", false, "", {}, std::nullopt},
      {"relative/path", false, "", {}, std::nullopt},
      {"", false, "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto t = web::wire::parse_target(c.target);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!t) continue;
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->args, c.args);
    EXPECT_EQ(t->authority, c.authority);
  }
}

// The decoder reads only the text it is given, even when more bytes follow it in memory
// (a request target is a view into the read buffer).
TEST(Wire, EscapesNeverReadPastTheText) {
  const std::string buffer = "/a%41%4142";
  struct Case {
    std::size_t length;
    std::string path;
  };
  const std::vector<Case> cases{{3, "/a%"}, {4, "/a%4"}, {5, "/aA"}, {7, "/aA%4"}, {8, "/aAA"}};
  for (const auto& c : cases) {
    // A view of the buffer and not a copy, so the bytes after the cut really follow in memory.
    // With length 4 the text is "/a%4" and the "1" behind it must not complete the escape; with
    // length 5 it belongs to the text and "%41" becomes "A".
    const auto t = web::wire::parse_target(std::string_view(buffer).substr(0, c.length));
    ASSERT_TRUE(t) << c.length;
    EXPECT_EQ(t->path, c.path) << c.length;
  }
}

TEST(Wire, ByteRanges) {
  struct Case {
    std::string header;
    std::uint64_t size;
    Range::Kind kind;
    std::uint64_t first, last;
  };
  // Both ends are included and the last is cut to size - 1: "500-99999999999999999" of 1000 gives
  // 500 to 999. "-100" means the last 100 bytes, 900 to 999, and "-5000" starts at 0. A
  // well-formed range that covers no byte is unsatisfiable, such as "1000-", "-0" or "0-" of an
  // empty file. Malformed text, several ranges at once or a start too large for 64 bits count as
  // no range: kWhole.
  const std::vector<Case> cases{
      {"bytes=0-99", 1000, Range::Kind::kPart, 0, 99},
      {"bytes=100-", 1000, Range::Kind::kPart, 100, 999},
      {"bytes=-100", 1000, Range::Kind::kPart, 900, 999},
      {"bytes=-5000", 1000, Range::Kind::kPart, 0, 999},
      {"bytes=-1", 1000, Range::Kind::kPart, 999, 999},
      {"bytes=-1000", 1000, Range::Kind::kPart, 0, 999},
      {"bytes=0-0", 1, Range::Kind::kPart, 0, 0},
      {"\tbytes\t=\t2-\t", 1000, Range::Kind::kPart, 2, 999},
      {"bytes=999-999", 1000, Range::Kind::kPart, 999, 999},
      {"bytes=500-99999999999999999", 1000, Range::Kind::kPart, 500, 999},
      {" Bytes = 1 - 2 ", 1000, Range::Kind::kPart, 1, 2},
      {"bytes=1000-", 1000, Range::Kind::kUnsatisfiable, 0, 0},
      {"bytes=1000-2000", 1000, Range::Kind::kUnsatisfiable, 0, 0},
      {"bytes=-0", 1000, Range::Kind::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, Range::Kind::kUnsatisfiable, 0, 0},
      {"bytes=-5", 0, Range::Kind::kUnsatisfiable, 0, 0},
      {"", 1000, Range::Kind::kWhole, 0, 0},
      {"bytes", 1000, Range::Kind::kWhole, 0, 0},
      {"bytes=abc", 1000, Range::Kind::kWhole, 0, 0},
      {"bytes=5-1", 1000, Range::Kind::kWhole, 0, 0},
      {"bytes=+1-2", 1000, Range::Kind::kWhole, 0, 0},
      {"bytes=1-2-3", 1000, Range::Kind::kWhole, 0, 0},
      {"bytes=-", 1000, Range::Kind::kWhole, 0, 0},
      {"bytes=0-1,3-4", 1000, Range::Kind::kWhole, 0, 0},
      {"items=0-1", 1000, Range::Kind::kWhole, 0, 0},
      {"bytes=99999999999999999999999-", 1000, Range::Kind::kWhole, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + " of " + std::to_string(c.size));
    const auto r = web::wire::byte_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == Range::Kind::kPart) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
}

TEST(Wire, AnswerHeadsCannotBeSplitAndFramingIsOurs) {
  web::Headers headers;
  // CR and LF become a blank each, hence the two blanks in the expected line: the text after them
  // stays inside this value and can't start a header of its own.
  headers.emplace("Content-Disposition", "attachment; filename=\"a\r\nSet-Cookie: x=1\"");
  // Dropped in the output: the length comes from framing.content_length, 5, so the head can't
  // announce two different lengths.
  headers.emplace("Content-Length", "999");
  headers.emplace("X-Zero", std::string("a\0b", 3));
  web::wire::Framing framing;
  framing.content_length = 5;
  EXPECT_EQ(web::wire::head(200, headers, "text/plain", framing),
            "HTTP/1.1 200 OK\r\n"
            "Content-Disposition: attachment; filename=\"a  Set-Cookie: x=1\"\r\n"
            "X-Zero: a b\r\n"
            "Content-Type: text/plain\r\n"
            "X-Frame-Options: DENY\r\n"
            "Content-Security-Policy: frame-ancestors 'none'\r\n"
            "Content-Length: 5\r\n\r\n");

  web::Headers typed;
  // A type set by the answer itself wins over the "text/plain" argument and keeps its own
  // spelling.
  typed.emplace("content-type", "image/png");
  framing = {};
  framing.chunked = true;
  framing.close = true;
  EXPECT_EQ(web::wire::head(206, typed, "text/plain", framing),
            "HTTP/1.1 206 Partial Content\r\ncontent-type: image/png\r\nX-Frame-Options: DENY\r\n"
            "Content-Security-Policy: frame-ancestors 'none'\r\nTransfer-Encoding: chunked\r\n"
            "Connection: close\r\n\r\n");
  // Reset first, or chunked and close would carry over from the block above. The length 0 is set
  // but not written, since a 304 has no body.
  framing = {};
  framing.content_length = 0;
  framing.keep_alive_1_0 = true;
  EXPECT_EQ(web::wire::head(304, {}, "text/plain", framing),
            "HTTP/1.1 304 Not Modified\r\nX-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"
            "Connection: keep-alive\r\n\r\n");

  // An answer that frames itself otherwise keeps its own fields, each once.
  web::Headers own;
  own.emplace("x-frame-options", "SAMEORIGIN");
  // The answer's policy replaces the default one whole; nothing is merged. Fields come out sorted
  // by name without regard to case, so this one precedes x-frame-options although it was added
  // second.
  own.emplace("Content-Security-Policy", "default-src 'self'; frame-ancestors 'self'");
  framing = {};
  framing.content_length = 0;
  EXPECT_EQ(web::wire::head(200, own, "", framing),
            "HTTP/1.1 200 OK\r\nContent-Security-Policy: default-src 'self'; frame-ancestors 'self'\r\n"
            "x-frame-options: SAMEORIGIN\r\nContent-Length: 0\r\n\r\n");

  // Informational answers, 204 and 304 carry no body, hence neither its type nor its length.
  struct Bodiless {
    int status;
    bool bodiless;
  };
  // The values sit on both sides of each limit: 199 and 200, then the neighbours of 204 and of
  // 304.
  const std::vector<Bodiless> statuses{{100, true},  {101, true},  {199, true},  {200, false}, {203, false},
                                       {204, true},  {205, false}, {303, false}, {304, true},  {305, false}};
  for (const auto& c : statuses) {
    framing = {};
    framing.content_length = 7;
    const std::string h = web::wire::head(c.status, {}, "text/plain", framing);
    EXPECT_EQ(h.find("Content-Type: text/plain\r\n") == std::string::npos, c.bodiless) << c.status;
    EXPECT_EQ(h.find("Content-Length: 7\r\n") == std::string::npos, c.bodiless) << c.status;
  }

  EXPECT_EQ(web::wire::chunk("hello"), "5\r\nhello\r\n");
  // The size is written in hexadecimal: 300 = 1*256 + 2*16 + 12, so "12c".
  EXPECT_EQ(web::wire::chunk(std::string(300, 'x')), "12c\r\n" + std::string(300, 'x') + "\r\n");
}

TEST(HandlerPool, BoundedThreadsQueueTheRestAndCloseDropsTheQueued) {
  // Declared before the mutex and the counters that its tasks use, so those are destroyed first;
  // close() must therefore find nothing running before the test returns.
  web::HandlerPool pool(2);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  auto blocking = [&] {
    // Counted before the lock is asked for, so the test can see that a task has begun while it is
    // still blocked.
    ++started;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    ++finished;
  };
  ASSERT_TRUE(pool.submit(blocking));
  ASSERT_TRUE(pool.submit(blocking));
  ASSERT_TRUE(pool.submit(blocking));  // waits: both threads are taken
  // Queued behind the third task. It raises neither counter, so the counts below stay at three
  // although four tasks were submitted.
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("a failing task ends alone"); }));
  while (started.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_EQ(pool.running(), 2u);
  EXPECT_EQ(started.load(), 2);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  while (finished.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(started.load(), 3);

  // Closed: nothing is taken any more, and the wait says when nothing runs.
  EXPECT_TRUE(pool.close(std::chrono::seconds(5)));
  EXPECT_FALSE(pool.submit([&] { ++started; }));
  EXPECT_EQ(started.load(), 3);
}

}  // namespace
