// GET /api/manage/usb over HTTP: every stick under the mount roots read and compared with
// the collection, a stick that cannot be read reported alone, 503 before any stick is
// looked at when rekordbox's library is missing, and a stick just exported by our own
// export up to date whatever notation the library spells its keys in.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/manage_api.hpp"
#include "services/manager.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/usbexport/stick.hpp"
#include "tessera/usbexport/usb_writer.hpp"
#include "zadidevi/rekordbox/pdb.hpp"
#include "zadidevi/rekordbox/register.hpp"
#include "zadidevi/rekordbox/usb.hpp"

#include <httplib.h>

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
namespace pdb = zadidevi::rekordbox::pdb;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// PDB_PATH has to be relative: joined to the root with an absolute path, the root would be thrown
// away and the file written elsewhere.
void write_pdb_file(const fs::path& root, const pdb::Pdb& base) {
  const fs::path file = root / tessera::usbexport::PDB_PATH;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << pdb::write_pdb(base);
}

// Members are built in order and destroyed in reverse, and this order matters: the temporary
// folder exists before the environment variables that point into it and outlives them, and the
// application outlives the server made from it. A test fills the mount root, calls serve with a
// library path, then get.
struct UsbRoute : ::testing::Test {
  TempDir temp;
  // The home and data folders are redirected so that the code under test does not find the real
  // user's files.
  ScopedEnv home{"HOME", temp.path().c_str()};
  ScopedEnv data{"XDG_DATA_HOME", (temp / "data").c_str()};
  ScopedEnv key{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
  fs::path media = temp / "media" / "dj";
  ScopedEnv roots{"USB_ROOTS", (temp / "media" / "dj").c_str()};
  fs::path db;
  // Declared before the server, so it is destroyed after it.
  web::Application app{"test"};
  std::unique_ptr<web::Server> server;
  int port = 0;

  // The collection the sticks are compared with: Warm holds tracks 1 and 2, Late holds 2 alone.
  // The expected differences of key_stick follow from these rows.
  UsbRoute() {
    rb::LibraryBuilder builder(temp / "rekordbox");
    builder.add_track({.id = "1", .title = "Un", .key_name = "8A", .comment = std::string("Peak")});
    builder.add_track({.id = "2", .title = "Deux", .key_name = "9A"});
    builder.add_playlist({.id = "10", .name = "Warm"});
    builder.add_playlist({.id = "11", .name = "Late"});
    for (const char* t : {"1", "2"}) builder.add_entry({.playlist_id = "10", .content_id = t});
    builder.add_entry({.playlist_id = "11", .content_id = "2"});
    db = builder.write();
  }

  // Takes the path as a parameter so that a test can serve another library, or one that does not
  // exist.
  void serve(fs::path database) {
    services::ManagerWorld world;
    // Captured by value: the parameter is gone when serve returns, but the function is called
    // later, during requests.
    world.database = [database] { return database; };
    // Captures the fixture itself, which is valid because the destructor stops the server before
    // any member goes away.
    world.backup_dir = [this] { return temp / "backups"; };
    world.workdir = [this] { return temp / "work"; };
    world.read_catalog = tessera::manage::read_catalog;
    world.load_store = [] { return nlohmann::ordered_json{{"version", 1}, {"tracks", nlohmann::ordered_json::object()}}; };
    world.mik = [] { return tessera::energy_store::MikEnergies{}; };
    // A process list with nothing but init, so the answers do not depend on what runs on the
    // machine.
    world.processes = [] { return std::string("1 /sbin/init\n"); };
    world.publique = [] { return true; };
    app.mount(api::managing(std::make_shared<services::Manager>(world)));
    server = std::make_unique<web::Server>(app);
    // Port 0 lets the system choose a free port, and bind returns it for the client. Tests running
    // at the same time therefore do not collide.
    port = server->bind("127.0.0.1", 0);
    server->start();
  }
  ~UsbRoute() override {
    // The server is null if a test ends before serve.
    if (server) server->stop();
  }

  std::pair<int, ordered_json> get() {
    httplib::Client client("127.0.0.1", port);
    const auto r = client.Get("/api/manage/usb");
    // No response at all gives status 0, which no HTTP answer has, so the status check in the test
    // fails clearly.
    if (!r) return {0, ordered_json()};
    return {r->status, ordered_json::parse(r->body)};
  }
};

// The stick "KEY": Warm as exported, Late with one track too many, a playlist rekordbox no
// longer has, and track 1 with another key than the collection's.
pdb::Pdb key_stick() {
  pdb::Pdb base;
  base.export_date = "2026-12-18";
  // Key 1 is 1A here while the library has 8A for track 1. This is the one difference reported for
  // that track.
  base.keys = {{1, "1A"}, {2, "9A"}};
  pdb::TrackRow one;
  one.id = 1;
  one.title = "Un";
  one.key_id = 1;
  one.comment = "Peak";
  one.year = 2020;
  one.file_path = "/Contents/un.mp3";
  pdb::TrackRow two;
  // Has no file path, unlike the other two. The expected answer counts one missing file in all:
  // un.mp3 is written by the test and perdu.mp3 is not.
  two.id = 2;
  two.title = "Deux";
  two.key_id = 2;
  two.year = 2020;
  // Track 3 is not in the library, so it is listed as unknown, not as stale.
  pdb::TrackRow lost;
  lost.id = 3;
  lost.title = "Perdu";
  lost.year = 2020;
  lost.file_path = "/Contents/perdu.mp3";
  base.tracks = {one, two, lost};
  // The last list of each row holds its track ids. Late has {2, 3} against the library's {2},
  // hence one extra track, and playlist 12 has no counterpart in the library.
  base.playlists = {{10, 0, 0, "Warm", false, {1, 2}}, {11, 0, 1, "Late", false, {2, 3}}, {12, 0, 2, "Old", false, {3}}};
  return base;
}

TEST_F(UsbRoute, EveryStickIsComparedAndAnUnreadableOneIsReportedAlone) {
  write_pdb_file(media / "KEY", key_stick());
  write_file(media / "KEY/Contents/un.mp3", "audio");
  write_file(media / "ONLYPLUS" / tessera::usbexport::PLUS_PATH, "plus");
  write_pdb_file(media / "DAMAGED", key_stick());
  // Cutting a valid export short gives a file that is present but cannot be read to its end.
  fs::resize_file(media / "DAMAGED" / tessera::usbexport::PDB_PATH, 5000);
  // A folder with no export at all is not a stick: it adds neither a device nor an error to the
  // answer.
  fs::create_directories(media / "EMPTY");
  serve(db);

  const auto [status, body] = get();
  ASSERT_EQ(status, 200) << body.dump();
  ASSERT_EQ(body["devices"].size(), 3u) << body.dump();
  // Devices come in order of name, so the indexes below are DAMAGED, KEY and ONLYPLUS.
  const ordered_json& damaged = body["devices"][0];
  EXPECT_EQ(damaged["device"], (media / "DAMAGED").string());
  EXPECT_TRUE(damaged["error"].get<std::string>().starts_with("Export illisible : ")) << damaged.dump();

  // The playlists are expected by name, Late, Old, Warm, not by their order on the stick. The
  // temporary path is pasted into the JSON text, which works as long as it contains no quote or
  // backslash.
  const json expected = json::parse(R"({
    "device": ")" + (media / "KEY").string() + R"(",
    "has_plus": false,
    "tracks_on_key": 3,
    "playlists_on_key": 3,
    "missing_files": 1,
    "missing_analysis": 0,
    "playlists": [
      {"id": "11", "name": "Late", "state": "à réexporter", "on_key": 2, "in_rekordbox": 1, "missing": 0,
       "extra": 1, "order_ok": true, "renamed": false, "missing_sample": []},
      {"id": "12", "name": "Old", "state": "absente de Rekordbox", "on_key": 1},
      {"id": "10", "name": "Warm", "state": "à jour", "on_key": 2, "in_rekordbox": 2, "missing": 0,
       "extra": 0, "order_ok": true, "renamed": false, "missing_sample": []}
    ],
    "stale_tracks": [{"id": "1", "title": "Un", "artist": "", "diffs": {"key": ["1A", "8A"]}}],
    "unknown_tracks": [{"id": "3", "title": "Perdu", "artist": ""}],
    "to_reexport": 2
  })");
  // Converting to json sorts the keys, so the order of the fields does not count here; the order
  // inside arrays still does.
  EXPECT_EQ(json(body["devices"][1]), expected);

  const ordered_json& plus = body["devices"][2];
  EXPECT_EQ(plus["device"], (media / "ONLYPLUS").string());
  EXPECT_TRUE(plus["error"].get<std::string>().starts_with("Export illisible : ")) << plus.dump();
  // A stick with only the other export format is reported as an error that names the file it
  // lacks.
  EXPECT_NE(plus["error"].get<std::string>().find("export.pdb"), std::string::npos) << plus.dump();
}

// The library spells keys as rekordbox and its users do; the stick stores each key in one
// spelling of its own. Right after our own export every track is up to date; a key changed
// in rekordbox afterwards, in any spelling, makes its track stale.
TEST_F(UsbRoute, AStickJustExportedKeepsEveryKeyWhateverItsSpelling) {
  struct Case {
    std::string library;  // djmdKey.ScaleName at the export
    std::string later;    // the same after the export; empty: unchanged
    std::string stick;    // what the stick shows when the track turns stale
  };
  // Fourteen spellings, five of them changed after the export. When a changed track turns stale,
  // the stick shows its own spelling of the old key: A#m as Bbm, 7B as F, 3d as D. Ab7 shows an
  // empty text, and Gmaj7, left unchanged, must still not be reported.
  const std::vector<Case> cases{
      {"D#m", "", ""},       {"Ebm", "", ""},       {"Gmaj", "", ""},      {"5A", "", ""},
      {"1m", "", ""},        {"8a", "", ""},        {"F♯m", "", ""},       {"Db major", "", ""},
      {"Gmaj7", "", ""},     {"A#m", "Am", "Bbm"},  {"Cmaj", "Cm", "C"},   {"7B", "7A", "F"},
      {"3d", "Bm", "D"},     {"Ab7", "Ab", ""},
  };
  zadidevi::register_rekordbox_formats();
  ScopedEnv onelibrary(std::string(zadidevi::rekordbox::usb::kOneLibrarySetting), nullptr);
  // A library in a folder of its own, apart from the one the constructor wrote.
  rb::LibraryBuilder builder(temp / "spellings");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The id carries the case's index, 100 for the first and 113 for the last, and the later loops
    // find each track by the same sum.
    const std::string id = std::to_string(100 + i);
    const fs::path file = temp / "music" / (id + ".mp3");
    write_file(file, "audio " + id);
    builder.add_track({.id = id, .title = "T" + id, .key_name = cases[i].library, .folder_path = file.string()});
    builder.add_entry({.playlist_id = "20", .content_id = id});
  }
  builder.add_playlist({.id = "20", .name = "Keys"});
  const fs::path library = builder.write();
  tessera::usbexport::World world = tessera::usbexport::real_world();
  // Only this step of the real export is replaced. The options arrive by value, so they can be
  // changed here, and waveforms are turned off because the music files hold plain text.
  world.write_stick = [](const zadidevi::Library& lib, const fs::path& stage, zadidevi::RekordboxUsbOptions options) {
    options.waveforms = false;
    return zadidevi::write(lib, zadidevi::RekordboxUsb(stage), options);
  };
  fs::create_directories(media / "KEYS");
  // Stops the test here if a track was not exported, since every later check supposes that all of
  // them are on the stick.
  ASSERT_EQ(tessera::usbexport::exporter(library, media / "KEYS", world).morceaux,
            static_cast<std::int64_t>(cases.size()));
  {
    // The inner block closes the connection before the server reads the library.
    auto connection = rb::open_library(library);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].later.empty()) continue;
      // The changed tracks' key texts are used once: each has a key row of its own.
      connection.exec("UPDATE djmdKey SET ScaleName = '" + cases[i].later +
                      "' WHERE ID = (SELECT KeyID FROM djmdContent WHERE ID = '" + std::to_string(100 + i) + "')");
    }
  }
  serve(library);

  const auto [status, body] = get();
  ASSERT_EQ(status, 200) << body.dump();
  ASSERT_EQ(body["devices"].size(), 1u) << body.dump();
  const ordered_json& stick = body["devices"][0];
  ASSERT_EQ(stick["playlists"].size(), 1u) << stick.dump();
  // The playlist stays up to date although five of its tracks are stale: its state depends on
  // which tracks it holds and their order, not on their keys.
  EXPECT_EQ(stick["playlists"][0]["state"], "à jour") << stick.dump();
  std::map<std::string, ordered_json> stale;
  // Indexed by id so that each case can look up its own track, whatever the order of the answer.
  for (const auto& track : stick["stale_tracks"]) stale[track["id"].get<std::string>()] = track["diffs"];
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string id = std::to_string(100 + i);
    if (c.later.empty()) {
      EXPECT_EQ(stale.count(id), 0u) << c.library << ": " << stale[id].dump();
    } else {
      ASSERT_EQ(stale.count(id), 1u) << c.library << " then " << c.later;
      // The whole diffs object is compared, which also proves that no field other than the key is
      // reported. The stick's value comes first, the library's second.
      EXPECT_EQ(stale[id], ordered_json::parse(R"({"key": [")" + c.stick + R"(", ")" + c.later + R"("]})"))
          << c.library << " then " << c.later;
    }
  }
  // One for each case with a later key. This also catches a stale track whose id belongs to no
  // case.
  EXPECT_EQ(stale.size(), 5u) << stick["stale_tracks"].dump();
}

TEST_F(UsbRoute, NoStickGivesAnEmptyList) {
  // The mount root itself was never created here, and that counts as no stick, not as an error.
  serve(db);
  const auto [status, body] = get();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, ordered_json::parse(R"({"devices": []})"));
}

TEST_F(UsbRoute, WithoutTheLibraryTheAnswerIs503) {
  // A readable stick is present, so the 503 can only come from the missing library, and the body
  // holds nothing about the stick.
  write_pdb_file(media / "KEY", key_stick());
  serve(temp / "nowhere" / "master.db");
  const auto [status, body] = get();
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body, ordered_json::parse(R"({"error": "Rekordbox est introuvable sur cet ordinateur (base master.db absente)."})"));
}

}  // namespace
