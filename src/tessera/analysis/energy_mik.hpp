// The energy model that imitates Mixed In Key's levels: a track's audio and tempo give an
// energy level from 1 to 10, its unrounded value, a likely range and one level per
// 32-beat segment. The road of one estimate: `load_audio` (ffmpeg, stereo 44100 Hz) ->
// `frame_analysis` (A-weighted 2048-sample frames every 682 samples) -> `analyse` /
// `segment_features` (156 features per segment) -> `predict` with the model file
// "energy_mik_model.json" (kernel ridge regression). The fitting functions at the end
// produce that file offline; the application never calls them. The stages between
// (frames, segment features, kernel prediction) and their tuning are shared by the sources
// in energy_mik_internal.hpp.
// Called by the energy estimate store (`estimate_file` with `load_model()`), the energy
// routes (`load_model` for "kind" and "trained_on") and the bulk computation, which
// catches `AudioError` track by track.
// Thread-safety: every function may run on several threads at once. The only shared state
// is the one-entry model cache of `load_model`, guarded by its own mutex; a loaded model is
// immutable and shared. The FFT plan is made once, under a mutex. A long track's frames
// are measured on up to four threads of the call's own, joined before it returns.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include "base/ffmpeg.hpp"
#include "tessera/analysis/energy_model_error.hpp"

namespace tessera::energy_mik {

// ---- Constants of the model -------------------------------------------------------------

inline constexpr int SAMPLE_RATE = 44100;      // Hz; bin k lies at k * SAMPLE_RATE / FFT_SIZE
inline constexpr int BEATS_PER_SEGMENT = 32;

// Frequency bands of the features (BANDS in energy_mik_internal.hpp).
inline constexpr std::size_t N_BANDS = 14;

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
inline constexpr const char* AUDIO_WHOLE = "entier";
inline constexpr const char* AUDIO_EXCERPT = "extrait";

// Where the shipped model file lies (MODEL_FILE): the setting TESSERA_ENERGY_MIK_MODEL when
// it is set and not empty, else "energy_mik_model.json" in the "resources" folder of the
// application's root. Read at each call; the file is only ever read.
std::filesystem::path model_file();

// Where ffmpeg is looked for when it is not on the search path.
inline constexpr const char* FALLBACK_FFMPEG = "/opt/homebrew/bin/ffmpeg";

// ---- Records and errors ----------------------------------------------------------------

// The model's own audio error, French message only. Distinct from the generic energy
// model's AudioError: code using both catches each by itself, or both as base::ffmpeg::AudioError.
class AudioError : public base::ffmpeg::AudioError {
 public:
  using base::ffmpeg::AudioError::AudioError;
};

// A model file whose members are missing, of the wrong type or of the wrong shape: the
// one ModelError of both energy models.
using energy::ModelError;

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
  std::string audio = AUDIO_WHOLE;
};

// ---- Audio front end --------------------------------------------------------------------

// Decodes `path` to stereo at 44100 Hz with ffmpeg (first "ffmpeg" on PATH, else
// FALLBACK_FFMPEG), from `start` seconds for `duration` seconds when given and not zero;
// 300-second time-out. Returns at least 4096 rows. Throws AudioError "ffmpeg : <reason>"
// (the base::subprocess::Failure nested inside) when ffmpeg cannot be started or times out;
// ffmpeg's exit status is not judged; "audio illisible ou trop court" when fewer
// than 8192 values came out (unreadable file, offset past the end...).
Stereo load_audio(const std::filesystem::path& path, std::optional<double> start = std::nullopt,
                  std::optional<double> duration = std::nullopt);

// The ffmpeg argument list `load_audio` uses after the program itself: offset and length
// (three decimals) before "-i", raw little-endian floats, two channels, 44100 Hz. A path that
// begins with "-" is passed as "file:<path>" so that it cannot be read as an option.
std::vector<std::string> ffmpeg_arguments(const std::filesystem::path& path, std::optional<double> start,
                                          std::optional<double> duration);

// ---- Analysis --------------------------------------------------------------------------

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

// The model at `path` (default model_file()), cached by (path, modification time); the
// same shared model while the file is unchanged. Nothing when the file is missing or its
// metadata cannot be read (cache kept), or cannot be read, is not JSON or holds an array
// that does not decode (cache emptied). Throws ModelError for a file with missing members
// or wrong shapes (cache emptied).
std::shared_ptr<const Model> load_model();
std::shared_ptr<const Model> load_model(const std::filesystem::path& path);

// The segments' feature vectors stacked as rows.
Eigen::MatrixXd segment_matrix(const std::vector<Segment>& segments);

// The track feature vector (3F + 1 values): weighted means, 75th percentiles and maxima of
// the transformed columns, then ln(n). Requires at least one row.
Eigen::VectorXd aggregate(const Eigen::MatrixXd& x, const Eigen::VectorXd& durations);

// The estimate of a track from its segments.
Estimate predict(const std::vector<Segment>& segments, const Model& model, const std::string& audio = AUDIO_WHOLE);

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
