// File drops on the page: each drop hands the absolute paths of the dropped files, as a
// JSON array, to the page's function window.intakeDropped, only when the page defines it.
// The GTK window takes the paths from the drop's text/uri-list (WebKitGTK gives the page
// no paths of its own) and describes each drop as the event map `on_drop` reads.
// Thread-safety: on_drop runs on the drop's own thread; the functions keep no state.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/window.hpp"

namespace desktop {

// Attaches `on_drop` to the window's current page; called after every page load. A
// failure is swallowed: that page then gets no drop handling.
void wire_file_drop(const std::shared_ptr<Window>& window);

// Handles one drop: when at least one path was kept, runs the intake script in the page.
void on_drop(Window& window, const nlohmann::json& event);

// The full paths of the event's dataTransfer.files entries that carry a non-empty one,
// in order; duplicates stay, nothing else is tested.
std::vector<std::string> dropped_paths(const nlohmann::json& event);

// "window.intakeDropped && window.intakeDropped([...])", the array written with ", "
// between elements and every character outside ASCII as a \u escape.
std::string intake_script(const std::vector<std::string>& paths);

// The local absolute path named by a file URI (no host, or "localhost"), percent-decoded;
// nothing for any other URI.
std::optional<std::string> file_uri_path(std::string_view uri);

// The drop event of a text/uri-list: one entry per URI with its "name" and "uri", and the
// full path only for a local file URI.
nlohmann::json drop_event_from_uris(const std::vector<std::string>& uris);

}  // namespace desktop
