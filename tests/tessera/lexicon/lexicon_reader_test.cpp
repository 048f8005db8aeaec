/*
 * Builds small Lexicon databases in temporary folders, reads them back, and checks the snapshot
 * field by field or the message of the exception thrown. Most reader tests fill the database
 * inside an inner block, so that its handle is gone before read() opens the file. The snapshot's
 * ids all start with the library id taken from the database's uuid, which is why the expectations
 * build them from snap->library_id. The remaining tests cover what surrounds a read: which file is
 * chosen, how a location becomes a comparison key, and how a change on disk is noticed.
 */
#include "tessera/lexicon/lexicon_reader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/failure.hpp"
#include "support/lexicon_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tessera::lexicon {
namespace {

using base::sql::Null;
using base::sql::Value;
using testing_support::add_lexicon_track;
using testing_support::make_lexicon_db;
using testing_support::TempDir;

// Turns a failure into text that can be compared. A call that does not throw gives "(no error)",
// so a missing exception shows up as an ordinary mismatch. Exceptions not derived from
// std::exception pass through to the test framework.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// dir must stay declared before db_path: members are initialised in declaration order, and db_path
// is built from dir. The path is only a name here; each test creates the file itself, or leaves it
// absent on purpose.
class ReaderTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path db_path = dir / "main.db";
};

TEST(LexiconPaths, DatabasePathPrefersLowerCaseFolderThenTheCapitalisedOne) {
  TempDir config;
  testing_support::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
  testing_support::ScopedEnv setting("QUILLMARSH_LEXICON_DB", nullptr);
  EXPECT_EQ(database_path(), config.path() / "Lexicon" / "main.db");
  // The lower-case path now exists but is a directory, so existence alone must not be enough to
  // choose it: the capitalised path is still the answer, although nothing exists there either.
  std::filesystem::create_directories(config.path() / "lexicon" / "main.db");  // a folder, not a file
  EXPECT_EQ(database_path(), config.path() / "Lexicon" / "main.db");
  // The directory has to go first, since a file of the same name cannot be written over it.
  std::filesystem::remove(config.path() / "lexicon" / "main.db");
  testing_support::write_file(config.path() / "lexicon" / "main.db", "x");
  EXPECT_EQ(database_path(), config.path() / "lexicon" / "main.db");
  // The explicit setting wins even though the lower-case file exists at this point, and its value
  // comes back unchanged.
  testing_support::ScopedEnv chosen("QUILLMARSH_LEXICON_DB", "/elsewhere/lex.db");
  EXPECT_EQ(database_path(), std::filesystem::path("/elsewhere/lex.db"));
}

TEST_F(ReaderTest, FailuresBecomeUnavailableWithTheirFrenchMessage) {
  // SQLite's default way of opening creates a missing file, so the message alone would not prove
  // that the read left the folder untouched; the next check does.
  EXPECT_EQ(message_of([&] { read(db_path); }), kNoLibrary);
  EXPECT_FALSE(std::filesystem::exists(db_path)) << "nothing may be created";

  // These 4096 bytes lack the header of an SQLite file. The exception is caught by hand rather
  // than through message_of because its type and its attached reason are checked as well as its
  // text.
  testing_support::write_file(dir / "notes.db", std::string(4096, 'z'));
  try {
    read(dir / "notes.db");
    FAIL() << "a foreign file was read";
  } catch (const LexiconUnavailable& e) {
    EXPECT_EQ(e.what(), kReadFailed);
    EXPECT_NE(base::failure::reason(e), std::string(kReadFailed)) << "the SQLite cause is attached";
  }

  {
    // A genuine database that lacks one expected table gives the same message as a foreign file.
    // The block drops the handle before the read.
    auto db = make_lexicon_db(db_path);
    db.exec("DROP TABLE Tag");
  }
  EXPECT_EQ(message_of([&] { read(db_path); }), kReadFailed);

  // Three ways of having no identity: no row at all, an empty uuid and a NULL one. The handle
  // stays open during the read, which does no harm because each statement has already committed
  // and holds no lock.
  for (const char* uuid_sql : {"DELETE FROM Database", "UPDATE Database SET uuid = ''", "UPDATE Database SET uuid = NULL"}) {
    TempDir other;
    auto db = make_lexicon_db(other / "main.db");
    db.exec(uuid_sql);
    EXPECT_EQ(message_of([&] { read(other / "main.db"); }), kNoIdentity) << uuid_sql;
  }
}

// The open exclusive transaction keeps the reader out, so the read must give up with kReadFailed
// instead of returning the old title or the uncommitted one. Once the transaction commits, the
// same read succeeds and sees 'B'.
TEST_F(ReaderTest, ALockedDatabaseFailsAfterTheWaitAndIsNeverWritten) {
  auto db = make_lexicon_db(db_path);
  add_lexicon_track(db, {.id = 1, .title = "A"});
  db.exec("BEGIN EXCLUSIVE");
  db.run("UPDATE Track SET title = 'B'");
  EXPECT_EQ(message_of([&] { read(db_path); }), kReadFailed);
  db.exec("COMMIT");
  // The bytes are taken after the commit, so that any difference found later can only come from
  // the read itself.
  const auto before = testing_support::read_file(db_path);
  EXPECT_EQ(read(db_path)->tracks.begin()->second.title, "B");
  EXPECT_EQ(testing_support::read_file(db_path), before);
}

// The library id is the first 32 hexadecimal digits of the uuid's SHA-256, and record ids append
// "-t" or "-p" and the row number: track 7 becomes the library id followed by "-t7". Anything that
// stores such an id therefore depends on the uuid staying the same.
TEST_F(ReaderTest, IdentityComesFromTheUuidDigestAndNamesEveryId) {
  {
    auto db = make_lexicon_db(db_path, "abc");
    add_lexicon_track(db, {.id = 7, .title = "T"});
    db.exec("INSERT INTO Playlist (id, name, type) VALUES (3, 'P', 2)");
  }
  const auto first = read(db_path);
  // SHA-256 of "abc" begins ba7816bf8f01cfea414140de5dae2223.
  EXPECT_EQ(first->library_id, "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_TRUE(first->tracks.contains("ba7816bf8f01cfea414140de5dae2223-t7"));
  EXPECT_TRUE(first->playlists.contains("ba7816bf8f01cfea414140de5dae2223-p3"));
  // Two reads of an unchanged file must compare equal as whole snapshots.
  EXPECT_EQ(*read(db_path), *first);

  // Only the uuid changes, yet the same track row gets a new id. The temporary handle is destroyed
  // at the end of this statement, before the second read.
  base::sql::Database::open(db_path.string()).exec("UPDATE Database SET uuid = 'abd'");
  const auto second = read(db_path);
  EXPECT_NE(second->library_id, first->library_id);
  EXPECT_EQ(second->tracks.begin()->first, second->library_id + "-t7");
}

TEST_F(ReaderTest, TrackRecordsKeepStoredTypesAndAcceptOnlyAbsoluteLocalPaths) {
  // One stored row with the path and the rekordbox id expected from it; an empty string means that
  // the reader found nothing usable.
  struct Case {
    testing_support::LexiconTrackRow row;
    std::string path;
    std::string origin;
  };
  // Row 4 has an absolute location but belongs to a streaming service, so it gets no path. Rows 5
  // and 6 show that a trackId stored as a number or as text ends up as text, while broken JSON, an
  // absent trackId and a null one all give an empty origin without failing the read.
  const std::vector<Case> cases = {
      {{.id = 1, .location = "/Music/a.mp3"}, "/Music/a.mp3", ""},
      {{.id = 2, .location = "/Music//x/../b.mp3"}, "/Music//x/../b.mp3", ""},  // kept as stored
      {{.id = 3, .location = "Music/c.mp3"}, "", ""},
      {{.id = 4, .location = "/Music/d.mp3", .streaming = "tidal"}, "", ""},
      {{.id = 5, .data = R"({"rekordbox":{"trackId":123}})"}, "", "123"},
      {{.id = 6, .data = R"({"rekordbox":{"trackId":"77"}})"}, "", "77"},
      {{.id = 7, .data = "not json {"}, "", ""},
      {{.id = 8, .data = R"({"rekordbox":{}})"}, "", ""},
      {{.id = 9, .data = R"({"rekordbox":{"trackId":null}})"}, "", ""},
  };
  {
    auto db = make_lexicon_db(db_path);
    for (const auto& c : cases) add_lexicon_track(db, c.row);
    // Row 20 is archived and must disappear; row 21, whose archived value is NULL, must stay.
    add_lexicon_track(db, {.id = 20, .archived = 1});
    db.run("INSERT INTO Track (id, archived) VALUES (21, NULL)");
    db.run("INSERT INTO Track (id, title, bpm, year, energy, rating, duration) VALUES (30, NULL, 124.5, 2020, 0, NULL, 300)");
    db.run("INSERT INTO Track (id, title, bpm, archived) VALUES (31, 'Z', 0, 0)");
  }
  const auto snap = read(db_path);
  const auto id = [&](int n) { return snap->library_id + "-t" + std::to_string(n); };
  for (const auto& c : cases) {
    // find gives a pointer that is null when the id is absent, so the assertion below has to stop
    // the test before the pointer is used.
    const LexiconTrack* t = snap->tracks.find(id(static_cast<int>(c.row.id)));
    ASSERT_NE(t, nullptr) << c.row.id;
    EXPECT_EQ(t->path, c.path) << c.row.id;
    EXPECT_EQ(t->rekordbox_origin_id, c.origin) << c.row.id;
  }
  EXPECT_FALSE(snap->tracks.contains(id(20)));
  EXPECT_TRUE(snap->tracks.contains(id(21)));

  // Scalar keeps whole numbers and reals apart, so each expected type matters as much as its
  // value. A NULL title becomes empty text and a NULL rating the whole number 0, the same as a
  // stored 0. The duration was inserted as 300 but comes back as 300.0 because of its column's
  // type.
  const LexiconTrack& real = snap->tracks.at(id(30));
  EXPECT_EQ(real.title, "");
  EXPECT_EQ(real.bpm, Scalar(124.5));
  EXPECT_EQ(real.year, Scalar(std::int64_t{2020}));
  EXPECT_EQ(real.energy, Scalar(std::int64_t{0}));
  EXPECT_EQ(real.rating, Scalar(std::int64_t{0}));
  EXPECT_EQ(real.seconds, Scalar(300.0)) << "a REAL column keeps its real";
  EXPECT_EQ(real.lexicon_id, Scalar(std::int64_t{30}));
  EXPECT_EQ(snap->tracks.at(id(31)).bpm, Scalar(std::int64_t{0})) << "zero is the whole number 0";

  // The order must be numeric. Sorted as text, an id ending in "-t9" would come after "-t31" and
  // be the last one.
  std::vector<std::string> ids;
  for (const auto& [key, t] : snap->tracks) ids.push_back(key);
  EXPECT_EQ(ids.front(), id(1));
  EXPECT_EQ(ids.back(), id(31));
}

// Category 2 has position 1 and so comes before category 1. Within it, Deep (1) precedes Warm and
// Peak, which tie at 5 and follow their ids, 11 then 15; Late comes last. Tag 13 has an empty
// label, tag 14 an unknown category, tag 404 does not exist, and track 55 does not either, so
// those links add nothing.
TEST_F(ReaderTest, TagsFollowCategoryThenTagOrderAndSkipEmptyOrOrphanLinks) {
  {
    auto db = make_lexicon_db(db_path);
    add_lexicon_track(db, {.id = 1});
    db.exec(R"(
      INSERT INTO TagCategory (id, position) VALUES (1, 2), (2, 1);
      INSERT INTO Tag (id, label, categoryId, position) VALUES
        (10, 'Late', 1, 1), (11, 'Warm', 2, 5), (12, 'Deep', 2, 1), (13, '', 2, 0),
        (14, 'Lost', 99, 0), (15, 'Peak', 2, 5);
      INSERT INTO LinkTagTrack (trackId, tagId) VALUES (1, 10), (1, 11), (1, 12), (1, 13), (1, 14),
        (1, 15), (1, 404), (55, 12);
    )");
  }
  const auto snap = read(db_path);
  EXPECT_EQ(snap->tracks.begin()->second.tags, (std::vector<std::string>{"Deep", "Warm", "Peak", "Late"}));
}

TEST_F(ReaderTest, PlaylistKindsAndTheChecksOfAChoice) {
  // type and smartlist are pieces of SQL rather than values, so that a case can tell 2 from '2',
  // 2.0 and NULL.
  struct Case {
    const char* type;  // SQL literal
    const char* smartlist;
    bool folder, smart, readable;
    std::string_view refusal;  // empty when accepted
  };
  // A row with type 1 and a smartlist is both folder and smart, and its refusal names the folder:
  // that test comes first. Type 3 is smart even without a smartlist. The text '2' is accepted like
  // the number, but the real 2.0 is not and counts as unordered.
  const std::vector<Case> cases = {
      {"2", "NULL", false, false, true, {}},
      {"'2'", "''", false, false, true, {}},
      {"2", "'{\"rules\":1}'", false, true, false, kPlaylistIsSmart},
      {"1", "'{}'", true, true, false, kPlaylistIsFolder},
      {"1", "NULL", true, false, false, kPlaylistIsFolder},
      {"3", "NULL", false, true, false, kPlaylistIsSmart},
      {"4", "''", false, false, false, kPlaylistUnordered},
      {"NULL", "NULL", false, false, false, kPlaylistUnordered},
      {"2.0", "NULL", false, false, false, kPlaylistUnordered},
  };
  {
    auto db = make_lexicon_db(db_path);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      db.exec("INSERT INTO Playlist (id, name, position, type, smartlist) VALUES (" + std::to_string(i + 1) +
              ", 'L', " + std::to_string(i) + ", " + cases[i].type + ", " + cases[i].smartlist + ")");
    }
  }
  const auto snap = read(db_path);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto pid = snap->library_id + "-p" + std::to_string(i + 1);
    const Playlist& p = snap->playlists.at(pid);
    EXPECT_EQ(p.is_folder, cases[i].folder) << i;
    EXPECT_EQ(p.is_smart, cases[i].smart) << i;
    EXPECT_EQ(p.readable, cases[i].readable) << i;
    if (cases[i].refusal.empty()) {
      // Comparing addresses proves that the accepted playlist is the snapshot's own element and
      // not a copy, so the reference is valid only as long as the snapshot.
      EXPECT_EQ(&snap->playlist(pid), &p);
    } else {
      EXPECT_EQ(message_of([&] { snap->playlist(pid); }), cases[i].refusal) << i;
    }
  }
  EXPECT_EQ(message_of([&] { snap->playlist("nope-p1"); }), kPlaylistAbsent);
}

// Links are sorted by position and a repeated track is kept: playlist 1 gives tracks 1, 2, 2 and a
// count of 3. Its links to the archived track 3 and to the unknown track 99 are dropped and not
// counted, and the link to the unknown playlist 77 is ignored.
TEST_F(ReaderTest, EntriesCountPerPlaylistAndNameOnlyReadableOnes) {
  {
    auto db = make_lexicon_db(db_path);
    add_lexicon_track(db, {.id = 1});
    add_lexicon_track(db, {.id = 2});
    add_lexicon_track(db, {.id = 3, .archived = 1});
    db.exec(R"(
      INSERT INTO Playlist (id, name, parentId, position, type, smartlist) VALUES
        (1, 'Set', NULL, 1, 2, NULL), (2, 'Smart', NULL, 2, 2, 'x'), (3, 'Dir', NULL, 0, 1, NULL),
        (4, 'Empty', NULL, 3, 2, NULL);
      INSERT INTO LinkTrackPlaylist (id, playlistId, trackId, position) VALUES
        (1, 1, 2, 2), (2, 1, 1, 1), (3, 1, 2, 3), (4, 1, 3, 4), (5, 1, 99, 5),
        (6, 2, 1, 1), (7, 3, 1, 1), (8, 77, 1, 1);
    )");
  }
  const auto snap = read(db_path);
  const auto p = [&](int n) { return snap->library_id + "-p" + std::to_string(n); };
  const auto t = [&](int n) { return snap->library_id + "-t" + std::to_string(n); };
  EXPECT_EQ(snap->order.at(p(1)), (std::vector<std::string>{t(1), t(2), t(2)}));
  EXPECT_EQ(snap->playlists.at(p(1)).count, 3);
  // Smart playlists and folders keep their order and count, but the tracks do not name them: track
  // 1 lists only 'Set'.
  EXPECT_EQ(snap->order.at(p(2)), (std::vector<std::string>{t(1)}));
  EXPECT_EQ(snap->playlists.at(p(2)).count, 1);
  EXPECT_EQ(snap->playlists.at(p(3)).count, 1);
  // An empty playlist still has an entry in order; without one, at() would throw.
  EXPECT_TRUE(snap->order.at(p(4)).empty());
  EXPECT_EQ(snap->tracks.at(t(1)).playlists, (std::vector<std::string>{"Set"}));
  // A track placed twice in a playlist names it twice.
  EXPECT_EQ(snap->tracks.at(t(2)).playlists, (std::vector<std::string>{"Set", "Set"}));
  // Null parents sort first, then position: the folder (position 0) leads.
  std::vector<std::string> names;
  for (const auto& [id, pl] : snap->playlists) names.push_back(pl.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Dir", "Set", "Smart", "Empty"}));
}

// parents() climbs from a playlist to the root and gives the names outermost first, without the
// playlist's own: Leaf gives Top, Mid. A parent that does not exist (50) and a loop (8 to 6 to 7
// and back to 6) are both refused, so the climb has to notice a repeated folder or it would never
// end.
TEST_F(ReaderTest, ParentsWalkOutwardAndRefuseBrokenPaths) {
  {
    auto db = make_lexicon_db(db_path);
    db.exec(R"(
      INSERT INTO Playlist (id, name, parentId, position, type) VALUES
        (1, 'Top', NULL, 0, 1), (2, 'Mid', 1, 0, 1), (3, 'Leaf', 2, 0, 2), (4, 'Root list', NULL, 1, 2),
        (5, 'Orphan', 50, 0, 2), (6, 'Loop A', 7, 0, 1), (7, 'Loop B', 6, 0, 1), (8, 'In loop', 6, 1, 2);
    )");
  }
  const auto snap = read(db_path);
  const auto p = [&](int n) { return snap->library_id + "-p" + std::to_string(n); };
  EXPECT_EQ(snap->playlists.at(p(3)).parent_id, p(2));
  EXPECT_EQ(snap->playlists.at(p(4)).parent_id, std::nullopt);
  EXPECT_EQ(snap->parents(p(3)), (std::vector<std::string>{"Top", "Mid"}));
  EXPECT_TRUE(snap->parents(p(4)).empty());
  EXPECT_EQ(message_of([&] { snap->parents(p(5)); }), kPathIncomplete);
  EXPECT_EQ(message_of([&] { snap->parents(p(8)); }), kPathIncomplete);
}

// Sessions come out by id, so 9 leads although it was inserted last. An empty entry is placed
// wherever a position is not the previous one plus 1: in session 10 the jump from 2 to 5 gives a
// single empty entry, not two, and in session 11 the repeated position 1 gives one as well.
TEST_F(ReaderTest, HistorySessionsMarkGapsAndResolveLocationsExactly) {
  {
    auto db = make_lexicon_db(db_path);
    add_lexicon_track(db, {.id = 1, .location = "/m/1.mp3"});
    add_lexicon_track(db, {.id = 2, .location = "/m/2.mp3"});
    add_lexicon_track(db, {.id = 5, .location = "/m/5.mp3"});
    add_lexicon_track(db, {.id = 6, .location = "/m/shared.mp3"});
    add_lexicon_track(db, {.id = 7, .location = "/m/shared.mp3"});
    add_lexicon_track(db, {.id = 8, .location = "/m/gone.mp3", .archived = 1});
    db.exec(R"(
      INSERT INTO HistorySession (id, deleted) VALUES (10, 0), (11, 0), (12, 1), (13, NULL), (14, 0), (9, 0);
      INSERT INTO HistoryTrack (id, historyId, position, location, streamingService) VALUES
        (1, 10, 1, '/m/1.mp3', NULL), (2, 10, 2, '/m/2.mp3', ''), (3, 10, 5, '/m/5.mp3', NULL),
        (4, 11, 1, '/m/1.mp3', NULL), (5, 11, 1, '/m/1.mp3', NULL),
        (6, 12, 1, '/m/1.mp3', NULL), (7, 13, 1, '/m/1.mp3', NULL),
        (8, 9, 1, '/m/1.mp3', 'spotify'), (9, 9, 2, '/m/shared.mp3', NULL), (10, 9, 3, '/m/gone.mp3', NULL),
        (11, 9, 4, '/m//1.mp3', NULL), (12, 9, 5, NULL, NULL);
    )");
  }
  const auto snap = read(db_path);
  const auto t = [&](int n) -> HistoryEntry { return snap->library_id + "-t" + std::to_string(n); };
  const HistoryEntry none;
  ASSERT_EQ(snap->sessions.size(), 3u) << "deleted, undecided and empty sessions are absent";
  // Each entry of session 9 fails for its own reason: a streaming service, a location shared by
  // two tracks, an archived track, a doubled slash that is not normalised here, and a NULL
  // location. The positions run from 1 to 5, so none of these empty entries is a gap.
  EXPECT_EQ(snap->sessions[0], (std::vector<HistoryEntry>{none, none, none, none, none}));  // session 9
  EXPECT_EQ(snap->sessions[1], (std::vector<HistoryEntry>{t(1), t(2), none, t(5)}));
  EXPECT_EQ(snap->sessions[2], (std::vector<HistoryEntry>{t(1), none, t(1)}));
}

// History is optional: with either table missing, the tracks are still read and the session list
// is empty. The fixture's third argument is true exactly when a DROP follows, since the table to
// drop has to exist.
TEST_F(ReaderTest, MissingHistoryTablesGiveNoSessions) {
  for (const char* drop : {"", "DROP TABLE HistorySession", "DROP TABLE HistoryTrack"}) {
    TempDir other;
    {
      auto db = make_lexicon_db(other / "main.db", "u", *drop != 0);
      add_lexicon_track(db, {.id = 1, .location = "/m/1.mp3"});
      if (*drop) db.exec(drop);
    }
    const auto snap = read(other / "main.db");
    EXPECT_EQ(snap->tracks.size(), 1u) << drop;
    EXPECT_TRUE(snap->sessions.empty()) << drop;
  }
}

// The key is computed from the text alone, so none of these paths needs to exist. A relative path
// has no key.
TEST(LexiconPathKey, NormalisesLexicallyIntoComposedFormKeepingCase) {
  struct Case {
    std::string in;
    std::string key;
  };
  // In "/../a/../../b" the first ".." has nothing above the root to remove, the second removes a,
  // the third is dropped like the first, and "/b" remains. Exactly two leading slashes are kept,
  // while three collapse to one. An e followed by a combining accent becomes the single character
  // é, so both spellings share a key.
  const std::vector<Case> cases = {
      {"", ""},
      {"Music/a.mp3", ""},
      {"./a.mp3", ""},
      {"/Music//Sets/./x/../a.mp3", "/Music/Sets/a.mp3"},
      {"/Music/A.mp3", "/Music/A.mp3"},
      {"/music/a.mp3", "/music/a.mp3"},
      {"/Music/", "/Music"},
      {"/", "/"},
      {"/..", "/"},
      {"/../a/../../b", "/b"},
      {"//net/share/a", "//net/share/a"},
      {"///net/a", "/net/a"},
      {"/Music/Cafe\xCC\x81.mp3", "/Music/Caf\xC3\xA9.mp3"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_key(c.in), c.key) << c.in;
}

// A signature holds the path and the state of the database and of its "-wal" file, each empty when
// the file is absent. Missing files are therefore a valid state and not an error.
TEST_F(ReaderTest, SignatureFollowsTheDatabaseAndItsLog) {
  EXPECT_EQ(signature(db_path), (Signature{db_path.string(), std::nullopt, std::nullopt}));
  testing_support::write_file(db_path, "one");
  const auto first = signature(db_path);
  ASSERT_TRUE(first.database.has_value());
  EXPECT_FALSE(first.wal.has_value());
  EXPECT_EQ(first.database->size, 3);
  EXPECT_EQ(signature(db_path), first);

  // The log is empty, so its mere presence must change the signature.
  testing_support::write_file(dir / "main.db-wal", "");
  const auto with_wal = signature(db_path);
  EXPECT_TRUE(with_wal.wal.has_value());
  EXPECT_NE(with_wal, first);

  // The temporary stream closes at the end of the statement, so the added byte has reached the
  // file before the next signature is taken.
  std::ofstream(dir / "main.db-wal", std::ios::app) << "x";
  EXPECT_NE(signature(db_path), with_wal);

  // A replaced file (new inode) of the same size is seen too.
  testing_support::write_file(dir / "fresh", "two");
  const auto before = signature(db_path);
  std::filesystem::rename(dir / "fresh", db_path);
  EXPECT_NE(signature(db_path), before);
}

}  // namespace
}  // namespace tessera::lexicon
