// What the page receives when a bridge method fails: the bridge's sentence naming the call,
// then the failure's reason as the routes give it (no path of a system error, no class
// name of a library error), while the bridge's own refusals stay as they are.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "desktop/bridge.hpp"

namespace desktop {
namespace {

using nlohmann::json;

TEST(BridgeFailures, ThePageGetsTheBridgesSentenceThenTheReason) {
  const std::string disk_full = std::generic_category().message(ENOSPC);
  const struct {
    std::string name;
    std::function<void()> failure;
    std::string error;
  } cases[] = {
      {"panne", [] { throw std::runtime_error("Disque plein"); }, "Appel du pont « panne » en échec : Disque plein"},
      {"systeme", [] { throw std::system_error(ENOSPC, std::generic_category(), "/home/dj/secret/export.csv"); },
       "Appel du pont « systeme » en échec : " + disk_full},
      {"interne", [] { throw std::out_of_range("vector::_M_range_check: __n (which is 7)"); },
       "Appel du pont « interne » en échec : erreur interne"},
      {"imbrique",
       [] {
         try {
           throw std::runtime_error("Clé introuvable");
         } catch (...) {
           std::throw_with_nested(std::runtime_error("enveloppe"));
         }
       },
       "Appel du pont « imbrique » en échec : Clé introuvable"},
      {"inconnue", [] { throw 42; }, "Appel du pont « inconnue » en échec : erreur inconnue"},
      {"multiligne", [] { throw std::runtime_error("première ligne\nseconde"); },
       "Appel du pont « multiligne » en échec : première ligne"},
  };
  Bridge bridge;
  for (const auto& c : cases) {
    bridge.add(c.name, {}, [failure = c.failure](const json&) -> json {
      failure();
      return nullptr;
    });
  }
  for (const auto& c : cases) {
    const Outcome outcome = settle(bridge, c.name, json::array());
    EXPECT_FALSE(outcome.ok) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
  }
  // The bridge's own refusals are its sentences already.
  EXPECT_EQ(settle(bridge, "absente", json::array()).error, "Méthode inconnue du pont : « absente »");
  EXPECT_EQ(settle(bridge, "panne", json::array({1})).error, "« panne » prend au plus 0 argument(s), 1 donné(s)");
  // The script that settles the page's promise carries that text.
  EXPECT_EQ(settle_script(json(4), settle(bridge, "panne", json::array())),
            R"(window.__desktopSettle && window.__desktopSettle(4, false, "Appel du pont \u00ab panne \u00bb en )"
            R"(\u00e9chec : Disque plein"))");
}

}  // namespace
}  // namespace desktop
