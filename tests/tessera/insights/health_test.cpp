// Health checks: which tracks each check flags, their order, the artists the cleaner can
// read, the summary cards and the pages of rows.
#include <gtest/gtest.h>

#include "tessera/insights/health.hpp"
#include "tessera/insights/library_maker.hpp"

namespace {

namespace health = tessera::health;
using insights_testing::Maker;

// Stands in for the disk: the checks ask a predicate whether a path exists, so a test decides
// which files are there without creating any.
bool all_there(const std::string&) { return true; }

TEST(Health, ChecksFlagByFileQualityAndFields) {
  struct Case {
    insights_testing::TrackSpec spec;
    std::set<std::string> flagged;
  };
  // Facts that the specs below leave unset, so these five checks flag nearly every track. The
  // expected sets name only what a case adds to them.
  const std::set<std::string> common = {{"no_energy"}, "no_key", "no_genre", "no_playlist", "no_sorting"};
  const auto with = [&](std::set<std::string> extra) {
    extra.insert(common.begin(), common.end());
    return extra;
  };
  // Bitrate matters only for lossy files: 255 is low and 256 is not, while 0 means unknown. A
  // FLAC, AIF or WAV extension, in either case, lifts both quality checks. The extension must
  // belong to the file name, so "/m.flac/noext" and "/m/.flac" have none. An empty path is judged
  // on its bitrate and is not reported missing. The last row shows that fields holding only blanks
  // or a tab count as empty.
  const Case cases[] = {
      {{.artist = "A", .bitrate = 255, .path = "/m/a.mp3"}, with({"low_quality"})},
      {{.artist = "A", .bitrate = 256, .path = "/m/a.mp3"}, with({})},
      {{.artist = "A", .bitrate = 0, .path = "/m/a.mp3"}, with({"unknown_quality"})},
      {{.artist = "A", .bitrate = 0, .path = "/m/a.FLAC"}, with({})},
      {{.artist = "A", .bitrate = 100, .path = "/m/a.AIF"}, with({})},
      {{.artist = "A", .bitrate = 100, .path = "/m/a.wav"}, with({})},
      {{.artist = "A", .bitrate = 100, .path = "/m/a.m4a"}, with({"low_quality"})},
      {{.artist = "A", .bitrate = 100, .path = ""}, with({"low_quality"})},
      {{.artist = "A", .bitrate = 0, .path = "/m.flac/noext"}, with({"unknown_quality"})},
      {{.artist = "A", .bitrate = 0, .path = "/m/.flac"}, with({"unknown_quality"})},
      {{.artist = "A", .bitrate = 320, .path = "/gone/a.mp3"}, with({"missing"})},
      {{.artist = "  ", .genre = " ", .energy = 3, .key = "\t", .path = "/m/a.mp3"},
       {{"no_artist"}, "no_key", "no_genre", "no_playlist", "no_sorting"}},
  };
  for (const auto& c : cases) {
    auto spec = c.spec;
    spec.id = "1";
    spec.title = "T";
    const auto lib = Maker().track(spec).done();
    // No playlist is named as a sorting one, and a path exists unless it begins with "/gone":
    // rfind with position 0 tests the prefix alone.
    const auto report = health::checkup(lib, {}, [](const std::string& p) { return p.rfind("/gone", 0) != 0; });
    std::set<std::string> flagged;
    // The report holds an entry for a check even when it flags nothing, so empty lists are skipped
    // to get the checks that fired.
    for (const auto& [id, tracks] : report.found) {
      if (!tracks.empty()) flagged.insert(id);
    }
    EXPECT_EQ(flagged, c.flagged) << c.spec.path << " " << c.spec.bitrate;
  }
}

// A track complete but for one fact is flagged by that fact's check alone (out of every
// playlist, it is out of the sorting ones too), and the checkup
// lists the checks in display order: a rule paired with another check's id shows here.
TEST(Health, EachCheckFlagsOnlyTheTrackLackingItsFact) {
  // Passes every check once it sits in a sorting playlist. Each case takes away one fact, so a
  // flag can come from that fact alone.
  const insights_testing::TrackSpec whole{
      .id = "1", .title = "T", .artist = "A", .genre = "House", .energy = 5, .key = "8A", .bitrate = 320,
      .path = "/m/a.mp3"};
  struct Case {
    std::vector<std::string> flagged;
    insights_testing::TrackSpec spec;
    bool in_any = true;
    bool in_sorting = true;
  };
  // Changes a copy of the whole track, so one case's change does not reach the next.
  const auto but = [&](auto change) {
    auto spec = whole;
    change(spec);
    return spec;
  };
  // The first case changes nothing and must raise no flag; without it, a check that fires on every
  // track would be harder to tell from a wrong pairing.
  const Case cases[] = {
      {{}, whole},
      {{"missing"}, but([](auto& s) { s.path = "/gone/a.mp3"; })},
      {{"low_quality"}, but([](auto& s) { s.bitrate = 192; })},
      {{"unknown_quality"}, but([](auto& s) { s.bitrate = 0; })},
      {{"no_energy"}, but([](auto& s) { s.energy = 0; })},
      {{"no_key"}, but([](auto& s) { s.key = ""; })},
      {{"no_genre"}, but([](auto& s) { s.genre = ""; })},
      {{"no_artist"}, but([](auto& s) { s.artist = ""; })},
      {{"no_playlist", "no_sorting"}, whole, false, false},
      {{"no_sorting"}, whole, true, false},
  };
  for (const auto& c : cases) {
    Maker m;
    m.track(c.spec).playlist("S", "Deep").playlist("V", "Mariage");
    // Only "S" is passed to the checkup as a sorting playlist. Being in "V" therefore clears
    // no_playlist but still leaves no_sorting, and when in_any is false the track goes nowhere and
    // in_sorting has no effect.
    if (c.in_any) m.put(c.in_sorting ? "S" : "V", {"1"});
    const auto report = health::checkup(m.done(), {"S"}, [](const std::string& p) { return p.rfind("/gone", 0) != 0; });
    std::vector<std::string> ids;
    std::vector<std::string> flagged;
    for (const auto& [id, tracks] : report.found) {
      ids.push_back(id);
      if (!tracks.empty()) flagged.push_back(id);
    }
    // The ids are compared in full for each case, flagged or not, because the display order must
    // not depend on what was found.
    EXPECT_EQ(ids, (std::vector<std::string>{"missing", "low_quality", "unknown_quality", "no_energy", "no_key",
                                             "no_genre", "no_artist", "no_playlist", "no_sorting"}));
    EXPECT_EQ(flagged, c.flagged) << testing::PrintToString(c.flagged);
  }
}

TEST(Health, PlaylistChecksAndTheOrderOfTracks) {
  // Besides a sorting and an ordinary playlist, two memberships do not count as being in a
  // playlist: one in a folder, and one in the id "gone", which no playlist has.
  const auto lib = Maker()
                       .track({.id = "99", .title = "Zebra"})
                       .track({.id = "100", .title = "Zebra"})
                       .track({.id = "e", .title = "éclair"})
                       .track({.id = "E", .title = "Éclair"})
                       .track({.id = "p", .title = "aaa", .plays = 2})
                       .track({.id = "q", .title = "zzz", .plays = 5})
                       .playlist("S", "Deep")
                       .playlist("V", "Mariage")
                       .folder("F", "Dossier")
                       .put("S", {"q"})
                       .put("V", {"p"})
                       .put("F", {"E"})
                       .put("gone", {"e"})
                       .done();
  const auto report = health::checkup(lib, {"S"}, all_there);
  // Equal titles are settled by id compared as text, so "100" comes before "99". Accented titles
  // come after "Zebra", so accents are not stripped for sorting.
  EXPECT_EQ(report.of("no_sorting"), (std::vector<std::string>{"p", "100", "99", "E", "e"}));
  // E and e stay in the list because a folder and an unknown id do not count; p leaves it thanks
  // to "V", though it is still out of the sorting playlists.
  EXPECT_EQ(report.of("no_playlist"), (std::vector<std::string>{"100", "99", "E", "e"}));
  EXPECT_EQ(report.found.size(), 9u);
  EXPECT_TRUE(report.of("missing").empty());
}

TEST(Health, RecoverableArtistsComeFirstAndShowOnEveryPage) {
  // Track 2 holds its artist in the title and track 3, with an empty title, in its file name.
  // Track 1 offers nothing to read but has the most plays, so plays and recoverability pull the
  // order in opposite directions.
  const auto lib = Maker()
                       .track({.id = "1", .title = "Plain", .plays = 9})
                       .track({.id = "2", .title = "Alpha - Sunrise", .plays = 1})
                       .track({.id = "3", .title = "", .path = "/m/Beta - Other.mp3"})
                       .done();
  const auto report = health::checkup(lib, {}, all_there);
  // Here the readable artists go ahead of track 1 in spite of its 9 plays.
  EXPECT_EQ(report.of("no_artist"), (std::vector<std::string>{"2", "3", "1"}));
  EXPECT_EQ(report.recoverable, (std::set<std::string>{"2", "3"}));
  const auto cards = health::summary(report);
  ASSERT_EQ(cards.size(), 9u);
  // Cards follow the display order of the checks, so index 6 is no_artist and index 1, below, is
  // low_quality.
  EXPECT_EQ(cards[6].id, "no_artist");
  EXPECT_EQ(cards[6].count, 3);
  EXPECT_EQ(cards[6].recoverable, 2);
  EXPECT_FALSE(cards[0].recoverable);
  EXPECT_EQ(cards[1].label, "Qualité faible (moins de 256 kbit/s)");

  // On another check's page the usual order returns, most played first, so track 1 leads. The
  // proposed artist and title are still filled in for tracks 2 and 3.
  const auto genre_page = health::page(lib, report, "no_genre", 0);
  ASSERT_EQ(genre_page.rows.size(), 3u);
  EXPECT_EQ(genre_page.rows[0].id, "1");
  EXPECT_FALSE(genre_page.rows[0].proposed);
  EXPECT_EQ(genre_page.rows[1].proposed, (std::pair<std::string, std::string>{"Alpha", "Sunrise"}));
  EXPECT_EQ(genre_page.rows[2].proposed, (std::pair<std::string, std::string>{"Beta", "Other"}));
  EXPECT_EQ(genre_page.rows[2].format, "mp3");
}

TEST(Health, RowsAndPages) {
  Maker m;
  m.playlist("P", "zed").playlist("Q", "Alpha").playlist("R", "zed").folder("F", "Dossier");
  // Starting at 1000 gives each id four digits, so text order is also number order and t1000 comes
  // first among equal titles.
  for (int i = 0; i < 450; ++i) {
    m.track({.id = "t" + std::to_string(1000 + i), .title = "T", .artist = "A", .bitrate = 128});
  }
  // At 320 this track stays out of low_quality, which keeps that total at 450.
  m.track({.id = "np", .title = "No path", .artist = "A", .bitrate = 320, .path = ""});
  m.put("P", {"t1000"}).put("Q", {"t1000"}).put("R", {"t1000"}).put("F", {"t1000"});
  const auto lib = m.done();
  const auto report = health::checkup(lib, {}, [](const std::string& p) { return p != "/m/t1001.mp3"; });
  // A page holds 200 rows, so offset 400 leaves 50. An offset at or past the end gives no rows
  // rather than an error, and it comes back unchanged beside the full total.
  struct Case {
    std::int64_t offset;
    std::size_t rows;
  } cases[] = {{0, 200}, {200, 200}, {400, 50}, {450, 0}, {9000, 0}};
  for (const auto& c : cases) {
    const auto p = health::page(lib, report, "low_quality", c.offset);
    EXPECT_EQ(p.total, 450);
    EXPECT_EQ(p.offset, c.offset);
    EXPECT_EQ(p.page_size, 200);
    EXPECT_EQ(p.rows.size(), c.rows);
  }
  const auto first = health::page(lib, report, "low_quality", 0);
  EXPECT_EQ(first.rows[0].id, "t1000");
  // Names are sorted, two playlists sharing a name both appear, and the folder is left out.
  EXPECT_EQ(first.rows[0].playlists, (std::vector<std::string>{"Alpha", "zed", "zed"}));
  EXPECT_TRUE(first.rows[0].playable);
  EXPECT_FALSE(first.rows[1].playable);
  const auto empty = health::page(lib, report, "no_artist", 0);
  EXPECT_EQ(empty.total, 0);
  EXPECT_TRUE(empty.rows.empty());
  const auto nopath = health::page(lib, report, "no_genre", 0);  // "no path" sorts before "t"
  ASSERT_EQ(nopath.rows.size(), 200u);
  EXPECT_EQ(nopath.rows[0].id, "np");
  // The predicate accepts an empty path here, so the row is unplayable because it has no path at
  // all.
  EXPECT_FALSE(nopath.rows[0].playable);
  EXPECT_EQ(nopath.rows[0].format, "");
}

}  // namespace
