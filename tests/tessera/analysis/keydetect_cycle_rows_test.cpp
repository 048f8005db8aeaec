// The chords a repeated cycle is read as: each place's triad, the blur where two chords meet
// given to the chord before it, one chord held across the cycle's end kept as one; and the
// cycle's length found where the same chords sound an octave apart.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tessera/analysis/keydetect.hpp"

namespace tessera::keydetect {
namespace {

using Chroma = std::array<double, 12>;

// The piano key of pitch class `pc`, from C4 up or in the octaves around it, and its value
// whose tilted weight in the cycle's places is exactly `weight`, so that sums and ties stay
// exact.
std::pair<Eigen::Index, double> untilted(double weight, int pc) {
  for (const Eigen::Index octave : {39, 27, 51, 15, 63}) {
    const Eigen::Index key = octave + pc;  // C of the octave is key `octave`
    const double tilt = std::exp(-REGISTER_TILT * static_cast<double>(key) / 12.0);
    double value = weight / tilt;
    for (int i = 0; i < 8 && value * tilt != weight; ++i)
      value = std::nextafter(value, value * tilt < weight ? std::numeric_limits<double>::infinity() : 0.0);
    if (value * tilt == weight) return {key, value};
  }
  ADD_FAILURE() << "no key of pitch class " << pc << " weighs exactly " << weight;
  return {39 + pc, 0.0};
}

// Two whole cycles of `cycle` rows whose CYCLE_PLACES places hold `places`: each place's
// pitch classes sound in its first row of each cycle.
PitchFrames places_frames(const std::vector<Chroma>& places, double cycle = 96.0) {
  const auto rows = static_cast<Eigen::Index>(2.0 * cycle);
  PitchFrames frames = PitchFrames::Zero(rows, N_KEYS);
  std::vector<bool> filled(2 * CYCLE_PLACES, false);
  for (Eigen::Index r = 0; r < rows; ++r) {
    const double phase = std::fmod(static_cast<double>(r), cycle) / cycle;
    const auto place = std::min(CYCLE_PLACES - 1, static_cast<std::size_t>(phase * CYCLE_PLACES));
    const auto slot = place + (static_cast<double>(r) < cycle ? 0 : CYCLE_PLACES);
    if (filled[slot]) continue;
    filled[slot] = true;
    for (int pc = 0; pc < 12; ++pc) {
      if (places[place][static_cast<std::size_t>(pc)] == 0.0) continue;
      const auto [key, value] = untilted(places[place][static_cast<std::size_t>(pc)], pc);
      frames(r, key) = value;
    }
  }
  for (std::size_t s = 0; s < filled.size(); ++s) EXPECT_TRUE(filled[s]) << "place " << s % CYCLE_PLACES;
  return frames;
}

// Pitch classes at weight 12 each: with any number of them the mean over the twelve and
// every term of a triad's score are exact, so that equal scores are equal.
Chroma pitch_classes(std::initializer_list<int> pcs) {
  Chroma c{};
  for (int pc : pcs) c[static_cast<std::size_t>((pc % 12 + 12) % 12)] = 12.0;
  return c;
}

Chroma triad_chroma(int root, bool minor) { return pitch_classes({root, root + (minor ? 3 : 4), root + 7}); }

struct HeldChord {
  Chroma chroma;
  std::size_t places;
};

std::vector<Chroma> laid_out(const std::vector<HeldChord>& held) {
  std::vector<Chroma> places;
  for (const auto& h : held) places.insert(places.end(), h.places, h.chroma);
  return places;
}

// One chord as it should come back: its triad and how many places it holds.
struct ReadChord {
  int root;
  bool minor;
  std::size_t places;
};

std::string chords_shown(const std::vector<CycleChord>& chords) {
  std::string out;
  for (const auto& c : chords)
    out += std::to_string(c.root) + (c.minor ? "m" : "") + "x" +
           std::to_string(std::lround(c.share * static_cast<double>(CYCLE_PLACES))) + " ";
  return out;
}

// Whether `chords`, read round from some chord, are `want` in order.
bool reads_round(const std::vector<CycleChord>& chords, const std::vector<ReadChord>& want) {
  if (chords.size() != want.size()) return false;
  for (std::size_t start = 0; start < chords.size(); ++start) {
    bool all = true;
    for (std::size_t i = 0; i < want.size() && all; ++i) {
      const CycleChord& c = chords[(start + i) % chords.size()];
      all = c.root == want[i].root && c.minor == want[i].minor &&
            c.share == static_cast<double>(want[i].places) / static_cast<double>(CYCLE_PLACES);
    }
    if (all) return true;
  }
  return false;
}

constexpr bool kAsMajor = false, kAsMinor = true;

TEST(CycleRowsRead, EveryTriadIsReadByItsRootAndItsThird) {
  // Each triad against the triad a tritone away in the other mode: no note in common.
  for (const bool minor : {kAsMajor, kAsMinor}) {
    for (int root = 0; root < 12; ++root) {
      const int other = (root + 6) % 12;
      const auto chords = cycle_chords(places_frames(laid_out({{triad_chroma(root, minor), 24}, {triad_chroma(other, !minor), 24}})), 96.0);
      EXPECT_TRUE(reads_round(chords, {{root, minor, 24}, {other, !minor, 24}}))
          << root << (minor ? "m" : "") << ": " << chords_shown(chords);
    }
  }
}

TEST(CycleRowsRead, TheTriadThatSoundsMostWinsOverOneSharingTwoOfItsNotes) {
  // E, G and B over a softer C (a C major seventh led by its upper notes): E minor, which
  // the B alone sets apart from C major.
  Chroma em_over_c = pitch_classes({4, 7, 11});
  em_over_c[0] = 6.0;
  const auto chords = cycle_chords(places_frames(laid_out({{em_over_c, 24}, {pitch_classes({10, 1, 5}), 24}})), 96.0);
  EXPECT_TRUE(reads_round(chords, {{4, kAsMinor, 24}, {10, kAsMinor, 24}})) << chords_shown(chords);
}

TEST(CycleRowsRead, EqualScoresGoToTheMajorThenToTheLowerRoot) {
  struct Case {
    const char* name;
    Chroma tied;
    ReadChord read;
  };
  const std::vector<Case> cases = {
      {"C, Eb, E, G: C major and C minor", pitch_classes({0, 3, 4, 7}), {0, kAsMajor, 24}},
      {"C, D, E, G, B: C major, G major and E minor", pitch_classes({0, 2, 4, 7, 11}), {0, kAsMajor, 24}},
      {"C, C#, Eb, F#, G, A: C minor and F# minor, no major", pitch_classes({0, 1, 3, 6, 7, 9}), {0, kAsMinor, 24}},
      {"A, B, C#, D#, E, F#: A major and B major", pitch_classes({9, 11, 1, 3, 4, 6}), {9, kAsMajor, 24}},
  };
  for (const auto& c : cases) {
    // Against Bb minor, Db major (Bb, Db, F, Ab): a chord none of the tied ones can be.
    const auto chords = cycle_chords(places_frames(laid_out({{c.tied, 24}, {pitch_classes({10, 1, 5}), 24}})), 96.0);
    EXPECT_TRUE(reads_round(chords, {c.read, {10, kAsMinor, 24}})) << c.name << ": " << chords_shown(chords);
  }
}

TEST(CycleRowsRead, TheBlurWhereTwoChordsMeetJoinsTheChordBefore) {
  const Chroma c = triad_chroma(0, kAsMajor), f = triad_chroma(5, kAsMajor), g = triad_chroma(7, kAsMajor), am = triad_chroma(9, kAsMinor),
               cm = triad_chroma(0, kAsMinor);
  const std::size_t least = CHORD_MIN_PLACES;
  struct Case {
    const char* name;
    std::vector<HeldChord> held;
    std::vector<ReadChord> read;
  };
  const std::vector<Case> cases = {
      {"three chords", {{c, 16}, {f, 16}, {g, 16}}, {{0, kAsMajor, 16}, {5, kAsMajor, 16}, {7, kAsMajor, 16}}},
      {"a chord held the fewest places a chord holds",
       {{c, 20}, {f, least}, {g, 28 - least}},
       {{0, kAsMajor, 20}, {5, kAsMajor, least}, {7, kAsMajor, 28 - least}}},
      {"a chord held one place more",
       {{c, 20}, {f, least + 1}, {g, 27 - least}},
       {{0, kAsMajor, 20}, {5, kAsMajor, least + 1}, {7, kAsMajor, 27 - least}}},
      {"the fewest places on the first places are a chord",
       {{f, least}, {c, 27}, {g, 21 - least}},
       {{5, kAsMajor, least}, {0, kAsMajor, 27}, {7, kAsMajor, 21 - least}}},
      {"a chord held one place fewer is the chord before",
       {{c, 20}, {f, least - 1}, {g, 29 - least}},
       {{0, kAsMajor, 19 + least}, {7, kAsMajor, 29 - least}}},
      {"two blurs in a row", {{c, 20}, {f, 1}, {am, 1}, {g, 26}}, {{0, kAsMajor, 22}, {7, kAsMajor, 26}}},
      {"a blur between two stretches of one chord", {{c, 10}, {f, 2}, {c, 10}, {g, 26}},
       {{0, kAsMajor, 22}, {7, kAsMajor, 26}}},
      {"a blur on the first place joins the last chord", {{f, 2}, {c, 28}, {g, 18}},
       {{0, kAsMajor, 28}, {7, kAsMajor, 20}}},
      {"two blurs on the first places join the last chord", {{f, 1}, {am, 1}, {c, 28}, {g, 18}},
       {{0, kAsMajor, 28}, {7, kAsMajor, 20}}},
      {"a chord held across the cycle's end is one", {{c, 10}, {f, 20}, {c, 18}},
       {{5, kAsMajor, 20}, {0, kAsMajor, 28}}},
      {"a blur on the first places between two stretches of one chord", {{f, 2}, {c, 18}, {g, 10}, {c, 18}},
       {{0, kAsMajor, 38}, {7, kAsMajor, 10}}},
      {"the fewest places across the cycle's end are a chord", {{c, 1}, {f, 20}, {g, 25}, {c, 2}},
       {{5, kAsMajor, 20}, {7, kAsMajor, 25}, {0, kAsMajor, 3}}},
      {"the fewest places across the cycle's end, all but one on the first places",
       {{c, least - 1}, {f, 20}, {g, 28 - least}, {c, 1}},
       {{5, kAsMajor, 20}, {7, kAsMajor, 28 - least}, {0, kAsMajor, least}}},
      {"one place fewer across the cycle's end is the chord before", {{c, 1}, {f, 20}, {g, 26}, {c, 1}},
       {{5, kAsMajor, 20}, {7, kAsMajor, 28}}},
      {"a major and a minor triad on one root are two chords", {{c, 24}, {cm, 24}},
       {{0, kAsMajor, 24}, {0, kAsMinor, 24}}},
      {"one chord", {{am, 48}}, {{9, kAsMinor, 48}}},
  };
  for (const auto& row : cases) {
    const auto places = laid_out(row.held);
    ASSERT_EQ(places.size(), CYCLE_PLACES) << row.name;
    const auto chords = cycle_chords(places_frames(places), 96.0);
    EXPECT_TRUE(reads_round(chords, row.read)) << row.name << ": " << chords_shown(chords);
  }
  // Every place a blur: the whole cycle is one chord, none of its places lost.
  std::vector<Chroma> flicker;
  for (std::size_t p = 0; p < CYCLE_PLACES; ++p) flicker.push_back(p % 4 < 2 ? c : f);
  const auto chords = cycle_chords(places_frames(flicker), 96.0);
  ASSERT_EQ(chords.size(), 1u) << chords_shown(chords);
  EXPECT_EQ(chords[0].share, 1.0) << chords_shown(chords);
}

TEST(CycleRowsRead, AChordAnOctaveUpIsTheSameChord) {
  // C major low, F major, C major two octaves higher, F major: the cycle is half of it.
  const double cycle = 200.0;
  PitchFrames frames = PitchFrames::Zero(1600, N_KEYS);
  for (Eigen::Index r = 0; r < frames.rows(); ++r) {
    const auto quarter = static_cast<int>(std::fmod(static_cast<double>(r), cycle) / (cycle / 4.0));
    const int base = quarter == 0 ? 27 : quarter == 2 ? 51 : 39;  // C3, C5, C4
    for (int d : quarter % 2 == 0 ? std::vector<int>{0, 4, 7} : std::vector<int>{5, 9, 12})
      frames(r, base + d) = 1.0;
  }
  EXPECT_NEAR(cycle_rows(frames), cycle / 2.0, 0.5);
}

TEST(CycleRowsRead, ARiffOfSingleNotesDownToTheLowestKeyRepeats) {
  // A0, C1, E4, B4 in turn: each note alone, so that a pitch class or a key left unread
  // leaves a quarter of the cycle silent.
  const double cycle = 200.0;
  PitchFrames frames = PitchFrames::Zero(1600, N_KEYS);
  for (Eigen::Index r = 0; r < frames.rows(); ++r) {
    const auto quarter = static_cast<std::size_t>(std::fmod(static_cast<double>(r), cycle) / (cycle / 4.0));
    frames(r, std::array<Eigen::Index, 4>{0, 3, 43, 50}[quarter]) = 1.0;
  }
  EXPECT_NEAR(cycle_rows(frames), cycle, 0.5);
}

}  // namespace
}  // namespace tessera::keydetect
