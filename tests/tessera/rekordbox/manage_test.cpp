/*
 * Checks what a rekordbox database becomes once it is read into a manage::Catalog: track records,
 * playlist nodes and entries, My Tags, the update counter and the write refusal. A LibraryBuilder
 * writes a library under a temporary folder, SQL run through open_library adds or damages rows,
 * and the resulting catalogue is compared with expected values. read_catalog takes a path and a
 * work folder, reads a copy there and reports failures as RekordboxUnavailable. load_catalog takes
 * a connection the test already holds, so a change can be tried inside a transaction and rolled
 * back. The key must be in the environment before read_catalog is called.
 */
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "base/sqlite.hpp"

namespace tessera::manage {

// A failing comparison shows every field, each cell with its type.
void PrintTo(const Cell& cell, std::ostream* out) {
  // The value alone would be ambiguous: a real 128.0 streams as "128", just like the integer 128.
  // The suffix from index() tells them apart in a failure message.
  std::visit([out](const auto& v) { *out << v; }, cell);
  *out << "(" << (cell.index() == 0 ? "text" : cell.index() == 1 ? "integer" : "real") << ")";
}
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of CatalogTrack. A field added to the record needs a line here, or a mismatch in it would print
// two records that look the same.
void PrintTo(const CatalogTrack& t, std::ostream* out) {
  const auto c = [out](const char* name, const Cell& cell) {
    *out << " " << name << "=";
    PrintTo(cell, out);
  };
  *out << "{id=" << t.id;
  c("title", t.title);
  c("artist", t.artist);
  c("album", t.album);
  c("genre", t.genre);
  c("label", t.label);
  *out << " bpm=" << t.bpm;
  c("key", t.key);
  c("comment", t.comment);
  *out << " energy=" << t.energy;
  c("year", t.year);
  c("rating", t.rating);
  *out << " color=" << t.color;
  c("plays", t.plays);
  c("bitrate", t.bitrate);
  c("seconds", t.seconds);
  *out << " added=" << t.added;
  c("path", t.path);
  // Every id is followed by a comma, so an empty list prints nothing after "=" while a list
  // holding one empty id prints ",".
  const auto ids = [out](const char* name, const std::vector<std::string>& list) {
    *out << " " << name << "=";
    for (const auto& id : list) *out << id << ",";
  };
  *out << " format=" << t.format << " stock=" << t.stock << " cues=" << t.cues;
  ids("playlists", t.playlists);
  ids("mytags", t.mytags);
  *out << "}";
}

}  // namespace tessera::manage

namespace {

namespace fs = std::filesystem;
namespace manage = tessera::manage;
namespace rb = testing_support::rekordbox;
namespace sql = base::sql;
using manage::Cell;
using manage::CatalogTrack;
using testing_support::ScopedEnv;
using testing_support::TempDir;

using Ids = std::vector<std::string>;

// The track made from an untouched TrackRow with the given id.
CatalogTrack default_track(const std::string& id) {
  // The values set here mirror what the builder writes for a row with no field given; the rest
  // keep the defaults of CatalogTrack. If the builder's row defaults change, this has to follow,
  // since whole records are compared.
  CatalogTrack t;
  t.id = id;
  t.title = "Titre";
  t.bpm = 128.0;
  // The integer type matters: two cells that hold different alternatives are unequal even when
  // their numbers agree.
  t.year = std::int64_t{2020};
  t.bitrate = std::int64_t{320};
  t.seconds = std::int64_t{300};
  t.added = "2024-03-01";
  t.path = "/Users/dj/Music/Titre.mp3";
  t.format = "mp3";
  t.stock = "2024-03-01";
  return t;
}

template <class V>
std::vector<std::string> map_keys(const base::OrderedMap<V>& m) {
  // Keys come out in iteration order, so comparing the result checks the order of the map as well
  // as its content.
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

void insert_cue(base::sql::Database& db, const std::string& id, const std::string& content, int deleted) {
  // The row goes in by plain SQL after the builder has written the file. A non-zero `deleted`
  // marks it as removed without taking it out of the table.
  db.run("INSERT INTO djmdCue (ID, ContentID, rb_local_deleted, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
         {id, content, std::int64_t{deleted}, std::string(rb::kDefaultStamp), std::string(rb::kDefaultStamp)});
}

void insert_my_tag(base::sql::Database& db, const std::string& id, const base::sql::Value& name, const base::sql::Value& parent,
                   std::int64_t attribute, const base::sql::Value& seq, int deleted = 0) {
  // Name, parent and Seq are taken as database values rather than strings or integers so that a
  // test can store NULL in them. An attribute of 1 is what the tests expect to come back as a
  // group.
  db.run("INSERT INTO djmdMyTag (ID, Seq, Name, Attribute, ParentID, rb_local_deleted, created_at, updated_at) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
         {id, seq, name, attribute, parent, std::int64_t{deleted}, std::string(rb::kDefaultStamp),
          std::string(rb::kDefaultStamp)});
}

void insert_song_tag(base::sql::Database& db, const std::string& id, const std::string& content, const std::string& tag,
                     std::int64_t track_no, int deleted = 0) {
  // The content and tag ids are written as given, which lets a test point at a deleted tag or at a
  // track that does not exist.
  db.run("INSERT INTO djmdSongMyTag (ID, MyTagID, ContentID, TrackNo, rb_local_deleted, created_at, updated_at) "
         "VALUES (?, ?, ?, ?, ?, ?, ?)",
         {id, tag, content, track_no, std::int64_t{deleted}, std::string(rb::kDefaultStamp),
          std::string(rb::kDefaultStamp)});
}

// GoogleTest builds a new fixture object for each test, so no library or work folder is shared
// between them, and the key is set before the body runs.
class CollectionCatalog : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv key{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
};

TEST_F(CollectionCatalog, TrackRecordsPassValuesThroughAndTakeTheirDefaults) {
  rb::LibraryBuilder builder(dir / "rb");
  struct Case {
    rb::TrackRow row;
    std::function<void(CatalogTrack&)> changes;  // the fields that differ from default_track
  };
  const auto same = [](CatalogTrack&) {};
  const base::sql::Null null;
  // Some rows are referred to by position further down: the first two receive cues, the third has
  // its year's type checked, and the last has its rating's type checked. Add new rows between
  // those.
  const std::vector<Case> cases = {
      {{}, same},
      {{.title = " Espacé ", .artist = "  DJ A ", .genre = "  Deep House \t", .key_name = "8A", .album = "Album ",
        .label = " Label"},
       [](CatalogTrack& t) {
         // Genre is the one text trimmed here: "  Deep House \t" becomes "Deep House", while
         // title, artist, album and label keep their outer spaces.
         t.title = " Espacé ";
         t.artist = "  DJ A ";
         t.album = "Album ";
         t.genre = "Deep House";
         t.label = " Label";
         t.key = "8A";
       }},
      {{.bpm_x100 = std::nullopt, .year = std::nullopt},
       [](CatalogTrack& t) {
         // NULL tempo and NULL year both read as zero, the year as an integer cell.
         t.bpm = 0.0;
         t.year = std::int64_t{0};
       }},
      {{.bpm_x100 = 12650, .year = 0},
       [](CatalogTrack& t) {
         // The tempo is stored in hundredths: 12650 / 100 = 126.5.
         t.bpm = 126.5;
         t.year = std::int64_t{0};
       }},
      {{.comment = std::string("8A - Energy 7")},
       [](CatalogTrack& t) {
         // The energy is taken out of the comment text, 7 from "8A - Energy 7", and the comment
         // itself stays whole. The next row, "Deep", has no such mark and leaves the energy at its
         // default.
         t.comment = "8A - Energy 7";
         t.energy = 7;
       }},
      {{.comment = std::string("Deep")}, [](CatalogTrack& t) { t.comment = "Deep"; }},
      {{.comment = std::string("")}, same},
      {{.extra = {{"ColorID", null}}}, same},
      {{.color_id = "3"}, [](CatalogTrack& t) { t.color = "3"; }},
      {{.extra = {{"ColorID", std::int64_t{5}}}}, [](CatalogTrack& t) { t.color = "5"; }},
      {{.extra = {{"ColorID", std::int64_t{0}}}}, same},
      {{.play_count = std::int64_t{12}, .bitrate = 0, .length = 0, .rating = 4},
       [](CatalogTrack& t) {
         t.plays = std::int64_t{12};
         t.bitrate = std::int64_t{0};
         t.seconds = std::int64_t{0};
         t.rating = std::int64_t{4};
       }},
      {{.created_at = "2023-11-05 08:09:10.000 +00:00", .extra = {{"StockDate", std::string("2022-01-02 03:04:05")}}},
       [](CatalogTrack& t) {
         // Both stamps are cut to their first ten characters, the day: "2023-11-05 08:09:10.000
         // +00:00" gives "2023-11-05".
         t.added = "2023-11-05";
         t.stock = "2022-01-02";
       }},
      {{.extra = {{"StockDate", null}, {"created_at", std::string("2024")}}},
       [](CatalogTrack& t) {
         // A stamp shorter than ten characters is kept as it is, and a NULL one gives an empty
         // text.
         t.added = "2024";
         t.stock = "";
       }},
      // A time stamp of the number 0 is none, as the other cells' 0 (created_at keeps numbers
      // as numbers, where StockDate, a text column, would hold the text "0").
      {{.extra = {{"created_at", std::int64_t{0}}}}, [](CatalogTrack& t) { t.added = ""; }},
      // Characters, not bytes: "été 2024-01-05" keeps ten code points.
      {{.extra = {{"created_at", std::string("été 2024-01-05")}, {"StockDate", std::string("")}}},
       [](CatalogTrack& t) {
         // "été " is four characters and "2024-0" six more. Cutting at ten bytes would stop at
         // "été 2024", since each "é" takes two bytes in UTF-8.
         t.added = "été 2024-0";
         t.stock = "";
       }},
      {{.folder_path = "/Musique/Chanson.FLAC"},
       [](CatalogTrack& t) {
         t.path = "/Musique/Chanson.FLAC";
         t.format = "flac";
       }},
      {{.folder_path = "/Musique/sans extension"},
       [](CatalogTrack& t) {
         t.path = "/Musique/sans extension";
         t.format = "";
       }},
      {{.folder_path = "/Musique/.cache"},
       [](CatalogTrack& t) {
         // A leading dot makes a hidden name, not an extension, so the format is empty.
         t.path = "/Musique/.cache";
         t.format = "";
       }},
      {{.folder_path = "/Musique/fin."},
       [](CatalogTrack& t) {
         t.path = "/Musique/fin.";
         t.format = "";
       }},
      {{.folder_path = "/Musi.que/a.b.Mp3"},
       [](CatalogTrack& t) {
         // Only the last dot of the file name counts: the one in the folder "Musi.que" and the one
         // after "a" are passed over.
         t.path = "/Musi.que/a.b.Mp3";
         t.format = "mp3";
       }},
      {{.extra = {{"FolderPath", null}}},
       [](CatalogTrack& t) {
         t.path = "";
         t.format = "";
       }},
      {{.extra = {{"Title", null}}}, [](CatalogTrack& t) { t.title = ""; }},
      // Values pass with the type the database gives them.
      {{.rating = 0, .extra = {{"ReleaseYear", std::string("MMXXI")}, {"Rating", 2.5}}},
       [](CatalogTrack& t) {
         // An entry in `extra` wins over the field for the same column: rating 0 is given, yet the
         // stored value is 2.5. The year arrives as a text cell and the rating as a real.
         t.year = "MMXXI";
         t.rating = 2.5;
       }},
  };
  // The rows carry no id, so the builder gives one; ids[i] then belongs to cases[i]. The deleted
  // track is added afterwards and its id is left out of the list.
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(builder.add_track(c.row));
  builder.add_track({.title = "Effacé", .deleted = true});
  const fs::path db = builder.write();
  {
    // The inner block ends this connection before the catalogue is read from the same file. Track
    // 0 gets two live cues and a deleted one, so its count must be 2.
    auto connection = rb::open_library(db);
    insert_cue(connection, "c1", ids[0], 0);
    insert_cue(connection, "c2", ids[0], 0);
    insert_cue(connection, "c3", ids[0], 1);
    insert_cue(connection, "c4", ids[1], 0);
  }

  const manage::Catalog catalog = manage::read_catalog(db, dir / "work");
  ASSERT_EQ(map_keys(catalog.tracks), ids);  // the deleted track is absent, the order is the query's
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each expected record starts from the default and takes only its own changes. Cues are set
    // apart by index because they come from djmdCue, not from the track row.
    CatalogTrack expected = default_track(ids[i]);
    cases[i].changes(expected);
    if (i == 0) expected.cues = 2;
    if (i == 1) expected.cues = 1;
    EXPECT_EQ(catalog.tracks.at(ids[i]), expected) << "case " << i;
  }
  // An integer that is 0 and one that is not keep the integer type; a real stays a real.
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(catalog.tracks.at(ids[2]).year));
  EXPECT_TRUE(std::holds_alternative<double>(catalog.tracks.at(ids.back()).rating));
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
  // `extra` puts NULL in the parent and the name; the node is expected under the root with an
  // empty name.
  builder.add_playlist({.id = "15", .name = "", .seq = 5, .extra = {{"ParentID", base::sql::Null{}}, {"Name", base::sql::Null{}}}});
  // A NULL Seq reads as 0, which places this playlist ahead of those with Seq 1 and above.
  builder.add_playlist({.id = "16", .name = "Sans rang", .extra = {{"Seq", base::sql::Null{}}}});
  // Playlist 10: 1, 2, 1 by TrackNo, with a deleted track and a deleted entry between them.
  builder.add_entry({.playlist_id = "10", .content_id = "1", .track_no = 3, .id = "103"});
  builder.add_entry({.playlist_id = "10", .content_id = "2", .track_no = 2, .id = "102"});
  builder.add_entry({.playlist_id = "10", .content_id = "1", .track_no = 1, .id = "101"});
  builder.add_entry({.playlist_id = "10", .content_id = "9", .track_no = 4, .id = "104"});
  builder.add_entry({.playlist_id = "10", .content_id = "3", .track_no = 5, .deleted = true, .id = "105"});
  // Equal TrackNo: the row id decides.
  builder.add_entry({.playlist_id = "12", .content_id = "3", .track_no = 1, .id = "122"});
  // Row 122 was added before 121, so an order taken from insertion would give 3, 2 instead of the
  // expected 2, 3.
  builder.add_entry({.playlist_id = "12", .content_id = "2", .track_no = 1, .id = "121"});
  builder.add_entry({.playlist_id = "13", .content_id = "3", .track_no = 1, .id = "131"});
  builder.add_entry({.playlist_id = "14", .content_id = "1", .track_no = 1, .id = "141"});
  const fs::path db = builder.write();

  const manage::Catalog catalog = manage::read_catalog(db, dir / "work");
  // A playlist has a key only when it has a live entry: 11, 15 and 16 are absent, and so is the
  // deleted 14 although a row points at it. The smart playlist 13 is kept here.
  ASSERT_EQ(map_keys(catalog.entries), (Ids{"10", "12", "13"}));
  EXPECT_EQ(catalog.entries.at("10"), (Ids{"1", "2", "1"}));
  EXPECT_EQ(catalog.entries.at("12"), (Ids{"2", "3"}));
  EXPECT_EQ(catalog.entries.at("13"), (Ids{"3"}));

  const std::string root(manage::ROOT);
  const std::vector<manage::Node> nodes = {
      {"16", "Sans rang", root, false, 0, 0},  {"10", "Soirée", root, false, 1, 3}, {"12", "Dedans", "11", false, 1, 2},
      {"11", "Dossier", root, true, 2, 0},     {"15", "", root, false, 5, 0},
  };
  // Nodes follow Seq across all parents, so 12, inside folder 11, comes before the folder itself.
  // The last number counts entries, repeats included: 3 for playlist 10. The smart playlist 13 and
  // the deleted 14 have no node.
  EXPECT_EQ(catalog.nodes, nodes);

  struct Case {
    std::string track;
    Ids playlists;
  };
  // A playlist is named once per entry, not once per track: track 1 is in playlist 10 twice and so
  // lists it twice.
  const std::vector<Case> cases = {{"1", {"10", "10"}}, {"2", {"10", "12"}}, {"3", {"12", "13"}}};
  const auto memberships = catalog.memberships();
  ASSERT_EQ(map_keys(memberships), (Ids{"1", "2", "3"}));
  for (const auto& c : cases) {
    EXPECT_EQ(catalog.tracks.at(c.track).playlists, c.playlists) << c.track;
    EXPECT_EQ(memberships.at(c.track), c.playlists) << c.track;
  }
}

TEST_F(CollectionCatalog, MembershipsFollowEntriesNotTrackRecords) {
  manage::Catalog catalog;
  catalog.tracks.insert_or_assign("1", CatalogTrack{.id = "1"});
  catalog.tracks.insert_or_assign("2", CatalogTrack{.id = "2"});
  catalog.entries.insert_or_assign("s", Ids{"2", "1", "2"});
  catalog.entries.insert_or_assign("p", Ids{"1"});
  const auto memberships = catalog.memberships();
  // Keys appear in the order the entries first mention them: "s" begins with 2, so 2 precedes 1
  // even though track 1 was recorded first.
  ASSERT_EQ(map_keys(memberships), (Ids{"2", "1"}));
  EXPECT_EQ(memberships.at("2"), (Ids{"s", "s"}));
  EXPECT_EQ(memberships.at("1"), (Ids{"s", "p"}));
  // memberships() returns a new map and leaves the playlists field of the records alone.
  EXPECT_TRUE(catalog.tracks.at("1").playlists.empty());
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
  // Ids, Seq and TrackNo disagree on purpose: tag 101 has Seq 2 and 102 has Seq 1, and the links
  // s1 and s2 of track 1 have TrackNo 2 and 1. An order taken from ids or insertion would
  // therefore show.
  insert_my_tag(c, "100", std::string("Genre"), std::string("root"), 1, std::int64_t{1});
  insert_my_tag(c, "101", std::string("Chaud"), std::string("100"), 0, std::int64_t{2});
  insert_my_tag(c, "102", std::string("Froid"), std::string("100"), 0, std::int64_t{1});
  insert_my_tag(c, "103", base::sql::Null{}, base::sql::Null{}, 0, base::sql::Null{});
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
  // Track 1 gets 102 before 101, its lower TrackNo first. Track 2 keeps only 101, since its other
  // two links lead to a deleted tag or are deleted themselves.
  EXPECT_EQ(catalog.tracks.at("1").mytags, (Ids{"102", "101"}));
  EXPECT_EQ(catalog.tracks.at("2").mytags, (Ids{"101"}));
  // ORDER BY ParentID, Seq: NULL parents first, then the texts "100" and "root".
  const std::vector<manage::MyTag> expected = {
      {"103", std::string(""), "root", false, std::int64_t{0}},
      {"102", std::string("Froid"), "100", false, std::int64_t{1}},
      {"101", std::string("Chaud"), "100", false, std::int64_t{2}},
      {"100", std::string("Genre"), "root", true, std::int64_t{1}},
  };
  // The NULLs of tag 103 become an empty name, the parent "root" and Seq 0, but sorting uses the
  // stored values, which is why it stands apart from tag 100. The deleted tag 104 is absent.
  EXPECT_EQ(catalog.mytags, expected);
}

TEST_F(CollectionCatalog, AFailingMyTagStepLeavesTheRestWhole) {
  struct Case {
    const char* name;
    const char* damage;
    Ids track_one;  // the ids already given to track 1 stay
  };
  // Renaming Seq breaks the query that lists the tags but not the earlier one that links them to
  // tracks. Track 1 therefore keeps its two ids while the list of tags stays empty.
  const std::vector<Case> cases = {
      {"no tables", "DROP TABLE djmdSongMyTag; DROP TABLE djmdMyTag;", {}},
      {"second query fails", "ALTER TABLE djmdMyTag RENAME COLUMN Seq TO Rang;", {"102", "101"}},
  };
  const fs::path db = tagged_library(dir);
  for (const auto& c : cases) {
    auto connection = rb::open_library(db);
    // SQLite can roll back DROP and ALTER, so the damage stays inside this transaction and the
    // next case finds the same library whole. load_catalog must use this connection to see the
    // uncommitted change.
    base::sql::Transaction tx(connection);
    connection.exec(c.damage);
    const manage::Catalog catalog = manage::load_catalog(connection);
    EXPECT_TRUE(catalog.mytags.empty()) << c.name;
    EXPECT_EQ(map_keys(catalog.tracks), (Ids{"1", "2"})) << c.name;
    EXPECT_EQ(catalog.tracks.at("1").mytags, c.track_one) << c.name;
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
  // A missing counter gives no value and no refusal, whereas the version decides the refusal
  // alone. Two rows are refused even if both say 6000, the versions being joined as "6000, 6000";
  // with no row the text says "inconnue".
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
    base::sql::Transaction tx(connection);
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
  // Unlike the My Tag tables, the cue table is required: its absence ends the load. load_catalog
  // lets the database error out as it is, while read_catalog wraps such errors in
  // RekordboxUnavailable.
  connection.exec("DROP TABLE djmdCue");
  EXPECT_THROW(manage::load_catalog(connection), base::sql::Error);
}

TEST_F(CollectionCatalog, ReadsAPrivateCopyInTheWorkFolder) {
  rb::LibraryBuilder builder(dir / "rb");
  builder.add_track({.id = "1"});
  const fs::path db = builder.write();
  // The new title sits in the write-ahead journal, not yet in master.db. Reading it back shows
  // that the journal's content reaches the copy.
  builder.then_in_wal("UPDATE djmdContent SET Title = 'Dans le journal' WHERE ID = '1'");
  testing_support::write_file(dir / "work" / "ancien.txt", "x");
  testing_support::write_file(dir / "work" / "sous" / "autre.txt", "y");

  const manage::Catalog catalog = manage::read_catalog(db, dir / "work");
  EXPECT_EQ(catalog.tracks.at("1").title, Cell{std::string("Dans le journal")});
  // read_catalog clears the work folder, subfolders included, before or while using it, so a
  // caller must never pass a folder that holds something to keep. The copy itself is still there
  // afterwards.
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
  // This library is encrypted with another key than the one the fixture puts in the environment,
  // so opening it must fail.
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
      // rfind with position 0 can match only at the start, so this asks whether the message begins
      // with the prefix. The end of the database's own message is left free.
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << c.name << ": " << e.what();
      bool nested = false;
      try {
        // This does nothing when the exception carries no cause, which leaves `nested` false, as
        // expected for the absent file. A cause of another type would escape the handler below and
        // fail the test.
        std::rethrow_if_nested(e);
      } catch (const base::sql::Error&) {
        nested = true;
      }
      EXPECT_EQ(nested, c.nested_sql) << c.name;
    }
  }

  // Removing the key has to wait until the loop is over, since its cases need one. The library
  // read next is sound, so the missing key is the only reason left for a refusal.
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
  // Lower case applies beyond ASCII ("Ünï" gives "ünï"), and trailing slashes are dropped before
  // the name is taken, so "/a/b.m4a//" still gives "m4a". Names such as ".hidden", "ends." and "."
  // have no extension.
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
