// Links and the default browser: the openers of DesktopApi.
#include <cctype>
#include <cstdlib>

#include "desktop/constants.hpp"
#include "desktop/desktop_api.hpp"
#include "base/logging.hpp"

namespace desktop {
namespace {

using nlohmann::json;

// substr clamps the length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// An unset or empty variable falls back to the default. Trailing slashes are dropped because
// open_quillmarsh appends a path that brings its own.
std::string site() {
  const char* v = std::getenv("QUILLMARSH_SITE");
  std::string value = v && *v ? v : std::string(kDefaultSite);
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

std::vector<std::string> browser_command(const std::string& url) { return {"xdg-open", url}; }

bool DesktopApi::open_quillmarsh(const json& path) const {
  if (!path.is_string()) return false;
  const auto& p = path.get_ref<const std::string&>();
  // The path is glued straight onto site(), so without the leading slash its first characters
  // would extend the host name.
  if (!starts_with(p, "/") || starts_with(p, "//") || p.find('\\') != std::string::npos) return false;
  return open_catalogue_url(json(site() + p));
}

bool DesktopApi::open_catalogue_url(const json& url) const {
  if (!url.is_string()) return false;
  const auto& text = url.get_ref<const std::string&>();
  const auto parts = parse_url(text);
  if ((parts.scheme != "https" && parts.scheme != "http") || parts.host.empty()) return false;
  // The closure copies the kit, the panel and the text because it may run after this call has
  // returned. The window list is read when it runs, and true therefore means queued, not shown.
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
