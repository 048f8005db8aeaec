/*
 * Checks the store that keeps the account's secrets by name. One routine, written against the base
 * type, states the contract: writing replaces, writing none removes and a missing item reads as
 * none. The memory store must pass it; the other tests cover shared copies, a store that is
 * switched off and a session without a secret service.
 */
#include "tessera/compte/trousseau.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tessera::compte {
namespace {

void exercise_contract(Trousseau& store) {
  EXPECT_EQ(store.lire("jamais"), std::nullopt);
  store.ecrire("session", std::string("rt-1"));
  EXPECT_EQ(store.lire("session"), "rt-1");
  store.ecrire("session", std::string("rt-2"));
  EXPECT_EQ(store.lire("session"), "rt-2");
  store.ecrire("vide", std::string());
  EXPECT_EQ(store.lire("vide"), "");  // only none removes
  store.ecrire("session", std::nullopt);
  EXPECT_EQ(store.lire("session"), std::nullopt);
  store.remove("absent");  // silent
  EXPECT_EQ(store.lire("absent"), std::nullopt);
}

TEST(Trousseau, MemoryStoreKeepsTheContract) {
  MemoryTrousseau store;
  exercise_contract(store);
}

// Copies share one set of items, so two holders see each other's writes; a store constructed
// separately starts empty.
TEST(Trousseau, CopiesSeeEachOthersItems) {
  MemoryTrousseau account;
  MemoryTrousseau pairing = account;
  account.ecrire("session", std::string("rt"));
  pairing.ecrire("lexicon-local-api-v1", std::string("{}"));
  EXPECT_EQ(pairing.lire("session"), "rt");
  EXPECT_EQ(account.lire("lexicon-local-api-v1"), "{}");
  MemoryTrousseau other;
  EXPECT_EQ(other.lire("session"), std::nullopt);
}

// Switching the store off hides items without erasing them: uid returns afterwards, while the
// email written meanwhile is lost.
TEST(Trousseau, UnavailableStoreReadsAbsentAndDropsWrites) {
  MemoryTrousseau store;
  store.ecrire("uid", std::string("u1"));
  store.set_available(false);
  EXPECT_EQ(store.lire("uid"), std::nullopt);
  store.ecrire("email", std::string("dj@example.com"));
  store.set_available(true);
  EXPECT_EQ(store.lire("email"), std::nullopt);
  EXPECT_EQ(store.lire("uid"), "u1");
}

TEST(Trousseau, WithoutASecretServiceNothingFailsAndNothingIsWrittenInClear) {
  testing_support::TempDir dir;
  // The bus address points to a socket that does not exist. It lies in the empty directory, whose
  // final count of 0 shows that nothing was written there.
  testing_support::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str());
  testing_support::ScopedEnv display("DISPLAY", nullptr);
  SecretServiceTrousseau store;
  store.ecrire("session", std::string("rt-secret"));
  EXPECT_EQ(store.lire("session"), std::nullopt);
  store.ecrire("session", std::nullopt);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
  testing_support::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  store.ecrire("uid", std::string("u1"));
  EXPECT_EQ(store.lire("uid"), std::nullopt);
}

}  // namespace
}  // namespace tessera::compte
