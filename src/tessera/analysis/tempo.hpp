// Tempo of a track from its audio, in beats per minute with a confidence, and the
// correction of a tempo by the words of a style text (a drum and bass reading under 120 is
// doubled, a hip-hop reading over 150 halved...).
// The excerpt is decoded by the energy estimation's decoder (its rate, limits and
// AudioError, offered here again under the same names); an onset envelope (log spectral
// flux less its one-second average) is autocorrelated and a comb over 1, 2, 4, 8 and 16
// beat periods scores 1,801 candidate tempi from 85.00 to 175.00 BPM; where the snare and
// the kick fall chooses between a tempo and its double.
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
// Of a slow tempo and its double (a winner from 85 to 87.5 and its double, or a winner from
// 2 * HALF_FLOOR_BPM up and its half) the comb cannot tell which is the beat: hats on the
// slow beat's eighths lift the double as much as a whole bar lifts the slow one. Where the
// snare and the kick fall tells them apart, in this order; a slow beat under the grid (78 to
// 85 BPM) is reported as the winner's half.
inline constexpr double HALF_FLOOR_BPM = 78.0;
//
// 1. The snare: a slow beat's snare falls on two and four, every other slow beat, where drum
// and bass puts it on every slow beat (two and four of its own). The snare band, from
// SNARE_HZ up, holds the snare's rise and the hats', hardly any of a bass line's; a frame's
// power rise h there counts in the snare envelope as h * h / (h + KICK_WEIGHT * k), k being
// its power rise under KICK_HZ, so that the click of a kick, whose rise lies mostly below,
// counts little, and quieter hats count less than the snare. The slow tempo is the beat when
// the snare envelope's autocorrelation on odd multiples of the slow beat (the first
// BACKBEAT_TERMS) is at most BACKBEAT_SHARE of its value on the even ones. The snare decides
// only when noise makes its band's rise, not the partials of chords or of a bass line: the
// snare envelope counted on the median rise of the NOISE_BINS bins each side of each bin
// must carry at least SNARE_SHARE of the whole spectrum's power rise, both counted on one
// envelope value in NOISE_EVERY (from the first).
inline constexpr double SNARE_HZ = 3000.0;
inline constexpr double KICK_HZ = 400.0;
inline constexpr double KICK_WEIGHT = 0.03;
inline constexpr int BACKBEAT_TERMS = 4;
inline constexpr double BACKBEAT_SHARE = 0.65;
inline constexpr int NOISE_BINS = 4;
inline constexpr std::size_t NOISE_EVERY = 4;
inline constexpr double SNARE_SHARE = 0.0002;
// Where the snare does pulse on the slow beats but strikes every one of them, the kick tells:
// drum and bass read at its half puts its snare on every slow beat, half a slow beat off its
// kick (two and four of its own bar), and its kick on every other slow beat (one and the
// syncopations of its bar of two slow beats); a slow beat whose snare band sounds on every
// beat has its kick or bass on every beat (chords or a bass line making that band pulse), or
// hats on the kick's beats (a half-time beat). The double is the beat when both hold: the
// autocorrelation of the kick envelope (the power rises under KICK_BODY_HZ, less their
// one-second average) on odd multiples of the slow beat (the first BACKBEAT_TERMS) is at most
// KICK_SHARE of its value on the even ones, these positive; and the snare falls nearer half a
// slow beat off the kick than on its beats: the cosine of the angle between the two
// envelopes' phases on the slow beat is at most OFF_KICK_COSINE (0: a quarter of a beat
// apart). The kick envelope keeps to the kick's body, under KICK_BODY_HZ, where a snare hardly
// sounds: a snare's body rings from about 150 Hz up, and under KICK_HZ an electronic kit's
// snare, with little noise, rises as much as its kick, which pulled the kick's phase towards
// the snare (a breakbeat whose second kick falls a quarter of a slow beat after the first
// then read at its half).
inline constexpr double KICK_SHARE = 0.8;
inline constexpr double OFF_KICK_COSINE = 0.0;
inline constexpr double KICK_BODY_HZ = 120.0;
// A drum and bass whose kick strikes every slow beat (one and three of its own bar) gives the
// kick no word, and the snare band cannot say where its snare falls: hats on a slow beat's
// eighths or sixteenths sound there as loud as a snare, and the kick's weighing takes off
// the hats that fall with a kick, so that the hats on the off-beats put that band's phase
// half a beat off the kick, as drum and bass's snare does. The band under the hats, from
// MID_HZ up to SNARE_HZ, holds the snare's noise and hardly any hats or kick: a slow beat's
// snare sounds there on the kick's beats (two and four), drum and bass's between them. Its
// envelope counts the median rise of the NOISE_BINS bins each side of each bin (the noise,
// not the partials of chords on the off-beats). Where the snare strikes every slow beat, the
// double is also the beat when that envelope strikes every slow beat too (its autocorrelation
// on the odd multiples of the slow beat, the first BACKBEAT_TERMS, at least MID_EVERY_SHARE
// of its value on the even ones, these positive: a slow beat's snare on two and four sounds
// there every other beat, whatever its kick does) and the cosine of its phase against the
// kick's on the slow beat is at most OFF_KICK_COSINE. That band holds a snare only where its
// noise a bin is at least MID_TILT of the snare band's (over the frames that count the noise
// share): hats, brighter than a snare, alone on the off-beats make it pulse there too.
inline constexpr double MID_HZ = 1000.0;
inline constexpr double MID_EVERY_SHARE = 0.95;
inline constexpr double MID_TILT = 0.5;
//
// 2. The kick: where no snare tells, the low band, under LOW_BAND_HZ, holds the kick and
// hardly any of the hi-hats; without a kit (less noise than SNARE_SHARE), a bass line, whose
// louder notes on the beat its power rises keep louder (with a kit, its compressed rises, so
// that a snare's body counts beside a kick). The double is the beat when the low band's
// autocorrelation on the slow beat's off-beats (odd multiples of the fast period, the first
// OFFBEAT_TERMS) reaches OFFBEAT_SHARE of its value on the slow beats (even multiples), else
// the slow one; it decides only when the low band pulses at the slow beat, LOW_PULSE on
// average over those even multiples.
inline constexpr double LOW_BAND_HZ = 250.0;
inline constexpr int OFFBEAT_TERMS = 4;
inline constexpr double OFFBEAT_SHARE = 0.5;
inline constexpr double LOW_PULSE = 0.05;
//
// 3. Where neither tells, a winner from 85 to 87.5 BPM gives way to its double (170 to 175)
// when the double scores at least OCTAVE_SHARE of it. Rendered tracks at their double score
// 0.93 to 1.0 of the half; bare beats at the slower tempo about 0.78.
inline constexpr double OCTAVE_SHARE = 0.9;

// Style words, lower case: fast styles, half-time styles, slow styles.
inline constexpr std::array<std::string_view, 16> RAPIDES{
    "drum and bass", "drum & bass", "drum n bass", "drum'n'bass", "dnb",       "d&b",  "jungle",   "neurofunk",
    "liquid",        "footwork",    "juke",        "breakcore",   "hardcore", "gabber", "frenchcore", "uptempo"};
inline constexpr std::array<std::string_view, 5> DEMI_TEMPS{"dubstep", "riddim", "grime", "halftime", "bass music"};
inline constexpr std::array<std::string_view, 15> LENTS{
    "hip-hop", "hip hop",   "hiphop",   "rap",      "r&b",    "rnb",  "boom bap", "lo-fi",
    "lofi",    "downtempo", "trip-hop", "trip hop", "reggae", "soul", "funk"};

// The confidence compares the winner with the best candidate more than this share of its
// tempo away from it (and from its other octave).
inline constexpr double RIVAL_SHARE = 0.03;

struct Estimate {
  double bpm = 0.0;         // one decimal, 78.0 to 175.0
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

// The onset envelopes of the whole spectrum (onset_envelope's), of its low band (bins under
// LOW_BAND_HZ, from compressed rises with a kit and from power rises without, as told at
// LOW_BAND_HZ), of the snare (from the power rises, as told at SNARE_HZ), of the kick (the
// power rises under KICK_BODY_HZ) and of the band under the hats (the median power rises from
// MID_HZ to SNARE_HZ, as told at MID_HZ), each less its one-second average, made from one
// pass over the frames; and the snare's noise share and the tilt of the noise under the hats
// (0 without noise in the snare band), both on one frame in NOISE_EVERY.
struct Envelopes {
  std::vector<double> all;
  std::vector<double> low;
  std::vector<double> snare;
  std::vector<double> kick;  // the power rises under KICK_BODY_HZ
  std::vector<double> mid;   // the median power rises from MID_HZ to SNARE_HZ
  double snare_noise = 0.0;  // the share of the whole power rise that noise makes in the snare's
  double mid_tilt = 0.0;     // the median rise a bin from MID_HZ to SNARE_HZ over that from SNARE_HZ up
};
Envelopes onset_envelopes(std::span<const float> signal);

// The mean-free, normalised, unbiased linear autocorrelation of an envelope, one value per
// lag from 0, as long as the envelope.
std::vector<double> autocorr(std::span<const double> envelope);

// The best candidate tempo of the whole envelope and its confidence against the best rival
// more than RIVAL_SHARE away from it and from its other octave on the grid; of a slow tempo
// and its double, the snare (and the kick and the band under the hats), then the low band,
// then the comb's scores choose as told at HALF_FLOOR_BPM, which may give a tempo from 78 to
// 85. A low band, snare, kick or mid envelope of another length than the whole one, or all
// zero, is none. Nothing under 20 s
// of envelope (3,445 values or fewer) or when it is all zero.
std::optional<Estimate> tempo_of(const Envelopes& envelopes);

// `bpm` corrected by `style`: doubled (fast style, under 120; half-time style, under 100)
// or halved (slow style, over 150), rounded to one decimal; unchanged otherwise, and when
// `bpm` is 0 or absent or the style is empty or absent.
std::optional<double> selon_style(std::optional<double> bpm, std::optional<std::string_view> style);

}  // namespace tessera::tempo
