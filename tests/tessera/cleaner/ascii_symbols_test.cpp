// Plain ASCII names skip the look-up of each character's category: the two ASCII
// modifier symbols, "^" and "`", are still removed with their note, and the rest of
// ASCII is kept as it stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessera/cleaner/cleaner.hpp"

namespace {

TEST(AsciiSymbols, OnlyTheModifierSymbolsOfAsciiAreRemoved) {
  struct SymbolsCase {
    std::string input;
    std::string value;
    std::vector<std::string> notes;
  };
  const std::vector<SymbolsCase> cases = {
      {"Rock^Roll", "RockRoll", {"symboles retirés"}},
      {"Back`tick", "Backtick", {"symboles retirés"}},
      {"A~B|C<D>E+F=G$H", "A~B|C<D>E+F=G$H", {}},
      {"Plain Name", "Plain Name", {}},
  };
  for (const auto& c : cases) {
    const auto got = tessera::cleaner::explain(c.input);
    EXPECT_EQ(got.value, c.value) << c.input;
    EXPECT_EQ(got.notes, c.notes) << c.input;
  }
}

}  // namespace
