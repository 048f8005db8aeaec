// A fake HTTPS service on the loopback for the tests of online features: a test certificate
// authority made by the fixture (OpenSSL), a server certificate it issues for the server's
// address (127.0.0.1 by default; services told apart by host use 127.0.0.2...) and
// localhost, and a server (cpp-httplib) on a port chosen by the system that answers canned
// bodies by path and records every request it receives.
// No test reaches the internet: online features are pointed at base_url() by their
// address settings, and at the authority's file by QUILLMARSH_CA_FILE.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

// A certificate authority that exists for the life of the object. Thread-safe to read.
class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& name = "Quillmarsh test CA");
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The authority's certificate in PEM form, and written to `path`.
  std::string pem() const;
  void write_pem(const std::filesystem::path& path) const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// What the server received.
struct FakeRequest {
  struct Part {  // one part of a multipart body, in the order sent
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
  };
  std::string method;  // "GET", "POST", "PATCH"...
  std::string path;
  std::string query;  // raw, as sent
  std::multimap<std::string, std::string> params;
  std::multimap<std::string, std::string> headers;
  std::string body;          // as received, when not multipart
  std::vector<Part> parts;   // a multipart POST's parts
  // Whether the header was sent at all (case-insensitive name).
  bool has_header(const std::string& name) const;
  // The first value, or "" when absent.
  std::string param(const std::string& name) const;
  std::string header(const std::string& name) const;
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  // Above 0: the body goes out in writes of this many bytes (each its own TLS record), so a
  // client sees pieces of that size instead of the server's own.
  std::size_t piece = 0;
  // With `piece`: when set, counts the body's bytes the server managed to send.
  std::shared_ptr<std::atomic<std::size_t>> sent{};
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

// A loopback TCP port that accepts connections and never says a word (for time-outs).
class SilentServer {
 public:
  explicit SilentServer(const std::string& host = "127.0.0.1");
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string base_url() const;  // "https://<host>:<port>"
 private:
  int fd_ = -1;
  std::string host_;
  int port_ = 0;
};

// "https://127.0.0.1:<port>" where nothing listens: a port the system just handed out
// and took back, so connecting is refused.
std::string refused_url();

// The server runs on its own threads from construction to destruction. An unrouted path
// answers 404. Routes and records are guarded: safe from the test and the server threads.
class FakeHttpsServer {
 public:
  // `host` is a loopback address (127.x.y.z).
  explicit FakeHttpsServer(const TestCertificateAuthority& authority, const std::string& host = "127.0.0.1");
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  // "https://<host>:<port>"
  std::string base_url() const;
  int port() const { return port_; }

  // Answers `path` (exact, without query), whatever the method, with the handler; a
  // later route replaces; an empty handler removes the route. The handler reads the
  // method from the request.
  void route(const std::string& path, FakeHandler handler);
  // Answers every path that begins with `prefix` and has no exact route; the longest
  // prefix wins.
  void route_prefix(const std::string& prefix, FakeHandler handler);
  void answer(const std::string& path, std::string body, int status = 200,
              std::string content_type = "application/json");

  std::vector<FakeRequest> requests() const;
  std::size_t count(const std::string& path) const;
  std::size_t total() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string host_;
  int port_ = 0;
};

}  // namespace testing_support
