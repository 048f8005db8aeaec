// The /api/rekordbox routes over a generated library: the signature, the tree with its
// unsorted count, the excluded folders and the playlist choice, the suggestion pages with
// their bounds, sources and sureness, the filing targets, and a filing applied and undone
// (checked in master.db and masterPlaylists6.xml), refused, or not undone after a change.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

#include "api/rekordbox_api.hpp"
#include "base/fsutil.hpp"
#include "support/api_calls.hpp"
#include "tessera/filing/rangement_classement.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"
#include "services/collection.hpp"
#include "services/filing_suggestions.hpp"
#include "services/filing_settings.hpp"
#include "services/last_write.hpp"

namespace {

namespace fs = std::filesystem;
using batch_testing::BatchLibrary;
namespace rb = testing_support::rekordbox;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Beside the batch library's tracks 1-4 ("Set" 10 and "Chill" 11 at the top, "Dedans" 21
// in "Dossier" 20): folder 30 "House" with "Deep" 31 (track 5) and "Tech" 32 (track 6),
// folder 40 "Events" with "Mariage" 41 (track 7), and track 8 in no playlist. Default
// targets: 21, 31, 32; unsorted: 1, 2, 3, 4, 7, 8.
class RekordboxRoutes : public ::testing::Test {
 protected:
  // `more`: rows a test adds to the library before it is written.
  explicit RekordboxRoutes(const std::function<void(rb::LibraryBuilder&)>& more = {})
      : data_("XDG_DATA_HOME", (home_.path() / "data").c_str()),
        home_env_("HOME", home_.path().c_str()),
        app_("test") {
    // Tracks 5 and 8 share genre and tempo (12400 is 124.00 BPM), so Huit has a close neighbour
    // already filed in Deep. Many tests rest on that pair. Sept is given no tempo here and takes
    // the builder's own default, which is a known value and not an empty one.
    auto& b = lib_.builder;
    b.add_track({.id = "5", .title = "Cinq", .genre = "House", .bpm_x100 = 12400, .folder_path = "/m/cinq.mp3"});
    b.add_track({.id = "6", .title = "Six", .genre = "Techno", .bpm_x100 = 13500, .folder_path = "/m/six.mp3"});
    b.add_track({.id = "7", .title = "Sept", .genre = "House", .folder_path = "/m/sept.mp3"});
    b.add_track({.id = "8", .title = "Huit", .genre = "House", .bpm_x100 = 12400, .folder_path = "/m/huit.mp3"});
    b.add_playlist({.id = "30", .name = "House", .attribute = 1, .seq = 4});
    b.add_playlist({.id = "31", .name = "Deep", .parent_id = "30", .seq = 1});
    b.add_playlist({.id = "32", .name = "Tech", .parent_id = "30", .seq = 2});
    b.add_playlist({.id = "40", .name = "Events", .attribute = 1, .seq = 5});
    b.add_playlist({.id = "41", .name = "Mariage", .parent_id = "40", .seq = 1});
    b.add_entry({.playlist_id = "31", .content_id = "5", .track_no = 1});
    b.add_entry({.playlist_id = "32", .content_id = "6", .track_no = 1});
    b.add_entry({.playlist_id = "41", .content_id = "7", .track_no = 1});
    // The extra rows must go in before write(), which puts the library on disk. The cache is built
    // after it, on the path of the finished database.
    if (more) more(b);
    lib_.write();
    cache_ = std::make_shared<services::LibraryCache>(lib_.db(), home_.path() / "snapshot");
  }

  // Each test calls this once before its first request, choosing its sound source there. With none
  // given, the callback throws, so the tests that mount without one also exercise the route's
  // handling of a failed index.
  void mount(std::function<std::shared_ptr<const tessera::anlz::SoundIndex>(const api::Library&)> sound = nullptr) {
    api::rekordbox_api::World world;
    // The path is asked from the library fixture at each call, through `this`, so the callbacks
    // are valid only while the fixture lives. The cache is captured as a shared pointer instead
    // and holds its own reference.
    world.database = [this] { return lib_.db(); };
    world.backup_dir = [this] { return lib_.backups; };
    world.library = [cache = cache_] { return cache->get(); };
    world.sound = sound ? std::move(sound) : [](const api::Library&) -> std::shared_ptr<const tessera::anlz::SoundIndex> {
      throw std::runtime_error("pas d'index");
    };
    world.batch_world = lib_.world;
    // An empty process listing means that Rekordbox is not running, so an undo in these tests is
    // never refused for that reason. The filing side has its own listing, in the batch world.
    world.restore_world.processes = [] { return std::string(); };
    app_.mount(api::rekordbox_bp(world));
  }

  // Gives the status and the parsed body together. An empty `body` is itself a case under test:
  // the suggestion route takes it as all defaults, while the settings route refuses it.
  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& body = "") {
    return testing_support::call_json(app_, method, path, body);
  }
  std::pair<int, json> post(const std::string& path, const std::string& body = "") { return call("POST", path, body); }
  // Drops the status, so a test that cares about a GET's status goes through call() instead.
  json get(const std::string& path) { return call("GET", path).second; }

  // Opens the library again at each call, so the assertion sees what is stored in the database and
  // not what the route's cache remembers.
  std::vector<std::string> entries_of(const std::string& playlist) {
    return testing_support::entries_of(lib_.open(), playlist);
  }
  // Keeps the order of the rows, which the paging tests compare. An id sent as a number would make
  // get<std::string> throw, so this also holds the routes to text ids.
  static std::vector<std::string> ids_of(const json& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row["id"].get<std::string>());
    return out;
  }
  // The pointer aims inside `row`, so the caller must keep that JSON alive in a named variable
  // while using it. A null result means that the playlist is not proposed for this track.
  static const json* suggestion(const json& row, const std::string& playlist) {
    for (const auto& s : row["suggestions"]) {
      if (s["playlist_id"] == playlist) return &s;
    }
    return nullptr;
  }

  // The declaration order matters: both environment overrides are built from home_.path(), so
  // home_ must come first. Destruction runs the other way, so the variables are released before
  // the directory they point into.
  TempDir home_;
  ScopedEnv data_;
  ScopedEnv home_env_;
  BatchLibrary lib_;
  std::shared_ptr<services::LibraryCache> cache_;
  web::Application app_;
};

// ---------------------------------------------------------------------------
// Signature, tree and settings

TEST_F(RekordboxRoutes, SignatureTellsWhetherTheLibraryIsThere) {
  mount();
  auto answer = get("/api/rekordbox/signature");
  EXPECT_EQ(answer["available"], true);
  EXPECT_EQ(answer["signature"], tessera::rekordbox::signature_text(lib_.db()));
  // "null" is the text given for a library that is not there. Without this check the comparison
  // above would also hold if both sides had failed to find the database.
  EXPECT_NE(answer["signature"], "null");

  // The file goes away after the mount, so the routes have to notice it at the next request. The
  // signature route still answers with a plain "not available", while the tree, which needs the
  // content, answers 503.
  fs::remove(lib_.db());
  answer = get("/api/rekordbox/signature");
  EXPECT_EQ(answer, json({{"available", false}, {"signature", "null"}}));
  const auto [status, body] = call("GET", "/api/rekordbox/library");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body, json({{"error", std::string(services::kRekordboxMissing)}}));
}

TEST_F(RekordboxRoutes, TreeShowsTheDefaultExclusionsAndTheUnsortedCount) {
  mount();
  const auto tree = get("/api/rekordbox/library");
  EXPECT_EQ(tree["track_count"], 8);
  // Of the 8 tracks only 5 and 6 sit in target playlists, which leaves 6. Track 7 is in Mariage,
  // but its folder Events is excluded by default, so it still counts as unsorted.
  EXPECT_EQ(tree["unsorted_count"], 6);
  EXPECT_EQ(tree["choix_fait"], false);
  EXPECT_EQ(tree["signature"], tessera::rekordbox::signature_text(lib_.db()));
  // The empty name stands for the playlists at the top level, outside any folder. It comes first
  // in the list and can be excluded like a real folder; the other tests rely on these positions
  // when they index into `folders`.
  const json folders = json::array({{{"name", ""}, {"excluded", true}},
                                    {{"name", "Dossier"}, {"excluded", false}},
                                    {{"name", "House"}, {"excluded", false}},
                                    {{"name", "Events"}, {"excluded", true}}});
  EXPECT_EQ(tree["folders"], folders);
  std::map<std::string, std::pair<std::string, bool>> shown;
  // Folded into a map by id so that the checks below do not depend on the order in which the tree
  // lists its playlists.
  for (const auto& p : tree["playlists"]) shown[p["id"]] = {p["folder"], p["is_target"]};
  EXPECT_EQ(shown["10"], std::make_pair(std::string(), false));
  EXPECT_EQ(shown["31"], std::make_pair(std::string("House"), true));
  EXPECT_EQ(shown["30"], std::make_pair(std::string(), false));  // a folder is never a target
  EXPECT_EQ(shown["41"], std::make_pair(std::string("Events"), false));
}

TEST_F(RekordboxRoutes, SavingNoExcludedFolderMakesEveryPlaylistATarget) {
  mount();
  // An empty list is a real setting and differs from having no setting: it lifts the default
  // exclusions of the top level and of Events instead of bringing them back.
  const auto [status, body] = post("/api/rekordbox/settings", R"({"excluded_folders": []})");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body, json({{"excluded_folders", json::array()}}));
  const auto tree = get("/api/rekordbox/library");
  EXPECT_EQ(tree["unsorted_count"], 1);  // only track 8, held by no playlist
  // Position 0 is the top level, excluded by default and now open.
  EXPECT_EQ(tree["folders"][0]["excluded"], false);
  // Duplicates and unknown names are kept as sent.
  const auto kept = post("/api/rekordbox/settings", R"({"excluded_folders": ["Zut", "Zut", "events"]})");
  EXPECT_EQ(kept.second["excluded_folders"], json({"Zut", "Zut", "events"}));
  // The saved "events" does not exclude "Events": folder names are matched with their case. "Zut"
  // matches no folder and has no effect on the tree.
  EXPECT_EQ(get("/api/rekordbox/library")["folders"][3], json({{"name", "Events"}, {"excluded", false}}));
}

TEST_F(RekordboxRoutes, BadFolderListsAreRefusedAndSaveNothing) {
  mount();
  // In turn: a string where a list is expected, a list with one element that is not text, a
  // missing key, and an empty body. One bad element refuses the whole list.
  for (const std::string& body : std::vector<std::string>{R"({"excluded_folders": "House"})",
                                                        R"({"excluded_folders": ["a", 3]})", R"({})", ""}) {
    SCOPED_TRACE(body);
    const auto [status, answer] = post("/api/rekordbox/settings", body);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(answer["error"], "Liste de dossiers invalide.");
    // Checked inside the loop, so that a file left by one body is reported under that body's
    // trace.
    EXPECT_FALSE(fs::exists(services::SETTINGS_FILE()));
  }
}

TEST_F(RekordboxRoutes, ADamagedSettingsFileIsSetAsideNotOverwritten) {
  mount();
  fs::create_directories(services::SETTINGS_FILE().parent_path());
  // The JSON stops in the middle of a value, as a write cut short would leave it. The folder has
  // to be created by hand because nothing has been saved yet in this test.
  testing_support::write_file(services::SETTINGS_FILE(), "{\"playlists\": {\"31\": tr");
  ASSERT_EQ(post("/api/rekordbox/settings", R"({"excluded_folders": ["House"]})").first, 200);
  std::vector<std::string> aside;
  // The copy's name has a suffix that the test does not know in advance, so the directory is
  // searched by prefix; rfind(prefix, 0) == 0 means "starts with".
  for (const auto& e : fs::directory_iterator(services::SETTINGS_FILE().parent_path())) {
    const auto name = e.path().filename().string();
    if (name.rfind("rekordbox-settings.json.abime-", 0) == 0) aside.push_back(testing_support::read_file(e.path()));
  }
  // Exactly one copy is expected, holding the damaged text byte for byte, so whatever the user had
  // in it can still be recovered.
  EXPECT_EQ(aside, std::vector<std::string>{"{\"playlists\": {\"31\": tr"});
  EXPECT_EQ(services::excluded_folders(), std::vector<std::string>{"House"});
}

TEST_F(RekordboxRoutes, ThePlaylistChoiceIsShownSavedAndCounted) {
  mount();
  auto screen = get("/api/rekordbox/choix");
  EXPECT_EQ(screen["choix_fait"], false);
  // "avant" is 3 here, as many as the default targets 21, 31 and 32. It is given only while no
  // choice has been saved, and becomes null further down.
  EXPECT_EQ(screen["avant"], 3);
  std::size_t ticked = 0;
  for (const auto& p : screen["playlists"]) {
    // Until a choice is saved, each box shows its default tick, so "coche" and "pre" agree on
    // every row. Only a saved answer can make them differ.
    EXPECT_EQ(p["coche"], p["pre"]) << p["playlist_id"];
    // The two top-level playlists and Mariage are the ones flagged as events.
    EXPECT_EQ(p["evenement"], p["playlist_id"] == "10" || p["playlist_id"] == "11" || p["playlist_id"] == "41");
    if (p["playlist_id"] == "32") {
      // "chemin" lists the names of the enclosing folders, so a playlist at the top level has an
      // empty array and not a null.
      EXPECT_EQ(p["chemin"], json({"House"}));
    }
    if (p["playlist_id"] == "10") {
      EXPECT_EQ(p["chemin"], json::array());
    }
    // Counted from the answer instead of written as a constant, to work out below how many targets
    // a partial choice should leave.
    if (p["pre"] == true) ++ticked;
  }
  // The four bodies are a number in place of a boolean, an array in place of an object, a null,
  // and a missing key. The number 1 is not accepted as true here, although the suggestion route
  // does take true as the offset 1.
  for (const char* refused : {R"({"playlists": {"31": 1}})", R"({"playlists": [true]})", R"({"playlists": null})", "{}"}) {
    const auto [status, answer] = post("/api/rekordbox/choix", refused);
    EXPECT_EQ(status, 400) << refused;
    EXPECT_EQ(answer["error"], "Choix de playlists invalide.") << refused;
  }
  EXPECT_FALSE(fs::exists(services::SETTINGS_FILE()));

  // Returns a copy of the row, unlike suggestion(), so it can be used on an answer that is about
  // to be replaced. An unknown id gives a JSON null.
  const auto entry = [](const json& shown, const std::string& id) {
    for (const auto& p : shown["playlists"]) {
      if (p["playlist_id"] == id) return p;
    }
    return json();
  };
  const auto pre31 = entry(screen, "31")["pre"].get<bool>();
  // 30 is a folder and 999 does not exist. Neither makes the request fail: both are dropped, and
  // only the answer for 31 reaches the settings.
  const auto [status, saved] = post("/api/rekordbox/choix", R"({"playlists": {"31": false, "30": true, "999": true}})");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(saved["choix_fait"], true);
  // Playlists missing from the request keep their default tick, so the number of targets falls by
  // one at most: by one if 31 was ticked by default, by none otherwise.
  EXPECT_EQ(saved["cibles"], ticked - (pre31 ? 1 : 0));
  EXPECT_EQ(services::settings()["playlists"], ordered_json({{"31", false}}));
  screen = get("/api/rekordbox/choix");
  EXPECT_EQ(screen["choix_fait"], true);
  EXPECT_TRUE(screen["avant"].is_null());
  EXPECT_EQ(entry(screen, "31")["coche"], false);
  // 32 was not part of the saved choice, so its box still follows the default.
  EXPECT_EQ(entry(screen, "32")["coche"], entry(screen, "32")["pre"]);
}

TEST_F(RekordboxRoutes, InChoiceModeExcludingAFolderUnticksItsPlaylists) {
  mount();
  // Once a playlist choice is saved, the ticks are what counts, so a later change of excluded
  // folders has to be carried over into them. This test looks at the stored ticks and then at the
  // tree.
  ASSERT_EQ(post("/api/rekordbox/choix", R"({"playlists": {"21": true, "31": true, "32": true}})").first, 200);
  ASSERT_EQ(post("/api/rekordbox/settings", R"({"excluded_folders": ["House", "", "Events"]})").first, 200);
  // 31 and 32 were explicitly ticked and are turned off with House. 21 stays on because Dossier is
  // not in the list. 10 was never sent, yet gets a stored false, because the empty name covers the
  // top level.
  const auto stored = services::settings()["playlists"];
  EXPECT_EQ(stored["31"], false);
  EXPECT_EQ(stored["32"], false);
  EXPECT_EQ(stored["21"], true);
  EXPECT_EQ(stored["10"], false);
  const auto tree = get("/api/rekordbox/library");
  EXPECT_EQ(tree["folders"][2], json({{"name", "House"}, {"excluded", true}}));
  EXPECT_EQ(tree["folders"][1], json({{"name", "Dossier"}, {"excluded", false}}));
}

TEST_F(RekordboxRoutes, TargetsListTheFilingPlaylistsWithTheirFolders) {
  mount();
  // With every exclusion lifted, the folder setting no longer hides anything, so whatever is still
  // missing from the list is missing because it is an event playlist.
  ASSERT_EQ(post("/api/rekordbox/settings", R"({"excluded_folders": []})").first, 200);
  const auto targets = get("/api/rekordbox/targets")["playlists"];
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& t : targets) {
    listed.emplace_back(t["playlist_id"], t["folder"]);
    EXPECT_FALSE(t["destination"].get<std::string>().empty());
  }
  // The top-level playlists and Mariage are events: never filing targets.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"21", "Dossier"}, {"31", "House"}, {"32", "House"}}));
}

// ---------------------------------------------------------------------------
// Suggestions

TEST_F(RekordboxRoutes, SuggestionPagesAreBoundedAsTheyShouldBe) {
  mount();
  // No body at all: the route falls back on the unsorted tracks, from the first one, with a page
  // large enough for all six.
  auto [status, page] = post("/api/rekordbox/suggest");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(page["total"], 6);
  EXPECT_EQ(page["offset"], 0);
  EXPECT_EQ(ids_of(page["rows"]), (std::vector<std::string>{"1", "2", "3", "4", "7", "8"}));

  struct Case {
    std::string body;
    std::int64_t offset;
    std::vector<std::string> ids;
  };
  // The cases pin how odd values are read. A limit of 0 means the default, a negative one is
  // raised to 1, and a negative offset becomes 0. The number 2.9 is cut to 2, " 5 " is read
  // without its spaces, and true counts as 1. An offset past the end is sent back as given, with
  // no rows. A source may be a number or text; a folder or an unknown name gives an empty page.
  const std::vector<Case> cases = {
      {R"({"limit": 0})", 0, {"1", "2", "3", "4", "7", "8"}},
      {R"({"limit": -5})", 0, {"1"}},
      {R"({"limit": 1000, "offset": 4})", 4, {"7", "8"}},
      {R"({"offset": -3, "limit": 2})", 0, {"1", "2"}},
      {R"({"offset": 2.9, "limit": 1})", 2, {"3"}},
      {R"({"offset": " 5 ", "limit": "1"})", 5, {"8"}},
      {R"({"offset": true, "limit": 1})", 1, {"2"}},
      {R"({"offset": 99})", 99, {}},
      {R"({"source": 31})", 0, {"5"}},
      {R"({"source": "30"})", 0, {}},
      {R"({"source": "nulle part"})", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The two names are reused for each case; std::tie assigns into them, which works because the
    // structured binding above was not declared const.
    std::tie(status, page) = post("/api/rekordbox/suggest", c.body);
    ASSERT_EQ(status, 200);
    EXPECT_EQ(page["offset"], c.offset);
    EXPECT_EQ(ids_of(page["rows"]), c.ids);
  }
  // "total" is the size of the source and not of the page: a folder holds no tracks and gives 0,
  // while an offset past the end leaves the 6 untouched.
  EXPECT_EQ(post("/api/rekordbox/suggest", R"({"source": "30"})").second["total"], 0);
  EXPECT_EQ(post("/api/rekordbox/suggest", R"({"offset": 99})").second["total"], 6);
  // Text must spell a whole number, so "2.5" is refused although the bare number 2.9 is accepted
  // above. These requests answer 400 instead of falling back on a default.
  for (const std::string body : {R"({"offset": "douze"})", R"({"limit": "2.5"})", R"({"offset": [1]})"}) {
    const auto refused = post("/api/rekordbox/suggest", body);
    EXPECT_EQ(refused.first, 400) << body;
    EXPECT_EQ(refused.second["error"], "Paquet invalide.");
  }
}

TEST_F(RekordboxRoutes, RowsCarryTheTrackAndItsMetadataProposals) {
  mount();  // the sound index fails: the page still answers, without "son"
  const auto rows = post("/api/rekordbox/suggest").second["rows"];
  // Huit is the last of the six unsorted rows. The id is asserted first, so a change in the order
  // fails there and not on some unrelated field.
  const json& huit = rows[5];
  ASSERT_EQ(huit["id"], "8");
  EXPECT_EQ(huit["title"], "Huit");
  EXPECT_EQ(huit["genre"], "House");
  EXPECT_EQ(huit["playable"], true);
  EXPECT_EQ(huit["playlists"], json::array());
  EXPECT_EQ(huit["weak"], false);  // genre, tempo and year
  ASSERT_FALSE(huit["suggestions"].empty());
  // Cinq has the same genre and the same tempo as Huit and is filed in Deep, which puts 31 ahead
  // and makes Cinq its only example.
  const json& first = huit["suggestions"][0];
  EXPECT_EQ(first["playlist_id"], "31");
  EXPECT_EQ(first["name"], "Deep");
  EXPECT_EQ(first["folder"], "House");
  EXPECT_EQ(first["examples"], json({"Cinq"}));
  EXPECT_EQ(first["sources"], json({"informations"}));
  // The sound share is present only when the sound had a say, as the next test shows; here the key
  // is absent and not merely zero.
  EXPECT_FALSE(first.contains("sound_share"));
  for (const auto& row : rows) {
    for (const auto& s : row["suggestions"]) {
      EXPECT_NE(s["playlist_id"], "41");  // an event playlist is never proposed by default
      EXPECT_EQ(std::find(s["sources"].begin(), s["sources"].end(), "son"), s["sources"].end());
    }
  }
  // Sept is held by Mariage and is still listed as unsorted. "playlists" tells where a track
  // already is, event playlists included, whether or not they are targets.
  const json& sept = rows[4];
  ASSERT_EQ(sept["id"], "7");
  EXPECT_EQ(sept["playlists"], json({"Mariage"}));
}

TEST_F(RekordboxRoutes, TheSoundIndexAddsItsProposalsAndTheCorrectionsTheirs) {
  // Track 3's sound is Six's (Tech), far from Cinq's.
  const auto index = std::make_shared<const tessera::anlz::SoundIndex>([] {
    // One row per track, in the order of the ids passed to SoundIndex below. An Eigen matrix of
    // dynamic size starts uninitialized, hence setZero() before the few values are placed.
    tessera::anlz::Matrix vectors(3, tessera::anlz::EMBEDDING_DIM);
    vectors.setZero();
    // Tracks 3 and 6 lie on the same axis, so their cosine is 1; track 5 lies on another axis, so
    // its cosine with them is 0.
    vectors(0, 0) = 1.0F;  // 3
    vectors(1, 0) = 1.0F;  // 6
    vectors(2, 1) = 1.0F;  // 5
    return tessera::anlz::SoundIndex({"3", "6", "5"}, vectors, {}, {});
  }());
  mount([index](const api::Library&) { return index; });
  // The arguments after the track are the playlist that was proposed and the one that was chosen:
  // here Tech was turned down for Dedans.
  ASSERT_TRUE(tessera::rangement::noter(tessera::playlists::Track{.id = "3", .title = "Trois"}, "32", "21"));
  // Offset 2 with a limit of 1 picks the third unsorted track, which is track 3. The id is
  // asserted just below, because the rest means nothing on another row.
  const auto rows = post("/api/rekordbox/suggest", R"({"offset": 2, "limit": 1})").second["rows"];
  ASSERT_EQ(ids_of(rows), std::vector<std::string>{"3"});
  const json* tech = suggestion(rows[0], "32");
  ASSERT_NE(tech, nullptr);
  EXPECT_NE(std::find((*tech)["sources"].begin(), (*tech)["sources"].end(), "son"), (*tech)["sources"].end());
  EXPECT_TRUE(tech->contains("sound_share"));
  EXPECT_TRUE((*tech)["examples"].get<std::vector<std::string>>() == std::vector<std::string>{"Six"} ||
              (*tech)["examples"].size() > 1);
  const json* chosen = suggestion(rows[0], "21");
  ASSERT_NE(chosen, nullptr);  // brought in by the correction alone
  // Dedans holds no track, so it has no neighbour to vote for it and no title to show as an
  // example. The correction is its only source.
  EXPECT_EQ((*chosen)["sources"], json({"tes corrections"}));
  EXPECT_EQ((*chosen)["examples"], json::array());
  EXPECT_EQ((*chosen)["folder"], "Dossier");
  EXPECT_GT((*chosen)["share"].get<double>(), 0.0);  // the share the correction gave it
}

// A playlist a correction chose is proposed only where a filing may write: never an event
// playlist.
TEST_F(RekordboxRoutes, ACorrectionNeverBringsInAPlaylistThatCannotBeProposed) {
  mount();
  // An empty first playlist means that nothing had been proposed. The same track was brought into
  // Dedans by a correction in the previous test, so what differs here is that Mariage is an event
  // playlist.
  ASSERT_TRUE(tessera::rangement::noter(tessera::playlists::Track{.id = "3", .title = "Trois"}, "", "41"));
  const auto rows = post("/api/rekordbox/suggest", R"({"offset": 2, "limit": 1})").second["rows"];
  ASSERT_EQ(ids_of(rows), std::vector<std::string>{"3"});
  EXPECT_EQ(suggestion(rows[0], "41"), nullptr);
}

// The sound ranking counts the first 15 filed tracks among a track's 45 nearest (three times
// 15): Huit's 44 nearest are filed nowhere, Six (Tech) is the 45th and Cinq (Deep) the 46th.
TEST_F(RekordboxRoutes, TheSoundRankingLooksAmongTheFortyFiveNearest) {
  const auto index = std::make_shared<const tessera::anlz::SoundIndex>([] {
    // Row 0 is Huit itself, rows 1 to 44 are ids the library does not know, row 45 is Six and row
    // 46 is Cinq. The row number is therefore also the rank among Huit's neighbours.
    std::vector<std::string> ids{"8"};
    for (int i = 1; i <= 44; ++i) ids.push_back("ailleurs-" + std::to_string(i));
    ids.push_back("6");
    ids.push_back("5");
    tessera::anlz::Matrix vectors(static_cast<Eigen::Index>(ids.size()), tessera::anlz::EMBEDDING_DIM);
    vectors.setZero();
    for (Eigen::Index i = 0; i < vectors.rows(); ++i) {  // unit vectors 0.01 radian apart, farther each
      // The cosine with row 0 is cos(0.01 x i), which keeps falling over this range: Six stands at
      // 0.45 radian and Cinq at 0.46. Moving either one, or changing the number of unknown ids,
      // would move the limit being tested.
      vectors(i, 0) = static_cast<float>(std::cos(0.01 * static_cast<double>(i)));
      vectors(i, 1) = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    }
    return tessera::anlz::SoundIndex(ids, vectors, {}, {});
  }());
  mount([index](const api::Library&) { return index; });
  const auto rows = post("/api/rekordbox/suggest").second["rows"];
  const auto huit = std::find_if(rows.begin(), rows.end(), [](const json& row) { return row["id"] == "8"; });
  ASSERT_NE(huit, rows.end());
  // Asks whether the sound is among the sources, not whether the playlist is proposed. Deep can
  // still be proposed for Huit by genre and tempo through Cinq, and that must not count here.
  const auto heard = [&](const std::string& playlist) {
    const json* s = suggestion(*huit, playlist);
    return s != nullptr && std::find((*s)["sources"].begin(), (*s)["sources"].end(), "son") != (*s)["sources"].end();
  };
  EXPECT_TRUE(heard("32")) << huit->dump();
  EXPECT_FALSE(heard("31")) << huit->dump();
}

// Beside the library above: Dix (Techno) in Deep, Neuf (Techno) and three Ambient tracks
// (Douze, Treize, Quatorze) in Tech, and Onze, a Techno track in no playlist, known by its
// genre alone. By metadata, Onze's neighbours vote twice as much for Tech as for Deep.
class RekordboxRoutesOfOnze : public RekordboxRoutes {
 protected:
  RekordboxRoutesOfOnze()
      : RekordboxRoutes([](rb::LibraryBuilder& b) {
          b.add_track({.id = "9", .title = "Neuf", .genre = "Techno", .folder_path = "/m/neuf.mp3"});
          b.add_track({.id = "10", .title = "Dix", .genre = "Techno", .folder_path = "/m/dix.mp3"});
          // Tempo and year are emptied explicitly because the builder's defaults are known values.
          // Left alone, they would give Onze more to be compared on than its genre.
          b.add_track({.id = "11", .title = "Onze", .genre = "Techno", .bpm_x100 = std::nullopt, .year = std::nullopt,
                       .folder_path = "/m/onze.mp3"});
          b.add_track({.id = "12", .title = "Douze", .genre = "Ambient", .folder_path = "/m/douze.mp3"});
          b.add_track({.id = "13", .title = "Treize", .genre = "Ambient", .folder_path = "/m/treize.mp3"});
          b.add_track({.id = "14", .title = "Quatorze", .genre = "Ambient", .folder_path = "/m/quatorze.mp3"});
          b.add_entry({.playlist_id = "31", .content_id = "10", .track_no = 2});
          // Six already holds position 1 in Tech, so the added tracks take 2 to 5. Dix takes
          // position 2 in Deep for the same reason, after Cinq.
          int n = 2;
          for (const char* id : {"9", "12", "13", "14"}) b.add_entry({.playlist_id = "32", .content_id = id, .track_no = n++});
        }) {}
  // Gives a JSON null when Onze is not on the page, which is why the callers assert is_object()
  // before reading a field. The limit of 100 leaves ample room for every unsorted track.
  json row_of_onze() {
    const auto answer = post("/api/rekordbox/suggest", R"({"limit": 100})").second;
    for (const auto& row : answer["rows"]) {
      if (row["id"] == "11") return row;
    }
    return nullptr;
  }
};

TEST_F(RekordboxRoutesOfOnze, SharesAreShownToThreeDecimalsWithoutCorrections) {
  mount();  // metadata alone: Tech 2/3, Deep 1/3
  const json row = row_of_onze();
  ASSERT_TRUE(row.is_object());
  ASSERT_EQ(row["suggestions"].size(), 2u);
  // Six and Neuf vote for Tech and Dix votes for Deep: 2/3 is sent as 0.667 and 1/3 as 0.333. The
  // exact comparison works because the answer carries the rounded value itself.
  EXPECT_EQ(row["suggestions"][0]["playlist_id"], "32");
  EXPECT_EQ(row["suggestions"][0]["share"], 0.667);
  EXPECT_EQ(row["suggestions"][1]["playlist_id"], "31");
  EXPECT_EQ(row["suggestions"][1]["share"], 0.333);
}

TEST_F(RekordboxRoutesOfOnze, AProposalShowsFourExamplesAtMostTheMetadataOnesFirst) {
  // Onze sounds like the three Ambient tracks of Tech, nearest first, and like no other.
  const auto index = std::make_shared<const tessera::anlz::SoundIndex>([] {
    // The index leaves out Six, Neuf, Dix and Cinq, so the sound can only bring up Douze, Treize
    // and Quatorze, at 0.1, 0.2 and 0.3 radian from Onze. The metadata examples and the sound
    // examples therefore have no title in common.
    const std::vector<std::string> ids{"11", "12", "13", "14"};
    tessera::anlz::Matrix vectors(4, tessera::anlz::EMBEDDING_DIM);
    vectors.setZero();
    for (Eigen::Index i = 0; i < 4; ++i) {  // unit vectors 0.1 radian apart
      vectors(i, 0) = static_cast<float>(std::cos(0.1 * static_cast<double>(i)));
      vectors(i, 1) = static_cast<float>(std::sin(0.1 * static_cast<double>(i)));
    }
    return tessera::anlz::SoundIndex(ids, vectors, {}, {});
  }());
  mount([index](const api::Library&) { return index; });
  const json row = row_of_onze();
  ASSERT_TRUE(row.is_object());
  const json* tech = suggestion(row, "32");
  ASSERT_NE(tech, nullptr);
  // Two metadata examples (the better neighbour first, ties by id) then the sound ones,
  // cut at four: Quatorze, the third sound example, is left out.
  EXPECT_EQ((*tech)["examples"], json({"Neuf", "Six", "Douze", "Treize"}));
  // Both sources back the same playlist, which is proposed once with the two named, the metadata
  // first.
  EXPECT_EQ((*tech)["sources"], json({"informations", "son"}));
}

// Rows are worked out on several threads when the machine has them: the page is the one
// a single thread makes, row for row.
TEST_F(RekordboxRoutes, PagesMadeOnSeveralThreadsEqualPagesMadeOnOne) {
  mount();
  // The first page is made before the variable below is set, with whatever number of threads the
  // machine offers.
  const auto shared = post("/api/rekordbox/suggest", R"({"source": "unsorted"})").second;
  ASSERT_EQ(shared["rows"].size(), 6u);
  std::size_t proposals = 0;
  for (const auto& row : shared["rows"]) proposals += row["suggestions"].size();
  // Two pages without a single proposal would be equal too, so the comparison must have something
  // to compare.
  EXPECT_GT(proposals, 0u);
  // The override lasts until the end of the test, so only the second request runs under it. The
  // whole answers are compared, including the order of the rows and of their proposals.
  const ScopedEnv one("QUILLMARSH_COEURS", "1");
  EXPECT_EQ(post("/api/rekordbox/suggest", R"({"source": "unsorted"})").second, shared);
}

TEST_F(RekordboxRoutes, EventPlaylistsMadeTargetsAreListedButNeverProposed) {
  mount();
  ASSERT_EQ(post("/api/rekordbox/settings", R"({"excluded_folders": []})").first, 200);
  const auto page = post("/api/rekordbox/suggest").second;
  EXPECT_EQ(ids_of(page["rows"]), std::vector<std::string>{"8"});  // every other track sits in a target
  // A playlist can be the source of a page even if it is an event: here Set gives its own three
  // tracks, although all of them count as filed.
  const auto held = post("/api/rekordbox/suggest", R"({"source": "10"})").second["rows"];
  ASSERT_EQ(ids_of(held), (std::vector<std::string>{"1", "2", "3"}));
  std::size_t proposals = 0;
  // The braces copy both row lists into one initializer list, so the same check runs over the
  // unsorted page and over the one of Set.
  for (const auto& rows : {page["rows"], held}) {
    for (const auto& row : rows) {
      for (const auto& s : row["suggestions"]) {
        ++proposals;
        EXPECT_TRUE(s["playlist_id"] == "21" || s["playlist_id"] == "31" || s["playlist_id"] == "32") << s.dump();
      }
    }
  }
  // Without this count the loop would also pass if nothing at all were proposed.
  EXPECT_GT(proposals, 0U);
}

TEST(SureProposal, FollowsTheThresholdAndTheLead) {
  // Builds proposals that carry a share and nothing else, which is enough for sure_proposal. They
  // stay in the order given, so the table can also put the best one elsewhere than first.
  const auto shares = [](std::vector<double> values) {
    std::vector<services::Proposal> out;
    for (const double v : values) {
      out.emplace_back();
      out.back().share = v;
    }
    return out;
  };
  struct Case {
    std::vector<double> shares;
    bool sure;
  };
  // Two conditions must hold: the best share reaches 0.45, and it is at least 1.5 times the
  // second. With {0.5, 0.4} the second asks for 0.6, so 0.5 is not enough, while 0.61 is. A single
  // share has only the threshold to meet, and an empty list is never sure.
  for (const auto& c : std::vector<Case>{{{}, false},
                                         {{0.5}, true},
                                         {{0.44}, false},
                                         {{0.45}, true},
                                         {{0.5, 0.4}, false},
                                         {{0.7, 0.4}, true},
                                         {{0.4, 0.7}, true},
                                         {{0.61, 0.4}, true},
                                         {{0.3, 0.2}, false},
                                         // The lead at its exact ratio (1.5 x 0.5 is 0.75 exactly) and
                                         // a thousandth either side.
                                         {{0.75, 0.5}, true},
                                         {{0.749, 0.5}, false},
                                         {{0.751, 0.5}, true},
                                         // Both scores are the shares rounded to three decimals, a
                                         // half to the even neighbour: 0.4496 reaches the threshold,
                                         // 0.4494 does not, a second share of 0.5004 counts as 0.5.
                                         {{0.4496}, true},
                                         {{0.4494}, false},
                                         {{0.75, 0.5004}, true},
                                         {{0.7504, 0.5004}, true},
                                         {{0.7494, 0.5}, false},
                                         // The lead is over the second best, wherever it stands.
                                         {{0.8, 0.5, 0.6}, false},
                                         {{0.4, 0.75, 0.5}, true},
                                         // Equal scores: the best leads no one.
                                         {{0.6, 0.6}, false}}) {
    // The shares are printed on failure, since the cases have no name of their own.
    EXPECT_EQ(services::sure_proposal(shares(c.shares), 0.45, 1.5), c.sure) << testing::PrintToString(c.shares);
  }
  // The same single share of 0.5 passes above with 0.45 and fails here with 0.6: the threshold is
  // the one passed in, not a constant inside the function.
  EXPECT_FALSE(services::sure_proposal(shares({0.5}), 0.6, 1.5));
  // The calibrated pair as given: at the threshold and at the lead, exactly.
  EXPECT_TRUE(services::sure_proposal(shares({0.5}), 0.5, 1.5));
  EXPECT_FALSE(services::sure_proposal(shares({0.499}), 0.5, 1.5));
  // With a lead of 2.0, a second share of 0.4 asks for 0.8. Exactly 0.8 is accepted, and a
  // thousandth less on the next line is not.
  EXPECT_TRUE(services::sure_proposal(shares({0.8, 0.4}), 0.45, 2.0));
  EXPECT_FALSE(services::sure_proposal(shares({0.799, 0.4}), 0.45, 2.0));
}

// At most FEW_FACTS (2) of the four facts genre, tempo, energy and year make a row's
// proposals weak; a fact is known when it is not empty or not zero.
class RekordboxWeakRows : public RekordboxRoutes {
 protected:
  RekordboxWeakRows()
      : RekordboxRoutes([](rb::LibraryBuilder& b) {
          // The titles and the expected values below are worked out for a limit of 2. Should the
          // constant change, the build stops here instead of leaving a table that no longer means
          // anything.
          static_assert(services::FEW_FACTS == 2);
          // Tempo and year have to be emptied by hand, because a track that does not mention them
          // gets known values from the builder. Where a row below leaves one of them out, it
          // counts as a known fact.
          const auto none = std::optional<std::int64_t>();
          b.add_track({.id = "50", .title = "Rien", .bpm_x100 = none, .year = none, .folder_path = "/m/50.mp3"});
          b.add_track({.id = "51", .title = "Style", .genre = "House", .bpm_x100 = none, .year = none,
                       .folder_path = "/m/51.mp3"});
          b.add_track(
              {.id = "52", .title = "Style et tempo", .genre = "House", .year = none, .folder_path = "/m/52.mp3"});
          b.add_track({.id = "53", .title = "Style, tempo et année", .genre = "House", .folder_path = "/m/53.mp3"});
          // The energy has no column of its own in these rows: it is read from the comment, here
          // "Energy 6". With the default tempo and year this makes three facts without a genre, so
          // the row is not weak.
          b.add_track(
              {.id = "54", .title = "Tempo, énergie et année", .comment = "Energy 6", .folder_path = "/m/54.mp3"});
          b.add_track({.id = "55", .title = "Style, énergie et année", .genre = "House", .bpm_x100 = none,
                       .comment = "Energy 6", .folder_path = "/m/55.mp3"});
          b.add_track(
              {.id = "56", .title = "Tout", .genre = "House", .comment = "Energy 6", .folder_path = "/m/56.mp3"});
          b.add_track({.id = "57", .title = "Énergie et année", .bpm_x100 = none, .comment = "Energy 6",
                       .folder_path = "/m/57.mp3"});
          // A tempo of 0 counts as unknown, just like an empty one. Only the year is left, one
          // fact, and the row is weak.
          b.add_track({.id = "58", .title = "Tempo nul et année", .bpm_x100 = 0, .folder_path = "/m/58.mp3"});
        }) {}
};

TEST_F(RekordboxWeakRows, AtMostTwoKnownFactsMakeARowWeak) {
  mount();
  const auto rows = post("/api/rekordbox/suggest").second["rows"];
  // 52 and 57 sit on the limit with two facts each, a different pair in each; 53, 54 and 55 are
  // just over it with three, in three different combinations.
  const std::map<std::string, bool> weak = {{"50", true},  {"51", true},  {"52", true},
                                            {"53", false}, {"54", false}, {"55", false},
                                            {"56", false}, {"57", true},  {"58", true}};
  std::size_t seen = 0;
  for (const auto& row : rows) {
    const auto expected = weak.find(row["id"].get<std::string>());
    // The page also holds the six unsorted tracks of the base library, which this table does not
    // judge.
    if (expected == weak.end()) continue;
    ++seen;
    EXPECT_EQ(row["weak"], expected->second) << row["title"];
  }
  // A track missing from the page would go unnoticed in the loop, so the count makes sure that all
  // the rows of the table were met.
  EXPECT_EQ(seen, weak.size());
}

TEST_F(RekordboxRoutes, RowsAreMarkedSureOnlyWithAProposal) {
  mount();
  const auto rows = post("/api/rekordbox/suggest").second["rows"];
  bool some_sure = false;
  for (const auto& row : rows) {
    // The verdict is worked out again from the shares as sent. They are already rounded to three
    // decimals, and sure_proposal rounds in the same way, so nothing is lost by starting from the
    // answer.
    std::vector<services::Proposal> suggestions;
    for (const auto& s : row["suggestions"]) {
      suggestions.emplace_back();
      suggestions.back().share = s["share"].get<double>();
    }
    EXPECT_EQ(row["sur"], services::sure_proposal(suggestions, 0.45, 1.5)) << row["id"];
    if (row["suggestions"].empty()) {
      EXPECT_EQ(row["sur"], false);
    }
    some_sure = some_sure || row["sur"] == true;
  }
  // At least one row has to be sure, otherwise a route that always answered false could satisfy a
  // library without any clear proposal.
  EXPECT_TRUE(some_sure);
}

// ---------------------------------------------------------------------------
// Applying and undoing

TEST_F(RekordboxRoutes, AFilingIsAppliedRecordedAndUndoneExactly) {
  mount();
  // Kept whole, so that the undo can be held to the exact text of the file and not merely to an
  // equivalent one.
  const std::string xml_before = lib_.read_xml();
  // The ids come as text in some items and as numbers in others, and both forms are accepted. The
  // three items also cover a choice equal to the proposal, one that differs from it, and one made
  // with no proposal.
  const auto [status, body] = post("/api/rekordbox/apply", R"({"items": [
      {"id": "8", "playlist_id": "31", "proposee": "31"},
      {"id": 1, "playlist_id": "21", "proposee": "31"},
      {"id": "2", "playlist_id": 31, "proposee": ""}]})");
  ASSERT_EQ(status, 200) << body.dump();
  // The answer groups the tracks by playlist, in the order in which the playlists first appear in
  // the request: Deep takes the first and third items, Dedans the second.
  EXPECT_EQ(body, json({{"added", json::array({{{"playlist", "Deep"}, {"folder", "House"}, {"tracks", {"Huit", "Deux"}}},
                                               {{"playlist", "Dedans"}, {"folder", "Dossier"}, {"tracks", {"Un"}}}})}}));
  // The new tracks are placed after Cinq, which was already there, in the order of the request.
  EXPECT_EQ(entries_of("31"), (std::vector<std::string>{"5", "8", "2"}));
  EXPECT_EQ(entries_of("21"), std::vector<std::string>{"1"});

  const auto record = json::parse(testing_support::read_file(services::LAST_WRITE_FILE()));
  EXPECT_TRUE(fs::is_directory(record["backup"].get<std::string>()));
  // The recorded signature is the one of the database after the filing. The undo depends on it to
  // tell whether anything was saved since.
  EXPECT_EQ(record["signature"].dump(), json::parse(tessera::rekordbox::signature_text(lib_.db())).dump());
  // Only the item whose choice differs from the proposal is a correction.
  const auto corrections = tessera::rangement::lire_corrections();
  // Item 8 followed its proposal and item 2 had an empty one, so neither is recorded. Item 1 was
  // proposed 31 and went to 21.
  ASSERT_EQ(corrections.size(), 1U);
  EXPECT_EQ(corrections[0]["choisie"], "21");
  EXPECT_EQ(corrections[0]["proposee"], "31");

  const auto undone = post("/api/rekordbox/undo");
  ASSERT_EQ(undone.first, 200) << undone.second.dump();
  EXPECT_EQ(undone.second, json({{"restored", true}}));
  EXPECT_EQ(entries_of("31"), std::vector<std::string>{"5"});
  EXPECT_TRUE(entries_of("21").empty());
  EXPECT_EQ(lib_.read_xml(), xml_before);
  // The record goes away with the undo, so a filing can be undone only once; the second request
  // finds nothing to work from and gets 409.
  EXPECT_FALSE(fs::exists(services::LAST_WRITE_FILE()));
  const auto again = post("/api/rekordbox/undo");
  EXPECT_EQ(again.first, 409);
  EXPECT_EQ(again.second["error"], "Aucun rangement à annuler.");
}

TEST_F(RekordboxRoutes, UndoIsRefusedOnceRekordboxSavedSince) {
  mount();
  ASSERT_EQ(post("/api/rekordbox/apply", R"({"items": [{"id": "8", "playlist_id": "32"}]})").first, 200);
  const auto record = testing_support::read_file(services::LAST_WRITE_FILE());
  // The change only renames a track and does not touch any playlist. It is still enough to refuse,
  // because the undo puts back the whole library and would lose it.
  lib_.builder.then_in_wal("UPDATE djmdContent SET Title = 'Huit bis' WHERE ID = '8'");
  const auto [status, body] = post("/api/rekordbox/undo");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body["error"],
            "Rekordbox a enregistré des changements depuis ce rangement : l'annuler les effacerait. Retirez les "
            "morceaux de la playlist dans Rekordbox.");
  // The refusal leaves the record as it was instead of consuming it.
  EXPECT_EQ(testing_support::read_file(services::LAST_WRITE_FILE()), record);
  // Without its two side files, the database is read from master.db alone, where the filed track
  // must still be: the refused undo took nothing out.
  fs::remove(lib_.db().string() + "-wal");
  fs::remove(lib_.db().string() + "-shm");
  EXPECT_EQ(entries_of("32"), (std::vector<std::string>{"6", "8"}));
}

// A backup that does not record its library's path goes back only once the user has checked
// the destination in the history and confirmed it there: the undo, which asks nobody,
// refuses, puts nothing back (not even a safety backup is taken) and keeps its record.
TEST_F(RekordboxRoutes, UndoOfAFilingWhoseBackupRecordsNoOriginIsRefusedAndWritesNothing) {
  mount();
  ASSERT_EQ(post("/api/rekordbox/apply", R"({"items": [{"id": "8", "playlist_id": "32"}]})").first, 200);
  const auto record = testing_support::read_file(services::LAST_WRITE_FILE());
  const fs::path backup = json::parse(record)["backup"].get<std::string>();
  // fs::remove returns true only if the file was there, so this also proves that a filing normally
  // writes the origin into its backup.
  ASSERT_TRUE(fs::remove(backup / tessera::rbwrite::kOriginFile));
  // Both the list of backups and the hash are taken after the origin file is removed and before
  // the undo, so any difference afterwards can only come from the undo.
  const auto backups = lib_.backup_names();
  const std::string sha = batch_testing::sha256_of(lib_.db());
  const auto [status, body] = post("/api/rekordbox/undo");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body["error"],
            "Cette ancienne sauvegarde ne contient pas le chemin d’origine. Vérifie la destination dans Réglages → "
            "Historique avant de confirmer.");
  EXPECT_EQ(batch_testing::sha256_of(lib_.db()), sha);
  EXPECT_EQ(lib_.backup_names(), backups);
  EXPECT_EQ(testing_support::read_file(services::LAST_WRITE_FILE()), record);
  EXPECT_EQ(entries_of("32"), (std::vector<std::string>{"6", "8"}));
}

TEST_F(RekordboxRoutes, UnusableLastWriteRecordsLeaveNothingToUndo) {
  mount();
  fs::create_directories(services::LAST_WRITE_FILE().parent_path());
  // In turn: text that is not JSON, JSON that is not an object, a record without a signature, one
  // whose backup is not text, and one without a backup. Each gets the same answer as having no
  // record at all.
  for (const std::string content : {"pas du json", "[1, 2]", R"({"backup": "/x"})", R"({"backup": 3, "signature": null})",
                                    R"({"signature": {"mtime_ns": 1}})"}) {
    testing_support::write_file(services::LAST_WRITE_FILE(), content);
    const auto [status, body] = post("/api/rekordbox/undo");
    EXPECT_EQ(status, 409) << content;
    EXPECT_EQ(body["error"], "Aucun rangement à annuler.") << content;
  }
}

TEST_F(RekordboxRoutes, InvalidFilingsWriteNothing) {
  mount();
  const std::string sha = lib_.db_sha_before;
  // The fourth body has a valid item beside a bare number: one bad item refuses the whole filing,
  // so track 8 must not reach Deep. The last two show that an empty list and a missing one are
  // refused as well.
  for (const std::string body : {R"({"items": [{"id": "99", "playlist_id": "31"}]})",
                                 R"({"items": [{"id": "8", "playlist_id": "10"}]})",   // not a target
                                 R"({"items": [{"id": "8", "playlist_id": "30"}]})",   // a folder
                                 R"({"items": [{"id": "8", "playlist_id": "31"}, 4]})",
                                 R"({"items": []})", R"({})"}) {
    const auto [status, answer] = post("/api/rekordbox/apply", body);
    EXPECT_EQ(status, 400) << body;
    EXPECT_EQ(answer["error"], "Rangement invalide : morceau ou playlist inconnus.") << body;
  }
  // An event playlist made a target is still refused.
  ASSERT_EQ(post("/api/rekordbox/settings", R"({"excluded_folders": []})").first, 200);
  // Lifting the exclusions makes Mariage a target for the count, but the filing applies the
  // stricter rule that the targets route follows.
  EXPECT_EQ(post("/api/rekordbox/apply", R"({"items": [{"id": "8", "playlist_id": "41"}]})").first, 400);
  // Compared once at the end with the hash from before the first request, so it covers every
  // refused body above.
  EXPECT_EQ(batch_testing::sha256_of(lib_.db()), sha);
  EXPECT_FALSE(fs::exists(services::LAST_WRITE_FILE()));
}

TEST_F(RekordboxRoutes, ItemsBeyondTheFirstTwoHundredAreCheckedAndReportedNotApplied) {
  mount();
  std::string items = "[";
  // Two hundred copies of one item fill the limit, so the next item is the first one beyond it.
  // The copies are applied as one: Huit appears a single time in the answer.
  for (int i = 0; i < 200; ++i) items += R"({"id": "8", "playlist_id": "31"},)";
  items += R"({"id": "1", "playlist_id": "32", "proposee": "31"}])";
  const auto [status, body] = post("/api/rekordbox/apply", R"({"items": )" + items + "}");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["added"], json::array({{{"playlist", "Deep"}, {"folder", "House"}, {"tracks", {"Huit"}}}}));
  // The item left over is sent back with its ids, so the caller can tell what remains to be filed.
  // The request as a whole still succeeds.
  EXPECT_EQ(body["not_applied"], json::array({{{"id", "1"}, {"playlist_id", "32"}}}));
  EXPECT_TRUE(entries_of("32") == std::vector<std::string>{"6"});
  // The item beyond the limit chose 32 over a proposed 31, which would count as a correction if it
  // had been applied. Since it was not, nothing is recorded.
  EXPECT_TRUE(tessera::rangement::lire_corrections().empty());

  std::string bad = "[";
  // With the last item this makes 250, and the bad one stands well past the first 200. It still
  // refuses everything, which shows that the whole list is checked before anything is written.
  for (int i = 0; i < 249; ++i) bad += R"({"id": "2", "playlist_id": "32"},)";
  bad += R"({"id": "2", "playlist_id": "41"}])";
  EXPECT_EQ(post("/api/rekordbox/apply", R"({"items": )" + bad + "}").first, 400);
  EXPECT_TRUE(entries_of("32") == std::vector<std::string>{"6"});
}

TEST_F(RekordboxRoutes, AFilingRefusedWhileRekordboxRunsKeepsThePreviousRecord) {
  mount();
  // A first filing succeeds, to leave a record that the refused one could wrongly replace or
  // delete.
  ASSERT_EQ(post("/api/rekordbox/apply", R"({"items": [{"id": "8", "playlist_id": "32"}]})").first, 200);
  const auto record = testing_support::read_file(services::LAST_WRITE_FILE());
  // Set after the mount and expected to count for the next request. The line imitates a process
  // listing, a number followed by the path of the running program.
  lib_.processes_at = [](int) { return std::string("412 /Applications/rekordbox 6/rekordbox.app/Contents/MacOS/rekordbox\n"); };
  const auto [status, body] = post("/api/rekordbox/apply", R"({"items": [{"id": "4", "playlist_id": "31", "proposee": "32"}]})");
  EXPECT_EQ(status, 409);
  EXPECT_FALSE(body["error"].get<std::string>().empty());
  EXPECT_EQ(testing_support::read_file(services::LAST_WRITE_FILE()), record);
  // The refused item went against its proposal, so it would have left a correction if those were
  // noted before the write had succeeded.
  EXPECT_TRUE(tessera::rangement::lire_corrections().empty());
  EXPECT_EQ(entries_of("31"), std::vector<std::string>{"5"});
}

}  // namespace

namespace {

TEST(RekordboxGroup, RegistersItsRoutesInOrder) {
  web::Application app("test");
  // Mounted with the default world, which is enough here: the routes are only registered and
  // listed, and no request is made.
  app.mount(api::rekordbox_bp());
  std::vector<std::string> routes;
  for (const auto& r : app.routes()) {
    // Keeps only this group's endpoints, so that routes the application may have on its own do not
    // affect the comparison.
    if (r.endpoint.rfind("rekordbox.", 0) == 0) routes.push_back(r.endpoint + " " + r.rule);
  }
  // The order is part of what is compared. The path /api/rekordbox/choix appears twice, because
  // showing the choice and saving it are two endpoints on the same path.
  EXPECT_EQ(routes, (std::vector<std::string>{
                        "rekordbox.signature /api/rekordbox/signature",
                        "rekordbox.library_tree /api/rekordbox/library",
                        "rekordbox.save_settings /api/rekordbox/settings",
                        "rekordbox.playlist_choice_screen /api/rekordbox/choix",
                        "rekordbox.save_playlist_choice /api/rekordbox/choix",
                        "rekordbox.suggest_for_source /api/rekordbox/suggest",
                        "rekordbox.refine /api/rekordbox/refine",
                        "rekordbox.filing_targets /api/rekordbox/targets",
                        "rekordbox.judge_one /api/rekordbox/judge",
                        "rekordbox.apply_filing /api/rekordbox/apply",
                        "rekordbox.undo_filing /api/rekordbox/undo",
                    }));
}

}  // namespace
