// The chat-completions service over HTTPS: one verified connection per call.

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/https_exchange.hpp"
#include "base/jsontext.hpp"
#include "tessera/judge/judge.hpp"

namespace tessera::judge {

namespace {

constexpr std::string_view kDefaultOrigin = "https://openrouter.ai";
constexpr std::string_view kPath = "/api/v1/chat/completions";
constexpr std::string_view kDefaultCaFile = "/etc/ssl/certs/ca-certificates.crt";

// A variable set to an empty text counts as unset.
std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

}  // namespace

// Trailing slashes of the origin are removed, since the path brings its own leading one.
std::string api_url() {
  std::string origin = env_or("QUILLMARSH_LLM_URL", kDefaultOrigin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin + std::string(kPath);
}

nlohmann::json post(const nlohmann::ordered_json& request, const std::string& key, std::chrono::milliseconds timeout) {
  std::string url = api_url();
  // The key goes only to an https address: never in clear, never elsewhere.
  if (url.rfind("https://", 0) != 0) throw TransportFailure("URLError", "adresse non https");
  std::string ca_file = env_or("QUILLMARSH_LLM_CA_FILE", kDefaultCaFile);
  // libcurl does not copy CURLOPT_POSTFIELDS, so body must outlive perform().
  std::string body = base::jsontext::dump(request, base::jsontext::stored_ascii());

  base::https::Exchange exchange(base::https::Trust::kOnlyCaFile, ca_file, MAX_ANSWER_BYTES);
  if (!exchange.valid()) throw TransportFailure("URLError", "libcurl indisponible");
  CURL* h = exchange.handle();
  // Rounded up to whole seconds with a floor of one: 1500 ms gives (1500 + 999) / 1000 = 2, and 0
  // ms gives 1. A low-speed time of 0 would turn the stall check off.
  long stall_seconds = std::max(1L, static_cast<long>((timeout.count() + 999) / 1000));
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  // Together with the next line, aborts when the transfer stays below one byte per second for
  // stall_seconds. The timeout therefore bounds silence, not the whole call: a slow but steady
  // answer may last longer.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  exchange.set_headers(
      {"Authorization: Bearer " + key, "Content-Type: application/json", "Expect:"});  // no 100-continue round trip

  CURLcode code = exchange.perform();
  // Tested before the curl code, so that an answer over the limit is reported as such whatever
  // code the cut transfer returned.
  if (exchange.too_large()) throw TransportFailure("ValueError", "r\u00e9ponse trop grande");
  // Covers both a connection not made in time and a stalled transfer.
  if (code == CURLE_OPERATION_TIMEDOUT) throw TransportFailure("TimeoutError", "d\u00e9lai d\u00e9pass\u00e9");
  if (!exchange.refused_redirect().empty()) {
    // The key never follows the request to another address: the service could not be
    // reached safely, as when its certificate fails, not answered with an error.
    throw TransportFailure("URLError", base::https::refused_redirect_text(exchange.refused_redirect()));
  }
  if (code != CURLE_OK) throw TransportFailure("URLError", curl_easy_strerror(code));
  const long status = exchange.status();
  // Only a 2xx status goes on to parsing; of an error answer just the status is passed on, not the
  // body.
  if (status >= 300 || status < 200)
    throw TransportFailure("HTTPError", "statut " + std::to_string(status), static_cast<int>(status));
  try {
    return base::jsontext::parse<nlohmann::json>(exchange.body());
  } catch (const nlohmann::json::exception& e) {
    throw TransportFailure("JSONDecodeError", e.what());
  }
}

}  // namespace tessera::judge
