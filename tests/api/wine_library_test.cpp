// rekordbox as it runs on Linux, through the routes: a library in a Wine prefix built here
// (dosdevices links, tracks stored as C:/ and Z:/ paths, the settings in rekordbox6 with
// the cloud sync off, a .DAT in the prefix's share folder) is edited by the manager,
// filed into, added to by the intake, audited, shown in the studio with rekordbox's
// waveform and scanned for its tags; a pinned library finds its share folder beside it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "api/intake_api.hpp"
#include "api/manage_api.hpp"
#include "services/manager.hpp"
#include "api/rekordbox_api.hpp"
#include "api/studio_fixture.hpp"
#include "api/studio_wave.hpp"
#include "base/paths.hpp"
#include "support/api_calls.hpp"
#include "support/audio.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wine_prefix.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/enrichment/scan.hpp"
#include "tessera/intake/import_xml.hpp"
#include "base/text.hpp"
#include "tessera/rekordbox/installation.hpp"
#include "tessera/sound/anlz.hpp"
#include "tessera/studio/waveform_fixture.hpp"
#include "tessera/tags/tagfiles.hpp"
#include "services/collection.hpp"
#include "services/filing_settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WinePrefix;

// The analysis path as the library stores it. It starts with a slash but is looked up under the
// share folder; the library row and the file written for it both use this constant, so they cannot
// drift apart.
constexpr const char* kUnAnalysis = "/PIONEER/USBANLZ/P001/0001/ANLZ0000.DAT";

// A one-second tagged mp3 at `path`.
void tagged_tone(const fs::path& path, const std::string& artist, const std::string& title, const std::string& genre) {
  // The sound is made first and tagged afterwards, as the tags are written into an existing file.
  // The tone needs ffmpeg, so callers must have checked for it.
  fs::create_directories(path.parent_path());
  testing_support::make_tone(path, 440, 1.0);
  tessera::tagfiles::Fields fields;
  fields.insert_or_assign("artist", artist);
  fields.insert_or_assign("title", title);
  fields.insert_or_assign("genre", genre);
  tessera::tagfiles::write_fields(path, fields);
}

// Track 1 "Un" stored as C:/users/dj/Music/Un.mp3 (in "Deep" 31, with a .DAT), track 2
// "Deux" stored as Z:/<the test's folder>/home/Music/Deux.mp3 (untagged genre in the
// library, "Techno" in its file, in no playlist); folder 30 "House" holds "Deep" 31 (rank 1)
// and "Tech" 32 (rank 3): rank 2 is the deleted row 33's, as rekordbox leaves it. Nothing
// runs, the disk has room, the settings are rekordbox's own.
class WineLibrary : public ::testing::Test {
 protected:
  // Places one track inside the prefix's user folder, reachable as C:, and the other outside the
  // prefix, reachable only through Z:. The initialisers run in the order of the members'
  // declaration.
  WineLibrary()
      : data_("XDG_DATA_HOME", (tmp_ / "data").c_str()),
        key_("REKORDBOX_MASTER_DB_KEY", rb::kTestKey),
        wine_(tmp_ / "wine"),
        in_c_(wine_.user() / "Music" / "Un.mp3"),
        in_z_(tmp_ / "home" / "Music" / "Deux.mp3") {}

  // Makes the audio, then the library, then the analysis file, and last the cache that reads the
  // library. Without ffmpeg the skip comes first, and the test's body does not run either.
  void SetUp() override {
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg makes the audio files";
    tagged_tone(in_c_, "Ana", "Un", "House");
    tagged_tone(in_z_, "Bo", "Deux", "Techno");
    rb::LibraryBuilder b(wine_.library());
    b.add_track({.id = "1", .title = "Un", .artist = "Ana", .genre = "House", .bpm_x100 = 12400,
                 .comment = "Energy 5", .folder_path = "C:/users/dj/Music/Un.mp3", .analysis_path = kUnAnalysis,
                 .length = 1});
    // No genre and no analysis path, on purpose: the tag scan must propose the first and the audit
    // must count the second.
    b.add_track({.id = "2", .title = "Deux", .artist = "Bo", .bpm_x100 = 12600, .comment = "Energy 6",
                 .folder_path = WinePrefix::on_z(in_z_), .length = 1});
    b.add_playlist({.id = "30", .name = "House", .attribute = 1, .seq = 1});
    b.add_playlist({.id = "31", .name = "Deep", .parent_id = "30", .seq = 1});
    b.add_playlist({.id = "32", .name = "Tech", .parent_id = "30", .seq = 3});
    // The deleted row keeps rank 2, so the live ranks in "House" are 1 and 3. The tests of new and
    // removed playlists rest on this gap.
    b.add_playlist({.id = "33", .name = "Ancienne", .parent_id = "30", .seq = 2, .deleted = true});
    b.add_entry({.playlist_id = "31", .content_id = "1", .track_no = 1});
    db_ = wine_.write(b);
    // Makes sure no settings lie beside master.db: otherwise a test could pass without the
    // prefix's rekordbox6 folder being read at all.
    ASSERT_FALSE(fs::exists(wine_.library() / "rekordbox3.settings"));
    std::vector<std::uint8_t> entries;
    // The low five bits hold the height and the top three are set, so a reader that forgets to
    // mask them is caught. Entry 33 is 0xE0 | 1 = 0xE1 and must come back as a peak of 1.
    for (int i = 0; i < 400; ++i) entries.push_back(static_cast<std::uint8_t>(0xE0 | (i % 32)));
    // Written where the prefix's share folder puts the stored path; no other place holds a
    // waveform for track 1.
    testing_support::write_file(tessera::anlz::anlz_path(kUnAnalysis, ".DAT", wine_.share()),
                                studio_testing::dat_file({studio_testing::preview_section(entries)}));
    cache_ = std::make_shared<services::LibraryCache>(db_, tmp_ / "snapshot");
  }

  // The engine's seams, the settings file left to the library's installation.
  tessera::rbbatch::World batch() const {
    // An empty process list means rekordbox is not running, and 2 to the power 40 bytes is room
    // enough for any backup. The settings file is left unset, so it has to be found from the
    // library's own place.
    tessera::rbbatch::World w;
    w.processes = [] { return std::string(); };
    w.free_bytes = [](const fs::path&) { return std::uint64_t{1} << 40; };
    return w;
  }

  // Builds a new manager over the prefix's library at each call. Its callbacks use `tmp_` through
  // `this`, so it must not outlive the test. The batch and restore worlds get their own process
  // lists, since both would otherwise look at the real machine.
  std::shared_ptr<services::Manager> manager() {
    services::ManagerWorld w;
    w.database = [db = db_] { return db; };
    w.backup_dir = [this] { return tmp_ / "backups"; };
    w.workdir = [this] { return tmp_ / "work" / "catalog"; };
    w.processes = [] { return std::string(); };
    w.load_store = [] { return ordered_json::object(); };
    w.mik = [] { return tessera::energy_store::MikEnergies{}; };
    w.batch_world = batch();
    w.restore_world.processes = [] { return std::string(); };
    return std::make_shared<services::Manager>(w);
  }

  static std::pair<int, json> call(web::Application& app, const std::string& method, const std::string& path,
                                   const std::string& body = "") {
    return testing_support::call_json(app, method, path, body);
  }

  // Opens the library again at each call, so the answer is what was committed to the file and not
  // what a route claims to have done.
  std::vector<std::string> entries_of(const std::string& playlist) const {
    return testing_support::entries_of(rb::open_library(db_), playlist);
  }

  // (Name, Seq) of the live children of `folder`, by Seq.
  std::vector<std::pair<std::string, std::int64_t>> ranks_in(const std::string& folder) const {
    std::vector<std::pair<std::string, std::int64_t>> out;
    auto connection = rb::open_library(db_);
    // Deleted rows are left out, so row 33 never shows up and its rank is seen only as a hole in
    // the numbers.
    for (const auto& row : connection.query(
             "SELECT Name, Seq FROM djmdPlaylist WHERE ParentID = ? AND rb_local_deleted = 0 ORDER BY Seq",
             {base::sql::Value(folder)})) {
      out.emplace_back(std::get<std::string>(row[0]), std::get<std::int64_t>(row[1]));
    }
    return out;
  }

  // The order matters: the temporary folder is made first and removed last, and the prefix must
  // exist before the track paths derived from it.
  TempDir tmp_;
  ScopedEnv data_, key_;
  WinePrefix wine_;
  fs::path in_c_, in_z_, db_;
  std::shared_ptr<services::LibraryCache> cache_;
};

TEST_F(WineLibrary, TheManagerWritesAndAuditsItThroughThePrefixsOwnPlaces) {
  const auto m = manager();
  web::Application app("test");
  app.mount(api::managing(m));
  // "expected" states what playlist 32 holds before the edit, which is nothing, as SetUp left it.
  const auto [status, body] = call(app, "POST", "/api/manage/playlists",
                                   R"({"ops": [{"op": "add", "track": "2", "playlist": "32"}], "expected": {"32": []}})");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(entries_of("32"), std::vector<std::string>{"2"});

  // The catalogue names the files here; the audit reads the settings in rekordbox6, the
  // playlist file beside master.db and the analysis files in the prefix's share folder.
  const auto catalog = m->current_catalog();
  // The catalogue turns the stored C:/ and Z:/ forms into paths of this machine; every check that
  // opens a file depends on it.
  EXPECT_EQ(tessera::manage::text_of(catalog->tracks.at("1").path), in_c_.string());
  EXPECT_EQ(tessera::manage::text_of(catalog->tracks.at("2").path), in_z_.string());
  const auto [sync_status, sync] = call(app, "GET", "/api/manage/sync");
  ASSERT_EQ(sync_status, 200) << sync.dump();
  EXPECT_EQ(sync["settings"]["EnableLibrarySync"], "0");
  // A path with a drive letter does not begin with a slash, yet it must not be taken for a
  // relative one.
  EXPECT_EQ(sync["files"]["relative_paths"]["count"], 0);
  EXPECT_EQ(sync["files"]["missing_files"]["count"], 0);
  EXPECT_EQ(sync["files"]["no_analysis"]["count"], 1);  // track 2 only: track 1's .DAT is found
  EXPECT_EQ(sync["files"]["no_analysis"]["sample"][0]["id"], "2");
  // The playlist file must agree with the database in both directions, the deleted playlist
  // included.
  EXPECT_EQ(sync["playlists"]["db_only_count"], 0);
  EXPECT_EQ(sync["playlists"]["xml_only_count"], 0);

  // The tags of the Z: track are read from its file: its genre is proposed.
  tessera::enrichment::ScanWorld scan;
  scan.mik_available = [] { return false; };
  scan = tessera::enrichment::with_defaults(scan);
  tessera::enrichment::AudioMemo memo;
  const auto scanned = tessera::enrichment::scan_one(catalog->tracks.at("2"), false, false, false, scan, memo);
  ASSERT_TRUE(scanned.found) << scanned.why;
  // Only the genre is proposed: the file's artist and title are those the library already has, and
  // its genre is the one field left empty there.
  ASSERT_EQ(scanned.proposals.size(), 1U);
  EXPECT_EQ(scanned.proposals[0].field, "genre");
  EXPECT_EQ(scanned.proposals[0].shown, "Techno");
  EXPECT_EQ(scanned.proposals[0].source, tessera::enrichment::kFromTags);
}

// Files a track into a playlist through the filing route, over the same prefix.
TEST_F(WineLibrary, AFilingIsApplied) {
  api::rekordbox_api::World world;
  world.database = [db = db_] { return db; };
  world.backup_dir = [this] { return tmp_ / "backups"; };
  world.library = [cache = cache_] { return cache->get(); };
  // A sound index that cannot be had must not prevent a filing, so asking for one throws and the
  // route still has to answer 200.
  world.sound = [](const api::Library&) -> std::shared_ptr<const tessera::anlz::SoundIndex> {
    throw std::runtime_error("pas d'index");
  };
  world.batch_world = batch();
  world.restore_world.processes = [] { return std::string(); };
  web::Application app("test");
  app.mount(api::rekordbox_bp(world));
  const auto [status, body] = call(app, "POST", "/api/rekordbox/apply", R"({"items": [{"id": "2", "playlist_id": "32"}]})");
  ASSERT_EQ(status, 200) << body.dump();
  // The answer groups the titles by playlist and names the folder too, since playlists in
  // different folders may share a name.
  EXPECT_EQ(body, json({{"added", json::array({{{"playlist", "Tech"}, {"folder", "House"}, {"tracks", {"Deux"}}}})}}));
  EXPECT_EQ(entries_of("32"), std::vector<std::string>{"2"});
}

TEST_F(WineLibrary, TheIntakeAddsAFileInTheDriveLetterFormAndKnowsItAfterwards) {
  const fs::path downloads = tmp_ / "Downloads";
  const fs::path fresh = downloads / "alpha.mp3";
  tagged_tone(fresh, "Nina", "Alpha", "Techno");
  // The download lies outside the prefix and the filing root inside it, so the stored path can
  // only have the C: form if it is made from where the file ends up.
  const fs::path root = wine_.user() / "Music" / "Playlists";
  const fs::path db = db_;
  const fs::path backups = tmp_ / "backups";
  api::intake_api::World w;
  w.library = [cache = cache_] { return cache->get(); };
  w.targets = [](const tessera::rekordbox::Library& l) { return services::filing_playlists(l, services::DEFAULT_EXCLUDED_FOLDERS); };
  w.publique = false;
  w.workers = 2;
  // The lookup and the three estimates find nothing, so the track is described from the request
  // and from its own file, with no network involved.
  w.describe.lookup = [](const std::string&, const std::string&) { return std::optional<tessera::lookup::TrackInfo>(); };
  w.describe.estimate = [](const fs::path&, double) { return 0; };
  w.describe.estimate_key = [](const fs::path&) { return std::optional<std::pair<std::string, double>>(); };
  w.describe.estimate_bpm = [](const fs::path&) { return std::optional<std::pair<double, double>>(); };
  // Fails as it would with nobody signed in; the request names its playlist, so preparing the file
  // must work all the same.
  w.nouveau = [](const std::string&, const std::string&, const tessera::playlists::MembershipMap&,
                 const std::set<std::string>&, const std::map<std::string, std::string>&) -> ordered_json {
    throw tessera::compte::CompteErreur(std::string(tessera::compte::kSignInMessage));
  };
  w.seuils = [] { return std::make_pair(0.45, 1.5); };
  w.energy_range = [](std::string_view) { return std::optional<std::pair<int, int>>(); };
  // Commands really run here, because the intake works on a real audio file.
  w.run = [](const std::vector<std::string>& argv, const base::subprocess::Options& options) {
    return base::subprocess::run(argv, options);
  };
  w.batch_world = batch();
  // Sends the memberships through the same writer as the filing route. `batch` is copied from
  // w.batch_world at this point, so that field must be set before this line; the captures by value
  // keep the callback independent of this scope.
  w.write_memberships = [db, backups, cache = cache_, batch = w.batch_world](const tessera::rbops::Tracklists& add) {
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
  w.root = root;
  w.downloads = downloads;
  w.cover_file = TESSERA_COVER_FILE;
  web::Application app("test");
  app.mount(api::intake_api::intaking(w));

  // First of two steps: preparing puts the file in its place and writes the import XML, and only
  // the add that follows writes to the library.
  const auto [prepared_status, prepared] = call(
      app, "POST", "/api/intake/prepare",
      json{{"items", {json{{"path", fresh.string()}, {"artist", "Nina"}, {"title", "Alpha"}, {"playlist_id", "32"}}}}}
          .dump());
  ASSERT_EQ(prepared_status, 200) << prepared.dump();
  // The place is root, folder, playlist, then "artist - title": House, Tech, "Nina - Alpha.mp3".
  const fs::path filed = root / "House" / "Tech" / "Nina - Alpha.mp3";
  ASSERT_EQ(prepared["results"][0]["target"], filed.string()) << prepared.dump();
  // rekordbox for Windows reads the import file's locations with the drive letter; without
  // one it would look on its current drive.
  const std::string xml = testing_support::read_file(root / tessera::intake::XML_NAME);
  // The location is a URL, so the spaces become %20, whereas the database row checked below keeps
  // them as they are.
  EXPECT_NE(xml.find(" Location=\"file://localhost/C:/users/dj/Music/Playlists/House/Tech/Nina%20-%20Alpha.mp3\" "),
            std::string::npos)
      << xml;
  // Adds by the path that the first step answered with, not by the one in Downloads.
  const auto [status, added] = call(app, "POST", "/api/intake/add", json{{"paths", {filed.string()}}}.dump());
  ASSERT_EQ(status, 200) << added.dump();
  ASSERT_EQ(added["added"].size(), 1U) << added.dump();
  EXPECT_EQ(added["added"][0]["playlist"], "Tech");

  // rekordbox under Wine reads the new row's path with the prefix's drive letter.
  auto connection = rb::open_library(db_);
  // Read straight from the table: a reading through the library would turn the path back into one
  // of this machine and hide the stored form.
  const auto rows = connection.query("SELECT FolderPath, OrgFolderPath, FileNameL FROM djmdContent WHERE Title = 'Alpha'");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(std::get<std::string>(rows[0][0]), "C:/users/dj/Music/Playlists/House/Tech/Nina - Alpha.mp3");
  EXPECT_EQ(std::get<std::string>(rows[0][1]), "C:/users/dj/Music/Playlists/House/Tech/Nina - Alpha.mp3");
  EXPECT_EQ(std::get<std::string>(rows[0][2]), "Nina - Alpha.mp3");
  // Read back, the library names the file here, so the intake knows it.
  EXPECT_TRUE(services::rekordbox_knows(*cache_->get(), filed));
  // The track stored with the Z: letter is recognised in the same way as the one just added.
  EXPECT_TRUE(services::rekordbox_knows(*cache_->get(), in_z_));
}

TEST_F(WineLibrary, TheStudioShowsRekordboxsWaveformFromThePrefixsShareFolder) {
  api::studio_api::World world;
  world.database = [db = db_] { return db; };
  world.backup_dir = [this] { return tmp_ / "backups"; };
  world.store = [this] { return tmp_ / "support" / "studio-playlists.sqlite3"; };
  const auto m = manager();
  world.catalog = [m] { return m->current_catalog(); };
  world.library = [cache = cache_] { return cache->get(); };
  world.batch_world = batch();
  const auto studio = std::make_shared<api::studio_api::Studio>(world);
  api::studio_wave::World wave;  // the share folder left to the studio's library
  wave.library = world.library;
  // ffmpeg is needed only to measure a sound, so being asked for it means that the analysis file
  // was not found.
  wave.measure.find_ffmpeg = []() -> std::optional<fs::path> {
    ADD_FAILURE() << "the waveform is measured instead of read";
    return std::nullopt;
  };
  // Both sets of routes share one studio, as the token handed out by the preview is used in the
  // addresses of the waveform and the M3U8.
  studio_testing::StudioServer server({api::studio_bp(studio), api::studio_wave_bp(studio, wave)});
  const auto preview = server.post("/api/studio/preview", "{}");
  ASSERT_EQ(preview.status, 200) << preview.raw;
  const auto& tracks = preview.body["tracks"];
  // The waveform is asked for by position in the set, not by track id, and the order is the
  // studio's choice. Starting at the size means "not found", which the assertion below refuses.
  std::size_t un = tracks.size();
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (tracks[i]["id"] == "1") un = i;
  }
  ASSERT_LT(un, tracks.size()) << preview.raw;
  const auto a = server.get("/api/studio/set/" + preview.body["token"].get<std::string>() + "/wave/" + std::to_string(un));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["source"], "rekordbox");
  ASSERT_EQ(a.body["peaks"].size(), 400U);
  // The same pattern as written by SetUp, free of its top three bits: 0 to 31, over and over.
  for (std::size_t i = 0; i < 400; ++i) EXPECT_EQ(a.body["peaks"][i], static_cast<int>(i % 32)) << i;

  // The set's M3U8 names each file as rekordbox under Wine reads it.
  const auto m3u = server.get("/api/studio/set/" + preview.body["token"].get<std::string>() + "/m3u8");
  ASSERT_EQ(m3u.status, 200) << m3u.raw;
  // A set, because the order of the tracks is not what is tested. Lines that start with # are the
  // format's own and name no file.
  std::set<std::string> lines;
  for (const auto& line : base::text::splitlines(m3u.raw)) {
    if (!line.starts_with('#')) lines.insert(line);
  }
  EXPECT_EQ(lines, (std::set<std::string>{"C:/users/dj/Music/Un.mp3", WinePrefix::on_z(in_z_)})) << m3u.raw;

  // Published into "House", whose ranks already skip the deleted row's: the new playlist
  // comes last, the gap left as it was.
  const auto published = server.post_json("/api/studio/set/" + preview.body["token"].get<std::string>() + "/rekordbox",
                                          {{"name", "Set du samedi"}, {"parent", "30"}});
  ASSERT_EQ(published.status, 200) << published.raw;
  // The new rank is the highest one plus one, 3 + 1 = 4. Counting the two live playlists would
  // give 3, which "Tech" already has.
  EXPECT_EQ(ranks_in("30"), (std::vector<std::pair<std::string, std::int64_t>>{
                                {"Deep", 1}, {"Tech", 3}, {"Set du samedi", 4}}));
}

// The same gap seen from the manager's tree routes: a new playlist goes after the highest rank,
// and a deletion moves down only those that came after the deleted one.
TEST_F(WineLibrary, APlaylistIsCreatedAndDeletedInAFolderWhoseRanksSkipADeletedRow) {
  const auto m = manager();
  web::Application app("test");
  app.mount(api::managing(m));
  const auto [status, body] =
      call(app, "POST", "/api/manage/tree", R"({"ops": [{"op": "create", "name": "Minimal", "parent": "30"}]})");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(ranks_in("30"), (std::vector<std::pair<std::string, std::int64_t>>{
                                {"Deep", 1}, {"Tech", 3}, {"Minimal", 4}}));
  // Deleting the first one closes its own rank and leaves the old gap.
  const auto [deleted_status, deleted] =
      call(app, "POST", "/api/manage/tree/delete", R"({"playlist": "31", "expected": {"31": ["1"]}})");
  ASSERT_EQ(deleted_status, 200) << deleted.dump();
  // "Deep" held rank 1, so 3 becomes 2 and 4 becomes 3. The list now starts at 2: the ranks are
  // shifted, not counted anew from 1.
  EXPECT_EQ(ranks_in("30"), (std::vector<std::pair<std::string, std::int64_t>>{{"Tech", 2}, {"Minimal", 3}}));
}

// Tells two faults apart: a letter without a link gives a path that is well formed but leads
// nowhere, so it counts as a missing file and not as a relative path.
TEST(WineDriveLetters, ATrackOnAnUnlinkedLetterIsAMissingFileForTheSyncAudit) {
  TempDir tmp;
  ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  const WinePrefix wine(tmp / "wine");
  // One byte will do, as the audit asks only whether the file is there.
  testing_support::write_file(wine.user() / "Music" / "Un.mp3", "1");
  rb::LibraryBuilder b(wine.library());
  b.add_track({.id = "1", .title = "Un", .folder_path = "C:/users/dj/Music/Un.mp3"});
  // A drive of a disk that is not plugged in: Wine has no link for its letter.
  b.add_track({.id = "2", .title = "Deux", .folder_path = "E:/Sets/Deux.mp3"});
  b.add_playlist({.id = "10", .name = "Set"});
  const fs::path db = wine.write(b);
  services::ManagerWorld w;
  w.database = [db] { return db; };
  w.workdir = [&tmp] { return tmp / "work" / "catalog"; };
  w.processes = [] { return std::string(); };
  w.load_store = [] { return ordered_json::object(); };
  w.mik = [] { return tessera::energy_store::MikEnergies{}; };
  const auto sync = std::make_shared<services::Manager>(w)->sync_state();
  EXPECT_EQ(sync["files"]["relative_paths"]["count"], 0);
  EXPECT_EQ(sync["files"]["missing_files"]["count"], 1);
  EXPECT_EQ(sync["files"]["missing_files"]["sample"][0]["id"], "2");
  std::vector<std::string> titles;
  for (const auto& card : sync["advice"]) titles.push_back(card["title"]);
  // The count is put into the sentence as it is, hence "1 fichiers".
  EXPECT_NE(std::find(titles.begin(), titles.end(), "1 fichiers introuvables sur le disque"), titles.end()) << sync["advice"];
  // No advice may blame relative paths, which would send the user after the wrong repair.
  for (const auto& title : titles) EXPECT_EQ(title.find("chemins relatifs"), std::string::npos) << title;
}

// A library kept in a folder of the user's choice has its share folder and playlist file looked up
// beside master.db, not in rekordbox's usual places.
TEST(PinnedLibrary, ItsShareFolderAndPlaylistFileAreBesideIt) {
  TempDir tmp;
  ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  ScopedEnv data("XDG_DATA_HOME", (tmp / "data").c_str());
  const fs::path folder = tmp / "cle" / "bibliotheque";
  rb::LibraryBuilder b(folder);
  b.add_track({.id = "1", .title = "Un", .folder_path = (tmp / "Un.mp3").string(), .analysis_path = kUnAnalysis});
  b.add_track({.id = "2", .title = "Deux", .folder_path = (tmp / "Deux.mp3").string(),
               .analysis_path = "/PIONEER/USBANLZ/P002/0002/ANLZ0000.DAT"});
  b.add_playlist({.id = "10", .name = "Set"});
  const fs::path db = b.write();
  // Only track 1 gets its analysis file. Track 2 has a path in the library and nothing behind it,
  // which is the one gap the audit has to count.
  rb::write_analysis_file(folder / "share", kUnAnalysis, {}, 60000.0);

  const auto place = tessera::rekordbox::installation_of(db);
  EXPECT_EQ(place.share, folder / "share");
  EXPECT_TRUE(tessera::anlz::analysis_file(kUnAnalysis, ".DAT", place.share).has_value());

  services::ManagerWorld w;
  w.database = [db] { return db; };
  w.workdir = [&tmp] { return tmp / "work" / "catalog"; };
  w.processes = [] { return std::string(); };
  w.load_store = [] { return ordered_json::object(); };
  w.mik = [] { return tessera::energy_store::MikEnergies{}; };
  const auto m = std::make_shared<services::Manager>(w);
  // The manager was given no share folder, so it has to work this one out from the database's
  // place.
  EXPECT_EQ(m->world().share_root(), folder / "share");
  const auto sync = m->sync_state();
  EXPECT_EQ(sync["files"]["no_analysis"]["count"], 1);  // track 2 only
  EXPECT_EQ(sync["files"]["no_analysis"]["sample"][0]["id"], "2");
  // With a playlist file that was not found, "Set" would be missing on one side.
  EXPECT_EQ(sync["playlists"]["xml_only_count"], 0);
  EXPECT_EQ(sync["playlists"]["db_only_count"], 0);
}

// Takes one library through three states of its settings, with the same manager throughout:
// present with the sync off, absent, then present with the sync on. Writes are allowed in the
// first state only.
TEST(PinnedLibrary, SettingsBesideItAreReadAndEveryRefusalAboutThemNamesThePlacesLookedAt) {
  TempDir tmp;
  ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  ScopedEnv data("XDG_DATA_HOME", (tmp / "data").c_str());
  const fs::path folder = tmp / "cle" / "bibliotheque";
  rb::LibraryBuilder b(folder);
  b.add_track({.id = "1", .title = "Un", .folder_path = (tmp / "Un.mp3").string()});
  b.add_playlist({.id = "10", .name = "Set"});
  const fs::path db = b.write();
  ASSERT_TRUE(fs::exists(folder / "rekordbox3.settings"));  // EnableLibrarySync "0", beside master.db

  services::ManagerWorld w;
  w.database = [db] { return db; };
  w.backup_dir = [&tmp] { return tmp / "backups"; };
  w.workdir = [&tmp] { return tmp / "work" / "catalog"; };
  w.processes = [] { return std::string(); };
  w.load_store = [] { return ordered_json::object(); };
  w.mik = [] { return tessera::energy_store::MikEnergies{}; };
  // The process lists and the free space are faked, so that a refusal below can come from the
  // settings alone.
  w.batch_world.processes = [] { return std::string(); };
  w.batch_world.free_bytes = [](const fs::path&) { return std::uint64_t{1} << 40; };
  w.restore_world.processes = [] { return std::string(); };
  const auto m = std::make_shared<services::Manager>(w);
  web::Application app("test");
  app.mount(api::managing(m));
  // A small write, tried again in each state with another name.
  const auto create = [&app](const std::string& name) {
    return testing_support::call_json(app, "POST", "/api/manage/tree",
                                      json{{"ops", {{{"op", "create"}, {"name", name}}}}}.dump());
  };
  // This success shows that the file beside master.db is found, and gives the refusals something
  // to be compared with.
  const auto [written, done] = create("Trouvée");
  ASSERT_EQ(written, 200) << done.dump();

  // Without the file, every write is refused and the sync page says it was not found, where.
  fs::remove(folder / "rekordbox3.settings");
  // The places in the order they are tried, the usual one before the one beside the library,
  // joined by " ; " as in the messages.
  const std::string places = (base::paths::home() / "Library/Application Support/Pioneer/rekordbox6/rekordbox3.settings").string() +
                             " ; " + (folder / "rekordbox3.settings").string();
  // The manager already wrote once, so this also proves that the settings are looked for at each
  // write and not remembered.
  const auto [refused, why] = create("Refusée");
  EXPECT_EQ(refused, 409);
  EXPECT_EQ(why["error"],
            "Impossible de vérifier que la synchronisation cloud de Rekordbox est éteinte : fichier rekordbox3.settings "
            "introuvable (cherché dans : " + places +
                "). Ouvre Rekordbox une fois pour qu'il l'écrive, ou copie-le à côté de master.db, puis réessaie.");
  const auto sync = m->sync_state();
  // With nothing found, "path" falls back on the first place tried, and "looked_at" lists both in
  // order.
  EXPECT_EQ(sync["settings_file"], ordered_json({{"path", (base::paths::home() / "Library/Application Support/Pioneer/rekordbox6/rekordbox3.settings").string()},
                                                 {"found", false},
                                                 {"read", false},
                                                 {"looked_at", {(base::paths::home() / "Library/Application Support/Pioneer/rekordbox6/rekordbox3.settings").string(),
                                                                (folder / "rekordbox3.settings").string()}}}));
  ASSERT_FALSE(sync["advice"].empty());
  // This card comes first because it explains why no write at all goes through.
  EXPECT_EQ(sync["advice"][0], ordered_json({{"level", "bad"},
                                             {"title", "Réglages de Rekordbox introuvables"},
                                             {"text", "Le fichier rekordbox3.settings n'a été trouvé nulle part (cherché dans : " +
                                                          places +
                                                          ") : impossible de vérifier que Cloud Library Sync est éteint, "
                                                          "donc aucune écriture dans la bibliothèque n'est permise. Ouvre "
                                                          "Rekordbox une fois pour qu'il l'écrive, ou copie-le à côté de "
                                                          "master.db."}}));
  // An unknown setting is neither on nor off: the page may not accuse the sync of being active,
  // nor declare that all is well.
  for (const auto& card : sync["advice"]) {
    EXPECT_NE(card["title"], "Cloud Library Sync est actif");
    EXPECT_NE(card["title"], "Rien ne menace la synchronisation");
  }

  // The sync on: the refusal names the file that says so.
  testing_support::write_file(folder / "rekordbox3.settings", "<VALUE name=\"EnableLibrarySync\" val=\"1\"/>");
  const auto [on, said] = create("Nuage");
  EXPECT_EQ(on, 409);
  // A refusal of another kind: the file was found and read, so the message gives the setting and
  // the one file it came from, not the list of places.
  EXPECT_EQ(said["error"], "La synchronisation cloud de Rekordbox paraît allumée (réglage EnableLibrarySync de " +
                               (folder / "rekordbox3.settings").string() + ") : éteignez-la avant tout nettoyage.");
}

}  // namespace
