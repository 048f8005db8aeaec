/*
 * Sends one JSON request to the cloud service over HTTPS and sorts its outcome: parsed JSON for a
 * 2xx status, HorsLigne when no usable exchange took place, CompteErreur with the status for a
 * refusal or a redirect, and a runtime error for an answer too large or not valid UTF-8. The
 * service address, key and CA file come from the environment through cloud_settings. Separately,
 * appareil derives a stable identifier for the computer by hashing a label with a machine name.
 * Calls share no state here, each request having its own exchange.
 */
#include "tessera/compte/compte_http.hpp"

#include <nlohmann/json.hpp>

#include <openssl/evp.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include "base/https_exchange.hpp"
#include "base/jsontext.hpp"
#include "base/text.hpp"

namespace tessera::compte {
namespace {

// 18 characters, the last "|": only the base that follows it varies between computers.
constexpr std::string_view kDefaultLabel = "Quillmarsh-device|";

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // A variable set to an empty string counts as unset.
  return value && *value ? std::string(value) : std::string(fallback);
}

[[noreturn]] void offline() { throw HorsLigne(std::string(kOfflineMessage)); }

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The value of a member as the message rule reads it: text unchanged, falsy values
// empty, any other value in its plain text form.
std::string member_text(const json& detail, const char* name) {
  const auto found = detail.find(name);
  if (found == detail.end()) return {};
  const json& v = *found;
  if (v.is_null()) return {};
  // The capital does not matter to refusal_message, which lower-cases the joined text.
  if (v.is_boolean()) return v.get<bool>() ? "True" : "";
  if (v.is_string()) return v.get<std::string>();
  // 0 gives an empty text, 42 gives "42".
  if (v.is_number_integer() || v.is_number_unsigned()) return v == 0 ? std::string() : v.dump();
  if (v.is_number_float()) return v.get<double>() == 0.0 ? std::string() : base::jsontext::float_repr(v.get<double>());
  if (v.empty()) return {};
  return v.dump();
}

std::string hex_sha256(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xA3 becomes "a3", and a whole digest 64 digits.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string system_hostname() {
  std::array<char, 256> name{};
  // One byte less than the array is offered, so the last zero stays and a cut name still ends
  // properly.
  if (gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

std::string system_arch() {
  utsname u{};
  if (uname(&u) != 0) return {};
  return u.machine;
}

}  // namespace

CloudSettings cloud_settings() {
  CloudSettings s;
  // Request paths begin with a slash, so trailing ones are removed here to avoid a double slash
  // once the two are joined.
  s.supabase_url = env_or("SUPABASE_URL", "");
  while (!s.supabase_url.empty() && s.supabase_url.back() == '/') s.supabase_url.pop_back();
  s.publishable_key = env_or("CLE_PUBLIABLE", "");
  s.ca_file = env_or("QUILLMARSH_CLOUD_CA_FILE", "");
  return s;
}

// The words of the answer are tested before its status, and the order matters: a 401 whose msg
// says "Token has expired" yields kCodeMessage, not kSessionMessage. Callers that must recognize
// an ended session therefore look at http_status rather than at the text.
std::string refusal_message(int code, const json& detail) {
  std::string texte;
  if (detail.is_object()) {
    texte = member_text(detail, "error_code") + " " + member_text(detail, "msg") + " " +
            member_text(detail, "message") + " " + member_text(detail, "error_description");
  } else {
    // No word can match blanks, so an answer that is not an object is judged by its status alone.
    texte = "   ";
  }
  texte = base::text::lower(texte);
  const auto has = [&](std::string_view word) { return texte.find(word) != std::string::npos; };
  if (has("expired") || has("invalid") || has("otp")) return std::string(kCodeMessage);
  if (code == 429 || has("rate")) return std::string(kRateMessage);
  if (code == 401 || code == 403) return std::string(kSessionMessage);
  return std::string(kServerMessage);
}

json http_request(const CloudSettings& settings, const std::string& method, const std::string& path,
                  const std::optional<ordered_json>& body, const std::optional<std::string>& jeton) {
  // Without an address or a CA file nothing is sent, and the caller sees the same error as for an
  // unreachable service.
  if (settings.supabase_url.empty() || settings.ca_file.empty()) offline();
  // The CA file is the only trust: the system's bundle and folder are not consulted.
  base::https::Exchange exchange(base::https::Trust::kOnlyCaFile, settings.ca_file.string(), settings.max_answer_bytes);
  if (!exchange.valid()) offline();
  CURL* h = exchange.handle();
  const std::string url = settings.supabase_url + path;
  // Declared at this level because libcurl keeps only a pointer to the body: the text must outlive
  // perform.
  std::string payload;
  // libcurl reads 0 as its own default timeout, so a tiny setting such as 0.0004 s is raised to 1
  // ms.
  const long timeout_ms = std::max(1L, static_cast<long>(settings.timeout_seconds * 1000));
  // Rounded to whole seconds, 2.5 giving 3, and at least 1 because 0 would switch the stall check
  // off.
  const long stall = std::max(1L, static_cast<long>(settings.timeout_seconds + 0.5));

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // This replaces only the word sent. It keeps PATCH or DELETE as the method even though setting a
  // body below switches libcurl to POST.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Together with the stall time this ends a transfer that falls below one byte per second; a long
  // one that keeps moving is not cut, as no option set here limits the total duration.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall);
  // Without it libcurl would wait for a body that an answer to HEAD never carries.
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);

  std::vector<std::string> headers{"apikey: " + settings.publishable_key, "Content-Type: application/json"};
  if (jeton && !jeton->empty()) headers.push_back("Authorization: Bearer " + *jeton);
  headers.emplace_back("Accept:");  // libcurl's default, not ours
  headers.emplace_back("Expect:");  // no 100-continue round trip
  exchange.set_headers(headers);
  if (body) {
    payload = base::jsontext::dump(*body, base::jsontext::stored_ascii());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    // The size is given explicitly, so libcurl does not measure the text itself.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  } else if (method != "GET" && method != "HEAD" && method != "DELETE") {
    // No body, said plainly (Content-Length: 0): a server would otherwise wait for one.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  // The order of the tests matters: an oversized answer and a redirect loop also arrive as failed
  // transfers, and would pass for being offline if they were not picked out first.
  if (const CURLcode result = exchange.perform(); result != CURLE_OK) {
    // A service sending without end must not fill the memory: the transfer was cut.
    if (exchange.too_large()) throw std::runtime_error("réponse du service trop volumineuse");
    // The service answered, but sent the request elsewhere (or round in circles): the
    // answer is not one the service gives, as for any status it should not send.
    if (result == CURLE_TOO_MANY_REDIRECTS) {
      CompteErreur error{std::string(kServerMessage)};
      error.http_status = static_cast<int>(exchange.status());
      if (!exchange.refused_redirect().empty()) error.refused_redirect = exchange.refused_redirect();
      throw error;
    }
    // Whatever remains, such as a failed name lookup, a rejected certificate or a timeout, is
    // reported as unreachable.
    offline();
  }
  const long status = exchange.status();
  // A redirect the exchange left unfollowed (a write sent by 301, 302 or 303, one without
  // an address) is no answer of the service either: the request went nowhere it was meant to.
  if (is_redirect(status)) {
    CompteErreur error{std::string(kServerMessage)};
    error.http_status = static_cast<int>(status);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    // The address belongs to the libcurl handle, so it is copied before the exchange is destroyed;
    // it stays null when the answer named none.
    if (location) error.refused_redirect = std::string(location);
    throw error;
  }
  const std::string answer = std::move(exchange.body());

  if (status >= 200 && status <= 299) {
    // A success without content, such as a 204, reads as an empty object, so callers can look up
    // members without a special case.
    if (answer.empty()) return json::object();
    if (!base::text::is_valid_utf8(answer)) throw std::runtime_error("réponse du service illisible (UTF-8 invalide)");
    return base::jsontext::parse<json>(answer);
  }
  // An error page that is not JSON leaves this empty object, and the status alone then picks the
  // message: the refusal must not be hidden by a parsing error.
  json detail = json::object();
  if (!answer.empty() && base::text::is_valid_utf8(answer)) {
    json parsed = base::jsontext::parse<json>(answer, false);
    if (!parsed.is_discarded()) detail = std::move(parsed);
  }
  CompteErreur error(refusal_message(static_cast<int>(status), detail));
  error.http_status = static_cast<int>(status);
  if (detail.is_object()) {
    const auto code = detail.find("code");
    if (code != detail.end()) error.pg_code = base::jsontext::text_or_json(*code);
  }
  throw error;
}

json http_request(const CloudSettings& settings, const std::string& method, const std::string& path) {
  return http_request(settings, method, path, std::nullopt, std::nullopt);
}

// Part of the hashed text: changing the label changes the computer's identifier.
std::string device_label() { return env_or("QUILLMARSH_DEVICE_LABEL", kDefaultLabel); }

// Hashes the label followed by the first line of the machine id file, or by host name and
// architecture when that line gives nothing. The result stays the same across launches as long as
// these sources do.
std::string appareil(const World& world) {
  std::string base;
  try {
    std::ifstream in(world.machine_id);
    std::string line;
    if (in && std::getline(in, line)) base = base::text::strip(line);
  } catch (...) {
    base.clear();
  }
  // Covers a missing file, an empty one and a blank first line alike. A host "atelier" on "x86_64"
  // then gives "atelier|x86_64", so renaming the computer changes its identifier in this case.
  if (base.empty()) {
    const std::string host = world.hostname ? world.hostname() : system_hostname();
    const std::string arch = world.arch ? world.arch() : system_arch();
    base = host + "|" + arch;
  }
  return hex_sha256(device_label() + base);
}

}  // namespace tessera::compte
