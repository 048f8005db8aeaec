// Snapshots of the library for reading are private: a folder of the owner's alone and
// copies that only the owner may read, whatever the live files allow.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fsutil.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace {

namespace fs = std::filesystem;
using base::fsutil::ScratchDir;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Scratch, SnapshotsOfTheLibraryAreOwnerOnly) {
  TempDir dir;
  write_file(dir / "rekordbox" / "master.db", "base");
  write_file(dir / "rekordbox" / "master.db-wal", "journal");
  fs::permissions(dir / "rekordbox" / "master.db", fs::perms::owner_read | fs::perms::owner_write |
                                                        fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir / "rekordbox" / "master.db-wal", fs::perms::all);
  ScratchDir scratch("tessera-lecture-");
  const auto copy = tessera::rekordbox::snapshot(dir / "rekordbox" / "master.db", scratch.path() / "lecture");
  EXPECT_EQ(read_file(copy), "base");
  EXPECT_EQ(mode_of(copy), 0600u);
  EXPECT_EQ(mode_of(fs::path(copy.string() + "-wal")), 0600u);
  EXPECT_EQ(mode_of(scratch.path() / "lecture"), 0700u);
}

}  // namespace
