// The window kit on GTK 3 and WebKitGTK 4.1: the only part of the program that links GTK.
// Each window is a GtkWindow holding a GtkOverlay around a WebKitWebView (the overlay
// takes the catalogue panel, gtk_catalogue.hpp); pages keep their data (cookies,
// local storage) in the run's storage folder ("data" and "cache" inside it), or nowhere in
// private mode. The bridge reaches the page through the script-message channel "desktop"
// and a script put at the start of every page (bridge.hpp); drops are read from the
// view's text/uri-list; downloads that the page starts ask where to save in the user's
// Downloads folder.
// Thread-safety: make_gtk_kit and run on the main thread; everything else from any thread
// (native work is carried to the main thread; no exception ever reaches GTK).
#pragma once

#include <memory>

#include "desktop/window.hpp"

namespace desktop {

// Opens the display. Throws std::runtime_error when GTK cannot start (no display).
std::shared_ptr<WindowKit> make_gtk_kit();

}  // namespace desktop
