// The catalogue panel on GTK 3 and WebKitGTK 4.1: the widgets behind
// tessera::catalogue_mac's rules. The panel is a child of the GtkOverlay that every
// window of the GTK kit holds around its web view: a strip with the three buttons and the
// status line over a second WebKitWebView that shares the window's web context (so its
// cookies and website data) but has a user-content manager of its own: no bridge, no
// script of ours in the catalogue's pages. WebKitGTK's events are turned into the ones the
// rules expect: a failed load's trailing "finished" is dropped, its error page is not
// shown, and a cancelled load is reported with WebKit's code kCancelledLoad.
// Thread-safety: main thread only (DesktopApi queues the opening there).
#pragma once

#include <memory>

#include "desktop/desktop_api.hpp"
#include "tessera/catalogue_mac/catalogue_mac.hpp"

namespace desktop {

// Builds one panel over `fenetre`, a GtkWindow* made by the GTK kit, and gives its web
// view the keyboard focus; loads nothing. Events go to `panel`. Throws std::runtime_error
// when the window holds no overlay and web view (not one of the kit's windows).
std::unique_ptr<tessera::catalogue_mac::PanelView> monter_gtk(void* fenetre,
                                                             tessera::catalogue_mac::CatalogueMac& panel);

// The panel seam of the desktop shell: one panel for the process, opened over the window
// it is given (its native handle).
CataloguePanel gtk_catalogue_panel();

}  // namespace desktop
