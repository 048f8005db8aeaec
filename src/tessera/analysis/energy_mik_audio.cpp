// Constants, the ffmpeg front end and the small numeric helpers of the Mixed In Key-like
// energy model.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tessera/analysis/energy_mik.hpp"
#include "tessera/analysis/energy_mik_internal.hpp"
#include "base/ffmpeg.hpp"
#include "base/paths.hpp"
#include "base/subprocess.hpp"

namespace tessera::energy_mik {

namespace {

// Turns an audio file into stereo samples through ffmpeg and supplies the frequency gains,
// quantiles and bin ranges that the analysis rests on. Bytes flow from run_decoder into the blocks
// of a Decoded as ffmpeg writes them, and decode_f32le then copies them into one Stereo matrix;
// load_audio joins the two steps. The sliding_quantile overloads all end in sliding_line, which
// gives full-width windows to slide_windows and sorts the shorter windows at both ends itself.
// Interior values are read through Interpolation and end values through lookup, so a change to the
// arithmetic of one must be made in the other. The only state kept between calls is the name table
// of FEATURE_NAMES.
constexpr auto kFfmpegTimeout = std::chrono::seconds(300);

// Ascending with NaN after every number (as numeric arrays sort): a strict weak order
// even when a damaged file brings NaN into a window.
template <typename T>
bool ascending(T a, T b) {
  // A number comes before NaN, NaN never before a number, and two NaN are equivalent, so they
  // gather at the end of a sorted run.
  return a < b || (!std::isnan(a) && std::isnan(b));
}

// The interpolated quantile of sorted runs of one length, worked out once for them all:
// the same arithmetic as lookup, so the same bits.
template <typename T>
struct Interpolation {
  std::size_t lo = 0;
  std::size_t hi = 0;
  double frac = 0.0;
  // Needs n of at least 1, since n - 1 is unsigned, and q from 0 to 1. For n = 5 and q = 0.9 the
  // position is 3.6: lo 3, hi 4, frac about 0.6. At q = 1 lo is already the last index, and the
  // cap on hi keeps the read inside the run.
  Interpolation(std::size_t n, double q) {
    const double pos = q * static_cast<double>(n - 1);
    const double lo_f = std::floor(pos);
    lo = static_cast<std::size_t>(lo_f);
    hi = std::min(lo + 1, n - 1);
    frac = pos - lo_f;
  }
  T of(const T* sorted) const {
    // The fraction is narrowed before the product, as in the float lookup; a product in double
    // could round differently from the values at the ends of the same line.
    if constexpr (std::is_same_v<T, float>) {
      return sorted[lo] + (sorted[hi] - sorted[lo]) * static_cast<float>(frac);
    } else {
      return sorted[lo] + (sorted[hi] - sorted[lo]) * frac;
    }
  }
};

// The plain order of values known not to be NaN.
struct PlainLess {
  template <typename T>
  bool operator()(T a, T b) const {
    return a < b;
  }
};
template <typename Less>
inline constexpr bool kPlain = std::is_same_v<Less, PlainLess>;

// The full windows of a line, kept sorted from one to the next by replacing the outgoing
// value with the incoming one: the same order statistics as sorting each window, in
// O(w) a step. `less` orders the values as ascending does.
template <typename T, typename Less>
void slide_windows(const T* x, std::ptrdiff_t stride, std::size_t n, std::size_t h, double q, T* out,
                   std::ptrdiff_t out_stride, const Less& less) {
  // Requires n >= w. The first full window is centred on h and covers indices 0 to 2h; the output
  // positions before h and after n - 1 - h are left untouched for the caller.
  const std::size_t w = 2 * h + 1;
  const Interpolation<T> quantile(w, q);
  std::vector<T> window;
  window.reserve(w);
  for (std::size_t j = 0; j < w; ++j) window.push_back(x[static_cast<std::ptrdiff_t>(j) * stride]);
  std::sort(window.begin(), window.end(), less);
  T* const first = window.data();
  T* const last = first + w;
  for (std::size_t i = h; i + h < n; ++i) {
    // The window sorted above already belongs to the first centre, i = h. From then on, moving to
    // centre i drops x[i - h - 1] and takes in x[i + h].
    if (i > h) {
      const T outgoing = x[static_cast<std::ptrdiff_t>(i - h - 1) * stride];
      const T incoming = x[static_cast<std::ptrdiff_t>(i + h) * stride];
      // The first value equivalent to the outgoing one is in the window: it gives its
      // place up; the incoming one goes after every value not above it. The values
      // between the two places move by one.
      T* gone = nullptr;
      T* after = nullptr;
      if constexpr (kPlain<Less>) {
        // Without NaN the two places are counts, taken without a branch: a binary search
        // over a window this small mispredicts at nearly every step.
        std::size_t below = 0, not_above = 0;
        // Both counts are taken on the window before the exchange, so not_above may still include
        // the outgoing value.
        for (std::size_t j = 0; j < w; ++j) {
          below += static_cast<std::size_t>(first[j] < outgoing);
          not_above += static_cast<std::size_t>(!(incoming < first[j]));
        }
        gone = first + below;
        after = first + not_above;
      } else {
        gone = std::lower_bound(first, last, outgoing, less);
        after = std::upper_bound(first, last, incoming, less);
      }
      // The incoming value belongs further up: the values between move down one place and it lands
      // at after - 1, because the removal shifted its place by one. In 1 3 5 7 9, replacing 3 by 8
      // gives gone 1 and after 4, hence 1 5 7 8 9.
      if (after > gone) {
        for (; gone + 1 < after; ++gone) *gone = gone[1];
        *(after - 1) = incoming;
      } else {
        // The incoming value belongs at or below the freed place, so the values between move up.
        // In 1 3 5 7 9, replacing 7 by 2 gives gone 3 and after 1, hence 1 2 3 5 9. When both
        // places coincide, the value is simply overwritten.
        for (; gone > after; --gone) *gone = gone[-1];
        *after = incoming;
      }
    }
    out[static_cast<std::ptrdiff_t>(i) * out_stride] = quantile.of(first);
  }
}

// Writes one quantile for each of the n positions, strides counted in elements. half must not be
// negative, as it is cast to an unsigned size, and out must not overlap x, because input values
// are read again after earlier outputs are written.
template <typename T>
void sliding_line(const T* x, std::ptrdiff_t stride, std::size_t n, int half, double q, T* out,
                  std::ptrdiff_t out_stride) {
  if (n == 0) return;
  const std::size_t h = static_cast<std::size_t>(half);
  const std::size_t w = 2 * h + 1;
  // Interior positions, windows of full width. Without NaN, ascending is the plain order.
  if (n >= w) {
    // The whole line is checked once, since a single NaN breaks the counting path: every
    // comparison with NaN is false, so an outgoing NaN would count zero values below it and push
    // out the smallest number instead.
    bool any_nan = false;
    for (std::size_t j = 0; j < n; ++j) any_nan = any_nan || std::isnan(x[static_cast<std::ptrdiff_t>(j) * stride]);
    if (any_nan) {
      slide_windows(x, stride, n, h, q, out, out_stride, ascending<T>);
    } else {
      slide_windows(x, stride, n, h, q, out, out_stride, PlainLess{});
    }
  }
  // Edge positions: the window shrinks symmetrically.
  std::vector<T> values;
  auto edge = [&](std::size_t i) {
    // The reach is limited by the nearer end, which keeps the window centred on i. With h = 3 and
    // n = 10, position 1 uses indices 0 to 2, and position 0 only itself, so the first and last
    // values come back unchanged.
    const std::size_t k = std::min({i, n - 1 - i, h});
    values.clear();
    for (std::size_t j = i - k; j <= i + k; ++j) values.push_back(x[static_cast<std::ptrdiff_t>(j) * stride]);
    std::sort(values.begin(), values.end(), ascending<T>);
    out[static_cast<std::ptrdiff_t>(i) * out_stride] = lookup(values.data(), values.size(), q);
  };
  const std::size_t first_end = std::min(h, n);
  for (std::size_t i = 0; i < first_end; ++i) edge(i);
  // Starting no earlier than h avoids doing a position twice when the line is shorter than a full
  // window. For n = 5 and h = 3 the first loop covers 0 to 2 and this one 3 and 4; for n = 2 the
  // first loop covers all.
  const std::size_t tail_start = n > h ? std::max(n - h, h) : h;
  for (std::size_t i = tail_start; i < n; ++i) edge(i);
}

template <typename M>
M sliding_matrix(const M& x, int half, double q, int axis) {
  // Negative axes count from the end, so -1 means along each row.
  if (axis < 0) axis += 2;
  if (axis != 0 && axis != 1) throw std::invalid_argument("sliding_quantile: axis must be 0 or 1");
  M result(x.rows(), x.cols());
  // Column-major storage: a column is contiguous, a row strides by the number of rows.
  if (axis == 0) {
    for (Eigen::Index c = 0; c < x.cols(); ++c)
      sliding_line(x.col(c).data(), 1, static_cast<std::size_t>(x.rows()), half, q, result.col(c).data(), 1);
  } else {
    for (Eigen::Index r = 0; r < x.rows(); ++r)
      sliding_line(x.data() + r, x.rows(), static_cast<std::size_t>(x.cols()), half, q, result.data() + r,
                   result.rows());
  }
  return result;
}

}  // namespace

const std::vector<std::string>& FEATURE_NAMES() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out(GLOBAL.begin(), GLOBAL.end());
    // Bands are numbered from 0, so name j of band b sits at 2 + 11 * b + j: "beat_1" is at index
    // 16. Stored models depend on this order.
    for (std::size_t b = 0; b < N_BANDS; ++b)
      for (const char* name : PER_BAND) out.push_back(fmt::format("{}_{}", name, b));
    return out;
  }();
  return names;
}

std::filesystem::path model_file() {
  if (const char* setting = std::getenv("TESSERA_ENERGY_MIK_MODEL"); setting != nullptr && *setting != '\0')
    return setting;
  return base::paths::app_root() / "resources" / "energy_mik_model.json";
}

std::vector<std::string> ffmpeg_arguments(const std::filesystem::path& path, std::optional<double> start,
                                          std::optional<double> duration) {
  std::vector<std::string> args{"-v", "error", "-nostdin"};
  // Placed before the input, the offset makes ffmpeg seek in the file rather than decode and
  // discard the start. Zero is left out like an absent value; for the length that matters, as a
  // limit of zero would yield no audio.
  if (start && *start != 0.0) {
    args.push_back("-ss");
    args.push_back(fmt::format("{:.3f}", *start));
  }
  if (duration && *duration != 0.0) {
    args.push_back("-t");
    args.push_back(fmt::format("{:.3f}", *duration));
  }
  const std::string input = base::ffmpeg::input(path);
  for (const std::string& a : {std::string("-i"), input, std::string("-f"), std::string("f32le"), std::string("-ac"),
                               std::string("2"), std::string("-ar"), std::to_string(SAMPLE_RATE), std::string("-")})
    args.push_back(a);
  return args;
}

// Blocks hold a power of two bytes, so an offset splits into a block number by shifting and a
// place within the block by masking. With a shift of 4, offset 37 is byte 5 of block 2.
detail::Decoded::Decoded(int block_shift)
    : shift_(block_shift), mask_((std::size_t{1} << block_shift) - 1) {
  // A shift of 2 gives the smallest block that holds a whole float, so no sample is ever split
  // between two blocks.
  if (block_shift < 2 || block_shift > 30) throw std::invalid_argument("Decoded: block shift out of range");
}

detail::Decoded detail::Decoded::of(std::string_view text, int block_shift) {
  Decoded out(block_shift);
  out.append(text);
  return out;
}

// Pieces may have any length and may end in the middle of a sample. With 16-byte blocks and 10
// bytes stored, a piece of 30 is laid down as 6, 16 and 8. Full blocks are never moved or copied
// as the audio grows.
void detail::Decoded::append(std::string_view piece) {
  const std::size_t block = mask_ + 1;
  while (!piece.empty()) {
    const std::size_t used = size_ & mask_;
    // Nothing used in the last block means every block is full.
    if (used == 0) blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
    const std::size_t take = std::min(block - used, piece.size());
    std::memcpy(blocks_.back().get() + used, piece.data(), take);
    size_ += take;
    piece.remove_prefix(take);
  }
}

// The range must lie within the bytes stored: nothing is checked here, and the unused end of the
// last block is uninitialised.
void detail::Decoded::copy_values(std::size_t first, std::size_t count, float* out) const {
  std::size_t offset = first * sizeof(float);
  std::size_t left = count * sizeof(float);
  char* to = reinterpret_cast<char*>(out);
  while (left > 0) {
    const std::size_t within = offset & mask_;
    const std::size_t take = std::min(mask_ + 1 - within, left);
    std::memcpy(to, blocks_[offset >> shift_].get() + within, take);
    to += take;
    offset += take;
    left -= take;
  }
}

Eigen::Index detail::decoded_rows(const Decoded& bytes) {
  // Both divisions round down, dropping an incomplete sample and then a left value without its
  // right one: 40003 bytes are 10000 values, or 5000 rows.
  const std::size_t count = bytes.size() / sizeof(float);
  if (count < MIN_DECODED_VALUES) throw AudioError("audio illisible ou trop court");
  return static_cast<Eigen::Index>(count / 2);
}

detail::Decoded detail::run_decoder(const std::filesystem::path& path, std::optional<double> start,
                                    std::optional<double> duration) {
  const auto found = base::subprocess::find_on_path("ffmpeg");
  std::vector<std::string> argv{found ? found->string() : std::string(FALLBACK_FFMPEG)};
  for (std::string& a : ffmpeg_arguments(path, start, duration)) argv.push_back(std::move(a));
  Decoded out;
  base::subprocess::Options options;
  options.timeout = kFfmpegTimeout;
  options.capture_err = true;
  // The output is gathered as it arrives, so out must outlive the run. If the run fails, what was
  // gathered is dropped with the exception.
  options.on_out = [&out](std::string_view piece) { out.append(piece); };
  try {
    // The result is ignored: a file ffmpeg cannot read shows up later as too few values in
    // decoded_rows, while one that breaks off late still gives its readable part.
    base::subprocess::run(argv, options);
  } catch (const base::subprocess::Failure& failure) {
    // Must stay inside the handler, since the nested exception is the one being handled at that
    // moment.
    std::throw_with_nested(AudioError(fmt::format("ffmpeg : {}", failure.what())));
  }
  return out;
}

Stereo decode_f32le(const detail::Decoded& bytes) {
  const Eigen::Index rows = detail::decoded_rows(bytes);
  Stereo out(rows, 2);
  static_assert(std::endian::native == std::endian::little, "f32le is read as native floats");
  // Stereo is stored row by row, which is exactly ffmpeg's interleaved left, right order, so the
  // samples are copied without rearranging.
  bytes.copy_values(0, static_cast<std::size_t>(rows) * 2, out.data());
  return out;
}

Stereo load_audio(const std::filesystem::path& path, std::optional<double> start, std::optional<double> duration) {
  return decode_f32le(detail::run_decoder(path, start, duration));
}

Eigen::ArrayXd a_weighting(const Eigen::ArrayXd& freqs) {
  // The four constants are the squares of the A-weighting corner frequencies 12200, 20.6, 107.7
  // and 737.9 Hz, squared in advance because the formula works on the squared frequency.
  constexpr double c12200 = 148840000.0;
  constexpr double c20 = 424.36;
  constexpr double c107 = 11599.29;
  constexpr double c737 = 544496.41;
  const double root_half = std::sqrt(0.5);
  Eigen::ArrayXd out(freqs.size());
  for (Eigen::Index i = 0; i < freqs.size(); ++i) {
    const double s = freqs[i] * freqs[i];
    const double numerator = c12200 * s * s;
    const double denominator = (s + c12200) * (s + c20) * std::sqrt((s + c107) * (s + c737));
    const double gain = denominator > 0.0 ? numerator / denominator : 0.0;  // false for NaN too
    // The curve is not brought to 1 at 1000 Hz: there the gain is about 0.794 and the value
    // returned about 0.562. Fitted models depend on this scale.
    out[i] = gain * root_half;
  }
  return out;
}

// Interpolates linearly between the two neighbours of position q * (n - 1). For 1 2 4 8 and q =
// 0.75 the position is 2.25, giving 4 + 4 * 0.25 = 5. The run must be sorted and hold at least one
// value.
double lookup(const double* sorted, std::size_t n, double q) {
  const double pos = q * static_cast<double>(n - 1);
  const double lo_f = std::floor(pos);
  const std::size_t lo = static_cast<std::size_t>(lo_f);
  const std::size_t hi = std::min(lo + 1, n - 1);
  const double frac = pos - lo_f;
  return sorted[lo] + (sorted[hi] - sorted[lo]) * frac;
}

float lookup(const float* sorted, std::size_t n, double q) {
  const double pos = q * static_cast<double>(n - 1);
  const double lo_f = std::floor(pos);
  const std::size_t lo = static_cast<std::size_t>(lo_f);
  const std::size_t hi = std::min(lo + 1, n - 1);
  // Single-precision values stay single precision, as the stored series are.
  const float frac = static_cast<float>(pos - lo_f);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * frac;
}

Eigen::VectorXd lookup(const Eigen::MatrixXd& sorted, double q, int axis) {
  if (axis < 0) axis += 2;
  if (axis != 0 && axis != 1) throw std::invalid_argument("lookup: axis must be 0 or 1");
  // Axis 0 gives one quantile per column, axis 1 one per row; the matrix must already be sorted
  // along that axis.
  if (axis == 0) {
    Eigen::VectorXd out(sorted.cols());
    for (Eigen::Index c = 0; c < sorted.cols(); ++c)
      out[c] = lookup(sorted.col(c).data(), static_cast<std::size_t>(sorted.rows()), q);
    return out;
  }
  Eigen::VectorXd out(sorted.rows());
  for (Eigen::Index r = 0; r < sorted.rows(); ++r) {
    // A row is not contiguous in column-major storage, so it is copied before its pointer is
    // handed on.
    const Eigen::RowVectorXd row = sorted.row(r);
    out[r] = lookup(row.data(), static_cast<std::size_t>(row.size()), q);
  }
  return out;
}

Eigen::VectorXd sliding_quantile(const Eigen::VectorXd& x, int half, double q) {
  Eigen::VectorXd out(x.size());
  sliding_line(x.data(), 1, static_cast<std::size_t>(x.size()), half, q, out.data(), 1);
  return out;
}

Eigen::VectorXf sliding_quantile(const Eigen::VectorXf& x, int half, double q) {
  Eigen::VectorXf out(x.size());
  sliding_line(x.data(), 1, static_cast<std::size_t>(x.size()), half, q, out.data(), 1);
  return out;
}

Eigen::MatrixXd sliding_quantile(const Eigen::MatrixXd& x, int half, double q, int axis) {
  return sliding_matrix(x, half, q, axis);
}

Eigen::MatrixXf sliding_quantile(const Eigen::MatrixXf& x, int half, double q, int axis) {
  return sliding_matrix(x, half, q, axis);
}

std::vector<std::pair<int, int>> band_bins() {
  std::vector<std::pair<int, int>> out;
  for (const auto& [low, high] : BANDS) {
    // Each edge is rounded down to a bin and the end is exclusive, so two bands sharing an edge
    // neither overlap nor leave a gap. If FFT_SIZE is 2048, a band from 60 to 250 Hz becomes 2 to
    // 11, that is bins 2 to 10.
    const int first = std::max(static_cast<int>(static_cast<double>(low) * FFT_SIZE / SAMPLE_RATE), 0);
    const int end = std::min(static_cast<int>(static_cast<double>(high) * FFT_SIZE / SAMPLE_RATE), N_BINS);
    // A band too narrow to hold a bin, or wholly above the last one, still gets an entry, the
    // empty range (0, 0), so that positions in the list stay band numbers.
    out.emplace_back(end > first ? std::make_pair(first, end) : std::make_pair(0, 0));
  }
  return out;
}

}  // namespace tessera::energy_mik
