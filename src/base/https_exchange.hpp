// One HTTPS exchange through libcurl, set up as every HTTPS client of the system needs it:
// its own easy handle, https only, no signals, the peer's certificate and name verified
// against the trust the client chooses, request headers kept alive for the call, and the
// answer's body collected up to a cap, and redirects followed by the exchange itself, each
// hop checked before it is followed: libcurl's own following is never switched on. Each
// client keeps its own method, time-outs and error texts, set on handle().
// Called by the cloud account's transport, the language-model transport, the online
// catalogues and the updater.
// Thread-safety: an Exchange belongs to one thread; libcurl's global set-up runs once.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::https {

// Whom the peer's certificate must chain to.
enum class Trust {
  kOnlyCaFile,       // the CA file alone: the system's bundle and folder are not consulted
  kSystemAndCaFile,  // the system's bundle, and the CA file as well when one is given
};

// The most redirects one exchange follows.
inline constexpr int kMaxRedirects = 10;

// The origin of an https address: "https://host:port", the host lower-cased and the
// port always written (443 when the address gives none). Nothing for any other scheme or
// an address that cannot be read.
std::optional<std::string> https_origin(std::string_view url);

// What a client says of a redirect to another origin that it refused, `address` the
// address it was sent to: the server could not be reached safely. The lookups, the
// account's sign-in and the language-model transport give these words.
std::string refused_redirect_text(std::string_view address);

class Exchange {
 public:
  // Receives the answer's body piece by piece instead of body(); false stops the transfer
  // (libcurl then ends with a write error).
  using Sink = std::function<bool(std::string_view)>;

  // A handle set up as above. valid() is false when libcurl could not make one.
  Exchange(Trust trust, std::string ca_file, std::size_t max_body = std::numeric_limits<std::size_t>::max());
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  bool valid() const { return curl_ != nullptr; }
  CURL* handle() const { return curl_.get(); }
  // The request's header lines ("Name: value", or "Name:" to drop one of libcurl's);
  // an empty list sets none.
  void set_headers(const std::vector<std::string>& lines);
  // Sends the request set on handle() and follows its redirects: a redirect is followed
  // only to the origin of the first address (https, same host, same port), at most
  // kMaxRedirects times. A GET or HEAD follows 301, 302, 303, 307 and 308; any other
  // method only 307 and 308, which keep the method and the body: a write turned into a
  // read would pass the read's answer for the write's. Any other redirect is the answer.
  // The body of a redirect answer is dropped. A redirect to another origin is not
  // followed: refused_redirect() then names it and CURLE_TOO_MANY_REDIRECTS is returned,
  // as it is past the hop limit.
  CURLcode perform();
  // The address of a redirect that perform() refused; empty when none was.
  const std::string& refused_redirect() const { return refused_; }
  // Bounds the whole exchange, every hop included (libcurl's CURLOPT_TIMEOUT holds for one).
  void set_total_timeout(std::chrono::milliseconds timeout) { total_timeout_ = timeout; }
  // Sends the body to `sink` rather than keeping it (the cap still holds when given).
  void set_sink(Sink sink) { sink_ = std::move(sink); }
  // The status of the last answer, 0 before one.
  long status() const;
  // Whether the body went past the cap; the transfer was then stopped with a write error.
  bool too_large() const { return too_large_; }
  std::string& body() { return body_; }

 private:
  static std::size_t collect(char* data, std::size_t size, std::size_t count, void* user);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_{nullptr, curl_slist_free_all};
  std::string ca_file_;  // read by libcurl while connecting
  std::string body_;
  std::size_t max_body_;
  std::size_t received_ = 0;  // of the answer being read
  bool too_large_ = false;
  bool dropping_ = false;     // the answer being read is a redirect
  std::string refused_;
  std::optional<std::chrono::milliseconds> total_timeout_;
  Sink sink_;
};

}  // namespace base::https
