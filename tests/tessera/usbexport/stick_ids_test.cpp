// A stick exported from a collection read in master.db, as players and the stick-state page
// see it: the track rows keep the collection's ids at their bytes beside the stick's own
// numbering, the property rows carry the library's id, the device name and rekordbox's
// sizes, and the comparison recognises the stick right after the export and one playlist
// changed since.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "support/raw_pdb.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/usbexport/compare.hpp"
#include "tessera/usbexport/stick.hpp"
#include "tessera/usbexport/usb_writer.hpp"
#include "zadidevi/rekordbox/onelibrary.hpp"
#include "zadidevi/rekordbox/pdb.hpp"
#include "zadidevi/rekordbox/register.hpp"
#include "zadidevi/rekordbox/usb.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
namespace usbexport = tessera::usbexport;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

constexpr std::uint32_t kDbid = 0x05E7FA81;  // as a real library's DBID, in decimal below
using testing_support::raw_pdb::le;

// A 24-bit PCM WAV file of `frames` silent stereo frames at 44.1 kHz, byte by byte.
std::string wav_24bit(std::uint32_t frames) {
  const auto u32 = [](std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
  };
  const auto u16 = [](std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  const std::uint32_t data = frames * 2 * 3;
  return "RIFF" + u32(36 + data) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(2) + u32(44100) + u32(44100 * 6) + u16(6) +
         u16(24) + "data" + u32(data) + std::string(data, '\0');
}

// A collection in master.db: three tracks under ids as rekordbox draws them, a folder
// "Sets" holding "Warm", and "Peak" at the top, all under the collection's own ids.
struct Collection {
  TempDir dir;
  fs::path music = dir / "music";
  fs::path stick = dir / "DJ KEY";
  rb::LibraryBuilder builder{dir / "rekordbox"};
  fs::path db;
  ScopedEnv db_key{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
  ScopedEnv plus_key{std::string(zadidevi::rekordbox::onelibrary::kKeySetting), "passphrase of the stick"};
  usbexport::World world = usbexport::real_world();
  std::vector<zadidevi::RekordboxUsbOptions> asked;  // the options of every stick write

  Collection() {
    zadidevi::register_rekordbox_formats();
    fs::create_directories(stick);
    write_file(music / "one.mp3", "audio of one");
    write_file(music / "two.mp3", "audio of two");
    write_file(music / "three.wav", wav_24bit(4410));
    builder.set_dbid(std::to_string(kDbid));
    builder.add_track({.id = "81234567", .title = "One", .folder_path = (music / "one.mp3").string(),
                       .extra = {{"StockDate", std::string("2022-04-09 21:37:43.710 +00:00")},
                                 {"DateCreated", std::string("2015-09-07")}}});
    builder.add_track({.id = "81234568", .title = "Two", .folder_path = (music / "two.mp3").string()});
    builder.add_track({.id = "3000000001", .title = "Three", .folder_path = (music / "three.wav").string()});
    builder.add_playlist({.id = "510000001", .name = "Sets", .attribute = 1});
    builder.add_playlist({.id = "510000002", .name = "Warm", .parent_id = "510000001"});
    builder.add_playlist({.id = "510000003", .name = "Peak"});
    for (const char* id : {"81234568", "81234567", "81234568"}) builder.add_entry({.playlist_id = "510000002", .content_id = id});
    for (const char* id : {"3000000001", "81234567"}) builder.add_entry({.playlist_id = "510000003", .content_id = id});
    db = builder.write();
    world.write_stick = [this](const zadidevi::Library& lib, const fs::path& stage,
                               zadidevi::RekordboxUsbOptions options) {
      asked.push_back(options);
      options.waveforms = false;
      return zadidevi::write(lib, zadidevi::RekordboxUsb(stage), options);
    };
  }

  std::string stick_file(const std::string& name) const {
    return testing_support::read_file(stick / "PIONEER/rekordbox" / name);
  }
  tessera::manage::Catalog catalog() const { return tessera::manage::read_catalog(db, dir / "catalog-work"); }
};

TEST(StickIds, TrackRowsKeepTheCollectionsIdsAtTheirBytes) {
  Collection c;
  ScopedEnv unset(std::string(zadidevi::rekordbox::usb::kOneLibrarySetting), nullptr);
  EXPECT_EQ(usbexport::exporter(c.db, c.stick, c.world).morceaux, 3);

  const testing_support::raw_pdb::Table tracks = testing_support::raw_pdb::table(c.stick_file("export.pdb"), 0);
  ASSERT_EQ(tracks.rows.size(), 3u);
  struct Expected {
    std::uint32_t stick_id;
    std::uint32_t content_id;
    std::uint16_t sample_depth;
    std::string path_end;
  };
  const std::vector<Expected> expected{{1, 81234567, 16, "one.mp3"}, {2, 81234568, 16, "two.mp3"},
                                       {3, 3000000001u, 24, "three.wav"}};
  std::map<std::uint32_t, const std::string*> by_id;
  for (const auto& row : tracks.rows) by_id[le(row, 0x48, 4)] = &row;
  for (const auto& e : expected) {
    ASSERT_EQ(by_id.count(e.stick_id), 1u) << e.stick_id;
    const std::string& row = *by_id[e.stick_id];
    EXPECT_EQ(le(row, 0x14, 4), e.content_id) << e.path_end;
    EXPECT_EQ(le(row, 0x18, 4), kDbid) << e.path_end;
    EXPECT_EQ(le(row, 0x52, 2), e.sample_depth) << e.path_end;
    const std::string path = zadidevi::rekordbox::pdb::read_string(row, le(row, 0x5E + 2 * 20, 2)).text;
    EXPECT_TRUE(path.ends_with(e.path_end)) << path;
  }
  // The date added is the day the track joined the collection, not the file's.
  for (const auto& row : zadidevi::rekordbox::pdb::read_pdb(c.stick_file("export.pdb")).tracks) {
    if (row.id == 1) {
      EXPECT_EQ(row.date_added, "2022-04-09");
    }
  }

  // The export-property row names the device after the volume, in rekordbox's size:
  // 0x1E bytes, the name "DJ KEY" (7 stored), aligned to 40, and 8 bytes of slack.
  const testing_support::raw_pdb::Table property = testing_support::raw_pdb::table(c.stick_file("export.pdb"), 19);
  ASSERT_EQ(property.rows.size(), 1u);
  const std::string& prop = property.rows[0];
  EXPECT_EQ(le(prop, 0x04, 4), 3u);
  EXPECT_EQ(static_cast<unsigned char>(prop.at(0x18)), 0x1Eu);
  EXPECT_EQ(prop.substr(0x1E, 7), std::string("\x0F") + "DJ KEY");
  EXPECT_EQ(property.used(), 48u);

  // exportExt.pdb's database property names the library, in 60 bytes.
  const testing_support::raw_pdb::Table ext = testing_support::raw_pdb::table(c.stick_file("exportExt.pdb"), 7);
  ASSERT_EQ(ext.rows.size(), 1u);
  EXPECT_EQ(le(ext.rows[0], 0x18, 4), kDbid);
  EXPECT_EQ(ext.used(), 60u);
}

TEST(StickIds, AStickJustExportedIsUpToDateAndAChangedPlaylistIsToExportAgain) {
  Collection c;
  ScopedEnv unset(std::string(zadidevi::rekordbox::usb::kOneLibrarySetting), nullptr);
  usbexport::exporter(c.db, c.stick, c.world);

  const usbexport::UsbLibrary usb = usbexport::read(c.stick);
  ASSERT_EQ(usb.tracks.size(), 3u);
  const usbexport::StickReport fresh = usbexport::compare(usb, c.catalog());
  ASSERT_EQ(fresh.playlists.size(), 2u);
  for (const auto& state : fresh.playlists) {
    EXPECT_EQ(state.state, usbexport::kUpToDate) << state.name;
    ASSERT_TRUE(state.counterpart) << state.name;
    EXPECT_FALSE(state.counterpart->renamed) << state.name;
  }
  EXPECT_EQ(fresh.to_reexport, 0);
  EXPECT_TRUE(fresh.unknown_tracks.empty());
  EXPECT_TRUE(fresh.stale_tracks.empty());

  // "Peak" loses a track in rekordbox: that playlist alone is to export again.
  {
    auto connection = rb::open_library(c.db);
    connection.exec("DELETE FROM djmdSongPlaylist WHERE PlaylistID = '510000003' AND ContentID = '81234567'");
  }
  const usbexport::StickReport later = usbexport::compare(usbexport::read(c.stick), c.catalog());
  std::map<std::string, const usbexport::PlaylistState*> by_name;
  for (const auto& state : later.playlists) by_name[state.name] = &state;
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name["Warm"]->state, usbexport::kUpToDate);
  const usbexport::PlaylistState& peak = *by_name["Peak"];
  EXPECT_EQ(peak.state, usbexport::kToReexport);
  ASSERT_TRUE(peak.counterpart);
  EXPECT_EQ(peak.on_key, 2);
  EXPECT_EQ(peak.counterpart->in_rekordbox, 1);
  EXPECT_EQ(peak.counterpart->missing, 0);
  EXPECT_EQ(peak.counterpart->extra, 1);
  EXPECT_EQ(later.to_reexport, 1);
  EXPECT_EQ(later.playlists.front().name, "Peak");  // states to export again come first
}

// The export's options: no rekordbox.xml, the volume's name, and the OneLibrary database
// only when the setting is "on".
TEST(StickIds, TheExportAsksForNoXmlAndForOneLibraryOnlyWhenTheSettingIsOn) {
  struct Case {
    const char* setting;  // nullptr: unset
    bool written;
  };
  for (const Case& k : std::vector<Case>{{nullptr, false}, {"off", false}, {"", false}, {"1", false},
                                          {"on", true}, {"ON", true}}) {
    const std::string label = k.setting ? k.setting : "(unset)";
    Collection c;
    ScopedEnv setting(std::string(zadidevi::rekordbox::usb::kOneLibrarySetting), k.setting);
    EXPECT_EQ(usbexport::exporter(c.db, c.stick, c.world).morceaux, 3) << label;
    ASSERT_EQ(c.asked.size(), 1u) << label;
    EXPECT_FALSE(c.asked[0].xml) << label;
    EXPECT_EQ(c.asked[0].device_name, "DJ KEY") << label;
    EXPECT_EQ(c.asked[0].onelibrary,
              k.written ? zadidevi::OneLibraryMode::ON : zadidevi::OneLibraryMode::OFF) << label;
    EXPECT_EQ(fs::exists(c.stick / "PIONEER/rekordbox/exportLibrary.db"), k.written) << label;
    EXPECT_TRUE(fs::exists(c.stick / "PIONEER/rekordbox/export.pdb")) << label;
    EXPECT_FALSE(fs::exists(c.stick / "rekordbox.xml")) << label;
  }
}

// Matching rules of the comparison, on hand-made sides.
TEST(StickIds, TracksMatchByTheirKeptIdAndPlaylistsByIdElseByTheirPathOfNames) {
  usbexport::UsbLibrary usb{"/media/dj/KEY", {}, {}, false, {}, {}};
  tessera::manage::Catalog catalog;
  const auto stick_track = [&](const std::string& id, std::int64_t kept) {
    usbexport::UsbTrack t{id, "T" + id, "A", "", 120.0, "/Contents/" + id + ".mp3", "", "", 0, 0, "", 0};
    t.master_content_id = kept;
    usb.tracks.insert_or_assign(id, t);
  };
  const auto collection_track = [&](const std::string& id) {
    catalog.tracks.insert_or_assign(id, tessera::manage::CatalogTrack{.id = id, .title = "Titre " + id, .artist = "B"});
  };
  stick_track("1", 900001);  // kept id held by the collection
  stick_track("2", 0);       // no kept id: its own id, as before
  stick_track("3", 900999);  // kept id the collection lacks, though it holds "3"
  for (const char* id : {"900001", "2", "3"}) collection_track(id);

  const auto stick_node = [&](const std::string& id, const std::string& name, const std::string& parent, bool folder,
                              std::vector<std::string> tracks) {
    usb.playlists.insert_or_assign(id, usbexport::UsbPlaylist{id, name, parent, folder, 0, std::move(tracks)});
  };
  const auto collection_node = [&](const std::string& id, const std::string& name, const std::string& parent,
                                   bool folder, std::vector<std::string> tracks) {
    catalog.nodes.push_back({id, name, parent, folder, 0, static_cast<std::int64_t>(tracks.size())});
    if (!tracks.empty()) catalog.entries.insert_or_assign(id, std::move(tracks));
  };
  collection_node("700", "Sets", "root", true, {});
  collection_node("701", "Warm", "700", false, {"900001", "2"});
  collection_node("702", "Warm", "root", false, {"2"});     // same name, another place
  collection_node("11", "Old name", "root", false, {"3"});  // an id a stick playlist shares
  stick_node("10", "Sets", "0", true, {});
  stick_node("12", "Warm", "10", false, {"1", "2"});  // Sets / Warm: the collection's 701
  stick_node("13", "Peak", "0", false, {"2"});        // no such path
  stick_node("11", "New name", "0", false, {"3"});    // same id: matched by id, renamed

  const usbexport::StickReport report = usbexport::compare(usb, catalog);
  std::map<std::string, const usbexport::PlaylistState*> by_id;
  for (const auto& s : report.playlists) by_id[s.id] = &s;
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id["12"]->state, usbexport::kUpToDate);
  EXPECT_EQ(by_id["12"]->counterpart->in_rekordbox, 2);
  EXPECT_EQ(by_id["13"]->state, usbexport::kAbsent);
  EXPECT_FALSE(by_id["13"]->counterpart);
  EXPECT_EQ(by_id["11"]->name, "Old name");
  EXPECT_TRUE(by_id["11"]->counterpart->renamed);
  // Its entry "3" stands for the kept id 900999, which the collection's "11" lacks.
  EXPECT_EQ(by_id["11"]->state, usbexport::kToReexport);
  EXPECT_EQ(by_id["11"]->counterpart->missing, 1);
  EXPECT_EQ(by_id["11"]->counterpart->extra, 1);

  ASSERT_EQ(report.unknown_tracks.size(), 1u);
  EXPECT_EQ(report.unknown_tracks[0].id, "3");
  EXPECT_TRUE(report.stale_tracks.empty());
}

// A stale track names the collection's track, whose fields it shows.
TEST(StickIds, AStaleTrackFoundByItsKeptIdNamesTheCollectionsTrack) {
  usbexport::UsbLibrary usb{"/media/dj/KEY", {}, {}, false, {}, {}};
  usbexport::UsbTrack t{"1", "T1", "A", "", 120.0, "/Contents/1.mp3", "", "House", 0, 0, "", 0};
  t.master_content_id = 900001;
  usb.tracks.insert_or_assign("1", t);
  tessera::manage::Catalog catalog;
  catalog.tracks.insert_or_assign(
      "900001", tessera::manage::CatalogTrack{.id = "900001", .title = "Titre", .artist = "B", .genre = "Techno"});
  const usbexport::StickReport report = usbexport::compare(usb, catalog);
  ASSERT_EQ(report.stale_tracks.size(), 1u);
  EXPECT_EQ(report.stale_tracks[0].id, "900001");
  EXPECT_EQ(report.stale_tracks[0].title, "Titre");
  ASSERT_EQ(report.stale_tracks[0].diffs.size(), 1u);
  EXPECT_EQ(report.stale_tracks[0].diffs[0].field, "genre");
  EXPECT_TRUE(report.unknown_tracks.empty());
}

}  // namespace
