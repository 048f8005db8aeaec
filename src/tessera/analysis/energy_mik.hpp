// The energy model that imitates Mixed In Key's levels: a track's audio and tempo give an
// energy level from 1 to 10, its unrounded value, a likely range and one level per
// 32-beat segment. The road of one estimate: `load_audio` (ffmpeg, stereo 44100 Hz) ->
// `frame_analysis` (A-weighted 2048-sample frames every 682 samples) -> `analyse` /
// `segment_features` (156 features per segment) -> `predict` with the model file
// "energy_mik_model.json" (kernel ridge regression). The fitting functions at the end
// produce that file offline; the application never calls them.
// Called by the energy estimate store (`estimate_file` with `load_model()`), the energy
// routes (`load_model` for "kind" and "trained_on") and the bulk computation, which
// catches `AudioError` track by track.
// Thread-safety: every function may run on several threads at once. The only shared state
// is the one-entry model cache of `load_model`, guarded by its own mutex; a loaded model is
// immutable and shared. The FFT plan is made once, under a mutex.
#pragma once

#include <Eigen/Dense>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tessera::energy_mik {

// ---- Constants of the model -------------------------------------------------------------

inline constexpr int SAMPLE_RATE = 44100;      // Hz; bin k lies at k * SAMPLE_RATE / FFT_SIZE
inline constexpr int FFT_SIZE = 2048;          // samples per frame and FFT length (1025 bins)
inline constexpr int HOP = 682;                // samples between frame starts (~64.663 fps)
inline constexpr int BEATS_PER_SEGMENT = 32;
inline constexpr int N_BINS = FFT_SIZE / 2 + 1;
inline constexpr std::size_t MIN_DECODED_VALUES = 4 * FFT_SIZE;  // 4096 stereo frames

// Frequency bands, (low, high) in Hz; they touch and stop at 13 kHz.
inline constexpr std::size_t N_BANDS = 14;
inline constexpr std::array<std::pair<int, int>, N_BANDS> BANDS{{
    {0, 75}, {75, 125}, {125, 180}, {180, 250}, {250, 375}, {375, 500}, {500, 800},
    {800, 1200}, {1200, 1800}, {1800, 2500}, {2500, 3700}, {3700, 5000}, {5000, 7000},
    {7000, 13000}}};

// Robust envelope of each frame's spectrum (across bins).
inline constexpr double SPECTRUM_QUANTILE = 0.3;
inline constexpr int SPECTRUM_HALF = 9;
// Steady floor of each band's rest energy (across frames).
inline constexpr double FLOOR_QUANTILE = 0.4;
inline constexpr int FLOOR_HALF = 6;
inline constexpr double FLOOR_WEIGHT = -0.2;
inline constexpr double NORM_QUANTILE = 0.95;
inline constexpr int GRID_PER_BEAT = 4;  // sixteenth notes

// Feature names: GLOBAL first, then PER_BAND names suffixed "_<band>" band after band.
inline constexpr std::array<const char*, 11> PER_BAND{
    "nov_rms", "nov_mean", "floor_rms", "beat", "offbeat", "sixteenth",
    "pos_mean", "floor_on", "floor_off", "beat_hits", "grid_hits"};
inline constexpr std::array<const char*, 2> GLOBAL{"volume_db", "bpm"};
inline constexpr std::size_t N_FEATURES = GLOBAL.size() + N_BANDS * PER_BAND.size();  // 156
inline constexpr std::size_t N_TRACK_FEATURES = 3 * N_FEATURES + 1;                  // 469

// The 156 names of a segment's feature vector, in vector order (built once).
const std::vector<std::string>& FEATURE_NAMES();

// Label of this model's estimates; the default of `Estimate::source`.
inline constexpr const char* SOURCE_LABEL = "calcul Mira Bel";

// Audio kinds: the whole file, or an excerpt decoded with a duration.
inline constexpr const char* AUDIO_ENTIER = "entier";
inline constexpr const char* AUDIO_EXTRAIT = "extrait";

// Where the shipped model file lies (MODEL_FILE): the setting TESSERA_ENERGY_MIK_MODEL when
// it is set and not empty, else "energy_mik_model.json" in the "resources" folder of the
// application's root. Read at each call; the file is only ever read.
std::filesystem::path model_file();

// Where ffmpeg is looked for when it is not on the search path.
inline constexpr const char* FALLBACK_FFMPEG = "/opt/homebrew/bin/ffmpeg";

// ---- Records and errors ----------------------------------------------------------------

// The model's own audio error, French message only. Distinct from the generic energy
// model's AudioError: code using both catches each by itself.
class AudioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A model file whose members are missing, of the wrong type or of the wrong shape.
// The message is French and names the member.
class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decoded audio: n rows of (left, right) at SAMPLE_RATE, full scale 1.0.
using Stereo = Eigen::Matrix<float, Eigen::Dynamic, 2, Eigen::RowMajor>;

// One stretch of up to BEATS_PER_SEGMENT beats. Times in seconds from the first sample.
struct Segment {
  double start = 0.0;
  double end = 0.0;
  Eigen::VectorXd features;  // N_FEATURES values in FEATURE_NAMES order
  bool skipped = false;      // never set by the model
};

struct SegmentLevel {
  double start = 0.0;  // seconds, rounded to 2 decimals
  double end = 0.0;
  int level = 0;
  bool operator==(const SegmentLevel&) const = default;
};

// The model's answer for one track.
struct Estimate {
  int energy = 0;
  double value = 0.0;  // rounded to 3 decimals
  std::vector<SegmentLevel> segments;
  std::string source = SOURCE_LABEL;
  int low = 0;
  int high = 0;
  std::string audio = AUDIO_ENTIER;
};

// ---- Audio front end --------------------------------------------------------------------

// Decodes `path` to stereo at 44100 Hz with ffmpeg (first "ffmpeg" on PATH, else
// FALLBACK_FFMPEG), from `start` seconds for `duration` seconds when given and not zero;
// 300-second time-out. Returns at least 4096 rows. Throws AudioError "ffmpeg : <reason>"
// (the subprocess::Failure nested inside) when ffmpeg cannot be started or times out;
// ffmpeg's exit status is not judged; "audio illisible ou trop court" when fewer
// than 8192 values came out (unreadable file, offset past the end...).
Stereo load_audio(const std::filesystem::path& path, std::optional<double> start = std::nullopt,
                  std::optional<double> duration = std::nullopt);

// The ffmpeg argument list `load_audio` uses after the program itself: offset and length
// (three decimals) before "-i", raw little-endian floats, two channels, 44100 Hz. A path that
// begins with "-" is passed as "file:<path>" so that it cannot be read as an option.
std::vector<std::string> ffmpeg_arguments(const std::filesystem::path& path, std::optional<double> start,
                                          std::optional<double> duration);

// Turns ffmpeg's raw output (little-endian float32, interleaved) into rows; an odd last
// value is dropped. Throws AudioError "audio illisible ou trop court" below 8192 values.
Stereo decode_f32le(const std::string& bytes);

// A-weighting amplitude gain (poles 20.6, 107.7, 737.9, 12200 Hz, times sqrt(0.5), no 1 kHz
// normalisation) at each frequency in Hz; 0 where undefined.
Eigen::ArrayXd a_weighting(const Eigen::ArrayXd& freqs);

// Linear-interpolation quantile of `sorted` (ascending, at least one value); q in [0, 1].
double lookup(const double* sorted, std::size_t n, double q);
float lookup(const float* sorted, std::size_t n, double q);
// Along `axis` (0: down each column, 1 or -1: along each row) of a matrix sorted along it.
Eigen::VectorXd lookup(const Eigen::MatrixXd& sorted, double q, int axis = -1);

// Centred sliding-window q-quantile (window 2 * half + 1, shrinking symmetrically at the
// ends) of a vector, or of a matrix along `axis` (0: each column by itself, 1 or -1: each
// row). Same shape and element type as `x`. Requires half >= 0 and q in [0, 1].
Eigen::VectorXd sliding_quantile(const Eigen::VectorXd& x, int half, double q);
Eigen::VectorXf sliding_quantile(const Eigen::VectorXf& x, int half, double q);
Eigen::MatrixXd sliding_quantile(const Eigen::MatrixXd& x, int half, double q, int axis);
Eigen::MatrixXf sliding_quantile(const Eigen::MatrixXf& x, int half, double q, int axis);

// The (first, end) FFT bins of each band, end excluded; (0, 0) for an empty band.
std::vector<std::pair<int, int>> band_bins();

// ---- Frame analysis ---------------------------------------------------------------------

// Per-frame series of one track (n frames, frame t starting at sample t * HOP).
struct Frames {
  Eigen::VectorXf rms_time;  // RMS of the hop starting frame t, both channels
  Eigen::VectorXf rms_spec;  // RMS over the 1025 bins of the A-weighted spectrum
  Eigen::MatrixXf onset;     // (n, 14) band onset strength, never negative
  Eigen::MatrixXf rest;      // (n, 14) band energy that is not new, may be negative
};

// Measures every frame of `stereo`. Throws AudioError "audio trop court" when fewer than
// 8 frames fit (fewer than 6822 rows).
Frames frame_analysis(const Stereo& stereo);

// `series` read at fractional frame positions by linear interpolation; positions below 0
// or at or after n - 1 read 0.0.
Eigen::ArrayXd read_series(const Eigen::Ref<const Eigen::VectorXf>& series, const Eigen::ArrayXd& pos);

// ---- Segment features -------------------------------------------------------------------

// Cuts the frames into 32-beat segments at `bpm` (positive) and measures each one.
std::vector<Segment> segment_features(const Frames& frames, double bpm);

// Tempo folded into 70..190 BPM (doubling first, then halving); requires a finite bpm > 0.
double fold_tempo(double bpm);

// Segments of a track: folds the tempo, then frame_analysis and segment_features.
// Throws AudioError "tempo inconnu" when bpm is absent, not positive or not finite
// (before any audio work), and passes on "audio trop court".
std::vector<Segment> analyse(const Stereo& stereo, std::optional<double> bpm);
// Mono samples count as two equal channels.
std::vector<Segment> analyse(const Eigen::VectorXf& mono, std::optional<double> bpm);

// ---- Model file and prediction ----------------------------------------------------------

// A kernel ridge regression model over D inputs and M centres.
struct KernelModel {
  double gamma = 0.0;
  Eigen::RowVectorXd mean;  // D
  Eigen::RowVectorXd stddev;  // D ("std")
  Eigen::MatrixXd centers;  // M x D, normalised
  Eigen::VectorXd alpha;    // M
  double bias = 0.0;
};

struct OverallWeights {
  double mean = 1.0;
  double p75 = 0.0;
  double max = 0.0;
  double bias = 0.0;
};

struct IntervalSettings {
  int width = 2;
  double shift = 0.5;
};

// A loaded model: the decoded file, and its members checked and typed.
struct Model {
  nlohmann::json doc;                       // the decoded file ("kind", "trained_on"...)
  std::optional<KernelModel> segment;       // present when the file has "centers" (D = 156)
  std::map<std::string, KernelModel> track;  // non-empty entries of "track" (D = 469)
  std::optional<OverallWeights> overall;    // "overall", when present
  std::map<std::string, IntervalSettings> interval;
  // True for a file holding no member at all ({}).
  bool empty() const;
};

// Checks and types a decoded model document. Throws ModelError naming the member when the
// document is not an object, a member a prediction needs is missing, or a vector or matrix
// has the wrong type or size.
std::shared_ptr<const Model> make_model(const nlohmann::json& decoded);

// Every encoded array ({"b64", "dtype", "shape"}) inside objects of `v` decoded into
// nested arrays of reals; arrays are not searched. Throws ModelError for an encoded array
// without "dtype" or "shape" or with an unknown type, std::invalid_argument for bad base64
// or a byte or element count that does not fit.
nlohmann::json decode(const nlohmann::json& v);

// The model at `path` (default model_file()), cached by (path, modification time); the
// same shared model while the file is unchanged. Nothing when the file is missing or its
// metadata cannot be read (cache kept), or cannot be read, is not JSON or holds an array
// that does not decode (cache emptied). Throws ModelError for a file with missing members
// or wrong shapes (cache emptied).
std::shared_ptr<const Model> load_model();
std::shared_ptr<const Model> load_model(const std::filesystem::path& path);

// Columns 0 and 1 kept, later columns replaced by sqrt(max(v, 0)); a new matrix.
Eigen::MatrixXd transform(const Eigen::MatrixXd& x);

// exp(-gamma * squared distance) between every row of a and every row of b (n x m).
Eigen::MatrixXd rbf(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b, double gamma);

// One prediction per row of x (no feature transform). Throws ModelError when the row
// length differs from the model's.
Eigen::VectorXd krr_predict(const KernelModel& m, const Eigen::MatrixXd& x);

// The segments' feature vectors stacked as rows.
Eigen::MatrixXd segment_matrix(const std::vector<Segment>& segments);

// One unrounded value per segment with the model's segment kernel model (empty list: empty).
// Throws ModelError when the model has none.
Eigen::VectorXd segment_values(const std::vector<Segment>& segments, const Model& model);

// The track feature vector (3F + 1 values): weighted means, 75th percentiles and maxima of
// the transformed columns, then ln(n). Requires at least one row.
Eigen::VectorXd aggregate(const Eigen::MatrixXd& x, const Eigen::VectorXd& durations);

// [duration-weighted mean, weighted 75th percentile without interpolation, max].
std::array<double, 3> overall_features(const Eigen::VectorXd& values, const Eigen::VectorXd& durations);

// The overall mix of segment values (0.0 for none), default weights: the weighted mean.
double overall(const Eigen::VectorXd& values, const Eigen::VectorXd& durations, const Model& model);

// floor(value + 0.5) kept within 1..10. Throws std::domain_error for a non-finite value.
int to_level(double value);

// The likely (low, high) levels of `value` by the model's settings for `audio` (defaults
// when `model` is null or has none). Throws std::domain_error for a non-finite value.
std::pair<int, int> interval(double value, const Model* model, const std::string& audio = AUDIO_ENTIER);

// The estimate of a track from its segments.
Estimate predict(const std::vector<Segment>& segments, const Model& model,
                 const std::string& audio = AUDIO_ENTIER);

// Decodes, analyses and predicts one file. With no model (null or empty) the shipped file
// is loaded; nothing when there is still none. The audio kind is "extrait" when a non-zero
// duration is given. AudioError and ModelError pass unchanged.
std::optional<Estimate> estimate_file(const std::filesystem::path& path, std::optional<double> bpm,
                                      std::shared_ptr<const Model> model = nullptr,
                                      std::optional<double> start = std::nullopt,
                                      std::optional<double> duration = std::nullopt);

// ---- Training (offline; no part of the application calls these) -------------------------

// Kernel ridge regression on k = min(centers, n) centres drawn from the normalised rows
// with a generator seeded by `seed`. Returns {"gamma", "mean", "std", "centers", "alpha",
// "bias"} with plain lists. Throws std::invalid_argument for an empty x or a y of another
// length, std::runtime_error when the system is singular.
nlohmann::ordered_json krr_fit(const Eigen::MatrixXd& x, const Eigen::VectorXd& y, double gamma, double lam,
                               int centers, std::uint64_t seed = 0);

// The segment model: krr_fit on transform(x), with "kind": "krr" first.
nlohmann::ordered_json fit_segments(const Eigen::MatrixXd& x, const Eigen::VectorXd& y, double gamma = 0.005,
                                    double lam = 0.5, int centers = 400, std::uint64_t seed = 0);

// Least-squares weights {"mean", "p75", "max", "bias"} of overall_features rows (n x 3).
// Throws std::invalid_argument when the lengths differ or there is no row.
nlohmann::ordered_json fit_overall(const Eigen::MatrixXd& features, const Eigen::VectorXd& energies);

// {"b64", "dtype", "shape"} of `values` laid out row-major in `shape` (little-endian bytes).
// dtype "float32" or "float64"; throws std::invalid_argument for another, or when the
// shape does not hold exactly the values.
nlohmann::ordered_json encode_array(const std::vector<double>& values, const std::vector<std::size_t>& shape,
                                    const std::string& dtype = "float32");

// The same for a vector (shape [n]) or a matrix (shape [rows, columns]).
template <typename Derived>
nlohmann::ordered_json encode_array(const Eigen::MatrixBase<Derived>& a, const std::string& dtype = "float32") {
  const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> m = a.template cast<double>();
  std::vector<double> values(m.data(), m.data() + m.size());
  if constexpr (Derived::ColsAtCompileTime == 1)
    return encode_array(values, {static_cast<std::size_t>(m.rows())}, dtype);
  else
    return encode_array(values, {static_cast<std::size_t>(m.rows()), static_cast<std::size_t>(m.cols())}, dtype);
}

}  // namespace tessera::energy_mik
