// The model file of the Mixed In Key-like energy model (loading, checking, caching) and
// the prediction of an estimate from a track's segments.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numeric>
#include <tuple>

#include "tessera/analysis/energy_mik.hpp"
#include "tessera/analysis/energy_mik_internal.hpp"
#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/rounding.hpp"

namespace tessera::energy_mik {

namespace {

using nlohmann::json;

// Takes the full dotted name of the member, so every call site builds it from its prefix plus the
// member name. The ModelError passes through load_model() to the caller instead of turning into a
// null model.
[[noreturn]] void refuse(const std::string& member, const std::string& what) {
  throw ModelError(fmt::format("modèle d'énergie invalide : « {} » {}", member, what));
}

// Standard base64 (RFC 4648). Characters outside the alphabet are skipped, as lenient
// decoders do; the padding must be whole.
std::string base64_decode(const std::string& text) {
  // Six-bit value of an alphabet character, -1 for anything else, '=' included; the '=' signs
  // therefore have to be kept by a separate test below.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string symbols;
  symbols.reserve(text.size());
  for (char c : text)
    if (value(c) >= 0 || c == '=') symbols.push_back(c);
  std::size_t pad = 0;
  while (pad < symbols.size() && symbols[symbols.size() - 1 - pad] == '=') ++pad;
  const std::size_t data = symbols.size() - pad;
  // Counted after the filtering, so line breaks in the text do not matter. "QQ==" passes; "QQ="
  // fails on its length, and an '=' ahead of the final run fails the last test, so two padded
  // texts joined together are refused.
  if (symbols.size() % 4 != 0 || pad > 2 || symbols.substr(0, data).find('=') != std::string::npos)
    throw std::invalid_argument("base64 invalide");
  std::string out;
  out.reserve(data / 4 * 3 + 2);
  // Holds the bits not yet written out. Between symbols 0, 2, 4 or 6 of them are pending, so older
  // bits may shift off the top unharmed and the mask picks the byte wanted.
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value(symbols[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Leftover bits are dropped: "TWE=" brings 18 bits, gives the two bytes "Ma" and leaves 2 bits
  // unused.
  return out;
}

// Elements in row-major order laid into nested arrays of `shape`.
json nest(const std::vector<double>& values, const std::vector<std::size_t>& shape, std::size_t dim,
          std::size_t& next) {
  // `next` is shared by the whole recursion, so values are consumed in order: shape {2, 3} gives
  // [[v0, v1, v2], [v3, v4, v5]]. Nothing is bounds-checked here; decode_array() first makes sure
  // that the product of `shape` equals the number of values. An empty shape yields a plain number,
  // not a list.
  if (dim == shape.size()) return values[next++];
  json out = json::array();
  for (std::size_t i = 0; i < shape[dim]; ++i) out.push_back(nest(values, shape, dim + 1, next));
  return out;
}

// The kind of exception matters to load_model(): a ModelError (missing member, unknown type, bad
// shape) reaches its caller, while std::invalid_argument (bad base64, wrong byte or element count)
// makes it return a null model.
json decode_array(const json& encoded) {
  if (!encoded.contains("dtype") || !encoded.contains("shape"))
    throw ModelError("modèle d'énergie invalide : tableau encodé sans « dtype » ou « shape »");
  const json& dtype = encoded.at("dtype");
  std::size_t size = 0;
  if (dtype == "float32") size = 4;
  else if (dtype == "float64") size = 8;
  else throw ModelError(fmt::format("modèle d'énergie invalide : type d'éléments inconnu {}", dtype.dump()));
  const json& shape_json = encoded.at("shape");
  if (!shape_json.is_array()) throw ModelError("modèle d'énergie invalide : « shape » doit être une liste");
  std::vector<std::size_t> shape;
  // Starts at 1 so that an empty shape asks for exactly one element, a scalar.
  std::size_t expected = 1;
  for (const json& d : shape_json) {
    if (!d.is_number_integer() || d.get<std::int64_t>() < 0)
      throw ModelError("modèle d'énergie invalide : « shape » doit être une liste d'entiers positifs");
    shape.push_back(d.get<std::size_t>());
    expected *= shape.back();
  }
  if (!encoded.at("b64").is_string()) throw std::invalid_argument("base64 invalide");
  const std::string bytes = base64_decode(encoded.at("b64").get<std::string>());
  if (bytes.size() % size != 0) throw std::invalid_argument("nombre d'octets incomplet");
  const std::size_t count = bytes.size() / size;
  if (count != expected) throw std::invalid_argument("nombre d'éléments différent de « shape »");
  static_assert(std::endian::native == std::endian::little, "encoded arrays are little-endian");
  std::vector<double> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (size == 4) {
      float v;
      // Copied byte by byte because the string's storage holds no float objects and promises no
      // alignment for them; float32 values are then widened to double.
      std::memcpy(&v, bytes.data() + i * 4, 4);
      values[i] = v;
    } else {
      std::memcpy(&values[i], bytes.data() + i * 8, 8);
    }
  }
  std::size_t next = 0;
  return nest(values, shape, 0, next);
}

// `where` only prefixes the name in error messages, for instance "overall."; the lookup itself
// uses `name` alone.
double number(const json& owner, const std::string& name, const std::string& where) {
  if (!owner.contains(name)) refuse(where + name, "manque");
  const json& v = owner.at(name);
  if (!v.is_number()) refuse(where + name, "doit être un nombre");
  return v.get<double>();
}

// With `size` given, any other length is refused, which lets later matrix code rely on matching
// dimensions without checking again.
Eigen::VectorXd vector_member(const json& owner, const std::string& name, const std::string& where,
                              std::optional<std::size_t> size) {
  if (!owner.contains(name)) refuse(where + name, "manque");
  const json& v = owner.at(name);
  if (!v.is_array()) refuse(where + name, "doit être une liste de nombres");
  if (size && v.size() != *size) refuse(where + name, fmt::format("doit avoir {} valeurs, pas {}", *size, v.size()));
  Eigen::VectorXd out(static_cast<Eigen::Index>(v.size()));
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_number()) refuse(where + name, "doit être une liste de nombres");
    out[static_cast<Eigen::Index>(i)] = v[i].get<double>();
  }
  return out;
}

// Establishes the sizes krr_predict() relies on: `dims` means and deviations, `dims` columns of
// centres, at least one centre and one alpha per centre. A kernel model built elsewhere has to
// keep the same rules.
KernelModel kernel_model(const json& m, std::size_t dims, const std::string& where) {
  KernelModel out;
  out.gamma = number(m, "gamma", where);
  out.bias = number(m, "bias", where);
  // vector_member() returns a column; mean and stddev are kept as rows so that they broadcast over
  // the rows of a feature matrix.
  out.mean = vector_member(m, "mean", where, dims).transpose();
  out.stddev = vector_member(m, "std", where, dims).transpose();
  if (!m.contains("centers")) refuse(where + "centers", "manque");
  const json& c = m.at("centers");
  if (!c.is_array() || c.empty()) refuse(where + "centers", "doit être une matrice d'au moins une ligne");
  out.centers.resize(static_cast<Eigen::Index>(c.size()), static_cast<Eigen::Index>(dims));
  for (std::size_t r = 0; r < c.size(); ++r) {
    if (!c[r].is_array() || c[r].size() != dims)
      refuse(where + "centers", fmt::format("doit avoir des lignes de {} valeurs", dims));
    for (std::size_t j = 0; j < dims; ++j) {
      if (!c[r][j].is_number()) refuse(where + "centers", "doit être une matrice de nombres");
      out.centers(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(j)) = c[r][j].get<double>();
    }
  }
  out.alpha = vector_member(m, "alpha", where, c.size());
  return out;
}

// The model cache: at most one model, keyed by path and modification time.
struct Cache {
  // Guards the three members below and stays locked for a whole load, so threads asking at the
  // same time wait for one parse instead of each doing their own.
  std::mutex mutex;
  std::string path;
  std::int64_t mtime_ns = 0;
  std::shared_ptr<const Model> model;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Orders NaN after every number: 2, NaN, 1 becomes 1, 2, NaN. A plain `<` is not a valid ordering
// for std::sort once a NaN is present. As a result the last element, used as the maximum, is NaN
// if any value is.
bool rows_sorted_ascending(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

}  // namespace

// True for null and for an object without members; estimate_file() treats such a model like no
// model at all.
bool Model::empty() const { return doc.is_null() || (doc.is_object() && doc.empty()); }

// An object with a "b64" member is replaced as a whole, so its other members do not survive; other
// objects are rebuilt member by member.
json decode(const json& v) {
  if (!v.is_object()) return v;
  if (v.contains("b64")) return decode_array(v);
  json out = json::object();
  for (const auto& [key, value] : v.items()) out[key] = decode(value);
  return out;
}

// Expects the output of decode(): an array still in its encoded form is an object and would be
// refused as not being a list. Each section is optional, and members not examined here remain
// available in `doc`.
std::shared_ptr<const Model> make_model(const json& decoded) {
  if (!decoded.is_object()) throw ModelError("modèle d'énergie invalide : le fichier doit contenir un objet JSON");
  auto model = std::make_shared<Model>();
  model->doc = decoded;
  if (decoded.contains("centers")) model->segment = kernel_model(decoded, N_FEATURES, "");
  if (decoded.contains("track")) {
    const json& track = decoded.at("track");
    if (!track.is_null() && !track.is_object()) refuse("track", "doit être un objet");
    if (track.is_object()) {
      for (const auto& [kind, entry] : track.items()) {
        // A null or empty entry means no model for this kind, so predict() falls back to the one
        // for whole tracks.
        if (entry.is_null() || (entry.is_object() && entry.empty())) continue;
        if (!entry.is_object()) refuse("track." + kind, "doit être un objet");
        model->track.emplace(kind, kernel_model(entry, N_TRACK_FEATURES, "track." + kind + "."));
      }
    }
  }
  if (decoded.contains("overall")) {
    const json& o = decoded.at("overall");
    // Unlike "track" and "interval", a null is refused here; leaving the member out is the way to
    // get the default weights.
    if (!o.is_object()) refuse("overall", "doit être un objet");
    model->overall = OverallWeights{number(o, "mean", "overall."), number(o, "p75", "overall."),
                                    number(o, "max", "overall."), number(o, "bias", "overall.")};
  }
  if (decoded.contains("interval")) {
    const json& iv = decoded.at("interval");
    if (!iv.is_null() && !iv.is_object()) refuse("interval", "doit être un objet");
    if (iv.is_object()) {
      for (const auto& [kind, entry] : iv.items()) {
        const std::string where = "interval." + kind + ".";
        if (!entry.is_object()) refuse("interval." + kind, "doit être un objet");
        // Starts from the defaults, so an entry may give only one of the two settings.
        IntervalSettings s;
        // Only the comparison with 3 matters; the clamp keeps the integer cast defined.
        if (entry.contains("width"))
          s.width = static_cast<int>(std::clamp(std::trunc(number(entry, "width", where)), -1000.0, 1000.0));
        if (entry.contains("shift")) s.shift = number(entry, "shift", where);
        model->interval.emplace(kind, s);
      }
    }
  }
  return model;
}

std::shared_ptr<const Model> load_model() { return load_model(model_file()); }

// Returns null when the file is absent, unreadable or does not decode, and throws ModelError when
// it decodes but its content is wrong. The returned pointer shares ownership, so a caller keeps
// its model even after a newer file has replaced the cached one.
std::shared_ptr<const Model> load_model(const std::filesystem::path& path) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  struct stat info {};
  // Leaves the cache as it is: if the file comes back with the same modification time, the earlier
  // model is used again.
  if (::stat(path.c_str(), &info) != 0) return nullptr;
  const std::int64_t mtime_ns =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  // Paths are compared as text, so another spelling of the same file causes a reload.
  if (c.model && c.path == path.string() && c.mtime_ns == mtime_ns) return c.model;
  // Emptied before parsing, so that a failed load leaves nothing cached and the next call reads
  // the file again.
  c.model.reset();
  c.path.clear();
  json decoded;
  try {
    decoded = decode(base::jsontext::parse<json>(base::fsutil::read_file(path)));
  } catch (const ModelError&) {
    // Needs its own handler ahead of the general one, which would otherwise turn a content error
    // into a null model.
    throw;
  } catch (const std::exception&) {
    // Unreadable, not JSON, or an encoded array that does not decode.
    return nullptr;
  }
  // Outside the try block so that its errors reach the caller; the cache is filled only once the
  // model has passed every check.
  auto model = make_model(decoded);
  c.path = path.string();
  c.mtime_ns = mtime_ns;
  c.model = model;
  return model;
}

Eigen::MatrixXd transform(const Eigen::MatrixXd& x) {
  Eigen::MatrixXd out = x;
  for (Eigen::Index j = 2; j < out.cols(); ++j)
    for (Eigen::Index i = 0; i < out.rows(); ++i) out(i, j) = std::sqrt(std::max(out(i, j), 0.0));
  return out;
}

// Uses |a - b|² = |a|² + |b|² - 2ab, which replaces a loop over all pairs by one matrix product.
// For a = 3 and b = 1 this is 9 + 1 - 6 = 4.
Eigen::MatrixXd rbf(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b, double gamma) {
  const Eigen::VectorXd sa = a.rowwise().squaredNorm();
  const Eigen::VectorXd sb = b.rowwise().squaredNorm();
  Eigen::MatrixXd d = -2.0 * (a * b.transpose());
  d.colwise() += sa;
  d.rowwise() += sb.transpose();
  // Rounding can leave the distance of two nearly equal rows slightly below zero; the clamp brings
  // it back to 0, where the kernel is 1.
  return (-gamma * d.cwiseMax(0.0)).array().exp().matrix();
}

Eigen::VectorXd krr_predict(const KernelModel& m, const Eigen::MatrixXd& x) {
  if (x.cols() != m.mean.size())
    throw ModelError(fmt::format("modèle d'énergie invalide : {} valeurs attendues par ligne, {} reçues",
                                 m.mean.size(), x.cols()));
  // Only `x` is standardised. The centres are compared with the result as they stand, so the model
  // must store them already standardised.
  const Eigen::MatrixXd z = ((x.rowwise() - m.mean).array().rowwise() / m.stddev.array()).matrix();
  return (rbf(z, m.centers, m.gamma) * m.alpha).array() + m.bias;
}

Eigen::MatrixXd segment_matrix(const std::vector<Segment>& segments) {
  // All rows must be as wide as the first segment's; an empty list gives a matrix without rows but
  // with the usual number of columns.
  const Eigen::Index cols = segments.empty() ? static_cast<Eigen::Index>(N_FEATURES) : segments.front().features.size();
  Eigen::MatrixXd x(static_cast<Eigen::Index>(segments.size()), cols);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].features.size() != cols)
      throw std::invalid_argument("segments with feature vectors of different lengths");
    x.row(static_cast<Eigen::Index>(i)) = segments[i].features.transpose();
  }
  return x;
}

Eigen::VectorXd segment_values(const std::vector<Segment>& segments, const Model& model) {
  if (segments.empty()) return Eigen::VectorXd();
  if (!model.segment) refuse("centers", "manque");
  // The square roots are taken here and not in krr_predict(), so segments must carry untransformed
  // features; transforming them earlier would apply the root twice.
  return krr_predict(*model.segment, transform(segment_matrix(segments)));
}

// Describes a track of any length by one fixed-size vector of 3f + 1 values: f duration-weighted
// means, f 75th percentiles, f maxima, then the logarithm of the segment count. Percentiles and
// maxima ignore durations. A track model's mean, std and centres must follow this same order.
Eigen::VectorXd aggregate(const Eigen::MatrixXd& x, const Eigen::VectorXd& durations) {
  const Eigen::Index n = x.rows();
  const Eigen::Index f = x.cols();
  if (n < 1) throw std::invalid_argument("aggregate needs at least one segment");
  if (durations.size() != n) throw std::invalid_argument("aggregate needs one duration per segment");
  const Eigen::MatrixXd xt = transform(x);
  // Durations of 10 and 30 s give weights 0.25 and 0.75. The lower bound avoids dividing by zero
  // when the total is 0; the weights are then all 0.
  const Eigen::VectorXd w = durations / std::max(durations.sum(), 1e-9);
  Eigen::VectorXd out(3 * f + 1);
  out.head(f) = xt.transpose() * w;
  for (Eigen::Index j = 0; j < f; ++j) {
    Eigen::VectorXd column = xt.col(j);
    std::sort(column.begin(), column.end(), rows_sorted_ascending);
    out[f + j] = lookup(column.data(), static_cast<std::size_t>(n), 0.75);
    out[2 * f + j] = column[n - 1];
  }
  out[3 * f] = std::log(static_cast<double>(n));
  return out;
}

// The percentile is the first value, in ascending order, at which the summed weights reach 0.75.
// Values 4, 6, 7 lasting 20, 20, 10 s have weights 0.4, 0.4, 0.2: the sum reaches 0.8 at 6, so the
// result is {5.4, 6, 7}.
std::array<double, 3> overall_features(const Eigen::VectorXd& values, const Eigen::VectorXd& durations) {
  const Eigen::Index n = values.size();
  if (n < 1) throw std::invalid_argument("overall_features needs at least one value");
  if (durations.size() != n) throw std::invalid_argument("overall_features needs one duration per value");
  const Eigen::VectorXd w = durations / std::max(durations.sum(), 1e-9);
  const double mean = values.dot(w);
  std::vector<Eigen::Index> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](Eigen::Index a, Eigen::Index b) { return rows_sorted_ascending(values[a], values[b]); });
  double running = 0.0;
  // Falls back to the largest value when the sum never reaches 0.75, as with durations that are
  // all zero.
  std::size_t k = order.size() - 1;
  for (std::size_t i = 0; i < order.size(); ++i) {
    running += w[order[i]];
    if (running >= 0.75) {
      k = i;
      break;
    }
  }
  return {mean, values[order[k]], values[order.back()]};
}

double overall(const Eigen::VectorXd& values, const Eigen::VectorXd& durations, const Model& model) {
  // Must come first, since overall_features() throws on an empty list.
  if (values.size() == 0) return 0.0;
  const auto [mean, p75, max] = overall_features(values, durations);
  const OverallWeights o = model.overall.value_or(OverallWeights{});
  return o.mean * mean + o.p75 * p75 + o.max * max + o.bias;
}

int to_level(double value) {
  if (!std::isfinite(value)) throw std::domain_error("niveau d'énergie impossible : valeur non finie");
  // 6.5 gives 7, 0.2 gives 1 and 10.7 gives 10. Clamping before the cast keeps huge values within
  // the range of int.
  return static_cast<int>(std::clamp(std::floor(value + 0.5), 1.0, 10.0));
}

std::pair<int, int> interval(double value, const Model* model, const std::string& audio) {
  if (!std::isfinite(value)) throw std::domain_error("intervalle d'énergie impossible : valeur non finie");
  IntervalSettings s;
  if (model != nullptr) {
    if (auto it = model->interval.find(audio); it != model->interval.end()) s = it->second;
  }
  if (s.width >= 3) {
    // Three levels centred on the rounded value: 6.4 gives 5 to 7. The cap at 8 keeps the upper
    // end at 10, so 9.8 gives 8 to 10.
    const int low = static_cast<int>(std::min(8.0, std::max(1.0, std::floor(value + 0.5) - 1.0)));
    return {low, low + 2};
  }
  // Two levels, the lower one found by rounding down after the shift: with a shift of 0.5, 6.4
  // gives 5 to 6. The cap at 9 keeps the upper end at 10.
  const int low = static_cast<int>(std::min(9.0, std::max(1.0, std::floor(value - s.shift))));
  return {low, low + 1};
}

// Prefers a track model, which sees the features of all segments at once; without one, the segment
// values are mixed by overall(). Segment values are computed in both cases because the result
// lists them.
Estimate predict(const std::vector<Segment>& segments, const Model& model, const std::string& audio) {
  const Eigen::Index n = static_cast<Eigen::Index>(segments.size());
  Eigen::VectorXd durations(n);
  for (Eigen::Index i = 0; i < n; ++i)
    durations[i] = segments[static_cast<std::size_t>(i)].end - segments[static_cast<std::size_t>(i)].start;
  const Eigen::VectorXd vals = model.segment ? segment_values(segments, model) : Eigen::VectorXd();
  const KernelModel* track = nullptr;
  // The model for this kind of audio comes first, then the one for whole tracks.
  if (auto it = model.track.find(audio); it != model.track.end()) track = &it->second;
  else if (auto whole = model.track.find(AUDIO_WHOLE); whole != model.track.end())
    track = &whole->second;

  double value = 0.0;
  if (track != nullptr && n > 0) {
    const Eigen::VectorXd features = aggregate(segment_matrix(segments), durations);
    // A single row goes in, so the only prediction is element 0.
    value = krr_predict(*track, features.transpose())[0];
  } else {
    value = overall(vals, durations, model);
  }
  Estimate out;
  // Level and interval both come from the unrounded value; rounding to 3 decimals first could push
  // a value across a level boundary.
  out.energy = to_level(value);
  out.value = base::round_half_even(value, 3);
  std::tie(out.low, out.high) = interval(value, &model, audio);
  out.audio = audio;
  // Without a segment model `vals` is empty, and the estimate then lists no segments.
  const Eigen::Index listed = std::min(n, vals.size());
  for (Eigen::Index i = 0; i < listed; ++i) {
    const Segment& s = segments[static_cast<std::size_t>(i)];
    out.segments.push_back({base::round_half_even(s.start, 2), base::round_half_even(s.end, 2), to_level(vals[i])});
  }
  return out;
}

std::optional<Estimate> estimate_file(const std::filesystem::path& path, std::optional<double> bpm,
                                      std::shared_ptr<const Model> model, std::optional<double> start,
                                      std::optional<double> duration) {
  // An empty model passed by the caller is replaced by the default file's. With neither, the
  // function returns before the decoder is run.
  if (!model || model->empty()) model = load_model();
  if (!model || model->empty()) return std::nullopt;
  // analyse() on ffmpeg's output read in place: a whole track is never held twice.
  std::optional<detail::Decoded> decoded = detail::run_decoder(path, start, duration);
  const Eigen::Index rows = detail::decoded_rows(*decoded);
  // Tested after decoded_rows(), so audio that is too short is reported ahead of a missing tempo.
  if (!bpm) throw AudioError("tempo inconnu");
  const double folded = fold_tempo(*bpm);
  const Frames frames = detail::frame_analysis_raw(*decoded, rows);
  // The frames own their data, so the raw audio can be released before the prediction allocates
  // its matrices.
  decoded.reset();
  // Only a non-zero duration makes an excerpt; a start position alone still counts as a whole
  // track.
  return predict(segment_features(frames, folded), *model, duration && *duration != 0.0 ? AUDIO_EXCERPT : AUDIO_WHOLE);
}

}  // namespace tessera::energy_mik
