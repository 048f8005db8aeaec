/*
 * Turns request text into values and answers into HTTP/1.1 text, with no sockets and no state kept
 * between calls. On the way in, a request target is cut at its delimiters first and
 * percent-decoded after, and a Range header is measured against the size of the content. On the
 * way out, the status line and header fields are built as one string, and body pieces can be
 * wrapped as chunks. Malformed input is reported through the return value: an empty optional for a
 * target, the default range for a Range header.
 */
#include "http/wire.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace web::wire {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The casts matter: std::tolower is undefined for a negative char, which a byte above 127 can be.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A decimal number of digits only ("+1", " 1", "" and overflows are not numbers).
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // More digits than 64 bits hold, such as 18446744073709551616, set ec to an error and so give no
  // number.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Splits on '&' and '=' before decoding, so an encoded %26 or %3D stays inside its key or value.
// "a=1&&b&=x&a=2" gives a=1, a=2 and b with an empty value: empty pairs and empty keys are
// dropped, repeated keys are kept.
std::multimap<std::string, std::string> parse_query(std::string_view query) {
  std::multimap<std::string, std::string> args;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq), true);
    if (key.empty()) continue;
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    args.emplace(std::move(key), std::move(value));
  }
  return args;
}

// CR, LF and NUL each become a blank, so text from a handler cannot end its header line and begin
// another.
void append_clean(std::string& out, std::string_view text) {
  for (char c : text) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  append_clean(out, name);
  out += ": ";
  append_clean(out, value);
  out += "\r\n";
}

}  // namespace

// An escape that is cut short or has a digit that is not hexadecimal is copied as it stands: "%4"
// and "%zz" come out unchanged, "%41" gives "A". A plus becomes a blank only on request, which
// query strings need and paths do not.
std::string percent_decode(std::string_view text, bool plus_as_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_as_blank && c == '+') ? ' ' : c;
  }
  return out;
}

std::optional<Target> parse_target(std::string_view target) {
  Target out;
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    std::string_view rest;
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = target.substr(0, scheme_end);
    if (!iequal(scheme, "http") && !iequal(scheme, "https")) return std::nullopt;
    rest = target.substr(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, path_start);
    // User information in the authority has no place in a request.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    out.authority = std::string(authority);
    target = path_start == std::string_view::npos ? std::string_view("/") : rest.substr(path_start);
    if (target.front() == '?') {
      out.path = "/";
      out.args = parse_query(target.substr(1));
      return out;
    }
  }
  // The cut comes before decoding, so an encoded %3F belongs to the path and starts no query.
  const auto question = target.find('?');
  out.path = percent_decode(target.substr(0, question), false);
  if (question != std::string_view::npos) out.args = parse_query(target.substr(question + 1));
  return out;
}

// Both ends of the result are inclusive. For 1000 bytes, "bytes=900-2000" gives 900 to 999 and
// "bytes=-200" gives 800 to 999. A header that is malformed, in another unit or listing several
// ranges yields the default range, as if none had been asked for.
Range byte_range(std::string_view header, std::uint64_t size) {
  Range whole;
  header = trim(header);
  const auto eq = header.find('=');
  if (eq == std::string_view::npos || !iequal(trim(header.substr(0, eq)), "bytes")) return whole;
  const std::string_view spec = trim(header.substr(eq + 1));
  if (spec.find(',') != std::string_view::npos) return whole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view from = trim(spec.substr(0, dash));
  const std::string_view to = trim(spec.substr(dash + 1));
  Range r;
  r.kind = Range::Kind::kPart;
  if (from.empty()) {
    // The last N bytes.
    const auto n = decimal(to);
    if (!n) return whole;
    if (*n == 0 || size == 0) return Range{Range::Kind::kUnsatisfiable};
    // Asking for more than there is gives everything; without the min the subtraction would wrap.
    r.first = size - std::min(*n, size);
    r.last = size - 1;
    return r;
  }
  const auto first = decimal(from);
  if (!first) return whole;
  // An open end, "500-", counts as the largest number and is brought down to the last byte below.
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  if (!to.empty()) {
    const auto parsed = decimal(to);
    if (!parsed || *parsed < *first) return whole;
    last = *parsed;
  }
  // This also catches a size of zero, so size - 1 below cannot wrap.
  if (*first >= size) return Range{Range::Kind::kUnsatisfiable};
  r.first = *first;
  r.last = std::min(last, size - 1);
  return r;
}

std::string head(int status, const Headers& headers, std::string_view content_type, const Framing& framing) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  append_clean(out, reason_phrase(status));
  out += "\r\n";
  // These statuses never carry a body, so neither a default type nor any framing is written for
  // them.
  const bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
  bool has_type = false;
  bool has_frame_options = false;
  bool has_policy = false;
  for (const auto& [name, value] : headers) {
    // The framing is ours to write: a handler's own would contradict it.
    if (iequal(name, "Content-Length") || iequal(name, "Transfer-Encoding") || iequal(name, "Connection")) continue;
    has_type = has_type || iequal(name, "Content-Type");
    has_frame_options = has_frame_options || iequal(name, "X-Frame-Options");
    has_policy = has_policy || iequal(name, "Content-Security-Policy");
    append_field(out, name, value);
  }
  if (!bodiless && !has_type && !content_type.empty()) append_field(out, "Content-Type", content_type);
  // The two framing policies are defaults: a handler that sets either header itself replaces that
  // one only.
  if (!has_frame_options) append_field(out, "X-Frame-Options", kFrameOptions);
  if (!has_policy) append_field(out, "Content-Security-Policy", kFrameAncestors);
  if (!bodiless) {
    // Chunked wins over a known length, as the two must not appear together.
    if (framing.chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (framing.content_length) {
      out += "Content-Length: " + std::to_string(*framing.content_length) + "\r\n";
    }
  }
  if (framing.close) {
    out += "Connection: close\r\n";
  } else if (framing.keep_alive_1_0) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

std::string chunk(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string size;
  // Takes the lowest four bits each round and puts their digit in front: 26 gives "a", then "1a".
  // Empty data gives no digit at all, so the closing zero-size chunk cannot be made here.
  for (std::size_t n = data.size(); n > 0; n >>= 4) size.insert(size.begin(), kHex[n & 15]);
  std::string out;
  out.reserve(size.size() + data.size() + 4);
  out += size;
  out += "\r\n";
  out += data;
  out += "\r\n";
  return out;
}

}  // namespace web::wire
