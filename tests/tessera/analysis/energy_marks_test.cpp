#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tessera/analysis/energy_store.hpp"

namespace {

namespace store = tessera::energy_store;
using store::Json;

TEST(EnergyMarks, CommentValue) {
  struct Case {
    std::optional<std::string> comment;
    double energy;
    std::string expected;
  };
  const Case cases[] = {
      {"", 7, "Energy 7 est."},
      {std::nullopt, 7, "Energy 7 est."},
      {"Deep house", 7, "Energy 7 est. Deep house"},
      {"Deep house - Energy 5 est.", 7, "Energy 7 est. Deep house"},
      {"8a", 7, "8A - Energy 7 est."},
      {"8A - Energy 5 est.", 7, "8A - Energy 7 est."},
      {" 13A ", 7, "13A - Energy 7 est."},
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
    const auto comment = c.comment ? std::optional<std::string_view>(*c.comment) : std::nullopt;
    EXPECT_EQ(store::comment_value(comment, c.energy), c.expected) << c.comment.value_or("<none>");
  }
}

TEST(EnergyMarks, MixedInKeyEnergyIsNeverReplaced) {
  for (const char* comment : {"Energy 8", "Energy 8 est", "8A - Energy 6", "energy10 remix"}) {
    try {
      store::comment_value(std::string_view(comment), 5);
      ADD_FAILURE() << comment;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "énergie Mixed In Key présente : jamais remplacée");
    }
  }
}

Json stored(std::initializer_list<std::pair<const char*, Json>> entries) {
  Json tracks = Json::object();
  for (const auto& [k, v] : entries) tracks[store::key(k)] = v;
  return Json{{"version", 1}, {"tracks", tracks}};
}

store::Tracks catalogue(std::initializer_list<Json> tracks) {
  store::Tracks result;
  for (const Json& t : tracks) result.insert_or_assign(t["id"].get<std::string>(), t);
  return result;
}

TEST(EnergyMarks, CommentChanges) {
  const Json data = stored({{"/m/a.mp3", {{"energy", 7}, {"low", 6}, {"high", 8}}},
                            {"/m/same.mp3", {{"energy", 4}, {"low", 3}, {"high", 5}}},
                            {"/m/mik.mp3", {{"energy", 4}}},
                            {"/m/db.mp3", {{"energy", 4}}},
                            {"/m/zero.mp3", {{"energy", 0}, {"low", 1}, {"high", 2}}},
                            {"/m/key.mp3", {{"energy", 9}, {"low", 8}, {"high", 10}}}});
  const store::Tracks tracks = catalogue({
      {{"id", "1"}, {"path", "/m/a.mp3"}, {"comment", "Deep"}},
      {{"id", "2"}, {"path", "/m/same.mp3"}, {"comment", "Energy 4 est."}},
      {{"id", "3"}, {"path", "/m/mik.mp3"}, {"comment", "8A - Energy 6"}},
      {{"id", "4"}, {"path", "/m/db.mp3"}, {"comment", ""}},
      {{"id", "5"}, {"path", "/m/zero.mp3"}},
      {{"id", "6"}, {"path", "/m/none.mp3"}},
      {{"id", "7"}, {"path", "/M/KEY.mp3"}, {"comment", nullptr}},
  });
  store::MikEnergies mik;
  mik.insert_or_assign("/M/DB.mp3/", 5.0);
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
  const store::Tracks tracks = catalogue({{{"id", "1"}, {"path", "/m/a.mp3"}}});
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
      {{"id", "1"}, {"path", "/m/mikc.mp3"}, {"comment", "Energy 8"}, {"energy", 8}},
      {{"id", "2"}, {"path", "/m/db.mp3"}, {"comment", ""}, {"energy", nullptr}},
      {{"id", "3"}, {"path", "/m/db-even.mp3"}},
      {{"id", "4"}, {"path", "/m/zero-db.mp3"}},
      {{"id", "5"}, {"path", "/m/store.mp3"}},
      {{"id", "6"}, {"path", "/m/mark.mp3"}, {"comment", "Energy 5 est. (MIRA BEL)"}, {"energy", 5}},
      {{"id", "7"}, {"path", "/m/mark2.mp3"}, {"comment", "Energy 5 est."}, {"energy", 5}},
      {{"id", "8"}, {"path", "/m/plain.mp3"}, {"comment", "Deep"}},
  });
  store::MikEnergies mik;
  mik.insert_or_assign("/M/DB.mp3/", 6.5);
  mik.insert_or_assign("/m/db-even.mp3", 7.5);
  mik.insert_or_assign("/m/zero-db.mp3", 0.0);
  EXPECT_EQ(store::overlay(tracks, &data, &mik), 2);
  struct Case {
    const char* id;
    Json expected;
  };
  const Case cases[] = {
      {"1", {{"id", "1"}, {"path", "/m/mikc.mp3"}, {"comment", "Energy 8"}, {"energy", 8}, {"energy_source", "Mixed In Key"}}},
      {"2", {{"id", "2"}, {"path", "/m/db.mp3"}, {"comment", ""}, {"energy", 6}, {"energy_source", "Mixed In Key"}}},
      {"3", {{"id", "3"}, {"path", "/m/db-even.mp3"}, {"energy", 8}, {"energy_source", "Mixed In Key"}}},
      {"4",
       {{"id", "4"}, {"path", "/m/zero-db.mp3"}, {"energy", 6}, {"energy_low", 5}, {"energy_high", 7},
        {"energy_source", "calcul Mira Bel"}}},
      {"5",
       {{"id", "5"}, {"path", "/m/store.mp3"}, {"energy", 5}, {"energy_low", 0}, {"energy_high", 0},
        {"energy_source", "calcul Mira Bel"}}},
      {"6",
       {{"id", "6"}, {"path", "/m/mark.mp3"}, {"comment", "Energy 5 est. (MIRA BEL)"}, {"energy", 5},
        {"energy_source", "calcul Mira Bel"}}},
      {"7", {{"id", "7"}, {"path", "/m/mark2.mp3"}, {"comment", "Energy 5 est."}, {"energy", 5}, {"energy_source", "estimée"}}},
      {"8", {{"id", "8"}, {"path", "/m/plain.mp3"}, {"comment", "Deep"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(tracks.at(c.id).dump(), c.expected.dump()) << c.id;
}

TEST(EnergyMarks, OverlayOfAnEmptyStoreCountsNothing) {
  store::Tracks tracks = catalogue({{{"id", "1"}, {"path", "/m/a.mp3"}}});
  const Json empty = stored({});
  EXPECT_EQ(store::overlay(tracks, &empty), 0);
  EXPECT_EQ(store::overlay(tracks), 0);  // no store file
  EXPECT_EQ(tracks.at("1").dump(), Json({{"id", "1"}, {"path", "/m/a.mp3"}}).dump());
}

}  // namespace
