/*
 * Converts colours between shown and stored values by table position, fixed arithmetic and nearest
 * match. The way to the screen uses exact lookups and arithmetic, while the way to storage first
 * snaps a given colour to a known shown one with `nearest`. The two Serato cue tables are joined
 * by position, so they must keep the same length and order.
 */
#include "zadidevi/colours.hpp"

#include <algorithm>
#include <stdexcept>

namespace zadidevi::colours {
namespace {

std::int64_t distance(const Rgb& a, const Rgb& b) {
  const std::int64_t dr = a.red - b.red;
  const std::int64_t dg = a.green - b.green;
  const std::int64_t db = a.blue - b.blue;
  return 2 * dr * dr + 4 * dg * dg + 3 * db * db;
}

// Gives the table's size when the colour is absent, which callers must test before indexing unless
// the colour came from that table.
template <class Table>
std::size_t position_of(const Table& table, Colour colour) {
  return static_cast<std::size_t>(std::find(table.begin(), table.end(), colour) - table.begin());
}

}  // namespace

Rgb rgb(Colour colour) {
  return Rgb{static_cast<int>((colour >> 16) & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
             static_cast<int>(colour & 0xFF)};
}

Colour nearest(Colour colour, std::span<const Colour> palette) {
  if (palette.empty()) throw std::invalid_argument("nearest: empty palette");
  const Rgb wanted = rgb(colour);
  Colour best = palette.front();
  std::int64_t best_distance = distance(wanted, rgb(best));
  for (const Colour entry : palette.subspan(1)) {
    const std::int64_t d = distance(wanted, rgb(entry));
    if (d < best_distance) {
      best = entry;
      best_distance = d;
    }
  }
  return best;
}

std::optional<Colour> serato_cue_to_display(Colour stored) {
  if (stored == SERATO_NO_COLOUR) return std::nullopt;
  const std::size_t i = position_of(SERATO_STORED_CUE_COLOURS, stored);
  if (i == SERATO_STORED_CUE_COLOURS.size()) return stored;
  return SERATO_DISPLAYED_CUE_COLOURS[i];
}

Colour serato_cue_from_display(std::optional<Colour> colour, int slot) {
  if (!colour) {
    // The remainder of a negative slot can be negative, so 8 is added: slot -1 becomes 7, whose
    // table position is 14, and 0x8800CC is stored.
    const int index = ((slot % 8) + 8) % 8;
    return SERATO_STORED_CUE_COLOURS[static_cast<std::size_t>(SERATO_DEFAULT_CUE_INDICES[static_cast<std::size_t>(index)])];
  }
  const Colour shown = nearest(*colour, SERATO_DISPLAYED_CUE_COLOURS);
  return SERATO_STORED_CUE_COLOURS[position_of(SERATO_DISPLAYED_CUE_COLOURS, shown)];
}

std::optional<Colour> serato_track_to_display(Colour stored) {
  if (stored == SERATO_NO_COLOUR) return std::nullopt;
  // Subtracting 0x666666 here would give 0x333333, the colour already shown for a stored 0.
  if (stored == 0x999999) return 0x090909;
  if (stored == 0) return 0x333333;
  // Undoes the storing offset modulo 0x1000000: a stored 0xFF99FF is shown as 0x993399.
  return stored < 0x666666 ? stored + 0x99999A : stored - 0x666666;
}

Colour serato_track_from_display(std::optional<Colour> colour) {
  if (!colour) return SERATO_NO_COLOUR;
  const Colour entry = nearest(*colour, SERATO_TRACK_COLOURS);
  if (entry == 0x333333) return 0;
  return entry < 0x99999A ? entry + 0x666666 : entry - 0x99999A;
}

std::optional<Colour> rekordbox_track_colour(std::optional<Colour> colour) {
  // Values out of range are stopped here because `rgb` would silently drop their higher bits.
  if (!colour || *colour < 0 || *colour > 0xFFFFFF) return std::nullopt;
  std::array<Colour, REKORDBOX_TRACK_COLOURS.size()> palette{};
  std::transform(REKORDBOX_TRACK_COLOURS.begin(), REKORDBOX_TRACK_COLOURS.end(), palette.begin(),
                 [](const auto& entry) { return entry.first; });
  return nearest(*colour, palette);
}

}  // namespace zadidevi::colours
