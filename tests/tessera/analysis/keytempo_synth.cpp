/*
 * Builds test audio by adding sine tones and seeded noise into a double-precision mix, then
 * scaling the result by its own peak to floats. For a track the order is fixed: tones, noise,
 * scaling. The cut renderer synthesises the tones once at the longest length and repeats the noise
 * and scaling for each cut, which works because a tone sample does not depend on the mix's length.
 * Drum patterns and clicks have their own loops, and any of these sample vectors can be written
 * out as a WAV file.
 */
#include "keytempo_synth.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <cstddef>
#include <stdexcept>

namespace keytempo_synth {

namespace {

// The cast drops the fraction: 2.77 s at 22050 Hz is 61078.5, so 61078 samples. Both track
// renderers count through here, which keeps a cut and a lone render equally long.
std::size_t sample_count(double seconds, int rate) { return static_cast<std::size_t>(seconds * rate); }

// Adds the chords, the bass and the kick to the mix. Each sample gets the same terms in the
// same order whatever the mix's length: a shorter mix only leaves out what lies past it.
void add_tones(const Track& t, std::vector<double>& mix) {
  const std::size_t count = mix.size();
  const int tonic = t.key % 12;
  const bool minor = t.key >= 12;
  const auto chords = t.chords.empty() ? progression(minor, t.loop) : t.chords;
  const double beat = 60.0 / t.bpm;
  // Adds one note, harmonic by harmonic. The note may run past the mix's end: the loop stops
  // there, but the envelope still uses the full len, so a shorter mix holds the same samples.
  auto add_note = [&](double midi, std::size_t from, std::size_t len, double amp) {
    for (std::size_t h = 0; h < t.timbre.harmonics.size(); ++h) {
      const double hz = midi_hz(midi, t.a4) * static_cast<double>(h + 1);
      // Harmonics rise in frequency, so the first one above the limit ends the loop. At 22050 Hz
      // the limit is 9922.5 Hz, which stays below half the rate, where a sine would fold back as a
      // false lower tone.
      if (hz > 0.45 * t.rate) break;
      const double a = amp * t.timbre.harmonics[h];
      for (std::size_t i = 0; i < len && from + i < count; ++i) {
        const double s = static_cast<double>(i) / t.rate;
        // Ramps of 10 ms at both ends keep the note from starting or stopping with a click. The
        // first sample is exactly 0, and the fall is counted back from len.
        double env = std::min(1.0, s / 0.01) * std::min(1.0, static_cast<double>(len - i) / t.rate / 0.01);
        if (t.timbre.pluck) env *= std::exp(-2.5 * s);
        mix[from + i] += a * env * std::sin(2.0 * std::numbers::pi * hz * s);
      }
    }
  };
  // chord_len is set in the body before the step uses it, and must come to at least one sample for
  // start to advance. Two beats at 120 bpm and 22050 Hz take 22050 samples. The chord list wraps
  // round through n.
  for (std::size_t start = 0, n = 0, chord_len = 0; start < count; start += chord_len, ++n) {
    const Chord& chord = chords[n % chords.size()];
    chord_len = static_cast<std::size_t>(chord.beats * beat * t.rate);
    // The wrap keeps roots within one octave: tonic 7 with chord root 7 gives 14, so 2.
    const int root = (tonic + chord.root) % 12;
    add_note(36 + (t.pedal ? tonic : root), start, chord_len, 0.30);  // bass
    for (int interval : chord.notes) add_note(60 + root + interval, start, chord_len, 0.12);
    add_note(48 + root, start, chord_len, 0.10);
  }
  if (t.kick) {
    const auto beat_len = static_cast<std::size_t>(beat * t.rate + 0.5);
    // The time advances in seconds and is rounded afresh for each hit, so rounding errors do not
    // add up from beat to beat.
    for (double at = 0.0; at * t.rate < static_cast<double>(count); at += beat) {
      const auto from = static_cast<std::size_t>(at * t.rate + 0.5);
      for (std::size_t i = 0; i < beat_len && from + i < count; ++i) {
        const double s = static_cast<double>(i) / t.rate;
        // The frequency term starts at 150 Hz and sinks towards 50 Hz, which gives the drum its
        // thump.
        const double hz = 50.0 + 100.0 * std::exp(-s * 30.0);
        mix[from + i] += 0.6 * std::exp(-s * 12.0) * std::sin(2.0 * std::numbers::pi * hz * s);
      }
    }
  }
}

// Adds the drums' and the busy bed's noise to the mix, after its tones. The noise is drawn
// hit after hit and a hit cut short by the mix's end draws less: unlike the tones, it depends
// on the mix's length.
void add_noise(const Track& t, std::vector<double>& mix) {
  const std::size_t count = mix.size();
  const double beat = 60.0 / t.bpm;
  if (t.drums) {
    // Fixed-seed noise for the snare and hats, so the same track comes out every time.
    std::uint32_t seed = 0x9E3779B9u + static_cast<std::uint32_t>(t.key * 31 + t.loop);
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on each run. The top 24
    // bits divided by 2^23, less 1, give values from -1 up to but not including 1.
    auto noise = [&] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
    };
    const auto beat_len = static_cast<std::size_t>(beat * t.rate + 0.5);
    int n = 0;
    // Steps by half beats: even n falls on a beat, and n = 2, 6, 10 are beats two and four of each
    // bar of four.
    for (double at = 0.0; at * t.rate < static_cast<double>(count); at += beat / 2.0, ++n) {
      const auto from = static_cast<std::size_t>(at * t.rate + 0.5);
      const bool on_beat = n % 2 == 0;
      const bool backbeat = n % 4 == 2;
      double previous = 0.0;
      for (std::size_t i = 0; i < beat_len && from + i < count; ++i) {
        const double s = static_cast<double>(i) / t.rate;
        // Drawn for each sample, whether or not a snare or hat uses it. Drawing it only where
        // needed would shift the sequence for all later hits.
        const double x = noise();
        if (on_beat) {
          const double hz = 50.0 + 100.0 * std::exp(-s * 30.0);
          mix[from + i] += 0.6 * std::exp(-s * 12.0) * std::sin(2.0 * std::numbers::pi * hz * s);
        }
        if (backbeat) mix[from + i] += 0.3 * std::exp(-s * 25.0) * x;
        // The hat lasts 40 ms and takes the difference of neighbouring noise values, which favours
        // the high frequencies.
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
    // Starts half a beat in, so at 120 bpm the hats fall at 0.25 s, 0.75 s and so on.
    for (double at = beat / 2.0; at * t.rate < static_cast<double>(count); at += beat) {
      const auto from = static_cast<std::size_t>(at * t.rate + 0.5);
      for (std::size_t i = 0; i < hat_len && from + i < count; ++i) {
        const double s = static_cast<double>(i) / t.rate;
        // Continues the sequence after the bed has drawn count values, so even the first hat
        // changes with the mix's length.
        const double n = noise();
        mix[from + i] += 0.25 * std::exp(-s * 150.0) * (n - previous);
        previous = n;
      }
    }
  }
}

// The first count samples of the mix at full scale 0.8 of their own peak.
std::vector<float> scaled(const std::vector<double>& mix, std::size_t count) {
  // The small floor keeps a silent or empty mix from dividing by zero; silence stays at 0.
  double peak = 1e-9;
  for (std::size_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(mix[i]));
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(0.8 * mix[i] / peak);
  return out;
}

}  // namespace

std::vector<float> render(const Track& t) {
  const std::size_t count = sample_count(t.seconds, t.rate);
  std::vector<double> mix(count, 0.0);
  add_tones(t, mix);
  add_noise(t, mix);
  return scaled(mix, count);
}

std::vector<std::vector<float>> render_cuts(const Track& t, const std::vector<double>& seconds) {
  // Stays 0 for an empty list, which then gives an empty result.
  std::size_t longest = 0;
  for (double s : seconds) longest = std::max(longest, sample_count(s, t.rate));
  std::vector<double> tones(longest, 0.0);
  add_tones(t, tones);
  std::vector<std::vector<float>> cuts;
  for (double s : seconds) {
    const std::size_t count = sample_count(s, t.rate);
    // A fresh copy for each cut, since the noise is added in place and the shared tones must stay
    // as they are for the next one.
    std::vector<double> mix(tones.begin(), tones.begin() + static_cast<std::ptrdiff_t>(count));
    add_noise(t, mix);
    cuts.push_back(scaled(mix, count));
  }
  return cuts;
}

std::vector<float> clicks(double bpm, double seconds, int rate) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate), 0.0f);
  const double beat = 60.0 / bpm;
  for (double at = 0.0; at * rate < static_cast<double>(out.size()); at += beat) {
    const auto from = static_cast<std::size_t>(at * rate + 0.5);
    for (std::size_t i = 0; i < static_cast<std::size_t>(0.01 * rate) && from + i < out.size(); ++i) {
      const double s = static_cast<double>(i) / rate;
      // Assigned rather than added, and not scaled to a peak afterwards: the factor 0.9 bounds the
      // level directly.
      out[from + i] = static_cast<float>(0.9 * std::sin(2.0 * std::numbers::pi * 1000.0 * s) * std::exp(-s * 400.0));
    }
  }
  return out;
}


// Lays the pattern down bar by bar, in the order kicks, snares, bass, hats. Snares and hats draw
// from one noise sequence, so changing that order, or the number of snares, changes the hats'
// samples too.
std::vector<float> render(const Beat& b) {
  const auto count = static_cast<std::size_t>(b.seconds * b.rate);
  std::vector<double> mix(count, 0.0);
  std::uint32_t seed = 0x51F15EEDu;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
  };
  const double beat = 60.0 / b.bpm;
  // Adds one sound at a time in seconds, calling sample once per sample written. A sound cut by
  // the mix's end therefore draws less noise.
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
        const double body = b.snare_body * std::sin(2.0 * std::numbers::pi * 185.0 * s);
        return 0.5 * std::exp(-s * 20.0) * (body + b.snare_noise * noise());
      });
    }
    for (double k : b.bass) {
      strike(bar + k * beat, 0.3, [](double s) {
        const double note =
            std::sin(2.0 * std::numbers::pi * 55.0 * s) + 0.5 * std::sin(2.0 * std::numbers::pi * 110.0 * s);
        // The rise reaches full level after 5 ms (0.005 * 200 = 1), which softens the start of the
        // note.
        return 0.5 * std::min(1.0, s * 200.0) * std::exp(-s * 6.0) * note;
      });
    }
    // With no hats the loop does not run, so the division by hats_per_beat is not reached. With 2
    // there are eight hits, half a beat apart.
    for (int h = 0; h < 4 * b.hats_per_beat; ++h) {
      // Kept outside the lambda so that it lasts from one sample to the next, and begins at 0 for
      // each hit.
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

// The numbers are written in the machine's own byte order; WAV fields are little-endian, so the
// host must be too.
std::filesystem::path write_wav(const std::filesystem::path& path, const std::vector<float>& samples, int rate) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto data = static_cast<std::uint32_t>(samples.size() * sizeof(float));
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and 8 for
  // the data chunk's header make 36.
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(1);
  u32(static_cast<std::uint32_t>(rate));
  // Bytes per second: one channel of 4-byte samples, so 88200 at 22050 Hz.
  u32(static_cast<std::uint32_t>(rate) * 4);
  u16(4);
  u16(32);
  out.write("data", 4);
  u32(data);
  out.write(reinterpret_cast<const char*>(samples.data()), data);
  // A failed open leaves the stream in a failed state that the writes do not clear, so it is
  // reported here.
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path;
}

}  // namespace keytempo_synth
