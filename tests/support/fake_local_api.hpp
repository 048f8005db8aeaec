// A fake Lexicon Local API on 127.0.0.1 (a port the system gives) for the client's and the
// pairing routes' tests: answers every request with the reply set last, records what it
// was sent; and a port where nothing listens.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct Seen {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
};

// The fake Local API: answers every request with `reply`, records what it was sent.
class FakeLexicon {
 public:
  using Reply = std::function<void(const httplib::Request&, httplib::Response&)>;
  FakeLexicon() {
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard guard(lock_);
        seen_.push_back({req.method, req.target, req.headers, req.body});
        reply = reply_;
      }
      if (reply) reply(req, res);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Patch(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeLexicon() {
    server_.stop();
    thread_.join();
  }
  void reply(Reply r) {
    std::lock_guard guard(lock_);
    reply_ = std::move(r);
  }
  void reply_json(int status, const std::string& body) {
    reply([status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  std::vector<Seen> seen() {
    std::lock_guard guard(lock_);
    return seen_;
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex lock_;
  std::vector<Seen> seen_;
  Reply reply_;
};

// A port where nothing listens: bound, then closed.
inline int refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace testing_support
