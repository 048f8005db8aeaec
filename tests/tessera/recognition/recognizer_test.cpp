/*
 * Checks recognition from a single Shazam answer up to a whole run: an answer becomes a
 * RecognitionHit, shazam_with_retries handles failures and time-outs for one sample, and
 * recognize_all works through a list with a limited number of permits, an optional second engine
 * and a breaker that stops asking Shazam after repeated failures. FakeShazam plays scripted
 * outcomes on a virtual loop, so delays, retries and overlaps have exact times. Tests that replace
 * the process-wide Shazam factory keep the previous one and put it back.
 */
#include "tessera/recognition/recognizer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tessera/recognition/answers_internal.hpp"
#include "tessera/recognition/fake_shazam.hpp"

namespace {

using nlohmann::json;
using tessera::models::RecognitionHit;
using namespace tessera::recognition;
using testing_support::FakeShazam;

RecognitionHit empty_at(std::int64_t offset) { return RecognitionHit{.offset = offset}; }

TEST(HitFromResult, AnswersWithoutATrackKeyGiveTheEmptyHit) {
  // A missing, empty or null track and an empty or null key all count as "no match" and not as
  // errors. A title without a key does not help, and the hit keeps the offset it was asked for.
  const std::vector<json> answers{
      json::object(),
      {{"track", json::object()}},
      {{"track", nullptr}},
      {{"track", {{"key", ""}, {"title", "X"}}}},
      {{"track", {{"key", nullptr}, {"title", "X"}}}},
  };
  for (const auto& answer : answers) {
    EXPECT_EQ(hit_from_result(42, answer), empty_at(42)) << answer.dump();
  }
}

TEST(HitFromResult, MapsEveryMember) {
  struct Case {
    std::string name;
    json track;
    RecognitionHit expected;
  };
  // In the "full" row the second Label replaces the first, giving "B". The preview is the first
  // action of type "uri" with a non-empty address, so "x" and "" are passed over for "u1". The
  // year keeps the whole release text, and a numeric key becomes its digits. Album, label and year
  // come from the first section whose type is exactly "SONG"; if that one has no metadata, a later
  // one is not tried.
  const std::vector<Case> cases{
      {"key only", {{"key", "123"}}, {.offset = 7, .key = "123", .engine = "shazam"}},
      {"numeric key", {{"key", 987}}, {.offset = 7, .key = "987", .engine = "shazam"}},
      {"full",
       {{"key", "k"},
        {"title", "Song"},
        {"subtitle", "Artist"},
        {"url", "https://www.shazam.com/track/k"},
        {"genres", {{"primary", "House"}}},
        {"images", {{"coverart", "https://img/c.jpg"}}},
        {"sections",
         {{{"type", "SONG"},
           {"metadata",
            {{{"title", "Album"}, {"text", "LP"}},
             {{"title", "Label"}, {"text", "A"}},
             {{"title", "Label"}, {"text", "B"}},
             {{"title", "Released"}, {"text", "2019-05-03"}}}}}}},
        {"hub",
         {{"actions",
           {{{"type", "applemusicplay"}, {"uri", "x"}},
            {{"type", "uri"}, {"uri", ""}},
            {{"type", "uri"}, {"uri", "u1"}},
            {{"type", "uri"}, {"uri", "u2"}}}}}}},
       {.offset = 7,
        .key = "k",
        .title = "Song",
        .artist = "Artist",
        .album = "LP",
        .label = "B",
        .year = "2019-05-03",
        .genre = "House",
        .cover_url = "https://img/c.jpg",
        .shazam_url = "https://www.shazam.com/track/k",
        .preview_url = "u1",
        .engine = "shazam"}},
      {"lower-case section type is not read",
       {{"key", "k"}, {"sections", {{{"type", "song"}, {"metadata", {{{"title", "Album"}, {"text", "LP"}}}}}}}},
       {.offset = 7, .key = "k", .engine = "shazam"}},
      {"only the first SONG section, even without metadata",
       {{"key", "k"},
        {"sections",
         {{{"type", "SONG"}}, {{"type", "SONG"}, {"metadata", {{{"title", "Released"}, {"text", "2001"}}}}}}}},
       {.offset = 7, .key = "k", .engine = "shazam"}},
      {"four-digit year",
       {{"key", "k"}, {"sections", {{{"type", "SONG"}, {"metadata", {{{"title", "Released"}, {"text", "2019"}}}}}}}},
       {.offset = 7, .key = "k", .year = "2019", .engine = "shazam"}},
      {"null uri passed over",
       {{"key", "k"}, {"hub", {{"actions", {{{"type", "uri"}, {"uri", nullptr}}, {{"type", "uri"}, {"uri", "u"}}}}}}},
       {.offset = 7, .key = "k", .preview_url = "u", .engine = "shazam"}},
  };
  for (const auto& c : cases) {
    const auto hit = hit_from_result(7, json{{"track", c.track}});
    EXPECT_EQ(hit, c.expected) << c.name;
    // The row with nothing but a key shows that a key alone makes a match.
    EXPECT_TRUE(hit.is_match()) << c.name;
    EXPECT_EQ(hit.speed, 1.0) << c.name;
  }
}

TEST(HitFromResult, AnswersOfTheWrongShapeFail) {
  // Null or missing members are tolerated, but a member of another JSON type is an error. In the
  // last row the braces hold a single key and value, so "actions" is an object where a list is
  // needed.
  const std::vector<json> answers{
      json::array({1, 2}),
      {{"track", json::array({1})}},
      {{"track", {{"key", "k"}, {"sections", "x"}}}},
      {{"track", {{"key", "k"}, {"genres", json::array({"House"})}}}},
      {{"track", {{"key", "k"}, {"hub", {{"actions", {{"type", "uri"}}}}}}}},
  };
  for (const auto& answer : answers) {
    EXPECT_THROW(hit_from_result(1, answer), answers::AnswerShapeError) << answer.dump();
  }
}

// Gives each test a clock starting at 0 and a client without a script. The test shares ownership
// of the client, so it can read the recorded calls after the run.
struct Bench {
  async::Loop loop{true};
  std::shared_ptr<FakeShazam> shazam = std::make_shared<FakeShazam>();
};

TEST(ShazamWithRetries, AnAnswerWithoutMatchEndsAtOnce) {
  Bench run;
  run.shazam->script["s.wav"] = {testing_support::nothing()};
  const auto hit = run.loop.run(shazam_with_retries(run.shazam, 30, "s.wav"));
  EXPECT_EQ(hit, empty_at(30));
  // "No match" is a valid answer, so it is not tried again.
  EXPECT_EQ(run.shazam->calls.size(), 1u);
}

TEST(ShazamWithRetries, TwoTimeOutsThenAnAnswerWaitTwoThenFourSeconds) {
  Bench run;
  run.shazam->script["s.wav"] = {testing_support::nothing(100), testing_support::nothing(100),
                                 testing_support::match("k", "Song", "Artist", 3)};
  const auto hit = run.loop.run(shazam_with_retries(run.shazam, 30, "s.wav"));
  EXPECT_EQ(hit.key, "k");
  ASSERT_EQ(run.shazam->calls.size(), 3u);
  EXPECT_DOUBLE_EQ(run.shazam->calls[0].at, 0);
  // Each try is cut off after 45 s. The first ends at 45 and the 2 s wait leads to 47; the second
  // ends at 92 and the 4 s wait leads to 96. The answer then takes 3 s, so the run ends at 99.
  EXPECT_DOUBLE_EQ(run.shazam->calls[1].at, 45 + 2);
  EXPECT_DOUBLE_EQ(run.shazam->calls[2].at, 45 + 2 + 45 + 4);
  EXPECT_DOUBLE_EQ(run.loop.now(), 45 + 2 + 45 + 4 + 3);
}

TEST(ShazamWithRetries, ThreeFailuresRaiseWithTheLastOneAndNoFinalWait) {
  Bench run;
  run.shazam->script["s.wav"] = {testing_support::failure("one"), testing_support::failure("two"),
                                 testing_support::failure("three")};
  try {
    run.loop.run(shazam_with_retries(run.shazam, 30, "s.wav"));
    FAIL() << "no error";
  } catch (const RecognitionUnavailable& e) {
    EXPECT_STREQ(e.what(), "three");
    // The last failure travels along as the cause, so a caller can rethrow the original exception.
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), std::runtime_error);
  }
  // The failures themselves take no time: only the waits of 2 and 4 s count, and none follows the
  // third try.
  EXPECT_DOUBLE_EQ(run.loop.now(), 6);
  EXPECT_EQ(run.shazam->calls.size(), 3u);
}

TEST(ShazamWithRetries, ATimeOutOnTheLastTryIsNamedByItsKind) {
  Bench run;
  // An answer after 1000 s is far beyond the 45 s limit, so all three tries time out.
  run.shazam->fallback = testing_support::nothing(1000);
  try {
    run.loop.run(shazam_with_retries(run.shazam, 30, "s.wav"));
    FAIL() << "no error";
  } catch (const RecognitionUnavailable& e) {
    EXPECT_STREQ(e.what(), "TimeoutError");
  }
  // Three limits of 45 s plus the waits of 2 and 4 s make 141 s.
  EXPECT_DOUBLE_EQ(run.loop.now(), 45 * 3 + 6);
}

TEST(ShazamWithRetries, AnAnswerOfTheWrongShapeIsAFailedTry) {
  Bench run;
  // The first outcome arrives without an error, but its JSON is a list. Reading it fails inside
  // the try, so it is followed by the 2 s wait and a second call.
  run.shazam->script["s.wav"] = {{0, json::array({1}), std::nullopt}, testing_support::match("k")};
  EXPECT_EQ(run.loop.run(shazam_with_retries(run.shazam, 3, "s.wav")).key, "k");
  EXPECT_EQ(run.shazam->calls.size(), 2u);
  EXPECT_DOUBLE_EQ(run.shazam->calls[1].at, 2);
}

TEST(ShazamWithRetries, NoTryAllowed) {
  Bench run;
  try {
    // The last argument is the number of tries. With 0 there is no earlier failure to report, so
    // the error has a text of its own.
    run.loop.run(shazam_with_retries(run.shazam, 3, "s.wav", 0));
    FAIL() << "no error";
  } catch (const RecognitionUnavailable& e) {
    EXPECT_STREQ(e.what(), "aucune tentative");
  }
  EXPECT_TRUE(run.shazam->calls.empty());
}

TEST(NewShazam, WithoutAnInstalledClientFailsAsUnavailable) {
  // Installing returns the factory that was there before; it is needed at the end so that later
  // tests are not left without one.
  auto previous = install_shazam_factory(nullptr);
  EXPECT_THROW(new_shazam(), ShazamUnavailable);
  async::Loop loop(true);
  // The client is obtained before the samples are looked at, so even an empty list fails when
  // there is none.
  EXPECT_THROW(loop.run(recognize_all({}, nullptr)), ShazamUnavailable);
  try {
    new_shazam();
  } catch (const ShazamUnavailable& e) {
    EXPECT_STREQ(e.what(), "La reconnaissance à l'écoute n'est pas disponible dans cette version.");
  }
  install_shazam_factory(previous);
}

TEST(NewShazam, AsksTheFactoryForThreeAttemptsAndTheRetryStatuses) {
  RetryOptions seen;
  auto previous = install_shazam_factory([&seen](const RetryOptions& o) {
    // The options arrive by reference, so they are copied out to be compared after new_shazam has
    // returned.
    seen = o;
    return std::make_shared<FakeShazam>();
  });
  auto client = new_shazam();
  EXPECT_NE(client, nullptr);
  EXPECT_EQ(seen.attempts, 3);
  EXPECT_EQ(seen.max_wait_seconds, 8);
  EXPECT_EQ(seen.statuses, (std::set<int>{429, 500, 502, 503, 504}));
  install_shazam_factory(previous);
}

// Keeps a copy of one progress call: the hit, how many samples were done by then, and the total.
struct Seen {
  RecognitionHit hit;
  int done;
  int total;
};

// The path is built from the offset, so 60 becomes "s60.wav"; the scripts and calls_for rely on
// this form.
std::vector<Sample> samples_at(std::initializer_list<std::int64_t> offsets) {
  std::vector<Sample> out;
  for (auto o : offsets) out.push_back({o, "s" + std::to_string(o) + ".wav"});
  return out;
}

TEST(RecognizeAll, NoSamples) {
  Bench run;
  int made = 0;
  auto previous = install_shazam_factory([&made](const RetryOptions&) {
    ++made;
    return std::make_shared<FakeShazam>();
  });
  int calls = 0;
  auto result = run.loop.run(recognize_all({}, [&](const RecognitionHit&, int, int) { ++calls; }));
  install_shazam_factory(previous);
  EXPECT_TRUE(result.hits.empty());
  EXPECT_FALSE(result.shazam_unavailable);
  EXPECT_EQ(calls, 0);
  // The client is made once even though there is nothing to recognize.
  EXPECT_EQ(made, 1);
}

TEST(RecognizeAll, ResultsComeInFinishingOrderAndEndSortedByOffset) {
  Bench run;
  // With four permits the three samples start together and finish after 1, 2 and 3 s, so the
  // progress calls come for 30, 60 and 0. The final list is ordered by offset instead: 0, 30, 60,
  // hence the keys c, a, b.
  run.shazam->script["s60.wav"] = {testing_support::match("b", "B", "X", 2)};
  run.shazam->script["s0.wav"] = {testing_support::match("c", "C", "X", 3)};
  run.shazam->script["s30.wav"] = {testing_support::match("a", "A", "X", 1)};
  std::vector<Seen> seen;
  auto result = run.loop.run(recognize_all(
      samples_at({60, 0, 30}), [&](const RecognitionHit& h, int d, int t) { seen.push_back({h, d, t}); }, 4, nullptr,
      run.shazam));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].hit.offset, 30);
  EXPECT_EQ(seen[1].hit.offset, 60);
  EXPECT_EQ(seen[2].hit.offset, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[static_cast<std::size_t>(i)].done, i + 1);
    EXPECT_EQ(seen[static_cast<std::size_t>(i)].total, 3);
  }
  ASSERT_EQ(result.hits.size(), 3u);
  EXPECT_EQ(result.hits[0].key, "c");
  EXPECT_EQ(result.hits[1].key, "a");
  EXPECT_EQ(result.hits[2].key, "b");
}

TEST(RecognizeAll, EqualOffsetsKeepTheirFinishingOrder) {
  Bench run;
  // Both samples sit at offset 10, and the second finishes at 1 s against 5 s for the first.
  // Sorting by offset must be stable, or the two could change places.
  std::vector<Sample> samples{{10, "first.wav"}, {10, "second.wav"}};
  run.shazam->script["first.wav"] = {testing_support::match("late", "L", "X", 5)};
  run.shazam->script["second.wav"] = {testing_support::match("early", "E", "X", 1)};
  auto result = run.loop.run(recognize_all(samples, nullptr, 4, nullptr, run.shazam));
  ASSERT_EQ(result.hits.size(), 2u);
  EXPECT_EQ(result.hits[0].key, "early");
  EXPECT_EQ(result.hits[1].key, "late");
}

TEST(RecognizeAll, OnePermitWorksInTheGivenOrder) {
  Bench run;
  // Each answer takes 1 s and only one call runs at a time, so the calls start at 0, 1 and 2 s, in
  // list order and not by offset.
  run.shazam->fallback = testing_support::nothing(1);
  run.loop.run(recognize_all(samples_at({50, 10, 30}), nullptr, 1, nullptr, run.shazam));
  ASSERT_EQ(run.shazam->calls.size(), 3u);
  EXPECT_EQ(run.shazam->calls[0].path, "s50.wav");
  EXPECT_EQ(run.shazam->calls[1].path, "s10.wav");
  EXPECT_EQ(run.shazam->calls[2].path, "s30.wav");
  EXPECT_DOUBLE_EQ(run.shazam->calls[2].at, 2);
}

TEST(RecognizeAll, SixFailedSamplesOpenTheBreaker) {
  Bench run;
  run.shazam->fallback = testing_support::failure("429 Too Many Requests");
  auto samples = samples_at({0, 10, 20, 30, 40, 50, 60, 70});
  auto result = run.loop.run(recognize_all(samples, nullptr, 1, nullptr, run.shazam));
  EXPECT_TRUE(result.shazam_unavailable);
  // The breaker counts failed samples, not failed tries; six tries would already have been reached
  // after the second sample.
  EXPECT_EQ(run.shazam->calls.size(), 6u * 3u);  // three tries each, none for the last two
  EXPECT_EQ(run.shazam->calls_for("s60.wav"), 0u);
  for (const auto& hit : result.hits) EXPECT_FALSE(hit.is_match());
}

TEST(RecognizeAll, WithASecondEngineTheSamplesAfterTheBreakerGoStraightToIt) {
  Bench run;
  run.shazam->fallback = testing_support::failure("down");
  std::vector<std::int64_t> asked;
  // This lambda is not a coroutine itself: it records the offset through its capture at once and
  // returns the task of an inner lambda, which gets the offset as a parameter and so needs no
  // capture when it runs later.
  SecondOpinion acr = [&asked](const std::filesystem::path&, std::int64_t offset) -> async::Task<RecognitionHit> {
    asked.push_back(offset);
    return [](std::int64_t o) -> async::Task<RecognitionHit> {
      co_return RecognitionHit{.offset = o, .key = "acr:" + std::to_string(o), .engine = "acrcloud"};
    }(offset);
  };
  auto result = run.loop.run(recognize_all(samples_at({0, 10, 20, 30, 40, 50, 60, 70}), nullptr, 1, acr, run.shazam));
  EXPECT_TRUE(result.shazam_unavailable);
  // The six samples Shazam failed on are sent to the second engine too, and the last two go there
  // directly, which makes eight.
  EXPECT_EQ(asked.size(), 8u);
  EXPECT_EQ(run.shazam->calls_for("s60.wav"), 0u);
  EXPECT_EQ(result.hits[7].key, "acr:70");
  EXPECT_EQ(result.hits[7].engine, "acrcloud");
}

TEST(RecognizeAll, AnAnswerAfterFiveFailuresResetsTheCount) {
  Bench run;
  run.shazam->fallback = testing_support::failure("down");
  // Five failures come before s50.wav, whose answer, although not a match, sets the count back to
  // 0. s60.wav then gets its three tries and is only the first failure of a new count.
  run.shazam->script["s50.wav"] = {testing_support::nothing()};
  auto result = run.loop.run(recognize_all(samples_at({0, 10, 20, 30, 40, 50, 60}), nullptr, 1, nullptr, run.shazam));
  EXPECT_FALSE(result.shazam_unavailable);
  EXPECT_EQ(run.shazam->calls_for("s60.wav"), 3u);
}

TEST(RecognizeAll, ALateAnswerClosesAnOpenBreaker) {
  Bench run;
  // Two permits: a slow sample answers at 37 s, while the other permit has seen six samples
  // fail by 36 s (6 s each). The filler then skips Shazam (breaker open) and waits on the
  // second engine; the last sample takes the slow one's permit at 37 s and asks Shazam again.
  run.shazam->fallback = testing_support::failure("down");
  // 37 s is below the 45 s limit, so the slow sample needs a single try and holds its permit all
  // that time.
  run.shazam->script["slow.wav"] = {testing_support::match("k", "S", "X", 37)};
  run.shazam->script["after.wav"] = {testing_support::match("z", "Z", "X")};
  std::vector<Sample> samples{{0, "slow.wav"}};
  for (int i = 1; i <= 6; ++i) samples.push_back({i * 10, "f" + std::to_string(i) + ".wav"});
  samples.push_back({100, "filler.wav"});
  samples.push_back({200, "after.wav"});
  SecondOpinion acr = [](const std::filesystem::path& path, std::int64_t offset) -> async::Task<RecognitionHit> {
    return [](std::int64_t o, bool slow) -> async::Task<RecognitionHit> {
      // The wait applies to the filler alone and holds the second permit from 36 to 41 s. That way
      // after.wav can only start with the permit freed at 37 s, when the slow answer has closed
      // the breaker. The failing samples get their second opinion at once, which keeps them at 6 s
      // each.
      if (slow) co_await async::sleep(5);
      co_return RecognitionHit{.offset = o};
    }(offset, path == "filler.wav");
  };
  auto result = run.loop.run(recognize_all(samples, nullptr, 2, acr, run.shazam));
  EXPECT_EQ(run.shazam->calls_for("filler.wav"), 0u);
  EXPECT_EQ(run.shazam->calls_for("after.wav"), 1u);
  EXPECT_FALSE(result.shazam_unavailable);
  EXPECT_EQ(result.hits.back().key, "z");
  EXPECT_EQ(result.hits.front().key, "k");
}

TEST(RecognizeAll, AShazamMatchIsNeverSentToTheSecondEngine) {
  Bench run;
  run.shazam->script["s0.wav"] = {testing_support::match("k")};
  int asked = 0;
  SecondOpinion acr = [&asked](const std::filesystem::path&, std::int64_t offset) -> async::Task<RecognitionHit> {
    ++asked;
    return [](std::int64_t o) -> async::Task<RecognitionHit> { co_return RecognitionHit{.offset = o}; }(offset);
  };
  // s10.wav has no script, so the fake answers "no match" at once and that sample goes on to the
  // second engine.
  auto result = run.loop.run(recognize_all(samples_at({0, 10}), nullptr, 4, acr, run.shazam));
  EXPECT_EQ(asked, 1);  // only the sample Shazam did not match
  EXPECT_EQ(result.hits[0].key, "k");
  EXPECT_EQ(result.hits[1], empty_at(10));
}

TEST(RecognizeAll, AFailureOfOnHitEndsTheRun) {
  Bench run;
  // An exception from the progress callback leaves through run() with its own type; it is not
  // counted as a failed recognition.
  EXPECT_THROW(run.loop.run(recognize_all(
                   samples_at({0, 10}), [](const RecognitionHit&, int, int) { throw std::runtime_error("page partie"); },
                   4, nullptr, run.shazam)),
               std::runtime_error);
}

}  // namespace

namespace {

// Here no Shazam client is involved at all, and shazam_unavailable still stays false.
TEST(RecognizeAll, WithoutShazamEverySampleGoesToTheSecondEngine) {
  async::Loop loop(true);
  std::vector<std::int64_t> asked;
  SecondOpinion acr = [&asked](const std::filesystem::path&, std::int64_t offset) -> async::Task<RecognitionHit> {
    asked.push_back(offset);
    return [](std::int64_t o) -> async::Task<RecognitionHit> {
      co_return RecognitionHit{.offset = o, .key = "acr:x", .title = "X", .engine = "acrcloud"};
    }(offset);
  };
  int seen = 0;
  auto result = loop.run(recognize_all_second_only(samples_at({20, 0, 10}),
                                                   [&seen](const RecognitionHit&, int, int) { ++seen; }, acr));
  // The second engine is asked in the order of the list, while the hits come back sorted by
  // offset, so hits[2] is the sample at 20.
  EXPECT_EQ(asked, (std::vector<std::int64_t>{20, 0, 10}));
  EXPECT_EQ(seen, 3);
  EXPECT_FALSE(result.shazam_unavailable);
  ASSERT_EQ(result.hits.size(), 3u);
  EXPECT_EQ(result.hits[0].offset, 0);
  EXPECT_EQ(result.hits[2].engine, "acrcloud");
}

}  // namespace
