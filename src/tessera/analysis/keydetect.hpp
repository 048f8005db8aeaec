// Musical key of a track from its audio, and the key vocabulary the rest of the system
// speaks: note names, key names ("Am", "F#") and Camelot codes ("8A", "8B").
// The audio is decoded by ffmpeg into mono samples, reduced to spectral peaks, tuned and
// turned into 88-column pitch frames (one per piano key); the frames are summed into a
// profile for the track and for each 30-second segment and scored against the 24 keys,
// by a trained linear model read from keymodel.json when there is one, else by
// correlation with a named key profile.
// Every scan reads a track's key the same way, through the enrichment's track audio: it
// decodes the first MAX_SECONDS once and hands the samples to detect with the model of
// load_model() (the enrichment jobs and the intake check available first and catch
// AudioError); the tests and the benchmarks read keys the same way. Also called by the
// sister-product export (camelot_of) and by tools that fit a model (train).
// Thread-safety: no module state; every function may run on several threads at once, each
// detection with its own ffmpeg process and its own reading of the model file.
// The FFT plan is shared and made once under a lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

#include "base/ffmpeg.hpp"
#include "base/subprocess.hpp"

namespace tessera::keydetect {

// ---- Key vocabulary -------------------------------------------------------------------

// Note names in pitch-class order from C; black keys as flats, except F#.
inline constexpr std::array<std::string_view, 12> NOTES{"C",  "Db", "D",  "Eb", "E",  "F",
                                                       "F#", "G",  "Ab", "A",  "Bb", "B"};

struct KeyCode {
  std::string_view name;     // key name: a note of NOTES, "m" appended for minor
  std::string_view camelot;  // its Camelot code
};
// Key name to Camelot code: the twelve major keys in NOTES order, then the twelve minor.
inline constexpr std::array<KeyCode, 24> CAMELOT{{
    {"C", "8B"},   {"Db", "3B"},   {"D", "10B"},  {"Eb", "5B"},   {"E", "12B"},  {"F", "7B"},
    {"F#", "2B"},  {"G", "9B"},    {"Ab", "4B"},  {"A", "11B"},   {"Bb", "6B"},  {"B", "1B"},
    {"Cm", "5A"},  {"Dbm", "12A"}, {"Dm", "7A"},  {"Ebm", "2A"},  {"Em", "9A"},  {"Fm", "4A"},
    {"F#m", "11A"}, {"Gm", "6A"},  {"Abm", "1A"}, {"Am", "8A"},   {"Bbm", "3A"}, {"Bm", "10A"},
}};

// Other spellings of a note, to its name in NOTES.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> ALIASES{{
    {"C#", "Db"}, {"D#", "Eb"}, {"G#", "Ab"}, {"A#", "Bb"}, {"Gb", "F#"},
    {"Cb", "B"},  {"Fb", "E"},  {"E#", "F"},  {"B#", "C"},
}};

// The Camelot code of a key name of CAMELOT (exact match), or nothing.
std::optional<std::string_view> camelot_of_name(std::string_view name);
// The key name of a Camelot code (exact match, upper-case letter), or nothing. These 24
// codes are the only texts that count as Camelot codes.
std::optional<std::string_view> key_of_camelot(std::string_view code);

// A key name of any common notation, or a Camelot code in either case, as a Camelot code
// ("a min" -> "8A", "8a" -> "8A", "c#" -> "3B"); the empty text when it cannot be read as
// a key (absent, blank, "08A", "Gmaj7", Open Key texts). Never throws.
std::string camelot_of(std::optional<std::string_view> raw);

// The three codes next to `code` on the wheel: one step down, one step up, and the
// relative key. Empty when `code` is not exactly a Camelot code.
std::set<std::string> camelot_neighbours(std::string_view code);

// The key index of a Camelot code: 0-11 the major keys with tonic C to B, 12-23 the minor
// keys. -1 when `code` is not exactly a Camelot code.
int key_index(std::string_view code);

// The key name of a key index (any integer, taken modulo 12 for the note: -1 is "B";
// "m" appended from 12 up).
std::string key_name(int index);

// True when an executable named "ffmpeg" is on the search path now (looked up each call).
bool available();

// ---- Records --------------------------------------------------------------------------

// The key of one stretch of the analysed audio.
struct KeySegment {
  double start = 0.0;   // seconds from the start of the analysed audio
  double length = 0.0;  // seconds
  std::string camelot{};
  double confidence = 0.0;
};

// One detection.
struct KeyResult {
  std::string camelot;     // the detected key as a Camelot code
  std::string name;        // the same key as its key name ("Am" for "8A")
  double confidence = 0.0;
  std::string second{};    // a possible second key, empty when none is reported
  double second_confidence = 0.0;  // its share of the segment time
  std::vector<KeySegment> segments{};
  std::vector<double> chroma{};  // 12 pitch-class weights, C first

  // "8A (Am)".
  std::string label() const;
};

// Audio that cannot be decoded or is too short. Its message is French and shown to the
// user. Distinct from the energy decoders' errors of the same name; all three derive from
// base::ffmpeg::AudioError.
class AudioError : public base::ffmpeg::AudioError {
 public:
  using base::ffmpeg::AudioError::AudioError;
};

// ---- Settings -------------------------------------------------------------------------

inline constexpr int SAMPLE_RATE = 22050;  // Hz of the decoded mono audio
inline constexpr int N_FFT = 2048;         // samples of one analysis frame
inline constexpr int HOP = 1024;           // samples from one frame to the next
inline constexpr double MAX_HZ = 5512.5;   // upper limit of the spectral peaks
inline constexpr double PEAK_FLOOR = 0.001;  // share of the frame's loudest peak a peak must reach
inline constexpr int N_KEYS = 88;          // piano keys A0 to C8, one column each
inline constexpr double BELL_WIDTH = 0.8;  // semitones over which a peak spreads to a key
inline constexpr double SALIENCE_RATIO = 0.4;
inline constexpr bool DIVIDE_BY_HZ = false;
inline constexpr bool MEDIAN3 = true;
inline constexpr double COMPRESSION = 1.0 / 6.0;
inline constexpr double SEGMENT_SECONDS = 30.0;
inline constexpr double SECOND_KEY_SHARE = 0.25;  // inclusive
inline constexpr int MAX_SECONDS = 90;
// Rows of one segment: the whole part of SEGMENT_SECONDS * SAMPLE_RATE / HOP (645).
inline constexpr int SEGMENT_FRAMES = static_cast<int>(SEGMENT_SECONDS * SAMPLE_RATE / HOP);
// Seconds the decoding may take before ffmpeg is killed.
inline constexpr int DECODE_TIMEOUT_SECONDS = 180;
// Fewest samples a detection accepts (3 s).
inline constexpr std::size_t MIN_SAMPLES = 3 * SAMPLE_RATE;

// A named key profile: weight d belongs to the pitch class d semitones above the tonic.
struct Profile {
  std::string_view name;
  std::array<double, 12> major;
  std::array<double, 12> minor;
};
inline constexpr std::array<Profile, 4> PROFILES{{
    {"krumhansl",
     {6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88},
     {6.33, 2.68, 3.52, 5.38, 2.6, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17}},
    {"temperley",
     {5.0, 2.0, 3.5, 2.0, 4.5, 4.0, 2.0, 4.5, 2.0, 3.5, 1.5, 4.0},
     {5.0, 2.0, 3.5, 4.5, 2.0, 4.0, 2.0, 4.5, 3.5, 2.0, 1.5, 4.0}},
    {"shaath",
     {6.6, 2.0, 3.5, 2.3, 4.6, 4.0, 2.5, 5.2, 2.4, 3.7, 2.3, 3.4},
     {6.5, 2.7, 3.5, 5.4, 2.6, 3.5, 2.5, 5.2, 4.0, 2.7, 4.3, 3.2}},
    {"edma",
     {0.16519551, 0.04749026, 0.08293076, 0.06687112, 0.09994645, 0.09274123, 0.05294487,
      0.13159476, 0.05218986, 0.07443653, 0.06940723, 0.0642515},
     {0.17235348, 0.05336489, 0.0761101, 0.10043649, 0.05621498, 0.08527853, 0.0497915,
      0.13451001, 0.07458916, 0.05003023, 0.09187879, 0.05545106}},
}};

// The model file read by detect when it is given no model: keymodel.json in the folder of
// the application's own files (the application root). Resolved once.
const std::filesystem::path& model_file();

// ---- Pitch frames ---------------------------------------------------------------------

// One row per analysis frame, one column per piano key (column 0 is A0).
using PitchFrames = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Kept spectral peaks, in frame order and, within a frame, by rising bin.
struct Peaks {
  std::vector<double> hz;         // interpolated frequency, at least 20 Hz
  std::vector<double> magnitude;  // spectrum value at the peak's bin
  std::vector<std::int64_t> rows;  // analysis frame index
};

// Runs one ffmpeg command; the default is base::subprocess::run. Tests replace it to make a run
// hang, fail to start or write chosen bytes.
using Runner =
    std::function<base::subprocess::Result(const std::vector<std::string>&, const base::subprocess::Options&)>;

// The ffmpeg argument list that decodes `path` mono at SAMPLE_RATE as little-endian
// floats on standard output, only its first `max_seconds` seconds unless that is 0. A path
// that begins with "-" is given as "file:<path>" so that it cannot be read as an option.
std::vector<std::string> decode_command(const std::filesystem::path& path, double max_seconds = 0);

// Decodes `path` to mono float samples at SAMPLE_RATE (the whole file when `max_seconds`
// is 0). ffmpeg's exit status and error output are not judged; a trailing partial sample
// is dropped. Throws AudioError: "ffmpeg : <kind>" when ffmpeg cannot start or runs over
// DECODE_TIMEOUT_SECONDS; "moins de 3 s d'audio décodé" under MIN_SAMPLES samples.
std::vector<float> decode(const std::filesystem::path& path, double max_seconds = 0,
                          const Runner& runner = {});

// The spectral peaks of every analysis frame (N_FFT samples every HOP, Hann window)
// below MAX_HZ. Fewer than N_FFT samples give no frame and no peak.
Peaks spectral_peaks(std::span<const float> samples);

// The peaks of one frame's magnitude spectrum (bins 0 to N_FFT/2), appended to `out` with
// row `frame`: the candidate search, interpolation and floors of spectral_peaks.
void frame_peaks(std::span<const double> magnitude, std::int64_t frame, Peaks& out);

// Concert pitch of a set of frequencies, in cents from equal temperament on A = 440 Hz,
// each frequency weighted by `weight` (same length). 0.0 when there are none.
double estimate_tuning(std::span<const double> hz, std::span<const double> weight);

// Linear A-weighting gain of a frequency (IEC 61672-1 shape, high pole at 12200 Hz,
// without the +2.0 dB normalisation: 0.7943 at 1 kHz, 0 at 0 Hz).
double a_weight(double hz);

// Raised-cosine weight of a distance in semitones to a key: 1 at 0, 0 from ±BELL_WIDTH/2.
double bell(double offset);

struct FrameOptions {
  double salience = SALIENCE_RATIO;
  double compression = COMPRESSION;  // exponent applied to every weighted grid value
  bool weighting = true;             // cube of the A-weighting gain on each column
  bool divide_by_hz = true;          // divide each column by its frequency in spectrum bins
  std::optional<double> tuning;      // semitones; estimated from the peaks when absent
  bool median3 = false;              // median over three successive frames
};

// The pitch frames of a set of peaks: 1 + the last peak's row rows (1 when there is no
// peak), 2 fewer with the median; columns 0 and 1 are always 0. Never throws.
PitchFrames frames_from_peaks(const Peaks& peaks, const FrameOptions& options = {});

// frames_from_peaks(spectral_peaks(samples)) with DIVIDE_BY_HZ and MEDIAN3.
PitchFrames pitch_frames(std::span<const float> samples);

// ---- Key decision ---------------------------------------------------------------------

// A pitch profile (88 column sums) folded into 12 pitch classes, C first.
std::array<double, 12> fold(std::span<const double> profile);

// Relative keys: a major key and the minor key whose tonic lies three semitones under it
// (keys by index: 0-11 major on C to B, 12-23 minor).
bool relative_pair(int a, int b);

// The keys of the best and of the second best of 24 scores (the lower index first on a tie).
std::pair<int, int> best_two(const std::array<double, 24>& scores);

// The 24 key templates of a named profile (row = key index), each row mean-free and of
// unit length. Throws std::out_of_range when the name is not in PROFILES.
Eigen::Matrix<double, 24, 12, Eigen::RowMajor> templates(std::string_view profile);

// The Pearson correlation of `chroma` with each key's template; 24 zeros for a flat chroma.
// Throws std::out_of_range for an unknown profile name.
std::array<double, 24> score_profiles(std::span<const double> chroma, std::string_view profile = "edma");

// A pitch profile divided by its mean, compressed by `kind` ("log": ln(1+v), "sqrt", any
// other text: none) and brought to unit length (unless all zero).
std::vector<double> normalise(std::span<const double> profile, std::string_view kind = "log");

// The scores of a trained key model: one weight array per mode shifted over the 12
// tonics, plus the mode's bias. Throws std::invalid_argument when the model lacks its
// arrays of 112 numbers or its two numeric biases.
std::array<double, 24> score_model(std::span<const double> profile, const nlohmann::json& model);

// The key model in a file, or nothing when the file is missing, unreadable, not UTF-8,
// not JSON, or not a model: an object whose "major" and "minor" hold 112 numbers each,
// whose "bias" holds numeric "major" and "minor", and whose "normalise", when present, is
// a text. Never throws; nothing is cached.
std::optional<nlohmann::json> load_model(const std::filesystem::path& path = model_file());

// The weight that the key decision takes off a piano key per octave up, as the natural log:
// key k counts e^(-REGISTER_TILT * k / 12). The pitch frames' loudness weighting lifts
// each octave by about that much from the bass to the middle register, so that the upper
// chord tones of a loop outweigh the roots under them; the tilt gives the roots their say.
inline constexpr double REGISTER_TILT = 0.5;
// How much better the bass chroma must correlate with the second of two relative keys than
// with the first for it to be the key.
inline constexpr double BASS_MARGIN = 0.1;
// A key and its parallel key (the other mode on the same tonic) share all but a few notes;
// when the parallel key scores within PARALLEL_GAP (inclusive) of the best, the tonic's
// thirds choose the mode. The fifth overtone of a minor tonic sounds its major third, and a
// major key has no minor third at all: the major third must sound at least
// MAJOR_THIRD_RATIO times the minor third for the major mode.
inline constexpr double PARALLEL_GAP = 0.1;
inline constexpr double MAJOR_THIRD_RATIO = 4.0;
// A key and the key a fifth over it (same mode) differ in one note: the lower one's fourth
// (minor: its minor sixth) against the upper one's leading tone (minor: its major sixth).
// When the key a fifth under the best scores within FIFTH_GAP (inclusive) of it and the bass
// dwells on its tonic at least as much as on the best's, LEADING_PROFILE, which weighs the
// leading tone well above the flat seventh, chooses between the two.
inline constexpr double FIFTH_GAP = 0.2;
inline constexpr std::string_view LEADING_PROFILE = "temperley";

struct Vote {
  // Key index of the highest score (the lowest index on a tie); without a model and with a
  // bass chroma, the key a fifth under it in the same mode when that one scores within
  // FIFTH_GAP of it, the bass chroma holds at least as much of its tonic as of the best's,
  // and LEADING_PROFILE on the tilted profile scores it higher; else, when the two best are
  // relative keys, the second of them when the bass chroma scores it higher by more than
  // BASS_MARGIN. Then, unless the bass chose the relative key, when the key so far has its
  // parallel key scoring within PARALLEL_GAP of it and either third of its tonic sounds in
  // the folded profile, the major mode when the major third sounds at least
  // MAJOR_THIRD_RATIO times the minor third, the minor mode otherwise.
  int key = 0;
  double confidence = 0.0;  // 0 to 1, from the two best scores
  std::array<double, 24> scores{};  // of the tilted profile (or the model)
};

// Scores a pitch profile with `model` when it holds at least one member, else by the
// profile named `fallback` on the profile tilted by REGISTER_TILT and folded, and turns the
// two best scores into a confidence. Without a model, the bass chroma `bass` (12 values,
// C first; empty for none) settles a choice between keys a fifth apart and between relative
// keys, and the thirds of the profile folded as it is a choice between parallel keys (see
// Vote::key).
// Throws std::out_of_range for an unknown fallback when no model is in use.
Vote vote(std::span<const double> profile, const std::optional<nlohmann::json>& model, std::string_view fallback,
          std::span<const double> bass);
// The same without a bass chroma.
Vote vote(std::span<const double> profile, const std::optional<nlohmann::json>& model,
          std::string_view fallback = "edma");
// The same with no model and the profile "edma".
Vote vote(std::span<const double> profile);

// The bass chroma of the rows `first` to `first + count - 1` of pitch frames: each row's
// lowest sounding piano key (the first column above 0) adds its value to its pitch class.
std::array<double, 12> bass_chroma(const PitchFrames& frames, Eigen::Index first, Eigen::Index count);

// ---- Chord cycle ----------------------------------------------------------------------

// A chord cycle lasts CYCLE_MIN_SECONDS to CYCLE_MAX_SECONDS and is found where the mean
// cosine of the rows' pitch classes with those one cycle later reaches CYCLE_SIMILARITY:
// sought first among the cycles heard twice, then, where none is, among those heard once and
// again for at least CYCLE_MIN_SECONDS (a long progression in a short cut). A cycle's
// multiples repeat as well: the shortest lag whose similarity peaks within CYCLE_TOLERANCE of
// the highest is the cycle.
inline constexpr double CYCLE_MIN_SECONDS = 3.0;
inline constexpr double CYCLE_MAX_SECONDS = 45.0;
inline constexpr double CYCLE_SIMILARITY = 0.8;
inline constexpr double CYCLE_TOLERANCE = 0.05;
// The cycle is read at CYCLE_PLACES places; a chord held under CHORD_MIN_PLACES of them is
// the blur where two chords meet, or, beside the triad on its root, the upper half of a
// seventh chord (C E G B holds C and Em) whose places flicker between its two triads.
inline constexpr std::size_t CYCLE_PLACES = 48;
inline constexpr std::size_t CHORD_MIN_PLACES = 3;
// A major triad is a dominant seventh when its minor seventh sounds at least SEVENTH_SHARE
// of its major third (inclusive): a voice of the chord, not a passing note of the tune.
inline constexpr double SEVENTH_SHARE = 0.5;

// Where the cycle's two best keys are no such pair, or its cadence names neither, a full
// cadence (ii or IV, then a dominant seventh falling a fifth onto a tonic chord) still names
// its home when that key scores within CADENCE_GAP (inclusive) of the best: a profile reads
// a ii-V-I at the key of its dominant, by 0.08 to 0.12 on rendered pieces.
inline constexpr double CADENCE_GAP = 0.15;

// One chord of a cycle.
struct CycleChord {
  int root = 0;           // pitch class, C = 0
  bool minor = false;     // a minor third over the root
  bool dominant = false;  // a major triad with a minor seventh
  double share = 0.0;     // of the cycle's length
};

// The length in rows of the chord cycle that the pitch frames repeat (fractional), or 0
// when they repeat none (see CYCLE_SIMILARITY), or when the similarity still rises at the
// longest lag, CYCLE_MAX_SECONDS or the rows less CYCLE_MIN_SECONDS: the cycle would be
// longer. A cycle heard twice (a lag of at most half the rows) is found before any longer.
double cycle_rows(const PitchFrames& frames);

// The chords of a cycle of `cycle` rows, in order from its first place, summed over the
// whole cycles of the frames (the unfinished last one left out), each place's pitch classes
// tilted as the key decision tilts them; neighbours that are one chord are merged, also across
// the cycle's end: a run of places under CHORD_MIN_PLACES on the triad over the third of the
// run beside it, in the other mode (Em beside C, C beside Am), is that seventh chord on its
// root, and any other such run joins the run before it. Empty when `cycle` is not above 0.
std::vector<CycleChord> cycle_chords(const PitchFrames& frames, double cycle);

// Of keys `a` and `b`, the one that a dominant seventh falling a fifth onto its tonic chord
// (a minor chord for a minor key) names in the cycle `chords`, read round; when both are
// named, the one whose tonic chord lasts longer; -1 when neither or a tie.
int cadence_key(const std::vector<CycleChord>& chords, int a, int b);

// The key whose tonic chord (a minor chord for a minor key) the cycle `chords`, read round,
// reaches longest by a full cadence: a chord on the second or the fourth degree, then a
// dominant seventh falling a fifth onto that tonic chord; -1 when none does or on a tie.
int full_cadence_key(const std::vector<CycleChord>& chords);

// The key that a confirmed cadence of the cycle `chords` (read round) names: a major triad
// without its seventh (the two rules above hear dominant sevenths) falling a fifth onto a chord, where the chord before it
// prepares it (the home's supertonic or subdominant, either mode, or for a minor home its
// major sixth) and the home chord lasts at least as long as it, each chord all its times in
// the cycle together, give or take the CHORD_MIN_PLACES places the blur may lend. A plain V-I alone is also an I-IV, which these
// two tell apart. The keys it may name: `kept`, the whole vote's key, and `best` and the keys
// close to it (its relative, the keys a fifth either side in its mode), but for those on
// kept's tonic in the other mode, whose mode the whole vote read from the profile's thirds.
// When several are named, the one whose tonic chords so reached last longest; -1 when none
// or a tie. A cycle of two chords confirms none: the chord before its dominant is the home.
int confirmed_cadence_key(const std::vector<CycleChord>& chords, int best, int kept);

// Of relative keys `a` and `b`, the one whose tonic chord (a minor chord for a minor key) the
// cycle `chords` dwells on longer by more than the CHORD_MIN_PLACES places that the blur where
// two chords meet may lend; -1 when neither does, or when the cycle holds a single chord.
int dwelt_key(const std::vector<CycleChord>& chords, int a, int b);

// The key of a track whose whole vote is `track`: where the frames repeat a chord cycle and
// no model is in use, when the two best keys of the whole cycles' profile are relative keys
// or a fifth apart, the one of them that the cycle's cadence names (cadence_key); else the
// key of full_cadence_key when it scores within CADENCE_GAP of the best and its tonic is not
// track.key's (the thirds chose that mode); else the key its confirmed cadence names around
// the best of them and track.key (confirmed_cadence_key); else, when those two best are
// relative keys and track.key is one of them, the one the cycle dwells on (dwelt_key); else
// track.key.
int cadence_settled(const PitchFrames& frames, const Vote& track, const std::optional<nlohmann::json>& model,
                    std::string_view fallback);

// Drums and noise leave only weak traces in the pitch frames, a twentieth of what chords and
// a bass leave: a drum-only opening or ending holds no harmony to read. A row sounds pitched
// content when the PITCHED_ROWS rows centred on it (those of them the frames hold) reach on
// average at least PITCHED_SHARE (inclusive) of the pitch energy (frame sum) of the loudest
// such window.
inline constexpr double PITCHED_SHARE = 0.25;
inline constexpr Eigen::Index PITCHED_ROWS = 21;  // about one second, an odd count

// The first row and the count of the rows from the first row that sounds pitched content to
// the last (all rows when none sounds); rows between them count whatever they hold: a gap at
// the same place of every cycle is part of the cycle.
std::pair<Eigen::Index, Eigen::Index> pitched_rows(const PitchFrames& frames);

// The key of a track's pitch frames, the vote of the rows of pitched_rows with their bass
// chroma, every such row counting alike, then settled by their chord cycle's cadence
// (cadence_settled); the confidence stays the vote's; with per-segment keys of
// `segment_frames` rows over all rows, a second key when another key holds at least
// SECOND_KEY_SHARE of the segment time, and the chroma of all rows.
// Throws std::out_of_range for an unknown fallback when no model is in use.
KeyResult analyse_profile(const PitchFrames& frames, const std::optional<nlohmann::json>& model,
                          std::string_view fallback = "edma", int segment_frames = SEGMENT_FRAMES);
// The same with no model, the profile "edma" and SEGMENT_FRAMES.
KeyResult analyse_profile(const PitchFrames& frames);

// The key of decoded samples (decode's): their pitch frames decided by analyse_profile with
// `model` when it holds a member, else with the profile "edma". The one key estimate: scans,
// tests and benchmarks alike. Never throws for fewer than N_FFT samples (one row of zeros).
KeyResult detect(std::span<const float> samples, const std::optional<nlohmann::json>& model);

// ---- Model training -------------------------------------------------------------------

struct TrainOptions {
  int epochs = 300;
  double rate = 0.5;
  double l2 = 0.001;
  std::uint64_t seed = 0;
  std::string kind = "log";
};

// Fits a key model (softmax over the 24 keys, full-batch gradient descent with an L2
// penalty on the weights) to pitch profiles and their key indexes. Returns the record
// load_model reads: "kind", "normalise", "major", "minor", "bias", "trained_on".
// Throws std::invalid_argument for an empty set, lengths that differ, a label outside
// 0-23 or a profile that is not 88 values long.
nlohmann::ordered_json train(const std::vector<std::vector<double>>& profiles, const std::vector<int>& labels,
                             const TrainOptions& options = {});

}  // namespace tessera::keydetect
