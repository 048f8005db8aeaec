// The collection insights on a large synthetic library with planted copies and event
// playlists: the duplicate groups (with their growth against a half-size library), the
// advisor's pass with a sound index of one vector per track, the sound twins alone, and
// the health checkup. The grouping and the advisor's pass are timed twice: the first call
// after the start of the program, and the call after one track changed (what a batch
// leaves), each against its target (the grouping under 1 s, the pass under 3 s); a target
// missed exits non-zero once every line is printed. Prints the median time of the others.
//   bench_insights LIBRARY_FOLDER KEY [RUNS] [groups]   ("groups": the grouping alone)
#include <time.h>

#include <cmath>
#include <functional>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <unordered_map>

#include "bench_support.hpp"
#include "tessera/insights/advisor.hpp"
#include "tessera/insights/duplicates.hpp"
#include "tessera/insights/health.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tessera::rekordbox::Library;

// One unit vector per track: near its first playlist's direction, copies of one recording
// (same artist and title) a hair apart, so that they are sound twins; durations spread
// over 2 to 8 minutes, copies a second or two apart as their lengths are.
tessera::anlz::SoundIndex make_index(const Library& library) {
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::unordered_map<std::string, tessera::anlz::Vector> base;
  const auto unit = [&](float spread, const tessera::anlz::Vector* around) {
    tessera::anlz::Vector v{};
    float norm = 0.0f;
    for (std::size_t i = 0; i < v.size(); ++i) {
      v[i] = (around ? (*around)[i] : 0.0f) + spread * normal(random);
      norm += v[i] * v[i];
    }
    for (auto& x : v) x /= std::sqrt(norm);
    return v;
  };
  std::vector<std::string> ids;
  tessera::anlz::Matrix vectors(static_cast<Eigen::Index>(library.tracks.size()), tessera::anlz::EMBEDDING_DIM);
  base::OrderedMap<double> seconds;
  Eigen::Index row = 0;
  for (const auto& [id, track] : library.tracks) {
    const auto* member = library.memberships.find(id);
    const std::string playlist = member && !member->empty() ? member->front() : "";
    auto direction = base.find("p:" + playlist);
    if (direction == base.end()) direction = base.emplace("p:" + playlist, unit(1.0f, nullptr)).first;
    const std::string recording = "r:" + track.artist + "\x1f" + track.title;
    auto own = base.find(recording);
    if (own == base.end()) own = base.emplace(recording, unit(0.03f, &direction->second)).first;
    const auto v = unit(0.002f, &own->second);
    for (int i = 0; i < tessera::anlz::EMBEDDING_DIM; ++i) vectors(row, i) = v[static_cast<std::size_t>(i)];
    const auto* info = library.files.find(id);
    const double length = info ? static_cast<double>(info->seconds) : 300.0;
    seconds.insert_or_assign(id, 120.0 + (length - 150.0) * 360.0 / 390.0);
    ids.push_back(id);
    ++row;
  }
  return tessera::anlz::SoundIndex(std::move(ids), std::move(vectors), {}, std::move(seconds));
}

// The library with one track retitled, as a batch leaves it: a new snapshot each time.
Library one_changed(const Library& library, int round) {
  Library out = library;
  const auto& [id, track] = *out.tracks.begin();
  auto changed = track;
  changed.title += " (Edit " + std::to_string(round) + ")";
  out.tracks.insert_or_assign(id, changed);
  return out;
}

bool g_missed = false;
// One line of a timed target.
void target_line(const char* what, std::size_t tracks, double took, double within) {
  const bool met = took < within;
  g_missed = g_missed || !met;
  std::printf("insights: %s, %zu tracks: %.3f s (target < %.0f s: %s); load %s\n", what, tracks, took, within,
              met ? "met" : "MISSED", bench::load_average().c_str());
  char line[160];
  std::snprintf(line, sizeof line, "insights: %s, %zu tracks: %.3f s (target < %.0f s)", what, tracks, took, within);
  bench::target(met, line);
}

// Every member of every group, in order: two groupings with one digest gave one answer.
std::string groups_digest(const std::vector<tessera::duplicates::Group>& groups) {
  std::string text;
  for (const auto& g : groups) {
    text += g.keep + '\x1f' + g.reason + '\x1f';
    for (const auto& c : g.copies) text += c + '\x1e';
    text += '\x1f';
    for (const auto& m : g.missing) text += m + '\x1e';
    text += '\n';
  }
  return bench::fnv1a(text);
}

// The CPU time of the whole process so far, every thread counted: on a busy machine the
// wall time follows the CPU a call needs more than its threads.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

template <class Work>
double timed(int runs, Work work) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    work();
    times.push_back(bench::seconds_since(start));
  }
  return bench::median(times);
}

}  // namespace

int main(int argc, char** argv) {
  const bool groups_only = argc > 4 && std::string(argv[4]) == "groups";
  const auto args = bench::parse_args(std::min(argc, 4), argv, 3);
  const bench::ScopedWorkFolder scratch("insights");
  const auto& work = scratch.path;
  const auto library = tessera::rekordbox::read_library(args.library / "master.db", work / "snapshot");
  const auto all = [](const std::string&) { return true; };

  if (groups_only) {
    std::size_t groups = 0;
    std::string digest;
    const double cpu_before = cpu_seconds();
    const double cold = timed(1, [&] {
      const auto found = tessera::duplicates::find_groups(library, all);
      groups = found.size();
      digest = groups_digest(found);
    });
    const double cold_cpu = cpu_seconds() - cpu_before;
    target_line("find_groups, first call after start", library.tracks.size(), cold, 1.0);
    std::printf("insights:   its CPU time, every thread: %.3f s\n", cold_cpu);
    std::vector<double> times;
    for (int r = 0; r < args.runs; ++r) {
      const Library changed = one_changed(library, r);
      times.push_back(timed(1, [&] { groups = tessera::duplicates::find_groups(changed, all).size(); }));
    }
    target_line("find_groups after one track changed", library.tracks.size(), bench::median(times), 1.0);
    std::printf("insights: %zu groups, digest %s\n", groups, digest.c_str());
    // Where the grouping goes: the identities alone, in one thread.
    std::size_t words = 0;
    const double identities = timed(1, [&] {
      for (const auto& [id, track] : library.tracks) words += tessera::duplicates::identity(library, id).base.size();
    });
    std::printf("insights:   identities in one thread: %.3f s\n", identities);
    return g_missed ? 1 : 0;
  }

  // The default choice of the application: events at the root or under "Events", sorting
  // playlists elsewhere outside the default excluded folders.
  const tessera::rekordbox::PlaylistIndex index(library);
  std::set<std::string> sorting, events;
  for (const auto& p : library.playlists) {
    if (p.is_folder) continue;
    const std::string folder = index.folder_of(p.id);
    if (folder.empty() || folder == "Events") {
      events.insert(p.id);
    } else {
      sorting.insert(p.id);
    }
  }
  const auto sound = make_index(library);
  std::size_t pairs = 0;
  const double twins = timed(args.runs, [&] { pairs = sound.twins().size(); });
  std::printf("insights: SoundIndex::twins, %zu vectors: %.3f s (%zu pairs)\n", sound.size(), twins, pairs);
  std::size_t cards = 0;
  std::string digest;
  auto pass = [&](const Library& of) {
    const auto list = tessera::advisor::advise(of, sorting, events, std::string("2025-03-31"), all, &sound);
    cards = list.size();
    std::string all_cards;
    for (const auto& card : list) all_cards += tessera::advisor::to_json(card).dump() + "\n";
    return bench::fnv1a(all_cards);
  };
  // The first pass after the start: nothing of the grouping is known yet.
  const double cpu_before = cpu_seconds();
  const double cold = timed(1, [&] { digest = pass(library); });
  const double cold_cpu = cpu_seconds() - cpu_before;
  target_line("advise, first call after start", library.tracks.size(), cold, 3.0);
  std::printf("insights:   its CPU time, every thread: %.3f s\n", cold_cpu);
  std::printf("insights:   %zu sorting playlists, %zu cards, digest %s\n", sorting.size(), cards, digest.c_str());
  std::vector<double> times;
  for (int r = 0; r < args.runs; ++r) {
    const Library changed = one_changed(library, r);
    times.push_back(timed(1, [&] { pass(changed); }));
  }
  target_line("advise after one track changed", library.tracks.size(), bench::median(times), 3.0);
  std::size_t groups = 0;
  const double grouping = timed(args.runs, [&] { groups = tessera::duplicates::find_groups(library, all).size(); });
  std::printf("insights: find_groups of the same snapshot again, %zu tracks: %.3f s (%zu groups)\n",
              library.tracks.size(), grouping, groups);
  // The rules one by one, once, to see where a pass goes.
  namespace adv = tessera::advisor;
  const auto groups_list = tessera::duplicates::find_groups(library, all);
  const std::vector<std::pair<const char*, std::function<std::size_t()>>> rules = {
      {"sound_twins", [&] { return adv::sound_twins_advice(library, &sound, groups_list).size(); }},
      {"twins", [&] { return adv::twins_advice(library, sorting).size(); }},
      {"unsorted", [&] { return adv::unsorted_advice(library, sorting, events, &sound).size(); }},
      {"unsorted without sound", [&] { return adv::unsorted_advice(library, sorting, events, nullptr).size(); }},
      {"genre_fill", [&] { return adv::genre_fill_advice(library, sorting).size(); }},
      {"outlier", [&] { return adv::outlier_advice(library, sorting, events, "2025-03-31").size(); }},
      {"quality+fields+stale", [&] {
         return adv::quality_advice(library, sorting).size() + adv::fields_advice(library, sorting).size() +
                adv::stale_advice(library, sorting).size();
       }},
  };
  for (const auto& [name, rule] : rules) {
    const auto& count_cards = rule;  // clang 14 lets no lambda capture a structured binding
    std::size_t n = 0;
    const double t = timed(1, [&] { n = count_cards(); });
    std::printf("insights:   rule %s: %.3f s (%zu cards)\n", name, t, n);
  }
  std::size_t flagged = 0;
  const double checkup = timed(args.runs, [&] { flagged = tessera::health::checkup(library, sorting, all).found[0].second.size(); });
  std::printf("insights: checkup: %.3f s (%zu missing)\n", checkup, flagged);
  return g_missed ? 1 : 0;
}
