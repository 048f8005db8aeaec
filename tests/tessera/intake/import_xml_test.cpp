// The rekordbox import file's exact bytes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "tessera/intake/import_xml.hpp"
#include "tessera/intake/ledger.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using namespace tessera;
using Json = nlohmann::ordered_json;

// Even with no tracks the whole skeleton is written. The collection says 0 entries, and the
// importer folder still hangs under ROOT, so ROOT counts 1 while that folder counts 0.
TEST(ImportXml, EmptyLedgerGivesEmptyDocument) {
  EXPECT_EQ(intake::rekordbox_xml({}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<DJ_PLAYLISTS Version=\"1.0.0\">\n"
            "  <PRODUCT Name=\"Mira Bel\" Version=\"1.0\" Company=\"Tindercastle\"/>\n"
            "  <COLLECTION Entries=\"0\">\n"
            "  </COLLECTION>\n"
            "  <PLAYLISTS>\n"
            "    <NODE Type=\"0\" Name=\"ROOT\" Count=\"1\">\n"
            "      <NODE Name=\"Mira Bel \u2013 \u00e0 importer\" Type=\"0\" Count=\"0\">\n"
            "      </NODE>\n"
            "    </NODE>\n"
            "  </PLAYLISTS>\n"
            "</DJ_PLAYLISTS>\n");
}

// Tracks are numbered from 1 in ledger order, and the playlist nodes point back at those numbers.
// Nodes are grouped by folder and playlist, so entries 1 and 4, both alpha in Club, share a node,
// while entry 3, alpha with no folder, gets its own.
TEST(ImportXml, TracksAndSortedPlaylistNodes) {
  TempDir dir;
  const fs::path glow = dir / "Deep House" / "Nova - Glow (Edit) \u00e9.mp3";
  // These five bytes are where Size="5" comes from. The paths under /gone name no file, and their
  // tracks carry Size 0 instead of being left out.
  write_file(glow, "12345");
  // Each entry covers different edges: markup characters, a newline and a control byte in the
  // first, an upper-case extension and double quotes in the second, both kinds of quote and no
  // folder in the third, an extension without a kind of its own in the fourth, no playlist in the
  // fifth.
  const std::vector<Json> entries = {
      {{"path", glow.string()}, {"playlist", "alpha"}, {"folder", "Club"}, {"artist", "Nova"},
       {"title", "Glow & <Night>"}, {"genre", "Deep House"}, {"year", 2021}, {"label", "L"},
       {"comment", "line\nbreak\x01"}, {"key", "8A"}, {"bpm", 124.5}, {"seconds", 401}, {"bitrate", 320},
       {"sample_rate", 44100}, {"when", "2024-05-01 18:42"}},
      {{"path", "/gone/B.FLAC"}, {"playlist", "Zeta"}, {"folder", "Club"}, {"title", "Say \"hi\""},
       {"bpm", 0.125}},
      {{"path", "/gone/c"}, {"playlist", "alpha"}, {"title", "It's \"x\""}, {"year", 0}},
      {{"path", "/gone/d.ogg"}, {"playlist", "alpha"}, {"folder", "Club"}},
      {{"path", "/gone/e.aif"}, {"folder", "Club"}},
  };
  const std::string location =
      "file://localhost" + intake::location_of(dir.path().string()).substr(16) +
      "/Deep%20House/Nova%20-%20Glow%20%28Edit%29%20%C3%A9.mp3";
  // A value holding only double quotes is wrapped in single quotes; one holding both kinds stays
  // in double quotes with &quot; inside. The newline becomes &#10; and the \x01 byte is dropped.
  // Nodes sort by folder first, then by playlist in byte order: no folder comes before Club, and
  // Zeta before alpha because capitals have lower codes. Sorting the joined names would put "Club
  // / Zeta" ahead of the plain "alpha".
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<DJ_PLAYLISTS Version=\"1.0.0\">\n"
      "  <PRODUCT Name=\"Mira Bel\" Version=\"1.0\" Company=\"Tindercastle\"/>\n"
      "  <COLLECTION Entries=\"5\">\n"
      "    <TRACK TrackID=\"1\" Name=\"Glow &amp; &lt;Night&gt;\" Artist=\"Nova\" Album=\"\" Genre=\"Deep House\" "
      "Kind=\"MP3 File\" Size=\"5\" TotalTime=\"401\" Year=\"2021\" AverageBpm=\"124.50\" DateAdded=\"2024-05-01\" "
      "BitRate=\"320\" SampleRate=\"44100\" Comments=\"line&#10;break\" PlayCount=\"0\" Rating=\"0\" Location=\"" +
      location +
      "\" Tonality=\"8A\" Label=\"L\"/>\n"
      "    <TRACK TrackID=\"2\" Name='Say \"hi\"' Artist=\"\" Album=\"\" Genre=\"\" Kind=\"FLAC File\" Size=\"0\" "
      "TotalTime=\"0\" Year=\"0\" AverageBpm=\"0.12\" DateAdded=\"\" BitRate=\"0\" SampleRate=\"0\" Comments=\"\" "
      "PlayCount=\"0\" Rating=\"0\" Location=\"file://localhost/gone/B.FLAC\" Tonality=\"\" Label=\"\"/>\n"
      "    <TRACK TrackID=\"3\" Name=\"It's &quot;x&quot;\" Artist=\"\" Album=\"\" Genre=\"\" Kind=\"Audio File\" "
      "Size=\"0\" TotalTime=\"0\" Year=\"0\" AverageBpm=\"0.00\" DateAdded=\"\" BitRate=\"0\" SampleRate=\"0\" "
      "Comments=\"\" PlayCount=\"0\" Rating=\"0\" Location=\"file://localhost/gone/c\" Tonality=\"\" Label=\"\"/>\n"
      "    <TRACK TrackID=\"4\" Name=\"\" Artist=\"\" Album=\"\" Genre=\"\" Kind=\"Audio File\" Size=\"0\" "
      "TotalTime=\"0\" Year=\"0\" AverageBpm=\"0.00\" DateAdded=\"\" BitRate=\"0\" SampleRate=\"0\" Comments=\"\" "
      "PlayCount=\"0\" Rating=\"0\" Location=\"file://localhost/gone/d.ogg\" Tonality=\"\" Label=\"\"/>\n"
      "    <TRACK TrackID=\"5\" Name=\"\" Artist=\"\" Album=\"\" Genre=\"\" Kind=\"AIFF File\" Size=\"0\" "
      "TotalTime=\"0\" Year=\"0\" AverageBpm=\"0.00\" DateAdded=\"\" BitRate=\"0\" SampleRate=\"0\" Comments=\"\" "
      "PlayCount=\"0\" Rating=\"0\" Location=\"file://localhost/gone/e.aif\" Tonality=\"\" Label=\"\"/>\n"
      "  </COLLECTION>\n"
      "  <PLAYLISTS>\n"
      "    <NODE Type=\"0\" Name=\"ROOT\" Count=\"1\">\n"
      "      <NODE Name=\"Mira Bel \u2013 \u00e0 importer\" Type=\"0\" Count=\"4\">\n"
      "        <NODE Name=\"alpha\" Type=\"1\" KeyType=\"0\" Entries=\"1\">\n"
      "          <TRACK Key=\"3\"/>\n"
      "        </NODE>\n"
      "        <NODE Name=\"Club / Sans playlist\" Type=\"1\" KeyType=\"0\" Entries=\"1\">\n"
      "          <TRACK Key=\"5\"/>\n"
      "        </NODE>\n"
      "        <NODE Name=\"Club / Zeta\" Type=\"1\" KeyType=\"0\" Entries=\"1\">\n"
      "          <TRACK Key=\"2\"/>\n"
      "        </NODE>\n"
      "        <NODE Name=\"Club / alpha\" Type=\"1\" KeyType=\"0\" Entries=\"2\">\n"
      "          <TRACK Key=\"1\"/>\n"
      "          <TRACK Key=\"4\"/>\n"
      "        </NODE>\n"
      "      </NODE>\n"
      "    </NODE>\n"
      "  </PLAYLISTS>\n"
      "</DJ_PLAYLISTS>\n";
  EXPECT_EQ(intake::rekordbox_xml(intake::import_tracks(entries)), expected);

  // The "nested" directory does not exist yet: write_xml has to create it, and it returns the path
  // it was given.
  const fs::path xml = dir / "nested" / std::string(intake::XML_NAME);
  EXPECT_EQ(intake::write_xml(intake::import_tracks(entries), xml), xml);
  EXPECT_EQ(read_file(xml), expected);
}

TEST(ImportXml, LocationPercentEncodesBytes) {
  struct Case {
    const char* path;
    const char* location;
  };
  // Encoding works on UTF-8 bytes, so é gives two escapes, %C3%A9. The slash and ~ _ . - pass
  // through. A literal percent must become %25, or a decoder would take it for the start of an
  // escape.
  for (const Case& c : {Case{"/a b/(c)/\u00e9~_.-x", "file://localhost/a%20b/%28c%29/%C3%A9~_.-x"},
                        Case{"/q?&#%", "file://localhost/q%3F%26%23%25"}}) {
    EXPECT_EQ(intake::location_of(c.path), c.location);
  }
}

TEST(ImportXml, AverageBpmRoundsHalfToEven) {
  struct Case {
    double bpm;
    const char* text;
  };
  // 0.125 and 0.375 are exact in binary, so they are true ties at two decimals: 0.125 goes down to
  // the even 0.12 and 0.375 up to the even 0.38. Rounding halves up would give 0.13 for the first.
  // 127.999 is no tie and checks the carry into the whole part.
  for (const Case& c : {Case{122.0, "122.00"}, Case{0.125, "0.12"}, Case{0.375, "0.38"}, Case{127.999, "128.00"}}) {
    const std::string xml = intake::rekordbox_xml(intake::import_tracks({Json{{"path", "/x.mp3"}, {"bpm", c.bpm}}}));
    EXPECT_NE(xml.find(std::string("AverageBpm=\"") + c.text + "\""), std::string::npos) << c.bpm;
  }
}

}  // namespace
