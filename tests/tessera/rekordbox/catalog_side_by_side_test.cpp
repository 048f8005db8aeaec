// The catalogue read from its private copy, whose entries come on a second connection,
// against the same file read on one connection: the same records, entries and nodes.
#include <gtest/gtest.h>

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

}  // namespace
