// Synthetic music in a known key and at a known tempo, for the key and tempo tests and the
// accuracy command: chord progressions of summed harmonics over a bass line, optionally
// with a kick on every beat, written as 32-bit float WAV files without any other program.
// The synthesis is compiled with the build type's optimisation (library keytempo_synth),
// not with the test programs' -O0: it is most of the slowest tests' time.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace keytempo_synth {

// How each note sounds: amplitudes of its harmonics, and whether it decays like a pluck.
struct Timbre {
  std::string name;
  std::vector<double> harmonics;
  bool pluck = false;
};

inline std::vector<Timbre> timbres() {
  return {{"sinus", {1.0}, false},
          {"orgue", {1.0, 0.5, 0.33, 0.25}, false},
          {"scie", {1.0, 0.5, 0.33, 0.25, 0.2, 0.17, 0.14, 0.12}, false},
          {"pince", {1.0, 0.6, 0.3, 0.15}, true}};
}

// Chords as semitone offsets of their root from the tonic, with the chord's intervals.
struct Chord {
  int root;
  std::vector<int> notes;  // semitones above the root
  int beats = 2;           // how long it is held
};

struct Track {
  int key = 0;              // key index: 0-11 major with tonic C..B, 12-23 minor
  double bpm = 120.0;       // tempo of the chord changes and of the kick
  double seconds = 12.0;
  double a4 = 440.0;        // concert pitch
  bool kick = false;        // a kick on every beat
  bool busy = false;        // hi-hats between the beats and a bed of noise
  Timbre timbre = {"orgue", {1.0, 0.5, 0.33, 0.25}, false};
  int rate = 22050;
  // The chord loop: 0 the cadences below (the minor with its raised leading tone); the
  // others are loops of dance music, whose keys are harder to tell apart, each starting
  // and ending on its tonic: 1 I-V-vi-IV... in major, i-VI-III-VII... in minor (its
  // relative major's chords); 2 I-IV-vi-V... in major, i-VII-VI-VII-i-iv-v-i in minor
  // (natural minor, no leading tone); 3 the bare four-chord loops I-V-vi-IV and
  // i-VI-III-VII, where only the first chord and the bass tell a key from its relative
  // (one chord cycle: the minor loop is the major one begun two chords later); 4 those
  // loops with the tonic chord held twice as long; 5 I-vi-IV-V in major, i-iv-VI-V in
  // minor (harmonic minor: the major V brings the leading tone).
  int loop = 0;
  bool pedal = false;  // the bass holds the tonic under every chord
  bool drums = false;  // kick on every beat, snare on two and four, hi-hats on the eighths
  std::vector<Chord> chords{};  // when not empty, played round instead of the loop
};

inline double midi_hz(double midi, double a4) { return a4 * std::pow(2.0, (midi - 69.0) / 12.0); }

inline std::vector<Chord> progression(bool minor, int loop = 0) {
  const std::vector<int> major_triad{0, 4, 7}, minor_triad{0, 3, 7};
  const auto major_chord = [&](int root) { return Chord{root, major_triad}; };
  const auto minor_chord = [&](int root) { return Chord{root, minor_triad}; };
  if (loop == 1 && !minor) {  // I-V-vi-IV-I-V-IV-I
    return {major_chord(0), major_chord(7), minor_chord(9), major_chord(5),
            major_chord(0), major_chord(7), major_chord(5), major_chord(0)};
  }
  if (loop == 1) {  // i-VI-III-VII-i-VI-VII-i: its relative major's four chords
    return {minor_chord(0), major_chord(8), major_chord(3), major_chord(10),
            minor_chord(0), major_chord(8), major_chord(10), minor_chord(0)};
  }
  if (loop == 2 && !minor) {  // I-IV-vi-V-I-iii-IV-I
    return {major_chord(0), major_chord(5), minor_chord(9), major_chord(7),
            major_chord(0), minor_chord(4), major_chord(5), major_chord(0)};
  }
  if (loop == 4 && !minor) return {Chord{0, major_triad, 4}, major_chord(7), minor_chord(9), major_chord(5)};
  if (loop == 4) return {Chord{0, minor_triad, 4}, major_chord(8), major_chord(3), major_chord(10)};
  if (loop == 5 && !minor) return {major_chord(0), minor_chord(9), major_chord(5), major_chord(7)};
  if (loop == 5) return {minor_chord(0), minor_chord(5), major_chord(8), major_chord(7)};
  if (loop == 3 && !minor) return {major_chord(0), major_chord(7), minor_chord(9), major_chord(5)};
  if (loop == 3) return {minor_chord(0), major_chord(8), major_chord(3), major_chord(10)};
  if (loop == 2) {  // i-VII-VI-VII-i-iv-v-i: natural minor, no leading tone
    return {minor_chord(0), major_chord(10), major_chord(8), major_chord(10),
            minor_chord(0), minor_chord(5), minor_chord(7), minor_chord(0)};
  }
  if (!minor) return {{0, {0, 4, 7}}, {5, {0, 4, 7}}, {7, {0, 4, 7}}, {0, {0, 4, 7}},
                      {9, {0, 3, 7}}, {5, {0, 4, 7}}, {7, {0, 4, 7, 10}}, {0, {0, 4, 7}}};
  return {{0, {0, 3, 7}}, {5, {0, 3, 7}}, {7, {0, 4, 7}}, {0, {0, 3, 7}},
          {8, {0, 4, 7}}, {3, {0, 4, 7}}, {10, {0, 4, 7}}, {0, {0, 3, 7}}};
}

// Mono samples, full scale about 0.8.
std::vector<float> render(const Track& t);

// The renders of t cut at each of the lengths (in seconds, any order), each the very samples
// render() gives at that length: the tones of the longest are synthesised once, and each cut
// is their prefix with its own drums and noise (drawn hit after hit, they depend on where the
// cut ends), scaled to its own peak.
std::vector<std::vector<float>> render_cuts(const Track& t, const std::vector<double>& seconds);

// Short 1 kHz bursts with a fast decay on every beat.
std::vector<float> clicks(double bpm, double seconds, int rate);

// A drum pattern: kick, snare and closed hats synthesised, one bar of four beats repeated.
struct Beat {
  double bpm = 86.0;
  double seconds = 30.0;
  int rate = 11025;
  std::vector<double> kicks{0, 1, 2, 3};  // in beats from the bar's start
  std::vector<double> snares{1, 3};
  int hats_per_beat = 2;      // 2 on the eighths, 4 on the sixteenths, 0 none
  double hat_level = 0.5;     // of the kick's
  std::vector<double> bass{};  // bass notes, in beats from the bar's start: A1 with its octave
  double snare_body = 0.6;     // the levels of the snare's body (185 Hz) and of its noise
  double snare_noise = 0.5;
};

// A hip-hop or downtempo beat: kick on every beat, snare on two and four, hats on the
// eighths or sixteenths.
inline Beat slow_beat(double bpm, int hats_per_beat) {
  Beat b;
  b.bpm = bpm;
  b.hats_per_beat = hats_per_beat;
  return b;
}

// A drum and bass beat: kick on one and on the off-beat of three, snare on two and four,
// hats on the eighths.
inline Beat dnb_beat(double bpm) {
  Beat b;
  b.bpm = bpm;
  b.kicks = {0.0, 2.5};
  return b;
}

std::vector<float> render(const Beat& b);

// A mono 32-bit float WAV file.
std::filesystem::path write_wav(const std::filesystem::path& path, const std::vector<float>& samples, int rate);

}  // namespace keytempo_synth
