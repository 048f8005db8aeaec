// The recipe routes through the application's dispatch, over a synthetic rekordbox
// library: the catalogue, refusals of bad requests, an unavailable library, and a
// preview applied to master.db as one verified batch, replayed without a second write.
#include "api/recettes_api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace recettes = tessera::recettes;
using batch_testing::BatchLibrary;
using nlohmann::json;
using testing_support::TempDir;
using testing_support::write_file;

// Builds the whole application in a temporary folder around a given recipe World, and sends
// requests to its dispatch in process, without a socket. A test gives it either a path where no
// database exists or a BatchLibrary written beforehand. The usual path is a preview that answers
// with a token and numbered changes, then an apply that sends back the token and the chosen
// positions. Both must go through the same RecipeApp, and the tests then read the database cells
// directly to see what was written.
struct RecipeApp {
  explicit RecipeApp(recettes::World world) {
    write_file(root / "static/index.html", "<body></body>");
    app::Options options;
    options.edition = "perso";
    options.root = root.path();
    options.mix.library_root = root / "memoire";
    options.recettes = std::move(world);
    web = app::build_app(std::move(options));
  }
  // The type defaults to JSON, and an empty type leaves the header out. Passing another one is how
  // a test reaches the content type refusal.
  web::Response call(const std::string& method, const std::string& path, const std::string& body = {},
                     const std::string& type = "application/json") {
    web::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.headers.emplace("Host", "127.0.0.1:5000");
    if (!type.empty()) req.headers.emplace("Content-Type", type);
    return web->application().handle(req);
  }
  // A wrong status is reported with the body but does not stop the test. The parsed body is
  // returned for refusals as well, so the error text can be read from the same call.
  json post(const std::string& path, const json& body, int expected_status) {
    const auto r = call("POST", path, body.dump());
    EXPECT_EQ(r.status, expected_status) << r.body;
    return json::parse(r.body);
  }
  // Declared before web, so the folder is removed only after the application has been destroyed.
  TempDir root;
  std::unique_ptr<app::WebApp> web;
};

TEST(RecettesApi, CatalogueAnswersEvenWithoutALibrary) {
  TempDir dir;
  // Neither folder nor database exists at this path, and building the application must still
  // succeed.
  RecipeApp a(recettes::real_world(dir / "absent" / "master.db", dir / "backups", false));
  const auto r = a.call("GET", "/api/recettes/catalogue");
  ASSERT_EQ(r.status, 200);
  const auto body = json::parse(r.body);
  EXPECT_EQ(body["limite"], 200);
  EXPECT_EQ(body["seuil_confirmation"], 20);
  EXPECT_EQ(body["recettes"].size(), 9u);
  EXPECT_EQ(body["recettes"][0]["nom"], "Uniformiser les espaces");

  const json preview = {{"recette", "espaces"}, {"champ", "title"}, {"collection", true}};
  // The preview is the first request here that needs the tracks, so the missing database shows up
  // as a 503 at this point and not when the application starts.
  EXPECT_EQ(a.post("/api/recettes/apercu", preview, 503)["error"],
            "Rekordbox est introuvable sur cet ordinateur (base master.db absente).");
}

TEST(RecettesApi, BadRequestsAnswer400) {
  TempDir dir;
  RecipeApp a(recettes::real_world(dir / "absent" / "master.db", dir / "backups", false));
  struct Case {
    std::string path;
    std::string body;
    std::string type;
    std::string error;
  };
  // In order: valid JSON that is not an object, a recipe paired with a field it does not handle,
  // an empty selection, and truncated JSON. The third uses an unknown token and still gets the
  // selection message, so an empty selection is refused before the token is looked up.
  const std::vector<Case> cases = {
      {"/api/recettes/apercu", R"([1])", "application/json", "La demande de correction est illisible."},
      {"/api/recettes/apercu", R"({"recette": "casse", "champ": "genre"})", "application/json",
       "Choisis une recette et un champ compatibles."},
      {"/api/recettes/appliquer", R"({"token": "x", "indices": []})", "application/json",
       "Coche les changements à appliquer dans l’aperçu."},
      {"/api/recettes/appliquer", "{", "application/json", "La demande de correction est illisible."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = a.call("POST", c.path, c.body, c.type);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error"], c.error);
  }
  // A body sent as another type than JSON is refused before it is read, as on every JSON route.
  const auto plain =
      a.call("POST", "/api/recettes/apercu", R"({"recette": "espaces", "champ": "title"})", "text/plain");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(json::parse(plain.body)["error"], std::string(web::kJsonOnlyMessage));
  // The position -1 is invalid too, but the unknown token is reported first, with 409 instead of
  // 400.
  const auto expired = a.call("POST", "/api/recettes/appliquer", R"({"token": "x", "indices": [-1]})");
  EXPECT_EQ(expired.status, 409);
  EXPECT_EQ(json::parse(expired.body)["error"], "Cet aperçu a expiré. Relance la recette.");
}

TEST(RecettesApi, PreviewThenApplyWritesTheStoredChanges) {
  BatchLibrary lib;
  // Tracks have to be added before write creates the database.
  lib.builder.add_track({.id = "5", .title = "01 - Cinq", .artist = "nova sound", .comment = "Free Download",
                         .folder_path = "/m/cinq.mp3"});
  lib.write();
  RecipeApp a(recettes::real_world(lib.db(), lib.backups, false, {}, lib.world));

  const json preview = a.post("/api/recettes/apercu",
                              {{"recette", "numerotation"}, {"champ", "title"}, {"playlist", "10"}}, 200);
  EXPECT_EQ(preview["total"], 0);  // Un, Deux, Trois carry no number
  // Over the whole collection the new track is the one match: its leading "01 - " is what the
  // recipe removes.
  const json numbered = a.post("/api/recettes/apercu",
                               {{"recette", "numerotation"}, {"champ", "title"}, {"collection", true}}, 200);
  ASSERT_EQ(numbered["total"], 1);
  // A change carries the value it was computed from as well as the new one. Its index is the
  // position to send back when applying.
  EXPECT_EQ(numbered["changements"][0], (json{{"track", "5"}, {"field", "title"}, {"expected", "01 - Cinq"},
                                              {"value", "Cinq"}, {"index", 0}, {"titre", "01 - Cinq"},
                                              {"artiste", "nova sound"}}));
  EXPECT_EQ(numbered["token"].get<std::string>().size(), 30u);

  const json applied = a.post("/api/recettes/appliquer", {{"token", numbered["token"]}, {"indices", {0}}}, 200);
  // The batch result as the track field edit gives it: the changes written.
  EXPECT_EQ(applied["appliques"],
            (json::array({{{"expected", "01 - Cinq"}, {"field", "title"}, {"track", "5"}, {"value", "Cinq"}}})));
  EXPECT_EQ(applied["sautes"], json::array());
  EXPECT_EQ(applied["kind"], "informations");
  EXPECT_EQ(applied["signature"].get<std::string>().substr(0, 2), "[[");
  EXPECT_EQ(applied["signature"], tessera::rekordbox::signature_text(lib.db()));  // read after the batch
  // Read from the database itself, so the check does not depend on what the answer claims.
  EXPECT_EQ(lib.cell("djmdContent", "5", "Title"), base::sql::Value(std::string("Cinq")));

  // The same positions again: the first result, nothing written twice.
  const json replay = a.post("/api/recettes/appliquer", {{"token", numbered["token"]}, {"indices", {0}}}, 200);
  // The whole answer is compared, including the signature read after the first batch.
  EXPECT_EQ(replay, applied);

  // The comment recipe sees the library as it now stands (a new signature, a new catalogue).
  const json comments = a.post("/api/recettes/apercu",
                               {{"recette", "nettoyage"}, {"champ", "comment"}, {"pistes", {"5", "1"}}}, 200);
  ASSERT_EQ(comments["total"], 1);
  EXPECT_EQ(comments["changements"][0]["titre"], "Cinq");
  EXPECT_EQ(comments["changements"][0]["value"], "");
  a.post("/api/recettes/appliquer", {{"token", comments["token"]}, {"indices", {0}}}, 200);
  // The emptied comment is stored as an empty string and not as NULL.
  EXPECT_EQ(lib.cell("djmdContent", "5", "Commnt"), base::sql::Value(std::string("")));

  // One unknown track refuses the whole selection. It is not skipped in silence.
  EXPECT_EQ(a.post("/api/recettes/apercu", {{"recette", "espaces"}, {"champ", "title"}, {"pistes", {"404"}}}, 400)["error"],
            "La sélection comporte un morceau indisponible. Actualise la collection.");
}

TEST(RecettesApi, RefusedWriteKeepsTheTokenForALaterTry) {
  BatchLibrary lib;
  lib.write();
  bool rekordbox_open = true;
  // Captures the flag by reference, so changing it later alters what the next write sees without
  // rebuilding the application.
  lib.processes_at = [&](int) {
    return rekordbox_open ? std::string("412 /Applications/rekordbox 7/rekordbox.app/Contents/MacOS/rekordbox\n")
                          : std::string();
  };
  RecipeApp a(recettes::real_world(lib.db(), lib.backups, false, {}, lib.world));
  const json preview = a.post("/api/recettes/apercu",
                              {{"recette", "casse"}, {"champ", "title"}, {"params", {{"mode", "majuscules"}}},
                               {"pistes", {"2"}}},
                              200);
  // The same body serves both attempts, so the second can only succeed if the refusal has not used
  // up the token.
  const json body = {{"token", preview["token"]}, {"indices", {0}}};
  const json refused = a.post("/api/recettes/appliquer", body, 409);
  EXPECT_FALSE(refused["error"].get<std::string>().empty());
  // The refused attempt left the title as it was.
  EXPECT_EQ(lib.cell("djmdContent", "2", "Title"), base::sql::Value(std::string("Deux")));
  rekordbox_open = false;
  a.post("/api/recettes/appliquer", body, 200);
  // The stored change is applied without a new preview: "Deux" in capitals.
  EXPECT_EQ(lib.cell("djmdContent", "2", "Title"), base::sql::Value(std::string("DEUX")));
}

TEST(RecettesApi, AppliedPreviewExpiresWhenTheLibraryFileIsReplaced) {
  BatchLibrary lib;
  lib.write();
  RecipeApp a(recettes::real_world(lib.db(), lib.backups, false, {}, lib.world));
  const json preview = a.post("/api/recettes/apercu",
                              {{"recette", "suffixe"}, {"champ", "title"}, {"params", {{"texte", "!"}}},
                               {"pistes", {"1"}}},
                              200);
  // A restored backup: another file at the same path.
  const fs::path copy = lib.dir / "copie.db";
  // The copy is made while the original still exists, so the two are distinct files with the same
  // bytes. Equal content is therefore not enough to keep a preview valid.
  fs::copy_file(lib.db(), copy);
  fs::remove(lib.db());
  fs::rename(copy, lib.db());
  // The apply is refused with the same message as an unknown token, so the caller has one way out
  // of both: run the recipe again.
  EXPECT_EQ(a.post("/api/recettes/appliquer", {{"token", preview["token"]}, {"indices", {0}}}, 409)["error"],
            "Cet aperçu a expiré. Relance la recette.");
}

}  // namespace
