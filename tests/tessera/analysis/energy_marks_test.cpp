/*
 * Checks how energy levels reach a track's comment and its catalogue fields. comment_value()
 * builds the text of a mark, comment_changes() proposes such marks as rows, overlay() fills the
 * levels and their source into the catalogue, and to_compute() picks the tracks to estimate. They
 * share one rule: a Mixed In Key level, found in the comment or in its database, takes precedence
 * over an estimate. The helpers build small stores and catalogues in memory; one test also goes
 * through the default store file.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tessera/analysis/energy_store.hpp"

namespace {

namespace store = tessera::energy_store;
using store::Json;
using tessera::manage::Cell;
using tessera::manage::CatalogTrack;

TEST(EnergyMarks, CommentValue) {
  struct Case {
    std::optional<std::string> comment;
    double energy;
    std::string expected;
  };
  // Old marks are removed, a trailing dash goes with them, and the new mark is put in front: "Deep
  // house - Energy 5 est." leaves "Deep house", then gives "Energy 7 est. Deep house". If only a
  // key is left, it is put in capitals and stays first. A level is cut, not rounded: 6.9 gives 6.
  // Near misses such as "Synergy 7", "energy 123" and "Energy 7est." are plain text and are kept.
  const Case cases[] = {
      {"", 7, "Energy 7 est."},
      {std::nullopt, 7, "Energy 7 est."},
      {"Deep house", 7, "Energy 7 est. Deep house"},
      {"Deep house - Energy 5 est.", 7, "Energy 7 est. Deep house"},
      {"8a", 7, "8A - Energy 7 est."},
      {"8A - Energy 5 est.", 7, "8A - Energy 7 est."},
      {" 13A ", 7, "13A - Energy 7 est."},
      {"8a\t", 7, "8A - Energy 7 est."},
      {"Intro - Energy 5 est. - Vocal", 7, "Energy 7 est. Intro -  - Vocal"},
      {"Energy 5 est.\n", 7, "Energy 7 est."},
      {"", 6.9, "Energy 6 est."},
      {"ENERGY 5 EST.", 3, "Energy 3 est."},
      {"energy 123", 7, "Energy 7 est. energy 123"},
      {"Synergy 7", 7, "Energy 7 est. Synergy 7"},
      {"Energy 7est.", 4, "Energy 4 est. Energy 7est."},
      {"\tnote -", 2, "Energy 2 est. \tnote"},
      {"Mira Bel Energy 5 est. Energy 6 est.", 8, "Energy 8 est. Mira Bel"},
  };
  for (const Case& c : cases) {
    // Keeps a missing comment apart from an empty one. The view points into the case, which
    // outlives the call.
    const auto comment = c.comment ? std::optional<std::string_view>(*c.comment) : std::nullopt;
    EXPECT_EQ(store::comment_value(comment, c.energy), c.expected) << c.comment.value_or("<none>");
  }
}

TEST(EnergyMarks, MixedInKeyEnergyIsNeverReplaced) {
  // The final dot decides: "Energy 8 est." is an estimate's mark and may be replaced, but "Energy
  // 8 est" counts as a Mixed In Key level. Case and the space before the number do not matter, as
  // "energy10 remix" shows.
  for (const char* comment : {"Energy 8", "Energy 8 est", "8A - Energy 6", "energy10 remix"}) {
    try {
      store::comment_value(std::string_view(comment), 5);
      ADD_FAILURE() << comment;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "énergie Mixed In Key présente : jamais remplacée");
    }
  }
}

// Puts each path through store::key, as the lookups do, so the tests can write paths in plain
// form.
Json stored(std::initializer_list<std::pair<const char*, Json>> entries) {
  Json tracks = Json::object();
  for (const auto& [k, v] : entries) tracks[store::key(k)] = v;
  return Json{{"version", 1}, {"tracks", tracks}};
}

// A catalogue track; a comment that is no text reads as none.
CatalogTrack track(const std::string& id, const std::string& path, Cell comment = std::string(), std::int64_t energy = 0) {
  // The energy is not derived from the comment here; a test whose comment holds a level has to
  // pass the same number itself.
  return CatalogTrack{.id = id, .comment = std::move(comment), .energy = energy, .path = path};
}

store::Tracks catalogue(std::initializer_list<CatalogTrack> tracks) {
  store::Tracks result;
  for (const CatalogTrack& t : tracks) result.insert_or_assign(t.id, t);
  return result;
}

TEST(EnergyMarks, CommentChanges) {
  const Json data = stored({{"/m/a.mp3", {{"energy", 7}, {"low", 6}, {"high", 8}}},
                            {"/m/same.mp3", {{"energy", 4}, {"low", 3}, {"high", 5}}},
                            {"/m/mik.mp3", {{"energy", 4}}},
                            {"/m/db.mp3", {{"energy", 4}}},
                            {"/m/zero.mp3", {{"energy", 0}, {"low", 1}, {"high", 2}}},
                            {"/m/key.mp3", {{"energy", 9}, {"low", 8}, {"high", 10}}}});
  // Only 1 and 7 give a row. Track 2 already has the very comment proposed, 3 has a Mixed In Key
  // level in its comment and 4 one in the database, the estimate of 5 is zero, and 6 has no
  // estimate. Track 7 is found although its path differs in case, and its comment, a number, reads
  // as empty.
  const store::Tracks tracks = catalogue({
      track("1", "/m/a.mp3", std::string("Deep")),
      track("2", "/m/same.mp3", std::string("Energy 4 est.")),
      track("3", "/m/mik.mp3", std::string("8A - Energy 6")),
      track("4", "/m/db.mp3", std::string("")),
      track("5", "/m/zero.mp3"),
      track("6", "/m/none.mp3"),
      track("7", "/M/KEY.mp3", std::int64_t{0}),
  });
  store::MikEnergies mik;
  mik.insert_or_assign("/M/DB.mp3/", 5.0);
  // A database level of zero counts as none, so it does not keep track 1 from getting its row.
  mik.insert_or_assign("/m/a.mp3", 0.0);
  const auto rows = store::comment_changes(tracks, &data, &mik);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].dump(),
            Json({{"track", "1"}, {"field", "comment"}, {"expected", "Deep"}, {"value", "Energy 7 est. Deep"},
                  {"shown", "≈ 6–8 (calcul Mira Bel)"}})
                .dump());
  EXPECT_EQ(rows[1]["track"], "7");
  EXPECT_EQ(rows[1]["expected"], "");
  EXPECT_EQ(rows[1]["value"], "Energy 9 est.");
  EXPECT_EQ(rows[1]["shown"], "≈ 8–10 (calcul Mira Bel)");
  // Without Mixed In Key's database the track with its energy there gets a row too.
  EXPECT_EQ(store::comment_changes(tracks, &data).size(), 3u);
}

TEST(EnergyMarks, CommentChangesReadTheDefaultStore) {
  const store::Tracks tracks = catalogue({track("1", "/m/a.mp3")});
  // With no store passed, the default file is read. This check relies on no earlier test having
  // left one behind.
  EXPECT_TRUE(store::comment_changes(tracks).empty());
  store::save(stored({{"/m/a.mp3", {{"energy", 3}, {"low", 2}, {"high", 4}}}}));
  EXPECT_EQ(store::comment_changes(tracks).size(), 1u);
  std::filesystem::remove(store::STORE_FILE());
}

TEST(EnergyMarks, OverlayPrecedence) {
  const Json data = stored({{"/m/mikc.mp3", {{"energy", 3}, {"low", 2}, {"high", 4}}},
                            {"/m/db.mp3", {{"energy", 3}}},
                            {"/m/zero-db.mp3", {{"energy", 6}, {"low", 5.0}, {"high", 7}}},
                            {"/m/store.mp3", {{"energy", 5.9}}}});
  store::Tracks tracks = catalogue({
      track("1", "/m/mikc.mp3", std::string("Energy 8"), 8),
      track("2", "/m/db.mp3", std::string("")),
      track("3", "/m/db-even.mp3"),
      track("4", "/m/zero-db.mp3"),
      track("5", "/m/store.mp3"),
      track("6", "/m/mark.mp3", std::string("Energy 5 est. (MIRA BEL)"), 5),
      track("7", "/m/mark2.mp3", std::string("Energy 5 est."), 5),
      track("8", "/m/plain.mp3", std::string("Deep")),
  });
  store::MikEnergies mik;
  // Database levels round halves to the even number, so 6.5 gives 6 and 7.5 gives 8, whereas a
  // stored estimate is cut: 5.9 gives 5 for track 5.
  mik.insert_or_assign("/M/DB.mp3/", 6.5);
  mik.insert_or_assign("/m/db-even.mp3", 7.5);
  mik.insert_or_assign("/m/zero-db.mp3", 0.0);
  // The result counts the tracks that took their level from the store, here 4 and 5. Levels from
  // Mixed In Key and marks read from comments are not counted.
  EXPECT_EQ(store::overlay(tracks, &data, &mik), 2);
  struct Case {
    const char* id;
    std::int64_t energy;
    std::optional<std::int64_t> low, high;
    std::optional<std::string> source;
  };
  // Low and high are set only with a stored estimate, and become 0 when the entry lacks them, as
  // for 5. A mark alone gives its level without a range; its source depends on whether the comment
  // also names Mira Bel.
  const Case cases[] = {
      {"1", 8, {}, {}, "Mixed In Key"},
      {"2", 6, {}, {}, "Mixed In Key"},
      {"3", 8, {}, {}, "Mixed In Key"},
      {"4", 6, 5, 7, "calcul Mira Bel"},
      {"5", 5, 0, 0, "calcul Mira Bel"},
      {"6", 5, {}, {}, "calcul Mira Bel"},
      {"7", 5, {}, {}, "estimée"},
      {"8", 0, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const CatalogTrack& t = tracks.at(c.id);
    EXPECT_EQ(t.energy, c.energy) << c.id;
    EXPECT_EQ(t.energy_low, c.low) << c.id;
    EXPECT_EQ(t.energy_high, c.high) << c.id;
    EXPECT_EQ(t.energy_source, c.source) << c.id;
  }
}

TEST(EnergyMarks, OverlayOfAnEmptyStoreCountsNothing) {
  store::Tracks tracks = catalogue({track("1", "/m/a.mp3")});
  const Json empty = stored({});
  EXPECT_EQ(store::overlay(tracks, &empty), 0);
  EXPECT_EQ(store::overlay(tracks), 0);  // no store file
  // Compares the whole track, so a field touched without changing the count would show as well.
  EXPECT_EQ(tracks.at("1"), track("1", "/m/a.mp3"));
  // A store whose "tracks" is missing or no map gives nothing either.
  for (const Json& other : {Json{{"version", 1}}, Json{{"tracks", Json::array({Json{{"energy", 5}}})}}}) {
    EXPECT_EQ(store::overlay(tracks, &other), 0) << other.dump();
    EXPECT_TRUE(store::comment_changes(tracks, &other).empty()) << other.dump();
  }
  EXPECT_EQ(tracks.at("1"), track("1", "/m/a.mp3"));
}

// A store edited by hand holds levels as texts, flags and reals: each reads as Python's int()
// reads it, and a level that no int() reads stops the overlay with the value named.
TEST(EnergyMarks, OverlayOfAHandEditedStore) {
  // The text " 6 " loses its spaces, true reads as 1 and false as 0, and 7.9 is cut to 7. Negative
  // levels pass unchanged: no range is imposed.
  const Json data = Json::parse(R"({"version": 1, "tracks": {)"
                                R"("/m/a.mp3": {"energy": " 6 ", "low": true, "high": 7.9},)"
                                R"("/m/b.mp3": {"energy": -2, "low": false, "high": "-1"}}})");
  store::Tracks tracks = catalogue({track("1", "/m/a.mp3"), track("2", "/m/b.mp3")});
  EXPECT_EQ(store::overlay(tracks, &data), 2);
  EXPECT_EQ(tracks.at("1").energy, 6);
  EXPECT_EQ(tracks.at("1").energy_low, 1);
  EXPECT_EQ(tracks.at("1").energy_high, 7);
  EXPECT_EQ(tracks.at("2").energy, -2);
  EXPECT_EQ(tracks.at("2").energy_low, 0);
  EXPECT_EQ(tracks.at("2").energy_high, -1);
  // A text is named without its quotes, a list or map as Python would print it, with a space after
  // the colon.
  const std::pair<const char*, const char*> unread[] = {{R"("x")", "x"}, {"[1]", "[1]"}, {R"({"a":1})", R"({"a": 1})"}};
  for (const auto& [value, named] : unread) {
    const Json bad = Json::parse(std::string(R"({"tracks": {"/m/a.mp3": {"energy": )") + value + "}}}");
    store::Tracks one = catalogue({track("1", "/m/a.mp3")});
    try {
      store::overlay(one, &bad);
      ADD_FAILURE() << value;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("valeur d'énergie illisible : ") + named) << value;
    }
  }
}

// The estimate job computes the ids it is asked, in their order and repeats kept, that name
// a track of the catalogue still without a Mixed In Key level (comment or database).
TEST(EnergyMarks, TheIdsToComputeAreTheAskedOnesThatNeedAnEstimate) {
  const store::Tracks tracks = catalogue({track("1", "/m/a.mp3"), track("2", "/m/b.mp3"),
                                          track("3", "/m/c.mp3", std::string("8A - Energy 6")),
                                          track("4", "/m/d.mp3"), track("5", "")});
  store::MikEnergies mik;
  mik.insert_or_assign("/M/D.mp3", 7.0);
  // The number 1 and the null are dropped because only texts name a track. "9" is unknown, 3 and 4
  // have Mixed In Key levels and 5 has no path, which leaves "2", "1", "2". Unlike pending(), this
  // does not ask for the files to exist.
  const std::vector<nlohmann::json> ids = {"2", 1, "9", "1", "2", "3", "4", "5", nullptr};
  EXPECT_EQ(store::to_compute(tracks, &ids, mik, stored({})), (std::vector<std::string>{"2", "1", "2"}));
  // An empty list asks for no track; it does not stand for the whole catalogue.
  const std::vector<nlohmann::json> none;
  EXPECT_TRUE(store::to_compute(tracks, &none, mik, stored({})).empty());
}

// Most users have only one source of levels: estimates without Mixed In Key's database, or
// its levels before any estimate was made. Each shows on its own.
TEST(EnergyMarks, OverlayWithOneSourceOfLevelsOnly) {
  struct Case {
    const char* name;
    Json estimates;
    store::MikEnergies mik;
    int estimated;
    std::int64_t energy;
    std::optional<std::int64_t> low, high;
    std::optional<std::string> source;
  };
  store::MikEnergies levels;
  levels.insert_or_assign("/m/a.mp3", 7.0);
  // The second case returns 0 although the track gets level 7, since the count covers estimates
  // only.
  const Case cases[] = {
      {"estimates only", stored({{"/m/a.mp3", {{"energy", 4}, {"low", 3}, {"high", 5}}}}), {}, 1, 4, 3, 5,
       "calcul Mira Bel"},
      {"levels only", stored({}), levels, 0, 7, {}, {}, "Mixed In Key"},
  };
  for (const Case& c : cases) {
    store::Tracks tracks = catalogue({track("1", "/m/a.mp3")});
    EXPECT_EQ(store::overlay(tracks, &c.estimates, &c.mik), c.estimated) << c.name;
    const CatalogTrack& t = tracks.at("1");
    EXPECT_EQ(t.energy, c.energy) << c.name;
    EXPECT_EQ(t.energy_low, c.low) << c.name;
    EXPECT_EQ(t.energy_high, c.high) << c.name;
    EXPECT_EQ(t.energy_source, c.source) << c.name;
  }
}

}  // namespace
