// Synthetic music in a known key and at a known tempo, for the key and tempo tests and the
// accuracy command: chord progressions of summed harmonics over a bass line, optionally
// with a kick on every beat, written as 32-bit float WAV files without any other program.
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
inline std::vector<float> render(const Track& t) {
  const auto count = static_cast<std::size_t>(t.seconds * t.rate);
  std::vector<double> mix(count, 0.0);
  const int tonic = t.key % 12;
  const bool minor = t.key >= 12;
  const auto chords = t.chords.empty() ? progression(minor, t.loop) : t.chords;
  const double beat = 60.0 / t.bpm;
  auto add_note = [&](double midi, std::size_t from, std::size_t len, double amp) {
    for (std::size_t h = 0; h < t.timbre.harmonics.size(); ++h) {
      const double hz = midi_hz(midi, t.a4) * static_cast<double>(h + 1);
      if (hz > 0.45 * t.rate) break;
      const double a = amp * t.timbre.harmonics[h];
      for (std::size_t i = 0; i < len && from + i < count; ++i) {
        const double s = static_cast<double>(i) / t.rate;
        double env = std::min(1.0, s / 0.01) * std::min(1.0, static_cast<double>(len - i) / t.rate / 0.01);
        if (t.timbre.pluck) env *= std::exp(-2.5 * s);
        mix[from + i] += a * env * std::sin(2.0 * std::numbers::pi * hz * s);
      }
    }
  };
  for (std::size_t start = 0, n = 0, chord_len = 0; start < count; start += chord_len, ++n) {
    const Chord& chord = chords[n % chords.size()];
    chord_len = static_cast<std::size_t>(chord.beats * beat * t.rate);
    const int root = (tonic + chord.root) % 12;
    add_note(36 + (t.pedal ? tonic : root), start, chord_len, 0.30);  // bass
    for (int interval : chord.notes) add_note(60 + root + interval, start, chord_len, 0.12);
    add_note(48 + root, start, chord_len, 0.10);
  }
  if (t.kick) {
    const auto beat_len = static_cast<std::size_t>(beat * t.rate + 0.5);
    for (double at = 0.0; at * t.rate < static_cast<double>(count); at += beat) {
      const auto from = static_cast<std::size_t>(at * t.rate + 0.5);
      for (std::size_t i = 0; i < beat_len && from + i < count; ++i) {
        const double s = static_cast<double>(i) / t.rate;
        const double hz = 50.0 + 100.0 * std::exp(-s * 30.0);
        mix[from + i] += 0.6 * std::exp(-s * 12.0) * std::sin(2.0 * std::numbers::pi * hz * s);
      }
    }
  }
  if (t.drums) {
    // Fixed-seed noise for the snare and hats, so the same track comes out every time.
    std::uint32_t seed = 0x9E3779B9u + static_cast<std::uint32_t>(t.key * 31 + t.loop);
    auto noise = [&] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
    };
    const auto beat_len = static_cast<std::size_t>(beat * t.rate + 0.5);
    int n = 0;
    for (double at = 0.0; at * t.rate < static_cast<double>(count); at += beat / 2.0, ++n) {
      const auto from = static_cast<std::size_t>(at * t.rate + 0.5);
      const bool on_beat = n % 2 == 0;
      const bool backbeat = n % 4 == 2;
      double previous = 0.0;
      for (std::size_t i = 0; i < beat_len && from + i < count; ++i) {
        const double s = static_cast<double>(i) / t.rate;
        const double x = noise();
        if (on_beat) {
          const double hz = 50.0 + 100.0 * std::exp(-s * 30.0);
          mix[from + i] += 0.6 * std::exp(-s * 12.0) * std::sin(2.0 * std::numbers::pi * hz * s);
        }
        if (backbeat) mix[from + i] += 0.3 * std::exp(-s * 25.0) * x;
        if (i < static_cast<std::size_t>(0.04 * t.rate)) mix[from + i] += 0.15 * std::exp(-s * 120.0) * (x - previous);
        previous = x;
      }
    }
  }
  if (t.busy) {
    // Fixed-seed noise, so the same track comes out every time.
    std::uint32_t seed = 0x2545F491u + static_cast<std::uint32_t>(t.key);
    auto noise = [&] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
    };
    double previous = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
      const double n = noise();
      mix[i] += 0.04 * (n - previous);  // a first difference tilts the noise towards the highs
      previous = n;
    }
    const auto hat_len = static_cast<std::size_t>(0.03 * t.rate);
    for (double at = beat / 2.0; at * t.rate < static_cast<double>(count); at += beat) {
      const auto from = static_cast<std::size_t>(at * t.rate + 0.5);
      for (std::size_t i = 0; i < hat_len && from + i < count; ++i) {
        const double s = static_cast<double>(i) / t.rate;
        const double n = noise();
        mix[from + i] += 0.25 * std::exp(-s * 150.0) * (n - previous);
        previous = n;
      }
    }
  }
  double peak = 1e-9;
  for (double v : mix) peak = std::max(peak, std::fabs(v));
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(0.8 * mix[i] / peak);
  return out;
}

// Short 1 kHz bursts with a fast decay on every beat.
inline std::vector<float> clicks(double bpm, double seconds, int rate) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate), 0.0f);
  const double beat = 60.0 / bpm;
  for (double at = 0.0; at * rate < static_cast<double>(out.size()); at += beat) {
    const auto from = static_cast<std::size_t>(at * rate + 0.5);
    for (std::size_t i = 0; i < static_cast<std::size_t>(0.01 * rate) && from + i < out.size(); ++i) {
      const double s = static_cast<double>(i) / rate;
      out[from + i] = static_cast<float>(0.9 * std::sin(2.0 * std::numbers::pi * 1000.0 * s) * std::exp(-s * 400.0));
    }
  }
  return out;
}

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

inline std::vector<float> render(const Beat& b) {
  const auto count = static_cast<std::size_t>(b.seconds * b.rate);
  std::vector<double> mix(count, 0.0);
  std::uint32_t seed = 0x51F15EEDu;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
  };
  const double beat = 60.0 / b.bpm;
  const auto strike = [&](double at, double seconds, auto&& sample) {
    const auto from = static_cast<std::size_t>(at * b.rate + 0.5);
    for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * b.rate) && from + i < count; ++i)
      mix[from + i] += sample(static_cast<double>(i) / b.rate);
  };
  for (double bar = 0.0; bar * b.rate < static_cast<double>(count); bar += 4.0 * beat) {
    for (double k : b.kicks) {
      strike(bar + k * beat, 0.25, [](double s) {
        const double hz = 50.0 + 100.0 * std::exp(-s * 30.0);
        return 0.8 * std::exp(-s * 14.0) * std::sin(2.0 * std::numbers::pi * hz * s);
      });
    }
    for (double k : b.snares) {
      strike(bar + k * beat, 0.18, [&](double s) {
        return 0.5 * std::exp(-s * 20.0) * (0.6 * std::sin(2.0 * std::numbers::pi * 185.0 * s) + 0.5 * noise());
      });
    }
    for (double k : b.bass) {
      strike(bar + k * beat, 0.3, [](double s) {
        const double note =
            std::sin(2.0 * std::numbers::pi * 55.0 * s) + 0.5 * std::sin(2.0 * std::numbers::pi * 110.0 * s);
        return 0.5 * std::min(1.0, s * 200.0) * std::exp(-s * 6.0) * note;
      });
    }
    for (int h = 0; h < 4 * b.hats_per_beat; ++h) {
      double previous = 0.0;
      strike(bar + h * beat / b.hats_per_beat, 0.04, [&](double s) {
        const double x = noise();
        const double v = 0.8 * b.hat_level * std::exp(-s * 90.0) * (x - previous);  // tilted to the highs
        previous = x;
        return v;
      });
    }
  }
  std::vector<float> out(count);
  double peak = 1e-9;
  for (double v : mix) peak = std::max(peak, std::fabs(v));
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(0.8 * mix[i] / peak);
  return out;
}

// A mono 32-bit float WAV file.
inline std::filesystem::path write_wav(const std::filesystem::path& path, const std::vector<float>& samples, int rate) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto data = static_cast<std::uint32_t>(samples.size() * sizeof(float));
  out.write("RIFF", 4);
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(1);
  u32(static_cast<std::uint32_t>(rate));
  u32(static_cast<std::uint32_t>(rate) * 4);
  u16(4);
  u16(32);
  out.write("data", 4);
  u32(data);
  out.write(reinterpret_cast<const char*>(samples.data()), data);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path;
}

}  // namespace keytempo_synth
