/*
 * Checks how a rekordbox database becomes a Library, from whole files down to single column
 * values. The fixture tests add rows to a builder, write the database and read it through
 * read_library, which takes the key from the environment and works on a snapshot in a separate
 * directory. The RekordboxLoad tests hand an open connection straight to load_library, first on
 * in-memory tables with hand-written values, then on generated libraries. The last one holds
 * load_library_side_by_side to the same result and the same error as load_library.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/rekordbox_fixture.hpp"
#include "support/ordered_keys.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rekordbox/read_side_by_side.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "base/sqlite.hpp"

namespace tessera::rekordbox {
namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
using playlists::Track;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::keys_of;
using testing_support::write_file;

// Whole nanoseconds rather than seconds, so that a rewrite within the same second can still show:
// 5 s and 20 ns give 5'000'000'020. If stat fails, the test is marked as failed and the zeroed
// structure gives 0.
std::int64_t mtime_ns(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The reader is given the key as start-up gives it: through the setting.
class ReadLibrary : public testing::Test {
 protected:
  // Rows and log changes must be added before this call, since it is what turns the builder's
  // content into a file.
  fs::path write() { return builder_.write(); }
  // Reads within one test share the snapshot directory, so a later read meets what an earlier one
  // left there.
  Library read(const fs::path& db) { return read_library(db, dir_ / "snap"); }

  // Must stay declared before builder_, whose path is made from it. Members are destroyed in
  // reverse order, so the builder goes before the directory does.
  TempDir dir_;
  ScopedEnv key_{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
  rb::LibraryBuilder builder_{dir_ / "rekordbox"};
};

TEST_F(ReadLibrary, EachLiveTrackRowGivesOneTrack) {
  struct Case {
    const char* name;
    rb::TrackRow row;
    Track expected;
  };
  // Starts from the builder's default row, so a case states just the field it is about. The 128.0
  // and 2020 that recur in the expected tracks are those defaults. The title is made from r.id
  // because id has been moved from by then.
  const auto row = [](std::string id, std::function<void(rb::TrackRow&)> change) {
    rb::TrackRow r;
    r.id = std::move(id);
    r.title = "Titre " + r.id;
    change(r);
    return r;
  };
  // Tempo is divided by 100 (12850 gives 128.5), and both 0 and null give 0.0. Energy comes out of
  // the comment text, whatever its case: "energy 7 - montée" gives 7, "ENERGY10 pic" gives 10, and
  // 0 means none was found. Genre loses its outer blanks, while title, artist and key keep theirs.
  // The ids are deliberately unsorted, which gives the order check at the end its meaning.
  const std::vector<Case> cases = {
      {"every field",
       row("907",
           [](rb::TrackRow& r) {
             r.title = "Strobe";
             r.artist = "deadmau5";
             r.genre = "Progressive House";
             r.key_name = "Fm";
             r.year = 2009;
             r.comment = "energy 7 - montée";
           }),
       {"907", "Strobe", "deadmau5", "Progressive House", 128.0, 7, 2009, "Fm"}},
      {"tempo in hundredths", row("12", [](rb::TrackRow& r) { r.bpm_x100 = 12850; }),
       {"12", "Titre 12", "", "", 128.5, 0, 2020, ""}},
      {"tempo 0", row("450", [](rb::TrackRow& r) { r.bpm_x100 = 0; }), {"450", "Titre 450", "", "", 0.0, 0, 2020, ""}},
      {"tempo null", row("3", [](rb::TrackRow& r) { r.bpm_x100 = std::nullopt; }),
       {"3", "Titre 3", "", "", 0.0, 0, 2020, ""}},
      {"genre trimmed, artist and title exact",
       row("88",
           [](rb::TrackRow& r) {
             r.title = "  Intro (Edit) ";
             r.artist = " DJ  Ève ";
             r.genre = "  Deep House \t";
           }),
       {"88", "  Intro (Edit) ", " DJ  Ève ", "Deep House", 128.0, 0, 2020, ""}},
      {"genre trimmed of Unicode blanks", row("89", [](rb::TrackRow& r) { r.genre = "\u00a0Techno\u3000"; }),
       {"89", "Titre 89", "", "Techno", 128.0, 0, 2020, ""}},
      // An ideographic blank ends in the byte 0x80, past printable ASCII.
      {"genre ending in an ideographic blank", row("87", [](rb::TrackRow& r) { r.genre = "Techno\u3000"; }),
       {"87", "Titre 87", "", "Techno", 128.0, 0, 2020, ""}},
      {"genre of blanks only", row("90", [](rb::TrackRow& r) { r.genre = " \t "; }),
       {"90", "Titre 90", "", "", 128.0, 0, 2020, ""}},
      {"comment naming no energy", row("91", [](rb::TrackRow& r) { r.comment = "sans énergie notée"; }),
       {"91", "Titre 91", "", "", 128.0, 0, 2020, ""}},
      {"comment null", row("92", [](rb::TrackRow& r) { r.comment = std::nullopt; }),
       {"92", "Titre 92", "", "", 128.0, 0, 2020, ""}},
      {"two-digit energy", row("93", [](rb::TrackRow& r) { r.comment = "ENERGY10 pic"; }),
       {"93", "Titre 93", "", "", 128.0, 10, 2020, ""}},
      {"year null, title empty", row("94", [](rb::TrackRow& r) {
         // Neither field gets a substitute: a null year reads as 0 and an empty title stays empty,
         // with the track still kept.
         r.year = std::nullopt;
         r.title = "";
       }),
       {"94", "", "", "", 128.0, 0, 0, ""}},
      {"key kept as stored", row("95", [](rb::TrackRow& r) { r.key_name = " 8A "; }),
       {"95", "Titre 95", "", "", 128.0, 0, 2020, " 8A "}},
  };
  for (const auto& c : cases) builder_.add_track(c.row);
  // Has no expected track; the comparison of the full key list below fails if this deleted row
  // gets through.
  builder_.add_track({.id = "96", .deleted = true});

  const Library library = read(write());
  std::vector<std::string> expected_order;
  for (const auto& c : cases) {
    expected_order.push_back(c.expected.id);
    const Track* track = library.tracks.find(c.expected.id);
    // Stops the test on a missing track, since the next line dereferences the pointer.
    ASSERT_NE(track, nullptr) << c.name;
    EXPECT_EQ(*track, c.expected) << c.name;
  }
  EXPECT_EQ(keys_of(library.tracks), expected_order);  // row order, not sorted
}

TEST_F(ReadLibrary, PathsFilesAndAnalysisFollowTheirRules) {
  builder_.add_track({.id = "5",
                      .folder_path = "/Users/dj/Music/a.mp3",
                      .analysis_path = "/PIONEER/USBANLZ/P001/0001/ANLZ0000.DAT",
                      .play_count = std::int64_t{12},
                      .bitrate = 1411,
                      .length = 301,
                      .created_at = "2023-11-05 08:00:00.000 +00:00"});
  // An empty path must give no entry in paths, and a play count stored as text must still be read
  // as a number. The 320 and 300 expected for this track are the builder's default bit rate and
  // length.
  builder_.add_track({.id = "2", .folder_path = "", .play_count = std::string("7"), .created_at = "2024"});
  // The extra list puts NULL into columns by name. A null path or analysis path must give no
  // entry, and a null length must read as 0 instead of the default 300.
  builder_.add_track({.id = "9",
                      .play_count = base::sql::Null{},
                      .bitrate = 0,
                      .extra = {{"FolderPath", base::sql::Null{}},
                                {"AnalysisDataPath", base::sql::Null{}},
                                {"Length", base::sql::Null{}}}});
  // Carries both paths, so a reader that filtered deleted rows for tracks alone would show up in
  // paths or analysis.
  builder_.add_track(
      {.id = "4", .folder_path = "/Users/dj/Music/gone.mp3", .analysis_path = "/x.DAT", .deleted = true});

  const Library library = read(write());
  EXPECT_EQ(keys_of(library.paths), std::vector<std::string>{"5"});
  EXPECT_EQ(library.paths.at("5"), "/Users/dj/Music/a.mp3");
  EXPECT_EQ(keys_of(library.analysis), std::vector<std::string>{"5"});
  EXPECT_EQ(library.analysis.at("5"), "/PIONEER/USBANLZ/P001/0001/ANLZ0000.DAT");
  // Unlike paths and analysis, which hold just the tracks with a non-empty value, files has an
  // entry for each track, in the same order.
  EXPECT_EQ(keys_of(library.files), keys_of(library.tracks));
  EXPECT_EQ(keys_of(library.files), (std::vector<std::string>{"5", "2", "9"}));
  // The date is the first ten characters of created_at, with the time cut off. A shorter text such
  // as "2024" is kept whole.
  EXPECT_EQ(library.files.at("5"), (FileInfo{12, 1411, "2023-11-05", 301}));
  EXPECT_EQ(library.files.at("2"), (FileInfo{7, 320, "2024", 300}));
  EXPECT_EQ(library.files.at("9"), (FileInfo{0, 0, "2024-03-01", 0}));
}

TEST_F(ReadLibrary, EntriesGiveMembershipsAndCountsTogether) {
  for (const char* id : {"1", "2", "3", "4"}) builder_.add_track({.id = id});
  builder_.add_track({.id = "66", .deleted = true});
  builder_.add_playlist({.id = "10", .name = "Dossier", .attribute = 1, .seq = 2});
  builder_.add_playlist({.id = "11", .name = "Warm-up", .parent_id = "10", .seq = 1});
  builder_.add_playlist({.id = "12", .name = "Peak", .seq = 3});
  builder_.add_playlist({.id = "13", .name = "Intelligente", .attribute = 4, .seq = 4, .smart_list = "<x/>"});
  builder_.add_playlist({.id = "14", .name = "Effacée", .seq = 5, .deleted = true});
  // The NULL given through extra replaces the name "Vide", so the playlist is expected with an
  // empty name.
  builder_.add_playlist({.id = "15", .name = "Vide", .parent_id = "10", .seq = 6,
                         .extra = {{"Name", base::sql::Null{}}}});
  // The first entries name track 3, then 2: memberships keep that order.
  builder_.add_entry({.playlist_id = "12", .content_id = "3"});
  builder_.add_entry({.playlist_id = "11", .content_id = "2"});
  builder_.add_entry({.playlist_id = "11", .content_id = "1"});
  builder_.add_entry({.playlist_id = "11", .content_id = "1"});  // entered twice
  builder_.add_entry({.playlist_id = "11", .content_id = "66"});  // deleted track
  builder_.add_entry({.playlist_id = "11", .content_id = "4", .deleted = true});
  builder_.add_entry({.playlist_id = "11", .content_id = "999"});  // no such track
  builder_.add_entry({.playlist_id = "12", .content_id = "1"});
  builder_.add_entry({.playlist_id = "13", .content_id = "2"});  // smart playlist
  builder_.add_entry({.playlist_id = "14", .content_id = "2"});  // deleted playlist, live entry

  const Library library = read(write());
  // Keys come in the order in which entries first name a live track: 3, 2, 1. Track 4 has just a
  // deleted entry, 66 is deleted and 999 does not exist, so none of them gets a key.
  EXPECT_EQ(keys_of(library.memberships), (std::vector<std::string>{"3", "2", "1"}));
  EXPECT_EQ(library.memberships.at("3"), (playlists::PlaylistIds{"12"}));
  // Memberships also name the smart playlist 13 and the deleted playlist 14, which are missing
  // from library.playlists. Code that looks up a membership's id there must be ready not to find
  // it.
  EXPECT_EQ(library.memberships.at("2"), (playlists::PlaylistIds{"11", "13", "14"}));
  // The double entry in playlist 11 gives one membership here but adds two to that playlist's
  // count.
  EXPECT_EQ(library.memberships.at("1"), (playlists::PlaylistIds{"11", "12"}));
  EXPECT_FALSE(library.memberships.contains("4"));
  EXPECT_FALSE(library.memberships.contains("66"));

  // By Seq over the whole tree; smart and deleted playlists left out.
  const std::vector<Playlist> expected = {
      {"11", "Warm-up", "10", false, 1, 3},
      {"10", "Dossier", "root", true, 2, 0},
      {"12", "Peak", "root", false, 3, 2},
      {"15", "", "10", false, 6, 0},
  };
  // Warm-up counts 3: track 2 once and track 1 twice, without the deleted entry, the deleted track
  // and the unknown one. Seq orders the tree as a whole, so Warm-up (1) comes before Dossier (2),
  // its own parent; a walk cannot expect parents first.
  EXPECT_EQ(library.playlists, expected);
}

TEST_F(ReadLibrary, PlayedSetsKeepCollectionTracksAndMarkBreaks) {
  for (const char* id : {"1", "2", "3", "4", "5"}) builder_.add_track({.id = id});
  builder_.add_track({.id = "60", .deleted = true});
  builder_.add_track({.id = "61", .deleted = true});
  // The numbers in deleted_plays are TrackNo values, not track ids.
  const auto history = [&](rb::HistoryRow h, std::vector<std::pair<std::string, std::int64_t>> plays,
                           std::vector<std::int64_t> deleted_plays = {}) {
    // The row is moved into the builder, so the id that links the plays is taken from the return
    // value.
    const std::string id = builder_.add_history(std::move(h));
    for (const auto& [content, number] : plays) {
      const bool deleted = std::find(deleted_plays.begin(), deleted_plays.end(), number) != deleted_plays.end();
      builder_.add_history_entry({.history_id = id, .content_id = content, .track_no = number, .deleted = deleted});
    }
  };
  // TrackNo goes 1, 2, 4: the missing 3 gives a break at 2, the index in tracks of the first play
  // after the gap.
  history({.id = "20", .name = "Jump", .date_created = "2024-05-02"}, {{"1", 1}, {"2", 2}, {"3", 4}});
  // Sorted by TrackNo this is 1, 60, 3. Track 60 is deleted, so tracks become {"1", "3"} with a
  // break at 1, where it used to be.
  history({.id = "21", .name = "Gone middle", .date_created = "2024-05-01 23:10:00"},
          {{"3", 3}, {"60", 2}, {"1", 1}});  // rows in any order: TrackNo decides
  history({.id = "3", .name = "Same day", .date_created = "2024-05-02"}, {{"4", 2}, {"5", 3}});
  // This set and the next two must vanish: no play is left in the collection, the Attribute is 1,
  // or the history itself is deleted. The one without plays further down goes as well.
  history({.id = "22", .name = "All gone", .date_created = "2024-04-01"}, {{"60", 1}, {"61", 2}});
  history({.id = "23", .name = "Folder", .date_created = "2024-04-02", .attribute = 1}, {{"1", 1}});
  history({.id = "24", .name = "Deleted", .date_created = "2024-04-03", .deleted = true}, {{"1", 1}});
  history({.id = "25", .date_created = "2024-04-04", .extra = {{"Name", base::sql::Null{}}}},
          {{"2", 1}, {"4", 2}, {"5", 3}}, {2});  // a deleted play row counts as absent
  history({.id = "26", .name = "Empty", .date_created = "2024-04-05"}, {});

  const Library library = read(write());
  // Sets are ordered by date, then by id. The time of day is cut from "2024-05-01 23:10:00" before
  // it is stored, and a null name reads as empty.
  const std::vector<PlayedSet> expected = {
      {"25", "", "2024-04-04", {"2", "5"}, {1}},
      {"21", "Gone middle", "2024-05-01", {"1", "3"}, {1}},
      {"20", "Jump", "2024-05-02", {"1", "2", "3"}, {2}},
      {"3", "Same day", "2024-05-02", {"4", "5"}, {}},  // "20" < "3" as texts; first play need not be 1
  };
  EXPECT_EQ(library.sets, expected);
}

TEST_F(ReadLibrary, ChangesStillInTheLogAreRead) {
  builder_.add_track({.id = "1", .title = "Ancien"});
  builder_.add_track({.id = "2"});
  // Both updates are meant to stay in the write-ahead log beside the database. A reader that
  // copied the main file alone would still find "Ancien" and a live track 2.
  builder_.then_in_wal("UPDATE djmdContent SET Title = 'Nouveau' WHERE ID = '1'");
  builder_.then_in_wal("UPDATE djmdContent SET rb_local_deleted = 1 WHERE ID = '2'");
  const fs::path db = write();
  const fs::path wal = db.string() + "-wal";
  // Without these two checks the test could pass for the wrong reason: had the updates been folded
  // into the main file, the new title would be read with no log involved.
  ASSERT_TRUE(fs::exists(wal));
  ASSERT_GT(fs::file_size(wal), 0u);
  // Contents and times are both recorded, since writing the same bytes back would change just the
  // time.
  const std::string db_bytes = read_file(db);
  const std::string wal_bytes = read_file(wal);
  const auto db_time = mtime_ns(db);
  const auto wal_time = mtime_ns(wal);

  const Library library = read(db);
  EXPECT_EQ(library.tracks.at("1").title, "Nouveau");
  EXPECT_FALSE(library.tracks.contains("2"));
  // Only the private copy was opened: the live files are as they were.
  EXPECT_TRUE(read_file(db) == db_bytes) << "master.db changed";
  EXPECT_TRUE(fs::exists(wal) && read_file(wal) == wal_bytes) << "master.db-wal changed";
  EXPECT_EQ(mtime_ns(db), db_time);
  EXPECT_EQ(mtime_ns(wal), wal_time);
  // SQLite normally creates this shared-memory file beside a database it opens in write-ahead
  // mode, so finding one would show that the live path had been opened.
  EXPECT_FALSE(fs::exists(db.string() + "-shm"));
}

TEST_F(ReadLibrary, TheLiveFileIsNeverOpened) {
  builder_.add_track({.id = "1"});
  const fs::path db = write();
  // Sets the starting point for the checks below: with no log at first, one found after the read
  // must have come from the reader.
  ASSERT_FALSE(fs::exists(db.string() + "-wal"));
  const std::string bytes = read_file(db);
  const auto time = mtime_ns(db);
  const Library library = read(db);
  EXPECT_EQ(keys_of(library.tracks), std::vector<std::string>{"1"});
  EXPECT_TRUE(read_file(db) == bytes) << "master.db changed";
  EXPECT_EQ(mtime_ns(db), time);
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  EXPECT_FALSE(fs::exists(db.string() + "-shm"));
  EXPECT_TRUE(fs::exists(dir_ / "snap/master.db"));  // the snapshot stays for the next read to clear
}

// The page that holds a table's first rows, counted from 1.
std::int64_t root_page(const fs::path& db, const std::string& table) {
  auto conn = rb::open_library(db);
  // sqlite_master lists each table with the page where its tree starts. The result is dereferenced
  // directly, so the table must exist.
  const auto page = conn.scalar("SELECT rootpage FROM sqlite_master WHERE name = ?", {table});
  return std::get<std::int64_t>(*page);
}

TEST_F(ReadLibrary, AMissingOrUnreadableDatabaseIsUnavailable) {
  builder_.add_track({.id = "1"});
  const fs::path good = write();
  // Each altered database is a copy in a directory of its own, because the cases about the key
  // still need the good one intact.
  const auto copy_of_good = [&](const std::string& name) {
    const fs::path p = dir_ / name / "master.db";
    fs::create_directories(p.parent_path());
    fs::copy_file(good, p);
    return p;
  };

  const fs::path damaged = copy_of_good("damaged");
  {
    constexpr std::int64_t kPage = 4096;
    std::string bytes = read_file(damaged);
    // Pages count from 1, so page p starts at (p - 1) * 4096, and half a page more lands in its
    // middle: root page 5 would give 16384 + 2048 = 18432. The root page of djmdContent is chosen
    // because reading the table's rows starts there; damage in a page that is not visited could go
    // unnoticed.
    const std::int64_t offset = (root_page(damaged, "djmdContent") - 1) * kPage + kPage / 2;
    // Keeps the 64 overwritten bytes inside the file.
    ASSERT_LT(offset + 64, static_cast<std::int64_t>(bytes.size()));
    std::fill_n(bytes.begin() + offset, 64, '\x5a');
    write_file(damaged, bytes);
  }
  const fs::path not_db = dir_ / "text/master.db";
  write_file(not_db, std::string(8192, 't'));
  const fs::path no_history = copy_of_good("no-history");
  // The connection is a temporary that ends with this statement, so the copy is closed again
  // before it is read.
  rb::open_library(no_history).exec("DROP TABLE djmdSongHistory");

  const std::string illisible = "Base Rekordbox illisible : ";
  struct Case {
    const char* name;
    fs::path db;
    const char* key;  // the setting; nullptr: unset
    std::string message;
    bool exact;
    bool database_error;  // the driver's error is kept as the cause
  };
  // A missing file and an unset or empty key have fixed messages and no driver error behind them.
  // In the other cases the driver's own text follows the prefix, so just the start is compared.
  const std::vector<Case> cases = {
      {"missing", dir_ / "absent/master.db", rb::kTestKey,
       "Base Rekordbox introuvable : " + (dir_ / "absent/master.db").string(), true, false},
      {"wrong key", good, "une-autre-cle", illisible, false, true},
      {"damaged", damaged, rb::kTestKey, illisible, false, true},
      {"not a database", not_db, rb::kTestKey, illisible, false, true},
      {"table missing", no_history, rb::kTestKey, illisible + "no such table: djmdSongHistory", false, true},
      {"key not set", good, nullptr,
       "Base Rekordbox illisible : la clé de la base n'est pas réglée (REKORDBOX_MASTER_DB_KEY).", true, false},
      {"key empty", good, "",
       "Base Rekordbox illisible : la clé de la base n'est pas réglée (REKORDBOX_MASTER_DB_KEY).", true, false},
  };
  for (const auto& c : cases) {
    // Lies over the fixture's key for one round of the loop.
    ScopedEnv key("REKORDBOX_MASTER_DB_KEY", c.key);
    try {
      read(c.db);
      // Reached when read did not throw. It records the failure without leaving the loop, so the
      // remaining cases still run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const RekordboxUnavailable& e) {
      const std::string what = e.what();
      if (c.exact) {
        EXPECT_EQ(what, c.message) << c.name;
      } else {
        EXPECT_TRUE(what.starts_with(c.message)) << c.name << ": " << what;
      }
      // The message must not reveal the key that was tried. Unset and empty keys are skipped: a
      // null pointer cannot be searched for, and an empty text is found in any string.
      if (c.key != nullptr && *c.key != '\0') {
        EXPECT_EQ(what.find(c.key), std::string::npos) << c.name;
      }
      bool caused_by_database = false;
      try {
        // Does nothing when no cause is nested, which leaves the flag false. The catch-all below
        // keeps a cause of another type from ending the test early.
        std::rethrow_if_nested(e);
      } catch (const base::sql::Error&) {
        caused_by_database = true;
      } catch (...) {
      }
      EXPECT_EQ(caused_by_database, c.database_error) << c.name;
    }
  }
}

// A connection to tables without declared types keeps every value's own storage class, as
// libraries written by other tools can.
base::sql::Database untyped_library(bool with_history) {
  auto db = base::sql::Database::open(":memory:");
  // A column without a declared type has no conversion on insert: 12 stays an integer and '13'
  // stays text. With a text type the 12 would be stored as '12' and the mixed cases below would be
  // lost.
  db.exec(
      "CREATE TABLE djmdContent (ID, Title, ArtistID, GenreID, KeyID, BPM, ReleaseYear, Commnt, FolderPath, "
      "DJPlayCount, BitRate, created_at, Length, AnalysisDataPath, rb_local_deleted);"
      "CREATE TABLE djmdArtist (ID, Name); CREATE TABLE djmdGenre (ID, Name); CREATE TABLE djmdKey (ID, ScaleName);"
      "CREATE TABLE djmdPlaylist (ID, Name, ParentID, Attribute, Seq, rb_local_deleted);"
      "CREATE TABLE djmdSongPlaylist (PlaylistID, ContentID, rb_local_deleted);"
      "CREATE TABLE djmdHistory (ID, Name, DateCreated, Attribute, rb_local_deleted);");
  // Left out on request, which gives the loader a table it cannot find.
  if (with_history) db.exec("CREATE TABLE djmdSongHistory (HistoryID, ContentID, TrackNo, rb_local_deleted);");
  return db;
}

TEST(RekordboxLoad, ValuesAreReadWhateverTheirStorageClass) {
  auto db = untyped_library(true);
  // The inserts name no columns, so their values follow the CREATE TABLE order above; a change
  // there has to be repeated here. Ids are stored partly as numbers and partly as text.
  db.exec(
      "INSERT INTO djmdArtist VALUES (7, 'Artiste');"
      "INSERT INTO djmdContent VALUES (12, 'Douze', 7, NULL, NULL, 12400, 2001, NULL, '/m/12.mp3', '7', 320, "
      "'2024-01-02T03:04:05', 200, '', 0);"
      "INSERT INTO djmdContent VALUES ('13', 0, NULL, NULL, NULL, NULL, NULL, 'Energy 4', 0, ' 8 ', NULL, NULL, "
      "NULL, 0, 0);"
      "INSERT INTO djmdContent VALUES ('14', 'Q', NULL, NULL, NULL, 12000.0, '1999', NULL, NULL, '', 0, 20240101, "
      "0, NULL, 0);"
      "INSERT INTO djmdContent VALUES ('15', 'R', NULL, NULL, NULL, 0, 0, NULL, NULL, 'beaucoup', 0, '', 0, NULL, 0);"
      "INSERT INTO djmdContent VALUES ('16', 'S', NULL, NULL, NULL, 0, 0, NULL, NULL, NULL, 0, 'Été 2024-08-01', 0, "
      "NULL, 0);"
      "INSERT INTO djmdContent VALUES ('17', 'T', NULL, NULL, NULL, 0, 0, NULL, NULL, 5.9, 0, '', 0, NULL, 0);"
      "INSERT INTO djmdContent VALUES ('18', 'U', NULL, NULL, NULL, 0, 0, NULL, NULL, NULL, 0, 0, 0, NULL, 0);"
      "INSERT INTO djmdPlaylist VALUES (3, 'Trois', 0, 0, 1, 0);"
      "INSERT INTO djmdPlaylist VALUES ('4', NULL, 'root', 1, NULL, 0);"
      "INSERT INTO djmdSongPlaylist VALUES (3, 12, 0);"
      "INSERT INTO djmdSongPlaylist VALUES ('3', '13', 0);"
      "INSERT INTO djmdHistory VALUES (9, NULL, NULL, 0, 0);"
      "INSERT INTO djmdSongHistory VALUES (9, 12, 1, 0);");
  const Library library = load_library(db);

  EXPECT_EQ(keys_of(library.tracks), (std::vector<std::string>{"12", "13", "14", "15", "16", "17", "18"}));
  EXPECT_EQ(library.tracks.at("12"), (Track{"12", "Douze", "Artiste", "", 124.0, 0, 2001, ""}));
  // The title and path of this row are the number 0, which reads as no text at all. The energy
  // still comes from 'Energy 4'.
  EXPECT_EQ(library.tracks.at("13"), (Track{"13", "", "", "", 0.0, 4, 0, ""}));
  // A tempo stored as the real 12000.0 gives 120.0, and the year as the text '1999' gives the
  // number 1999.
  EXPECT_EQ(library.tracks.at("14"), (Track{"14", "Q", "", "", 120.0, 0, 1999, ""}));
  EXPECT_EQ(keys_of(library.paths), std::vector<std::string>{"12"});
  EXPECT_TRUE(library.analysis.empty());

  struct Expected {
    const char* id;
    FileInfo info;
  };
  // For track 16 the ten characters are "Été 2024-0". A cut at ten bytes would stop at "Été 2024",
  // since É and é take two bytes each in UTF-8.
  const std::vector<Expected> files = {
      {"12", {7, 320, "2024-01-02", 200}},  // a count stored as text
      {"13", {8, 0, "", 0}},                // with blanks around it
      {"14", {0, 0, "20240101", 0}},        // empty text; a time stamp stored as a number
      {"15", {0, 0, "", 0}},                // a text that is no number counts as none
      {"16", {0, 0, "Été 2024-0", 0}},      // ten characters, not ten bytes
      {"17", {5, 0, "", 0}},                // a real is cut to its whole part
      {"18", {0, 0, "", 0}},                // a time stamp of the number 0 is none
  };
  for (const auto& f : files) EXPECT_EQ(library.files.at(f.id), f.info) << f.id;

  EXPECT_EQ(library.memberships.at("12"), playlists::PlaylistIds{"3"});
  // This entry names playlist and track as text while the playlist's own id is a number, and they
  // still match. That is why playlist 3 counts 2 below.
  EXPECT_EQ(library.memberships.at("13"), playlists::PlaylistIds{"3"});
  // A null Seq reads as 0, which puts playlist 4 before playlist 3. A ParentID of 0 reads as empty
  // and is not turned into "root".
  EXPECT_EQ(library.playlists, (std::vector<Playlist>{{"4", "", "root", true, 0, 0}, {"3", "Trois", "", false, 1, 2}}));
  EXPECT_EQ(library.sets, (std::vector<PlayedSet>{{"9", "", "", {"12"}, {}}}));
}

TEST(RekordboxLoad, DatabaseErrorsReachTheCallerAsSuch) {
  auto db = untyped_library(false);
  // The driver's error comes through unwrapped here, whereas read_library reports failures as
  // RekordboxUnavailable with that error nested inside.
  EXPECT_THROW(load_library(db), base::sql::Error);
}

TEST(RekordboxLoad, AGeneratedLibraryKeepsTheModelsInvariants) {
  TempDir dir;
  rb::GenerateOptions options;
  // This test checks rules instead of listed values, so the options switch on many unusual kinds
  // of row at once to put those rules under strain.
  options.seed = 7;
  options.tracks = 300;
  options.playlists = 24;
  options.folders = 4;
  options.entries = 1500;
  options.histories = 6;
  options.deleted_rows = true;
  options.smart_playlists = true;
  options.special_playlists = true;
  options.history_breaks = true;
  options.streaming_tracks = true;
  options.text_play_counts = true;
  const auto generated = rb::generate_library(dir / "rekordbox", options);
  auto db = rb::open_library(generated.db);
  const Library library = load_library(db);

  const std::unordered_set<std::string> live(generated.track_ids.begin(), generated.track_ids.end());
  // Equal sizes, together with each loaded id being live, mean that the two sets of ids are the
  // same: none lost and none added.
  EXPECT_EQ(library.tracks.size(), live.size());
  for (const auto& [id, track] : library.tracks) {
    EXPECT_EQ(track.id, id);
    EXPECT_TRUE(live.contains(id)) << id;
  }
  EXPECT_EQ(keys_of(library.files), keys_of(library.tracks));
  for (const auto* map : {&library.paths, &library.analysis}) {
    for (const auto& [id, value] : *map) {
      EXPECT_TRUE(library.tracks.contains(id)) << id;
      EXPECT_FALSE(value.empty()) << id;
    }
  }
  std::map<std::string, std::int64_t> holders;  // tracks whose memberships name each playlist
  for (const auto& [id, ids] : library.memberships) {
    EXPECT_TRUE(library.tracks.contains(id)) << id;
    EXPECT_FALSE(ids.empty()) << id;
    // A set drops repeats, so equal sizes mean that no playlist is named twice for one track.
    EXPECT_EQ(std::unordered_set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << id;
    for (const auto& p : ids) ++holders[p];
  }
  EXPECT_FALSE(library.memberships.empty());
  // The lowest possible value lets the first playlist pass whatever its order is. Equal orders are
  // accepted after that.
  std::int64_t previous = std::numeric_limits<std::int64_t>::min();
  for (const Playlist& p : library.playlists) {
    // Not an equality, because a track entered twice in a playlist adds two to its count but is
    // one holder. A playlist that no membership names gets 0 from the map.
    EXPECT_GE(p.count, holders[p.id]) << p.id;
    if (p.is_folder) {
      EXPECT_EQ(p.count, 0) << p.id;
    }
    EXPECT_GE(p.order, previous) << p.id;
    previous = p.order;
  }
  EXPECT_FALSE(library.sets.empty());
  for (const PlayedSet& s : library.sets) {
    EXPECT_FALSE(s.tracks.empty()) << s.id;
    for (const auto& t : s.tracks) EXPECT_TRUE(library.tracks.contains(t)) << s.id;
    EXPECT_TRUE(std::is_sorted(s.breaks.begin(), s.breaks.end())) << s.id;
    // A break is an index into tracks with a play on both sides. With three tracks just 1 and 2
    // are possible: 0 would lie before the first play and 3 after the last.
    for (const auto b : s.breaks) {
      EXPECT_GT(b, 0) << s.id;
      EXPECT_LT(b, static_cast<std::int64_t>(s.tracks.size())) << s.id;
    }
  }
}

// The parts read side by side give load_library's collection, and the failure that
// load_library meets first.
TEST(RekordboxLoad, SideBySideReadingGivesTheSameCollectionAndTheFirstFailure) {
  TempDir dir;
  rb::GenerateOptions options;
  options.seed = 11;
  options.tracks = 400;
  options.playlists = 20;
  options.folders = 3;
  options.entries = 1600;
  options.histories = 5;
  options.deleted_rows = true;
  options.history_breaks = true;
  const auto generated = rb::generate_library(dir / "rekordbox", options);
  // Gives a new connection on each call; the side-by-side reader takes this function in addition
  // to the connection it is handed.
  const auto open = [&] { return rb::open_library(generated.db); };
  auto first = open();
  const Library whole = load_library(first);
  auto second = open();
  // Library equality also compares insertion order, so the parts must be put together in the same
  // order as in the plain reading.
  EXPECT_EQ(load_library_side_by_side(second, open), whole);
  EXPECT_FALSE(whole.sets.empty());
  EXPECT_FALSE(whole.playlists.empty());

  {
    // Two tables are dropped so that more than one part can fail. The connection closes with this
    // block, before either reader starts.
    auto db = open();
    db.exec("DROP TABLE djmdHistory");
    db.exec("DROP TABLE djmdSongPlaylist");
  }
  std::string expected, got;
  try {
    auto db = open();
    load_library(db);
  } catch (const base::sql::Error& e) {
    expected = e.what();
  }
  try {
    auto db = open();
    load_library_side_by_side(db, open);
  } catch (const base::sql::Error& e) {
    got = e.what();
  }
  // Fixes which failure load_library meets first. It also rules out a hollow pass: if nothing were
  // thrown, both texts would be empty and equal.
  EXPECT_NE(expected.find("djmdSongPlaylist"), std::string::npos) << expected;
  // Whichever part happens to fail first in time, the error reported must be the one from the
  // plain reading order.
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace tessera::rekordbox
