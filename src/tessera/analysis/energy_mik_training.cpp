// Offline fitting of the Mixed In Key-like energy model's file: the kernel models, the
// weights of the overall mix and the compact array form.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>

#include "tessera/analysis/energy_mik.hpp"
#include "tessera/analysis/energy_mik_internal.hpp"

namespace tessera::energy_mik {

namespace {

using nlohmann::ordered_json;

ordered_json list(const Eigen::VectorXd& v) {
  ordered_json out = ordered_json::array();
  for (double x : v) out.push_back(x);
  return out;
}

ordered_json rows(const Eigen::MatrixXd& m) {
  ordered_json out = ordered_json::array();
  for (Eigen::Index r = 0; r < m.rows(); ++r) out.push_back(list(m.row(r).transpose()));
  return out;
}

// Packs three bytes into 24 bits and emits them as four 6-bit characters; one or two leftover
// bytes are padded with '='. The single byte 0x4D gives the indices 19 and 16, hence "TQ==".
std::string base64_encode(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The cast to an unsigned byte comes first, since a negative char would otherwise sign-extend
    // and overwrite the neighbouring bits.
    const std::uint32_t v = std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16 |
                            std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8 |
                            std::uint32_t{static_cast<std::uint8_t>(bytes[i + 2])};
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16;
    if (rest == 2) v |= std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Row-major values of an array of `shape`, in the element type `dtype`.
ordered_json encode(const double* values, std::size_t count, const std::vector<std::size_t>& shape,
                    const std::string& dtype) {
  static_assert(std::endian::native == std::endian::little, "encoded arrays are little-endian");
  std::string bytes;
  if (dtype == "float32") {
    bytes.resize(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
      const float v = static_cast<float>(values[i]);
      std::memcpy(bytes.data() + i * 4, &v, 4);
    }
  } else if (dtype == "float64") {
    bytes.resize(count * 8);
    // An empty vector may hand over a null pointer, which memcpy must not receive even for zero
    // bytes.
    if (count > 0) std::memcpy(bytes.data(), values, count * 8);
  } else {
    throw std::invalid_argument(fmt::format("unknown element type {}", dtype));
  }
  ordered_json out;
  out["b64"] = base64_encode(bytes);
  out["dtype"] = dtype;
  out["shape"] = shape;
  return out;
}

}  // namespace

ordered_json krr_fit(const Eigen::MatrixXd& x, const Eigen::VectorXd& y, double gamma, double lam, int centers,
                     std::uint64_t seed) {
  // Kernel ridge regression on a subset of rows: alpha is solved so that bias + rbf(z, chosen) *
  // alpha approximates y, with lam penalising large solutions. The system is k by k, so its size
  // depends on the number of centres and not on the number of rows.
  const Eigen::Index n = x.rows();
  if (n < 1) throw std::invalid_argument("krr_fit needs at least one row");
  if (y.size() != n) throw std::invalid_argument("krr_fit needs one target per row");
  if (centers < 1) throw std::invalid_argument("krr_fit needs at least one centre");
  const Eigen::RowVectorXd mean = x.colwise().mean();
  const Eigen::MatrixXd centred = x.rowwise() - mean;
  Eigen::RowVectorXd stddev = (centred.array().square().colwise().sum() / static_cast<double>(n)).sqrt().matrix();
  // A constant column would divide by zero; with a deviation of 1.0 its centred values stay at
  // about zero and it has no real effect on distances.
  for (Eigen::Index j = 0; j < stddev.size(); ++j)
    if (stddev[j] < 1e-9) stddev[j] = 1.0;
  const Eigen::MatrixXd z = (centred.array().rowwise() / stddev.array()).matrix();

  // k distinct rows in the order drawn: a partial Fisher-Yates shuffle of the row indices.
  const Eigen::Index k = std::min<Eigen::Index>(centers, n);
  std::vector<Eigen::Index> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  // A seed repeats its draw with the same standard library, but the standard leaves the algorithm
  // of uniform_int_distribution open, so another library may choose other centres.
  std::mt19937_64 generator(seed);
  for (Eigen::Index i = 0; i < k; ++i) {
    // Drawing from i to n - 1 leaves the rows already placed before i out of reach, which keeps
    // the centres distinct. When k equals n, every row is taken.
    std::uniform_int_distribution<Eigen::Index> pick(i, n - 1);
    std::swap(order[static_cast<std::size_t>(i)], order[static_cast<std::size_t>(pick(generator))]);
  }
  Eigen::MatrixXd chosen(k, x.cols());
  // The centres are kept in standardised units, so an input must be shifted by "mean" and divided
  // by "std" before it is compared with them.
  for (Eigen::Index i = 0; i < k; ++i) chosen.row(i) = z.row(order[static_cast<std::size_t>(i)]);

  const double bias = y.mean();
  const Eigen::MatrixXd knm = rbf(z, chosen, gamma);
  const Eigen::MatrixXd kmm = rbf(chosen, chosen, gamma);
  // The small multiple of the identity lifts the diagonal, which helps when near-identical centres
  // make kmm almost singular.
  const Eigen::MatrixXd system =
      knm.transpose() * knm + lam * kmm + 1e-8 * Eigen::MatrixXd::Identity(k, k);
  const Eigen::VectorXd rhs = knm.transpose() * (y.array() - bias).matrix();
  const Eigen::PartialPivLU<Eigen::MatrixXd> lu(system);
  // Partial pivoting leaves an exact zero on the diagonal only for a singular system.
  if ((lu.matrixLU().diagonal().array() == 0.0).any()) throw std::runtime_error("krr_fit: singular matrix");
  const Eigen::VectorXd alpha = lu.solve(rhs);

  ordered_json out;
  out["gamma"] = gamma;
  out["mean"] = list(mean.transpose());
  out["std"] = list(stddev.transpose());
  out["centers"] = rows(chosen);
  out["alpha"] = list(alpha);
  out["bias"] = bias;
  return out;
}

ordered_json fit_segments(const Eigen::MatrixXd& x, const Eigen::VectorXd& y, double gamma, double lam, int centers,
                          std::uint64_t seed) {
  ordered_json out;
  out["kind"] = "krr";
  // The fit sees transform(x), not x, so the stored mean, std and centres belong to the
  // transformed features and a prediction has to apply the same transform first.
  const ordered_json fitted = krr_fit(transform(x), y, gamma, lam, centers, seed);
  for (const auto& [key, value] : fitted.items()) out[key] = value;
  return out;
}

ordered_json fit_overall(const Eigen::MatrixXd& features, const Eigen::VectorXd& energies) {
  const Eigen::Index n = features.rows();
  if (n < 1) throw std::invalid_argument("fit_overall needs at least one row");
  if (features.cols() != 3) throw std::invalid_argument("fit_overall needs rows of [mean, p75, max]");
  if (energies.size() != n) throw std::invalid_argument("fit_overall needs one energy per row");
  // The fourth column of ones lets the least-squares solution carry a constant term, read back
  // below as c[3].
  Eigen::MatrixXd a(n, 4);
  a.leftCols(3) = features;
  a.col(3).setOnes();
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  // Least norm for dependent columns: small singular values relative to the largest count as zero.
  svd.setThreshold(std::numeric_limits<double>::epsilon() * static_cast<double>(std::max<Eigen::Index>(n, 4)));
  // With fewer than four independent rows many solutions fit, and this returns the smallest one: a
  // single row [1, 1, 1] with energy 4 gives 1 for all three weights and the bias.
  const Eigen::VectorXd c = svd.solve(energies);
  ordered_json out;
  out["mean"] = c[0];
  out["p75"] = c[1];
  out["max"] = c[2];
  out["bias"] = c[3];
  return out;
}

ordered_json encode_array(const std::vector<double>& values, const std::vector<std::size_t>& shape,
                          const std::string& dtype) {
  // The product starts at 1, so an empty shape describes one scalar value, {2, 3} needs six values
  // and a zero dimension needs none.
  std::size_t count = 1;
  for (std::size_t d : shape) count *= d;
  if (count != values.size()) throw std::invalid_argument("encode_array: the shape does not fit the values");
  return encode(values.data(), values.size(), shape, dtype);
}

}  // namespace tessera::energy_mik
