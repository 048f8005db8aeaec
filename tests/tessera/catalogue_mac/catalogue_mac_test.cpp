// The catalogue panel's rules against a fake view: what gets built and loaded, and what
// the status line and the back button show after each event.
#include "tessera/catalogue_mac/catalogue_mac.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cm = tessera::catalogue_mac;

namespace {

// What the fake view was told and what it answers; outlives the view, which the panel
// destroys when it closes.
struct ViewState {
  // Only commands are logged here, in call order, so comparing the whole vector also proves that
  // nothing extra was called. Status and button changes go into the fields below, where each write
  // replaces the last.
  std::vector<std::string> calls;  // "load URL", "reload", "go_back", "stop", "take_down"
  // Set by the test, never by the fake: `load` and `go_back` leave it alone, so a test that needs
  // a current address must assign one.
  std::optional<std::string> url;
  bool can_go_back = false;
  // A sentinel that differs from the empty string, so a test expecting "" proves that `set_status`
  // was really called.
  std::string status = "(jamais écrit)";
  // Empty until `set_back_enabled` is called, which tells "turned off" apart from "never touched".
  std::optional<bool> back_enabled;
  // Kept here rather than in the view because it is written by the view's own destructor and read
  // afterwards.
  bool destroyed = false;
};

// Records commands and answers queries from the shared state. It raises no load events by itself:
// tests call the panel's `webView_...` methods directly to play the web view's part.
class FakeView final : public cm::PanelView {
 public:
  explicit FakeView(std::shared_ptr<ViewState> state) : state_(std::move(state)) {}
  ~FakeView() override { state_->destroyed = true; }
  void load(const std::string& url) override { state_->calls.push_back("load " + url); }
  std::optional<std::string> url() const override { return state_->url; }
  bool can_go_back() const override { return state_->can_go_back; }
  void go_back() override { state_->calls.push_back("go_back"); }
  void reload() override { state_->calls.push_back("reload"); }
  void stop_loading() override { state_->calls.push_back("stop"); }
  void set_status(const std::string& text) override { state_->status = text; }
  void set_back_enabled(bool enabled) override { state_->back_enabled = enabled; }
  void take_down() override { state_->calls.push_back("take_down"); }

 private:
  std::shared_ptr<ViewState> state_;
};

// The window pointer is kept only to compare identities; the state is co-owned with the fake view,
// so it can still be read once the panel is closed.
struct Built {
  void* window;
  std::shared_ptr<ViewState> state;
};

// A module whose panels are fake views; `built` lists every panel made, in order.
struct Fixture {
  // Declared before `catalogue`, so it is built first and destroyed last: the factory below
  // appends to it.
  std::vector<Built> built;
  // The lambda captures `this`, so a copied or moved Fixture would still append to the original's
  // `built`. Each test keeps its Fixture in place as a local.
  cm::Catalogue catalogue{cm::World{.monter = [this](void* window, cm::CatalogueMac&) {
    auto state = std::make_shared<ViewState>();
    built.push_back({window, state});
    return std::make_unique<FakeView>(state);
  }}};
  // State of the latest panel; at least one must have been built, since `back()` on an empty
  // vector is undefined. The reference survives growth of `built` because the state lives on the
  // heap, but a later call may return another panel's state.
  ViewState& view() { return *built.back().state; }
};

// Only the addresses of these two integers matter: they stand as distinct, non-null window
// handles.
int window_a = 0;
int window_b = 0;

TEST(CatalogueMacTest, OpensOnlyWebAddressesWhateverTheSchemeCase) {
  struct Case {
    std::string url;
    bool opens;
  };
  // "https-like" starts with the letters of an accepted scheme, so a bare prefix comparison on
  // "https" would wrongly let it through.
  const std::vector<Case> cases{
      {"https://catalogue.exemple.fr/sets", true},
      {"http://catalogue.exemple.fr/", true},
      {"HTTPS://catalogue.exemple.fr/", true},
      {"Http://catalogue.exemple.fr/", true},
      {"mailto:dj@exemple.fr", false},
      {"file:///home/dj/page.html", false},
      {"ftp://exemple.fr/fichier", false},
      {"javascript:alert(1)", false},
      {"https-like://exemple.fr/", false},
      {"catalogue.exemple.fr/sets", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case: a panel left open by an accepted address would make the next
    // refusal look like an opening.
    Fixture f;
    f.catalogue.ouvrir(&window_a, c.url);
    EXPECT_EQ(f.catalogue.panel() != nullptr, c.opens) << c.url;
    if (c.opens) {
      // ASSERT rather than EXPECT, because the next lines index `built`; a failure here ends the
      // whole test, remaining cases included.
      ASSERT_EQ(f.built.size(), 1U) << c.url;
      EXPECT_EQ(f.built[0].window, &window_a);
      EXPECT_EQ(f.view().calls, std::vector<std::string>{"load " + c.url}) << "the text is loaded unchanged";
      EXPECT_EQ(f.catalogue.panel()->demande(), c.url);
    } else {
      EXPECT_TRUE(f.built.empty()) << c.url;
    }
  }
}

TEST(CatalogueMacTest, ANewPanelHasAnEmptyStatusAndTheBackButtonOff) {
  Fixture f;
  f.catalogue.ouvrir(&window_a, "https://catalogue.exemple.fr/");
  EXPECT_EQ(f.view().status, "");
  EXPECT_EQ(f.view().back_enabled, std::optional<bool>(false));
}

TEST(CatalogueMacTest, ASecondOpeningLoadsInTheSamePanelOnItsFirstWindow) {
  Fixture f;
  f.catalogue.ouvrir(&window_a, "https://catalogue.exemple.fr/un");
  auto* first = f.catalogue.panel();
  // Written by hand, since no load event fires in the fake. If the second opening reset the line,
  // the last check would find "" instead.
  f.view().status = "catalogue.exemple.fr";
  f.catalogue.ouvrir(&window_b, "https://catalogue.exemple.fr/deux");
  f.catalogue.ouvrir(&window_b, "mailto:dj@exemple.fr");  // refused: demande stays
  ASSERT_EQ(f.built.size(), 1U);
  EXPECT_EQ(f.built[0].window, &window_a);
  EXPECT_EQ(f.catalogue.panel(), first);
  EXPECT_EQ(f.view().calls,
            (std::vector<std::string>{"load https://catalogue.exemple.fr/un", "load https://catalogue.exemple.fr/deux"}));
  EXPECT_EQ(f.catalogue.panel()->demande(), "https://catalogue.exemple.fr/deux");
  EXPECT_EQ(f.view().status, "catalogue.exemple.fr") << "the status line is not reset by a second opening";
}

// The status line and the back button after one event, from a known state.
TEST(CatalogueMacTest, StatusLineAndBackButtonFollowTheLoadEvents) {
  enum class Event { start, finish, fail };
  struct Case {
    const char* name;
    Event event;
    std::optional<std::string> url;
    bool can_go_back;
    // Read only by the failure rows; the others carry a 0 that goes nowhere.
    int code;
    std::string status;
    bool back_enabled;
  };
  const std::string before = "avant";
  const std::string unavailable(cm::kUnavailableText);
  const std::string loading(cm::kLoadingText);
  const std::vector<Case> cases{
      {"start shows the host", Event::start, "https://catalogue.exemple.fr/x?y=1", true, 0, "catalogue.exemple.fr", true},
      {"start with a port", Event::start, "http://127.0.0.1:8080/", false, 0, "127.0.0.1", true},
      {"start without an address", Event::start, std::nullopt, false, 0, loading, true},
      {"start on a hostless address", Event::start, "about:blank", false, 0, loading, true},
      {"finish shows the host and enables back", Event::finish, "https://sets.exemple.fr/a", true, 0,
       "sets.exemple.fr", true},
      {"finish with nothing to go back to", Event::finish, "https://sets.exemple.fr/a", false, 0, "sets.exemple.fr",
       false},
      {"finish without a host", Event::finish, "about:blank", false, 0, "", false},
      {"finish without an address", Event::finish, std::nullopt, false, 0, "", false},
      {"failure shows the message", Event::fail, std::nullopt, false, -1009, unavailable, true},
      {"failure of another domain", Event::fail, "https://sets.exemple.fr/", false, 102, unavailable, true},
      {"a cancelled load says nothing", Event::fail, "https://sets.exemple.fr/", false, cm::kCancelledLoad, before,
       true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.catalogue.ouvrir(&window_a, "https://catalogue.exemple.fr/");
    auto& view = f.view();
    // Overwrites the empty status left by the opening, so the cancelled load, which must change
    // nothing, is recognised by "avant" still being there.
    view.status = before;
    view.back_enabled = true;  // "unchanged" shows as true below
    view.url = c.url;
    view.can_go_back = c.can_go_back;
    auto* panel = f.catalogue.panel();
    switch (c.event) {
      case Event::start:
        panel->webView_didStartProvisionalNavigation_();
        break;
      case Event::finish:
        panel->webView_didFinishNavigation_();
        break;
      case Event::fail:
        panel->webView_didFailProvisionalNavigation_withError_(c.code);
        break;
    }
    EXPECT_EQ(view.status, c.status) << c.name;
    EXPECT_EQ(view.back_enabled, std::optional<bool>(c.back_enabled)) << c.name;
  }
}

TEST(CatalogueMacTest, ButtonsGoBackAndRefreshAsTheViewAllows) {
  struct Case {
    const char* name;
    bool back_button;  // false: "Actualiser"
    std::optional<std::string> url;
    bool can_go_back;
    std::vector<std::string> calls;
  };
  // With no current address there is nothing to reload, so refresh falls back to loading the
  // address last asked for. In the row before it the view shows /2 while /1 was requested, and a
  // plain reload is expected.
  const std::vector<Case> cases{
      {"back with history", true, "https://a.fr/2", true, {"go_back"}},
      {"back without history", true, "https://a.fr/1", false, {}},
      {"refresh a shown page", false, "https://a.fr/2", true, {"reload"}},
      {"refresh after a first page failed", false, std::nullopt, false, {"load https://a.fr/1"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.catalogue.ouvrir(&window_a, "https://a.fr/1");
    auto& view = f.view();
    // Drops the "load" recorded by the opening, leaving only what the button causes.
    view.calls.clear();
    view.url = c.url;
    view.can_go_back = c.can_go_back;
    if (c.back_button) {
      f.catalogue.panel()->precedent_();
    } else {
      f.catalogue.panel()->relire_();
    }
    EXPECT_EQ(view.calls, c.calls) << c.name;
  }
}

TEST(CatalogueMacTest, NewWindowRequestsLoadWebAddressesInPlace) {
  struct Case {
    std::optional<std::string> url;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases{
      {"https://boutique.exemple.fr/t/1", {"load https://boutique.exemple.fr/t/1"}},
      {"http://boutique.exemple.fr/", {"load http://boutique.exemple.fr/"}},
      {"mailto:dj@exemple.fr", {}},
      {"file:///etc/passwd", {}},
      {"about:blank", {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.catalogue.ouvrir(&window_a, "https://a.fr/");
    f.view().calls.clear();
    f.catalogue.panel()->webView_createWebViewWithConfiguration_forNavigationAction_windowFeatures_(c.url);
    EXPECT_EQ(f.view().calls, c.calls) << c.url.value_or("(none)");
    // Checked for refused addresses too: a request for a new window reuses the open panel or does
    // nothing.
    EXPECT_EQ(f.built.size(), 1U) << "no second panel";
  }
}

TEST(CatalogueMacTest, ReturnToStudioTakesThePanelDownAndTheNextOpeningStartsAfresh) {
  Fixture f;
  f.catalogue.ouvrir(&window_a, "https://a.fr/1");
  // Holds the first panel's state by shared pointer, since `view()` will mean the second panel
  // after the next opening.
  auto first = f.built[0].state;
  first->calls.clear();
  first->status = "a.fr";
  first->back_enabled = true;
  // Closing destroys the view and empties `panel()`, so the pointer is fetched for this one call
  // and not kept.
  f.catalogue.panel()->fermer_();
  // The order counts: loading stops before the view is taken down.
  EXPECT_EQ(first->calls, (std::vector<std::string>{"stop", "take_down"}));
  EXPECT_TRUE(first->destroyed);
  EXPECT_EQ(f.catalogue.panel(), nullptr);

  f.catalogue.ouvrir(&window_b, "https://b.fr/");
  ASSERT_EQ(f.built.size(), 2U);
  EXPECT_EQ(f.built[1].window, &window_b) << "built on the window given in that call";
  EXPECT_EQ(f.view().calls, std::vector<std::string>{"load https://b.fr/"});
  EXPECT_EQ(f.view().status, "");
  EXPECT_EQ(f.view().back_enabled, std::optional<bool>(false));
}

TEST(CatalogueMacTest, WithoutAWindowNothingIsBuilt) {
  Fixture f;
  f.catalogue.ouvrir(nullptr, "https://a.fr/");
  EXPECT_TRUE(f.built.empty());
  EXPECT_EQ(f.catalogue.panel(), nullptr);
  // An open panel does not need the window any more.
  f.catalogue.ouvrir(&window_a, "https://a.fr/1");
  // The window is needed only to build, so a null one is accepted here and the address loads in
  // the existing panel.
  f.catalogue.ouvrir(nullptr, "https://a.fr/2");
  EXPECT_EQ(f.view().calls, (std::vector<std::string>{"load https://a.fr/1", "load https://a.fr/2"}));
}

TEST(CatalogueMacTest, AModuleNeedsAWayToBuildPanels) {
  // `World{}` leaves `monter` empty; the constructor itself must throw, not the first `ouvrir`.
  EXPECT_THROW(cm::Catalogue(cm::World{}), std::invalid_argument);
}

}  // namespace
