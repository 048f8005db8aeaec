// Playlist profiles and pruning candidates: months back, axes, gaps and their texts, the
// candidate filter and order, and the suggested archive.
#include <gtest/gtest.h>

#include "tessera/insights/library_maker.hpp"
#include "tessera/insights/pruning.hpp"

namespace {

namespace pruning = tessera::pruning;
using insights_testing::Maker;
using insights_testing::TrackSpec;

TEST(Pruning, MonthsAgoClampsTheDay) {
  // A day past 28 becomes 28, even when going back 0 months, so the result exists in any month.
  // Earlier days are kept: 27 months before 2025-03-10 is two years and three months back,
  // 2022-12-10.
  struct Case {
    const char* today;
    int months;
    const char* expected;
  } cases[] = {{"2025-03-31", 12, "2024-03-28"}, {"2025-01-15", 1, "2024-12-15"}, {"2024-02-29", 12, "2023-02-28"},
               {"2024-05-31", 12, "2023-05-28"}, {"2025-12-29", 0, "2025-12-28"}, {"2025-03-10", 27, "2022-12-10"}};
  for (const auto& c : cases) EXPECT_EQ(pruning::months_ago(c.today, c.months), c.expected) << c.today;
}

TEST(Pruning, AxisNeedsTenValuesAndHasAFloor) {
  // Nine values are too few to call anything far from the rest, so there is no axis.
  EXPECT_FALSE(pruning::axis(std::vector<double>(9, 120.0), pruning::plain_distance, 8.0));
  // Ten equal values have a median distance of 0, which would make the slightest difference count
  // as far; the floor of 8 takes over. In the next check three times the median distance, 7.5, is
  // above its floor of 2 and is used.
  EXPECT_EQ(pruning::axis(std::vector<double>(10, 120.0), pruning::plain_distance, 8.0), (pruning::Axis{120.0, 8.0}));
  // Median 5.5; distances 4.5 3.5 ... 4.5: their median is 2.5, so far is 7.5.
  EXPECT_EQ(pruning::axis({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, pruning::plain_distance, 2.0), (pruning::Axis{5.5, 7.5}));
  // With the tempo distance, half tempo is near: 60 counts as distance 0 from 120.
  std::vector<double> tempos(9, 120.0);
  tempos.push_back(60.0);
  EXPECT_EQ(pruning::axis(tempos, tessera::playlists::tempo_distance, 8.0), (pruning::Axis{120.0, 8.0}));
}

TEST(Pruning, MeasureGapsTextsAndWeights) {
  const pruning::Axis tempo{124.0, 8.0};
  // The weight is the distance divided by the axis's far value: 140 is 16 from 124, and 16 / 8
  // gives 2.0. It stops at 3.0, as 180 shows. A value exactly at the limit, 132, is not a gap,
  // half and double tempo count as near, and 0 means no tempo is known.
  struct Case {
    double value;
    std::optional<pruning::Gap> expected;
  } cases[] = {
      {62.0, std::nullopt},
      {248.0, std::nullopt},
      {132.0, std::nullopt},
      {0.0, std::nullopt},
      {140.0, pruning::Gap{"Tempo 140 BPM, loin de la médiane de la playlist (124 BPM)", 2.0}},
      {180.0, pruning::Gap{"Tempo 180 BPM, loin de la médiane de la playlist (124 BPM)", 3.0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pruning::measure_gap("Tempo", " BPM", c.value, tempo, tessera::playlists::tempo_distance), c.expected)
        << c.value;
  }
  const pruning::Axis energy{5.5, 2.0};
  // The distance uses the exact median: 8 is 2.5 from 5.5, and 2.5 / 2 gives 1.25. Only the text
  // rounds it, halves going to the even number, so 5.5 reads as 6 here and 4.5 as 4 further down.
  EXPECT_EQ(pruning::measure_gap("Énergie", "", 8, energy, pruning::plain_distance),
            (pruning::Gap{"Énergie 8, loin de la médiane de la playlist (6)", 1.25}));
  EXPECT_FALSE(pruning::measure_gap("Énergie", "", 7, energy, pruning::plain_distance));
  EXPECT_EQ(pruning::measure_gap("Énergie", "", 1, pruning::Axis{4.5, 2.0}, pruning::plain_distance)->text,
            "Énergie 1, loin de la médiane de la playlist (4)");
  // Without an axis no value is a gap, however extreme.
  EXPECT_FALSE(pruning::measure_gap("Tempo", " BPM", 200.0, std::nullopt, tessera::playlists::tempo_distance));
}

// Adds each genre n times, as if n tracks carried it. A count of 0 leaves the genre out
// altogether.
pruning::GenreCounts counts(const std::vector<std::pair<std::string, int>>& genres) {
  pruning::GenreCounts out;
  for (const auto& [g, n] : genres) {
    for (int i = 0; i < n; ++i) out.add(g);
  }
  return out;
}

TEST(Pruning, StyleGapIsRareAndNeverVague) {
  // A style is rare when it has less than 5% of the tracks: 1 in 20 is exactly 5% and passes,
  // while 1 in 21 and 2 in 41 fall under it. Names made only of words like remix, edit or bootleg
  // say nothing about style and give no gap, but "Techno Remix" does. Neither does a blank genre,
  // nor one absent from the counts.
  struct Case {
    std::string genre;
    pruning::GenreCounts counts;
    std::optional<std::string> text;
  } cases[] = {
      {"Disco", counts({{"disco", 1}, {"house", 19}}), std::nullopt},
      {"Disco", counts({{"disco", 1}, {"house", 20}}), "Style « Disco » : 1 morceau sur 21 dans cette playlist"},
      {"Disco", counts({{"disco", 2}, {"house", 39}}), "Style « Disco » : 2 morceaux sur 41 dans cette playlist"},
      {"Remix", counts({{"remix", 1}, {"house", 30}}), std::nullopt},
      {"edit bootleg", counts({{"edit bootleg", 1}, {"house", 30}}), std::nullopt},
      {"  ", counts({{"  ", 1}, {"house", 30}}), std::nullopt},
      {"Techno Remix", counts({{"techno remix", 1}, {"house", 30}}),
       "Style « Techno Remix » : 1 morceau sur 31 dans cette playlist"},
      {"Disco", counts({{"disco", 0}, {"house", 9}}), std::nullopt},
      {"", counts({{"house", 30}}), std::nullopt},
  };
  for (const auto& c : cases) {
    tessera::playlists::Track t{"1", "T", "", c.genre};
    const auto gap = pruning::genre_gap(t, c.counts);
    EXPECT_EQ(gap ? std::optional<std::string>(gap->text) : std::nullopt, c.text) << c.genre;
    if (gap) {
      // The weight is the same however rare the style is, unlike that of a measured gap.
      EXPECT_EQ(gap->weight, 1.0);
    }
  }
}

TEST(Pruning, GapsNeedAMeasuredGapOrBothLabelGaps) {
  // The energy axis is left unset, so energy cannot add a gap in these cases.
  pruning::Axes axes;
  axes.bpm = pruning::Axis{124.0, 8.0};
  axes.year = pruning::Axis{2015.0, 8.0};
  const auto genres = counts({{"disco", 1}, {"house", 20}});
  using Track = tessera::playlists::Track;
  // 1990 is 25 years from the median with a limit of 8, yet the year alone is not enough. A rare
  // style alone is not either, as the third check shows; the two together are.
  EXPECT_TRUE(pruning::gaps(Track{"1", "T", "", "House", 124.0, 0, 1990}, axes, genres).empty());
  EXPECT_EQ(pruning::gaps(Track{"1", "T", "", "Disco", 124.0, 0, 1990}, axes, genres).size(), 2u);
  EXPECT_TRUE(pruning::gaps(Track{"1", "T", "", "Disco", 124.0, 0, 2015}, axes, genres).empty());
  // A tempo gap counts by itself and brings the year and style gaps with it, listed in the order
  // tempo, year, style.
  const auto three = pruning::gaps(Track{"1", "T", "", "Disco", 140.0, 0, 1990}, axes, genres);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].text, "Tempo 140 BPM, loin de la médiane de la playlist (124 BPM)");
  EXPECT_EQ(three[1].text, "Année 1990, loin de la médiane de la playlist (2015)");
  EXPECT_EQ(three[2].text, "Style « Disco » : 1 morceau sur 21 dans cette playlist");
}

TEST(Pruning, FrenchDate) {
  EXPECT_EQ(pruning::french_date("2021-03-05"), "05/03/2021");
  // The date must use dashes; another shape throws rather than yielding a garbled text.
  EXPECT_THROW(pruning::french_date("2021/03/05"), std::invalid_argument);
}

// Twenty House tracks at 124 BPM, old, never played, in sorting playlist P (and E holds one).
Maker playlist_of_twenty() {
  Maker m;
  // E starts with no tracks; a test that needs a track in an event playlist puts it there itself.
  m.playlist("P", "Deep", "F").playlist("E", "Mariage");
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "t" + std::to_string(i);
    // These tracks share the same tempo, energy, year and genre, so they are not candidates
    // themselves. They supply the ten values an axis needs and hold the medians in place when a
    // test adds a few distant tracks.
    m.track({.id = id, .title = "Song " + std::to_string(i), .genre = "House", .bpm = 124.0, .energy = 6, .year = 2015,
             .added = "2020-01-01"});
    ids.push_back(id);
  }
  m.put("P", ids);
  return m;
}

TEST(Pruning, CandidatesSkipPlayedRecentEventAndUndatedTracks) {
  Maker m = playlist_of_twenty();
  // All six get a tempo of 140, far enough to qualify, and all but "far" have one fact that rules
  // them out: added a day after the cut-off, a counted play, a played set, an event playlist, or
  // no date. "far" was added on the cut-off day itself, 2024-03-28, which is old enough.
  const std::vector<std::pair<std::string, TrackSpec>> far = {
      {"far", {.added = "2024-03-28"}},
      {"recent", {.added = "2024-03-29"}},
      {"plays", {.plays = 1}},
      {"set", {}},
      {"event", {}},
      {"undated", {.added = ""}},
  };
  // Taken by value because the shared fields are filled in on the copy.
  for (auto [id, spec] : far) {
    spec.id = id;
    spec.title = id;
    spec.genre = "House";
    spec.bpm = 140.0;
    spec.year = 2015;
    m.track(spec).put("P", {id});
  }
  m.put("E", {"event"}).played("2024-01-01", {"set"});
  const auto lib = m.done();
  // The set names the event playlists; a track in one of them is never proposed.
  const auto found = pruning::candidates(lib, "P", {"E"}, "2025-03-31");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].track.id, "far");
  EXPECT_EQ(found[0].reasons, (std::vector<std::string>{
                                  "Aucune lecture comptée par Rekordbox, et absent des sets enregistrés",
                                  "Dans la collection depuis le 28/03/2024 (plus de 12 mois)",
                                  "Tempo 140 BPM, loin de la médiane de la playlist (124 BPM)"}));
  // Counts only the distances from the playlist, not the two reasons about plays and age that come
  // before them.
  EXPECT_EQ(found[0].gaps, 1);
  EXPECT_EQ(found[0].score, 2.0);
  // The playlist being pruned is not counted among the others.
  EXPECT_EQ(found[0].other_playlists, 0);
  EXPECT_TRUE(found[0].playable);
}

TEST(Pruning, CandidatesOrderByGapsScoreAndPlainTitleAndStopAtThirty) {
  Maker m = playlist_of_twenty();
  // Three gaps, weight 1.25 + 3 + 1 for "three"; two equal ones "Zed" and "alpha".
  m.track({.id = "three", .title = "three", .genre = "Disco", .bpm = 134.0, .year = 1950}).put("P", {"three"});
  // A tempo of 180 reaches the weight limit of 3.0, so "alpha" and "Zed" tie on gaps and score and
  // only the title separates them.
  m.track({.id = "alpha", .title = "alpha", .genre = "House", .bpm = 180.0, .path = ""}).put("P", {"alpha"});
  m.track({.id = "zed", .title = "Zed", .genre = "House", .bpm = 180.0}).put("P", {"zed"});
  m.playlist("Q", "Other").put("Q", {"zed"});
  const auto lib = m.done();
  const auto found = pruning::candidates(lib, "P", {}, "2025-03-31");
  std::vector<std::string> ids;
  for (const auto& c : found) ids.push_back(c.track.id);
  // Titles are compared as written, and capital Z sorts before small a. Ignoring case would swap
  // the last two.
  EXPECT_EQ(ids, (std::vector<std::string>{"three", "zed", "alpha"}));
  EXPECT_EQ(found[0].gaps, 3);
  EXPECT_FALSE(found[2].playable);
  EXPECT_EQ(found[1].other_playlists, 1);

  Maker many = playlist_of_twenty();
  // These 80 hold the median at 124. With the first twenty alone, the 45 fast tracks below would
  // pull it up to 162 and many of them would no longer be far.
  for (int i = 0; i < 80; ++i) {
    const std::string id = "b" + std::to_string(i);
    many.track({.id = id, .title = id, .genre = "House", .bpm = 124.0}).put("P", {id});
  }
  for (int i = 0; i < 45; ++i) {
    const std::string id = "x" + std::to_string(i);
    many.track({.id = id, .title = id, .genre = "House", .bpm = 150.0 + i}).put("P", {id});
  }
  // All 45 fast tracks qualify, so the 30 comes from the limit on the list.
  EXPECT_EQ(pruning::candidates(many.done(), "P", {}, "2025-03-31").size(), 30u);
}

TEST(Pruning, SmallPlaylistsGiveNoCandidates) {
  Maker m;
  m.playlist("P", "Small");
  for (int i = 0; i < 9; ++i) {
    const std::string id = std::to_string(i);
    // One track at 200 among others at 120: clearly far, but nine tempos make no axis.
    m.track({.id = id, .title = id, .bpm = i == 0 ? 200.0 : 120.0}).put("P", {id});
  }
  EXPECT_TRUE(pruning::candidates(m.done(), "P", {}, "2025-03-31").empty());
  // done() returns a copy of the library, so the same maker can go on growing. The tenth tempo
  // creates the axis and the track at 200 becomes a candidate.
  m.track({.id = "9", .title = "9", .bpm = 120.0}).put("P", {"9"});
  EXPECT_EQ(pruning::candidates(m.done(), "P", {}, "2025-03-31").size(), 1u);
  // An unknown playlist gives an empty list here, whereas profile throws for one.
  EXPECT_TRUE(pruning::candidates(m.done(), "nothing", {}, "2025-03-31").empty());
}

TEST(Pruning, ProfileMediansGenresFlagsAndPlays) {
  Maker m;
  m.folder("F", "House").playlist("P", "Deep", "F").playlist("Empty", "Vide");
  // A tempo, energy or year of 0 is unknown and stays out of the medians, so each median below
  // rests on two values; the ten-value rule of the axes does not apply.
  const std::vector<TrackSpec> specs = {
      {.id = "1", .genre = "house", .bpm = 120.0, .energy = 5, .year = 0, .added = "2024-03-31"},
      {.id = "2", .genre = "HOUSE", .bpm = 125.0, .energy = 6, .year = 2000, .added = "2024-03-30"},
      {.id = "3", .genre = "House", .bpm = 0.0, .energy = 0, .year = 2001, .added = ""},
      {.id = "4", .genre = "Disco", .plays = 3},
      {.id = "5", .genre = "Disco "},
      {.id = "6", .genre = "Funk"},
  };
  for (auto spec : specs) {
    spec.title = "T" + spec.id;
    m.track(spec).put("P", {spec.id});
  }
  // The sets are not in date order, and the latest one holds only track 99, which is not in P, so
  // last_played must come from the 2023 set.
  m.played("2023-01-01", {"6"}).played("2022-05-05", {"1"}).played("2024-06-01", {"99"});
  const auto lib = m.done();
  const auto p = pruning::profile(lib, "P", "2025-03-31");
  EXPECT_EQ(p.folder, "House");
  EXPECT_EQ(p.count, 6);
  // The median 122.5 rounds to the even 122. In the same way 5.5 becomes 6 and 2000.5 becomes
  // 2000.
  EXPECT_EQ(p.bpm_median, 122);  // 120 and 125
  EXPECT_EQ(p.energy_median, 6);  // 5 and 6
  EXPECT_EQ(p.year_median, 2000);  // 2000 and 2001: 2000.5
  // Spellings that differ in case are counted together, but a trailing space keeps "Disco " apart.
  // Only three genres are listed, so Funk is left out.
  EXPECT_EQ(p.genres, (std::vector<std::string>{"House", "Disco", "Disco "}));
  // Track 4 has counted plays, and tracks 1 and 6 appear in sets; either is enough.
  EXPECT_EQ(p.played, 3);
  EXPECT_EQ(p.played_share, 0.5);
  EXPECT_EQ(p.last_played, "2023-01-01");
  EXPECT_EQ(p.recent, 2);  // 2024-03-31 and 2024-03-30 are on or after the cut-off 2024-03-28
  EXPECT_TRUE(p.flags.empty());

  const auto empty = pruning::profile(lib, "Empty", "2025-03-31");
  // With no tracks the other fields keep their defaults, so an empty playlist is not flagged as
  // unplayed.
  EXPECT_EQ(empty, (pruning::Profile{"Empty", "Vide", "", 0}));
  EXPECT_THROW(pruning::profile(lib, "nothing", "2025-03-31"), std::out_of_range);
}

TEST(Pruning, ProfileFlagsBigAndUnplayedPlaylists) {
  // 150 tracks is still an ordinary size; the flag for very big playlists starts at 151.
  for (const int n : {150, 151}) {
    Maker m;
    m.playlist("P", "P");
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(std::to_string(i));
      m.track({.id = ids.back(), .title = ids.back()});
    }
    m.put("P", ids);
    const auto p = pruning::profile(m.done(), "P", "2025-03-31");
    const std::vector<std::string> expected =
        n == 150 ? std::vector<std::string>{"aucune lecture comptée"}
                 : std::vector<std::string>{"très grosse", "aucune lecture comptée"};
    EXPECT_EQ(p.flags, expected);
  }
  Maker eight;
  eight.playlist("P", "P");
  for (int i = 0; i < 8; ++i) eight.track({.id = std::to_string(i), .title = "t", .plays = i == 0 ? 1 : 0}).put("P", {std::to_string(i)});
  // 1 / 8 is 0.125, kept to two decimals with the half going to the even digit, hence 0.12 and not
  // 0.13.
  EXPECT_EQ(pruning::profile(eight.done(), "P", "2025-03-31").played_share, 0.12);
}

TEST(Pruning, OldCountCountsTheCutOffDay) {
  const auto lib = Maker()
                       .track({.id = "1", .title = "a", .added = "2024-03-28"})
                       .track({.id = "2", .title = "b", .added = "2024-03-29"})
                       .track({.id = "3", .title = "c", .added = ""})
                       .done();
  // The cut-off is 2024-03-28 and that day counts as old. The next day does not, and neither does
  // a track with no date.
  EXPECT_EQ(pruning::old_count(lib, "2025-03-31"), 1);
}

TEST(Pruning, SuggestedArchive) {
  struct Case {
    Maker maker;
    std::optional<std::string> expected;
  };
  std::vector<Case> cases;
  // A name that is just the word, ignoring case and outer blanks, wins over an earlier one that
  // adds a year. Folders are passed over, even with the exact name.
  cases.push_back({Maker().playlist("1", "Archives 2019").playlist("2", " ARCHIVE ").folder("3", "Archive"), "2"});
  // With no exact name the first entry is chosen, also over the third, which differs from it only
  // in case.
  cases.push_back({Maker().playlist("1", "Archives 2023").playlist("2", "Old archive").playlist("3", "archives 2023"), "1"});
  cases.push_back({Maker().playlist("1", "House").folder("2", "archive"), std::nullopt});
  for (auto& c : cases) EXPECT_EQ(pruning::suggested_archive(c.maker.done()), c.expected);
}

}  // namespace
