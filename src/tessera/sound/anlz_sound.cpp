// Sound fingerprints of .3EX files and the sound-similarity index.

// GCC 12 at -O3 takes the loop bound of Eigen's matrix-vector product for one that
// overflows and stops the Release build on it; the product is Eigen's, its bounds are the
// index's own row count. Silenced before Eigen is read, for this file alone, so that the
// scores stay those of the same product in every build type.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Waggressive-loop-optimizations"
#endif

#include <msgpack.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <iterator>
#include <numeric>
#include <thread>

#include "tessera/sound/anlz.hpp"
#include "tessera/sound/anlz_layout.hpp"
#include "tessera/core/tache.hpp"
#include "base/text.hpp"

namespace tessera::anlz {
namespace {

using msgpack::type::object_type;

// ---------------------------------------------------------------------------
// Decoding

// What the decoder refuses beyond malformed bytes: texts that are not UTF-8 and timestamp
// extensions that hold no time, anywhere in the object, also under keys never read.
bool well_formed(const msgpack::object& o, std::size_t depth) {
  if (depth > layout::kMaxDepth) return false;
  switch (o.type) {
    case object_type::STR:
      return base::text::is_valid_utf8(std::string_view(o.via.str.ptr, o.via.str.size));
    case object_type::ARRAY:
      for (std::uint32_t i = 0; i < o.via.array.size; ++i)
        if (!well_formed(o.via.array.ptr[i], depth + 1)) return false;
      return true;
    case object_type::MAP:
      for (std::uint32_t i = 0; i < o.via.map.size; ++i)
        if (!well_formed(o.via.map.ptr[i].key, depth + 1) || !well_formed(o.via.map.ptr[i].val, depth + 1)) return false;
      return true;
    case object_type::EXT: {
      if (o.via.ext.type() != layout::kTimestampExt) return true;
      const std::uint32_t size = o.via.ext.size;
      const auto* p = reinterpret_cast<const unsigned char*>(o.via.ext.data());
      const auto be32 = [&](int at) {
        return std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 | std::uint32_t{p[at + 2]} << 8 | p[at + 3];
      };
      if (size == 4) return true;
      if (size == 8) return (be32(0) >> 2) < 1'000'000'000u;
      if (size == 12) return be32(0) < 1'000'000'000u;
      return false;
    }
    default:
      return true;
  }
}

// The value under the text key `key` of a map; the last one when the key repeats, as a
// dictionary built from the map would keep it.
const msgpack::object* find_key(const msgpack::object& map, std::string_view key) {
  const msgpack::object* found = nullptr;
  for (std::uint32_t i = 0; i < map.via.map.size; ++i) {
    const auto& k = map.via.map.ptr[i].key;
    if (k.type == object_type::STR && std::string_view(k.via.str.ptr, k.via.str.size) == key) found = &map.via.map.ptr[i].val;
  }
  return found;
}

// Truth in the ordinary sense: nil, false, zero and empty containers are false.
bool truthy(const msgpack::object& o) {
  switch (o.type) {
    case object_type::NIL:
      return false;
    case object_type::BOOLEAN:
      return o.via.boolean;
    case object_type::POSITIVE_INTEGER:
      return o.via.u64 != 0;
    case object_type::NEGATIVE_INTEGER:
      return o.via.i64 != 0;
    case object_type::FLOAT32:
    case object_type::FLOAT64:
      return o.via.f64 != 0.0;
    case object_type::STR:
      return o.via.str.size != 0;
    case object_type::BIN:
      return o.via.bin.size != 0;
    case object_type::ARRAY:
      return o.via.array.size != 0;
    case object_type::MAP:
      return o.via.map.size != 0;
    default:
      return true;
  }
}

std::optional<double> number_of(const msgpack::object& o) {
  switch (o.type) {
    case object_type::BOOLEAN:
      return o.via.boolean ? 1.0 : 0.0;
    case object_type::POSITIVE_INTEGER:
      return static_cast<double>(o.via.u64);
    case object_type::NEGATIVE_INTEGER:
      return static_cast<double>(o.via.i64);
    case object_type::FLOAT32:
    case object_type::FLOAT64:
      return o.via.f64;
    default:
      return std::nullopt;
  }
}

// A real narrowed to 32 bits; beyond the float range it becomes an infinity (a plain cast
// of such a value is undefined).
float to_float(double x) {
  if (x > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (x < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(x);
}

// A number written as text ("0.5", " 1e3 ", "inf"), as a real conversion of a text reads it.
std::optional<double> number_in_text(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (end != s.data() + s.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    value = std::strtod(std::string(s).c_str(), nullptr);  // the overflowed or underflowed value
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// "d12" and "d4": 0.0 when false, else the real value of a number or a numeric text.
double real_entry(const msgpack::object& embedding, std::string_view key) {
  const msgpack::object* o = find_key(embedding, key);
  if (!o || !truthy(*o)) return 0.0;
  if (auto x = number_of(*o)) return *x;
  if (o->type == object_type::STR)
    if (auto x = number_in_text(std::string_view(o->via.str.ptr, o->via.str.size))) return *x;
  if (o->type == object_type::BIN)
    if (auto x = number_in_text(std::string_view(o->via.bin.ptr, o->via.bin.size))) return *x;
  throw FingerprintError("valeur non numérique sous « " + std::string(key) + " »");
}

// The numbers of a rectangular nest of arrays whose lengths per level are `shape`, in
// stored order. Throws FingerprintError for a value that is no number or ragged rows.
void flatten(const msgpack::object& o, std::size_t depth, const std::vector<std::size_t>& shape, std::vector<float>& out) {
  if (depth == shape.size()) {
    const auto x = number_of(o);
    if (!x) throw FingerprintError("segment non numérique");
    out.push_back(to_float(*x));
    return;
  }
  if (o.type != object_type::ARRAY || o.via.array.size != shape[depth]) throw FingerprintError("segments de formes inégales");
  for (std::uint32_t i = 0; i < o.via.array.size; ++i) flatten(o.via.array.ptr[i], depth + 1, shape, out);
}

Matrix segments_of(const msgpack::object& embedding) {
  const msgpack::object* d5 = find_key(embedding, layout::kSegmentsKey);
  if (!d5 || !truthy(*d5)) return Matrix(0, EMBEDDING_DIM);
  if (d5->type != object_type::ARRAY) throw FingerprintError("segments non numériques");
  // The shape is read down the first elements, then every row must match it.
  std::vector<std::size_t> shape;
  for (const msgpack::object* p = d5; p->type == object_type::ARRAY; p = &p->via.array.ptr[0]) {
    shape.push_back(p->via.array.size);
    if (p->via.array.size == 0) break;
  }
  std::vector<float> values;
  flatten(*d5, 0, shape, values);
  if (values.size() % EMBEDDING_DIM != 0) throw FingerprintError("segments de longueur invalide");
  const auto rows = static_cast<Eigen::Index>(values.size() / EMBEDDING_DIM);
  Matrix segments(rows, EMBEDDING_DIM);
  if (rows) std::memcpy(segments.data(), values.data(), values.size() * sizeof(float));
  return segments;
}

// ---------------------------------------------------------------------------
// Ordering scores: higher first, NaN after every number so that the order stays strict.
struct HigherFirst {
  const float* scores;
  bool operator()(std::uint32_t a, std::uint32_t b) const {
    const float x = scores[a], y = scores[b];
    const bool nx = std::isnan(x), ny = std::isnan(y);
    if (nx != ny) return ny;
    return x > y;
  }
};

// Ids scored together by neighbours_of_each, and the rows of the index read at once for
// them: a block of 64-float rows that stays in the core's own cache.
constexpr std::size_t kNeighbourGroup = 16;
constexpr Eigen::Index kNeighbourBlockRows = 256;

// Row blocks of `twins`, and the width of the column slices scored at once inside a block.
constexpr Eigen::Index kTwinBlockRows = 512;
constexpr Eigen::Index kTwinBlockColumns = 4096;

}  // namespace

std::optional<Fingerprint> parse_fingerprint(std::string_view bytes) {
  msgpack::object_handle handle;
  try {
    // The sizes a header may claim are bounded by the bytes present, so that a few damaged
    // bytes cannot ask for gigabytes.
    const std::size_t n = bytes.size();
    const msgpack::unpack_limit limit(n, n / 2, n, n, n, layout::kMaxDepth);
    std::size_t offset = 0;
    handle = msgpack::unpack(bytes.data(), n, offset, nullptr, nullptr, limit);
    if (offset != n) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const msgpack::object& root = handle.get();
  if (!well_formed(root, 0)) return std::nullopt;
  if (root.type != object_type::MAP) return std::nullopt;
  const msgpack::object* embedding = find_key(root, layout::kEmbedding);
  if (!embedding || embedding->type != object_type::MAP) return std::nullopt;
  const msgpack::object* d6 = find_key(*embedding, layout::kVectorKey);
  if (!d6 || d6->type != object_type::ARRAY || d6->via.array.size != EMBEDDING_DIM) return std::nullopt;

  Fingerprint fingerprint;
  double squares = 0.0;
  for (int i = 0; i < EMBEDDING_DIM; ++i) {
    const auto x = number_of(d6->via.array.ptr[i]);
    if (!x) throw FingerprintError("vecteur non numérique");
    auto& element = fingerprint.vector[static_cast<std::size_t>(i)];
    element = to_float(*x);
    squares += static_cast<double>(element) * element;
  }
  // A zero vector stays zero rather than becoming NaN.
  double length = std::sqrt(squares);
  if (length == 0.0) length = 1.0;
  const float divisor = to_float(length);
  for (float& x : fingerprint.vector) x /= divisor;

  fingerprint.segments = segments_of(*embedding);
  fingerprint.vocal = real_entry(*embedding, layout::kVocalKey);
  fingerprint.seconds = real_entry(*embedding, layout::kSecondsKey);
  return fingerprint;
}

std::optional<Fingerprint> read_fingerprint(const std::filesystem::path& path_3ex) {
  std::string bytes;
  try {
    bytes = base::fsutil::read_file(path_3ex);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return parse_fingerprint(bytes);
}

// ---------------------------------------------------------------------------
// The index

SoundIndex::SoundIndex(std::vector<std::string> ids, Matrix vectors, base::OrderedMap<double> vocal, base::OrderedMap<double> seconds)
    : ids_(std::move(ids)), vectors_(std::move(vectors)), vocal_(std::move(vocal)), seconds_(std::move(seconds)) {
  position_.reserve(ids_.size());
  for (std::size_t row = 0; row < ids_.size(); ++row) position_[ids_[row]] = row;
}

bool SoundIndex::contains(std::string_view track_id) const { return position_.count(std::string(track_id)) != 0; }

std::optional<double> SoundIndex::similarity(std::string_view first, std::string_view second) const {
  const auto a = position_.find(std::string(first));
  if (a == position_.end()) return std::nullopt;
  const auto b = position_.find(std::string(second));
  if (b == position_.end()) return std::nullopt;
  const float score = vectors_.row(static_cast<Eigen::Index>(a->second)).dot(vectors_.row(static_cast<Eigen::Index>(b->second)));
  return static_cast<double>(score);
}

std::vector<std::pair<std::string, double>> SoundIndex::neighbours(std::string_view track_id, std::size_t count,
                                                                   const std::unordered_set<std::string>* among) const {
  std::vector<std::pair<std::string, double>> result;
  const auto found = position_.find(std::string(track_id));
  if (found == position_.end() || count == 0) return result;
  const Eigen::VectorXf scores = vectors_ * vectors_.row(static_cast<Eigen::Index>(found->second)).transpose();
  return best_of(scores.data(), track_id, count, among);
}

std::vector<std::pair<std::string, double>> SoundIndex::best_of(const float* scores, std::string_view track_id,
                                                                std::size_t count,
                                                                const std::unordered_set<std::string>* among) const {
  std::vector<std::pair<std::string, double>> result;
  // Rows are ordered a slice at a time (the best first), so that a small count costs a
  // partial sort; filters that skip many rows widen the slice until the rows run out.
  const std::size_t n = ids_.size();
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  const HigherFirst higher{scores};
  std::size_t sorted = 0;
  std::size_t want = count < n ? count + 1 : n;  // itself may come first
  while (sorted < n && result.size() < count) {
    std::partial_sort(order.begin() + static_cast<std::ptrdiff_t>(sorted), order.begin() + static_cast<std::ptrdiff_t>(want),
                      order.end(), higher);
    for (std::size_t k = sorted; k < want && result.size() < count; ++k) {
      const std::string& id = ids_[order[k]];
      if (id == track_id) continue;
      if (among && !among->contains(id)) continue;
      result.emplace_back(id, static_cast<double>(scores[order[k]]));
    }
    sorted = want;
    want = std::min(n, want * 2);
  }
  return result;
}

std::vector<std::vector<std::pair<std::string, double>>> SoundIndex::neighbours_of_each(
    const std::vector<std::string>& track_ids, std::size_t count) const {
  std::vector<std::vector<std::pair<std::string, double>>> out(track_ids.size());
  if (!remembered_) return scan_neighbours(track_ids, count);  // a moved-from index
  Remembered& kept = *remembered_;
  std::vector<std::size_t> missing;  // places in `track_ids` of the ids to scan for
  {
    const std::lock_guard<std::mutex> guard(kept.lock);
    for (std::size_t k = 0; k < track_ids.size(); ++k) {
      const auto found = kept.found.find({track_ids[k], count});
      if (found != kept.found.end()) {
        out[k] = found->second;
      } else {
        missing.push_back(k);
      }
    }
  }
  if (missing.empty()) return out;
  std::vector<std::string> asked;
  asked.reserve(missing.size());
  for (const std::size_t k : missing) asked.push_back(track_ids[k]);
  auto scanned = scan_neighbours(asked, count);
  const std::lock_guard<std::mutex> guard(kept.lock);
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (kept.found.size() >= REMEMBERED_NEIGHBOURS) kept.found.clear();
    kept.found.insert_or_assign({asked[i], count}, scanned[i]);
    out[missing[i]] = std::move(scanned[i]);
  }
  return out;
}

std::vector<std::vector<std::pair<std::string, double>>> SoundIndex::scan_neighbours(
    const std::vector<std::string>& track_ids, std::size_t count) const {
  std::vector<std::vector<std::pair<std::string, double>>> out(track_ids.size());
  std::vector<std::size_t> asked;
  std::vector<Eigen::Index> rows;
  for (std::size_t k = 0; k < track_ids.size(); ++k) {
    const auto found = position_.find(track_ids[k]);
    if (found == position_.end() || count == 0) continue;
    asked.push_back(k);
    rows.push_back(static_cast<Eigen::Index>(found->second));
  }
  if (asked.empty()) return out;
  // Each block of rows is scored against every id of a group while it sits in the cache.
  // Every score comes from the same matrix-vector kernel as in neighbours, which scores
  // each row on its own: a block of one row would take Eigen's dot product instead, whose
  // sum runs in another order, so a lone last row joins the block before it.
  const auto n = static_cast<Eigen::Index>(ids_.size());
  Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor> scores(
      n, static_cast<Eigen::Index>(std::min(asked.size(), kNeighbourGroup)));
  for (std::size_t start = 0; start < asked.size(); start += kNeighbourGroup) {
    const std::size_t group = std::min(kNeighbourGroup, asked.size() - start);
    for (Eigen::Index from = 0; from < n;) {
      Eigen::Index length = std::min(kNeighbourBlockRows, n - from);
      if (n - from - length == 1) ++length;
      const auto block = vectors_.middleRows(from, length);
      for (std::size_t q = 0; q < group; ++q) {
        scores.col(static_cast<Eigen::Index>(q)).segment(from, length).noalias() =
            block * vectors_.row(rows[start + q]).transpose();
      }
      from += length;
    }
    for (std::size_t q = 0; q < group; ++q) {
      const std::size_t k = asked[start + q];
      out[k] = best_of(scores.col(static_cast<Eigen::Index>(q)).data(), track_ids[k], count, nullptr);
    }
  }
  return out;
}

std::vector<Twin> SoundIndex::twins(double threshold, double max_seconds_gap) const {
  struct Hit {
    std::size_t first;  // rows of the index, first < second
    std::size_t second;
    float score;
  };
  using Scores = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const float limit = static_cast<float>(threshold);

  // Only rows whose durations lie within the gap can pair: the rows are taken in order of
  // duration, and each block of them is scored against the rows from its first one up to
  // the last whose duration is within the gap of the block's longest. A row whose duration
  // is not a number pairs with nothing, as the comparison would say.
  std::vector<std::size_t> order;
  order.reserve(ids_.size());
  std::vector<double> seconds(ids_.size(), 0.0);
  for (std::size_t row = 0; row < ids_.size(); ++row) {
    const double* s = seconds_.find(ids_[row]);
    seconds[row] = s ? *s : 0.0;
    if (!std::isnan(seconds[row])) order.push_back(row);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return seconds[a] < seconds[b]; });
  const auto n = static_cast<Eigen::Index>(order.size());
  Matrix sorted(n, vectors_.cols());
  std::vector<double> duration(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    sorted.row(static_cast<Eigen::Index>(k)) = vectors_.row(static_cast<Eigen::Index>(order[k]));
    duration[k] = seconds[order[k]];
  }

  const auto scan_block = [&](Eigen::Index start, Scores& block, std::vector<Hit>& out) {
    const Eigen::Index rows = std::min(kTwinBlockRows, n - start);
    const double reach = duration[static_cast<std::size_t>(start + rows - 1)] + max_seconds_gap;
    const auto end = static_cast<Eigen::Index>(std::upper_bound(duration.begin(), duration.end(), reach) - duration.begin());
    for (Eigen::Index column = start; column < end; column += kTwinBlockColumns) {
      const Eigen::Index columns = std::min(kTwinBlockColumns, end - column);
      block.noalias() = sorted.middleRows(start, rows) * sorted.middleRows(column, columns).transpose();
      for (Eigen::Index r = 0; r < rows; ++r) {
        const Eigen::Index i = start + r;
        const double own = duration[static_cast<std::size_t>(i)];
        const float* line = block.row(r).data();
        for (Eigen::Index c = std::max<Eigen::Index>(0, i + 1 - column); c < columns; ++c) {
          if (!(line[c] >= limit)) continue;
          const auto j = static_cast<std::size_t>(column + c);
          if (!(duration[j] - own <= max_seconds_gap)) continue;
          const std::size_t a = order[static_cast<std::size_t>(i)];
          const std::size_t b = order[j];
          out.push_back(Hit{std::min(a, b), std::max(a, b), line[c]});
        }
      }
    }
  };

  // Blocks go to a few workers as they ask for them, each with its own scores.
  const std::size_t blocks = static_cast<std::size_t>((n + kTwinBlockRows - 1) / kTwinBlockRows);
  std::vector<std::vector<Hit>> found(blocks);
  const auto workers = static_cast<std::size_t>(tache::coeurs());
  std::vector<Scores> scratch(std::min(workers, std::max<std::size_t>(blocks, 1)));
  tache::each_index(blocks, scratch.size(), [&](std::size_t b, std::size_t worker) {
    scan_block(static_cast<Eigen::Index>(b) * kTwinBlockRows, scratch[worker], found[b]);
  });

  // Best score first; equal scores in the index's order of the first row, then the second.
  std::vector<Hit> hits;
  for (auto& part : found) std::move(part.begin(), part.end(), std::back_inserter(hits));
  std::sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) {
    if (x.score != y.score) return x.score > y.score;
    return x.first != y.first ? x.first < y.first : x.second < y.second;
  });
  std::vector<Twin> pairs;
  pairs.reserve(hits.size());
  for (const Hit& hit : hits) pairs.push_back(Twin{ids_[hit.first], ids_[hit.second], static_cast<double>(hit.score)});
  return pairs;
}

}  // namespace tessera::anlz
