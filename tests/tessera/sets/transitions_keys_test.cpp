// Key texts on the Camelot wheel: every accepted spelling of the 24 keys, the texts that
// must be refused, and the relation of every class of key pairs.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tessera/sets/transitions.hpp"

namespace {

namespace tr = tessera::transitions;

// Each row gives its names in both modes: minor names must read to the row's number with the
// letter A, major names to the same number with B. "G#m" in the first row must give the position
// {1, 'A'} and the text "1A".
TEST(CamelotWheel, EveryNameOfTheWheelReadsToItsPlace) {
  // number, minor names, major names (the sharp and flat signs stand for # and b).
  struct Row {
    int number;
    std::vector<std::string> minor;
    std::vector<std::string> major;
  };
  const std::vector<Row> wheel = {
      {1, {"G#m", "Abm", "A♭m"}, {"B", "Cb", "C♭"}},   {2, {"D#m", "Ebm", "D♯m"}, {"F#", "Gb", "F♯"}},
      {3, {"A#m", "Bbm"}, {"C#", "Db"}},               {4, {"Fm", "E#m"}, {"Ab", "G#", "A♭"}},
      {5, {"Cm", "B#m"}, {"Eb", "D#"}},                {6, {"Gm"}, {"Bb", "A#"}},
      {7, {"Dm"}, {"F", "E#"}},                        {8, {"Am"}, {"C", "B#"}},
      {9, {"Em", "Fbm"}, {"G"}},                       {10, {"Bm", "Cbm"}, {"D"}},
      {11, {"F#m", "Gbm"}, {"A"}},                     {12, {"C#m", "Dbm"}, {"E", "Fb"}},
  };
  std::set<std::string> places;
  for (const auto& row : wheel) {
    // The braces build a temporary list of two pairs that lives as long as the loop. Both pairs
    // need the same type, a vector of names with a char, or the list would not deduce.
    for (const auto& [names_of_mode, letter] : {std::pair{row.minor, 'A'}, std::pair{row.major, 'B'}}) {
      for (const auto& name : names_of_mode) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tr::wheel_position(name), (tr::WheelPosition{row.number, letter}));
        EXPECT_EQ(tr::camelot(name), std::to_string(row.number) + letter);
        // Both notations of one key are the same key.
        EXPECT_EQ(tr::key_relation(name, std::to_string(row.number) + letter), tr::SAME);
        // Enharmonic names insert the same text, so the set grows by one for a row and mode
        // however many spellings it has. The 24 at the end is 12 rows times 2 modes, and it also
        // catches two rows of the table sharing a number.
        places.insert(std::to_string(row.number) + letter);
      }
    }
  }
  EXPECT_EQ(places.size(), 24u);
}

TEST(CamelotWheel, SpellingsAndRefusals) {
  struct Case {
    std::string key;
    // Absent when the key must be refused; otherwise the one normal form, without leading zeros
    // and with a capital letter.
    std::optional<std::string> camelot;
  };
  // The limits worth knowing: the number may have up to three digits, so "008A" reads but "0008A"
  // does not, and zero is refused however it is padded. One ordinary space before "minor" is
  // accepted, while a tab or a no-break space there is refused, although both are trimmed at the
  // ends.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\t\u00A0", std::nullopt},
      {"8a", "8A"},
      {" 8 A ", "8A"},
      {"\t8A\n", "8A"},
      {"\u00A08A\u2003", "8A"},  // no-break space and em space around: trimmed
      {"08a", "8A"},
      {"008A", "8A"},
      {"012A", "12A"},
      {"1B", "1B"},
      {"12b", "12B"},
      {"0A", std::nullopt},
      {"00A", std::nullopt},
      {"0B", std::nullopt},
      {"13B", std::nullopt},
      {"0008A", std::nullopt},
      {"100A", std::nullopt},
      {"8C", std::nullopt},
      {"Am", "8A"},
      {"AM", "8A"},
      {"A minor", "8A"},
      {"A min", "8A"},
      {"a minor", "8A"},
      {"AMINOR", "8A"},
      {"A", "11B"},
      {"A major", "11B"},
      {"Amaj", "11B"},
      {"AMAJOR", "11B"},
      {"A♭m", "1A"},
      {"Abm", "1A"},
      {"Cb", "1B"},
      {"E#", "7B"},
      {"Fb", "12B"},
      {"B#", "8B"},
      {"CM", "5A"},  // a capital M still means minor here
      {"AB", "4B"},  // a capital B after the note is the flat sign
      {"bbm", "3A"},
      {"c", "8B"},
      {"H", std::nullopt},
      {"Hm", std::nullopt},
      {"C##", std::nullopt},
      {"Cbb", std::nullopt},
      {"A-minor", std::nullopt},
      {"Am7", std::nullopt},
      {"8A/9A", std::nullopt},
      {"1m", std::nullopt},
      {"A\tminor", std::nullopt},
      {"A\u00A0minor", std::nullopt},
      {"Amajor7", std::nullopt},
      {"m", std::nullopt},
      {"#", std::nullopt},
  };
  for (const auto& c : cases) {
    // The brackets keep empty and blank keys visible in the failure message.
    SCOPED_TRACE("[" + c.key + "]");
    EXPECT_EQ(tr::camelot(c.key), c.camelot);
    // The value is already checked through the text, so here it is enough that both functions
    // accept and refuse the same keys.
    EXPECT_EQ(tr::wheel_position(c.key).has_value(), c.camelot.has_value());
  }
}

TEST(KeyRelation, EveryClassOfPairs) {
  struct Case {
    std::string first;
    std::string second;
    // Absent when two readable keys are unrelated, and also when one of the two cannot be read.
    std::optional<std::string_view> relation;
  };
  // The order of a pair matters for relatives: the result names the mode of the second key, so 8A
  // to 8B is RELATIVE_MAJOR and 8B to 8A is RELATIVE_MINOR. Neighbours wrap round, which makes 12A
  // and 1A one step apart.
  const std::vector<Case> cases = {
      {"8A", "Am", tr::SAME},
      {"8A", "8A", tr::SAME},
      {"C", "8B", tr::SAME},
      {"8A", "9A", tr::NEIGHBOUR},
      {"9A", "8A", tr::NEIGHBOUR},
      {"12A", "1A", tr::NEIGHBOUR},
      {"1A", "12A", tr::NEIGHBOUR},
      {"C", "G", tr::NEIGHBOUR},
      {"8B", "7B", tr::NEIGHBOUR},
      {"8A", "10A", std::nullopt},  // two steps
      {"8A", "2A", std::nullopt},   // across the wheel
      {"11B", "1B", std::nullopt},  // two steps through 12
      {"8A", "8B", tr::RELATIVE_MAJOR},
      {"8B", "8A", tr::RELATIVE_MINOR},
      {"Am", "C", tr::RELATIVE_MAJOR},
      {"C", "Am", tr::RELATIVE_MINOR},
      {"8A", "9B", std::nullopt},  // diagonal
      {"8A", "7B", std::nullopt},
      {"8A", "", std::nullopt},
      {"", "8A", std::nullopt},
      {"", "", std::nullopt},
      {"13A", "1A", std::nullopt},
      {"8A", "H", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " -> " + c.second);
    EXPECT_EQ(tr::key_relation(c.first, c.second), c.relation);
  }
}

TEST(KeyRelation, OverTheWholeWheelEachKeyRelatesToFourKeys) {
  std::vector<std::string> codes;
  for (int n = 1; n <= 12; ++n)
    for (char letter : {'A', 'B'}) codes.push_back(std::to_string(n) + letter);
  // Runs over all 576 ordered pairs, a key with itself included, which is where the single SAME of
  // each key comes from.
  for (const auto& a : codes) {
    std::map<std::string_view, int> counts;
    for (const auto& b : codes) {
      const auto forward = tr::key_relation(a, b);
      const auto backward = tr::key_relation(b, a);
      if (!forward) {
        EXPECT_FALSE(backward) << a << " " << b;
        // Leaves before the optional is dereferenced below.
        continue;
      }
      // A relation gets an entry only once it occurs, so comparing the whole map also fails on a
      // relation that should not be there.
      ++counts[*forward];
      // Same and neighbour read both ways; the relative names the other mode backwards.
      if (*forward == tr::RELATIVE_MAJOR)
        EXPECT_EQ(backward, tr::RELATIVE_MINOR);
      else if (*forward == tr::RELATIVE_MINOR)
        EXPECT_EQ(backward, tr::RELATIVE_MAJOR);
      else
        EXPECT_EQ(backward, forward);
    }
    // A code ends in its mode letter, whether its number has one digit or two.
    const bool minor = a.back() == 'A';
    // For 1A this means 1A itself, the neighbours 12A and 2A, and the relative major 1B.
    const std::map<std::string_view, int> expected{
        {tr::SAME, 1}, {tr::NEIGHBOUR, 2}, {minor ? tr::RELATIVE_MAJOR : tr::RELATIVE_MINOR, 1}};
    EXPECT_EQ(counts, expected) << a;
  }
}

}  // namespace
