// A collection of thousands of tracks is read and written in parts side by side: what comes
// out is what one pass from start to end gives. Tracks stay in document order, a taken id
// keeps its first track, playlist entries find their tracks by TrackID and by location, a
// failure far into the collection is raised (a track's before a playlist's), and the
// written collection is each track's own element, numbered in order, byte for byte.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "zadidevi/errors.hpp"
#include "zadidevi/rekordbox/xml.hpp"

namespace zadidevi::rekordbox::xml {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// Enough tracks for several parts on several threads.
constexpr int kTracks = 2600;

std::string track_element(int number, const std::string& track_id, const std::string& extra = "") {
  return "<TRACK TrackID=\"" + track_id + "\" Name=\"T " + std::to_string(number) +
         "\" Location=\"file://localhost/m/" + std::to_string(number) + ".mp3\" AverageBpm=\"" +
         std::to_string(100 + number % 40) + "\"><POSITION_MARK Name=\"c\" Type=\"0\" Start=\"" +
         std::to_string(number) + ".5\" Num=\"" + std::to_string(number % 8) + "\"/>" + extra + "</TRACK>";
}

std::string nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "<X>";
    close += "</X>";
  }
  return open + close;
}

Library read_document(const TempDir& dir, const std::string& collection, const std::string& playlists) {
  write_file(dir / "lib.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DJ_PLAYLISTS Version=\"1.0.0\">\n<COLLECTION>" +
                                  collection + "</COLLECTION>\n<PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\">" + playlists +
                                  "</NODE></PLAYLISTS>\n</DJ_PLAYLISTS>\n");
  return read_rekordbox_xml(dir / "lib.xml");
}

std::string many_tracks() {
  std::string collection;
  for (int i = 1; i <= kTracks; ++i) collection += track_element(i, std::to_string(i));
  return collection;
}

TEST(XmlSideBySide, ManyTracksReadInDocumentOrderWithTheirOwnFields) {
  TempDir dir;
  // The last track takes the id of track 3: the first one stays.
  std::string collection = many_tracks() + track_element(kTracks + 1, "3");
  const Library lib = read_document(
      dir, collection,
      "<NODE Type=\"1\" Name=\"By id\" KeyType=\"0\"><TRACK Key=\"2600\"/><TRACK Key=\"3\"/><TRACK Key=\"1\"/>"
      "<TRACK Key=\"9999\"/><TRACK Key=\"1300\"/></NODE>");
  ASSERT_EQ(lib.tracks.size(), static_cast<std::size_t>(kTracks));
  int number = 0;
  for (const auto& [id, track] : lib.tracks) {
    ++number;
    ASSERT_EQ(id, "rb:" + std::to_string(number));
    EXPECT_EQ(track.title, "T " + std::to_string(number));
    EXPECT_EQ(track.location, "/m/" + std::to_string(number) + ".mp3");
    EXPECT_EQ(track.bpm, 100 + number % 40);
    ASSERT_EQ(track.cues.size(), 1u) << number;
    EXPECT_EQ(track.cues[0].position_ms, number * 1000.0 + 500.0);
    EXPECT_EQ(track.cues[0].slot, number % 8);
  }
  ASSERT_EQ(lib.playlists.children.size(), 1u);
  EXPECT_EQ(lib.playlists.children[0].name, "By id");
  EXPECT_EQ(*lib.playlists.children[0].track_ids, (std::vector<std::string>{"rb:2600", "rb:3", "rb:1", "rb:1300"}));
}

TEST(XmlSideBySide, EntriesByLocationFindTheLaterTrackOfALocation) {
  TempDir dir;
  // Track 2601 has its own id and the location of track 1200.
  std::string collection = many_tracks();
  std::string later = track_element(1200, "2601");
  later.replace(later.find("Name=\"T 1200\""), 13, "Name=\"Later\"");
  collection += later;
  const Library lib = read_document(
      dir, collection,
      "<NODE Type=\"0\" Name=\"F\"><NODE Type=\"1\" Name=\"By location\" KeyType=\"1\">"
      "<TRACK Key=\"file://localhost/m/2500.mp3\"/><TRACK Key=\"file://localhost/m/1200.mp3\"/>"
      "<TRACK Key=\"file://localhost/m/none.mp3\"/></NODE></NODE>"
      "<NODE Type=\"1\" Name=\"By id\" KeyType=\"0\"><TRACK Key=\"2601\"/><TRACK Key=\"7\"/></NODE>");
  ASSERT_EQ(lib.tracks.size(), static_cast<std::size_t>(kTracks + 1));
  EXPECT_EQ(lib.tracks.at("rb:2601").title, "Later");
  ASSERT_EQ(lib.playlists.children.size(), 2u);
  EXPECT_EQ(*lib.playlists.children[0].children[0].track_ids, (std::vector<std::string>{"rb:2500", "rb:2601"}));
  EXPECT_EQ(*lib.playlists.children[1].track_ids, (std::vector<std::string>{"rb:2601", "rb:7"}));
}

TEST(XmlSideBySide, AFailureFarIntoTheCollectionIsRaisedBeforeAPlaylistOne) {
  const std::string too_deep_folders = [] {
    std::string open, close;
    for (std::size_t i = 0; i <= base::nesting::kMaxDepth; ++i) {
      open += "<NODE Type=\"0\" Name=\"f\">";
      close += "</NODE>";
    }
    return open + close;
  }();
  struct Case {
    const char* name;
    int deep_track;  // 0: none
    bool deep_folders;
    const char* expected;  // in the error's text
  };
  const Case cases[] = {
      {"a track near the end", kTracks - 10, false, "the elements of a TRACK"},
      {"a track in the first part", 5, false, "the elements of a TRACK"},
      {"the track's before the folders'", kTracks - 10, true, "the elements of a TRACK"},
      {"the folders' alone", 0, true, "playlist folders"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string collection;
    for (int i = 1; i <= kTracks; ++i)
      collection += track_element(i, std::to_string(i),
                                  i == c.deep_track ? nested(static_cast<int>(base::nesting::kMaxDepth) + 2) : "");
    try {
      read_document(dir, collection, c.deep_folders ? too_deep_folders : "");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const NestingTooDeep& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// A library of `count` tracks, each with its own texts and a few marks.
Library many_track_library(int count) {
  Library lib("test");
  for (int i = 0; i < count; ++i) {
    Track t("id" + std::to_string(i), "/m/" + std::to_string(i) + " é.mp3");
    t.title = "Title " + std::to_string(i);
    t.artist = i % 3 == 0 ? "A & B" : "";
    t.bpm = 120.0 + i % 9;
    t.grid = {TempoMarker(10.0 + i, t.bpm, 1)};
    for (int c = 0; c < i % 4; ++c) t.cues.push_back(Cue(CueRole::CUE, 1000.0 * c + i, std::nullopt, c, "Hot", 0x305AFF));
    lib.add_track(std::move(t));
  }
  return lib;
}

// The element of `track` alone, as the collection's track number `number`.
std::string element_alone(const Track& track, int number) {
  Library one("one");
  one.add_track(track);
  const std::string text = document(one, {});
  const std::size_t begin = text.find("    <TRACK ");
  const std::size_t end = text.find("  </COLLECTION>");
  std::string element = text.substr(begin, end - begin);
  const std::string first = "TrackID=\"1\"";
  element.replace(element.find(first), first.size(), "TrackID=\"" + std::to_string(number) + "\"");
  return element;
}

TEST(XmlSideBySide, ManyTracksAreWrittenAsTheirOwnElementsInOrder) {
  const Library lib = many_track_library(kTracks);
  const std::string text = document(lib, {});
  std::string expected = "  <COLLECTION Entries=\"" + std::to_string(kTracks) + "\">\n";
  int number = 0;
  for (const auto& [id, track] : lib.tracks) expected += element_alone(track, ++number);
  expected += "  </COLLECTION>\n";
  const std::size_t begin = text.find("  <COLLECTION ");
  ASSERT_NE(begin, std::string::npos);
  EXPECT_EQ(text.substr(begin, expected.size()), expected);
  // What a reader of the file sees: every track, numbered in order.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  int seen = 0;
  for (const pugi::xml_node t : doc.child("DJ_PLAYLISTS").child("COLLECTION").children("TRACK")) {
    ++seen;
    EXPECT_EQ(t.attribute("TrackID").as_int(), seen);
    EXPECT_EQ(std::string(t.attribute("Name").value()), "Title " + std::to_string(seen - 1));
  }
  EXPECT_EQ(seen, kTracks);
}

TEST(XmlSideBySide, ATextThatIsNotUtf8FarIntoTheCollectionIsRefused) {
  for (const int bad : {0, kTracks / 2, kTracks - 1}) {
    Library lib = many_track_library(kTracks);
    lib.tracks.find("id" + std::to_string(bad))->title = "bad \xff";
    EXPECT_THROW(document(lib, {}), InvalidValue) << bad;
  }
}

}  // namespace
}  // namespace zadidevi::rekordbox::xml
