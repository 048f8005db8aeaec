// The track's key result as its readers take it: the rows the track's bass and stretches
// come from, merged stretches, the second key's share and the chroma at their stored
// precision; and the key model that training writes, read back by the key decision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/analysis/keydetect.hpp"
#include "keydetect_test_rows.hpp"

namespace tessera::keydetect {
namespace {

using nlohmann::json;
using testing_support::TempDir;
using testing_support::write_file;

PitchFrames rows_of(const std::vector<std::vector<double>>& rows) {
  PitchFrames frames = PitchFrames::Zero(static_cast<Eigen::Index>(rows.size()), N_KEYS);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (int k = 0; k < N_KEYS; ++k) frames(static_cast<Eigen::Index>(r), k) = rows[r][static_cast<std::size_t>(k)];
  return frames;
}

TEST(AnalyseProfile, AMergedStretchKeepsTheClearerVoteWhicheverComesFirst) {
  // A clear block of A major and a blurred one, in either order: one stretch with the
  // confidence of the clear one.
  const double clear = vote(test_rows::key_row(9, "edma", 9.0, 0.0)).confidence;
  const double blurred = vote(test_rows::key_row(9, "edma", 9.0, 0.6)).confidence;
  ASSERT_GT(clear, blurred + 0.04);
  struct Case {
    const char* name;
    std::vector<test_rows::Block> blocks;
  };
  const std::vector<Case> cases = {
      {"clear then blurred", {{9, 9, 1.0, 0.0}, {9, 9, 1.0, 0.6}}},
      {"blurred then clear", {{9, 9, 1.0, 0.6}, {9, 9, 1.0, 0.0}}},
  };
  for (const auto& c : cases) {
    const KeyResult r = analyse_profile(test_rows::frames_of(c.blocks), std::nullopt, "edma", 9);
    ASSERT_EQ(r.segments.size(), 1u) << c.name;
    EXPECT_EQ(r.segments[0].camelot, "11B") << c.name;
    EXPECT_NEAR(r.segments[0].confidence, clear, 1e-12) << c.name;
  }
}

TEST(AnalyseProfile, TheSecondKeyIsTheLargestOtherShareRoundedToThreePlaces) {
  struct Case {
    const char* name;
    std::vector<test_rows::Block> blocks;
    const char* second;
    double share;
  };
  // C major around G major: a third of the time (0.333...), two sevenths (0.2857...); with
  // A major (11B) longer than G major (9B), the larger share, though its code comes first.
  const std::vector<Case> cases = {
      {"a third", {{0, 9}, {7, 9}, {0, 9}}, "9B", 0.333},
      {"two sevenths", {{0, 18}, {7, 18}, {0, 27}}, "9B", 0.286},
      {"the larger share before a smaller one", {{0, 45}, {9, 27}, {7, 18}}, "11B", 0.3},
  };
  for (const auto& c : cases) {
    const KeyResult r = analyse_profile(test_rows::frames_of(c.blocks), std::nullopt, "edma", 9);
    ASSERT_EQ(r.camelot, "8B") << c.name;
    EXPECT_EQ(r.second, c.second) << c.name;
    EXPECT_EQ(r.second_confidence, c.share) << c.name;
  }
}

TEST(AnalyseProfile, TheChromaIsTheWholeProfileFoldedInSharesOfFourPlaces) {
  // C, E and G in the parts 1 : 2 : 3 over rows and octaves, the first row and the last
  // included: a sixth, a third and a half, to four places.
  std::vector<double> first(N_KEYS, 0.0), second(N_KEYS, 0.0), last(N_KEYS, 0.0);
  first[3] = 1.0;    // C1
  first[43] = 1.0;   // E4
  second[31] = 1.0;  // E3
  second[22] = 1.5;  // G2
  last[70] = 1.5;    // G6
  const KeyResult r = analyse_profile(rows_of({first, second, last}));
  EXPECT_EQ(r.chroma, (std::vector<double>{0.1667, 0, 0, 0, 0.3333, 0, 0, 0.5, 0, 0, 0, 0}));
}

TEST(AnalyseProfile, NoRowsGiveNoStretchAndNothingToShare) {
  const KeyResult r = analyse_profile(PitchFrames(0, N_KEYS), std::nullopt, "edma", 9);
  EXPECT_TRUE(r.segments.empty());
  EXPECT_EQ(r.camelot, "8B");  // every score ties at 0: the lowest key index
  EXPECT_EQ(r.confidence, 0.0);
  EXPECT_EQ(r.second, "");
  EXPECT_EQ(r.second_confidence, 0.0);
  EXPECT_EQ(r.chroma, std::vector<double>(12, 0.0));
}

TEST(AnalyseProfile, AStretchIsAtLeastOneRow) {
  // A length of none is refused before any row is read (rows or none: it would never get
  // past the first stretch); a length of one row makes one stretch per row.
  for (int length : {0, -1}) {
    EXPECT_THROW(analyse_profile(PitchFrames(0, N_KEYS), std::nullopt, "edma", length), std::invalid_argument)
        << length;
  }
  const KeyResult r = analyse_profile(test_rows::frames_of({{0, 2}, {7, 1}}), std::nullopt, "edma", 1);
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[0].camelot, "8B");
  EXPECT_NEAR(r.segments[0].length, 2 * 1024.0 / 22050.0, 1e-12);
  EXPECT_EQ(r.segments[1].camelot, "9B");
  EXPECT_NEAR(r.segments[1].start, 2 * 1024.0 / 22050.0, 1e-12);
}

TEST(AnalyseProfile, TheTracksBassIsEveryRowsTheFirstOneToo) {
  // C major's chords with A minor's a little under them: a faint A1 under the first row
  // and a fainter C1 under the others. The bass of every row makes the relative minor the
  // track's key; without the first row's, C major would stay.
  std::vector<double> chords = test_rows::key_row(0, "edma");
  const auto minor = test_rows::key_row(21, "edma");
  for (std::size_t i = 0; i < chords.size(); ++i) chords[i] += 0.8 * minor[i];
  std::vector<double> opening = chords, later = chords;
  opening[12] = 1e-6;  // A1
  later[3] = 1e-7;     // C1
  const PitchFrames frames = rows_of({opening, later, later});
  const Eigen::RowVectorXd sums = frames.colwise().sum();
  const std::vector<double> whole(sums.data(), sums.data() + sums.size());
  std::array<double, 12> every{}, without_first{};
  every[9] = 1e-6;
  every[0] = without_first[0] = 2e-7;
  ASSERT_EQ(key_name(vote(whole, std::nullopt, "edma", without_first).key), "C");
  ASSERT_EQ(key_name(vote(whole, std::nullopt, "edma", every).key), "Am");
  EXPECT_EQ(analyse_profile(frames).name, "Am");
}

// One full-batch pass of the fit as the key model's reader scores it: the logits are the
// model's scores, the softmax's gradient is taken over every example and tonic.
struct Weights {
  std::vector<double> major, minor;
  double bias_major = 0.0, bias_minor = 0.0;
};

Weights weights_of(const json& model) {
  return {model.at("major").get<std::vector<double>>(), model.at("minor").get<std::vector<double>>(),
          model.at("bias").at("major").get<double>(), model.at("bias").at("minor").get<double>()};
}

void one_pass(Weights& w, const std::vector<std::vector<double>>& profiles, const std::vector<int>& labels,
              const TrainOptions& o) {
  const std::size_t n = labels.size();
  std::vector<double> g_major(112, 0.0), g_minor(112, 0.0);
  double gb_major = 0.0, gb_minor = 0.0;
  for (std::size_t e = 0; e < n; ++e) {
    std::vector<double> x(112, 0.0);
    const auto v = normalise(profiles[e], o.kind);
    std::copy(v.begin(), v.end(), x.begin() + 12);
    std::vector<double> logit(24);
    for (int k = 0; k < 24; ++k) {
      const auto& weights = k < 12 ? w.major : w.minor;
      double s = k < 12 ? w.bias_major : w.bias_minor;
      for (int j = 0; j < 112; ++j) s += weights[static_cast<std::size_t>(j)] * x[static_cast<std::size_t>((j + k % 12) % 112)];
      logit[static_cast<std::size_t>(k)] = s;
    }
    const double top = *std::max_element(logit.begin(), logit.end());
    double total = 0.0;
    for (double& l : logit) total += (l = std::exp(l - top));
    for (int k = 0; k < 24; ++k) {
      const double g = logit[static_cast<std::size_t>(k)] / total - (k == labels[e] ? 1.0 : 0.0);
      auto& grad = k < 12 ? g_major : g_minor;
      for (int j = 0; j < 112; ++j) grad[static_cast<std::size_t>(j)] += g * x[static_cast<std::size_t>((j + k % 12) % 112)];
      (k < 12 ? gb_major : gb_minor) += g;
    }
  }
  for (std::size_t j = 0; j < 112; ++j) {
    w.major[j] -= o.rate * (g_major[j] / static_cast<double>(n) + o.l2 * w.major[j]);
    w.minor[j] -= o.rate * (g_minor[j] / static_cast<double>(n) + o.l2 * w.minor[j]);
  }
  w.bias_major -= o.rate * gb_major / static_cast<double>(n);
  w.bias_minor -= o.rate * gb_minor / static_cast<double>(n);
}

// Profiles over the whole keyboard, the lowest and highest keys included, each unlike the
// others, so that a weight meeting the wrong key shows.
std::vector<std::vector<double>> training_profiles() {
  std::vector<std::vector<double>> profiles;
  for (int key : {0, 23, 14, 5}) {
    auto p = test_rows::key_row(key, "temperley", 1.0, 0.2);
    for (int i = 0; i < N_KEYS; ++i) p[static_cast<std::size_t>(i)] += 0.05 * ((i * (key + 3)) % 7);
    p[0] += 0.3;
    p[87] += 0.2 + 0.01 * key;
    profiles.push_back(p);
  }
  return profiles;
}

TEST(Train, EachPassStepsDownTheMeanCrossEntropyAndTheFileHoldsItsResult) {
  const auto profiles = training_profiles();
  const std::vector<int> labels{0, 23, 14, 5};  // the first and last key indexes among them
  struct Case {
    const char* kind;
    int epochs;
  };
  for (const Case& c : {Case{"sqrt", 3}, Case{"log", 1}, Case{"rien", 2}}) {
    TrainOptions o;
    o.kind = c.kind;
    o.rate = 0.7;
    o.l2 = 0.05;
    o.seed = 5;
    TrainOptions start = o;
    start.epochs = 0;
    Weights expected = weights_of(train(profiles, labels, start));
    for (int i = 0; i < c.epochs; ++i) one_pass(expected, profiles, labels, o);
    o.epochs = c.epochs;

    TempDir dir;
    write_file(dir / "keymodel.json", train(profiles, labels, o).dump());
    const auto model = load_model(dir / "keymodel.json");
    ASSERT_TRUE(model) << c.kind;
    EXPECT_EQ(model->at("kind"), "logistique-88") << c.kind;
    EXPECT_EQ(model->at("normalise"), c.kind) << c.kind;
    EXPECT_EQ(model->at("trained_on"), 4) << c.kind;
    const Weights got = weights_of(*model);
    ASSERT_EQ(got.major.size(), 112u);
    ASSERT_EQ(got.minor.size(), 112u);
    for (std::size_t j = 0; j < 112; ++j) {
      EXPECT_NEAR(got.major[j], expected.major[j], 1e-12) << c.kind << " major " << j;
      EXPECT_NEAR(got.minor[j], expected.minor[j], 1e-12) << c.kind << " minor " << j;
    }
    EXPECT_NEAR(got.bias_major, expected.bias_major, 1e-12) << c.kind;
    EXPECT_NEAR(got.bias_minor, expected.bias_minor, 1e-12) << c.kind;
    EXPECT_NE(got.bias_major, 0.0) << c.kind;
    EXPECT_NE(got.bias_minor, 0.0) << c.kind;
  }
}

TEST(Train, ALargeStepStillWritesAModelThatLoads) {
  // Steps so large that the scores pass what an exponential can hold: the probabilities
  // are taken from the scores less the best, and the model keeps finite numbers.
  const auto profiles = training_profiles();
  TrainOptions o;
  o.rate = 5000.0;
  o.epochs = 4;
  const auto record = train(profiles, {0, 23, 14, 5}, o);
  TempDir dir;
  write_file(dir / "keymodel.json", record.dump());
  const auto model = load_model(dir / "keymodel.json");
  ASSERT_TRUE(model);
  const auto scores = score_model(profiles[0], *model);
  EXPECT_GT(*std::max_element(scores.begin(), scores.end()) - *std::min_element(scores.begin(), scores.end()), 1000.0);
  for (double s : scores) EXPECT_TRUE(std::isfinite(s));
}

}  // namespace
}  // namespace tessera::keydetect
