// The key decision's rules as a caller meets them: the model file as a hand-damaged or
// foreign file, the register tilt on every octave, each of the 24 keys winning on its own
// profile, and tracks or segments of a single row.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "tessera/analysis/keydetect.hpp"
#include "keydetect_test_rows.hpp"

namespace tessera::keydetect {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::TempDir;
using testing_support::write_file;

// A whole model that reads each major key by its tonic from C4 up and puts every minor key
// far under: A minor's profile reads as A major, so a model that is read shows in the key.
json whole_model() {
  std::vector<double> major(112, 0.0), minor(112, 0.0);
  major[51] = 1.0;  // meets piano key 39 + tonic: the tonic's pitch class from C4 up
  return json{{"major", major}, {"minor", minor}, {"bias", {{"major", 0.0}, {"minor", -5.0}}}};
}

TEST(ModelFile, AHandDamagedOrForeignModelIsReadAsNoModel) {
  struct Case {
    const char* name;
    std::function<void(json&)> damage;  // applied to a whole model; none: the model as it is
    bool loaded;
  };
  const std::vector<Case> cases = {
      {"the whole model", nullptr, true},
      {"weights and biases written as integers",
       [](json& m) {
         m["major"] = std::vector<int>(112, 0);
         m["major"][51] = 1;
         m["bias"] = {{"major", 0}, {"minor", -5}};
       },
       true},
      {"a text for normalise", [](json& m) { m["normalise"] = "sqrt"; }, true},
      {"major of 111", [](json& m) { m["major"].erase(m["major"].begin()); }, false},
      {"major of 113", [](json& m) { m["major"].push_back(0.0); }, false},
      {"minor of 113", [](json& m) { m["minor"].push_back(0.0); }, false},
      {"minor missing", [](json& m) { m.erase("minor"); }, false},
      {"major as an object of 112 numbers",
       [](json& m) {
         json named = json::object();
         for (int i = 0; i < 112; ++i) named[std::to_string(1000 + i)] = m["major"][static_cast<std::size_t>(i)];
         m["major"] = named;
       },
       false},
      {"a flag among the weights", [](json& m) { m["minor"][0] = true; }, false},
      {"a null among the weights", [](json& m) { m["major"][111] = nullptr; }, false},
      {"a number written as a text among the weights", [](json& m) { m["major"][51] = "1.0"; }, false},
      {"bias a number", [](json& m) { m["bias"] = 0.5; }, false},
      {"bias a list of the two", [](json& m) { m["bias"] = json::array({0.0, -5.0}); }, false},
      {"the major bias a text", [](json& m) { m["bias"]["major"] = "0.0"; }, false},
      {"the minor bias a flag", [](json& m) { m["bias"]["minor"] = false; }, false},
      {"the minor bias null", [](json& m) { m["bias"]["minor"] = nullptr; }, false},
      {"normalise null", [](json& m) { m["normalise"] = nullptr; }, false},
      {"normalise a list", [](json& m) { m["normalise"] = json::array({"log"}); }, false},
      {"the model inside a list", [](json& m) { m = json::array({m}); }, false},
      {"another tool's record",
       [](json& m) {
         const json weights = m["major"];
         m = {{"kind", "logistique-88"}, {"weights", weights}};
       },
       false},
  };
  const auto frames = test_rows::frames_of({{21, 12}});
  const auto profile = test_rows::key_row(21, "edma");
  ASSERT_EQ(analyse_profile(frames).camelot, "8A");
  for (const auto& c : cases) {
    json model = whole_model();
    if (c.damage) c.damage(model);
    TempDir dir;
    const fs::path file = dir / "keymodel.json";
    write_file(file, model.dump());
    const auto loaded = load_model(file);
    EXPECT_EQ(loaded.has_value(), c.loaded) << c.name;
    const KeyResult r = analyse_profile(frames, loaded);
    EXPECT_EQ(r.camelot, c.loaded ? "11B" : "8A") << c.name;
    // Scoring the file's record as it is, unchecked by the reader, is refused the same way.
    if (c.loaded)
      EXPECT_NO_THROW(score_model(profile, model)) << c.name;
    else
      EXPECT_THROW(score_model(profile, model), std::invalid_argument) << c.name;
  }
}

// A profile with the given weight on each piano key, times what the tilt takes off it, so
// that once tilted each key weighs what is given.
std::vector<double> raised(const std::vector<std::pair<int, double>>& keys) {
  std::vector<double> profile(N_KEYS, 0.0);
  for (const auto& [k, w] : keys) profile[static_cast<std::size_t>(k)] = w * std::exp(REGISTER_TILT * k / 12.0);
  return profile;
}

TEST(VoteRules, TheTiltTakesOffEachPianoKeyItsOwnHeight) {
  // A0 (key 0), E4 (43), B5 (62) and C8 (87), raised by the tilt: the vote scores the
  // chroma of the weights given, as the profile folded untilted would not.
  const std::vector<std::pair<int, double>> keys{{0, 3.0}, {43, 1.0}, {62, 2.0}, {87, 4.0}};
  std::array<double, 12> chroma{};
  for (const auto& [k, w] : keys) chroma[static_cast<std::size_t>((k + 9) % 12)] += w;
  const auto profile = raised(keys);
  const auto expected = score_profiles(chroma);
  const auto untilted = score_profiles(fold(profile));
  const auto scores = vote(profile).scores;
  double apart = 0.0;
  for (std::size_t k = 0; k < 24; ++k) {
    EXPECT_NEAR(scores[k], expected[k], 1e-9) << k;
    apart = std::max(apart, std::abs(untilted[k] - expected[k]));
  }
  EXPECT_GT(apart, 0.1);
}

// The profile of `key` in the named profile's weights, from C4 up, raised by the tilt.
std::vector<double> own_profile(int key) {
  const auto row = test_rows::key_row(key, "edma");
  std::vector<std::pair<int, double>> keys;
  for (int k = 0; k < N_KEYS; ++k)
    if (row[static_cast<std::size_t>(k)] > 0.0) keys.emplace_back(k, row[static_cast<std::size_t>(k)]);
  return raised(keys);
}

TEST(VoteRules, EachOfTheTwentyFourKeysWinsOnItsOwnProfile) {
  // With no bass and with a bass on the key's own tonic and fifth, through the vote and
  // through a track of such rows; B minor, the last key, among them. The confidence is
  // that of the two best of all 24 scores.
  for (int key = 0; key < 24; ++key) {
    const auto profile = own_profile(key);
    std::array<double, 12> bass{};
    bass[static_cast<std::size_t>(key % 12)] = 1.0;
    bass[static_cast<std::size_t>((key + 7) % 12)] = 0.3;
    const Vote v = vote(profile);
    EXPECT_EQ(key_name(v.key), key_name(key));
    std::array<double, 24> sorted = v.scores;
    std::sort(sorted.rbegin(), sorted.rend());
    ASSERT_EQ(sorted[0], v.scores[static_cast<std::size_t>(key)]) << key_name(key);
    EXPECT_NEAR(v.confidence, std::clamp(3.0 * (sorted[0] - sorted[1]) / sorted[0], 0.0, 1.0), 1e-12) << key_name(key);
    EXPECT_EQ(key_name(vote(profile, std::nullopt, "edma", bass).key), key_name(key));
    PitchFrames frames(4, N_KEYS);
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < N_KEYS; ++k) frames(r, k) = profile[static_cast<std::size_t>(k)];
    EXPECT_EQ(analyse_profile(frames).name, key_name(key));
  }
}

double seconds_of_rows(int rows) { return rows * 1024.0 / 22050.0; }

TEST(AnalyseProfile, ATrackOrASegmentOfOneRowReadsAsTheSameRowRepeated) {
  // The keys of these rows differ from C major's (key 0), which a row read as silence gives.
  std::vector<std::string> codes;
  for (int key : {7, 21, 4}) {
    const KeyResult one = analyse_profile(test_rows::frames_of({{key, 1}}));
    const KeyResult nine = analyse_profile(test_rows::frames_of({{key, 9}}));
    ASSERT_NE(nine.camelot, "8B") << key;
    EXPECT_EQ(one.camelot, nine.camelot) << key;
    EXPECT_EQ(one.confidence, nine.confidence) << key;
    ASSERT_EQ(one.segments.size(), 1u) << key;
    EXPECT_EQ(one.segments[0].camelot, nine.camelot) << key;
    EXPECT_NEAR(one.segments[0].length, seconds_of_rows(1), 1e-12) << key;
    codes.push_back(nine.camelot);
  }
  // Segments of one row each: every row its own key.
  const KeyResult r = analyse_profile(test_rows::frames_of({{7, 1}, {21, 1}, {4, 1}}), std::nullopt, "edma", 1);
  std::vector<std::string> segments;
  for (const auto& s : r.segments) segments.push_back(s.camelot);
  EXPECT_EQ(segments, codes);
}

}  // namespace
}  // namespace tessera::keydetect
