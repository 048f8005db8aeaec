// Library identity, verified backups, their put-back and the settling of a database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
namespace rw = tessera::rbwrite;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// The DBID that the Library constructor stores before a test's own changes, so an expected
// identity can be written out without reading it back from the database.
constexpr const char* kDbid = "1234567890";
// This opening and kNotDoneEnd enclose the cause of the failure. With "Input/output error" between
// them the refusal reads "(Input/output error) : rien n'a été modifié.", so the cause reported by
// the system or by SQLite is part of the text compared.
constexpr const char* kNotDone = "La sauvegarde de la base n'a pas pu être faite (";
constexpr const char* kNotDoneEnd = ") : rien n'a été modifié.";
// Used when a copy was made but did not pass its check: quick_check was not ok, or the live file
// no longer had the size of the copy. Unlike kNotDone, it carries no cause.
constexpr const char* kNotVerified = "La sauvegarde de la base n'a pas pu être vérifiée : rien n'a été modifié.";
// The refusal of verify_backup_origin. The one restore gives for a foreign path is the first
// sentence alone, so the two texts are not interchangeable in the expectations.
constexpr const char* kOtherLibrary =
    "Cette sauvegarde appartient à une autre bibliothèque rekordbox. Sélectionne sa bibliothèque d’origine dans "
    "Réglages.";
constexpr const char* kOriginUnreadable = "L’origine de cette sauvegarde est illisible. Aucun fichier ne sera remplacé.";

// 2024-03-01 10:00:00 UTC; the tests run in the UTC zone so the stamp is known.
std::chrono::system_clock::time_point at(std::chrono::seconds offset = 0s) {
  // With no offset this is the instant that the folder name 20240301-100000 is made from.
  return std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 10h + offset;
}
// The offset is captured by value because the returned clock outlives this call. The clock does
// not advance: two backups made with it in one area compete for the same folder name.
rw::Clock fixed(std::chrono::seconds offset = 0s) {
  return [offset] { return at(offset); };
}

// A directory that does not exist gives the empty set, so a test can ask for "nothing left"
// whether the area was emptied or was not created. The set also makes comparisons independent of
// the order in which the directory is listed. Subfolders are named but not entered.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Returns the text of a WriteRefused. An action that completes gives the marker below, which
// matches no expected refusal; an exception of another type passes through and fails the test, so
// a refusal cannot be confused with an ordinary error.
std::string refusal_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const rw::WriteRefused& e) {
    return e.what();
  }
  return "(aucun refus)";
}

// A small library whose rows are all healthy (quick_check "ok").
struct Library {
  // Builds the rows in memory, then writes them. The tweak runs after the default DBID, track and
  // playlist are in place and before write(), so it can replace the DBID or add a second property
  // row and still have it reach the file.
  explicit Library(const fs::path& folder, std::function<void(rb::LibraryBuilder&)> tweak = {},
                   bool with_xml = true)
      : builder(folder) {
    builder.set_dbid(kDbid);
    rb::TrackRow t;
    t.id = "1";
    t.title = "Premier";
    builder.add_track(t);
    rb::PlaylistRow p;
    p.id = "10";
    p.name = "Soirée";
    builder.add_playlist(p);
    if (tweak) tweak(builder);
    db = builder.write();
    // The playlist file can be taken away only once write() has run, since that is the step that
    // produces the library on disk.
    if (!with_xml) fs::remove(builder.xml_path());
  }
  rb::LibraryBuilder builder;
  fs::path db;
};

class Backups : public ::testing::Test {
 protected:
  // Declared first because backups_ is built from it below, and members are initialised in the
  // order of declaration. It is also destroyed last, after the environment variables have been
  // handled.
  TempDir dir_;
  ScopedEnv key_{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
  ScopedEnv tz_{"TZ", "UTC0"};
  fs::path backups_ = dir_ / "rekordbox-backups";
};

// ---------------------------------------------------------------------------
// Backups

TEST_F(Backups, ABackupHoldsExactCopiesAndTheIdentityFile) {
  Library lib(dir_ / "rekordbox");
  // The identity records the link's target; the playlist file is the one beside the path given.
  const fs::path link = lib.db.parent_path() / "lien-master.db";
  fs::create_symlink(lib.db, link);

  // The copy keeps the name of the path given, lien-master.db, while the identity file holds the
  // resolved path of master.db. A backup made through a link therefore differs in file name from
  // one made directly.
  const fs::path folder = rw::backup(link, backups_, fixed());

  EXPECT_EQ(folder, backups_ / "20240301-100000");
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"lien-master.db", "masterPlaylists6.xml", "bibliotheque.json"}));
  EXPECT_EQ(read_file(folder / "lien-master.db"), read_file(lib.db));
  EXPECT_EQ(read_file(folder / "masterPlaylists6.xml"), read_file(lib.builder.xml_path()));
  // The playlist file keeps its modification time as well as its bytes, so a plain rewrite of the
  // contents would not satisfy this test.
  EXPECT_EQ(fs::last_write_time(folder / "masterPlaylists6.xml"), fs::last_write_time(lib.builder.xml_path()));
  // The text is compared byte for byte, including the order of the two members and the blank after
  // each colon and comma. The next check reads the same file back through backup_origin, so the
  // writer and the reader are held to one format.
  EXPECT_EQ(read_file(folder / "bibliotheque.json"),
            "{\"chemin\": \"" + fs::canonical(lib.db).string() + "\", \"dbid\": \"1234567890\"}");
  EXPECT_EQ(rw::backup_origin(folder), (rw::Identity{fs::canonical(lib.db).string(), kDbid}));
}

TEST_F(Backups, TheFolderNameIsTheFirstFreeOneOfTheSecond) {
  Library lib(dir_ / "rekordbox");
  struct Case {
    std::string name;
    std::vector<std::string> folders;  // already there
    std::vector<std::string> files;    // already there, as files
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, "20240301-100000"},
      {"second backup of the second", {"20240301-100000"}, {}, "20240301-100000-2"},
      {"a file takes the name too", {}, {"20240301-100000"}, "20240301-100000-2"},
      {"third", {"20240301-100000", "20240301-100000-2"}, {}, "20240301-100000-3"},
  };
  for (const auto& c : cases) {
    // The index comes from the address of the element, which works only because the loop takes its
    // cases by reference. Each case gets an area of its own, so the folders of one do not count as
    // taken names in the next.
    const fs::path area = dir_ / ("area-" + std::to_string(&c - cases.data()));
    for (const auto& f : c.folders) fs::create_directories(area / f);
    for (const auto& f : c.files) write_file(area / f, "pas une sauvegarde");
    // For "third", both 20240301-100000 and 20240301-100000-2 exist, so the search moves on to -3.
    // The numbering starts at 2 because the bare name stands for the first backup of that second.
    EXPECT_EQ(rw::backup(lib.db, area, fixed()), area / c.expected) << c.name;
  }
}

TEST_F(Backups, WhenTheNinetyNineNamesAreTakenNothingIsCreated) {
  fs::create_directories(backups_ / "20240301-100000");
  // The bare name and the suffixes 2 to 99 make 1 + 98 = 99 names, the figure checked at the end.
  // There is no suffix 1 and no suffix 100.
  for (int i = 2; i < 100; ++i) fs::create_directories(backups_ / ("20240301-100000-" + std::to_string(i)));
  const auto before = names_in(backups_);
  try {
    // No database exists at this path, and a missing one is reported as a refusal elsewhere.
    // Getting an error that is not a refusal shows that the search for a free name comes first.
    // The WriteRefused handler stands before the wider runtime_error one so that a refusal is not
    // accepted as the expected outcome.
    rw::backup(dir_ / "master.db", backups_, fixed());
    FAIL() << "no free name";
  } catch (const rw::WriteRefused&) {
    FAIL() << "running out of names is not a refusal";
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(names_in(backups_), before);
  EXPECT_EQ(before.size(), 99u);
}

TEST_F(Backups, ALibraryWithoutPlaylistFileIsBackedUpWithoutOne) {
  Library lib(dir_ / "rekordbox", {}, /*with_xml=*/false);
  const fs::path folder = rw::backup(lib.db, backups_, fixed());
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"master.db", "bibliotheque.json"}));
}

// Operations that fail at a chosen step, as a full disk or a vanished file would.
struct FaultyOps : rw::BackupOps {
  // An empty hook means that the step runs normally, so a test arms just the step it wants to
  // fail. Hooks may throw, or may alter the files they are handed.
  std::function<void(const fs::path&, const fs::path&)> on_clone;
  std::function<void(const fs::path&, const fs::path&)> on_copy;
  std::function<void(const fs::path&)> on_write;
  std::function<void(const fs::path&)> on_sync;
  std::function<void(const fs::path&, const fs::path&)> on_rename;
  // The real clone runs before the hook, as copy does below. The hook thus finds a finished
  // destination that it can truncate or overwrite, and a throw leaves a file behind for the code
  // under test to remove.
  void clone(const fs::path& s, const fs::path& d) override {
    rw::BackupOps::clone(s, d);
    if (on_clone) on_clone(s, d);
  }
  void copy(const fs::path& s, const fs::path& d) override {
    rw::BackupOps::copy(s, d);
    if (on_copy) on_copy(s, d);
  }
  // Here, and in sync_file and rename, the hook comes first: if it throws, the real operation does
  // not take place.
  void write_new(const fs::path& p, std::string_view data) override {
    if (on_write) on_write(p);
    rw::BackupOps::write_new(p, data);
  }
  void sync_file(const fs::path& p) override {
    if (on_sync) on_sync(p);
    rw::BackupOps::sync_file(p);
  }
  void rename(const fs::path& from, const fs::path& to) override {
    if (on_rename) on_rename(from, to);
    rw::BackupOps::rename(from, to);
  }
  // A fixed answer of 20 * 1024 = 20480 bytes, shown as "20 Ko" in the full-disk message, which
  // would otherwise depend on the machine running the tests.
  std::optional<std::uint64_t> room(const fs::path&) override { return 20 * 1024; }
};

[[noreturn]] void disk_full(const fs::path& p) {
  throw fs::filesystem_error("cannot write", p, std::make_error_code(std::errc::no_space_on_device));
}

TEST_F(Backups, AFailingOrUnverifiedBackupLeavesNothingBehind) {
  Library lib(dir_ / "rekordbox");
  // Two property rows make the DBID ambiguous, and the library below has none. Both end in the
  // same refusal, since an identity needs exactly one usable value.
  Library two_ids(dir_ / "deux", [](rb::LibraryBuilder& b) { b.add_second_property_row("autre"); });
  Library no_id(dir_ / "sans-id");
  rb::open_library(no_id.db).exec("DELETE FROM djmdProperty");
  // A readable database that quick_check does not pass: a NOT NULL column holding a NULL.
  Library unhealthy(dir_ / "abimee");
  {
    auto connection = rb::open_library(unhealthy.db);
    // The order matters. The NULL is inserted while the column still allows it, then the stored
    // table definition is rewritten with NOT NULL, and RESET makes SQLite read the schema again.
    // Declaring the constraint first would have made the INSERT fail. The block closes the
    // connection before the backup starts.
    connection.exec(
        "CREATE TABLE temoin (x); INSERT INTO temoin VALUES (NULL); PRAGMA writable_schema=ON;"
        "UPDATE sqlite_master SET sql = 'CREATE TABLE temoin (x NOT NULL)' WHERE name = 'temoin';"
        "PRAGMA writable_schema=RESET;");
  }
  struct Case {
    std::string name;
    fs::path db;
    std::function<void(FaultyOps&)> arm;
    std::string expected;
  };
  // A full disk says so, with the folder, the size of the copies and the room left (20 Ko).
  const auto full = [&](const fs::path& area) {
    // Both sizes are read from lib, so this text suits only the cases that back up lib.db. The
    // database and the playlist file are added together even when the failure comes at the clone,
    // before the playlist file is copied.
    return "Le disque est plein : la copie de la bibliothèque rekordbox ne tient pas dans " + area.string() +
           " (il lui faut " + tessera::rekordbox::size_text(fs::file_size(lib.db) + fs::file_size(lib.builder.xml_path())) +
           ", il reste 20 Ko). Libère de la place sur ce disque puis recommence. Rien n'a été modifié.";
  };
  // A marker and not a real message: the full-disk text names the area, which is known only inside
  // the loop, where full(area) takes its place.
  const std::string kFull = "(disque plein)";
  const std::vector<Case> cases = {
      {"clone fails", lib.db,
       [](FaultyOps& o) { o.on_clone = [](const fs::path&, const fs::path& d) { disk_full(d); }; }, kFull},
      {"playlist copy fails", lib.db,
       [](FaultyOps& o) { o.on_copy = [](const fs::path&, const fs::path& d) { disk_full(d); }; }, kFull},
      {"identity file cannot be written", lib.db,
       [](FaultyOps& o) {
         // A plain system_error instead of the filesystem_error of disk_full. Both carry
         // no_space_on_device and must lead to the same message, so it is the error code that
         // decides and not the exception type.
         o.on_write = [](const fs::path&) {
           throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "écriture");
         };
       },
       kFull},
      {"flush fails", lib.db, [](FaultyOps& o) { o.on_sync = disk_full; }, kFull},
      {"flush refused", lib.db,
       [](FaultyOps& o) {
         // An error code other than a full disk falls back to the general refusal, with the
         // system's own wording of the error between its two halves.
         o.on_sync = [](const fs::path& p) {
           throw fs::filesystem_error("cannot flush", p, std::make_error_code(std::errc::io_error));
         };
       },
       std::string(kNotDone) + "Input/output error" + kNotDoneEnd},
      {"copy is not a database", lib.db,
       [](FaultyOps& o) {
         // The finished clone is overwritten with 8192 bytes that are no database. The copy itself
         // succeeded, so it is opening it for the check that fails, and SQLite's message becomes
         // the cause.
         o.on_clone = [](const fs::path&, const fs::path& d) { write_file(d, std::string(8192, 'z')); };
       },
       std::string(kNotDone) + "file is not a database" + kNotDoneEnd},
      {"two DBIDs", two_ids.db, {}, std::string(kNotDone) + "L’identifiant de cette bibliothèque rekordbox est introuvable." + kNotDoneEnd},
      {"no DBID", no_id.db, {}, std::string(kNotDone) + "L’identifiant de cette bibliothèque rekordbox est introuvable." + kNotDoneEnd},
      {"missing database", dir_ / "nulle-part" / "master.db", {},
       std::string(kNotDone) + "No such file or directory" + kNotDoneEnd},
      {"quick_check not ok", unhealthy.db, {}, kNotVerified},
      {"live file grew after the clone", lib.db,
       [&](FaultyOps& o) {
         o.on_clone = [](const fs::path& s, const fs::path&) {
           // Appended after the copy was made: same pages, another size.
           std::ofstream(s, std::ios::binary | std::ios::app) << std::string(4096, '\0');
         };
       },
       kNotVerified},
  };
  for (const auto& c : cases) {
    const fs::path area = dir_ / ("area-" + std::to_string(&c - cases.data()));
    FaultyOps ops;
    // The cases whose fault lies in the database itself have no arm function, and calling an empty
    // std::function would throw.
    if (c.arm) c.arm(ops);
    EXPECT_EQ(refusal_of([&] { rw::backup(c.db, area, fixed(), ops); }), c.expected == kFull ? full(area) : c.expected)
        << c.name;
    // A failed backup must take its dated folder away with it; a half-made one left there could
    // later be picked for a restore.
    EXPECT_TRUE(names_in(area).empty()) << c.name << ": " << testing::PrintToString(names_in(area));
  }
}

// The batch engine may vouch for a copy's bytes (they passed a check before): asked with the
// copy, its identity and its page size, a "yes" stands for quick_check's "ok"; a "no", a
// failure to answer, or no one to ask lets quick_check judge. The size check stays.
TEST_F(Backups, BytesVouchedForStandForTheCheckAndAnythingElseLetsItRun) {
  Library sound(dir_ / "saine");
  Library unhealthy(dir_ / "abimee");
  {
    auto connection = rb::open_library(unhealthy.db);
    connection.exec(
        "CREATE TABLE temoin (x); INSERT INTO temoin VALUES (NULL); PRAGMA writable_schema=ON;"
        "UPDATE sqlite_master SET sql = 'CREATE TABLE temoin (x NOT NULL)' WHERE name = 'temoin';"
        "PRAGMA writable_schema=RESET;");
  }
  // kNoOne leaves the callback empty, which is not the same as kNo: with kNo the question is put
  // and answered, and that is checked at the end of the loop.
  enum class Answer { kNoOne, kYes, kNo, kThrows };
  struct Case {
    std::string name;
    const Library* lib;
    Answer answer;
    bool grows;  // the live file grows after the clone
    std::string expected;  // "" when the backup is made
  };
  // "damaged, vouched for" is the case that proves the check is skipped: the same database is
  // refused under the three other answers. The last case shows the limit of a "yes", which does
  // not cover a live file whose size has changed.
  const std::vector<Case> cases = {
      {"sound, no one asked", &sound, Answer::kNoOne, false, ""},
      {"sound, vouched for", &sound, Answer::kYes, false, ""},
      {"sound, not vouched for", &sound, Answer::kNo, false, ""},
      {"damaged, no one asked", &unhealthy, Answer::kNoOne, false, kNotVerified},
      {"damaged, vouched for", &unhealthy, Answer::kYes, false, ""},
      {"damaged, not vouched for", &unhealthy, Answer::kNo, false, kNotVerified},
      {"damaged, the answer fails", &unhealthy, Answer::kThrows, false, kNotVerified},
      {"vouched for, but the live file grew", &sound, Answer::kYes, true, kNotVerified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path area = dir_ / ("vouch-" + std::to_string(&c - cases.data()));
    struct Asked {
      fs::path copy;
      rw::Identity identity;
      std::uint32_t page_size;
    };
    std::vector<Asked> asked;
    rw::KnownSound known;
    if (c.answer != Answer::kNoOne) {
      // The lambda refers to variables of this iteration, so it must not be kept beyond it. It
      // records the question before it answers or throws, which lets the failing answer be counted
      // too.
      known = [&](const fs::path& copy, const rw::Identity& identity, std::uint32_t page_size) {
        asked.push_back({copy, identity, page_size});
        if (c.answer == Answer::kThrows) throw std::runtime_error("relevé illisible");
        return c.answer == Answer::kYes;
      };
    }
    FaultyOps ops;
    if (c.grows) {
      ops.on_clone = [](const fs::path& s, const fs::path&) {
        std::ofstream(s, std::ios::binary | std::ios::app) << std::string(4096, '\0');
      };
    }
    std::string outcome;
    try {
      // A backup that succeeds leaves outcome empty, which is how the table marks success. An
      // error other than a refusal is not caught here and fails the test.
      EXPECT_EQ(rw::backup(c.lib->db, area, fixed(), ops, known), area / "20240301-100000");
    } catch (const rw::WriteRefused& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.expected);
    if (!outcome.empty()) {
      EXPECT_TRUE(names_in(area).empty()) << testing::PrintToString(names_in(area));
    }
    if (c.answer == Answer::kNoOne) continue;
    // The question is put exactly once, even where the answer fails or the live file has grown. It
    // concerns the copy inside the new dated folder, not the live database, while the identity
    // passed with it is that of the live library.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].copy, area / "20240301-100000" / "master.db");
    EXPECT_EQ(asked[0].identity, (rw::Identity{fs::canonical(c.lib->db).string(), kDbid}));
    EXPECT_EQ(asked[0].page_size, 4096u);
  }
}

// ---------------------------------------------------------------------------
// Put-back

TEST_F(Backups, RestorePutsBackTheExactBytesOfBothFiles) {
  Library lib(dir_ / "rekordbox");
  const fs::path folder = rw::backup(lib.db, backups_, fixed());
  const std::string saved_db = read_file(folder / "master.db");
  const std::string saved_xml = read_file(folder / "masterPlaylists6.xml");
  {
    // The block closes the connection before the restore, which refuses a database that still has
    // side files next to it.
    auto connection = rb::open_library(lib.db);
    connection.run("UPDATE djmdContent SET Title = 'Changé' WHERE ID = '1'");
  }
  write_file(lib.builder.xml_path(), "<changé/>\n");
  ASSERT_NE(read_file(lib.db), saved_db);

  rw::restore(folder, lib.db, std::string(""));

  EXPECT_EQ(read_file(lib.db), saved_db);
  EXPECT_EQ(read_file(lib.builder.xml_path()), saved_xml);
  // No temporary file may remain beside the live files. The check on the backup folder after it
  // shows that the files were copied and not moved, so the same backup can be restored again.
  EXPECT_EQ(names_in(lib.db.parent_path()),
            (std::set<std::string>{"master.db", "masterPlaylists6.xml", "rekordbox3.settings"}));
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"master.db", "masterPlaylists6.xml", "bibliotheque.json"}));
}

TEST_F(Backups, RestoreRefusesBeforeReplacingAnything) {
  Library lib(dir_ / "rekordbox");
  const fs::path folder = rw::backup(lib.db, backups_, fixed());
  // The live playlist file is made different from the saved one, otherwise a replacement that
  // should not have happened would go unnoticed.
  write_file(lib.builder.xml_path(), "<actuel/>\n");
  const std::string live_db = read_file(lib.db);

  struct Case {
    std::string name;
    std::string processes;
    // arrange spoils one thing and undo puts it back, so each case meets a single obstacle. In
    // "another library's path" the DBID is the right one: a different path is enough for restore
    // to refuse.
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string expected;
  };
  const fs::path origin = folder / "bibliotheque.json";
  const std::string good_origin = read_file(origin);
  const std::vector<Case> cases = {
      {"rekordbox runs", "12 /Applications/rekordbox 6/rekordbox.app/Contents/MacOS/rekordbox\n", {}, {},
       "Fermez Rekordbox avant de ranger dans Rekordbox."},
      {"side file", "", [&] { write_file(dir_ / "rekordbox" / "master.db-wal", "w"); },
       [&] { fs::remove(dir_ / "rekordbox" / "master.db-wal"); },
       "La base Rekordbox n'a pas été refermée proprement. Ouvre puis ferme Rekordbox une fois."},
      {"another library's path", "",
       [&] { write_file(origin, "{\"chemin\": \"/Users/autre/master.db\", \"dbid\": \"1234567890\"}"); },
       [&] { write_file(origin, good_origin); }, "Cette sauvegarde appartient à une autre bibliothèque rekordbox."},
      {"unreadable identity", "", [&] { write_file(origin, "[]"); }, [&] { write_file(origin, good_origin); },
       kOriginUnreadable},
  };
  for (const auto& c : cases) {
    if (c.arrange) c.arrange();
    EXPECT_EQ(refusal_of([&] { rw::restore(folder, lib.db, c.processes); }), c.expected) << c.name;
    if (c.undo) c.undo();
    EXPECT_EQ(read_file(lib.db), live_db) << c.name;
    EXPECT_EQ(read_file(lib.builder.xml_path()), "<actuel/>\n") << c.name;
  }
}

TEST_F(Backups, AnOldBackupWithoutPlaylistFileRestoresOntoAnyPathAndKeepsTheLiveFile) {
  // This backup has no identity file, so there is no recorded path to compare and the restore is
  // accepted anywhere. Its contents are not a database either, which shows that the restore copies
  // bytes without opening them.
  const fs::path folder = backups_ / "20200101-000000";
  write_file(folder / "master.db", "ancienne base");
  const fs::path live = dir_ / "ailleurs" / "master.db";
  // The live file is longer than the saved one, 26 bytes against 13, so writing over it in place
  // without shortening it would leave a visible tail.
  write_file(live, "base actuelle, plus longue");
  write_file(dir_ / "ailleurs" / "masterPlaylists6.xml", "<liste/>\n");
  rw::restore(folder, live, std::string(""));
  EXPECT_EQ(read_file(live), "ancienne base");
  EXPECT_EQ(read_file(dir_ / "ailleurs" / "masterPlaylists6.xml"), "<liste/>\n");
}

TEST_F(Backups, RestoreThroughALinkToTheSameLibrarySucceeds) {
  const fs::path real = dir_ / "vrai" / "master.db";
  write_file(real, "actuelle");
  const fs::path link = dir_ / "lien";
  // The link is on the folder, so the path given to restore differs as text from the recorded one.
  // They agree only once both are resolved.
  fs::create_symlink(dir_ / "vrai", link);
  const fs::path folder = backups_ / "20200101-000000";
  write_file(folder / "master.db", "sauvegardée");
  write_file(folder / "bibliotheque.json",
             rw::origin_json({fs::canonical(real).string(), "id"}));
  rw::restore(folder, link / "master.db", std::string(""));
  EXPECT_EQ(read_file(real), "sauvegardée");
}

TEST_F(Backups, ABackupWithoutItsDatabaseFailsBeforeReplacingAnything) {
  const fs::path folder = backups_ / "20200101-000000";
  fs::create_directories(folder);
  const fs::path live = dir_ / "master.db";
  write_file(live, "actuelle");
  // A filesystem error is expected here, and the live file must be untouched. The listing below
  // also rules out a temporary file left in its folder.
  EXPECT_THROW(rw::restore(folder, live, std::string("")), fs::filesystem_error);
  EXPECT_EQ(read_file(live), "actuelle");
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"master.db", "rekordbox-backups"}));
}

TEST_F(Backups, PutBackReplacesWhollyOrNotAtAllAndLeavesNoTemporaryFile) {
  const fs::path source = dir_ / "source.db";
  const fs::path target = dir_ / "cible.db";
  struct Case {
    std::string name;
    std::function<void(FaultyOps&)> arm;
    // Together with other_error this gives three outcomes: neither set means success, a text means
    // a refusal, and other_error means that the original failure came through unchanged.
    std::optional<std::string> refusal;  // expected WriteRefused text
    bool other_error;                    // another error expected
    std::string target_after;
  };
  const std::vector<Case> cases = {
      {"plain", {}, std::nullopt, false, "contenu de la sauvegarde"},
      {"short copy",
       [](FaultyOps& o) {
         // The copy reports success but holds 3 bytes of the 24 in the source. put_back has to
         // compare sizes before the rename, since after it the old target would be gone.
         o.on_copy = [](const fs::path&, const fs::path& d) { fs::resize_file(d, 3); };
       },
       "La sauvegarde n'a pas pu être recopiée en entier : rien n'a été remplacé.", false, "cible"},
      {"copy fails", [](FaultyOps& o) { o.on_copy = [](const fs::path&, const fs::path& d) { disk_full(d); }; },
       std::nullopt, true, "cible"},
      {"rename fails", [](FaultyOps& o) { o.on_rename = [](const fs::path& f, const fs::path&) { disk_full(f); }; },
       std::nullopt, true, "cible"},
  };
  for (const auto& c : cases) {
    write_file(source, "contenu de la sauvegarde");
    write_file(target, "cible");
    // A leftover from an earlier interrupted run occupies the temporary name. put_back must get
    // past it, and must not leave one of its own whether it succeeds or fails. The files are
    // written anew for each case because the first one replaces the target.
    write_file(dir_ / "cible.db.restauration", "reste d'une remise interrompue");
    FaultyOps ops;
    if (c.arm) c.arm(ops);
    std::optional<std::string> refusal;
    bool other = false;
    try {
      rw::put_back(source, target, ops);
    } catch (const rw::WriteRefused& e) {
      refusal = e.what();
    } catch (const std::exception&) {
      other = true;
    }
    EXPECT_EQ(refusal, c.refusal) << c.name;
    EXPECT_EQ(other, c.other_error) << c.name;
    EXPECT_EQ(read_file(target), c.target_after) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "cible.db.restauration")) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Settling

TEST_F(Backups, SettleFoldsTheWriteAheadLogIntoTheDatabase) {
  Library lib(dir_ / "rekordbox");
  lib.builder.then_in_wal("UPDATE djmdContent SET Title = 'Dans le journal' WHERE ID = '1'");
  // Without side files settle has nothing to do, and the rest of the test would prove nothing,
  // hence an assertion that stops here.
  ASSERT_FALSE(rw::side_files(lib.db).empty());
  rw::settle(lib.db);
  EXPECT_TRUE(rw::side_files(lib.db).empty());
  // Only master.db is copied: the change must be in it now.
  const fs::path copy = dir_ / "copie.db";
  fs::copy_file(lib.db, copy);
  auto connection = rb::open_library(copy);
  EXPECT_EQ(connection.scalar("SELECT Title FROM djmdContent WHERE ID = '1'"),
            base::sql::Value(std::string("Dans le journal")));
}

TEST_F(Backups, SettleWithoutSideFilesOpensNothing) {
  const fs::path db = dir_ / "master.db";
  write_file(db, "pas une base");  // opening this would fail
  ScopedEnv no_key("REKORDBOX_MASTER_DB_KEY", nullptr);
  EXPECT_NO_THROW(rw::settle(db));
  // The same contents now make settle fail, because a side file obliges it to open the database.
  // This is what gives the silent first call its meaning: it succeeded because it did not open the
  // file.
  write_file(dir_ / "master.db-journal", "j");
  EXPECT_THROW(rw::settle(db), std::exception);
}

// ---------------------------------------------------------------------------
// Identity and origin

TEST_F(Backups, TheIdentityIsTheResolvedPathAndTheStoredDbid) {
  struct Case {
    std::string name;
    std::function<void(rb::LibraryBuilder&)> tweak;
    std::optional<std::string> dbid;  // nullopt: refused
  };
  // A blank at the end of a DBID is kept as part of the value, while a DBID made up of blanks
  // alone is refused. Trimming the stored value would change the identity and make existing
  // backups look foreign.
  const std::vector<Case> cases = {
      {"ordinary", {}, kDbid},
      {"trailing blank kept", [](rb::LibraryBuilder& b) { b.set_dbid("1234567890 "); }, "1234567890 "},
      {"two rows", [](rb::LibraryBuilder& b) { b.add_second_property_row("999"); }, std::nullopt},
      {"blank", [](rb::LibraryBuilder& b) { b.set_dbid("   "); }, std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path folder = dir_ / ("lib-" + std::to_string(&c - cases.data()));
    Library lib(folder, c.tweak);
    const fs::path link = dir_ / ("lien-" + std::to_string(&c - cases.data()) + ".db");
    fs::create_symlink(lib.db, link);
    if (c.dbid) {
      EXPECT_EQ(rw::library_identity(link), (rw::Identity{fs::canonical(lib.db).string(), *c.dbid})) << c.name;
    } else {
      EXPECT_EQ(refusal_of([&] { rw::library_identity(link); }),
                "Impossible de vérifier l’origine de cette bibliothèque rekordbox.")
          << c.name;
    }
  }
  // A missing file gives the same refusal as an unusable DBID, so a caller has one type of error
  // to handle.
  EXPECT_EQ(refusal_of([&] { rw::library_identity(dir_ / "absent.db"); }),
            "Impossible de vérifier l’origine de cette bibliothèque rekordbox.");
}

TEST_F(Backups, TheDbidReaderRefusesAnythingButOneUsableValue) {
  struct Case {
    std::string setup;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO djmdProperty (DBID) VALUES ('abc')", "abc"},
      {"INSERT INTO djmdProperty (DBID) VALUES (42)", "42"},
      {"INSERT INTO djmdProperty (DBID) VALUES (0)", std::nullopt},
      {"INSERT INTO djmdProperty (DBID) VALUES (NULL)", std::nullopt},
      {"INSERT INTO djmdProperty (DBID) VALUES ('')", std::nullopt},
      {"INSERT INTO djmdProperty (DBID) VALUES (' \t')", std::nullopt},
      {"SELECT 1", std::nullopt},  // no row
  };
  auto connection = base::sql::Database::open(":memory:");
  for (const auto& c : cases) {
    // The column has no declared type, so SQLite keeps the integer 42 as an integer and the reader
    // has to turn it into the text "42" itself. The table is made anew so that rows do not pile up
    // and cause a refusal for the wrong reason.
    connection.exec("DROP TABLE IF EXISTS djmdProperty; CREATE TABLE djmdProperty (DBID)");
    connection.exec(c.setup);
    // Stays empty when the reader refuses, so the comparison after the handler covers both
    // outcomes: a refusal where a value was expected fails there, and so does a value where a
    // refusal was expected.
    std::optional<std::string> got;
    try {
      got = rw::read_dbid(connection);
    } catch (const rw::WriteRefused& e) {
      EXPECT_STREQ(e.what(), "L’identifiant de cette bibliothèque rekordbox est introuvable.");
    }
    EXPECT_EQ(got, c.expected) << c.setup;
  }
}

TEST_F(Backups, TheRecordedOriginIsReadOrRefused) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::optional<rw::Identity> expected;
    bool refused;
  };
  // A missing file and an unreadable one are kept apart: the first gives no identity, the second a
  // refusal. The path must be absolute and the DBID a non-empty string. A blank DBID passes here,
  // although library_identity refuses one in a live library.
  const std::vector<Case> cases = {
      {"no file: an old backup", std::nullopt, std::nullopt, false},
      {"ordinary", "{\"chemin\": \"/Users/dj/master.db\", \"dbid\": \"42\"}", rw::Identity{"/Users/dj/master.db", "42"},
       false},
      {"other members ignored", "{\"x\": 1, \"dbid\": \"é\", \"chemin\": \"/a\"}", rw::Identity{"/a", "é"}, false},
      {"blank dbid accepted", "{\"chemin\": \"/a\", \"dbid\": \"  \"}", rw::Identity{"/a", "  "}, false},
      {"empty array", "[]", std::nullopt, true},
      {"relative path", "{\"chemin\": \"dj/master.db\", \"dbid\": \"42\"}", std::nullopt, true},
      {"empty dbid", "{\"chemin\": \"/a\", \"dbid\": \"\"}", std::nullopt, true},
      {"numeric dbid", "{\"chemin\": \"/a\", \"dbid\": 42}", std::nullopt, true},
      {"missing dbid", "{\"chemin\": \"/a\"}", std::nullopt, true},
      {"not JSON", "{\"chemin\": ", std::nullopt, true},
      {"not UTF-8", "{\"chemin\": \"/\xff\", \"dbid\": \"1\"}", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const fs::path folder = dir_ / ("b-" + std::to_string(&c - cases.data()));
    fs::create_directories(folder);
    if (c.content) write_file(folder / "bibliotheque.json", *c.content);
    if (c.refused) {
      EXPECT_EQ(refusal_of([&] { rw::backup_origin(folder); }), kOriginUnreadable) << c.name;
    } else {
      EXPECT_EQ(rw::backup_origin(folder), c.expected) << c.name;
    }
  }
  // A missing backup folder counts as having no identity file. A folder standing in the place of
  // the file, or a file in the place of the backup folder, is refused instead of being taken for
  // an old backup.
  EXPECT_EQ(rw::backup_origin(dir_ / "absent"), std::nullopt);
  const fs::path as_folder = dir_ / "dossier-a-la-place";
  fs::create_directories(as_folder / "bibliotheque.json");
  EXPECT_EQ(refusal_of([&] { rw::backup_origin(as_folder); }), kOriginUnreadable);
  write_file(dir_ / "un-fichier", "x");
  EXPECT_EQ(refusal_of([&] { rw::backup_origin(dir_ / "un-fichier"); }), kOriginUnreadable);
}

TEST_F(Backups, AnOriginIsAcceptedOnlyForItsOwnLibrary) {
  Library lib(dir_ / "rekordbox");
  const rw::Identity here{fs::canonical(lib.db).string(), kDbid};
  // An old backup: the database alone, as backups were before identities.
  const fs::path old_backup = backups_ / "20200101-000000";
  fs::create_directories(old_backup);
  fs::copy_file(lib.db, old_backup / "master.db");
  const auto old_listing = names_in(old_backup);
  const std::string old_bytes = read_file(old_backup / "master.db");

  const fs::path recorded = backups_ / "20240101-000000";
  write_file(recorded / "bibliotheque.json", rw::origin_json(here));
  const fs::path moved = backups_ / "20240102-000000";
  // The DBID matches but the recorded path is another one, and that is enough for a refusal: when
  // an origin is recorded, the DBID alone does not make up for a different path.
  write_file(moved / "bibliotheque.json", rw::origin_json({"/Volumes/Ancien/master.db", kDbid}));
  const fs::path empty_old = backups_ / "20190101-000000";
  fs::create_directories(empty_old);

  EXPECT_EQ(rw::verify_backup_origin(recorded, "master.db", here), here.chemin);
  EXPECT_EQ(refusal_of([&] { rw::verify_backup_origin(moved, "master.db", here); }), kOtherLibrary);
  // With no recorded origin the DBID is read from the saved database and compared alone. The path
  // given is a different one and is still accepted; the result is empty because the backup holds
  // no path to return.
  EXPECT_EQ(rw::verify_backup_origin(old_backup, "master.db", {"/Volumes/Ailleurs/master.db", kDbid}), std::nullopt);
  EXPECT_EQ(refusal_of([&] { rw::verify_backup_origin(old_backup, "master.db", {here.chemin, "autre"}); }),
            kOtherLibrary);
  // Neither an identity file nor a database is there to judge by, so the refusal says that the
  // origin cannot be verified, not that it belongs to another library.
  EXPECT_EQ(refusal_of([&] { rw::verify_backup_origin(empty_old, "master.db", here); }),
            "Impossible de vérifier l’origine de cette ancienne sauvegarde.");
  // Reading the DBID of an old backup opens its database. The listing and the bytes must come out
  // unchanged: no side file left by SQLite and no identity file added afterwards.
  EXPECT_EQ(names_in(old_backup), old_listing);
  EXPECT_EQ(read_file(old_backup / "master.db"), old_bytes);
}

}  // namespace
