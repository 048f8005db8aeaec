// The bridge's method table and the page side of its calls.
#include "support/eventually.hpp"
#include "desktop/bridge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "desktop/headless_window.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A bridge with one method that succeeds and one that throws. In echo, a has no default and is
// therefore required, while b falls back to its default. Because echo returns the argument list it
// was handed, the tests can see what the bridge filled in before the call.
std::shared_ptr<Bridge> sample_bridge() {
  auto bridge = std::make_shared<Bridge>();
  bridge->add("echo", {{"a", std::nullopt}, {"b", json("défaut")}}, [](const json& args) { return args; });
  bridge->add("boom", {}, [](const json&) -> json { throw std::runtime_error("panne du disque"); });
  return bridge;
}

// Runs each call through settle, which reports unknown methods, bad arguments and exceptions from
// a method as a failed outcome with a message, so nothing is thrown at the caller.
TEST(Bridge, CallsTakePositionalArgumentsWithDefaultsOrFail) {
  struct Case {
    std::string method;
    json args;
    bool ok;
    json value;          // when ok
    std::string error;   // when not
  };
  // An explicit null counts as a given argument: it satisfies the required a, and only b is filled
  // in. The arguments must be a list, so even an empty object is refused. A name with a leading
  // underscore gets the same answer as any unregistered name.
  const std::vector<Case> cases = {
      {"echo", json::array({"x"}), true, json::array({"x", "défaut"}), ""},
      {"echo", json::array({"x", 2}), true, json::array({"x", 2}), ""},
      {"echo", json::array({nullptr}), true, json::array({nullptr, "défaut"}), ""},
      {"echo", json::array(), false, {}, "Argument manquant pour « echo » : « a »"},
      {"echo", json::array({1, 2, 3}), false, {}, "« echo » prend au plus 2 argument(s), 3 donné(s)"},
      {"echo", json::object(), false, {}, "Arguments de « echo » illisibles : une liste est attendue"},
      {"inconnue", json::array(), false, {}, "Méthode inconnue du pont : « inconnue »"},
      {"_compte_sync", json::array(), false, {}, "Méthode inconnue du pont : « _compte_sync »"},
      {"boom", json::array(), false, {}, "Appel du pont « boom » en échec : panne du disque"},
  };
  const auto bridge = sample_bridge();
  for (const auto& c : cases) {
    const auto outcome = settle(*bridge, c.method, c.args);
    EXPECT_EQ(outcome.ok, c.ok) << c.method << " " << c.args;
    if (c.ok) {
      EXPECT_EQ(outcome.value, c.value) << c.method;
    } else {
      EXPECT_EQ(outcome.error, c.error) << c.method;
    }
  }
}

// A refused add leaves the table as it was: after both throws, names() still lists b then a, in
// order of registration and not sorted.
TEST(Bridge, RefusesHiddenAndDuplicateNamesAndKeepsOrder) {
  Bridge bridge;
  bridge.add("b", {}, [](const json&) { return json(); });
  bridge.add("a", {}, [](const json&) { return json(); });
  EXPECT_THROW(bridge.add("_prive", {}, [](const json&) { return json(); }), std::invalid_argument);
  EXPECT_THROW(bridge.add("a", {}, [](const json&) { return json(); }), std::invalid_argument);
  EXPECT_EQ(bridge.names(), (std::vector<std::string>{"b", "a"}));
}

// The script passes the call's id, the success flag, then the value or the error depending on that
// flag. Non-ASCII characters are escaped in object keys as well as in values.
TEST(Bridge, SettlingScriptsAreAsciiAndCarryTheValueOrTheMessage) {
  EXPECT_EQ(settle_script(json(7), {.ok = true, .value = json{{"été", json::array({1, "à"})}}, .error = ""}),
            R"(window.__desktopSettle && window.__desktopSettle(7, true, {"\u00e9t\u00e9": [1, "\u00e0"]}))");
  EXPECT_EQ(settle_script(json(8), {.ok = false, .value = {}, .error = "refusé"}),
            R"(window.__desktopSettle && window.__desktopSettle(8, false, "refus\u00e9"))");
}

TEST(Bridge, EachPageCallRunsOnAThreadOfItsOwnAndSettlesInThePage) {
  auto bridge = std::make_shared<Bridge>();
  std::promise<void> second_arrived;
  auto second = second_arrived.get_future().share();
  const auto test_thread = std::this_thread::get_id();
  // The first call waits for the second: both can end only if they run side by side.
  bridge->add("premier", {}, [second, test_thread](const json&) {
    // Returned as a value because a failed expectation is clearer than a hang: a bridge that ran
    // methods on the caller's thread would show this text in the first script.
    if (std::this_thread::get_id() == test_thread) return json("sur le fil du test");
    // The wait is bounded, so calls run one after the other would end with "seul" and fail the
    // comparison instead of blocking for good.
    return json(second.wait_for(testing_support::kPatience) == std::future_status::ready ? "ensemble" : "seul");
  });
  // The promise is a local of the test captured by reference, and it can be set only once, so this
  // method must be called a single time and finish before the test returns.
  bridge->add("second", {}, [&second_arrived](const json&) {
    second_arrived.set_value();
    return json(true);
  });
  auto kit = HeadlessKit::create();
  auto window = std::static_pointer_cast<HeadlessWindow>(kit->create_window({.title = "t", .url = "", .html = "",
                                                                              .width = 800, .height = 600,
                                                                              .min_width = 200, .min_height = 100,
                                                                              .bridge = bridge}));
  window->page_call(1, "premier", json::array());
  window->page_call(2, "second", json::array());
  window->page_call(3, "absente", json::array());
  // Waits for all three answers, the unknown method's included, since a refusal also settles its
  // call in the page.
  ASSERT_TRUE(window->wait_for_scripts(3, testing_support::kPatience));
  auto scripts = window->scripts();
  // The threads finish in no fixed order. The scripts differ first at the id, so sorting puts them
  // in call order as long as ids have one digit; an id of 10 would sort before 2.
  std::sort(scripts.begin(), scripts.end());
  EXPECT_EQ(scripts, (std::vector<std::string>{
                         R"(window.__desktopSettle && window.__desktopSettle(1, true, "ensemble"))",
                         R"(window.__desktopSettle && window.__desktopSettle(2, true, true))",
                         R"(window.__desktopSettle && window.__desktopSettle(3, false, "M\u00e9thode inconnue du pont : \u00ab absente \u00bb"))",
                     }));
}

TEST(Bridge, MessagesWithoutAnIdAreDropped) {
  const auto bridge = sample_bridge();
  // The second message names a real method with valid arguments, so its silence comes from the
  // missing id alone: without one there is no call in the page to settle.
  for (const std::string message : {"pas du json", R"({"method": "echo", "args": ["x"]})", "[1, 2]"}) {
    std::promise<std::string> delivered;
    handle_page_message(bridge, message, [&](const std::string& s) { delivered.set_value(s); });
    // Silence can only be shown by waiting, so each message costs the full 200 ms when the test
    // passes. A script delivered within that time makes the future ready and fails the check.
    EXPECT_EQ(delivered.get_future().wait_for(200ms), std::future_status::timeout) << message;
  }
}

TEST(Bridge, ThePageScriptOffersEveryRegisteredName) {
  const auto script = page_script({"choose_folder", "open_external"});
  // Matches the whole list literal, so the names must appear in the order given and with this
  // exact spacing.
  EXPECT_NE(script.find(R"(["choose_folder", "open_external"].forEach)"), std::string::npos);
  EXPECT_NE(script.find("window.webkit.messageHandlers.desktop"), std::string::npos);
  EXPECT_NE(script.find("'pywebview'"), std::string::npos);
}

}  // namespace
}  // namespace desktop
