// The key decision: profiles, scoring, the vote over segments, the model file, training,
// and detection on synthesised music in known keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/analysis/keydetect.hpp"
#include "base/rounding.hpp"
#include "keydetect_test_rows.hpp"
#include "keytempo_synth.hpp"

namespace tessera::keydetect {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::TempDir;
using testing_support::write_file;

// Key i of the 88 falls on pitch class (i + 9) % 12, since key 0 is an A and C has class 0. Key 87
// gives 96 % 12 = 0, a C, and key 86 gives 11, a B. Each weight is a different power of two, so a
// sum shows which keys went into it: 14 is 2 + 4 + 8, the three Cs.
TEST(Fold, AddsPianoKeysIntoPitchClassesFromC) {
  std::vector<double> profile(88, 0.0);
  profile[0] = 1.0;   // A0
  profile[3] = 2.0;   // C1
  profile[15] = 4.0;  // C2
  profile[87] = 8.0;  // C8
  profile[86] = 16.0;  // B7
  const auto chroma = fold(profile);
  EXPECT_EQ(chroma[9], 1.0);
  EXPECT_EQ(chroma[0], 14.0);
  EXPECT_EQ(chroma[11], 16.0);
  EXPECT_EQ(chroma[1] + chroma[2] + chroma[3] + chroma[4] + chroma[5] + chroma[6] + chroma[7] + chroma[8] + chroma[10], 0.0);
}

// Rows 0 to 11 are the major keys from C, rows 12 to 23 the minor keys from C, the numbering used
// for keys throughout. A row with zero sum and unit length turns a dot product with a chroma
// centred and scaled the same way into a correlation, which is what lets a perfect match score 1.
TEST(Templates, AreRotatedCentredUnitRows) {
  for (const auto& p : PROFILES) {
    const auto t = templates(p.name);
    for (int r = 0; r < 24; ++r) {
      EXPECT_NEAR(t.row(r).sum(), 0.0, 1e-12) << p.name << r;
      EXPECT_NEAR(t.row(r).norm(), 1.0, 1e-12) << p.name << r;
    }
    // Row k puts the tonic weight on pitch class k: G major's largest weight is on G.
    Eigen::Index at = 0;
    t.row(7).maxCoeff(&at);
    EXPECT_EQ(at, 7) << p.name;
    t.row(12 + 9).maxCoeff(&at);
    EXPECT_EQ(at, 9) << p.name;
  }
  // An unknown profile name is an error rather than a silent fall back to a default, and
  // score_profiles and vote pass the same exception on.
  EXPECT_THROW(templates("inconnu"), std::out_of_range);
}

TEST(ScoreProfiles, CorrelatesWithEveryKey) {
  // The sample holds both ends of each mode, 0 and 11 for major, 12 and 23 for minor, where an
  // error in rotation or in the offset between the modes would show.
  for (int key : {0, 7, 11, 12, 21, 23}) {
    const auto chroma = fold(test_rows::key_row(key, "edma"));
    const auto scores = score_profiles(chroma, "edma");
    for (int k = 0; k < 24; ++k) {
      if (k == key)
        EXPECT_NEAR(scores[static_cast<std::size_t>(k)], 1.0, 1e-12) << key;
      else
        EXPECT_LT(scores[static_cast<std::size_t>(k)], 0.99) << key << " vs " << k;
    }
  }
  // A flat chroma has nothing left once its mean is taken off, so a correlation would divide zero
  // by zero. The scores must come back as exact zeros, not NaN.
  const std::array<double, 12> flat{3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  for (double s : score_profiles(flat)) EXPECT_EQ(s, 0.0);
  EXPECT_THROW(score_profiles(flat, "inconnu"), std::out_of_range);
}

// The order matters: the mean is divided out before compression, so that the loudness of a piece
// does not change how strongly log1p bends its values, and the length is scaled last.
TEST(Normalise, DividesByTheMeanCompressesAndScalesToUnitLength) {
  struct Case {
    std::string kind;
    double (*compress)(double);
  };
  // A kind that is neither "log" nor "sqrt" compresses nothing and raises no error; "aucune" here
  // and "rien" in the model test below both take that path.
  const std::vector<Case> cases = {{"log", [](double v) { return std::log1p(v); }},
                                   {"sqrt", [](double v) { return std::sqrt(v); }},
                                   {"aucune", [](double v) { return v; }}};
  // The mean is (1 + 3 + 0 + 4) / 4 = 2, so the values to compress are 0.5, 1.5, 0 and 2.
  // Uncompressed, their length is the root of 6.5, about 2.55, and the last one comes out near
  // 0.784.
  const std::vector<double> profile{1.0, 3.0, 0.0, 4.0};
  for (const auto& c : cases) {
    const auto out = normalise(profile, c.kind);
    std::vector<double> expected;
    double length = 0.0;
    for (double v : profile) {
      expected.push_back(c.compress(v / 2.0));
      length += expected.back() * expected.back();
    }
    ASSERT_EQ(out.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(out[i], expected[i] / std::sqrt(length), 1e-9) << c.kind;
  }
  // Silence has a zero mean and zero length, so neither division can be made; the profile is
  // handed back unchanged.
  const std::vector<double> zeros(88, 0.0);
  EXPECT_EQ(normalise(zeros), zeros);
}

// Builds the smallest model that load_model accepts. It has no "normalise" member, so scoring
// falls back to "log" unless a test adds one.
json model_with(std::vector<double> major, std::vector<double> minor, double b_major, double b_minor) {
  return json{{"major", major}, {"minor", minor}, {"bias", {{"major", b_major}, {"minor", b_minor}}}};
}

// For tonic t, piano key i meets weight i - t + 12. Over the 88 keys and 12 tonics that index runs
// from 1 (key 0, tonic B) to 99 (key 87, tonic C), so it stays inside the 112 weights.
TEST(ScoreModel, ShiftsOneWeightArrayOverTheTwelveTonics) {
  // Weight 15 meets piano key 3 + tonic: C1 for C, D1 for D.
  std::vector<double> major(112, 0.0), minor(112, 0.0);
  major[15] = 2.0;
  minor[15] = -1.0;
  const json model = model_with(major, minor, 0.5, 0.25);
  std::vector<double> profile(88, 0.0);
  // Key 5 meets weight 15 only when the tonic is 2, as 5 - 2 + 12 = 15. Every other tonic puts it
  // on a zero weight, and those scores are the bias alone.
  profile[5] = 3.0;  // D1 only
  const auto scores = score_model(profile, model);
  // A lone sounding key normalises to length 1, so D major should score about 0.5 + 2 = 2.5 and D
  // minor about 0.25 - 1 = -0.75.
  const double lit = normalise(profile)[5];
  for (int k = 0; k < 24; ++k) {
    double expected = k < 12 ? 0.5 : 0.25;
    if (k == 2) expected += 2.0 * lit;
    if (k == 14) expected -= lit;
    EXPECT_NEAR(scores[static_cast<std::size_t>(k)], expected, 1e-12) << k;
  }
}

TEST(ScoreModel, CompressesAsTheModelSays) {
  std::vector<double> major(112, 0.0), minor(112, 0.0);
  // Weights 12 to 99 are the ones the 88 keys meet for tonic C, the one key this test scores.
  for (int j = 12; j < 100; ++j) major[static_cast<std::size_t>(j)] = 0.01 * j;
  json model = model_with(major, minor, 0.0, 0.0);
  std::vector<double> profile(88);
  // The values range unevenly over 0 to 10. A profile of equal values would normalise to the same
  // thing under every kind, and the test could not tell them apart.
  for (int i = 0; i < 88; ++i) profile[static_cast<std::size_t>(i)] = (i * 7) % 11;
  auto expected_for = [&](std::string_view kind) {
    const auto x = normalise(profile, kind);
    double s = 0.0;
    for (int i = 0; i < 88; ++i) s += major[static_cast<std::size_t>(i + 12)] * x[static_cast<std::size_t>(i)];
    return s;
  };
  EXPECT_NEAR(score_model(profile, model)[0], expected_for("log"), 1e-12);
  model["normalise"] = "sqrt";
  EXPECT_NEAR(score_model(profile, model)[0], expected_for("sqrt"), 1e-12);
  model["normalise"] = "rien";
  EXPECT_NEAR(score_model(profile, model)[0], expected_for("rien"), 1e-12);
  // Guards the comparisons above: if two kinds gave the same sum, a model whose "normalise" was
  // ignored would still pass.
  EXPECT_NE(expected_for("rien"), expected_for("log"));
  // An object without weights is refused here, whereas vote takes an empty object to mean that
  // there is no model and never gets this far.
  EXPECT_THROW(score_model(profile, json::object()), std::invalid_argument);
}

// A model is taken whole or not at all: both weight arrays with 112 numbers, a bias for each mode,
// and a text for "normalise" if it is there. Anything else gives an empty optional, not an
// exception, so a caller can go on with the profiles.
TEST(LoadModel, ReadsOnlyWholeModels) {
  const std::vector<double> w112(112, 0.1), w111(111, 0.1);
  struct Case {
    const char* name;
    std::optional<std::string> content;  // absent: no file
    bool loaded;
  };
  const std::vector<Case> cases = {
      {"a model", model_with(w112, w112, 0.1, -0.1).dump(), true},
      {"a model with other members", [&] {
         // Members that scoring has no use for, such as "kind" and "trained_on", must not make a
         // model unreadable, because train writes them into its record.
         auto m = model_with(w112, w112, 0, 0);
         m["kind"] = "logistique-88";
         m["trained_on"] = 12;
         m["normalise"] = "sqrt";
         return m.dump();
       }(), true},
      {"no file", std::nullopt, false},
      {"not JSON", "{\"major\": [", false},
      {"not UTF-8", "{\"major\": \"\xff\xfe\"}", false},
      {"minor of 111", model_with(w112, w111, 0, 0).dump(), false},
      {"major missing", json{{"minor", w112}, {"bias", {{"major", 0}, {"minor", 0}}}}.dump(), false},
      {"bias missing", json{{"major", w112}, {"minor", w112}}.dump(), false},
      {"bias of one mode", json{{"major", w112}, {"minor", w112}, {"bias", {{"major", 0}}}}.dump(), false},
      {"a text among the weights", [&] {
         // The array keeps its 112 entries, so a check of length alone would let this through; the
         // type of the entries has to be checked as well.
         auto m = model_with(w112, w112, 0, 0);
         m["major"][5] = "x";
         return m.dump();
       }(), false},
      {"an array", "[1, 2, 3]", false},
      {"normalise not a text", [&] {
         // "normalise" may be absent, but when present it has to be a text.
         auto m = model_with(w112, w112, 0, 0);
         m["normalise"] = 3;
         return m.dump();
       }(), false},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so that the "no file" case cannot find the file an earlier
    // case wrote.
    TempDir dir;
    const fs::path file = dir / "keymodel.json";
    if (c.content) write_file(file, *c.content);
    const auto model = load_model(file);
    EXPECT_EQ(model.has_value(), c.loaded) << c.name;
    if (model) {
      EXPECT_EQ(model->at("major").size(), 112u) << c.name;
    }
  }
}

// The two models are written to one path and differ by a single digit, so their files have the
// same length. A result kept from the first call, whether by path or by size, would still give the
// bias 1.0 at the end.
TEST(LoadModel, ReadsTheFileAgainAtEachCall) {
  TempDir dir;
  const fs::path file = dir / "keymodel.json";
  EXPECT_FALSE(load_model(file));
  write_file(file, model_with(std::vector<double>(112, 0.0), std::vector<double>(112, 0.0), 1.0, 0.0).dump());
  ASSERT_TRUE(load_model(file));
  EXPECT_EQ(load_model(file)->at("bias").at("major"), 1.0);
  write_file(file, model_with(std::vector<double>(112, 0.0), std::vector<double>(112, 0.0), 2.0, 0.0).dump());
  EXPECT_EQ(load_model(file)->at("bias").at("major"), 2.0);
}

TEST(Vote, ConfidenceFromTheTwoBestScores) {
  const auto profile = test_rows::key_row(4, "edma", 1.0, 0.3);
  // Profile correlation.
  const Vote by_profile = vote(profile);
  // Sorting through reverse iterators leaves the scores in descending order, so sorted[0] is the
  // best and sorted[1] the runner-up.
  std::array<double, 24> sorted = by_profile.scores;
  std::sort(sorted.rbegin(), sorted.rend());
  EXPECT_EQ(by_profile.key, 4);
  EXPECT_NEAR(by_profile.confidence, std::clamp(3.0 * (sorted[0] - sorted[1]) / sorted[0], 0.0, 1.0), 1e-12);
  EXPECT_GT(by_profile.confidence, 0.0);
  // Together with the line above, this makes sure that the confidence lies strictly inside the
  // clamp, so that the formula is what was tested and not one of its limits.
  EXPECT_LT(by_profile.confidence, 1.0);
  // Another profile name may pick the same key with other scores.
  EXPECT_NE(vote(profile, std::nullopt, "krumhansl").scores[4], by_profile.scores[4]);
  EXPECT_THROW(vote(profile, std::nullopt, "inconnu"), std::out_of_range);

  // A model: 1 - e^-(s1 - s2), and the fallback name is never used.
  std::vector<double> major(112, 0.0), minor(112, 0.0);
  // The minor weights stay zero and each major key scores by one piano key, so E major reads key
  // 43, which is weight 43 - 4 + 12 = 51.
  major[51] = 1.0;  // meets piano key 39 + tonic: the tonic's pitch class around C4
  const json model = model_with(major, minor, 0.0, 0.0);
  const Vote by_model = vote(profile, model, "inconnu");
  std::array<double, 24> ms = by_model.scores;
  std::sort(ms.rbegin(), ms.rend());
  EXPECT_EQ(by_model.key, 4);
  // With a model the gap is not divided by the best score, which may be zero or negative. A gap of
  // 0 gives 0, a gap of 0.7 about 0.5, and the result stays below 1 without a clamp.
  EXPECT_NEAR(by_model.confidence, 1.0 - std::exp(-(ms[0] - ms[1])), 1e-12);

  // An empty model is no model.
  const Vote empty = vote(profile, json::object());
  // An exact comparison: an empty object has to take the same path as no model, down to the last
  // bit.
  EXPECT_EQ(empty.scores, by_profile.scores);
  EXPECT_EQ(empty.confidence, by_profile.confidence);
}

TEST(Vote, TheConfidenceStopsAtOne) {
  // E, G#, A, A# and B alike once tilted (each from C4 up raised by what the tilt takes
  // off): E major leads and every other key lies so far under it that three times their
  // gap over the best passes 1.
  std::vector<double> profile(N_KEYS, 0.0);
  // The exponent is the opposite of the register tilt's, so each of the five notes weighs 1 after
  // the tilt.
  for (int pc : {4, 8, 9, 10, 11}) profile[static_cast<std::size_t>(39 + pc)] = std::exp(REGISTER_TILT * (39 + pc) / 12.0);
  const Vote v = vote(profile);
  std::array<double, 24> sorted = v.scores;
  std::sort(sorted.rbegin(), sorted.rend());
  ASSERT_EQ(sorted[0], v.scores[4]);
  // Checks that the raw value is well past 1, so that the exact 1.0 below can only come from the
  // clamp.
  ASSERT_GT(3.0 * (sorted[0] - sorted[1]) / sorted[0], 1.15);
  EXPECT_EQ(v.confidence, 1.0);
}

TEST(Vote, SilenceHasNoConfidence) {
  const std::vector<double> zeros(88, 0.0);
  const Vote v = vote(zeros);
  EXPECT_EQ(v.confidence, 0.0);
  for (double s : v.scores) EXPECT_EQ(s, 0.0);
  // Every key ties: the lowest index wins, and so does the lowest of the major keys that a
  // model's biases put first.
  EXPECT_EQ(v.key, 0);
  // Silence normalises to zeros, so the weights 0.3 and -0.2 add nothing and the biases are the
  // whole score. The two best are both 0.7, and 1 - e^0 is 0.
  const json model = model_with(std::vector<double>(112, 0.3), std::vector<double>(112, -0.2), 0.7, 0.1);
  const Vote m = vote(zeros, model);
  EXPECT_EQ(m.confidence, 0.0);
  EXPECT_EQ(m.key, 0);
  for (int k = 0; k < 24; ++k) EXPECT_EQ(m.scores[static_cast<std::size_t>(k)], k < 12 ? 0.7 : 0.1);
}

// One row lasts 1024 / 22050 s, about 46 ms; the default segment of 645 rows is therefore just
// under 30 s.
double seconds(int rows) { return rows * 1024.0 / 22050.0; }

// A block gives a key, a number of rows and, where needed, a level and a blur. An empty `second`
// with confidence 0 means that no second key is expected.
struct SegmentCase {
  const char* name;
  std::vector<test_rows::Block> blocks;
  int segment_frames;
  std::vector<KeySegment> segments;  // confidence not compared here
  std::string second;
  double second_confidence;
};

// The rows are cut into pieces of segment_frames, each piece gets a key, and neighbours with the
// same key become one segment. A remainder counts from a third of a segment: 3 rows of 9 or 215 of
// 645 do, 2 or 214 do not. The second key is the one other than the track's that holds the most
// rows, added up over its segments, if that is at least a quarter.
TEST(AnalyseProfile, CutsMergesAndSharesSegments) {
  const std::vector<SegmentCase> cases = {
      {"fewer rows than a segment", {{0, 5}}, 9, {{0.0, seconds(5), "8B", 0}}, "", 0.0},
      {"a short last block is left out", {{0, 9}, {7, 2}}, 9, {{0.0, seconds(9), "8B", 0}}, "", 0.0},
      {"a last block of a third is counted", {{0, 18}, {7, 3}}, 9,
       {{0.0, seconds(18), "8B", 0}, {seconds(18), seconds(3), "9B", 0}}, "", 0.0},
      {"neighbours of one key merge", {{0, 18}}, 9, {{0.0, seconds(18), "8B", 0}}, "", 0.0},
      {"a key that comes back adds up, a quarter makes a second key",
       {{0, 9}, {7, 9}, {0, 18}}, 9,
       {{0.0, seconds(9), "8B", 0}, {seconds(9), seconds(9), "9B", 0}, {seconds(18), seconds(18), "8B", 0}},
       "9B", 0.25},
      {"a return splits into separate segments that share",
       {{21, 9, 3.0}, {9, 9}, {21, 9, 3.0}, {9, 9}, {21, 9, 3.0}}, 9,
       {{0.0, seconds(9), "8A", 0}, {seconds(9), seconds(9), "11B", 0}, {seconds(18), seconds(9), "8A", 0},
        {seconds(27), seconds(9), "11B", 0}, {seconds(36), seconds(9), "8A", 0}},
       "11B", 0.4},
      {"equal shares: the greater code", {{0, 18, 4.0}, {16, 9}, {4, 9}}, 9,
       {{0.0, seconds(18), "8B", 0}, {seconds(18), seconds(9), "9A", 0}, {seconds(27), seconds(9), "12B", 0}},
       "9A", 0.25},
      {"under a quarter is no second key", {{0, 27, 2.0}, {7, 8}}, 9,
       {{0.0, seconds(27), "8B", 0}, {seconds(27), seconds(8), "9B", 0}}, "", 0.0},
      {"the default length: 214 rows after a segment are dropped", {{0, 645 + 214}}, 645,
       {{0.0, seconds(645), "8B", 0}}, "", 0.0},
      {"the default length: 215 rows are counted", {{0, 645 + 215}}, 645,
       {{0.0, seconds(645 + 215), "8B", 0}}, "", 0.0},
  };
  // Shares worked out from the table: 9 rows of 36 are exactly 0.25 and count, 18 of 45 are 0.4,
  // and 8 of 35 are about 0.23 and too few.
  for (const auto& c : cases) {
    const auto frames = test_rows::frames_of(c.blocks);
    const KeyResult r = analyse_profile(frames, std::nullopt, "edma", c.segment_frames);
    ASSERT_EQ(r.segments.size(), c.segments.size()) << c.name;
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      EXPECT_NEAR(r.segments[i].start, c.segments[i].start, 1e-9) << c.name << " " << i;
      EXPECT_NEAR(r.segments[i].length, c.segments[i].length, 1e-9) << c.name << " " << i;
      EXPECT_EQ(r.segments[i].camelot, c.segments[i].camelot) << c.name << " " << i;
    }
    // Codes with equal shares are compared as text, not as numbers: "9A" beats "12B" because '9'
    // sorts after '1'.
    EXPECT_EQ(r.second, c.second) << c.name;
    EXPECT_EQ(r.second_confidence, c.second_confidence) << c.name;
  }
}

TEST(AnalyseProfile, TheTrackKeyComesFromTheWholeProfile) {
  // C major then E flat major: the summed profile reads as C minor, the key of neither
  // half, and the second key is one of the halves (equal shares: the greater code, 8B).
  const auto frames = test_rows::frames_of({{0, 9}, {3, 9}});
  // Both halves differ from the track's key here, so each is a candidate for the second key with a
  // share of 0.5. The track's key need not appear among the segments at all.
  const KeyResult r = analyse_profile(frames, std::nullopt, "edma", 9);
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[0].camelot, "8B");
  EXPECT_EQ(r.segments[1].camelot, "5B");
  EXPECT_EQ(r.camelot, "5A");
  const Eigen::RowVectorXd sums = frames.colwise().sum();
  const std::vector<double> whole(sums.data(), sums.data() + sums.size());
  EXPECT_EQ(r.name, key_name(vote(whole).key));
  EXPECT_EQ(r.second, "8B");
  EXPECT_EQ(r.second_confidence, 0.5);
}

// Rows of E flat major (3) and of C minor (12), relative keys, whose whole profile puts the
// major first and the minor a close second; a faint E flat in the bass under every row, so
// that the bass leaves the major first.
struct FrameCase {
  const char* name;
  std::vector<test_rows::Block> blocks;
};

TEST(AnalyseProfile, TheChordsAPieceOpensAndClosesOnWeighNoMoreThanTheRest) {
  // Two seconds of rows, about one chord.
  const int n = 43;
  // The first and last cases have the same totals, 300 major rows and 86 minor, and so do the
  // middle two, 243 and 103. Only the order differs, so a change of answer within a pair would
  // come from where the chords stand.
  const std::vector<FrameCase> cases = {
      {"opens and closes on the minor", {{12, n}, {3, 300}, {12, n}}},
      {"opens on the minor, closes on the major", {{12, n}, {3, 200}, {12, 60}, {3, n}}},
      {"opens on the major, closes on the minor", {{3, n}, {12, 60}, {3, 200}, {12, n}}},
      {"the rows of the first, the minor in the middle", {{3, 150}, {12, 2 * n}, {3, 150}}},
  };
  for (const auto& c : cases) {
    auto frames = test_rows::frames_of(c.blocks);
    // Column 6 is the E flat above C1 (key 3 + 3). The constant replaces whatever the blocks put
    // in that column.
    frames.col(6).setConstant(1e-6);
    const Eigen::RowVectorXd sums = frames.colwise().sum();
    const Vote whole = vote(std::vector<double>(sums.data(), sums.data() + sums.size()), std::nullopt, "edma",
                            bass_chroma(frames, 0, frames.rows()));
    std::array<double, 24> sorted = whole.scores;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    // These two checks keep the cases meaningful: C minor must be the runner-up and close behind,
    // or a bonus for the opening or closing chord would be too small to change the key and the
    // test would pass regardless.
    ASSERT_EQ(sorted[1], whole.scores[12]) << c.name;
    ASSERT_LT(sorted[0] - sorted[1], 0.2) << c.name;
    EXPECT_EQ(whole.key, 3) << c.name;
    EXPECT_EQ(analyse_profile(frames).name, "Eb") << c.name;
  }
}

// Nine rows at level 1 add up to one row at level 9, which is why the expected confidences are
// taken from key_row with 9.0. The merged segment takes the greater of the two, neither their mean
// nor the later one.
TEST(AnalyseProfile, MergedSegmentsKeepTheLargerConfidence) {
  // A clear block then a blurred one of the same key.
  const auto frames = test_rows::frames_of({{9, 9, 1.0, 0.0}, {9, 9, 1.0, 0.6}});
  const KeyResult r = analyse_profile(frames, std::nullopt, "edma", 9);
  ASSERT_EQ(r.segments.size(), 1u);
  const double clear = vote(test_rows::key_row(9, "edma", 9.0, 0.0)).confidence;
  const double blurred = vote(test_rows::key_row(9, "edma", 9.0, 0.6)).confidence;
  ASSERT_GT(clear, blurred);
  EXPECT_NEAR(r.segments[0].confidence, clear, 1e-12);
  EXPECT_EQ(r.segments[0].camelot, "11B");
}

TEST(AnalyseProfile, FillsTheWholeResult) {
  const auto frames = test_rows::frames_of({{21, 20, 1.0, 0.2}});
  const KeyResult r = analyse_profile(frames);
  EXPECT_EQ(r.camelot, "8A");
  EXPECT_EQ(r.name, "Am");
  // Rounding a value already rounded to three places changes nothing, so this holds only if the
  // result was rounded before it was returned.
  EXPECT_EQ(r.confidence, base::round_half_even(r.confidence, 3));
  const Vote v = vote(test_rows::key_row(21, "edma", 20.0, 0.2));
  EXPECT_EQ(r.confidence, base::round_half_even(v.confidence, 3));
  ASSERT_EQ(r.chroma.size(), 12u);
  double sum = 0.0;
  for (double c : r.chroma) {
    EXPECT_EQ(c, base::round_half_even(c, 4));
    sum += c;
  }
  // Each of the twelve values may be off by 0.00005 after rounding to four places, 0.0006 in all,
  // which the tolerance of 0.001 covers.
  EXPECT_NEAR(sum, 1.0, 1e-3);
  EXPECT_GT(r.chroma[9], r.chroma[1]);  // A above Db
}

// The chroma is normally scaled to a sum of 1; with nothing sounding that sum is zero, and zeros
// must come back in place of a division by it.
TEST(AnalyseProfile, SilenceGivesAZeroChromaAndNoConfidence) {
  const PitchFrames zeros = PitchFrames::Zero(40, 88);
  const KeyResult r = analyse_profile(zeros);
  EXPECT_EQ(r.confidence, 0.0);
  EXPECT_EQ(r.chroma, std::vector<double>(12, 0.0));
  const json model = model_with(std::vector<double>(112, 0.3), std::vector<double>(112, 0.3), 0.2, 0.2);
  EXPECT_EQ(analyse_profile(zeros, model).confidence, 0.0);
}

TEST(AnalyseProfile, AnIgnoredModelFileLeavesTheProfileToDecide) {
  TempDir dir;
  const fs::path file = dir / "keymodel.json";
  // The minor array is one weight short, so load_model gives nothing. Had the file been used, its
  // major bias of 5 would have favoured a major key over the D minor expected here.
  write_file(file, model_with(std::vector<double>(112, 1.0), std::vector<double>(111, 1.0), 5.0, 0.0).dump());
  const auto frames = test_rows::frames_of({{14, 12, 1.0, 0.1}});
  const KeyResult with_file = analyse_profile(frames, load_model(file));
  const KeyResult without = analyse_profile(frames);
  EXPECT_EQ(with_file.camelot, "7A");
  EXPECT_EQ(with_file.camelot, without.camelot);
  EXPECT_EQ(with_file.confidence, without.confidence);
}

TEST(Train, FitsAModelThatLoadsAndDecides) {
  // Two examples of each key, one clear and one blurred.
  std::vector<std::vector<double>> profiles;
  std::vector<int> labels;
  for (int key = 0; key < 24; ++key) {
    for (double blur : {0.0, 0.2}) {
      profiles.push_back(test_rows::key_row(key, "temperley", 1.0, blur));
      labels.push_back(key);
    }
  }
  TrainOptions options;
  options.epochs = 2000;
  // The option called `kind` is the compression and is stored as "normalise"; the record's own
  // "kind" names the sort of model and is always the same text in these checks.
  options.kind = "sqrt";
  const auto record = train(profiles, labels, options);
  std::vector<std::string> members;
  for (const auto& [k, v] : record.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"kind", "normalise", "major", "minor", "bias", "trained_on"}));
  EXPECT_EQ(record["kind"], "logistique-88");
  EXPECT_EQ(record["normalise"], "sqrt");
  EXPECT_EQ(record["trained_on"], 48);

  TempDir dir;
  // The record goes through a file and load_model, so the test also proves that what train writes
  // meets the loader's rules and that scoring uses the compression it was trained with.
  write_file(dir / "keymodel.json", record.dump());
  const auto model = load_model(dir / "keymodel.json");
  ASSERT_TRUE(model);
  int right = 0;
  for (std::size_t i = 0; i < profiles.size(); ++i) right += vote(profiles[i], model).key == labels[i];
  EXPECT_EQ(right, 48);
}

TEST(Train, StartsFromTheSeedAndIsRepeatable) {
  std::vector<std::vector<double>> profiles{test_rows::key_row(0, "edma"), test_rows::key_row(21, "edma")};
  std::vector<int> labels{0, 21};
  TrainOptions zero;
  // With no epochs the starting point itself is returned: biases at zero and small random weights,
  // drawn separately for the two modes.
  zero.epochs = 0;
  const auto initial = train(profiles, labels, zero);
  EXPECT_EQ(initial["bias"]["major"], 0.0);
  EXPECT_EQ(initial["bias"]["minor"], 0.0);
  double spread = 0.0;
  for (const auto& w : initial["major"]) spread += w.get<double>() * w.get<double>();
  // Over 112 draws the estimate strays by about 0.01 / sqrt(224), or 0.0007, so the tolerance of
  // 0.004 leaves ample room for another seed.
  EXPECT_NEAR(std::sqrt(spread / 112.0), 0.01, 0.004);  // draws of standard deviation 0.01
  EXPECT_NE(initial["major"], initial["minor"]);

  TrainOptions a;
  a.epochs = 5;
  EXPECT_EQ(train(profiles, labels, a), train(profiles, labels, a));
  TrainOptions b = a;
  b.seed = 1;
  EXPECT_NE(train(profiles, labels, a)["major"], train(profiles, labels, b)["major"]);
  // Biases start at exactly zero, so a nonzero one shows that the epochs did move the parameters.
  EXPECT_NE(train(profiles, labels, a)["bias"]["major"], 0.0);
}

// In turn: no examples, more profiles than labels, labels on either side of the range 0 to 23, and
// a profile that lacks one of the 88 keys.
TEST(Train, RefusesWhatItCannotFit) {
  const std::vector<double> p = test_rows::key_row(0, "edma");
  EXPECT_THROW(train({}, {}), std::invalid_argument);
  EXPECT_THROW(train({p, p}, {0}), std::invalid_argument);
  EXPECT_THROW(train({p}, {24}), std::invalid_argument);
  EXPECT_THROW(train({p}, {-1}), std::invalid_argument);
  EXPECT_THROW(train({std::vector<double>(87, 1.0)}, {0}), std::invalid_argument);
}

// ---- Detection on synthesised audio -----------------------------------------------------

std::filesystem::path music(const TempDir& dir, int key, double seconds, double a4 = 440.0) {
  keytempo_synth::Track t;
  t.key = key;
  t.seconds = seconds;
  t.a4 = a4;
  t.bpm = 120.0;
  // The file name holds only the key, so a second call with the same key and directory overwrites
  // the first file.
  return keytempo_synth::write_wav(dir / ("k" + std::to_string(key) + ".wav"), keytempo_synth::render(t), t.rate);
}

// The key of a file as the scans read it: the key excerpt, then detect with the model file's
// model (none beside the test programs: the profile).
KeyResult scanned_key(const std::filesystem::path& file, double seconds = MAX_SECONDS) {
  return detect(decode(file, seconds), load_model());
}

TEST(Detect, FindsTheKeyOfChordProgressions) {
  // Reading the audio back needs ffmpeg; where it is not installed the test is reported as
  // skipped, not as failed.
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  struct Case {
    int key;
    std::string camelot;
  };
  const std::vector<Case> cases = {{0, "8B"}, {21, "8A"}, {6, "2B"}, {15, "2A"}};
  TempDir dir;
  for (const auto& c : cases) {
    const KeyResult r = scanned_key(music(dir, c.key, 8.0));
    EXPECT_EQ(r.camelot, c.camelot) << key_name(c.key);
    EXPECT_EQ(r.name, key_name(c.key));
    EXPECT_GT(r.confidence, 0.0) << key_name(c.key);
    // Eight seconds are about 172 rows, fewer than the 215 that a remainder needs. A piece shorter
    // than one segment still gets a segment of its own, covering all of it.
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_NEAR(r.segments[0].length, 8.0, 0.3);
    EXPECT_EQ(r.chroma.size(), 12u);
  }
}

TEST(Detect, APieceKeepsOneKeyWhereverItIsCut) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  // G minor's loop i-VI-III-VII and B flat major's I-V-vi-IV share one chord cycle, the
  // minor begun two chords later: as it is cut at one length or another, a loop closes on
  // its tonic, on its relative's chord or between. Whichever of the two the shared cycle
  // reads as, it reads so at every length. A major cadence loop and a loop over a tonic
  // pedal keep their own key.
  struct Case {
    const char* name;
    int key;
    int loop;
    bool pedal;
    int timbre;
    double bpm;
    double a4;
    const char* reads;  // nullptr: G minor or B flat major
  };
  const std::vector<Case> cases = {
      {"G minor, i-VI-III-VII", 19, 3, false, 0, 124.0, 445.0, nullptr},
      {"B flat major, I-V-vi-IV", 10, 3, false, 2, 134.0, 444.0, nullptr},
      {"E major, cadences", 4, 0, false, 1, 118.0, 440.0, "E"},
      {"D major over a tonic pedal", 2, 3, true, 1, 100.0, 442.0, "D"},
  };
  const auto timbres = keytempo_synth::timbres();
  TempDir dir;
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    keytempo_synth::Track t;
    t.key = c.key;
    t.loop = c.loop;
    t.pedal = c.pedal;
    // The modulo keeps the index inside the list however many timbres there are.
    t.timbre = timbres[static_cast<std::size_t>(c.timbre) % timbres.size()];
    t.bpm = c.bpm;
    t.drums = true;
    t.a4 = c.a4;
    for (const auto& samples : keytempo_synth::render_cuts(t, {25.0, 31.0, 37.0, 43.0})) {
      // Every cut is written to the same file, so each has to be scanned before the next one is
      // rendered over it.
      const auto file = keytempo_synth::write_wav(dir / "cut.wav", samples, t.rate);
      keys.push_back(scanned_key(file).name);
    }
    for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_EQ(keys[i], keys[0]) << c.name << ", cut " << i;
    if (c.reads != nullptr)
      EXPECT_EQ(keys[0], c.reads) << c.name;
    else
      EXPECT_TRUE(keys[0] == "Gm" || keys[0] == "Bb") << c.name << ": " << keys[0];
  }
}

TEST(Detect, FollowsARecordingTunedToA445) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  const auto file = music(dir, 7, 10.0, 445.0);
  const auto samples = decode(file, 90);
  const auto peaks = spectral_peaks(samples);
  // The tuning is given in cents from A = 440 Hz: 1200 * log2(445 / 440) is about 19.6, and the
  // estimate may miss it by 2.
  EXPECT_NEAR(estimate_tuning(peaks.hz, peaks.magnitude), 1200.0 * std::log2(445.0 / 440.0), 2.0);
  EXPECT_EQ(scanned_key(file).camelot, "9B");
}

TEST(Detect, LimitsTheAudioAndRefusesTooShortFiles) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  const auto long_file = music(dir, 4, 8.0);
  EXPECT_NEAR(scanned_key(long_file, 5).segments.at(0).length, 5.0, 0.3);
  const auto short_file = music(dir, 5, 2.9);
  // The message is compared as well as the type, which EXPECT_THROW cannot do; the explicit
  // failure covers the case where nothing is thrown.
  try {
    scanned_key(short_file);
    ADD_FAILURE() << "2.9 s accepted";
  } catch (const AudioError& e) {
    EXPECT_STREQ(e.what(), "moins de 3 s d'audio décodé");
  }
  // Just over the three-second limit, this must still be read, which holds the limit in place from
  // the other side of the 2.9 s case.
  const auto three = music(dir, 9, 3.05);
  EXPECT_EQ(scanned_key(three).camelot, "11B");
}

}  // namespace
}  // namespace tessera::keydetect
