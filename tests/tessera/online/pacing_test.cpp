// Request pacing on a simulated clock: gaps counted from start to start, slow-down on a
// refusal, recovery after successes, the one retry, and the refusal test.
#include "tessera/online/pacing.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tessera/online/sim_clock.hpp"

namespace tessera::pacing {
namespace {

using testing_support::SimClock;

// A failure whose message says nothing about refusals.
struct PlainError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(Pacer, FirstRequestGoesAtOnceAndTheNextWaitsOneGap) {
  SimClock clock;
  // The first draw sets the gap before the second request and the second draw the gap before the
  // third; the opening request waits for nothing, so it starts at the clock's initial 1000.
  clock.set_draws({0.0, 1.0});
  Pacer itunes(3.0, kMaxIntervalSeconds, kJitter, clock.world());
  std::vector<double> starts;
  const auto call = [&] {
    starts.push_back(clock.now());
    clock.advance(0.5);  // the request itself takes time; it does not count
    return 7;
  };
  EXPECT_EQ(itunes.run(call), 7);
  EXPECT_EQ(itunes.run(call), 7);
  EXPECT_EQ(itunes.run(call), 7);
  ASSERT_EQ(starts.size(), 3U);
  EXPECT_DOUBLE_EQ(starts[0], 1000.0);
  // Each call spends 0.5 seconds, so a gap of 3.0 between starts leaves 2.5 to sleep; counting
  // from the end of a call would give 3.5 here.
  EXPECT_DOUBLE_EQ(starts[1] - starts[0], 3.0);   // jitter draw 0: the bare interval
  EXPECT_DOUBLE_EQ(starts[2] - starts[1], 3.75);  // jitter draw 1: a quarter more
  // A request that comes 10 seconds after the previous start does not sleep.
  clock.advance(10.0);
  // The third call's own 0.5 plus the 10 just added put 10.5 seconds since its start, past even
  // the widest gap of 3.75, so the sleep count must not move.
  const auto before = clock.sleeps().size();
  itunes.run(call);
  EXPECT_EQ(clock.sleeps().size(), before);
}

// With no draws set, the gap carries no jitter. The refusal doubles 0.25 to 0.5 before the retry
// waits, and the success that follows multiplies it by 0.8, leaving 0.4.
TEST(Pacer, RefusalSlowsDownRetriesAndSuccessesRecover) {
  SimClock clock;
  Pacer deezer(0.25, kMaxIntervalSeconds, kJitter, clock.world());
  std::vector<double> starts;
  int calls = 0;
  const auto refused_once = [&] {
    starts.push_back(clock.now());
    if (calls++ == 0) throw RequestError("HTTP Error 429", std::nullopt, 429);
    return std::string("ok");
  };
  EXPECT_EQ(deezer.run(refused_once), "ok");
  EXPECT_EQ(calls, 2);
  EXPECT_DOUBLE_EQ(starts[1] - starts[0], 0.5);  // the doubled interval, from the first start
  EXPECT_DOUBLE_EQ(deezer.interval(), 0.4);
  // Each success multiplies by 0.8: 0.4 gives 0.32, then 0.256, then 0.2048, which is held at the
  // base of 0.25 and stays there.
  const double expected[] = {0.32, 0.256, 0.25, 0.25};
  for (double value : expected) {
    deezer.run([] { return 0; });
    EXPECT_NEAR(deezer.interval(), value, 1e-12);
  }
}

TEST(Pacer, RefusalsInARowStopAtTheCeiling) {
  SimClock clock;
  Pacer deezer(0.25, kMaxIntervalSeconds, kJitter, clock.world());
  // Each run doubles the interval once because the retry is off; 32 would become 64, so that step
  // is cut to the ceiling of 60 and a further refusal changes nothing.
  const double expected[] = {0.5, 1, 2, 4, 8, 16, 32, 60, 60};
  for (double value : expected) {
    EXPECT_THROW(deezer.run([]() -> int { throw RequestError("refus", 503); }, false), RequestError);
    EXPECT_DOUBLE_EQ(deezer.interval(), value);
  }
}

TEST(Pacer, WithoutRetryARefusedCallIsMadeOnceAndRethrown) {
  SimClock clock;
  Pacer pacer(1.0, kMaxIntervalSeconds, kJitter, clock.world());
  int calls = 0;
  try {
    pacer.run([&]() -> int { ++calls; throw RequestError("HTTP Error 403", std::nullopt, 403); }, false);
    FAIL() << "no failure";
  } catch (const RequestError& error) {
    EXPECT_EQ(error.code, 403);  // the call's own failure, not a wrapper
  }
  EXPECT_EQ(calls, 1);
  EXPECT_DOUBLE_EQ(pacer.interval(), 2.0);
}

TEST(Pacer, RefusedTwiceWithRetryRethrowsAfterTwoAttempts) {
  SimClock clock;
  Pacer pacer(1.0, kMaxIntervalSeconds, kJitter, clock.world());
  int calls = 0;
  // No status is given here, so the message alone marks the refusal. Both attempts count: 1.0
  // doubles to 2.0, then to 4.0.
  EXPECT_THROW(pacer.run([&]() -> int { ++calls; throw RequestError("Too Many Requests"); }), RequestError);
  EXPECT_EQ(calls, 2);
  EXPECT_DOUBLE_EQ(pacer.interval(), 4.0);
}

TEST(Pacer, OtherFailuresAreRethrownAtOnceWithoutSlowDown) {
  SimClock clock;
  Pacer pacer(1.0, kMaxIntervalSeconds, kJitter, clock.world());
  int calls = 0;
  // The interval must stay at its base, as only refusals slow the pacer. The French wording
  // resembles one but is not among the phrases the refusal test looks for.
  EXPECT_THROW(pacer.run([&]() -> int { ++calls; throw PlainError("connexion refusée"); }), PlainError);
  EXPECT_EQ(calls, 1);
  EXPECT_DOUBLE_EQ(pacer.interval(), 1.0);
  // A cancellation passes through untouched, even with a refusal word in its message.
  calls = 0;
  EXPECT_THROW(pacer.run([&]() -> int { ++calls; throw tache::Annulee(); }), tache::Annulee);
  EXPECT_EQ(calls, 1);
  EXPECT_DOUBLE_EQ(pacer.interval(), 1.0);
}

TEST(Pacer, ACallReturningNothingSucceeds) {
  SimClock clock;
  Pacer pacer(2.0, kMaxIntervalSeconds, kJitter, clock.world());
  // Slowing down by hand takes 2.0 to 4.0, and the one success then brings it to 3.2; a pacer
  // still at its base could not show that a void call counts as a success.
  pacer.slow_down();
  bool ran = false;
  pacer.run([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_DOUBLE_EQ(pacer.interval(), 3.2);
}

TEST(IsRefusal, ReadsTheStatusPlacesThenTheMessage) {
  struct Case {
    const char* name;
    RequestError error;
    bool refusal;
  };
  // A status that is present and not zero decides alone, whichever of the three places holds it;
  // the message is read only when there is none. So code 28 beats the words "rate limit", and 404
  // beats a 429 in the text, while 14290 counts as a refusal because 429 is matched as a
  // substring.
  const Case cases[] = {
      {"own 429", RequestError("x", 429), true},
      {"code 503", RequestError("x", std::nullopt, 503), true},
      {"code 403", RequestError("x", std::nullopt, 403), true},
      {"status 0, no code, answer 429", RequestError("x", 0, std::nullopt, 429), true},
      {"code 28 with rate limit words", RequestError("rate limit", std::nullopt, 28), false},
      {"status 404 with 429 in the message", RequestError("429", 404), false},
      {"no status, Not A Bot", RequestError("Sign in: confirm you are Not A Bot"), true},
      {"no status, 14290 in a number", RequestError("error 14290"), true},
      {"no status, temporarily unavailable", RequestError("Service Temporarily Unavailable"), true},
      {"no status, bad JSON", RequestError("Failed to decode JSON"), true},
      {"no status, plain", RequestError("Connection refused"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_refusal(c.error), c.refusal) << c.name;
  EXPECT_TRUE(is_refusal(std::runtime_error("HTTP 429 Too Many Requests")));
  EXPECT_FALSE(is_refusal(std::runtime_error("timeout")));
}

TEST(Paced, UnknownSiteFailsBeforeTheCall) {
  bool called = false;
  try {
    paced("myspace", [&] { called = true; return 1; });
    FAIL() << "no failure";
  } catch (const std::out_of_range& error) {
    EXPECT_NE(std::string(error.what()).find("myspace"), std::string::npos);
  }
  EXPECT_FALSE(called);
  EXPECT_THROW(pacer("Deezer"), std::out_of_range);  // names are case-sensitive
}

TEST(Paced, SitePacersHaveTheirBasesAndRunOnTheInstalledWorld) {
  const std::pair<const char*, double> bases[] = {{"beatport", 1.2},   {"deezer", 0.25},    {"itunes", 3.0},
                                                  {"musicbrainz", 1.1}, {"youtube", 1.5},   {"soundcloud", 0.8},
                                                  {"shazam", 1.5},      {"traxsource", 1.5}, {"discogs", 2.6}};
  for (const auto& [site, base] : bases) EXPECT_DOUBLE_EQ(pacer(site).base(), base) << site;
  SimClock clock;
  install_site_world(clock.world());
  EXPECT_EQ(paced("shazam", [] { return 5; }), 5);
  EXPECT_EQ(paced("shazam", [] { return 6; }), 6);
  ASSERT_EQ(clock.sleeps().size(), 1U);  // the second turn slept on the simulated clock
  EXPECT_DOUBLE_EQ(clock.sleeps()[0], 1.5);
  // The site pacers outlive this test while the clock is a local, so the real world goes back in
  // before the clock is gone.
  install_site_world(real_world());
}

}  // namespace
}  // namespace tessera::pacing
