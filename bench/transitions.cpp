// The set builder on MAX_TRACKS (400) candidates with the sound operations of a sound
// index (400 random unit vectors, vocal shares) and a history of played transitions: the
// whole build (greedy choice, swap passes, report and summary), median of several runs.
// Usage: bench_transitions [RUNS]. Target: under 100 ms.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tessera/sets/setbuilder.hpp"
#include "tessera/sound/anlz.hpp"

namespace {

namespace sb = tessera::setbuilder;
namespace anlz = tessera::anlz;

// The index sits behind a pointer, so its address stays the same when the fixture is moved; main's
// lambdas hold a reference to it.
struct Fixture {
  std::vector<sb::Candidate> tracks;
  sb::History history;
  std::unique_ptr<anlz::SoundIndex> index;
};

// The fixed seed repeats the same candidates from run to run, which makes the order digests
// comparable. Adding, removing or reordering a draw shifts all later values and can change the
// digest.
Fixture make_fixture(std::size_t n) {
  std::mt19937 rng(25);
  std::uniform_int_distribution<int> energy(0, 10), number(1, 12), letter(0, 1), missing(0, 9);
  std::normal_distribution<float> gauss;
  std::uniform_real_distribution<double> bpm(118.0, 134.0), share(0.0, 1.0);
  Fixture f;
  std::vector<std::string> ids;
  anlz::Matrix vectors(static_cast<Eigen::Index>(n), anlz::EMBEDDING_DIM);
  base::OrderedMap<double> vocal;
  base::OrderedMap<double> seconds;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = std::to_string(1000 + i);
    ids.push_back(id);
    // A draw of 0 out of 0 to 9 leaves about one track in ten without a key; the others get a
    // number from 1 to 12 with A or B.
    const std::string key = missing(rng) == 0 ? "" : std::to_string(number(rng)) + (letter(rng) ? "A" : "B");
    // Braced initialisation evaluates from left to right, which fixes the order of the draws.
    // About a tenth of the tracks get a tempo of 0, and the last flag is true for about two in
    // ten.
    f.tracks.push_back({id, "Artist " + std::to_string(i % 37) + " – Title " + id, missing(rng) == 0 ? 0.0 : bpm(rng),
                        static_cast<double>(energy(rng)), key, missing(rng) < 2});
    for (int d = 0; d < anlz::EMBEDDING_DIM; ++d) vectors(static_cast<Eigen::Index>(i), d) = gauss(rng);
    // Scaling a row of independent normal samples to length 1 gives a direction with no preferred
    // axis.
    vectors.row(static_cast<Eigen::Index>(i)).normalize();
    // About one track in ten gets no vocal share, so the lookup in main also meets its empty case.
    if (missing(rng) != 0) vocal.insert_or_assign(id, share(rng));
    seconds.insert_or_assign(id, 360.0);
  }
  // Pairs every second track with another one: i = 0 goes to index 3, i = 2 to 17, and i = 398 to
  // 2789 % 400 = 389. With an even n the second index is always odd, so no track is paired with
  // itself.
  for (std::size_t i = 0; i + 1 < n; i += 2) f.history.insert({ids[i], ids[(i * 7 + 3) % n]});
  f.index = std::make_unique<anlz::SoundIndex>(ids, std::move(vectors), std::move(vocal), std::move(seconds));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const Fixture f = make_fixture(sb::MAX_TRACKS);
  const anlz::SoundIndex& index = *f.index;
  sb::Options options;
  options.harmonic_focus = true;
  options.history = f.history;
  options.sound = sb::Sound{
      [&index](const std::string& a, const std::string& b) { return index.similarity(a, b); },
      [&index](const std::string& id) -> std::optional<double> {
        const double* v = index.vocal().find(id);
        return v ? std::optional<double>(*v) : std::nullopt;
      }};

  for (const bool with_sound : {true, false}) {
    // Each pass works on its own copy, so dropping the sound operations leaves the shared options
    // whole; the history stays in both passes.
    sb::Options o = options;
    if (!with_sound) o.sound.reset();
    std::vector<double> times;
    std::size_t placed = 0;
    bench::Digest order;  // the set's order, which a faster build keeps
    for (int i = 0; i < runs; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto result = sb::build(f.tracks, o);
      times.push_back(bench::seconds_since(t0));
      placed = result.order.size();
      // Only the first build feeds the digest, so its value does not depend on the number of runs.
      if (i == 0)
        for (const auto& id : result.order) order.add(id);
    }
    std::printf("set builder (%zu tracks, arc, %s): build %.1f ms (median of %d), target < 100 ms; order %016llx\n",
                placed, with_sound ? "sound index and history" : "history only", bench::median(times) * 1000, runs,
                static_cast<unsigned long long>(order.value));
    char what[96];
    std::snprintf(what, sizeof what, "set builder (%s) %.1f ms (target < 100 ms)",
                  with_sound ? "sound index and history" : "history only", bench::median(times) * 1000);
    // The times are in seconds, so 0.100 here is the 100 ms of the printed text.
    bench::target(bench::median(times) < 0.100, what);
  }
  return bench::exit_status();
}
