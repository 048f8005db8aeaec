// What the toolkit puts in the players' device databases (export.pdb and exportExt.pdb)
// beyond their byte layout: the fixed rows every export holds (colours, browse columns,
// menu and sort rows) and the values rekordbox chooses. The layout itself
// (formats/rekordbox/device_db_layout.hpp) is seen through this namespace, so that the
// reader and the writer name each fact from one place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "formats/rekordbox/device_db_layout.hpp"

namespace zadidevi::rekordbox::pdb::format {

// The byte layout is the device-database reader's, shared with the application's parser.
using namespace formats::rekordbox::device_db::layout;

// What the toolkit writes in every file where rekordbox leaves a choice.
inline constexpr std::string_view kPropertyVersion = "1000";
// rekordbox leaves zero bytes after the aligned row, beyond what its strings need: the
// export-property row takes 40 bytes with an empty device name.
inline constexpr std::size_t kPropertySlack = 8;
// Zero bytes rekordbox leaves after the aligned exportExt.pdb property row: 60 bytes in all.
inline constexpr std::size_t kExtPropertySlack = 20;

// The colours every export holds, by id.
inline constexpr std::array<std::string_view, 8> kColorNames{"Pink", "Red",  "Orange", "Yellow",
                                                             "Green", "Aqua", "Blue",  "Purple"};

// Browse labels of table 16: id, code, name (written between U+FFFA and U+FFFB).
struct ColumnRow {
  std::uint16_t id;
  std::uint16_t code;
  std::string_view name;
};
inline constexpr std::array<ColumnRow, 27> kColumns{{
    {1, 0x80, "GENRE"},          {2, 0x81, "ARTIST"},         {3, 0x82, "ALBUM"},        {4, 0x83, "TRACK"},
    {5, 0x85, "BPM"},            {6, 0x86, "RATING"},         {7, 0x87, "YEAR"},         {8, 0x88, "REMIXER"},
    {9, 0x89, "LABEL"},          {10, 0x8A, "ORIGINAL ARTIST"}, {11, 0x8B, "KEY"},       {12, 0x8D, "CUE"},
    {13, 0x8E, "COLOR"},         {14, 0x92, "TIME"},          {15, 0x93, "BITRATE"},     {16, 0x94, "FILE NAME"},
    {17, 0x84, "PLAYLIST"},      {18, 0x98, "HOT CUE BANK"},  {19, 0x95, "HISTORY"},     {20, 0x91, "SEARCH"},
    {21, 0x96, "COMMENTS"},      {22, 0x8C, "DATE ADDED"},    {23, 0x97, "DJ PLAY COUNT"}, {24, 0x90, "FOLDER"},
    {25, 0xA1, "DEFAULT"},       {26, 0xA2, "ALPHABET"},      {27, 0xAA, "MATCHING"},
}};
inline constexpr char32_t kColumnOpen = 0xFFFA;
inline constexpr char32_t kColumnClose = 0xFFFB;

// Browse menu rows of table 17 (column, selector, unknown byte, visibility, position) and
// sort rows of table 18 (column, selector, two bytes), in stored order.
struct MenuRow {
  std::uint16_t column;
  std::uint16_t selector;
  std::uint8_t unknown;
  std::uint8_t visibility;
  std::uint16_t position;
};
inline constexpr std::array<MenuRow, 22> kMenu{{
    {1, 0x01, 0x63, 1, 0},  {5, 0x06, 0x05, 1, 0},  {6, 0x07, 0x63, 1, 0},  {7, 0x08, 0x63, 1, 0},
    {8, 0x09, 0x63, 1, 0},  {9, 0x0A, 0x63, 1, 0},  {10, 0x0B, 0x63, 1, 0}, {13, 0x0F, 0x63, 1, 0},
    {14, 0x13, 0x04, 1, 0}, {15, 0x14, 0x06, 1, 0}, {16, 0x15, 0x63, 1, 0}, {18, 0x17, 0x63, 1, 0},
    {2, 0x02, 0x02, 0, 1},  {3, 0x03, 0x03, 0, 2},  {4, 0x04, 0x01, 0, 3},  {11, 0x0C, 0x63, 0, 4},
    {17, 0x05, 0x63, 0, 5}, {19, 0x16, 0x63, 0, 6}, {20, 0x12, 0x63, 0, 7}, {27, 0x1A, 0x63, 2, 8},
    {24, 0x11, 0x63, 0, 9}, {22, 0x1B, 0x63, 0, 10},
}};
struct SortRow {
  std::uint16_t column;
  std::uint16_t selector;
  std::uint8_t hidden;
  std::uint8_t position;
};
inline constexpr std::array<SortRow, 17> kSort{{
    {1, 6, 1, 0},   {21, 7, 1, 0},  {14, 8, 1, 0},  {8, 9, 1, 0},  {9, 10, 1, 0}, {10, 11, 1, 0},
    {15, 13, 1, 0}, {13, 15, 1, 0}, {23, 16, 1, 0}, {22, 17, 1, 0}, {25, 0, 0, 1}, {26, 1, 0, 2},
    {2, 2, 0, 3},   {3, 3, 0, 4},   {5, 4, 0, 5},   {6, 5, 0, 6},  {11, 12, 0, 7},
}};

}  // namespace zadidevi::rekordbox::pdb::format
