// The ordering of sets: small sets whose best order is evident (the same answer whatever
// the order they are given in), fixed ends, duplicates, limits, ties, sound, the report on
// each position, and on random sets a result that no swap the builder may try improves.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tessera/sets/setbuilder.hpp"

namespace {

namespace sb = tessera::setbuilder;

sb::Candidate track(const std::string& id, double energy, const std::string& key = "8A", double bpm = 124.0) {
  return sb::Candidate{id, id, bpm, energy, key, false};
}

sb::Options with_shape(const std::string& shape) {
  sb::Options o;
  o.shape = shape;
  return o;
}

// Every order of `tracks` gives `expected`.
void expect_for_every_input_order(std::vector<sb::Candidate> tracks, const sb::Options& options,
                                  const std::vector<std::string>& expected) {
  std::sort(tracks.begin(), tracks.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  int orders = 0;
  do {
    EXPECT_EQ(sb::build(tracks, options).order, expected) << "input starting with " << tracks.front().id;
    ++orders;
  } while (std::next_permutation(tracks.begin(), tracks.end(), [](const auto& a, const auto& b) { return a.id < b.id; }));
  EXPECT_GT(orders, 1);
}

TEST(SetBuilder, FollowsTheEnergyShape) {
  const std::vector<sb::Candidate> tracks = {track("e2", 2), track("e4", 4), track("e6", 6), track("e8", 8),
                                             track("e10", 10)};
  struct Case {
    std::string shape;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"ascending", {"e2", "e4", "e6", "e8", "e10"}},
      {"descending", {"e10", "e8", "e6", "e4", "e2"}},
      // Targets 2, 4.8, 7.6, 9.6, 6.4: up to the peak three quarters in, then down.
      {"arc", {"e2", "e4", "e8", "e10", "e6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    expect_for_every_input_order(tracks, with_shape(c.shape), c.order);
  }
}

TEST(SetBuilder, KeepsKeyChangesHarmonicAndTempoJumpsSmall) {
  // Equal energies on a flat shape: the opening goes by name, then the wheel is walked one
  // step at a time, whatever notation each key is written in.
  sb::Options harmonic = with_shape("flat");
  harmonic.harmonic_focus = true;
  expect_for_every_input_order({track("a", 5, "Am"), track("b", 5, "9A"), track("c", 5, "Bm"), track("d", 5, "11a"),
                                track("e", 5, "C#m")},
                               harmonic, {"a", "b", "c", "d", "e"});
  expect_for_every_input_order({track("a", 5, "8A", 120), track("b", 5, "8A", 132), track("c", 5, "8A", 124),
                                track("d", 5, "8A", 136), track("e", 5, "8A", 128)},
                               with_shape("flat"), {"a", "c", "e", "b", "d"});
}

TEST(SetBuilder, FavoursTransitionsAlreadyPlayedInTheirDirection) {
  const std::vector<sb::Candidate> tracks = {track("a", 5), track("b", 5), track("c", 5), track("d", 5)};
  sb::Options played = with_shape("flat");
  played.history = {{"a", "c"}, {"c", "b"}, {"b", "d"}};
  expect_for_every_input_order(tracks, played, {"a", "c", "b", "d"});
  // Equal costs open with a; a swap then puts b before a, a transition played that way.
  played.history = {{"b", "a"}};
  expect_for_every_input_order(tracks, played, {"b", "a", "c", "d"});
  played.history = {{"a", "b"}};
  expect_for_every_input_order(tracks, played, {"a", "b", "c", "d"});
  // With the sound's operations given, every pair as alike, the transitions played still lead.
  sb::Options both = played;
  both.history = {{"a", "c"}, {"c", "b"}, {"b", "d"}};
  both.sound = sb::Sound{[](const std::string&, const std::string&) { return std::optional<double>(0.5); },
                         [](const std::string&) { return std::optional<double>(); }};
  expect_for_every_input_order(tracks, both, {"a", "c", "b", "d"});
}

TEST(SetBuilder, SoundSimilarityAndVocals) {
  // Identical tracks whose sound links a to c, c to d and d to b.
  const std::set<std::pair<std::string, std::string>> alike{{"a", "c"}, {"c", "d"}, {"d", "b"}};
  sb::Options options = with_shape("flat");
  options.sound = sb::Sound{
      [&](const std::string& x, const std::string& y) -> std::optional<double> {
        if (x == "b" && y == "a") return std::nullopt;
        return alike.count({x, y}) || alike.count({y, x}) ? 0.98765 : 0.2;
      },
      [](const std::string& id) -> std::optional<double> {
        if (id == "b") return std::nullopt;
        return id == "a" ? 0.125 : 0.5;
      }};
  const std::vector<sb::Candidate> tracks = {track("a", 5), track("b", 5), track("c", 5), track("d", 5)};
  expect_for_every_input_order(tracks, options, {"a", "c", "d", "b"});

  const auto result = sb::build(tracks, options);
  ASSERT_EQ(result.steps.size(), 4u);
  EXPECT_EQ(result.steps[0], (sb::Step{"a", 1, 5.0, true, false, 5.0, 124.0, "8A", std::nullopt, true, 0.12}));
  EXPECT_EQ(result.steps[1],
            (sb::Step{"c", 2, 5.0, true, false, 5.0, 124.0, "8A", sb::Link{0.0, 0.0, false, 0.988}, true, 0.5}));
  EXPECT_TRUE(result.steps[3].sound_given);
  EXPECT_EQ(result.steps[3].vocal, std::nullopt);

  // Two strongly vocal tracks are kept apart when an instrumental can sit between them.
  sb::Options vocals = with_shape("flat");
  vocals.sound = sb::Sound{[](const std::string&, const std::string&) { return std::optional<double>(); },
                           [](const std::string& id) -> std::optional<double> { return id == "m" ? 0.1 : 0.9; }};
  expect_for_every_input_order({track("a", 5), track("b", 5), track("m", 5)}, vocals, {"a", "m", "b"});
}

TEST(SetBuilder, FixedEnds) {
  const std::vector<sb::Candidate> tracks = {track("e2", 2), track("e4", 4), track("e6", 6), track("e8", 8),
                                             track("e10", 10)};
  sb::Options ends = with_shape("ascending");
  ends.open_with = "e10";
  ends.close_with = "e2";
  expect_for_every_input_order(tracks, ends, {"e10", "e4", "e6", "e8", "e2"});

  sb::Options same = with_shape("ascending");
  same.open_with = "e6";
  same.close_with = "e6";
  const auto twice = sb::build(tracks, same);
  ASSERT_EQ(twice.order.size(), 6u);
  EXPECT_EQ(twice.order.front(), "e6");
  EXPECT_EQ(twice.order.back(), "e6");
  EXPECT_EQ(std::set<std::string>(twice.order.begin() + 1, twice.order.end() - 1),
            (std::set<std::string>{"e2", "e4", "e8", "e10"}));

  sb::Options absent = with_shape("ascending");
  absent.open_with = "zz";
  absent.close_with = "";
  EXPECT_EQ(sb::build(tracks, absent).order, (std::vector<std::string>{"e2", "e4", "e6", "e8", "e10"}));
}

TEST(SetBuilder, DuplicateIdsAndTheFixedOrder) {
  // All copies are ordered, unless the id opens the set: then only its last copy plays.
  const std::vector<sb::Candidate> tracks = {track("x", 2), track("y", 4), track("x", 6), track("z", 8)};
  EXPECT_EQ(sb::build(tracks, with_shape("ascending")).order, (std::vector<std::string>{"x", "y", "x", "z"}));
  sb::Options opener = with_shape("ascending");
  opener.open_with = "x";
  const auto shorter = sb::build(tracks, opener);
  EXPECT_EQ(shorter.order, (std::vector<std::string>{"x", "y", "z"}));
  ASSERT_EQ(shorter.steps.size(), 3u);
  EXPECT_EQ(shorter.steps[0].energy, 6.0);  // the last copy
  // Targets reported over the three places of the order, ordered over the four tracks given.
  EXPECT_EQ(shorter.steps[1].target, 5.0);
  EXPECT_EQ(shorter.steps[2].target, 8.0);

  sb::Options fixed = opener;
  fixed.fixed_order = true;
  fixed.close_with = "y";
  const auto kept = sb::build(tracks, fixed);
  EXPECT_EQ(kept.order, (std::vector<std::string>{"x", "y", "x", "z"}));
  EXPECT_EQ(kept.steps[3].target, 8.0);
  EXPECT_EQ(kept.summary.count, 4);
}

TEST(SetBuilder, LimitsShapesAndSmallSets) {
  try {
    sb::build({}, with_shape("zigzag"));
    ADD_FAILURE() << "no error";
  } catch (const sb::InvalidShape& e) {
    EXPECT_STREQ(e.what(), "forme inconnue : zigzag");
  }
  EXPECT_THROW(sb::build({track("a", 5)}, with_shape("Arc")), std::invalid_argument);

  EXPECT_EQ(sb::build({}), (sb::Result{{}, {}, {0, "arc", 0, std::nullopt, 0, 0, 0}}));
  EXPECT_EQ(sb::build({sb::Candidate{"1", "Solo", 0.0, 0.0, "", true}}),
            (sb::Result{{"1"},
                        {sb::Step{"1", 1, 5.5, false, true, 5.5, 0.0, "", std::nullopt, false, std::nullopt}},
                        {1, "arc", 0, std::nullopt, 0, 0, 0}}));

  // Two tracks: the greedy order stands although the other one would earn the bonus.
  sb::Options two = with_shape("ascending");
  two.history = {{"a", "b"}};
  EXPECT_EQ(sb::build({track("a", 5.2), track("b", 5.0)}, two).order, (std::vector<std::string>{"b", "a"}));
  // With three tracks the improvement passes run: the greedy b, a, c becomes a, b, c.
  EXPECT_EQ(sb::build({track("a", 5.1), track("b", 5.0), track("c", 5.2)}, two).order,
            (std::vector<std::string>{"a", "b", "c"}));

  std::vector<sb::Candidate> many;
  for (int i = 0; i < 401; ++i) many.push_back(track("t" + std::to_string(i), 1 + i % 10));
  const auto capped = sb::build(many, with_shape("ascending"));
  ASSERT_EQ(capped.order.size(), sb::MAX_TRACKS);
  EXPECT_EQ(std::count(capped.order.begin(), capped.order.end(), "t400"), 0);
  EXPECT_EQ(std::set<std::string>(capped.order.begin(), capped.order.end()).size(), sb::MAX_TRACKS);
}

TEST(SetBuilder, TiesGoByNameThenByTheOrderGiven) {
  const auto named = [](const std::string& id, const std::string& name) { return sb::Candidate{id, name, 124, 5, "8A"}; };
  EXPECT_EQ(sb::build({named("1", "b"), named("2", "a"), named("3", "B")}, with_shape("flat")).order,
            (std::vector<std::string>{"3", "2", "1"}));
  EXPECT_EQ(sb::build({named("1", "alpha"), named("2", "Zulu")}).order, (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(sb::build({named("y", "same"), named("x", "same"), named("z", "same")}).order,
            (std::vector<std::string>{"y", "x", "z"}));
}

// Random sets with missing values, estimates, history and sound.
std::vector<sb::Candidate> random_set(std::mt19937& rng, int n, sb::Options& options) {
  const std::vector<std::string> keys = {"", "8A", "9A", "Am", "C", "7B", "12A", "1A", "Fm", "x", "4B", "10A"};
  std::uniform_int_distribution<int> energy(0, 10), key(0, static_cast<int>(keys.size()) - 1), bpm(0, 30),
      coin(0, 3);
  std::vector<sb::Candidate> out;
  for (int i = 0; i < n; ++i) {
    const std::string id = "t" + std::to_string(i);
    const int b = bpm(rng);
    out.push_back({id, "name " + std::to_string((i * 7919) % 1000), b < 3 ? 0.0 : 110.0 + b, double(energy(rng)),
                   keys[static_cast<std::size_t>(key(rng))], coin(rng) == 0});
  }
  for (int i = 0; i < n; ++i)
    if (coin(rng) == 0) options.history.insert({out[static_cast<std::size_t>(i)].id, out[static_cast<std::size_t>((i * 3 + 1) % n)].id});
  options.sound = sb::Sound{
      [](const std::string& x, const std::string& y) -> std::optional<double> {
        const auto h = std::hash<std::string>{}(x + "|" + y) % 1000;
        if (h < 50) return std::nullopt;
        return static_cast<double>(h) / 500.0 - 1.0;
      },
      [](const std::string& id) -> std::optional<double> {
        const auto h = std::hash<std::string>{}(id) % 100;
        if (h < 20) return std::nullopt;
        return static_cast<double>(h) / 100.0;
      }};
  return out;
}

TEST(SetBuilder, RandomSetsEndWhereNoSwapHelpsAndDoNotDependOnTheInputOrder) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    sb::Options options = with_shape(std::string(sb::SHAPES[seed % sb::SHAPES.size()]));
    options.harmonic_focus = seed % 2 == 0;
    options.bpm_priority = seed == 3;
    std::vector<sb::Candidate> tracks = random_set(rng, 36, options);
    if (seed == 4) options.open_with = "t5";
    const auto result = sb::build(tracks, options);

    // A permutation of the tracks given.
    std::vector<std::string> given;
    for (const auto& t : tracks) given.push_back(t.id);
    std::vector<std::string> got = result.order;
    std::sort(given.begin(), given.end());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, given);

    // No swap of the movable window lowers the cost around the two places by more than
    // 1e-9, judged by the public step cost.
    std::map<std::string, sb::Candidate> by_id;
    for (const auto& t : tracks) by_id[t.id] = t;
    std::vector<sb::Candidate> order;
    for (const auto& id : result.order) order.push_back(by_id[id]);
    double low = 10, high = 1;
    for (const auto& t : tracks) {
      low = std::min(low, sb::energy_of(t));
      high = std::max(high, sb::energy_of(t));
    }
    const sb::Weights w = sb::weights(options.harmonic_focus, options.bpm_priority);
    const auto local = [&](const std::set<std::size_t>& places) {
      double sum = 0.0;
      for (std::size_t k : places) {
        if (k >= order.size()) continue;
        sum += sb::step_cost(k ? &order[k - 1] : nullptr, order[k],
                             sb::target_energy(options.shape, static_cast<std::int64_t>(k),
                                               static_cast<std::int64_t>(tracks.size()), low, high, options.peak),
                             w, options.history, &*options.sound);
      }
      return sum;
    };
    const std::size_t start = options.open_with ? 1 : 0;
    for (std::size_t i = start; i < order.size(); ++i) {
      for (std::size_t j = i + 1; j < order.size(); ++j) {
        const std::set<std::size_t> touched{i, i + 1, j, j + 1};
        const double before = local(touched);
        std::swap(order[i], order[j]);
        EXPECT_GE(local(touched), before - 1e-9) << i << " " << j;
        std::swap(order[i], order[j]);
      }
    }

    // Names are distinct: the answer is the same for any order of the same tracks.
    for (int round = 0; round < 3; ++round) {
      std::shuffle(tracks.begin(), tracks.end(), rng);
      EXPECT_EQ(sb::build(tracks, options), result);
    }
  }
}

}  // namespace
