// DesktopApi, the bridge object of the main window: the native services the page calls
// by name (links and file dialogs here; the waveform preview, the file exports, the USB
// stick export, the shared playlists and the mobile sync attach their methods later with
// their subsystems). One instance for the whole process, made by the start-up.
// Thread-safety: every method runs on the worker thread of its bridge call, concurrently
// with others; native work goes through the window kit, which carries it to the main
// thread (dialogs wait for the user, the catalogue panel is queued without waiting).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/bridge.hpp"
#include "desktop/spawn.hpp"
#include "desktop/window.hpp"

namespace desktop {

// Opens `url` in the native catalogue panel beside `main_window` (null when no window is
// open). Runs on the main thread. The catalogue files subsystem provides it.
using CataloguePanel = std::function<void(Window* main_window, const std::string& url)>;

struct DesktopWorld {
  Spawner spawn;             // empty: spawn_detached
  CataloguePanel catalogue;  // empty: the panel does not exist yet; the call logs that
};

// An address as a standard parser reads it: the scheme in lower case (empty when the text
// has none) and the host name in lower case (empty when there is none).
struct UrlParts {
  std::string scheme;
  std::string host;
};
UrlParts parse_url(std::string_view url);

// The command line that opens `url` in the user's default browser: {"xdg-open", url}.
std::vector<std::string> browser_command(const std::string& url);

class DesktopApi : public std::enable_shared_from_this<DesktopApi> {
 public:
  explicit DesktopApi(std::shared_ptr<WindowKit> kit, DesktopWorld world = {});

  // Registers the page's methods on `bridge`; each keeps this object alive.
  void register_methods(Bridge& bridge);

  // Links. Each answers false, opening nothing, for an argument it refuses.
  // A page of the product's site: `path` text beginning with one "/" and holding no "\".
  bool open_quillmarsh(const nlohmann::json& path) const;
  // Any http(s) page (scheme in any case, non-empty host) in the catalogue panel; the panel
  // call is queued on the main thread and true comes back at once.
  bool open_catalogue_url(const nlohmann::json& url) const;
  // An "http://" or "https://" page (lower case) in the default browser, started detached.
  // A failure to start the browser propagates.
  bool open_external(const nlohmann::json& url) const;

  // Native file dialogs on the first window. With no window open, or when cancelled, the
  // empty value comes back; a dialog's own failure propagates.
  std::string choose_folder() const;
  std::vector<std::string> choose_files() const;
  std::string choose_rekordbox_db() const;

 private:
  std::shared_ptr<WindowKit> kit_;
  Spawner spawn_;
  CataloguePanel catalogue_;
};

}  // namespace desktop
