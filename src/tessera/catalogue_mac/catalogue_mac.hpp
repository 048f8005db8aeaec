// catalogue_mac (catalogue panel): the online catalogue shown, at the page's request, in a
// native panel laid over the whole main window: a web view of its own under a strip with
// three buttons ("Retour au studio", "Précédent", "Actualiser") and a status line. The
// page underneath stays untouched and is seen again when the panel is taken down.
// This module holds the rules (when to build, what to load, what the status line and the
// back button show after each event); the toolkit's widgets sit behind PanelView, built
// by World::monter (desktop/gtk_catalogue.* on Linux). The desktop shell reaches it
// through DesktopApi.open_catalogue_url, which queues `ouvrir` on the main thread.
// Thread-safety: main thread only, for every function and every event; no lock.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessera::catalogue_mac {

// The strip's buttons, left to right.
inline constexpr std::array<std::string_view, 3> kButtonTitles{"Retour au studio", "Précédent", "Actualiser"};
inline constexpr std::string_view kLoadingText = "Chargement…";
inline constexpr std::string_view kUnavailableText = "Page indisponible · Actualiser pour réessayer";
// WebKit's code of a load cancelled by the next one: no message for it.
inline constexpr int kCancelledLoad = -999;

// The strip's geometry, in points (pixels on Linux), measured from the panel's top-left:
// the strip along the top edge, the first button 12 from the left edge, buttons 6 apart,
// their bottom edges 35 below the top; the status line 8 after the last button's gap,
// 12 from the right edge, its top 10 below the top edge, 20 high, never less than 0 wide.
inline constexpr int kStripHeight = 44;
inline constexpr int kStripMargin = 12;
inline constexpr int kButtonGap = 6;
inline constexpr int kButtonBottom = 35;
inline constexpr int kStatusGap = 8;
inline constexpr int kStatusTop = 10;
inline constexpr int kStatusHeight = 20;

// One built panel as the toolkit shows it: the web view, the back button and the status
// line. Made by World::monter, which lays it over the window, gives its web view the
// keyboard focus and loads nothing.
class PanelView {
 public:
  virtual ~PanelView() = default;
  // Starts loading `url` as a new entry of the view's back history.
  virtual void load(const std::string& url) = 0;
  // The address the view now shows or is loading; none before anything was committed
  // (a first page that failed leaves none).
  virtual std::optional<std::string> url() const = 0;
  virtual bool can_go_back() const = 0;
  virtual void go_back() = 0;
  virtual void reload() = 0;
  virtual void stop_loading() = 0;
  virtual void set_status(const std::string& text) = 0;
  virtual void set_back_enabled(bool enabled) = 0;
  // Stops the events, removes the panel from the window and gives the keyboard focus back
  // to the window's own content. The view is destroyed right after.
  virtual void take_down() = 0;
};

class Catalogue;
class CatalogueMac;

struct World {
  // Builds a panel over `fenetre` (the toolkit's native window) whose button and web view
  // events go to `panel`. Required.
  std::function<std::unique_ptr<PanelView>(void* fenetre, CatalogueMac& panel)> monter;
};

// The open panel. Its methods are the events of its buttons and web view; the view calls
// them on the main thread. `fermer_` destroys the panel: nothing may touch it afterwards.
class CatalogueMac {
 public:
  // "Retour au studio": stops loading, takes the panel down and forgets it.
  void fermer_();
  // "Précédent": back one page when there is one.
  void precedent_();
  // "Actualiser": reloads the current page, or loads `demande` again when none was shown.
  void relire_();
  // A link or script asking for a new window: an http(s) address loads in this panel;
  // any other (or none) is dropped. No window is ever made.
  void webView_createWebViewWithConfiguration_forNavigationAction_windowFeatures_(
      const std::optional<std::string>& url);
  void webView_didStartProvisionalNavigation_();
  void webView_didFinishNavigation_();
  // `code`: the error's code; kCancelledLoad leaves the status line as it was.
  void webView_didFailProvisionalNavigation_withError_(int code);

  // The address of the latest `ouvrir`.
  const std::string& demande() const { return demande_; }

 private:
  friend class Catalogue;
  explicit CatalogueMac(Catalogue& owner) : owner_(owner) {}

  // The host of the view's current address, when it has one.
  std::string current_host() const;

  Catalogue& owner_;
  std::unique_ptr<PanelView> web_;
  std::string demande_;
};

// The module's state: at most one open panel, on the window it was built on.
class Catalogue {
 public:
  explicit Catalogue(World world);
  ~Catalogue();
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // Shows `url` in the panel: nothing at all unless its scheme, in any case, is http or
  // https; builds the panel over `fenetre` when none is open (a panel already open stays
  // on its window and `fenetre` is not used), then loads `url` as a new history entry.
  // With no panel and no window (`fenetre` null) nothing is built and a warning is logged.
  // What the toolkit throws propagates.
  void ouvrir(void* fenetre, const std::string& url);

  // The open panel, or null.
  CatalogueMac* panel() const { return panel_.get(); }

 private:
  friend class CatalogueMac;
  World world_;
  std::unique_ptr<CatalogueMac> panel_;
};

}  // namespace tessera::catalogue_mac
