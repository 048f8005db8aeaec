// The /api/lexicon routes through the dispatch over a generated Lexicon main.db and a
// generated rekordbox master.db whose paths name files the test makes: the catalogue, the
// paged and searched track list with each track's rekordbox verdict, the resolution of a
// playlist, the functions for the set studio, and the caches.
#include "api/lexicon_api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "api/rekordbox_api.hpp"
#include "app/app.hpp"
#include "support/lexicon_fixture.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/lexicon/lexicon_reader.hpp"
#include "services/collection.hpp"

namespace {

namespace fs = std::filesystem;
namespace lexicon = tessera::lexicon;
namespace rb = testing_support::rekordbox;
using nlohmann::json;
using testing_support::add_lexicon_track;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Lexicon tracks 1..9, rekordbox tracks 101.. whose files lie under <dir>/music:
//  1 same path as rb 101;  2 same path as rb 102 and 103, origin 103;  3 same path as
//  102/103 without origin (ambiguous);  4 through a symbolic link to a folder in another
//  letter case (rb 104);  5 a hard link named differently, origin 105;  6 a name held by
//  two folders, only one the same file (rb 106, not 107);  7 streaming;  8 a missing
//  file;  9 the word "house" only in a tag.
class LexiconRoutes : public ::testing::Test {
 protected:
  LexiconRoutes() : key_("REKORDBOX_MASTER_DB_KEY", rb::kTestKey), app_("test") {
    const auto m = dir / "music";
    write_file(m / "Club" / "a.mp3", "a");
    write_file(m / "Club" / "dup.mp3", "d");
    write_file(m / "Club" / "linked.mp3", "l");
    write_file(m / "Club" / "renamed.mp3", "r");
    fs::create_hard_link(m / "Club" / "renamed.mp3", m / "Club" / "original.mp3");
    write_file(m / "A" / "same.mp3", "s1");
    write_file(m / "B" / "same.mp3", "s2");
    fs::create_directory_symlink(m / "Club", m / "club");

    rb::LibraryBuilder b(dir / "rekordbox");
    b.add_track({.id = "101", .title = "A", .folder_path = (m / "Club/a.mp3").string()});
    b.add_track({.id = "102", .title = "D1", .folder_path = (m / "Club/dup.mp3").string()});
    b.add_track({.id = "103", .title = "D2", .folder_path = (m / "Club/dup.mp3").string()});
    b.add_track({.id = "104", .title = "L", .folder_path = (m / "Club/linked.mp3").string()});
    b.add_track({.id = "105", .title = "R", .folder_path = (m / "Club/renamed.mp3").string()});
    b.add_track({.id = "106", .title = "S1", .folder_path = (m / "A/same.mp3").string()});
    b.add_track({.id = "107", .title = "S2", .folder_path = (m / "B/same.mp3").string()});
    rb_db = b.write();
    rb_cache = std::make_shared<services::LibraryCache>(rb_db, dir / "snapshot");

    lex_db = dir / "lexicon" / "main.db";
    fs::create_directories(lex_db.parent_path());
    auto db = testing_support::make_lexicon_db(lex_db);
    add_lexicon_track(db, {.id = 1, .title = "Alpha House", .location = (m / "Club/a.mp3").string()});
    add_lexicon_track(db, {.id = 2, .title = "Dup", .location = (m / "Club/dup.mp3").string(),
                           .data = R"({"rekordbox":{"trackId":103}})"});
    add_lexicon_track(db, {.id = 3, .title = "Dup bis", .location = (m / "Club//dup.mp3").string()});
    add_lexicon_track(db, {.id = 4, .artist = "HOUSEMAN", .location = (m / "club/linked.mp3").string()});
    add_lexicon_track(db, {.id = 5, .location = (m / "Club/original.mp3").string(),
                           .data = R"({"rekordbox":{"trackId":105}})"});
    add_lexicon_track(db, {.id = 6, .genre = "Deep house", .location = (m / "B/../A/x/../../A/same.mp3").string() + "x"});
    add_lexicon_track(db, {.id = 7, .title = "Stream", .location = "/remote/x.mp3", .streaming = "tidal"});
    add_lexicon_track(db, {.id = 8, .title = "Gone", .location = (m / "Club/gone.mp3").string(),
                           .data = R"({"rekordbox":{"trackId":101}})"});
    add_lexicon_track(db, {.id = 9, .title = "Tagged", .location = (m / "A/same.mp3").string()});
    db.exec(R"(
      INSERT INTO TagCategory (id, position) VALUES (1, 1);
      INSERT INTO Tag (id, label, categoryId, position) VALUES (1, 'Warehouse', 1, 1);
      INSERT INTO LinkTagTrack (trackId, tagId) VALUES (9, 1);
      INSERT INTO Playlist (id, name, parentId, position, type, smartlist) VALUES
        (1, 'Dossier', NULL, 0, 1, NULL), (2, 'Set', 1, 0, 2, NULL), (3, 'Smart', NULL, 1, 2, 'x');
      INSERT INTO LinkTrackPlaylist (playlistId, trackId, position) VALUES
        (2, 1, 1), (2, 3, 2), (2, 7, 3), (2, 1, 4), (2, 5, 5);
    )");
    mount();
  }

  void mount() {
    api::lexicon_api::World world;
    world.database_path = [this] { return lex_db; };
    world.read = [this](const fs::path& p) {
      ++reads;
      return lexicon::read(p);
    };
    world.current_library = [this] { return rb_cache->get(); };
    cache = std::make_shared<api::lexicon_api::LexiconCache>(world);
    app_.mount(api::lexicon_bp(cache));
  }

  std::string lid() { return cache->library()->library_id; }

  json get(const std::string& path, int status, std::multimap<std::string, std::string> args = {}) {
    web::Request req;
    req.method = "GET";
    req.path = path;
    req.args = std::move(args);
    const auto r = app_.handle(req);
    EXPECT_EQ(r.status, status) << path << " " << r.body;
    return json::parse(r.body);
  }

  TempDir dir;
  ScopedEnv key_;
  fs::path rb_db;
  fs::path lex_db;
  std::shared_ptr<services::LibraryCache> rb_cache;
  std::shared_ptr<api::lexicon_api::LexiconCache> cache;
  std::atomic<int> reads{0};
  web::Application app_;
};

TEST_F(LexiconRoutes, EveryTrackCarriesItsVerdict) {
  const auto page = get("/api/lexicon/tracks", 200);
  EXPECT_EQ(page["total"], 9);
  EXPECT_EQ(page["offset"], 0);
  EXPECT_EQ(page["limit"], 40);
  struct Expected {
    json rekordbox_id;
    std::string match;
  };
  const std::vector<Expected> expected = {
      {"101", "path"},          {"103", "path"},       {nullptr, "ambiguous"}, {"104", "file_identity"},
      {"105", "file_identity"}, {nullptr, "unmatched"}, {nullptr, "unmatched"}, {nullptr, "unmatched"},
      {"106", "path"},
  };
  ASSERT_EQ(page["tracks"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& row = page["tracks"][i];
    EXPECT_EQ(row["id"], lid() + "-t" + std::to_string(i + 1));
    EXPECT_EQ(row["rekordbox_id"], expected[i].rekordbox_id) << i + 1;
    EXPECT_EQ(row["match"], expected[i].match) << i + 1;
  }
  const auto& first = page["tracks"][0];
  EXPECT_EQ(first.size(), 20u) << "the 18 members of the record and the verdict";
  EXPECT_TRUE(first["bpm"].is_number_integer());
  EXPECT_EQ(first["playlists"], json::array({"Set", "Set"}));
}

TEST_F(LexiconRoutes, FileIdentityComparesTheFilesOfTheSameName) {
  // Track 6's path does not exist; give it a real one reaching A/same.mp3 through the link
  // of another letter case: one same-named candidate (106) is the file, the other is not.
  const auto m = dir / "music";
  fs::create_directory_symlink(m / "A", m / "a-link");
  auto db = base::sql::Database::open(lex_db.string());
  db.run("UPDATE Track SET location = ? WHERE id = 6", {base::sql::Value((m / "a-link/same.mp3").string())});
  const auto rows = get("/api/lexicon/tracks", 200, {{"offset", "5"}, {"limit", "1"}})["tracks"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["rekordbox_id"], "106");
  EXPECT_EQ(rows[0]["match"], "file_identity");
}

TEST_F(LexiconRoutes, PagingIsCheckedBeforeLexiconIsRead) {
  struct Case {
    std::multimap<std::string, std::string> args;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"limit", "0"}}, 400, std::string(api::kPageRange)},
      {{{"limit", "201"}}, 400, std::string(api::kPageRange)},
      {{{"offset", "-1"}}, 400, std::string(api::kPageRange)},
      {{{"offset", "abc"}}, 400, std::string(api::kBadPaging)},
      {{{"limit", ""}}, 400, std::string(api::kBadPaging)},
      {{{"limit", "1"}}, 200, ""},
      {{{"limit", " +200 "}}, 200, ""},
  };
  for (const auto& c : cases) {
    const auto body = get("/api/lexicon/tracks", c.status, c.args);
    if (c.status == 400) {
      EXPECT_EQ(body["error"], c.error);
    }
  }
  EXPECT_EQ(reads, 1) << "only the accepted pages read Lexicon, once for its signature";
  EXPECT_EQ(get("/api/lexicon/tracks", 200, {{"limit", "1"}})["tracks"].size(), 1u);
  const auto beyond = get("/api/lexicon/tracks", 200, {{"offset", "9"}});
  EXPECT_TRUE(beyond["tracks"].empty());
  EXPECT_EQ(beyond["total"], 9);
}

TEST_F(LexiconRoutes, SearchAndPlaylistFilterTheList) {
  const auto house = get("/api/lexicon/tracks", 200, {{"q", "  HOUSE "}});
  std::vector<std::string> ids;
  for (const auto& row : house["tracks"]) ids.push_back(row["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{lid() + "-t1", lid() + "-t4", lid() + "-t6", lid() + "-t9"}));
  EXPECT_EQ(house["total"], 4);
  EXPECT_EQ(get("/api/lexicon/tracks", 200, {{"q", "   "}})["total"], 9);
  EXPECT_EQ(get("/api/lexicon/tracks", 200, {{"playlist", ""}})["total"], 9);

  const auto set = get("/api/lexicon/tracks", 200, {{"playlist", lid() + "-p2"}, {"q", "dup"}});
  EXPECT_EQ(set["total"], 1);
  EXPECT_EQ(set["tracks"][0]["id"], lid() + "-t3");
  EXPECT_EQ(get("/api/lexicon/tracks", 200, {{"playlist", lid() + "-p2"}})["total"], 5);
  EXPECT_EQ(get("/api/lexicon/tracks", 422, {{"playlist", lid() + "-p1"}})["error"],
            std::string(lexicon::kPlaylistIsFolder));
  EXPECT_EQ(get("/api/lexicon/tracks", 422, {{"playlist", lid() + "-p3"}})["error"],
            std::string(lexicon::kPlaylistIsSmart));
}

TEST_F(LexiconRoutes, ResolutionOfAPlaylistCountsEveryVerdict) {
  const auto body = get("/api/lexicon/playlist/" + lid() + "-p2/resolve", 200);
  EXPECT_EQ(body["track_ids"], json::array({"101", "101", "105"}));
  EXPECT_EQ(body["total"], 5);
  EXPECT_EQ(body["matched"], 3);
  EXPECT_EQ(body["unmatched"], 1);
  EXPECT_EQ(body["ambiguous"], 1);
  EXPECT_EQ(body["complete"], false);
  EXPECT_EQ(body["rekordbox_available"], true);
  EXPECT_EQ(body["name"], "Set");
  EXPECT_EQ(body["folder"], json::array({"Dossier"}));
  EXPECT_EQ(get("/api/lexicon/playlist/" + lid() + "-p3/resolve", 422)["error"], std::string(lexicon::kPlaylistIsSmart));
}

TEST_F(LexiconRoutes, CatalogueListsEveryPlaylistAndCountsNonFolders) {
  const auto body = get("/api/lexicon/catalog", 200);
  EXPECT_EQ(body["available"], true);
  EXPECT_EQ(body["library_id"], lid());
  EXPECT_EQ(body["track_count"], 9);
  EXPECT_EQ(body["playlist_count"], 2);
  ASSERT_EQ(body["playlists"].size(), 3u);
  EXPECT_EQ(body["playlists"][2],
            json({{"id", lid() + "-p2"}, {"name", "Set"}, {"parent_id", lid() + "-p1"}, {"order", 0},
                  {"is_folder", false}, {"is_smart", false}, {"readable", true}, {"count", 5}}));
}

TEST_F(LexiconRoutes, AnAbsentLexiconAnswersTheCatalogueAndRefusesTheRest) {
  fs::remove(lex_db);
  const auto catalog = get("/api/lexicon/catalog", 200);
  EXPECT_EQ(catalog, json({{"available", false},
                           {"library_id", nullptr},
                           {"track_count", 0},
                           {"playlist_count", 0},
                           {"playlists", json::array()},
                           {"error", std::string(lexicon::kNoLibrary)}}));
  const auto page = get("/api/lexicon/tracks", 503);
  EXPECT_EQ(page["available"], false);
  EXPECT_EQ(page["error"], std::string(lexicon::kNoLibrary));
  get("/api/lexicon/playlist/x-p2/resolve", 503);
  EXPECT_THROW(api::resolve_tracks({}, cache.get()), lexicon::LexiconUnavailable);
}

TEST_F(LexiconRoutes, AnUnreadableRekordboxLeavesEveryTrackUnavailable) {
  fs::remove(rb_db);
  const auto page = get("/api/lexicon/tracks", 200);
  for (const auto& row : page["tracks"]) {
    EXPECT_EQ(row["rekordbox_id"], nullptr);
    EXPECT_EQ(row["match"], "rekordbox_unavailable");
  }
  const auto r = api::resolve_tracks({lid() + "-t1", lid() + "-t2"}, cache.get());
  EXPECT_FALSE(r.rekordbox_available);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.unmatched, 2u);
}

TEST_F(LexiconRoutes, StudioFunctions) {
  const auto all = api::studio_tracks(std::nullopt, cache.get());
  ASSERT_EQ(all.size(), 9u);
  const auto set = api::studio_tracks(lid() + "-p2", cache.get());
  ASSERT_EQ(set.size(), 5u);
  EXPECT_EQ(set[3].id, lid() + "-t1");
  EXPECT_THROW(api::studio_tracks(std::string(), cache.get()), lexicon::LexiconSelection);

  const auto refs = api::studio_track_refs({lid() + "-t2", lid() + "-t1"}, cache.get());
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].title, "Dup");
  EXPECT_EQ(refs[1].path, (dir / "music/Club/a.mp3").string());
  try {
    api::studio_track_refs({lid() + "-t1", "0123-t1"}, cache.get());
    FAIL();
  } catch (const lexicon::LexiconSelection& e) {
    EXPECT_EQ(e.what(), api::kForeignTrack);
  }

  const auto empty = api::resolve_tracks({}, cache.get());
  EXPECT_TRUE(empty.complete);
  EXPECT_EQ(empty.total, 0u);
  const auto twice = api::resolve_tracks({lid() + "-t1", lid() + "-t1", "other-t1"}, cache.get());
  EXPECT_EQ(twice.track_ids, (std::vector<std::string>{"101", "101"}));
  EXPECT_EQ(twice.unmatched, 1u);
  EXPECT_TRUE(api::studio_sessions(cache.get())->empty());
}

TEST_F(LexiconRoutes, TheSnapshotIsReadOncePerSignatureAndTheIndexOncePerCollection) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([this] { cache->library(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(reads, 1);
  const auto first_index = cache->rekordbox_index();
  EXPECT_EQ(cache->rekordbox_index(), first_index);
  const auto before = cache->library();
  EXPECT_EQ(cache->library(), before);

  // A write kept in the -wal file changes the signature.
  {
    auto db = base::sql::Database::open(lex_db.string());
    db.exec("PRAGMA journal_mode=WAL");
    db.run("UPDATE Track SET title = 'Changed' WHERE id = 1");
    EXPECT_TRUE(fs::exists(fs::path(lex_db.string() + "-wal")));
    const auto after = cache->library();
    EXPECT_NE(after, before);
    EXPECT_EQ(after->tracks.begin()->second.title, "Changed");
  }
  EXPECT_EQ(reads, 2) << "one read per signature";

  // Another collection object rebuilds the index.
  rb::LibraryBuilder b(dir / "rekordbox2");
  b.add_track({.id = "101", .folder_path = (dir / "music/Club/a.mp3").string()});
  rb_db = b.write();
  rb_cache = std::make_shared<services::LibraryCache>(rb_db, dir / "snapshot2");
  EXPECT_NE(cache->rekordbox_index(), first_index);
}

TEST(LexiconGroup, MountedAfterRekordboxInBothEditionsOnTheRealLibrary) {
  for (const char* edition : {"perso", "publique"}) {
    SCOPED_TRACE(edition);
    TempDir root;
    write_file(root / "static/index.html", "<body></body>");
    ScopedEnv config("XDG_CONFIG_HOME", (root / "config").c_str());
    ScopedEnv setting("QUILLMARSH_LEXICON_DB", nullptr);
    app::Options options;
    options.edition = edition;
    options.root = root.path();
    options.mix.library_root = root / "memoire";
    const auto web = app::build_app(std::move(options));
    const auto groups = web->application().mounted_groups();
    const auto at = std::find(groups.begin(), groups.end(), "lexicon");
    ASSERT_NE(at, groups.end());
    EXPECT_EQ(*(at - 1), "rekordbox");
    web::Request req;
    req.method = "GET";
    req.path = "/api/lexicon/catalog";
    req.headers.emplace("Host", "127.0.0.1:5000");
    const auto answer = web->application().handle(req);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(json::parse(answer.body)["available"], false);
    EXPECT_EQ(json::parse(answer.body)["error"], std::string(lexicon::kNoLibrary));
  }
}

}  // namespace
