#include "desktop/gtk_catalogue.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <stdexcept>

#include "base/logging.hpp"

namespace desktop {
namespace {

namespace cm = tessera::catalogue_mac;

// GTK calls back through C: an exception must never cross it.
template <class F>
void guarded(const char* what, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    try {
      base::logging::get("desktop")->error("{} : {}", what, e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

class GtkPanelView final : public cm::PanelView {
 public:
  GtkPanelView(GtkWidget* window, GtkOverlay* overlay, GtkWidget* host_view, cm::CatalogueMac& panel)
      : window_(window), host_view_(host_view), panel_(&panel) {
    // The catalogue's pages share the window's website data, never its bridge or scripts.
    WebKitWebContext* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(host_view));
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    GtkWidget* web =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    web_ = WEBKIT_WEB_VIEW(web);

    vue_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(vue_), "background");
    gtk_widget_set_halign(vue_, GTK_ALIGN_FILL);
    gtk_widget_set_valign(vue_, GTK_ALIGN_FILL);

    GtkWidget* strip = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(strip, -1, cm::kStripHeight);
    gtk_widget_set_vexpand(strip, FALSE);
    const std::array<GCallback, 3> actions{G_CALLBACK(on_close), G_CALLBACK(on_previous), G_CALLBACK(on_reload)};
    for (std::size_t i = 0; i < actions.size(); ++i) {
      GtkWidget* button = gtk_button_new_with_label(std::string(cm::kButtonTitles[i]).c_str());
      gtk_widget_set_valign(button, GTK_ALIGN_END);
      gtk_widget_set_margin_bottom(button, cm::kStripHeight - cm::kButtonBottom);
      gtk_widget_set_margin_start(button, i == 0 ? cm::kStripMargin : cm::kButtonGap);
      g_signal_connect(button, "clicked", actions[i], this);
      gtk_box_pack_start(GTK_BOX(strip), button, FALSE, FALSE, 0);
      buttons_[i] = button;
    }
    retour_ = buttons_[1];
    etat_ = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(etat_), 0.0F);
    // A narrow window shrinks the status line to nothing rather than widening the window.
    gtk_label_set_ellipsize(GTK_LABEL(etat_), PANGO_ELLIPSIZE_END);
    gtk_label_set_width_chars(GTK_LABEL(etat_), 0);
    gtk_widget_set_size_request(etat_, -1, cm::kStatusHeight);
    gtk_widget_set_valign(etat_, GTK_ALIGN_START);
    gtk_widget_set_margin_top(etat_, cm::kStatusTop);
    gtk_widget_set_margin_start(etat_, cm::kButtonGap + cm::kStatusGap);
    gtk_widget_set_margin_end(etat_, cm::kStripMargin);
    gtk_widget_set_hexpand(etat_, TRUE);
    gtk_box_pack_start(GTK_BOX(strip), etat_, TRUE, TRUE, 0);

    gtk_box_pack_start(GTK_BOX(vue_), strip, FALSE, FALSE, 0);
    gtk_widget_set_hexpand(web, TRUE);
    gtk_widget_set_vexpand(web, TRUE);
    gtk_box_pack_start(GTK_BOX(vue_), web, TRUE, TRUE, 0);

    g_signal_connect(web, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(web, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(web, "create", G_CALLBACK(on_create), this);
    g_signal_connect(vue_, "destroy", G_CALLBACK(on_destroyed), this);

    // Above everything the window already shows; its page stays as it was underneath.
    gtk_overlay_add_overlay(overlay, vue_);
    gtk_widget_show_all(vue_);
    gtk_widget_grab_focus(web);
  }

  ~GtkPanelView() override { detach(); }

  void load(const std::string& url) override {
    if (web_) webkit_web_view_load_uri(web_, url.c_str());
  }
  // As WebKit's own URL: the address being loaded while a load has not failed, else the
  // page shown; WebKitGTK keeps a failed first address, which would leave "Actualiser"
  // reloading a page that never came.
  std::optional<std::string> url() const override {
    if (!provisional_ && !committed_) return std::nullopt;
    const char* uri = web_ ? webkit_web_view_get_uri(web_) : nullptr;
    if (!uri) return std::nullopt;
    return std::string(uri);
  }
  bool can_go_back() const override { return web_ && webkit_web_view_can_go_back(web_); }
  void go_back() override {
    if (web_) webkit_web_view_go_back(web_);
  }
  void reload() override {
    if (web_) webkit_web_view_reload(web_);
  }
  void stop_loading() override {
    if (web_) webkit_web_view_stop_loading(web_);
  }
  void set_status(const std::string& text) override {
    if (etat_) gtk_label_set_text(GTK_LABEL(etat_), text.c_str());
  }
  void set_back_enabled(bool enabled) override {
    if (retour_) gtk_widget_set_sensitive(retour_, enabled);
  }
  void take_down() override {
    GtkWidget* vue = vue_;
    detach();
    if (vue) gtk_widget_destroy(vue);
    if (host_view_ && window_) gtk_widget_grab_focus(host_view_);
  }

 private:
  // No event reaches the rules after this; the widgets are no longer ours to touch.
  void detach() {
    if (web_) g_signal_handlers_disconnect_by_data(web_, this);
    for (GtkWidget* button : buttons_)
      if (button) g_signal_handlers_disconnect_by_data(button, this);
    if (vue_) g_signal_handlers_disconnect_by_data(vue_, this);
    web_ = nullptr;
    vue_ = nullptr;
    retour_ = nullptr;
    etat_ = nullptr;
    buttons_ = {};
  }

  static GtkPanelView* self(gpointer data) { return static_cast<GtkPanelView*>(data); }

  // Each handler calls the rules last: "Retour au studio" destroys this object.
  static void on_close(GtkButton*, gpointer data) {
    guarded("Fermeture du panneau du catalogue en échec", [&] { self(data)->panel_->fermer_(); });
  }
  static void on_previous(GtkButton*, gpointer data) {
    guarded("Retour en arrière du catalogue en échec", [&] { self(data)->panel_->precedent_(); });
  }
  static void on_reload(GtkButton*, gpointer data) {
    guarded("Actualisation du catalogue en échec", [&] { self(data)->panel_->relire_(); });
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    guarded("Chargement du catalogue en échec", [&] {
      auto* view = self(data);
      if (event == WEBKIT_LOAD_STARTED) {
        view->failed_ = false;
        view->provisional_ = true;
        view->panel_->webView_didStartProvisionalNavigation_();
      } else if (event == WEBKIT_LOAD_COMMITTED) {
        view->provisional_ = false;
        view->committed_ = true;
      } else if (event == WEBKIT_LOAD_FINISHED) {
        // WebKitGTK ends a failed load with "finished" too; WebKit's delegates do not.
        if (std::exchange(view->failed_, false)) return;
        view->panel_->webView_didFinishNavigation_();
      }
    });
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error, gpointer data) {
    guarded("Échec de chargement du catalogue", [&] {
      auto* view = self(data);
      view->failed_ = true;
      view->provisional_ = false;
      if (event == WEBKIT_LOAD_COMMITTED) return;  // a page that had begun to arrive: left as it is
      const bool cancelled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
      view->panel_->webView_didFailProvisionalNavigation_withError_(cancelled ? cm::kCancelledLoad
                                                                              : (error ? error->code : 0));
    });
    return TRUE;  // the status line tells the failure; no error page of WebKit's
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    guarded("Nouvelle fenêtre du catalogue en échec", [&] {
      WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      self(data)->panel_->webView_createWebViewWithConfiguration_forNavigationAction_windowFeatures_(
          uri ? std::optional<std::string>(uri) : std::nullopt);
    });
    return nullptr;  // never a second view or window
  }

  // The window went away with the panel still up: the rules forget the panel, so that the
  // next opening builds one on the window it is given.
  static void on_destroyed(GtkWidget*, gpointer data) {
    guarded("Destruction du panneau du catalogue", [&] {
      auto* view = self(data);
      view->detach();
      view->window_ = nullptr;
      view->host_view_ = nullptr;
      view->panel_->fermer_();
    });
  }

  GtkWidget* window_;
  GtkWidget* host_view_;
  cm::CatalogueMac* panel_;
  WebKitWebView* web_ = nullptr;
  GtkWidget* vue_ = nullptr;
  GtkWidget* retour_ = nullptr;
  GtkWidget* etat_ = nullptr;
  std::array<GtkWidget*, 3> buttons_{};
  bool failed_ = false;
  bool provisional_ = false;  // a load started and has neither committed nor failed
  bool committed_ = false;    // a page of this panel has begun to arrive
};

}  // namespace

std::unique_ptr<cm::PanelView> monter_gtk(void* fenetre, cm::CatalogueMac& panel) {
  GtkWidget* window = GTK_IS_WINDOW(fenetre) ? GTK_WIDGET(fenetre) : nullptr;
  GtkWidget* overlay = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
  GtkWidget* host_view = overlay && GTK_IS_OVERLAY(overlay) ? gtk_bin_get_child(GTK_BIN(overlay)) : nullptr;
  if (!host_view || !WEBKIT_IS_WEB_VIEW(host_view))
    throw std::runtime_error("La fenêtre ne peut pas accueillir le panneau du catalogue");
  return std::make_unique<GtkPanelView>(window, GTK_OVERLAY(overlay), host_view, panel);
}

CataloguePanel gtk_catalogue_panel() {
  auto catalogue = std::make_shared<cm::Catalogue>(cm::World{.monter = monter_gtk});
  return [catalogue](Window* main_window, const std::string& url) {
    catalogue->ouvrir(main_window ? main_window->native_handle() : nullptr, url);
  };
}

}  // namespace desktop
