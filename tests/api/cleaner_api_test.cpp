// The cleaner's scan, apply and undo routes driven through the application's dispatch,
// on audio files the test makes with ffmpeg: scopes of folder and selection scans, the
// request checks, filing refusals, and an apply taken back exactly by undo.
#include "api/cleaner_api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>

#include "api/rekordbox_api.hpp"
#include "app/app.hpp"
#include "services/tag_cleaner.hpp"
#include "support/audio.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "base/fsutil.hpp"
#include "base/paths.hpp"
#include "tessera/tags/tagfiles.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "services/filing_settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace tagfiles = tessera::tagfiles;
using nlohmann::json;
using testing_support::TempDir;
using testing_support::write_file;

// Drives the cleaner's routes on an application rooted in a temporary folder. Building is left to
// start rather than SetUp, so that a test can first lay out files, write a library or prepare a
// replacement world. A test calls start before any post, because web is null until then.
class CleanerRoutes : public ::testing::Test {
 protected:
  // The world holds the rekordbox lookups used when filing. Left empty, the application uses its
  // own, which the test on the real library relies on.
  void start(services::CleanerWorld world = {}) {
    write_file(root / "static/index.html", "<body></body>");
    app::Options options;
    options.edition = "perso";
    options.root = root.path();
    options.mix.library_root = root / "memoire";
    options.rangement = std::move(world);
    options.cleaner_journal = root / "support" / "cleaner-journal.json";
    web = app::build_app(std::move(options));
  }

  // Takes the body as raw text so that malformed JSON can be sent too. It only reads web and
  // builds its own request, which lets several threads call it at once.
  web::Response post(const std::string& path, const std::string& body) {
    web::Request req;
    req.method = "POST";
    req.path = path;
    req.body = body;
    req.headers.emplace("Host", "127.0.0.1:5000");
    req.headers.emplace("Content-Type", "application/json");
    return web->application().handle(req);
  }
  // For bodies that are valid JSON both ways: parse throws, and so fails the test, if the answer
  // is not JSON.
  json post_json(const std::string& path, const json& body, int expected_status = 200) {
    const auto r = post(path, body.dump());
    EXPECT_EQ(r.status, expected_status) << r.body;
    return json::parse(r.body);
  }

  // A short tagged mp3 (one tone made by ffmpeg per test, copied for the others).
  fs::path track(const fs::path& path, const std::string& artist, const std::string& title) {
    // copy_file throws on an existing target, so a path can be used once per test. Every track
    // gets the genre "House", while an empty artist or title is passed on as it is.
    fs::create_directories(path.parent_path());
    const fs::path tone = root / "tone.mp3";
    if (!fs::exists(tone)) testing_support::make_tone(tone, 440, 0.2);
    fs::copy_file(tone, path);
    tagfiles::Fields fields;
    fields.insert_or_assign("artist", artist);
    fields.insert_or_assign("title", title);
    fields.insert_or_assign("genre", "House");
    tagfiles::write_fields(path, fields);
    return path;
  }

  // Destroyed after web, being declared first, so the application never outlives its folder's
  // object.
  TempDir root;
  std::unique_ptr<app::WebApp> web;
};

std::string error_of(const web::Response& r) { return json::parse(r.body).value("error", std::string("<none>")); }

// The order of the three stages matters. Apply is first tried with no scope, then refused scans
// must leave it that way, and only after a successful scan can apply's own body checks be reached.
TEST_F(CleanerRoutes, RequestChecks) {
  start();
  // Apply before any scan: 409 whatever the body.
  for (const std::string body : {"", "not json", R"({"items": 3})", R"({"items": []})"}) {
    // The missing scope is checked ahead of the body, so even "not json" gets 409 and not 400.
    const auto r = post("/api/cleaner/apply", body);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(error_of(r), "Analysez d'abord un dossier ou des morceaux.");
  }
  struct Case {
    std::string body;
    std::string error;
  };
  // The presence of "files" alone selects the selection mode: with null it still gives the
  // selection error, although a usable "folder" stands beside it. One element that is not a text
  // refuses the whole list. An empty body is read like an empty object, and a folder that is
  // blank, null or a number counts as not found.
  const std::vector<Case> scans = {
      {R"({"files": []})", "Aucun morceau sélectionné."},
      {R"({"files": "a.mp3"})", "Aucun morceau sélectionné."},
      {R"({"files": ["a.mp3", 3]})", "Aucun morceau sélectionné."},
      {R"({"files": null, "folder": "/"})", "Aucun morceau sélectionné."},
      {R"({})", "Dossier introuvable. Vérifie le chemin."},
      {"", "Dossier introuvable. Vérifie le chemin."},
      {R"({"folder": "   "})", "Dossier introuvable. Vérifie le chemin."},
      {R"({"folder": null})", "Dossier introuvable. Vérifie le chemin."},
      {R"({"folder": "/nowhere/at/all"})", "Dossier introuvable. Vérifie le chemin."},
      {R"({"folder": 12})", "Dossier introuvable. Vérifie le chemin."},
  };
  for (const auto& c : scans) {
    SCOPED_TRACE(c.body);
    const auto r = post("/api/cleaner/scan", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), c.error);
  }
  EXPECT_EQ(web->cleaner().scope(), nullptr);  // refused scans set no scope

  // An empty folder is enough to set a scope, so this part needs no audio and no ffmpeg.
  fs::create_directories(root / "vide");
  post_json("/api/cleaner/scan", {{"folder", (root / "vide").string()}});
  // A single element that is not an object refuses the whole request, even when it follows a valid
  // one.
  for (const std::string body : {R"({})", R"({"items": {}})", R"({"items": [1]})", R"({"items": [{}, "x"]})"}) {
    SCOPED_TRACE(body);
    const auto r = post("/api/cleaner/apply", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), "Liste de corrections invalide.");
  }
  // An empty list is valid, unlike a missing one. It leaves nothing behind for undo, which answers
  // 0 rather than an error.
  EXPECT_EQ(post_json("/api/cleaner/apply", {{"items", json::array()}}), (json{{"results", json::array()}}));
  EXPECT_EQ(post_json("/api/cleaner/undo", json::object()), (json{{"restored", 0}}));
}

// Undo is called here without a scan: unlike apply, it does not depend on a scope.
TEST_F(CleanerRoutes, AnUnreadableJournalIsAnswered500AndLeftAsItIs) {
  start();
  const fs::path journal = root / "support" / "cleaner-journal.json";
  // Not valid JSON, since the object is closed by a bracket.
  write_file(journal, "[[{]");
  const auto r = post("/api/cleaner/undo", "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(error_of(r), "Journal d'annulation illisible (cleaner-journal.json) : rien n'a été modifié.");
  // Compared byte for byte: replacing the damaged journal with an empty one would lose whatever
  // batches could still be recovered from it.
  EXPECT_EQ(base::fsutil::read_file(journal), "[[{]");
}

TEST_F(CleanerRoutes, FolderScanApplyAndUndoRestoreNamesAndTagsExactly) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  start();
  const fs::path folder = root / "Musique";
  // With empty artist and title tags, the scan has to take both from the file name: "01 -
  // mara_lind - blue hour" loses its number and its underscore and gives "mara lind" and "blue
  // hour".
  const fs::path file = track(folder / "01 - mara_lind - blue hour.mp3", "", "");
  const fs::path other = track(root / "Ailleurs" / "x.mp3", "Kai", "Other");
  // Taken from the file rather than assumed, so that undo is held to what was really stored, empty
  // tags included.
  const auto before = tagfiles::read_fields(file);

  // The unknown member must not make the request fail.
  const json scan = post_json("/api/cleaner/scan", {{"folder", folder.string()}, {"ignored", true}});
  EXPECT_EQ(scan["folder"], folder.string());
  EXPECT_EQ(scan["selection"], false);
  EXPECT_EQ(scan["truncated"], false);
  ASSERT_EQ(scan["files"].size(), 1u);
  EXPECT_EQ(scan["files"][0]["new_name"], "mara lind - blue hour.mp3");
  EXPECT_EQ(scan["files"][0]["new_artist"], "mara lind");

  // The values sent differ in case from the scan's proposals, which shows that apply writes what
  // the page sends and not what the scan suggested.
  const json items = {
      {{"path", file.string()}, {"artist", "Mara Lind"}, {"title", "Blue Hour"}, {"extra", {{"genre", "Deep House"}}}},
      {{"path", other.string()}, {"artist", "Kai"}, {"title", "Changed"}},
  };
  const json applied = post_json("/api/cleaner/apply", {{"items", items}});
  ASSERT_EQ(applied["results"].size(), 2u);
  const fs::path renamed = folder / "Mara Lind - Blue Hour.mp3";
  EXPECT_EQ(applied["results"][0], (json{{"path", file.string()}, {"new_path", renamed.string()}, {"status", "ok"},
                                         {"message", ""}}));
  EXPECT_EQ(applied["results"][1], (json{{"path", other.string()}, {"new_path", other.string()}, {"status", "skipped"},
                                         {"message", "Fichier hors de la sélection analysée."}}));
  EXPECT_FALSE(fs::exists(file));
  const auto after = tagfiles::read_fields(renamed);
  EXPECT_EQ(after.at("artist"), "Mara Lind");
  EXPECT_EQ(after.at("title"), "Blue Hour");
  EXPECT_EQ(after.at("genre"), "Deep House");
  // Read back from the file, because a "skipped" status alone would not prove that its tags were
  // left alone.
  EXPECT_EQ(tagfiles::read_fields(other).at("title"), "Other");

  // The count is of files restored: two items were sent, but the skipped one has nothing to
  // restore.
  EXPECT_EQ(post_json("/api/cleaner/undo", json::object()), (json{{"restored", 1}}));
  ASSERT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(renamed));
  const auto restored = tagfiles::read_fields(file);
  // Copied into vectors so that the entries are compared one by one in their stored order, names
  // and values both.
  EXPECT_EQ(std::vector<tagfiles::Fields::value_type>(restored.begin(), restored.end()),
            std::vector<tagfiles::Fields::value_type>(before.begin(), before.end()));
  // A batch is used up once undone, so the second call finds nothing.
  EXPECT_EQ(post_json("/api/cleaner/undo", json::object()), (json{{"restored", 0}}));
}

// The scope of a selection is its list of files, not the folder they share. The test looks at it
// through scanned_file, which answers a path in scope in its real_path form and nothing otherwise,
// then through apply.
TEST_F(CleanerRoutes, SelectionScanScopesOnlyTheChosenFiles) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  start();
  const fs::path chosen = track(root / "Sel" / "a.mp3", "A", "Un");
  const fs::path beside = track(root / "Sel" / "b.mp3", "B", "Deux");
  write_file(root / "Sel" / "notes.txt", "x");
  // The absent file is dropped without an error, and "files" wins over the "folder" sent with it.
  const json scan = post_json("/api/cleaner/scan", {{"files", {chosen.string(), (root / "Sel" / "absent.mp3").string()}},
                                                    {"folder", "/ignored"}});
  EXPECT_EQ(scan["folder"], "");
  EXPECT_EQ(scan["selection"], true);
  EXPECT_EQ(scan["truncated"], false);
  ASSERT_EQ(scan["files"].size(), 1u);

  // A reference to the application's live state, so the checks after the second scan see the new
  // scope without fetching it again.
  const auto& state = web->cleaner();
  EXPECT_EQ(services::scanned_file(state, chosen.string()), base::fsutil::real_path(chosen));
  EXPECT_EQ(services::scanned_file(state, beside.string()), std::nullopt);
  EXPECT_EQ(services::scanned_file(state, std::string()), std::nullopt);

  // The extra pair of braces makes items a list of one object. Without it the object itself would
  // be sent and refused as an invalid list.
  const json applied = post_json("/api/cleaner/apply", {{"items", {{{"path", beside.string()}, {"artist", "B"},
                                                                     {"title", "Trois"}}}}});
  EXPECT_EQ(applied["results"][0]["message"], "Fichier hors de la sélection analysée.");

  // After a folder scan: any audio file below it, never a non-audio one.
  post_json("/api/cleaner/scan", {{"folder", (root / "Sel").string()}});
  // The folder scan has replaced the selection: this file was refused just before and is now in
  // scope.
  EXPECT_EQ(services::scanned_file(state, beside.string()), base::fsutil::real_path(beside));
  EXPECT_EQ(services::scanned_file(state, (root / "Sel" / "notes.txt").string()), std::nullopt);
  EXPECT_EQ(services::scanned_file(state, (root / "Sel" / "absent.mp3").string()), std::nullopt);
}

// The rekordbox side is replaced by three small functions, so that each refusal can be provoked by
// an item of its own, with no database.
TEST_F(CleanerRoutes, FilingChecksComeBeforeAnyFileIsTouched) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  // Captured by reference, so changing it later still reaches the copy of the world held by the
  // application. It has to outlive the requests.
  bool library_down = false;
  services::CleanerWorld world;
  world.current_library = [&] {
    if (library_down) throw tessera::rekordbox::RekordboxUnavailable("Base Rekordbox illisible : test");
    return std::make_shared<const tessera::rekordbox::Library>();
  };
  // Only "rangement" is a filing playlist here, so any other id leads to the refusal expected for
  // "autre".
  world.filing_folder = [this](const tessera::rekordbox::Library&, const std::string& id) -> std::optional<fs::path> {
    if (id == "rangement") return root / "Playlists" / "Rangement";
    return std::nullopt;
  };
  world.rekordbox_knows = [](const tessera::rekordbox::Library&, const fs::path& p) {
    return p.filename() == "connu.mp3";
  };
  start(world);
  const fs::path folder = root / "Tri";
  const fs::path busy = track(folder / "busy.mp3", "A", "Busy");
  const fs::path known = track(folder / "connu.mp3", "A", "Known");
  const fs::path wrong = track(folder / "wrong.mp3", "A", "Wrong");
  const fs::path filed = track(folder / "filed.mp3", "A", "Filed");
  const fs::path plain = track(folder / "plain.mp3", "A", "Plain");
  post_json("/api/cleaner/scan", {{"folder", folder.string()}});
  // Marks the file as still awaited from Mixed In Key. The path is given in its real_path form,
  // the same form scanned_file returns.
  web->cleaner().mik_add(base::fsutil::real_path(busy).string());

  auto item = [](const fs::path& p, const char* title, const char* playlist) {
    // The "folder" sent with each item names another place, while the expected paths ignore it:
    // the destination comes from the playlist or the file's own folder. A null playlist leaves the
    // member out, which is different from sending it empty.
    json i = {{"path", p.string()}, {"artist", "A"}, {"title", title}, {"folder", "/tmp/elsewhere"}};
    if (playlist != nullptr) i["playlist_id"] = playlist;
    return i;
  };
  // The refused items come first, so the two successes after them show that a refusal does not
  // stop the batch. The busy file is refused although it asks for no playlist.
  const json applied = post_json("/api/cleaner/apply", {{"items",
                                                         {item(busy, "Busy", nullptr), item(known, "Known", "rangement"),
                                                          item(wrong, "Wrong", "autre"), item(filed, "Filed", "rangement"),
                                                          item(plain, "Plain 2", "")}}});
  const auto& rows = applied["results"];
  ASSERT_EQ(rows.size(), 5u);
  struct Expected {
    fs::path path;
    std::string status;
    std::string message;
    fs::path new_path;
  };
  // A filed track is both moved and renamed, from Tri/filed.mp3 to Rangement/A - Filed.mp3. An
  // empty playlist id counts as none, so the plain track is renamed where it is.
  const std::vector<Expected> expected = {
      {busy, "skipped",
       "Mixed In Key n'a pas encore rendu ce morceau. Redemandez « Où le ranger ? » une fois son analyse finie.", busy},
      {known, "skipped",
       "Ce morceau est déjà dans Rekordbox : le déplacer casserait son lien. Ajoutez-le à la playlist depuis Rekordbox.",
       known},
      {wrong, "skipped", "Cette playlist n'est pas une playlist de rangement.", wrong},
      {filed, "ok", "", root / "Playlists" / "Rangement" / "A - Filed.mp3"},
      {plain, "ok", "", folder / "A - Plain 2.mp3"},
  };
  // For a refused row new_path is the original path, so the existence check also proves that the
  // file was not moved.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i]["path"], expected[i].path.string());
    EXPECT_EQ(rows[i]["status"], expected[i].status);
    EXPECT_EQ(rows[i]["message"], expected[i].message);
    EXPECT_EQ(rows[i]["new_path"], expected[i].new_path.string());
    EXPECT_TRUE(fs::exists(expected[i].new_path));
  }

  // With the library unreadable, filing items are refused with its message; plain ones go on.
  library_down = true;
  const json down = post_json("/api/cleaner/apply",
                              {{"items", {item(known, "Known", "rangement"), item(wrong, "Wrong 2", nullptr)}}});
  // The known track now gets the library's error instead of the "already in Rekordbox" message:
  // without a library that check cannot be made.
  EXPECT_EQ(down["results"][0]["message"], "Base Rekordbox illisible : test");
  EXPECT_EQ(down["results"][1]["status"], "ok");

  // Undo takes back the newest batch only.
  EXPECT_EQ(post_json("/api/cleaner/undo", json::object()), (json{{"restored", 1}}));
  // The second apply renamed only this file. The first one changed two, the filed and the plain
  // track, and the next undo brings those back together.
  EXPECT_TRUE(fs::exists(wrong));
  EXPECT_EQ(post_json("/api/cleaner/undo", json::object()), (json{{"restored", 2}}));
  EXPECT_TRUE(fs::exists(filed));
  EXPECT_TRUE(fs::exists(plain));
}

// The application's own rekordbox side: the collection at the rekordbox location, the
// user's filing settings, the filing root in the home folder.
TEST_F(CleanerRoutes, FilingIntoAPlaylistFolderOfTheRealLibrary) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  namespace rb = testing_support::rekordbox;
  // Held for the whole test, because the library is read by the later requests and not only while
  // the application is built.
  testing_support::ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  // The destination expected below holds for default filing settings, so a settings file left
  // behind must go. A missing file is not an error here.
  fs::remove(services::SETTINGS_FILE());
  const fs::path folder = root / "Arrivages";
  const fs::path known = track(folder / "connu.mp3", "A", "Known");
  const fs::path filed = track(folder / "filed.mp3", "A", "Filed");
  const fs::path top = track(folder / "top.mp3", "A", "Top");
  const fs::path db = tessera::rekordbox::REKORDBOX_DB();
  // Clears an earlier library before the builder writes its own in the same place.
  fs::remove_all(db.parent_path());
  rb::LibraryBuilder builder(db.parent_path());
  // "Deep: House" sits inside "Genres" while "Top" has no parent. That difference decides which of
  // the two can receive files.
  const std::string genres = builder.add_playlist({.name = "Genres", .attribute = 1});
  const std::string deep = builder.add_playlist({.name = "Deep: House", .parent_id = genres});
  const std::string top_level = builder.add_playlist({.name = "Top"});
  // The collection stores the resolved path, so that the application can recognise the scanned
  // file as one it already holds.
  const std::string song = builder.add_track({.title = "Known", .folder_path = base::fsutil::real_path(known).string()});
  builder.add_entry({.playlist_id = deep, .content_id = song});
  // The database must be written exactly where the application looks, otherwise every filing below
  // would fail for a missing library instead of the reason tested.
  ASSERT_EQ(builder.write(), db);
  start();
  post_json("/api/cleaner/scan", {{"folder", folder.string()}});

  auto item = [](const fs::path& p, const char* title, const std::string& playlist) {
    return json{{"path", p.string()}, {"artist", "A"}, {"title", title}, {"playlist_id", playlist}};
  };
  const json applied = post_json(
      "/api/cleaner/apply",
      {{"items", {item(known, "Known", deep), item(top, "Top", top_level), item(filed, "Filed", deep)}}});
  const auto& rows = applied["results"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["message"],
            "Ce morceau est déjà dans Rekordbox : le déplacer casserait son lien. Ajoutez-le à la playlist depuis "
            "Rekordbox.");
  EXPECT_EQ(rows[1]["message"], "Cette playlist n'est pas une playlist de rangement.");
  // The parent playlist becomes a folder level, and the colon, replaced by a dash, turns "Deep:
  // House" into "Deep- House".
  const fs::path destination = base::paths::home() / "Music" / "Playlists" / "Genres" / "Deep- House" / "A - Filed.mp3";
  EXPECT_EQ(rows[2]["status"], "ok") << rows[2];
  EXPECT_EQ(rows[2]["new_path"], destination.string());
  EXPECT_TRUE(fs::exists(destination));
  EXPECT_FALSE(fs::exists(filed));
  EXPECT_TRUE(fs::exists(known));
  EXPECT_TRUE(fs::exists(top));

  // Without the database every filing item is refused with the library's message.
  fs::remove_all(db.parent_path());
  // The same application has already read the library once, so this also shows that its loss is
  // noticed and an earlier copy is not used for filing.
  const json down = post_json("/api/cleaner/apply", {{"items", {item(top, "Top", deep)}}});
  EXPECT_EQ(down["results"][0]["message"], tessera::rekordbox::missing_library_text(tessera::rekordbox::REKORDBOX_DB()));
  EXPECT_TRUE(fs::exists(top));

  // Undo brings the filed file back from its playlist folder.
  EXPECT_EQ(post_json("/api/cleaner/undo", json::object()), (json{{"restored", 1}}));
  EXPECT_TRUE(fs::exists(filed));
  EXPECT_FALSE(fs::exists(destination));
}

// Six applies run at once on different files, each recording a batch in the one journal. If two of
// them overwrote each other's entry, fewer than six files would come back.
TEST_F(CleanerRoutes, ConcurrentAppliesKeepEveryBatchForUndo) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  start();
  const fs::path folder = root / "Par";
  std::vector<fs::path> files;
  for (int i = 0; i < 6; ++i) files.push_back(track(folder / ("t" + std::to_string(i) + ".mp3"), "A", "T"));
  post_json("/api/cleaner/scan", {{"folder", folder.string()}});
  std::vector<std::future<web::Response>> runs;
  for (std::size_t i = 0; i < 6; ++i) {
    const json body = {{"items", {{{"path", files[i].string()}, {"artist", "A"}, {"title", "N" + std::to_string(i)}}}}};
    // The async policy forces real threads; a deferred call would run inside get, one after
    // another. The body is captured by copy because it ends with the loop's turn, and keeping the
    // futures avoids waiting for each run at once.
    runs.push_back(std::async(std::launch::async, [this, body] { return post("/api/cleaner/apply", body.dump()); }));
  }
  // Waits for every apply before the first undo, so that all the batches are in the journal.
  for (auto& r : runs) EXPECT_EQ(r.get().status, 200);
  // The order of the batches is unpredictable, so only the sum is checked: six undos of one file
  // each.
  int restored = 0;
  for (int i = 0; i < 6; ++i) restored += post_json("/api/cleaner/undo", json::object())["restored"].get<int>();
  EXPECT_EQ(restored, 6);
  for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << f;
}

TEST_F(CleanerRoutes, ApplyHandlesAtMostFiveThousandItems) {
  start();
  fs::create_directories(root / "Vide");
  post_json("/api/cleaner/scan", {{"folder", (root / "Vide").string()}});
  // One item above the limit. The files do not exist, so each item is cheap to refuse and ffmpeg
  // is not needed.
  json items = json::array();
  for (int i = 0; i < 5001; ++i)
    items.push_back({{"path", (root / "Vide" / ("absent" + std::to_string(i) + ".mp3")).string()}, {"title", "x"}});
  const json applied = post_json("/api/cleaner/apply", {{"items", items}});
  // The surplus item is dropped without an error or a row of its own. ASSERT, because the next
  // line reads the last row, index 4999.
  ASSERT_EQ(applied["results"].size(), 5000u);
  EXPECT_NE(applied["results"][4999]["status"], "ok");
}

TEST_F(CleanerRoutes, FolderScanExpandsTheHomeFolder) {
  start();
  // Harmless if the folder exists. The empty list expected below needs it to hold no audio: the
  // real library test files a track under it, then takes it back with undo.
  fs::create_directories(base::paths::home() / "Music");
  // The spaces around the path are trimmed before the tilde is expanded; the answer gives the full
  // path.
  const json scan = post_json("/api/cleaner/scan", {{"folder", " ~/Music "}});
  EXPECT_EQ(scan["folder"], (base::paths::home() / "Music").string());
  EXPECT_EQ(scan["files"], json::array());
}

}  // namespace
