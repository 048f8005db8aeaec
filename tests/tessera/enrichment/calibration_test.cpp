// The calibration of the generic energy model: which tracks are sampled (only energies
// Mixed In Key gave), and when the model is fitted again and saved, failures included.
#include "tessera/enrichment/calibration.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace enrichment = tessera::enrichment;
using testing_support::TempDir;

// The source is optional because a track without one and a track with an empty one are separate
// cases below.
tessera::manage::CatalogTrack track(const std::string& id, std::int64_t energy, std::optional<std::string> source,
                             const std::string& path = "/m/x.mp3", double bpm = 128.0) {
  tessera::manage::CatalogTrack t{.id = id, .bpm = bpm, .energy = energy, .path = path};
  t.energy_source = std::move(source);
  return t;
}

TEST(CalibrationSample, OnlyEnergiesThatMixedInKeyGave) {
  base::OrderedMap<tessera::manage::CatalogTrack> tracks;
  tracks.insert_or_assign("mik", track("mik", 7, "Mixed In Key"));
  tracks.insert_or_assign("ours", track("ours", 6, "calcul Mira Bel"));
  tracks.insert_or_assign("marked", track("marked", 5, "estimée"));
  tracks.insert_or_assign("none", track("none", 0, "Mixed In Key"));
  tracks.insert_or_assign("nosource", track("nosource", 9, std::nullopt));
  tracks.insert_or_assign("nofile", track("nofile", 8, "Mixed In Key", ""));
  tracks.insert_or_assign("unrated", track("unrated", 4, ""));
  tracks.insert_or_assign("eleven", track("eleven", 11, "Mixed In Key"));
  std::mt19937_64 random(1);
  const auto ids = enrichment::calibration_ids(tracks, random);
  // An energy of 0 counts as none, and a track without a path cannot be measured. Level 11 is
  // drawn all the same, since the scale matters only at the fit. The ids are compared as a set
  // because their order is random.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"mik", "eleven"}));
}

TEST(CalibrationSample, AtMostFourHundredDrawnAtRandom) {
  base::OrderedMap<tessera::manage::CatalogTrack> tracks;
  for (int i = 0; i < 1000; ++i) tracks.insert_or_assign(std::to_string(i), track(std::to_string(i), 5, "Mixed In Key"));
  std::mt19937_64 first(1), second(2);
  const auto a = enrichment::calibration_ids(tracks, first);
  const auto b = enrichment::calibration_ids(tracks, second);
  EXPECT_EQ(a.size(), 400u);
  // A set drops repeats, so 400 entries show that no track is drawn twice.
  EXPECT_EQ(std::set<std::string>(a.begin(), a.end()).size(), 400u);
  // The catalogue is the same for both draws, so only the seed can make them differ.
  EXPECT_NE(a, b);
}

// Made-up measures whose energy follows two of the features, so a fit exists.
tessera::energy::Features measures(int i) {
  tessera::energy::Features f;
  for (const auto name : tessera::energy::FEATURES) {
    // The value is a fixed fraction from 0 up to 1: for i = 1 and a name of 5 letters, 0.618 + 0.5
    // = 1.118 gives 0.118.
    f.insert_or_assign(std::string(name), std::fmod(0.618 * i + 0.1 * static_cast<double>(name.size()), 1.0));
  }
  return f;
}

TEST(Calibration, RefitsEveryFiftyAndAfterTheLastTrackWhateverFailed) {
  struct Case {
    int tracks;
    std::set<int> failing;
    std::vector<std::size_t> fits;
    bool saved;
  };
  // The fits list the number of samples at each fit, and a failed track is no sample. With track 7
  // failing, the fiftieth sample is track 50 and the last fit has 119. The attempt on 39 samples
  // is listed too, although it saves no model.
  const Case cases[] = {
      {120, {}, {50, 100, 120}, true},
      {120, {7}, {50, 100, 119}, true},
      {45, {}, {45}, true},
      {45, {3}, {44}, true},
      {45, {1, 2, 3, 4, 5, 6}, {39}, false},  // too few samples: nothing is saved
  };
  for (const auto& c : cases) {
    TempDir temp;
    const auto model_file = temp / "energy-model.json";
    std::vector<double> tempi;
    // This stands in for the audio measurement and notes the tempo before it may throw, so failing
    // tracks are noted as well.
    enrichment::Calibration calibration(model_file, [&](const fs::path& path, double bpm) {
      tempi.push_back(bpm);
      const int i = std::stoi(path.stem().string());
      // The error does not stop the calibration: work returns its message in the step, and the
      // next track follows.
      if (c.failing.contains(i)) throw tessera::energy::AudioError("audio illisible");
      return measures(i);
    });
    for (int i = 0; i < c.tracks; ++i) {
      // The energies run through all levels from 1 to 10: tracks 0, 1 and 2 get 1, 8 and 5.
      const auto row = calibration.work(
          track(std::to_string(i), 1 + (i * 7) % 10, "Mixed In Key", "/m/" + std::to_string(i) + ".mp3",
                i == 0 ? std::numeric_limits<double>::quiet_NaN() : 120.0 + i));
      if (c.failing.contains(i)) {
        EXPECT_EQ(row, (enrichment::CalibrationStep{std::to_string(i), "audio illisible"}));
      } else {
        EXPECT_EQ(row, (enrichment::CalibrationStep{std::to_string(i), std::nullopt}));
      }
    }
    // This fits the samples added since the last multiple of fifty, such as the twenty after 100;
    // with 45 tracks it is the only fit.
    calibration.finish();
    EXPECT_EQ(calibration.fits(), c.fits) << c.tracks << " " << c.failing.size();
    const auto model = tessera::energy::load_model(model_file);
    EXPECT_EQ(model.has_value(), c.saved);
    if (model) {
      // Each save replaces the model, so the file holds the sample count of the last fit.
      EXPECT_EQ((*model)["samples"], c.fits.back());
    }
    EXPECT_EQ(tempi.front(), 0.0);  // a track without a finite tempo is measured at 0
  }
}

TEST(Calibration, LevelsOutsideTheScaleAreSampledButLeftOutOfTheFit) {
  TempDir temp;
  enrichment::Calibration calibration(temp / "m.json", [](const fs::path& path, double) {
    return measures(std::stoi(path.stem().string()));
  });
  for (int i = 0; i < 50; ++i) {
    // The first five tracks get level 11 and the others 1 to 10. The fiftieth sample sets off the
    // fit, so the model is saved without a call to finish.
    calibration.work(track(std::to_string(i), i < 5 ? 11 : 1 + i % 10, "Mixed In Key", "/m/" + std::to_string(i) + ".mp3"));
  }
  EXPECT_EQ(calibration.samples(), 50u);
  const auto model = tessera::energy::load_model(temp / "m.json");
  ASSERT_TRUE(model);
  // All 50 tracks count as samples, but the five at level 11 stay out of the fit, which leaves 45.
  EXPECT_EQ((*model)["samples"], 45);
}

}  // namespace
