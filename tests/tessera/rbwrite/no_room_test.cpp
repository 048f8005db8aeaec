// A copy of the library that does not fit on its disk: the batch and the readers say the
// disk is full, where, how much the copy needs and how much is left, and leave no part of
// the copy behind. A full disk is made by file operations that fail with ENOSPC after
// writing part of the copy, and by a free-space seam; no real disk is filled.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "base/fsutil.hpp"
#include "base/sqlite.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"
#include "tessera/rbwrite/rbverified.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace {

namespace fs = std::filesystem;
namespace rbbatch = tessera::rbbatch;
namespace rbwrite = tessera::rbwrite;
namespace rekordbox = tessera::rekordbox;
using batch_testing::BatchLibrary;
using batch_testing::rename_plan;
using testing_support::TempDir;
using testing_support::write_file;

constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * kKiB, kGiB = 1024 * kMiB;

[[noreturn]] void disk_full(const fs::path& p) {
  throw fs::filesystem_error("cannot write the copy", p, std::make_error_code(std::errc::no_space_on_device));
}

// Copies that stop half-way with ENOSPC where `full` says so, as a disk fills up; the room
// left is `left`.
struct FullDisk : rbwrite::BackupOps {
  std::function<bool(const fs::path& dest)> full = [](const fs::path&) { return true; };
  std::optional<std::uint64_t> left = 20 * kKiB;
  void clone(const fs::path& source, const fs::path& dest) override {
    if (!full(dest)) return rbwrite::BackupOps::clone(source, dest);
    write_file(dest, base::fsutil::read_file(source).substr(0, 4096));
    disk_full(dest);
  }
  void copy(const fs::path& source, const fs::path& dest) override {
    if (!full(dest)) return rbwrite::BackupOps::copy(source, dest);
    write_file(dest, "<?xml");
    disk_full(dest);
  }
  std::optional<std::uint64_t> room(const fs::path&) override { return left; }
};

std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(rien)";
}

std::string no_room(const fs::path& folder, const std::string& needed, const std::string& left) {
  return "Le disque est plein : la copie de la bibliothèque rekordbox ne tient pas dans " + folder.string() +
         " (il lui faut " + needed + ", il reste " + left + "). Libère de la place sur ce disque puis recommence.";
}

TEST(NoRoom, SizesAreShownInTheUnitsOfTheMessages) {
  struct Case {
    std::uint64_t bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "0 octets"},
      {1023, "1023 octets"},
      {1024, "1 Ko"},
      {1536, "1,5 Ko"},
      {10239, "10 Ko"},                // 9.999 Ko: one decimal below ten, rounded
      {20 * kKiB, "20 Ko"},
      {10 * kKiB + 512, "10 Ko"},      // 10.5: halves to even, no decimal from ten on
      {11 * kKiB + 512, "12 Ko"},
      {kMiB + kMiB / 4, "1,2 Mo"},     // 1.25 exactly: halves to even
      {kMiB + 367002, "1,4 Mo"},       // 1.35 and a little
      {2 * kGiB, "2 Go"},
      {12 * kGiB + kGiB / 2, "12 Go"},
      {3 * 1024 * kGiB, "3072 Go"},
  };
  for (const Case& c : cases) EXPECT_EQ(rekordbox::size_text(c.bytes), c.text) << c.bytes;
}

TEST(NoRoom, TheMessageSaysWhereAndHowMuch) {
  EXPECT_EQ(rekordbox::no_room_message("/home/dj/.local/share/Tessera", 3 * kMiB / 2, 20 * kKiB),
            "Le disque est plein : la copie de la bibliothèque rekordbox ne tient pas dans "
            "/home/dj/.local/share/Tessera (il lui faut 1,5 Mo, il reste 20 Ko). Libère de la place sur ce disque "
            "puis recommence.");
  EXPECT_EQ(rekordbox::no_room_message("/d", 2 * kGiB, std::nullopt),
            "Le disque est plein : la copie de la bibliothèque rekordbox ne tient pas dans /d (il lui faut 2 Go). "
            "Libère de la place sur ce disque puis recommence.");
}

TEST(NoRoom, TheRoomOfAFolderNotYetMadeIsThatOfTheFolderItWillBeIn) {
  TempDir dir;
  EXPECT_TRUE(rekordbox::room_in(dir.path() / "pas" / "encore").has_value());
  EXPECT_TRUE(rekordbox::room_in(dir.path()).has_value());
  EXPECT_FALSE(rekordbox::room_in("").has_value());
}

TEST(NoRoom, OnlyAFullDiskOrQuotaIsOutOfSpace) {
  // `inner` thrown, then a refusal thrown with it nested twice over.
  const auto nested = [](const std::system_error& inner) {
    try {
      try {
        try {
          throw inner;
        } catch (...) {
          std::throw_with_nested(std::runtime_error("La copie a échoué"));
        }
      } catch (...) {
        std::throw_with_nested(std::runtime_error("La sauvegarde a échoué"));
      }
    } catch (const std::exception& e) {
      return base::failure::out_of_space(e);
    }
    return false;
  };
  EXPECT_TRUE(base::failure::out_of_space(std::system_error(std::make_error_code(std::errc::no_space_on_device))));
  EXPECT_TRUE(base::failure::out_of_space(
      fs::filesystem_error("x", std::make_error_code(std::errc::no_space_on_device))));
  EXPECT_TRUE(base::failure::out_of_space(std::system_error(EDQUOT, std::generic_category())));
  EXPECT_TRUE(base::failure::out_of_space(std::system_error(EDQUOT, std::system_category())));
  EXPECT_FALSE(base::failure::out_of_space(std::system_error(EIO, std::system_category())));
  EXPECT_TRUE(base::failure::out_of_space(base::sql::Error(13, 13, "database or disk is full")));
  EXPECT_TRUE(nested(std::system_error(std::make_error_code(std::errc::no_space_on_device))));
  EXPECT_FALSE(base::failure::out_of_space(std::system_error(std::make_error_code(std::errc::permission_denied))));
  EXPECT_FALSE(base::failure::out_of_space(base::sql::Error(11, 11, "database disk image is malformed")));
  EXPECT_FALSE(base::failure::out_of_space(std::runtime_error("No space left on device")));
  EXPECT_FALSE(nested(std::system_error(std::make_error_code(std::errc::io_error))));
}

TEST(NoRoom, ASnapshotThatDoesNotFitLeavesNothingAndSaysSo) {
  TempDir dir;
  const fs::path db = dir.path() / "master.db";
  write_file(db, std::string(3 * kMiB / 2, 'd'));
  write_file(dir.path() / "master.db-wal", std::string(kMiB / 2, 'w'));
  const fs::path work = dir.path() / "Tessera" / "tmp" / "lecture";
  write_file(work / "ancienne" / "master.db", "un instantané plus ancien");
  const auto half_then_full = [](const fs::path& from, const fs::path& to) {
    write_file(to, base::fsutil::read_file(from).substr(0, 1000));
    if (to.filename() == "master.db-wal") disk_full(to);
  };
  try {
    rekordbox::snapshot(db, work, half_then_full);
    ADD_FAILURE() << "copied";
  } catch (const rekordbox::RekordboxUnavailable& e) {
    // The room left is the real disk's here: only the sentence around it is checked.
    const std::string text = e.what();
    const std::string head = no_room(work, "2 Mo", "").substr(0, no_room(work, "2 Mo", "").find(", il reste"));
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_TRUE(text.ends_with("). Libère de la place sur ce disque puis recommence.")) << text;
    EXPECT_TRUE(base::failure::out_of_space(e)) << "the system's failure nested";
  }
  EXPECT_TRUE(fs::is_directory(work));
  EXPECT_TRUE(fs::is_empty(work)) << "no part of the copy, nor the older one, stays";
  // Any other failure passes as it came, and leaves no part either.
  const auto refused = [](const fs::path& from, const fs::path& to) {
    write_file(to, base::fsutil::read_file(from).substr(0, 1000));
    throw fs::filesystem_error("denied", to, std::make_error_code(std::errc::permission_denied));
  };
  EXPECT_THROW(rekordbox::snapshot(db, work, refused), fs::filesystem_error);
  EXPECT_TRUE(fs::is_empty(work));
}

TEST(NoRoom, AWorkingCopyThatDoesNotFitIsRemovedAndRefused) {
  TempDir dir;
  const fs::path source = dir.path() / "master.db";
  write_file(source, std::string(3 * kMiB, 'd'));
  FullDisk ops;
  const fs::path dest = dir.path() / "tmp" / "verification" / "master.db";
  fs::create_directories(dest.parent_path());
  try {
    rbwrite::working_copy(source, dest, dir.path() / "tmp", ops);
    ADD_FAILURE() << "copied";
  } catch (const rbwrite::NoRoom& e) {
    EXPECT_EQ(e.room, no_room(dir.path() / "tmp", "3 Mo", "20 Ko"));
    EXPECT_EQ(std::string(e.what()), e.room + " Rien n'a été modifié.");
  }
  EXPECT_FALSE(fs::exists(dest));
  ops.full = [](const fs::path&) { return false; };
  rbwrite::working_copy(source, dest, dir.path() / "tmp", ops);
  EXPECT_EQ(fs::file_size(dest), 3 * kMiB);
  // The library gone while its copy filled the disk: nothing more can be measured.
  fs::remove(dest);
  struct Gone : FullDisk {
    void clone(const fs::path& from, const fs::path& to) override {
      write_file(to, base::fsutil::read_file(from).substr(0, 4096));
      fs::remove(from);
      disk_full(to);
    }
  } gone;
  try {
    rbwrite::working_copy(source, dest, dir.path() / "tmp", gone);
    ADD_FAILURE() << "copied";
  } catch (const rbwrite::NoRoom& e) {
    EXPECT_EQ(e.room, no_room(dir.path() / "tmp", "0 octets", "20 Ko"));
  }
  EXPECT_FALSE(fs::exists(dest));
}

TEST(NoRoom, ABackupThatDoesNotFitIsRefusedWithWhereAndHowMuch) {
  BatchLibrary lib;
  lib.write();
  // A playlist file large enough to count in what the backup needs.
  std::ofstream(lib.xml(), std::ios::app) << std::string(3 * kMiB, ' ');
  const std::uint64_t needed = fs::file_size(lib.db()) + fs::file_size(lib.xml());
  struct Case {
    std::string what;
    std::function<bool(const fs::path&)> full;
  };
  const std::vector<Case> cases = {
      {"the database's copy", [](const fs::path& d) { return d.filename() == "master.db"; }},
      {"the playlist file's copy", [](const fs::path& d) { return d.filename() == "masterPlaylists6.xml"; }},
  };
  for (const Case& c : cases) {
    FullDisk ops;
    ops.full = c.full;
    EXPECT_EQ(message_of([&] { rbwrite::backup(lib.db(), lib.backups, rbwrite::system_now, ops); }),
              no_room(lib.backups, rekordbox::size_text(needed), "20 Ko") + " Rien n'a été modifié.")
        << c.what;
    EXPECT_TRUE(lib.backup_names().empty()) << c.what << ": no part of the backup stays";
  }
}

// The library's folder went away while its copy filled the disk (a stick pulled out, a
// folder moved): what it needs can no longer be measured, and the message says so with
// nothing rather than a size the system made up.
TEST(NoRoom, ALibraryGoneDuringItsBackupNeedsNothingMore) {
  BatchLibrary lib;
  lib.write();
  // Part of the copy written, then the library gone and the disk full.
  struct Vanishing : FullDisk {
    fs::path library, playlists;
    void clone(const fs::path& source, const fs::path& dest) override {
      write_file(dest, base::fsutil::read_file(source).substr(0, 4096));
      fs::remove(library);
      fs::remove(playlists);
      disk_full(dest);
    }
  } ops;
  ops.library = lib.db();
  ops.playlists = lib.xml();
  EXPECT_EQ(message_of([&] { rbwrite::backup(lib.db(), lib.backups, rbwrite::system_now, ops); }),
            no_room(lib.backups, "0 octets", "20 Ko") + " Rien n'a été modifié.");
  EXPECT_TRUE(lib.backup_names().empty()) << "no part of the backup stays";
}

TEST(NoRoom, TwoPlacesAreOnOneDiskWhenTheirNearestFoldersAre) {
  TempDir dir;
  fs::create_directories(dir.path() / "a");
  EXPECT_TRUE(rbbatch::same_disk(dir.path() / "a", dir.path()));
  EXPECT_TRUE(rbbatch::same_disk(dir.path() / "pas" / "encore", dir.path() / "a"));
  // The process file system is a file system of its own (only its folder is examined).
  EXPECT_FALSE(rbbatch::same_disk("/proc", dir.path()));
  EXPECT_FALSE(rbbatch::same_disk(dir.path() / "pas" / "encore", "/proc"));
}

// The room of a folder is the file system's space left to the user, as statvfs gives it
// (the same figure std::filesystem::space reads, give or take what other programs wrote in
// between); a folder that cannot be examined is an error, never a room of 0 or of all.
TEST(NoRoom, TheRoomOfAFolderIsTheSpaceLeftToTheUser) {
  TempDir dir;
  const std::uint64_t measured = rbbatch::available_bytes(dir.path());
  const std::uint64_t seen = fs::space(dir.path()).available;
  const std::uint64_t apart = measured > seen ? measured - seen : seen - measured;
  EXPECT_GT(measured, 0u);
  EXPECT_LT(apart, std::uint64_t{256} << 20);
  EXPECT_THROW(rbbatch::available_bytes(dir.path() / "absent" / "dossier"), std::system_error);
}

TEST(NoRoom, ABatchMeasuresTheRoomOfItsCopiesOnOtherDisksBeforeAnything) {
  BatchLibrary lib;
  lib.write();
  const std::uint64_t database = fs::file_size(lib.db());
  const std::uint64_t backup = database + fs::file_size(lib.xml());
  const fs::path scratch = base::fsutil::scratch_root();
  // The data folder's copies lie on another disk than the library's when `apart` says so.
  struct Case {
    std::string what;
    bool backups_apart, scratch_apart, together;  // together: the two copies share a disk
    std::uint64_t room;                            // what the other disk has left
    std::optional<std::pair<fs::path, std::uint64_t>> refused;
  };
  const std::vector<Case> cases = {
      {"the backup does not fit", true, false, false, backup - 1, std::pair{lib.backups, backup}},
      {"the backup fits exactly", true, false, false, backup, std::nullopt},
      {"both copies on one disk", true, true, true, backup + database - 1, std::pair{lib.backups, backup + database}},
      {"both fit on one disk", true, true, true, backup + database, std::nullopt},
      {"the verification copy alone", false, true, false, database - 1, std::pair{scratch, database}},
      {"on two disks each fits", true, true, false, backup, std::nullopt},
      {"all on the library's disk", false, false, false, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The folders exist, as they do after a first batch: each is measured on its own disk.
    fs::create_directories(lib.backups);
    fs::create_directories(scratch);
    const auto disk_of = [&](const fs::path& p) -> int {
      if (c.backups_apart && p.string().starts_with(lib.backups.string())) return 1;
      if (c.scratch_apart && p.string().starts_with(scratch.string())) return c.together ? 1 : 2;
      return 0;
    };
    auto options = lib.options();
    options.world.same_disk = [&](const fs::path& a, const fs::path& b) { return disk_of(a) == disk_of(b); };
    options.world.free_bytes = [&](const fs::path& p) { return disk_of(p) == 0 ? std::uint64_t{1} << 40 : c.room; };
    const std::string before = batch_testing::sha256_of(lib.db());
    const std::string message = message_of(
        [&] { rbbatch::run("informations", rename_plan(lib, "Titre : " + c.what), lib.db(), lib.backups, options); });
    if (c.refused) {
      EXPECT_EQ(message, no_room(c.refused->first, rekordbox::size_text(c.refused->second), rekordbox::size_text(c.room)) +
                             " Rien n'a été modifié.");
      EXPECT_TRUE(lib.backup_names().empty());
      EXPECT_EQ(lib.journal_names(), (std::vector<std::string>{"lot.verrou"}));
      EXPECT_EQ(batch_testing::sha256_of(lib.db()), before);
    } else {
      EXPECT_EQ(message, "(rien)");
      EXPECT_NE(batch_testing::sha256_of(lib.db()), before);
      fs::remove_all(lib.backups);
      fs::remove_all(lib.journals());
    }
  }
}

TEST(NoRoom, AVerificationCopyThatDoesNotFitPutsTheBackupBackAndSaysWhy) {
  BatchLibrary lib;
  lib.write();
  const std::uint64_t database = fs::file_size(lib.db());
  // The clone a verification checks lies beside the backups, where it may become the
  // reference of the record: that disk is the one found full.
  const fs::path kept = tessera::rbverified::provisional_reference(lib.backups);
  const fs::path scratch = base::fsutil::scratch_root();
  FullDisk ops;
  ops.full = [&](const fs::path& d) { return d == kept || d.string().starts_with(scratch.string()); };
  auto options = lib.options();
  options.world.backup_ops = &ops;
  const std::string message =
      message_of([&] { rbbatch::run("informations", rename_plan(lib), lib.db(), lib.backups, options); });
  const std::uint64_t left = options.world.free_bytes(kept.parent_path());
  EXPECT_EQ(message, "La vérification n'a pas pu être faite. " +
                         no_room(kept.parent_path(), rekordbox::size_text(database), rekordbox::size_text(left)) +
                         " La sauvegarde a été remise en place : rien n'est modifié.");
  EXPECT_EQ(batch_testing::sha256_of(lib.db()), lib.db_sha_before);
  EXPECT_FALSE(fs::exists(kept));  // no part of the copy stays
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(scratch, ec))
    EXPECT_FALSE(e.path().filename().string().starts_with("tessera-verification-")) << e.path();
}

}  // namespace
