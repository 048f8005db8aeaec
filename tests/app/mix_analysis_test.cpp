// The mix analysis over HTTP on a mix the test generates (three tone "tracks" under
// noise), with a recogniser that names each sample by its tone: /analyze, the event
// stream, the stored record, the history, the clips, and a second analysis of the mix.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/recognition/analyzer.hpp"
#include "tessera/recognition/tone_shazam.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
namespace analyzer = tessera::recognition::analyzer;
namespace recognition = tessera::recognition;

// The frequencies in Hz that the generated mix, the recogniser and the expected titles share. The
// description in SetUp repeats them as text, so change both together.
const std::vector<int> kTones{300, 500, 700};

class MixAnalysis : public ::testing::Test {
 protected:
  void SetUp() override {
    mix = root / "source" / "mix.m4a";
    fs::create_directories(mix.parent_path());
    // Three tones at 30 s each make the 90 s that extract_info reports and the "1:30" the record
    // must show.
    testing_support::make_tone_mix(mix.string(), kTones, 30);
    // The factory is shared by the whole process, so the previous one is kept here and put back in
    // TearDown.
    previous_factory = recognition::install_shazam_factory([](const recognition::RetryOptions&) {
      return std::make_shared<testing_support::ToneShazam>(kTones);
    });
    analyzer::World w;
    w.extract_info = [this](const std::string& url) {
      ++extractions;
      // The description writes its times in three ways, "00:00", "0:31" and "[01:02]", and the
      // test expects a declared track from each.
      return json{{"title", "Mix d'essai"},
                  {"uploader", "DJ Test"},
                  {"duration", 90},
                  {"thumbnail", "https://img.example/t.jpg"},
                  {"webpage_url", url},
                  {"extractor_key", "Generic"},
                  {"id", "m1"},
                  {"description", "Tracklist :\n00:00 Artist 300 - Tone 300\n0:31 Artist 500 - Tone 500\n"
                                  "[01:02] Artist 700 - Tone 700"}};
    };
    w.download = [this](const std::string&, const fs::path& dir, const recognition::downloader::OnProgress& p) {
      // 12.5 and 12.9 both come down to 12, and the test expects the events 12 and 100: a repeated
      // whole percent is not sent again.
      p(12.5);
      p(12.9);
      p(100.0);
      // A copy, because the work folder disappears with the analysis while the forced second run
      // needs the source again.
      fs::copy_file(mix, dir / "mix.m4a");
      work_folders.push_back(dir);
      return dir / "mix.m4a";
    };
    w.run = recognition::sampler::real_runner();
    // The recogniser is asked for when the analysis runs, not now, so a test can still take the
    // factory away after SetUp.
    w.shazam = [] { return recognition::new_shazam(); };
    w.second_opinion = []() -> recognition::SecondOpinion { return nullptr; };
    w.make_recognizer = [](const fs::path& audio, const fs::path& dir) {
      return recognition::verify::shazam_recognizer(audio, dir);
    };
    // The hour is 20 plus the number of calls, 21 and then 22, so two analyses get different times
    // without waiting. More than three calls would give an hour past 23.
    w.now_iso = [this] { return "2026-12-17T2" + std::to_string(++clock_calls) + ":00:00"; };
    w.virtual_time = true;

    testing_support::write_file(root / "static/index.html", "<body></body>");
    app::Options options;
    options.edition = "perso";
    options.root = root.path();
    options.mix.library_root = root / "memoire";
    options.mix.heartbeat_seconds = 0.05;
    const fs::path memory_root = root / "memoire";
    // The world and the folder are captured by value because the function outlives SetUp. The
    // library is opened anew for each analysis, on the folder the tests read back.
    options.mix.analyse = [w, memory_root](const app::AnalysisRequest& r,
                                           const std::function<void(ordered_json)>& emit) {
      analyzer::analyse({r.url, r.interval}, emit, tessera::library::Library(memory_root), w);
    };
    // Whatever the application tries to fetch this way fails, and the first test still expects the
    // analysis to end with "done".
    options.mix.telecharger = [](const std::string&, const fs::path&, const std::string&) -> fs::path {
      throw std::runtime_error("hors ligne");
    };
    web = app::build_app(std::move(options));
    token = web->activer_garde();
    server = std::make_unique<web::Server>(web->application());
    // Wakes those waiting on the job store when the server stops, so that an open event stream
    // need not hold up the stop.
    server->on_stop([this] { web->mix().STORE.wake_all(); });
    port = server->bind("127.0.0.1", 0);
    server->start();
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, and then there may be no server yet. It stops before
    // the factory is changed back.
    if (server) server->stop();
    recognition::install_shazam_factory(previous_factory);
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    // The limit applies to the silence between two reads, not to the length of the whole stream.
    c.set_read_timeout(120, 0);
    c.set_default_headers({{"Cookie", "mb_jeton=" + token}});
    return c;
  }
  // Starts an analysis and reads its whole event stream: the events' JSON in order.
  std::vector<ordered_json> analyse(const std::string& body) {
    // Works only when an analysis really starts: an answer from memory holds mix_id and no job_id,
    // and the conversion to a string would throw.
    auto c = client();
    auto r = c.Post("/analyze", body, "application/json");
    EXPECT_TRUE(r);
    const auto job = json::parse(r->body)["job_id"].get<std::string>();
    auto events = c.Get("/events/" + job);
    EXPECT_TRUE(events);
    std::vector<ordered_json> out;
    for (const auto& line : base::text::splitlines(events->body)) {
      // Keeps the text after the 6 characters of "data: ". Blank lines, other fields and the empty
      // "{}" event are dropped.
      if (line.rfind("data: ", 0) == 0 && line != "data: {}") out.push_back(ordered_json::parse(line.substr(6)));
    }
    return out;
  }

  // Declared first and so destroyed last; server comes after web for the same reason, as it serves
  // that application.
  testing_support::TempDir root;
  fs::path mix;
  recognition::ShazamFactory previous_factory;
  std::unique_ptr<app::WebApp> web;
  std::unique_ptr<web::Server> server;
  std::string token;
  int port = 0;
  int extractions = 0;
  int clock_calls = 0;
  std::vector<fs::path> work_folders;
};

// ordered_json keeps the order of insertion, so comparing these names checks the order of the
// members as well as their presence.
std::vector<std::string> member_names(const ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& [k, v] : object.items()) names.push_back(k);
  return names;
}

TEST_F(MixAnalysis, AGeneratedMixBecomesAStoredTracklistWithClips) {
  const std::string url = "https://mixes.example/tones";
  const auto events = analyse(R"({"url": ")" + url + R"(", "interval": 10})");
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["type"], "done") << events.back().dump();

  std::vector<std::string> stages;
  std::vector<int> percents;
  int hits = 0;
  for (const auto& e : events) {
    if (e["type"] == "stage") stages.push_back(e["stage"]);
    if (e["type"] == "progress" && e["stage"] == "download") percents.push_back(e["percent"]);
    if (e["type"] == "hit") {
      ++hits;
      EXPECT_EQ(e["done"], hits);
      EXPECT_EQ(e["total"], 8);  // 0, 10, ... 70: a whole sample fits before 90 s
    }
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"metadata", "download", "sampling", "recognition", "verification",
                                              "tracklist", "clips"}));
  EXPECT_EQ(percents, (std::vector<int>{12, 100}));
  EXPECT_EQ(hits, 8);

  const auto id = events.back()["mix_id"].get<std::string>();
  EXPECT_EQ(id, tessera::library::mix_id_for(url));
  // Read through a second Library on the same folder, so the record must have reached the disk.
  const auto record = tessera::library::Library(root / "memoire").get(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(member_names(*record),
            (std::vector<std::string>{"id", "url", "webpage_url", "interval", "meta", "tracks", "stats", "references",
                                      "analyzed_at", "previous_analyzed_at", "new_count", "missing_count"}));
  EXPECT_EQ((*record)["interval"], 10);
  EXPECT_EQ((*record)["meta"]["duration_display"], "1:30");
  EXPECT_EQ((*record)["meta"]["declared_tracks"].size(), 3u);
  EXPECT_EQ((*record)["meta"]["declared_tracks"][1]["timestamp"], "0:31");
  EXPECT_EQ((*record)["references"], ordered_json::array());
  EXPECT_EQ((*record)["previous_analyzed_at"], "");
  const auto& tracks = (*record)["tracks"];
  ASSERT_EQ(tracks.size(), 3u) << tracks.dump();
  // index counts from 1 while i counts from 0: the first track has index 1 and clip "001.m4a". The
  // fixed "00" prefix holds for up to nine tracks.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tracks[i]["index"], i + 1);
    EXPECT_EQ(tracks[i]["title"], testing_support::tone_title(kTones[i]));
    EXPECT_EQ(tracks[i]["declared_title"], testing_support::tone_title(kTones[i]));
    EXPECT_EQ(tracks[i]["clip"], "00" + std::to_string(i + 1) + ".m4a");
  }
  EXPECT_EQ(tracks[0]["start"], 0);
  EXPECT_EQ((*record)["new_count"], 3);
  EXPECT_EQ((*record)["stats"]["samples"], 8);
  EXPECT_EQ((*record)["stats"]["engines"], "Shazam");

  auto c = client();
  auto history = c.Get("/api/history");
  ASSERT_TRUE(history);
  const auto mixes = json::parse(history->body)["mixes"];
  ASSERT_EQ(mixes.size(), 1u);
  EXPECT_EQ(mixes[0]["track_count"], 3);
  EXPECT_EQ(mixes[0]["title"], "Mix d'essai");
  auto clip = c.Get("/clips/" + id + "/002.m4a");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->status, 200);
  EXPECT_GT(clip->body.size(), 1000u);
  // The clip is the entry's start: the 500 Hz track.
  const auto wav = root / "clip.wav";
  // Mono at 16,000 Hz in 16-bit PCM is what the reader and the rate given to goertzel below
  // expect.
  testing_support::run_ffmpeg({"-i", (root / "memoire" / id / "clips" / "002.m4a").string(), "-ac", "1", "-ar",
                               "16000", "-c:a", "pcm_s16le", wav.string()});
  const auto samples = testing_support::read_wav_mono16(wav.string());
  // Goertzel measures the strength of a single frequency. The factor of 5 leaves room for the
  // noise while still failing if the clip were cut from the 300 Hz track.
  EXPECT_GT(testing_support::goertzel(samples, 500, 16000), 5 * testing_support::goertzel(samples, 300, 16000));

  ASSERT_EQ(work_folders.size(), 1u);
  EXPECT_FALSE(fs::exists(work_folders[0]));  // the work folder goes with the analysis

  // Asked again without force: the memory answers at once.
  auto again = c.Post("/analyze", R"({"url": ")" + url + R"("})", "application/json");
  ASSERT_TRUE(again);
  // The whole object is compared, so an answer that also started a job would fail.
  EXPECT_EQ(json::parse(again->body), (json{{"mix_id", id}}));

  // Forced: a new record replaces the old one and counts against it.
  const auto second = analyse(R"({"url": ")" + url + R"(", "interval": 10, "force": true})");
  ASSERT_EQ(second.back()["type"], "done");
  const auto replaced = tessera::library::Library(root / "memoire").get(id);
  // The forced run carries over the time of the record it replaces. The counting clock makes sure
  // the two times differ.
  EXPECT_EQ((*replaced)["previous_analyzed_at"], (*record)["analyzed_at"]);
  EXPECT_NE((*replaced)["analyzed_at"], (*record)["analyzed_at"]);
  // The same three tracks are found again, so none is new and none is missing, against 3 new ones
  // when there was no earlier record.
  EXPECT_EQ((*replaced)["new_count"], 0);
  EXPECT_EQ((*replaced)["missing_count"], 0);
}

TEST_F(MixAnalysis, WithoutShazamNorACRCloudTheAnalysisEndsWithAnErrorNamingTheSettings) {
  // Taken away after SetUp, which is enough because the factory is looked up during the analysis.
  // TearDown still restores the earlier one.
  recognition::install_shazam_factory(nullptr);
  const auto events = analyse(R"({"url": "https://mixes.example/other"})");
  ASSERT_FALSE(events.empty());
  // The failure arrives as the last event of a normal stream, so the page learns of it where it
  // was already listening.
  EXPECT_EQ(events.back()["type"], "error");
  const std::string message = events.back()["message"];
  EXPECT_NE(message.find("ACRCLOUD_HOST"), std::string::npos) << message;
  EXPECT_NE(message.find("ACRCLOUD_ACCESS_SECRET"), std::string::npos) << message;
  EXPECT_TRUE(work_folders.empty());  // nothing downloaded
  // No record is stored for a failed analysis, so the memory has nothing to answer with when the
  // mix is asked for again.
  EXPECT_FALSE(tessera::library::Library(root / "memoire").get(tessera::library::mix_id_for("https://mixes.example/other")));
}

}  // namespace
