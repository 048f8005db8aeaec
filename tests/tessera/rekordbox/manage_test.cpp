#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "base/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
namespace manage = tessera::manage;
namespace rb = testing_support::rekordbox;
namespace sql = tessera::sql;
using manage::Record;
using testing_support::ScopedEnv;
using testing_support::TempDir;

using Ids = std::vector<std::string>;

// The record of a track made from an untouched TrackRow with the given id.
Record default_record(const std::string& id) {
  return Record{{"id", id},        {"title", "Titre"},
                {"artist", ""},    {"album", ""},
                {"genre", ""},     {"label", ""},
                {"bpm", 128.0},    {"key", ""},
                {"comment", ""},   {"energy", 0},
                {"year", 2020},    {"rating", 0},
                {"color", "0"},    {"plays", 0},
                {"bitrate", 320},  {"seconds", 300},
                {"added", "2024-03-01"}, {"path", "/Users/dj/Music/Titre.mp3"},
                {"format", "mp3"}, {"stock", "2024-03-01"},
                {"cues", 0},       {"playlists", Record::array()},
                {"mytags", Record::array()}};
}

std::vector<std::string> keys_of(const Record& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.items()) out.push_back(k);
  return out;
}

template <class V>
std::vector<std::string> map_keys(const tessera::OrderedMap<V>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

void insert_cue(sql::Database& db, const std::string& id, const std::string& content, int deleted) {
  db.run("INSERT INTO djmdCue (ID, ContentID, rb_local_deleted, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
         {id, content, std::int64_t{deleted}, std::string(rb::kDefaultStamp), std::string(rb::kDefaultStamp)});
}

void insert_my_tag(sql::Database& db, const std::string& id, const sql::Value& name, const sql::Value& parent,
                   std::int64_t attribute, const sql::Value& seq, int deleted = 0) {
  db.run("INSERT INTO djmdMyTag (ID, Seq, Name, Attribute, ParentID, rb_local_deleted, created_at, updated_at) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
         {id, seq, name, attribute, parent, std::int64_t{deleted}, std::string(rb::kDefaultStamp),
          std::string(rb::kDefaultStamp)});
}

void insert_song_tag(sql::Database& db, const std::string& id, const std::string& content, const std::string& tag,
                     std::int64_t track_no, int deleted = 0) {
  db.run("INSERT INTO djmdSongMyTag (ID, MyTagID, ContentID, TrackNo, rb_local_deleted, created_at, updated_at) "
         "VALUES (?, ?, ?, ?, ?, ?, ?)",
         {id, tag, content, track_no, std::int64_t{deleted}, std::string(rb::kDefaultStamp),
          std::string(rb::kDefaultStamp)});
}

class CollectionCatalog : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv key{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
};

TEST_F(CollectionCatalog, TrackRecordsPassValuesThroughAndTakeTheirDefaults) {
  rb::LibraryBuilder builder(dir / "rb");
  struct Case {
    rb::TrackRow row;
    Record changes;  // the keys that differ from default_record
  };
  const sql::Null null;
  const std::vector<Case> cases = {
      {{}, Record::object()},
      {{.title = " Espacé ", .artist = "  DJ A ", .genre = "  Deep House \t", .key_name = "8A", .album = "Album ",
        .label = " Label"},
       {{"title", " Espacé "}, {"artist", "  DJ A "}, {"album", "Album "}, {"genre", "Deep House"},
        {"label", " Label"}, {"key", "8A"}}},
      {{.bpm_x100 = std::nullopt, .year = std::nullopt}, {{"bpm", 0.0}, {"year", 0}}},
      {{.bpm_x100 = 12650, .year = 0}, {{"bpm", 126.5}, {"year", 0}}},
      {{.comment = std::string("8A - Energy 7")}, {{"comment", "8A - Energy 7"}, {"energy", 7}}},
      {{.comment = std::string("Deep")}, {{"comment", "Deep"}}},
      {{.comment = std::string("")}, Record::object()},
      {{.extra = {{"ColorID", null}}}, Record::object()},
      {{.color_id = "3"}, {{"color", "3"}}},
      {{.extra = {{"ColorID", std::int64_t{5}}}}, {{"color", "5"}}},
      {{.extra = {{"ColorID", std::int64_t{0}}}}, Record::object()},
      {{.play_count = std::int64_t{12}, .bitrate = 0, .length = 0, .rating = 4},
       {{"plays", 12}, {"bitrate", 0}, {"seconds", 0}, {"rating", 4}}},
      {{.created_at = "2023-11-05 08:09:10.000 +00:00", .extra = {{"StockDate", std::string("2022-01-02 03:04:05")}}},
       {{"added", "2023-11-05"}, {"stock", "2022-01-02"}}},
      {{.extra = {{"StockDate", null}, {"created_at", std::string("2024")}}}, {{"added", "2024"}, {"stock", ""}}},
      // Characters, not bytes: "été 2024-01-05" keeps ten code points.
      {{.extra = {{"created_at", std::string("été 2024-01-05")}, {"StockDate", std::string("")}}},
       {{"added", "été 2024-0"}, {"stock", ""}}},
      {{.folder_path = "/Musique/Chanson.FLAC"}, {{"path", "/Musique/Chanson.FLAC"}, {"format", "flac"}}},
      {{.folder_path = "/Musique/sans extension"}, {{"path", "/Musique/sans extension"}, {"format", ""}}},
      {{.folder_path = "/Musique/.cache"}, {{"path", "/Musique/.cache"}, {"format", ""}}},
      {{.folder_path = "/Musique/fin."}, {{"path", "/Musique/fin."}, {"format", ""}}},
      {{.folder_path = "/Musi.que/a.b.Mp3"}, {{"path", "/Musi.que/a.b.Mp3"}, {"format", "mp3"}}},
      {{.extra = {{"FolderPath", null}}}, {{"path", ""}, {"format", ""}}},
      {{.extra = {{"Title", null}}}, {{"title", ""}}},
      // Values pass with the type the database gives them.
      {{.rating = 0, .extra = {{"ReleaseYear", std::string("MMXXI")}, {"Rating", 2.5}}},
       {{"year", "MMXXI"}, {"rating", 2.5}}},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(builder.add_track(c.row));
  builder.add_track({.title = "Effacé", .deleted = true});
  const fs::path db = builder.write();
  {
    auto connection = rb::open_library(db);
    insert_cue(connection, "c1", ids[0], 0);
    insert_cue(connection, "c2", ids[0], 0);
    insert_cue(connection, "c3", ids[0], 1);
    insert_cue(connection, "c4", ids[1], 0);
  }

  const manage::Catalog catalog = manage::read_catalog(db, dir / "work");
  ASSERT_EQ(map_keys(catalog.tracks), ids);  // the deleted track is absent, the order is the query's
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Record expected = default_record(ids[i]);
    for (const auto& [k, v] : cases[i].changes.items()) expected[k] = v;
    if (i == 0) expected["cues"] = 2;
    if (i == 1) expected["cues"] = 1;
    const Record& got = catalog.tracks.at(ids[i]);
    EXPECT_EQ(got.dump(), expected.dump()) << "case " << i;
    EXPECT_EQ(keys_of(got), keys_of(default_record("x"))) << "case " << i;
  }
  EXPECT_TRUE(catalog.tracks.at(ids[2])["bpm"].is_number_float());
  EXPECT_TRUE(catalog.tracks.at(ids[7])["color"].is_string());
}

TEST_F(CollectionCatalog, EntriesNodesAndMemberships) {
  rb::LibraryBuilder builder(dir / "rb");
  for (const char* id : {"1", "2", "3"}) builder.add_track({.id = id});
  builder.add_track({.id = "9", .deleted = true});
  builder.add_playlist({.id = "10", .name = "Soirée", .seq = 1});
  builder.add_playlist({.id = "11", .name = "Dossier", .attribute = 1, .seq = 2});
  builder.add_playlist({.id = "12", .name = "Dedans", .parent_id = "11", .seq = 1});
  builder.add_playlist({.id = "13", .name = "Intelligente", .attribute = 4, .seq = 3, .smart_list = "<x/>"});
  builder.add_playlist({.id = "14", .name = "Effacée", .seq = 4, .deleted = true});
  builder.add_playlist({.id = "15", .name = "", .seq = 5, .extra = {{"ParentID", sql::Null{}}, {"Name", sql::Null{}}}});
  builder.add_playlist({.id = "16", .name = "Sans rang", .extra = {{"Seq", sql::Null{}}}});
  // Playlist 10: 1, 2, 1 by TrackNo, with a deleted track and a deleted entry between them.
  builder.add_entry({.playlist_id = "10", .content_id = "1", .track_no = 3, .id = "103"});
  builder.add_entry({.playlist_id = "10", .content_id = "2", .track_no = 2, .id = "102"});
  builder.add_entry({.playlist_id = "10", .content_id = "1", .track_no = 1, .id = "101"});
  builder.add_entry({.playlist_id = "10", .content_id = "9", .track_no = 4, .id = "104"});
  builder.add_entry({.playlist_id = "10", .content_id = "3", .track_no = 5, .deleted = true, .id = "105"});
  // Equal TrackNo: the row id decides.
  builder.add_entry({.playlist_id = "12", .content_id = "3", .track_no = 1, .id = "122"});
  builder.add_entry({.playlist_id = "12", .content_id = "2", .track_no = 1, .id = "121"});
  builder.add_entry({.playlist_id = "13", .content_id = "3", .track_no = 1, .id = "131"});
  builder.add_entry({.playlist_id = "14", .content_id = "1", .track_no = 1, .id = "141"});
  const fs::path db = builder.write();

  const manage::Catalog catalog = manage::read_catalog(db, dir / "work");
  ASSERT_EQ(map_keys(catalog.entries), (Ids{"10", "12", "13"}));
  EXPECT_EQ(catalog.entries.at("10"), (Ids{"1", "2", "1"}));
  EXPECT_EQ(catalog.entries.at("12"), (Ids{"2", "3"}));
  EXPECT_EQ(catalog.entries.at("13"), (Ids{"3"}));

  const std::string root(manage::ROOT);
  const std::vector<manage::Node> nodes = {
      {"16", "Sans rang", root, false, 0, 0},  {"10", "Soirée", root, false, 1, 3}, {"12", "Dedans", "11", false, 1, 2},
      {"11", "Dossier", root, true, 2, 0},     {"15", "", root, false, 5, 0},
  };
  EXPECT_EQ(catalog.nodes, nodes);

  struct Case {
    std::string track;
    Ids playlists;
  };
  const std::vector<Case> cases = {{"1", {"10", "10"}}, {"2", {"10", "12"}}, {"3", {"12", "13"}}};
  const auto memberships = catalog.memberships();
  ASSERT_EQ(map_keys(memberships), (Ids{"1", "2", "3"}));
  for (const auto& c : cases) {
    EXPECT_EQ(catalog.tracks.at(c.track)["playlists"].get<Ids>(), c.playlists) << c.track;
    EXPECT_EQ(memberships.at(c.track), c.playlists) << c.track;
  }
}

TEST_F(CollectionCatalog, MembershipsFollowEntriesNotTrackRecords) {
  manage::Catalog catalog;
  catalog.tracks.insert_or_assign("1", Record{{"id", "1"}, {"playlists", Record::array()}});
  catalog.tracks.insert_or_assign("2", Record{{"id", "2"}, {"playlists", Record::array()}});
  catalog.entries.insert_or_assign("s", Ids{"2", "1", "2"});
  catalog.entries.insert_or_assign("p", Ids{"1"});
  const auto memberships = catalog.memberships();
  ASSERT_EQ(map_keys(memberships), (Ids{"2", "1"}));
  EXPECT_EQ(memberships.at("2"), (Ids{"s", "s"}));
  EXPECT_EQ(memberships.at("1"), (Ids{"s", "p"}));
  EXPECT_TRUE(catalog.tracks.at("1")["playlists"].empty());
  EXPECT_TRUE(manage::Catalog{}.memberships().empty());
}

// A library with two tracks (one deleted) and My Tags written after the builder.
fs::path tagged_library(const TempDir& dir) {
  rb::LibraryBuilder builder(dir / "rb");
  builder.add_track({.id = "1"});
  builder.add_track({.id = "2"});
  builder.add_track({.id = "3", .deleted = true});
  builder.set_local_update_count(42);
  const fs::path db = builder.write();
  auto c = rb::open_library(db);
  insert_my_tag(c, "100", std::string("Genre"), std::string("root"), 1, std::int64_t{1});
  insert_my_tag(c, "101", std::string("Chaud"), std::string("100"), 0, std::int64_t{2});
  insert_my_tag(c, "102", std::string("Froid"), std::string("100"), 0, std::int64_t{1});
  insert_my_tag(c, "103", sql::Null{}, sql::Null{}, 0, sql::Null{});
  insert_my_tag(c, "104", std::string("Effacé"), std::string("100"), 0, std::int64_t{3}, 1);
  insert_song_tag(c, "s1", "1", "101", 2);
  insert_song_tag(c, "s2", "1", "102", 1);
  insert_song_tag(c, "s3", "2", "101", 3);
  insert_song_tag(c, "s4", "2", "104", 4);     // its My Tag is deleted
  insert_song_tag(c, "s5", "2", "102", 5, 1);  // deleted
  insert_song_tag(c, "s6", "3", "101", 6);     // its track is deleted
  insert_song_tag(c, "s7", "77", "101", 7);    // no such track
  return db;
}

TEST_F(CollectionCatalog, MyTagsOfTheLibraryAndOfEachTrack) {
  const fs::path db = tagged_library(dir);
  const manage::Catalog catalog = manage::read_catalog(db, dir / "work");
  EXPECT_EQ(catalog.tracks.at("1")["mytags"].get<Ids>(), (Ids{"102", "101"}));
  EXPECT_EQ(catalog.tracks.at("2")["mytags"].get<Ids>(), (Ids{"101"}));
  // ORDER BY ParentID, Seq: NULL parents first, then the texts "100" and "root".
  const Record expected = Record::array({
      Record{{"id", "103"}, {"name", ""}, {"parent", "root"}, {"is_column", false}, {"seq", 0}},
      Record{{"id", "102"}, {"name", "Froid"}, {"parent", "100"}, {"is_column", false}, {"seq", 1}},
      Record{{"id", "101"}, {"name", "Chaud"}, {"parent", "100"}, {"is_column", false}, {"seq", 2}},
      Record{{"id", "100"}, {"name", "Genre"}, {"parent", "root"}, {"is_column", true}, {"seq", 1}},
  });
  EXPECT_EQ(Record(catalog.mytags).dump(), expected.dump());
}

TEST_F(CollectionCatalog, AFailingMyTagStepLeavesTheRestWhole) {
  struct Case {
    const char* name;
    const char* damage;
    Ids track_one;  // the ids already given to track 1 stay
  };
  const std::vector<Case> cases = {
      {"no tables", "DROP TABLE djmdSongMyTag; DROP TABLE djmdMyTag;", {}},
      {"second query fails", "ALTER TABLE djmdMyTag RENAME COLUMN Seq TO Rang;", {"102", "101"}},
  };
  const fs::path db = tagged_library(dir);
  for (const auto& c : cases) {
    auto connection = rb::open_library(db);
    sql::Transaction tx(connection);
    connection.exec(c.damage);
    const manage::Catalog catalog = manage::load_catalog(connection);
    EXPECT_TRUE(catalog.mytags.empty()) << c.name;
    EXPECT_EQ(map_keys(catalog.tracks), (Ids{"1", "2"})) << c.name;
    EXPECT_EQ(catalog.tracks.at("1")["mytags"].get<Ids>(), c.track_one) << c.name;
    EXPECT_EQ(catalog.counter, std::optional<std::int64_t>(42)) << c.name;
    EXPECT_FALSE(catalog.write_refusal) << c.name;
    // The caller's transaction is still its own.
    EXPECT_TRUE(connection.in_transaction()) << c.name;
    tx.rollback();
  }
}

TEST_F(CollectionCatalog, CounterAndWriteRefusal) {
  rb::LibraryBuilder builder(dir / "rb");
  builder.add_track({.id = "1"});
  builder.set_local_update_count(42);
  const fs::path db = builder.write();
  struct Case {
    const char* name;
    std::string change;
    std::optional<std::int64_t> counter;
    std::optional<std::string> refusal;
  };
  const std::string head = "Cette version de la base rekordbox (";
  const std::string tail = ") n'a pas encore été validée par l'application : lecture seule, rien n'est écrit. "
                           "Versions validées : 6000.";
  const std::vector<Case> cases = {
      {"validated", "", 42, std::nullopt},
      {"other version", "UPDATE djmdProperty SET DBVersion = '6001'", 42, head + "6001" + tail},
      {"two rows",
       "INSERT INTO djmdProperty (DBID, DBVersion, created_at, updated_at) SELECT 'x', DBVersion, created_at, "
       "updated_at FROM djmdProperty",
       42, head + "6000, 6000" + tail},
      {"no row", "DELETE FROM djmdProperty", 42, head + "inconnue" + tail},
      {"no counter", "DELETE FROM agentRegistry WHERE registry_id = 'localUpdateCount'", std::nullopt, std::nullopt},
      {"other registry rows only",
       "UPDATE agentRegistry SET registry_id = 'lastUpdateCount' WHERE registry_id = 'localUpdateCount'",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto connection = rb::open_library(db);
    sql::Transaction tx(connection);
    if (!c.change.empty()) connection.exec(c.change);
    const manage::Catalog catalog = manage::load_catalog(connection);
    EXPECT_EQ(catalog.counter, c.counter) << c.name;
    EXPECT_EQ(catalog.write_refusal, c.refusal) << c.name;
    tx.rollback();
  }
}

TEST_F(CollectionCatalog, LoadErrorsReachTheCallerUnchanged) {
  rb::LibraryBuilder builder(dir / "rb");
  builder.add_track({.id = "1"});
  const fs::path db = builder.write();
  auto connection = rb::open_library(db);
  connection.exec("DROP TABLE djmdCue");
  EXPECT_THROW(manage::load_catalog(connection), sql::Error);
}

TEST_F(CollectionCatalog, ReadsAPrivateCopyInTheWorkFolder) {
  rb::LibraryBuilder builder(dir / "rb");
  builder.add_track({.id = "1"});
  const fs::path db = builder.write();
  builder.then_in_wal("UPDATE djmdContent SET Title = 'Dans le journal' WHERE ID = '1'");
  testing_support::write_file(dir / "work" / "ancien.txt", "x");
  testing_support::write_file(dir / "work" / "sous" / "autre.txt", "y");

  const manage::Catalog catalog = manage::read_catalog(db, dir / "work");
  EXPECT_EQ(catalog.tracks.at("1")["title"], "Dans le journal");
  EXPECT_FALSE(fs::exists(dir / "work" / "ancien.txt"));
  EXPECT_FALSE(fs::exists(dir / "work" / "sous"));
  EXPECT_TRUE(fs::exists(dir / "work" / "master.db"));
  // The live library is untouched: its journal is still apart.
  EXPECT_TRUE(fs::exists(dir / "rb" / "master.db-wal"));
}

TEST_F(CollectionCatalog, ReadRefusalsNameTheCause) {
  struct Case {
    const char* name;
    std::string prefix;
    bool nested_sql;
  };
  rb::LibraryBuilder good(dir / "good");
  good.add_track({.id = "1"});
  good.write();
  rb::LibraryBuilder other_key(dir / "other", "une-autre-cle");
  other_key.add_track({.id = "1"});
  other_key.write();
  testing_support::write_file(dir / "garbage" / "master.db", std::string(4096, 'z'));
  rb::LibraryBuilder no_tracks(dir / "broken");
  no_tracks.add_track({.id = "1"});
  no_tracks.write();
  rb::open_library(dir / "broken" / "master.db").exec("DROP TABLE djmdContent");

  const std::vector<std::pair<fs::path, Case>> cases = {
      {dir / "absent" / "master.db",
       {"missing", "Base Rekordbox introuvable : " + (dir / "absent" / "master.db").string(), false}},
      {dir / "other" / "master.db", {"wrong key", "Base Rekordbox illisible : ", true}},
      {dir / "garbage" / "master.db", {"not a database", "Base Rekordbox illisible : ", true}},
      {dir / "broken" / "master.db", {"missing table", "Base Rekordbox illisible : no such table", true}},
  };
  for (const auto& [path, c] : cases) {
    try {
      manage::read_catalog(path, dir / "work");
      ADD_FAILURE() << c.name << ": no refusal";
    } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << c.name << ": " << e.what();
      bool nested = false;
      try {
        std::rethrow_if_nested(e);
      } catch (const sql::Error&) {
        nested = true;
      }
      EXPECT_EQ(nested, c.nested_sql) << c.name;
    }
  }

  ScopedEnv unset("REKORDBOX_MASTER_DB_KEY", nullptr);
  try {
    manage::read_catalog(dir / "good" / "master.db", dir / "work");
    ADD_FAILURE() << "read without a key";
  } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("REKORDBOX_MASTER_DB_KEY"), std::string::npos) << e.what();
  }
}

TEST(CollectionCatalogFormat, LowerCaseExtensionOfTheFileName) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"/a/b.mp3", "mp3"},
      {"/a/b.WAV", "wav"},
      {"/a/b.Ünï", "ünï"},
      {"b.flac", "flac"},
      {"/a/noext", ""},
      {"/a/.hidden", ""},
      {"/a/ends.", ""},
      {"/a/x.y.AIFF", "aiff"},
      {"/a.dir/noext", ""},
      {"/a/b.m4a/", "m4a"},
      {"/a/b.m4a//", "m4a"},
      {"/", ""},
      {".", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(manage::format_of(c.path), c.expected) << c.path;
}

}  // namespace
