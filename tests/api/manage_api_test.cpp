// The /api/manage routes through the dispatch on generated libraries: the catalogue cached
// by signature with the energy overlay built anew (never changing a catalogue handed out),
// the catalogue, track and entry answers, the resumption at launch, and the batch history
// with its undo links, summaries and seen marks.
#include "api/manage_api.hpp"
#include "services/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "support/api_calls.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "base/paths.hpp"
#include "tessera/rbwrite/incidents.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/sound/anlz.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Each test gets its own library on disk and its own manager, whose outside world is a set of
// lambdas reading the fields below. A test therefore changes a field (`store_`, `mik_`,
// `processes_`, `resume_answer_`, `index_`) or a file and calls again; no manager has to be
// rebuilt for the change to be seen.
class ManageRoutes : public ::testing::Test {
 protected:
  // The environment is set in the initialiser list, before the body writes the library and builds
  // the manager.
  ManageRoutes()
      : home_("HOME", temp_.path().c_str()),
        data_("XDG_DATA_HOME", (temp_ / "data").c_str()),
        key_("REKORDBOX_MASTER_DB_KEY", rb::kTestKey),
        app_("test") {
    // The four tracks differ in what they say of their energy: a plain mark, an estimate mark
    // ("est."), then two with no mark. The capital extension of the first and the empty path of
    // the last serve the format checks.
    rb::LibraryBuilder builder(temp_ / "rekordbox");
    builder.add_track({.id = "1", .title = "Energetic", .comment = std::string("Energy 7"),
                       .folder_path = "/m/a.MP3"});
    builder.add_track({.id = "2", .title = "Estimated", .comment = std::string("Energy 6 est."),
                       .folder_path = "/m/b.mp3"});
    builder.add_track({.id = "3", .title = "Stored", .folder_path = "/m/c.flac"});
    builder.add_track({.id = "4", .title = "Alone", .folder_path = ""});
    builder.add_playlist({.id = "10", .name = "Folder", .attribute = 1});
    builder.add_playlist({.id = "11", .name = "Three", .parent_id = "10"});
    builder.add_playlist({.id = "12", .name = "Four", .parent_id = "10"});
    builder.add_playlist({.id = "13", .name = "Empty folder", .attribute = 1});
    builder.add_playlist({.id = "14", .name = "Smart", .attribute = 4});
    // Track 1 is entered twice in playlist 11, and track 2 twice in playlist 12, so that counts
    // and entry lists show whether repeats are kept. Track 4 is in no playlist.
    for (const char* t : {"1", "2", "1"}) builder.add_entry({.playlist_id = "11", .content_id = t});
    for (const char* t : {"1", "2", "3", "2"}) builder.add_entry({.playlist_id = "12", .content_id = t});
    db_ = builder.write();
    // `write()` has to come before this move, since `builder` is empty afterwards. The builder is
    // kept because tests change the library later through `then_in_wal`.
    builder_ = std::make_unique<rb::LibraryBuilder>(std::move(builder));

    services::ManagerWorld world;
    // The lambdas capture `this` and read the fields when called, so the path is still given after
    // a test has removed the file.
    world.database = [this] { return db_; };
    world.backup_dir = [this] { return temp_ / "backups"; };
    world.workdir = [this] { return temp_ / "work"; };
    // The real reader does the work; the wrapper counts the reads and keeps the folder it was
    // given, which is how the tests tell a cached catalogue from a new reading.
    world.read_catalog = [this](const fs::path& db, const fs::path& workdir) {
      ++reads_;
      read_in_ = workdir;
      return tessera::manage::read_catalog(db, workdir);
    };
    world.load_store = [this] { return store_; };
    world.mik = [this] { return mik_; };
    world.processes = [this] { return processes_; };
    // No resumption really runs: the answer is the one the test put in `resume_answer_`, and the
    // journals on disk stay as they were.
    world.resume_at_launch = [this](const fs::path&, const fs::path&) { return resume_answer_; };
    world.publique = [] { return true; };
    world.current_library = [this] {
      return std::make_shared<const tessera::rekordbox::Library>(tessera::rekordbox::read_library(db_, temp_ / "lib"));
    };
    // Without an index this throws rather than giving null, so a test that needs the vocal rule
    // must fill `index_` before its call.
    world.sound_index = [this](const tessera::rekordbox::Library&) -> std::shared_ptr<const tessera::anlz::SoundIndex> {
      if (!index_) throw std::runtime_error("no index");
      return index_;
    };
    world.targets = [](const tessera::rekordbox::Library& library) {
      std::set<std::string> out;
      for (const auto& p : library.playlists) {
        if (!p.is_folder) out.insert(p.id);
      }
      return out;
    };
    manager_ = std::make_shared<services::Manager>(world);
    app_.mount(api::managing(manager_));
  }

  web::Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    return testing_support::call(app_, method, path, body);
  }
  // The status check is not fatal: on a mismatch the body is still parsed and handed back. A body
  // that is not JSON makes `parse` throw, which fails the test as well.
  json get(const std::string& path, int status = 200) {
    const auto r = call("GET", path);
    EXPECT_EQ(r.status, status) << path << " " << r.body;
    return json::parse(r.body);
  }
  // Built from the same backup folder as `world.backup_dir`, so a journal put here is one the
  // manager finds.
  fs::path journals() const { return tessera::rbwrite::journal_dir(temp_ / "backups"); }
  // The stream is a temporary, closed at the end of its statement, so the whole record is on disk
  // before the next request. The folder is made first because an `ofstream` does not create it.
  void journal(const std::string& name, const ordered_json& record) const {
    fs::create_directories(journals());
    std::ofstream(journals() / name) << record.dump();
  }

  // Order matters: members are built as declared and destroyed in reverse. `temp_` comes first
  // because the environment values and the library are made from its path; `manager_` and `app_`
  // come last so that they go before the fields their lambdas read.
  TempDir temp_;
  ScopedEnv home_, data_, key_;
  fs::path db_;
  std::unique_ptr<rb::LibraryBuilder> builder_;
  std::atomic<int> reads_{0};
  fs::path read_in_;  // the snapshot folder the last catalogue read was given
  // Tests add entries under "tracks", keyed by `energy_store::key` of the track's path and not by
  // its ID.
  ordered_json store_ = ordered_json{{"version", 1}, {"tracks", ordered_json::object()}};
  tessera::energy_store::MikEnergies mik_;
  std::shared_ptr<const tessera::anlz::SoundIndex> index_;  // none: the seam throws
  // Process list as text, one "number command" line each; this default names no program that the
  // catalogue would report as running.
  std::string processes_ = "1 /sbin/init\n";
  ordered_json resume_answer_ = ordered_json{{"etat", "rien"}};
  std::shared_ptr<services::Manager> manager_;
  web::Application app_;
};

TEST_F(ManageRoutes, CatalogueIsReadOncePerSignatureAndOverlaysNeverChangeAHandedOutOne) {
  const auto first = manager_->current_catalog();
  const auto again = manager_->current_catalog();
  EXPECT_EQ(reads_, 1);
  // These are shared pointers, so equality means the very same object and not merely equal
  // content.
  EXPECT_EQ(first, again);
  // The snapshot is made in the folder the manager was given, not in the program's.
  EXPECT_EQ(read_in_, temp_ / "work");

  // A Mixed In Key mark in the comment wins over a stored estimate; the store wins over an
  // estimate mark; Mixed In Key's own levels round half to even.
  store_["tracks"][tessera::energy_store::key("/m/a.MP3")] = {{"energy", 5}, {"low", 4}, {"high", 6}};
  // Track 3 has neither a mark in its comment nor a Mixed In Key level, so this entry is what it
  // ends up with.
  store_["tracks"][tessera::energy_store::key("/m/c.flac")] = {{"energy", 3}, {"low", 2}, {"high", 4}};
  mik_.insert_or_assign("/m/b.mp3", 6.5);
  const auto overlaid = manager_->current_catalog();
  // Still one reading: new energies are laid over the catalogue already read, and the result is
  // another object, as the next line requires.
  EXPECT_EQ(reads_, 1);
  ASSERT_NE(overlaid, first);
  const auto& t1 = overlaid->tracks.at("1");
  // The store says 5 for this file and the comment says 7. The mark wins whole: the store's low
  // bound of 4 is not kept beside it, hence the empty `energy_low` below.
  EXPECT_EQ(t1.energy, 7);
  EXPECT_EQ(t1.energy_source, "Mixed In Key");
  EXPECT_FALSE(t1.energy_low);
  // The level is 6.5, so 6 rather than 7 shows the rounding. As the comment of track 2 already
  // says 6, it is the source on the next line that proves the level was used.
  EXPECT_EQ(overlaid->tracks.at("2").energy, 6);
  EXPECT_EQ(overlaid->tracks.at("2").energy_source, "Mixed In Key");
  EXPECT_EQ(overlaid->tracks.at("3").energy_source, "calcul Mira Bel");
  EXPECT_EQ(overlaid->tracks.at("3").energy_high, 4);
  // The catalogue handed out before is as it was.
  EXPECT_FALSE(first->tracks.at("3").energy_source);
  // Track 2 had its estimate replaced in the new catalogue; the old one must still say "estimée",
  // since a caller may be holding it.
  EXPECT_EQ(first->tracks.at("2").energy_source, "estimée");

  // A change in the -wal file is a new signature: the library is read again.
  builder_->then_in_wal("UPDATE djmdContent SET Title = 'Renamed' WHERE ID = '4'");
  // This call must come before the count below, as it is what triggers the second reading.
  EXPECT_EQ(tessera::manage::text_of(manager_->current_catalog()->tracks.at("4").title), "Renamed");
  EXPECT_EQ(reads_, 2);
}

// A level Mixed In Key gives, changes or drops shows at the next call, whichever way the
// list of levels changed.
TEST_F(ManageRoutes, EachChangeOfMixedInKeyLevelsShowsAtOnce) {
  struct Step {
    const char* what;
    std::vector<std::pair<std::string, double>> levels;
    // An absent value means different things for the two tracks. For track 2 the number is left
    // unchecked, as its comment always gives an estimate; for track 3, which has no mark, it means
    // that no energy source may be shown at all.
    std::optional<std::int64_t> energy2, energy3;
    std::string source2;
  };
  // The steps run in order on one manager, each against the overlay left by the one before.
  // Comparing only the number of levels would miss the second and third steps, and comparing only
  // the paths would miss the second.
  const std::vector<Step> steps{
      {"first level", {{"/m/c.flac", 4.0}}, std::nullopt, 4, "estimée"},
      {"same file, another level", {{"/m/c.flac", 8.0}}, std::nullopt, 8, "estimée"},
      {"as many levels, another file", {{"/m/b.mp3", 3.0}}, 3, std::nullopt, "Mixed In Key"},
      {"one level more", {{"/m/b.mp3", 3.0}, {"/m/c.flac", 9.0}}, 3, 9, "Mixed In Key"},
      {"same levels, other order", {{"/m/c.flac", 9.0}, {"/m/b.mp3", 3.0}}, 3, 9, "Mixed In Key"},
      {"no level left", {}, std::nullopt, std::nullopt, "estimée"},
  };
  for (const Step& step : steps) {
    // Emptied first, so a step's levels are the whole list and a level it leaves out is really
    // dropped. Insertion follows the order written in the step, which is what the fifth one
    // varies.
    mik_ = {};
    for (const auto& [path, level] : step.levels) mik_.insert_or_assign(path, level);
    const auto catalog = manager_->current_catalog();
    const auto& t2 = catalog->tracks.at("2");
    const auto& t3 = catalog->tracks.at("3");
    EXPECT_EQ(t2.energy_source, step.source2) << step.what;
    if (step.energy2) {
      EXPECT_EQ(t2.energy, *step.energy2) << step.what;
    }
    if (step.energy3) {
      EXPECT_EQ(t3.energy, *step.energy3) << step.what;
      EXPECT_EQ(t3.energy_source, "Mixed In Key") << step.what;
    } else {
      EXPECT_FALSE(t3.energy_source) << step.what;
    }
  }
  // Six changes of levels were answered from a single reading of the library.
  EXPECT_EQ(reads_, 1);
}

TEST_F(ManageRoutes, CatalogueTracksAndEntries) {
  const auto catalog = get("/api/manage/catalog");
  EXPECT_EQ(catalog["track_count"], 4);
  EXPECT_EQ(catalog["limits"], json::parse(R"({"playlists": 200, "informations": 200, "mytags": 200,
      "ajout-morceaux": 200, "retrait-collection": 50, "arborescence": 10, "suppression-playlist": 1})"));
  EXPECT_EQ(catalog["running"], json::array());
  EXPECT_EQ(catalog["pending"], json::array());
  EXPECT_TRUE(catalog["write_refusal"].is_null());
  EXPECT_EQ(catalog["signature"], manager_->signature_text());
  // `rfind` with position 0 returns 0 only when the text starts with the prefix.
  EXPECT_EQ(catalog["signature"].get<std::string>().rfind("[[", 0), 0u);
  const auto& tree = catalog["tree"];
  // Playlists 10, 13 and 14 are all at the root, yet two nodes are expected: the smart one is left
  // out, and its entries answer 404 further down.
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0]["id"], "10");
  // A folder has no entries of its own, so its count is 0, while its total adds its children,
  // repeats included: 3 + 4 = 7.
  EXPECT_EQ(tree[0]["count"], 0);
  EXPECT_EQ(tree[0]["total"], 7);
  EXPECT_EQ(tree[0]["children"][0]["count"], 3);
  EXPECT_EQ(tree[1]["total"], 0);

  const auto tracks = get("/api/manage/tracks")["tracks"];
  ASSERT_EQ(tracks.size(), 4u);
  EXPECT_EQ(tracks[0]["format"], "mp3");
  EXPECT_EQ(tracks[3]["format"], "");
  // One ID for each entry and not for each playlist: track 1 is twice in 11 and once in 12.
  EXPECT_EQ(tracks[0]["playlists"], json::parse(R"(["11", "11", "12"])"));

  struct Case {
    std::string id;
    int status;
    std::string expected;
  };
  // A folder is known and answers an empty list, while a smart playlist and an unknown ID get the
  // same 404. "none" gives the tracks that are in no playlist. Repeats in playlist 11 stay in
  // their order.
  for (const auto& c : std::vector<Case>{{"11", 200, R"(["1","2","1"])"},
                                         {"10", 200, "[]"},
                                         {"all", 200, R"(["1","2","3","4"])"},
                                         {"none", 200, R"(["4"])"},
                                         {"14", 404, ""},
                                         {"999", 404, ""}}) {
    const auto body = get("/api/manage/entries/" + c.id, c.status);
    if (c.status == 200) {
      EXPECT_EQ(body["tracks"], json::parse(c.expected)) << c.id;
    } else {
      EXPECT_EQ(body["error"], "Playlist inconnue.") << c.id;
    }
  }
}

TEST_F(ManageRoutes, MissingLibraryAnswers503WithItsFrenchText) {
  // Removed before any request, so no catalogue has been read yet.
  fs::remove(db_);
  for (const char* path : {"/api/manage/catalog", "/api/manage/tracks", "/api/manage/entries/all"}) {
    EXPECT_EQ(get(path, 503)["error"], "Rekordbox est introuvable sur cet ordinateur (base master.db absente).") << path;
  }
}

TEST_F(ManageRoutes, RunningProgramsAndUnfinishedBatchesAreShown) {
  // The first command has a space inside its path, so the program cannot be recognised by cutting
  // the line at spaces.
  processes_ = "12 /Applications/rekordbox 6/rekordbox.app/Contents/MacOS/rekordbox\n13 /opt/Lexicon/lexicon\n";
  // "en cours" is the state of a batch that was begun and not finished; this is what puts the
  // journal under "pending".
  journal("20240101-100000-playlists.json", {{"type", "playlists"}, {"etat", "en cours"}});
  const auto catalog = get("/api/manage/catalog");
  EXPECT_EQ(catalog["running"], json::parse(R"(["Rekordbox", "Lexicon"])"));
  EXPECT_EQ(catalog["pending"], json::parse(R"(["20240101-100000-playlists.json"])"));
}

TEST_F(ManageRoutes, ResumptionAtLaunch) {
  EXPECT_FALSE(manager_->reprise_a_faire());  // no interrupted write: nothing to resume
  journal("20240101-100000-playlists.json", {{"type", "playlists"}, {"etat", "en cours"}});
  // Same manager as above: the journal is noticed although it appeared after the first question
  // was answered.
  EXPECT_TRUE(manager_->reprise_a_faire());

  resume_answer_ = {{"etat", "bloque"}, {"programmes", {"Rekordbox", "Lexicon"}}};
  auto r = call("POST", "/api/manage/reprise-lancement");
  EXPECT_EQ(json::parse(r.body)["message"],
            "Ferme Rekordbox et Lexicon : Quillmarsh doit terminer une écriture interrompue.");
  // A blocked attempt changes nothing, so the resumption remains to be done and can be asked for
  // again once the programs are closed.
  EXPECT_TRUE(manager_->reprise_a_faire());

  resume_answer_ = {{"etat", "repris"}, {"reprises", json::array()}, {"inacheves", {"x.json"}}};
  r = call("POST", "/api/manage/reprise-lancement");
  EXPECT_EQ(json::parse(r.body)["message"],
            "Quillmarsh n'a pas pu terminer seul une écriture interrompue : rien n'est restauré d'office. "
            "Choisis quoi faire dans « Modifications ».");
  // The journal on disk still says "en cours", but an attempt that ran counts as done even when it
  // left a batch unfinished; the choice then belongs to the user.
  EXPECT_FALSE(manager_->reprise_a_faire());

  // The route still asks for the resumption after the flag above has gone false, so each answer
  // can be tried on the same manager.
  resume_answer_ = {{"etat", "repris"}, {"reprises", {"x.json"}}, {"inacheves", json::array()}};
  EXPECT_EQ(json::parse(call("POST", "/api/manage/reprise-lancement").body)["message"],
            "Quillmarsh a terminé une écriture interrompue lors de sa dernière fermeture.");

  resume_answer_ = {{"etat", "rien"}};
  EXPECT_EQ(json::parse(call("POST", "/api/manage/reprise-lancement").body)["message"], "");
}

TEST_F(ManageRoutes, BatchHistoryWithUndoLinksSummaryAndSeenMarks) {
  journal("20240101-100000-playlists.json",
          {{"type", "playlists"}, {"etat", "défait"}, {"apres", {{"mtime_ns", 1}}}, {"changements", {{{"table", "djmdSongPlaylist"}}}}});
  journal("20240102-100000-annulation-playlists.json",
          {{"type", "annulation-playlists"}, {"etat", "clos"}, {"apres", {{"mtime_ns", 2}}}});
  journal("20240103-100000-informations.json", {{"type", "informations"}, {"etat", "en cours"}});
  // An `ofstream` creates no folders, so this one must exist before the file of undone batches is
  // written. That file maps an undone journal to the journal that undid it.
  fs::create_directories(base::paths::app_support_dir());
  std::ofstream(base::paths::app_support_dir() / "lots-annules.json")
      << R"({"20240101-100000-playlists.json": "20240102-100000-annulation-playlists.json"})";

  const auto listing = get("/api/manage/batches");
  ASSERT_EQ(listing["batches"].size(), 3u);
  // The order is not that of the names: the batch of 20240103, which has no "apres", comes after
  // the two whose `mtime_ns` are 2 and 1.
  EXPECT_EQ(listing["batches"][0]["journal"], "20240102-100000-annulation-playlists.json");
  // One pair in the file gives both links: "annule" on the batch that undid and "annule_par" on
  // the one undone. A batch without a link has an empty text, not a missing key.
  EXPECT_EQ(listing["batches"][0]["annule"], "20240101-100000-playlists.json");
  EXPECT_EQ(listing["batches"][0]["annule_par"], "");
  EXPECT_EQ(listing["batches"][1]["annule_par"], "20240102-100000-annulation-playlists.json");
  EXPECT_EQ(listing["batches"][2]["annule"], "");
  EXPECT_EQ(listing["limits"]["suppression-playlist"], 1);
  EXPECT_TRUE(listing["incidents"].is_array());

  EXPECT_EQ(get("/api/manage/batches/20240101-100000-playlists.json")["tables"], json::parse(R"({"djmdSongPlaylist": 1})"));
  // An encoded "../", a journal that does not exist and an existing one named without its
  // extension all get the same answer.
  for (const char* bad : {"..%2Fx.json", "nothing.json", "20240101-100000-playlists"}) {
    EXPECT_EQ(get(std::string("/api/manage/batches/") + bad, 404)["error"], "Lot inconnu.") << bad;
  }
  // A journal that exists but does not parse is told apart from an unknown one: 500 with the
  // reason after this prefix, not 404.
  std::ofstream(journals() / "broken.json") << "{";
  EXPECT_EQ(get("/api/manage/batches/broken.json", 500)["error"].get<std::string>().rfind("Journal illisible : ", 0), 0u);

  auto r = call("POST", "/api/manage/batches/20240103-100000-informations.json/seen");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json::parse(r.body)["error"], "Ce lot n'est pas terminé : il ne peut pas être noté comme vu dans Rekordbox.");
  r = call("POST", "/api/manage/batches/20240102-100000-annulation-playlists.json/seen");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["seen"], true);
  // The list gives "seen" as a text where the POST answered `true`. It also still answers, with
  // the same batch first, although broken.json is now in the folder.
  EXPECT_TRUE(get("/api/manage/batches")["batches"][0]["seen"].is_string());
}

// The batch list shows the 30 newest write incidents, newest first: at 30 all of them, one
// more and the oldest goes.
TEST_F(ManageRoutes, TheBatchListShowsTheThirtyNewestIncidents) {
  // The clock is passed in, one second later for each number, so the order of the incidents does
  // not depend on how fast they are written.
  const auto note = [&](int n) {
    tessera::incidents::noter(temp_ / "backups", "lot-" + std::to_string(n), "vérification", "Mismatch",
                              "sauvegarde remise",
                              [n] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + n)); });
  };
  for (int n = 1; n <= 30; ++n) note(n);
  auto incidents = get("/api/manage/batches")["incidents"];
  // Fatal on purpose: `front()` and `back()` must not be called on an empty list.
  ASSERT_EQ(incidents.size(), 30u);
  EXPECT_EQ(incidents.front()["lot"], "lot-30");
  EXPECT_EQ(incidents.back()["lot"], "lot-1");
  // The list then covers lots 2 to 31, which is again 30.
  note(31);
  incidents = get("/api/manage/batches")["incidents"];
  ASSERT_EQ(incidents.size(), 30u);
  EXPECT_EQ(incidents.front()["lot"], "lot-31");
  EXPECT_EQ(incidents.back()["lot"], "lot-2");
}

// Proposals are asked for 1 to 2000 tracks: 2000 go on to the proposal.
TEST_F(ManageRoutes, MyTagProposalsAreMadeForUpToTwoThousandTracks) {
  const auto r = call("POST", "/api/manage/mytags/propose",
                      R"({"ids": )" + json(std::vector<std::string>(2000, "3")).dump() + "}");
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
}

TEST_F(ManageRoutes, SyncAuditIsMadeOnceASignatureOnAPrivateCopyThatIsRemoved) {
  const auto first = get("/api/manage/sync");
  for (const char* section : {"settings", "cloud", "files", "playlists", "status", "advice"}) {
    EXPECT_TRUE(first.contains(section)) << section;
  }
  EXPECT_EQ(first["signature"], manager_->signature_text());
  EXPECT_EQ(first["files"]["tracks"], 4) << first["files"].dump();
  // The whole answers are compared, not just their signatures.
  const auto again = get("/api/manage/sync");
  EXPECT_EQ(again, first);
  builder_->then_in_wal("UPDATE djmdContent SET Title = 'Renamed' WHERE ID = '4'");
  EXPECT_NE(get("/api/manage/sync")["signature"], first["signature"]);
  for (const auto& entry : fs::directory_iterator(temp_.path())) {
    EXPECT_NE(entry.path().filename().string().rfind("sync-", 0), 0u) << entry.path();
  }
  // The earlier change went through the -wal file, so both files are removed. An audit was made
  // just before, and it must not be served in place of the error.
  fs::remove(db_);
  fs::remove(db_.string() + "-wal");
  EXPECT_EQ(get("/api/manage/sync", 503)["error"], "Rekordbox est introuvable sur cet ordinateur (base master.db absente).");
}

TEST_F(ManageRoutes, MyTagProposalsForPickedTracks) {
  // The last body repeats one ID 2001 times and is refused, so the limit is on the list as sent,
  // before repeats are dropped.
  for (const std::string& bad : {std::string(R"({})"), std::string(R"({"ids": []})"), std::string(R"({"ids": "1"})"),
                                 std::string(R"({"ids": [1]})"), R"({"ids": )" + json(std::vector<std::string>(2001, "1")).dump() + "}"}) {
    const auto r = call("POST", "/api/manage/mytags/propose", bad);
    EXPECT_EQ(r.status, 400) << bad.substr(0, 40);
    EXPECT_EQ(json::parse(r.body)["error"], "De 1 à 2000 morceaux.");
  }
  // Tag 50 is a column (Attribute 1, under root), and 51 and 52 are its values. Track 3 had no
  // energy until this comment gives it 9.
  builder_->then_in_wal(
      "INSERT INTO djmdMyTag (ID, Seq, Name, Attribute, ParentID, created_at, updated_at) VALUES"
      " ('50', 1, 'Situation', 1, 'root', 'x', 'x'), ('51', 1, 'Peak Time', 0, '50', 'x', 'x'),"
      " ('52', 2, 'Build Up', 0, '50', 'x', 'x');"
      "UPDATE djmdContent SET Commnt = 'Energy 9' WHERE ID = '3';");
  // The repeated "3" yields one proposal, the unknown "404" is passed over, and 5 and "nope" are
  // ignored among the rules. Track 1, with energy 7, gets nothing because "peak" is the one valid
  // rule asked for.
  const auto r = call("POST", "/api/manage/mytags/propose", R"({"ids": ["3", "404", "3", "1"], "rules": ["peak", 5, "nope"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = json::parse(r.body);
  EXPECT_EQ(body["proposals"], json::parse(R"([{"track": "3", "tag": "51", "tag_name": "Peak Time",
      "column": "Situation", "rule": "peak", "detail": "énergie 9"}])"));
  EXPECT_EQ(body["summary"][0]["count"], 1);
  // The three rows inserted above are split into one column and two values.
  ASSERT_EQ(body["columns"].size(), 1u);
  EXPECT_EQ(body["columns"][0]["id"], "50");
  EXPECT_EQ(body["values"].size(), 2u);
  // Rules not given as a list are no choice: every rule is tried (track 1's energy 7 is a build).
  const auto every = call("POST", "/api/manage/mytags/propose", R"({"ids": ["3", "1"], "rules": "peak"})");
  ASSERT_EQ(every.status, 200) << every.body;
  EXPECT_EQ(json::parse(every.body)["proposals"], json::parse(R"([
      {"track": "3", "tag": "51", "tag_name": "Peak Time", "column": "Situation", "rule": "peak", "detail": "énergie 9"},
      {"track": "1", "tag": "52", "tag_name": "Build Up", "column": "Situation", "rule": "build", "detail": "énergie 7"}])"));
  // The catalogue lists the library's My Tags as they are stored.
  json listed = json::object();
  // Kept in a variable because the loop walks a reference into it; a temporary would be gone
  // before the first step. Collecting the tags by ID leaves their order in the list out of the
  // comparison.
  const auto catalog = get("/api/manage/catalog");
  for (const auto& tag : catalog["mytags"]) listed[tag["id"].get<std::string>()] = tag;
  EXPECT_EQ(listed, json::parse(R"({
      "50": {"id": "50", "name": "Situation", "parent": "root", "is_column": true, "seq": 1},
      "51": {"id": "51", "name": "Peak Time", "parent": "50", "is_column": false, "seq": 1},
      "52": {"id": "52", "name": "Build Up", "parent": "50", "is_column": false, "seq": 2}})"));
}

// The vocal rule reads the library's sound index: a vocal share of 65 % or more proposes the
// voice tag, 64 % does not.
TEST_F(ManageRoutes, TheVocalRuleReadsTheSoundIndex) {
  builder_->then_in_wal(
      "INSERT INTO djmdMyTag (ID, Seq, Name, Attribute, ParentID, created_at, updated_at) VALUES"
      " ('60', 1, 'Genre', 1, 'root', 'x', 'x'), ('61', 1, 'Vocal', 0, '60', 'x', 'x');");
  // One row for each track, in the order of the IDs given to the index below. Cleared before the
  // two entries are set, so each row has length 1 and the two are at right angles.
  tessera::anlz::Matrix vectors(2, tessera::anlz::EMBEDDING_DIM);
  vectors.setZero();
  vectors(0, 0) = 1.0F;
  vectors(1, 1) = 1.0F;
  base::OrderedMap<double> vocal;
  vocal.insert_or_assign("3", 0.65);
  vocal.insert_or_assign("1", 0.64);
  // Set before the request, since the fixture's `sound_index` throws while this is empty.
  index_ = std::make_shared<const tessera::anlz::SoundIndex>(std::vector<std::string>{"3", "1"}, vectors, vocal,
                                                             base::OrderedMap<double>{});
  const auto r = call("POST", "/api/manage/mytags/propose", R"({"ids": ["1", "3"], "rules": ["vocal"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The share appears as a whole percentage in the detail: 0.65 becomes "voix 65 %".
  EXPECT_EQ(json::parse(r.body)["proposals"], json::parse(R"([{"track": "3", "tag": "61", "tag_name": "Vocal",
      "column": "Genre", "rule": "vocal", "detail": "voix 65 %"}])"));
}

}  // namespace
