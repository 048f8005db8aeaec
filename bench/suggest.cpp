// The suggestion route on a large synthetic library: one page of 200 unsorted tracks
// with their metadata and sound proposals, once the library and the sound index are
// cached (the first request warms them and is timed apart). The sound index is made
// here: one random direction per playlist, each filed track near its first playlist's.
// Prints the median time of a page.
//   bench_suggest LIBRARY_FOLDER KEY [RUNS]
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/rekordbox_api.hpp"
#include "bench_support.hpp"
#include "http/web.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"
#include "services/collection.hpp"

namespace {

using Clock = std::chrono::steady_clock;

tessera::anlz::SoundIndex make_index(const tessera::rekordbox::Library& library) {
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::unordered_map<std::string, tessera::anlz::Vector> direction;
  const auto unit = [&](float spread, const tessera::anlz::Vector* around) {
    tessera::anlz::Vector v{};
    float norm = 0.0f;
    for (int i = 0; i < tessera::anlz::EMBEDDING_DIM; ++i) {
      v[static_cast<std::size_t>(i)] = (around ? (*around)[static_cast<std::size_t>(i)] : 0.0f) + spread * normal(random);
      norm += v[static_cast<std::size_t>(i)] * v[static_cast<std::size_t>(i)];
    }
    for (auto& x : v) x /= std::sqrt(norm);
    return v;
  };
  std::vector<std::string> ids;
  tessera::anlz::Matrix vectors(static_cast<Eigen::Index>(library.tracks.size()), tessera::anlz::EMBEDDING_DIM);
  Eigen::Index row = 0;
  for (const auto& [id, track] : library.tracks) {
    const auto* member = library.memberships.find(id);
    tessera::anlz::Vector v;
    if (member && !member->empty()) {
      auto it = direction.find(member->front());
      if (it == direction.end()) it = direction.emplace(member->front(), unit(1.0f, nullptr)).first;
      v = unit(0.03f, &it->second);
    } else {
      v = unit(1.0f, nullptr);
    }
    for (int i = 0; i < tessera::anlz::EMBEDDING_DIM; ++i) vectors(row, i) = v[static_cast<std::size_t>(i)];
    ids.push_back(id);
    ++row;
  }
  return tessera::anlz::SoundIndex(std::move(ids), std::move(vectors), {}, {});
}


}  // namespace

int main(int argc, char** argv) {
  const auto args = bench::parse_args(argc, argv, 5);
  const bench::ScopedWorkFolder scratch("suggest");
  const auto& work = scratch.path;
  // Settings, corrections and the reliability file are looked for here: none, the defaults.
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  auto cache = std::make_shared<services::LibraryCache>(args.library / "master.db", work / "snapshot");
  std::shared_ptr<const tessera::anlz::SoundIndex> index;
  api::rekordbox_api::World world;
  world.database = [&] { return args.library / "master.db"; };
  world.library = [cache] { return cache->get(); };
  world.sound = [&index](const api::Library& library) {
    if (!index) index = std::make_shared<const tessera::anlz::SoundIndex>(make_index(library));
    return index;
  };
  web::Application app("bench");
  app.mount(api::rekordbox_bp(world));
  web::Request request;
  request.method = "POST";
  request.path = "/api/rekordbox/suggest";
  request.body = R"({"source": "unsorted", "offset": 0, "limit": 200})";
  request.headers.emplace("Content-Type", "application/json");

  auto start = Clock::now();
  auto answer = app.handle(request);
  const double first = bench::seconds_since(start);
  if (answer.status != 200) {
    std::fprintf(stderr, "suggest answered %d: %s\n", answer.status, answer.body.c_str());
    return 1;
  }
  const auto page = nlohmann::json::parse(answer.body);
  const std::string digest = bench::fnv1a(answer.body);
  std::vector<double> times;
  for (int run = 0; run < args.runs; ++run) {
    start = Clock::now();
    answer = app.handle(request);
    times.push_back(bench::seconds_since(start));
    if (bench::fnv1a(answer.body) != digest) {
      std::fprintf(stderr, "suggest: two cached pages differ\n");
      return 1;
    }
  }
  // The floor: the sound search of one row, a scan of every vector, in the same run.
  std::vector<std::string> ids;
  for (const auto& row : page["rows"]) ids.push_back(row["id"].get<std::string>());
  std::vector<double> scans;
  std::vector<std::vector<std::pair<std::string, double>>> one_by_one;
  for (const auto& id : ids) {
    start = Clock::now();
    one_by_one.push_back(index->neighbours(id, 3 * 15));
    scans.push_back(bench::seconds_since(start));
  }
  // The rows' neighbours found together must be those found one row at a time.
  if (index->neighbours_of_each(ids, 3 * 15) != one_by_one) {
    std::fprintf(stderr, "suggest: the neighbours found together differ from those found one by one\n");
    return 1;
  }
  const double page_time = bench::median(times);
  const double scan = bench::median(scans);
  std::printf("suggest page of %zu rows among %s unsorted tracks, %zu tracks with a sound index: first %.3f s, "
              "cached %.3f s (median of %d; target < 0.300 s; digest %s); floor, one row's scan of the vectors in the "
              "same run: %.4f s (page %.0fx)\n",
              page["rows"].size(), page["total"].dump().c_str(), cache->get()->tracks.size(), first, page_time,
              args.runs, digest.c_str(), scan, page_time / scan);
  char what[96];
  std::snprintf(what, sizeof what, "suggest page cached %.3f s (target < 0.300 s)", page_time);
  bench::target(page_time < 0.300, what);
  return bench::exit_status();
}
