/*
 * Turns a file drop on the page into a call of the page's intake function. A window's drop handler
 * receives an event map, dropped_paths keeps the usable full paths in it, and intake_script wraps
 * them in the JavaScript that on_drop runs. On the producing side, drop_event_from_uris builds
 * such a map from a list of URIs, with file_uri_path deciding which entries get a full path. The
 * two sides meet only in the member names, so dataTransfer, files and kFullPathMember must stay
 * the same in both.
 */
#include "desktop/drops.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/jsontext.hpp"
#include "base/logging.hpp"

namespace desktop {
namespace {

using nlohmann::json;

// A member that is missing, null, empty or of another kind counts as empty.
const json& member_or_empty(const json& holder, const char* name, const json& empty) {
  if (!holder.is_object()) return empty;
  const auto it = holder.find(name);
  if (it == holder.end() || it->is_null() || it->empty()) return empty;
  return *it;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void wire_file_drop(const std::shared_ptr<Window>& window) {
  try {
    // Held weakly because the window stores this handler: a shared pointer here would be a cycle
    // that keeps the window alive.
    std::weak_ptr<Window> weak = window;
    window->set_drop_handler([weak](const json& event) {
      if (auto w = weak.lock()) on_drop(*w, event);
    });
  } catch (...) {
    // no drop handling for this page, as when the page offers no body to attach to
  }
}

std::vector<std::string> dropped_paths(const json& event) {
  // Static because member_or_empty returns a reference to its fallback, which must outlive that
  // call.
  static const json kEmptyObject = json::object();
  static const json kEmptyArray = json::array();
  const json& transfer = member_or_empty(event, "dataTransfer", kEmptyObject);
  const json& files = member_or_empty(transfer, "files", kEmptyArray);
  std::vector<std::string> paths;
  if (!files.is_array()) return paths;
  for (const auto& entry : files) {
    if (!entry.is_object()) continue;
    const auto it = entry.find(std::string(kFullPathMember));
    if (it == entry.end() || !it->is_string()) continue;
    auto path = it->get<std::string>();
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

std::string intake_script(const std::vector<std::string>& paths) {
  base::jsontext::Style style;
  style.item_separator = ", ";
  style.ensure_ascii = true;
  return "window.intakeDropped && window.intakeDropped(" + base::jsontext::dump(json(paths), style) + ")";
}

void on_drop(Window& window, const json& event) {
  const auto paths = dropped_paths(event);
  if (paths.empty()) return;
  base::logging::get("desktop")->info("{} fichier(s) déposé(s) sur la page", paths.size());
  window.evaluate_js(intake_script(paths));
}

std::optional<std::string> file_uri_path(std::string_view uri) {
  static constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != kScheme[i]) return std::nullopt;
  auto rest = uri.substr(kScheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  rest = rest.substr(slash);
  // Cut before decoding, so a "#" that belongs to a file name, written %23, is kept.
  const auto cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%') {
      // "%C3" gives 12 and 3, so the byte 12 * 16 + 3 = 195; a sequence cut short by the end of
      // the text rejects the whole URI.
      const int hi = i + 1 < rest.size() ? hex_value(rest[i + 1]) : -1;
      const int lo = i + 2 < rest.size() ? hex_value(rest[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      const char c = static_cast<char>(hi * 16 + lo);
      // A zero byte would end the path early in C calls.
      if (c == '\0') return std::nullopt;
      path += c;
      i += 2;
    } else {
      path += rest[i];
    }
  }
  return path;
}

json drop_event_from_uris(const std::vector<std::string>& uris) {
  json files = json::array();
  for (const auto& uri : uris) {
    json entry = json::object();
    entry["uri"] = uri;
    if (auto path = file_uri_path(uri)) {
      const auto slash = path->find_last_of('/');
      entry["name"] = slash == std::string::npos ? *path : path->substr(slash + 1);
      entry[std::string(kFullPathMember)] = *path;
    } else {
      entry["name"] = uri;
    }
    files.push_back(std::move(entry));
  }
  return json{{"dataTransfer", json{{"files", std::move(files)}}}};
}

}  // namespace desktop
