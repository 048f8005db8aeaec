/*
 * Cleans the raw text, takes off a scheme when one is well formed, then narrows what follows "//"
 * down to the host. A text with no "//" after its scheme gives an empty host: "mailto:a@b" yields
 * "mailto" and nothing else.
 */
#include "base/urls.hpp"

#include <cctype>

namespace base::urls {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

UrlParts parse_url(std::string_view raw) {
  // As browsers and standard parsers do: leading controls and blanks go, tabs and line
  // ends anywhere are dropped.
  std::string url;
  std::size_t start = 0;
  while (start < raw.size() && static_cast<unsigned char>(raw[start]) <= 0x20) ++start;
  for (char c : raw.substr(start))
    if (c != '\t' && c != '\r' && c != '\n') url += c;

  UrlParts parts;
  std::string_view rest = url;
  // A colon ends a scheme only after a letter followed by scheme characters. Otherwise `rest`
  // stays whole, so "//host:80/x" keeps its colon for the port cut below.
  const auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool valid = true;
    for (char c : rest.substr(0, colon)) valid = valid && scheme_char(c);
    if (valid) {
      parts.scheme = lower(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
  }
  if (!starts_with(rest, "//")) return parts;
  auto netloc = rest.substr(2);
  netloc = netloc.substr(0, netloc.find_first_of("/?#"));
  const auto at = netloc.rfind('@');
  auto hostinfo = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  // Brackets are looked for before the port colon because an IPv6 literal holds colons itself:
  // "[::1]:80" gives "::1".
  if (const auto open = hostinfo.find('['); open != std::string_view::npos) {
    const auto close = hostinfo.find(']', open);
    if (close == std::string_view::npos) return parts;  // an unclosed IPv6 literal names no host
    parts.host = lower(hostinfo.substr(open + 1, close - open - 1));
  } else {
    parts.host = lower(hostinfo.substr(0, hostinfo.find(':')));
  }
  return parts;
}

}  // namespace base::urls
