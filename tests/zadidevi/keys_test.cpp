/*
 * Checks the conversions between a Key value and its written or numbered forms: musical names,
 * Camelot codes, Open Key codes and the ids 1 to 24 used by Mixxx. One table of 24 rows drives
 * formatting and parsing together, so both directions are held to the same data. The remaining
 * tests cover what the table can't: loose spellings on input, texts and ids that are no key, an
 * absent key, and the names of the notations themselves. Input that can't be read is expected to
 * give an empty optional, not an exception.
 */
#include "zadidevi/keys.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zadidevi::keys {
namespace {

// One key in its four written forms. The tonic counts semitones up from C, so 0 is C and 11 is B.
// The Mixxx id is tonic + 1 for a major key and tonic + 13 for a minor one: A minor has tonic 9
// and id 22.
struct KeyRow {
  int tonic;
  bool minor;
  const char* musical;
  const char* camelot;
  const char* open_key;
  int mixxx;
};

// The 24 keys in every notation.
const std::vector<KeyRow> kAllKeys{
    {0, false, "C", "8B", "1d", 1},     {1, false, "Db", "3B", "8d", 2},    {2, false, "D", "10B", "3d", 3},
    {3, false, "Eb", "5B", "10d", 4},   {4, false, "E", "12B", "5d", 5},    {5, false, "F", "7B", "12d", 6},
    {6, false, "F#", "2B", "7d", 7},    {7, false, "G", "9B", "2d", 8},     {8, false, "Ab", "4B", "9d", 9},
    {9, false, "A", "11B", "4d", 10},   {10, false, "Bb", "6B", "11d", 11}, {11, false, "B", "1B", "6d", 12},
    {0, true, "Cm", "5A", "10m", 13},   {1, true, "Dbm", "12A", "5m", 14},  {2, true, "Dm", "7A", "12m", 15},
    {3, true, "Ebm", "2A", "7m", 16},   {4, true, "Em", "9A", "2m", 17},    {5, true, "Fm", "4A", "9m", 18},
    {6, true, "F#m", "11A", "4m", 19},  {7, true, "Gm", "6A", "11m", 20},   {8, true, "Abm", "1A", "6m", 21},
    {9, true, "Am", "8A", "1m", 22},    {10, true, "Bbm", "3A", "8m", 23},  {11, true, "Bm", "10A", "3m", 24},
};

// The expected texts are also the canonical spellings: tonic 1 is written Db although C# is parsed
// to the same key, and tonic 6 is written F# although Gb is accepted.
TEST(Keys, EveryKeyIsWrittenInEveryNotationAndReadBack) {
  for (const auto& row : kAllKeys) {
    const Key key(row.tonic, row.minor);
    SCOPED_TRACE(row.musical);
    EXPECT_EQ(format_key(key, KeyNotation::MUSICAL), row.musical);
    EXPECT_EQ(format_key(key, KeyNotation::CAMELOT), row.camelot);
    EXPECT_EQ(format_key(key, KeyNotation::OPEN_KEY), row.open_key);
    EXPECT_EQ(mixxx_key_id(key), row.mixxx);
    EXPECT_EQ(parse_key(std::string_view(row.musical)), key);
    EXPECT_EQ(parse_key(std::string_view(row.camelot)), key);
    EXPECT_EQ(parse_key(std::string_view(row.open_key)), key);
    EXPECT_EQ(key_from_mixxx_id(row.mixxx), key);
  }
}

// The limits differ by notation. Camelot takes up to three digits with leading zeros (008A but not
// 0008A), Open Key up to two (01m but not 001m). Letter case is ignored except for a lone m after
// a note name, where Am is minor and AM is major. A second letter b in either case is a flat, so
// AB is A flat. Accidentals wrap around the octave: Cb becomes tonic 11 and B#m becomes tonic 0.
TEST(Keys, ParseReadsEachNotationTolerantly) {
  struct Case {
    std::string text;
    std::optional<Key> expected;
  };
  const Key a_minor(9, true), c_major(0, false), b_major(11, false), d_minor(2, true);
  const Key fsharp_minor(6, true), dflat_major(1, false), a_major(9, false);
  const std::vector<Case> cases{
      // Camelot, and Camelot-shaped texts with a bad number are not retried.
      {"8A", a_minor}, {"8a", a_minor}, {" 8 A ", a_minor}, {"\u00a08\u00a0A\u00a0", a_minor}, {"08A", a_minor},
      {"008A", a_minor}, {"8B", c_major}, {"8b", c_major}, {"0008A", std::nullopt}, {"0A", std::nullopt},
      {"00A", std::nullopt}, {"13B", std::nullopt}, {"99A", std::nullopt}, {"1A", Key(8, true)},
      // Open Key.
      {"1m", a_minor}, {"1M", a_minor}, {"01m", a_minor}, {"1d", c_major}, {"1D", c_major}, {"6d", b_major},
      {"12m", d_minor}, {"0m", std::nullopt}, {"13d", std::nullopt}, {"001m", std::nullopt},
      // Note names.
      {"F#m", fsharp_minor}, {"F\u266Fm", fsharp_minor}, {"F sharp minor", fsharp_minor}, {"f#min", fsharp_minor},
      {"Gbm", fsharp_minor}, {"G\u266D m", fsharp_minor}, {"Db major", dflat_major}, {"C#", dflat_major},
      {"Dbmaj", dflat_major}, {"c sharp", dflat_major}, {"D flat M", dflat_major}, {"Am", a_minor},
      {"amin", a_minor}, {"A minor", a_minor}, {"AM", a_major}, {"A", a_major}, {"a", a_major}, {"Amaj", a_major},
      {"Cb", Key(11, false)}, {"B#m", Key(0, true)}, {"AB", Key(8, false)}, {"EBM", Key(3, false)},
      {"E#", Key(5, false)}, {"Fb", Key(4, false)},
      // Not keys.
      {"", std::nullopt}, {"   ", std::nullopt}, {"Bbb", std::nullopt}, {"H", std::nullopt},
      {"Cmaj7", std::nullopt}, {"8C", std::nullopt}, {"C#m key", std::nullopt}, {"A minor key", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_key(std::string_view(c.text)), c.expected) << "'" << c.text << "'";
  }
  // The optional form passes absence through, so a caller can hand over a missing text without
  // testing it first.
  EXPECT_EQ(parse_key(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(parse_key(std::optional<std::string>("5A")), Key(0, true));
}

TEST(Keys, AbsentKeyFormatsAsEmptyText) {
  for (const KeyNotation notation : kKeyNotations) {
    EXPECT_EQ(format_key(std::nullopt, notation), "") << to_string(notation);
  }
  EXPECT_EQ(mixxx_key_id(std::nullopt), std::nullopt);
}

TEST(Keys, MixxxNumbersOutsideOneToTwentyFourAreNoKey) {
  struct Case {
    std::optional<long long> id;
    std::optional<Key> expected;
  };
  const std::vector<Case> cases{{std::nullopt, std::nullopt}, {0, std::nullopt}, {25, std::nullopt},
                                {-1, std::nullopt},           {12, Key(11, false)}, {13, Key(0, true)},
                                {24, Key(11, true)},          {1, Key(0, false)}};
  // The value -999 merely labels a failure for the row whose id is absent; it is not an input.
  for (const auto& c : cases) EXPECT_EQ(key_from_mixxx_id(c.id), c.expected) << c.id.value_or(-999);
  // Going from id to key and back must be the identity over the full range, which also shows that
  // no two ids share a key.
  for (int id = 1; id <= 24; ++id) EXPECT_EQ(mixxx_key_id(key_from_mixxx_id(id)), id);
}

TEST(Keys, NotationTextsRoundTrip) {
  const std::vector<std::pair<KeyNotation, std::string>> cases{
      {KeyNotation::CAMELOT, "camelot"}, {KeyNotation::OPEN_KEY, "open_key"}, {KeyNotation::MUSICAL, "musical"}};
  for (const auto& [notation, name] : cases) {
    EXPECT_EQ(to_string(notation), name);
    EXPECT_EQ(key_notation_from_text(name), notation);
  }
  // Notation names are matched exactly, unlike the key texts, where case is mostly ignored.
  EXPECT_EQ(key_notation_from_text("Camelot"), std::nullopt);
}

}  // namespace
}  // namespace zadidevi::keys
