/*
 * Checks how a Rekordbox XML file becomes a Library, from single attribute texts up to whole
 * documents, and that a written library survives being read again. Small documents are built as
 * strings, put in a temporary directory and read through the public entry point, while the value
 * readers are also called directly with tables of texts and expected results. The reader tests
 * show the rule behind the leniency: a bad value costs that value, mark or entry, and only a file
 * that is malformed, absent or has another root raises an error. The round trips use a seeded
 * random library and compare both the fields read back and the text of a second writing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.hpp"
#include "zadidevi/keys.hpp"
#include "zadidevi/rekordbox/xml.hpp"

namespace zadidevi::rekordbox::xml {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

Date date(int y, unsigned m, unsigned d) { return Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)}; }

// The directory is a local of this function, so the Library is used after it has been destroyed
// and must hold its own data. The file name is a parameter because it shows up in the result:
// "lib.xml" gives the source "Rekordbox XML lib.xml".
Library read_text(const std::string& text, const std::string& name = "lib.xml") {
  TempDir dir;
  write_file(dir / name, text);
  return read_rekordbox_xml(dir / name);
}

// The playlists text lands inside the ROOT folder node, so its top nodes are what the tests find
// in lib.playlists.children. Neither argument is escaped; callers pass finished XML.
std::string wrap(const std::string& collection, const std::string& playlists = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DJ_PLAYLISTS Version=\"1.0.0\">\n<COLLECTION>" + collection +
         "</COLLECTION>\n<PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\">" + playlists + "</NODE></PLAYLISTS>\n</DJ_PLAYLISTS>\n";
}

// The slash before a drive letter goes only when a letter A to Z of either case stands there:
// "/C:/Music" becomes "C:/Music", while "/@:/x" keeps its slash, '@' being the character just
// before 'A'. A percent sign without two hex digits after it stays as text, and bytes that are not
// UTF-8 become U+FFFD.
TEST(RekordboxXmlReader, TurnsLocationsBackIntoStoredPaths) {
  struct Case {
    std::string location, path;
  } cases[] = {
      {"file://localhost/Users/dj/Music/A%20B.mp3", "/Users/dj/Music/A B.mp3"},
      {"file://localhost/C:/Music/x.mp3", "C:/Music/x.mp3"},
      {"file:///Volumes/USB/x.mp3", "/Volumes/USB/x.mp3"},
      {"/Users/dj/x.mp3", "/Users/dj/x.mp3"},
      {"C:/x.mp3", "C:/x.mp3"},
      {"", ""},
      {"file://localhost/%C3%A9t%C3%A9%2B+.mp3", "/été++.mp3"},
      {"file://localhost/100%/%zz%4", "/100%/%zz%4"},
      {"file://localhost/a%C3b", "/a\xEF\xBF\xBD" "b"},                            // a cut sequence: one U+FFFD
      {"file://localhost/%C0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD"},                    // an overlong form: two
      {"file://localhost/%ED%A0%80x", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // a surrogate: three
      {"file://localhost/%ED%9F%BFx", "/\xED\x9F\xBFx"},                           // the last before them: whole
      {"file://localhost/A:/x", "A:/x"},
      {"file://localhost/z:/x", "z:/x"},
      {"file://localhost/@:/x", "/@:/x"},
      {"file://localhost/%E2%82a%AC", "/\xEF\xBF\xBD" "a\xEF\xBF\xBD"},           // text between ends a run
      {"FILE://localhost/x", "FILE://localhost/x"},
      {"file://nas/share/a.mp3", "nas/share/a.mp3"},
      {"file://localhost\\C:\\x\\", "\\C:\\x\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(location_to_path(c.location), c.path) << c.location;
  // The trip there and back gives the normalised path and not the input, which matters for the one
  // with backslashes. The path holding a literal "%20" must have its percent sign escaped on the
  // way out, or it would come back as a space.
  for (const std::string path : {"/Users/dj/Déjà vu & co?.mp3", "C:\\Music\\a b.mp3", "/a%20b/100%.flac"}) {
    EXPECT_EQ(location_to_path(path_to_location(path)), normalise_path(path)) << path;
  }
}

TEST(RekordboxXmlReader, ValueReadersNeverFail) {
  using V = std::optional<std::string_view>;
  // One underscore between digits is accepted, as Python's float does, but not a leading or
  // doubled one. A text that is no number gives 0, yet "1e999" is a number too large and gives
  // infinity, so callers that need a finite value must test for it.
  struct Float {
    V text;
    double value;
  } floats[] = {{std::nullopt, 0.0}, {"", 0.0},         {" 1.5 ", 1.5},   {"-2e3", -2000.0}, {"1_000.5", 1000.5},
                {".5", 0.5},         {"5.", 5.0},       {"1.e2", 100.0},  {"+7", 7.0},       {"0x10", 0.0},
                {"1,5", 0.0},        {"abc", 0.0},      {"1e", 0.0},      {"_1", 0.0},       {"1__0", 0.0},
                {"1e999", INFINITY}, {"-INF", -INFINITY}, {"1e-999", 0.0}};
  for (const auto& f : floats) EXPECT_EQ(read_float(f.text), f.value) << (f.text ? *f.text : "(none)");
  // NaN is unequal to itself, so it cannot be a row of the table above, which compares with
  // EXPECT_EQ.
  EXPECT_TRUE(std::isnan(read_float("nan")));
  // Plain digits too many for a double read as Python reads them: infinity, not 0.
  EXPECT_EQ(read_float("1" + std::string(400, '0')), INFINITY);

  // Fractions are cut towards zero, so "-7.9" gives -7 and not -8. Values with no place in 64
  // bits, such as 1e30, give 0 just as unreadable texts do, so a result of 0 does not tell whether
  // the text was a number.
  struct Int {
    V text;
    std::int64_t value;
  } ints[] = {{"12.9", 12}, {"-0.5", 0}, {"-7.9", -7}, {"inf", 0}, {"NaN", 0}, {"1e30", 0}, {"", 0}, {"x", 0}};
  for (const auto& i : ints) EXPECT_EQ(read_int(i.text), i.value) << *i.text;

  // Besides calendar dates, ISO week dates are read. Week 9 of 2024 starts on Monday 26 February,
  // so day 5 is Friday 1 March, and a week without a day means its Monday. 2020 has a week 53 but
  // 2021 has not, hence no date for "2021-W53-1".
  struct DateCase {
    V text;
    std::optional<Date> value;
  } dates[] = {{"2024-03-01T10:00:00", date(2024, 3, 1)},
               {"2021-03-14", date(2021, 3, 14)},
               {"20210314", date(2021, 3, 14)},
               {"2024-W09-5", date(2024, 3, 1)},
               {"2024W095", date(2024, 3, 1)},
               {"2024-W09", date(2024, 2, 26)},
               {"2024W09", date(2024, 2, 26)},
               {"2020-W53-4", date(2020, 12, 31)},
               {"2021-W53-1", std::nullopt},
               {"01/03/2024", std::nullopt},
               {"2024-02-30", std::nullopt},
               {"2024-3-1", std::nullopt},
               {"202x-03-01", std::nullopt},
               {"", std::nullopt}};
  // The message dereferences the text unchecked, so every row of this table needs one; the float
  // table above has a row without a text and therefore tests first.
  for (const auto& d : dates) EXPECT_EQ(read_date(d.text), d.value) << *d.text;

  // The digits are hexadecimal with or without the prefix. Unlike the number readers, which fall
  // back to 0, a bad text gives no value here, because 0 is itself a colour: black.
  struct Colour {
    V text;
    std::optional<int> value;
  } colours[] = {{"0xFF0000", 0xFF0000}, {"ff0000", 0xFF0000}, {" 0X00ff00 ", 0x00FF00}, {"-0x10", -16},
                 {"red", std::nullopt},  {"0x", std::nullopt},  {"", std::nullopt},       {"0x1FFFFFFFF", std::nullopt},
                 {"_ff", std::nullopt},     {"0x_ff", 0xFF},
                 // The ends of a signed 32-bit colour are read, one past either end is not.
                 {"-0x80000000", std::numeric_limits<int>::min()}, {"0x7FFFFFFF", std::numeric_limits<int>::max()},
                 {"-0x80000001", std::nullopt}, {"0x80000000", std::nullopt}};
  for (const auto& c : colours) EXPECT_EQ(read_colour(c.text), c.value) << *c.text;
}

TEST(RekordboxXmlReader, ReadsTracksLeniently) {
  const Library lib = read_text(wrap(
      R"(<TRACK TrackID="5" Name="First" Year="0" TrackNumber="7.9" Rating="153" Colour="ff0000" DateAdded="2024-03-01T10:00:00" Tonality="8A" Location="file://localhost/a.mp3" Size="1234" TotalTime="301.5" AverageBpm="128.00" BitRate="320" SampleRate="44100" PlayCount="4" Comments="c&#09;d" Kind="ignored">
           <TEMPO Inizio="2.5" Bpm="128" Battito="0"/>
           <TEMPO Inizio="0.5" Bpm="127.5" Battito="3"/>
           <TEMPO Inizio="1" Bpm="0"/>
           <POSITION_MARK Name="a" Type="4" Start="1" End="2" Num="0" Red="255"/>
           <POSITION_MARK Type="0" Start="3" End="4"/>
           <POSITION_MARK Type="9" Start="5" Num=""/>
           <POSITION_MARK Type="4" Start="6" Num="9"/>
           <POSITION_MARK Type="3" Start="7" Num="-1" Green="9" Blue="9"/>
         </TRACK>
         <TRACK TrackID="5" Name="Second" Location="file://localhost/b.mp3"/>
         <TRACK Name="No id" Year="2019" Rating="25" TrackNumber="" Colour="red"/>
         <TRACK TrackID="6" Rating="26" Year="99" Tonality="nothing" Location="file://localhost/b.mp3"/>)"));
  EXPECT_EQ(lib.source, "Rekordbox XML lib.xml");
  EXPECT_TRUE(lib.warnings.empty());
  // Four TRACK elements give three tracks: the second one with TrackID 5 is dropped in favour of
  // the first, and the one without an id is kept under the bare key "rb:".
  ASSERT_EQ(lib.tracks.size(), 3u);
  const Track& t = lib.tracks.at("rb:5");
  EXPECT_EQ(t.title, "First");
  EXPECT_EQ(t.location, "/a.mp3");
  // A Year of "0" means no year, while the "99" of track 6 is kept as it was written.
  EXPECT_EQ(t.year, "");
  EXPECT_EQ(t.track_number, 7);
  // Ratings are stored as 51 for each star, so 153 is 3 stars. The 25 and 26 of the later tracks
  // lie on either side of half a star and give 0 and 1.
  EXPECT_EQ(t.rating, 3);
  EXPECT_EQ(t.colour, 0xFF0000);
  EXPECT_EQ(t.date_added, date(2024, 3, 1));
  EXPECT_EQ(t.key, keys::parse_key(std::string_view("8A")));
  EXPECT_EQ(t.file_size, 1234);
  EXPECT_EQ(t.duration_s, 301.5);
  EXPECT_EQ(t.bpm, 128.0);
  EXPECT_EQ(t.bitrate, 320);
  EXPECT_EQ(t.sample_rate, 44100);
  EXPECT_EQ(t.play_count, 4);
  EXPECT_EQ(t.comment, "c\td");
  // The markers come out sorted by position although the file has 2.5 s before 0.5 s. The one with
  // a Bpm of 0 is dropped, and a Battito of 0 is read as beat 1.
  EXPECT_EQ(t.grid, (std::vector<TempoMarker>{{500.0, 127.5, 3}, {2500.0, 128.0, 1}}));
  // Only a loop takes its End: the Type 0 mark loses its own, and the unknown Type 9 becomes a
  // plain cue. An empty Num is slot 0, but a missing or negative one gives no slot. Red decides
  // whether there is a colour at all: Red alone gives 0xFF0000, while Green and Blue without it
  // give none.
  EXPECT_EQ(t.cues, (std::vector<Cue>{Cue(CueRole::LOOP, 1000.0, 2000.0, 0, "a", 0xFF0000),
                                      Cue(CueRole::CUE, 3000.0),
                                      Cue(CueRole::CUE, 5000.0, std::nullopt, 0),
                                      Cue(CueRole::LOOP, 6000.0, std::nullopt, 9),
                                      Cue(CueRole::MAIN, 7000.0)}));

  const Track& no_id = lib.tracks.at("rb:");
  EXPECT_EQ(no_id.year, "2019");
  EXPECT_EQ(no_id.rating, 0);
  // An empty TrackNumber is absent and not 0, although read_int gives 0 for an empty text.
  EXPECT_EQ(no_id.track_number, std::nullopt);
  EXPECT_EQ(no_id.colour, std::nullopt);
  EXPECT_EQ(no_id.location, "");
  const Track& six = lib.tracks.at("rb:6");
  EXPECT_EQ(six.rating, 1);
  EXPECT_EQ(six.year, "99");
  EXPECT_EQ(six.key, std::nullopt);
}

// A mark whose Start is no finite number has no place: it gives no cue, hot or memory, and
// the file written back from what was read holds neither a cue at a made-up 0 nor fails.
TEST(RekordboxXmlReader, AMarkWithoutAFiniteStartIsNoCue) {
  // The last text is finite as seconds but not as milliseconds: 1e306 times 1000 is past the
  // largest double, about 1.8e308. The test for a finite value must therefore look at the product.
  const std::string starts[] = {"nan", "NaN", "-nan", "inf", "-inf", "Infinity", "1e999", "-1e999", "1e306"};
  std::string collection;
  for (std::size_t i = 0; i < std::size(starts); ++i) {
    const std::string& s = starts[i];
    // Three marks with the bad Start come before a good one, so the test also shows that dropping
    // a mark does not stop the reading of those after it.
    collection += "<TRACK TrackID=\"" + std::to_string(i) + "\" Location=\"file://localhost/" + std::to_string(i) +
                  ".mp3\"><POSITION_MARK Name=\"hot\" Type=\"0\" Start=\"" + s + "\" Num=\"0\" Red=\"1\"/>" +
                  "<POSITION_MARK Name=\"memory\" Type=\"0\" Start=\"" + s + "\" Num=\"-1\"/>" +
                  "<POSITION_MARK Name=\"loop\" Type=\"4\" Start=\"" + s + "\" End=\"9\"/>" +
                  "<POSITION_MARK Name=\"kept\" Type=\"0\" Start=\"2.5\" Num=\"1\"/></TRACK>";
  }
  const Library lib = read_text(wrap(collection));
  for (std::size_t i = 0; i < std::size(starts); ++i) {
    EXPECT_EQ(lib.tracks.at("rb:" + std::to_string(i)).cues,
              (std::vector<Cue>{Cue(CueRole::CUE, 2500.0, std::nullopt, 1, "kept")}))
        << starts[i];
  }
  EXPECT_TRUE(lib.warnings.empty());
  const std::string doc = document(lib, RekordboxWriteOptions{});
  EXPECT_EQ(doc.find("Start=\"0\""), std::string::npos);
  EXPECT_EQ(doc.find("Name=\"hot\""), std::string::npos);
  EXPECT_EQ(doc.find("Name=\"memory\""), std::string::npos);
}

// A loop's End and a TEMPO's Inizio or Bpm that are no finite number say nothing: the loop
// reads as one without an end, the marker is not one, and the file written back from what
// was read holds no "nan" or "inf".
TEST(RekordboxXmlReader, NumbersThatAreNotFiniteReadAsAbsent) {
  const std::string values[] = {"nan", "-nan", "inf", "-Infinity", "1e999"};
  std::string collection;
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const std::string& v = values[i];
    collection += "<TRACK TrackID=\"" + std::to_string(i) + "\" Location=\"file://localhost/" + std::to_string(i) +
                  ".mp3\"><TEMPO Inizio=\"" + v + "\" Bpm=\"128\" Battito=\"1\"/>" +
                  "<TEMPO Inizio=\"1\" Bpm=\"" + v + "\" Battito=\"1\"/>" +
                  "<TEMPO Inizio=\"2\" Bpm=\"126\" Battito=\"2\"/>" +
                  "<POSITION_MARK Name=\"loop\" Type=\"4\" Start=\"3\" End=\"" + v + "\" Num=\"0\"/></TRACK>";
  }
  const Library lib = read_text(wrap(collection));
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const Track& t = lib.tracks.at("rb:" + std::to_string(i));
    // Each track has one marker with a bad Inizio, one with a bad Bpm and one good one, and just
    // the last may remain.
    EXPECT_EQ(t.grid, (std::vector<TempoMarker>{{2000.0, 126.0, 2}})) << values[i];
    EXPECT_EQ(t.cues, (std::vector<Cue>{Cue(CueRole::LOOP, 3000.0, std::nullopt, 0, "loop")})) << values[i];
  }
  EXPECT_TRUE(lib.warnings.empty());
  const std::string doc = document(lib, RekordboxWriteOptions{});
  // These searches run over the whole written text, so no name or path put into this collection
  // may contain "nan" or "inf".
  EXPECT_EQ(doc.find("nan"), std::string::npos);
  EXPECT_EQ(doc.find("inf"), std::string::npos);
  EXPECT_EQ(doc.find("End="), std::string::npos);
}

TEST(RekordboxXmlReader, ResolvesPlaylistEntriesByIdOrByLocation) {
  const Library lib = read_text(wrap(
      R"(<TRACK TrackID="5" Location="file://localhost/Users/dj/a%20b.mp3"/>
         <TRACK TrackID="5" Location="file://localhost/dup.mp3"/>
         <TRACK Location="file://localhost/C:/x.mp3"/>
         <TRACK TrackID="7" Location="file://localhost/seven.mp3"/>)",
      R"(<TRACK Key="7"/>
         <NODE Type="0" Name="Folder">
           <NODE Name="By id" Type="1" KeyType="0"><TRACK Key="5"/><TRACK Key="9"/><TRACK/><TRACK Key="5"/></NODE>
           <NODE Name="By path" Type="1" KeyType="1">
             <TRACK Key="file:///Users/dj/a%20b.mp3"/><TRACK Key="/Users/dj/a b.mp3"/>
             <TRACK Key="file://localhost/dup.mp3"/><TRACK Key="C:/x.mp3"/>
           </NODE>
         </NODE>
         <NODE Name="No type"><TRACK Key="42"/><NODE Name="inner" Type="0"/></NODE>)"));
  ASSERT_EQ(lib.playlists.children.size(), 2u);
  const Playlist& folder = lib.playlists.children[0];
  EXPECT_TRUE(folder.is_folder());
  EXPECT_EQ(folder.name, "Folder");
  ASSERT_EQ(folder.children.size(), 2u);
  // Key 9 matches no track and is left out. An entry without a Key does find one: it looks up the
  // bare "rb:", the id of the track that has no TrackID. Repeats are kept.
  EXPECT_EQ(folder.children[0].track_ids, (std::vector<std::string>{"rb:5", "rb:", "rb:5"}));
  // Both spellings of the first path decode to "/Users/dj/a b.mp3" and find the same track. The
  // entry for dup.mp3 vanishes because its track was dropped for its taken id, so its location
  // leads nowhere.
  EXPECT_EQ(folder.children[1].track_ids, (std::vector<std::string>{"rb:5", "rb:5", "rb:"}));
  const Playlist& untyped = lib.playlists.children[1];
  EXPECT_FALSE(untyped.is_folder());
  // A node without a Type is read as a playlist with an empty list: its unknown key is dropped and
  // the node inside it is ignored.
  EXPECT_EQ(untyped.track_ids, std::vector<std::string>{});
  EXPECT_TRUE(untyped.children.empty());
}

TEST(RekordboxXmlReader, RefusesWhatIsNotARekordboxXmlFile) {
  TempDir dir;
  write_file(dir / "collection.xml", "<COLLECTION><TRACK/></COLLECTION>");
  try {
    read_rekordbox_xml(dir / "collection.xml");
    // Reached only when nothing was thrown. An exception of another type is not caught below and
    // fails the test as well.
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_EQ(std::string(e.what()), (dir / "collection.xml").string() + " is not a Rekordbox XML file (root is <COLLECTION>)");
  }
  // These fail as XML, before the root can be judged: unclosed elements, no content, plain text,
  // and an attribute without quotes. The well-formed file above gets the other error type.
  for (const std::string text : {"<DJ_PLAYLISTS><COLLECTION>", "", "not xml at all", "<DJ_PLAYLISTS a=1/>"}) {
    write_file(dir / "broken.xml", text);
    EXPECT_THROW(read_rekordbox_xml(dir / "broken.xml"), XmlSyntaxError) << text;
  }
  EXPECT_THROW(read_rekordbox_xml(dir / "missing.xml"), std::system_error);

  const Library empty = read_text("<DJ_PLAYLISTS/>", "empty.xml");
  EXPECT_EQ(empty.source, "Rekordbox XML empty.xml");
  EXPECT_EQ(empty.tracks.size(), 0u);
  EXPECT_EQ(empty.playlists, Playlist::folder("ROOT"));
}

TEST(RekordboxXmlReader, ExpandsNoEntityOfADocumentTypeDefinition) {
  const Library lib = read_text(
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE DJ_PLAYLISTS [<!ENTITY a \"aaaaaaaaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY ext SYSTEM \"file:///etc/passwd\">]>\n"
      "<DJ_PLAYLISTS><COLLECTION><TRACK TrackID=\"1\" Name=\"&b;\" Artist=\"&ext;\" Album=\"&amp;&#233;\"/>"
      "</COLLECTION></DJ_PLAYLISTS>");
  const Track& t = lib.tracks.at("rb:1");
  // References to entities declared in the document stay as literal text, so neither nested
  // expansion nor the external file has an effect. The predefined and numeric references in Album
  // are still decoded.
  EXPECT_EQ(t.title, "&b;");
  EXPECT_EQ(t.artist, "&ext;");
  EXPECT_EQ(t.album, "&é");
}

// ---------------------------------------------------------------------------------------
// Round trips.

Library random_library(std::uint32_t seed, int tracks) {
  std::mt19937 gen(seed);
  // Gives 0 to n - 1, so n must be above 0, and with it the tracks argument, which is passed here
  // for the playlist. All values come from one generator: adding or removing a pick shifts the
  // values drawn after it.
  const auto pick = [&](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
  // The picks below use 7, the length of this list, and must change with it. The texts hold what
  // XML has to escape, and a tab, which a parser turns into a space when it stands raw in an
  // attribute.
  const std::vector<std::string> words{"Nuit", "Café & Co", "Été \"chaud\"", "<Tag>", "a\tb", "Ünïcødé 🎧", "x"};
  Library lib("random");
  for (int i = 0; i < tracks; ++i) {
    Track t("id" + std::to_string(i), (i % 3 == 0 ? "C:\\Music\\" : "/Users/dj/") + words[static_cast<std::size_t>(pick(7))] +
                                          " " + std::to_string(i) + ".mp3");
    t.title = words[static_cast<std::size_t>(pick(7))];
    t.artist = words[static_cast<std::size_t>(pick(7))];
    t.album = pick(2) ? "Album" : "";
    t.genre = "House";
    t.label = "L";
    t.remixer = "R";
    t.composer = "C";
    t.grouping = "G";
    t.comment = "comment " + std::to_string(i);
    t.year = std::to_string(1990 + pick(30));
    t.track_number = 1 + pick(12);
    t.duration_s = 60.0 + pick(600);
    t.sample_rate = 44100;
    t.bitrate = 320;
    t.file_size = 1000000 + pick(1000);
    // Gives 100.00 to 149.99 in steps of 0.01. Dividing a whole number by 100 yields the double
    // nearest to the two-decimal text, so 12345 becomes the same value as reading "123.45", and
    // the round trip can compare exactly.
    t.bpm = (10000 + pick(5000)) / 100.0;
    t.key = Key(pick(12), pick(2) == 1);
    t.rating = pick(6);
    t.colour = pick(2) ? std::optional<int>(0xFF007F) : std::nullopt;
    t.play_count = pick(20);
    // Days stop at 28 so that the date exists in every month.
    t.date_added = date(2015 + pick(10), 1 + static_cast<unsigned>(pick(12)), 1 + static_cast<unsigned>(pick(28)));
    t.grid = {TempoMarker(pick(1000), t.bpm, 1 + pick(4))};
    // The marks are added in the order the file will hold them, hot cues at 1 to 8 seconds and
    // then the loop at 20, because the round trip compares the whole list in order.
    for (int s = 0; s < 8; ++s) t.cues.push_back(Cue(CueRole::CUE, 1000.0 * (s + 1), std::nullopt, s, "hot", 0x305AFF));
    t.cues.push_back(Cue(CueRole::LOOP, 20000.0, 24000.0, std::nullopt, "loop"));
    lib.add_track(std::move(t));
  }
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back("id" + std::to_string(pick(tracks)));
  Playlist p;
  p.name = "Mix";
  p.track_ids = ids;
  lib.playlists.children.push_back(Playlist::folder("Folder", {p}));
  return lib;
}

TEST(RekordboxXmlRoundTrip, WhatIsWrittenReadsBackAsTheSameLibrary) {
  TempDir dir;
  const Library original = random_library(5, 40);
  write_rekordbox_xml(original, dir / "out.xml", {});
  const Library back = read_rekordbox_xml(dir / "out.xml");
  ASSERT_EQ(back.tracks.size(), original.tracks.size());
  std::size_t n = 0;
  for (const auto& [id, t] : original.tracks) {
    // The original ids are not kept: tracks are numbered from 1 in library order, so "id0" comes
    // back as "rb:1".
    const Track& r = back.tracks.at("rb:" + std::to_string(++n));
    EXPECT_EQ(r.location, normalise_path(t.location));
    for (const auto& [a, b] : {std::pair{r.title, t.title}, {r.artist, t.artist}, {r.album, t.album},
                               {r.comment, t.comment}, {r.year, t.year}, {r.label, t.label}})
      EXPECT_EQ(a, b) << id;
    EXPECT_EQ(r.track_number, t.track_number);
    EXPECT_EQ(r.duration_s, t.duration_s);
    EXPECT_EQ(r.bpm, t.bpm);
    EXPECT_EQ(r.key, t.key);
    EXPECT_EQ(r.rating, t.rating);
    EXPECT_EQ(r.colour, t.colour);
    EXPECT_EQ(r.play_count, t.play_count);
    EXPECT_EQ(r.date_added, t.date_added);
    ASSERT_EQ(r.grid.size(), 1u);
    // The position is in milliseconds here and in seconds in the file, and dividing and
    // multiplying by 1000 can change the last bits, hence the tolerance.
    EXPECT_NEAR(r.grid[0].position_ms, t.grid[0].position_ms, 1e-9);
    EXPECT_EQ(r.grid[0].bpm, t.grid[0].bpm);
    EXPECT_EQ(r.grid[0].beat, t.grid[0].beat);
    // Hot cues first by position, then the memory loop, as the writer orders marks.
    EXPECT_EQ(r.cues, t.cues) << id;
  }
  // Entries keep their order and repeats under the new ids.
  std::vector<std::string> expected;  // "id<k>" was written as track number k + 1
  // For example "id7" loses its two letters, 7 becomes 8, and the entry is expected as "rb:8".
  for (const auto& id : *original.playlists.children[0].children[0].track_ids)
    expected.push_back("rb:" + std::to_string(std::stoi(id.substr(2)) + 1));
  EXPECT_EQ(back.playlists.children[0].children[0].track_ids, expected);

  // Written again, the file is the same text.
  write_rekordbox_xml(back, dir / "again.xml", {});
  // The second library has other track ids and another source than the first, so equal bytes also
  // show that neither reaches the file.
  EXPECT_EQ(testing_support::read_file(dir / "again.xml"), testing_support::read_file(dir / "out.xml"));
}

}  // namespace
}  // namespace zadidevi::rekordbox::xml
