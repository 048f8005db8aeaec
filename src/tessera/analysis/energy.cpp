/*
 * Estimates a track's energy from 1 to 10 out of its audio. Samples decoded by ffmpeg go through
 * measure, which joins level and onset figures with those of spectral; normalised then brings each
 * feature to 0..1, and estimate weighs them with a model. That model is either the built-in
 * generic one or one fitted by calibrate to tracks of known energy, which save_model and
 * load_model carry to and from disk. The order of FEATURES ties the columns fitted in calibrate to
 * the weights it names.
 */
#include "tessera/analysis/energy.hpp"

#include <fftw3.h>

#include <Eigen/Dense>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "tessera/core/edition.hpp"
#include "base/ffmpeg.hpp"
#include "base/fft.hpp"
#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"

namespace tessera::energy {

namespace {

// A real transform of N samples has N/2 + 1 distinct bins, from 0 Hz to half the sample rate.
constexpr std::size_t kBins = SPECTRAL_FRAME / 2 + 1;
constexpr std::size_t kErrorChars = 120;

// Symmetric Hann window: dividing by N - 1 brings both the first and the last sample to zero. It
// is computed once, at the first call, and shared afterwards.
const std::array<double, SPECTRAL_FRAME>& hann() {
  static const auto window = [] {
    std::array<double, SPECTRAL_FRAME> w{};
    for (std::size_t k = 0; k < SPECTRAL_FRAME; ++k)
      w[k] = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(k) / static_cast<double>(SPECTRAL_FRAME - 1));
    return w;
  }();
  return window;
}


// The limit counts code points, not bytes, so the cut cannot fall inside an accented letter.
std::string short_error(const std::string& err) {
  std::u32string cps = base::text::to_u32(base::text::strip(base::text::to_utf8(base::text::to_u32(err))));
  if (cps.size() > kErrorChars) cps.resize(kErrorChars);
  return base::text::to_utf8(cps);
}

// An empty `runner` means the real subprocess. A Failure becomes an AudioError, while the result's
// exit status is not looked at here: decode judges a run by the number of samples it gave.
base::subprocess::Result run_decoder(const Runner& runner, const std::vector<std::string>& argv) {
  base::subprocess::Options options;
  options.timeout = DECODE_TIMEOUT;
  options.capture_err = true;
  try {
    return runner ? runner(argv, options) : base::subprocess::run(argv, options);
  } catch (const base::subprocess::Failure& failure) {
    throw AudioError("ffmpeg : " + failure.kind());
  }
}

// Each name in FEATURES needs an entry in RANGES; a feature added to one table alone ends in this
// logic_error as soon as normalised reaches it.
const Range& range_of(std::string_view name) {
  for (const Range& r : RANGES)
    if (r.name == name) return r;
  throw std::logic_error("no range for feature");
}

bool is_feature(std::string_view name) {
  return std::find(FEATURES.begin(), FEATURES.end(), name) != FEATURES.end();
}

double number(const Model& model, const char* key) {
  auto it = model.find(key);
  if (it == model.end() || !it->is_number())
    throw ModelError(std::string("modèle d'énergie incomplet : « ") + key + " » absent ou non numérique");
  return it->get<double>();
}

// Minimum-norm least squares through the SVD, with the cut-off numpy's lstsq uses.
Eigen::VectorXd least_squares(const Eigen::MatrixXd& a, const Eigen::VectorXd& y) {
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const double rows = static_cast<double>(std::max<Eigen::Index>(a.rows(), a.cols()));
  // Singular values below this fraction of the largest count as zero. Without the cut-off, a
  // feature that is constant over all samples, and so a multiple of the bias column, could receive
  // huge weights that cancel each other; the minimum-norm solution shares the effect out instead.
  svd.setThreshold(std::numeric_limits<double>::epsilon() * rows);
  return svd.solve(y);
}

// Takes its own copy because it sorts it. An even count averages the two middle values: 0.2, 0.4,
// 0.8, 1.0 gives 0.6.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  if (n == 0) return 0.0;
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

bool available() { return base::subprocess::find_on_path("ffmpeg").has_value(); }

std::vector<std::string> decode_command(const std::filesystem::path& path, int skip) {
  // Standing before -i, both -ss and -t act on the input, so ffmpeg seeks to the start point and
  // stops reading after MAX_SECONDS. The output is raw mono 32-bit floats on standard output, with
  // no header to skip.
  return {"ffmpeg", "-v", "error", "-ss", std::to_string(skip), "-t", std::to_string(MAX_SECONDS),
          "-i", base::ffmpeg::input(path), "-ac", "1", "-ar", std::to_string(SAMPLE_RATE), "-f", "f32le", "-"};
}

std::vector<float> decode(const std::filesystem::path& path, const Runner& runner, std::size_t least) {
  base::subprocess::Result result = run_decoder(runner, decode_command(path, SKIP_SECONDS));
  std::vector<float> samples = base::ffmpeg::f32le_samples(result.out);
  // A track that ends within or soon after the skipped opening yields too few samples, so it is
  // decoded again from its start. With no skip configured, the second command would be identical
  // and is not run.
  if (samples.size() < least && SKIP_SECONDS != 0) {
    result = run_decoder(runner, decode_command(path, 0));
    samples = base::ffmpeg::f32le_samples(result.out);
  }
  if (samples.size() < least) {
    // The text comes from the last run made; the fixed message serves when ffmpeg stayed silent.
    std::string message = short_error(result.err);
    throw AudioError(message.empty() ? "signal trop court" : message);
  }
  // ffmpeg honours -t; a longer answer is cut so callers can rely on the limit.
  const std::size_t most = static_cast<std::size_t>(MAX_SECONDS) * SAMPLE_RATE;
  if (samples.size() > most) samples.resize(most);
  return samples;
}

// Cuts the signal into frames that do not overlap and ignores the incomplete one at the end. Input
// shorter than one frame gives m = 0, and every feature comes out as 0.
Features spectral(const std::vector<float>& x) {
  const std::size_t m = x.size() / SPECTRAL_FRAME;
  const auto& w = hann();
  const fftw_plan plan = base::fft::r2c_plan(SPECTRAL_FRAME);
  const auto in = base::fft::fftw_buffer<double>(SPECTRAL_FRAME);
  const auto out = base::fft::fftw_buffer<fftw_complex>(kBins);
  std::vector<double> mean(kBins, 0.0), power(kBins), previous(kBins);
  double flux_sum = 0.0;
  std::size_t loud = 0;

  for (std::size_t f = 0; f < m; ++f) {
    const float* frame = x.data() + f * SPECTRAL_FRAME;
    double square_sum = 0.0;
    for (std::size_t k = 0; k < SPECTRAL_FRAME; ++k) {
      const double v = static_cast<double>(frame[k]) * w[k];
      in.get()[k] = v;
      square_sum += v * v;
    }
    // The level is taken after windowing, which lowers it: a Hann window keeps about 3/8 of the
    // power, so a steady signal needs an RMS near 0.163, not 0.1, to count as loud.
    if (std::sqrt(square_sum / static_cast<double>(SPECTRAL_FRAME)) > 0.1) ++loud;
    // The plan is run on this call's own buffers, which FFTW allows only if they are aligned like
    // the arrays it was planned with; plain vectors would not guarantee that.
    fftw_execute_dft_r2c(plan, in.get(), out.get());
    double frame_total = 0.0;
    for (std::size_t b = 0; b < kBins; ++b) {
      const double re = out.get()[b][0], im = out.get()[b][1];
      power[b] = re * re + im * im;
      // Summed before the division below, so loud frames weigh more in the band shares. The flux
      // uses the divided values instead, so a mere change of volume hardly registers there.
      mean[b] += power[b];
      frame_total += power[b];
    }
    // The small term keeps a silent frame from dividing by zero; its shares are then all 0.
    const double denominator = frame_total + 1e-12;
    for (std::size_t b = 0; b < kBins; ++b) power[b] /= denominator;
    if (f > 0) {
      double rise = 0.0;
      // Only bins whose share grows are added. Shares sum to at most 1, so one step adds at most
      // 1.
      for (std::size_t b = 0; b < kBins; ++b) rise += std::max(0.0, power[b] - previous[b]);
      flux_sum += rise;
    }
    // This frame becomes `previous`, and the old buffer is fully overwritten in the next turn, so
    // nothing is copied.
    std::swap(power, previous);
  }

  double total = 0.0;
  for (double& v : mean) {
    if (m > 0) v /= static_cast<double>(m);
    total += v;
  }
  // Silence leaves all bins at 0; this makes each band 0 rather than NaN.
  if (total == 0.0) total = 1e-12;
  auto band = [&](auto keep) {
    double s = 0.0;
    for (std::size_t b = 0; b < kBins; ++b) {
      const double hz = static_cast<double>(b) * SAMPLE_RATE / static_cast<double>(SPECTRAL_FRAME);
      if (keep(hz)) s += mean[b];
    }
    return s / total;
  };
  // m frames have only m - 1 transitions between them.
  const double raw_flux = m > 1 ? flux_sum / static_cast<double>(m - 1) : 0.0;

  Features result;
  // The shares are fractions of the whole spectrum, and 800 to 2000 Hz belongs to none of the
  // three bands, so they need not add up to 1.
  result.insert_or_assign("bass", band([](double hz) { return hz < 200.0; }));
  result.insert_or_assign("lowmid", band([](double hz) { return hz >= 200.0 && hz < 800.0; }));
  result.insert_or_assign("bright", band([](double hz) { return hz > 2000.0; }));
  // A mean rise of 0.03 gives 0.3; from 0.1 upwards the value stays at 1.
  result.insert_or_assign("flux", std::min(1.0, 10.0 * raw_flux));
  result.insert_or_assign("loud", m > 0 ? static_cast<double>(loud) / static_cast<double>(m) : 0.0);
  return result;
}

Features measure(const std::vector<float>& x, double bpm) {
  const std::size_t n = x.size();
  double energy = 0.0, peak = 0.0;
  for (float s : x) {
    const double v = s;
    energy += v * v;
    peak = std::max(peak, std::abs(v));
  }
  if (energy == 0.0) energy = 1e-12;
  const double rms = n > 0 ? std::sqrt(energy / static_cast<double>(n)) : 0.0;
  // Peak over RMS in decibels: a peak of 1.0 with an RMS of 0.1 gives 20 dB. The floors keep the
  // logarithm finite for silent or empty input.
  const double crest = 20.0 * std::log10(std::max(peak, 1e-9) / std::max(rms, 1e-9));

  const Features spectra = spectral(x);

  // At least 64 samples per block, so the division below can never be by zero however short
  // FRAME_SECONDS is.
  const std::size_t block = std::max<std::size_t>(
      64, static_cast<std::size_t>(base::round_half_even(SAMPLE_RATE * FRAME_SECONDS)));
  const std::size_t blocks = n / block;
  std::vector<double> level(blocks);
  for (std::size_t i = 0; i < blocks; ++i) {
    double s = 0.0;
    for (std::size_t k = 0; k < block; ++k) {
      const double v = x[i * block + k];
      s += v * v;
    }
    level[i] = std::sqrt(s / static_cast<double>(block));
  }
  int onsets = 0;
  double smooth = blocks > 0 ? level[0] : 0.0;
  // Two before the first block, so that an onset in block 1 passes the gap test (1 - (-2) = 3).
  long last = -2;
  for (std::size_t i = 1; i < blocks; ++i) {
    const long at = static_cast<long>(i);
    // An onset must exceed both the recent average and an absolute floor, so that tiny bumps in
    // near silence do not count. The gap test merges neighbours: after one at block 5, block 6 is
    // ignored and block 7 may count.
    if (level[i] > smooth * ONSET_RATIO && level[i] > ONSET_FLOOR && at - last > 1) {
      ++onsets;
      last = at;
    }
    // Updated after the test, so a block is compared with what came before it. With an average of
    // 0.1, a block at 0.5 raises it only to 0.14.
    smooth = 0.9 * smooth + 0.1 * level[i];
  }
  const double seconds = static_cast<double>(n) / SAMPLE_RATE;

  Features result;
  result.insert_or_assign("transients", seconds > 0 ? onsets / seconds : 0.0);
  result.insert_or_assign("rms", rms);
  result.insert_or_assign("crest", crest);
  // A tempo that is NaN or infinite becomes 0, which normalised treats as unknown.
  result.insert_or_assign("bpm", std::isfinite(bpm) ? bpm : 0.0);
  result.insert_or_assign("seconds", base::round_half_even(seconds, 1));
  for (const auto& [name, value] : spectra) result.insert_or_assign(name, value);
  return result;
}

Features features(const std::filesystem::path& path, double bpm, const Runner& runner) {
  return measure(decode(path, runner), bpm);
}

// Gives one entry per name, in the order of FEATURES, which calibrate relies on for its columns.
// Values outside a feature's range are held at 0 or 1, and a feature missing from `values` is read
// as 0. A tempo of 0 gives no value at all, so that an unknown tempo is not taken for a very slow
// one.
std::vector<std::pair<std::string, std::optional<double>>> normalised(const Features& values) {
  std::vector<std::pair<std::string, std::optional<double>>> result;
  for (std::string_view name : FEATURES) {
    const double* found = values.find(name);
    const double value = found ? *found : 0.0;
    std::optional<double> n;
    if (!(name == "bpm" && value == 0.0)) {
      const Range& r = range_of(name);
      n = std::min(1.0, std::max(0.0, (value - r.low) / (r.high - r.low)));
    }
    result.emplace_back(std::string(name), n);
  }
  return result;
}

// The absolute weights add up to 1 (0.87 positive, 0.13 negative), and bias 1 with scale 9 spreads
// a score of 0..1 over 1..10. The features at 0.0 have no influence on the result.
const Model& GENERIC() {
  static const Model model = [] {
    Model m = Model::object();
    m["bias"] = 1.0;
    m["scale"] = 9.0;
    m["kind"] = "generic";
    Model w = Model::object();
    w["transients"] = 0.22;
    w["rms"] = 0.2;
    w["crest"] = -0.13;
    w["bass"] = 0.08;
    w["bright"] = 0.07;
    w["bpm"] = 0.3;
    w["flux"] = 0.0;
    w["loud"] = 0.0;
    w["lowmid"] = 0.0;
    m["weights"] = w;
    return m;
  }();
  return model;
}

double estimate(const Features& values, const Model& given) {
  // A null or empty model selects the generic one; the overload without a model relies on this.
  const Model& model = (given.is_null() || given.empty()) ? GENERIC() : given;
  if (!model.is_object()) throw ModelError("modèle d'énergie illisible");
  const auto n = normalised(values);
  auto weights = model.find("weights");
  if (weights == model.end() || !weights->is_object())
    throw ModelError("modèle d'énergie incomplet : « weights » absent");

  std::vector<std::pair<double, double>> used;  // (weight, normalised value)
  for (const auto& [name, weight] : weights->items()) {
    // Names outside FEATURES are ignored, and so is a feature without a value: its weight then
    // stays out of `total` too, so an unknown tempo leaves the remaining weights to fill the whole
    // scale.
    if (!is_feature(name)) continue;
    const auto& feature = name;  // clang 14 lets no lambda capture a structured binding
    auto it = std::find_if(n.begin(), n.end(), [&](const auto& p) { return p.first == feature; });
    if (it == n.end() || !it->second) continue;
    if (!weight.is_number())
      throw ModelError("modèle d'énergie incomplet : poids « " + name + " » non numérique");
    used.emplace_back(weight.get<double>(), *it->second);
  }
  double total = 0.0;
  for (const auto& [w, v] : used) total += std::abs(w);
  if (total == 0.0) total = 1.0;

  const double bias = number(model, "bias");
  const auto kind = model.find("kind");
  double value;
  if (kind != model.end() && kind->is_string() && kind->get<std::string>() == "generic") {
    const double scale = number(model, "scale");
    double score = 0.0, negative = 0.0;
    for (const auto& [w, v] : used) {
      score += w * v;
      if (w < 0) negative += std::abs(w);
    }
    // The raw sum runs from minus the negative weights to plus the positive ones; adding
    // `negative` moves its lowest point to 0, and dividing by `total` brings its highest to 1.
    // With every feature at 0.5, the generic weights give 0.37 + 0.13 = 0.5, hence 1 + 9 * 0.5 =
    // 5.5.
    score = score / total + negative / total;
    value = bias + scale * score;
  } else {
    // Any other kind is a plain linear formula: its weights already carry the scale of the energy,
    // so they are not divided by their total.
    value = bias;
    for (const auto& [w, v] : used) value += w * v;
  }
  // Checked before clamping, which would turn an infinite value into an ordinary looking 1 or 10
  // and let NaN through.
  if (!std::isfinite(value)) throw ModelError("modèle d'énergie illisible : valeur non finie");
  return base::round_half_even(std::clamp(value, 1.0, 10.0), 1);
}

double estimate(const Features& values) { return estimate(values, Model()); }

std::optional<Model> calibrate(const std::vector<Sample>& samples) {
  std::vector<std::array<double, 10>> rows;
  std::vector<double> targets;
  for (const auto& [values, energy] : samples) {
    // Ratings outside 1..10 are dropped first, so they do not count towards MIN_CALIBRATION.
    if (energy < 1 || energy > 10) continue;
    std::array<double, 10> row{};
    // Column 0 is constant and becomes the bias; feature i goes to column i + 1. The row has room
    // for nine features, so a longer FEATURES needs a wider row here and in `matrix`.
    row[0] = 1.0;
    const auto n = normalised(values);
    for (std::size_t i = 0; i < n.size(); ++i) row[i + 1] = n[i].second.value_or(0.5);
    rows.push_back(row);
    targets.push_back(static_cast<double>(energy));
  }
  if (rows.size() < static_cast<std::size_t>(MIN_CALIBRATION)) return std::nullopt;

  // Both helpers take the half-open range [from, to) of the kept samples, so the two halves share
  // no row.
  auto matrix = [&](std::size_t from, std::size_t to) {
    Eigen::MatrixXd a(static_cast<Eigen::Index>(to - from), 10);
    for (std::size_t r = from; r < to; ++r)
      for (std::size_t c = 0; c < 10; ++c) a(static_cast<Eigen::Index>(r - from), static_cast<Eigen::Index>(c)) = rows[r][c];
    return a;
  };
  auto vector = [&](std::size_t from, std::size_t to) {
    Eigen::VectorXd y(static_cast<Eigen::Index>(to - from));
    for (std::size_t r = from; r < to; ++r) y(static_cast<Eigen::Index>(r - from)) = targets[r];
    return y;
  };

  const std::size_t count = rows.size();
  const std::size_t half = count / 2;
  // Errors are measured on samples the fit has not seen: the first half is fitted and the second
  // predicted, so 41 rows give 20 to fit and 21 to test. The split follows the order of `samples`.
  const Eigen::VectorXd check = least_squares(matrix(0, half), vector(0, half));
  const Eigen::VectorXd predicted = matrix(half, count) * check;
  std::vector<double> errors;
  for (std::size_t r = half; r < count; ++r)
    errors.push_back(std::abs(std::clamp(predicted(static_cast<Eigen::Index>(r - half)), 1.0, 10.0) - targets[r]));
  // The weights returned come from a second fit over all rows; the error figures therefore
  // describe the half-data fit, not these exact weights.
  const Eigen::VectorXd c = least_squares(matrix(0, count), vector(0, count));

  std::size_t within = 0;
  for (double e : errors)
    if (e <= 1.0) ++within;

  Model model = Model::object();
  model["kind"] = "calibrated";
  model["bias"] = c(0);
  Model weights = Model::object();
  for (std::size_t i = 0; i < FEATURES.size(); ++i)
    weights[std::string(FEATURES[i])] = c(static_cast<Eigen::Index>(i + 1));
  model["weights"] = weights;
  model["samples"] = static_cast<std::int64_t>(count);
  // Errors of 0.4, 1.0 and 1.7 give a median of 1.0 and, as exactly 1.0 still counts as within
  // one, a share of 0.667.
  model["median_error"] = base::round_half_even(median(errors), 2);
  model["within_one"] =
      base::round_half_even(static_cast<double>(within) / static_cast<double>(errors.size()), 3);
  return model;
}

// Every failure, a missing file included, gives nullopt. Only the presence of "weights" is checked
// here; bad contents surface later as a ModelError from estimate or describe.
std::optional<Model> load_model(const std::filesystem::path& path) {
  try {
    const std::string bytes = base::fsutil::read_file(path);
    if (!base::text::is_valid_utf8(bytes)) return std::nullopt;
    Model parsed = base::jsontext::parse<Model>(bytes, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("weights")) return std::nullopt;
    return parsed;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void save_model(const std::filesystem::path& path, const Model& model) {
  base::jsontext::Style style;
  style.item_separator = ",";
  style.key_separator = ": ";
  style.ensure_ascii = false;
  style.indent = 1;
  // Replaced in one rename: an estimate that reads the file meanwhile sees a whole model.
  base::fsutil::write_atomically(path, base::jsontext::dump(model, style));
}

std::string describe(const Model& model) {
  // The order of these tests matters: reading an absent key of a const JSON object with [] is
  // undefined, so contains must come first. Below, number plays that part for "samples" by
  // throwing when it is absent.
  const bool calibrated = model.is_object() && !model.empty() && model.contains("kind") &&
                          model["kind"].is_string() && model["kind"].get<std::string>() == "calibrated";
  if (!calibrated) return "modèle générique (non calibré sur ta bibliothèque)";
  const double samples = number(model, "samples");
  const double median_error = number(model, "median_error");
  const double within_one = number(model, "within_one");
  const std::string noun = edition::PUBLIQUE() ? "morceaux de ta bibliothèque dont l'intensité est connue"
                                               : "morceaux notés par Mixed In Key";
  const std::string count = model["samples"].is_number_integer()
                                ? std::to_string(model["samples"].get<std::int64_t>())
                                : base::jsontext::float_repr(samples);
  // The share is shown as a whole percentage: 0.667 becomes 67 %.
  return "calibré sur " + count + " " + noun + " · écart médian " + base::jsontext::float_repr(median_error) +
         " · " + std::to_string(base::round_half_even(within_one * 100.0)) + " % à ±1 près";
}

std::string describe() { return describe(Model()); }

}  // namespace tessera::energy
