/*
 * Checks the text that the rekordbox XML writer makes from a Library. Small builders make
 * playlists, cues and one library full of odd values; the tests hand these to document(), which
 * returns the XML as a string, or to write_rekordbox_xml(), which puts it on disk, and compare the
 * result with a golden file or with expected text. mark_lines() cuts the cue lines out of a
 * one-track document so that tables of cues and options can be checked. The last tests call num(),
 * year() and path_to_location() directly.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "zadidevi/rekordbox/xml.hpp"

namespace zadidevi::rekordbox::xml {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

Playlist playlist(std::string name, std::vector<std::string> ids) {
  Playlist p;
  p.name = std::move(name);
  p.track_ids = std::move(ids);
  return p;
}

// Positions are in milliseconds, so an at of 2000 is written as Start 2. A cue without a slot is a
// memory cue, written with Num -1.
Cue cue(CueRole role, double at, std::optional<double> end = std::nullopt, std::optional<int> slot = std::nullopt,
        std::string name = {}, std::optional<int> colour = std::nullopt) {
  return Cue(role, at, end, slot, std::move(name), colour);
}

// Every rule of the layout at least once: attribute order and omission, escaping, number
// forms, locations of three kinds, cue selection and ordering, the playlist tree.
Library kitchen_sink() {
  Library lib("test");
  Track& t = lib.add_track(Track("rbdb:10", "/Users/dj/Music/Déjà vu & \"Co\".mp3"));
  t.title = "Tom's \"Song\" & <Friends>\tTab";
  t.artist = "Ann";
  t.album = "Al";
  t.grouping = "G";
  t.genre = "House";
  t.file_size = 1234;
  t.duration_s = 241.5;
  t.track_number = 7;
  t.year = "1999-05-01";
  t.bpm = 128.0;
  t.date_added = Date{std::chrono::year(2021), std::chrono::March, std::chrono::day(14)};
  t.bitrate = 320;
  t.sample_rate = 44100;
  t.comment = "line1\nline2\r";
  t.play_count = 3;
  t.rating = 3;
  t.remixer = "Rmx";
  t.key = Key(9, true);
  t.label = "Lbl";
  t.colour = 0xFE0101;
  t.grid = {TempoMarker(-1.5, 128.0, 1), TempoMarker(1000.0, 127.5, 3)};
  // The list is not in time order, and two cues ask for slot 2: the one at 5000 comes first in the
  // list, the one at 3000 first in time, so the golden text shows which gets the slot. The loop at
  // 15000 has no end.
  t.cues = {cue(CueRole::CUE, 5000, {}, 2, "second", 0x112233),
            cue(CueRole::CUE, 3000, {}, 2, "first"),
            cue(CueRole::LOOP, 8000, 12000.0, 0, "", 0xDE44CF),
            cue(CueRole::CUE, 9000, {}, 8),
            cue(CueRole::INTRO, -20),
            cue(CueRole::MAIN, 9000.4),
            cue(CueRole::LOOP, 15000),
            cue(CueRole::FADE_IN, 100)};
  Track& two = lib.add_track(Track("x2", "C:\\Music\\A B.MP3"));
  two.duration_s = 240.5;
  two.rating = 7;
  two.year = " 2001";
  two.colour = 0x1000000;
  Track& three = lib.add_track(Track("x3", "\\\\server\\share\\a.b.ogg"));
  three.duration_s = 0.3;
  three.rating = -1;
  three.year = "99";
  lib.add_track(Track("x4", ""));

  lib.playlists.children.push_back(
      Playlist::folder("Sets", {playlist("Peak", {"x2", "rbdb:10", "x2", "missing"}), Playlist::folder("Empty")}));
  lib.playlists.children.push_back(playlist("Solo", {}));
  // push_back below copies the crate, so its flag and its child must be set before that call or
  // they would not reach the library.
  Playlist crate = playlist("Caisse", {"x4"});
  crate.is_crate = true;
  crate.children.push_back(playlist("never written", {"x2"}));
  lib.playlists.children.push_back(crate);
  return lib;
}

// The string from document() and the file from write_rekordbox_xml() must both equal the golden
// bytes, so the two cannot drift apart. The folders deep and er do not exist beforehand, so the
// writer has to create them. The warnings stay empty although one playlist names an id that no
// track has.
TEST(RekordboxXmlWriter, WritesTheDocumentCharacterForCharacter) {
  const std::string golden = read_file(fs::path(TOOLKIT_REKORDBOX_GOLDEN) / "collection.xml");
  EXPECT_EQ(document(kitchen_sink(), {}), golden);

  TempDir dir;
  const fs::path out = dir / "deep" / "er" / "rekordbox.xml";
  const auto result = write_rekordbox_xml(kitchen_sink(), out, {});
  EXPECT_EQ(result.files, std::vector<fs::path>{out});
  EXPECT_TRUE(result.warnings.empty());
  EXPECT_EQ(read_file(out), golden);
}

TEST(RekordboxXmlWriter, AnEmptyLibraryIsThreeShortElements) {
  EXPECT_EQ(document(Library("empty"), {}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<DJ_PLAYLISTS Version=\"1.0.0\">\n"
            "  <PRODUCT Name=\"rekordbox\" Version=\"6.8.5\" Company=\"AlphaTheta\" />\n"
            "  <COLLECTION Entries=\"0\" />\n"
            "  <PLAYLISTS>\n"
            "    <NODE Type=\"0\" Name=\"ROOT\" Count=\"0\" />\n"
            "  </PLAYLISTS>\n"
            "</DJ_PLAYLISTS>\n");
}

// Playlist entries name the tracks by their place in the collection, whatever the number
// of tracks; an id the collection lacks is left out rather than searched for ever.
TEST(RekordboxXmlWriter, PlaylistEntriesAreTheTracksPlacesInAnyCollection) {
  for (const int tracks : {1, 16, 33}) {
    Library lib("places");
    std::vector<std::string> ids;
    // Tracks are added from the highest number down, so with 16 tracks t16 is at place 1 and t1 at
    // place 16. A writer that took the key from the id's text would fail.
    for (int i = tracks; i >= 1; --i) {
      lib.add_track(Track("t" + std::to_string(i), "/t.mp3"));
      ids.push_back("t" + std::to_string(i));
    }
    // One unknown id goes after the first entry and another at the end. Neither may count: with 16
    // tracks the list holds 18 ids, yet Entries must be 16 and the keys must run from 1 to 16
    // without a gap.
    ids.insert(ids.begin() + 1, "t0");
    ids.push_back("missing");
    lib.playlists.children.push_back(playlist("All", ids));
    const std::string doc = document(lib, {});
    std::string expected = "<NODE Name=\"All\" Type=\"1\" KeyType=\"0\" Entries=\"" + std::to_string(tracks) + "\">\n";
    for (int place = 1; place <= tracks; ++place)
      expected += "        <TRACK Key=\"" + std::to_string(place) + "\" />\n";
    EXPECT_NE(doc.find(expected + "      </NODE>\n"), std::string::npos) << tracks << " tracks:\n" << doc;
  }
}

// The old content is far longer than the new document, so a writer that overwrote it without
// cutting the file would leave a tail of x. The folder must then hold the target alone, so a
// temporary file used on the way has to be gone.
TEST(RekordboxXmlWriter, ReplacesAnExistingFileWhole) {
  TempDir dir;
  const fs::path out = dir / "rekordbox.xml";
  write_file(out, std::string(100000, 'x'));
  write_rekordbox_xml(Library("empty"), out, {});
  EXPECT_EQ(read_file(out), document(Library("empty"), {}));
  for (const auto& entry : fs::directory_iterator(dir.path())) EXPECT_EQ(entry.path(), out) << "no leftover";
}

TEST(RekordboxXmlWriter, RefusesTextsThatAreNotUtf8) {
  Library lib("bad");
  // In Latin-1 the byte E9 is é, but in UTF-8 it opens a three-byte sequence, and here the string
  // ends right after it. The writer must throw instead of putting it into a document declared as
  // UTF-8.
  lib.add_track(Track("a", "/a.mp3")).title = "caf\xE9";
  EXPECT_THROW(document(lib, {}), InvalidValue);
}

// The POSITION_MARK lines of a one-track library.
std::vector<std::string> mark_lines(const std::vector<Cue>& cues, const RekordboxWriteOptions& options) {
  Library lib("marks");
  lib.add_track(Track("t", "/t.mp3")).cues = cues;
  const std::string doc = document(lib, options);
  std::vector<std::string> out;
  // Resuming at at + 1 steps past the tag just found; without it the loop would find the same one
  // for ever. Each piece leaves out the indentation and the line break, so expected lines can be
  // written bare.
  for (std::size_t at = doc.find("<POSITION_MARK"); at != std::string::npos; at = doc.find("<POSITION_MARK", at + 1))
    out.push_back(doc.substr(at, doc.find('\n', at) - at));
  return out;
}

// A beat-grid marker without a finite place or tempo, and a loop's end that is no finite
// number, are not written: rekordbox reads no "nan" or "inf". A track left with nothing
// to hold stays a short element.
TEST(RekordboxXmlWriter, NumbersThatAreNotFiniteAreNeverWritten) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Library lib("grid");
  Track& t = lib.add_track(Track("t", "/t.mp3"));
  t.grid = {TempoMarker(nan, 128.0, 1), TempoMarker(500.0, inf, 2), TempoMarker(-inf, 120.0, 1),
            TempoMarker(1000.0, 127.5, 3)};
  // A loop whose end is not finite loses its End attribute but stays a loop, type 4, at its start.
  // The third shows the rounding of a finite end: 5432.1 ms is 5.4321 s, written as 5.432.
  t.cues = {cue(CueRole::LOOP, 2000, nan, 0), cue(CueRole::LOOP, 3000, inf), cue(CueRole::LOOP, 4000, 5432.1)};
  const std::string doc = document(lib, {});
  // These searches cover the whole document, so no name or path in this library may contain the
  // letters nan or inf, or the test would fail for the wrong reason.
  EXPECT_EQ(doc.find("nan"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("inf"), std::string::npos) << doc;
  const std::string tempo = R"(<TEMPO Inizio="1" Bpm="127.5" Metro="4/4" Battito="3" />)";
  EXPECT_NE(doc.find(tempo), std::string::npos) << doc;
  EXPECT_EQ(doc.find("<TEMPO"), doc.rfind("<TEMPO")) << "one marker written";
  EXPECT_EQ(mark_lines(t.cues, {}),
            (std::vector<std::string>{
                R"(<POSITION_MARK Name="" Type="4" Start="2" Num="0" Red="40" Green="226" Blue="20" />)",
                R"(<POSITION_MARK Name="" Type="4" Start="3" Num="-1" />)",
                R"(<POSITION_MARK Name="" Type="4" Start="4" End="5.432" Num="-1" />)"}));

  Library bare("bare");
  bare.add_track(Track("u", "/u.mp3")).grid = {TempoMarker(nan, 128.0, 1), TempoMarker(0.0, inf, 1)};
  const std::string bare_doc = document(bare, {});
  EXPECT_NE(bare_doc.find(R"(Location="file://localhost/u.mp3" />)"), std::string::npos) << bare_doc;
  EXPECT_EQ(bare_doc.find("</TRACK>"), std::string::npos) << bare_doc;
}

TEST(RekordboxXmlWriter, ChoosesHotAndMemoryCuesByTheOptions) {
  RekordboxWriteOptions both;
  both.hot_cues_as_memory = true;
  RekordboxWriteOptions hot_only;
  // memory_cues governs cues without a hot slot, not the copies: with it off and copies on, the
  // plain cue at 500 vanishes while the hot cue at 700 is still written twice, as Num 0 and Num
  // -1.
  hot_only.memory_cues = false;
  hot_only.hot_cues_as_memory = true;
  RekordboxWriteOptions no_memory;
  no_memory.memory_cues = false;
  // A hot cue's colour is split into bytes, so 0x305AFF gives 48, 90 and 255; lines with Num -1
  // carry no colour. Memory cues are compared by rounded millisecond and type: 1000.1 and 1000.4
  // both become 1000 and leave one line, while the loop at 1000.2 keeps its own.
  struct Case {
    std::string what;
    std::vector<Cue> cues;
    RekordboxWriteOptions options;
    // Expected lines in document order, so a wrong order fails too. In the last case two cues want
    // slot 3 and copies are off: one gets the slot, and the other is written as a memory cue at
    // the same place instead of being lost.
    std::vector<std::string> lines;
  } cases[] = {
      {"a hot cue and its memory copy",
       {cue(CueRole::CUE, 2000, {}, 1, "A", 0x305AFF)},
       both,
       {R"(<POSITION_MARK Name="A" Type="0" Start="2" Num="1" Red="48" Green="90" Blue="255" />)",
        R"(<POSITION_MARK Name="A" Type="0" Start="2" Num="-1" />)"}},
      {"a memory cue on the millisecond of a hot cue's copy is not written",
       {cue(CueRole::CUE, 2000.3), cue(CueRole::CUE, 2000, {}, 1)},
       both,
       {R"(<POSITION_MARK Name="" Type="0" Start="2" Num="1" Red="40" Green="226" Blue="20" />)",
        R"(<POSITION_MARK Name="" Type="0" Start="2" Num="-1" />)"}},
      {"without copies both are written",
       {cue(CueRole::CUE, 2000.3), cue(CueRole::CUE, 2000, {}, 1)},
       {},
       {R"(<POSITION_MARK Name="" Type="0" Start="2" Num="1" Red="40" Green="226" Blue="20" />)",
        R"(<POSITION_MARK Name="" Type="0" Start="2" Num="-1" />)"}},
      {"two cues 0.4 ms apart on one millisecond give one memory cue; a loop there another",
       {cue(CueRole::CUE, 1000.1), cue(CueRole::CUE, 1000.4), cue(CueRole::LOOP, 1000.2, 2000.0)},
       {},
       {R"(<POSITION_MARK Name="" Type="0" Start="1" Num="-1" />)",
        R"(<POSITION_MARK Name="" Type="4" Start="1" End="2" Num="-1" />)"}},
      {"no memory cues, copies on: hot cues and their copies only",
       {cue(CueRole::CUE, 500), cue(CueRole::CUE, 700, {}, 0)},
       hot_only,
       {R"(<POSITION_MARK Name="" Type="0" Start="0.7" Num="0" Red="40" Green="226" Blue="20" />)",
        R"(<POSITION_MARK Name="" Type="0" Start="0.7" Num="-1" />)"}},
      {"no memory cues: a cue on slot 8 is dropped",
       {cue(CueRole::CUE, 500, {}, 8), cue(CueRole::OUTRO, 600, {}, 7)},
       no_memory,
       {R"(<POSITION_MARK Name="Outro" Type="0" Start="0.6" Num="7" Red="40" Green="226" Blue="20" />)"}},
      {"at one position the main cue comes after the plain one; fades keep their types",
       {cue(CueRole::MAIN, 300, {}, 3), cue(CueRole::CUE, 300, {}, 3), cue(CueRole::FADE_OUT, 900)},
       {},
       {R"(<POSITION_MARK Name="" Type="0" Start="0.3" Num="3" Red="40" Green="226" Blue="20" />)",
        R"(<POSITION_MARK Name="" Type="0" Start="0.3" Num="-1" />)",
        R"(<POSITION_MARK Name="" Type="2" Start="0.9" Num="-1" />)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mark_lines(c.cues, c.options), c.lines) << c.what;
}

// The marks' order is that of a stable sort at any number of cues. A cue whose position
// is no finite number is not written, neither as a hot cue (never at a made-up 0, and its
// slot goes to the next cue of that slot) nor as a memory cue (no failure either).
TEST(RekordboxXmlWriter, MarksKeepTheirOrderAtAnyLengthAndCuesWithoutAPlaceAreLeftOut) {
  RekordboxWriteOptions no_memory;
  no_memory.memory_cues = false;
  RekordboxWriteOptions both;
  both.hot_cues_as_memory = true;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Cue> many;
  std::vector<std::string> many_lines;
  for (int i = 40; i >= 1; --i) many.push_back(cue(CueRole::CUE, 1000.0 * i));
  for (int i = 1; i <= 40; ++i)
    many_lines.push_back(R"(<POSITION_MARK Name="" Type="0" Start=")" + std::to_string(i) + R"(" Num="-1" />)");
  // Slots 4 and 6 share 1000 ms and must come out in list order, which an unstable sort could
  // swap. NaN compares false with any number, so a sort that met it would have no consistent
  // order. In the copies case the cue named gone asks for slot 1 first, yet kept receives it.
  struct Case {
    std::string what;
    std::vector<Cue> cues;
    RekordboxWriteOptions options;
    std::vector<std::string> lines;
  } cases[] = {
      {"forty memory cues from the last", many, {}, many_lines},
      {"seven hot cues, three at no number",
       {cue(CueRole::CUE, 3000, {}, 0), cue(CueRole::CUE, nan, {}, 1), cue(CueRole::CUE, inf, {}, 2),
        cue(CueRole::CUE, 0, {}, 3), cue(CueRole::CUE, 1000, {}, 4), cue(CueRole::CUE, -inf, {}, 5),
        cue(CueRole::CUE, 1000, {}, 6)},
       no_memory,
       {R"(<POSITION_MARK Name="" Type="0" Start="0" Num="3" Red="40" Green="226" Blue="20" />)",
        R"(<POSITION_MARK Name="" Type="0" Start="1" Num="4" Red="40" Green="226" Blue="20" />)",
        R"(<POSITION_MARK Name="" Type="0" Start="1" Num="6" Red="40" Green="226" Blue="20" />)",
        R"(<POSITION_MARK Name="" Type="0" Start="3" Num="0" Red="40" Green="226" Blue="20" />)"}},
      {"memory cues and loops at no number, and hot cues copied as memory",
       {cue(CueRole::CUE, nan), cue(CueRole::LOOP, inf, 2000.0), cue(CueRole::CUE, -inf), cue(CueRole::CUE, 500),
        cue(CueRole::CUE, nan, {}, 1, "gone"), cue(CueRole::CUE, 2000, {}, 1, "kept")},
       both,
       {R"(<POSITION_MARK Name="" Type="0" Start="0.5" Num="-1" />)",
        R"(<POSITION_MARK Name="kept" Type="0" Start="2" Num="1" Red="40" Green="226" Blue="20" />)",
        R"(<POSITION_MARK Name="kept" Type="0" Start="2" Num="-1" />)"}},
      {"only cues at no number", {cue(CueRole::CUE, nan, {}, 0), cue(CueRole::CUE, nan)}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mark_lines(c.cues, c.options), c.lines) << c.what;
}

TEST(RekordboxXmlWriter, NumbersAndYearsTakeTheirShortForms) {
  struct Num {
    // The number is rounded to the given places, then loses trailing zeros and a bare point. A
    // tiny negative such as -0.0004 becomes 0 without a minus sign. 0.125 is exact in binary, a
    // true tie at two places, and goes to the even digit, 0.12. Even 1e21 is written in digits,
    // without an exponent.
    double value;
    int places;
    std::string text;
  } nums[] = {{1.5, 3, "1.5"},   {2.0, 3, "2"},       {0.0004, 3, "0"},     {-0.0004, 3, "0"},
              {-0.25, 3, "-0.25"}, {127.50, 2, "127.5"}, {-0.0015, 3, "-0.002"}, {0.125, 2, "0.12"},
              {1e21, 3, "1000000000000000000000"}, {0.0, 2, "0"}};
  for (const auto& n : nums) EXPECT_EQ(num(n.value, n.places), n.text) << n.value;
  // Leading blanks are skipped, then the next four characters must be digits; what follows is
  // ignored, so 20011 gives 2001. Too few digits, or another character among the four as in 19a9,
  // gives an empty string.
  struct Year {
    std::string value, text;
  } years[] = {{"1999-05-01", "1999"}, {"20011", "2001"}, {" 2001", "2001"}, {"\t2001x", "2001"},
               {"99", ""},             {"c. 1999", ""},   {"", ""},           {"19a9", ""}};
  for (const auto& y : years) EXPECT_EQ(year(y.value), y.text) << y.value;
}

TEST(RekordboxXmlWriter, LocationsAreFileUrls) {
  // Backslashes become slashes, and two leading separators of either kind make the first part the
  // host. The signs @, [ and { sit right beside the letter ranges and catch a bound that is off by
  // one. A path that starts with one letter and a colon keeps its later colons too, as in Mix:
  // under C:, while ab:c and /Volumes/USB/a:b get %3A.
  struct Case {
    std::string path, url;
  } cases[] = {
      {"/Users/dj/Music/a b.mp3", "file://localhost/Users/dj/Music/a%20b.mp3"},
      {"C:\\Users\\ann\\Mix: été.mp3", "file://localhost/C:/Users/ann/Mix:%20%C3%A9t%C3%A9.mp3"},
      {"d:/x.mp3", "file://localhost/d:/x.mp3"},
      {"\\\\nas\\music\\a&b.flac", "file://nas/music/a%26b.flac"},
      {"/Volumes/USB/a:b~c_d-e.f.mp3", "file://localhost/Volumes/USB/a%3Ab~c_d-e.f.mp3"},
      {"/100%+#?.mp3", "file://localhost/100%25%2B%23%3F.mp3"},
      {"/@AZ[`az{09", "file://localhost/%40AZ%5B%60az%7B09"},
      {"//nas/a\\b", "file://nas/a/b"},
      {"/\\nas/a", "file://nas/a"},
      {"Z:\\", "file://localhost/Z:/"},
      // Every URL has its slash after the host: a drive without a separator after its
      // colon, and a relative location, are taken from the root.
      {"C:x", "file://localhost/C:x"},
      {"C:/x", "file://localhost/C:/x"},
      {"C:\\x", "file://localhost/C:/x"},
      {"C:", "file://localhost/C:"},
      {"/abs", "file://localhost/abs"},
      {"x/y", "file://localhost/x/y"},
      {"x:y/z", "file://localhost/x:y/z"},
      {"ab:c", "file://localhost/ab%3Ac"},
      {"\\x", "file://localhost/x"},
      {"", "file://localhost"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_to_location(c.path), c.url) << c.path;
}

}  // namespace
}  // namespace zadidevi::rekordbox::xml
