// Tempo of a track from its audio, in beats per minute with a confidence, and the
// correction of a tempo by the words of a style text (a drum and bass reading under 120 is
// doubled, a hip-hop reading over 150 halved...).
// The excerpt is decoded by the energy estimation's decoder (its rate, limits and
// AudioError, offered here again under the same names); an onset envelope (log spectral
// flux less its one-second average) is autocorrelated and a comb over 1, 2, 4, 8 and 16
// beat periods scores 1,801 candidate tempi from 85.00 to 175.00 BPM; where the low band's
// onsets fall chooses between a tempo and its double.
// Every scan reads a track's tempo the same way, through the enrichment's track audio: it
// decodes `excerpt` once (the generic energy features read the same signal) and hands it to
// estimate_bpm; the intake then corrects the tempo by selon_style with the file's genre. The
// tests and the benchmarks read tempi the same way. Thread-safety: no module state; calls
// may run on several threads at once. The FFT plans are shared, made once per size under a
// lock.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tessera/analysis/energy.hpp"

namespace tessera::tempo {

using energy::AudioError;
using energy::available;
using energy::decode;
using energy::Runner;
using energy::SAMPLE_RATE;

inline constexpr int N_FFT = 1024;  // samples per analysis frame
inline constexpr int HOP = 64;      // samples between two frame starts
inline constexpr double FPS = static_cast<double>(SAMPLE_RATE) / HOP;  // envelope values per second
inline constexpr double LOW_BPM = 85.0;
inline constexpr double HIGH_BPM = 175.0;  // included
inline constexpr int CANDIDATES = 1801;    // LOW_BPM + 0.05 * i
// The fewest envelope values tempo_of reads (20 s, rounded up) and the fewest samples
// that give them (about 20.1 s): the decoder reads a track from its start when the part
// after its skip is shorter.
inline constexpr std::size_t MIN_ENVELOPE = 3446;
inline constexpr std::size_t MIN_SIGNAL = N_FFT + MIN_ENVELOPE * HOP;
static_assert(static_cast<double>(MIN_ENVELOPE) >= 20.0 * FPS && static_cast<double>(MIN_ENVELOPE - 1) < 20.0 * FPS);
// Beat multiples at which the comb reads the autocorrelation, and their weights.
inline constexpr std::array<int, 5> BEATS{1, 2, 4, 8, 16};
inline constexpr std::array<double, 5> WEIGHTS{1.0, 1.0, 1.0, 1.0, 1.0};
// A winner from 85 to 87.5 BPM gives way to its double (170 to 175) when the double
// scores at least this share of it, where the low band cannot tell the two apart (below).
// Rendered tracks at their double score 0.93 to 1.0 of the half; bare beats at the slower
// tempo about 0.78.
inline constexpr double OCTAVE_SHARE = 0.9;
// The low band, under LOW_BAND_HZ, holds the strong onsets (kick and snare) and hardly any
// of the hi-hats'. Of a slow tempo and its double (a winner from 85 to 87.5 and its double,
// or a winner from 2 * HALF_FLOOR_BPM up and its half), the double is the beat when the
// low band's autocorrelation on the slow beat's off-beats (odd multiples of the fast
// period, the first OFFBEAT_TERMS) reaches OFFBEAT_SHARE of its value on the slow beats
// (even multiples), else the slow one; the low band decides only when it pulses at the slow
// beat, LOW_PULSE on average over those even multiples. A slow beat under the grid (78 to
// 85 BPM) is reported as the winner's half.
inline constexpr double LOW_BAND_HZ = 250.0;
inline constexpr int OFFBEAT_TERMS = 4;
inline constexpr double OFFBEAT_SHARE = 0.5;
inline constexpr double LOW_PULSE = 0.05;
inline constexpr double HALF_FLOOR_BPM = 78.0;

// Style words, lower case: fast styles, half-time styles, slow styles.
inline constexpr std::array<std::string_view, 16> RAPIDES{
    "drum and bass", "drum & bass", "drum n bass", "drum'n'bass", "dnb",       "d&b",  "jungle",   "neurofunk",
    "liquid",        "footwork",    "juke",        "breakcore",   "hardcore", "gabber", "frenchcore", "uptempo"};
inline constexpr std::array<std::string_view, 5> DEMI_TEMPS{"dubstep", "riddim", "grime", "halftime", "bass music"};
inline constexpr std::array<std::string_view, 15> LENTS{
    "hip-hop", "hip hop",   "hiphop",   "rap",      "r&b",    "rnb",  "boom bap", "lo-fi",
    "lofi",    "downtempo", "trip-hop", "trip hop", "reggae", "soul", "funk"};

struct Estimate {
  double bpm = 0.0;         // one decimal, 85.0 to 175.0
  double confidence = 0.0;  // two decimals, 0.0 to 1.0
};

// The excerpt a tempo is read from: up to 240 s of `path` from 20 s in, or from its start when
// less than MIN_SIGNAL lies after 20 s. Throws AudioError (undecodable, too short, ffmpeg
// missing or over its time-out).
std::vector<float> excerpt(const std::filesystem::path& path, const Runner& runner = {});

// The tempo of an excerpt (excerpt's signal): its envelopes, the comb and the choice between
// a tempo and its double (tempo_of). The one tempo estimate: scans, tests and benchmarks
// alike. Nothing under 20 s of envelope or without any onset. Failures other than those
// (memory) reach the caller.
std::optional<Estimate> estimate_bpm(std::span<const float> signal);

// The onset envelope of a signal at SAMPLE_RATE: FPS values per second, one fewer than the
// signal's whole frames of N_FFT every HOP; empty under two frames.
std::vector<double> onset_envelope(std::span<const float> signal);

// The onset envelopes of the whole spectrum (onset_envelope's) and of its low band (bins
// under LOW_BAND_HZ), made the same way from one pass over the frames.
struct Envelopes {
  std::vector<double> all;
  std::vector<double> low;
};
Envelopes onset_envelopes(std::span<const float> signal);

// The mean-free, normalised, unbiased linear autocorrelation of an envelope, one value per
// lag from 0, as long as the envelope.
std::vector<double> autocorr(std::span<const double> envelope);

// The best candidate tempo of an envelope and its confidence against the best rival more
// than 3 % away from it and from its other octave on the grid. Of a slow tempo and its
// double, the low band's envelope `low` (same length; empty for none) chooses as told at
// LOW_BAND_HZ, which may give a tempo from 78 to 85; without it, or where it does not pulse,
// a winner from 85 to 87.5 gives way to its double when that scores OCTAVE_SHARE of it.
// Nothing under 20 s of envelope (3,445 values or fewer) or when all zero.
std::optional<Estimate> tempo_of(std::span<const double> envelope, std::span<const double> low);

// `bpm` corrected by `style`: doubled (fast style, under 120; half-time style, under 100)
// or halved (slow style, over 150), rounded to one decimal; unchanged otherwise, and when
// `bpm` is 0 or absent or the style is empty or absent.
std::optional<double> selon_style(std::optional<double> bpm, std::optional<std::string_view> style);

}  // namespace tessera::tempo
