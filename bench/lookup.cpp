// The online lookup's local work: 100,000 candidate scores on varied titles (target under
// 20 µs a call), and the Traxsource page reader on a realistic 1 MB search page and on a
// 1 MB adversarial one (row starts without fly-button cells, title cells without a
// duration, cells whose links never close), each also at 2 MB to show that the time grows
// linearly (target under 50 ms at 1 MB). Prints medians over RUNS runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tessera/online/catalogs.hpp"
#include "tessera/online/sources.hpp"

namespace {

using tessera::sources::Source;

// One call to time: the artist and title being looked up, and the search result to score against
// them.
struct Pair {
  std::string artist, title;
  Source candidate;
};

// The seed is fixed and the standard defines the output of mt19937, so each run scores the same
// pairs. Taking remainders instead of a standard distribution matters here, since distributions
// may differ from one library to another.
std::vector<Pair> make_pairs(std::size_t n) {
  const std::vector<std::string> words = {"Blue", "Hour", "Night", "Drive", "Été", "Lumière", "Deep", "Sound",
                                          "Rise", "Echo",  "Mara",  "Kai",   "Nova", "Ash",     "Dawn", "Fall"};
  // The empty entry leaves some titles bare, so labelled and unlabelled titles meet in both
  // directions.
  const std::vector<std::string> labels = {"",
                                           " (Original Mix)",
                                           " (Extended Mix)",
                                           " (Kai Remix)",
                                           " [Nova Dub]",
                                           " - Radio Edit",
                                           " (feat. Ash)",
                                           " (Official Video)",
                                           " (Slowed + Reverb)",
                                           " (Live at Dawn)"};
  const std::vector<std::string> artists = {"Mara", "Kai & Nova", "DJ Ash feat. Echo", "Dawn x Rise", "Lumière"};
  std::mt19937 rng(11);
  std::vector<Pair> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string base;
    const int count = 1 + static_cast<int>(rng() % 3);
    // One to three words are joined with a space before each word but the first. The accented ones
    // put multi-byte UTF-8 text through the scorer.
    for (int w = 0; w < count; ++w) base += (w ? " " : "") + words[rng() % words.size()];
    Pair p;
    p.artist = artists[rng() % artists.size()];
    p.title = base + labels[rng() % labels.size()];
    // About a third of the candidates repeat the wanted artist in front of the title, as in "Kai &
    // Nova - Blue Hour".
    const std::string shown = rng() % 3 == 0 ? p.artist + " - " + base : base;
    // The candidate keeps the same base words but draws its label and artist afresh, so the pairs
    // range from exact matches to the wrong version by another artist.
    p.candidate = Source{"test", shown + labels[rng() % labels.size()], artists[rng() % artists.size()], ""};
    p.candidate.duration = static_cast<std::int64_t>(120 + rng() % 900);
    out.push_back(std::move(p));
  }
  return out;
}

// Rows are added whole until the size is reached, so the page ends slightly above the bytes asked
// for. The ids count up from 1 and no two rows share one.
std::string realistic_page(std::size_t bytes) {
  std::string page = "<html><head><title>Search</title></head><body><div class=\"trk-list\">\n";
  for (int id = 1; page.size() < bytes; ++id) {
    const std::string n = std::to_string(id);
    page += "<div data-trid=\"" + n + "\" class=\"trk-row play-trk ptk-" + n + "\">\n";
    page += "  <div class=\"trk-cell tnum-pos\">" + n + "</div>\n";
    // The duration span is nested inside the version span, so the version text has to be told
    // apart from the "(6:05)" that follows it.
    page += "  <div class=\"trk-cell title\">\n    <a href=\"/track/" + n + "/night-drive-" + n + "\">Night Drive " + n +
            "</a>\n    <span class=\"version\">Extended Mix <span class=\"duration\">(6:05)</span></span>\n  </div>\n";
    // Two artist links in one cell and an escaped ampersand make the reader collect several names
    // and meet an HTML entity.
    page += "  <div class=\"trk-cell artists\"><a href=\"/artist/1/ana\" class=\"com-artists\">Ana</a>, "
            "<a href=\"/artist/2/bo-cy\" class=\"com-artists\">Bo &amp; Cy</a></div>\n";
    page += "  <div class=\"trk-cell label\"> <a href=\"/label/9/blue-room\">Blue Room</a></div>\n";
    page += "  <div class=\"trk-cell key\">A min</div>\n";
    page += "  <div class=\"trk-cell genre\"><a href=\"/genre/13/deep-house\">Deep House</a></div>\n";
    page += "  <div class=\"trk-cell r-date\">2019-03-22</div>\n";
    // The fly-button cell comes last in the row; it is the cell that adversarial_page holds back
    // until the end of the page.
    page += "  <div class=\"trk-cell fly-btn\"><a class=\"com-fly\" data-cart=\"" + n + "\">+</a></div>\n</div>\n";
  }
  return page + "</div></body></html>";
}

// Many row starts and no fly-button cell until the very end: one row of the whole page,
// full of title cells whose duration never comes, label cells whose link never closes,
// artists cells that never end and date cells without a date.
std::string adversarial_page(std::size_t bytes) {
  std::string page = "<html><body>\n";
  // Each chunk comes close to valid markup: "(x:y)" has the shape of a duration without digits,
  // and "trk-rowx" merely begins like the class of a row.
  const std::string chunk =
      "<div data-trid=\"7\" class=\"trk-row\"><div class=\"trk-cell title\"> <a href=\"/t/7\">Name</a>"
      "<span class=\"version\">Mix<span class=\"duration\">(x:y)</span><div class=\"trk-cell label\">"
      "<a href=\"/l\">Label<div class=\"trk-cell artists\"><a x>a<div class=\"trk-cell r-date\">soon "
      "<div class=\"trk-cell genre\"> <a href=\"/g\">G <div data-trid=\"8\" class=\"trk-rowx\">\n";
  while (page.size() < bytes) page += chunk;
  // With a single fly-button cell at the very end, a reader that searched for it afresh from each
  // row start would cross the rest of the page every time. Its time would then grow about fourfold
  // from 1 MB to 2 MB instead of doubling.
  return page + "<div class=\"trk-cell fly-btn\"></div></body></html>";
}

// The item count handed back is that of the last run. With no runs it would stay untouched and the
// median would have no sample; main passes at least 1.
double median_ms(const std::string& page, int runs, std::size_t* items) {
  std::vector<double> samples;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const auto found = tessera::catalogs::traxsource_items(page);
    samples.push_back(bench::seconds_since(start) * 1000.0);
    *items = found.size();
  }
  return bench::median(samples);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 100000;
  // atoi gives 0 for text that is not a number, and max turns this into one run.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  ::setenv("QUILLMARSH_TRAXSOURCE_URL", "https://www.traxsource.example", 1);

  const auto pairs = make_pairs(n);
  std::vector<double> samples;
  std::size_t accepted = 0;
  for (int r = 0; r < runs; ++r) {
    // The count restarts with each run, so the figure printed is for one pass over the pairs.
    // Counting also puts every score to use, which keeps the calls from being optimised away.
    accepted = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& p : pairs) {
      if (tessera::sources::score_candidate(p.artist, p.title, p.candidate) >= tessera::sources::MIN_SCORE) ++accepted;
    }
    // Seconds for the whole pass become microseconds per call: 0.5 s over 100,000 pairs gives 5.
    samples.push_back(bench::seconds_since(start) * 1e6 / static_cast<double>(pairs.size()));
  }
  std::printf("score_candidate: %.2f us/call over %zu calls (%zu accepted; target < 20)\n", bench::median(samples),
              pairs.size(), accepted);
  char what[96];
  std::snprintf(what, sizeof what, "score_candidate %.2f us/call (target < 20)", bench::median(samples));
  bench::target(bench::median(samples) < 20.0, what);

  // The shift by 20 turns 1 and 2 into 1,048,576 and 2,097,152 bytes. The larger page is printed
  // for comparison only; the target is checked at 1 MB.
  for (std::size_t mb : {std::size_t{1}, std::size_t{2}}) {
    std::size_t items = 0;
    const std::string page = realistic_page(mb << 20);
    const double ms = median_ms(page, runs, &items);
    std::printf("traxsource_items, realistic %zu MB: %.1f ms (%zu items; target < 50 at 1 MB)\n", mb, ms, items);
    std::snprintf(what, sizeof what, "traxsource_items, realistic 1 MB %.1f ms (target < 50)", ms);
    if (mb == 1) bench::target(ms < 50.0, what);
  }
  // Here the two sizes matter together: a time at 2 MB far above twice the first would show that
  // the reader goes over the same text again and again.
  for (std::size_t mb : {std::size_t{1}, std::size_t{2}}) {
    std::size_t items = 0;
    const std::string page = adversarial_page(mb << 20);
    const double ms = median_ms(page, runs, &items);
    std::printf("traxsource_items, adversarial %zu MB: %.1f ms (%zu items; target < 50 at 1 MB)\n", mb, ms, items);
    std::snprintf(what, sizeof what, "traxsource_items, adversarial 1 MB %.1f ms (target < 50)", ms);
    if (mb == 1) bench::target(ms < 50.0, what);
  }
  return bench::exit_status();
}
