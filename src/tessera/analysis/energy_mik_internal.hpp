// What the sources of the Mixed In Key-like energy model share and their tests look into,
// and no caller needs: the frame and band tuning, the audio front end's pieces, the frame
// analysis, the segment features, the model document's checks and the kernel prediction
// steps, and the decoder's raw output kept in blocks and read in place so that a whole
// track is never held twice. Nothing outside src/tessera/analysis includes this header.
// Thread-safety: as the public functions; only Decoded keeps state, as it says.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json_fwd.hpp>

#include "tessera/analysis/energy_mik.hpp"

namespace tessera::energy_mik {

// ---- Frames and bands ---------------------------------------------------------------------

inline constexpr int FFT_SIZE = 2048;          // samples per frame and FFT length (1025 bins)
inline constexpr int HOP = 682;                // samples between frame starts (~64.663 fps)
inline constexpr int N_BINS = FFT_SIZE / 2 + 1;
inline constexpr std::size_t MIN_DECODED_VALUES = 4 * FFT_SIZE;  // 4096 stereo frames

// Frequency bands, (low, high) in Hz; they touch and stop at 13 kHz.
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

// ---- Audio front end ---------------------------------------------------------------------

namespace detail {
class Decoded;
}

// Turns ffmpeg's raw output (little-endian float32, interleaved) into rows; an odd last
// value is dropped. Throws AudioError "audio illisible ou trop court" below 8192 values.
Stereo decode_f32le(const detail::Decoded& bytes);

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

// Measures every frame of `stereo` (as default_split shares them out). Throws AudioError
// "audio trop court" when fewer than 8 frames fit (fewer than 6822 rows).
Frames frame_analysis(const Stereo& stereo);

// `series` read at fractional frame positions by linear interpolation; positions below 0
// or at or after n - 1 read 0.0.
Eigen::ArrayXd read_series(const Eigen::Ref<const Eigen::VectorXf>& series, const Eigen::ArrayXd& pos);

// ---- Segment features -------------------------------------------------------------------

// Cuts the frames into 32-beat segments at `bpm` (positive) and measures each one.
std::vector<Segment> segment_features(const Frames& frames, double bpm);

// Tempo folded into 70..190 BPM (doubling first, then halving); requires a finite bpm > 0.
double fold_tempo(double bpm);

// ---- Model document and prediction steps ------------------------------------------------

// Checks and types a decoded model document. Throws ModelError naming the member when the
// document is not an object, a member a prediction needs is missing, or a vector or matrix
// has the wrong type or size.
std::shared_ptr<const Model> make_model(const nlohmann::json& decoded);

// Every encoded array ({"b64", "dtype", "shape"}) inside objects of `v` decoded into
// nested arrays of reals; arrays are not searched. Throws ModelError for an encoded array
// without "dtype" or "shape" or with an unknown type, std::invalid_argument for bad base64
// or a byte or element count that does not fit.
nlohmann::json decode(const nlohmann::json& v);

// Columns 0 and 1 kept, later columns replaced by sqrt(max(v, 0)); a new matrix.
Eigen::MatrixXd transform(const Eigen::MatrixXd& x);

// exp(-gamma * squared distance) between every row of a and every row of b (n x m).
Eigen::MatrixXd rbf(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b, double gamma);

// One prediction per row of x (no feature transform). Throws ModelError when the row
// length differs from the model's.
Eigen::VectorXd krr_predict(const KernelModel& m, const Eigen::MatrixXd& x);

// One unrounded value per segment with the model's segment kernel model (empty list: empty).
// Throws ModelError when the model has none.
Eigen::VectorXd segment_values(const std::vector<Segment>& segments, const Model& model);

// [duration-weighted mean, weighted 75th percentile without interpolation, max].
std::array<double, 3> overall_features(const Eigen::VectorXd& values, const Eigen::VectorXd& durations);

// The overall mix of segment values (0.0 for none), default weights: the weighted mean.
double overall(const Eigen::VectorXd& values, const Eigen::VectorXd& durations, const Model& model);

// floor(value + 0.5) kept within 1..10. Throws std::domain_error for a non-finite value.
int to_level(double value);

// The likely (low, high) levels of `value` by the model's settings for `audio` (defaults
// when `model` is null or has none). Throws std::domain_error for a non-finite value.
std::pair<int, int> interval(double value, const Model* model, const std::string& audio = AUDIO_WHOLE);

}  // namespace tessera::energy_mik

namespace tessera::energy_mik::detail {

// The decoder's raw output kept in blocks of one power-of-two size: growing it never
// copies what came before, so a whole track costs its own bytes and at most one block
// more, where a string that doubles would hold its old and new buffers at once.
// Not thread-safe while it grows; reading a filled one is safe from any thread.
class Decoded {
 public:
  static constexpr int kBlockShift = 20;  // 1 MiB blocks
  // Blocks of 2^`block_shift` bytes, 2 to 30: none smaller than a float, so that no
  // float lies across two blocks. Throws std::invalid_argument outside that range.
  explicit Decoded(int block_shift = kBlockShift);
  // The bytes of `text` (a test's or a whole file's), kept as the decoder's would be.
  static Decoded of(std::string_view text, int block_shift = kBlockShift);

  void append(std::string_view piece);
  std::size_t size() const { return size_; }

  // The float `index` (each 4 bytes taken in native order); index < size() / 4.
  float value(std::size_t index) const {
    const std::size_t offset = index * sizeof(float);
    float v;  // copied out: the bytes hold no float objects
    std::memcpy(&v, blocks_[offset >> shift_].get() + (offset & mask_), sizeof v);
    return v;
  }
  // Floats [first, first + count) into `out`.
  void copy_values(std::size_t first, std::size_t count, float* out) const;

 private:
  int shift_;
  std::size_t mask_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t size_ = 0;
};

// ffmpeg's standard output for `path` (little-endian float32, interleaved stereo), its exit
// status not judged. Throws AudioError "ffmpeg : <reason>" when it cannot run or times out.
Decoded run_decoder(const std::filesystem::path& path, std::optional<double> start,
                    std::optional<double> duration);

// The number of whole stereo rows in `bytes`; an odd last value and stray bytes are dropped.
// Throws AudioError "audio illisible ou trop court" below 8192 values.
Eigen::Index decoded_rows(const Decoded& bytes);

// How a long track's frames are shared out: ranges of `frames` frames, measured by up to
// `threads` threads. Any split gives the same bits.
struct FrameSplit {
  std::size_t threads = 1;
  Eigen::Index frames = 2048;
};

// The split frame_analysis uses: up to four threads, as the machine has cores.
FrameSplit default_split();

// frame_analysis with the frames shared out as `split` says.
Frames frame_analysis(const Stereo& stereo, const FrameSplit& split);

// frame_analysis of the first `rows` rows of the decoder's raw output, read in place.
Frames frame_analysis_raw(const Decoded& bytes, Eigen::Index rows);

}  // namespace tessera::energy_mik::detail
