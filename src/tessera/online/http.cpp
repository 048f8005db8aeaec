/*
 * Runs single HTTPS requests through libcurl and turns failed transfers into pacing::RequestError.
 * https_get and https_post_form take the same path: build an Exchange, set options on its handle,
 * perform, check the size limit, then the general result, and move the body out. An HTTP error
 * status is an ordinary answer to both; browser_get, built on https_get, is where 400 and above
 * throws. The service addresses and agents at the end go through setting, so an environment
 * variable replaces a default from the next call on.
 */
#include "tessera/online/http.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/https_exchange.hpp"
#include "base/text.hpp"
#include "tessera/online/pacing.hpp"

namespace tessera::online {
namespace {

constexpr const char* kCaFileSetting = "QUILLMARSH_CA_FILE";
// However slowly a peer trickles its answer, a request ends after this long.
constexpr long kMaxTransferSeconds = 120;
constexpr const char* kChromeAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

std::string trimmed_base(const char* name, std::string_view fallback) {
  std::string value = setting(name, fallback);
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

// A transfer that failed, in the lookups' words: a redirect that left the service's
// address, too many redirects, or libcurl's own reason.
[[noreturn]] void fail(const base::https::Exchange& exchange, const std::string& url, CURLcode result,
                       const char* error_text) {
  std::string detail;
  // The refused redirect is looked at first, as it names the cause more exactly than curl's result
  // code does.
  if (!exchange.refused_redirect().empty()) {
    detail = base::https::refused_redirect_text(exchange.refused_redirect());
  } else if (result == CURLE_TOO_MANY_REDIRECTS) {
    detail = "trop de redirections";
  } else {
    // libcurl may leave the buffer untouched, so an empty one falls back to the general text for
    // the code. This relies on callers zeroing the buffer.
    detail = error_text[0] ? error_text : curl_easy_strerror(result);
  }
  // Only the host goes into the message, not the path or the query.
  throw pacing::RequestError("requête vers " + host_of(url) + " échouée : " + detail);
}

}  // namespace

// Works byte by byte, so a UTF-8 letter becomes several escapes: "é b&c" gives "%C3%A9+b%26c".
// Order and repeated names are kept.
std::string form_encode(const Params& params) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  const auto encode = [&](std::string_view s) {
    for (char byte : s) {
      // Where char is signed, bytes from 0x80 up are negative, and the shift below would index
      // outside kHex.
      const auto c = static_cast<unsigned char>(byte);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '-' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) out += '&';
    encode(params[i].first);
    out += '=';
    encode(params[i].second);
  }
  return out;
}

std::string host_of(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return {};
  // curl needs a terminated string, which a string_view does not promise.
  const std::string copy(url);
  // With no flags set, curl refuses an address without a scheme, so "example.org/x" yields an
  // empty host.
  if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return {};
  std::string out = base::text::lower(host);
  // libcurl allocated this text and its own function must release it, once the lowered copy
  // exists.
  curl_free(host);
  return out;
}

GetAnswer https_get(const GetRequest& request) {
  base::https::Exchange exchange(base::https::Trust::kSystemAndCaFile, setting(kCaFileSetting, ""), request.max_body);
  if (!exchange.valid()) throw pacing::RequestError("client HTTP indisponible");
  CURL* h = exchange.handle();
  // Zeroed so that fail can tell an unused buffer from a message; it has to stay alive during
  // perform.
  char error_text[CURL_ERROR_SIZE] = {};
  const auto timeout_ms = static_cast<long>(request.timeout_seconds * 1000);
  // The low-speed timer takes whole seconds and 0 would switch it off, hence rounding with a floor
  // of one: 12 stays 12, 0.3 becomes 1.
  const long stall_seconds = std::max(1L, static_cast<long>(request.timeout_seconds + 0.5));

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  // The time-out bounds connecting and every wait for data, not the whole transfer.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Aborts when the rate stays under one byte per second for stall_seconds. A peer sending
  // slightly more never trips it, which is why a total limit is set as well.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  // Twice the stall time keeps the total above a long time-out: 12 s gives 120 s in all, 90 s
  // gives 180 s.
  exchange.set_total_timeout(std::chrono::seconds(std::max(kMaxTransferSeconds, 2 * stall_seconds)));
  // Lets curl stop on an announced length over the limit; too_large() is asked after the transfer
  // as well, since an answer need not announce its length.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  if (!request.accept_encoding.empty()) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, request.accept_encoding.c_str());
  exchange.set_headers(request.headers);

  const CURLcode result = exchange.perform();
  // Tested before the general result so that the caller reads the limit that was exceeded instead
  // of curl's wording.
  if (exchange.too_large() || result == CURLE_FILESIZE_EXCEEDED) {
    throw pacing::RequestError("réponse trop volumineuse de " + host_of(request.url) + " (plus de " +
                               std::to_string(request.max_body) + " octets)");
  }
  if (result != CURLE_OK) fail(exchange, request.url, result, error_text);
  GetAnswer answer;
  answer.status = exchange.status();
  answer.body = std::move(exchange.body());
  return answer;
}

GetAnswer https_post_form(const PostFormRequest& request) {
  base::https::Exchange exchange(base::https::Trust::kSystemAndCaFile, setting(kCaFileSetting, ""), request.max_body);
  if (!exchange.valid()) throw pacing::RequestError("client HTTP indisponible");
  CURL* h = exchange.handle();
  char error_text[CURL_ERROR_SIZE] = {};
  // curl does not take ownership of the form, so it must live until perform has returned; the
  // pointer frees it when the function ends.
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(curl_mime_init(h), curl_mime_free);
  for (const auto& part : request.parts) {
    curl_mimepart* field = curl_mime_addpart(mime.get());
    curl_mime_name(field, part.name.c_str());
    // The explicit size keeps file bytes containing zeros whole; without it curl would stop at the
    // first one.
    curl_mime_data(field, part.value.data(), part.value.size());
    if (!part.file_name.empty()) {
      // The file name is what turns a field into a file part; a content type given for a plain
      // text field is ignored.
      curl_mime_filename(field, part.file_name.c_str());
      if (!part.content_type.empty()) curl_mime_type(field, part.content_type.c_str());
    }
  }
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  // One limit for the whole exchange, upload included, with no separate stall timer as in
  // https_get.
  exchange.set_total_timeout(std::chrono::milliseconds(static_cast<long>(request.total_timeout_seconds * 1000)));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  // curl would otherwise send "Expect: 100-continue" for a large form and wait on it.
  exchange.set_headers({"Expect:"});

  const CURLcode result = exchange.perform();
  if (exchange.too_large() || result == CURLE_FILESIZE_EXCEEDED) {
    throw pacing::RequestError("réponse trop volumineuse de " + host_of(request.url));
  }
  if (result != CURLE_OK) fail(exchange, request.url, result, error_text);
  GetAnswer answer;
  answer.status = exchange.status();
  answer.body = std::move(exchange.body());
  return answer;
}

std::string browser_get(const std::string& url, const Params& params, double timeout_seconds) {
  GetRequest request;
  // The "?" is added here, so with params the url must not carry a query of its own.
  request.url = params.empty() ? url : url + "?" + form_encode(params);
  request.headers = {std::string("User-Agent: ") + kChromeAgent,
                     "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
                     "image/apng,*/*;q=0.8",
                     "Accept-Language: en-US,en;q=0.9"};
  request.accept_encoding = "gzip, deflate, br";
  request.timeout_seconds = timeout_seconds;
  request.max_body = kMaxPageBytes;
  GetAnswer answer = https_get(request);
  // Redirects have been dealt with in https_get, so what is judged is the final status. It travels
  // in the exception, letting callers tell an HTTP refusal from a failed connection; the message
  // shows the url without params.
  if (answer.status >= 400) {
    throw pacing::RequestError("HTTP Error " + std::to_string(answer.status) + " pour " + url, std::nullopt,
                               std::nullopt, answer.status);
  }
  // A member is not moved implicitly on return; the explicit move avoids copying a page of up to
  // 16 MiB.
  return std::move(answer.body);
}

// An empty variable counts as unset, so a default cannot be blanked through the environment. The
// value is copied at once rather than keeping getenv's pointer.
std::string setting(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

std::string deezer_base() { return trimmed_base("QUILLMARSH_DEEZER_URL", "https://api.deezer.com"); }
std::string itunes_base() { return trimmed_base("QUILLMARSH_ITUNES_URL", "https://itunes.apple.com"); }
std::string beatport_base() { return trimmed_base("QUILLMARSH_BEATPORT_URL", "https://www.beatport.com"); }
std::string beatport_samples() {
  return trimmed_base("QUILLMARSH_BEATPORT_SAMPLES_URL", "https://geo-samples.beatport.com");
}
std::string traxsource_base() { return trimmed_base("QUILLMARSH_TRAXSOURCE_URL", "https://www.traxsource.com"); }
std::string discogs_base() { return trimmed_base("QUILLMARSH_DISCOGS_URL", "https://api.discogs.com"); }
std::string musicbrainz_base() { return trimmed_base("QUILLMARSH_MUSICBRAINZ_URL", "https://musicbrainz.org"); }
// Read with setting, not trimmed_base, because the final slash belongs to this prefix; a
// replacement value must bring its own.
std::string soundcloud_root() { return setting("QUILLMARSH_SOUNDCLOUD_PREFIX", "https://soundcloud.com/"); }
std::string soundcloud_domain() { return setting("QUILLMARSH_SOUNDCLOUD_DOMAIN", "soundcloud.com"); }
std::string user_agent() { return setting("QUILLMARSH_USER_AGENT", "Mozilla/5.0 (Macintosh) Tessera"); }
std::string musicbrainz_agent() {
  return setting("QUILLMARSH_MUSICBRAINZ_AGENT", "Tessera/1.0 (https://quillmarsh.app)");
}
std::string discogs_agent() { return setting("QUILLMARSH_DISCOGS_AGENT", "Tessera/1.0 +https://quillmarsh.app"); }

}  // namespace tessera::online
