// Phrase sections as rekordbox 6 exports them for devices (masked) read as the unmasked
// ones are; the tests mask the sections they build with their own copy of the key.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "pssi_fixture.hpp"
#include "tessera/sound/anlz.hpp"

namespace {

using namespace tessera::anlz;
using namespace pssi_fixture;
using testing_support::TempDir;
using testing_support::write_file;

// `n` entries with distinct beats and kinds running through every kind number, so that
// each key byte lands on some beat or kind read.
std::vector<Entry> entries(std::uint32_t n) {
  // The starts rise by at least 10 beats from one entry to the next, since i % 7 falls back by 6
  // at most: entry 6 gets beat 103 and kind 7, entry 7 gets beat 113 and kind 8.
  std::vector<Entry> out;
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(Entry{1 + 16 * i + (i % 7), 1 + i % 10});
  return out;
}

TEST(MaskedPssi, ReadsAsTheUnmaskedSectionForEveryMoodCountAndEntrySize) {
  struct Case {
    std::uint32_t mood;
    std::uint32_t count;
    std::uint32_t len_entry;
  };
  const std::vector<Case> cases{{1, 1, 24}, {2, 3, 24}, {3, 19, 24}, {2, 40, 16}, {1, 256, 24}, {3, 300, 64}};
  for (const auto& c : cases) {
    // The end beat lies past the last start: for 19 entries it is 313, and the last entry starts
    // at 1 + 288 + 4 = 293.
    const Section section{.mood = c.mood, .end_beat = 16 * c.count + 9, .len_entry = c.len_entry, .entries = entries(c.count)};
    const auto plain = parse_pssi(section.bytes());
    ASSERT_TRUE(plain) << c.mood << " " << c.count;
    ASSERT_EQ(plain->phrases.size(), c.count);
    const auto hidden = masked(section.bytes());
    // Fails if masking left the bytes from 18 on as they were; the comparison below would then
    // pass on two readings of the same bytes.
    ASSERT_NE(hidden.substr(18), section.bytes().substr(18));
    const auto read = parse_pssi(ext_file(hidden));
    ASSERT_TRUE(read) << c.mood << " " << c.count;
    EXPECT_EQ(*read, *plain) << c.mood << " " << c.count << " " << c.len_entry;
  }
}

TEST(MaskedPssi, GivesTheWorkedExampleFromAFile) {
  TempDir dir;
  const auto file = dir / "ANLZ0000.EXT";
  // Mood and end beat stay at the fixture's defaults, which read as "moyen" and 161.
  write_file(file, ext_file(masked(Section{.entries = {{1, 1}, {33, 2}, {97, 9}}}.bytes())));
  const auto s = read_structure(file);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mood, "moyen");
  EXPECT_EQ(s->end_beat, 161);
  EXPECT_EQ(s->phrases, (std::vector<Phrase>{{"intro", 1, 33}, {"couplet", 33, 97}, {"refrain", 97, 161}}));
}

TEST(MaskedPssi, KeepsTheSameBoundsAsTheUnmaskedForm) {
  struct Case {
    const char* name;
    Section section;
    bool read;
  };
  // Each case that is refused has one value out of range, so the refusal comes from that value.
  // Entry sizes 16 and 64 are the accepted limits, 15 and 65 the first sizes outside them.
  const std::vector<Case> cases{
      {"mood 0", Section{.mood = 0, .entries = entries(3)}, false},
      {"mood 4", Section{.mood = 4, .entries = entries(3)}, false},
      {"entry of 15 bytes", Section{.len_entry = 15, .entries = entries(3)}, false},
      {"entry of 16 bytes", Section{.len_entry = 16, .entries = entries(3)}, true},
      {"entry of 64 bytes", Section{.len_entry = 64, .entries = entries(3)}, true},
      {"entry of 65 bytes", Section{.len_entry = 65, .entries = entries(3)}, false},
      {"no entry", Section{.entries = {}}, false},
      {"4001 entries", Section{.len_entry = 16, .entries = entries(4001)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pssi(masked(c.section.bytes())).has_value(), c.read) << c.name;
}

TEST(MaskedPssi, CutShortDataKeepsTheEntriesThatFit) {
  const Section section{.entries = entries(4)};
  // Masked whole and cut afterwards, so the reader has to undo the mask with just the header and
  // the bytes that remain.
  const std::string whole = masked(section.bytes());
  // Entries of 24 bytes from offset 32; the fourth needs bytes up to 32 + 3 * 24 + 6.
  for (const auto& [length, expected] : std::vector<std::pair<std::size_t, std::size_t>>{
           {31, 0}, {37, 0}, {38, 1}, {109, 3}, {110, 4}}) {
    const auto s = parse_pssi(whole.substr(0, length));
    // No structure counts as zero phrases here.
    EXPECT_EQ(s ? s->phrases.size() : 0u, expected) << length;
    if (s) {
      // The unmasked section cut at the same place gives the beats to expect.
      const auto plain = parse_pssi(section.bytes().substr(0, length));
      ASSERT_TRUE(plain);
      for (std::size_t i = 0; i < expected; ++i) EXPECT_EQ(s->phrases[i].beat, plain->phrases[i].beat) << length;
    }
  }
}

}  // namespace
