/*
 * Exercises the reader of a Mixed In Key collection against small SQLite databases built in
 * temporary folders. A helper class creates the tables and inserts songs, usually in an inner
 * block so that its connection is closed before the reader copies the files. The tests follow a
 * song from the path hidden in its bookmark bytes, through its segments, cues and confidence, to
 * the energy it answers for a given second. Others cover leftover side files, threads sharing a
 * work folder, and which errors reach the caller.
 */
#include "tessera/analysis/mik.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.hpp"
#include "tessera/analysis/energy_store.hpp"
#include "base/paths.hpp"
#include "base/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
namespace mik = tessera::mik;
namespace sql = base::sql;
using testing_support::TempDir;

// Bookmark bytes as macOS lays them out: binary fields with the path somewhere inside.
base::sql::Blob bookmark(const std::string& path) {
  // The lengths are given because the literals hold zero bytes, at which a plain conversion from a
  // C string would stop. The zero byte after the path marks where it ends.
  std::string bytes = std::string("book\0\0\0\0mark\0\0\0\x04", 16) + "\x01\x02" + path + std::string("\0\x10\x20", 3);
  return base::sql::Blob(bytes.begin(), bytes.end());
}

// A Mixed In Key database with the tables and columns the reader relies on.
class MikDatabase {
 public:
  // The path must not already hold these tables, since a plain CREATE TABLE fails on an existing
  // one.
  explicit MikDatabase(const fs::path& path) : db_(base::sql::Database::open(path.string())) {
    db_.exec(
        "CREATE TABLE ZSONG (Z_PK INTEGER PRIMARY KEY, ZNAME VARCHAR, ZARTIST VARCHAR, ZKEY VARCHAR, "
        "ZSECONDKEY VARCHAR, ZENERGY FLOAT, ZTEMPO FLOAT, ZVOLUMELUFS FLOAT, ZCLIPPEDPEAKCOUNT INTEGER, "
        "ZBOOKMARKDATA BLOB, ZOTHER VARCHAR);"
        "CREATE TABLE ZENERGYSEGMENT (Z_PK INTEGER PRIMARY KEY, ZSONG INTEGER, ZSTARTTIME FLOAT, ZLENGTH FLOAT, "
        "ZENERGY FLOAT);"
        "CREATE TABLE ZCUEPOINT (Z_PK INTEGER PRIMARY KEY, ZSONG INTEGER, ZTIME FLOAT, ZENERGYLEVEL INTEGER);"
        "CREATE TABLE ZKEYSEGMENT (Z_PK INTEGER PRIMARY KEY, ZSONG INTEGER, ZCONFIDENCE FLOAT);");
  }
  // Energy, key and bookmark are SQL values so that a test can store NULL or text in them. The
  // artist and second key carry spaces on both sides, to show which of the two the reader trims.
  void song(std::int64_t id, const base::sql::Value& bookmark_data, const base::sql::Value& energy, const std::string& name = "Titre",
            const base::sql::Value& key = std::string("8A")) {
    db_.run("INSERT INTO ZSONG VALUES (?, ?, ' Artiste ', ?, ' 9A ', ?, 124.0, -8.5, 3, ?, 'x')",
            {id, name, key, energy, bookmark_data});
  }
  base::sql::Database& db() { return db_; }

 private:
  base::sql::Database db_;
};

TEST(MikBookmark, PathInsideBookmarkData) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // Longer than the 400 bytes that are kept after the prefix.
  const std::string long_run = std::string(450, 'a');
  // The longest run wins, measured with its prefix: /Volumes/bbb and /Users/aaaaa are both 12
  // bytes, so the earlier one is taken, although the second has more after its prefix. A byte that
  // is not valid UTF-8 becomes the three-byte replacement character.
  const Case cases[] = {
      {"", ""},
      {std::string("\0\0/Users/dj/Music/a.mp3\0\0", 25), "/Users/dj/Music/a.mp3"},
      {std::string("/Volumes/USB/x.mp3\0/Users/dj/Music/longer.mp3\0", 47), "/Users/dj/Music/longer.mp3"},
      {std::string("/Volumes/bbb\0/Users/aaaaa\0", 26), "/Volumes/bbb"},  // equal lengths: the first
      {"/Users/" + long_run, "/Users/" + std::string(400, 'a')},
      {std::string("/Users/ab\0", 10), ""},  // fewer than 3 bytes after the prefix
      {std::string("/Users/abc", 10), "/Users/abc"},
      {std::string("x/Users/dj/caf\xe9.mp3\0", 20), "/Users/dj/caf\xEF\xBF\xBD.mp3"},
      {"no path here", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mik::path_from_bookmark(c.bytes), c.expected) << c.bytes;
}

TEST(MikRead, NoDatabaseGivesNothingAndCreatesNothing) {
  TempDir dir;
  EXPECT_TRUE(mik::read_songs(dir / "none.mikdb", dir / "work").empty());
  // A missing source has to be noticed before the work folder is made.
  EXPECT_FALSE(fs::exists(dir / "work"));
  EXPECT_FALSE(mik::available(dir / "none.mikdb"));
  EXPECT_FALSE(mik::available(dir.path()));  // a folder is no database
  EXPECT_EQ(mik::MIK_DB(), base::paths::home() / "Library/Application Support/Mixedinkey/Collection11.mikdb");
  // Reads the default location, so it expects a home folder without a Mixed In Key collection.
  EXPECT_TRUE(mik::read_songs().empty());
}

TEST(MikRead, SongsWithSegmentsCuesAndConfidence) {
  TempDir dir;
  const fs::path live = dir / "Collection11.mikdb";
  {
    // Destroyed at the end of the block, so the rows are in the file before it is read.
    MikDatabase m(live);
    m.song(1, bookmark("/Users/dj/Music/a.mp3"), 6.0, " Titre ");
    m.song(2, bookmark("/Users/dj/Music/b.mp3"), base::sql::Null{}, "B", base::sql::Null{});
    m.song(3, base::sql::Null{}, 5.0);                                  // no path: left out
    m.song(4, bookmark("/Volumes/x/Music/a.mp3"), 7.0);
    m.song(5, bookmark("/Users/dj/Music/a.mp3"), 8.0, "Later");  // same path: replaces song 1
    // Segments and cues go in out of time order, with NULLs among them, so that the checks below
    // show both the sorting and the defaults.
    m.db().exec(
        "INSERT INTO ZENERGYSEGMENT (ZSONG, ZSTARTTIME, ZLENGTH, ZENERGY) VALUES "
        "(2, 30.0, 30.0, 7.0), (2, 0.0, 30.0, 4.0), (2, 60.0, 0.0, 9.0), (2, 60.0, 30.0, 5.0), (5, NULL, 10, 3);"
        "INSERT INTO ZCUEPOINT (ZSONG, ZTIME, ZENERGYLEVEL) VALUES (2, 12.3456, 6), (2, 1.125, 5.9), (2, 0.5, NULL);"
        "INSERT INTO ZKEYSEGMENT (ZSONG, ZCONFIDENCE) VALUES (2, 0.4), (2, 0.9), (4, NULL);");
  }
  const auto songs = mik::read_songs(live, dir / "cache");
  std::vector<std::string> paths;
  for (const auto& [p, s] : songs) paths.push_back(p);
  // The paths are expected in sorted order, not in the order of the song ids.
  EXPECT_EQ(paths, (std::vector<std::string>{"/Users/dj/Music/a.mp3", "/Users/dj/Music/b.mp3", "/Volumes/x/Music/a.mp3"}));

  const mik::MikSong& a = songs.at("/Users/dj/Music/a.mp3");
  EXPECT_EQ(a.title, "Later");
  EXPECT_EQ(a.artist, " Artiste ");  // stored as it is
  EXPECT_EQ(a.key, "8A");
  EXPECT_EQ(a.second_key, "9A");      // trimmed
  EXPECT_DOUBLE_EQ(a.energy, 8.0);
  EXPECT_DOUBLE_EQ(a.tempo, 124.0);
  EXPECT_DOUBLE_EQ(a.lufs, -8.5);
  EXPECT_EQ(a.clipped_peaks, 3);
  // The NULL start reads as 0.
  EXPECT_EQ(a.segments, (std::vector<mik::EnergySegment>{{0.0, 10.0, 3.0}}));

  const mik::MikSong& b = songs.at("/Users/dj/Music/b.mp3");
  EXPECT_EQ(b.key, "");
  EXPECT_DOUBLE_EQ(b.energy, 0.0);
  EXPECT_DOUBLE_EQ(b.confidence, 0.9);
  // Sorted by start time. Two segments start at 60, and the one of zero length is kept and comes
  // first.
  EXPECT_EQ(b.segments, (std::vector<mik::EnergySegment>{{0.0, 30.0, 4.0}, {30.0, 30.0, 7.0}, {60.0, 0.0, 9.0},
                                                         {60.0, 30.0, 5.0}}));
  // Times are rounded to two decimals: 12.3456 gives 12.35, while 1.125, an exact tie in binary,
  // goes to the even 1.12. The level 5.9 is cut to 5 and NULL becomes 0.
  EXPECT_EQ(b.cues, (std::vector<mik::Cue>{{0.5, 0}, {1.12, 5}, {12.35, 6}}));
  // This song's one key segment has a NULL confidence, which counts as 0.
  EXPECT_DOUBLE_EQ(songs.at("/Volumes/x/Music/a.mp3").confidence, 0.0);
  EXPECT_TRUE(songs.at("/Volumes/x/Music/a.mp3").cues.empty());

  // The live files were copied, not opened: the copy lies in the work folder.
  EXPECT_TRUE(fs::exists(dir / "cache" / "mik-collection.sqlite"));
}

TEST(MikRead, SideFilesFollowTheLiveDatabase) {
  TempDir dir;
  const fs::path live = dir / "Collection11.mikdb";
  {
    MikDatabase m(live);
    m.song(1, bookmark("/Users/dj/a.mp3"), 6.0);
  }
  // SQLite pairs a -wal file with the database of the same name, so leftovers from an earlier copy
  // must not stay beside a new one.
  testing_support::write_file(dir / "cache" / "mik-collection.sqlite-wal", "stale");
  testing_support::write_file(dir / "cache" / "mik-collection.sqlite-shm", "stale");
  EXPECT_EQ(mik::read_songs(live, dir / "cache").size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "cache" / "mik-collection.sqlite-wal"));
  EXPECT_FALSE(fs::exists(dir / "cache" / "mik-collection.sqlite-shm"));

  // A song still in the live -wal file is read from the copied -wal.
  const fs::path walled = dir / "wal" / "Collection11.mikdb";
  fs::create_directories(walled.parent_path());
  {
    MikDatabase m(walled);
    // From here on, new rows go to the -wal file first and reach the main file at a checkpoint.
    m.db().exec("PRAGMA journal_mode=WAL");
    m.song(1, bookmark("/Users/dj/a.mp3"), 6.0);
    // Copied while the connection is open: closing the last one normally checkpoints the -wal file
    // into the database and deletes it. The copy's side file must carry the copy's own name plus
    // -wal to be found.
    fs::copy_file(walled, dir / "frozen.mikdb");
    fs::copy_file(fs::path(walled.string() + "-wal"), dir / "frozen.mikdb-wal");
  }
  const auto songs = mik::read_songs(dir / "frozen.mikdb", dir / "cache2");
  // The song's row was still in the -wal file, so it is found only if that file was copied along.
  EXPECT_EQ(songs.size(), 1u);
  EXPECT_TRUE(fs::exists(dir / "cache2" / "mik-collection.sqlite"));
}

TEST(MikRead, ReadsSharingAWorkFolderDoNotOverlap) {
  TempDir dir;
  const fs::path live = dir / "Collection11.mikdb";
  {
    MikDatabase m(live);
    for (int i = 1; i <= 50; ++i) m.song(i, bookmark("/Users/dj/" + std::to_string(i) + ".mp3"), 5.0);
  }
  // Each thread writes to its own element, so the vectors need no lock; they are read after the
  // joins.
  std::vector<std::size_t> sizes(4);
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < 5; ++i) sizes[t] = mik::read_songs(live, dir / "shared").size();
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would end the whole program, so its text is
        // kept and compared with an empty string after the joins.
        errors[t] = e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sizes, std::vector<std::size_t>(4, 50));
  EXPECT_EQ(errors, std::vector<std::string>(4));
}

TEST(MikRead, BrokenDatabasesReachTheCaller) {
  TempDir dir;
  // These bytes lack the SQLite file header, so the failure comes from SQLite itself.
  testing_support::write_file(dir / "junk.mikdb", std::string(2048, 'j'));
  EXPECT_THROW(mik::read_songs(dir / "junk.mikdb", dir / "c1"), base::sql::Error);
  {
    auto db = base::sql::Database::open((dir / "empty.mikdb").string());
    // A valid database whose song table lacks the columns that are read.
    db.exec("CREATE TABLE ZSONG (Z_PK INTEGER)");
  }
  EXPECT_THROW(mik::read_songs(dir / "empty.mikdb", dir / "c2"), base::sql::Error);
  {
    MikDatabase m(dir / "text.mikdb");
    // SQLite keeps text that is not a number as text even in a FLOAT column, so the word reaches
    // the reader, which rejects it with a different exception type.
    m.song(1, bookmark("/Users/dj/a.mp3"), std::string("beaucoup"));
  }
  EXPECT_THROW(mik::read_songs(dir / "text.mikdb", dir / "c3"), std::invalid_argument);
}

TEST(MikSong, EnergyAnswers) {
  // The zero-length segment at 60 shares its start with the next one. It covers no second, so it
  // must not answer for 60.0, yet its 8 still counts for the peak.
  mik::MikSong song{.path = "/a", .title = "", .artist = "", .key = "", .confidence = 0, .second_key = "",
                    .energy = 9.0, .tempo = 0, .lufs = 0, .clipped_peaks = 0,
                    .segments = {{0.0, 30.0, 4.0}, {30.0, 30.0, 6.0}, {60.0, 0.0, 8.0}, {60.0, 30.0, 5.0}}};
  struct Case {
    double second;
    double expected;
  };
  // A segment includes its start but not its end: 29.99 gives 4 and 30.0 gives 6. At 90.0, past
  // the last segment, and at -1.0 the song's overall 9 is the answer.
  const Case cases[] = {{0.0, 4.0}, {29.99, 4.0}, {30.0, 6.0}, {60.0, 5.0}, {89.9, 5.0}, {90.0, 9.0}, {-1.0, 9.0}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(song.energy_at(c.second), c.expected) << c.second;
  EXPECT_DOUBLE_EQ(song.intro_energy(), 4.0);
  EXPECT_DOUBLE_EQ(song.outro_energy(), 5.0);
  EXPECT_DOUBLE_EQ(song.peak_energy(), 8.0);  // the overall 9 takes no part
  // Without segments, all four answers fall back to the overall energy.
  mik::MikSong bare = song;
  bare.segments.clear();
  EXPECT_DOUBLE_EQ(bare.energy_at(3.0), 9.0);
  EXPECT_DOUBLE_EQ(bare.intro_energy(), 9.0);
  EXPECT_DOUBLE_EQ(bare.outro_energy(), 9.0);
  EXPECT_DOUBLE_EQ(bare.peak_energy(), 9.0);
}

TEST(MikEnergies, NonZeroEnergiesByPath) {
  TempDir dir;
  {
    MikDatabase m(dir / "c.mikdb");
    m.song(1, bookmark("/Users/dj/A.mp3"), 6.5);
    m.song(2, bookmark("/Users/dj/b.mp3"), 0.0);
    m.song(3, bookmark("/Users/dj/c.mp3"), base::sql::Null{});
  }
  const auto energies = tessera::energy_store::mik_energies(dir / "c.mikdb", dir / "w");
  // The songs with energy 0 and with NULL are both left out.
  ASSERT_EQ(energies.size(), 1u);
  EXPECT_DOUBLE_EQ(energies.at("/Users/dj/A.mp3"), 6.5);  // the path as Mixed In Key wrote it
  testing_support::write_file(dir / "junk.mikdb", std::string(2048, 'j'));
  // The same kind of file makes read_songs throw; here it gives an empty map.
  EXPECT_TRUE(tessera::energy_store::mik_energies(dir / "junk.mikdb", dir / "w").empty());
  EXPECT_TRUE(tessera::energy_store::mik_energies().empty());  // not installed
}

}  // namespace
