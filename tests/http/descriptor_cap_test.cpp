// The connection cap the server takes from the process's limit of open descriptors, seen
// by a peer: the server runs in a process of its own (capped_server) under a limit lowered
// for it alone, as this process's limit is shared by every other test.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/raw_http.hpp"

extern char** environ;

namespace {

using testing_support::RawClient;

// The capped server, spoken to through its input and output.
class CappedServer {
 public:
  // With `hold`, every batch the acceptor hands over is held back until "release"; a
  // `connection_cap` then takes the place of the server's own.
  CappedServer(unsigned long soft, unsigned long hard, bool hold = false,
               std::optional<std::size_t> connection_cap = std::nullopt) {
    // A socket rather than pipes: a write to a server that died fails instead of raising
    // SIGPIPE in this process.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    const std::string soft_text = std::to_string(soft);
    const std::string hard_text = std::to_string(hard);
    std::string program = CAPPED_SERVER;
    std::string hold_text = "hold";
    std::string cap_text = std::to_string(connection_cap.value_or(0));
    char* argv[] = {program.data(), const_cast<char*>(soft_text.c_str()), const_cast<char*>(hard_text.c_str()),
                    hold ? hold_text.data() : nullptr, hold && connection_cap ? cap_text.data() : nullptr,
                    nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    fd_ = ends[0];
    if (const auto line = read_line()) port_ = std::stoi(*line);
  }
  ~CappedServer() {
    if (fd_ >= 0) ::close(fd_);  // the end of its input stops it
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  CappedServer(const CappedServer&) = delete;
  CappedServer& operator=(const CappedServer&) = delete;

  int port() const { return port_; }
  // The server's answer to a command: "<live> <idle>" (for "tried", a number).
  std::string ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return "(gone)";
    return read_line().value_or("(no answer)");
  }

 private:
  std::optional<std::string> read_line() {
    std::string line;
    char c = 0;
    while (true) {
      // A bound against a server that died: its answers take milliseconds.
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 60'000) <= 0) return std::nullopt;
      const ssize_t n = ::read(fd_, &c, 1);
      if (n <= 0) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int port_ = 0;
};

std::string ping(int port) { return "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"; }

std::string table(std::size_t live, std::size_t idle) { return std::to_string(live) + " " + std::to_string(idle); }

// Descriptors are kept for files, pipes and databases: 256 of them beyond 512, half of
// them at 512 and below. A soft limit under the hard one is raised to it first.
struct DescriptorCase {
  unsigned long soft;
  unsigned long hard;
  std::size_t cap;
};

TEST(DescriptorCap, TheServerHoldsAsManyConnectionsAsItsDescriptorsAllow) {
  const DescriptorCase cases[] = {
      {100, 100, 50},
      {300, 300, 150},
      {512, 512, 256},
      {513, 513, 257},
      {100, 513, 257},
  };
  for (const DescriptorCase& c : cases) {
    SCOPED_TRACE("soft " + std::to_string(c.soft) + ", hard " + std::to_string(c.hard));
    CappedServer server(c.soft, c.hard);
    ASSERT_GT(server.port(), 0) << "the capped server did not start";
    const int port = server.port();
    // Up to the cap every connection is taken in and kept, each waiting for its next
    // request in the order they came.
    std::vector<std::unique_ptr<RawClient>> held;
    for (std::size_t i = 0; i < c.cap; ++i) {
      held.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(held.back()->send(ping(port))) << i;
      const auto answer = held.back()->read_answer();
      ASSERT_TRUE(answer) << i;
      ASSERT_EQ(answer->body, "pong");
      ASSERT_EQ(server.ask("settled " + std::to_string(i + 1)), table(i + 1, i + 1)) << "connection " << i;
    }
    // One more is answered too: the one idle longest makes room for it, and the table
    // stays at the cap.
    RawClient next(port);
    ASSERT_TRUE(next.send(ping(port)));
    const auto answer = next.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "pong");
    EXPECT_TRUE(held.front()->closed_by_server()) << "no connection made room: the cap is past " << c.cap;
    held.erase(held.begin());
    EXPECT_EQ(server.ask("settled " + std::to_string(c.cap)), table(c.cap, c.cap));
    // The others are kept and still answered.
    for (std::size_t i = 0; i < held.size(); i += 16) {
      ASSERT_TRUE(held[i]->send(ping(port))) << i;
      const auto again = held[i]->read_answer();
      ASSERT_TRUE(again) << "connection " << i + 1 << " was closed under the cap";
      EXPECT_EQ(again->body, "pong");
    }
    // A burst beyond the table, the evictions under way included, never runs the server
    // out of descriptors: every one is answered, and the table ends at the cap.
    std::vector<std::unique_ptr<RawClient>> burst;
    for (int i = 0; i < 40; ++i) {
      burst.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(burst.back()->send(ping(port))) << i;
    }
    for (std::size_t i = 0; i < burst.size(); ++i) {
      const auto burst_answer = burst[i]->read_answer();
      ASSERT_TRUE(burst_answer) << "burst connection " << i;
      EXPECT_EQ(burst_answer->body, "pong");
    }
    EXPECT_EQ(server.ask("settled " + std::to_string(c.cap)), table(c.cap, c.cap));
  }
}

// While those chosen to make room have not left, more connections are taken in past the
// cap: as many as the descriptors beyond it allow, and at least 32, even when the cap takes
// every descriptor the server may use for connections (100 descriptors leave 50 of them).
// The next ones wait in the listen queue, then come in as room is made, the table back at
// its cap. A cap of 0 is taken as 1, or no connection would ever come in.
struct SlackCase {
  std::optional<std::size_t> configured_cap;  // none: the server's own
  std::size_t cap;
  std::size_t slack;
};

TEST(DescriptorCap, EvictionsUnderWayLetInWhatTheDescriptorsBeyondTheCapAllowAndAtLeast32) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // The server's process needs a hard limit of 100, this one both ends of 90 connections.
  if (own.rlim_max < 100 || own.rlim_cur < 200) GTEST_SKIP() << "too few descriptors for the test";
  const SlackCase cases[] = {
      {std::nullopt, 50, 32},  // no descriptor beyond the cap
      {10, 10, 40},            // 40 beyond it
      {40, 40, 32},            // only 10 beyond it
      {0, 1, 49},
  };
  for (const SlackCase& c : cases) {
    SCOPED_TRACE("cap " + std::to_string(c.cap));
    CappedServer server(100, 100, /*hold=*/true, c.configured_cap);
    ASSERT_GT(server.port(), 0) << "the capped server did not start";
    const int port = server.port();
    const std::size_t most = c.cap + c.slack;
    std::vector<std::unique_ptr<RawClient>> silent;
    for (std::size_t i = 0; i < most + 8; ++i) {
      silent.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(silent.back()->connected()) << i;
    }
    // Every batch is held: each one taken in past the cap chose one to make room, none of
    // which left, and the others wait for a request.
    EXPECT_EQ(server.ask("reached " + std::to_string(most)), table(most, c.cap));
    EXPECT_EQ(server.ask("tried"), std::to_string(most - 1)) << "the acceptor went for one past the cap and slack";
    EXPECT_EQ(server.ask("table"), table(most, c.cap));
    server.ask("release");
    EXPECT_EQ(server.ask("settled " + std::to_string(c.cap)), table(c.cap, c.cap));
    RawClient page(port);
    ASSERT_TRUE(page.send(ping(port)));
    const auto answer = page.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "pong");
    EXPECT_EQ(server.ask("settled " + std::to_string(c.cap)), table(c.cap, c.cap));
  }
}

}  // namespace
