// The Mixed In Key-like energy model: the model file (loading, checking, caching) and the
// prediction of an estimate from segments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "support/temp_dir.hpp"
#include "tessera/analysis/energy_mik.hpp"
#include "tessera/analysis/energy_mik_internal.hpp"
#include "base/rounding.hpp"

namespace {

namespace fs = std::filesystem;
namespace mik = tessera::energy_mik;
using nlohmann::json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// A kernel model over `dims` inputs with one centre at the origin: bias + alpha * exp(-gamma |z|^2).
json kernel(std::size_t dims, double bias, double alpha = 0.0, double gamma = 0.5) {
  // Zero means and unit deviations leave the inputs as they are. With the default alpha of 0 the
  // model returns its bias for any input, which makes expected values easy to read.
  return json{{"gamma", gamma},
              {"mean", std::vector<double>(dims, 0.0)},
              {"std", std::vector<double>(dims, 1.0)},
              {"centers", json::array({std::vector<double>(dims, 0.0)})},
              {"alpha", {alpha}},
              {"bias", bias}};
}

// The segment model's members sit at the top level of the document, next to optional sections such
// as "track", "overall" and "interval". It takes the 156 features of one segment.
json segment_model(double bias, double alpha = 0.0, double gamma = 0.5) {
  json m = kernel(156, bias, alpha, gamma);
  m["kind"] = "krr";
  return m;
}

// A segment whose features are all 0 but volume_db.
mik::Segment segment(double start, double end, double volume_db = 0.0) {
  mik::Segment s{start, end, Eigen::VectorXd::Zero(156)};
  // Volume is one of the two features that are not rooted, so the kernel sees this number
  // unchanged, even when it is negative.
  s.features[0] = volume_db;
  return s;
}

std::shared_ptr<const mik::Model> model(const json& doc) { return mik::make_model(doc); }

void write_json(const fs::path& path, const json& doc) { testing_support::write_file(path, doc.dump()); }

void expect_model_error(const json& doc, const std::string& member) {
  try {
    mik::make_model(doc);
    ADD_FAILURE() << "accepted: " << doc.dump().substr(0, 200);
  } catch (const mik::ModelError& e) {
    // The marks around the name make the match exact: "mean" does not pass for
    // "track.entier.mean". Any other exception type escapes and fails the test.
    EXPECT_THAT(e.what(), testing::HasSubstr("« " + member + " »")) << doc.dump().substr(0, 200);
  }
}

// ---- Steps of the prediction ------------------------------------------------------------

TEST(EnergyMikPredict, TransformKeepsTheGlobalsAndTakesRootsOfTheRest) {
  Eigen::MatrixXd x(2, 4);
  // The first two columns keep their sign and value. From the third on, negative values count as
  // zero before the root: 9 becomes 3 and -4 becomes 0.
  x << -12.5, 128, 9, -4, -3, -70, 0.25, 16;
  const Eigen::MatrixXd before = x;
  Eigen::MatrixXd expected(2, 4);
  expected << -12.5, 128, 3, 0, -3, -70, 0.5, 4;
  EXPECT_EQ(mik::transform(x), expected);
  EXPECT_EQ(x, before);
}

TEST(EnergyMikPredict, RbfIsTheGaussianOfTheDistance) {
  Eigen::MatrixXd a(2, 3), b(3, 3);
  a << 1, 2, 3, 0, 0, 0;
  b << 1, 2, 3, 1, 0, 0, -1, 2, 0.5;
  // The result has one row for each row of `a` and one column for each row of `b`.
  const Eigen::MatrixXd k = mik::rbf(a, b, 0.3);
  ASSERT_EQ(k.rows(), 2);
  ASSERT_EQ(k.cols(), 3);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(k(i, j), std::exp(-0.3 * (a.row(i) - b.row(j)).squaredNorm()), 1e-12);
  EXPECT_EQ(k(0, 0), 1.0);  // a rounding below zero counts as zero
}

TEST(EnergyMikPredict, LevelsRoundHalvesUpWithinOneToTen) {
  struct Case {
    double value;
    int level;
  };
  // Halves go up, unlike in round_half_even, which would turn 6.5 into 6. Values outside the scale
  // are brought to its nearest end: -3 gives 1 and 12.3 gives 10.
  for (const Case& c : std::vector<Case>{{6.5, 7}, {6.49, 6}, {0.2, 1}, {-3, 1}, {12.3, 10}, {9.5, 10}, {1.5, 2}})
    EXPECT_EQ(mik::to_level(c.value), c.level) << c.value;
  // NaN and the infinities have no level, so they raise an error rather than being clamped to 1 or
  // 10.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(mik::to_level(bad), std::domain_error);
    EXPECT_THROW(mik::interval(bad, nullptr), std::domain_error);
  }
}

TEST(EnergyMikPredict, TheLikelyRangeFollowsTheSettingsOfTheAudioKind) {
  const auto settings = model({{"interval", {{"entier", {{"width", 3}}}, {"extrait", {{"width", 3.9}}},
                                             {"large", {{"shift", 0.0}}}}}});
  struct Case {
    double value;
    const mik::Model* model;
    std::string audio;
    std::pair<int, int> expected;
  };
  // Without settings the range is two levels wide. At the ends of the scale it slides instead of
  // shrinking: 9.7 with a width of 3 gives 8 to 10. A width of 3.9 counts as 3, a shift of 0 moves
  // 6.3 from 5-6 to 6-7, and an audio kind without settings gets the default.
  const std::vector<Case> cases{
      {6.3, nullptr, "entier", {5, 6}},         {6.7, nullptr, "entier", {6, 7}},
      {10.4, nullptr, "entier", {9, 10}},       {0.9, nullptr, "entier", {1, 2}},
      {6.3, settings.get(), "entier", {5, 7}},  {9.7, settings.get(), "entier", {8, 10}},
      {1.2, settings.get(), "entier", {1, 3}},  {6.3, settings.get(), "extrait", {5, 7}},
      {6.3, settings.get(), "large", {6, 7}},   {6.3, settings.get(), "inconnu", {5, 6}},
  };
  for (const Case& c : cases) EXPECT_EQ(mik::interval(c.value, c.model, c.audio), c.expected) << c.value << c.audio;
}

TEST(EnergyMikPredict, OverallFeaturesWeighByDuration) {
  struct Case {
    std::vector<double> values, durations;
    std::array<double, 3> expected;
  };
  // The expected values are the mean, the 75th percentile and the maximum. For values 8 and 2
  // lasting 1 and 3, the mean is 14 / 4 = 3.5, and the percentile is 2, since that value alone
  // fills three quarters of the time. When the durations add up to zero, the mean is 0 instead of
  // a division by zero.
  const std::vector<Case> cases{
      {{1, 2, 3, 4}, {5, 5, 5, 5}, {2.5, 3, 4}},
      {{4, 1, 3, 2}, {0, 0, 0, 0}, {0, 4, 4}},
      {{8, 2}, {1, 3}, {3.5, 2, 8}},
      {{5}, {15}, {5, 5, 5}},
  };
  for (const Case& c : cases) {
    const auto got = mik::overall_features(Eigen::Map<const Eigen::VectorXd>(c.values.data(), static_cast<Eigen::Index>(c.values.size())),
                                           Eigen::Map<const Eigen::VectorXd>(c.durations.data(), static_cast<Eigen::Index>(c.durations.size())));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[static_cast<std::size_t>(i)], c.expected[static_cast<std::size_t>(i)], 1e-12) << i;
  }
  const auto weights = model({{"overall", {{"mean", 0.5}, {"p75", 0.25}, {"max", 0.25}, {"bias", 1.0}}}});
  const Eigen::Vector4d values(1, 2, 3, 4);
  const Eigen::Vector4d durations = Eigen::Vector4d::Constant(5);
  EXPECT_NEAR(mik::overall(values, durations, *weights), 0.5 * 2.5 + 0.25 * 3 + 0.25 * 4 + 1, 1e-12);
  // Without an "overall" section the weighted mean is the result.
  EXPECT_NEAR(mik::overall(values, durations, *model(json::object())), 2.5, 1e-12);
  // No segments give 0, and the bias of 1 is not added.
  EXPECT_EQ(mik::overall(Eigen::VectorXd(), Eigen::VectorXd(), *weights), 0.0);
}

TEST(EnergyMikPredict, TheTrackVectorSummarisesEveryColumn) {
  Eigen::MatrixXd x = Eigen::MatrixXd::Zero(5, 156);
  for (int i = 0; i < 5; ++i) {
    x(i, 0) = -10.0 * i;          // kept as it is
    x(i, 2) = std::pow(i, 2);     // rooted: 0..4
  }
  // The last segment lasts 6 of 10, so it has a weight of 0.6 in the mean.
  const Eigen::VectorXd durations = (Eigen::VectorXd(5) << 1, 1, 1, 1, 6).finished();
  const Eigen::VectorXd v = mik::aggregate(x, durations);
  // 469 is three blocks of 156 (mean, 75th percentile, maximum) plus the logarithm of the number
  // of segments. A track model must have this many inputs.
  ASSERT_EQ(v.size(), 469);
  EXPECT_NEAR(v[0], -(0 + 10 + 20 + 30) / 10.0 - 40 * 0.6, 1e-12);  // weighted mean
  EXPECT_NEAR(v[2], (0 + 1 + 2 + 3) / 10.0 + 4 * 0.6, 1e-12);
  // Durations do not count in this percentile: weighted, the long last segment would pull it to 4.
  EXPECT_NEAR(v[156 + 2], 3.0, 1e-12);    // 75th percentile of 0..4
  EXPECT_NEAR(v[156 + 0], -10.0, 1e-12);
  EXPECT_NEAR(v[312 + 2], 4.0, 1e-12);    // maximum
  EXPECT_NEAR(v[312 + 0], 0.0, 1e-12);
  EXPECT_NEAR(v[468], std::log(5.0), 1e-12);

  Eigen::MatrixXd two = Eigen::MatrixXd::Zero(2, 156);
  two(1, 0) = 10;
  // Here the percentile is interpolated, 0.75 of the way from 0 to 10, whereas overall_features
  // picked one of the values in its two-segment case.
  EXPECT_NEAR(mik::aggregate(two, Eigen::Vector2d(1, 1))[156], 7.5, 1e-12);
  EXPECT_NEAR(mik::aggregate(Eigen::MatrixXd::Zero(8, 156), Eigen::VectorXd::Ones(8))[468], std::log(8.0), 1e-12);
}

// ---- Predictions ------------------------------------------------------------------------

TEST(EnergyMikPredict, NoSegmentsGiveTheLowestLevel) {
  json doc = segment_model(5.0);
  doc["track"] = {{"entier", kernel(469, 7.0)}};
  // The biases of 5 and 7 do not show in the result: with no segments neither kernel decides the
  // value. The interval settings still apply, as the wider range below shows.
  const mik::Estimate e = mik::predict({}, *model(doc));
  EXPECT_EQ(e.energy, 1);
  EXPECT_EQ(e.value, 0.0);
  EXPECT_EQ(std::make_pair(e.low, e.high), std::make_pair(1, 2));
  EXPECT_TRUE(e.segments.empty());
  doc["interval"] = {{"entier", {{"width", 3}}}};
  const mik::Estimate wide = mik::predict({}, *model(doc));
  EXPECT_EQ(std::make_pair(wide.low, wide.high), std::make_pair(1, 3));
}

TEST(EnergyMikPredict, TheTrackModelDecidesWhenThereIsOne) {
  const std::vector<mik::Segment> segments{segment(0, 15), segment(15, 30)};
  struct Case {
    std::string name;
    json doc;
    std::string audio;
    double value;
    std::size_t listed;
    std::string audio_out;
  };
  json both = segment_model(3.0);
  // The segment model answers 3.0 and the track model 6.3, so the value tells which of them was
  // used.
  both["track"] = {{"entier", kernel(469, 6.3)}};
  json kinds = both;
  kinds["track"]["extrait"] = kernel(469, 4.2);
  json empty_kind = both;
  empty_kind["track"]["extrait"] = json::object();
  // A missing or empty entry for the audio kind falls back to "entier", but the estimate still
  // reports the kind that was asked for. Segments are listed whenever there is a segment model,
  // even if the track model decides the value.
  const std::vector<Case> cases{
      {"track only", {{"track", {{"entier", kernel(469, 6.3)}}}}, "entier", 6.3, 0, "entier"},
      {"segments and track", both, "entier", 6.3, 2, "entier"},
      {"entier serves an excerpt", both, "extrait", 6.3, 2, "extrait"},
      {"the excerpt's own", kinds, "extrait", 4.2, 2, "extrait"},
      {"an empty entry is none", empty_kind, "extrait", 6.3, 2, "extrait"},
      {"segments only", segment_model(3.0), "entier", 3.0, 2, "entier"},
      {"nothing", json{{"kind", "krr"}}, "entier", 0.0, 0, "entier"},
  };
  for (const Case& c : cases) {
    const mik::Estimate e = mik::predict(segments, *model(c.doc), c.audio);
    EXPECT_NEAR(e.value, c.value, 1e-12) << c.name;
    EXPECT_EQ(e.energy, mik::to_level(c.value)) << c.name;
    EXPECT_EQ(e.segments.size(), c.listed) << c.name;
    EXPECT_EQ(e.audio, c.audio_out) << c.name;
    EXPECT_EQ(e.source, "calcul Mira Bel") << c.name;
  }
}

TEST(EnergyMikPredict, WithoutTrackModelSegmentValuesAreMixed) {
  // Segment values bias + alpha * exp(-gamma * volume_db^2): 2 + 6 e^-0 = 8, 2 + 6 e^-0.5.
  const std::vector<mik::Segment> segments{segment(0, 10, 0.0), segment(10, 40, 1.0)};
  const double loud = 8.0;
  // About 5.639. Weighted by 10 and 30 seconds with the 8.0 of the other segment, the mean is
  // about 6.229.
  const double soft = 2.0 + 6.0 * std::exp(-0.5);
  const auto plain = model(segment_model(2.0, 6.0, 0.5));
  const Eigen::VectorXd values = mik::segment_values(segments, *plain);
  ASSERT_EQ(values.size(), 2);
  EXPECT_NEAR(values[0], loud, 1e-12);
  EXPECT_NEAR(values[1], soft, 1e-12);

  const mik::Estimate e = mik::predict(segments, *plain);
  const double mean = (10 * loud + 30 * soft) / 40;
  EXPECT_NEAR(e.value, base::round_half_even(mean, 3), 1e-12);
  // The expected level comes from the unrounded mean; only the reported value is cut to three
  // decimals.
  EXPECT_EQ(e.energy, mik::to_level(mean));
  EXPECT_EQ(e.segments, (std::vector<mik::SegmentLevel>{{0, 10, 8}, {10, 40, mik::to_level(soft)}}));

  json weighted = segment_model(2.0, 6.0, 0.5);
  // Only the maximum counts here, plus the bias: 8 + 0.5 = 8.5.
  weighted["overall"] = {{"mean", 0.0}, {"p75", 0.0}, {"max", 1.0}, {"bias", 0.5}};
  EXPECT_NEAR(mik::predict(segments, *model(weighted)).value, 8.5, 1e-12);
}

TEST(EnergyMikPredict, ValuesAndTimesAreRounded) {
  json doc{{"track", {{"entier", kernel(469, 6.54321)}}}};
  // update() adds the segment model's members beside "track", so this one document holds both
  // models.
  doc.update(segment_model(6.54321));
  const mik::Estimate e = mik::predict({segment(12.3456, 24.6912)}, *model(doc));
  EXPECT_EQ(e.value, 6.543);
  EXPECT_EQ(e.energy, 7);
  EXPECT_EQ(e.segments, (std::vector<mik::SegmentLevel>{{12.35, 24.69, 7}}));
}

// ---- The model file ---------------------------------------------------------------------

TEST(EnergyMikModelFile, EncodedArraysAreDecodedInsideObjectsOnly) {
  const json encoded = mik::encode_array(Eigen::Vector2d(1.0, 2.0));
  // A vector comes back as a flat list and a matrix as a list of rows. An encoded array inside a
  // list stays encoded, and "b64" as a plain text value is not taken for one.
  const json doc{{"a", encoded},
                 {"nested", {{"m", mik::encode_array(Eigen::MatrixXd::Identity(2, 3), "float64")}}},
                 {"list", json::array({encoded})},
                 {"text", "b64"}};
  const json decoded = mik::decode(doc);
  EXPECT_EQ(decoded["a"], json::array({1.0, 2.0}));
  EXPECT_EQ(decoded["nested"]["m"], json::parse("[[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]"));
  EXPECT_EQ(decoded["list"], doc["list"]);
  EXPECT_EQ(decoded["text"], "b64");
}

TEST(EnergyMikModelFile, BrokenEncodedArraysAreRefused) {
  struct Case {
    json array;
    bool model_error;  // else a decoding error
  };
  // A missing dtype or shape, or an unsupported dtype, is a model error. Wrong padding, or a byte
  // count that does not fit dtype and shape, is a decoding error. The difference matters to
  // load_model, which returns no model for bad base64 but lets a model error through.
  const std::vector<Case> cases{
      {{{"b64", "AACAPwAAAEA="}, {"shape", {2}}}, true},
      {{{"b64", "AACAPwAAAEA="}, {"dtype", "float32"}}, true},
      {{{"b64", "AACAPwAAAEA="}, {"dtype", "int8"}, {"shape", {8}}}, true},
      {{{"b64", "AACAPwAAAEA"}, {"dtype", "float32"}, {"shape", {2}}}, false},
      {{{"b64", "AACAPwAAAE=A"}, {"dtype", "float32"}, {"shape", {2}}}, false},
      {{{"b64", "AACAPwAAAA=="}, {"dtype", "float32"}, {"shape", {2}}}, false},
      {{{"b64", "AACAPwAAAEA="}, {"dtype", "float32"}, {"shape", {3}}}, false},
      {{{"b64", "AACAPwAAAEA="}, {"dtype", "float64"}, {"shape", {2}}}, false},
  };
  for (const Case& c : cases) {
    const json doc{{"mean", c.array}};
    if (c.model_error) EXPECT_THROW(mik::decode(doc), mik::ModelError) << c.array.dump();
    else EXPECT_THROW(mik::decode(doc), std::invalid_argument) << c.array.dump();
  }
}

TEST(EnergyMikModelFile, MissingMembersAndWrongShapesAreRefusedByName) {
  json no_alpha = segment_model(1.0);
  no_alpha.erase("alpha");
  json short_mean = segment_model(1.0);
  short_mean["mean"] = std::vector<double>(155, 0.0);
  json ragged = segment_model(1.0);
  ragged["centers"] = json::array({std::vector<double>(156, 0.0), std::vector<double>(150, 0.0)});
  json alpha_count = segment_model(1.0);
  // There must be one alpha for each centre, and this model has a single centre.
  alpha_count["alpha"] = {1.0, 2.0};
  json text_gamma = segment_model(1.0);
  text_gamma["gamma"] = "0.5";
  // A track model with 156 inputs is refused at "mean", because it needs 469.
  json segment_sized_track{{"track", {{"entier", kernel(156, 1.0)}}}};
  json track_no_bias{{"track", {{"entier", kernel(469, 1.0)}}}};
  track_no_bias["track"]["entier"].erase("bias");
  json bad_overall{{"overall", {{"mean", 1.0}, {"p75", 0.0}, {"bias", 0.0}}}};
  json bad_width{{"interval", {{"entier", {{"width", "3"}}}}}};
  json strings_in_std = segment_model(1.0);
  strings_in_std["std"][10] = "x";

  expect_model_error(no_alpha, "alpha");
  expect_model_error(short_mean, "mean");
  expect_model_error(ragged, "centers");
  expect_model_error(alpha_count, "alpha");
  expect_model_error(text_gamma, "gamma");
  expect_model_error(strings_in_std, "std");
  expect_model_error(segment_sized_track, "track.entier.mean");
  expect_model_error(track_no_bias, "track.entier.bias");
  expect_model_error(bad_overall, "overall.max");
  expect_model_error(bad_width, "interval.entier.width");
  expect_model_error({{"track", "entier"}}, "track");
  EXPECT_THROW(mik::make_model(json::array({1, 2})), mik::ModelError);
  // Members the program does not name are left alone.
  EXPECT_NO_THROW(mik::make_model({{"kind", "krr"}, {"trained_on", {{"tracks", 12}, {"cv", {0.5, 0.7}}}}, {"notes", 3}}));
}

TEST(EnergyMikModelFile, LoadsCachesAndReloadsAChangedFile) {
  TempDir dir;
  const fs::path file = dir / "energy_mik_model.json";
  json doc = segment_model(4.0);
  doc["trained_on"] = {{"tracks", 3}, {"cv", "5 plis"}};
  // The centres are stored encoded, so loading has to decode them before the shapes are checked.
  doc["centers"] = mik::encode_array(Eigen::MatrixXd::Zero(1, 156));
  write_json(file, doc);

  const auto first = mik::load_model(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->doc["trained_on"]["cv"], "5 plis");
  EXPECT_EQ(first->doc["kind"], "krr");
  ASSERT_TRUE(first->segment);
  EXPECT_EQ(first->segment->centers.rows(), 1);
  // Pointers are compared here: an unchanged file must not be parsed into a second model.
  EXPECT_EQ(mik::load_model(file), first);  // the same shared model

  EXPECT_EQ(mik::load_model(dir / "missing.json"), nullptr);
  EXPECT_EQ(mik::load_model(file), first);  // a missing file leaves the cache alone

  doc["bias"] = 9.0;
  write_json(file, doc);
  // Both writes may get the same timestamp, and "4.0" and "9.0" have the same length, so the file
  // size does not change either. Moving the time forward makes the change visible.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(2));
  const auto second = mik::load_model(file);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->segment->bias, 9.0);
  EXPECT_EQ(first->segment->bias, 4.0);  // a caller's model never changes
}

TEST(EnergyMikModelFile, UnreadableFilesGiveNoModelAndBrokenOnesAnError) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    bool error;
  };
  // Text that cannot be parsed or decoded gives no model. Valid JSON with the wrong content raises
  // a ModelError, so a badly built model does not pass for an absent one.
  const std::vector<Case> cases{
      {"not json", "{\"centers\": [", false},
      {"not utf-8", "{\"kind\": \"\xff\xfe\"}", false},
      {"bad base64", R"({"mean": {"b64": "@@@", "dtype": "float32", "shape": [1]}})", false},
      {"missing member", R"({"centers": [[0.0]], "gamma": 1})", true},
      {"not an object", "[1, 2, 3]", true},
  };
  for (const Case& c : cases) {
    // Each case has its own path, so the cache cannot answer with the result of an earlier one.
    const fs::path file = dir / (c.name + ".json");
    testing_support::write_file(file, c.content);
    if (c.error) EXPECT_THROW(mik::load_model(file), mik::ModelError) << c.name;
    else EXPECT_EQ(mik::load_model(file), nullptr) << c.name;
  }
  const fs::path empty = dir / "empty.json";
  write_json(empty, json::object());
  const auto model = mik::load_model(empty);
  // An empty object does load: the pointer is set and empty() tells that there is nothing to
  // predict with. Callers have to check both.
  ASSERT_TRUE(model);
  EXPECT_TRUE(model->empty());
}

TEST(EnergyMikModelFile, ConcurrentLoadsShareOneModel) {
  TempDir dir;
  const fs::path file = dir / "m.json";
  write_json(file, segment_model(2.0));
  std::vector<std::shared_ptr<const mik::Model>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = mik::load_model(file); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(got[0]);
  // Comparing pointers shows that the threads got one shared model and not equal copies.
  for (const auto& m : got) EXPECT_EQ(m, got[0]);
}

TEST(EnergyMikModelFile, WithoutAModelThereIsNoEstimate) {
  TempDir dir;
  {
    // The inner block limits this setting to the case of a missing file, before the variable is
    // pointed at an empty model.
    ScopedEnv setting("TESSERA_ENERGY_MIK_MODEL", (dir / "absent.json").c_str());
    // Nothing is decoded: the audio path does not even exist.
    EXPECT_FALSE(mik::estimate_file(dir / "no-such.mp3", 128.0).has_value());
    // A model passed in by the caller gives no estimate either when it is empty.
    EXPECT_FALSE(mik::estimate_file(dir / "no-such.mp3", 128.0, model(json::object())).has_value());
  }
  write_json(dir / "empty.json", json::object());
  ScopedEnv setting("TESSERA_ENERGY_MIK_MODEL", (dir / "empty.json").c_str());
  EXPECT_FALSE(mik::estimate_file(dir / "no-such.mp3", 128.0).has_value());
}

}  // namespace
