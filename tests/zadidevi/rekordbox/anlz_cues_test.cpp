/*
 * Checks how cue points and loops are written to and read from the two binary cue lists of a
 * Rekordbox analysis file, the basic PCOB and the extended PCO2. Small builders make Cue values,
 * pcob or pco2 turns them into section bytes, and the tests compare those bytes at fixed offsets.
 * The same bytes, often patched by hand, then go through pcob_cues or pco2_cues to show what a
 * damaged list yields. The last tests work a level higher: read_cues merges the lists of two
 * parsed files, and cue_lists divides one set of cues into a hot and a memory list.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zadidevi/rekordbox/anlz.hpp"

namespace {

using namespace zadidevi;
using namespace zadidevi::rekordbox::anlz;

// Takes ints so that values above 127, such as 0xFF, can be listed without a narrowing error; the
// cast keeps the low eight bits.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Each char passes through unsigned char first, because a signed char of 0xE8 would spread its
// sign over the higher bytes. Nothing checks the bounds: four bytes must exist from the offset on.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16 |
         std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8 | std::uint32_t{static_cast<unsigned char>(s[at + 3])};
}
std::uint16_t u16_at(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}

Cue point(double ms, std::optional<int> slot = {}) {
  Cue c;
  c.position_ms = ms;
  c.slot = slot;
  return c;
}
// The end is not compared with the start, since the tests also need empty, backward and negative
// loops.
Cue loop(double from, double to, std::optional<int> slot = {}) {
  Cue c = point(from, slot);
  c.role = CueRole::LOOP;
  c.end_ms = to;
  return c;
}
Cue of_role(CueRole role, double ms, std::optional<int> slot = {}) {
  Cue c = point(ms, slot);
  c.role = role;
  return c;
}

// A LOOP cue whose end is missing, equal to the start or before it is no loop, and neither is an
// INTRO cue with an end; loop_ms then gives NO_LOOP. Halves round to the even millisecond, so
// 5000.5 gives 5000 and 5001.5 gives 5002.
TEST(AnlzCues, LoopPredicates) {
  struct Case {
    Cue cue;
    bool is_loop;
    std::int64_t end;
  } cases[] = {
      {loop(1000, 5000.5), true, 5000},
      {loop(1000, 5001.5), true, 5002},
      {loop(1000, 1000), false, NO_LOOP},
      {loop(1000, 900), false, NO_LOOP},
      {[] { Cue c = loop(0, 100); c.end_ms.reset(); return c; }(), false, NO_LOOP},
      {[] { Cue c = of_role(CueRole::INTRO, 0); c.end_ms = 500; return c; }(), false, NO_LOOP},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stored_as_loop(c.cue), c.is_loop);
    EXPECT_EQ(loop_ms(c.cue), c.end);
  }
}

// The list header takes 24 bytes: list type at 12, entry count at 18, and at 20 the index of the
// last entry, or 0xFFFFFFFF in a hot or empty list. Entries take 56 bytes and so start at 24, 80
// and 136.
TEST(AnlzCues, BasicListBytes) {
  EXPECT_EQ(pcob(MEMORY, {}).data, bytes({0x50, 0x43, 0x4F, 0x42, 0, 0, 0, 0x18, 0, 0, 0, 0x18, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(pcob(HOT, {}).data.substr(12, 4), be32(1));

  // Slot 2 is stored as number 3, one above the slot, and 1234 ms as 0x04D2. The section length is
  // 24 + 56 = 80, or 0x50.
  const std::string hot = pcob(HOT, {point(1234, 2)}).data;
  const std::string expected =
      bytes({0x50, 0x43, 0x4F, 0x42, 0, 0, 0, 0x18, 0, 0, 0, 0x50, 0, 0, 0, 1, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF,
             0x50, 0x43, 0x50, 0x54, 0, 0, 0, 0x1C, 0, 0, 0, 0x38, 0, 0, 0, 3, 0, 0, 0, 0, 0, 1, 0, 0,
             0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 3, 0xE8, 0, 0, 4, 0xD2, 0xFF, 0xFF, 0xFF, 0xFF}) +
      std::string(16, '\0');
  EXPECT_EQ(hot, expected);

  const std::string memory = pcob(MEMORY, {loop(1000.4, 5000.6, 4), point(8000)}).data;
  ASSERT_EQ(memory.size(), 136u);
  EXPECT_EQ(u16_at(memory, 18), 2);
  EXPECT_EQ(u32_at(memory, 20), 1u);
  EXPECT_EQ(u32_at(memory, 24 + 12), 0u);  // a memory cue never carries its slot
  // Memory entries are chained: the word at 24 names the previous entry and the word at 26 the
  // next, 0xFFFF meaning none. The first of two holds 0xFFFF and 1, the second 0 and 0xFFFF.
  EXPECT_EQ(u16_at(memory, 24 + 24), 0xFFFF);
  EXPECT_EQ(u16_at(memory, 24 + 26), 1);
  // Type 2 marks a loop, type 1 a point.
  EXPECT_EQ(memory[24 + 28], 2);
  EXPECT_EQ(u32_at(memory, 24 + 32), 1000u);
  EXPECT_EQ(u32_at(memory, 24 + 36), 5001u);
  EXPECT_EQ(u16_at(memory, 80 + 24), 0);
  EXPECT_EQ(u16_at(memory, 80 + 26), 0xFFFF);
  EXPECT_EQ(memory[80 + 28], 1);
  EXPECT_EQ(u32_at(memory, 80 + 36), NO_LOOP);

  // Halves go to the even millisecond; negative positions are written as 0.
  const std::string rounded = pcob(MEMORY, {point(1000.5), point(1001.5), point(-20)}).data;
  EXPECT_EQ(u32_at(rounded, 24 + 32), 1000u);
  EXPECT_EQ(u32_at(rounded, 80 + 32), 1002u);
  EXPECT_EQ(u32_at(rounded, 136 + 32), 0u);
  // A single memory cue: both links empty, last-entry index 0; a hot cue without a slot is number 1.
  const std::string single = pcob(MEMORY, {point(5)}).data;
  EXPECT_EQ(u32_at(single, 20), 0u);
  EXPECT_EQ(u16_at(single, 48), 0xFFFF);
  EXPECT_EQ(u16_at(single, 50), 0xFFFF);
  EXPECT_EQ(u32_at(pcob(HOT, {point(5)}).data, 36), 1u);

  // The count has 16 bits and ends at 65535; likewise 5e9 ms exceeds the 32-bit limit of
  // 4294967295.
  EXPECT_THROW(pcob(MEMORY, std::vector<Cue>(65536, point(0))), FieldError);
  EXPECT_THROW(pcob(MEMORY, {point(5e9)}), FieldError);
  // The start alone would be written as 0, but a negative end is not raised to 0 and is refused.
  EXPECT_THROW(pcob(MEMORY, {loop(-900, -500)}), FieldError);
}

TEST(AnlzCues, BasicListReadsBack) {
  const auto hot = pcob_cues(pcob(HOT, {loop(1000, 2000, 0), point(3000, 5)}));
  ASSERT_EQ(hot.size(), 2u);
  EXPECT_EQ(hot[0], loop(1000, 2000, 0));
  EXPECT_EQ(hot[1], point(3000, 5));
  // The slot does not survive a memory list, so the cue comes back without it.
  const auto memory = pcob_cues(pcob(MEMORY, {point(3000, 5)}));
  EXPECT_EQ(memory, std::vector<Cue>{point(3000)});

  // Type 2 with no end reads as a point; type 1 with an end drops it.
  std::string data = pcob(MEMORY, {loop(10, 20), point(30)}).data;
  // Offset 36 of an entry is its end. The two patches make type byte and end disagree, one in each
  // direction.
  data.replace(24 + 36, 4, be32(NO_LOOP));
  data.replace(80 + 36, 4, be32(77));
  EXPECT_EQ(pcob_cues(Section{"PCOB", data}), (std::vector<Cue>{point(10), point(30)}));

  // A count above the entries present, a foreign tag, and an entry length of 0 all end quietly.
  std::string three = pcob(MEMORY, {point(1), point(2), point(3)}).data;
  three.replace(18, 2, bytes({0, 5}));
  EXPECT_EQ(pcob_cues(Section{"PCOB", three}).size(), 3u);
  std::string foreign = three;
  // Offset 80 is the tag of the second entry. The third is still intact but is not reached:
  // reading stops at a foreign tag instead of skipping it.
  foreign.replace(80, 4, "XXXX");
  EXPECT_EQ(pcob_cues(Section{"PCOB", foreign}).size(), 1u);
  std::string stuck = pcob(MEMORY, {point(1)}).data;
  stuck.replace(18, 2, bytes({0xFF, 0xFF}));
  // With a length of 0 the reader stays on the same entry, so the 16-bit count is what ends the
  // loop and the one cue is returned 65535 times.
  stuck.replace(24 + 8, 4, be32(0));
  EXPECT_EQ(pcob_cues(Section{"PCOB", stuck}).size(), 65535u);

  // Truncated: no count, or an entry with fewer than 40 bytes.
  EXPECT_THROW(pcob_cues(Section{"PCOB", "PCOB" + be32(24)}), FieldError);
  // 39 bytes cut the end field, which fills offsets 36 to 39, by its last byte.
  EXPECT_THROW(pcob_cues(Section{"PCOB", pcob(MEMORY, {point(1)}).data.substr(0, 24 + 39)}), FieldError);
}

// The extended header takes 20 bytes, with the list type at 12 and the count at 16. An entry
// without a name takes 88: number at 12, type at 16, position at 20, end at 24, loop beats at 36
// and 38, name length at 40, then the colour.
TEST(AnlzCues, ExtendedListBytes) {
  EXPECT_EQ(pco2(HOT, {}, 120).data,
            bytes({0x50, 0x43, 0x4F, 0x32, 0, 0, 0, 0x14, 0, 0, 0, 0x14, 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(pco2(MEMORY, {}, 120).data.substr(12, 4), be32(0));

  Cue coloured = point(1000, 0);
  coloured.colour = 0x28E214;
  const std::string entry = pco2(HOT, {coloured}, 120).data.substr(20);
  const std::string expected = "PCP2" + be32(16) + be32(88) + be32(1) +
                               bytes({1, 0, 3, 0xE8}) + be32(1000) + be32(NO_LOOP) +
                               bytes({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + be32(0) +
                               bytes({0x0A, 0x28, 0xE2, 0x14}) + std::string(40, '\0');
  EXPECT_EQ(entry, expected);

  Cue named = point(0, 1);
  named.name = "A";
  const std::string with_name = pco2(HOT, {named}, 120).data.substr(20);
  // The name is stored as UTF-16 with a closing NUL: "A" takes 4 bytes, which lengthens the entry
  // from 88 to 92 and moves the colour behind it.
  EXPECT_EQ(u32_at(with_name, 8), 92u);
  EXPECT_EQ(u32_at(with_name, 40), 4u);
  EXPECT_EQ(with_name.substr(44, 4), bytes({0, 0x41, 0, 0}));

  // A colour outside the palette gets code 0 but keeps its RGB bytes. The same cue in a memory
  // list loses its colour and its number.
  Cue off_palette = point(0, 2);
  off_palette.colour = 0xCC0000;
  EXPECT_EQ(pco2(HOT, {off_palette}, 120).data.substr(20 + 44, 4), bytes({0, 0xCC, 0, 0}));
  const std::string as_memory = pco2(MEMORY, {off_palette}, 120).data.substr(20);
  EXPECT_EQ(as_memory.substr(44, 4), bytes({0, 0, 0, 0}));
  EXPECT_EQ(u32_at(as_memory, 12), 0u);

  // At 128 BPM a beat lasts 468.75 ms, so 1875 ms is 4 beats and 1900 ms is no whole number of
  // them. A small error is tolerated: 461 ms (0.983 beats) counts as 1, 459 ms (0.979) does not.
  // Without a tempo nothing can be counted.
  struct Loop {
    double to;
    double bpm;
    int numerator;
  } loops[] = {{1875, 128, 4}, {1900, 128, 0}, {1875, 0, 0}, {459, 128, 0}, {461, 128, 1}};
  for (const auto& l : loops) {
    const std::string e = pco2(MEMORY, {loop(0, l.to)}, l.bpm).data.substr(20);
    EXPECT_EQ(u16_at(e, 36), l.numerator) << l.to << " at " << l.bpm;
    EXPECT_EQ(u16_at(e, 38), l.numerator ? 1 : 0);
  }
  EXPECT_EQ(rekordbox_cue_code(0xDE44CF), 1);
  EXPECT_EQ(rekordbox_cue_code(0x28E214), 10);
  EXPECT_EQ(rekordbox_cue_code(0xFF127B), 16);
  // The palette match is exact: one step away in blue already gives 0.
  EXPECT_EQ(rekordbox_cue_code(0xFF127C), 0);

  Cue bad = point(0);
  // These bytes encode a lone surrogate, which is not valid UTF-8 and has no UTF-16 form to write.
  bad.name = "bad\xED\xA0\x80";
  EXPECT_THROW(pco2(HOT, {bad}, 120), EncodingError);
}

TEST(AnlzCues, ExtendedListReadsBack) {
  // Both times are rounded on writing, so the cue cannot be compared whole and is checked field by
  // field.
  Cue a = loop(999.6, 5000.4, 3);
  a.name = "Drop 🎧";
  a.colour = 0xCC0000;
  Cue b = point(20, 0);
  b.colour = 0;
  const auto back = pco2_cues(pco2(HOT, {a, b}, 128));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].position_ms, 1000);
  EXPECT_EQ(back[0].end_ms, 5000);
  EXPECT_EQ(back[0].slot, 3);
  EXPECT_EQ(back[0].name, "Drop 🎧");
  EXPECT_EQ(back[0].colour, 0xCC0000);
  EXPECT_FALSE(back[1].colour.has_value());  // colour 0 is no colour

  // A memory list: no slot and no colour, whatever the bytes say.
  const auto memory = pco2_cues(pco2(MEMORY, {a}, 128));
  EXPECT_FALSE(memory[0].slot);
  EXPECT_FALSE(memory[0].colour);

  // A count of 3 over two entries; a name with two NULs; an entry under 28 bytes fails.
  std::string data = pco2(HOT, {point(1, 0), point(2, 1)}, 120).data;
  data.replace(16, 2, bytes({0, 3}));
  EXPECT_EQ(pco2_cues(Section{"PCO2", data}).size(), 2u);
  std::string nul_padded = pco2(HOT, {point(1, 0)}, 120).data;
  // Six bytes of text are inserted, so the name length becomes 6 and the entry length 88 + 6 = 94.
  // The section's own length at offset 8 is left stale, and the read still succeeds.
  nul_padded.replace(20 + 40, 4, be32(6));
  nul_padded.insert(20 + 44, bytes({0, 'x', 0, 0, 0, 0}));
  nul_padded.replace(20 + 8, 4, be32(94));
  EXPECT_EQ(pco2_cues(Section{"PCO2", nul_padded})[0].name, "x");
  std::string cut = pco2(HOT, {point(1, 0)}, 120).data;
  cut.replace(20 + 8, 4, be32(20));
  EXPECT_THROW(pco2_cues(Section{"PCO2", cut}), FieldError);
  EXPECT_THROW(pco2_cues(Section{"PCO2", cut.substr(0, 40)}), FieldError);
  // Short entries: no comment, no colour, no error.
  std::string shortish = pco2(HOT, {point(7, 2)}, 120).data.substr(0, 20 + 40);
  // A 40-byte entry stops just before the name length, so neither name nor colour is there to
  // read.
  shortish.replace(20 + 8, 4, be32(40));
  const auto read = pco2_cues(Section{"PCO2", shortish});
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].name, "");
  EXPECT_FALSE(read[0].colour);
}

// Writes the sections out and parses them again, so read_cues gets what a real file would give it,
// rounded times included.
AnlzFile file_of(std::vector<Section> sections) {
  AnlzFile f;
  f.sections = std::move(sections);
  return AnlzFile::parse(f.to_bytes());
}

TEST(AnlzCues, ReadsATracksCuesFromBothFiles) {
  EXPECT_TRUE(read_cues(nullptr, nullptr).empty());

  const AnlzFile dat = file_of({pcob(HOT, {point(5000, 1), point(1000, 0), point(3000, 2)}),
                                pcob(MEMORY, {loop(5000, 6000), point(2000)})});
  // The memory point is stored as 5000, which is why it meets the loop at 5000 in the other file.
  const AnlzFile ext_basic = file_of({pcob(HOT, {point(5000, 1), point(4000, 3)}), pcob(MEMORY, {point(5000.2)})});
  const auto basic = read_cues(&dat, &ext_basic);
  std::vector<double> positions;
  for (const auto& c : basic) positions.push_back(c.position_ms);
  // The slot-1 cue stored in both files comes once; the memory point at 5000 loses to the loop.
  EXPECT_EQ(positions, (std::vector<double>{1000, 2000, 3000, 4000, 5000, 5000}));
  EXPECT_EQ(basic[4].slot, 1);
  EXPECT_TRUE(basic[5].is_loop());

  EXPECT_EQ(read_cues(&dat, nullptr).size(), 5u);

  // Extended lists win whenever present, even empty ones; duplicates there stay.
  const AnlzFile ext = file_of({pcob(HOT, {point(9000, 4)}), pco2(HOT, {point(3000, 1), point(3000, 1)}, 120),
                                pco2(MEMORY, {point(1000)}, 120)});
  const auto extended = read_cues(&dat, &ext);
  ASSERT_EQ(extended.size(), 3u);
  EXPECT_EQ(extended[0].position_ms, 1000);
  EXPECT_EQ(extended[1].slot, 1);
  EXPECT_EQ(extended[2].slot, 1);
  // One empty extended hot list is enough to shut out the basic lists, even the memory cues that
  // have no extended counterpart here.
  const AnlzFile empty_ext = file_of({pco2(HOT, {}, 120)});
  EXPECT_TRUE(read_cues(&dat, &empty_ext).empty());
}

TEST(AnlzCues, DividesCuesForAStick) {
  auto [none_hot, none_memory] = cue_lists({});
  EXPECT_TRUE(none_hot.empty());
  EXPECT_TRUE(none_memory.empty());

  Cue twin = point(700, 2);
  twin.name = "twin";
  Cue intro = of_role(CueRole::INTRO, 100, 1);
  intro.colour = 0x123456;
  intro.locked = true;
  Cue named_outro = of_role(CueRole::OUTRO, 200);
  named_outro.name = "Fin";
  // Slots 0 to 7 are pads, but a slot alone is not enough: the MAIN cue in slot 0 and the INTRO
  // cue in slot 1 go to the memory list.
  const std::vector<Cue> cues{
      point(100, 0),  point(500, 5),    point(300, 2), twin,
      point(900, 8),  of_role(CueRole::MAIN, 1000, 0), point(1000),
      of_role(CueRole::MAIN, 999.6), point(2000.4), loop(2000, 3000), point(2000),
      intro, named_outro, of_role(CueRole::FADE_IN, 50),
  };
  const auto [hot, memory] = cue_lists(cues);
  std::vector<std::optional<int>> slots;
  for (const auto& c : hot) slots.push_back(c.slot);
  // Higher slots come first, and two cues in one slot both stay, in input order.
  EXPECT_EQ(slots, (std::vector<std::optional<int>>{5, 2, 2, 0}));
  EXPECT_EQ(hot[2].name, "twin");

  std::vector<std::pair<double, std::string>> listed;
  for (const auto& c : memory) listed.emplace_back(c.position_ms, c.name);
  // Latest first. The point and the main cue at 1000 round like the main cue at 999.6,
  // which sorts first and stays; the loop and the point at 2000 both stay, and the point
  // at 2000.4 is the point's duplicate.
  EXPECT_EQ(listed, (std::vector<std::pair<double, std::string>>{
                        {2000, ""}, {2000, ""}, {999.6, ""}, {900, ""}, {200, "Fin"}, {100, "Intro"}, {50, ""}}));
  EXPECT_EQ(memory[3].slot, 8);  // slot 8 is no pad but keeps its slot
  EXPECT_EQ(memory[5].colour, 0x123456);
  EXPECT_TRUE(memory[5].locked);
  EXPECT_EQ(memory[5].slot, 1);
  EXPECT_EQ(cues[11].name, "");  // the input is not changed
}

}  // namespace
