/*
 * Turns a request for an http(s) address into a page shown in one panel over the main window. The
 * first request builds the panel through World::monter; later ones reuse it until its close button
 * destroys it. Button and web view events come back as calls on the panel object, which reads the
 * view's state and sets the status line and the back button from it.
 */
#include "tessera/catalogue_mac/catalogue_mac.hpp"

#include <stdexcept>
#include <utility>

#include "base/logging.hpp"
#include "base/urls.hpp"

namespace tessera::catalogue_mac {
namespace {

bool web_scheme(std::string_view scheme) { return scheme == "https" || scheme == "http"; }

}  // namespace

Catalogue::Catalogue(World world) : world_(std::move(world)) {
  if (!world_.monter) throw std::invalid_argument("catalogue panel: World::monter is required");
}

Catalogue::~Catalogue() = default;

void Catalogue::ouvrir(void* fenetre, const std::string& url) {
  if (!web_scheme(base::urls::parse_url(url).scheme)) return;
  if (!panel_) {
    if (!fenetre) {
      base::logging::get("catalogue")->warn("Aucune fenêtre pour le panneau du catalogue ({})", url);
      return;
    }
    // The panel stays in a local until monter has returned, so a throw leaves panel_ null and the
    // next call builds afresh.
    std::unique_ptr<CatalogueMac> panel(new CatalogueMac(*this));
    panel->web_ = world_.monter(fenetre, *panel);
    panel->web_->set_status("");
    panel->web_->set_back_enabled(false);
    panel_ = std::move(panel);
  }
  panel_->demande_ = url;
  panel_->web_->load(url);
}

std::string CatalogueMac::current_host() const {
  const auto url = web_->url();
  return url ? base::urls::parse_url(*url).host : std::string();
}

void CatalogueMac::fermer_() {
  // Loading stops and the view comes down while both objects still exist; the reset below frees
  // them.
  web_->stop_loading();
  web_->take_down();
  // Destroys this panel: the last statement on purpose.
  owner_.panel_.reset();
}

void CatalogueMac::precedent_() {
  if (web_->can_go_back()) web_->go_back();
}

void CatalogueMac::relire_() {
  if (web_->url()) {
    web_->reload();
  } else {
    web_->load(demande_);
  }
}

void CatalogueMac::webView_createWebViewWithConfiguration_forNavigationAction_windowFeatures_(
    const std::optional<std::string>& url) {
  if (url && web_scheme(base::urls::parse_url(*url).scheme)) web_->load(*url);
}

void CatalogueMac::webView_didStartProvisionalNavigation_() {
  const auto host = current_host();
  web_->set_status(host.empty() ? std::string(kLoadingText) : host);
}

void CatalogueMac::webView_didFinishNavigation_() {
  web_->set_status(current_host());
  web_->set_back_enabled(web_->can_go_back());
}

void CatalogueMac::webView_didFailProvisionalNavigation_withError_(int code) {
  if (code != kCancelledLoad) web_->set_status(std::string(kUnavailableText));
}

}  // namespace tessera::catalogue_mac
