// The text side of HTTP/1.1 that the server writes and reads besides the parser: request
// targets, byte ranges, the head of an answer and the chunks of a streamed body. No
// socket and no library here: the server's sources and the tests use it.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/web.hpp"

namespace web::wire {

// A request target split into what the router reads.
struct Target {
  std::string path;                               // percent-decoded, without the query
  std::multimap<std::string, std::string> args;   // the query's parameters, "+" read as a blank
  std::optional<std::string> authority;           // "host:port" of an absolute-form target
};

// Reads an origin-form target ("/path?query") or an absolute-form one
// ("http://host:port/path?query", http or https). Gives nothing for any other form
// ("*", "host:port", a relative path, an empty authority).
std::optional<Target> parse_target(std::string_view target);

// Replaces each "%XX" by its byte (a "%" not followed by two hexadecimal digits stays);
// with `plus_as_blank`, "+" becomes a blank, as in a query.
std::string percent_decode(std::string_view text, bool plus_as_blank);

// What a Range header asks of a file of `size` bytes.
struct Range {
  enum class Kind { kWhole, kPart, kUnsatisfiable };
  Kind kind = Kind::kWhole;
  std::uint64_t first = 0;  // kPart: the first and last bytes sent, both included
  std::uint64_t last = 0;
};

// The answer a Range header value calls for. The whole file when the header is empty,
// unparsable, not in bytes, or asks for several ranges (HTTP lets a server ignore it);
// nothing to send (416) when its one range begins at or past the end, or is an empty
// suffix; otherwise the range, cut at the end of the file.
Range byte_range(std::string_view header, std::uint64_t size);

// How an answer's body is framed.
struct Framing {
  std::optional<std::uint64_t> content_length;  // Content-Length, when known
  bool chunked = false;                         // Transfer-Encoding: chunked
  bool close = false;                           // Connection: close
  bool keep_alive_1_0 = false;                  // Connection: keep-alive, for an HTTP/1.0 client
};

// Sent with every answer: no page of another program on this machine may frame ours (a
// site is its host whatever the port, so the cookie would go with the framed page).
inline constexpr std::string_view kFrameOptions = "DENY";
inline constexpr std::string_view kFrameAncestors = "frame-ancestors 'none'";

// The status line and header fields of an answer, blank line included. Content-Type is
// added unless `headers` holds one or the status has no body (1xx, 204, 304);
// X-Frame-Options and Content-Security-Policy (kFrameOptions, kFrameAncestors) unless
// `headers` holds its own. CR, LF and NUL in names and values become blanks: a header
// built from outside text cannot split the answer.
std::string head(int status, const Headers& headers, std::string_view content_type, const Framing& framing);

// One chunk of a chunked body (never empty: the empty chunk ends the body).
std::string chunk(std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace web::wire
