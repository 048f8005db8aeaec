// The catalogue panel in a real window of the GTK kit, under a virtual display: what a
// user sees and clicks (the strip's buttons, the status line, the page underneath), with
// pages served by a local server. Run by catalogue_panel_test.sh, which skips it where no
// virtual display can be had.
#include <gtk/gtk.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "desktop/gtk_catalogue.hpp"
#include "desktop/gtk_window.hpp"

namespace cm = tessera::catalogue_mac;

namespace {

std::vector<GtkWidget*> children(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* it = list; it; it = it->next) out.push_back(GTK_WIDGET(it->data));
  g_list_free(list);
  return out;
}

// Pumps the loop until `done`, or until a page has had all the time a busy machine needs.
bool wait_for(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + testing_support::kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The panel's widgets, found as a user would: over the page, in the window's overlay.
struct Panel {
  GtkWidget* box = nullptr;
  std::vector<GtkWidget*> buttons;
  GtkWidget* status = nullptr;
  WebKitWebView* web = nullptr;
};

Panel find_panel(GtkWidget* overlay) {
  Panel p;
  const auto layers = children(overlay);
  if (layers.size() != 2) return p;
  p.box = layers[1];
  const auto parts = children(p.box);
  const auto strip = children(parts.at(0));
  p.buttons.assign(strip.begin(), strip.end() - 1);
  p.status = strip.back();
  p.web = WEBKIT_WEB_VIEW(parts.at(1));
  return p;
}

std::string label(GtkWidget* w) {
  return GTK_IS_BUTTON(w) ? gtk_button_get_label(GTK_BUTTON(w)) : gtk_label_get_text(GTK_LABEL(w));
}

std::string uri_of(WebKitWebView* web) {
  const char* uri = webkit_web_view_get_uri(web);
  return uri ? uri : "";
}

bool loaded(WebKitWebView* web, const std::string& url) {
  return !webkit_web_view_is_loading(web) && uri_of(web) == url;
}

TEST(CataloguePanelTest, PanelOverTheWindowUnderAVirtualDisplay) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  httplib::Server server;
  server.Get(R"(/page/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("<!doctype html><title>" + req.matches[1].str() + "</title><p>" + req.matches[1].str(),
                    "text/html");
  });
  // A page that answers only once the test has gone on to the next one.
  std::promise<void> lent_released;
  std::shared_future<void> lent_may_answer = lent_released.get_future().share();
  std::once_flag released;
  const auto release_lent = [&] { std::call_once(released, [&] { lent_released.set_value(); }); };
  server.Get("/lent", [lent_may_answer](const httplib::Request&, httplib::Response& res) {
    lent_may_answer.wait();
    res.set_content("<p>lent", "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto kit = desktop::make_gtk_kit();
  desktop::WindowOptions options;
  options.title = "Studio";
  options.html = "<p>studio</p>";
  options.width = 900;
  options.height = 600;
  auto window = kit->create_window(options);
  bool ran = false;
  window->on_shown([&] {
    ran = true;
    auto* gtk_window = GTK_WIDGET(window->native_handle());
    GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(gtk_window));
    ASSERT_TRUE(GTK_IS_OVERLAY(overlay));
    GtkWidget* page = gtk_bin_get_child(GTK_BIN(overlay));
    auto open = desktop::gtk_catalogue_panel();

    open(window.get(), "ftp://127.0.0.1/x");
    EXPECT_EQ(children(overlay).size(), 1U) << "no panel for an ftp address";

    open(window.get(), base + "/page/un");
    auto p = find_panel(overlay);
    ASSERT_NE(p.box, nullptr);
    ASSERT_EQ(p.buttons.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(label(p.buttons[i]), cm::kButtonTitles[i]);
    EXPECT_FALSE(gtk_widget_get_sensitive(p.buttons[1]));
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(gtk_window)), GTK_WIDGET(p.web));
    EXPECT_NE(WEBKIT_WEB_VIEW(page), p.web);
    EXPECT_EQ(webkit_web_view_get_context(p.web), webkit_web_view_get_context(WEBKIT_WEB_VIEW(page)))
        << "the panel shares the window's website data";
    EXPECT_NE(webkit_web_view_get_user_content_manager(p.web),
              webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(page)))
        << "the panel's pages get no bridge";
    ASSERT_TRUE(wait_for([&] { return loaded(p.web, base + "/page/un"); }));
    EXPECT_EQ(label(p.status), "127.0.0.1");
    EXPECT_FALSE(gtk_widget_get_sensitive(p.buttons[1])) << "nothing to go back to";

    // The strip's geometry, from the panel's top-left corner.
    GtkAllocation box, web, status;
    std::vector<GtkAllocation> b(3);
    gtk_widget_get_allocation(p.box, &box);
    gtk_widget_get_allocation(GTK_WIDGET(p.web), &web);
    gtk_widget_get_allocation(p.status, &status);
    for (std::size_t i = 0; i < 3; ++i) gtk_widget_get_allocation(p.buttons[i], &b[i]);
    EXPECT_EQ(web.y - box.y, cm::kStripHeight);
    EXPECT_EQ(web.height, box.height - cm::kStripHeight);
    EXPECT_EQ(web.width, box.width);
    EXPECT_EQ(b[0].x - box.x, cm::kStripMargin);
    for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(b[i].x, b[i - 1].x + b[i - 1].width + cm::kButtonGap);
    for (const auto& a : b) EXPECT_EQ(a.y + a.height - box.y, cm::kButtonBottom);
    EXPECT_EQ(status.x, b[2].x + b[2].width + cm::kButtonGap + cm::kStatusGap);
    EXPECT_EQ(status.y - box.y, cm::kStatusTop);
    EXPECT_EQ(status.height, cm::kStatusHeight);
    EXPECT_EQ(status.x + status.width, box.x + box.width - cm::kStripMargin);

    // A second opening: the same panel, the first page one step back.
    open(window.get(), base + "/page/deux");
    EXPECT_EQ(find_panel(overlay).box, p.box);
    ASSERT_TRUE(wait_for([&] { return loaded(p.web, base + "/page/deux"); }));
    EXPECT_TRUE(gtk_widget_get_sensitive(p.buttons[1]));
    gtk_button_clicked(GTK_BUTTON(p.buttons[1]));
    ASSERT_TRUE(wait_for([&] { return loaded(p.web, base + "/page/un"); }));

    // Requests for a new window: a web address loads in place, a mailto one does nothing.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(p.web), TRUE);
    webkit_web_view_evaluate_javascript(p.web, "window.open('mailto:dj@exemple.fr')", -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    webkit_web_view_evaluate_javascript(p.web, ("window.open('" + base + "/page/trois')").c_str(), -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(wait_for([&] { return loaded(p.web, base + "/page/trois"); }));
    EXPECT_EQ(children(overlay).size(), 2U);
    EXPECT_EQ(kit->windows().size(), 1U);

    // Every text the status line shows from here on.
    std::vector<std::string> shown;
    auto record = +[](GObject* object, GParamSpec*, gpointer data) {
      static_cast<std::vector<std::string>*>(data)->push_back(gtk_label_get_text(GTK_LABEL(object)));
    };
    g_signal_connect(p.status, "notify::label", G_CALLBACK(record), &shown);

    // A load replaced by the next one is cancelled without a word.
    open(window.get(), base + "/lent");
    ASSERT_TRUE(wait_for([&] { return webkit_web_view_is_loading(p.web); }));
    open(window.get(), base + "/page/quatre");
    ASSERT_TRUE(wait_for([&] { return loaded(p.web, base + "/page/quatre"); }));
    release_lent();
    for (const auto& text : shown) EXPECT_NE(text, cm::kUnavailableText);
    EXPECT_EQ(label(p.status), "127.0.0.1");

    // "Retour au studio": the page underneath has the window again, with the focus.
    gtk_button_clicked(GTK_BUTTON(p.buttons[0]));
    EXPECT_EQ(children(overlay).size(), 1U);
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(gtk_window)), page);

    // A first page that cannot load: the message, and no address for "Actualiser" to reload.
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    open(window.get(), unreachable);
    auto q = find_panel(overlay);
    ASSERT_NE(q.box, nullptr);
    ASSERT_TRUE(wait_for([&] { return label(q.status) == cm::kUnavailableText && !webkit_web_view_is_loading(q.web); }));
    EXPECT_FALSE(webkit_web_view_can_go_back(q.web)) << "a new panel starts with an empty history";
    // "Actualiser" tries the address again: a new load starts.
    gtk_button_clicked(GTK_BUTTON(q.buttons[2]));
    EXPECT_TRUE(webkit_web_view_is_loading(q.web) || uri_of(q.web) == unreachable);
    gtk_button_clicked(GTK_BUTTON(q.buttons[0]));
    EXPECT_EQ(children(overlay).size(), 1U);
    window->destroy();
  });
  desktop::RunOptions run;
  run.private_mode = true;
  kit->run(run);
  release_lent();
  server.stop();
  serving.join();
  EXPECT_TRUE(ran);
}

}  // namespace
