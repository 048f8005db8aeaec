/*
 * Checks how one audio file is identified by listening: its duration gives the offsets to listen
 * at, the hits heard there are put to a vote, and the winner becomes an Identification. The
 * offsets, the vote, the reconciling with a file name and the duration probe are tested as plain
 * functions. The Listening fixture runs identify_file as a whole, with a World whose process
 * runner and recognizer are fakes that record what they were asked. It also replaces the
 * process-wide site pacers for the length of each test.
 */
#include "tessera/recognition/identify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "tessera/online/pacing.hpp"
#include "tessera/recognition/recognizer.hpp"

namespace {

using tessera::models::RecognitionHit;
using namespace tessera::recognition;
using namespace tessera::recognition::identify;

RecognitionHit heard(std::int64_t offset, const std::string& key, const std::string& title,
                     const std::string& artist = "Artist") {
  return RecognitionHit{.offset = offset, .key = key, .title = title, .artist = artist, .engine = "shazam"};
}

TEST(ListenOffsets, ShortFilesOnceLongerOnesFiveTimes) {
  // Below 60 seconds there is one listen at the start. From 60 on, the values match 20, 35, 50, 65
  // and 80 percent cut to whole seconds. At 180 the second is 62, not 63, because 180 * 0.35 in
  // doubles falls just short of 63.
  EXPECT_EQ(listen_offsets(59), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(listen_offsets(60), (std::vector<std::int64_t>{12, 21, 30, 39, 48}));
  EXPECT_EQ(listen_offsets(180), (std::vector<std::int64_t>{36, 62, 90, 117, 144}));
}

TEST(Vote, GroupsByPieceAndKeepsTheLargest) {
  struct Case {
    std::string name;
    std::vector<RecognitionHit> hits;
    std::optional<std::string> key;  // of the chosen hit
    bool confirmed = false;
  };
  const auto A = [](std::int64_t o) { return heard(o, "a", "Alpha"); };
  const auto B = [](std::int64_t o) { return heard(o, "b", "Beta"); };
  const auto C = [](std::int64_t o) { return heard(o, "c", "Gamma"); };
  // The largest group wins, and it is confirmed from two hits on. A A B gives Alpha with two
  // against one; A B A B C ties at two and A B C at one, so neither has a winner. Titles that
  // differ only by a remix name share a group, and the remix is then the one chosen. The two
  // "(Remix)" hits share even their key but stay apart, which leaves three groups of one.
  const std::vector<Case> cases{
      {"nothing", {}, std::nullopt},
      {"one match", {A(1)}, "a", false},
      {"A A B", {A(1), A(2), B(3)}, "a", true},
      {"A B A B C: two groups of two", {A(1), B(2), A(3), B(4), C(5)}, std::nullopt},
      {"A B C", {A(1), B(2), C(3)}, std::nullopt},
      {"only the remix title is chosen",
       {heard(1, "s1", "Song"), heard(2, "s2", "Song (Big Remix)"), heard(3, "s3", "Song")}, "s2", true},
      {"compared with the first of a group only",
       {heard(1, "x", "a"), heard(2, "y", "a b"), heard(3, "z", "b")}, "x", true},
      {"no base words: a group of its own",
       {heard(1, "e", "(Remix)"), heard(2, "e", "(Remix)"), heard(3, "a", "Alpha")}, std::nullopt},
      {"equal agreement: the earlier listen",
       {heard(1, "p", "Tune", "One"), heard(2, "q", "Tune", "Two")}, "p", true},
  };
  for (const auto& c : cases) {
    const auto result = vote(c.hits);
    ASSERT_EQ(result.has_value(), c.key.has_value()) << c.name;
    if (!result) continue;
    // The ASSERT above made result and key agree on having a value, so *c.key can be read here.
    EXPECT_EQ(result->first.key, *c.key) << c.name;
    EXPECT_EQ(result->second, c.confirmed) << c.name;
  }
}

TEST(Reconcile, KeepsAnAnnouncedRemixTheListeningMissed) {
  struct Case {
    std::string artist, title, heard_artist, heard_title;
    Reconciled expected;
  };
  // Without a remix in the file name the heard pair is taken as it is, even if unrelated. With
  // one, a heard title that lacks it gets it added, and a different mix name is replaced: "Other
  // Tune (Extended Mix)" becomes "Other Tune (Big Remix)". An empty artist is filled from the
  // listening. When artist and title both differ, the file name is kept. The flag is true in the
  // rows where the listening did not confirm the announced remix.
  const std::vector<Case> cases{
      {"Alpha", "Song", "Beta", "Other Tune", {"Beta", "Other Tune", "identifié à l'écoute", false}},
      {"Alpha", "Song (Big Remix)", "Alpha", "Song (Big Remix)",
       {"Alpha", "Song (Big Remix)", "identifié à l'écoute", false}},
      {"Alpha", "Song (Big Remix)", "Alpha", "Song",
       {"Alpha", "Song (Big Remix)", "« Big Remix » gardé du nom de fichier : l'écoute reconnaît « Alpha - Song »",
        true}},
      {"", "Song (Big Remix)", "Alpha", "Song",
       {"Alpha", "Song (Big Remix)", "« Big Remix » gardé du nom de fichier : l'écoute reconnaît « Alpha - Song »",
        true}},
      {"Alpha", "Song (Big Remix)", "Beta", "Other Tune",
       {"Alpha", "Song (Big Remix)", "l'écoute reconnaît « Beta - Other Tune », sans rapport avec le nom : à vérifier",
        true}},
      {"Alpha", "Song (Big Remix)", "Alpha", "Other Tune (Extended Mix)",
       {"Alpha", "Other Tune (Big Remix)",
        "« Big Remix » gardé du nom de fichier : l'écoute reconnaît « Alpha - Other Tune (Extended Mix) »", true}},
      {"Alpha", "Song (Big Remix)", "Alpha", "(Remix)",
       {"Alpha", "(Remix) (Big Remix)",
        "« Big Remix » gardé du nom de fichier : l'écoute reconnaît « Alpha - (Remix) »", true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reconcile(c.artist, c.title, c.heard_artist, c.heard_title), c.expected)
        << c.title << " / " << c.heard_title;
  }
}

// The site pacers on a simulated clock, so the "shazam" spacing costs no real time.
class Listening : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sleep function advances the same counter the clock function reads, so a pacing wait ends
    // at once and still counts as time passed.
    tessera::pacing::install_site_world({[this] { return now.load(); },
                                         [this](double s) { now.store(now.load() + s); }, [] { return 0.0; }});
  }
  // The installed functions capture this fixture, so they must be replaced before it is destroyed.
  void TearDown() override { tessera::pacing::install_site_world(tessera::pacing::real_world()); }

  // Builds the fake surroundings of identify_file. No duration text makes ffprobe exit with 1, an
  // offset missing from answers is heard as an empty hit, and the listen at refuse_at throws
  // RecognitionUnavailable.
  World world(std::optional<std::string> duration_text, std::map<std::int64_t, RecognitionHit> answers,
              std::optional<std::int64_t> refuse_at = std::nullopt) {
    World w;
    w.virtual_time = true;
    w.run = [duration_text](const std::vector<std::string>& argv, const base::subprocess::Options&) {
      EXPECT_EQ(argv.front(), "ffprobe");
      if (!duration_text) return base::subprocess::Result{1, "", "Invalid data found when processing input"};
      return base::subprocess::Result{0, *duration_text + "\n", ""};
    };
    w.make_recognizer = [this, answers, refuse_at](const std::filesystem::path&, const std::filesystem::path& dir) {
      workdir = dir;
      made = true;
      return verify::Recognize([this, answers, refuse_at](std::int64_t offset, double speed) {
        {
          std::lock_guard lock(mutex);
          // Recorded when the listen is asked for, before its 3 s wait, so a listen that then
          // fails is in the list too.
          asked.push_back(offset);
        }
        EXPECT_EQ(speed, 1.0);
        RecognitionHit hit{.offset = offset};
        if (auto it = answers.find(offset); it != answers.end()) hit = it->second;
        const bool refuse = refuse_at && *refuse_at == offset;
        // The hit and the refusal are passed as parameters so that the coroutine frame owns
        // copies; the locals of the enclosing lambda are gone when the sleep ends.
        return [](RecognitionHit h, bool r) -> async::Task<RecognitionHit> {
          co_await async::sleep(3);
          if (r) throw RecognitionUnavailable("Shazam ne répond pas");
          co_return h;
        }(hit, refuse);
      });
    };
    return w;
  }

  std::atomic<double> now{1000};
  std::mutex mutex;
  std::vector<std::int64_t> asked;
  std::filesystem::path workdir;
  bool made = false;
};

TEST_F(Listening, TwoAgreeingListensOfFiveConfirm) {
  // 180.7 counts as 180 seconds. Two Alpha hits beat one Beta, and the offsets 117 and 144 come
  // back empty. All five listens take place although Alpha cannot lose after the third.
  auto w = world("180.7", {{36, heard(36, "a", "Alpha")}, {62, heard(62, "a", "Alpha")}, {90, heard(90, "b", "Beta")}});
  const auto result = identify_file("/music/x.mp3", w);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (Identification{"Artist", "Alpha", "shazam", true}));
  EXPECT_EQ(asked, (std::vector<std::int64_t>{36, 62, 90, 117, 144}));
  EXPECT_TRUE(workdir.filename().string().rfind("tessera_identify_", 0) == 0);
  EXPECT_FALSE(std::filesystem::exists(workdir));
}

TEST_F(Listening, AShortFileIsHeardOnceAtItsStart) {
  auto w = world("5.2", {{0, heard(0, "a", "Alpha")}});
  const auto result = identify_file("/music/x.mp3", w);
  ASSERT_TRUE(result);
  // A single match is enough for an answer but not for a confirmed one.
  EXPECT_FALSE(result->confirmed);
  EXPECT_EQ(asked, (std::vector<std::int64_t>{0}));
}

TEST_F(Listening, NothingHeardGivesNothing) {
  auto w = world("200", {});
  EXPECT_FALSE(identify_file("/music/x.mp3", w));
  EXPECT_EQ(asked.size(), 5u);
}

TEST_F(Listening, AnUnreadableDurationGivesNothingWithoutListening) {
  auto w = world(std::nullopt, {});
  EXPECT_FALSE(identify_file("/music/x.mp3", w));
  // The duration is read first; without it no recognizer is even made.
  EXPECT_FALSE(made);
  EXPECT_TRUE(asked.empty());
}

TEST_F(Listening, TheServiceFailingStopsTheListeningAndReachesTheCaller) {
  auto w = world("180", {{36, heard(36, "a", "Alpha")}}, 90);
  EXPECT_THROW(identify_file("/music/x.mp3", w), RecognitionUnavailable);
  // The listens go one after another: the refusal at 90 keeps 117 and 144 from being asked, and
  // the match already heard at 36 is not returned. The work folder is removed on this path as
  // well.
  EXPECT_EQ(asked, (std::vector<std::int64_t>{36, 62, 90}));
  EXPECT_FALSE(std::filesystem::exists(workdir));
}

TEST(ProbeDuration, ReadsTruncatedSecondsOrFailsInFrench) {
  struct Case {
    int status;
    std::string out;
    std::optional<std::int64_t> expected;
  };
  // 183.95 is cut to 183, not rounded. With exit status 0, "N/A" or empty output is still an
  // error.
  const std::vector<Case> cases{{0, "183.95\n", 183}, {0, "N/A\n", std::nullopt}, {0, "", std::nullopt},
                                {1, "", std::nullopt}};
  for (const auto& c : cases) {
    sampler::Runner run = [&c](const std::vector<std::string>& argv, const base::subprocess::Options& o) {
      // The path is one element of the argument list, so the space in it needs no quoting.
      EXPECT_EQ(argv, (std::vector<std::string>{"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                                "default=noprint_wrappers=1:nokey=1", "/m/My Mix.m4a"}));
      EXPECT_EQ(o.timeout, std::chrono::seconds(60));
      return base::subprocess::Result{c.status, c.out, "moov atom not found"};
    };
    if (c.expected) {
      EXPECT_EQ(sampler::probe_duration("/m/My Mix.m4a", run), *c.expected);
    } else {
      try {
        sampler::probe_duration("/m/My Mix.m4a", run);
        ADD_FAILURE() << "no error for " << c.out;
      } catch (const sampler::SamplingError& e) {
        // rfind with position 0 tests for a prefix; the reason after it may differ from case to
        // case.
        EXPECT_EQ(std::string(e.what()).rfind("Durée illisible (My Mix.m4a) : ", 0), 0u) << e.what();
      }
    }
  }
}

}  // namespace
