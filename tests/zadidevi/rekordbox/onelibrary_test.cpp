/*
 * Exercises the device library database: a small library is written to exportLibrary.db with
 * write_onelibrary and read back with read_onelibrary. library() builds the input and
 * expected_reading() turns it into what the reader should return, so whole Pdb values can be
 * compared. Other tests open the database directly through the SQL layer to look at its tables,
 * stored values and write-ahead log. The passphrase travels through an environment setting, so a
 * ScopedEnv holding it has to be alive around a write or read that is meant to succeed.
 */
#include "zadidevi/rekordbox/onelibrary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zadidevi::rekordbox;
using namespace zadidevi::rekordbox::onelibrary;
using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace sql = base::sql;
namespace fs = std::filesystem;

constexpr const char* kKey = "a test passphrase for the device library";

// Track ids are 10, 20, 30 and 40 rather than 1 to 4, so code that confuses an id with a position
// gives a visible difference. Only the first track has a remixer, and hot cue autoload alternates,
// so both values of each are covered.
pdb::Pdb library() {
  pdb::Pdb base;
  base.device_name = "Clé USB";
  base.export_date = "2025-07-01";
  base.artists = {{1, "Âme"}, {2, "Dixon"}};
  base.albums = {{1, 2, "Live"}, {2, 0, "Sans artiste"}};
  base.genres = {{1, "House"}};
  base.labels = {{1, "Innervisions"}};
  base.keys = {{1, "Am"}};
  base.artwork = {{1, "/PIONEER/Artwork/00001/a1.jpg"}};
  for (std::uint32_t id = 1; id <= 4; ++id) {
    pdb::TrackRow t;
    t.id = id * 10;
    t.title = "Titre " + std::to_string(id) + " — é";
    t.file_path = "/Contents/Dixon/Live/" + std::to_string(id) + ".mp3";
    t.analyze_path = "/PIONEER/USBANLZ/P001/0000000" + std::to_string(id) + "/ANLZ0000.DAT";
    t.comment = "commentaire";
    t.mix_name = "Edit";
    t.isrc = "FRXXX0000001";
    t.date_added = "2024-02-03";
    t.release_date = "2019-01-01";
    t.artist_id = 2;
    t.remixer_id = id == 1 ? 1 : 0;
    t.album_id = 1;
    t.genre_id = 1;
    t.label_id = 1;
    t.key_id = 1;
    t.artwork_id = 1;
    t.sample_rate = 44100;
    t.file_size = 5000000 + id;
    t.bitrate = 320;
    t.track_number = id;
    t.tempo = 12400;
    t.disc_number = 1;
    t.play_count = 3;
    t.year = 2019;
    t.sample_depth = 16;
    // A one-hour mix beside ordinary tracks: milliseconds read back with the wrong divisor
    // move its seconds.
    t.duration = id == 4 ? 3600 : 345;
    t.color_id = 2;
    t.rating = 4;
    t.file_type = 1;
    t.master_content_id = 9000 + id;
    t.master_db_id = 77;
    t.autoload_hot_cues = id % 2 == 0;
    base.tracks.push_back(t);
  }
  // Each node is id, parent, order, name, folder flag and track ids; parent 0 is the root. Lists 2
  // and 4 lie in folder 1, list 2 holds track 30 twice, and list 3 is empty.
  base.playlists = {{1, 0, 0, "Dossier", true, {}},
                    {2, 1, 0, "Soirée", false, {30, 10, 30}},
                    {3, 0, 1, "Vide", false, {}},
                    {4, 1, 1, "Matin", false, {40}}};
  return base;
}

pdb::Pdb expected_reading(pdb::Pdb base) {
  // library() sets no colours, yet the reader returns these eight fixed ones.
  base.colors = {{1, "Pink"}, {2, "Red"}, {3, "Orange"}, {4, "Yellow"},
                 {5, "Green"}, {6, "Aqua"}, {7, "Blue"}, {8, "Purple"}};
  // Nodes come back by parent, then order, then id. The ids written as 1, 2, 3, 4 are therefore
  // read as 1, 3, 2, 4, since 1 and 3 sit at the root.
  std::stable_sort(base.playlists.begin(), base.playlists.end(), [](const auto& a, const auto& b) {
    return std::tie(a.parent, a.order, a.id) < std::tie(b.parent, b.order, b.id);
  });
  return base;
}

TEST(OneLibrary, ReadsBackWhatWasWrittenAndAgreesWithExportPdb) {
  ScopedEnv key(std::string(kKeySetting), kKey);
  TempDir dir;
  const fs::path file = dir / "exportLibrary.db";
  pdb::Pdb base = library();
  base.tracks[0].analyze_date = "2024-05-05";  // export.pdb only
  write_onelibrary(base, file);
  const pdb::Pdb back = read_onelibrary(file);
  // The database does not carry analyze_date, so the expected value loses it while base keeps it
  // for the export.pdb written below.
  pdb::Pdb expected = base;
  expected.tracks[0].analyze_date.clear();
  EXPECT_EQ(back, expected_reading(expected));
  const pdb::Pdb from_pdb = pdb::read_pdb(pdb::write_pdb(base));
  // The two readings differ as Pdb values because of analyze_date; signatures hold only the
  // playlist tree and file paths, which both formats must agree on.
  EXPECT_EQ(pdb::signature(back), pdb::signature(from_pdb));
  EXPECT_EQ(back.tracks.size(), from_pdb.tracks.size());
  EXPECT_FALSE(fs::exists(dir / "exportLibrary.db.partial"));
}

TEST(OneLibrary, IsAnSqlcipherFileWithTheNamedTablesAndColumns) {
  ScopedEnv key(std::string(kKeySetting), kKey);
  TempDir dir;
  const fs::path file = dir / "exportLibrary.db";
  write_onelibrary(library(), file);
  // A plain SQLite file starts with these 15 characters, whereas SQLCipher keeps its salt in the
  // first 16 bytes.
  EXPECT_NE(testing_support::read_file(file).substr(0, 15), "SQLite format 3");

  {
    base::sql::Database plain = base::sql::Database::open(file.string(), base::sql::OpenMode::kReadOnly);
    // SQLCipher itself notices a wrong passphrase only when a page is read, so expecting the error
    // here requires key() to touch the database.
    EXPECT_THROW(plain.key("another passphrase"), base::sql::Error);
  }
  base::sql::Database db = base::sql::Database::open(file.string(), base::sql::OpenMode::kReadOnly);
  db.key(kKey);  // SQLCipher 4's default parameters
  const auto columns = [&](const std::string& table) {
    std::set<std::string> names;
    for (const auto& row : db.query("SELECT name FROM pragma_table_info(?)", {table})) {
      names.insert(std::get<std::string>(row[0]));
    }
    return names;
  };
  const std::set<std::string> content = columns("content");
  for (const char* name : {"content_id", "title", "path", "fileName", "analysisDataFilePath", "bpmx100", "length",
                           "artist_id_artist", "album_id", "key_id", "masterDbId", "masterContentId"}) {
    EXPECT_TRUE(content.count(name)) << name;
  }
  EXPECT_EQ(columns("playlist"),
            (std::set<std::string>{"playlist_id", "sequenceNo", "name", "image_id", "attribute", "playlist_id_parent"}));
  EXPECT_EQ(columns("playlist_content"), (std::set<std::string>{"playlist_id", "content_id", "sequenceNo"}));
  EXPECT_EQ(columns("property"), (std::set<std::string>{"deviceName", "dbVersion", "numberOfContents", "createdDate",
                                                        "backGroundColorType", "myTagMasterDBID"}));
  for (const char* table : {"artist", "album", "genre", "label", "key", "color", "image"}) {
    EXPECT_FALSE(columns(table).empty()) << table;
  }
  // What a player sees: entries numbered from 1, the track's file under its path, lengths in ms.
  EXPECT_EQ(db.query("SELECT content_id, sequenceNo FROM playlist_content WHERE playlist_id = 2 ORDER BY sequenceNo"),
            (std::vector<std::vector<base::sql::Value>>{{std::int64_t{30}, std::int64_t{1}},
                                                  {std::int64_t{10}, std::int64_t{2}},
                                                  {std::int64_t{30}, std::int64_t{3}}}));
  // Track 10 is the first one: its 345 seconds are stored as 345000, and fileName is the part of
  // the path after the last slash.
  EXPECT_EQ(db.query("SELECT path, fileName, length FROM content WHERE content_id = 10"),
            (std::vector<std::vector<base::sql::Value>>{
                {std::string("/Contents/Dixon/Live/1.mp3"), std::string("1.mp3"), std::int64_t{345000}}}));
  EXPECT_EQ(*db.scalar("SELECT numberOfContents FROM property"), base::sql::Value{std::int64_t{4}});
}

TEST(OneLibrary, RefusesWithoutItsKeyAndWithAnotherKey) {
  TempDir dir;
  const fs::path file = dir / "exportLibrary.db";
  {
    ScopedEnv key(std::string(kKeySetting), nullptr);
    // The refusal has to come before anything is created at the target path, which the next line
    // confirms.
    EXPECT_THROW(write_onelibrary(library(), file), KeyMissing);
    EXPECT_FALSE(fs::exists(file));
  }
  {
    ScopedEnv key(std::string(kKeySetting), kKey);
    write_onelibrary(library(), file);
  }
  {
    ScopedEnv key(std::string(kKeySetting), "");
    EXPECT_THROW(read_onelibrary(file), KeyMissing);
  }
  // A wrong passphrase surfaces as an SQL error rather than KeyMissing, and a path without a file
  // as a filesystem error.
  ScopedEnv key(std::string(kKeySetting), "not the passphrase it was written with");
  EXPECT_THROW(read_onelibrary(file), base::sql::Error);
  EXPECT_THROW(read_onelibrary(dir / "missing.db"), fs::filesystem_error);
}

TEST(OneLibrary, FailedWriteLeavesNothingAndAnEarlierFileStands) {
  ScopedEnv key(std::string(kKeySetting), kKey);
  TempDir dir;
  const fs::path file = dir / "exportLibrary.db";
  write_onelibrary(library(), file);
  const std::string before = testing_support::read_file(file);
  pdb::Pdb broken = library();
  broken.playlists[0].track_ids = {10};  // a folder holding a track
  EXPECT_THROW(write_onelibrary(broken, file), pdb::PdbError);
  EXPECT_EQ(testing_support::read_file(file), before);
  EXPECT_FALSE(fs::exists(dir / "exportLibrary.db.partial"));

  pdb::Pdb other = library();
  // Only the folder is left. Reading back one playlist shows that the new file took the old one's
  // place, since merging into it would have kept the earlier four.
  other.playlists.resize(1);
  write_onelibrary(other, file);  // replaces the earlier file
  EXPECT_EQ(read_onelibrary(file).playlists.size(), 1u);
}

TEST(OneLibrary, ReadsCommittedLogAndLeavesTheStickFileAlone) {
  ScopedEnv key(std::string(kKeySetting), kKey);
  TempDir dir;
  const fs::path file = dir / "exportLibrary.db";
  write_onelibrary(library(), file);
  // This connection stays open through the read. SQLite checkpoints and removes the log when the
  // last connection closes, and the added rows would then no longer be in the log alone.
  base::sql::Database writer = base::sql::Database::open(file.string(), base::sql::OpenMode::kReadWrite);
  writer.key(kKey);
  writer.exec("PRAGMA journal_mode = WAL");
  writer.run("INSERT INTO playlist VALUES (9, 5, 'Ajoutée', NULL, 0, 0)");
  // Values are playlist, track and position. Track 20 is inserted first but has position 2, so
  // reading 40, 20 proves a sort by sequenceNo rather than by insertion.
  writer.run("INSERT INTO playlist_content VALUES (9, 20, 2), (9, 40, 1), (77, 10, 1), (1, 10, 1)");
  ASSERT_TRUE(fs::exists(dir / "exportLibrary.db-wal"));
  // Both files are captured after the inserts and before the read, so a checkpoint or any write by
  // the reader would show as a difference.
  const std::string main_before = testing_support::read_file(file);
  const std::string log_before = testing_support::read_file(dir / "exportLibrary.db-wal");

  const pdb::Pdb back = read_onelibrary(file);
  const auto added = std::find_if(back.playlists.begin(), back.playlists.end(), [](const auto& p) { return p.id == 9; });
  ASSERT_NE(added, back.playlists.end());
  EXPECT_EQ(added->track_ids, (std::vector<std::uint32_t>{40, 20}));  // in entry order
  EXPECT_EQ(added->name, "Ajoutée");
  const auto folder = std::find_if(back.playlists.begin(), back.playlists.end(), [](const auto& p) { return p.id == 1; });
  ASSERT_NE(folder, back.playlists.end());
  EXPECT_TRUE(folder->track_ids.empty());  // a folder's entries are dropped, and so are those of playlist 77
  EXPECT_EQ(testing_support::read_file(file), main_before);
  EXPECT_EQ(testing_support::read_file(dir / "exportLibrary.db-wal"), log_before);
}

}  // namespace
