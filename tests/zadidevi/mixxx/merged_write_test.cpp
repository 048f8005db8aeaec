// A write over an existing Mixxx database clears, for each track it overwrites and each
// playlist it replaces, exactly the rows of that track or playlist, as deleting them by
// their owner column does: rows of other owners between them stay, rows whose owner is
// not a whole number stay, and rows the same write added are cleared again when a later
// track or playlist of the same name takes the row over.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "support/temp_dir.hpp"
#include "zadidevi/mixxx/database.hpp"
#include "zadidevi/mixxx/fixture.hpp"
#include "zadidevi/mixxx/write.hpp"

namespace zadidevi::mixxx {
namespace {

namespace fs = std::filesystem;
using base::sql::Value;
using testing_support::TempDir;
using Rows = std::vector<std::vector<Value>>;

const Resolver kNothing = [](const std::string&) -> std::optional<fs::path> { return std::nullopt; };

Rows rows(const fs::path& db_path, const std::string& query) {
  base::sql::Database db = base::sql::Database::open(db_path.string(), base::sql::OpenMode::kReadOnly);
  return db.query(query);
}

Track hot_cue_track(const std::string& id, const std::string& location, const std::string& label) {
  Track t(id, location);
  t.sample_rate = 44100;
  t.cues = {Cue(CueRole::CUE, 1000.0, std::nullopt, 0, label)};
  return t;
}

TEST(MixxxMergedWrite, OverwrittenTracksLoseExactlyTheirOwnCues) {
  TempDir dir;
  const fs::path base = dir / "base/mixxxdb.sqlite";
  std::int64_t a = 0, b = 0, c = 0;
  {
    auto db = mixxx_fixture::make_database(base);
    a = mixxx_fixture::add_row(db, "/m/a.wav");
    b = mixxx_fixture::add_row(db, "/m/b.wav");
    c = mixxx_fixture::add_row(db, "/m/c.wav");
    // In rowid order: a's rows around b's, c's rows around one whose owner is a text, and
    // one whose owner is a fraction.
    const std::vector<std::pair<Value, std::string>> cues = {
        {a, "a1"}, {b, "b1"}, {a, "a2"}, {c, "c1"}, {std::string("3x"), "text owner"}, {c, "c2"},
        {2.5, "fraction owner"}, {a, "a3"}};
    for (const auto& [owner, label] : cues)
      db.run("INSERT INTO cues (track_id, type, position, hotcue, label) VALUES (?, 1, 0, 0, ?)", {owner, label});
  }
  Library lib("new");
  lib.add_track(hot_cue_track("a", "/m/a.wav", "a new"));
  lib.add_track(hot_cue_track("c", "/m/c.wav", "c new"));
  lib.add_track(hot_cue_track("c again", "/m/c.wav", "c newer"));  // takes over the row just written
  lib.add_track(hot_cue_track("n", "/m/n.wav", "n new"));
  lib.add_track(hot_cue_track("n again", "/m/n.wav", "n newer"));  // over a row this write added
  MixxxWriteOptions options;
  options.base_database = base;
  const MixxxWriteResult result = write_mixxx(lib, dir / "out", options, kNothing);
  EXPECT_EQ(result.updated, 4);
  EXPECT_EQ(result.added, 1);

  const fs::path out = dir / "out/mixxxdb.sqlite";
  const std::int64_t n = std::get<std::int64_t>(
      rows(out, "SELECT l.id FROM library l JOIN track_locations tl ON tl.id = l.location WHERE tl.location = "
                "'/m/n.wav'")[0][0]);
  const Rows expected = {{std::int64_t{2}, b, std::string("b1")},
                         {std::int64_t{5}, std::string("3x"), std::string("text owner")},
                         {std::int64_t{7}, 2.5, std::string("fraction owner")},
                         {std::int64_t{9}, a, std::string("a new")},
                         {std::int64_t{11}, c, std::string("c newer")},
                         {std::int64_t{13}, n, std::string("n newer")}};
  EXPECT_EQ(rows(out, "SELECT id, track_id, label FROM cues ORDER BY id"), expected);
  EXPECT_EQ(rows(out, "PRAGMA integrity_check"), (Rows{{std::string("ok")}}));
}

TEST(MixxxMergedWrite, ReplacedPlaylistsLoseExactlyTheirOwnEntries) {
  TempDir dir;
  const fs::path base = dir / "base/mixxxdb.sqlite";
  std::int64_t a = 0, b = 0, c = 0;
  {
    auto db = mixxx_fixture::make_database(base);
    a = mixxx_fixture::add_row(db, "/m/a.wav");
    b = mixxx_fixture::add_row(db, "/m/b.wav");
    c = mixxx_fixture::add_row(db, "/m/c.wav");
    db.run("INSERT INTO Playlists (id, name, position, hidden) VALUES (1, 'Set', 1, 0), (2, 'Other', 2, 0)");
    // In rowid order: Set's entries around Other's and around one whose playlist is a text.
    const std::vector<std::pair<Value, std::int64_t>> entries = {
        {std::int64_t{1}, a}, {std::int64_t{2}, c}, {std::int64_t{1}, b}, {std::string("1x"), a}, {std::int64_t{1}, c}};
    std::int64_t at = 0;
    for (const auto& [playlist, track] : entries)
      db.run("INSERT INTO PlaylistTracks (playlist_id, track_id, position) VALUES (?, ?, ?)", {playlist, track, ++at});
  }
  Library lib("new");
  for (const auto& [id, location] : {std::pair{"a", "/m/a.wav"}, {"b", "/m/b.wav"}, {"c", "/m/c.wav"}}) {
    Track t(id, location);
    t.sample_rate = 44100;
    lib.add_track(t);
  }
  lib.playlists.children.push_back(Playlist{"Set", std::vector<std::string>{"a"}});
  lib.playlists.children.push_back(Playlist{"Set", std::vector<std::string>{"c", "b"}});  // empties the first
  lib.playlists.children.push_back(Playlist{"New", std::vector<std::string>{"a"}});
  MixxxWriteOptions options;
  options.base_database = base;
  options.replace_playlists = true;
  write_mixxx(lib, dir / "out", options, kNothing);

  // The entries the write deleted at the top of the table free their rowids for the next.
  const fs::path out = dir / "out/mixxxdb.sqlite";
  const Rows expected = {{std::int64_t{2}, std::int64_t{2}, c, std::int64_t{2}},
                         {std::int64_t{4}, std::string("1x"), a, std::int64_t{4}},
                         {std::int64_t{5}, std::int64_t{1}, c, std::int64_t{1}},
                         {std::int64_t{6}, std::int64_t{1}, b, std::int64_t{2}},
                         {std::int64_t{7}, std::int64_t{3}, a, std::int64_t{1}}};
  EXPECT_EQ(rows(out, "SELECT id, playlist_id, track_id, position FROM PlaylistTracks ORDER BY id"), expected);
  // The reused playlist is stamped with the time of the write, as the new one is.
  const Rows stamps = rows(out, "SELECT date_modified FROM Playlists WHERE id = 1 UNION ALL "
                                "SELECT date_created FROM Playlists WHERE name = 'New' UNION ALL "
                                "SELECT date_modified FROM Playlists WHERE name = 'New' UNION ALL "
                                "SELECT DISTINCT pl_datetime_added FROM PlaylistTracks WHERE id >= 5");
  ASSERT_EQ(stamps.size(), 4u);
  ASSERT_TRUE(std::holds_alternative<std::string>(stamps[0][0]));
  EXPECT_EQ(std::get<std::string>(stamps[0][0]).size(), 19u);  // YYYY-MM-DDTHH:MM:SS
  EXPECT_EQ(stamps[0][0], stamps[1][0]);
  EXPECT_EQ(stamps[0][0], stamps[2][0]);
  EXPECT_EQ(stamps[0][0], stamps[3][0]);
}

}  // namespace
}  // namespace zadidevi::mixxx
