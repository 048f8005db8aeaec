// The Mixed In Key-like energy model: fitting the model file, and estimates of whole files
// with a small model fitted here on generated audio, as the estimate store keeps them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <sstream>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/analysis/energy_mik.hpp"
#include "tessera/analysis/energy_mik_internal.hpp"
#include "tessera/analysis/energy_store.hpp"
#include "base/jsontext.hpp"
#include "energy_store_clock.hpp"

namespace {

namespace fs = std::filesystem;
using energy_store_testing::utc_now;
namespace mik = tessera::energy_mik;
namespace energy_store = tessera::energy_store;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The seed makes each matrix repeatable within one standard library. Another library may turn the
// same generator into other normal values, so the tests compare with figures worked out from the
// matrix itself, not with fixed draws.
Eigen::MatrixXd random_matrix(Eigen::Index rows, Eigen::Index cols, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  Eigen::MatrixXd x(rows, cols);
  for (Eigen::Index i = 0; i < rows; ++i)
    for (Eigen::Index j = 0; j < cols; ++j) x(i, j) = normal(generator);
  return x;
}

Eigen::MatrixXd matrix_of(const ordered_json& rows) {
  // The width is taken from the first row, so there must be at least one row, and every row needs
  // that same length to fill the matrix within its bounds.
  Eigen::MatrixXd m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows[0].size()));
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < rows[i].size(); ++j)
      m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = rows[i][j].get<double>();
  return m;
}

// ---- Kernel ridge regression ------------------------------------------------------------

TEST(EnergyMikTraining, KernelFitHasTheModelMembersInOrder) {
  const Eigen::MatrixXd x = random_matrix(30, 4, 1);
  const Eigen::VectorXd y = x.col(0) * 2.0 + Eigen::VectorXd::Constant(30, 5.0);
  // The third argument comes back as gamma and the fifth limits the number of centres, here 10 of
  // the 30 rows.
  const ordered_json m = mik::krr_fit(x, y, 0.2, 0.01, 10);
  std::vector<std::string> keys;
  // ordered_json keeps the order of insertion, so this checks the order in which the members are
  // written; plain json would sort them by name.
  for (const auto& [key, value] : m.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"gamma", "mean", "std", "centers", "alpha", "bias"}));
  EXPECT_EQ(m["gamma"], 0.2);
  EXPECT_EQ(m["centers"].size(), 10u);
  EXPECT_EQ(m["alpha"].size(), 10u);
  EXPECT_NEAR(m["bias"].get<double>(), y.mean(), 1e-12);

  // The centres are rows of the normalised inputs.
  const Eigen::RowVectorXd mean = x.colwise().mean();
  // The squared distances are averaged over n, not n - 1. Dividing by n - 1 would scale the rows
  // differently and no centre would match within 1e-12.
  const Eigen::RowVectorXd stddev = ((x.rowwise() - mean).array().square().colwise().mean()).sqrt();
  const Eigen::MatrixXd z = ((x.rowwise() - mean).array().rowwise() / stddev.array()).matrix();
  const Eigen::MatrixXd centres = matrix_of(m["centers"]);
  std::set<Eigen::Index> used;
  // For each centre the matching row is searched for, and its index is kept in a set. Ten centres
  // leading to ten different indexes means that no row was drawn twice.
  for (Eigen::Index c = 0; c < centres.rows(); ++c) {
    Eigen::Index found = -1;
    for (Eigen::Index r = 0; r < z.rows(); ++r)
      if ((z.row(r) - centres.row(c)).norm() < 1e-12) found = r;
    ASSERT_GE(found, 0) << c;
    used.insert(found);
  }
  EXPECT_EQ(used.size(), 10u);  // distinct rows
}

TEST(EnergyMikTraining, KernelFitPredictsWhatItLearnt) {
  const Eigen::MatrixXd x = random_matrix(60, 3, 2);
  Eigen::VectorXd y(60);
  for (Eigen::Index i = 0; i < 60; ++i) y[i] = 5.0 + 2.0 * std::sin(x(i, 0)) + x(i, 1);
  // With all 60 rows as centres and a very small fourth argument, the fit is almost free to pass
  // through every target, hence the tight bound of 0.05 on the largest error.
  const ordered_json fitted = mik::krr_fit(x, y, 0.3, 1e-4, 60);
  mik::KernelModel k;
  k.gamma = fitted["gamma"];
  k.bias = fitted["bias"];
  // The vector behind the map is a temporary that lives only until the end of this statement, so
  // the values have to be taken over within it.
  k.mean = Eigen::Map<const Eigen::RowVectorXd>(fitted["mean"].get<std::vector<double>>().data(), 3);
  k.stddev = Eigen::Map<const Eigen::RowVectorXd>(fitted["std"].get<std::vector<double>>().data(), 3);
  k.centers = matrix_of(fitted["centers"]);
  // Kept in a named vector because both its data and its length are read in the next statement.
  const auto alpha = fitted["alpha"].get<std::vector<double>>();
  k.alpha = Eigen::Map<const Eigen::VectorXd>(alpha.data(), static_cast<Eigen::Index>(alpha.size()));
  const Eigen::VectorXd predicted = mik::krr_predict(k, x);
  EXPECT_LT((predicted - y).cwiseAbs().maxCoeff(), 0.05);
}

TEST(EnergyMikTraining, EveryRowIsACentreWhenThereAreFewer) {
  const Eigen::MatrixXd x = random_matrix(250, 2, 3);
  const Eigen::VectorXd y = Eigen::VectorXd::LinSpaced(250, 1, 10);
  // The limit of 400 lies above the 250 rows, so it must not be reached by repeating rows or
  // padding.
  const ordered_json m = mik::krr_fit(x, y, 0.5, 0.5, 400);
  EXPECT_EQ(m["centers"].size(), 250u);
  EXPECT_EQ(m["alpha"].size(), 250u);
}

TEST(EnergyMikTraining, AConstantColumnIsNotScaled) {
  Eigen::MatrixXd x = random_matrix(20, 3, 4);
  // A constant column has a deviation of 0, and dividing by it would give NaN. The fit stores 1
  // instead, so each centre holds (7.25 - 7.25) / 1 = 0 there. The equalities can be exact because
  // 20 * 7.25 = 145 has no rounding.
  x.col(1).setConstant(7.25);
  const ordered_json m = mik::krr_fit(x, Eigen::VectorXd::LinSpaced(20, 1, 9), 0.5, 0.5, 5);
  EXPECT_EQ(m["std"][1], 1.0);
  EXPECT_EQ(m["mean"][1], 7.25);
  for (const auto& row : m["centers"]) EXPECT_EQ(row[1], 0.0);
}

TEST(EnergyMikTraining, EqualTargetsGiveTheBiasAlone) {
  // The bias is the mean of the targets, so equal targets leave a remainder of zero and nothing
  // for the kernel weights to learn.
  const ordered_json m = mik::krr_fit(random_matrix(15, 3, 5), Eigen::VectorXd::Constant(15, 6.5), 0.5, 0.5, 6);
  EXPECT_EQ(m["bias"], 6.5);
  for (const auto& a : m["alpha"]) EXPECT_EQ(a.get<double>(), 0.0);
}

TEST(EnergyMikTraining, TheSeedDecidesTheCentres) {
  const Eigen::MatrixXd x = random_matrix(40, 3, 6);
  const Eigen::VectorXd y = x.col(2);
  // The last argument is the seed. The same seed must repeat the whole fitted object, while
  // another one must draw other centres from the 40 rows.
  EXPECT_EQ(mik::krr_fit(x, y, 0.5, 0.5, 8, 1), mik::krr_fit(x, y, 0.5, 0.5, 8, 1));
  EXPECT_NE(mik::krr_fit(x, y, 0.5, 0.5, 8, 1)["centers"], mik::krr_fit(x, y, 0.5, 0.5, 8, 2)["centers"]);
}

TEST(EnergyMikTraining, BadInputsAreRefused) {
  // The refused inputs are no rows at all, a number of targets other than the number of rows, for
  // both kinds of fit, and an unknown element type.
  EXPECT_THROW(mik::krr_fit(Eigen::MatrixXd(0, 3), Eigen::VectorXd(0), 0.5, 0.5, 4), std::invalid_argument);
  EXPECT_THROW(mik::krr_fit(random_matrix(5, 3, 7), Eigen::VectorXd::Zero(4), 0.5, 0.5, 4), std::invalid_argument);
  EXPECT_THROW(mik::fit_overall(random_matrix(5, 3, 7), Eigen::VectorXd::Zero(6)), std::invalid_argument);
  EXPECT_THROW(mik::encode_array(Eigen::Vector2d(1, 2), "int16"), std::invalid_argument);
}

TEST(EnergyMikTraining, TheSegmentModelFitsTransformedFeatures) {
  Eigen::MatrixXd x = random_matrix(12, 156, 8);
  x.col(0) = x.col(0) * 10.0 - Eigen::VectorXd::Constant(12, 20.0);  // volume in dB, negative
  x.col(5) = -x.col(5).cwiseAbs();                                   // a band value below zero
  // fit_segments transforms the features before it fits them, so the stored means belong to the
  // transformed values. Column 0 passes unchanged though it holds negatives. Column 5 has no
  // positive value and becomes all zeros, which makes it a constant column with a stored deviation
  // of 1.
  const ordered_json m = mik::fit_segments(x, Eigen::VectorXd::LinSpaced(12, 2, 8));
  EXPECT_EQ(m.begin().key(), "kind");
  EXPECT_EQ(m["kind"], "krr");
  EXPECT_EQ(m["gamma"], 0.005);
  EXPECT_EQ(m["centers"].size(), 12u);
  EXPECT_NEAR(m["mean"][0].get<double>(), x.col(0).mean(), 1e-9);  // kept as it is
  EXPECT_EQ(m["mean"][5], 0.0);                                      // transformed to zeros
  EXPECT_EQ(m["std"][5], 1.0);
  EXPECT_NEAR(m["mean"][6].get<double>(), mik::transform(x).col(6).mean(), 1e-12);
}

TEST(EnergyMikTraining, OverallWeightsAreALeastSquaresFit) {
  const Eigen::MatrixXd f = random_matrix(10, 3, 9).cwiseAbs() * 5.0;
  // The targets are an exact mix of the columns with weights 2, 0.5 and 0 and a bias of 1. Ten
  // tracks for four unknowns leave one solution, which the fit has to find again.
  const Eigen::VectorXd e = 2.0 * f.col(0) + 0.5 * f.col(1) + Eigen::VectorXd::Ones(10);
  const ordered_json w = mik::fit_overall(f, e);
  std::vector<std::string> keys;
  for (const auto& [key, value] : w.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"mean", "p75", "max", "bias"}));
  EXPECT_NEAR(w["mean"].get<double>(), 2.0, 1e-9);
  EXPECT_NEAR(w["p75"].get<double>(), 0.5, 1e-9);
  EXPECT_NEAR(w["max"].get<double>(), 0.0, 1e-9);
  EXPECT_NEAR(w["bias"].get<double>(), 1.0, 1e-9);

  // Dependent columns (one segment per track: mean = p75 = max): the least-norm solution.
  Eigen::MatrixXd same(4, 3);
  // Row i holds i + 1 three times and its target is 3 * (i + 1), so any three weights with a sum
  // of 3 and a bias of 0 fit exactly. Of these, 1, 1, 1 has the smallest norm; a solver that needs
  // independent columns would break down here.
  for (int i = 0; i < 4; ++i) same.row(i).setConstant(i + 1.0);
  const ordered_json least = mik::fit_overall(same, Eigen::Vector4d(3, 6, 9, 12));
  EXPECT_NEAR(least["mean"].get<double>(), 1.0, 1e-9);
  EXPECT_NEAR(least["p75"].get<double>(), 1.0, 1e-9);
  EXPECT_NEAR(least["max"].get<double>(), 1.0, 1e-9);
  EXPECT_NEAR(least["bias"].get<double>(), 0.0, 1e-9);
}

TEST(EnergyMikTraining, ArraysAreEncodedAsLittleEndianBase64) {
  const ordered_json v = mik::encode_array(Eigen::Vector2d(1.0, 2.0));
  // 1.0 in single precision is the bytes 00 00 80 3F, lowest first, and 2.0 is 00 00 00 40. These
  // eight bytes encode to twelve characters, the last one padding. The type is float32 when none
  // is named.
  EXPECT_EQ(v.dump(), R"({"b64":"AACAPwAAAEA=","dtype":"float32","shape":[2]})");
  Eigen::MatrixXd m(2, 3);
  m << 1, 2, 3, 4, 5, 6.1;
  const ordered_json e = mik::encode_array(m);
  EXPECT_EQ(e["shape"], ordered_json::array({2, 3}));
  // Six values of four bytes are 24 bytes, which base64 turns into 32 characters without padding.
  EXPECT_EQ(e["b64"].get<std::string>().size(), 32u);
  const json back = mik::decode(json{{"m", json::parse(e.dump())}})["m"];
  EXPECT_EQ(back[1][2].get<double>(), static_cast<double>(6.1f));  // rounded to single precision
  // This checks that the values are written row by row. Eigen stores a matrix column by column by
  // default, and copying that order would put 4 here.
  EXPECT_EQ(back[0][1].get<double>(), 2.0);
  const json exact = mik::decode(json{{"m", json::parse(mik::encode_array(m, "float64").dump())}})["m"];
  EXPECT_EQ(exact[1][2].get<double>(), 6.1);
}

// ---- A small model fitted on generated tracks -------------------------------------------

struct Track {
  std::string name;
  double amplitude;  // of the noise under the clicks
  // The level the track is trained to. The tests cast it to int to compare it with the rated
  // level, so it has to be a whole number.
  double target;
};

// Three seconds of 1 kHz clicks at 124 BPM over white noise, stereo at 44100 Hz.
std::vector<float> clicks_over_noise(double amplitude, unsigned seed) {
  const std::size_t frames = 3 * 44100;
  // One beat lasts 60 / 124 = 0.484 s, so a click starts at 0, 0.484, 0.968 s and so on.
  const double beat = 60.0 / 124.0;
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> noise(-amplitude, amplitude);
  std::vector<float> out(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    const double since = std::fmod(t, beat);
    // A click lasts 10 ms and has faded to exp(-4), about 2 %, when it is cut off. With its height
    // below 0.6 and noise of at most 0.3, the samples stay under 0.9 and do not clip.
    const double click = since < 0.01 ? 0.6 * std::exp(-since * 400.0) * std::sin(2 * M_PI * 1000.0 * since) : 0.0;
    // Both channels share the click, but each draws its own noise, so they are not equal.
    out[2 * i] = static_cast<float>(click + noise(generator));
    out[2 * i + 1] = static_cast<float>(click + noise(generator));
  }
  return out;
}

// A WAV file of 32-bit float stereo samples at 44100 Hz, written directly: the samples read
// back exactly, and no encoder has to run for each test process.
void write_float_wav(const fs::path& path, const std::vector<float>& interleaved) {
  std::string bytes;
  // Writes the lowest byte first, as WAV asks, whatever the byte order of the machine.
  auto put = [&](std::uint32_t v, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const std::uint32_t data_size = static_cast<std::uint32_t>(interleaved.size() * 4);
  bytes += "RIFF";
  // The RIFF size leaves out its own eight leading bytes: the header is 44 bytes long, so 36 of
  // them count besides the samples.
  put(36 + data_size, 4);
  bytes += "WAVEfmt ";
  put(16, 4);
  put(3, 2);  // IEEE float
  put(2, 2);
  // The fields from here must agree with each other: a frame is 2 channels * 4 bytes = 8 bytes, a
  // second is 44100 * 8 = 352800 bytes, and a sample has 32 bits.
  put(44100, 4);
  put(44100 * 8, 4);
  put(8, 2);
  put(32, 2);
  bytes += "data";
  put(data_size, 4);
  const std::size_t header = bytes.size();
  bytes.resize(header + data_size);
  // The samples are copied as they lie in memory, so this step needs a little-endian machine,
  // unlike put.
  std::memcpy(bytes.data() + header, interleaved.data(), data_size);
  testing_support::write_file(path, bytes);
}

// The tests of the suite share one folder with the three tracks and the model fitted on them. They
// only read from it; whatever a test writes goes to a folder of its own, so their order does not
// matter.
class EnergyMikFitted : public ::testing::Test {
 protected:
  // Fits and writes the model once for the suite: a segment model, a whole-file track model
  // and the excerpt's range settings, trained on the samples themselves (written losslessly,
  // so that decoding the files gives them back exactly).
  static void SetUpTestSuite() {
    // Without ffmpeg dir_ stays null. SetUp then skips each test before its body runs, so nothing
    // goes through the null pointer, and deleting it at the end does nothing.
    if (!testing_support::have_ffmpeg()) return;
    dir_ = new TempDir("tessera-energy-mik-");
    std::vector<mik::Segment> all;
    std::vector<double> targets;
    // One row per track. The width must equal the length of the vector that aggregate returns, as
    // the rows are assigned whole.
    Eigen::MatrixXd tx(static_cast<Eigen::Index>(tracks().size()), 469);
    Eigen::VectorXd ty(tx.rows());
    for (std::size_t i = 0; i < tracks().size(); ++i) {
      const Track& t = tracks()[i];
      const std::vector<float> samples = clicks_over_noise(t.amplitude, static_cast<unsigned>(i) + 1);
      write_float_wav(*dir_ / t.name, samples);
      // The interleaved samples are read as one row per frame, the same shape that load_audio
      // gives.
      const mik::Stereo stereo = Eigen::Map<const mik::Stereo>(samples.data(), static_cast<Eigen::Index>(samples.size() / 2), 2);
      const auto segments = mik::analyse(stereo, 124.0);
      Eigen::VectorXd durations(static_cast<Eigen::Index>(segments.size()));
      for (std::size_t j = 0; j < segments.size(); ++j)
        durations[static_cast<Eigen::Index>(j)] = segments[j].end - segments[j].start;
      tx.row(static_cast<Eigen::Index>(i)) = mik::aggregate(mik::segment_matrix(segments), durations).transpose();
      ty[static_cast<Eigen::Index>(i)] = t.target;
      // Each segment takes over the target of its track. Segments and targets are appended
      // together, so row j of the segment matrix belongs to targets[j].
      for (const auto& s : segments) {
        all.push_back(s);
        targets.push_back(t.target);
      }
    }
    const Eigen::MatrixXd x = mik::segment_matrix(all);
    const Eigen::VectorXd y = Eigen::Map<const Eigen::VectorXd>(targets.data(), static_cast<Eigen::Index>(targets.size()));
    // The small fourth argument lets the fit follow its few training rows closely, so that each
    // track is later rated at its own target.
    ordered_json model = mik::fit_segments(x, y, 0.005, 1e-4);
    ordered_json track = mik::krr_fit(tx, ty, 0.002, 1e-4, 400);
    // The compact array form for the largest member, as a shipped file would hold it.
    track["centers"] = mik::encode_array(matrix_of(track["centers"]), "float64");
    // Only whole files get a track model and only excerpts a range width. Each kind of estimate
    // thus has one part of its own and must find a substitute for the other.
    model["track"] = {{"entier", track}};
    model["interval"] = {{"extrait", {{"width", 3}}}};
    model["trained_on"] = {{"tracks", static_cast<int>(tracks().size())}, {"cv", nullptr}};
    testing_support::write_file(*dir_ / "energy_mik_model.json",
                                base::jsontext::dump(model, base::jsontext::stored_utf8()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  }
  static const std::vector<Track>& tracks() {
    // Louder noise goes with a higher level. The levels lie three apart, so an error of a few
    // tenths cannot turn one track's rating into that of another.
    static const std::vector<Track> t{{"calme.wav", 0.01, 2.0}, {"moyen.wav", 0.05, 5.0}, {"fort.wav", 0.3, 8.0}};
    return t;
  }
  // Goes through dir_, so it may be called only once the suite is set up with ffmpeg present.
  static fs::path model_path() { return *dir_ / "energy_mik_model.json"; }
  static inline TempDir* dir_ = nullptr;
};

TEST_F(EnergyMikFitted, TheShippedModelRatesEachTrainingTrackAtItsLevel) {
  ScopedEnv setting("TESSERA_ENERGY_MIK_MODEL", model_path().c_str());
  for (const Track& t : tracks()) {
    // No model is passed, so estimate_file has to find the fitted one through the setting above.
    const auto estimate = mik::estimate_file(*dir_ / t.name, 124.0);
    ASSERT_TRUE(estimate.has_value()) << t.name;
    EXPECT_EQ(estimate->energy, static_cast<int>(t.target)) << t.name << " value " << estimate->value;
    EXPECT_NEAR(estimate->value, t.target, 0.2) << t.name;
    EXPECT_EQ(estimate->audio, "entier");
    EXPECT_EQ(estimate->source, "calcul Mira Bel");
    // With no range settings given, interval falls back to its own default width; a whole file
    // must get just that range, as the model holds a width for excerpts only.
    EXPECT_EQ(std::make_pair(estimate->low, estimate->high), mik::interval(estimate->value, nullptr)) << t.name;
    ASSERT_EQ(estimate->segments.size(), 1u);
    EXPECT_EQ(estimate->segments[0].level, static_cast<int>(t.target)) << t.name;
    EXPECT_EQ(estimate->segments[0].start, 0.0);
    // The steady three seconds form a single segment, which may end up to a tenth of a second
    // before the file does.
    EXPECT_NEAR(estimate->segments[0].end, 2.95, 0.05);
  }
}

TEST_F(EnergyMikFitted, AnExcerptUsesTheWholeFileModelAndItsOwnRange) {
  ScopedEnv setting("TESSERA_ENERGY_MIK_MODEL", model_path().c_str());
  const auto model = mik::load_model();
  ASSERT_TRUE(model);
  EXPECT_EQ(model->doc["trained_on"]["tracks"], 3);
  const fs::path file = *dir_ / tracks()[2].name;
  // The offset of 0.5 s and the length of 2 s make this an excerpt, though the file is one of the
  // training tracks.
  const auto excerpt = mik::estimate_file(file, 124.0, model, 0.5, 2.0);
  ASSERT_TRUE(excerpt.has_value());
  EXPECT_EQ(excerpt->audio, "extrait");
  // The width of 3 counts levels, both ends included: a range of 7 to 9 holds three levels and has
  // a difference of 2.
  EXPECT_EQ(excerpt->high - excerpt->low, 2);  // the excerpt's own width
  // The same road by hand gives the same answer.
  const mik::Estimate by_hand =
      mik::predict(mik::analyse(mik::load_audio(file, 0.5, 2.0), 124.0), *model, "extrait");
  // Both ways take the same steps on the same samples, so the values must be equal to the last
  // bit, without a margin.
  EXPECT_EQ(by_hand.value, excerpt->value);
  EXPECT_EQ(by_hand.segments, excerpt->segments);
}

TEST_F(EnergyMikFitted, AnEmptyModelFallsBackToTheShippedOne) {
  ScopedEnv setting("TESSERA_ENERGY_MIK_MODEL", model_path().c_str());
  // A model made of an empty object has nothing to predict with, so it is treated like no model at
  // all and the one named by the setting is loaded.
  const auto given = mik::estimate_file(*dir_ / tracks()[0].name, 62.0, mik::make_model(json::object()));
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->energy, 2);  // 62 BPM is folded to the 124 of the training
}

TEST_F(EnergyMikFitted, ErrorsOfTheAudioReachTheCaller) {
  ScopedEnv setting("TESSERA_ENERGY_MIK_MODEL", model_path().c_str());
  // In the first case the tempo is good and only the file fails; in the second the file is
  // readable and only the tempo fails. A NaN is a tempo that is given but says nothing.
  struct Case {
    fs::path path;
    std::optional<double> bpm;
    std::string message;
  };
  // Other tempos are refused by the analysis itself; here the error only has to pass through.
  for (const Case& c : std::vector<Case>{{*dir_ / "absent.wav", 124.0, "audio illisible ou trop court"},
                                         {*dir_ / tracks()[0].name, std::nan(""), "tempo inconnu"}}) {
    try {
      mik::estimate_file(c.path, c.bpm);
      ADD_FAILURE() << c.path;
    } catch (const mik::AudioError& e) {
      // The message is a std::string, so the texts are compared, not the addresses of two
      // character arrays.
      EXPECT_EQ(e.what(), c.message) << c.path;
    }
  }
}

// ---- The estimate store rating real files with the fitted model --------------------------

// The names of an entry's members, in the file's order.
std::vector<std::string> member_names(const ordered_json& entry) {
  std::vector<std::string> names;
  for (const auto& [name, value] : entry.items()) names.push_back(name);
  return names;
}

// The order counts as well as the names: member_names reads the members as they stand in the file.
const std::vector<std::string> kEntryMembers{"energy", "value", "low", "high", "rb", "sig", "model", "at"};

// The intake asks for a file's estimate with its path and tempo alone, the shipped model and
// the store in the user's data folder; the catalogue and the intake read the entry back.
TEST_F(EnergyMikFitted, TheStoreKeepsTheModelsRatingOfEachFileTheIntakeAsksFor) {
  ScopedEnv setting("TESSERA_ENERGY_MIK_MODEL", model_path().c_str());
  TempDir data("tessera-energy-data-");
  // Must be set before anything asks for the store, so that the entries land in the temporary
  // folder and not among the user's own.
  ScopedEnv data_home("XDG_DATA_HOME", data.path().c_str());
  const fs::path store_file = data / "Tessera" / "energie-mirabel.json";
  // An ASSERT, not an EXPECT: if the store lay elsewhere, the test has to stop before compute
  // writes to it.
  ASSERT_EQ(energy_store::STORE_FILE(), store_file);

  energy_store::Tracks catalogue;
  for (std::size_t i = 0; i < tracks().size(); ++i) {
    const Track& t = tracks()[i];
    const fs::path file = *dir_ / t.name;
    // The moments before and after the call enclose the stamp that compute sets, so no fixed clock
    // is needed.
    const std::string before = utc_now();
    const ordered_json made = energy_store::compute(ordered_json{{"path", file.string()}, {"bpm", 124.0}, {"comment", ""}});
    const std::string after = utc_now();
    const auto direct = mik::estimate_file(file, 124.0);
    ASSERT_TRUE(direct.has_value());

    // The entry as the file holds it, read with no help of the store's own reader.
    const ordered_json written = ordered_json::parse(testing_support::read_file(store_file));
    // The store must grow by one entry with each file, so adding an estimate may not drop the
    // earlier ones.
    ASSERT_EQ(written["tracks"].size(), i + 1) << t.name;
    const ordered_json& entry = written["tracks"][energy_store::key(file.string())];
    EXPECT_EQ(entry, made) << t.name;
    EXPECT_EQ(member_names(entry), kEntryMembers) << t.name;
    EXPECT_EQ(entry["energy"], static_cast<int>(t.target)) << t.name;
    EXPECT_EQ(entry["energy"], direct->energy) << t.name;
    // Exact equality: the value has to survive being written as text and parsed again without
    // losing a digit.
    EXPECT_EQ(entry["value"], direct->value) << t.name;
    EXPECT_EQ(entry["low"], direct->low) << t.name;
    EXPECT_EQ(entry["high"], direct->high) << t.name;
    EXPECT_LT(entry["low"].get<int>(), entry["high"].get<int>()) << t.name;
    EXPECT_EQ(entry["rb"], "") << t.name;  // the intake's file is in no library yet
    EXPECT_EQ(entry["sig"], energy_store::signature(file)) << t.name;
    EXPECT_EQ(entry["model"], "krr:3") << t.name;
    const std::string at = entry["at"].get<std::string>();
    // The stamps are compared as text, which follows time only while both share one layout that
    // sorts by date.
    EXPECT_TRUE(before <= at && at <= after) << at;

    EXPECT_EQ(energy_store::range_of(file.string()), std::make_pair(direct->low, direct->high)) << t.name;
    energy_store::CatalogTrack listed;
    listed.id = std::to_string(i + 1);
    listed.path = file.string();
    catalogue.insert_or_assign(listed.id, listed);
  }

  // A model given empty is the shipped one too.
  const fs::path first = *dir_ / tracks()[0].name;
  // Read before the second compute, which replaces the entry stored under the same key.
  ordered_json stored_first = energy_store::load()["tracks"][energy_store::key(first.string())];
  ordered_json again = energy_store::compute(ordered_json{{"path", first.string()}, {"bpm", 124.0}},
                                             mik::make_model(json::object()));
  // The time of the estimate is the one member that may differ between the two runs; all others,
  // the value included, must be the same.
  stored_first.erase("at");
  again.erase("at");
  EXPECT_EQ(again, stored_first);

  // The catalogue lays the three estimates over its tracks, from the store file alone.
  EXPECT_EQ(energy_store::overlay(catalogue), 3);
  for (std::size_t i = 0; i < tracks().size(); ++i) {
    const energy_store::CatalogTrack& shown = catalogue.at(std::to_string(i + 1));
    // The expected range is looked up by path while the overlay has filled the track itself, so
    // both ways of reading the store are held against each other.
    const auto range = energy_store::range_of(tessera::manage::text_of(shown.path));
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(shown.energy, static_cast<int>(tracks()[i].target)) << tracks()[i].name;
    EXPECT_EQ(shown.energy_low, range->first);
    EXPECT_EQ(shown.energy_high, range->second);
    EXPECT_EQ(shown.energy_source, "calcul Mira Bel");
  }

  // An estimate that fails leaves the store's bytes as they were.
  const std::string kept = testing_support::read_file(store_file);
  struct Failing {
    ordered_json asked;
    std::string message;
  };
  testing_support::write_file(data / "pas-audio.wav", "RIFF pas du son");
  // A tempo of 0 and a missing one are both unknown. These two cases use a readable track, so only
  // the tempo can be at fault; the third has a good tempo and a file that merely begins like a
  // WAV.
  const std::vector<Failing> failing = {
      {{{"path", (*dir_ / tracks()[1].name).string()}, {"bpm", 0}}, "tempo inconnu"},
      {{{"path", (*dir_ / tracks()[1].name).string()}}, "tempo inconnu"},
      {{{"path", (data / "pas-audio.wav").string()}, {"bpm", 124.0}}, "audio illisible ou trop court"},
  };
  for (const Failing& f : failing) {
    try {
      energy_store::compute(f.asked);
      ADD_FAILURE() << f.asked.dump();
    } catch (const mik::AudioError& e) {
      EXPECT_EQ(e.what(), f.message) << f.asked.dump();
    }
    // Comparing bytes also catches a store that was rewritten with the same entries but a new
    // stamp or layout.
    EXPECT_EQ(testing_support::read_file(store_file), kept) << f.asked.dump();
  }
}

// `energie calculer` estimates the pending files with the shipped model into the user's
// store, tells each failure, and finds nothing left to do on its next run.
TEST_F(EnergyMikFitted, TheCommandLineStoresEachPendingFileWithTheShippedModel) {
  ScopedEnv setting("TESSERA_ENERGY_MIK_MODEL", model_path().c_str());
  TempDir data("tessera-energy-data-");
  ScopedEnv data_home("XDG_DATA_HOME", data.path().c_str());
  testing_support::write_file(data / "pas-audio.wav", "RIFF pas du son");

  energy_store::Tracks catalogue;
  auto add = [&](const std::string& id, const fs::path& file, double bpm) {
    energy_store::CatalogTrack t;
    t.id = id;
    t.path = file.string();
    t.bpm = bpm;
    catalogue.insert_or_assign(id, t);
  };
  add("21", *dir_ / tracks()[0].name, 62.0);  // folded to the 124 of the training
  add("22", *dir_ / tracks()[1].name, 124.0);
  add("23", data / "pas-audio.wav", 124.0);
  add("24", *dir_ / tracks()[2].name, 124.0);

  // Only the library and its reading are the test's own; the model and the estimates are
  // the command's.
  auto run = [&] {
    std::ostringstream out, err;
    // The clock is made anew for each run and moves 2.5 s at each reading. Two readings are 2.5 s
    // apart, which the last line shows as 2 s; one more reading between them would make it 5 s and
    // change the expected text.
    double clock = 10.0;
    energy_store::World world;
    world.load_settings = [] {};
    // This path is never opened, as read_catalog below ignores both of its arguments and hands
    // over the catalogue built here.
    world.database = [] { return fs::path("/nowhere/master.db"); };
    world.read_catalog = [&](const fs::path&, const fs::path&) { return catalogue; };
    world.mik = [] { return energy_store::MikEnergies(); };
    // Does nothing, so that the command does not slow down the test process for the tests that
    // follow.
    world.lower_priority = [](int) {};
    world.now = [&] { return clock += 2.5; };
    // A file that cannot be rated does not make the command fail: it still returns 0, and the
    // failure is told among the normal output, not on the error stream.
    EXPECT_EQ(energy_store::main({"calculer"}, out, err, world), 0);
    EXPECT_EQ(err.str(), "");
    return out.str();
  };
  EXPECT_EQ(run(), "4 morceaux à calculer\n! 23 audio illisible ou trop court\nfini : 3/4 en 2 s\n");

  const ordered_json written =
      ordered_json::parse(testing_support::read_file(data / "Tessera" / "energie-mirabel.json"));
  ASSERT_EQ(written["tracks"].size(), 3u);
  for (const auto& [id, level] : {std::pair{"21", 2}, std::pair{"22", 5}, std::pair{"24", 8}}) {
    const std::string path = tessera::manage::text_of(catalogue.at(id).path);
    const ordered_json& entry = written["tracks"][energy_store::key(path)];
    EXPECT_EQ(member_names(entry), kEntryMembers) << id;
    EXPECT_EQ(entry["energy"], level) << id;
    // Here the entry carries the track's number from the catalogue, whereas an estimate asked for
    // by path alone stores an empty text.
    EXPECT_EQ(entry["rb"], id);
    EXPECT_EQ(entry["sig"], energy_store::signature(path)) << id;
    EXPECT_EQ(entry["model"], "krr:3") << id;
  }
  // A failed file leaves no entry behind, which is why the next run counts it as pending again.
  EXPECT_FALSE(written["tracks"].contains(energy_store::key((data / "pas-audio.wav").string())));

  // The stored estimates are fresh for the same model: only the failing file is left.
  EXPECT_EQ(run(), "1 morceaux à calculer\n! 23 audio illisible ou trop court\nfini : 0/1 en 2 s\n");
}

}  // namespace
