// The key decision: profiles, scoring by key profiles or by a trained model, the vote over
// segments, and the fitting of that model.
#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>

#include <nlohmann/json.hpp>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "tessera/analysis/keydetect.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"

namespace tessera::keydetect {
namespace {

constexpr int kPadded = N_KEYS + 24;  // 12 zeros on each side of the 88 keys

const Profile& profile_named(std::string_view name) {
  for (const auto& p : PROFILES)
    if (p.name == name) return p;
  throw std::out_of_range("profil de tonalité inconnu : " + std::string(name));
}

bool is_weight_array(const nlohmann::json& value) {
  if (!value.is_array() || value.size() != static_cast<std::size_t>(kPadded)) return false;
  return std::all_of(value.begin(), value.end(), [](const nlohmann::json& v) { return v.is_number(); });
}

bool is_model(const nlohmann::json& model) {
  if (!model.is_object()) return false;
  for (const char* mode : {"major", "minor"}) {
    const auto it = model.find(mode);
    if (it == model.end() || !is_weight_array(*it)) return false;
  }
  const auto bias = model.find("bias");
  if (bias == model.end() || !bias->is_object()) return false;
  for (const char* mode : {"major", "minor"}) {
    const auto it = bias->find(mode);
    if (it == bias->end() || !it->is_number()) return false;
  }
  const auto kind = model.find("normalise");
  return kind == model.end() || kind->is_string();
}

std::array<double, kPadded> padded(std::span<const double> normalised) {
  std::array<double, kPadded> x{};
  std::copy_n(normalised.begin(), std::min<std::size_t>(normalised.size(), N_KEYS), x.begin() + 12);
  return x;
}

std::vector<double> column_sums(const PitchFrames& frames, Eigen::Index first, Eigen::Index count) {
  std::vector<double> sums(static_cast<std::size_t>(frames.cols()), 0.0);
  if (count > 0) Eigen::Map<Eigen::RowVectorXd>(sums.data(), frames.cols()) = frames.middleRows(first, count).colwise().sum();
  return sums;
}

std::string code_of(int index) { return std::string(*camelot_of_name(key_name(index))); }

// The profile with each piano key k weighed by e^(-REGISTER_TILT * k / 12), folded.
std::array<double, 12> tilted_chroma(std::span<const double> profile) {
  std::vector<double> tilted(profile.begin(), profile.end());
  for (std::size_t k = 0; k < tilted.size(); ++k) tilted[k] *= std::exp(-REGISTER_TILT * static_cast<double>(k) / 12.0);
  return fold(tilted);
}

// The same tonic in the other mode.
int parallel_of(int key) { return key < 12 ? key + 12 : key - 12; }

// The key in the same mode whose tonic lies a fifth under `key`'s.
int fifth_under(int key) { return key < 12 ? (key + 5) % 12 : 12 + (key + 5) % 12; }

// `key` or the key a fifth under it, when that one scores within FIFTH_GAP of it, the bass
// dwells on its tonic at least as much, and LEADING_PROFILE scores it higher; else `key`.
int fifth_settled(int key, const std::array<double, 24>& scores, const std::array<double, 12>& tilted,
                  std::span<const double> bass) {
  const int under = fifth_under(key);
  const auto at = [](int k) { return static_cast<std::size_t>(k); };
  if (scores[at(key)] - scores[at(under)] > FIFTH_GAP) return key;
  if (bass[at(under % 12)] < bass[at(key % 12)]) return key;
  const auto leading = score_profiles(tilted, LEADING_PROFILE);
  return leading[at(under)] > leading[at(key)] ? under : key;
}

// The mode of `key`'s tonic by its thirds in `chroma`: the major key when the major third
// sounds at least MAJOR_THIRD_RATIO times the minor third, else the minor key; `key` itself
// when neither sounds.
int mode_by_thirds(int key, const std::array<double, 12>& chroma) {
  const int tonic = key % 12;
  const double minor_third = chroma[static_cast<std::size_t>((tonic + 3) % 12)];
  const double major_third = chroma[static_cast<std::size_t>((tonic + 4) % 12)];
  if (minor_third + major_third <= 0.0) return key;
  return major_third >= MAJOR_THIRD_RATIO * minor_third ? tonic : tonic + 12;
}

}  // namespace

bool relative_pair(int a, int b) {
  if ((a < 12) == (b < 12)) return false;
  const int major = a < 12 ? a : b;
  const int minor = (a < 12 ? b : a) - 12;
  return minor == (major + 9) % 12;
}

std::pair<int, int> best_two(const std::array<double, 24>& scores) {
  std::array<int, 24> order{};
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return scores[static_cast<std::size_t>(a)] > scores[static_cast<std::size_t>(b)];
  });
  return {order[0], order[1]};
}

std::array<double, 12> fold(std::span<const double> profile) {
  std::array<double, 12> chroma{};
  for (std::size_t i = 0; i < profile.size() && i < static_cast<std::size_t>(N_KEYS); ++i) chroma[(i + 9) % 12] += profile[i];
  return chroma;
}

Eigen::Matrix<double, 24, 12, Eigen::RowMajor> templates(std::string_view profile) {
  const Profile& p = profile_named(profile);
  Eigen::Matrix<double, 24, 12, Eigen::RowMajor> t;
  for (int k = 0; k < 12; ++k) {
    for (int c = 0; c < 12; ++c) {
      const auto d = static_cast<std::size_t>(((c - k) % 12 + 12) % 12);
      t(k, c) = p.major[d];
      t(12 + k, c) = p.minor[d];
    }
  }
  for (int r = 0; r < 24; ++r) {
    t.row(r).array() -= t.row(r).mean();
    t.row(r) /= t.row(r).norm();
  }
  return t;
}

std::array<double, 24> score_profiles(std::span<const double> chroma, std::string_view profile) {
  const auto t = templates(profile);
  Eigen::Matrix<double, 12, 1> c = Eigen::Matrix<double, 12, 1>::Zero();
  for (std::size_t i = 0; i < chroma.size() && i < 12; ++i) c(static_cast<Eigen::Index>(i)) = chroma[i];
  c.array() -= c.mean();
  std::array<double, 24> scores{};
  const double length = c.norm();
  if (length == 0.0) return scores;
  Eigen::Map<Eigen::Matrix<double, 24, 1>>(scores.data()) = t * (c / length);
  return scores;
}

std::vector<double> normalise(std::span<const double> profile, std::string_view kind) {
  std::vector<double> v(profile.begin(), profile.end());
  if (v.empty()) return v;
  const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  for (double& x : v) {
    x /= mean + 1e-12;
    if (kind == "log")
      x = std::log1p(x);
    else if (kind == "sqrt")
      x = std::sqrt(x);
  }
  const double length = std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0));
  if (length > 0.0)
    for (double& x : v) x /= length;
  return v;
}

std::array<double, 24> score_model(std::span<const double> profile, const nlohmann::json& model) {
  if (!is_model(model)) throw std::invalid_argument("modèle de tonalité invalide");
  const std::string kind = model.value("normalise", std::string("log"));
  const auto x = padded(normalise(profile, kind));
  std::array<double, 24> scores{};
  const char* modes[] = {"major", "minor"};
  for (int mode = 0; mode < 2; ++mode) {
    const auto& w = model.at(modes[mode]);
    const double bias = model.at("bias").at(modes[mode]).get<double>();
    for (int k = 0; k < 12; ++k) {
      double s = 0.0;
      for (int j = 0; j < kPadded; ++j) s += w[static_cast<std::size_t>(j)].get<double>() * x[static_cast<std::size_t>((j + k) % kPadded)];
      scores[static_cast<std::size_t>(12 * mode + k)] = s + bias;
    }
  }
  return scores;
}

std::optional<nlohmann::json> load_model(const std::filesystem::path& path) {
  std::string content;
  try {
    content = base::fsutil::read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!base::text::is_valid_utf8(content)) return std::nullopt;
  auto model = base::jsontext::parse<nlohmann::json>(content, /*allow_exceptions=*/false);
  // A file that parses but is not a whole model would fail every detection; it is read as
  // no model, so the named profile decides.
  if (model.is_discarded() || !is_model(model)) return std::nullopt;
  return model;
}

Vote vote(std::span<const double> profile, const std::optional<nlohmann::json>& model, std::string_view fallback,
          std::span<const double> bass) {
  Vote result;
  const bool use_model = model.has_value() && !model->empty();
  const auto tilted = tilted_chroma(profile);
  if (use_model) {
    result.scores = score_model(profile, *model);
  } else {
    result.scores = score_profiles(tilted, fallback);
  }
  const auto [first, second] = best_two(result.scores);
  // A key and the key a fifth over it share all notes but one: the first one's fourth is the
  // other's flat seventh, which a dance-music profile counts almost as much as the leading
  // tone. A ii-V-I puts the roots of the fifth over in the bass and its third in the major
  // seventh chord, so that profile reads it at its dominant; a profile that tells the
  // leading tone from the flat seventh decides, unless the bass dwells on the upper tonic
  // more, as in a mixolydian vamp.
  const int top = !use_model && !bass.empty() ? fifth_settled(first, result.scores, tilted, bass) : first;
  result.key = top;
  // Relative keys share their notes: what the profile says of them is mostly which of the
  // two tonics the chords dwell on, and the bass, which plays the roots, says it plainer.
  if (!use_model && !bass.empty() && top == first && relative_pair(first, second)) {
    const auto by_bass = score_profiles(bass, fallback);
    if (by_bass[static_cast<std::size_t>(second)] - by_bass[static_cast<std::size_t>(first)] > BASS_MARGIN)
      result.key = second;
  }
  // Parallel keys differ in the tonic's third above all, which the summed profile blurs with
  // the chords over the other degrees; the third itself says it plainer.
  if (!use_model && result.key == top) {
    const auto s = [&](int k) { return result.scores[static_cast<std::size_t>(k)]; };
    if (s(top) - s(parallel_of(top)) <= PARALLEL_GAP) result.key = mode_by_thirds(top, fold(profile));
  }
  // The confidence stays that of the two best scores, whichever of them won: a close call.
  const double s1 = result.scores[static_cast<std::size_t>(first)];
  const double s2 = result.scores[static_cast<std::size_t>(second)];
  if (use_model) {
    result.confidence = 1.0 - std::exp(-(s1 - s2));
  } else if (s1 <= 0.0) {
    result.confidence = 0.0;
  } else {
    result.confidence = std::clamp(3.0 * (s1 - s2) / std::max(s1, 1e-9), 0.0, 1.0);
  }
  return result;
}

Vote vote(std::span<const double> profile, const std::optional<nlohmann::json>& model, std::string_view fallback) {
  return vote(profile, model, fallback, {});
}

Vote vote(std::span<const double> profile) { return vote(profile, std::nullopt); }

std::array<double, 12> bass_chroma(const PitchFrames& frames, Eigen::Index first, Eigen::Index count) {
  std::array<double, 12> bass{};
  const Eigen::Index end = std::min(first + count, frames.rows());
  for (Eigen::Index r = std::max<Eigen::Index>(first, 0); r < end; ++r) {
    for (Eigen::Index k = 0; k < frames.cols() && k < N_KEYS; ++k) {
      if (frames(r, k) > 0.0) {
        bass[static_cast<std::size_t>((k + 9) % 12)] += frames(r, k);
        break;
      }
    }
  }
  return bass;
}

std::pair<Eigen::Index, Eigen::Index> pitched_rows(const PitchFrames& frames) {
  const Eigen::Index rows = frames.rows();
  const Eigen::VectorXd energy = frames.rowwise().sum();
  // The mean over the window's rows, so that the first and last rows, whose windows hold
  // fewer, are judged alike.
  std::vector<double> window(static_cast<std::size_t>(std::max<Eigen::Index>(rows, 0)), 0.0);
  for (Eigen::Index r = 0; r < rows; ++r) {
    const Eigen::Index from = std::max<Eigen::Index>(0, r - PITCHED_ROWS / 2);
    const Eigen::Index to = std::min(rows, r + PITCHED_ROWS / 2 + 1);
    window[static_cast<std::size_t>(r)] = energy.segment(from, to - from).mean();
  }
  const double loudest = window.empty() ? 0.0 : *std::max_element(window.begin(), window.end());
  const auto pitched = [&](Eigen::Index r) { return window[static_cast<std::size_t>(r)] >= PITCHED_SHARE * loudest; };
  Eigen::Index first = 0, end = rows;
  while (first < rows && !pitched(first)) ++first;
  while (end > first && !pitched(end - 1)) --end;
  return {first, end - first};
}

KeyResult analyse_profile(const PitchFrames& frames, const std::optional<nlohmann::json>& model,
                          std::string_view fallback, int segment_frames) {
  if (segment_frames <= 0) throw std::invalid_argument("longueur de segment nulle");
  const Eigen::Index rows = frames.rows();
  const auto whole = column_sums(frames, 0, rows);
  // The key comes from every row alike where something pitched sounds: none of the track's
  // stretches, its opening or its closing, weighs more than another, so that a piece keeps
  // its key wherever it is cut; a drum-only opening would weigh its kit's partials in the
  // bass and break the chord cycle's repeats.
  const auto [first, pitched] = pitched_rows(frames);
  const PitchFrames heard = frames.middleRows(first, pitched);
  const Vote track = vote(column_sums(heard, 0, pitched), model, fallback, bass_chroma(heard, 0, pitched));

  std::vector<KeySegment> segments;
  const Eigen::Index step = segment_frames;
  for (Eigen::Index start = 0; start < rows; start += step) {
    const Eigen::Index count = std::min(start + step, rows) - start;
    if (count < step / 3 && !segments.empty()) break;
    const Vote v = vote(column_sums(frames, start, count), model, fallback, bass_chroma(frames, start, count));
    const std::string code = code_of(v.key);
    const double length = static_cast<double>(count) * HOP / SAMPLE_RATE;
    if (!segments.empty() && segments.back().camelot == code) {
      segments.back().length += length;
      segments.back().confidence = std::max(segments.back().confidence, v.confidence);
    } else {
      segments.push_back({static_cast<double>(start) * HOP / SAMPLE_RATE, length, code, v.confidence});
    }
  }

  KeyResult result;
  const int key = cadence_settled(heard, track, model, fallback);
  result.camelot = code_of(key);
  result.name = key_name(key);
  result.confidence = base::round_half_even(track.confidence, 3);

  double total = 0.0;
  std::map<std::string, double> share;
  for (const auto& s : segments) {
    total += s.length;
    share[s.camelot] += s.length;
  }
  if (total == 0.0) total = 1.0;
  const std::string* second = nullptr;
  double best = 0.0;
  for (const auto& [code, length] : share) {
    if (code == result.camelot) continue;
    // Walking the codes in rising order, ">=" lets the greater code win a tie.
    if (second == nullptr || length / total >= best) {
      second = &code;
      best = length / total;
    }
  }
  if (second != nullptr && best >= SECOND_KEY_SHARE) {
    result.second = *second;
    result.second_confidence = base::round_half_even(best, 3);
  }
  result.segments = std::move(segments);

  const auto chroma = fold(whole);
  double sum = std::accumulate(chroma.begin(), chroma.end(), 0.0);
  if (sum == 0.0) sum = 1.0;
  result.chroma.reserve(12);
  for (double c : chroma) result.chroma.push_back(base::round_half_even(c / sum, 4));
  return result;
}

KeyResult analyse_profile(const PitchFrames& frames) { return analyse_profile(frames, std::nullopt); }

nlohmann::ordered_json train(const std::vector<std::vector<double>>& profiles, const std::vector<int>& labels,
                             const TrainOptions& options) {
  if (labels.empty()) throw std::invalid_argument("aucun profil étiqueté");
  if (profiles.size() != labels.size()) throw std::invalid_argument("autant de profils que d'étiquettes sont requis");
  for (int label : labels)
    if (label < 0 || label > 23) throw std::invalid_argument("étiquette de tonalité hors de 0 à 23");
  for (const auto& p : profiles)
    if (p.size() != static_cast<std::size_t>(N_KEYS)) throw std::invalid_argument("un profil compte 88 valeurs");

  std::mt19937_64 generator(options.seed);
  std::normal_distribution<double> draw(0.0, 0.01);
  const auto n = static_cast<Eigen::Index>(labels.size());

  // Row 12n + k is example n's feature vector rotated left by k: the vector the model
  // multiplies by a mode's weights for tonic k. Built once for every pass.
  Eigen::MatrixXd shifted(n * 12, kPadded);
  for (Eigen::Index e = 0; e < n; ++e) {
    const auto x = padded(normalise(profiles[static_cast<std::size_t>(e)], options.kind));
    for (int k = 0; k < 12; ++k)
      for (int j = 0; j < kPadded; ++j) shifted(e * 12 + k, j) = x[static_cast<std::size_t>((j + k) % kPadded)];
  }

  Eigen::VectorXd w_major(kPadded), w_minor(kPadded);
  for (auto& w : w_major) w = draw(generator);
  for (auto& w : w_minor) w = draw(generator);
  double b_major = 0.0, b_minor = 0.0;

  Eigen::MatrixXd logits(n, 24);
  Eigen::VectorXd g_major_flat(n * 12), g_minor_flat(n * 12);
  const double inv_n = 1.0 / static_cast<double>(n);
  for (int epoch = 0; epoch < options.epochs; ++epoch) {
    const Eigen::VectorXd major = shifted * w_major;
    const Eigen::VectorXd minor = shifted * w_minor;
    for (Eigen::Index e = 0; e < n; ++e) {
      for (int k = 0; k < 12; ++k) {
        logits(e, k) = major(e * 12 + k) + b_major;
        logits(e, 12 + k) = minor(e * 12 + k) + b_minor;
      }
      logits.row(e).array() -= logits.row(e).maxCoeff();
      logits.row(e) = logits.row(e).array().exp().matrix();
      logits.row(e) /= logits.row(e).sum();
      logits(e, labels[static_cast<std::size_t>(e)]) -= 1.0;
      for (int k = 0; k < 12; ++k) {
        g_major_flat(e * 12 + k) = logits(e, k);
        g_minor_flat(e * 12 + k) = logits(e, 12 + k);
      }
    }
    const Eigen::VectorXd grad_major = shifted.transpose() * g_major_flat * inv_n + options.l2 * w_major;
    const Eigen::VectorXd grad_minor = shifted.transpose() * g_minor_flat * inv_n + options.l2 * w_minor;
    w_major -= options.rate * grad_major;
    w_minor -= options.rate * grad_minor;
    b_major -= options.rate * g_major_flat.sum() * inv_n;
    b_minor -= options.rate * g_minor_flat.sum() * inv_n;
  }

  nlohmann::ordered_json record;
  record["kind"] = "logistique-88";
  record["normalise"] = options.kind;
  record["major"] = std::vector<double>(w_major.begin(), w_major.end());
  record["minor"] = std::vector<double>(w_minor.begin(), w_minor.end());
  record["bias"] = nlohmann::ordered_json{{"major", b_major}, {"minor", b_minor}};
  record["trained_on"] = labels.size();
  return record;
}

}  // namespace tessera::keydetect
