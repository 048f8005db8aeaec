// The cache of accepted filing opinions: one state at a time, emptied whole when the state
// moves, an answer kept only for the state its question began under; and what that state
// is made of (the library's signature, the excluded folders, the portraits file's time).
#include "services/verdicts.hpp"

#include <gtest/gtest.h>

#include "services/app_state.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "services/filing_settings.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using services::OpinionKey;
using services::OpinionState;
using services::Verdicts;

// The signature stays empty in each state built here, so two of them differ only by the portraits
// time or the excluded folders.
OpinionState state(std::int64_t portraits_mtime, std::vector<std::string> excluded = {"Events"}) {
  return {std::nullopt, std::move(excluded), portraits_mtime};
}

const OpinionKey kTrack{"9", "Ana", "Song", "House", 2011};
const OpinionKey kOther{"12", "Ana", "Other", "Techno", 1995};

// A miss is useful too: it hands out the generation that the later store must present. The flow is
// find, work out the opinion without holding the cache, then store with that generation.
TEST(Verdicts, KeepsAnAnswerForTheStateItsQuestionBeganUnder) {
  Verdicts cache;
  const auto first = cache.find(state(1), kTrack);
  EXPECT_EQ(first.opinion, nullptr);
  EXPECT_TRUE(cache.store(first.generation, state(1), kTrack, {{"reason", "gardée"}}));
  const auto again = cache.find(state(1), kTrack);
  // Neither a store nor a repeated find under the same state moves the generation, so several
  // questions may be open at once.
  EXPECT_EQ(again.generation, first.generation);
  ASSERT_NE(again.opinion, nullptr);
  EXPECT_EQ(again.opinion->dump(), R"({"reason":"gardée"})");
  EXPECT_EQ(cache.find(state(1), kOther).opinion, nullptr);
  // Another key differs by its year alone.
  EXPECT_EQ(cache.find(state(1), OpinionKey{"9", "Ana", "Song", "House", 2012}).opinion, nullptr);
}

TEST(Verdicts, AMovedStateEmptiesTheCacheWhole) {
  Verdicts cache;
  const auto found = cache.find(state(1), kTrack);
  ASSERT_TRUE(cache.store(found.generation, state(1), kTrack, {{"reason", "a"}}));
  const auto other = cache.find(state(1), kOther);
  ASSERT_TRUE(cache.store(other.generation, state(1), kOther, {{"reason", "b"}}));

  // Only the excluded folders differ from the first state, and that is enough to drop both answers
  // and change the generation. The finds below then move the state back, which empties the cache
  // again instead of bringing old entries back.
  const auto moved = cache.find(state(1, {"Events", "Dossier"}), kTrack);
  EXPECT_EQ(moved.opinion, nullptr);
  EXPECT_NE(moved.generation, found.generation);
  // Back to the first state: nothing of it was kept.
  EXPECT_EQ(cache.find(state(1), kTrack).opinion, nullptr);
  EXPECT_EQ(cache.find(state(1), kOther).opinion, nullptr);
}

// A store must pass two checks: its generation is still the cache's, and the state given now is
// the one the cache holds. The first case fails on the generation though the states are equal; in
// the second the generation is still current and the state alone gives it away.
TEST(Verdicts, RefusesAnAnswerAskedUnderAnotherState) {
  struct Case {
    const char* name;
    // What happens between the find that began the question and its store.
    void (*between)(Verdicts&);
    OpinionState now;
  };
  const std::vector<Case> cases = {
      {"the state moved and came back",
       [](Verdicts& c) {
         c.find(state(2), kOther);
         c.find(state(1), kOther);
       },
       state(1)},
      {"the state is no longer the cache's", [](Verdicts&) {}, state(2)},
      {"the excluded folders' order moved", [](Verdicts&) {}, state(1, {"Events", ""})},
  };
  for (const auto& c : cases) {
    Verdicts cache;
    cache.find(state(1, {"", "Events"}), kOther);  // an earlier state, so generations count from 1
    const auto found = cache.find(state(1), kTrack);
    c.between(cache);
    EXPECT_FALSE(cache.store(found.generation, c.now, kTrack, {{"reason", "vieille"}})) << c.name;
    // In the first case the cache is still in this very state, so a wrongly kept answer would be
    // found here.
    EXPECT_EQ(cache.find(c.now, kTrack).opinion, nullptr) << c.name;
  }
}

// A new cache holds no state yet, so generation 0 is no valid ticket, and a caller that skipped
// find can't store.
TEST(Verdicts, AStoreBeforeAnyFindKeepsNothing) {
  Verdicts cache;
  EXPECT_FALSE(cache.store(0, state(1), kTrack, {{"reason", "x"}}));
  EXPECT_EQ(cache.find(state(1), kTrack).opinion, nullptr);
}

TEST(Verdicts, EachApplicationHasOneCacheOfItsOwn) {
  services::StateOptions one;
  one.database = "/nulle-part/un/master.db";
  services::StateOptions two;
  two.database = "/nulle-part/deux/master.db";
  const services::AppState first(std::move(one));
  const services::AppState second(std::move(two));
  // The paths lead nowhere on purpose: an application gets its cache without a readable database.
  ASSERT_NE(first.verdicts(), nullptr);
  EXPECT_EQ(first.verdicts().get(), first.verdicts().get());
  EXPECT_NE(first.verdicts().get(), second.verdicts().get());
}

TEST(OpinionState, FollowsTheLibraryTheSettingsAndThePortraitsFile) {
  testing_support::TempDir temp;
  const fs::path db = temp / "master.db";
  // The portraits file has a fixed place outside the temporary folder, so a leftover must go
  // before the missing case can be checked.
  fs::remove(services::PORTRAITS_FILE());

  const OpinionState missing = services::opinion_state(db);
  EXPECT_EQ(missing.signature, std::nullopt);
  EXPECT_EQ(missing.excluded, services::DEFAULT_EXCLUDED_FOLDERS);
  EXPECT_EQ(missing.portraits_mtime, 0);

  // The text is no database, yet a signature comes back: it does not depend on the content being
  // valid.
  testing_support::write_file(db, "pas une base");
  services::save_settings({{"excluded_folders", {"Dossier", ""}}});
  testing_support::write_file(services::PORTRAITS_FILE(), R"({"31": "ambiance"})");
  const auto written = fs::last_write_time(services::PORTRAITS_FILE());
  const OpinionState present = services::opinion_state(db);
  EXPECT_NE(present.signature, std::nullopt);
  // The order and the empty entry are kept as saved; both count when states are compared.
  EXPECT_EQ(present.excluded, (std::vector<std::string>{"Dossier", ""}));
  EXPECT_EQ(present.portraits_mtime,
            std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count());
  // Reading again without a change must give an equal state, or each find would empty the cache.
  EXPECT_EQ(services::opinion_state(db), present);

  // Setting the time by hand avoids a wait and makes the difference exact: 5 s are 5,000,000,000
  // ns.
  fs::last_write_time(services::PORTRAITS_FILE(), written + std::chrono::seconds(5));
  EXPECT_EQ(services::opinion_state(db).portraits_mtime - present.portraits_mtime, 5'000'000'000);
  fs::remove(services::PORTRAITS_FILE());
}

}  // namespace
