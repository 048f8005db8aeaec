// The catalogue read from its private copy, whose entries come on a second connection,
// against the same file read on one connection: the same records, entries and nodes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "base/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
namespace manage = tessera::manage;
namespace rb = testing_support::rekordbox;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using Ids = std::vector<std::string>;

TEST(CatalogSideBySide, ReadsWhatOneConnectionReads) {
  TempDir dir;
  ScopedEnv key{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
  rb::LibraryBuilder builder(dir / "rb");
  for (int t = 1; t <= 40; ++t) builder.add_track({.id = std::to_string(t)});
  builder.add_track({.id = "99", .deleted = true});
  // Playlists whose entries interleave in the table, one holding only a deleted track,
  // tracks entered twice, and entries in reverse TrackNo order.
  for (int p = 0; p < 6; ++p) builder.add_playlist({.id = std::to_string(20 + p), .name = "P", .seq = p});
  int row = 0;
  for (int t = 40; t >= 1; --t) {
    for (int p = 0; p < 5; ++p) {
      if ((t + p) % 3 == 0) continue;
      builder.add_entry({.playlist_id = std::to_string(20 + p), .content_id = std::to_string(t), .track_no = 100 - t,
                         .id = std::to_string(1000 + ++row)});
    }
  }
  builder.add_entry({.playlist_id = "25", .content_id = "99", .track_no = 1, .id = "5000"});
  builder.add_entry({.playlist_id = "21", .content_id = "7", .track_no = 1000, .id = "5001"});
  const fs::path db = builder.write();

  const manage::Catalog read = manage::read_catalog(db, dir / "work");
  auto connection = rb::open_library(db);
  const manage::Catalog loaded = manage::load_catalog(connection);

  EXPECT_TRUE(read.tracks == loaded.tracks);
  EXPECT_TRUE(read.entries == loaded.entries);
  EXPECT_EQ(read.nodes, loaded.nodes);
  EXPECT_EQ(read.counter, loaded.counter);
  // What both agree on is the library itself: 25 has no live entry, track 7 is entered twice in 21.
  EXPECT_EQ(read.entries.find("25"), nullptr);
  ASSERT_NE(read.entries.find("21"), nullptr);
  EXPECT_EQ(read.entries.at("21").back(), "7");
  EXPECT_EQ(read.tracks.at("7").playlists, (Ids{"20", "21", "21", "23", "24"}));
  EXPECT_EQ(read.tracks.at("1").playlists, (Ids{"20", "21", "23", "24"}));
}

// More tracks than one batch of rows holds, in an order that is not their ids': the map
// keeps the rows' order, each track its own record, and the entries of the tracks of
// every batch find them.
TEST(CatalogSideBySide, TracksOfManyBatchesKeepTheRowsOrder) {
  TempDir dir;
  ScopedEnv key{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
  rb::LibraryBuilder builder(dir / "rb");
  constexpr int kTracks = 9000;
  Ids ids;
  for (int t = 0; t < kTracks; ++t) {
    const std::string id = std::to_string((t * 7919) % kTracks + 1);
    ids.push_back(id);
    builder.add_track({.id = id, .title = "T" + id});
  }
  builder.add_playlist({.id = "30", .name = "P", .seq = 0});
  // The first, a middle and the last track of the rows, the last entered first.
  const Ids entered{ids.back(), ids.front(), ids[kTracks / 2]};
  for (std::size_t i = 0; i < entered.size(); ++i) {
    builder.add_entry({.playlist_id = "30", .content_id = entered[i], .track_no = static_cast<std::int64_t>(i) + 1,
                       .id = std::to_string(20000 + i)});
  }
  const fs::path db = builder.write();

  for (const bool private_copy : {false, true}) {
    SCOPED_TRACE(private_copy ? "read_catalog" : "load_catalog");
    auto connection = rb::open_library(db);
    const manage::Catalog catalog =
        private_copy ? manage::read_catalog(db, dir / "work") : manage::load_catalog(connection);
    Ids order;
    for (const auto& [id, track] : catalog.tracks) {
      order.push_back(id);
      EXPECT_EQ(manage::text_of(track.title), "T" + id);
    }
    EXPECT_EQ(order, ids);
    EXPECT_EQ(catalog.entries.at("30"), entered);
    for (const std::string& id : entered) EXPECT_EQ(catalog.tracks.at(id).playlists, (Ids{"30"})) << id;
    EXPECT_TRUE(catalog.tracks.at(ids[1]).playlists.empty());
  }
}

// More entries than one hand-over holds, a playlist's rows cut between two of them: the
// one-connection read, which lays the entries as they come, gives what the read of all
// the rows at once gives. Playlist 11 has only rows of a missing track before the cut, so
// it enters the catalogue at its first live row, after the cut.
TEST(CatalogSideBySide, EntriesOfManyBatchesKeepTheirPlaylists) {
  TempDir dir;
  ScopedEnv key{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
  rb::LibraryBuilder builder(dir / "rb");
  constexpr int kTracks = 100;
  for (int t = 1; t <= kTracks; ++t) builder.add_track({.id = std::to_string(t)});
  for (int p = 0; p < 3; ++p) builder.add_playlist({.id = std::to_string(10 + p), .name = "P", .seq = p});
  int row = 0;
  const auto enter = [&builder, &row](const std::string& playlist, const std::string& track) {
    ++row;
    builder.add_entry({.playlist_id = playlist, .content_id = track, .track_no = row, .id = std::to_string(row)});
  };
  for (int i = 0; i < 8190; ++i) enter("10", std::to_string(i % kTracks + 1));
  for (int i = 0; i < 4; ++i) enter("11", "999");
  for (int i = 0; i < 10; ++i) enter("11", std::to_string(i + 1));
  for (int i = 0; i < 12000; ++i) enter("12", std::to_string(i % kTracks + 1));
  const fs::path db = builder.write();

  const manage::Catalog read = manage::read_catalog(db, dir / "work");
  auto connection = rb::open_library(db);
  const manage::Catalog loaded = manage::load_catalog(connection);

  EXPECT_TRUE(read.tracks == loaded.tracks);
  EXPECT_TRUE(read.entries == loaded.entries);
  EXPECT_EQ(read.nodes, loaded.nodes);
  Ids playlists;
  std::vector<std::size_t> sizes;
  for (const auto& [playlist, tracks] : loaded.entries) {
    playlists.push_back(playlist);
    sizes.push_back(tracks.size());
  }
  EXPECT_EQ(playlists, (Ids{"10", "11", "12"}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8190, 10, 12000}));
  EXPECT_EQ(loaded.entries.at("11").front(), "1");
  EXPECT_EQ(loaded.entries.at("12").back(), "100");
  ASSERT_EQ(loaded.nodes.size(), 3u);
  EXPECT_EQ(loaded.nodes[1].count, 10);
  // Track 1 is in every playlist: 82 times in 10, once in 11, 120 times in 12.
  const Ids& of_one = loaded.tracks.at("1").playlists;
  ASSERT_EQ(of_one.size(), 82u + 1u + 120u);
  EXPECT_EQ(of_one[81], "10");
  EXPECT_EQ(of_one[82], "11");
  EXPECT_EQ(of_one[83], "12");
  EXPECT_EQ(loaded.tracks.at("100").playlists.size(), 81u + 120u);
}

// The failure of any step after the tracks reaches the caller as the database gave it.
TEST(CatalogSideBySide, AFailedEntriesStepReachesTheCaller) {
  TempDir dir;
  rb::LibraryBuilder builder(dir / "rb");
  builder.add_track({.id = "1"});
  const fs::path db = builder.write();
  auto connection = rb::open_library(db);
  connection.exec("DROP TABLE djmdSongPlaylist");
  EXPECT_THROW(manage::load_catalog(connection), base::sql::Error);
}

// A library whose unique index no longer holds can give one track's row twice: it is one
// track, and the tracks after it keep their own playlists (a row counted twice would hand
// each of them its neighbour's).
TEST(CatalogSideBySide, ATrackRowMetTwiceIsOneTrackAndTheTracksAfterItKeepTheirPlaylists) {
  TempDir dir;
  ScopedEnv key{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
  rb::LibraryBuilder builder(dir / "rb");
  for (int t = 1; t <= 6; ++t) builder.add_track({.id = std::to_string(t)});
  builder.add_playlist({.id = "20", .name = "A", .seq = 0});
  builder.add_playlist({.id = "21", .name = "B", .seq = 1});
  builder.add_entry({.playlist_id = "20", .content_id = "5", .track_no = 1, .id = "1001"});
  builder.add_entry({.playlist_id = "21", .content_id = "6", .track_no = 1, .id = "1002"});
  builder.add_entry({.playlist_id = "20", .content_id = "1", .track_no = 2, .id = "1003"});
  const fs::path db = builder.write();

  auto sound = rb::open_library(db);
  const manage::Catalog expected = manage::load_catalog(sound);

  auto connection = rb::open_library(db);
  // The connection's own table hides the library's: track 2's row comes twice, before 3 to 6.
  connection.exec("CREATE TEMP TABLE djmdContent AS SELECT * FROM main.djmdContent WHERE 0");
  connection.exec("INSERT INTO temp.djmdContent SELECT * FROM main.djmdContent WHERE ID IN ('1', '2') ORDER BY ID");
  connection.exec("INSERT INTO temp.djmdContent SELECT * FROM main.djmdContent WHERE ID = '2'");
  connection.exec("INSERT INTO temp.djmdContent SELECT * FROM main.djmdContent WHERE ID NOT IN ('1', '2') ORDER BY ID");
  const manage::Catalog loaded = manage::load_catalog(connection);

  EXPECT_TRUE(loaded.tracks == expected.tracks);
  EXPECT_TRUE(loaded.entries == expected.entries);
  EXPECT_EQ(loaded.tracks.size(), 6U);
  EXPECT_EQ(loaded.tracks.at("1").playlists, (Ids{"20"}));
  EXPECT_EQ(loaded.tracks.at("2").playlists, (Ids{}));
  EXPECT_EQ(loaded.tracks.at("5").playlists, (Ids{"20"}));
  EXPECT_EQ(loaded.tracks.at("6").playlists, (Ids{"21"}));
}

}  // namespace
