// GET /api/manage/usb over a stick whose export was cut short in its publication: the page
// completes it and reports a usable stick, or (cut before anything changed) reports none.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "api/manage_api.hpp"
#include "services/manager.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/usbexport/publication.hpp"
#include "tessera/usbexport/stick.hpp"
#include "zadidevi/rekordbox/register.hpp"
#include "zadidevi/rekordbox/usb.hpp"

#include <httplib.h>

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
namespace usbexport = tessera::usbexport;
using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Stops the export before one change of its publication, as a crash would.
struct PageCut {};

std::set<std::string> root_names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

struct UsbPageAfterCut : ::testing::Test {
  TempDir temp;
  ScopedEnv home{"HOME", temp.path().c_str()};
  ScopedEnv data{"XDG_DATA_HOME", (temp / "data").c_str()};
  ScopedEnv key{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
  ScopedEnv plus{std::string(zadidevi::rekordbox::usb::kOneLibrarySetting), "off"};
  fs::path media = temp / "media" / "dj";
  ScopedEnv roots{"USB_ROOTS", (temp / "media" / "dj").c_str()};
  fs::path xml = temp / "collection.xml";
  web::Application app{"test"};
  std::unique_ptr<web::Server> server;
  int port = 0;

  UsbPageAfterCut() {
    zadidevi::register_rekordbox_formats();
    rb::LibraryBuilder builder(temp / "rekordbox");
    builder.add_track({.id = "1", .title = "Un"});
    builder.add_playlist({.id = "10", .name = "Warm"});
    builder.add_entry({.playlist_id = "10", .content_id = "1"});
    const fs::path db = builder.write();

    std::string tracks;
    std::string entries;
    for (const char* id : {"1", "2", "3"}) {
      const fs::path file = temp / "music" / (std::string(id) + ".mp3");
      write_file(file, std::string("audio ") + id);
      tracks += std::string("<TRACK TrackID=\"") + id + "\" Name=\"T" + id + "\" Artist=\"A" + id +
                "\" Kind=\"MP3 File\" Location=\"file://localhost" + file.string() + "\"/>";
      entries += std::string("<TRACK Key=\"") + id + "\"/>";
    }
    write_file(xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DJ_PLAYLISTS Version=\"1.0.0\"><COLLECTION>" + tracks +
                        "</COLLECTION><PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\" Count=\"1\"><NODE Name=\"Tout\" "
                        "Type=\"1\" KeyType=\"0\" Entries=\"3\">" +
                        entries + "</NODE></NODE></PLAYLISTS></DJ_PLAYLISTS>");

    services::ManagerWorld world;
    world.database = [db] { return db; };
    world.backup_dir = [this] { return temp / "backups"; };
    world.workdir = [this] { return temp / "work"; };
    world.read_catalog = tessera::manage::read_catalog;
    world.load_store = [] { return ordered_json{{"version", 1}, {"tracks", ordered_json::object()}}; };
    world.mik = [] { return tessera::energy_store::MikEnergies{}; };
    world.processes = [] { return std::string("1 /sbin/init\n"); };
    world.publique = [] { return true; };
    app.mount(api::managing(std::make_shared<services::Manager>(world)));
    server = std::make_unique<web::Server>(app);
    port = server->bind("127.0.0.1", 0);
    server->start();
  }
  ~UsbPageAfterCut() override { server->stop(); }

  static usbexport::World export_world(std::size_t& changes, std::size_t cut) {
    auto w = usbexport::real_world();
    w.write_stick = [](const zadidevi::Library& lib, const fs::path& stage, zadidevi::RekordboxUsbOptions options) {
      options.waveforms = false;
      return zadidevi::write(lib, zadidevi::RekordboxUsb(stage), options);
    };
    w.before_change = [&changes, cut] {
      if (++changes == cut) throw PageCut{};
    };
    return w;
  }

  ordered_json devices() {
    httplib::Client client("127.0.0.1", port);
    const auto r = client.Get("/api/manage/usb");
    if (!r || r->status != 200) return ordered_json();
    return ordered_json::parse(r->body)["devices"];
  }
};

TEST_F(UsbPageAfterCut, TheStickIsCompletedOrLeftBlank) {
  std::size_t whole = 0;
  write_file(temp / "reference" / "KEY" / "Mes sons" / "x.mp3", "x");
  usbexport::exporter(xml, temp / "reference" / "KEY", export_world(whole, 0));
  ASSERT_GE(whole, 9u);

  struct Case {
    std::size_t cut;
    bool usable;
  };
  // Before the record (nothing changed), after the first folder, in the middle of the
  // moves, after the last move (before the record's removal).
  for (const Case c : {Case{1, false}, Case{3, true}, Case{6, true}, Case{whole, true}}) {
    SCOPED_TRACE("cut before change " + std::to_string(c.cut));
    const fs::path root = media / "KEY";
    fs::remove_all(media);
    write_file(root / "Mes sons" / "x.mp3", "x");
    std::size_t changes = 0;
    EXPECT_THROW(usbexport::exporter(xml, root, export_world(changes, c.cut)), PageCut);

    const ordered_json found = devices();
    ASSERT_TRUE(found.is_array());
    if (!c.usable) {
      EXPECT_EQ(found, ordered_json::array());
      EXPECT_EQ(root_names(root), std::set<std::string>{"Mes sons"});
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(found[0]["device"], root.string());
    EXPECT_EQ(found[0]["tracks_on_key"], 3);
    EXPECT_EQ(found[0]["playlists_on_key"], 1);
    EXPECT_EQ(found[0]["missing_files"], 0);
    EXPECT_EQ(found[0]["missing_analysis"], 0);
    EXPECT_FALSE(found[0].contains("error")) << found.dump();
    EXPECT_EQ(root_names(root), (std::set<std::string>{"Contents", "Mes sons", "PIONEER"}));
  }
}

}  // namespace
