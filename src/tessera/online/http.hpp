// The HTTPS client of the online searches and lookups (libcurl): one GET with verified TLS
// (certificate chain and host name checked against the system's bundle plus the CA file of
// the setting QUILLMARSH_CA_FILE; verification is never switched off), redirects followed
// only to the address's own origin (https, same host and port: an answer cannot send the
// request, with its user agent, to another service), a time-out on connecting and on each wait for data, and a cap on
// the body so that a peer cannot exhaust memory, and two minutes at most for a whole request. Also the settings that name the online
// services' addresses and the user agents.
// Callers: searches.cpp (JSON fetch, browser pages), catalogs.cpp, lookup.cpp.
// Thread-safety: every call has its own connection; callable from any thread. Settings are
// read from the environment at each call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera::online {

// Query parameters in order, names and values as text.
using Params = std::vector<std::pair<std::string, std::string>>;

// HTML form encoding: ASCII letters, digits, "_", ".", "-" and "~" stay, a blank becomes
// "+", every other byte "%XX" (upper-case hexadecimal); pairs joined by "&".
std::string form_encode(const Params& params);

// The host of an address, lower-cased, without port or user; empty when it has none.
std::string host_of(std::string_view url);

inline constexpr std::size_t kMaxJsonBytes = 8u << 20;   // 8 MiB
inline constexpr std::size_t kMaxPageBytes = 16u << 20;  // 16 MiB

struct GetRequest {
  std::string url;                   // the whole address, query included
  std::vector<std::string> headers;  // "Name: value" lines
  std::string accept_encoding;       // empty: no Accept-Encoding and no decoding
  double timeout_seconds = 10;
  std::size_t max_body = kMaxJsonBytes;
};

struct GetAnswer {
  long status = 0;
  std::string body;
};

// Sends one GET and returns the final answer whatever its status. Throws
// pacing::RequestError without a status on a failure to connect, a time-out, a refused
// certificate, a redirect that leaves the address's origin (https, host and port), more
// than ten redirects, or a body over `max_body`.
GetAnswer https_get(const GetRequest& request);

// One part of a multipart form: a text field, or a file part when `file_name` is set.
struct FormPart {
  std::string name;
  std::string value;             // the text, or the file's bytes
  std::string file_name{};       // empty: a text field
  std::string content_type{};    // of a file part
};

struct PostFormRequest {
  std::string url;
  std::vector<FormPart> parts;  // sent in this order
  double total_timeout_seconds = 15;  // from connecting to the end of the answer
  std::size_t max_body = kMaxJsonBytes;
};

// Sends one multipart/form-data POST with the same TLS rules as https_get (only a 307 or
// 308 to the address's own origin is followed: the form is sent again), and returns the answer whatever its status. Throws pacing::RequestError without
// a status on a failure to connect, the total time-out, a refused certificate or a body
// over `max_body`.
GetAnswer https_post_form(const PostFormRequest& request);

// The client that presents itself as a desktop browser (profile "chrome": a desktop Chrome
// user agent and its usual Accept, Accept-Language and Accept-Encoding headers): one GET of
// `url` with `params`, the body as text (at most kMaxPageBytes). A status of 400 or more
// throws pacing::RequestError carrying it as the answer's status.
std::string browser_get(const std::string& url, const Params& params, double timeout_seconds);

// A setting: the environment variable `name` when set and not empty, else `fallback`.
std::string setting(const char* name, std::string_view fallback);

// The online services' addresses (scheme and host, no trailing "/") and user agents.
std::string deezer_base();       // QUILLMARSH_DEEZER_URL
std::string itunes_base();       // QUILLMARSH_ITUNES_URL
std::string beatport_base();     // QUILLMARSH_BEATPORT_URL
std::string beatport_samples();  // QUILLMARSH_BEATPORT_SAMPLES_URL
std::string traxsource_base();   // QUILLMARSH_TRAXSOURCE_URL
std::string discogs_base();      // QUILLMARSH_DISCOGS_URL
std::string musicbrainz_base();  // QUILLMARSH_MUSICBRAINZ_URL
std::string soundcloud_root();   // QUILLMARSH_SOUNDCLOUD_PREFIX, with its final "/"
std::string soundcloud_domain(); // QUILLMARSH_SOUNDCLOUD_DOMAIN
std::string user_agent();        // QUILLMARSH_USER_AGENT
std::string musicbrainz_agent(); // QUILLMARSH_MUSICBRAINZ_AGENT
std::string discogs_agent();     // QUILLMARSH_DISCOGS_AGENT

}  // namespace tessera::online
