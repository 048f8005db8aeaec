// Colour palettes of the DJ programs and the conversions between the model's colours
// (24-bit 0xRRGGBB as shown on screen, absent = none) and each program's stored values:
// exact lookups, fixed arithmetic and nearest-colour matching. Called by the rekordbox,
// Serato and Mixxx readers and writers.
// Thread-safety: constant tables and pure functions; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace zadidevi::colours {

using Colour = int;

// rekordbox track colours; their order numbers them 1 to 8 and breaks nearest-colour ties.
inline constexpr std::array<std::pair<Colour, std::string_view>, 8> REKORDBOX_TRACK_COLOURS{{
    {0xFF007F, "Pink"},
    {0xFF0000, "Red"},
    {0xFFA500, "Orange"},
    {0xFFFF00, "Yellow"},
    {0x00FF00, "Green"},
    {0x25FDE9, "Aqua"},
    {0x0000FF, "Blue"},
    {0x660099, "Purple"},
}};

// rekordbox hot-cue colours: entry i is colour code i + 1 (code 0 is no colour).
inline constexpr std::array<Colour, 16> REKORDBOX_CUE_COLOURS{
    0xDE44CF, 0xB432FF, 0xAA42FF, 0x6473FF, 0x305AFF, 0x50B4FF, 0x00E0FF, 0x1FA382,
    0x10B176, 0x28E214, 0xA5E116, 0xB4BE04, 0xC3AF04, 0xE0641B, 0xE62828, 0xFF127B};
inline constexpr Colour REKORDBOX_DEFAULT_CUE = 0x28E214;

// Serato stores one value for a hot-cue colour and shows another: parallel tables.
inline constexpr std::array<Colour, 18> SERATO_STORED_CUE_COLOURS{
    0xCC0000, 0xCC4400, 0xCC8800, 0xCCCC00, 0x88CC00, 0x44CC00, 0x00CC00, 0x00CC44, 0x00CC88,
    0x00CCCC, 0x0088CC, 0x0044CC, 0x0000CC, 0x4400CC, 0x8800CC, 0xCC00CC, 0xCC0088, 0xCC0044};
inline constexpr std::array<Colour, 18> SERATO_DISPLAYED_CUE_COLOURS{
    0xC02626, 0xDB4E27, 0xF8821A, 0xFAC313, 0x4EB648, 0x006838, 0x1FAD26, 0x8DC63F, 0x2B3673,
    0x1DBEBD, 0x0F88CA, 0x16308B, 0x173BA2, 0x5C3F97, 0x6823B6, 0xCE359E, 0xDC1D49, 0xC71136};
// For hot-cue slots 0 to 7: the position in the two tables above of a colourless cue's colour.
inline constexpr std::array<int, 8> SERATO_DEFAULT_CUE_INDICES{0, 2, 12, 3, 6, 15, 9, 14};
inline constexpr Colour SERATO_LOOP_COLOUR = 0x27AAE1;
// The stored value meaning "no colour" for Serato cue and track colours.
inline constexpr Colour SERATO_NO_COLOUR = 0xFFFFFF;
// Serato track colours as displayed; stored as displayed + 0x666666, except 0x333333 as 0.
inline constexpr std::array<Colour, 20> SERATO_TRACK_COLOURS{
    0x333333, 0x555555, 0x993399, 0x993377, 0x993355, 0x993333, 0x995533, 0x997733, 0x999933, 0x779933,
    0x559933, 0x339933, 0x339955, 0x339977, 0x339999, 0x337799, 0x335599, 0x333399, 0x553399, 0x773399};

// Mixxx's default hot-cue colours, by hot-cue index modulo 8.
inline constexpr std::array<Colour, 8> MIXXX_CUE_COLOURS{0xC50A08, 0x32BE44, 0x42D4F4, 0xF8D200,
                                                         0x0044FF, 0xAF00CC, 0xFCA6D7, 0xF2F2FF};

struct Rgb {
  int red = 0;
  int green = 0;
  int blue = 0;
  bool operator==(const Rgb&) const = default;
};

// The three channels of the low 24 bits.
Rgb rgb(Colour colour);

// The entry of `palette` closest to `colour` by the weighted distance 2·dr² + 4·dg² + 3·db²;
// the earliest entry wins a tie. Requires a non-empty palette (throws std::invalid_argument).
Colour nearest(Colour colour, std::span<const Colour> palette);

// Serato's stored cue value to the shown colour: none for SERATO_NO_COLOUR, the
// displayed partner of a stored table entry, any other value unchanged.
std::optional<Colour> serato_cue_to_display(Colour stored);
// The value Serato stores for a shown cue colour (nearest displayed entry's partner);
// a colourless cue gets its slot's default (slot taken modulo 8, floored).
Colour serato_cue_from_display(std::optional<Colour> colour, int slot = 0);

// Serato's stored track value to the shown colour (none for SERATO_NO_COLOUR).
std::optional<Colour> serato_track_to_display(Colour stored);
// The value Serato stores for a shown track colour, through the nearest track colour;
// SERATO_NO_COLOUR for none.
Colour serato_track_from_display(std::optional<Colour> colour);

// The nearest of rekordbox's eight track colours; none for none or outside 0..0xFFFFFF.
std::optional<Colour> rekordbox_track_colour(std::optional<Colour> colour);

}  // namespace zadidevi::colours
