#include "base/https_exchange.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

namespace tessera::https {
namespace {

CURL* new_handle() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return curl_easy_init();
}

// Adds the CA file to the verification store, beside the system's bundle.
CURLcode add_ca_file(CURL*, void* ssl_ctx, void* file) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_locations(store, static_cast<const char*>(file), nullptr) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

Exchange::Exchange(Trust trust, std::string ca_file, std::size_t max_body)
    : curl_(new_handle(), curl_easy_cleanup), ca_file_(std::move(ca_file)), max_body_(max_body) {
  CURL* h = curl_.get();
  if (!h) return;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (trust == Trust::kOnlyCaFile) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else if (!ca_file_.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_ca_file);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(ca_file_.data()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
}

void Exchange::set_headers(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const auto& line : lines) list = curl_slist_append(list, line.c_str());
  headers_.reset(list);
  if (list) curl_easy_setopt(curl_.get(), CURLOPT_HTTPHEADER, list);
}

long Exchange::status() const {
  long code = 0;
  curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::size_t Exchange::collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* self = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (n > self->max_body_ - self->body_.size()) {
    self->too_large_ = true;
    return 0;  // libcurl stops with a write error
  }
  self->body_.append(data, n);
  return n;
}

}  // namespace tessera::https
