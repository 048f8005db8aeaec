// The set studio reading Lexicon DJ through the Lexicon integration, over HTTP: a
// generated Lexicon main.db whose files are those of the studio's rekordbox library.
// Previews of the library and of a playlist, Lexicon's refusals, the index rebuilt when
// main.db changes, next tracks from Lexicon's history, and a set sent to rekordbox.
#include "api/studio_fixture.hpp"

#include "services/lexicon_source.hpp"
#include "services/studio_sources.hpp"
#include "support/api_calls.hpp"
#include "support/lexicon_fixture.hpp"
#include "tessera/lexicon/lexicon_reader.hpp"

namespace {

using namespace studio_testing;

// Ids in the order of the answer, repeats kept, so one comparison checks selection, order and
// duplicates together. The answer must hold a "tracks" array.
std::vector<std::string> ids_of(const json& answer) {
  std::vector<std::string> out;
  for (const auto& t : answer["tracks"]) out.push_back(t["id"]);
  return out;
}

// Lexicon rows 1 "Un" (un.wav, rekordbox 1), 2 "Deux" (deux.wav, rekordbox 2), 3 "Seul" (a
// file rekordbox does not know), 6 "Six" (six.wav, rekordbox 6). Folder 1 holds playlist
// 2 "Set" (2, 1, 2); list 3 is a smart list. History: 1 2 6, then 1 6.
class StudioLexicon : public ::testing::Test {
 protected:
  // The skip returns before anything is built, and gtest then leaves the test body out, so no test
  // sees the null pointers below.
  void SetUp() override {
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is needed to make the audio files";
    lib = std::make_unique<StudioLibrary>();
    // Kept in a member because a test later reopens this file to change a title behind the
    // server's back.
    lex_db = lib->home() / "lexicon" / "main.db";
    fs::create_directories(lex_db.parent_path());
    auto db = testing_support::make_lexicon_db(lex_db);
    // Full paths in the studio's music folder. The file is what a Lexicon row and a rekordbox
    // track have in common, since their ids belong to different libraries.
    const auto at = [&](const char* name) { return (lib->music / name).string(); };
    testing_support::add_lexicon_track(
        db, {.id = 1, .title = "Un", .artist = "Ana", .genre = "House", .location = at("un.wav"), .bpm = 120});
    testing_support::add_lexicon_track(
        db, {.id = 2, .title = "Deux", .artist = "Bo", .genre = "House", .location = at("deux.wav"), .bpm = 124});
    // No genre here nor on row 6: a "House" filter keeps rows 1 and 2.
    testing_support::add_lexicon_track(db, {.id = 3, .title = "Seul", .location = at("seul.wav")});
    testing_support::add_lexicon_track(db, {.id = 6, .title = "Six", .artist = "Ana", .location = at("six.wav")});
    // The order of a playlist is in the position column: entries (2,1), (1,2), (2,3) read as
    // tracks 2, 1, 2. List 3 has the same type as "Set" and differs by its smartlist, which is not
    // NULL.
    db.exec(R"(
      INSERT INTO Playlist (id, name, parentId, position, type, smartlist) VALUES
        (1, 'Dossier', NULL, 0, 1, NULL), (2, 'Set', 1, 0, 2, NULL), (3, 'Smart', NULL, 1, 2, 'x');
      INSERT INTO LinkTrackPlaylist (playlistId, trackId, position) VALUES (2, 2, 1), (2, 1, 2), (2, 2, 3);
      INSERT INTO HistorySession (id, deleted) VALUES (1, 0), (2, 0);
    )");
    // A play names a file, not a track id. In session 1 six.wav comes two places after un.wav, in
    // session 2 right after it; the next-track test depends on that difference.
    const std::vector<std::tuple<int, int, const char*>> plays{
        {1, 1, "un.wav"}, {1, 2, "deux.wav"}, {1, 3, "six.wav"}, {2, 1, "un.wav"}, {2, 2, "six.wav"}};
    for (const auto& [session, position, file] : plays) {
      db.run("INSERT INTO HistoryTrack (historyId, position, location) VALUES (?, ?, ?)",
             {base::sql::Value(std::int64_t{session}), base::sql::Value(std::int64_t{position}),
              base::sql::Value(at(file))});
    }
    start(lex_db);
  }

  // Builds the whole chain over one database: cache, Lexicon source, Studio, server. Each takes
  // the one before it, so the order is fixed. A test may call it again to put another database
  // behind the same rekordbox library.
  void start(const fs::path& database) {
    services::LexiconWorld lw;
    // Captured by value: the parameter may refer to a temporary path, and this function is called
    // long after start() has returned.
    lw.database_path = [database] { return database; };
    lw.current_library = [c = lib->library_cache] { return c->get(); };
    cache = std::make_shared<services::LexiconCache>(lw);
    // A copy, so the library's own world stays without this Lexicon source when start() runs
    // again.
    auto world = lib->world;
    world.lexicon = services::lexicon_source(cache);
    studio = std::make_shared<api::studio_api::Studio>(world);
    server = std::make_unique<StudioServer>(std::vector<web::RouteGroup>{api::studio_bp(studio)});
  }

  // Ids begin with the library's own id, so expected values are built from the running cache: row
  // 1 gives library_id + "-t1", playlist 2 gives library_id + "-p2".
  std::string lid(int n) { return cache->library()->library_id + "-t" + std::to_string(n); }
  std::string pid(int n) { return cache->library()->library_id + "-p" + std::to_string(n); }

  // Members are destroyed from the last to the first, so the server goes before the studio, the
  // cache and the library it reads from.
  std::unique_ptr<StudioLibrary> lib;
  fs::path lex_db;
  std::shared_ptr<services::LexiconCache> cache;
  std::shared_ptr<api::studio_api::Studio> studio;
  std::unique_ptr<StudioServer> server;
};

TEST_F(StudioLexicon, PreviewsTheLibraryAndAPlaylistInLexiconsOrder) {
  auto a = server->post_json("/api/studio/preview", {{"source", "lexicon"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(ids_of(a.body), (std::vector<std::string>{lid(1), lid(2), lid(3), lid(6)}));
  EXPECT_EQ(a.body["tracks"][0]["title"], "Un");
  EXPECT_EQ(a.body["tracks"][0]["bpm"], 120.0);
  EXPECT_EQ(a.body["tracks"][0]["audio"], true);

  a = server->post_json("/api/studio/preview", {{"source", "lexicon"}, {"playlist", pid(2)}});
  ASSERT_EQ(a.status, 200) << a.raw;
  // The total counts entries, not distinct tracks: "Deux" is there twice.
  EXPECT_EQ(a.body["total"], 3);
  EXPECT_EQ(ids_of(a.body), (std::vector<std::string>{lid(2), lid(1), lid(2)}));

  // Lexicon's refusals of a playlist are invalid values.
  struct Case {
    // An owned string, because pid() returns a temporary; the error can be a view of a constant.
    std::string playlist;
    std::string_view error;
  };
  for (const auto& c :
       {Case{pid(1), tessera::lexicon::kPlaylistIsFolder}, Case{pid(3), tessera::lexicon::kPlaylistIsSmart},
        Case{pid(99), tessera::lexicon::kPlaylistAbsent}}) {
    a = server->post_json("/api/studio/preview", {{"source", "lexicon"}, {"playlist", c.playlist}});
    EXPECT_EQ(a.status, 400) << c.playlist;
    // The whole body is compared, so a refusal carries nothing besides its error.
    EXPECT_EQ(a.body, json({{"error", std::string(c.error)}})) << c.playlist;
  }

  // A change of main.db moves the signature: the index is built again.
  const auto built = studio->indexes_built();
  // A second preview with nothing changed comes first: without it, an index rebuilt at each
  // request would also pass the check after the update.
  server->post_json("/api/studio/preview", {{"source", "lexicon"}});
  EXPECT_EQ(studio->indexes_built(), built) << "unchanged Lexicon, cached index";
  // The connection is a temporary, closed at the end of this statement, so the change is on disk
  // before the next preview.
  base::sql::Database::open(lex_db.string()).exec("UPDATE Track SET title = 'Un bis' WHERE id = 1");
  a = server->post_json("/api/studio/preview", {{"source", "lexicon"}});
  EXPECT_EQ(a.body["tracks"][0]["title"], "Un bis");
  EXPECT_EQ(studio->indexes_built(), built + 1);
}

TEST_F(StudioLexicon, AMissingOrUnreadableLexiconAnswers503) {
  // SetUp has already started on a good database; this replaces it with a path whose folder does
  // not exist.
  start(lib->home() / "nowhere" / "main.db");
  auto a = server->post_json("/api/studio/preview", {{"source", "lexicon"}});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, json({{"error", std::string(tessera::lexicon::kNoLibrary)}}));
  // The file exists but is not SQLite, which gives another message than an absent one under the
  // same 503.
  testing_support::write_file(lib->home() / "junk.db", "not a database at all, not at all, not at all.");
  start(lib->home() / "junk.db");
  a = server->post_json("/api/studio/preview", {{"source", "lexicon"}});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, json({{"error", std::string(tessera::lexicon::kReadFailed)}}));
}

TEST_F(StudioLexicon, NextTracksComeFromLexiconsHistory) {
  // With a limit of 1 the set holds "Un" alone, so neither suggestion is already in it and both
  // have "present" false.
  const auto token = server->post_json("/api/studio/preview", {{"source", "lexicon"}, {"limit", 1}}).body["token"];
  const auto a = server->post("/api/studio/set/" + std::string(token) + "/after/0", "");
  ASSERT_EQ(a.status, 200) << a.raw;
  // "Deux" follows "Un" in session 1 and "Six" follows it in session 2, one session each. Counting
  // any later play instead of the next one would give "Six" 2. The local ids are spliced in
  // because they depend on the library id.
  EXPECT_EQ(a.body["suggestions"], json::parse(R"json([
      {"title": "Deux", "artist": "Bo", "local": ")json" +
                                               lid(2) + R"json(", "sessions": 1, "present": false},
      {"title": "Six", "artist": "Ana", "local": ")json" +
                                               lid(6) + R"json(", "sessions": 1, "present": false}])json"));
}

TEST_F(StudioLexicon, ASetSentToRekordboxTakesTheMatchedTracks) {
  const auto matched = server->post_json("/api/studio/preview", {{"source", "lexicon"}, {"genre", "House"}});
  ASSERT_EQ(ids_of(matched.body), (std::vector<std::string>{lid(1), lid(2)}));
  auto a = server->post_json("/api/studio/set/" + std::string(matched.body["token"]) + "/rekordbox", {{"name", "Lex"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  // The playlist holds rekordbox's ids, not the Lexicon ids of the preview: the send translated
  // them through the matched files.
  EXPECT_EQ(testing_support::entries_of(lib->open(), std::string(a.body["id"])), (std::vector<std::string>{"1", "2"}));

  // All four rows now, with "Seul" unknown to rekordbox. One track without a match refuses the
  // whole set: 3 certain, 1 without, 0 ambiguous, 4 in all.
  const auto all = server->post_json("/api/studio/preview", {{"source", "lexicon"}});
  a = server->post_json("/api/studio/set/" + std::string(all.body["token"]) + "/rekordbox", {{"name", "Tout"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"],
            "3 sur 4 correspondances certaines. 1 sans correspondance, 0 ambiguës. Retrouve les fichiers dans "
            "rekordbox ou exporte la sélection en M3U8.");
}

}  // namespace
