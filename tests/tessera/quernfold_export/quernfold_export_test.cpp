/*
 * Tests the JSON export of a rekordbox library at three levels: build() on rows made by hand,
 * export_library() on database files written to a temporary folder, and main() with its arguments
 * and printed summary. The build() tests pass rows, Mixed In Key songs and vocal shares straight
 * in, mostly through one() and song(), and compare the resulting text or members. The others run
 * in ExportFixture, which points TMPDIR and the database key at the test's own values before any
 * library is written. That lets leftovers() tell whether a run, successful or not, left a working
 * folder behind.
 */
#include "tessera/quernfold_export/quernfold_export.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::quernfold_export {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Injected as the current time, so that exported_at can be compared as exact text.
constexpr double kNoon = 1'700'000'000;  // 2023-11-14T22:13:20+00:00

// The arguments follow the order of the assignments below. An empty string or a zero stands for a
// value the song lacks, except for confidence, where 0.0 is exported as 0.0.
mik::MikSong song(const std::string& key, double confidence, const std::string& second, double energy, double tempo,
                  double lufs) {
  mik::MikSong s;
  s.key = key;
  s.confidence = confidence;
  s.second_key = second;
  s.energy = energy;
  s.tempo = tempo;
  s.lufs = lufs;
  return s;
}

// Builds a document from a single row and returns its track by value, so the result outlives the
// temporary document it is taken from.
ordered_json one(const Row& row, const base::OrderedMap<mik::MikSong>& songs = {}, const base::OrderedMap<double>& vocal = {}) {
  return build({row}, songs, vocal, World{[] { return kNoon; }, std::nullopt})["tracks"][0];
}

// The cases share three songs, found by the row's path. "Gmaj7" is a key that cannot be converted,
// so its confidence of 0.5 is dropped along with it. "8a" converts to "8A" and keeps its
// confidence of 0.0, which must not turn into null.
TEST(QuernfoldBuild, SourcesOfEachMeasure) {
  base::OrderedMap<mik::MikSong> songs;
  songs.insert_or_assign("/Music/am.mp3/", song("Am", 0.8765, "C", 6.5, 124.996, -7.555));
  songs.insert_or_assign("/Music/bad.mp3", song("Gmaj7", 0.5, "", 0, 0, 0));
  songs.insert_or_assign("/Music/noseg.mp3", song("8a", 0.0, "", 8.0, 0, 0));
  struct Case {
    Row row;
    std::string expected;  // members of the track, as text
  };
  // A Mixed In Key energy wins over the comment: row 5 gives 8 and no estimate although its
  // comment says 6. With no song, the comment decides: "est." anywhere after the number makes it
  // an estimate, even inside "best.", while 0 counts as no energy. Case and the space before the
  // digit do not matter, as "ENERGY9" shows.
  const std::vector<Case> cases = {
      // rekordbox's tempo wins; the song's key and a trailing "/" of its path. 0.8765 and
      // -7.555 lie below their halves as doubles: 0.876 and -7.55.
      {Row{.id = "1", .bpm = 128.0, .key = "5A", .path = "/Music/am.mp3", .comment = "Energy 3"},
       R"("bpm":128.0,"bpm_source":"rekordbox","key":"8A","key_source":"mik","key_confidence":0.876,"second_key":"8B","energy_mik":6,"energy_estimate":null,"lufs":-7.55)"},
      // The song's tempo when rekordbox has none.
      {Row{.id = "2", .path = "/Music/am.mp3"}, R"("bpm":125.0,"bpm_source":"mik")"},
      // A key that does not convert yields to rekordbox's.
      {Row{.id = "3", .key = "F#m", .path = "/Music/bad.mp3"},
       R"("bpm":null,"bpm_source":null,"key":"11A","key_source":"mik_tag","key_confidence":null,"second_key":null)"},
      {Row{.id = "4", .key = "?", .path = "/Music/bad.mp3"}, R"("key":null,"key_source":null)"},
      {Row{.id = "5", .path = "/Music/noseg.mp3", .comment = "Energy 6 est."},
       R"("key":"8A","key_source":"mik","key_confidence":0.0,"second_key":null,"energy_mik":8,"energy_estimate":null,"lufs":null)"},
      {Row{.id = "6", .comment = "Energy 7"}, R"("energy_mik":7,"energy_estimate":null)"},
      {Row{.id = "7", .comment = "Energy 7 est."}, R"("energy_mik":null,"energy_estimate":7)"},
      {Row{.id = "8", .comment = "Energy 6 - best."}, R"("energy_mik":null,"energy_estimate":6)"},
      {Row{.id = "9", .comment = "Energy 0"}, R"("energy_mik":null,"energy_estimate":null)"},
      {Row{.id = "10", .comment = "ENERGY9"}, R"("energy_mik":9,"energy_estimate":null)"},
      // Identity: file stem and album only without an artist.
      {Row{.id = "11", .artist = "A", .path = "/Music/Some Artist - Some Title.mp3", .album = "Alb"},
       R"("artist":"A","title":"","remixer":null,"file_stem":null,"album":null)"},
      {Row{.id = "12", .path = "/Music/Some Artist - Some Title.mp3", .album = "Alb"},
       R"("file_stem":"Some Artist - Some Title","album":"Alb")"},
      {Row{.id = "13", .remixer = "R", .label = "L", .genre = "House", .year = 2020, .isrc = "X1", .seconds = 301,
           .plays = std::string("12")},
       R"("remixer":"R","file_stem":null,"album":null,"label":"L","genre":"House","year":2020,"isrc":"X1","duration_s":301,"plays":"12")"},
      {Row{.id = "14"}, R"("label":null,"genre":null,"year":null,"isrc":null,"duration_s":null,"plays":0)"},
  };
  for (const auto& c : cases) {
    // The track is compared as serialized text, so a case also pins the order of its members and
    // the form of its numbers, such as 128.0 rather than 128. Members listed side by side in a
    // case must be neighbours in the output.
    const std::string text = document_text(one(c.row, songs));
    EXPECT_NE(text.find(c.expected), std::string::npos) << text << "\n  expected within: " << c.expected;
  }
}

// The song is stored under the real path and the row reaches the same file through a symbolic
// link, so a match requires links to be resolved and not just a comparison of the path text.
TEST(QuernfoldBuild, LinkedPathsAndVocalShares) {
  TempDir dir;
  testing_support::write_file(dir / "real" / "a.mp3", "x");
  fs::create_directory_symlink(dir / "real", dir / "link");
  base::OrderedMap<mik::MikSong> songs;
  songs.insert_or_assign((dir / "real" / "a.mp3").string(), song("1A", 1.0, "", 0, 0, 0));
  base::OrderedMap<double> vocal;
  // Vocal shares are looked up by track id, not by path. 0.12345 is exported with three decimals
  // as 0.123, and track 2, which has no entry, gets null.
  vocal.insert_or_assign("1", 0.12345);
  const auto t = one(Row{.id = "1", .path = (dir / "link" / "a.mp3").string()}, songs, vocal);
  EXPECT_EQ(t["key"], "1A");
  EXPECT_EQ(t["vocal_share"], 0.123);
  EXPECT_TRUE(one(Row{.id = "2"}, songs, vocal)["vocal_share"].is_null());
}

TEST(QuernfoldBuild, DocumentAndCoverage) {
  // With no tracks each coverage share must be 0.0, not the result of dividing by zero.
  const auto empty = build({}, {}, {}, World{[] { return kNoon; }, std::nullopt});
  EXPECT_EQ(document_text(empty),
            R"({"format":"mirabel-bibliotheque-1","exported_at":"2023-11-14T22:13:20+00:00","count":0,"coverage":{"bpm":0.0,"key":0.0,"key_confidence":0.0,"energy_mik":0.0,"energy_estimate":0.0,"lufs":0.0,"vocal_share":0.0,"label":0.0,"year":0.0,"isrc":0.0},"tracks":[]})");
  const auto three = build({Row{.id = "1", .title = "Été", .label = "L"}, Row{.id = "2", .label = "M"}, Row{.id = "3"}}, {}, {},
                           World{[] { return kNoon; }, std::nullopt});
  // Two of the three rows have a label: 2/3 is rounded to four decimals, 0.6667.
  EXPECT_EQ(three["coverage"]["label"], 0.6667);
  EXPECT_EQ(three["count"], 3);
  EXPECT_NE(document_text(three).find(R"("title":"Été")"), std::string::npos);
}

// A Mixed In Key database with one song at `path`.
void write_mik(const fs::path& db, const std::string& path) {
  auto conn = base::sql::Database::open(db.string());
  conn.exec(
      "CREATE TABLE ZSONG (Z_PK INTEGER PRIMARY KEY, ZNAME VARCHAR, ZARTIST VARCHAR, ZKEY VARCHAR, ZSECONDKEY VARCHAR, "
      "ZENERGY FLOAT, ZTEMPO FLOAT, ZVOLUMELUFS FLOAT, ZCLIPPEDPEAKCOUNT INTEGER, ZBOOKMARKDATA BLOB);"
      "CREATE TABLE ZENERGYSEGMENT (Z_PK INTEGER PRIMARY KEY, ZSONG INTEGER, ZSTARTTIME FLOAT, ZLENGTH FLOAT, ZENERGY FLOAT);"
      "CREATE TABLE ZCUEPOINT (Z_PK INTEGER PRIMARY KEY, ZSONG INTEGER, ZTIME FLOAT, ZENERGYLEVEL INTEGER);"
      "CREATE TABLE ZKEYSEGMENT (Z_PK INTEGER PRIMARY KEY, ZSONG INTEGER, ZCONFIDENCE FLOAT);");
  // The lengths 16 and 2 are passed explicitly because the literals contain zero bytes: without
  // them the string would end at the first zero, right after "book". Change the length whenever
  // the literal changes.
  const std::string bytes = std::string("book\0\0\0\0mark\0\0\0\x04", 16) + path + std::string("\0\x10", 2);
  conn.run("INSERT INTO ZSONG VALUES (1, 'T', 'A', 'Am', '', 7.0, 124.0, -8.25, 0, ?)",
           {base::sql::Blob(bytes.begin(), bytes.end())});
  // Two segments with different confidences for the same song. The export is expected to give
  // 0.75, which rules out both the first value and the mean, 0.625.
  conn.exec("INSERT INTO ZKEYSEGMENT (ZSONG, ZCONFIDENCE) VALUES (1, 0.5), (1, 0.75)");
}

// dir is declared first because both the TMPDIR value and the test files are built from it, and
// members are initialized in order of declaration.
struct ExportFixture : ::testing::Test {
  TempDir dir;
  ScopedEnv tmp{"TMPDIR", (dir / "tmp").c_str()};
  ScopedEnv key{"REKORDBOX_MASTER_DB_KEY", testing_support::rekordbox::kTestKey};
  // The folder must exist before a test runs: directory_iterator in leftovers() throws on a
  // missing folder.
  void SetUp() override { fs::create_directories(dir / "tmp"); }
  // Looks only at direct children of the redirected temporary folder and only at the export's own
  // name prefix, so other temporary files do not count.
  bool leftovers() {
    for (const auto& e : fs::directory_iterator(dir / "tmp")) {
      if (e.path().filename().string().starts_with("tessera_qfexport_")) return true;
    }
    return false;
  }
};

// Track 1 has values in both sources that disagree, so each check shows which one wins. Track 2 is
// deleted and must not be counted. Track 3 has a tempo of 0 and an empty play count, the two forms
// of a missing value.
TEST_F(ExportFixture, GeneratedLibraryWithMixedInKey) {
  testing_support::rekordbox::LibraryBuilder builder(dir / "rb");
  builder.add_track({.id = "1", .title = "Été", .artist = "A", .genre = "  House ", .key_name = "Dm", .label = "L",
                     .bpm_x100 = 12800, .comment = std::string("Energy 5 est."),
                     .folder_path = "/Users/dj/Music/a.mp3", .play_count = std::string("12"), .extra = {{"ISRC", " GB1 "}}});
  builder.add_track({.id = "2", .title = "Gone", .deleted = true});
  builder.add_track({.id = "3", .title = "No tempo", .bpm_x100 = 0, .folder_path = "/Users/dj/Music/b.mp3",
                     .play_count = std::string("")});
  const fs::path db = builder.write();
  // The path equals track 1's folder_path; that is what ties the song to the track.
  write_mik(dir / "Collection11.mikdb", "/Users/dj/Music/a.mp3");
  const auto doc = export_library(db, dir / "Collection11.mikdb", std::nullopt,
                                  World{[] { return kNoon; }, dir / "share"});
  EXPECT_EQ(doc["count"], 2);
  const auto& a = doc["tracks"][0];
  EXPECT_EQ(a["id"], "1");
  EXPECT_EQ(a["title"], "Été");
  EXPECT_EQ(a["genre"], "House");
  EXPECT_EQ(a["isrc"], "GB1");
  EXPECT_EQ(a["plays"], "12");
  EXPECT_EQ(a["bpm"], 128.0);
  // Mixed In Key's "Am" is 8A. Rekordbox's own "Dm" would give 7A, as the second export below
  // shows.
  EXPECT_EQ(a["key"], "8A");
  EXPECT_EQ(a["key_source"], "mik");
  EXPECT_EQ(a["key_confidence"], 0.75);
  EXPECT_EQ(a["energy_mik"], 7);
  EXPECT_TRUE(a["energy_estimate"].is_null());
  EXPECT_EQ(a["lufs"], -8.25);
  const auto& b = doc["tracks"][1];
  EXPECT_TRUE(b["bpm"].is_null());
  // An empty play count becomes the number 0, whereas track 1's "12" stays text.
  EXPECT_EQ(b["plays"], 0);
  EXPECT_FALSE(leftovers());

  // Without Mixed In Key: keys from rekordbox, energies from comments.
  const auto bare = export_library(db, dir / "none.mikdb", std::nullopt, World{[] { return kNoon; }, dir / "share"});
  // The database none.mikdb does not exist, which is no error: the export goes on with what
  // rekordbox holds.
  EXPECT_EQ(bare["tracks"][0]["key"], "7A");
  EXPECT_EQ(bare["tracks"][0]["key_source"], "mik_tag");
  EXPECT_EQ(bare["tracks"][0]["energy_estimate"], 5);
  EXPECT_FALSE(leftovers());
}

TEST_F(ExportFixture, FailuresLeaveNoFolder) {
  const auto message = [&](const fs::path& db) {
    try {
      export_library(db, dir / "none.mikdb");
      return std::string("<none>");
    } catch (const rekordbox::RekordboxUnavailable& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(message(dir / "missing" / "master.db"), "Base Rekordbox introuvable : " + (dir / "missing" / "master.db").string());
  EXPECT_FALSE(leftovers());
  // The library is written with a key other than the one the fixture puts in the environment, so
  // the file exists but cannot be read.
  testing_support::rekordbox::LibraryBuilder builder(dir / "rb", "another-key");
  const fs::path db = builder.write();
  // Only the start is compared, since the rest of the text depends on the underlying error. The
  // message after << is evaluated only if the check fails.
  EXPECT_TRUE(message(db).starts_with("Base Rekordbox illisible : ")) << message(db);
  EXPECT_FALSE(leftovers());
}

TEST_F(ExportFixture, CommandLineWritesTheFileAndTheSummary) {
  // The program's own places: rekordbox's library under the home folder.
  ScopedEnv home("HOME", (dir / "home").c_str());
  testing_support::rekordbox::LibraryBuilder builder(dir / "home" / "Library" / "Pioneer" / "rekordbox");
  builder.add_track({.id = "1", .title = "T", .artist = "A", .label = "L"});
  builder.add_track({.id = "2", .title = "U", .artist = "B"});
  builder.write();
  std::ostringstream out;
  // The first argument is the program's name, as in a real argv. The "~" arrives unexpanded, so
  // main() itself must replace it with HOME.
  EXPECT_EQ(main({"quernfold", "~/out.json"}, out), 0);
  const std::string written = testing_support::read_file(dir / "home" / "out.json");
  // main() is given no clock here, so the check stops just before the date.
  EXPECT_TRUE(written.starts_with(R"({"format":"mirabel-bibliotheque-1","exported_at":")"));
  // One of two tracks has a label, hence 0.5. Tempo and year reach 1.0 although the test sets
  // neither: they come from the builder's defaults.
  EXPECT_EQ(out.str(), "2 morceaux exportés → " + (dir / "home" / "out.json").string() +
                           " ; couverture {'bpm': 1.0, 'key': 0.0, 'key_confidence': 0.0, 'energy_mik': 0.0, "
                           "'energy_estimate': 0.0, 'lufs': 0.0, 'vocal_share': 0.0, 'label': 0.5, 'year': 1.0, "
                           "'isrc': 0.0}\n");
  EXPECT_FALSE(leftovers());
}

}  // namespace
}  // namespace tessera::quernfold_export
