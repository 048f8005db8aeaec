// What Debian's Mixxx 2.3.3 reads in a library written from nothing, as measured on it:
// the hash of each folder's listing (LibraryHashes), so that its first scan takes the
// folders of the library's own files as scanned and keeps their tracks while it scans
// every other folder; and the start of an MP3, which Mixxx places alike whatever the
// file's header and where it stores a cue at 0:00.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/mixxx/database.hpp"
#include "zadidevi/mixxx/fixture.hpp"
#include "zadidevi/mixxx/folders.hpp"
#include "zadidevi/mixxx/read.hpp"
#include "zadidevi/mixxx/write.hpp"
#include "zadidevi/offsets.hpp"

namespace zadidevi::mixxx::first_scan_test {
namespace {

namespace fs = std::filesystem;
using base::sql::Value;
using testing_support::TempDir;
using testing_support::write_file;
using Rows = std::vector<std::vector<Value>>;

// Where Mixxx 2.3.3 stores a cue at 0:00 of an MP3 at 44.1 kHz, to the last bit (its
// database shows -2293.2000000000002729: 26 ms of 88.2 samples).
const double kMixxxStart = -26 * 88.2;

Resolver existing() {
  return [](const std::string& location) -> std::optional<fs::path> {
    if (fs::exists(location)) return fs::path(location);
    return std::nullopt;
  };
}

Rows hashes(const fs::path& db) {
  base::sql::Database read = base::sql::Database::open(db.string(), base::sql::OpenMode::kReadOnly);
  return read.query("SELECT directory_path, hash, directory_deleted, needs_verification FROM LibraryHashes "
                    "ORDER BY directory_path");
}

TEST(MixxxFirstScan, FolderHashesAreTheOnesMixxxStores) {
  // Listings and the hashes Mixxx 2.3.3 stored for them, in the order the folder listed its
  // files (ext4's, not the names' order).
  struct Case {
    std::vector<std::string> paths;
    std::int64_t hash;
  };
  const std::string root = "/tmp/mixxx-blackbox.xh2Amh/music/";
  const std::string sub = "/tmp/mixxx-blackbox.3PUoLj/music/sub/";
  const std::vector<Case> cases{
      {{root + "d.flac", root + "a.flac", root + "b.mp3", root + "c.flac"}, -5896193689785013275},
      {{sub + "h.mp3", sub + "e.flac"}, -1542474433891012322},
      {{}, -2039914840885289964},  // an empty folder
  };
  for (const Case& c : cases) EXPECT_EQ(folder_hash(c.paths), c.hash) << c.paths.size();
  // The listing's order is part of it.
  EXPECT_NE(folder_hash({sub + "e.flac", sub + "h.mp3"}), -1542474433891012322);
}

TEST(MixxxFirstScan, MixxxListsTheFilesOfItsReadersAndNoHiddenOne) {
  for (const std::string_view extension : kScannedExtensions) {
    const std::string name = "Track." + std::string(extension);
    EXPECT_TRUE(scanned_by_mixxx(name)) << name;
    std::string upper = name;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(scanned_by_mixxx(upper)) << upper;
  }
  for (const char* name : {".hidden.mp3", "notes.txt", "cover.jpg", "mp3", "a.mp3.part", "a.", "", "a.m4b"})
    EXPECT_FALSE(scanned_by_mixxx(name)) << name;
}

// A library of the tracks in four folders: "own" holds only the library's files (and files
// Mixxx does not list), "mixed" a file the library does not hold, "based" a file of
// Mixxx's own in the base database, "gone" a track whose file is missing.
TEST(MixxxFirstScan, AFolderOfTheLibrarysOwnFilesIsTakenAsScannedAndNoOther) {
  TempDir dir;
  const fs::path music = dir / "music";
  for (const char* file : {"own/a.flac", "own/notes.txt", "own/cover.jpg", "own/.hidden.mp3", "own/sub/x.mp3",
                           "mixed/c.flac", "mixed/Other.MP3", "based/d.flac", "based/e.mp3"})
    write_file(music / file, "not really audio");
  fs::create_directories(music / "own" / "folder.mp3");  // a folder is never a file of the listing
  const fs::path base = dir / "base" / "mixxxdb.sqlite";
  {
    base::sql::Database db = mixxx_fixture::make_database(base);
    mixxx_fixture::add_row(db, (music / "based/e.mp3").string(), "Mixxx's own");
    // Rows Mixxx left: a stale one for "own", one for "mixed" that stays Mixxx's.
    db.run("INSERT INTO LibraryHashes VALUES (?, 7, 0, 0)", {(music / "own").string()});
    db.run("INSERT INTO LibraryHashes VALUES (?, 42, 0, 0)", {(music / "mixed").string()});
  }
  Library lib("x");
  for (const char* file : {"own/a.flac", "mixed/c.flac", "based/d.flac", "gone/f.flac"})
    lib.add_track(Track(file, (music / file).string()));
  MixxxWriteOptions options;
  options.base_database = base;
  write_mixxx(lib, dir / "out", options, existing());

  const std::string own = (music / "own").string();
  const std::string based = (music / "based").string();
  // "based" lists d.flac and e.mp3 in its own order.
  std::vector<std::string> based_listing;
  for (const auto& entry : fs::directory_iterator(music / "based"))
    based_listing.push_back(based + "/" + entry.path().filename().string());
  EXPECT_EQ(hashes(dir / "out" / "mixxxdb.sqlite"),
            (Rows{{based, folder_hash(based_listing), std::int64_t{0}, std::int64_t{0}},
                  {(music / "mixed").string(), std::int64_t{42}, std::int64_t{0}, std::int64_t{0}},
                  {own, folder_hash({own + "/a.flac"}), std::int64_t{0}, std::int64_t{0}}}));
}

TEST(MixxxFirstScan, ALibraryFromNothingHashesTheFoldersItHoldsWhole) {
  TempDir dir;
  write_file(dir / "music/a.flac", "a");
  write_file(dir / "music/b.flac", "b");
  Library lib("x");
  lib.add_track(Track("a", (dir / "music/a.flac").string()));
  write_mixxx(lib, dir / "only-a", {}, existing());
  EXPECT_TRUE(hashes(dir / "only-a" / "mixxxdb.sqlite").empty()) << "b.flac is Mixxx's to find";
  lib.add_track(Track("b", (dir / "music/b.flac").string()));
  write_mixxx(lib, dir / "both", {}, existing());
  ASSERT_EQ(hashes(dir / "both" / "mixxxdb.sqlite").size(), 1u);
  EXPECT_EQ(hashes(dir / "both" / "mixxxdb.sqlite")[0][0], Value((dir / "music").string()));
}

// A location holding a backslash may be a Windows one whose text Mixxx would not list: its
// folder is left to Mixxx's scan, though the folder holds only the library's file.
TEST(MixxxFirstScan, AFolderOfALocationWithABackslashIsLeftToMixxx) {
  TempDir dir;
  write_file(dir / "music/a\\b.flac", "a");
  Library lib("x");
  lib.add_track(Track("a", (dir / "music/a\\b.flac").string()));
  write_mixxx(lib, dir / "out", {}, existing());
  EXPECT_TRUE(hashes(dir / "out" / "mixxxdb.sqlite").empty());
  // The same folder with a plain name is hashed: the backslash alone decides.
  fs::rename(dir / "music/a\\b.flac", dir / "music/ab.flac");
  Library plain("x");
  plain.add_track(Track("a", (dir / "music/ab.flac").string()));
  write_mixxx(plain, dir / "plain", {}, existing());
  EXPECT_EQ(hashes(dir / "plain" / "mixxxdb.sqlite").size(), 1u);
}

// MP3 files of the four header kinds, from one encoding: ffmpeg's own ("Info" tag with an
// "Lavc" block), without Xing tag, and its LAME-tagged forms with and without music CRC.
class MixxxMp3Start : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  TempDir dir;

  fs::path made(const std::string& name, int rate, std::vector<std::string> extra = {}) {
    std::vector<std::string> codec{"-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "0", "-write_id3v1", "0"};
    codec.insert(codec.end(), extra.begin(), extra.end());
    return testing_support::make_tone(dir / name, 440, 2.0, 0.5, {rate, 2, codec});
  }
  // The same file with a LAME block: its encoder mark, and the music CRC given.
  fs::path lame_tagged(const fs::path& from, const std::string& name, unsigned music_crc) {
    std::string bytes = testing_support::read_file(from);
    const std::size_t tag = bytes.find("Info");
    const std::size_t block = tag + 8 + 4 + 4 + 100 + 4;
    EXPECT_EQ(bytes.substr(block, 4), "Lavc");
    bytes.replace(block, 9, "LAME3.100");
    bytes[block + 32] = static_cast<char>(music_crc >> 8);
    bytes[block + 33] = static_cast<char>(music_crc & 0xFF);
    write_file(dir / name, bytes);
    return dir / name;
  }
};

// Mixxx 2.3.3 stores the start of each of these files where it stores a Serato cue at 0:00
// (-2293.2 samples at 44.1 kHz, -2304 at 48 kHz): a cue at 0:00 goes there, whatever the
// header, and the cues after it keep their distance to it.
TEST_F(MixxxMp3Start, ACueAtTheStartOfAnyMp3IsStoredWhereMixxxStoresIt) {
  const fs::path b = made("b.mp3", 44100);
  const fs::path b48 = made("b48.mp3", 48000);
  struct Case {
    std::string kind;
    fs::path file;
    offsets::Mp3HeaderCase header;
    Value at_start;  // a cue at 0:00
    Value later;     // a cue 1000 ms later
  };
  const std::vector<Case> cases{
      {"ffmpeg's Info tag", b, offsets::Mp3HeaderCase::XING, kMixxxStart, std::int64_t{85906}},
      {"no Xing tag", made("a.mp3", 44100, {"-write_xing", "0"}), offsets::Mp3HeaderCase::NO_XING, kMixxxStart,
       std::int64_t{85906}},
      {"LAME without CRC", lame_tagged(b, "c.mp3", 0), offsets::Mp3HeaderCase::LAME_NO_CRC, kMixxxStart,
       std::int64_t{85906}},
      {"LAME", lame_tagged(b, "d.mp3", 0x1234), offsets::Mp3HeaderCase::LAME, kMixxxStart, std::int64_t{85906}},
      {"ffmpeg's Info tag at 48 kHz", b48, offsets::Mp3HeaderCase::XING, std::int64_t{-2304}, std::int64_t{93696}},
      {"LAME at 48 kHz", lame_tagged(b48, "d48.mp3", 0x1234), offsets::Mp3HeaderCase::LAME, std::int64_t{-2304},
       std::int64_t{93696}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_EQ(offsets::mp3_header_case(c.file), c.header);
    TempDir out;
    Library lib("x");
    Track t("t", c.file.string());
    t.cues = {Cue(CueRole::CUE, 0.0, {}, 0), Cue(CueRole::CUE, 1000.0, {}, 1), Cue(CueRole::CUE, -40.0, {}, 2)};
    lib.add_track(t);
    write_mixxx(lib, out.path(), {}, existing());
    base::sql::Database db =
        base::sql::Database::open((out / "mixxxdb.sqlite").string(), base::sql::OpenMode::kReadOnly);
    EXPECT_EQ(db.query("SELECT position FROM cues ORDER BY hotcue"), (Rows{{c.at_start}, {c.later}, {c.at_start}}));
    // Read back, the cues are where they were; the one before the start stands at it.
    const Library back = read_mixxx(out.path(), {}, existing());
    ASSERT_EQ(back.tracks.begin()->second.cues.size(), 3u);
    std::map<int, double> by_slot;
    for (const Cue& cue : back.tracks.begin()->second.cues) by_slot[cue.slot.value_or(-1)] = cue.position_ms;
    EXPECT_NEAR(by_slot[0], 0.0, 0.01);
    EXPECT_NEAR(by_slot[1], 1000.0, 0.02);
    EXPECT_NEAR(by_slot[2], 0.0, 0.01);
  }
}

// Only MAD's start is measured: under CoreAudio a LAME file keeps its table's 50 ms, and a
// cue at 0:00 is written that much before the first decoded sample, in whole frames.
TEST_F(MixxxMp3Start, AnotherDecoderKeepsItsTable) {
  const fs::path lame = lame_tagged(made("b.mp3", 44100), "d.mp3", 0x1234);
  const FileTiming timing = file_timing(lame, "mp3", offsets::Mp3Decoder::CORE_AUDIO);
  EXPECT_EQ(timing.offset_ms, 50.0);
  EXPECT_EQ(timing.start_ms, -50.0);
  EXPECT_EQ(timing.start_position(44100), -4410.0);
  EXPECT_EQ(file_timing(lame, "mp3", offsets::Mp3Decoder::MAD).offset_ms, 26.0);
  EXPECT_EQ(file_timing(std::nullopt, "mp3", offsets::Mp3Decoder::MAD).offset_ms, 26.0);
  EXPECT_EQ(file_timing(std::nullopt, "flac", offsets::Mp3Decoder::MAD).start_ms, 0.0);
}

// A Mixxx library's own cue at 0:00 of an MP3 comes back where Mixxx put it through a read
// and a write over that library.
TEST_F(MixxxMp3Start, MixxxsOwnCueAtTheStartSurvivesAReadAndAWrite) {
  const fs::path file = made("own.mp3", 44100);
  const fs::path base = dir / "mixxx" / "mixxxdb.sqlite";
  {
    base::sql::Database db = mixxx_fixture::make_database(base);
    const std::int64_t id = mixxx_fixture::add_row(db, file.string(), "Own");
    db.run("INSERT INTO cues (track_id, type, position, length, hotcue, label, color) "
           "VALUES (?, 1, ?, 0, 0, '', 0)",
           {id, kMixxxStart});
  }
  const Library lib = read_mixxx(base, {}, existing());
  MixxxWriteOptions options;
  options.base_database = base;
  write_mixxx(lib, dir / "again", options, existing());
  base::sql::Database db =
      base::sql::Database::open((dir / "again" / "mixxxdb.sqlite").string(), base::sql::OpenMode::kReadOnly);
  EXPECT_EQ(db.query("SELECT position FROM cues"), (Rows{{kMixxxStart}}));
}

}  // namespace
}  // namespace zadidevi::mixxx::first_scan_test
