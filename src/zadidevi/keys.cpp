/*
 * Converts between the neutral Key, a tonic from 0 (C) to 11 (B) with a minor flag, and its
 * written or numbered forms. parse_key strips the text and tries three anchored expressions in
 * turn: Camelot numbers reach a tonic through from_camelot, Open Key numbers are turned into
 * Camelot ones first, and note names are counted in semitones. format_key uses the same tables the
 * other way, while the two Mixxx functions need arithmetic alone.
 */
#include "zadidevi/keys.hpp"

#include "base/regex.hpp"
#include "base/text.hpp"

namespace zadidevi::keys {
namespace {

namespace text = base::text;
using base::Regex;

// In C++ the remainder keeps the sign of the dividend, so it is lifted by m and reduced again: Cb
// is 0 - 1 = -1 and becomes 11, the pitch of B. Needs m above 0.
int floor_mod(int a, int m) { return ((a % m) + m) % m; }

// The optional zero lets "08A" read as 8. "0A" matches too, with the number 0, and is then refused
// by from_camelot.
const base::Regex& camelot_re() {
  static const base::Regex re(R"(^\s*0?(\d{1,2})\s*([ABab])\s*$)");
  return re;
}
const base::Regex& open_key_re() {
  static const base::Regex re(R"(^\s*(\d{1,2})\s*([mdMD])\s*$)");
  return re;
}
const base::Regex& musical_re() {
  static const base::Regex re("^\\s*([A-Ga-g])\\s*(#|\u266F|b|\u266D|sharp|flat)?\\s*(m|min|minor|maj|major|M)?\\s*$",
                        base::Regex::kIgnoreCase);
  return re;
}

// The tonic for a Camelot number and mode; nothing outside 1-12.
std::optional<int> from_camelot(std::int64_t number, bool minor) {
  // The tables are indexed by tonic, so the way back is a search. Each holds 1 to 12 once, which
  // makes the first hit the only one.
  const auto& table = minor ? CAMELOT_MINOR : CAMELOT_MAJOR;
  for (int tonic = 0; tonic < 12; ++tonic) {
    if (table[static_cast<std::size_t>(tonic)] == number) return tonic;
  }
  return std::nullopt;
}

int pitch_of(char32_t letter) {
  switch (letter) {
    case U'C': return 0;
    case U'D': return 2;
    case U'E': return 4;
    case U'F': return 5;
    case U'G': return 7;
    case U'A': return 9;
    default: return 11;  // B: the expression admits only A to G
  }
}

}  // namespace

std::string_view to_string(KeyNotation notation) {
  switch (notation) {
    case KeyNotation::CAMELOT: return "camelot";
    case KeyNotation::OPEN_KEY: return "open_key";
    case KeyNotation::MUSICAL: return "musical";
  }
  return "";
}

std::optional<KeyNotation> key_notation_from_text(std::string_view value) {
  for (const KeyNotation notation : kKeyNotations) {
    if (to_string(notation) == value) return notation;
  }
  return std::nullopt;
}

std::optional<Key> parse_key(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return parse_key(std::string_view(*value));
}

std::optional<Key> parse_key(std::string_view value) {
  if (value.empty()) return std::nullopt;
  const std::string stripped = base::text::strip(value);

  if (const auto m = camelot_re().search(stripped)) {
    const auto number = base::text::parse_digits(m->str(1));
    const bool minor = base::text::upper(m->str(2)) == "A";
    if (!number) return std::nullopt;
    const auto tonic = from_camelot(*number, minor);
    if (!tonic) return std::nullopt;
    return Key(*tonic, minor);
  }

  if (const auto m = open_key_re().search(stripped)) {
    const auto number = base::text::parse_digits(m->str(1));
    const bool minor = base::text::lower(m->str(2)) == "m";
    if (!number || *number < 1 || *number > 12) return std::nullopt;
    // Open Key 1 is Camelot 8, seven steps on around the circle: 1 gives 7 % 12 + 1 = 8, and 12
    // gives 18 % 12 + 1 = 7.
    const auto camelot = ((*number + 6) % 12) + 1;
    const auto tonic = from_camelot(camelot, minor);
    if (!tonic) return std::nullopt;
    return Key(*tonic, minor);
  }

  if (const auto m = musical_re().search(stripped)) {
    const std::u32string letter = base::text::to_u32(base::text::upper(m->str(1)));
    int pitch = pitch_of(letter.empty() ? U'B' : letter[0]);
    if (m->matched(2)) {
      const std::string accidental = base::text::lower(m->str(2));
      pitch += (accidental == "#" || accidental == "\u266F" || accidental == "sharp") ? 1 : -1;
    }
    bool minor = false;
    // Case matters only here: a lone "M" is major and "m" minor, so this test must precede the
    // lowering.
    if (m->matched(3) && m->str(3) != "M") {
      const std::string quality = base::text::lower(m->str(3));
      minor = quality == "m" || quality == "min" || quality == "minor";
    }
    return Key(floor_mod(pitch, 12), minor);
  }
  return std::nullopt;
}

std::string format_key(const std::optional<Key>& key, KeyNotation notation) {
  if (!key) return "";
  const auto tonic = static_cast<std::size_t>(floor_mod(key->tonic(), 12));
  const bool minor = (key->minor)();
  if (notation == KeyNotation::MUSICAL) return std::string(NOTES[tonic]) + (minor ? "m" : "");
  const int camelot = minor ? CAMELOT_MINOR[tonic] : CAMELOT_MAJOR[tonic];
  if (notation == KeyNotation::CAMELOT) return std::to_string(camelot) + (minor ? "A" : "B");
  // Undoes the shift in parse_key: Camelot 8 gives 12 % 12 + 1 = 1.
  return std::to_string(((camelot + 4) % 12) + 1) + (minor ? "m" : "d");
}

std::optional<int> mixxx_key_id(const std::optional<Key>& key) {
  if (!key) return std::nullopt;
  return key->tonic() + ((key->minor)() ? 13 : 1);
}

std::optional<Key> key_from_mixxx_id(std::optional<long long> key_id) {
  // The range is checked on the wide value, before the narrowing to int could change it.
  if (!key_id || *key_id < 1 || *key_id > 24) return std::nullopt;
  const int id = static_cast<int>(*key_id);
  // Number 22 gives 21 % 12 = 9 and minor, which is A minor; mixxx_key_id returns 9 + 13 = 22.
  return Key((id - 1) % 12, id > 12);
}

}  // namespace zadidevi::keys
