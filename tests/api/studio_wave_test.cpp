// The studio's waveform route over HTTP: an overview from a built analysis file, one
// measured from generated audio, the cache, the 429 while a measurement runs, and the
// answers for tracks that have no usable audio.
#include "api/studio_fixture.hpp"

#include <future>
#include <map>
#include <thread>

#include "api/studio_wave.hpp"
#include "tessera/sound/anlz.hpp"
#include "tessera/studio/waveform_fixture.hpp"

namespace {

using namespace studio_testing;
namespace waveform = tessera::studio::waveform;

// Both route groups share one Studio, so a token from a preview is valid on the waveform route.
// The search for ffmpeg and its launch are wrapped to count calls, which is how the tests tell a
// measurement from an analysis file or a cached answer.
class StudioWave : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is needed to make the audio files";
    lib = std::make_unique<StudioLibrary>();
    // Stands in for Lexicon's matching and is set before the Studio is built from this world. It
    // answers for one known id at a time; several ids or an unknown one give an empty resolution.
    lib->world.lexicon.resolve = [this](const std::vector<std::string>& ids) {
      return ids.size() == 1 && resolutions.count(ids[0]) != 0 ? resolutions.at(ids[0]) : services::StudioResolution{};
    };
    studio = std::make_shared<api::studio_api::Studio>(lib->world);
    api::studio_wave::World world;
    world.library = lib->world.library;
    world.share_root = [this] { return lib->share(); };
    world.measure.find_ffmpeg = [this] {
      ++finds;
      return ffmpeg_missing ? std::nullopt : base::subprocess::find_on_path("ffmpeg");
    };
    // Counts, then launches the real ffmpeg. With hold set, it reports through entered that it is
    // inside and waits for release. A promise gives its future and takes its value once, so hold
    // can serve for one measurement per test.
    world.measure.run = [this](const std::vector<std::string>& argv, const base::subprocess::Options& options) {
      ++runs;
      if (hold) {
        entered.set_value();
        release.get_future().wait();
      }
      return base::subprocess::run(argv, options);
    };
    server = std::make_unique<StudioServer>(
        std::vector<web::RouteGroup>{api::studio_bp(studio), api::studio_wave_bp(studio, world)});
    const auto a = server->post("/api/studio/preview", "{}");  // tracks 1 to 6
    token = a.body["token"];
  }

  // The stored path is the one rekordbox keeps for the track; anlz_path turns it into a file under
  // the share folder.
  void write_dat(const std::string& stored, const std::string& bytes) {
    testing_support::write_file(tessera::anlz::anlz_path(stored, ".DAT", lib->share()), bytes);
  }
  // An empty token means the session made in SetUp.
  Answer wave(std::size_t index, const std::string& t = {}) {
    return server->get("/api/studio/set/" + (t.empty() ? token : t) + "/wave/" + std::to_string(index));
  }
  // A session of hand-made tracks.
  std::string session_of(std::vector<api::studio_api::StudioTrack> tracks) {
    // keep() and signature() run under the studio's lock, which is released on return, before the
    // test sends a request.
    std::lock_guard hold_lock(studio->lock());
    return studio->keep(tessera::studio::Rule{}, 0, std::move(tracks), studio->signature("rekordbox")).token;
  }

  std::map<std::string, services::StudioResolution> resolutions;  // a Lexicon id's, asked alone
  std::unique_ptr<StudioLibrary> lib;
  std::shared_ptr<api::studio_api::Studio> studio;
  std::unique_ptr<StudioServer> server;
  std::string token;
  // Atomic because the server's threads use them while the test thread reads and sets them.
  std::atomic<int> finds{0}, runs{0};
  std::atomic<bool> ffmpeg_missing{false};
  std::atomic<bool> hold{false};
  std::promise<void> entered, release;
};

TEST_F(StudioWave, AnAnalysisFilesPreviewIsTheOverview) {
  std::vector<std::uint8_t> entries;
  // The height is in the low five bits, and 0xE0 fills the three above, which must not reach the
  // answer: entry 37 is 0xE5 and its peak is 5.
  for (int i = 0; i < 400; ++i) entries.push_back(static_cast<std::uint8_t>(0xE0 | (i % 32)));
  write_dat("/PIONEER/USBANLZ/P001/0001/ANLZ0000.DAT", dat_file({preview_section(entries)}));
  const auto a = wave(0);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["source"], "rekordbox");
  ASSERT_EQ(a.body["peaks"].size(), 400u);
  for (std::size_t i = 0; i < 400; ++i) EXPECT_EQ(a.body["peaks"][i], static_cast<int>(i % 32)) << i;
  // The analysis file was enough: ffmpeg never ran.
  EXPECT_EQ(runs, 0);
}

TEST_F(StudioWave, ALexiconTrackHasTheAnalysisFileOfTheRekordboxTrackItSurelyIs) {
  write_dat("/PIONEER/USBANLZ/P001/0001/ANLZ0000.DAT", dat_file({preview_section(std::vector<std::uint8_t>(400, 0xE7))}));
  services::StudioResolution sure, unsure;
  // Both resolve to rekordbox track 1 and differ in complete alone, so any difference in the
  // answers comes from that flag.
  sure.track_ids = unsure.track_ids = {"1"};
  sure.complete = true;
  unsure.complete = false;  // matched, but the resolution as a whole is not sure
  resolutions = {{"lx-sure", sure}, {"lx-unsure", unsure}};
  api::studio_api::StudioTrack surely, doubtfully;
  surely.id = "lx-sure";
  doubtfully.id = "lx-unsure";
  // Both point to a real file, so the unsure one still has audio to measure.
  surely.path = doubtfully.path = (lib->music / "un.wav").string();
  tessera::studio::Rule rule;
  // session_of() keeps a default rule, so this session is made by hand: the source has to say that
  // the ids are Lexicon's.
  rule.source = "lexicon";
  std::string t;
  {
    std::lock_guard hold_lock(studio->lock());
    t = studio->keep(rule, 0, {surely, doubtfully}, studio->signature("rekordbox")).token;
  }
  auto a = wave(0, t);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["source"], "rekordbox");
  EXPECT_EQ(a.body["peaks"], json(std::vector<int>(400, 7)));
  EXPECT_EQ(runs, 0);
  a = wave(1, t);
  ASSERT_EQ(a.status, 200) << a.raw;
  // The analysis file of track 1 exists, but an unsure match may not borrow it.
  EXPECT_EQ(a.body["source"], "audio");
  EXPECT_EQ(runs, 1);
}

TEST_F(StudioWave, AudioIsMeasuredWhenNoAnalysisFileServesAndTheAnswerIsCached) {
  // Track 2's analysis file holds no preview; track 4's lies outside the share folder.
  write_dat("/PIONEER/USBANLZ/P002/0002/ANLZ0000.DAT", dat_file({DatSection{"PPTH", 12, {1}}}));
  // A valid preview, so reading it would give the source "rekordbox". The source "audio" below
  // shows that the path out of the share folder was not followed.
  testing_support::write_file(lib->share().parent_path() / "outside" / "ANLZ0000.DAT",
                              dat_file({preview_section({5, 5, 5})}));
  // Indices count from 0: these are tracks 2 and 4.
  for (std::size_t index : {1u, 3u}) {
    const auto a = wave(index);
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body["source"], "audio") << index;
    // Two seconds: 40 frames of 50 ms of a steady tone, each at the same level.
    ASSERT_EQ(a.body["peaks"].size(), 40u) << a.raw;
    EXPECT_GT(a.body["peaks"][10], 0);
    EXPECT_EQ(a.body["peaks"][10], a.body["peaks"][30]);
  }
  EXPECT_EQ(runs, 2);
  // From the cache, also from another session.
  const std::string other = server->post("/api/studio/preview", "{}").body["token"];
  // Another token but the same file, so the cache does not depend on the session.
  EXPECT_EQ(wave(1, other).body["source"], "audio");
  EXPECT_EQ(runs, 2);
  // A changed audio file is measured again.
  testing_support::make_tone(lib->music / "deux.wav", 440, 1.0, 0.1);
  const auto again = wave(1);
  // The new tone lasts one second: 20 frames of 50 ms, where the old one gave 40.
  EXPECT_EQ(again.body["peaks"].size(), 20u);
  EXPECT_EQ(runs, 3);
}

TEST_F(StudioWave, ASecondMeasurementIsRefusedWhileOneRuns) {
  hold = true;
  // launch::async forces a real thread. A deferred call would not start before get(), and the wait
  // below would never end.
  auto first = std::async(std::launch::async, [this] { return wave(0); });
  // From here the first request is known to be inside its measurement, so the next one cannot win
  // a race against it.
  entered.get_future().wait();
  // A different track, so the limit is on measurements as a whole and not per file.
  const auto busy = wave(5);
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body["error"], "Une analyse audio est en cours.");
  EXPECT_EQ(busy.header("Retry-After"), "2");
  release.set_value();
  EXPECT_EQ(first.get().body["source"], "audio");
  // Must come before the next request: the promises are used up, and passing through the hold
  // again would throw.
  hold = false;
  EXPECT_EQ(wave(5).body["source"], "audio");  // the permit came back
}

TEST_F(StudioWave, TracksWithoutUsableAudioAnswerWhy) {
  const std::string expired = "Cet aperçu a expiré. Actualise le set.";
  const std::string unusable = "Fichier audio indisponible.";
  // The preview has six tracks, indices 0 to 5, so 6 is the first one past the end.
  auto a = wave(6);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["error"], expired);
  EXPECT_EQ(wave(0, "inconnu").body["error"], expired);
  testing_support::write_file(lib->music / "notes.txt", "x");
  // A folder with an audio extension: the name alone must not make it playable.
  fs::create_directories(lib->music / "dossier.wav");
  api::studio_api::StudioTrack empty, relative, folder, text, missing;
  relative.path = "Musique/un.wav";
  folder.path = (lib->music / "dossier.wav").string();
  text.path = (lib->music / "notes.txt").string();
  missing.path = (lib->music / "absent.wav").string();
  const std::string t = session_of({empty, relative, folder, text, missing});
  // No path, a relative path, a folder, a text file and an absent file all get the same 404 and
  // message.
  for (std::size_t i = 0; i < 5; ++i) {
    a = wave(i, t);
    EXPECT_EQ(a.status, 404) << i;
    EXPECT_EQ(a.body["error"], unusable) << i;
  }
  EXPECT_EQ(server->get("/api/studio/set/" + token + "/wave/-1").status, 404);
  // An index past what a number holds is no track, not track 0.
  a = server->get("/api/studio/set/" + token + "/wave/99999999999999999999999");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["error"], expired);
}

TEST_F(StudioWave, LongTracksAndAMissingFfmpegGiveNoPointsAndNothingCached) {
  // Copies under capital extensions, which must be accepted too. Both really last two seconds: the
  // limit is judged on the seconds of the track's record, not on the file.
  fs::copy_file(lib->music / "un.wav", lib->music / "LONG.WAV");
  fs::copy_file(lib->music / "un.wav", lib->music / "LIMIT.WAV");
  api::studio_api::StudioTrack longer, at_limit;
  longer.path = (lib->music / "LONG.WAV").string();
  longer.seconds = 1801;
  at_limit.path = (lib->music / "LIMIT.WAV").string();
  at_limit.seconds = 1800;  // the longest track still measured
  const std::string t = session_of({longer, at_limit});
  auto a = wave(0, t);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body, json::parse(R"({"peaks": [], "source": null})"));
  // The length is checked first, so ffmpeg is not even looked for.
  EXPECT_EQ(finds, 0);
  a = wave(1, t);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["source"], "audio");
  EXPECT_EQ(a.body["peaks"].size(), 40u);
  EXPECT_EQ(finds, 1);

  ffmpeg_missing = true;
  for (int i = 0; i < 2; ++i) {
    // Track 4 has not been measured in this test, so no cached answer can hide the missing ffmpeg.
    a = wave(3);
    EXPECT_EQ(a.body, json::parse(R"({"peaks": [], "source": null})"));
  }
  // One search for the track at the limit and one for each of the two requests without ffmpeg.
  EXPECT_EQ(finds, 3);  // looked for again: nothing was cached
}

}  // namespace
