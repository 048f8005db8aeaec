/*
 * Checks how a DJ library is named and found: as a typed descriptor, from a configuration entry,
 * by looking into a given folder, and by trying the usual places under a home folder. Most tests
 * build a small tree in a temporary folder and compare the to_string form of the results, in
 * order, because the order is part of what is promised. The environment variables that steer the
 * search are set for each test that depends on them, so the real settings of the machine do not
 * leak in. The remaining tests cover the helpers below that search: the XDG folders, the user's
 * music folder and the Wine prefixes.
 */
#include "zadidevi/sources.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/temp_dir.hpp"
#include "zadidevi/errors.hpp"

namespace zadidevi {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Comparing texts checks kind, path and the extra fields at once, and a failure prints something
// readable.
std::vector<std::string> texts(const std::vector<Source>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) out.push_back(to_string(s));
  return out;
}

// Two descriptors are equal only if kind, path and options agree: the same "/p" as database and as
// XML differs, and so do two Mixxx libraries with different decoders.
TEST(Descriptors, DefaultsKindsAndEquality) {
  const Serato serato("/Volumes/X/_Serato_");
  // The root is not worked out from the path: even under /Volumes/X it stays "/" unless the caller
  // gives one.
  EXPECT_EQ(serato.volume_root(), "/");
  EXPECT_EQ(Serato::format, Format::SERATO);
  EXPECT_EQ(Mixxx("/m/mixxxdb.sqlite").mp3_decoder(), Mp3Decoder::MAD);

  const Source db = RekordboxDb("/p"), xml = RekordboxXml("/p");
  EXPECT_NE(db, xml);
  EXPECT_EQ(format_of(db), Format::REKORDBOX_DB);
  EXPECT_EQ(format_of(xml), Format::REKORDBOX_XML);
  EXPECT_EQ(path_of(xml), fs::path("/p"));

  const Source m1 = Mixxx("/m"), m2 = Mixxx("/m"), m3 = Mixxx("/m", Mp3Decoder::FFMPEG);
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(std::hash<Source>{}(m1), std::hash<Source>{}(m2));
  EXPECT_NE(m1, m3);
  std::unordered_set<Source> set{m1, m2, m3, db, xml};
  // Five descriptors go in, but m1 and m2 are equal and count once, which leaves four.
  EXPECT_EQ(set.size(), 4u);
  // Descriptors offer no way to change a field: only accessors (checked at compile time).
  static_assert(!std::is_assignable_v<decltype(std::declval<Serato&>().volume_root()), std::string>);
}

// An entry is a set of text keys. Optional ones fall back to the descriptor's defaults, as the two
// serato cases show: without serato_root the root is "/", with it "/Volumes/K".
TEST(SourceFromEntry, EveryKindAndTheFailures) {
  const struct {
    std::vector<std::pair<std::string, std::string>> entry;
    std::string expected;
  } cases[] = {
      {{{"format", "mixxx"}, {"path", "/a/mixxxdb.sqlite"}}, "Mixxx(path='/a/mixxxdb.sqlite', mp3_decoder='MAD')"},
      {{{"format", "rekordbox_db"}, {"path", "/a/master.db"}}, "RekordboxDb(path='/a/master.db')"},
      {{{"format", "rekordbox_xml"}, {"path", "/a/c.xml"}}, "RekordboxXml(path='/a/c.xml')"},
      {{{"format", "rekordbox_usb"}, {"path", "/media/k"}}, "RekordboxUsb(path='/media/k')"},
      {{{"format", "serato"}, {"path", "/h/Music/_Serato_"}}, "Serato(path='/h/Music/_Serato_', volume_root='/')"},
      {{{"format", "serato"}, {"path", "/Volumes/K/_Serato_"}, {"serato_root", "/Volumes/K"}},
       "Serato(path='/Volumes/K/_Serato_', volume_root='/Volumes/K')"},
  };
  for (const auto& c : cases) {
    LibraryEntry e;
    for (const auto& [k, v] : c.entry) e.emplace(k, v);
    EXPECT_EQ(to_string(source_from_entry(e)), c.expected);
  }
  LibraryEntry unknown;
  unknown.emplace("format", "traktor");
  unknown.emplace("path", "/x");
  try {
    source_from_entry(unknown);
    FAIL() << "an unknown format was accepted";
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "unknown format 'traktor'");
  }
  LibraryEntry no_path;
  // The format is unknown too, yet the missing path is what gets reported, so the path is looked
  // up before the format is judged.
  no_path.emplace("format", "nothing-known");
  EXPECT_THROW(source_from_entry(no_path), MissingKey);
}

// Serato comes first although the Mixxx file is written first, so the order is fixed by the search
// and not by the folder. A folder that does not exist gives an empty list, not an error.
TEST(Detect, OrderOfWhatIsFound) {
  TempDir dir;
  EXPECT_TRUE(detect(dir.path()).empty());
  EXPECT_TRUE(detect(dir / "missing").empty());
  write_file(dir / "mixxxdb.sqlite", "x");
  write_file(dir / "_Serato_/database V2", "x");
  EXPECT_EQ(texts(detect(dir.path())),
            (std::vector<std::string>{"Serato(path='" + (dir / "_Serato_").string() + "', volume_root='/')",
                                      "Mixxx(path='" + (dir / "mixxxdb.sqlite").string() + "', mp3_decoder='MAD')"}));
}

// Each case creates files under a fresh home and expects exactly these libraries in this order.
// The XML collection is looked for only where there is no master.db, and a plain file in place of
// the rekordbox folder counts as nothing found.
TEST(Installed, PlacesOfAHomeFolder) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> expected;  // "@" stands for the home folder
  };
  const Case cases[] = {
      {"nothing there", {}, {}},
      {"rekordbox place is a file", {"Library/Pioneer/rekordbox"}, {}},
      {"Serato before Mixxx",
       {"Library/Application Support/Mixxx/mixxxdb.sqlite", "Music/_Serato_/database V2"},
       {"Serato(path='@/Music/_Serato_', volume_root='/')",
        "Mixxx(path='@/Library/Application Support/Mixxx/mixxxdb.sqlite', mp3_decoder='MAD')"}},
      {"rekordbox database, then the sandboxed Mixxx",
       {"Library/Pioneer/rekordbox/master.db",
        "Library/Containers/org.mixxx.mixxx/Data/Library/Application Support/Mixxx/mixxxdb.sqlite"},
       {"RekordboxDb(path='@/Library/Pioneer/rekordbox/master.db')",
        "Mixxx(path='@/Library/Containers/org.mixxx.mixxx/Data/Library/Application Support/Mixxx/mixxxdb.sqlite', "
        "mp3_decoder='MAD')"}},
      {"XML collections when no master.db",
       {"Library/Pioneer/rekordbox/rekordbox.xml"},
       {"RekordboxXml(path='@/Library/Pioneer/rekordbox/rekordbox.xml')"}},
#if !defined(__APPLE__)
      {"this host's own places after the macOS ones",
       {".mixxx/mixxxdb.sqlite", ".wine/drive_c/users/ann/AppData/Roaming/Pioneer/rekordbox/master.db",
        "Music/_Serato_/database V2"},
       {"Serato(path='@/Music/_Serato_', volume_root='/')", "Mixxx(path='@/.mixxx/mixxxdb.sqlite', mp3_decoder='MAD')",
        "RekordboxDb(path='@/.wine/drive_c/users/ann/AppData/Roaming/Pioneer/rekordbox/master.db')"}},
#endif
  };
  for (const auto& c : cases) {
    TempDir home;
    // Points the configuration folder into the temporary home; otherwise a value set on the
    // machine could lead the search to real libraries.
    ScopedEnv config("XDG_CONFIG_HOME", (home / ".config").c_str());
    // The databases hold just "x" and are still found, so being there is enough for them. The XML
    // files get the root element of a rekordbox collection.
    for (const auto& f : c.files) write_file(home / f, f.ends_with(".xml") ? "<DJ_PLAYLISTS>" : "x");
    std::vector<std::string> expected;
    for (auto e : c.expected) {
      // Going on from at + 1 skips the first character of the text just put in and looks for
      // further marks in the same string.
      for (auto at = e.find('@'); at != std::string::npos; at = e.find('@', at + 1))
        e.replace(at, 1, home.path().string());
      expected.push_back(e);
    }
    EXPECT_EQ(texts(installed(home.path())), expected) << c.what;
  }
}

TEST(Installed, DefaultsToTheUsersHome) {
  // The test main points HOME at a fresh folder.
  write_file(testing_support::test_home() / "Music/_Serato_/database V2", "x");
  const auto found = installed();
  // The home folder is shared by the whole test program. The clean-up comes before the ASSERT,
  // which would leave the function on failure and let the folder disturb later tests.
  fs::remove_all(testing_support::test_home() / "Music");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(format_of(found[0]), Format::SERATO);
}

// The XDG rules ask for absolute paths, so a relative value is treated like an empty or unset one
// and the fallback is used.
TEST(XdgDir, OnlyAbsoluteValuesCount) {
  const struct {
    const char* value;
    std::string expected;
  } cases[] = {{"/abs/config", "/abs/config"}, {"relative/config", "/fallback"}, {"", "/fallback"}, {nullptr, "/fallback"}};
  for (const auto& c : cases) {
    // A null value stands for an unset variable, which is a different case from an empty one.
    ScopedEnv env("ZADIDEVI_TEST_XDG", c.value);
    EXPECT_EQ(xdg_dir("ZADIDEVI_TEST_XDG", "/fallback"), fs::path(c.expected)) << (c.value ? c.value : "unset");
  }
}

// The file uses shell-like lines, but only part of that syntax matters here: "$HOME" at the start,
// absolute values, comments and loose white space. A relative value is skipped and does not end
// the search, so in "relative then absolute" the later "/srv/b" wins, even after a line ending in
// a carriage return. XDG_MUSIC_DIRS must not be taken for XDG_MUSIC_DIR.
TEST(MusicDir, UserDirsFile) {
  struct Case {
    const char* what;
    std::optional<std::string> file;
    std::string expected;  // "@" stands for the home folder
  };
  const Case cases[] = {
      {"no file", std::nullopt, "@/Music"},
      {"$HOME/folder", "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n", "@/Tunes"},
      {"$HOME alone", "XDG_MUSIC_DIR=\"$HOME\"\n", "@"},
      {"several slashes", "XDG_MUSIC_DIR=\"$HOME///Tunes\"\n", "@/Tunes"},
      {"absolute value", "XDG_MUSIC_DIR=\"/srv/music\"\n", "/srv/music"},
      {"relative then absolute", "XDG_MUSIC_DIR=\"Tunes\"\r\nXDG_MUSIC_DIR=\"/srv/b\"\n", "/srv/b"},
      {"commented line", "#XDG_MUSIC_DIR=\"/srv/commented\"\n", "@/Music"},
      {"white space around", "  XDG_MUSIC_DIR  =   \"$HOME/Spaced\"  \n", "@/Spaced"},
      {"other names only", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\nXDG_MUSIC_DIRS=\"/x\"\n", "@/Music"},
  };
  for (const auto& c : cases) {
    TempDir home;
    ScopedEnv config("XDG_CONFIG_HOME", (home / "cfg").c_str());
    // The file is written only when the case has one, so "no file" is kept apart from a file
    // without a usable line.
    if (c.file) write_file(home / "cfg/user-dirs.dirs", *c.file);
    std::string expected = c.expected;
    if (expected[0] == '@') expected.replace(0, 1, home.path().string());
    // Compared as text, because path comparison treats repeated slashes as one and would not
    // notice "$HOME///Tunes" left uncollapsed.
    EXPECT_EQ(music_dir(home.path()).string(), expected) << c.what;
  }
}

// With a relative variable the lookup goes to .config under the home folder that was passed in, so
// the file there is the one that must be read.
TEST(MusicDir, RelativeConfigVariableFallsBackToDotConfig) {
  TempDir home;
  ScopedEnv config("XDG_CONFIG_HOME", "relative");
  write_file(home / ".config/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/FromDotConfig\"\n");
  EXPECT_EQ(music_dir(home.path()), home / "FromDotConfig");
}

// Byte order puts capitals first, so "Bob" precedes "ann" and "bob". The order therefore depends
// neither on the locale nor on how the file system lists folders.
TEST(WineRekordbox, SortedByByteOrder) {
  TempDir prefix;
  // A prefix without a drive_c folder gives an empty list, not an error.
  EXPECT_TRUE(wine_rekordbox(prefix.path()).empty());
  for (const char* user : {"bob", "Bob", "ann"})
    fs::create_directories(prefix / ("drive_c/users/" + std::string(user) + "/AppData/Roaming/Pioneer/rekordbox"));
  // A user folder without a rekordbox folder in it must not appear in the result.
  fs::create_directories(prefix / "drive_c/users/Public/Documents");
  const auto found = wine_rekordbox(prefix.path());
  const std::string tail = "/AppData/Roaming/Pioneer/rekordbox";
  EXPECT_EQ(found, (std::vector<fs::path>{prefix / ("drive_c/users/Bob" + tail), prefix / ("drive_c/users/ann" + tail),
                                          prefix / ("drive_c/users/bob" + tail)}));
}

}  // namespace
}  // namespace zadidevi
