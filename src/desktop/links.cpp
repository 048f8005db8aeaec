// Links and the default browser: the openers of DesktopApi.
#include <cctype>
#include <cstdlib>

#include "desktop/constants.hpp"
#include "desktop/desktop_api.hpp"
#include "base/logging.hpp"

namespace desktop {
namespace {

using nlohmann::json;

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

std::string site() {
  const char* v = std::getenv("QUILLMARSH_SITE");
  std::string value = v && *v ? v : std::string(kDefaultSite);
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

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
  if (const auto open = hostinfo.find('['); open != std::string_view::npos) {
    const auto close = hostinfo.find(']', open);
    if (close == std::string_view::npos) return parts;  // an unclosed IPv6 literal names no host
    parts.host = lower(hostinfo.substr(open + 1, close - open - 1));
  } else {
    parts.host = lower(hostinfo.substr(0, hostinfo.find(':')));
  }
  return parts;
}

std::vector<std::string> browser_command(const std::string& url) { return {"xdg-open", url}; }

bool DesktopApi::open_quillmarsh(const json& path) const {
  if (!path.is_string()) return false;
  const auto& p = path.get_ref<const std::string&>();
  if (!starts_with(p, "/") || starts_with(p, "//") || p.find('\\') != std::string::npos) return false;
  return open_catalogue_url(json(site() + p));
}

bool DesktopApi::open_catalogue_url(const json& url) const {
  if (!url.is_string()) return false;
  const auto& text = url.get_ref<const std::string&>();
  const auto parts = parse_url(text);
  if ((parts.scheme != "https" && parts.scheme != "http") || parts.host.empty()) return false;
  kit_->queue([kit = kit_, panel = catalogue_, text] {
    const auto windows = kit->windows();
    panel(windows.empty() ? nullptr : windows.front().get(), text);
  });
  return true;
}

bool DesktopApi::open_external(const json& url) const {
  if (!url.is_string()) return false;
  const auto& text = url.get_ref<const std::string&>();
  if (!starts_with(text, "http://") && !starts_with(text, "https://")) return false;
  spawn_(browser_command(text));
  return true;
}

}  // namespace desktop
