// A batch that fails, on a full disk above all, leaves beside master.db no side file of
// its own (they would refuse every later batch), never removes one that may hold the
// database's data or that someone else holds, and tells the user why in French with the
// system's reason, never a C++ class name.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "rbbatch_fixture.hpp"
#include "base/regex.hpp"
#include "tessera/rbwrite/rbbatch_internal.hpp"

namespace {

using namespace batch_testing;
namespace rbwrite = tessera::rbwrite;

fs::path side(const fs::path& db, const char* ending) { return fs::path(db.string() + ending); }

// The disk fills up at the n-th file the engine writes (journals and the playlist file).
struct FullDisk : base::fsutil::FileOps {
  int writes = 0;
  int full_at = 1;
  void write_new(const fs::path& path, std::string_view data) override {
    if (++writes >= full_at) {
      throw fs::filesystem_error("cannot write", path, std::make_error_code(std::errc::no_space_on_device));
    }
    base::fsutil::real_ops().write_new(path, data);
  }
};

// Names of C++ classes and the system's untranslated heads that must never reach the user.
const base::Regex kTechnical(R"((\b[a-z]+_error\b|\bError\b|std::|exception|filesystem error))");

TEST(BatchFailure, AFullDiskLeavesNoSideFileAndAFrenchMessageWithTheReason) {
  for (int full_at = 1; full_at <= 5; ++full_at) {
    SCOPED_TRACE(full_at);
    BatchLibrary lib;
    lib.write();
    FullDisk disk;
    disk.full_at = full_at;
    auto options = lib.options();
    options.world.file_ops = &disk;
    std::string message;
    bool unverified = false;
    try {
      rbbatch::run("informations", rename_plan(lib), lib.db(), lib.backups, options);
      ADD_FAILURE() << "the batch went through a full disk";
    } catch (const rbbatch::Unverified& e) {
      message = e.what();
      unverified = true;
    } catch (const rbbatch::WriteRefused& e) {
      message = e.what();
    }
    EXPECT_NE(message.find("(No space left on device)"), std::string::npos) << message;
    EXPECT_FALSE(kTechnical.contains(message)) << message;
    EXPECT_EQ(rbwrite::side_files(lib.db()), std::vector<fs::path>{});

    // With room again, the next batch runs, or is sent to resumption: never refused on
    // account of files the failed one left.
    std::string next_refusal;
    try {
      rbbatch::run("playlists", rename_plan(lib, "Encore", "Set encore"), lib.db(), lib.backups, lib.options());
    } catch (const rbbatch::WriteRefused& e) {
      next_refusal = e.what();
    }
    if (unverified) {
      EXPECT_EQ(next_refusal.rfind("Un lot précédent n'est pas terminé", 0), 0u) << next_refusal;
    } else {
      EXPECT_EQ(next_refusal, "");
      EXPECT_EQ(lib.cell("djmdContent", "1", "Title"), text("Encore"));
    }
  }
}

// Side files as a failed connection leaves them: a log whose frames were never committed
// (its transaction was rolled back) and its index.
void leave_uncommitted_log(const BatchLibrary& lib) {
  const auto wal = side(lib.db(), "-wal");
  const auto shm = side(lib.db(), "-shm");
  {
    auto db = lib.open();
    db.exec("PRAGMA cache_size = 2");
    db.exec("BEGIN");
    db.exec("UPDATE djmdContent SET Title = hex(randomblob(40000))");
    ASSERT_TRUE(fs::exists(wal));
    fs::copy_file(wal, wal.string() + ".garde");
    fs::copy_file(shm, shm.string() + ".garde");
    db.exec("ROLLBACK");
  }
  fs::rename(wal.string() + ".garde", wal);
  fs::rename(shm.string() + ".garde", shm);
  ASSERT_GT(fs::file_size(wal), 0u);
  ASSERT_FALSE(base::sql::wal_has_commit(wal));
}

// A log that holds a committed change master.db lacks.
void leave_committed_log(BatchLibrary& lib) {
  lib.builder.then_in_wal("UPDATE djmdContent SET Title = 'Engagé' WHERE ID = '1'");
  ASSERT_TRUE(fs::exists(side(lib.db(), "-wal")));
  ASSERT_TRUE(base::sql::wal_has_commit(side(lib.db(), "-wal")));
}

TEST(BatchFailure, OwnSideFilesGoOnlyWhenNothingOfTheDatabaseOrAnyoneElsesIsInThem) {
  struct Case {
    const char* name;
    bool committed;     // the log holds a committed change
    bool no_key;        // the files cannot be settled (the database cannot be opened)
    bool held;          // another descriptor holds the log
    bool rekordbox;     // rekordbox runs
    bool removed;       // no side file is left
    bool index_only = false;  // the log is gone, its index left
  };
  const std::vector<Case> cases{
      {"an uncommitted log, settled by SQLite", false, false, false, false, true},
      {"an uncommitted log that cannot be settled", false, true, false, false, true},
      {"a committed log, folded into the database", true, false, false, false, true},
      {"a committed log that cannot be settled", true, true, false, false, false},
      {"an uncommitted log someone holds", false, false, true, false, false},
      {"an uncommitted log while rekordbox runs", false, false, false, true, false},
      {"an index without its log that cannot be settled", false, true, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchLibrary lib;
    lib.write();
    if (c.committed) {
      leave_committed_log(lib);
    } else {
      leave_uncommitted_log(lib);
    }
    if (c.index_only) {
      fs::remove(side(lib.db(), "-wal"));
      ASSERT_TRUE(fs::exists(side(lib.db(), "-shm")));
    }
    const std::string wal_before =
        c.index_only ? std::string() : testing_support::read_file(side(lib.db(), "-wal"));
    const auto files_before = rbwrite::side_files(lib.db());
    if (c.rekordbox) lib.processes_at = [](int) { return std::string("9 /opt/rekordbox/rekordbox\n"); };
    int fd = -1;
    if (c.held) fd = ::open(side(lib.db(), "-wal").c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<fs::path> left;
    {
      testing_support::ScopedEnv key("REKORDBOX_MASTER_DB_KEY", c.no_key ? nullptr : rb::kTestKey);
      left = rbbatch::detail::clear_own_side_files(lib.db(), lib.options().world);
    }
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(left, rbwrite::side_files(lib.db()));
    if (c.removed) {
      EXPECT_EQ(left, std::vector<fs::path>{});
      EXPECT_EQ(lib.cell("djmdContent", "1", "Title"), text(c.committed ? "Engagé" : "Un"));
    } else {
      EXPECT_EQ(left, files_before);
      ASSERT_TRUE(fs::exists(side(lib.db(), "-wal")));
      EXPECT_EQ(testing_support::read_file(side(lib.db(), "-wal")), wal_before);
      EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);
    }
  }
}

TEST(HeldOpen, SeesADescriptorOfThisProcessOnAnyOfTheFiles) {
  // The real process table, a private one: the machine's own processes are none of its business.
  if (!testing_support::has_private_processes()) {
    if (const auto refused = testing_support::rerun_with_private_processes()) GTEST_SKIP() << *refused;
    return;
  }
  testing_support::TempDir dir;
  testing_support::write_file(dir / "master.db", "x");
  testing_support::write_file(dir / "autre", "y");
  EXPECT_FALSE(rbwrite::held_open({dir / "master.db", dir / "absent"}));
  const int fd = ::open((dir / "master.db").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(rbwrite::held_open({dir / "absent", dir / "master.db"}));
  EXPECT_TRUE(rbwrite::held_open({dir.path() / "." / "master.db"}));
  EXPECT_FALSE(rbwrite::held_open({dir / "autre"}));
  ::close(fd);
  EXPECT_FALSE(rbwrite::held_open({dir / "master.db"}));
}

}  // namespace
