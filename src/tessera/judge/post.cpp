// The chat-completions service over HTTPS: one verified connection per call.

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/jsontext.hpp"
#include "tessera/judge/judge.hpp"

namespace tessera::judge {

namespace {

constexpr std::string_view kDefaultOrigin = "https://openrouter.ai";
constexpr std::string_view kPath = "/api/v1/chat/completions";
constexpr std::string_view kDefaultCaFile = "/etc/ssl/certs/ca-certificates.crt";

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  if (sink->body.size() + n > MAX_ANSWER_BYTES) {
    sink->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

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
  std::string body = jsontext::dump(request, jsontext::stored_ascii());

  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw TransportFailure("URLError", "libcurl indisponible");
  CURL* h = curl.get();
  long stall_seconds = std::max(1L, static_cast<long>((timeout.count() + 999) / 1000));
  Sink sink;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));

  std::string authorization = "Authorization: Bearer " + key;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, authorization.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode code = curl_easy_perform(h);
  if (sink.too_large) throw TransportFailure("ValueError", "r\u00e9ponse trop grande");
  if (code == CURLE_OPERATION_TIMEDOUT) throw TransportFailure("TimeoutError", "d\u00e9lai d\u00e9pass\u00e9");
  if (code != CURLE_OK) throw TransportFailure("URLError", curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 || status < 200)
    throw TransportFailure("HTTPError", "statut " + std::to_string(status), static_cast<int>(status));
  try {
    return jsontext::parse<nlohmann::json>(sink.body);
  } catch (const nlohmann::json::exception& e) {
    throw TransportFailure("JSONDecodeError", e.what());
  }
}

}  // namespace tessera::judge
