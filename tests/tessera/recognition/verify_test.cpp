/*
 * Checks the second pass over recognition hits: finding the doubtful ones, listening again nearby
 * or at a corrected speed, and cutting the samples for it. The verify_hits tests run against a
 * scripted listener, so the exact order and number of listens can be compared. The later tests
 * cover the real recogniser, with ffmpeg replaced by a runner function and Shazam by a fake
 * client. Results flow from doubtful offsets to probes, then into a hit list where matches are
 * confirmed, replaced or left as they were.
 */
#include "tessera/recognition/verify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "tessera/recognition/fake_shazam.hpp"
#include "tessera/recognition/recognizer.hpp"

namespace {

using tessera::models::RecognitionHit;
using namespace tessera::recognition;
using namespace tessera::recognition::verify;

// Title and artist follow the key, so two hits agree or differ on all three at once.
RecognitionHit track(std::int64_t offset, const std::string& key) {
  return RecognitionHit{.offset = offset, .key = key, .title = "Title " + key, .artist = "Artist " + key,
                        .engine = "shazam"};
}
// The empty key is what marks a listen without a match.
RecognitionHit none(std::int64_t offset) { return RecognitionHit{.offset = offset}; }

TEST(DoubtfulOffsets, AHitIsBackedByANeighbouringMatchOfTheSameTrack) {
  struct Case {
    std::string name;
    std::vector<RecognitionHit> hits;
    std::vector<std::int64_t> expected;
  };
  // Neighbours are taken by position after sorting by offset, whatever the distance. In "middle
  // missing" the miss stands between the two matches, so neither backs the other and all three
  // offsets are doubtful. In the unsorted case the order becomes a, a, b, which leaves only 60
  // without support.
  const std::vector<Case> cases{
      {"none", {}, {}},
      {"a single match", {track(0, "a")}, {0}},
      {"three of one track", {track(0, "a"), track(30, "a"), track(60, "a")}, {}},
      {"middle missing", {track(0, "a"), none(30), track(60, "a")}, {0, 30, 60}},
      {"unsorted input, by position", {track(60, "b"), track(0, "a"), track(30, "a")}, {60}},
      {"far offsets still neighbours", {track(0, "a"), track(5000, "a")}, {}},
      {"same title and artist, other key",
       {track(0, "a"), RecognitionHit{.offset = 30, .key = "z", .title = "Title a (Extended Mix)", .artist = "Artist a"}},
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(doubtful_offsets(c.hits), c.expected) << c.name;
}

TEST(ProbeOffset, AfterTheHitWhenASampleFitsElseBefore) {
  struct Case {
    std::int64_t offset, duration, shift, expected;
  };
  // A probe must leave room for a 12 s sample before the end, unless the duration is zero or
  // negative. In the last case 10 + 20 + 12 exceeds 20, and 10 - 20 would be negative, so the
  // offset is held at 0.
  const std::vector<Case> cases{
      {100, 0, 15, 115},   // no duration measured
      {100, -1, 15, 115},
      {590, 600, 15, 575},  // 590 + 15 + 12 > 600
      {573, 600, 15, 588},  // 573 + 15 + 12 = 600 fits
      {10, 20, 20, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe_offset(c.offset, c.duration, c.shift), c.expected) << c.offset << "/" << c.duration;
  }
}

// A scripted listener: (offset, speed x 100) -> key ("" for no match, "!" for the service
// refusing); every call recorded.
struct Listener {
  std::map<std::pair<std::int64_t, int>, std::string> answers;
  std::vector<std::pair<std::int64_t, double>> calls;

  // The returned function keeps a pointer to this Listener, which must stay in place until the
  // loop has finished. It is a plain function and not a coroutine, so a call is recorded at once,
  // while answer() keeps its own copies of offset and key across the sleep.
  Recognize recognize() {
    return [this](std::int64_t offset, double speed) -> async::Task<RecognitionHit> {
      calls.emplace_back(offset, speed);
      std::string key;
      // Speeds are looked up as rounded whole percents, since a product such as speed * 100 may
      // land just beside the integer.
      auto it = answers.find({offset, static_cast<int>(std::lround(speed * 100))});
      if (it != answers.end()) key = it->second;
      return answer(offset, key);
    };
  }
  static async::Task<RecognitionHit> answer(std::int64_t offset, std::string key) {
    // Suspending before the answer lets checks that run side by side interleave, and makes a
    // refusal arrive only after the wait.
    co_await async::sleep(1);
    if (key == "!") throw RecognitionUnavailable("429");
    co_return key.empty() ? none(offset) : track(offset, key);
  }
};

struct Bench {
  async::Loop loop{true};
  Listener listener;
  std::vector<std::pair<int, int>> progress;
  // Runs the whole check to its end on the loop, so a test gets a plain result and can then read
  // the recorded calls and progress.
  Verification verify(std::vector<RecognitionHit> hits, std::int64_t duration, std::int64_t interval,
                      std::set<std::int64_t> skip = {}, int budget = MAX_VERIFY_REQUESTS) {
    return loop.run(verify_hits(std::move(hits), duration, interval, listener.recognize(),
                                [this](int d, int t) { progress.emplace_back(d, t); }, std::move(skip), budget));
  }
};

TEST(VerifyHits, NothingDoubtfulMakesNoListen) {
  Bench run;
  auto result = run.verify({track(60, "a"), track(0, "a"), track(30, "a")}, 600, 30);
  EXPECT_FALSE(result.stopped);
  EXPECT_TRUE(run.listener.calls.empty());
  EXPECT_TRUE(run.progress.empty());
  ASSERT_EQ(result.hits.size(), 3u);
  EXPECT_EQ(result.hits[0].offset, 0);
  EXPECT_EQ(result.hits[2].offset, 60);
}

TEST(VerifyHits, AConfirmedMatchAddsItsProbeHit) {
  Bench run;
  // The shift is half the interval: 100 + 30 / 2 = 115.
  run.listener.answers[{115, 100}] = "a";
  auto result = run.verify({track(100, "a")}, 0, 30);
  // Agreement at normal speed ends the check, so no corrected speed is tried.
  ASSERT_EQ(run.listener.calls.size(), 1u);
  EXPECT_EQ(run.listener.calls[0], (std::pair<std::int64_t, double>{115, 1.0}));
  ASSERT_EQ(result.hits.size(), 2u);
  EXPECT_EQ(result.hits[0], track(100, "a"));
  EXPECT_EQ(result.hits[1].offset, 115);
  EXPECT_EQ(run.progress, (std::vector<std::pair<int, int>>{{1, 1}}));
  EXPECT_FALSE(result.stopped);
}

TEST(VerifyHits, AHitHeardAgreeingAtACorrectedSpeedIsReplacedByThePair) {
  Bench run;
  // Nothing at normal speed; at 0.96 the hit's own offset and the probe agree on track b.
  run.listener.answers[{100, 96}] = "b";
  run.listener.answers[{115, 96}] = "b";
  run.listener.answers[{100, 104}] = "c";  // heard at 1.04, but the probe does not agree
  auto result = run.verify({track(100, "a")}, 0, 30);
  // The hit's own offset is not heard again at normal speed. Each corrected speed then takes the
  // offset first and its probe second, and the search ends at the first speed where both agree, so
  // 1.08 and 0.92 are not reached.
  const std::vector<std::pair<std::int64_t, double>> expected_calls{
      {115, 1.0}, {100, 1.04}, {115, 1.04}, {100, 0.96}, {115, 0.96}};
  EXPECT_EQ(run.listener.calls, expected_calls);
  ASSERT_EQ(result.hits.size(), 2u);
  EXPECT_EQ(result.hits[0].key, "b");
  // The listener's hits carry no speed of their own; verify_hits writes it in.
  EXPECT_EQ(result.hits[0].speed, 0.96);
  EXPECT_EQ(result.hits[1].offset, 115);
  EXPECT_EQ(result.hits[1].speed, 0.96);
}

TEST(VerifyHits, AMissWithNoAgreementStaysAfterEightListens) {
  Bench run;
  // The offset itself answers x at all four corrected speeds but its probe stays silent, so no
  // pair agrees. Two listens at each speed make the eight.
  run.listener.answers[{30, 104}] = "x";
  run.listener.answers[{30, 96}] = "x";
  run.listener.answers[{30, 108}] = "x";
  run.listener.answers[{30, 92}] = "x";
  auto result = run.verify({none(30)}, 0, 30);
  EXPECT_EQ(run.listener.calls.size(), 8u);
  ASSERT_EQ(result.hits.size(), 1u);
  EXPECT_EQ(result.hits[0], none(30));
}

TEST(VerifyHits, BudgetZeroStopsWithoutListening) {
  Bench run;
  auto result = run.verify({track(0, "a")}, 0, 30, {}, 0);
  EXPECT_TRUE(result.stopped);
  EXPECT_TRUE(run.listener.calls.empty());
  // A check that could not listen still counts as done, so progress reaches its total.
  EXPECT_EQ(run.progress, (std::vector<std::pair<int, int>>{{1, 1}}));
  EXPECT_EQ(result.hits, (std::vector<RecognitionHit>{track(0, "a")}));
}

TEST(VerifyHits, TheBudgetCountsListensAndMatchesGoFirst) {
  Bench run;
  // Doubtful: the miss at 0 and the lone matches at 600 and 1200; budget 2, one at a time.
  auto result = run.loop.run(verify_hits({none(0), track(600, "a"), track(1200, "b")}, 0, 30,
                                         run.listener.recognize(), nullptr, {}, 2, 1));
  EXPECT_TRUE(result.stopped);
  ASSERT_EQ(run.listener.calls.size(), 2u);
  EXPECT_EQ(run.listener.calls[0].first, 615);  // the first match's probe, before the miss
  EXPECT_EQ(run.listener.calls[1].first, 600);
}

TEST(VerifyHits, TheServiceRefusingStopsEveryLaterCheck) {
  Bench run;
  run.listener.answers[{15, 100}] = "!";
  // One check at a time, so no other listen is already under way when the refusal comes.
  auto result = run.loop.run(verify_hits({track(0, "a"), none(300), none(600)}, 0, 30, run.listener.recognize(),
                                         [&run](int d, int t) { run.progress.emplace_back(d, t); }, {},
                                         MAX_VERIFY_REQUESTS, 1));
  // The refusal does not escape as an exception: it sets stopped, the remaining checks finish
  // without listening and the hits come back unchanged.
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(run.listener.calls.size(), 1u);
  EXPECT_EQ(run.progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(result.hits, (std::vector<RecognitionHit>{track(0, "a"), none(300), none(600)}));
}

TEST(VerifyHits, SkippedOffsetsAreNotCheckedNorCounted) {
  Bench run;
  run.listener.answers[{315, 100}] = "b";
  // Both hits are doubtful, being different tracks side by side. Skipping 0 leaves a total of one
  // check, and the result holds both hits plus the probe at 315.
  auto result = run.verify({track(0, "a"), track(300, "b")}, 0, 30, {0});
  EXPECT_EQ(run.progress, (std::vector<std::pair<int, int>>{{1, 1}}));
  EXPECT_EQ(run.listener.calls.size(), 1u);
  EXPECT_EQ(result.hits.size(), 3u);
}

TEST(VerifyHits, TwoProbesOnOneOffsetKeepTheEarlierCheck) {
  Bench run;
  // Interval 10: shift 5. Matches at 10 and 20 (different tracks) probe 15 and 25; a miss
  // at 15 is itself doubtful. Make the 10 and the 20 both confirm.
  run.listener.answers[{15, 100}] = "a";
  run.listener.answers[{25, 100}] = "b";
  auto result = run.verify({track(10, "a"), track(20, "b")}, 0, 10);
  // Both probes are added and sorted in by offset: 10, 15, 20, 25.
  ASSERT_EQ(result.hits.size(), 4u);
  EXPECT_EQ(result.hits[1].offset, 15);
  EXPECT_EQ(result.hits[1].key, "a");

  Bench clash;
  // Probes of 10 (shift 5 -> 15) and of 20 (duration 30: 20 + 5 + 12 > 30 -> 15) collide.
  clash.listener.answers[{15, 100}] = "a";
  auto both = clash.verify({track(10, "a"), track(20, "a2")}, 30, 10);
  const auto at15 = std::find_if(both.hits.begin(), both.hits.end(), [](const auto& h) { return h.offset == 15; });
  ASSERT_NE(at15, both.hits.end());
  EXPECT_EQ(at15->key, "a");
}

TEST(CutArguments, SpeedsGiveTheirLengthAndRate) {
  struct Case {
    double speed;
    std::string length;
    std::string filter;  // empty: no -af
    std::string file;
  };
  // The length is 12 s times the speed and the rate is 44100 divided by it, rounded: 44100 / 1.04
  // = 42403.8 gives 42404. Setting a lower rate slows the sound and lowers its pitch together,
  // which undoes a track played too fast. Resampling to 44100 first makes that sum hold for any
  // source rate.
  const std::vector<Case> cases{
      {1.0, "12.00", "", "verify_135_100.wav"},
      {1.04, "12.48", "aresample=44100,asetrate=42404", "verify_135_104.wav"},
      {0.96, "11.52", "aresample=44100,asetrate=45938", "verify_135_96.wav"},
      {1.08, "12.96", "aresample=44100,asetrate=40833", "verify_135_108.wav"},
      {0.92, "11.04", "aresample=44100,asetrate=47935", "verify_135_92.wav"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listen_file_name(135, c.speed), c.file);
    // Order matters to ffmpeg: -ss and -t stand before -i, so they measure seconds of the mix and
    // not of the filtered output.
    std::vector<std::string> expected{"ffmpeg", "-hide_banner", "-loglevel", "error", "-ss", "135", "-t", c.length,
                                      "-i", "/m/mix.m4a"};
    if (!c.filter.empty()) {
      expected.push_back("-af");
      expected.push_back(c.filter);
    }
    for (const char* a : {"-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "-y", "/w/out.wav"}) expected.emplace_back(a);
    EXPECT_EQ(cut_arguments("/m/mix.m4a", 135, c.speed, "/w/out.wav"), expected) << c.speed;
  }
}

TEST(CutAtSpeed, FailuresBecomeSamplingErrors) {
  testing_support::TempDir temp;
  const auto dest = temp.path() / "v.wav";
  // The padded error text checks that the message is trimmed before it goes into the exception.
  sampler::Runner failing = [](const std::vector<std::string>&, const base::subprocess::Options& o) {
    EXPECT_EQ(o.timeout, std::chrono::seconds(120));
    return base::subprocess::Result{1, "", "\n  Invalid data found when processing input \n"};
  };
  try {
    cut_at_speed("/m/mix.m4a", 135, 1.0, dest, failing);
    FAIL() << "no error";
  } catch (const sampler::SamplingError& e) {
    EXPECT_STREQ(e.what(), "ffmpeg a échoué à 135s : Invalid data found when processing input");
  }
  // An exit status of 0 is not enough: the destination was never written, and that must raise the
  // error too.
  sampler::Runner silent = [](const std::vector<std::string>&, const base::subprocess::Options&) {
    return base::subprocess::Result{0, "", ""};
  };
  EXPECT_THROW(cut_at_speed("/m/mix.m4a", 135, 1.0, dest, silent), sampler::SamplingError);
}

// A runner that writes the destination (the last argument) unless told to fail.
sampler::Runner writing_runner(std::vector<std::vector<std::string>>* seen, bool fail = false) {
  // The runner keeps only a pointer to the caller's list, which must outlive it. A failing run is
  // still recorded but leaves no file.
  return [seen, fail](const std::vector<std::string>& argv, const base::subprocess::Options&) {
    seen->push_back(argv);
    if (fail) return base::subprocess::Result{1, "", "boom"};
    std::ofstream(argv.back()) << "RIFF";
    return base::subprocess::Result{0, "", ""};
  };
}

class Recogniser : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory hands out the fixture's own fake, so tests can script it and read its calls, and
    // it keeps the retry options it was given. It captures this, so TearDown must put the previous
    // factory back before the fixture is gone.
    previous = install_shazam_factory([this](const RetryOptions& o) {
      options = o;
      return shazam;
    });
  }
  void TearDown() override { install_shazam_factory(previous); }
  testing_support::TempDir temp;
  std::shared_ptr<testing_support::FakeShazam> shazam = std::make_shared<testing_support::FakeShazam>();
  RetryOptions options;
  ShazamFactory previous;
};

TEST_F(Recogniser, AMatchHeardAtACorrectedSpeedKeepsTheOffsetAskedAndSpeedOne) {
  std::vector<std::vector<std::string>> seen;
  auto recognize = shazam_recognizer("/m/mix.m4a", temp.path(), writing_runner(&seen));
  // Already set here, before any listen: the client is made when the recogniser is.
  EXPECT_EQ(options.attempts, 2);
  EXPECT_EQ(options.max_wait_seconds, 5);
  const auto sample = (temp.path() / "verify_135_104.wav").string();
  // The fake is scripted by sample path, so a match also proves that the file name was built from
  // the offset and speed.
  shazam->script[sample] = {testing_support::match("k", "Song", "Artist")};
  async::Loop loop(true);
  const auto hit = loop.run(recognize(135, 1.04));
  EXPECT_EQ(hit.key, "k");
  EXPECT_EQ(hit.offset, 135);
  // The recogniser leaves the speed at 1.0 even when it listened at 1.04; recording the correction
  // is left to verify_hits.
  EXPECT_EQ(hit.speed, 1.0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].back(), sample);
  EXPECT_TRUE(std::filesystem::exists(sample));  // samples stay for the caller to remove
}

TEST_F(Recogniser, ACutThatFailsIsAListenWithoutMatch) {
  std::vector<std::vector<std::string>> seen;
  auto recognize = shazam_recognizer("/m/mix.m4a", temp.path(), writing_runner(&seen, true));
  async::Loop loop(true);
  // A failed cut costs one listen, not the whole pass: it gives an ordinary miss, and Shazam is
  // not asked.
  EXPECT_EQ(loop.run(recognize(135, 1.0)), none(135));
  EXPECT_TRUE(shazam->calls.empty());
}

TEST_F(Recogniser, AShazamAnswerLaterThanThirtySecondsIsUnavailable) {
  std::vector<std::vector<std::string>> seen;
  auto recognize = shazam_recognizer("/m/mix.m4a", temp.path(), writing_runner(&seen));
  shazam->fallback = testing_support::nothing(31);
  async::Loop loop(true);
  try {
    loop.run(recognize(60, 1.0));
    FAIL() << "no error";
  } catch (const RecognitionUnavailable& e) {
    EXPECT_STREQ(e.what(), "TimeoutError");
  }
  // The wait ends at the 30 s limit rather than when the answer would come at 31, and the client
  // is not asked again.
  EXPECT_DOUBLE_EQ(loop.now(), 30);
  EXPECT_EQ(shazam->calls.size(), 1u);
}

TEST(RecogniserUnavailable, NoClientMeansNoRecogniser) {
  auto previous = install_shazam_factory(nullptr);
  // The error comes when the recogniser is made, not at its first listen. EXPECT_THROW lets the
  // test go on after a failure, so the previous factory is still put back.
  EXPECT_THROW(shazam_recognizer("/m/mix.m4a", "/tmp"), ShazamUnavailable);
  install_shazam_factory(previous);
}

}  // namespace
