/*
 * Runs HTTPS requests through libcurl and follows redirects itself, hop by hop, only within the
 * origin of the first address. The constructor sets the protocol and certificate rules on one
 * handle, which perform reuses for each hop. During a transfer libcurl calls collect, which drops
 * redirect bodies, applies the size limit and hands data to the sink or the body. The address must
 * be set before perform.
 */
#include "base/https_exchange.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace base::https {
namespace {

CURL* new_handle() {
  static std::once_flag once;
  // call_once holds other threads back until the global set-up is done, which must precede the
  // first handle.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return curl_easy_init();
}

// Adds the CA file to the verification store, beside the system's bundle.
CURLcode add_ca_file(CURL*, void* ssl_ctx, void* file) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // An error here fails the transfer instead of letting it go on without the requested file.
  if (X509_STORE_load_locations(store, static_cast<const char*>(file), nullptr) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A text of libcurl's URL API, freed after the copy.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::string refused_redirect_text(std::string_view address) {
  return "redirection vers une autre adresse refusée (" + std::string(address) + ")";
}

std::optional<std::string> https_origin(std::string_view address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return std::nullopt;
  // curl_url_set needs a terminating zero, which a string_view does not promise.
  const std::string copy(address);
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME, 0);
  auto host = url_part(url.get(), CURLUPART_HOST, 0);
  // Fills in 443 when the address names no port, so that an implied and a written default port
  // compare equal.
  const auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || host->empty()) return std::nullopt;
  std::transform(scheme->begin(), scheme->end(), scheme->begin(), [](unsigned char c) { return std::tolower(c); });
  if (*scheme != "https") return std::nullopt;
  std::transform(host->begin(), host->end(), host->begin(), [](unsigned char c) { return std::tolower(c); });
  return "https://" + *host + ":" + *port;
}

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
    // Cleared as well, or a default certificate folder could still add other authorities.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else if (!ca_file_.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_ca_file);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(ca_file_.data()));
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  // libcurl keeps this pointer, so the object must stay at its address while the handle is in use.
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
}

CURLcode Exchange::perform() {
  CURL* h = curl_.get();
  // Whatever a client set: every hop is judged here before it is taken.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  refused_.clear();
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> origin;
  for (int hop = 0;; ++hop) {
    body_.clear();
    received_ = 0;
    too_large_ = false;
    dropping_ = false;
    if (total_timeout_) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      // The time-out covers all hops together: with 10 s allowed and 4 s spent, the next hop gets
      // 6 s. A remainder of zero must stop here, because libcurl reads 0 as no limit.
      if (spent >= *total_timeout_) return CURLE_OPERATION_TIMEDOUT;
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>((*total_timeout_ - spent).count()));
    }
    const CURLcode result = curl_easy_perform(h);
    if (result != CURLE_OK) return result;
    if (hop == 0) {
      char* first = nullptr;
      curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &first);
      if (first) origin = https_origin(first);
    }
    const long code = status();
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (!is_redirect(code) || !location) return result;
    char* method = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_METHOD, &method);
    const std::string_view verb = method ? method : "GET";
    // A 301, 302 or 303 answer to a method such as POST is returned as it is; 307 and 308 keep the
    // method and are followed.
    if (verb != "GET" && verb != "HEAD" && code != 307 && code != 308) return result;
    // Copied, since the handle owns location and may free it when reused.
    const std::string target = location;
    const auto target_origin = https_origin(target);
    if (!origin || !target_origin || *target_origin != *origin) {
      // Tells this case from too many hops, which returns the same code but leaves refused_ empty.
      refused_ = target;
      return CURLE_TOO_MANY_REDIRECTS;
    }
    // hop counts the redirects already followed: a limit of 5 would allow five and fail on the
    // sixth.
    if (hop >= kMaxRedirects) return CURLE_TOO_MANY_REDIRECTS;
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  }
}

void Exchange::set_headers(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const auto& line : lines) list = curl_slist_append(list, line.c_str());
  // libcurl does not copy the list, so headers_ keeps it alive for the transfers.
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
  // Decided at the first block; a redirect's body counts neither towards the limit nor reaches the
  // sink.
  if (self->received_ == 0 && !self->dropping_) self->dropping_ = is_redirect(self->status());
  if (self->dropping_) return n;
  // Subtracting avoids an overflowing sum, as received_ never exceeds max_body_. With a limit of
  // 100 and 90 received, 10 more bytes pass and 11 do not.
  if (n > self->max_body_ - self->received_) {
    self->too_large_ = true;
    return 0;  // libcurl stops with a write error
  }
  self->received_ += n;
  if (self->sink_) return self->sink_(std::string_view(data, n)) ? n : 0;
  self->body_.append(data, n);
  return n;
}

}  // namespace base::https
