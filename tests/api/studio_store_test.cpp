// The studio's store of recipes and saved sets over HTTP, and the publication of a set as a
// rekordbox playlist through the batch engine.
#include "api/studio_fixture.hpp"

#include "base/jsontext.hpp"
#include "support/api_calls.hpp"
#include "tessera/studio/studio.hpp"

namespace {

using namespace studio_testing;
namespace sql = base::sql;

// Each test has its own library, studio and server. Requests go through the server, and the
// results are then read straight from the rules store or the rekordbox database, so an answer that
// claims a write is checked against what was written.
class StudioStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is needed to make the audio files";
    lib = std::make_unique<StudioLibrary>();
    studio = std::make_shared<api::studio_api::Studio>(lib->world);
    server = std::make_unique<StudioServer>(std::vector<web::RouteGroup>{api::studio_bp(studio)});
  }

  // Opens a preview session and returns its token; the default recipe has no criteria. EXPECT and
  // not ASSERT, since a fatal assertion cannot be used in a function that returns a value. A
  // failed preview gives an empty token.
  std::string preview_token(const ordered_json& recipe = ordered_json::object()) {
    const auto a = server->post_json("/api/studio/preview", recipe);
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body.value("token", "");
  }
  // Results are indexed by row, then by column in the order of the SELECT. The store is opened for
  // this query and closed on return, so no test connection stays open while the server writes.
  std::vector<std::vector<base::sql::Value>> rows(const std::string& query) {
    auto db = tessera::studio::open_rules(lib->store());
    return db.query(query);
  }
  // Live entries of a playlist, in order.
  std::vector<std::string> entries_of(const std::string& playlist) {
    // The qualified name is needed: inside the class, this member hides the free function of the
    // same name.
    return testing_support::entries_of(lib->open(), playlist);
  }

  // The server is declared last and so destroyed first, before the studio and the library.
  std::unique_ptr<StudioLibrary> lib;
  std::shared_ptr<api::studio_api::Studio> studio;
  std::unique_ptr<StudioServer> server;
};

TEST_F(StudioStore, TheFirstListingCreatesTheStoreAndRecipesAreListedByName) {
  // Even the store's folder is absent at first, so the listing below has to create both the folder
  // and the file.
  ASSERT_FALSE(fs::exists(lib->store().parent_path()));
  auto a = server->get("/api/studio/rules");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body, json::parse(R"({"rules": [], "sets": []})"));
  EXPECT_TRUE(fs::exists(lib->store()));

  std::vector<std::string> ids;
  // The names cover a repeat, a difference of case alone, an accented first letter and spaces to
  // trim.
  for (const char* name : {"soir", "Soir", "Éte", "  Matin  ", "soir"}) {
    a = server->post_json("/api/studio/rules", {{"name", name}, {"rule", {{"genre", "Électro"}, {"limit", 10}}}});
    ASSERT_EQ(a.status, 200) << a.raw;
    ids.push_back(a.body["id"]);
  }
  // The variable still holds the answer to the last creation, the second "soir".
  EXPECT_EQ(a.body["name"], "soir");
  EXPECT_NE(ids[0], ids[4]);  // the same name twice gives two recipes
  const auto listed = server->get("/api/studio/rules").body["rules"];
  std::vector<std::string> names;
  for (const auto& item : listed) names.push_back(item["name"]);
  ASSERT_EQ(names.size(), 5u);
  // Trimmed before it was stored: with its leading spaces it would not compare equal here.
  EXPECT_EQ(names.front(), "Matin");
  EXPECT_EQ(names.back(), "Éte");  // after every ASCII letter
  EXPECT_EQ(listed[0]["rule"]["genre"], "Électro");
  EXPECT_EQ(listed[0]["rule"]["limit"], 10);
  // Soir and soir side by side in the order of their ids.
  std::vector<std::string> soirs;
  for (const auto& item : listed)
    if (item["name"] != "Matin" && item["name"] != "Éte") soirs.push_back(item["id"]);
  // The three names are equal once case is ignored, so the id decides. Ids are not known in
  // advance, hence a check of sorting and not of fixed values.
  EXPECT_TRUE(std::is_sorted(soirs.begin(), soirs.end()));
  // The recipe is stored with its letters as themselves, ", " and ": " between items.
  const auto stored = rows("SELECT rule FROM rules WHERE id = '" + ids[0] + "'");
  // The request gave two criteria, yet the stored text has all ten members with defaults filled
  // in. The comparison is on text, so member order and spacing count as well.
  EXPECT_EQ(std::get<std::string>(stored[0][0]),
            R"({"source": "rekordbox", "shape": "source", "genre": "Électro", "query": "", "playlist": "", )"
            R"("min_bpm": null, "max_bpm": null, "energy": null, "limit": 10, "unfiled": false})");

  a = server->del("/api/studio/rules/" + ids[0]);
  EXPECT_EQ(a.body, json({{"id", ids[0]}}));
  // Deleting an unknown id succeeds and echoes it, so a repeated delete is no error.
  a = server->del("/api/studio/rules/absent");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json({{"id", "absent"}}));
  // Five were created and one deleted; the delete of the absent id removed nothing.
  EXPECT_EQ(server->get("/api/studio/rules").body["rules"].size(), 4u);
}

TEST_F(StudioStore, RecipesAndNamesAreChecked) {
  // One message serves for a name that is missing, not a string, blank, too long or with a control
  // character.
  const std::string bad_name = "Donne un nom à la playlist (120 caractères maximum).";
  struct Case {
    // Raw text and not a JSON object, so that a body such as "[]" can be sent too.
    std::string body;
    std::string error;
  };
  // In the first five cases the rule is valid, so the name alone is at fault. The fifth has 118
  // letters and 3 spaces: 121 characters as sent, 118 once trimmed. Its refusal shows that the
  // length is measured before trimming.
  const std::vector<Case> cases{
      {R"({"rule": {}})", bad_name},
      {R"({"name": 5, "rule": {}})", bad_name},
      {R"({"name": "   ", "rule": {}})", bad_name},
      {R"({"name": "a\tb", "rule": {}})", bad_name},
      {R"({"name": ")" + std::string(118, 'x') + R"(   ", "rule": {}})", bad_name},
      {R"({"name": "ok", "rule": {"limit": 0}})", "Choisis un set de 1 à 80 morceaux."},
      {R"({"name": "ok"})", "La sélection doit contenir des critères."},
      {"[]", "Sélection illisible."},
  };
  for (const auto& c : cases) {
    const auto a = server->post("/api/studio/rules", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body["error"], c.error) << c.body;
  }
  // Exactly 120 characters pass, and so does an empty rule object: the rule has to be present, but
  // each criterion may be left out.
  EXPECT_EQ(server->post_json("/api/studio/rules", {{"name", std::string(120, 'x')}, {"rule", ordered_json::object()}})
                .status,
            200);
  // The one accepted recipe: no refused request left a row.
  EXPECT_EQ(server->get("/api/studio/rules").body["rules"].size(), 1u);
}

TEST_F(StudioStore, SavingASetStoresItUnderTheTokenAndFollowsItsChanges) {
  // Playlist 10 gives tracks 1, 2, 1, a repeat that the saved set must keep. The accent in the
  // genre serves the check of the stored text below.
  const std::string token = preview_token({{"playlist", "10"}, {"genre", "Hôuse"}});
  auto a = server->post_json("/api/studio/set/" + token + "/save", {{"name", " Soirée "}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body, json({{"id", token}, {"name", "Soirée"}}));
  auto stored = rows("SELECT name, rule, tracks FROM sets");
  ASSERT_EQ(stored.size(), 1u);
  const std::string un = (lib->music / "un.wav").string();
  const std::string deux = (lib->music / "deux.wav").string();
  EXPECT_EQ(std::get<std::string>(stored[0][0]), "Soirée");
  // Saved sets keep their recipe with accents escaped, unlike the recipes table, which stores the
  // letters themselves. The raw string makes the backslash part of the searched text.
  EXPECT_NE(std::get<std::string>(stored[0][1]).find(R"("genre": "H\u00f4use")"), std::string::npos);
  // Each entry is a pair of track id and file path, in set order, with track 1 there twice. The
  // path is kept so that reopening can tell whether a track has moved.
  EXPECT_EQ(std::get<std::string>(stored[0][2]),
            R"([["1", ")" + un + R"("], ["2", ")" + deux + R"("], ["1", ")" + un + R"("]])");
  // Listed with its decoded recipe, the same text as the recipes' own.
  EXPECT_EQ(server->get("/api/studio/rules").body["sets"][0]["rule"]["genre"], "Hôuse");

  // Saving again unchanged writes nothing; after a reorder the same row is updated.
  EXPECT_EQ(server->post_json("/api/studio/set/" + token + "/save", {{"name", "Soirée"}}).body["id"], token);
  // The indices are positions in the current set and those left out are dropped: from 1, 2, 1, the
  // list [1, 0] keeps the second entry and then the first, giving 2, 1. The answer carries a new
  // token.
  const auto reordered = server->post("/api/studio/set/" + token + "/order", R"({"indices": [1, 0]})");
  a = server->post_json("/api/studio/set/" + std::string(reordered.body["token"]) + "/save", {{"name", "Soirée"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  // The save went through the new token, yet the row keeps the id of the first one: a reordered
  // session remembers which saved set it comes from.
  EXPECT_EQ(a.body["id"], token);
  stored = rows("SELECT tracks FROM sets");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(std::get<std::string>(stored[0][0]), R"([["2", ")" + deux + R"("], ["1", ")" + un + R"("]])");
}

TEST_F(StudioStore, TwoReopenedCopiesCannotBothOverwriteTheSavedSet) {
  const std::string token = preview_token({{"limit", 2}});
  ASSERT_EQ(server->post_json("/api/studio/set/" + token + "/save", {{"name", "Set"}}).status, 200);
  // Reopening starts a session with a token of its own, tied to the row as it stands now.
  const auto first = server->get("/api/studio/saved/" + token);
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["total"], 2);
  EXPECT_EQ(first.body["tracks"][0]["audio"], true);
  EXPECT_FALSE(first.body.contains("genres"));
  // Opened before the first copy saves, so both copies start from the same stored state. Opened
  // later, it would have nothing to conflict with.
  const auto second = server->get("/api/studio/saved/" + token);
  auto a = server->post_json("/api/studio/set/" + std::string(first.body["token"]) + "/save", {{"name", "Set A"}});
  EXPECT_EQ(a.status, 200) << a.raw;
  // The first save has changed the row since this copy was opened, so it is refused with 409 and
  // not merged.
  a = server->post_json("/api/studio/set/" + std::string(second.body["token"]) + "/save", {{"name", "Set B"}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"], "Ce set a été modifié depuis son ouverture. Rouvre-le avant d’enregistrer.");
  EXPECT_EQ(std::get<std::string>(rows("SELECT name FROM sets")[0][0]), "Set A");  // nothing overwritten
  // Reopened again, it saves.
  const auto third = server->get("/api/studio/saved/" + token);
  EXPECT_EQ(
      server->post_json("/api/studio/set/" + std::string(third.body["token"]) + "/save", {{"name", "Set B"}}).status,
      200);
  // A stored row that vanished is a conflict too.
  {
    // The inner block closes this connection before the next request reaches the store.
    auto db = tessera::studio::open_rules(lib->store());
    db.run("DELETE FROM sets");
  }
  // This token has just saved without trouble, so the missing row alone explains the conflict. The
  // save must not insert the row again, which the empty table then confirms.
  a = server->post_json("/api/studio/set/" + std::string(third.body["token"]) + "/save", {{"name", "Set C"}});
  EXPECT_EQ(a.status, 409);
  EXPECT_TRUE(rows("SELECT id FROM sets").empty());
}

TEST_F(StudioStore, SavingAndReopeningRefuseWhatTheyCannotKeep) {
  const std::string token = preview_token({{"limit", 2}});
  // An empty order is a valid edit and gives a session; the refusal comes when that session is
  // saved.
  const auto empty = server->post("/api/studio/set/" + token + "/order", R"({"indices": []})");
  auto a = server->post_json("/api/studio/set/" + std::string(empty.body["token"]) + "/save", {{"name", "Vide"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "Ajoute un morceau avant d’enregistrer le set.");
  // An unknown token gets the same message as an expired one.
  a = server->post_json("/api/studio/set/inconnu/save", {{"name", "X"}});
  EXPECT_EQ(a.body["error"], "Cet aperçu a expiré. Actualise la sélection.");
  a = server->get("/api/studio/saved/inconnu");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["error"], "Ce set n’existe plus sur cet ordinateur.");
  // A track moved since: the set stays as stored.
  ASSERT_EQ(server->post_json("/api/studio/set/" + token + "/save", {{"name", "Set"}}).status, 200);
  const auto before = rows("SELECT tracks FROM sets");
  // Track 1 keeps its id but its path no longer equals the saved one. Reopening refuses the whole
  // set and does not drop or replace the track.
  lib->open().run("UPDATE djmdContent SET FolderPath = '/ailleurs/un.wav' WHERE ID = '1'");
  a = server->get("/api/studio/saved/" + token);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "Un morceau a changé d’identité ou d’emplacement. Le set enregistré est conservé.");
  // The stored text is unchanged: a failed reopening does not write to the row.
  EXPECT_EQ(rows("SELECT tracks FROM sets"), before);
}

TEST_F(StudioStore, PublishingCreatesOnePlaylistAndAnswersTheSameAgain) {
  const std::string token = preview_token({{"limit", 3}});
  auto a = server->post_json("/api/studio/set/" + token + "/rekordbox", {{"name", "  Studio  "}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["name"], "Studio");
  EXPECT_EQ(a.body["count"], 3);
  const std::string id = a.body["id"];
  // The ids come back in set order, read from the database and not from the answer.
  EXPECT_EQ(entries_of(id), (std::vector<std::string>{"1", "2", "3"}));
  const auto name = lib->open().scalar("SELECT Name FROM djmdPlaylist WHERE ID = ?", {base::sql::Value(id)});
  EXPECT_EQ(std::get<std::string>(*name), "Studio");
  // The same folder and name again: the first answer, no second playlist.
  const auto again =
      server->post_json("/api/studio/set/" + token + "/rekordbox", {{"name", "Studio"}, {"parent", "root"}});
  // The first request gave padded spaces and no parent, the second a trimmed name and "root". They
  // count as the same publication, so the name is trimmed and the parent defaulted before the
  // comparison.
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, a.body);
  const auto count = lib->open().scalar("SELECT count(*) FROM djmdPlaylist WHERE Name = 'Studio'");
  EXPECT_EQ(std::get<std::int64_t>(*count), 1);
  // Another name from the same session: the collection changed under it.
  a = server->post_json("/api/studio/set/" + token + "/rekordbox", {{"name", "Autre"}});
  // The first publication itself changed the collection after this preview was made. A repeat is
  // answered from the earlier result, but a new name needs a new write and is refused.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "La collection a changé depuis cet aperçu. Actualise-le avant l’envoi.");
  // Into a folder from a fresh preview.
  const std::string fresh = preview_token({{"limit", 1}});
  // A preview made after the publication sees the current collection, so its token can write
  // again.
  a = server->post_json("/api/studio/set/" + fresh + "/rekordbox", {{"name", "Dedans aussi"}, {"parent", "20"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto parent =
      lib->open().scalar("SELECT ParentID FROM djmdPlaylist WHERE ID = ?", {base::sql::Value(std::string(a.body["id"]))});
  EXPECT_EQ(std::get<std::string>(*parent), "20");
}

TEST_F(StudioStore, PublishingRefusesWhatRekordboxCannotHold) {
  // Playlist 10 holds track 1 twice, so every case below also has a repeated track. The first five
  // still answer about folder or name, which shows that those are checked before the repeat.
  const std::string twice = preview_token({{"playlist", "10"}});
  const std::string folder = "Choisis un dossier rekordbox valide.";
  struct Case {
    ordered_json body;
    int status;
    std::string error;
  };
  // A folder id has to be a string of digits: the number 20 is refused although the string "20" is
  // accepted elsewhere. The name of 121 letters is one over the limit.
  const std::vector<Case> cases{
      {{{"name", "X"}, {"parent", 20}}, 400, folder},
      {{{"name", "X"}, {"parent", ""}}, 400, folder},
      {{{"name", "X"}, {"parent", "2a"}}, 400, folder},
      {{{"name", std::string(121, 'x')}}, 400, "Donne un nom à la playlist (120 caractères maximum)."},
      {{{"name", "a\nb"}}, 400, "Donne un nom à la playlist (120 caractères maximum)."},
      {{{"name", "Deux fois"}},
       400,
       "Cette sélection contient plusieurs occurrences d’un morceau. Le M3U8 conserve leur ordre."},
  };
  for (const auto& c : cases) {
    const auto a = server->post_json("/api/studio/set/" + twice + "/rekordbox", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump();
    EXPECT_EQ(a.body["error"], c.error) << c.body.dump();
  }
  // A folder that does not exist is the write path's refusal, 409.
  const std::string one = preview_token({{"limit", 1}});
  // One track and a well-formed folder id, so the request passes the checks above and fails in the
  // write itself.
  const auto a = server->post_json("/api/studio/set/" + one + "/rekordbox", {{"name", "Perdu"}, {"parent", "777"}});
  EXPECT_EQ(a.status, 409) << a.raw;
  // The wording belongs to the write path, so it is enough that there is some.
  EXPECT_FALSE(a.body.value("error", "").empty());
  // The refusal left no playlist behind.
  EXPECT_EQ(std::get<std::int64_t>(*lib->open().scalar("SELECT count(*) FROM djmdPlaylist WHERE Name = 'Perdu'")), 0);
  const auto empty = server->post("/api/studio/set/" + one + "/order", R"({"indices": []})");
  EXPECT_EQ(server->post_json("/api/studio/set/" + std::string(empty.body["token"]) + "/rekordbox", {{"name", "V"}})
                .body["error"],
            "La sélection est vide.");
}

}  // namespace
