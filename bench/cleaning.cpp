// The preview path of the correction recipes over 50,000 titles: the "nettoyage" recipe
// run by the preview memo over a whole in-memory collection, then the bare cleaning
// rules (clean_field, explain, explain of file names) over the same titles. Prints the
// median microseconds per title of each over RUNS runs (target: under 20).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tessera/cleaner/cleaner.hpp"
#include "tessera/recettes/recettes.hpp"

namespace {

namespace recettes = tessera::recettes;

// Titles as DJ collections hold them: clean ones and ones with every kind of clutter.
std::vector<std::string> make_titles(std::size_t n) {
  // The words include accented ones, so that part of the titles holds multi-byte UTF-8 text.
  const std::vector<std::string> words = {"Blue", "Hour", "Night", "Drive", "Été", "Lumière", "Deep", "Sound",
                                          "Rise", "Echo", "Mara", "Kai", "Nova", "Ash", "Dawn", "Fall"};
  // The first tail is empty, so about one title in twelve ends right after its words; the others
  // each add clutter of a different shape.
  const std::vector<std::string> tails = {"",
                                          " (Original Mix)",
                                          " [Free Download]",
                                          " - Extended Mix",
                                          " (Kai Remix) 8A - 128",
                                          " www.label-shop.com",
                                          " ft. Nova",
                                          " \u2605 Official Video",
                                          " [Label Records] (128 BPM)",
                                          " extendedmix",
                                          "_final_master",
                                          " | Energy 7"};
  // The fixed seed and the plain remainders below give the same titles on each run, so that
  // timings of two builds compare the same input.
  std::mt19937 rng(7);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // About one title in five starts with a track number from 00 to 09. With two words and the
    // second tail, such a title reads "07 - Blue Hour (Original Mix)".
    std::string t = (rng() % 5 == 0) ? "0" + std::to_string(rng() % 10) + " - " : "";
    const int count = 1 + static_cast<int>(rng() % 4);
    for (int w = 0; w < count; ++w) t += (w ? " " : "") + words[rng() % words.size()];
    t += tails[rng() % tails.size()];
    out.push_back(std::move(t));
  }
  return out;
}

// Times `runs` whole passes and returns the median cost of one title: a pass of 50 ms over 50,000
// titles gives 1 us. `titles` must be the count that one call of `run` goes through, and not zero,
// since each sample is divided by it.
template <class F>
double per_title_us(const F& run, std::size_t titles, int runs) {
  std::vector<double> samples;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const auto end = std::chrono::steady_clock::now();
    samples.push_back(std::chrono::duration<double, std::micro>(end - start).count() / static_cast<double>(titles));
  }
  return bench::median(samples);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 50000;
  // At least one run, because the median reads an element of the samples and would read past an
  // empty list.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const auto titles = make_titles(n);

  auto catalogue = std::make_shared<recettes::Catalogue>();
  for (std::size_t i = 0; i < titles.size(); ++i) {
    tessera::manage::CatalogTrack track;
    // Ids count from 1 and are distinct, so that no title replaces another in the catalogue, even
    // where two titles are the same text.
    track.id = std::to_string(i + 1);
    track.title = titles[i];
    track.artist = std::string("Nova");
    catalogue->tracks.insert_or_assign(track.id, std::move(track));
  }
  recettes::World world;
  // Each call hands out the same shared catalogue, so the timed preview does not pay for building
  // or copying it.
  world.catalogue = [catalogue] { return catalogue; };
  world.identite = [] { return recettes::Identity{}; };
  world.clock = [] { return 0.0; };
  world.limite = [] { return std::int64_t{200}; };
  // Nothing is written: the stub ignores its arguments and answers an empty object.
  world.write = [](const nlohmann::ordered_json&, std::int64_t, bool) { return nlohmann::ordered_json::object(); };
  world.new_token = [] { return std::string("jeton"); };
  recettes::Previews memo(world);
  const nlohmann::json body = {{"recette", "nettoyage"}, {"champ", "title"}, {"collection", true}};

  std::int64_t total = 0;
  // Each run overwrites `total`, so the count printed below is that of the last run.
  const double preview = per_title_us([&] { total = memo.apercu(body)["total"]; }, n, runs);
  // Summing the lengths of the results, and testing the sum at the end, keeps the compiler from
  // dropping the timed calls.
  std::size_t sink = 0;
  const double field = per_title_us([&] { for (const auto& t : titles) sink += tessera::cleaner::clean_field(t).value.size(); }, n, runs);
  const double explain = per_title_us([&] { for (const auto& t : titles) sink += tessera::cleaner::explain(t).value.size(); }, n, runs);
  const double file = per_title_us([&] { for (const auto& t : titles) sink += tessera::cleaner::explain(t, true).value.size(); }, n, runs);

  std::printf("titles: %zu (changed by the recipe: %lld), runs: %d\n", n, static_cast<long long>(total), runs);
  std::printf("recipe preview (nettoyage, title): %.2f us/title (target < 20)\n", preview);
  std::printf("clean_field:                       %.2f us/title\n", field);
  std::printf("explain:                           %.2f us/title\n", explain);
  std::printf("explain (file name):               %.2f us/title\n", file);
  char what[96];
  std::snprintf(what, sizeof what, "recipe preview %.2f us/title (target < 20)", preview);
  // Only the preview is held to a target; the three bare rules are printed for comparison.
  bench::target(preview < 20.0, what);
  // A zero sum means that no rule returned any text, which fails the benchmark even when the
  // target is met.
  return sink == 0 ? 1 : bench::exit_status();
}
