// The intake into a library of a sandboxed Wine prefix (no z: link to the Linux side):
// rekordbox under Wine opens only what one of the prefix's drives reaches, so a file is
// never filed, written into the import XML or stored in master.db where it could not open
// it. Through the intake's routes, with a prefix made of folders and links here.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "api/intake_api.hpp"
#include "api/rekordbox_api.hpp"
#include "services/collection.hpp"
#include "services/filing_settings.hpp"
#include "support/api_calls.hpp"
#include "support/audio.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wine_prefix.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/intake/import_xml.hpp"
#include "tessera/rekordbox/installation.hpp"
#include "tessera/tags/tagfiles.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WinePrefix;

// A prefix whose library has the playlist "Tech" (32) in folder "House" (30), the intake's
// folders on the Linux side (downloads and the filing root), and the intake's routes.
class Sandboxed : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, not in the order of this list: tmp_ comes first
  // because every path here is built under it, and both environment variables are set before wine_
  // is constructed. db_ stays empty until SetUp writes the library.
  Sandboxed()
      : data_("XDG_DATA_HOME", (tmp_ / "data").c_str()),
        key_("REKORDBOX_MASTER_DB_KEY", rb::kTestKey),
        wine_(tmp_ / "wine"),
        downloads_(tmp_ / "home" / "Downloads"),
        root_(tmp_ / "home" / "Music" / "Playlists") {}

  // The order matters: the skip comes before anything is written, the library is written before
  // the cache opens it, and the application is mounted last because world() copies db_, cache_ and
  // root_ as they stand at that moment.
  void SetUp() override {
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg makes the audio files";
    rb::LibraryBuilder b(wine_.library());
    // This track is the baseline for titles(): a result of just "Un" proves that an add stored
    // nothing.
    b.add_track({.id = "1", .title = "Un", .folder_path = "C:/users/dj/Music/Un.mp3"});
    b.add_playlist({.id = "30", .name = "House", .attribute = 1, .seq = 1});
    b.add_playlist({.id = "32", .name = "Tech", .parent_id = "30", .seq = 1});
    db_ = wine_.write(b);
    cache_ = std::make_shared<services::LibraryCache>(db_, tmp_ / "snapshot");
    app_.mount(api::intake_api::intaking(world()));
  }

  // Builds the intake's dependencies from the fixture's current members. What depends on the host
  // or a network is replaced by fixed answers, while the library cache, the subprocess runner and
  // the database writer are the real ones. A later change to root_ or downloads_ does not reach a
  // World already returned.
  api::intake_api::World world() {
    tessera::rbbatch::World batch;
    // An empty process list and a fixed 2^40 bytes of free space keep the batch checks independent
    // of the programs and disk of the machine running the tests.
    batch.processes = [] { return std::string(); };
    batch.free_bytes = [](const fs::path&) { return std::uint64_t{1} << 40; };
    const fs::path db = db_;
    const fs::path backups = tmp_ / "backups";
    api::intake_api::World w;
    // The shared pointer is captured by value, so the cache lives as long as the routes that use
    // it, without a reference back to the fixture.
    w.library = [cache = cache_] { return cache->get(); };
    w.targets = [](const tessera::rekordbox::Library& l) {
      return services::filing_playlists(l, services::DEFAULT_EXCLUDED_FOLDERS);
    };
    w.publique = false;
    w.workers = 1;
    // The lookup and the estimators find nothing, so results do not vary with an outside service
    // or with an analysis of the test tone.
    w.describe.lookup = [](const std::string&, const std::string&) { return std::optional<tessera::lookup::TrackInfo>(); };
    w.describe.estimate = [](const fs::path&, double) { return 0; };
    w.describe.estimate_key = [](const fs::path&) { return std::optional<std::pair<std::string, double>>(); };
    w.describe.estimate_bpm = [](const fs::path&) { return std::optional<std::pair<double, double>>(); };
    // Answers as if nobody were signed in, by throwing the error that carries the sign-in message.
    w.nouveau = [](const std::string&, const std::string&, const tessera::playlists::MembershipMap&,
                   const std::set<std::string>&, const std::map<std::string, std::string>&) -> ordered_json {
      throw tessera::compte::CompteErreur(std::string(tessera::compte::kSignInMessage));
    };
    w.seuils = [] { return std::make_pair(0.45, 1.5); };
    w.energy_range = [](std::string_view) { return std::optional<std::pair<int, int>>(); };
    w.run = [](const std::vector<std::string>& argv, const base::subprocess::Options& options) {
      return base::subprocess::run(argv, options);
    };
    w.batch_world = batch;
    // An add goes through the rekordbox routes' own writer, set up with the same database, backup
    // folder and batch stubs as the intake. That is why titles() and the FolderPath query can
    // check what was really stored.
    w.write_memberships = [db, backups, cache = cache_, batch](const tessera::rbops::Tracklists& add) {
      api::rekordbox_api::World rw;
      rw.batch_world = batch;
      rw.database = [db] { return db; };
      rw.backup_dir = [backups] { return backups; };
      rw.library = [cache] { return cache->get(); };
      return api::rekordbox_api::write_memberships(add, {}, rw);
    };
    w.database = [db] { return db; };
    w.backup_dir = [backups] { return backups; };
    w.ledger = tmp_ / "data" / "Tessera" / "nouveaux-morceaux.json";
    w.root = root_;
    w.downloads = downloads_;
    w.cover_file = TESSERA_COVER_FILE;
    return w;
  }

  // A one-second tagged mp3 in the downloads.
  fs::path download(const std::string& name, const std::string& title) const {
    const fs::path file = downloads_ / name;
    fs::create_directories(downloads_);
    // The tone has to exist before its tags are written, since write_fields works on the file at
    // that path.
    testing_support::make_tone(file, 440, 1.0);
    tessera::tagfiles::Fields fields;
    fields.insert_or_assign("artist", "Nina");
    fields.insert_or_assign("title", title);
    tessera::tagfiles::write_fields(file, fields);
    return file;
  }

  // Posts a single item aimed at playlist 32, whose place in the tree gives the folder House/Tech
  // under the root. It goes through app_, so it files under the root that SetUp mounted. The
  // braces around the item make "items" an array of one.
  std::pair<int, json> prepare(const fs::path& file, const std::string& title) const {
    return testing_support::call_json(
        app_, "POST", "/api/intake/prepare",
        json{{"items", {json{{"path", file.string()}, {"artist", "Nina"}, {"title", title}, {"playlist_id", "32"}}}}}
            .dump());
  }

  // Opens the database anew on each call instead of asking cache_, so it reports what is on disk
  // after a request.
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& row : rb::open_library(db_).query("SELECT Title FROM djmdContent ORDER BY ID")) {
      out.push_back(std::get<std::string>(row[0]));
    }
    return out;
  }

  // Gives an empty string when no import file exists, so a check that some text is absent also
  // passes if none was ever written.
  std::string xml() const {
    const fs::path file = root_ / tessera::intake::XML_NAME;
    return fs::exists(file) ? testing_support::read_file(file) : std::string();
  }

  // tmp_ must stay the first member: those below take their paths from it, and as members are
  // destroyed in reverse order, it outlives them.
  TempDir tmp_;
  ScopedEnv data_, key_;
  WinePrefix wine_;
  fs::path downloads_, root_, db_;
  std::shared_ptr<services::LibraryCache> cache_;
  web::Application app_{"test"};
};

TEST_F(Sandboxed, AFileNoDriveReachesIsNotFiledAndSaysWhatToDo) {
  // Removes the link itself, not the directory it points to. The filing root lies under tmp_/home,
  // outside the prefix, so no drive leads there any more.
  fs::remove(wine_.root() / "dosdevices" / "z:");
  const fs::path fresh = download("alpha.mp3", "Alpha");
  const auto [status, prepared] = prepare(fresh, "Alpha");
  ASSERT_EQ(status, 200) << prepared.dump();
  const fs::path folder = root_ / "House" / "Tech";
  // A refused item does not fail the request: the status stays 200, and the refusal is told by the
  // count of 0 and by the item's own "ok" and "why".
  EXPECT_EQ(prepared["prepared"], 0);
  EXPECT_EQ(prepared["results"][0]["ok"], false);
  EXPECT_EQ(prepared["results"][0]["why"],
            "Rekordbox sous Wine ne pourrait pas ouvrir " + folder.string() + " : aucun lecteur du préfixe Wine " +
                wine_.root().string() +
                " n'y mène. Ajoute-lui un lecteur qui y mène (winecfg, onglet Lecteurs), ou range tes morceaux dans un "
                "dossier d'un de ses lecteurs, puis réessaie. Le fichier n'a pas été déplacé.");
  // The refusal must come before any change on disk: the download is still in place and not even
  // the playlist's folder has been created.
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(xml().find("localhost/home"), std::string::npos) << xml();
  EXPECT_EQ(xml().find("Alpha"), std::string::npos) << xml();
  const auto [added_status, added] =
      testing_support::call_json(app_, "POST", "/api/intake/add", json{{"paths", {fresh.string()}}}.dump());
  EXPECT_EQ(added_status, 400) << added.dump();  // nothing to add
  EXPECT_EQ(titles(), std::vector<std::string>{"Un"});
}

TEST_F(Sandboxed, AFileFiledBeforeThePrefixLostItsZDriveIsNotStoredAnywhere) {
  const fs::path fresh = download("alpha.mp3", "Alpha");
  const auto [status, prepared] = prepare(fresh, "Alpha");
  ASSERT_EQ(status, 200) << prepared.dump();
  ASSERT_EQ(prepared["prepared"], 1) << prepared.dump();
  const fs::path filed = root_ / "House" / "Tech" / "Nina - Alpha.mp3";
  ASSERT_TRUE(fs::exists(filed));
  // Only the folder is compared, because the file name is percent-encoded in the XML, its spaces
  // becoming %20. The Linux path follows "Z:" directly, as that drive stands for the root
  // directory.
  EXPECT_NE(xml().find("file://localhost/Z:" + filed.parent_path().string()), std::string::npos) << xml();

  // The DJ sandboxes the prefix: z: goes. The filed track is refused at the add, and the
  // next import file no longer names it.
  fs::remove(wine_.root() / "dosdevices" / "z:");
  const auto [added_status, added] =
      testing_support::call_json(app_, "POST", "/api/intake/add", json{{"paths", {filed.string()}}}.dump());
  // Unlike the never-filed download of the previous test, which gets 400, this file went through
  // prepare, so the add gets as far as the drive check and answers 409 with the text for that
  // path.
  EXPECT_EQ(added_status, 409) << added.dump();
  EXPECT_EQ(added["error"], tessera::rekordbox::unreachable_text(filed, tessera::rekordbox::installation_of(db_)));
  EXPECT_EQ(titles(), std::vector<std::string>{"Un"});
  // A second prepare is needed to have the import file written again. Beta is refused as well, so
  // with Alpha dropped the collection has 0 entries.
  const auto [again_status, again] = prepare(download("beta.mp3", "Beta"), "Beta");
  ASSERT_EQ(again_status, 200) << again.dump();
  EXPECT_EQ(again["results"][0]["ok"], false);
  EXPECT_EQ(xml().find("Nina%20-%20Alpha"), std::string::npos) << xml();
  EXPECT_NE(xml().find("<COLLECTION Entries=\"0\">"), std::string::npos) << xml();
}

TEST_F(Sandboxed, AFileOnADriveOfThePrefixIsFiledAndAdded) {
  // The filing root on c:, the one drive a sandboxed prefix keeps.
  fs::remove(wine_.root() / "dosdevices" / "z:");
  // app_ was mounted with the earlier root, so the change only takes effect through a second
  // application built from a fresh world(). The request is spelled out below because prepare()
  // posts to app_; xml() reads root_ and follows the change.
  root_ = wine_.user() / "Music" / "Playlists";
  web::Application app("test");
  app.mount(api::intake_api::intaking(world()));
  const fs::path fresh = download("alpha.mp3", "Alpha");
  const auto [status, prepared] = testing_support::call_json(
      app, "POST", "/api/intake/prepare",
      json{{"items", {json{{"path", fresh.string()}, {"artist", "Nina"}, {"title", "Alpha"}, {"playlist_id", "32"}}}}}
          .dump());
  ASSERT_EQ(status, 200) << prepared.dump();
  ASSERT_EQ(prepared["prepared"], 1) << prepared.dump();
  const fs::path filed = root_ / "House" / "Tech" / "Nina - Alpha.mp3";
  // The same file is written in two ways: the XML holds a URL with %20 for each space, while the
  // FolderPath checked below keeps plain spaces. Both start from C:, not from the Linux path.
  EXPECT_NE(xml().find("file://localhost/C:/users/dj/Music/Playlists/House/Tech/Nina%20-%20Alpha.mp3"),
            std::string::npos)
      << xml();
  const auto [added_status, added] =
      testing_support::call_json(app, "POST", "/api/intake/add", json{{"paths", {filed.string()}}}.dump());
  ASSERT_EQ(added_status, 200) << added.dump();
  const auto rows = rb::open_library(db_).query("SELECT FolderPath FROM djmdContent WHERE Title = 'Alpha'");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(std::get<std::string>(rows[0][0]), "C:/users/dj/Music/Playlists/House/Tech/Nina - Alpha.mp3");
}

}  // namespace

