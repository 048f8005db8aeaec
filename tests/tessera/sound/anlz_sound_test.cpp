// Sound fingerprints decoded from MessagePack bytes that the tests pack, and the questions
// the sound index answers on small indexes with known answers.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "anlz_fixture.hpp"
#include "tessera/sound/anlz.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessera::anlz;
using testing_support::TempDir;
using testing_support::write_file;
using namespace anlz_fixture;

// These inputs give an empty result, not an exception: either the bytes are not one whole,
// well-formed MessagePack object, or the object has no "embedding" map whose "d6" is an array of
// 64 values. A d6 of the right length whose values cannot be converted throws instead, as the next
// test expects.
TEST(ParseFingerprint, GivesNothingForWhatIsNotAUsableFingerprint) {
  // 0xc3 opens a two-byte UTF-8 sequence that never gets its second byte. The bad text sits under
  // a key the parser does not use, so the whole object has to be checked, not just the fields
  // read.
  std::string invalid_utf8 = fingerprint({{text("d6"), reals(64, 1.0)}, {text("note"), text("caf\xc3")}});
  std::string truncated = fingerprint({{text("d6"), reals(64, 1.0)}});
  truncated.pop_back();
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The oversized cases put the largest 32-bit length in a header with one byte or none behind it,
  // so the claimed length cannot be trusted for reserving memory. 0xc1 is the byte MessagePack
  // leaves unassigned, 0xc0 is a complete nil and so a second object, and a timestamp extension
  // (type -1) may have 4, 8 or 12 bytes but not 3.
  const std::vector<Case> cases{
      {"empty file", ""},
      {"63 values", fingerprint({{text("d6"), reals(63, 1.0)}})},
      {"65 values", fingerprint({{text("d6"), reals(65, 1.0)}})},
      {"d6 not an array", fingerprint({{text("d6"), real(1.0)}})},
      {"d6 as bytes", fingerprint({{text("d6"), [](Packer& p) { p.pack_bin(64).pack_bin_body(std::string(64, 'a').data(), 64); }}})},
      {"no d6", fingerprint({{text("d5"), reals(64, 1.0)}})},
      {"embedding not a map", pack(map({{text("embedding"), reals(64, 1.0)}}))},
      {"no embedding", pack(map({{text("d6"), reals(64, 1.0)}}))},
      {"key as bytes, not text", pack(map({{[](Packer& p) { p.pack_bin(9).pack_bin_body("embedding", 9); },
                                            map({{text("d6"), reals(64, 1.0)}})}}))},
      {"top level not a map", pack(array({map({{text("embedding"), map({{text("d6"), reals(64, 1.0)}})}})}))},
      {"bytes after the object", fingerprint({{text("d6"), reals(64, 1.0)}}) + "\xc0"},
      {"cut short", truncated},
      {"invalid UTF-8 in an ignored text", invalid_utf8},
      {"array claiming four billion entries", std::string("\xdd\xff\xff\xff\xff\x01", 6)},
      {"map claiming four billion entries", std::string("\xdf\xff\xff\xff\xff\x01", 6)},
      {"text claiming four gigabytes", std::string("\xdb\xff\xff\xff\xff", 5)},
      {"reserved byte", std::string("\xc1", 1)},
      {"bad timestamp", fingerprint({{text("d6"), reals(64, 1.0)},
                                     {text("t"), [](Packer& p) { p.pack_ext(3, -1).pack_ext_body("abc", 3); }}})},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_fingerprint(c.bytes)) << c.name;
}

TEST(ParseFingerprint, FailsOnValuesThatCannotBeConverted) {
  // 63 numbers and a text make 64 values, so the length is right and the failure comes from
  // converting the last one.
  std::vector<Value> d6_with_text(63, real(1.0));
  d6_with_text.push_back(text("x"));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The d5, d12 and d4 cases carry a usable d6, so the throw comes from the other field. 65 and 63
  // numbers do not divide into rows of 64, and rows of 64 and 32 have no common width. A text is
  // refused when it holds no number: "beaucoup" throws here, while "0.7" is read as a value in
  // ReadsVocalShareAndDuration.
  const std::vector<Case> cases{
      {"text in d6", fingerprint({{text("d6"), array(d6_with_text)}})},
      {"null in d6", fingerprint({{text("d6"), array(std::vector<Value>(64, nil()))}})},
      {"d5 of 65 numbers", fingerprint({{text("d6"), ramp()}, {text("d5"), reals(65, 1.0)}})},
      {"d5 of 63 numbers", fingerprint({{text("d6"), ramp()}, {text("d5"), reals(63, 1.0)}})},
      {"d5 with a text", fingerprint({{text("d6"), ramp()}, {text("d5"), array({reals(64, 1.0), text("x")})}})},
      {"d5 with ragged rows", fingerprint({{text("d6"), ramp()}, {text("d5"), array({reals(64, 1.0), reals(32, 1.0)})}})},
      {"d5 a number", fingerprint({{text("d6"), ramp()}, {text("d5"), real(3.0)}})},
      {"d5 a text", fingerprint({{text("d6"), ramp()}, {text("d5"), text("abc")}})},
      {"d12 a word", fingerprint({{text("d6"), ramp()}, {text("d12"), text("beaucoup")}})},
      {"d4 an array", fingerprint({{text("d6"), ramp()}, {text("d4"), reals(2, 1.0)}})},
      {"d4 a map", fingerprint({{text("d6"), ramp()}, {text("d4"), map({{text("a"), real(1.0)}})}})},
  };
  for (const auto& c : cases) EXPECT_THROW(parse_fingerprint(c.bytes), FingerprintError) << c.name;
}

TEST(ParseFingerprint, NormalisesTheVector) {
  // 3 and -4 give a length of 5, hence 0.6 and -0.8. The array also mixes a real with integers.
  std::vector<Value> pair(64, integer(0));
  pair[0] = real(3.0);
  pair[5] = integer(-4);
  struct Case {
    const char* name;
    Value d6;
    std::vector<std::pair<int, float>> expected;  // (position, value); every other value 0
  };
  // 64 equal positive values x have length 8x, so each becomes 1/8 whatever x is: 2.0 / 16 for the
  // reals, 1 / 8 for true.
  std::vector<std::pair<int, float>> eighths;
  for (int i = 0; i < 64; ++i) eighths.emplace_back(i, 0.125f);
  // The all-zero vector has no length to divide by and must come back as zeros, not NaN.
  const std::vector<Case> cases{
      {"64 values 2.0", reals(64, 2.0), eighths},
      {"integers", array(pair), {{0, 0.6f}, {5, -0.8f}}},
      {"all zeros", reals(64, 0.0), {}},
      {"booleans count as numbers", array(std::vector<Value>(64, [](Packer& p) { p.pack_true(); })), eighths},
  };
  for (const auto& c : cases) {
    const auto f = parse_fingerprint(fingerprint({{text("d6"), c.d6}}));
    ASSERT_TRUE(f) << c.name;
    Vector expected{};
    for (auto [i, x] : c.expected) expected[static_cast<std::size_t>(i)] = x;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(f->vector[i], expected[i]) << c.name << " at " << i;
  }
  const auto ramp_print = parse_fingerprint(fingerprint({{text("d6"), ramp()}}));
  ASSERT_TRUE(ramp_print);
  double length = 0.0;
  for (float x : ramp_print->vector) length += static_cast<double>(x) * x;
  EXPECT_NEAR(std::sqrt(length), 1.0, 1e-6);
  // Scaling keeps the ratio between the ramp's last value and its first.
  EXPECT_FLOAT_EQ(ramp_print->vector[63] / ramp_print->vector[0], 64.0f);
}

TEST(ParseFingerprint, ReadsSegmentsFlatOrAsRows) {
  std::vector<Value> row_a, row_b, flat;
  for (int i = 0; i < 64; ++i) {
    row_a.push_back(real(i * 0.5));
    row_b.push_back(integer(-i));
  }
  // Row a, then row b: value 127 of the flat form is row_b[63] = -63 and must land at segment (1,
  // 63).
  flat = row_a;
  flat.insert(flat.end(), row_b.begin(), row_b.end());
  struct Case {
    const char* name;
    std::optional<Value> d5;
    Eigen::Index rows;
  };
  // Null, false, zero and an empty array count as no segments, like a missing d5. The nesting of
  // the rest does not matter as long as the values fill rows of 64: two rows of two 32-value
  // halves lie one level deeper but flatten to the same 128 numbers.
  const std::vector<Case> cases{
      {"no d5", std::nullopt, 0},
      {"null d5", nil(), 0},
      {"empty d5", array({}), 0},
      {"false d5", [](Packer& p) { p.pack_false(); }, 0},
      {"zero d5", integer(0), 0},
      {"flat 128", array(flat), 2},
      {"two rows", array({array(row_a), array(row_b)}), 2},
      {"two rows of two halves", array({array({array({row_a.begin(), row_a.begin() + 32}), array({row_a.begin() + 32, row_a.end()})}),
                                        array({array({row_b.begin(), row_b.begin() + 32}), array({row_b.begin() + 32, row_b.end()})})}),
       2},
      {"rows that are empty", array({array({}), array({})}), 0},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<Value, Value>> entries{{text("d6"), ramp()}};
    // A case without a value leaves the key out, which is a different input from a key holding
    // nil.
    if (c.d5) entries.emplace_back(text("d5"), *c.d5);
    const auto f = parse_fingerprint(fingerprint(entries));
    ASSERT_TRUE(f) << c.name;
    ASSERT_EQ(f->segments.rows(), c.rows) << c.name;
    ASSERT_EQ(f->segments.cols(), EMBEDDING_DIM) << c.name;
    if (c.rows == 2) {
      EXPECT_FLOAT_EQ(f->segments(0, 10), 5.0f) << c.name;  // as stored, not normalised
      EXPECT_FLOAT_EQ(f->segments(1, 63), -63.0f) << c.name;
    }
  }
}

TEST(ParseFingerprint, ReadsVocalShareAndDuration) {
  struct Case {
    const char* name;
    std::optional<Value> d12, d4;
    double vocal, seconds;
  };
  // Missing, null, zero and false read as 0.0. 0.5 and 90.5 have exact 32-bit forms, so widening
  // them to double loses nothing and the comparison can be exact. Text is converted when it holds
  // a number, even with spaces around it.
  const std::vector<Case> cases{
      {"missing", std::nullopt, std::nullopt, 0.0, 0.0},
      {"null", nil(), nil(), 0.0, 0.0},
      {"zero", integer(0), real(0.0), 0.0, 0.0},
      {"false", [](Packer& p) { p.pack_false(); }, [](Packer& p) { p.pack_false(); }, 0.0, 0.0},
      {"reals", real(0.3), real(215.25), 0.3, 215.25},
      {"integers", integer(1), integer(180), 1.0, 180.0},
      {"32-bit real", [](Packer& p) { p.pack_float(0.5f); }, [](Packer& p) { p.pack_float(90.5f); }, 0.5, 90.5},
      {"numbers written as text", text("0.7"), text(" 201.5 "), 0.7, 201.5},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<Value, Value>> entries{{text("d6"), ramp()}};
    if (c.d12) entries.emplace_back(text("d12"), *c.d12);
    if (c.d4) entries.emplace_back(text("d4"), *c.d4);
    const auto f = parse_fingerprint(fingerprint(entries));
    ASSERT_TRUE(f) << c.name;
    EXPECT_DOUBLE_EQ(f->vocal, c.vocal) << c.name;
    EXPECT_DOUBLE_EQ(f->seconds, c.seconds) << c.name;
  }
}

TEST(ParseFingerprint, AcceptsKeysOfAnyTypeAndKeepsTheLastOfARepeatedKey) {
  // Integer, array and real keys are passed over, not refused. The second "embedding" replaces the
  // first whole instead of merging with it, so the 0.1 under d12 is lost; inside it, the later d4
  // of 8.0 replaces 7.0.
  const std::string bytes = pack(map({
      {integer(7), text("ignored")},
      {array({integer(1)}), nil()},
      {text("embedding"), map({{text("d6"), reals(64, 1.0)}, {text("d12"), real(0.1)}})},
      {text("embedding"), map({{real(1.5), nil()}, {text("d6"), reals(64, 2.0)}, {text("d4"), real(7.0)}, {text("d4"), real(8.0)}})},
  }));
  const auto f = parse_fingerprint(bytes);
  ASSERT_TRUE(f);
  EXPECT_DOUBLE_EQ(f->vocal, 0.0);  // the later "embedding" has none
  EXPECT_DOUBLE_EQ(f->seconds, 8.0);
}

TEST(ReadFingerprint, ReadsAFileAndGivesNothingForWhatCannotBeRead) {
  TempDir dir;
  write_file(dir / "ANLZ0000.3EX", fingerprint({{text("d6"), reals(64, 2.0)}, {text("d4"), real(300.0)}}));
  // This path exists and bears the right suffix, but no bytes can be read from it.
  fs::create_directory(dir / "folder.3EX");
  const auto f = read_fingerprint(dir / "ANLZ0000.3EX");
  ASSERT_TRUE(f);
  EXPECT_FLOAT_EQ(f->vector[17], 0.125f);
  EXPECT_DOUBLE_EQ(f->seconds, 300.0);
  EXPECT_FALSE(read_fingerprint(dir / "missing.3EX"));
  EXPECT_FALSE(read_fingerprint(dir / "folder.3EX"));
}

// ---------------------------------------------------------------------------
// The index

// A unit vector at `degrees` in the plane of the first two axes.
Vector at_angle(double degrees) {
  // Two such vectors score the cosine of the angle between them, because their dot product is cos
  // a cos b + sin a sin b. Expected scores can therefore be written as angles.
  Vector v{};
  v[0] = static_cast<float>(std::cos(degrees * std::numbers::pi / 180.0));
  v[1] = static_cast<float>(std::sin(degrees * std::numbers::pi / 180.0));
  return v;
}

// Builds an index whose row order is the order of `rows`. A repeated id keeps both rows, and an id
// missing from `durations` gets no entry in `seconds`, which the twin tests rely on.
SoundIndex make_index(const std::vector<std::pair<std::string, Vector>>& rows,
                      const std::vector<std::pair<std::string, double>>& durations = {}) {
  std::vector<std::string> ids;
  Matrix vectors(static_cast<Eigen::Index>(rows.size()), EMBEDDING_DIM);
  base::OrderedMap<double> vocal, seconds;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ids.push_back(rows[r].first);
    for (int c = 0; c < EMBEDDING_DIM; ++c) vectors(static_cast<Eigen::Index>(r), c) = rows[r].second[static_cast<std::size_t>(c)];
    vocal.insert_or_assign(rows[r].first, 0.5);
  }
  for (const auto& [id, s] : durations) seconds.insert_or_assign(id, s);
  return SoundIndex(std::move(ids), std::move(vectors), std::move(vocal), std::move(seconds));
}

// a at 0°, b at 10°, c at 30°, d at 90°, z the zero vector.
SoundIndex compass() {
  return make_index({{"a", at_angle(0)}, {"b", at_angle(10)}, {"c", at_angle(30)}, {"d", at_angle(90)}, {"z", Vector{}}});
}

// A direction drawn uniformly at random.
Vector random_unit(std::mt19937& random) {
  // Independent normal values have no preferred direction, so scaling them to length 1 spreads the
  // vectors evenly over the sphere; values drawn uniformly from a cube would crowd towards its
  // corners.
  std::normal_distribution<float> normal;
  Vector v;
  double length = 0;
  for (float& x : v) {
    x = normal(random);
    length += static_cast<double>(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(length));
  return v;
}

double cosd(double degrees) { return std::cos(degrees * std::numbers::pi / 180.0); }

TEST(SoundIndex, KnowsItsTracksAndTheirRows) {
  // Both rows of "a" stay, so the size is 3, but lookups go to row 2 at 90°: against b at 10° the
  // score is cos 80°, where row 0 would give cos 10°.
  const SoundIndex index = make_index({{"a", at_angle(0)}, {"b", at_angle(10)}, {"a", at_angle(90)}});
  EXPECT_EQ(index.size(), 3u);
  EXPECT_TRUE(index.contains("b"));
  EXPECT_FALSE(index.contains("x"));
  EXPECT_EQ(index.position().at("a"), 2u);  // the later row of a repeated id wins
  EXPECT_NEAR(*index.similarity("a", "b"), cosd(80), 1e-6);
}

TEST(SoundIndex, ScoresTwoTracks) {
  const SoundIndex index = compass();
  struct Case {
    const char* first;
    const char* second;
    std::optional<double> expected;
  };
  // The zero vector scores 0, even against itself, where dividing by its length would give NaN. An
  // unknown id on either side gives no score, which is distinct from a score of 0.
  const std::vector<Case> cases{
      {"a", "a", 1.0},       {"a", "b", cosd(10)}, {"b", "c", cosd(20)}, {"a", "d", 0.0},
      {"z", "a", 0.0},       {"z", "z", 0.0},      {"x", "a", std::nullopt}, {"a", "x", std::nullopt},
      {"x", "y", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto s = index.similarity(c.first, c.second);
    ASSERT_EQ(s.has_value(), c.expected.has_value()) << c.first << c.second;
    if (s) {
      EXPECT_NEAR(*s, *c.expected, 1e-6) << c.first << c.second;
    }
  }
}

TEST(SoundIndex, ListsTheNearestNeighbours) {
  const SoundIndex index = compass();
  const std::unordered_set<std::string> none;
  // Holds the queried track "a" itself, which must not be listed, and leaves out b, which would
  // otherwise come first.
  const std::unordered_set<std::string> far{"c", "d", "a"};
  struct Case {
    const char* name;
    std::string track;
    std::size_t count;
    const std::unordered_set<std::string>* among;
    std::vector<std::string> expected;
  };
  // The largest size_t as count must still give the four others, which would fail if space were
  // reserved for the count as asked. From c at 30°, b is 20° away and a is 30° away, so b comes
  // first.
  const std::vector<Case> cases{
      {"two nearest", "a", 2, nullptr, {"b", "c"}},
      {"more than there are", "a", 100, nullptr, {"b", "c", "d", "z"}},  // d scores cos 90° in floats, just above 0
      {"the largest count", "a", std::numeric_limits<std::size_t>::max(), nullptr, {"b", "c", "d", "z"}},
      {"from the middle", "c", 1, nullptr, {"b"}},
      {"among a set", "a", 5, &far, {"c", "d"}},
      {"among nothing", "a", 5, &none, {}},
      {"unknown track", "x", 5, nullptr, {}},
  };
  for (const auto& c : cases) {
    const auto found = index.neighbours(c.track, c.count, c.among);
    std::vector<std::string> ids;
    for (const auto& [id, score] : found) {
      ids.push_back(id);
      EXPECT_NEAR(score, *index.similarity(c.track, id), 1e-6) << c.name;
    }
    EXPECT_EQ(ids, c.expected) << c.name;
  }
  EXPECT_EQ(index.neighbours("a").size(), 4u);  // twenty by default, four others exist
}

TEST(SoundIndex, NeighboursMatchAFullSortOnALargerIndex) {
  std::mt19937 random(11);
  std::vector<std::pair<std::string, Vector>> rows;
  for (int r = 0; r < 700; ++r) {
    const Vector v = random_unit(random);
    rows.emplace_back("t" + std::to_string(r), v);
  }
  const SoundIndex index = make_index(rows);
  std::unordered_set<std::string> among;
  // The 100 multiples of 7. The queried t3 is not one of them, so the filtered run has 100
  // candidates and the other 699; a count of 1000 exceeds both.
  for (int r = 0; r < 700; r += 7) among.insert("t" + std::to_string(r));
  // A null set means no restriction. The named pointer and the cast give both list elements the
  // same type, which a braced list in a range-for needs.
  const std::unordered_set<std::string>* everyone = nullptr;
  for (const std::unordered_set<std::string>* set : {everyone, static_cast<const std::unordered_set<std::string>*>(&among)}) {
    for (std::size_t count : {1u, 5u, 40u, 1000u}) {
      // Expected: every other allowed row, sorted by score.
      std::vector<std::pair<double, std::string>> all;
      for (const auto& [id, v] : rows)
        if (id != "t3" && (!set || set->contains(id))) all.emplace_back(*index.similarity("t3", id), id);
      std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
      // The minimum keeps resize from padding the list with empty pairs when fewer than `count`
      // remain.
      all.resize(std::min(all.size(), count));
      const auto found = index.neighbours("t3", count, set);
      ASSERT_EQ(found.size(), all.size()) << count;
      for (std::size_t k = 0; k < found.size(); ++k) EXPECT_EQ(found[k].first, all[k].second) << count << " at " << k;
    }
  }
}

// Drops the scores but keeps the order of the twins, so a test can check both the pairs and how
// they are sorted.
std::vector<std::tuple<std::string, std::string>> pairs_of(const std::vector<Twin>& twins) {
  std::vector<std::tuple<std::string, std::string>> out;
  for (const auto& t : twins) out.emplace_back(t.first, t.second);
  return out;
}

TEST(SoundIndex, FindsSoundTwins) {
  // p and q are one recording, r nearly so; s is another sound, u has no duration.
  const std::vector<std::pair<std::string, Vector>> rows{
      {"p", at_angle(0)}, {"s", at_angle(60)}, {"q", at_angle(0)}, {"r", at_angle(3)}, {"u", at_angle(0.5)}};
  using Pairs = std::vector<std::tuple<std::string, std::string>>;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, double>> durations;
    double threshold;
    double gap;
    Pairs expected;
  };
  // A track without a duration counts as 0 seconds. That keeps u from p at 200 s, and in the third
  // case lets it pair with p (2.0 <= 3) but not with q (3.5). The gap is inclusive: 203 against
  // 200 passes, 203.5 fails. A threshold of 0.995 admits angles up to about 5.7°, so r at 3° is in
  // and s at 60° out; 0.9999 stops near 0.8°, which drops r but keeps u at 0.5°.
  const std::vector<Case> cases{
      {"durations within 3 s", {{"p", 200.0}, {"q", 203.0}, {"r", 200.0}, {"s", 200.0}}, 0.995, 3.0,
       {{"p", "q"}, {"p", "r"}, {"q", "r"}}},
      {"one just too long", {{"p", 200.0}, {"q", 203.5}, {"r", 200.0}, {"s", 200.0}}, 0.995, 3.0, {{"p", "r"}}},
      {"u pairs when the other lasts at most the gap", {{"p", 2.0}, {"q", 3.5}, {"r", 2.5}}, 0.9999, 3.0,
       {{"p", "q"}, {"p", "u"}}},
      {"no durations at all", {}, 0.9999, 3.0, {{"p", "q"}, {"p", "u"}, {"q", "u"}}},
      {"threshold above every score", {}, 1.5, 3.0, {}},
      {"wider gap", {{"p", 200.0}, {"q", 210.0}, {"r", 200.0}, {"s", 200.0}}, 0.995, 20.0, {{"p", "q"}, {"p", "r"}, {"q", "r"}}},
  };
  for (const auto& c : cases) {
    const SoundIndex index = make_index(rows, c.durations);
    const auto twins = index.twins(c.threshold, c.gap);
    EXPECT_EQ(pairs_of(twins), c.expected) << c.name;
    for (std::size_t k = 1; k < twins.size(); ++k) EXPECT_GE(twins[k - 1].score, twins[k].score) << c.name;
  }
}

TEST(SoundIndex, TwinsAreSortedByScoreWithTiesInRowOrder) {
  // Axis vectors: every score is exactly 1 or 0, so the ties are real ones.
  Vector x{}, y{};
  x[0] = 1.0f;
  y[1] = 1.0f;
  const SoundIndex index = make_index({{"a", x}, {"b", y}, {"c", x}, {"d", y}});
  // The threshold is inclusive: at 0.0 the four pairs on different axes, which score exactly 0,
  // are listed after the two that score 1.
  const auto twins = index.twins(0.0, 3.0);
  EXPECT_EQ(pairs_of(twins), (std::vector<std::tuple<std::string, std::string>>{
                                 {"a", "c"}, {"b", "d"}, {"a", "b"}, {"a", "d"}, {"b", "c"}, {"c", "d"}}));
  EXPECT_EQ(twins.front().score, 1.0);
  EXPECT_EQ(twins.back().score, 0.0);
  // An index with no rows has no pairs to compare and must not fail.
  EXPECT_TRUE(make_index({}).twins().empty());
  EXPECT_EQ(make_index({}).size(), 0u);
}

TEST(SoundIndex, TwinsAcrossRowBlocksAreThoseOfTheWholeMatrix) {
  // 513 tracks spread around a circle in 64 dimensions; a few copies planted across the
  // boundary of the first block of 512 rows.
  std::mt19937 random(5);
  std::vector<std::pair<std::string, Vector>> rows;
  for (int r = 0; r < 513; ++r) {
    const Vector v = random_unit(random);
    rows.emplace_back("t" + std::to_string(r), v);
  }
  // Row 511 closes the first block and row 512 is alone in the second, so the copies of row 3 give
  // one pair inside a block (3 and 511) and two across the boundary (3 and 512, 511 and 512). Rows
  // 7 and 400 add one more inside the first block, four in all.
  rows[512].second = rows[3].second;
  rows[511].second = rows[3].second;
  rows[400].second = rows[7].second;
  const SoundIndex index = make_index(rows);
  // No durations are given, so the gap rejects nothing and the score alone decides.
  const auto twins = index.twins();
  // Every pair, compared in doubles: random directions in 64 dimensions are far apart.
  std::vector<std::tuple<std::string, std::string>> expected;
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = i + 1; j < rows.size(); ++j) {
      double dot = 0;
      for (std::size_t k = 0; k < rows[i].second.size(); ++k) dot += static_cast<double>(rows[i].second[k]) * rows[j].second[k];
      if (dot >= 0.995) expected.emplace_back(rows[i].first, rows[j].first);
    }
  // Guards the test data: a chance pair among the random rows, or a lost copy, shows here before
  // the index is judged.
  ASSERT_EQ(expected.size(), 4u);
  auto found = pairs_of(twins);
  // Copies score within rounding of 1, so their order by score says nothing; sorting both lists by
  // id compares them as sets.
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

}  // namespace
