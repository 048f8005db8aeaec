// Who keeps whom alive between the window kit, its windows, their bridge and the bridge
// object: the kit holds the windows, a window its bridge, the bridge object the kit, so the
// bridge's methods must not hold the object, or nothing is ever freed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "desktop/bridge.hpp"
#include "desktop/desktop_api.hpp"
#include "desktop/headless_window.hpp"
#include "support/temp_dir.hpp"

namespace desktop {
namespace {

using nlohmann::json;

// The start-up's arrangement: the main window's bridge holds the bridge object's methods.
struct Main {
  testing_support::TempDir share;
  std::shared_ptr<HeadlessKit> kit = HeadlessKit::create();
  std::shared_ptr<DesktopApi> api;
  std::shared_ptr<HeadlessWindow> window;

  Main() {
    DesktopWorld world;
    world.share_root = share.path();
    api = std::make_shared<DesktopApi>(kit, std::move(world));
    auto bridge = std::make_shared<Bridge>();
    api->register_methods(*bridge);
    WindowOptions settings;
    settings.bridge = bridge;
    window = std::static_pointer_cast<HeadlessWindow>(kit->create_window(std::move(settings)));
  }
};

TEST(BridgeLifetime, TheKitGoesWithItsOwnersEvenWithItsWindowsOpen) {
  Main m;
  const std::weak_ptr<HeadlessKit> kit = m.kit;
  const std::weak_ptr<DesktopApi> api = m.api;
  const std::weak_ptr<HeadlessWindow> window = m.window;
  m.kit.reset();
  m.window.reset();
  EXPECT_FALSE(kit.expired()) << "the bridge object still uses the kit";
  m.api.reset();
  EXPECT_TRUE(api.expired()) << "the window's bridge keeps the bridge object";
  EXPECT_TRUE(kit.expired()) << "the kit, its windows and their bridge keep one another";
  EXPECT_TRUE(window.expired());
}

TEST(BridgeLifetime, ACallOnceTheBridgeObjectIsGoneFailsForThePage) {
  Main m;
  m.api.reset();
  const auto& bridge = *m.window->options().bridge;
  const Outcome direct = settle(bridge, "open_external", json::array({"https://exemple.fr"}));
  EXPECT_FALSE(direct.ok);
  EXPECT_EQ(direct.error, "Aucun pont dans cette fenêtre");
  m.window->page_call(3, "choose_folder", json::array());
  ASSERT_TRUE(m.window->wait_for_scripts(1, std::chrono::seconds(30)));
  EXPECT_EQ(m.window->scripts().back(),
            R"(window.__desktopSettle && window.__desktopSettle(3, false, "Aucun pont dans cette fen\u00eatre"))");
}

}  // namespace
}  // namespace desktop
