// The /api/studio routes over HTTP on a generated library with generated audio: previews
// and the index cache, reordering, session expiry, listening with byte ranges and the
// M3U8 download.
#include "api/studio_fixture.hpp"

#include "services/studio_sessions.hpp"
#include "base/text.hpp"

namespace {

using namespace studio_testing;

// Collects the ids in the order of the answer, so a comparison checks order and repeats as well as
// membership. Each id must be a JSON string: a number would throw on conversion instead of being
// turned into text.
std::vector<std::string> ids_of(const json& answer) {
  std::vector<std::string> out;
  for (const auto& t : answer["tracks"]) out.push_back(t["id"]);
  return out;
}

// Each test gets its own library, studio and server, so the counts of built and cached indexes
// start from zero and no session or database change leaks from one test into another.
class StudioRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the three pointers left null here
    // are not dereferenced.
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is needed to make the audio files";
    lib = std::make_unique<StudioLibrary>();
    studio = std::make_shared<api::studio_api::Studio>(lib->world);
    server = std::make_unique<StudioServer>(std::vector<web::RouteGroup>{api::studio_bp(studio)});
  }

  // Posts a recipe and keeps only the session token. A refused preview is recorded as a failure
  // but the test goes on with an empty token, since a fatal assertion cannot be used in a function
  // that returns a value.
  std::string preview_token(const ordered_json& recipe = ordered_json::object()) {
    const auto a = server->post_json("/api/studio/preview", recipe);
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body.value("token", "");
  }

  // The order of these members matters: they are destroyed in reverse, so the server stops first,
  // then the studio goes, and last the library, whose address the functions in its world have
  // captured.
  std::unique_ptr<StudioLibrary> lib;
  std::shared_ptr<api::studio_api::Studio> studio;
  std::unique_ptr<StudioServer> server;
};

TEST_F(StudioRoutes, APreviewAnswersTheSourceOrderItsStylesAndNoPath) {
  const auto a = server->post("/api/studio/preview", "{}");
  ASSERT_EQ(a.status, 200) << a.raw;
  const std::string token = a.body["token"];
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.body["total"], 6);
  EXPECT_EQ(ids_of(a.body), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  // The whole object is compared, so an added field such as a file path would fail here. The
  // stored tempo 12000 is in hundredths and comes out as 120.0.
  const auto& first = a.body["tracks"][0];
  EXPECT_EQ(first, json({{"id", "1"},
                         {"title", "Un"},
                         {"artist", "Ana"},
                         {"genre", "House"},
                         {"bpm", 120.0},
                         {"energy", 5.0},
                         {"key", ""},
                         {"seconds", 2},
                         {"audio", true}}));
  EXPECT_EQ(a.body["tracks"][4]["audio"], false);  // no local file
  // House and house are one style under its smallest name.
  EXPECT_EQ(a.body["genres"], json::parse(R"([{"name": "House", "total": 3}, {"name": "Deep House", "total": 1},
                                               {"name": "Techno", "total": 1}])"));
  // The same recipe again: another token, the same index.
  const auto again = server->post("/api/studio/preview", "{}");
  EXPECT_NE(again.body["token"], token);
  // Both previews were served from one build: the token belongs to the session, the index to the
  // source and the state of the database.
  EXPECT_EQ(studio->indexes_built(), 1u);
  // After the database changes, the index is built again.
  lib->open().run("UPDATE djmdContent SET Title = 'Un bis' WHERE ID = '1'");
  const auto changed = server->post("/api/studio/preview", R"({"limit": 1})");
  EXPECT_EQ(changed.body["tracks"][0]["title"], "Un bis");
  EXPECT_EQ(studio->indexes_built(), 2u);
  // The rebuilt index takes the place of the outdated one, so two builds leave a single entry in
  // the cache.
  EXPECT_EQ(studio->cached_indexes(), 1u);
}

TEST_F(StudioRoutes, APlaylistSourceKeepsItsOrderAndRepeatsAndListsItsOwnStyles) {
  // The playlist holds 1, 2, 1. The limit shortens the listed tracks to two, while the total still
  // counts all three entries and House counts track 1 twice.
  const auto a = server->post("/api/studio/preview", R"({"playlist": "10", "limit": 2})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["total"], 3);
  EXPECT_EQ(ids_of(a.body), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(a.body["genres"], json::parse(R"([{"name": "House", "total": 3}])"));
  // Asking for a shape makes the set from distinct tracks, so the repeated track 1 is used once
  // and the total falls from 3 to 2.
  const auto shaped = server->post("/api/studio/preview", R"({"playlist": "10", "shape": "ascending"})");
  EXPECT_EQ(shaped.body["total"], 2);  // distinct ids
  ASSERT_EQ(shaped.body["tracks"].size(), 2u);
  EXPECT_EQ(shaped.body["tracks"][0]["transition"]["position"], 1);
  // No key is stored for these tracks, and the field is then left out altogether instead of being
  // sent as null.
  EXPECT_FALSE(shaped.body["tracks"][0]["transition"].contains("harmony"));
  EXPECT_EQ(shaped.body["tracks"][1]["transition"]["played_before"], false);
}

TEST_F(StudioRoutes, ThreeIndexesAreKeptAndTheLeastRecentlyUsedGoes) {
  // Four sources are indexed in this order with room for three, so the fourth build pushes out the
  // first, the empty playlist id that stands for the whole collection.
  for (const char* playlist : {"", "10", "11", "21"}) preview_token({{"playlist", playlist}});
  EXPECT_EQ(studio->cached_indexes(), 3u);
  EXPECT_EQ(studio->indexes_built(), 4u);
  preview_token({{"playlist", "11"}});  // still cached
  EXPECT_EQ(studio->indexes_built(), 4u);
  preview_token();  // the whole collection was dropped
  EXPECT_EQ(studio->indexes_built(), 5u);
}

TEST_F(StudioRoutes, RefusedPreviewsSayWhy) {
  const std::string gone = "Cette playlist a été déplacée ou supprimée. Choisis une autre source.";
  struct Case {
    std::string body, type;
    int status;
    std::string error;
  };
  // Playlist 20 is a folder and 999 does not exist, and both get the same message. The number 10
  // is refused as a wrong type, not converted to the id "10". Bodies that parse but are no object
  // are answered like broken JSON.
  const std::vector<Case> cases{
      {R"({"playlist": "20"})", "application/json", 400, gone},
      {R"({"playlist": "999"})", "application/json", 400, gone},
      {R"({"playlist": 10})", "application/json", 400, "Critère texte invalide."},
      {"[1]", "application/json", 400, "Sélection illisible."},
      {"\"texte\"", "application/json", 400, "Sélection illisible."},
      {"{nope", "application/json", 400, "Sélection illisible."},
      {"{}", "text/plain", 415, std::string(web::kJsonOnlyMessage)},
      {R"({"limit": 0})", "application/json", 400, "Choisis un set de 1 à 80 morceaux."},
      {R"({"source": "lexicon"})", "application/json", 503,
       "Aucune bibliothèque Lexicon principale trouvée sur cet ordinateur."},
  };
  for (const auto& c : cases) {
    const auto a = server->post("/api/studio/preview", c.body, c.type);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, json({{"error", c.error}})) << c.body;
  }
  // The database is removed under a running studio, so this shows that its presence is checked at
  // each preview and not only at the start. The answer is 503, unlike the 400 for a bad recipe.
  fs::remove(lib->db());
  const auto missing = server->post("/api/studio/preview", "{}");
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.body["error"], "Rekordbox est introuvable sur cet ordinateur (base master.db absente).");
}

TEST_F(StudioRoutes, ACollectionThatChangesWhileItIsIndexedIsRefusedAndNotCached) {
  auto world = lib->world;
  // The flag is shared because the function holding it is copied along with the world. A plain
  // bool captured by value would stay true in the studio's copy after the test clears its own.
  auto changes = std::make_shared<bool>(true);
  // The original read runs first and the write follows, so the catalog handed back is already
  // older than the database when the studio goes on to index it. The read function is taken from
  // the library's world, which stays unchanged.
  world.catalog = [this, changes, read = lib->world.catalog] {
    auto catalog = read();
    if (*changes) lib->open().run("UPDATE djmdContent SET Title = Title || '!' WHERE ID = '2'");
    return catalog;
  };
  auto moving = std::make_shared<api::studio_api::Studio>(world);
  StudioServer other({api::studio_bp(moving)});
  auto a = other.post("/api/studio/preview", "{}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "La collection vient de changer. Actualise la sélection.");
  EXPECT_EQ(moving->cached_indexes(), 0u);
  *changes = false;
  a = other.post("/api/studio/preview", "{}");
  EXPECT_EQ(a.status, 200) << a.raw;
  // One exclamation mark means the refused preview read the catalog once: a silent second try
  // would have left two.
  EXPECT_EQ(a.body["tracks"][1]["title"], "Deux!");
  EXPECT_EQ(moving->cached_indexes(), 1u);
}

TEST_F(StudioRoutes, ReorderMakesANewSessionAndRefusesBadPositions) {
  const std::string token = preview_token({{"limit", 3}});
  // The indices are positions from zero in the session's own list, not track ids: over 1, 2, 3 the
  // order 2, 0, 1 gives 3, 1, 2.
  auto a = server->post("/api/studio/set/" + token + "/order", R"({"indices": [2, 0, 1]})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(ids_of(a.body), (std::vector<std::string>{"3", "1", "2"}));
  EXPECT_NE(a.body["token"], token);
  // The old token still holds the old order.
  const auto old = server->post("/api/studio/set/" + token + "/order", R"({"indices": [0, 1, 2]})");
  EXPECT_EQ(ids_of(old.body), (std::vector<std::string>{"1", "2", "3"}));
  // An order may leave tracks out. The total stays at 6 because it describes the source the set
  // was drawn from, not the tracks kept.
  a = server->post("/api/studio/set/" + token + "/order", R"({"indices": [1]})");
  EXPECT_EQ(ids_of(a.body), std::vector<std::string>{"2"});
  EXPECT_EQ(a.body["total"], 6);
  a = server->post("/api/studio/set/" + token + "/order", R"({"indices": []})");
  EXPECT_TRUE(a.body["tracks"].empty());
  // Valid positions here are 0 to 2, each used at most once. Values are not coerced: true, 1.0 and
  // "1" are refused even though each could be read as position 1.
  for (const std::string bad :
       {R"([0, 0])", R"([3])", R"([-1])", R"([true])", R"([1.0])", R"(["1"])", R"({"a": 1})", R"([0, 1, 2, 0])"}) {
    const auto r = server->post("/api/studio/set/" + token + "/order", R"({"indices": )" + bad + "}");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body["error"], "Ordre des morceaux invalide.") << bad;
  }
  EXPECT_EQ(server->post("/api/studio/set/" + token + "/order", "{}").body["error"], "Ordre des morceaux invalide.");
  const auto expired = server->post("/api/studio/set/unknown/order", R"({"indices": []})");
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(expired.body["error"], "Cet aperçu a expiré. Actualise la sélection.");
  // The body is judged before the token.
  EXPECT_EQ(server->post("/api/studio/set/unknown/order", "[]").body["error"], "Sélection illisible.");
}

TEST_F(StudioRoutes, TheSixtyFirstSessionDropsTheFirst) {
  const std::string first = preview_token({{"limit", 1}});
  // With the first token this makes 60 sessions, the most that are kept.
  for (int i = 0; i < 59; ++i) preview_token({{"limit", 1}});
  EXPECT_EQ(server->post("/api/studio/set/" + first + "/order", R"({"indices": [0]})").status, 200);  // 61st
  // The order request above read the first session before storing its own result, so it succeeded,
  // and storing that result then pushed the first one out. Having just been used did not save it:
  // sessions leave by age, unlike the indexes.
  const auto gone = server->post("/api/studio/set/" + first + "/order", R"({"indices": [0]})");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body["error"], "Cet aperçu a expiré. Actualise la sélection.");
}

TEST_F(StudioRoutes, ListeningServesTheSessionsFilesWithRanges) {
  const std::string token = preview_token();
  const std::string bytes = testing_support::read_file(lib->music / "un.wav");
  auto a = server->get("/api/studio/set/" + token + "/audio/0");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.raw, bytes);
  EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(a.header("Cache-Control"), "no-cache");
  EXPECT_EQ(a.header("Content-Disposition"), "inline; filename=\"un.wav\"");
  const std::string etag = a.header("ETag");
  ASSERT_FALSE(etag.empty());

  const auto size = bytes.size();
  // An open range from ten bytes before the end must return exactly the last ten bytes. One that
  // starts past the end cannot be satisfied and gets 416.
  a = server->get("/api/studio/set/" + token + "/audio/0", {{"Range", "bytes=" + std::to_string(size - 10) + "-"}});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.raw, bytes.substr(size - 10));
  a = server->get("/api/studio/set/" + token + "/audio/0", {{"Range", "bytes=" + std::to_string(size + 5) + "-"}});
  EXPECT_EQ(a.status, 416);
  a = server->get("/api/studio/set/" + token + "/audio/0", {{"If-None-Match", etag}});
  EXPECT_EQ(a.status, 304);

  const std::string missing = "Ce fichier audio est introuvable sur l'ordinateur.";
  // Position 2 is track 3, whose file was not created, and 4 is track 5, whose path is empty. Six
  // tracks end at position 5, and the last number does not fit in 64 bits, yet it is answered like
  // any other position past the end.
  for (const char* position : {"2", "4", "6", "99999999999999999999999"}) {  // no file, no path, past the end
    a = server->get("/api/studio/set/" + token + "/audio/" + position);
    EXPECT_EQ(a.status, 404) << position;
    EXPECT_EQ(a.body["error"], missing) << position;
  }
  EXPECT_EQ(server->get("/api/studio/set/" + token + "/audio/-1").status, 404);  // no route
  // An unknown session is a 400, so the page can tell an expired preview from a missing file,
  // which is a 404.
  EXPECT_EQ(server->get("/api/studio/set/nope/audio/0").status, 400);
}

TEST_F(StudioRoutes, TheM3u8DocumentListsTheSetInItsOrder) {
  const auto preview = server->post("/api/studio/preview", R"({"playlist": "10"})");
  const std::string token = preview.body["token"];
  const auto a = server->get("/api/studio/set/" + token + "/m3u8");
  ASSERT_EQ(a.status, 200) << a.raw;
  const std::string un = (lib->music / "un.wav").string();
  const std::string deux = (lib->music / "deux.wav").string();
  // Without a shape the repeat in the playlist is kept, so track 1 is written twice. Each entry
  // has its length in whole seconds, then artist and title, then the full path, and the last line
  // also ends with a newline.
  EXPECT_EQ(a.raw, "#EXTM3U\n#EXTINF:2,Ana - Un\n" + un + "\n#EXTINF:2,Bo - Deux\n" + deux + "\n#EXTINF:2,Ana - Un\n" +
                       un + "\n");
  EXPECT_EQ(a.header("Content-Type"), "audio/x-mpegurl");
  EXPECT_EQ(a.header("Content-Disposition"), "attachment; filename=\"Set Quillmarsh.m3u8\"");
  // The desktop shell's call gives the same bytes.
  EXPECT_EQ(studio->m3u_bytes(token), a.raw);
  EXPECT_THROW(studio->m3u_bytes("inconnu"), tessera::studio::Invalid);

  struct Name {
    std::string query, disposition;
  };
  const std::string long_name(200, 'x');
  // A slash becomes a hyphen, and the name stops at the first line break. A name that begins with
  // a break is therefore empty and falls back to "Set", while 200 characters are cut to 120 before
  // the extension is added.
  const std::vector<Name> names{
      {"?name=Soir%2FNuit", "attachment; filename=\"Soir-Nuit.m3u8\""},
      {"?name=%0ASoir", "attachment; filename=\"Set.m3u8\""},
      {"?name=Soir%0ANuit", "attachment; filename=\"Soir.m3u8\""},
      {"?name=" + long_name, "attachment; filename=\"" + long_name.substr(0, 120) + ".m3u8\""},
  };
  for (const auto& n : names) {
    EXPECT_EQ(server->get("/api/studio/set/" + token + "/m3u8" + n.query).header("Content-Disposition"), n.disposition)
        << n.query;
  }
  // The name is passed already decoded and the header is read without the HTTP client, which would
  // undo the escapes under test. The plain filename loses its accent, while the extended one
  // carries ê as its two UTF-8 bytes, C3 and AA.
  const auto accented = server->handle("GET", "/api/studio/set/" + token + "/m3u8", {{"name", "Fête"}});
  EXPECT_EQ(accented.headers.find("Content-Disposition")->second,
            "attachment; filename=\"Fete.m3u8\"; filename*=UTF-8''F%C3%AAte.m3u8");
}

TEST_F(StudioRoutes, AnM3u8NeedsTracksWithLocalPaths) {
  const std::string token = preview_token();
  auto a = server->get("/api/studio/set/" + token + "/m3u8");  // track 5 has no path
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "Un morceau n’a pas de chemin local exportable. Vérifie sa localisation.");
  // An empty order is accepted and gives a session of its own, so the refusal comes only when that
  // session is exported.
  const auto empty = server->post("/api/studio/set/" + token + "/order", R"({"indices": []})");
  a = server->get("/api/studio/set/" + std::string(empty.body["token"]) + "/m3u8");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "La sélection est vide.");
  EXPECT_EQ(server->get("/api/studio/set/inconnu/m3u8").body["error"], "Cet aperçu a expiré. Actualise la sélection.");
}

}  // namespace
