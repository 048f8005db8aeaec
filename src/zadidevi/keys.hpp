// Musical keys in the notations DJ programs write: Camelot ("8A"), Open Key ("1m"),
// note names ("F#m", "Db major"), and Mixxx's key numbers 1 to 24. The model holds only
// the neutral Key; the rekordbox, Mixxx and Serato readers and writers convert through
// here, and the write options carry the user's KeyNotation.
// Thread-safety: constant tables and regexes compiled once; any thread may call.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "zadidevi/model.hpp"

namespace zadidevi::keys {

enum class KeyNotation { CAMELOT, OPEN_KEY, MUSICAL };
inline constexpr std::array<KeyNotation, 3> kKeyNotations{KeyNotation::CAMELOT, KeyNotation::OPEN_KEY,
                                                          KeyNotation::MUSICAL};
// "camelot", "open_key", "musical".
std::string_view to_string(KeyNotation notation);
// The member whose text is exactly `text`, else nothing.
std::optional<KeyNotation> key_notation_from_text(std::string_view text);

// The written name of each pitch class; black keys flat except F#.
inline constexpr std::array<std::string_view, 12> NOTES{"C",  "Db", "D",  "Eb", "E",  "F",
                                                        "F#", "G",  "Ab", "A",  "Bb", "B"};
// Camelot number of a major / minor key by tonic (circle of fifths, C major = A minor = 8).
inline constexpr std::array<int, 12> CAMELOT_MAJOR{8, 3, 10, 5, 12, 7, 2, 9, 4, 11, 6, 1};
inline constexpr std::array<int, 12> CAMELOT_MINOR{5, 12, 7, 2, 9, 4, 11, 6, 1, 8, 3, 10};

// Reads a key in any of the three notations, tried Camelot, Open Key, then note name;
// the first notation whose form matches decides. Nothing for a text that is no key.
std::optional<Key> parse_key(std::string_view text);
std::optional<Key> parse_key(const std::optional<std::string>& text);

// The key in `notation` ("" for no key): "8A", "1m", "Dbm".
// A tonic outside 0-11 is taken modulo 12.
std::string format_key(const std::optional<Key>& key, KeyNotation notation);

// Mixxx's number: tonic + 1 for major, tonic + 13 for minor; nothing for no key.
std::optional<int> mixxx_key_id(const std::optional<Key>& key);
// The key of a Mixxx number 1-24; nothing for anything else.
std::optional<Key> key_from_mixxx_id(std::optional<long long> key_id);

}  // namespace zadidevi::keys
