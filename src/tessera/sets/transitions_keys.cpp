// Key texts on the Camelot wheel. Only ASCII digits and letters are read (besides the two
// music signs): a key text comes from rekordbox or a tag, where other scripts mean a typo.
#include <algorithm>
#include <array>
#include <utility>

#include "base/text.hpp"
#include "tessera/sets/transitions.hpp"

namespace tessera::transitions {
namespace {

// Pitch class of each natural note, C first.
constexpr std::array<std::pair<char, int>, 7> kSemitones{
    {{'C', 0}, {'D', 2}, {'E', 4}, {'F', 5}, {'G', 7}, {'A', 9}, {'B', 11}}};
// The accidentals after the note letter and their shift; a capital B there is a flat too.
constexpr std::array<std::pair<std::string_view, int>, 5> kAlterations{
    {{"#", 1}, {"\u266F", 1}, {"b", -1}, {"B", -1}, {"\u266D", -1}}};
constexpr std::array<std::string_view, 3> kMinorSuffixes{"m", "min", "minor"};
constexpr std::array<std::string_view, 2> kMajorSuffixes{"maj", "major"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Trimmed of white space of every kind, then of the ordinary blanks inside: "8 A" and
// "A minor" are read, while a tab between the note and its quality word is not.
std::string normalise(std::string_view key) {
  std::string out;
  for (char c : base::text::strip(key))
    if (c != ' ') out.push_back(c);
  return out;
}

// At most one "0", one or two digits, "A" or "B": the whole text or nothing. A text that
// starts with a digit is no musical name, so a refusal here is final.
std::optional<WheelPosition> read_camelot(std::string_view s) {
  if (s.size() < 2 || s.size() > 4) return std::nullopt;
  const char letter = ascii_upper(s.back());
  if (letter != 'A' && letter != 'B') return std::nullopt;
  std::string_view digits = s.substr(0, s.size() - 1);
  for (char c : digits)
    if (!is_digit(c)) return std::nullopt;
  if (digits.size() == 3) {
    if (digits.front() != '0') return std::nullopt;
    digits.remove_prefix(1);
  }
  int number = 0;
  for (char c : digits) number = number * 10 + (c - '0');
  if (number < 1 || number > WHEEL) return std::nullopt;
  return WheelPosition{number, letter};
}

std::optional<WheelPosition> read_note(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const char note = ascii_upper(s.front());
  const auto natural = std::find_if(kSemitones.begin(), kSemitones.end(),
                                    [note](const std::pair<char, int>& entry) { return entry.first == note; });
  if (natural == kSemitones.end()) return std::nullopt;
  int pitch = natural->second;
  s.remove_prefix(1);
  for (const auto& [sign, shift] : kAlterations) {
    if (s.substr(0, sign.size()) == sign) {
      pitch += shift;
      s.remove_prefix(sign.size());
      break;
    }
  }
  // No quality word begins with an accidental, so taking the accidental first never
  // hides a reading.
  const std::string quality = ascii_lower(s);
  bool minor = false;
  for (std::string_view word : kMinorSuffixes) minor = minor || quality == word;
  bool major = quality.empty();
  for (std::string_view word : kMajorSuffixes) major = major || quality == word;
  if (!minor && !major) return std::nullopt;
  if (minor) pitch += MINOR_TO_RELATIVE_MAJOR;
  // pitch runs from -1 (C flat major) to 15 (B sharp minor): the remainder is brought
  // into 0..11 whatever the sign.
  const int steps = ((pitch * FIFTH + C_MAJOR_POSITION - 1) % WHEEL + WHEEL) % WHEEL;
  return WheelPosition{steps + 1, minor ? 'A' : 'B'};
}

}  // namespace

std::optional<WheelPosition> wheel_position(std::string_view key) {
  const std::string s = normalise(key);
  if (s.empty()) return std::nullopt;
  if (is_digit(s.front())) return read_camelot(s);
  return read_note(s);
}

std::optional<std::string> camelot(std::string_view key) {
  const auto position = wheel_position(key);
  if (!position) return std::nullopt;
  return std::to_string(position->number) + position->letter;
}

std::optional<std::string_view> key_relation(std::string_view first, std::string_view second) {
  const auto a = wheel_position(first);
  const auto b = wheel_position(second);
  if (!a || !b) return std::nullopt;
  if (a->letter == b->letter) {
    if (a->number == b->number) return SAME;
    const int step = ((a->number - b->number) % WHEEL + WHEEL) % WHEEL;
    if (step == 1 || step == WHEEL - 1) return NEIGHBOUR;
    return std::nullopt;
  }
  if (a->number == b->number) return b->letter == 'B' ? RELATIVE_MAJOR : RELATIVE_MINOR;
  return std::nullopt;
}

}  // namespace tessera::transitions
