// The tempo the intake's scan proposes for a new file, through POST /api/intake/scan with the
// scan's own estimator: the estimate the enrichment scans, the tests and the benchmarks read
// too, on beats whose hats put onsets at twice their tempo, and on drum and bass whose snare
// strikes every beat of its half.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/intake_routes.hpp"
#include "tessera/analysis/keytempo_synth.hpp"

namespace {

using namespace intake_routes;

class IntakeTempo : public IntakeRoutes {
 protected:
  // The scan's record once it says done. Each estimate decodes 40 s of audio, which a loaded
  // machine may take long to do: the wait ends on the record, and the test's own time-out
  // bounds it.
  Json scan_all(const std::vector<fs::path>& files) {
    Json paths = Json::array();
    for (const auto& f : files) paths.push_back(f.string());
    const std::string id = call_json("POST", "/api/intake/scan", Json{{"paths", paths}}, 200)["job"];
    for (;;) {
      Json record = call_json("GET", "/api/intake/jobs/" + id, nullptr, 200);
      if (record["done"].get<bool>()) return record;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

TEST_F(IntakeTempo, SlowBeatsWithHatsOnTheEighthsOrSixteenthsGetTheirOwnTempo) {
  // A kick on every beat, a snare on two and four, hats at half the kick's level on the
  // eighths or on the sixteenths; 60 s, so that the excerpt starts 20 s in.
  struct Case {
    double bpm;
    int hats_per_beat;
  };
  const std::vector<Case> cases = {{84.0, 2}, {84.0, 4}, {86.0, 2}, {86.0, 4}, {87.0, 2}, {87.0, 4}};
  std::vector<fs::path> files;
  fs::create_directories(tmp_ / "beats");
  for (const auto& c : cases) {
    auto beat = keytempo_synth::slow_beat(c.bpm, c.hats_per_beat);
    beat.rate = 22050;
    beat.seconds = 60.0;
    const auto name =
        "beat-" + std::to_string(static_cast<int>(c.bpm)) + "-" + std::to_string(c.hats_per_beat) + ".wav";
    files.push_back(keytempo_synth::write_wav(tmp_ / "beats" / name, keytempo_synth::render(beat), beat.rate));
  }
  auto w = world();
  w.describe.estimate_bpm = {};  // the scan's own estimator
  app_ = std::make_unique<web::Application>("test");
  app_->mount(intake_api::intaking(w));
  const Json job = scan_all(files);
  std::map<int, Json> rows;
  for (const auto& row : job["results"]) rows[row["order"].get<int>()] = row;
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& row = rows[static_cast<int>(i)];
    SCOPED_TRACE(row["name"].get<std::string>());
    EXPECT_EQ(row["bpm_source"], "estimé");
    EXPECT_NEAR(row["bpm"].get<double>(), cases[i].bpm, 0.1);
  }
}

TEST_F(IntakeTempo, DrumAndBassWhoseSnareStrikesEverySlowBeatReadsWhole) {
  // A two-step beat at 172: the kick on one and on the off-beat of three, the snare on two
  // and four (every beat of its half), hats on the eighths, a held bass note on one, 60 s.
  auto beat = keytempo_synth::dnb_beat(172.0);
  beat.bass = {0.0};
  beat.rate = 22050;
  beat.seconds = 60.0;
  fs::create_directories(tmp_ / "beats");
  const auto file =
      keytempo_synth::write_wav(tmp_ / "beats" / "two-step-172.wav", keytempo_synth::render(beat), beat.rate);
  auto w = world();
  w.describe.estimate_bpm = {};  // the scan's own estimator
  app_ = std::make_unique<web::Application>("test");
  app_->mount(intake_api::intaking(w));
  const Json job = scan_all({file});
  ASSERT_EQ(job["results"].size(), 1u);
  const Json& row = job["results"][0];
  EXPECT_EQ(row["bpm_source"], "estimé");
  // The grid reads 172 as 171.9, the tenth under it.
  EXPECT_NEAR(row["bpm"].get<double>(), 172.0, 0.15);
}

}  // namespace
