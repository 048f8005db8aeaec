// The studio's folding and number reading, the collection index (rows, search text,
// styles, the SQL function and its index) and the selection of sets from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "tessera/studio/studio.hpp"

namespace {

namespace studio = tessera::studio;
using nlohmann::ordered_json;
using studio::CollectionIndex;
using studio::TrackInput;

// Folding here starts from a JSON value, not a string: null, 0, false and the empty text all fold
// to nothing, while 12 folds as the text "12". Spaces are left as they stand, leading and doubled
// ones included, so any trimming or word splitting has to happen elsewhere.
TEST(StudioFold, FoldsCaseAccentsAndCompatibilityForms) {
  struct Case {
    ordered_json value;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"Café Olé", "cafe ole"},
      {"Straße", "strasse"},
      {"ÇA VA", "ca va"},
      {"\xEF\xBC\xA4\xEF\xBC\xAA", "dj"},  // fullwidth D J
      {"  Deep  House ", "  deep  house "},
      {nullptr, ""},
      {0, ""},
      {false, ""},
      {"", ""},
      {12, "12"},
      {"Beyoncé", "beyonce"},
  };
  for (const auto& c : cases) EXPECT_EQ(studio::fold_any(c.value), c.expected) << c.value.dump();
  EXPECT_EQ(studio::fold("Ünïcödé"), "unicode");
}

// Anything that is not a positive finite number reads as 0, so callers can take 0 to mean "no
// value". Text is read whole after its outer spaces: " 7.5 " gives 7.5, but "7,5" gives 0 rather
// than 7. Exponents and a leading plus are accepted, hexadecimal is not, and true counts as 1.
TEST(StudioNumber, ReadsOnlyPositiveFiniteNumbers) {
  struct Case {
    ordered_json value;
    double expected;
  };
  const std::vector<Case> cases{
      {"128", 128.0}, {" 7.5 ", 7.5}, {-3, 0.0},      {0, 0.0},
      {"abc", 0.0},   {"", 0.0},      {nullptr, 0.0}, {ordered_json::array({1}), 0.0},
      {"inf", 0.0},   {"nan", 0.0},   {true, 1.0},    {"7,5", 0.0},
      {"1e2", 100.0}, {"+4", 4.0},    {"0x10", 0.0},  {122.5, 122.5},
      {"-5", 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(studio::number(c.value), c.expected) << c.value.dump();
}

// Every track made here counts as filed in a playlist, so a test that needs an unfiled one must
// clear in_playlists itself. Tempo and energy default to 0, which stands for a missing value.
TrackInput track(std::string id, std::string title, std::string artist = "", std::string genre = "", double bpm = 0,
                 double energy = 0) {
  TrackInput t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.artist = std::move(artist);
  t.genre = std::move(genre);
  t.bpm = bpm;
  t.energy = energy;
  t.in_playlists = true;
  return t;
}

TEST(StudioIndex, RowsKeepTheSourceOrderAndDeriveTheirColumns) {
  // The raw values are of awkward types on purpose: a numeric id, seconds as decimal text, an
  // empty playlist array and a tag that is not text. They must come out as "7", 241, unfiled, and
  // no trace of the 5 among the tags.
  const auto input = studio::track_input(ordered_json{{"id", 7},
                                                      {"title", "Night Drive"},
                                                      {"key", "8A"},
                                                      {"seconds", "241.9"},
                                                      {"playlists", ordered_json::array()},
                                                      {"tags", ordered_json::array({"Peak", 5, "Vocal"})},
                                                      {"energy_estimated", true}});
  CollectionIndex index({input, track("2", "Deux", "Artiste", "House", 124, 6)});
  auto st = index.db().prepare("SELECT * FROM tracks ORDER BY rowid");
  // The statement must stand on a row before track_of_row reads it, hence a fatal assertion rather
  // than an expectation.
  ASSERT_TRUE(st.step());
  const auto first = studio::track_of_row(st);
  EXPECT_EQ(first.id, "7");
  // The order is artist, title, genre, key, then tags, joined by single spaces. An empty field
  // keeps its separator: no artist gives the leading space, and no genre gives the two spaces
  // before "8a".
  EXPECT_EQ(first.search, " night drive  8a peak vocal");
  EXPECT_EQ(first.seconds, 241);
  EXPECT_TRUE(first.unfiled);
  EXPECT_TRUE(first.estimated);
  ASSERT_TRUE(st.step());
  const auto second = studio::track_of_row(st);
  EXPECT_EQ(second.id, "2");
  EXPECT_EQ(second.style, "house");
  EXPECT_FALSE(second.unfiled);
  EXPECT_FALSE(st.step());
  // The three indexes, the one on the folded title and artist included, exist.
  const auto names = index.db().query("SELECT name FROM sqlite_master WHERE type='index' ORDER BY name");
  // Fatal because the next line reads the third name, which would be out of range with fewer
  // indexes.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(std::get<std::string>(names[2][0]), "by_title");
  // An id is the one field shown to be required; its absence throws instead of giving a row with
  // an empty id.
  EXPECT_THROW(studio::track_input(ordered_json{{"title", "sans id"}}), std::out_of_range);
}

TEST(StudioIndex, StylesCountFoldedGenresWithTheirSmallestName) {
  // Three spellings fold to "deep house" and count as one style of 3 tracks. The name shown is the
  // smallest as bytes: "D" sorts before "d", and a plain "e" before "é". Id 3 appears under two
  // genres and so counts in both, while the track without a genre adds no style.
  CollectionIndex index({track("1", "a", "", "Deep House"), track("2", "b", "", "deep house"),
                         track("3", "c", "", "Deep Housé"), track("3", "c", "", "Techno"), track("4", "d", "", "")});
  const auto styles = index.styles();
  ASSERT_EQ(styles.size(), 2u);
  EXPECT_EQ(styles[0].name, "Deep House");
  EXPECT_EQ(styles[0].total, 3);
  EXPECT_EQ(styles[1].name, "Techno");
  EXPECT_TRUE(CollectionIndex({}).styles().empty());
}

TEST(StudioIndex, FoldedLookupTellsOneMatchFromSeveral) {
  CollectionIndex index({track("1", "Intro", "Ana"), track("2", "INTRÖ", "ana"), track("3", "Outro", "Bo")});
  // Both arguments are folded as the stored title and artist are, so "BÖ" finds "Bo". A caller
  // tells a sure match from an ambiguous one by the size of the result: here one id, then two,
  // then none.
  EXPECT_EQ(index.matching("outro", "BÖ"), std::vector<std::string>{"3"});
  EXPECT_EQ(index.matching("Intro", "Ana").size(), 2u);
  EXPECT_TRUE(index.matching("Nothing", "").empty());
}

studio::Rule rule_of(ordered_json raw) { return studio::recipe(raw); }

std::vector<std::string> ids(const studio::Selection& s) {
  std::vector<std::string> out;
  for (const auto& t : s.tracks) out.push_back(t.id);
  return out;
}

// In source order each row counts, so the repeated id 1 appears twice and adds 2 to the total. The
// total is taken before the limit: four house rows with a limit of 2 still report 4. A track with
// tempo 0 is left out by a maximum tempo too, which is why id 3 is missing under 124 although 0 is
// below it.
TEST(StudioSelect, SourceOrderFiltersInSqlAndKeepsRepeats) {
  CollectionIndex index({track("1", "Deep Night", "Sunpunk", "House", 122, 5),
                         track("2", "Berlin", "Ana", "Techno", 130, 8),
                         track("1", "Deep Night", "Sunpunk", "House", 122, 5), track("3", "Ä", "Zed", "House", 0, 0),
                         track("4", "Deep Berlin", "Bo", "house", 126, 0)});
  struct Case {
    ordered_json raw;
    std::int64_t total;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases{
      {{{"genre", "HOUSE"}}, 4, {"1", "1", "3", "4"}},
      {{{"genre", "house"}, {"limit", 2}}, 4, {"1", "1"}},
      {{{"query", "pun"}}, 2, {"1", "1"}},
      {{{"query", "deep  Berlin"}}, 1, {"4"}},
      {{{"query", "ä"}}, 2, {"2", "3"}},  // folded on both sides: "a" anywhere, inside "ana" too
      {{{"max_bpm", 124}}, 2, {"1", "1"}},
      {{{"min_bpm", 125}}, 2, {"2", "4"}},
      {{{"energy", 7}}, 1, {"2"}},
      {{{"genre", "jazz"}}, 0, {}},
  };
  for (const auto& c : cases) {
    const auto s = index.select(rule_of(c.raw));
    EXPECT_EQ(s.total, c.total) << c.raw.dump();
    EXPECT_EQ(ids(s), c.ids) << c.raw.dump();
    // Transitions belong to the shaped sets; a set in source order carries none.
    for (const auto& t : s.tracks) EXPECT_FALSE(t.transition.has_value());
  }
}

TEST(StudioSelect, UnfiledKeepsTracksOfNoPlaylist) {
  auto lonely = track("9", "Seul");
  lonely.in_playlists = false;
  CollectionIndex index({track("1", "Rangé"), lonely});
  EXPECT_EQ(ids(index.select(rule_of({{"unfiled", true}}))), std::vector<std::string>{"9"});
}

// Tracks with energies 1..n under ids "e01".., so the energy order is the id order.
CollectionIndex ladder(int n) {
  std::vector<TrackInput> tracks;
  // Rows go in from the highest energy to the lowest, so a selection that merely kept the source
  // order would fail. Ids are padded to three digits so that their order as text is their order as
  // numbers.
  for (int i = n; i >= 1; --i) {
    char id[16];
    std::snprintf(id, sizeof id, "e%03d", i);
    // Energies climb evenly from 1 to 9.991, whatever the count: with 6 tracks the step is about
    // 1.8. They are never 0, so tempo does not stand in for them, and the max keeps a ladder of
    // one track from dividing by zero.
    tracks.push_back(track(id, id, "", "", 120, 1 + 9.0 * (i - 1) / std::max(1, n - 1) * 0.999));
  }
  return CollectionIndex(tracks);
}

TEST(StudioSelect, EnergyShapesKeepIdsSpreadOverTheEnergyOrder) {
  struct Case {
    int tracks;
    int limit;
    std::vector<int> positions;
  };
  // Kept position i is i * (tracks - 1) / (limit - 1), rounded with halves to even. For 6 tracks
  // and a limit of 3 that is 0, 2.5 and 5, hence 0, 2, 5. A limit of 1 takes the middle track, and
  // a limit above the count keeps them all.
  const std::vector<Case> cases{
      {6, 3, {0, 2, 5}},
      {100, 24, {0, 4, 9, 13, 17, 22, 26, 30, 34, 39, 43, 47, 52, 56, 60, 65, 69, 73, 77, 82, 86, 90, 95, 99}},
      {5, 1, {2}},
      {10, 24, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    auto index = ladder(c.tracks);
    const auto s = index.select(rule_of({{"shape", "ascending"}, {"limit", c.limit}}));
    EXPECT_EQ(s.total, c.tracks);
    std::vector<std::string> expected;
    for (int p : c.positions) {
      char id[16];
      std::snprintf(id, sizeof id, "e%03d", p + 1);
      expected.emplace_back(id);
    }
    auto got = ids(s);
    std::sort(got.begin(), got.end());  // the set builder orders them; the kept ids are what is checked
    EXPECT_EQ(got, expected) << c.tracks << " tracks, limit " << c.limit;
    ASSERT_FALSE(s.tracks.empty());
    ASSERT_TRUE(s.tracks.front().transition.has_value());
    // The first track has a transition but no link, since nothing precedes it; each later one is
    // linked to the track before.
    EXPECT_FALSE(s.tracks.front().transition->link.has_value());
    for (std::size_t i = 1; i < s.tracks.size(); ++i) {
      ASSERT_TRUE(s.tracks[i].transition->link.has_value());
      EXPECT_FALSE(s.tracks[i].transition->link->played_before);
    }
  }
}

TEST(StudioSelect, TheEnergyOrderIsTheOneOfTheGroupedSqlOrder) {
  // Energies, tempos standing in for energy, neither, ties on both, repeated ids.
  std::vector<TrackInput> tracks;
  // Sixty rows share fifty ids: t0 to t9 come twice, and their two rows disagree on energy. The
  // test therefore also checks which row places a repeated id.
  for (int i = 0; i < 60; ++i) {
    const double energy = i % 3 == 0 ? 0.0 : static_cast<double>(i % 7 + 1);
    const double bpm = i % 5 == 0 ? 0.0 : 60.0 + static_cast<double>((i * 37) % 150);
    tracks.push_back(track("t" + std::to_string(i % 50), "x", "", "", bpm, energy));
  }
  CollectionIndex index(tracks);
  std::vector<std::string> ordered;
  // The order expected comes from SQLite itself. A tempo standing in for energy is scaled and held
  // between 1 and 10, so 130 gives 1 + 70 * 9 / 140 = 5.5, the same value as a track with neither;
  // tempo and then id settle such ties.
  for (const auto& row :
       index.db().query("SELECT id FROM tracks GROUP BY id ORDER BY CASE WHEN energy>0 THEN energy WHEN bpm>0 THEN "
                        "max(1,min(10,1+(bpm-60)*9/140)) ELSE 5.5 END,bpm,id")) {
    ordered.push_back(std::get<std::string>(row[0]));
  }
  ASSERT_EQ(ordered.size(), 50u);
  for (int limit : {1, 7, 13, 49}) {
    const auto s = index.select(rule_of({{"shape", "flat"}, {"limit", limit}}));
    EXPECT_EQ(s.total, 50);
    std::vector<std::string> expected;
    // One track is a case of its own, because the spread below would divide by limit - 1 = 0. The
    // middle of 50 is position 25.
    if (limit == 1) {
      expected.push_back(ordered[25]);
    } else {
      for (int i = 0; i < limit; ++i) {
        const double at = static_cast<double>(i) * 49.0 / (limit - 1);
        // In the default rounding mode nearbyint takes halves to even, as the selection must. With
        // a limit of 7, i = 3 lands on 24.5 and keeps position 24, where std::round would give 25.
        expected.push_back(ordered[static_cast<std::size_t>(std::nearbyint(at))]);
      }
    }
    auto got = ids(s);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << "limit " << limit;
  }
}

TEST(StudioSelect, AnAscendingShapeRisesAndCountsDistinctIds) {
  CollectionIndex index({track("a", "a", "", "", 120, 9), track("b", "b", "", "", 120, 2),
                         track("a", "a", "", "", 120, 9), track("c", "c", "", "", 120, 5)});
  const auto s = index.select(rule_of({{"shape", "ascending"}}));
  // Shaped sets count ids, not rows: the two rows of "a" make one track, unlike in source order.
  EXPECT_EQ(s.total, 3);
  EXPECT_EQ(ids(s), (std::vector<std::string>{"b", "c", "a"}));
  // Positions in a transition start at 1, so the second track holds 2.
  EXPECT_EQ(s.tracks[1].transition->position, 2);
  const auto none = index.select(rule_of({{"shape", "arc"}, {"genre", "jazz"}}));
  EXPECT_EQ(none.total, 0);
  EXPECT_TRUE(none.tracks.empty());
}

TEST(StudioRecipe, NormalisesDefaultsAndValues) {
  // The comparison is on the dumped text, so the order of the keys is checked along with the
  // defaults.
  EXPECT_EQ(studio::rule_json(studio::recipe(ordered_json::object())).dump(),
            R"({"source":"rekordbox","shape":"source","genre":"","query":"","playlist":"","min_bpm":null,)"
            R"("max_bpm":null,"energy":null,"limit":24,"unfiled":false})");
  // Tempos may arrive as text, outer spaces of a genre are dropped, an empty energy means no
  // criterion, and an unknown key is ignored rather than refused.
  const auto r = studio::recipe({{"min_bpm", "120"},
                                 {"max_bpm", "128"},
                                 {"genre", "  House "},
                                 {"energy", ""},
                                 {"limit", 80},
                                 {"source", "lexicon"},
                                 {"other", 1}});
  EXPECT_EQ(*r.min_bpm, 120.0);
  EXPECT_EQ(*r.max_bpm, 128.0);
  EXPECT_EQ(r.genre, "House");
  EXPECT_FALSE(r.energy.has_value());
  EXPECT_EQ(r.limit, 80);
  EXPECT_EQ(studio::rule_of(studio::rule_json(r)).genre, "House");
  // Reading a written rule back and writing it again must change nothing, so a stored rule stays
  // stable.
  EXPECT_EQ(studio::rule_json(studio::rule_of(studio::rule_json(r))), studio::rule_json(r));
}

TEST(StudioRecipe, RefusesEachFaultWithItsMessage) {
  const std::string text = "Critère texte invalide.";
  const std::string numbers = "Vérifie le tempo et l’énergie demandés.";
  const std::string limit = "Choisis un set de 1 à 80 morceaux.";
  struct Case {
    ordered_json raw;
    std::string message;
  };
  // A key set to null is refused, although leaving it out takes the default. The limit must be a
  // JSON integer: 24.0, "24" and true all fail, while tempos are accepted as text. Values just
  // past an edge, such as 501 characters or a limit of 81, pin the bounds.
  const std::vector<Case> cases{
      {ordered_json::array(), "La sélection doit contenir des critères."},
      {"texte", "La sélection doit contenir des critères."},
      {nullptr, "La sélection doit contenir des critères."},
      {{{"shape", "Arc"}}, "Source ou ordre de lecture inconnu."},
      {{{"shape", nullptr}}, "Source ou ordre de lecture inconnu."},
      {{{"source", "serato"}}, "Source ou ordre de lecture inconnu."},
      {{{"genre", nullptr}}, text},
      {{{"genre", std::string(501, 'a')}}, text},
      {{{"playlist", 12}}, text},
      {{{"min_bpm", 0}}, numbers},
      {{{"min_bpm", -5}}, numbers},
      {{{"min_bpm", "fast"}}, numbers},
      {{{"max_bpm", 1000}}, numbers},
      {{{"energy", 10.5}}, numbers},
      {{{"min_bpm", 130}, {"max_bpm", 120}}, "Le tempo de fin doit être supérieur ou égal au tempo de départ."},
      {{{"limit", 0}}, limit},
      {{{"limit", 81}}, limit},
      {{{"limit", 24.0}}, limit},
      {{{"limit", "24"}}, limit},
      {{{"limit", true}}, limit},
      {{{"unfiled", nullptr}}, "Filtre de rangement invalide."},
      {{{"unfiled", "yes"}}, "Filtre de rangement invalide."},
  };
  for (const auto& c : cases) {
    try {
      studio::recipe(c.raw);
      // Reached only when the recipe was accepted. The failure is not fatal, so the remaining
      // cases still run.
      ADD_FAILURE() << "accepted " << c.raw.dump();
    } catch (const studio::Invalid& e) {
      EXPECT_EQ(e.what(), c.message) << c.raw.dump();
    }
  }
  // The edges that pass.
  EXPECT_EQ(studio::recipe({{"limit", 1}}).limit, 1);
  // The bounds are inclusive: energy 10, equal tempos at both ends and a genre of exactly 500
  // characters are all accepted.
  EXPECT_EQ(*studio::recipe({{"energy", 10}}).energy, 10.0);
  EXPECT_EQ(*studio::recipe({{"min_bpm", 120}, {"max_bpm", 120}}).max_bpm, 120.0);
  EXPECT_EQ(studio::recipe({{"genre", std::string(500, 'a')}}).genre.size(), 500u);
}

}  // namespace
