// The reader hands out each track's cues and each playlist's entries in the order SQLite's
// "ORDER BY position" gives them: NULL first, numbers by value (an integer and a fraction
// compared exactly), texts, then blobs, and rows of one position in rowid order. SQLite
// itself is the reference: each case is checked against the query's own order.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "support/temp_dir.hpp"
#include "zadidevi/mixxx/database.hpp"
#include "zadidevi/mixxx/fixture.hpp"
#include "zadidevi/mixxx/read.hpp"

namespace zadidevi::mixxx {
namespace {

namespace fs = std::filesystem;
using base::sql::Blob;
using base::sql::Null;
using base::sql::Value;
using testing_support::TempDir;
using Names = std::vector<std::string>;

const Resolver kNoLocalFile = [](const std::string&) -> std::optional<fs::path> { return std::nullopt; };

struct Stored {
  std::string label;
  Value position;
};

// Positions of every kind, given in an order unlike theirs, ties among them. As cue rows,
// each is an intro with a length, which makes a cue whatever its position.
const std::vector<Stored> kPositions = {
    {"88200 first", std::int64_t{88200}},
    {"text b", std::string("b")},
    {"44100.5", 44100.5},
    {"null first", Null{}},
    {"blob 0001", Blob{0, 1}},
    {"44101", std::int64_t{44101}},
    {"largest integer", std::numeric_limits<std::int64_t>::max()},
    {"1e19", 1e19},
    {"text ab", std::string("ab")},
    {"44100", std::int64_t{44100}},
    {"-1e19", -1e19},
    {"smallest integer", std::numeric_limits<std::int64_t>::min()},
    {"blob 00", Blob{0}},
    {"-44100.5", -44100.5},
    {"-44100", std::int64_t{-44100}},
    {"-44101", std::int64_t{-44101}},
    {"text a", std::string("a")},
    {"88200 second", std::int64_t{88200}},
    {"null second", Null{}},
    {"text ab second", std::string("ab")},
    {"0", std::int64_t{0}},
    {"-0.5", -0.5},
    {"0.5", 0.5},
    {"2^63", 9223372036854775808.0},
};

TEST(MixxxReadOrder, CuesComeInTheOrderOfTheirStoredPositions) {
  TempDir dir;
  const fs::path path = dir / "mixxxdb.sqlite";
  std::int64_t track = 0;
  {
    auto db = mixxx_fixture::make_database(path);
    base::sql::Transaction fill(db);
    track = mixxx_fixture::add_row(db, "/m/a.wav");
    const std::int64_t other = mixxx_fixture::add_row(db, "/m/b.wav");
    // Many rows of one position among the others, so that a sort that does not keep the
    // order rows come in shows.
    // The column holds no NULL: those positions are the entries' own.
    std::vector<Stored> stored;
    for (const Stored& s : kPositions)
      if (!std::holds_alternative<Null>(s.position)) stored.push_back(s);
    for (int i = 0; i < 24; ++i) stored.push_back({"tie " + std::to_string(i), std::int64_t{(i % 3) * 88200}});
    for (const Stored& s : stored) {
      db.run("INSERT INTO cues (track_id, type, position, length, label) VALUES (?, 6, ?, 88200, ?)",
             {track, s.position, s.label});
      db.run("INSERT INTO cues (track_id, type, position, length, label) VALUES (?, 6, 0, 88200, 'other')", {other});
    }
    fill.commit();
  }
  Names reference;
  for (const auto& row : base::sql::Database::open(path.string(), base::sql::OpenMode::kReadOnly)
                             .query("SELECT track_id, label FROM cues ORDER BY position"))
    if (row[0] == Value(track)) reference.push_back(std::get<std::string>(row[1]));

  const Library lib = read_mixxx(path, {}, kNoLocalFile);
  Names read;
  for (const Cue& cue : lib.tracks.find(track_id(track))->cues) read.push_back(cue.name);
  EXPECT_EQ(read, reference);
  // The same order written out, for the reader of this test.
  EXPECT_EQ(read, (Names{
      "-1e19", "smallest integer", "-44101", "-44100.5", "-44100", "-0.5", "0",
      "tie 0", "tie 3", "tie 6", "tie 9", "tie 12", "tie 15", "tie 18", "tie 21", "0.5", "44100", "44100.5",
      "44101", "88200 first", "88200 second", "tie 1", "tie 4", "tie 7", "tie 10", "tie 13", "tie 16",
      "tie 19", "tie 22", "tie 2", "tie 5", "tie 8", "tie 11", "tie 14", "tie 17", "tie 20", "tie 23",
      "largest integer", "2^63", "1e19", "text a", "text ab", "text ab second", "text b", "blob 00", "blob 0001"}));
}

TEST(MixxxReadOrder, PlaylistEntriesComeInTheOrderOfTheirStoredPositions) {
  TempDir dir;
  const fs::path path = dir / "mixxxdb.sqlite";
  std::vector<std::int64_t> tracks;
  {
    auto db = mixxx_fixture::make_database(path);
    base::sql::Transaction fill(db);
    for (std::size_t i = 0; i < kPositions.size(); ++i)
      tracks.push_back(mixxx_fixture::add_row(db, "/m/" + std::to_string(i) + ".wav"));
    db.run("INSERT INTO Playlists (id, name, position, hidden) VALUES (1, 'Set', 1, 0), (2, 'Other', 2, 0)");
    for (std::size_t i = 0; i < kPositions.size(); ++i) {
      db.run("INSERT INTO PlaylistTracks (playlist_id, track_id, position) VALUES (1, ?, ?)",
             {tracks[i], kPositions[i].position});
      db.run("INSERT INTO PlaylistTracks (playlist_id, track_id, position) VALUES (2, ?, 1)",
             {tracks[kPositions.size() - 1 - i]});
    }
    // An entry whose playlist is a text names no playlist.
    db.run("INSERT INTO PlaylistTracks (playlist_id, track_id, position) VALUES ('1x', ?, 0)", {tracks[0]});
    fill.commit();
  }
  auto db = base::sql::Database::open(path.string(), base::sql::OpenMode::kReadOnly);
  const Library lib = read_mixxx(path, {}, kNoLocalFile);
  ASSERT_EQ(lib.playlists.children.size(), 2u);
  for (std::int64_t playlist : {1, 2}) {
    Names reference;
    for (const auto& row :
         db.query("SELECT track_id FROM PlaylistTracks WHERE playlist_id = ? ORDER BY position", {playlist}))
      reference.push_back(track_id(std::get<std::int64_t>(row[0])));
    EXPECT_EQ(*lib.playlists.children[static_cast<std::size_t>(playlist - 1)].track_ids, reference) << playlist;
  }
  // Set: the nulls, then numbers, texts and blobs, as the cues above.
  const Names& set = *lib.playlists.children[0].track_ids;
  ASSERT_EQ(set.size(), kPositions.size());
  EXPECT_EQ(set.front(), track_id(tracks[3]));   // null first
  EXPECT_EQ(set[1], track_id(tracks[18]));       // null second
  EXPECT_EQ(set.back(), track_id(tracks[4]));    // blob 0001
  // Other: every entry at one position, in the order they were stored.
  const Names& other = *lib.playlists.children[1].track_ids;
  ASSERT_EQ(other.size(), kPositions.size());
  EXPECT_EQ(other.front(), track_id(tracks.back()));
  EXPECT_EQ(other.back(), track_id(tracks.front()));
}

}  // namespace
}  // namespace zadidevi::mixxx
