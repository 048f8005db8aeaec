// Every file the program writes for rekordbox to read names each track as rekordbox for
// Windows under Wine reads it: the drive letter whose link holds the file most closely,
// Z: for what no other link covers. The intake's import XML and the tracklist export (its
// XML and its M3U8) of a library in a prefix built here, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/wine_prefix.hpp"
#include "tessera/catalogue_fichiers/export.hpp"
#include "tessera/intake/import_xml.hpp"
#include "tessera/rekordbox/installation.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::WinePrefix;

// A prefix with a D: drive for a music disk.
class WineLocations : public ::testing::Test {
 protected:
  WineLocations() : wine(dir / "wine") {
    fs::create_directories(dir / "usb");
    fs::create_symlink(dir / "usb", wine.root() / "dosdevices" / "d:");
    place = tessera::rekordbox::installation_of(wine.db());
  }
  // The text a location URL gives for the absolute path `path`, %XX for all but
  // letters, digits and "_.-~/".
  static std::string encoded(const std::string& path) {
    std::string out;
    for (const char c : path) {
      const auto b = static_cast<unsigned char>(c);
      const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '_' ||
                        c == '.' || c == '-' || c == '~' || c == '/';
      out += keep ? std::string(1, c) : fmt_hex(b);
    }
    return out;
  }
  static std::string fmt_hex(unsigned char b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    return std::string{'%', kHex[b >> 4], kHex[b & 0x0F]};
  }
  TempDir dir;
  WinePrefix wine;
  tessera::rekordbox::Installation place;
};

TEST_F(WineLocations, ImportLocationsCarryTheDriveLetterAndItsColon) {
  const std::string c = (wine.root() / "drive_c").string();
  const std::string elsewhere = (dir / "Musique" / "Été: live.mp3").string();
  struct Case {
    std::string path;
    std::string location;
  };
  const std::vector<Case> cases{
      {c + "/users/dj/Music/Nina - Alpha.mp3", "file://localhost/C:/users/dj/Music/Nina%20-%20Alpha.mp3"},
      {(dir / "usb" / "Sets" / "B.mp3").string(), "file://localhost/D:/Sets/B.mp3"},
      {(dir / "usb" / "Jazz_09" / "Zz~ (909).mp3").string(), "file://localhost/D:/Jazz_09/Zz~%20%28909%29.mp3"},
      // Outside every other drive: Z:, as Wine maps "/"; a colon in a name stays encoded.
      {elsewhere, "file://localhost/Z:" + encoded(elsewhere)},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(tessera::intake::location_of(cs.path, place), cs.location) << cs.path;
    EXPECT_EQ(tessera::catalogue_fichiers::location_of(cs.path, place), cs.location) << cs.path;
  }
  // A library outside a prefix keeps the path as it is, its colons encoded.
  const auto plain = tessera::rekordbox::installation_of(dir / "cle" / "master.db");
  EXPECT_EQ(tessera::intake::location_of(elsewhere, plain), "file://localhost" + encoded(elsewhere));
  EXPECT_EQ(tessera::catalogue_fichiers::location_of(elsewhere, plain), "file://localhost" + encoded(elsewhere));
  // A prefix without z: has no letter for a file outside its drives: the path stays.
  fs::remove(wine.root() / "dosdevices" / "z:");
  const auto no_z = tessera::rekordbox::installation_of(wine.db());
  EXPECT_EQ(tessera::intake::location_of(elsewhere, no_z), "file://localhost" + encoded(elsewhere));
}

TEST_F(WineLocations, TheImportFileOfAWineLibraryNamesItsTracksByDriveLetter) {
  tessera::intake::ImportTrack track;
  track.path = (wine.user() / "Music" / "Playlists" / "Nina - Alpha.mp3").string();
  track.title = "Alpha";
  track.artist = "Nina";
  track.playlist = "Tech";
  const std::string xml = tessera::intake::rekordbox_xml({track}, place);
  EXPECT_NE(xml.find(" Location=\"file://localhost/C:/users/dj/Music/Playlists/Nina%20-%20Alpha.mp3\" "),
            std::string::npos)
      << xml;
  const fs::path written = tessera::intake::write_xml({track}, dir / "import.xml", place);
  EXPECT_EQ(testing_support::read_file(written), xml);
}

TEST_F(WineLocations, TheTracklistExportOfAWineLibraryNamesItsFilesByDriveLetter) {
  const fs::path in_c = wine.user() / "Music" / "Un.mp3";
  const fs::path on_d = dir / "usb" / "Sets" / "Deux.mp3";
  testing_support::write_file(in_c, "1");
  testing_support::write_file(on_d, "2");
  tessera::rekordbox::Library library;
  library.tracks.insert_or_assign("1", tessera::playlists::Track{.id = "1", .title = "Un", .artist = "Ana"});
  library.tracks.insert_or_assign("2", tessera::playlists::Track{.id = "2", .title = "Deux", .artist = "Bo"});
  library.paths.insert_or_assign("1", in_c.string());
  library.paths.insert_or_assign("2", on_d.string());
  const tessera::catalogue_fichiers::Correspondence mapping{{"1", 11}, {"2", 12}};
  tessera::catalogue_fichiers::ExportRequest request{{11, 12}, "m3u8", {}, "Set"};
  EXPECT_EQ(tessera::catalogue_fichiers::exporter(request, library, mapping, place).texte,
            "#EXTM3U\nC:/users/dj/Music/Un.mp3\nD:/Sets/Deux.mp3\n");
  // Outside a prefix the lines are the paths themselves.
  EXPECT_EQ(tessera::catalogue_fichiers::exporter(request, library, mapping).texte,
            "#EXTM3U\n" + in_c.string() + "\n" + on_d.string() + "\n");
  request.format = "xml";
  const std::string xml = tessera::catalogue_fichiers::exporter(request, library, mapping, place).texte;
  EXPECT_NE(xml.find("Location=\"file://localhost/C:/users/dj/Music/Un.mp3\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("Location=\"file://localhost/D:/Sets/Deux.mp3\""), std::string::npos) << xml;
}

}  // namespace
