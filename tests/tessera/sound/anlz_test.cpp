// Phrase structures read from .EXT analysis data that the tests build byte by byte, and
// where a track's analysis files lie.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "pssi_fixture.hpp"
#include "tessera/sound/anlz.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessera::anlz;
using testing_support::TempDir;
using testing_support::write_file;
using namespace pssi_fixture;

// Start beats and kinds of the worked example. With the fixture's default mood and end beat, a
// phrase ends where the next one starts and the last ends at 161.
const std::vector<Entry> kWorked{{1, 1}, {33, 2}, {97, 9}};

// Gives a braced list a type, so that expected phrases can be written inline inside EXPECT_EQ.
std::vector<Phrase> phrases(std::vector<Phrase> p) { return p; }

TEST(AnlzPath, TurnsTheStoredPathIntoAFileUnderTheRoot) {
  struct Case {
    std::string stored;
    std::string suffix;
    fs::path root;
    fs::path expected;
  };
  // Leading slashes have to go, since joining an absolute path would replace the root. The suffix
  // replaces the last extension only (b.c.DAT gives b.c.EXT) or is added if there is none; an
  // empty stored path leaves the root itself to take it, giving /r/share.EXT. The ".." parts stay:
  // keeping inside the folder is tested on analysis_file, not here.
  const std::vector<Case> cases{
      {"/PIONEER/USBANLZ/P016/0000875E/ANLZ0000.DAT", ".EXT", "/r/share", "/r/share/PIONEER/USBANLZ/P016/0000875E/ANLZ0000.EXT"},
      {"/PIONEER/USBANLZ/P016/0000875E/ANLZ0000.DAT", ".3EX", "/r/share", "/r/share/PIONEER/USBANLZ/P016/0000875E/ANLZ0000.3EX"},
      {"///PIONEER/x/ANLZ0000.DAT", ".DAT", "/r/share", "/r/share/PIONEER/x/ANLZ0000.DAT"},
      {"/PIONEER/x/ANLZ0000", ".EXT", "/r/share", "/r/share/PIONEER/x/ANLZ0000.EXT"},
      {"/a/b.c.DAT", ".EXT", "/r/share", "/r/share/a/b.c.EXT"},
      {"PIONEER/x.DAT", ".EXT", "/r/share", "/r/share/PIONEER/x.EXT"},
      {"", ".EXT", "/r/share", "/r/share.EXT"},
      {"/", ".DAT", "/r/share", "/r/share.DAT"},
      {"/a//b/./c.DAT", ".EXT", "/r", "/r/a/b/c.EXT"},
      {"/a/../../c.DAT", ".EXT", "/r", "/r/a/../../c.EXT"},
  };
  for (const auto& c : cases) EXPECT_EQ(anlz_path(c.stored, c.suffix, c.root), c.expected) << c.stored;
}

TEST(AnlzPath, DefaultsToTheShareFolderUnderHome) {
  const fs::path share = testing_support::test_home() / "Library" / "Pioneer" / "rekordbox" / "share";
  EXPECT_EQ(SHARE_ROOT(), share);
  EXPECT_EQ(anlz_path("/PIONEER/USBANLZ/a/ANLZ0000.DAT", ".EXT"), share / "PIONEER/USBANLZ/a/ANLZ0000.EXT");
}

TEST(AnalysisFile, StaysInsideTheShareFolder) {
  TempDir dir;
  const fs::path share = dir / "share";
  write_file(share / "PIONEER/a/ANLZ0000.DAT", "inside");
  // Lies beside the share folder and does exist, so the cases that reach for it are refused for
  // where it is, not for being missing.
  write_file(dir / "secret.DAT", "outside");
  fs::create_directories(share / "PIONEER/folder.DAT");
  // Links to the parent of the share folder: link/secret.DAT names the outside file without a
  // single "..", so a check on the path's text alone would let it through.
  fs::create_directory_symlink(dir.path(), share / "PIONEER/link");
  fs::create_symlink(share / "PIONEER/a/ANLZ0000.DAT", share / "PIONEER/alias.DAT");

  struct Case {
    std::string stored;
    std::optional<fs::path> expected;
  };
  // The stored paths end in .EXT and the call asks for .DAT, so the suffix is swapped before the
  // file is looked up. Expected paths have their links resolved: alias gives the file it points
  // to, and the temp folder may itself be reached through a link.
  const std::vector<Case> cases{
      {"/PIONEER/a/ANLZ0000.EXT", fs::canonical(share / "PIONEER/a/ANLZ0000.DAT")},
      {"/PIONEER/alias.EXT", fs::canonical(share / "PIONEER/a/ANLZ0000.DAT")},  // a link that stays inside
      {"/../secret.EXT", std::nullopt},                                        // ".." out of the folder
      {"/PIONEER/../../secret.EXT", std::nullopt},
      {"/PIONEER/link/secret.EXT", std::nullopt},  // a link that leads out
      {"/PIONEER/folder.EXT", std::nullopt},       // not a regular file
      {"/PIONEER/missing.EXT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(analysis_file(c.stored, ".DAT", share), c.expected) << c.stored;
}

TEST(ParsePssi, ReadsTheWorkedExample) {
  const auto s = parse_pssi(ext_file(Section{.entries = kWorked}.bytes()));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mood, "moyen");
  EXPECT_EQ(s->end_beat, 161);
  EXPECT_EQ(s->phrases, phrases({{"intro", 1, 33}, {"couplet", 33, 97}, {"refrain", 97, 161}}));
  EXPECT_EQ(s->intro_beats(), 32);
  EXPECT_EQ(s->outro_beats(), 0);
  EXPECT_EQ(s->first_chorus_beat(), 97);
}

TEST(ParsePssi, AcceptsHeaderValuesUpToTheirLimits) {
  struct Case {
    const char* name;
    Section section;
    bool read;
  };
  std::vector<Entry> many(4001, Entry{1, 1});
  std::vector<Entry> most(4000, Entry{1, 1});
  // Limits are tried at the last accepted value and one step past it. With a start of 2^32 - 1,
  // adding the 6 bytes read from an entry would wrap to 5 in 32 bits and seem to lie inside the
  // data, so the bounds check must not wrap.
  const std::vector<Case> cases{
      {"entry of 16 bytes", Section{.len_entry = 16, .entries = kWorked}, true},
      {"entry of 64 bytes", Section{.len_entry = 64, .entries = kWorked}, true},
      {"entry of 15 bytes", Section{.len_entry = 15, .entries = kWorked}, false},
      {"entry of 65 bytes", Section{.len_entry = 65, .entries = kWorked}, false},
      {"4000 entries", Section{.len_entry = 16, .entries = most}, true},
      {"4001 entries", Section{.len_entry = 16, .entries = many}, false},
      {"no entry", Section{.entries = {}}, false},
      {"mood 0", Section{.mood = 0, .entries = kWorked}, false},
      {"mood 1", Section{.mood = 1, .entries = kWorked}, true},
      {"mood 3", Section{.mood = 3, .entries = kWorked}, true},
      {"mood 4", Section{.mood = 4, .entries = kWorked}, false},
      {"entries start past the end", Section{.len_header = 0x7fffffff, .entries = kWorked}, false},
      {"entries start at 2^32 - 1", Section{.len_header = 0xffffffff, .entries = kWorked}, false},
  };
  for (const auto& c : cases) {
    const auto s = parse_pssi(c.section.bytes());
    EXPECT_EQ(s.has_value(), c.read) << c.name;
    if (s && c.read) {
      EXPECT_EQ(s->phrases.size(), c.section.entries.size()) << c.name;
    }
  }
}

TEST(ParsePssi, NamesTheMoods) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases{{1, "fort"}, {2, "moyen"}, {3, "calme"}};
  for (const auto& [mood, name] : cases) {
    const auto s = parse_pssi(Section{.mood = mood, .entries = kWorked}.bytes());
    ASSERT_TRUE(s) << mood;
    EXPECT_EQ(s->mood, name);
  }
}

TEST(ParsePssi, NamesEachKindThroughItsMoodsTable) {
  struct Case {
    std::uint32_t mood;
    std::uint32_t kind;
    std::string name;
  };
  // Mood 1 has its own table; moods 2 and 3 share another. Kind 2 is "montée" in mood 1 and
  // "couplet" in the others; kind 9 is "refrain" in moods 2 and 3 but has no name in mood 1. A
  // kind without a name keeps its number, up to 65535, the largest 16-bit value.
  const std::vector<Case> cases{
      {1, 1, "intro"},     {1, 2, "montée"},    {1, 3, "descente"},  {1, 4, "phrase 4"}, {1, 5, "refrain"},
      {1, 6, "outro"},     {1, 7, "phrase 7"},  {1, 0, "phrase 0"},  {2, 1, "intro"},    {2, 2, "couplet"},
      {2, 4, "couplet"},   {2, 7, "couplet"},   {2, 8, "pont"},      {2, 9, "refrain"},  {2, 10, "outro"},
      {2, 11, "phrase 11"}, {3, 3, "couplet"},  {3, 9, "refrain"},   {3, 10, "outro"},   {3, 65535, "phrase 65535"},
      // Every verse number of the shared table, in both moods that use it, and its edges.
      {2, 0, "phrase 0"},  {2, 3, "couplet"},   {2, 5, "couplet"},   {2, 6, "couplet"},  {3, 0, "phrase 0"},
      {3, 1, "intro"},     {3, 2, "couplet"},   {3, 4, "couplet"},   {3, 5, "couplet"},  {3, 6, "couplet"},
      {3, 7, "couplet"},   {3, 8, "pont"},      {3, 11, "phrase 11"}, {1, 8, "phrase 8"}, {1, 9, "phrase 9"},
      {1, 10, "phrase 10"},
  };
  for (const auto& c : cases) {
    const auto s = parse_pssi(Section{.mood = c.mood, .entries = {{1, c.kind}}}.bytes());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->phrases.at(0).kind, c.name) << c.mood << "/" << c.kind;
  }
}

TEST(ParsePssi, CutShortDataKeepsTheEntriesThatFit) {
  const std::string whole = Section{.len_entry = 16, .entries = kWorked}.bytes();
  struct Case {
    std::size_t length;
    std::optional<std::size_t> phrases;  // absent: no structure
  };
  // Entries start at 32, 48 and 64, and six bytes of each are read. The third therefore needs 70
  // bytes, which a cut of 10 still leaves.
  const std::vector<Case> cases{
      {0, std::nullopt},
      {31, std::nullopt},  // header cut short
      {32, std::nullopt},  // header only
      {37, std::nullopt},  // first entry one byte short of its 6 read bytes
      {38, 1},             // first entry's 6 bytes fit, the rest of it does not
      {48 + 5, 1},
      {48 + 6, 2},
      {whole.size() - 10, 3},
      {whole.size(), 3},
  };
  for (const auto& c : cases) {
    const auto s = parse_pssi(std::string_view(whole).substr(0, c.length));
    ASSERT_EQ(s.has_value(), c.phrases.has_value()) << c.length;
    if (!s) continue;
    ASSERT_EQ(s->phrases.size(), *c.phrases) << c.length;
    // An entry that was cut off does not bound the one before it: at 38 bytes the sole phrase runs
    // from 1 to 161, not to 33.
    EXPECT_EQ(s->phrases.back().end_beat, 161) << "the last phrase ends at the header's end beat";
  }
}

TEST(ParsePssi, CountAboveTheEntriesPresentReadsThoseThatAre) {
  // The count is a ceiling: reading stops where the data ends, after three entries, and the
  // section is not refused.
  const auto s = parse_pssi(Section{.count = 50, .entries = kWorked}.bytes());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phrases, phrases({{"intro", 1, 33}, {"couplet", 33, 97}, {"refrain", 97, 161}}));
}

// Entries past the header's count are not phrases, even when their bytes are there: the
// last counted phrase runs to the end beat.
TEST(ParsePssi, CountBelowTheEntriesPresentReadsOnlyThoseCounted) {
  const auto s = parse_pssi(Section{.count = 2, .entries = kWorked}.bytes());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phrases, phrases({{"intro", 1, 33}, {"couplet", 33, 161}}));
}

TEST(ParsePssi, TakesTheFirstTagAnywhereInTheData) {
  // Four bytes "PSSI" inside an earlier section are taken as the tag.
  const std::string decoy = "PSSI" + std::string(28, '\0');
  // The decoy is a full 32-byte header with zeros after its tag, so its mood and count are 0 and
  // it is refused; the search does not go on to the real section behind it.
  EXPECT_FALSE(parse_pssi(ext_file(decoy + Section{.entries = kWorked}.bytes())));
  std::string untagged = Section{.entries = kWorked}.bytes();
  untagged[3] = 'X';
  // Three bytes of the tag at the very end must neither match nor draw the search past the data.
  EXPECT_FALSE(parse_pssi(ext_file(untagged) + "PSS"));
  // The entries' start counts from the tag, not from the file.
  std::string shifted = std::string(1000, 'x') + Section{.len_header = 40, .entries = kWorked}.bytes();
  // 1000 bytes stand before the tag, so the entries begin at 1040; counted from the start of the
  // data, 40 would point into the x filler.
  const auto s = parse_pssi(shifted);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phrases.size(), 3u);
  EXPECT_EQ(s->phrases[2].beat, 97);
}

TEST(ParsePssi, KeepsStoredOrderAndBeatsAsTheyAre) {
  const auto s = parse_pssi(Section{.end_beat = 40, .entries = {{65, 2}, {17, 9}, {90, 10}}}.bytes());
  ASSERT_TRUE(s);
  // Nothing is sorted or clamped: the first phrase ends at 17, before its own start of 65, and the
  // outro comes out as 40 - 90 = -50 beats.
  EXPECT_EQ(s->phrases, phrases({{"couplet", 65, 17}, {"refrain", 17, 90}, {"outro", 90, 40}}));
  EXPECT_EQ(s->outro_beats(), -50);
}

TEST(Structure, DerivesIntroOutroAndFirstChorus) {
  struct Case {
    const char* name;
    std::vector<Phrase> phrases;
    std::int64_t end_beat;
    std::int64_t intro, outro, chorus;
  };
  // An intro counts when it is the first phrase and an outro when it is the last; elsewhere they
  // give 0. The chorus is the first "refrain" in stored order, hence 33 and not 9 in "two
  // choruses", and 0 stands for none. Lengths may be negative: 6 - 9 = -3.
  const std::vector<Case> cases{
      {"empty", {}, 100, 0, 0, 0},
      {"intro first", {{"intro", 1, 17}, {"refrain", 17, 65}, {"outro", 65, 97}}, 97, 16, 32, 17},
      {"intro later", {{"couplet", 1, 17}, {"intro", 17, 33}}, 33, 0, 0, 0},
      {"single intro", {{"intro", 1, 33}}, 33, 32, 0, 0},
      {"two choruses", {{"refrain", 33, 65}, {"refrain", 9, 33}}, 65, 0, 0, 33},
      {"last not outro", {{"outro", 1, 9}, {"pont", 9, 20}}, 20, 0, 0, 0},
      {"negative intro", {{"intro", 9, 6}}, 6, -3, 0, 0},
      {"outro on its own", {{"outro", 100, 90}}, 90, 0, -10, 0},
  };
  for (const auto& c : cases) {
    const Structure s{"moyen", c.phrases, c.end_beat};
    EXPECT_EQ(s.intro_beats(), c.intro) << c.name;
    EXPECT_EQ(s.outro_beats(), c.outro) << c.name;
    EXPECT_EQ(s.first_chorus_beat(), c.chorus) << c.name;
  }
}

TEST(SecondsOf, RoundsToATenthWithHalvesToEven) {
  struct Case {
    std::int64_t beats;
    double bpm;
    double expected;
  };
  // The result is beats * 60 / bpm. 1 and 3 beats at 240 give 0.25 and 0.75, both exact in binary,
  // so they are real halves and go to the even tenth: 0.2 and 0.8. A tempo of 0 or -0.0 gives 0.0
  // instead of a division by zero.
  const std::vector<Case> cases{
      {3, 128.0, 1.4}, {17, 126.0, 8.1}, {1, 240.0, 0.2}, {3, 240.0, 0.8},  {32, 128.0, 15.0},
      {96, 128.0, 45.0}, {5, 0.0, 0.0}, {-3, 128.0, -1.4}, {0, 128.0, 0.0}, {1000, -0.0, 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(seconds_of(c.beats, c.bpm), c.expected) << c.beats << " @ " << c.bpm;
}

TEST(DumpStructure, WritesOneLineOfJsonWithAccentsAsThemselves) {
  const auto worked = parse_pssi(Section{.entries = kWorked}.bytes());
  // Kind 2 in mood 1 brings the accent, kind 4 a name made from its number.
  const auto fort = parse_pssi(Section{.mood = 1, .end_beat = 40, .entries = {{1, 2}, {17, 4}}}.bytes());
  ASSERT_TRUE(worked && fort);
  // The text is compared whole, so key order and the space after each comma and colon are fixed
  // too.
  EXPECT_EQ(dump_structure(*worked),
            R"({"mood": "moyen", "end_beat": 161, "phrases": [["intro", 1, 33], ["couplet", 33, 97], ["refrain", 97, 161]]})");
  EXPECT_EQ(dump_structure(*fort), R"({"mood": "fort", "end_beat": 40, "phrases": [["montée", 1, 17], ["phrase 4", 17, 40]]})");
}

TEST(ReadStructure, ReadsAFileAndGivesNothingForWhatCannotBeRead) {
  TempDir dir;
  write_file(dir / "ANLZ0000.EXT", ext_file(Section{.entries = kWorked}.bytes()));
  // A readable file without a phrase section gives the same empty result as a missing file or a
  // directory.
  write_file(dir / "no-section.EXT", ext_file(""));
  fs::create_directory(dir / "folder.EXT");
  const auto s = read_structure(dir / "ANLZ0000.EXT");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phrases.size(), 3u);
  EXPECT_FALSE(read_structure(dir / "no-section.EXT"));
  EXPECT_FALSE(read_structure(dir / "missing.EXT"));
  EXPECT_FALSE(read_structure(dir / "folder.EXT"));
}

}  // namespace
