// The save through a checked copy: whatever step fails (the change, the check, the rename),
// the user's file keeps its bytes and no copy is left beside it.
#include "base/copy_save.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/temp_dir.hpp"

namespace base::fsutil {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Fails before anything moves. The other operations stay those of FileOps, so the copy is really
// made and has to be removed.
struct FailingRename : FileOps {
  void rename(const fs::path&, const fs::path&) override {
    throw std::system_error(std::make_error_code(std::errc::io_error), "rename");
  }
};

TEST(SaveThroughCopy, AnyFailureLeavesTheFileAndNoCopy) {
  struct Case {
    const char* name;
    bool fail_change;
    bool fail_check;
    bool fail_rename;
  };
  const Case cases[] = {
      {"change fails", true, false, false},
      {"check fails", false, true, false},
      {"rename fails", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path file = dir / "data.bin";
    write_file(file, "original");
    FailingRename failing;
    // Filled for the rename case only. Declared after `failing`, it is destroyed first and so
    // never outlives the object it was given.
    std::optional<ScopedSaveOps> seam;
    if (c.fail_rename) seam.emplace(failing);
    EXPECT_ANY_THROW(save_through_copy(
        file,
        [&](const fs::path& copy) {
          // The copy must be another path in the same folder, where a rename stays within one file
          // system, and must keep the extension.
          EXPECT_NE(copy, file);
          EXPECT_EQ(copy.parent_path(), file.parent_path());
          EXPECT_EQ(copy.extension(), ".bin");
          write_file(copy, "changed");
          // Thrown after the write, so the copy already holds changed bytes when the failure
          // comes.
          if (c.fail_change) throw std::runtime_error("change");
        },
        [&](const fs::path& copy) {
          EXPECT_EQ(read_file(copy), "changed");
          if (c.fail_check) throw std::runtime_error("check");
        }));
    EXPECT_EQ(read_file(file), "original");
    // One entry means data.bin alone: a copy left behind would make it two, whatever its name.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
  }
  TempDir dir;
  fs::path file = dir / "data.bin";
  write_file(file, "original");
  // With no check given and nothing failing, the changed copy takes the file's place.
  save_through_copy(file, [](const fs::path& copy) { write_file(copy, "new"); });
  EXPECT_EQ(read_file(file), "new");
}

}  // namespace
}  // namespace base::fsutil
