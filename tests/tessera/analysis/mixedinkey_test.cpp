/*
 * Drives the Mixed In Key analysis through a set of replaceable functions, so that opening,
 * sleeping and looking at the file can be scripted and counted without the application or any real
 * waiting. The script advances on each state read, and that count selects the energy and state to
 * answer with. Later tests leave some functions at their defaults to check how those behave on a
 * real or missing file.
 */
#include "tessera/analysis/mixedinkey.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "base/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
namespace mk = tessera::mixedinkey;

// A scripted world: the energy and state seen at each look, and what the opener does.
struct Script {
  int initial_energy = 0;
  std::vector<int> energies;            // energy read at look i (the last value repeats)
  std::vector<mk::State> states;        // state read at look i (the last value repeats)
  std::function<void()> open_effect;    // what the opener does (may throw)
  int looks = 0;
  int energy_reads = 0;
  std::vector<double> sleeps;
  std::vector<std::vector<std::string>> commands;

  // The functions hold a pointer to this script, so it must outlive the returned world and not be
  // moved meanwhile.
  mk::World world() {
    mk::World o;
    o.opener = [this](const std::vector<std::string>& argv) {
      // Recorded before the effect runs, so the command is kept even when the effect throws.
      commands.push_back(argv);
      if (open_effect) open_effect();
    };
    o.energy = [this](const fs::path&) {
      ++energy_reads;
      // No state has been read yet, so this is the check made before the application is opened.
      if (looks == 0) return initial_energy;
      // Look 1 reads element 0, and looks past the end repeat the last element. The list must not
      // be empty, or size() - 1 would wrap round.
      return energies[std::min<std::size_t>(static_cast<std::size_t>(looks - 1), energies.size() - 1)];
    };
    o.state = [this](const fs::path&) {
      // Counted before the lookup, so an energy read that follows belongs to the same look.
      ++looks;
      return states[std::min<std::size_t>(static_cast<std::size_t>(looks - 1), states.size() - 1)];
    };
    o.sleep = [this](double s) { sleeps.push_back(s); };
    return o;
  }
};

TEST(MixedInKeyDriver, Answers) {
  struct Case {
    const char* name;
    int initial_energy;
    std::vector<int> energies;
    std::vector<mk::State> states;
    int expected_looks;
    std::string expected;
  };
  const mk::State s1{1, 10}, s2{2, 10}, s3{2, 11};
  // The expected looks fit a rule of a mark plus three looks in a row that match the one before.
  // An unchanged file matches at looks 2, 3 and 4, so it ends at 4 whether the mark came at look 1
  // or 3. A change at look 4 restarts the count, which ends at 7.
  const Case cases[] = {
      {"already analysed", 7, {7}, {s1}, 0, mk::ALREADY},
      {"mark from the third look, file unchanged", 0, {0, 0, 6}, {s1}, 4, mk::DONE},
      {"mark at once, file unchanged", 0, {6}, {s1}, 4, mk::DONE},
      {"file still changing", 0, {6}, {s1, s2, s3, s1, s1, s1, s1}, 7, mk::DONE},
      {"changes once near the end", 0, {6}, {s1, s1, s1, s2, s2, s2, s2}, 7, mk::DONE},
      {"never a mark", 0, {0}, {s1}, mk::MAX_POLLS, mk::NO_ANSWER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script w;
    w.initial_energy = c.initial_energy;
    w.energies = c.energies;
    w.states = c.states;
    EXPECT_EQ(mk::analyse("/Users/dj/a.mp3", w.world()), c.expected);
    EXPECT_EQ(w.looks, c.expected_looks);
    // One sleep of the same length for each look, and none when the file was already analysed.
    EXPECT_EQ(w.sleeps, std::vector<double>(static_cast<std::size_t>(c.expected_looks), mk::POLL_SECONDS));
    if (c.expected == mk::ALREADY) {
      EXPECT_TRUE(w.commands.empty());
    } else {
      ASSERT_EQ(w.commands.size(), 1u);
      EXPECT_EQ(w.commands[0], (std::vector<std::string>{"open", "-g", "-a", "Mixed In Key 11", "/Users/dj/a.mp3"}));
      // One read comes before the opening, so an answer at look 4 means 5 reads.
      EXPECT_EQ(w.energy_reads, 1 + c.expected_looks);  // read at every look
    }
  }
}

TEST(MixedInKeyDriver, OpenerFailuresMeanUnavailable) {
  const std::vector<std::function<void()>> failures = {
      [] { throw base::subprocess::Failure("FileNotFoundError", "open"); },
      [] { throw std::system_error(ENOENT, std::generic_category(), "open"); },
      [] { throw mk::CommandFailed("Unable to find application named 'Mixed In Key 11'"); },
  };
  for (const auto& failure : failures) {
    Script w;
    // A mark would be there at the first look, so the answer can come only from the opener's
    // failure.
    w.energies = {6};
    w.states = {{1, 1}};
    w.open_effect = failure;
    EXPECT_EQ(mk::analyse("/a.mp3", w.world()), mk::UNAVAILABLE);
    EXPECT_TRUE(w.sleeps.empty());
    EXPECT_EQ(w.looks, 0);
  }
}

TEST(MixedInKeyDriver, DefaultsOnThisSystem) {
  testing_support::TempDir dir;
  const fs::path file = dir / "a.mp3";
  testing_support::write_file(file, "not really audio");
  EXPECT_EQ(mk::energy_of(file), 0);
  EXPECT_EQ(mk::energy_of(dir / "missing.mp3"), 0);
  const mk::State st = mk::state_of(file);
  // The length in bytes of the text written above.
  EXPECT_EQ(st.second, 16);
  EXPECT_GT(st.first, 0);
  // Unlike the energy, which is 0 for a missing file, the state has no such fallback.
  EXPECT_THROW(mk::state_of(dir / "missing.mp3"), fs::filesystem_error);
  EXPECT_EQ(mk::APP_PATH(), fs::path("/Applications/Mixed In Key 11.app"));
#ifndef __APPLE__
  EXPECT_FALSE(mk::available());
  // Without `open -g -a` the default opener reports Mixed In Key as absent, without waiting.
  std::vector<double> sleeps;
  mk::World world;
  // Only the sleep is replaced, so the default opener runs and a wait would be recorded here.
  world.sleep = [&](double s) { sleeps.push_back(s); };
  EXPECT_EQ(mk::analyse(file, world), mk::UNAVAILABLE);
  EXPECT_TRUE(sleeps.empty());
#endif
}

TEST(MixedInKeyDriver, StateErrorsReachTheCaller) {
  mk::World world;
  world.opener = [](const std::vector<std::string>&) {};
  // An energy of 0 takes the analysis past the early answer and on to the state, which is left at
  // its default and reads the missing file.
  world.energy = [](const fs::path&) { return 0; };
  world.sleep = [](double) {};
  EXPECT_THROW(mk::analyse("/nowhere/moved.mp3", world), fs::filesystem_error);
}

}  // namespace
