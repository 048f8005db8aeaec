/*
 * Pins down how 24-bit colours are matched to fixed palettes and translated between Serato's
 * stored values, the colours shown and rekordbox's track colours. The nearest-colour tests come
 * first because the expected values further down build on that matching. The cue and track tests
 * check single values and then send the palette entries there and back, which ties the two
 * directions together. The last test guards the tables themselves.
 */
#include "zadidevi/colours.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace zadidevi::colours {
namespace {

TEST(Colours, RgbSplitsTheLow24Bits) {
  // 0x28 is 40, 0xE2 is 226 and 0x14 is 20. The 0x7F above them in the next line must be ignored.
  EXPECT_EQ(rgb(0x28E214), (Rgb{40, 226, 20}));
  EXPECT_EQ(rgb(0x7F28E214), (Rgb{40, 226, 20}));
  EXPECT_EQ(rgb(0), (Rgb{0, 0, 0}));
}

TEST(Colours, NearestWeighsChannelsAndKeepsTheFirstOfATie) {
  const std::vector<Colour> palette{0x110000 + 0x000505, 0x0F0000 + 0x000505};  // red 17 and 15
  // Red 16 is one step from both 17 and 15, so the distances tie and position decides; the
  // reversed palette gives the other answer.
  EXPECT_EQ(nearest(0x100505, palette), palette[0]);
  const std::vector<Colour> reversed{palette[1], palette[0]};
  EXPECT_EQ(nearest(0x100505, reversed), reversed[0]);
  // Green weighs 4, red 2: one unit of green off is farther than one unit of red.
  EXPECT_EQ(nearest(0x101010, std::vector<Colour>{0x101110, 0x111010}), 0x111010);
  // An exact entry wins wherever it stands.
  EXPECT_EQ(nearest(0x1DBEBD, SERATO_DISPLAYED_CUE_COLOURS), 0x1DBEBD);
  EXPECT_THROW(nearest(0, std::vector<Colour>{}), std::invalid_argument);
}

TEST(Colours, SeratoCueColours) {
  struct ToDisplay {
    Colour stored;
    std::optional<Colour> shown;
  };
  // White stands for no colour, a known stored value maps to its displayed partner, and an unknown
  // one such as 0x123456 passes through unchanged.
  for (const auto& c : std::vector<ToDisplay>{{0xFFFFFF, std::nullopt}, {0xCC0000, 0xC02626}, {0xCC0044, 0xC71136},
                                              {0x123456, 0x123456}}) {
    EXPECT_EQ(serato_cue_to_display(c.stored), c.shown) << std::hex << c.stored;
  }
  struct FromDisplay {
    std::optional<Colour> shown;
    int slot;
    Colour stored;
  };
  // Without a colour the slot picks a default, wrapping over eight: 8 gives the same as 0, and -1
  // the same as 7, which a plain C++ remainder would not do. With a colour the nearest displayed
  // entry decides: 0xCC0000 is taken as a shown colour, lands on 0xC71136 and is stored as
  // 0xCC0044, although it is also a stored value.
  for (const auto& c : std::vector<FromDisplay>{{std::nullopt, 0, 0xCC0000}, {std::nullopt, 1, 0xCC8800},
                                                {std::nullopt, 2, 0x0000CC}, {std::nullopt, 7, 0x8800CC},
                                                {std::nullopt, 8, 0xCC0000}, {std::nullopt, -1, 0x8800CC},
                                                {0xC02626, 0, 0xCC0000}, {0xCC0000, 0, 0xCC0044},
                                                {0x28E214, 0, 0x00CC00}, {0x27AAE1, 3, 0x00CCCC}}) {
    EXPECT_EQ(serato_cue_from_display(c.shown, c.slot), c.stored) << c.slot;
  }
  EXPECT_EQ(serato_cue_from_display(std::nullopt), 0xCC0000);
  // One index serves both tables, so they must have the same length and order. A stored entry of
  // 0xFFFFFF would break the second check: it shows as no colour and comes back as 0xCC0000.
  for (std::size_t i = 0; i < SERATO_STORED_CUE_COLOURS.size(); ++i) {
    EXPECT_EQ(serato_cue_to_display(serato_cue_from_display(SERATO_DISPLAYED_CUE_COLOURS[i])),
              SERATO_DISPLAYED_CUE_COLOURS[i]);
    EXPECT_EQ(serato_cue_from_display(serato_cue_to_display(SERATO_STORED_CUE_COLOURS[i])),
              SERATO_STORED_CUE_COLOURS[i]);
  }
}

TEST(Colours, SeratoTrackColours) {
  struct ToDisplay {
    Colour stored;
    std::optional<Colour> shown;
  };
  // The usual step subtracts 0x666666 and wraps at 24 bits: 0x100000 would go below zero, so it
  // becomes 0x100000 + 0x99999A = 0xA9999A. White, 0x999999 and 0 are exceptions with results of
  // their own.
  for (const auto& c : std::vector<ToDisplay>{{0xFFFFFF, std::nullopt}, {0x999999, 0x090909}, {0, 0x333333},
                                              {0x666666, 0}, {0x100000, 0x100000 + 0x99999A},
                                              {0xFF99FF, 0xFF99FF - 0x666666}}) {
    EXPECT_EQ(serato_track_to_display(c.stored), c.shown) << std::hex << c.stored;
  }
  EXPECT_EQ(serato_track_from_display(std::nullopt), 0xFFFFFF);
  EXPECT_EQ(serato_track_from_display(0x333333), 0);
  // Black is stored as 0, which shows as 0x333333, so a colour outside the table need not survive
  // the round trip.
  EXPECT_EQ(serato_track_from_display(0), 0);
  // White is a colour like any other: matched to its nearest track colour first.
  const Colour white_entry = nearest(0xFFFFFF, SERATO_TRACK_COLOURS);
  EXPECT_EQ(serato_track_from_display(0xFFFFFF), white_entry + 0x666666);
  for (const Colour entry : SERATO_TRACK_COLOURS) {
    // The plain offset would store 0x333333 as 0x999999, which shows as 0x090909. It is stored as
    // 0 instead, so the round trip below holds for it too.
    if (entry != 0x333333) {
      EXPECT_EQ(serato_track_from_display(entry), entry + 0x666666) << std::hex << entry;
    }
    EXPECT_EQ(serato_track_to_display(serato_track_from_display(entry)), entry) << std::hex << entry;
  }
}

TEST(Colours, RekordboxTrackColourSnapsToTheEightColours) {
  struct Case {
    std::optional<Colour> colour;
    std::optional<Colour> expected;
  };
  // -1 and 0x1000000 lie just outside the 24-bit range and count as no colour. A colour within it
  // gets a match however far away, so black becomes 0x660099.
  const std::vector<Case> cases{{std::nullopt, std::nullopt}, {-1, std::nullopt},     {0x1000000, std::nullopt},
                                {0xFF007F, 0xFF007F},         {0x28E214, 0x00FF00},   {0x27AAE1, 0x25FDE9},
                                {0xC02626, 0xFF0000},         {0, 0x660099},          {0x333333, 0x660099},
                                {0xFFFFFF, 0x25FDE9}};
  for (const auto& c : cases) {
    EXPECT_EQ(rekordbox_track_colour(c.colour), c.expected) << std::hex << c.colour.value_or(-1);
  }
}

TEST(Colours, TablesHoldDistinctEntries) {
  // The table is taken by value, so sorting works on a copy. Sorting brings equal entries
  // together, where adjacent_find sees them. Of two equal entries, nearest would return just the
  // first.
  const auto distinct = [](auto table) {
    std::sort(table.begin(), table.end());
    return std::adjacent_find(table.begin(), table.end()) == table.end();
  };
  EXPECT_TRUE(distinct(REKORDBOX_CUE_COLOURS));
  EXPECT_TRUE(distinct(SERATO_STORED_CUE_COLOURS));
  EXPECT_TRUE(distinct(SERATO_DISPLAYED_CUE_COLOURS));
  EXPECT_TRUE(distinct(SERATO_TRACK_COLOURS));
  EXPECT_EQ(REKORDBOX_CUE_COLOURS[9], REKORDBOX_DEFAULT_CUE);
}

}  // namespace
}  // namespace zadidevi::colours
