// The chord cycle a piece repeats and the cadence inside it: a key and its relative, or a
// key and the key a fifth from it, share all or all but one of their notes, so that what
// sets them apart is where the harmony comes home; a dominant seventh falling a fifth names
// the chord it falls on as home, and so does a plain major chord where the cycle confirms it.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "tessera/analysis/keydetect.hpp"

namespace tessera::keydetect {
namespace {

using Chroma = std::array<double, 12>;

std::size_t at(int k) { return static_cast<std::size_t>(k); }

// Each row's pitch classes, smoothed over SMOOTH_ROWS rows, mean-free and of unit length
// (all zero where nothing sounds), so that a dot product is a cosine.
constexpr int kSmoothRows = 8;
std::vector<Chroma> row_shapes(const PitchFrames& frames) {
  const auto rows = static_cast<std::size_t>(frames.rows());
  std::vector<Chroma> raw(rows);
  for (std::size_t r = 0; r < rows; ++r)
    for (Eigen::Index k = 0; k < frames.cols() && k < N_KEYS; ++k)
      raw[r][static_cast<std::size_t>((k + 9) % 12)] += frames(static_cast<Eigen::Index>(r), k);
  std::vector<Chroma> shapes(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    Chroma c{};
    for (std::size_t s = r; s < std::min(rows, r + kSmoothRows); ++s)
      for (std::size_t p = 0; p < 12; ++p) c[p] += raw[s][p];
    const double mean = std::accumulate(c.begin(), c.end(), 0.0) / 12.0;
    double length = 0.0;
    for (double& v : c) {
      v -= mean;
      length += v * v;
    }
    length = std::sqrt(length);
    if (length > 0.0)
      for (double& v : c) v /= length;
    shapes[r] = c;
  }
  return shapes;
}

// The mean cosine of every row with the row `lag` rows later.
double similarity(const std::vector<Chroma>& shapes, std::size_t lag) {
  const std::size_t n = shapes.size() - lag;
  double sum = 0.0;
  for (std::size_t r = 0; r < n; ++r)
    sum += std::inner_product(shapes[r].begin(), shapes[r].end(), shapes[r + lag].begin(), 0.0);
  return sum / static_cast<double>(n);
}

// The triad whose template correlates best with `chroma` (major before minor, the lower
// root first on a tie).
CycleChord triad_of(const Chroma& chroma) {
  const double mean = std::accumulate(chroma.begin(), chroma.end(), 0.0) / 12.0;
  CycleChord best{};
  double best_score = 0.0;
  bool found = false;
  for (const bool minor : {false, true}) {
    for (int root = 0; root < 12; ++root) {
      const int third = (root + (minor ? 3 : 4)) % 12, fifth = (root + 7) % 12;
      double score = 0.0;
      for (int p = 0; p < 12; ++p)
        score += (chroma[at(p)] - mean) * ((p == root || p == third || p == fifth ? 1.0 : 0.0) - 0.25);
      if (!found || score > best_score) {
        found = true;
        best_score = score;
        best = CycleChord{root, minor, false, 0.0};
      }
    }
  }
  return best;
}

// A major triad over `chroma` is a dominant seventh when its major third sounds at least
// MAJOR_THIRD_RATIO times the minor third (a major chord, not a minor one blurred by its
// neighbours) and its minor seventh at least SEVENTH_SHARE of the major third.
bool dominant_seventh(const CycleChord& chord, const Chroma& chroma) {
  const double third = chroma[at((chord.root + 4) % 12)];
  return !chord.minor && third >= MAJOR_THIRD_RATIO * chroma[at((chord.root + 3) % 12)] &&
         chroma[at((chord.root + 10) % 12)] >= SEVENTH_SHARE * third;
}

bool same_triad(const CycleChord& a, const CycleChord& b) { return a.root == b.root && a.minor == b.minor; }

// The blur where two chords meet can lend a chord up to CHORD_MIN_PLACES places of the cycle.
constexpr double kBlur = static_cast<double>(CHORD_MIN_PLACES) / static_cast<double>(CYCLE_PLACES);

// The share of the cycle that `chords` hold the triad of `chord`, all its times together.
double held_share(const std::vector<CycleChord>& chords, const CycleChord& chord) {
  double share = 0.0;
  for (const CycleChord& c : chords)
    if (same_triad(c, chord)) share += c.share;
  return share;
}

// The key whose value in `named` is the highest and above 0, or -1 when none is or two tie.
int sole_best(const std::array<double, 24>& named) {
  int key = -1;
  bool tie = false;
  for (int k = 0; k < 24; ++k) {
    if (named[at(k)] <= 0.0) continue;
    if (key < 0 || named[at(k)] > named[at(key)]) {
      key = k;
      tie = false;
    } else if (named[at(k)] == named[at(key)]) {
      tie = true;
    }
  }
  return tie ? -1 : key;
}

// A run of places that read as one triad.
struct Run {
  CycleChord triad;
  std::vector<std::size_t> places;
};

// A seventh chord holds two triads, on its root and on its third: C E G B holds C and Em,
// A C E G holds Am and C.
bool upper_of(const CycleChord& upper, const CycleChord& lower) {
  return upper.minor != lower.minor && upper.root == (lower.root + (lower.minor ? 3 : 4)) % 12;
}

// Where the places of a seventh chord flicker between its two triads, a run of the upper one
// under CHORD_MIN_PLACES beside a run of the lower one is that chord, on its root; runs of one
// triad that then meet are merged.
std::vector<Run> sevenths_read(std::vector<Run> raw) {
  const std::size_t n = raw.size();
  std::vector<CycleChord> read(n);
  for (std::size_t i = 0; i < n; ++i) {
    const CycleChord& before = raw[(i + n - 1) % n].triad;
    const CycleChord& after = raw[(i + 1) % n].triad;
    read[i] = raw[i].triad;
    if (raw[i].places.size() >= CHORD_MIN_PLACES) continue;
    if (upper_of(raw[i].triad, before))
      read[i] = before;
    else if (upper_of(raw[i].triad, after))
      read[i] = after;
  }
  std::vector<Run> merged;
  for (std::size_t i = 0; i < n; ++i) {
    if (!merged.empty() && same_triad(merged.back().triad, read[i])) {
      merged.back().places.insert(merged.back().places.end(), raw[i].places.begin(), raw[i].places.end());
      continue;
    }
    merged.push_back(Run{read[i], std::move(raw[i].places)});
  }
  return merged;
}

// The runs of `labels` read round from a place where the triad changes, the halves of a
// seventh chord read as one (sevenths_read); a run shorter than CHORD_MIN_PLACES joins the
// run before it (the last one for the first run), and runs of one triad that then meet are
// merged, also across the cycle's end.
std::vector<Run> runs_of(const std::vector<CycleChord>& labels) {
  const std::size_t n = labels.size();
  std::size_t first = 0;
  while (first < n && same_triad(labels[first], labels[(first + n - 1) % n])) ++first;
  if (first == n) first = 0;
  std::vector<Run> raw;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = (first + i) % n;
    if (raw.empty() || !same_triad(raw.back().triad, labels[p])) raw.push_back(Run{labels[p], {}});
    raw.back().places.push_back(p);
  }
  raw = sevenths_read(std::move(raw));
  std::vector<Run> runs;
  std::vector<std::size_t> leading;  // a short first run, for the last run
  for (auto& r : raw) {
    if (r.places.size() >= CHORD_MIN_PLACES || runs.empty()) {
      if (r.places.size() < CHORD_MIN_PLACES) {
        leading.insert(leading.end(), r.places.begin(), r.places.end());
        continue;
      }
      if (!runs.empty() && same_triad(runs.back().triad, r.triad)) {
        runs.back().places.insert(runs.back().places.end(), r.places.begin(), r.places.end());
        continue;
      }
      runs.push_back(std::move(r));
      continue;
    }
    runs.back().places.insert(runs.back().places.end(), r.places.begin(), r.places.end());
  }
  if (runs.empty()) return {Run{labels[first], std::move(leading)}};
  runs.back().places.insert(runs.back().places.end(), leading.begin(), leading.end());
  while (runs.size() > 1 && same_triad(runs.front().triad, runs.back().triad)) {
    runs.front().places.insert(runs.front().places.end(), runs.back().places.begin(), runs.back().places.end());
    runs.pop_back();
  }
  return runs;
}

// Relative keys, or keys of one mode whose tonics lie a fifth apart.
bool close_pair(int a, int b) {
  if ((a < 12) != (b < 12)) return relative_pair(a, b);
  const int step = ((a - b) % 12 + 12) % 12;
  return step == 5 || step == 7;
}

// The rows of the cycles heard whole; the unfinished last one is left out.
Eigen::Index whole_cycle_rows(const PitchFrames& frames, double cycle) {
  return static_cast<Eigen::Index>(std::floor(static_cast<double>(frames.rows()) / cycle) * cycle);
}

// A chord that prepares the dominant of `home`: on its supertonic (ii, or II, the dominant's
// own dominant), on its subdominant (either mode), or, for a minor home, its major sixth.
bool prepares(const CycleChord& chord, const CycleChord& home) {
  const int step = (chord.root - home.root + 12) % 12;
  return step == 2 || step == 5 || (home.minor && step == 8 && !chord.minor);
}

// The cycle of the similarities `s` (lags `shortest` - 1 to `longest` + 1 computed) found
// between `shortest` and `longest`, or 0.
double peak_cycle(const std::vector<double>& s, std::size_t shortest, std::size_t longest) {
  // The peaks of the similarity, strongest first; a cycle's multiples are peaks as high as
  // the cycle itself, so the shortest peak within CYCLE_TOLERANCE of the highest is the cycle.
  std::size_t top = 0;
  for (std::size_t lag = shortest; lag <= longest; ++lag)
    if (top == 0 || s[lag] > s[top]) top = lag;
  // A top at the longest lag that still rises is no peak: the cycle would be longer.
  if (s[top] < CYCLE_SIMILARITY || s[top + 1] > s[top]) return 0.0;
  std::size_t cycle = top;
  for (std::size_t lag = shortest; lag < top; ++lag) {
    if (s[lag] >= s[lag - 1] && s[lag] >= s[lag + 1] && s[lag] >= s[top] - CYCLE_TOLERANCE) {
      cycle = lag;
      break;
    }
  }
  // The peak's top between rows, from the parabola through it and its two neighbours.
  const double curve = s[cycle - 1] - 2.0 * s[cycle] + s[cycle + 1];
  const double shift = curve < 0.0 ? 0.5 * (s[cycle - 1] - s[cycle + 1]) / curve : 0.0;
  return static_cast<double>(cycle) + std::clamp(shift, -0.5, 0.5);
}

}  // namespace

double cycle_rows(const PitchFrames& frames) {
  const auto rows = static_cast<std::size_t>(std::max<Eigen::Index>(frames.rows(), 0));
  const auto shortest = static_cast<std::size_t>(CYCLE_MIN_SECONDS * SAMPLE_RATE / HOP);
  const auto cap = static_cast<std::size_t>(CYCLE_MAX_SECONDS * SAMPLE_RATE / HOP);
  const auto longest = std::min(cap, rows / 2);
  if (longest < shortest + 2) return 0.0;
  const auto shapes = row_shapes(frames);
  // A cycle heard twice is sought first; failing that, a cycle heard once and then again for
  // at least CYCLE_MIN_SECONDS, as a long progression is in a short cut.
  const std::size_t reach = std::min(cap, rows - shortest);
  std::vector<double> s(std::max(longest, reach) + 2, 0.0);
  for (std::size_t lag = shortest - 1; lag <= longest + 1; ++lag) s[lag] = similarity(shapes, lag);
  const double cycle = peak_cycle(s, shortest, longest);
  if (cycle > 0.0 || reach <= longest) return cycle;
  for (std::size_t lag = longest + 2; lag <= reach + 1; ++lag) s[lag] = similarity(shapes, lag);
  return peak_cycle(s, shortest, reach);
}

std::vector<CycleChord> cycle_chords(const PitchFrames& frames, double cycle) {
  if (cycle <= 0.0) return {};
  const Eigen::Index whole = whole_cycle_rows(frames, cycle);
  std::vector<Chroma> places(CYCLE_PLACES, Chroma{});
  for (Eigen::Index r = 0; r < whole; ++r) {
    const double phase = std::fmod(static_cast<double>(r), cycle) / cycle;
    auto& c = places[std::min(CYCLE_PLACES - 1, static_cast<std::size_t>(phase * CYCLE_PLACES))];
    for (Eigen::Index k = 0; k < frames.cols() && k < N_KEYS; ++k)
      c[static_cast<std::size_t>((k + 9) % 12)] += frames(r, k) * std::exp(-REGISTER_TILT * static_cast<double>(k) / 12.0);
  }
  std::vector<CycleChord> labels;
  for (const auto& c : places) labels.push_back(triad_of(c));
  std::vector<CycleChord> chords;
  for (const auto& run : runs_of(labels)) {
    Chroma sum{};
    for (std::size_t p : run.places)
      for (std::size_t q = 0; q < 12; ++q) sum[q] += places[p][q];
    CycleChord chord = run.triad;
    chord.dominant = dominant_seventh(chord, sum);
    chord.share = static_cast<double>(run.places.size()) / static_cast<double>(CYCLE_PLACES);
    chords.push_back(chord);
  }
  return chords;
}

int cadence_key(const std::vector<CycleChord>& chords, int a, int b) {
  double to_a = 0.0, to_b = 0.0;
  for (std::size_t i = 0; i < chords.size(); ++i) {
    const CycleChord& from = chords[i];
    const CycleChord& to = chords[(i + 1) % chords.size()];
    if (!from.dominant || to.root != (from.root + 5) % 12) continue;
    const int home = to.root + (to.minor ? 12 : 0);
    if (home == a) to_a += to.share;
    if (home == b) to_b += to.share;
  }
  if (to_a > to_b) return a;
  if (to_b > to_a) return b;
  return -1;
}

int full_cadence_key(const std::vector<CycleChord>& chords) {
  const std::size_t n = chords.size();
  std::array<double, 24> reached{};
  // Under three chords the one before the dominant is the chord it falls on, never ii or IV.
  for (std::size_t i = 0; i < n; ++i) {
    const CycleChord& before = chords[(i + n - 1) % n];
    const CycleChord& from = chords[i];
    const CycleChord& to = chords[(i + 1) % n];
    if (!from.dominant || to.root != (from.root + 5) % 12) continue;
    // ii lies a fifth over V, IV a tone under it; a ii7 or a half-diminished ii is often
    // read as its upper triad, IV or iv.
    if (before.root != (from.root + 7) % 12 && before.root != (from.root + 10) % 12) continue;
    reached[at(to.root + (to.minor ? 12 : 0))] += to.share;
  }
  return sole_best(reached);
}

int confirmed_cadence_key(const std::vector<CycleChord>& chords, int best, int kept) {
  const std::size_t n = chords.size();
  std::array<double, 24> named{};
  for (std::size_t i = 0; i < n; ++i) {
    const CycleChord& before = chords[(i + n - 1) % n];
    const CycleChord& from = chords[i];
    const CycleChord& to = chords[(i + 1) % n];
    if (from.minor || from.dominant || to.root != (from.root + 5) % 12) continue;
    // A chord heard more than once lasts all its times together: a home held less than its
    // dominant, as the IV of an I-IV-I-V, is no home.
    if (held_share(chords, to) + kBlur < held_share(chords, from) || !prepares(before, to)) continue;
    named[at(to.root + (to.minor ? 12 : 0))] += to.share;
  }
  for (int k = 0; k < 24; ++k) {
    const bool candidate = k == kept || ((k == best || close_pair(best, k)) && k % 12 != kept % 12);
    if (!candidate) named[at(k)] = 0.0;
  }
  return sole_best(named);
}

int dwelt_key(const std::vector<CycleChord>& chords, int a, int b) {
  // One chord held throughout moves nowhere: which tonic it is, the profile says.
  if (chords.size() < 2) return -1;
  const auto dwell = [&](int key) { return held_share(chords, CycleChord{key % 12, key >= 12, false, 0.0}); };
  const double on_a = dwell(a), on_b = dwell(b);
  if (on_a > on_b + kBlur) return a;
  if (on_b > on_a + kBlur) return b;
  return -1;
}

int cadence_settled(const PitchFrames& frames, const Vote& track, const std::optional<nlohmann::json>& model,
                    std::string_view fallback) {
  if (model.has_value() && !model->empty()) return track.key;
  const double cycle = cycle_rows(frames);
  if (cycle <= 0.0) return track.key;
  const Eigen::Index whole = whole_cycle_rows(frames, cycle);
  std::vector<double> sums(static_cast<std::size_t>(frames.cols()), 0.0);
  Eigen::Map<Eigen::RowVectorXd>(sums.data(), frames.cols()) = frames.topRows(whole).colwise().sum();
  // Only the scores are read: the bass rules of the vote would settle no pair here.
  const auto scores = vote(sums, model, fallback).scores;
  const auto [first, second] = best_two(scores);
  const auto chords = cycle_chords(frames, cycle);
  if (close_pair(first, second)) {
    const int named = cadence_key(chords, first, second);
    if (named >= 0) return named;
  }
  // A ii-V-I pulls the profile towards its dominant's key, at times past the two best; the
  // full cadence still names its home where the profile finds that key near the best. On the
  // whole vote's own tonic the thirds have chosen the mode, which a cadence does not tell.
  const int home = full_cadence_key(chords);
  if (home >= 0 && home % 12 != track.key % 12 && scores[at(first)] - scores[at(home)] <= CADENCE_GAP) return home;
  const int confirmed = confirmed_cadence_key(chords, first, track.key);
  if (confirmed >= 0) return confirmed;
  // Without a cadence, what tells relative keys apart is which tonic the harmony dwells on;
  // the cycle's own chords say it plainer than the bass's lowest notes, which a line on the
  // roots and fifths blurs.
  if (relative_pair(first, second) && (track.key == first || track.key == second)) {
    const int dwelt = dwelt_key(chords, first, second);
    if (dwelt >= 0) return dwelt;
  }
  return track.key;
}

}  // namespace tessera::keydetect
