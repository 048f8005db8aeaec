/*
 * Tests copying a live database file: cloning it with its bytes, permission bits and times, taking
 * a snapshot of it and its -wal log into a work folder, and the signature that tells whether the
 * live files changed. A source gets known odd times and mode, goes through clone_file or snapshot,
 * and the copy is compared with it. Because reading a file can move its access time, the helpers
 * examine attributes before contents, and a source that is copied again has its times set anew.
 * Each test works in temporary folders of its own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::rekordbox {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Uses EXPECT since ASSERT cannot stand in a function that returns a value; when stat fails, the
// test is marked failed and the zeroed struct comes back.
struct stat stat_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Seconds are widened to 64 bits before the product: kMtime gives 1'700'000'000'987'654'321, which
// still fits a signed 64-bit integer.
std::int64_t mtime_ns(const fs::path& p) {
  const struct stat st = stat_of(p);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Sets both times to exact values, nanoseconds included.
void set_times(const fs::path& p, timespec atime, timespec mtime) {
  // utimensat takes the access time first and the modification time second.
  const timespec times[2] = {atime, mtime};
  // A failed ASSERT leaves this helper only; the calling test goes on, marked as failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// The two times differ in seconds and in nanoseconds, so a copy that swaps them, or rounds to
// whole seconds, is caught.
constexpr timespec kAtime{1'600'000'000, 123'456'789};
constexpr timespec kMtime{1'700'000'000, 987'654'321};

// A source file with unusual bits and times, so that a copy that drops them shows.
fs::path make_source(const fs::path& path, const std::string& bytes) {
  // The times must be set last, since writing the bytes moves the modification time. The mode
  // comes to 0640.
  write_file(path, bytes);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  set_times(path, kAtime, kMtime);
  return path;
}

// Reading a file may move its access time, so the copy is examined before it is read, and
// its access time compared with the one its source had before it was copied (kAtime).
// A snapshot's copies are the owner's alone (0600) whatever the source allows: `mode`.
void expect_same_file(const fs::path& source, const fs::path& copy, std::optional<unsigned> mode = std::nullopt) {
  // Both stats come before the reads at the end, which could change the access time being checked.
  const struct stat c = stat_of(copy);
  const struct stat s = stat_of(source);
  EXPECT_EQ(c.st_mode & 07777, mode ? *mode : s.st_mode & 07777);
  EXPECT_EQ(c.st_mtim.tv_sec, s.st_mtim.tv_sec);
  EXPECT_EQ(c.st_mtim.tv_nsec, s.st_mtim.tv_nsec);
  EXPECT_EQ(c.st_atim.tv_sec, kAtime.tv_sec);
  EXPECT_EQ(c.st_atim.tv_nsec, kAtime.tv_nsec);
  EXPECT_EQ(read_file(copy), read_file(source));
}

TEST(RekordboxClone, TheOrdinaryCopyKeepsBytesBitsAndTimes) {
  TempDir dir;
  // 3 << 20 is 3,145,728 bytes, and the three letters at the end show whether the last, partial
  // buffer was copied too.
  const std::string bytes = std::string(3 << 20, 'x') + "fin";  // longer than one copy buffer
  const fs::path source = make_source(dir / "master.db", bytes);
  int asked = 0;
  // A clone operation that refuses as a file system without shared blocks would, which sends
  // clone_file to its ordinary copy. It counts its calls, so the test knows cloning was tried
  // first.
  const CloneOp cannot = [&](const fs::path&, const fs::path& dest) {
    ++asked;
    EXPECT_FALSE(fs::exists(dest)) << "a clone needs a fresh destination";
    errno = EOPNOTSUPP;
    return false;
  };
  // In the second round an old file stands at the destination, so clone_file has to offer the
  // operation a path where nothing exists.
  for (const bool dest_exists : {false, true}) {
    const fs::path dest = dir / ("copie-" + std::to_string(dest_exists));
    if (dest_exists) write_file(dest, "ancien contenu bien plus long que rien");
    set_times(source, kAtime, kMtime);  // the previous round's reads moved its access time
    clone_file(source, dest, cannot);
    expect_same_file(source, dest);
  }
  // One attempt for each of the two rounds: a refusal is not retried.
  EXPECT_EQ(asked, 2);
}

#ifdef __linux__
// A file whose size says nothing of its bytes (the kernel copies none of them) is copied
// whole all the same, by reading it.
TEST(RekordboxClone, AFileTheKernelCannotCopyIsCopiedByReadingIt) {
  TempDir dir;
  const fs::path source = "/proc/self/cmdline";
  // The size must be reported as 0, or this test would not exercise the case it is for.
  ASSERT_EQ(stat_of(source).st_size, 0);
  const CloneOp cannot = [](const fs::path&, const fs::path&) {
    errno = EOPNOTSUPP;
    return false;
  };
  clone_file(source, dir / "copie", cannot);
  const std::string copied = read_file(dir / "copie");
  // Without this check an empty copy could pass unnoticed if the second read were empty as well.
  EXPECT_FALSE(copied.empty());
  EXPECT_EQ(copied, read_file(source));
}
#endif

TEST(RekordboxClone, ASuccessfulCloneIsNotCopiedAgainAndGetsTheSourceAttributes) {
  TempDir dir;
  const fs::path source = make_source(dir / "master.db", "contenu");
  const fs::path dest = dir / "clone.db";
  write_file(dest, "ancien");
  // Writes bytes unlike the source's and sets neither mode nor times, so the checks below separate
  // what the clone did from what clone_file adds after it.
  const CloneOp clones = [](const fs::path&, const fs::path& d) {
    write_file(d, "partagé");  // stands for shared blocks: an ordinary copy would overwrite it
    return true;
  };
  clone_file(source, dest, clones);
  EXPECT_EQ(read_file(dest), "partagé");
  const struct stat c = stat_of(dest);
  EXPECT_EQ(c.st_mode & 07777, 0640u);
  EXPECT_EQ(mtime_ns(dest), mtime_ns(source));
}

TEST(RekordboxClone, ThePlatformCloneEitherClonesOrLeavesNothing) {
  TempDir dir;
  const fs::path source = make_source(dir / "master.db", "données");
  const fs::path dest = dir / "clone.db";
  // Whether blocks can be shared depends on the file system holding the temporary folder, so both
  // answers are accepted; a refusal must leave no partial file.
  if (reflink_clone(source, dest)) {
    EXPECT_EQ(read_file(dest), "données");
  } else {
    EXPECT_FALSE(fs::exists(dest));
  }
  // Whichever way this file system goes, the result is a faithful copy.
  clone_file(source, dir / "copie.db");
  expect_same_file(source, dir / "copie.db");
}

TEST(RekordboxClone, FailuresToCopyAreReportedWithThePaths) {
  TempDir dir;
  const fs::path missing = dir / "absent.db";
  try {
    clone_file(missing, dir / "copie.db");
    // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
    FAIL() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), missing);
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_FALSE(fs::exists(dir / "copie.db"));
  const fs::path source = make_source(dir / "master.db", "x");
  // The destination's folder does not exist: clone_file reports that and does not create it.
  EXPECT_THROW(clone_file(source, dir / "pas-de-dossier" / "copie.db"), fs::filesystem_error);
}

TEST(RekordboxSnapshot, TheWorkFolderHoldsTheCopyAndItsLogOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> wal;  // the live -wal file; nothing: none
    std::vector<std::string> old;    // files already in the work folder
    std::string work;                // the work folder, under the test's folder
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no log", std::nullopt, {}, "snap", {"master.db"}},
      {"empty log", std::string(), {}, "snap", {"master.db", "master.db-wal"}},
      {"log", std::string(4096, 'w'), {}, "snap", {"master.db", "master.db-wal"}},
      {"earlier snapshot cleared",
       std::nullopt,
       {"master.db", "master.db-wal", "master.db-shm", "autre.txt", "sous/dossier.txt"},
       "snap",
       {"master.db"}},
      {"missing parents", std::string("w"), {}, "a/b/c/snap", {"master.db", "master.db-wal"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path db = make_source(dir / "live/master.db", "base de données");
    // The -shm and -journal files lie beside the live database in each case, yet they are in no
    // expected set: of the side files, the snapshot takes the log alone.
    write_file(dir / "live/master.db-shm", "mémoire partagée");
    write_file(dir / "live/master.db-journal", "journal");
    // The log gets the same odd times as the database, since expect_same_file compares the copy's
    // access time with kAtime.
    if (c.wal) make_source(dir / "live/master.db-wal", *c.wal);
    const fs::path work = dir / c.work;
    for (const auto& name : c.old) write_file(work / name, "ancien");

    const fs::path copy = snapshot(db, work);
    EXPECT_EQ(copy, work / "master.db") << c.name;
    // Compares the whole folder, so an old file or subfolder left behind fails as surely as a
    // missing copy. An empty log is still copied.
    EXPECT_EQ(names_in(work), c.expected) << c.name;
    expect_same_file(db, copy, 0600u);
    if (c.wal) expect_same_file(dir / "live/master.db-wal", work / "master.db-wal", 0600u);
  }
}

TEST(RekordboxSnapshot, TheCopyKeepsTheDatabaseFileName) {
  TempDir dir;
  const fs::path db = make_source(dir / "live/rekordbox.sqlite", "x");
  // The log's name is the full database name with -wal added, extension kept, and not a fixed
  // master.db-wal.
  write_file(dir / "live/rekordbox.sqlite-wal", "y");
  EXPECT_EQ(snapshot(db, dir / "snap"), dir / "snap/rekordbox.sqlite");
  EXPECT_EQ(names_in(dir / "snap"), (std::set<std::string>{"rekordbox.sqlite", "rekordbox.sqlite-wal"}));
}

TEST(RekordboxSnapshot, AMissingDatabaseIsReportedBeforeTheWorkFolderIsTouched) {
  TempDir dir;
  // A folder bearing the database's name: the path exists, but it must be reported as missing just
  // like an absent one.
  fs::create_directories(dir / "pas-un-fichier/master.db");
  for (const fs::path& db : {dir / "absent/master.db", dir / "pas-un-fichier/master.db"}) {
    // A successful snapshot clears the work folder, so this file survives only if the database is
    // checked before the clearing.
    write_file(dir / "snap/garde.txt", "gardé");
    try {
      snapshot(db, dir / "snap");
      FAIL() << "no error for " << db;
    } catch (const RekordboxUnavailable& e) {
      EXPECT_EQ(std::string(e.what()), "Base Rekordbox introuvable : " + db.string());
    }
    EXPECT_EQ(read_file(dir / "snap/garde.txt"), "gardé");
  }
}

TEST(RekordboxSignature, PairsOfTimeAndSizeForTheFilesThatExist) {
  struct Case {
    const char* name;
    std::optional<std::string> db;
    std::optional<std::string> wal;
  };
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt},
      {"database alone", std::string(1000, 'd'), std::nullopt},
      {"log alone", std::nullopt, std::string(33, 'w')},
      {"both", std::string(4096, 'd'), std::string(77, 'w')},
      {"empty log", std::string(10, 'd'), std::string()},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path db = dir / "master.db";
    Signature expected;
    if (c.db) {
      make_source(db, *c.db);
      // The database's pair comes before the log's; an absent file leaves no placeholder, so a log
      // alone stands at index 0.
      expected.emplace_back(mtime_ns(db), static_cast<std::int64_t>(c.db->size()));
    }
    if (c.wal) {
      make_source(dir / "master.db-wal", *c.wal);
      // Another time than the database's, so that pairs built from the wrong file show:
      // 1'700'000'100 s and 5 ns become 1'700'000'100'000'000'005.
      set_times(dir / "master.db-wal", kAtime, {1'700'000'100, 5});
      expected.emplace_back(std::int64_t{1'700'000'100'000'000'005}, static_cast<std::int64_t>(c.wal->size()));
    }
    const auto signature = db_signature(db);
    // With neither file there is no signature at all, rather than an empty list.
    if (expected.empty()) {
      EXPECT_FALSE(signature.has_value()) << c.name;
    } else {
      ASSERT_TRUE(signature.has_value()) << c.name;
      EXPECT_EQ(*signature, expected) << c.name;
    }
  }
}

TEST(RekordboxSignature, TouchingTheDatabaseChangesIt) {
  TempDir dir;
  const fs::path db = make_source(dir / "master.db", "même taille");
  const auto before = db_signature(db);
  // One nanosecond later with the size unchanged: the smallest change a signature has to notice.
  set_times(db, kAtime, {kMtime.tv_sec, kMtime.tv_nsec + 1});
  const auto after = db_signature(db);
  ASSERT_TRUE(before && after);
  EXPECT_NE(*before, *after);
  EXPECT_EQ((*before)[0].second, (*after)[0].second);
  EXPECT_EQ((*after)[0].first - (*before)[0].first, 1);
}

TEST(RekordboxSignature, AnErrorOfTheSystemGivesNothing) {
  TempDir dir;
  // A name longer than any file system allows cannot even be looked up.
  EXPECT_FALSE(db_signature(dir / std::string(300, 'n') / "master.db").has_value());
}

}  // namespace
}  // namespace tessera::rekordbox
