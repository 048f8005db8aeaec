// One HTTPS exchange through libcurl, set up as every HTTPS client of the system needs it:
// its own easy handle, https only, no signals, the peer's certificate and name verified
// against the trust the client chooses, request headers kept alive for the call, and the
// answer's body collected up to a cap. Each client keeps its own method, time-outs,
// redirects and error texts, set on handle().
// Called by the cloud account's transport, the language-model transport and the online
// catalogues.
// Thread-safety: an Exchange belongs to one thread; libcurl's global set-up runs once.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tessera::https {

// Whom the peer's certificate must chain to.
enum class Trust {
  kOnlyCaFile,       // the CA file alone: the system's bundle and folder are not consulted
  kSystemAndCaFile,  // the system's bundle, and the CA file as well when one is given
};

class Exchange {
 public:
  // A handle set up as above. valid() is false when libcurl could not make one.
  Exchange(Trust trust, std::string ca_file, std::size_t max_body = std::numeric_limits<std::size_t>::max());
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  bool valid() const { return curl_ != nullptr; }
  CURL* handle() const { return curl_.get(); }
  // The request's header lines ("Name: value", or "Name:" to drop one of libcurl's);
  // an empty list sets none.
  void set_headers(const std::vector<std::string>& lines);
  CURLcode perform() { return curl_easy_perform(curl_.get()); }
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
  bool too_large_ = false;
};

}  // namespace tessera::https
