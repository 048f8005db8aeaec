// Private copies of the library go to the data folder's own temporary place, owner only,
// and what a crashed run left there is swept at the next start.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/fsutil.hpp"
#include "base/paths.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using base::fsutil::ScratchDir;
using testing_support::read_file;
using testing_support::write_file;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Scratch, FoldersLieUnderTheDataFolderAndAreTheOwnersAlone) {
  EXPECT_EQ(base::fsutil::scratch_root(), base::paths::app_support_dir() / "tmp");
  ScratchDir scratch("tessera-essai-");
  EXPECT_EQ(scratch.path().parent_path(), base::fsutil::scratch_root());
  EXPECT_EQ(scratch.path().filename().string().rfind("tessera-essai-", 0), 0u);
  EXPECT_EQ(mode_of(scratch.path()), 0700u);
  EXPECT_EQ(mode_of(base::fsutil::scratch_root()), 0700u);
}

TEST(Scratch, TheStartSweepsLeftoversAndSparesLiveFolders) {
  const auto root = base::fsutil::scratch_root();
  ScratchDir live("tessera-vivant-");
  write_file(live.path() / "master.db", "copie en cours");
  write_file(root / "tessera-verification-a1b2c3" / "master.db", "reste d'un plantage");
  write_file(root / "tessera-etat-d4e5f6" / "sous" / "master.db-wal", "reste");
  write_file(root / "egare.db", "fichier perdu");

  EXPECT_EQ(base::fsutil::remove_stale_scratch(), 3);
  EXPECT_FALSE(fs::exists(root / "tessera-verification-a1b2c3"));
  EXPECT_FALSE(fs::exists(root / "tessera-etat-d4e5f6"));
  EXPECT_FALSE(fs::exists(root / "egare.db"));
  EXPECT_EQ(read_file(live.path() / "master.db"), "copie en cours");
  // A second sweep finds nothing more, and a new folder is made as before.
  EXPECT_EQ(base::fsutil::remove_stale_scratch(), 0);
  ScratchDir next("tessera-suivant-");
  EXPECT_TRUE(fs::is_directory(next.path()));
}

TEST(Scratch, AFolderWhoseOwnerEndedIsALeftover) {
  fs::path kept;
  {
    std::optional<ScratchDir> gone("tessera-fini-");
    kept = gone->path();
    write_file(kept / "master.db", "x");
    // A crash leaves the folder where a clean end removes it: move it aside, end the
    // object (its lock goes with it), and put it back as the crash would have left it.
    fs::rename(kept, kept.string() + ".garde");
    gone.reset();
    fs::rename(kept.string() + ".garde", kept);
  }
  ASSERT_TRUE(fs::exists(kept / "master.db"));
  EXPECT_EQ(base::fsutil::remove_stale_scratch(), 1);
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
