// The /api/manage edit routes and batch actions end to end on a generated library: bodies
// of the wrong shape refused before any work, a playlist edit written with its kind and the
// new signature, the ceilings and the confirmation refusals, a refusal while rekordbox
// runs, an undo recorded in lots-annules.json, and restores of lost or unreadable batches.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "api/manage_api.hpp"
#include "services/manager.hpp"
#include "base/paths.hpp"
#include "support/api_calls.hpp"
#include "support/manager_world.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using batch_testing::BatchLibrary;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Each test gets its own temporary home, a freshly written library and a manager mounted behind an
// in-process application. Requests therefore go through the real routes, while the tests look at
// the database, backups and journals directly through `lib_`.
class ManageWrites : public ::testing::Test {
 protected:
  ManageWrites() : data_("XDG_DATA_HOME", (home_.path() / "data").c_str()), app_("test") {
    lib_.write();
    auto world = testing_support::idle_manager_world(lib_.db(), lib_.backups, home_.path() / "work");
    // The batch part of the idle world is replaced by the library's own before the manager is
    // built from it, so that process listings set later on `lib_` reach the batches run by the
    // routes.
    world.batch_world = lib_.world;
    manager_ = std::make_shared<services::Manager>(world);
    app_.mount(api::managing(manager_));
  }

  std::pair<int, json> post(const std::string& path, const std::string& body,
                            const std::string& type = "application/json") {
    // An empty body goes out with no content type, which is how the undo and restore calls below
    // are sent.
    return testing_support::call_json(app_, "POST", path, body, body.empty() ? std::string() : type);
  }
  // The status is dropped here. An answer that is not JSON makes the parse throw, which fails the
  // test.
  json get(const std::string& path) { return json::parse(testing_support::call(app_, "GET", path).body); }
  // The library is opened again for each reading, so the entries are those in the database at that
  // moment, after whatever the last request wrote.
  std::vector<std::string> entries_of(const std::string& playlist) {
    return testing_support::entries_of(lib_.open(), playlist);
  }

  // Members are built in this order: `home_` has to exist before `data_` takes a path inside it,
  // and `data_` sets the data folder before the manager and the application start.
  TempDir home_;
  ScopedEnv data_;
  BatchLibrary lib_;
  std::shared_ptr<services::Manager> manager_;
  web::Application app_;
};

// Repeats a piece of JSON text as an array: `many("1", 3)` gives `[1,1,1]` and `many("1", 0)`
// gives `[]`. The item is pasted as it is, so it must already be valid JSON.
std::string many(const std::string& item, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out + "]";
}

TEST_F(ManageWrites, BodiesOfTheWrongShapeAreRefusedBeforeAnyWork) {
  const std::string add = R"({"op": "add", "track": "4", "playlist": "10"})";
  struct Case {
    std::string path, body;
  };
  // Each route gets bodies that are readable but wrong in one place: an empty or oversized list,
  // an element that is not an object, an array where an object is due, a number as playlist id, a
  // missing `expected`. The 501 operations are one over the limit.
  const std::vector<Case> cases{
      {"/api/manage/playlists", ""},
      {"/api/manage/playlists", "not json"},
      {"/api/manage/playlists", R"({"ops": [], "expected": {}})"},
      {"/api/manage/playlists", R"({"ops": [1], "expected": {}})"},
      {"/api/manage/playlists", R"({"ops": )" + many(add, 501) + R"(, "expected": {}})"},
      {"/api/manage/playlists", R"({"ops": [)" + add + "]}"},
      {"/api/manage/playlists", R"({"ops": [)" + add + R"(], "expected": []})"},
      {"/api/manage/playlists", "[1, 2]"},
      {"/api/manage/tracks", R"({"changes": {}})"},
      {"/api/manage/mytags", R"({"ops": "x"})"},
      {"/api/manage/collection/remove", R"({"tracks": {}})"},
      {"/api/manage/collection/remove", R"({"tracks": {"1": "10"}})"},
      {"/api/manage/collection/remove", R"({"tracks": [["10"]]})"},
      {"/api/manage/tree", R"({"ops": [[]]})"},
      {"/api/manage/tree/delete", R"({"playlist": 10, "expected": {}})"},
      {"/api/manage/tree/delete", R"({"playlist": "10"})"},
      {"/api/manage/tree/delete", R"({"expected": {}})"},
  };
  for (const auto& c : cases) {
    const auto [status, body] = post(c.path, c.body);
    EXPECT_EQ(status, 400) << c.path << " " << c.body.substr(0, 60);
    // `value` with a default keeps a missing `error` member as a plain mismatch instead of an
    // exception.
    EXPECT_EQ(body.value("error", ""), "Lot invalide.") << c.path << " " << c.body.substr(0, 60);
  }
  // Neither a backup nor a journal exists after all these requests, which shows that the refusals
  // came before the batch machinery was started.
  EXPECT_TRUE(lib_.backup_names().empty());
  EXPECT_TRUE(lib_.journal_names().empty());
  // A page of another site can post text without asking first; never JSON.
  EXPECT_EQ(post("/api/manage/playlists", R"({"ops": [)" + add + R"(], "expected": {}})", "text/plain").first, 415);
}

// A removal from the collection names at most 500 tracks: up to that many it goes on to
// the batch's own checks, one more is refused before any work.
TEST_F(ManageWrites, ACollectionRemovalOfUpToFiveHundredTracksGoesOnToTheBatch) {
  // Builds ids "1" to "n", each with an empty playlist list: `removal(2)` gives
  // `{"tracks":{"1":[],"2":[]}}`. Most ids need not exist in the library, as only the number of
  // tracks matters here.
  const auto removal = [](int n) {
    json tracks = json::object();
    for (int i = 1; i <= n; ++i) tracks[std::to_string(i)] = json::array();
    return json{{"tracks", tracks}}.dump();
  };
  for (const int n : {1, 500, 501}) {
    const auto [status, body] = post("/api/manage/collection/remove", removal(n));
    if (n > 500) {
      EXPECT_EQ(status, 400) << n;
      EXPECT_EQ(body.value("error", ""), "Lot invalide.") << n;
    } else {
      // Only the shape refusal is excluded. The batch may still refuse these tracks for reasons of
      // its own, so the status is not checked.
      EXPECT_NE(body.value("error", ""), "Lot invalide.") << n << " " << body.dump().substr(0, 200);
    }
  }
}

// A playlist batch holds at most 500 operations: 500 go on to the batch's own checks.
TEST_F(ManageWrites, APlaylistBatchOfFiveHundredOperationsGoesOnToTheBatch) {
  const std::string add = R"({"op": "add", "track": "4", "playlist": "10"})";
  // The same addition repeated 500 times with an empty `expected` is not meant to succeed. It only
  // has to get past the check on the shape of the body.
  const auto [status, body] = post("/api/manage/playlists", R"({"ops": )" + many(add, 500) + R"(, "expected": {}})");
  EXPECT_NE(body.value("error", ""), "Lot invalide.") << status << " " << body.dump().substr(0, 200);
}

TEST_F(ManageWrites, APlaylistEditIsWrittenThenUndoneWithItsLinkRecorded) {
  // Read before the edit, so that the signature in the answer can be shown to differ from it.
  const auto before = get("/api/manage/catalog")["signature"];
  // `expected` carries the playlist as the caller last saw it. It has to match the stored entries
  // 1, 2, 3, otherwise the line would be skipped as changed since the decision.
  auto [status, body] = post("/api/manage/playlists",
                             R"({"ops": [{"op": "add", "track": "4", "playlist": "10"}],
                                 "expected": {"10": ["1", "2", "3"]}})");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["kind"], "playlists");
  EXPECT_NE(body["signature"], before);
  EXPECT_EQ(entries_of("10"), (std::vector<std::string>{"1", "2", "3", "4"}));
  // The answer gives the journal as a path, while the batch routes and the links file name a batch
  // by its file name alone.
  const std::string edited = fs::path(body["journal"].get<std::string>()).filename().string();

  // `status` and `body` are assigned again through `std::tie`, since a structured binding cannot
  // be declared twice under the same names in one scope.
  std::tie(status, body) = post("/api/manage/batches/" + edited + "/undo", "");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["kind"], "annulation");
  EXPECT_EQ(entries_of("10"), (std::vector<std::string>{"1", "2", "3"}));
  const std::string undo = fs::path(body["journal"].get<std::string>()).filename().string();
  // The links file, byte for byte: one line, ", " and ": ", no final line end.
  EXPECT_EQ(testing_support::read_file(base::paths::app_support_dir() / "lots-annules.json"),
            "{\"" + edited + "\": \"" + undo + "\"}");
  const auto listing = get("/api/manage/batches")["batches"];
  // The link is readable from both ends: the edited batch names its undo in `annule_par`, and the
  // undo names the batch it reversed in `annule`.
  for (const auto& entry : listing) {
    if (entry["journal"] == edited) {
      EXPECT_EQ(entry["annule_par"], undo);
    }
    if (entry["journal"] == undo) {
      EXPECT_EQ(entry["annule"], edited);
    }
  }
}

TEST_F(ManageWrites, CeilingsConfirmationsAndRunningProgramsAnswer409WithTheirText) {
  const std::string move = R"({"op": "move", "track": "1", "from": "10", "to": "11"})";
  // A move counts as two lines, one leaving a playlist and one entering another, so 101 moves make
  // 202 lines, just over the ceiling of 200. The count refuses the batch although the body itself,
  // with 101 operations, is well formed.
  auto [status, body] = post("/api/manage/playlists", R"({"ops": )" + many(move, 101) + R"(, "expected": {}})");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body["error"], "Ce lot compte 202 lignes : le plafond est de 200.");

  // No `confirm_folder` is sent, so deleting folder 20 is refused even though `expected` is given
  // for both 20 and 21.
  std::tie(status, body) = post("/api/manage/tree/delete", R"({"playlist": "20", "expected": {"20": [], "21": []}})");
  EXPECT_EQ(status, 409);
  // `rfind(text, 0)` equal to 0 means "starts with": the message may go on after this sentence.
  EXPECT_EQ(body["error"].get<std::string>().rfind("C'est un dossier : sa suppression demande une confirmation distincte.", 0), 0u);
  // Taken after the first two refusals, so the comparison at the end concerns the request made
  // while rekordbox runs and nothing else.
  const auto journals_before = lib_.journal_names();

  // Replaces the process listing with one line showing rekordbox under pid 77. The next request is
  // valid in every other respect, the same edit that succeeds in the test above, so the refusal
  // can only come from the running program.
  lib_.processes_at = [](int) { return std::string("77 /Applications/rekordbox 7/rekordbox.app/Contents/MacOS/rekordbox\n"); };
  std::tie(status, body) = post("/api/manage/playlists", R"({"ops": [{"op": "add", "track": "4", "playlist": "10"}],
                                                              "expected": {"10": ["1", "2", "3"]}})");
  EXPECT_EQ(status, 409);
  EXPECT_NE(body["error"].get<std::string>().find("Rekordbox"), std::string::npos) << body.dump();
  EXPECT_EQ(entries_of("10"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(lib_.journal_names(), journals_before);
}

TEST_F(ManageWrites, RestoreRefusesLostBackupsAndUnreadableJournals) {
  // No batch has run in this test, so the journal folder is made by hand before files are written
  // into it.
  fs::create_directories(lib_.journals());
  // A closed batch whose backup folder was never created. The temporary stream is destroyed at the
  // end of the statement, so the journal is flushed and closed before the request reads it.
  std::ofstream(lib_.journals() / "20240101-100000-playlists.json")
      << R"({"type": "playlists", "etat": "clos", "sauvegarde": ")" + (home_.path() / "gone").string() + R"("})";
  // Valid JSON, but without the state and the backup path. That counts as an unreadable journal
  // and answers 500, whereas a well-formed journal with a lost backup answers 409.
  std::ofstream(lib_.journals() / "20240102-100000-playlists.json") << R"({"type": "playlists"})";
  auto [status, body] = post("/api/manage/batches/20240101-100000-playlists.json/restore", "");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body["error"], "La sauvegarde de ce lot n'existe plus.");
  std::tie(status, body) = post("/api/manage/batches/20240102-100000-playlists.json/restore", "");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body["error"], "Journal illisible.");
  // A journal name that does not exist gives 404 for each action, before the question of what the
  // action would do arises.
  for (const char* action : {"undo", "resume", "restore", "seen"}) {
    EXPECT_EQ(post(std::string("/api/manage/batches/none.json/") + action, "").first, 404) << action;
  }
}

// A confirmation counts as given unless it is absent, false, null, 0, "", [] or {}: each
// of those forms keeps the 21-line batch's refusal, each other form lets it on to the next
// check (here the playlist as the user saw it, which it no longer is: every line skipped).
TEST_F(ManageWrites, AConfirmationIsGivenByEveryValueButTheEmptyOnes) {
  const std::string add = R"({"op": "add", "track": "4", "playlist": "10"})";
  // The object is left open until the confirmation text has been added, so each member begins with
  // its own comma. `expected` leaves out track 3 on purpose: a confirmed batch then finds the
  // playlist changed and writes nothing, which lets every case start from the same library.
  const auto batch = [&](const std::string& confirmation) {
    return R"({"ops": )" + many(add, 21) + R"(, "expected": {"10": ["1", "2"]})" + confirmation + "}";
  };
  const std::string large = "Ce lot change 21 lignes : au-dessus de 20, confirme-le expressément.";
  struct Case {
    std::string member;
    bool given;
  };
  // Confirming the emptying of a playlist does not stand for confirming a large batch. `[0]` and
  // `{"a": 0}` count as given because the container is not empty, whatever it holds.
  const std::vector<Case> cases{
      {"", false},
      {R"(, "confirm_large": false)", false},
      {R"(, "confirm_large": null)", false},
      {R"(, "confirm_large": 0)", false},
      {R"(, "confirm_large": "")", false},
      {R"(, "confirm_large": [])", false},
      {R"(, "confirm_large": {})", false},
      {R"(, "confirm_emptying": true)", false},
      {R"(, "confirm_large": true)", true},
      {R"(, "confirm_large": 2)", true},
      {R"(, "confirm_large": "oui")", true},
      {R"(, "confirm_large": [0])", true},
      {R"(, "confirm_large": {"a": 0})", true},
  };
  for (const auto& c : cases) {
    const auto [status, body] = post("/api/manage/playlists", batch(c.member));
    if (c.given) {
      EXPECT_EQ(status, 200) << c.member;
      // An empty journal name means that no batch was written, as all 21 lines were skipped. The
      // default "?" makes a missing member fail instead of passing for an empty one.
      EXPECT_EQ(body.value("journal", "?"), "") << c.member;
      ASSERT_EQ(body["sautes"].size(), 21u) << c.member;
      EXPECT_EQ(body["sautes"][0]["raison"], "A changé depuis ta décision.") << c.member;
    } else {
      EXPECT_EQ(status, 409) << c.member;
      EXPECT_EQ(body.value("error", ""), large) << c.member;
    }
  }
  EXPECT_EQ(entries_of("10"), (std::vector<std::string>{"1", "2", "3"}));
}

// Each confirmation a route hands on: without it the batch is refused with its own text and
// nothing changes; the same request with it set goes through.
TEST_F(ManageWrites, EachRoutesConfirmationLetsTheSameBatchThrough) {
  // Track 4 is marked as played three times, so that removing it from the collection calls for
  // `confirm_played`.
  lib_.open().run("UPDATE djmdContent SET DJPlayCount = 3 WHERE ID = '4'");
  struct Case {
    std::string path, body, flag, refusal;
  };
  // Bodies stop before their closing brace so that the flag can be added. The cases share one
  // library and run in order: the first leaves only track 3 in playlist 10, the second takes track
  // 4 out of playlist 11, the third deletes folder 20.
  const std::vector<Case> cases{
      {"/api/manage/playlists",
       R"({"ops": [{"op": "remove", "track": "1", "playlist": "10"}, {"op": "remove", "track": "2", "playlist": "10"}],
           "expected": {"10": ["1", "2", "3"]})",
       "confirm_emptying", "Ce lot ferait passer une playlist de 3 à 1 morceaux : confirme-le expressément."},
      {"/api/manage/collection/remove", R"({"tracks": {"4": ["11"]})", "confirm_played",
       "Un morceau du lot a déjà été joué : confirme-le expressément."},
      {"/api/manage/tree/delete", R"({"playlist": "20", "expected": {"20": [], "21": []})", "confirm_folder",
       "C'est un dossier : sa suppression demande une confirmation distincte."},
  };
  for (const auto& c : cases) {
    // The hash is taken again for each case, because the confirmed request of the case before has
    // changed the database.
    const std::string sha = batch_testing::sha256_of(lib_.db());
    auto [status, body] = post(c.path, c.body + "}");
    EXPECT_EQ(status, 409) << c.flag;
    EXPECT_EQ(body.value("error", "").rfind(c.refusal, 0), 0u) << c.flag << " " << body.dump();
    EXPECT_EQ(batch_testing::sha256_of(lib_.db()), sha) << c.flag;
    std::tie(status, body) = post(c.path, c.body + R"(, ")" + c.flag + R"(": true})");
    EXPECT_EQ(status, 200) << c.flag << " " << body.dump();
  }
  // The three final states, one for each confirmed request: two tracks removed, the played track
  // gone from its playlist, the folder no longer known.
  EXPECT_EQ(entries_of("10"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(entries_of("11"), std::vector<std::string>{});
  EXPECT_EQ(get("/api/manage/entries/20")["error"], "Playlist inconnue.");
}

// A batch interrupted after its commit, whose library rekordbox then changed: resumed
// without `keep` (no body, a body that is not JSON, `keep` false, 0, null or "") it is
// reported and left unfinished; with `keep` it is closed and the library stays as it is.
TEST_F(ManageWrites, AResumeClosesAnUnsettledBatchOnlyWhenAskedToKeepTheLibrary) {
  // The batch is run directly rather than through a route, and the hook throws at the step where
  // the XML is still pending. This leaves a journal on disk that `pending` reports.
  lib_.world.faults.hook = [](tessera::rbbatch::Step at) {
    if (at == tessera::rbbatch::Step::kXmlPending) throw batch_testing::Stopped{};
  };
  EXPECT_THROW(tessera::rbbatch::run("playlists", batch_testing::rename_plan(lib_), lib_.db(), lib_.backups,
                                     lib_.options()),
               batch_testing::Stopped);
  // The hook is taken away before any resume, which would otherwise run with the same fault still
  // in place.
  lib_.world.faults.hook = nullptr;
  // Stands for the change made by rekordbox: playlist 10 gets another name behind the batch's
  // back, so the library can no longer be settled automatically.
  lib_.open().run("UPDATE djmdPlaylist SET Name = 'Autre' WHERE ID = '10'");
  const auto pending = tessera::rbbatch::pending(lib_.backups);
  ASSERT_EQ(pending.size(), 1u);
  const std::string path = "/api/manage/batches/" + pending[0].filename().string() + "/resume";
  const std::string journal = testing_support::read_file(pending[0]);
  const std::string sha = batch_testing::sha256_of(lib_.db());
  const std::string message =
      "Le lot est appliqué en partie ou modifié depuis. La bibliothèque a changé depuis : rien n'est restauré d'office.";
  // These requests all answer 200, since being left unsettled is a report and not an error. The
  // journal is compared byte for byte each time, so the next form meets exactly the same pending
  // batch.
  for (const std::string unkept : {"", "not json", R"({"keep": false})", R"({"keep": 0})", R"({"keep": null})",
                                   R"({"keep": ""})"}) {
    const auto [status, body] = post(path, unkept);
    EXPECT_EQ(status, 200) << unkept << " " << body.dump();
    EXPECT_EQ(body.value("message", ""), message) << unkept;
    EXPECT_EQ(body.value("kind", ""), "reprise") << unkept;
    EXPECT_EQ(testing_support::read_file(pending[0]), journal) << unkept;
  }
  const auto [status, body] = post(path, R"({"keep": true})");
  EXPECT_EQ(status, 200) << body.dump();
  // Closing with `keep` only settles the journal: the batch leaves the pending list and the
  // database hash is the one taken before the first resume.
  EXPECT_EQ(body.value("etat", ""), "clos sans vérification : lot appliqué en partie ou modifié depuis, état actuel gardé");
  EXPECT_TRUE(tessera::rbbatch::pending(lib_.backups).empty());
  EXPECT_EQ(batch_testing::sha256_of(lib_.db()), sha);
}

// The restore of a batch's backup puts the library back as it was before the batch; a
// backup that does not say which library it came from is never put back unasked.
TEST_F(ManageWrites, ARestorePutsTheBatchsBackupBackButNeverAnOldOneThatNamesNoLibrary) {
  auto [status, body] = post("/api/manage/playlists", R"({"ops": [{"op": "add", "track": "4", "playlist": "10"}],
                                                         "expected": {"10": ["1", "2", "3"]}})");
  ASSERT_EQ(status, 200) << body.dump();
  const std::string path =
      "/api/manage/batches/" + fs::path(body["journal"].get<std::string>()).filename().string() + "/restore";
  const fs::path backup = body["sauvegarde"].get<std::string>();
  const fs::path origin = backup / tessera::rbwrite::kOriginFile;
  const std::string identity = testing_support::read_file(origin);
  // Without its origin file the backup looks like an old one that names no library. The content is
  // kept in `identity` to be put back later.
  ASSERT_TRUE(fs::remove(origin));
  // Taken after the edit, so an equal hash below means that the refused restore left the edited
  // library in place.
  const std::string sha = batch_testing::sha256_of(lib_.db());
  std::tie(status, body) = post(path, "");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body.value("error", ""),
            "Cette ancienne sauvegarde ne contient pas le chemin d’origine. Vérifie la destination dans Réglages → "
            "Historique avant de confirmer.");
  EXPECT_EQ(batch_testing::sha256_of(lib_.db()), sha);

  // With the origin file back, the same request without any confirmation succeeds. The missing
  // identity was therefore the only obstacle.
  testing_support::write_file(origin, identity);
  std::tie(status, body) = post(path, "");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["restored"], backup.string());
  EXPECT_EQ(body["kind"], "restauration");
  EXPECT_EQ(entries_of("10"), (std::vector<std::string>{"1", "2", "3"}));
}

}  // namespace
