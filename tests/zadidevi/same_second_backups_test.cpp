// Two saves within one second: the toolkit's backup names have one-second resolution, so
// the second backup takes the next numbered name instead of failing, its change is written,
// and the names still sort by time.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "zadidevi/api.hpp"
#include "zadidevi/formats.hpp"

namespace {

namespace fs = std::filesystem;
namespace safeguards = zadidevi::safeguards;
using safeguards::BackupKind;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// claim_backup() does more than choose a name: it must also make the place, an empty file or
// folder according to the kind, so that the next call finds the name taken.
TEST(SameSecondBackups, TheNextFreeNameIsClaimedAtOnce) {
  TempDir dir;
  const fs::path db = dir.path() / "mixxxdb.sqlite";
  const std::string stamp = "20240101-120000";
  const std::string base = "mixxxdb.sqlite.zadidevi-" + stamp;
  struct Case {
    std::string what;
    std::vector<std::string> taken;  // "link:" names a dangling link
    BackupKind kind;
    std::string expected;
  };
  // The bare stamp counts as the first name and numbering starts at 2, with the lowest free number
  // winning: when the bare name and -3 are taken, the result is -2, not -4. The number does not
  // depend on the kind of what holds a name.
  const std::vector<Case> cases = {
      {"free", {}, BackupKind::FILE, base},
      {"first taken", {base}, BackupKind::FILE, base + "-2"},
      {"two taken", {base, base + "-2"}, BackupKind::FOLDER, base + "-3"},
      {"a dangling link takes a name", {"link:" + base}, BackupKind::FOLDER, base + "-2"},
      {"a gap is used", {base, base + "-3"}, BackupKind::FILE, base + "-2"},
  };
  for (const Case& c : cases) {
    TempDir place;
    const fs::path file = place.path() / "mixxxdb.sqlite";
    for (const std::string& name : c.taken) {
      if (name.starts_with("link:")) {
        // The link's target does not exist, so a check that follows links would report the name as
        // free. The name must still count as taken.
        fs::create_symlink(place.path() / "nowhere", place.path() / name.substr(5));
      } else {
        write_file(place.path() / name, "an earlier backup");
      }
    }
    const fs::path claimed = safeguards::claim_backup(file, stamp, c.kind);
    EXPECT_EQ(claimed, place.path() / c.expected) << c.what;
    EXPECT_EQ(c.kind == BackupKind::FOLDER ? fs::is_directory(claimed) : fs::is_regular_file(claimed), true) << c.what;
    // is_empty() works for both kinds: a file of zero bytes or a folder without entries.
    EXPECT_TRUE(fs::is_empty(claimed)) << c.what;
    for (const std::string& name : c.taken) {
      if (!name.starts_with("link:")) {
        EXPECT_EQ(read_file(place.path() / name), "an earlier backup") << c.what;
      }
    }
  }
  // The places are made as the system makes a new file or folder: a backup reads as its original.
  {
    TempDir place;
    // The umask belongs to the whole process, so it is fixed here to make the modes predictable
    // and put back before the first ASSERT, which could leave the test early. With 022, a file's
    // usual 0666 becomes 0644 and a folder's 0777 becomes 0755.
    const mode_t previous = ::umask(022);
    const fs::path file = safeguards::claim_backup(place.path() / "mixxxdb.sqlite", stamp, BackupKind::FILE);
    const fs::path folder = safeguards::claim_backup(place.path() / "_Serato_", stamp, BackupKind::FOLDER);
    ::umask(previous);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  // A place that cannot be made fails at once rather than trying every number.
  EXPECT_THROW(safeguards::claim_backup(dir.path() / "absent" / "x", stamp, BackupKind::FILE), fs::filesystem_error);
  (void)db;
}

TEST(SameSecondBackups, NumberedNamesSortBetweenTheirSecondAndTheNext) {
  std::vector<std::string> names = {"x.zadidevi-20240101-120001", "x.zadidevi-20240101-120000-3",
                                    "x.zadidevi-20240101-120000", "x.zadidevi-20240101-120000-2",
                                    "x.zadidevi-20240101-115959"};
  // Plain string order is enough: a name that is the beginning of another sorts before it, so
  // 120000 precedes 120000-2, and 120001 follows both because its last digit is already greater.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"x.zadidevi-20240101-115959", "x.zadidevi-20240101-120000",
                                             "x.zadidevi-20240101-120000-2", "x.zadidevi-20240101-120000-3",
                                             "x.zadidevi-20240101-120001"}));
}

TEST(SameSecondBackups, ABackupTwiceInOneSecondKeepsBothStates) {
  TempDir dir;
  write_file(dir.path() / "Subcrates" / "Set.crate", "first");
  write_file(dir.path() / "database V2", "first");
  // The stamp is passed in by hand, so both rounds share one second however long the test takes.
  // The originals are overwritten between the rounds, which shows that the first backups are
  // copies and do not change with their source.
  const auto folder1 = safeguards::backup(dir.path() / "Subcrates", "20240101-000000");
  const auto file1 = safeguards::backup(dir.path() / "database V2", "20240101-000000");
  write_file(dir.path() / "Subcrates" / "Set.crate", "second");
  write_file(dir.path() / "database V2", "second");
  const auto folder2 = safeguards::backup(dir.path() / "Subcrates", "20240101-000000");
  const auto file2 = safeguards::backup(dir.path() / "database V2", "20240101-000000");
  // Stops the test before the results are dereferenced, since backup() may return an empty one.
  ASSERT_TRUE(folder1 && folder2 && file1 && file2);
  EXPECT_EQ(folder2->filename().string(), "Subcrates.zadidevi-20240101-000000-2");
  EXPECT_EQ(file2->filename().string(), "database V2.zadidevi-20240101-000000-2");
  EXPECT_EQ(read_file(*folder1 / "Set.crate"), "first");
  EXPECT_EQ(read_file(*file1), "first");
  EXPECT_EQ(read_file(*folder2 / "Set.crate"), "second");
  EXPECT_EQ(read_file(*file2), "second");
}

TEST(SameSecondBackups, ASecondWriteWithinTheSecondIsWrittenWithItsOwnBackup) {
  TempDir dir;
  const fs::path xml = dir.path() / "rekordbox.xml";
  zadidevi::FormatHooks hooks;
  int written = 0;
  // Stands in for the real XML writer and puts a rising number into the file, so each saved state
  // can be told apart later. The counter is captured by reference and must outlive the writes.
  hooks.write_rekordbox_xml = [&written](const zadidevi::Library&, const fs::path& file,
                                         const zadidevi::RekordboxWriteOptions&) {
    write_file(file, "<DJ_PLAYLISTS> version " + std::to_string(++written));
    return zadidevi::XmlWriteResult{{file}, {}};
  };
  zadidevi::ScopedFormatHooks scoped(hooks);
  zadidevi::WriteArgs args;
  // A fixed clock gives the three writes the same stamp, which forces the name clash without
  // relying on the speed of the machine.
  const auto noon = std::chrono::system_clock::from_time_t(1700000000);
  args.clock = [noon] { return noon; };
  // The first write finds no file and makes no backup. The second saves version 1 under the bare
  // stamp, and the third saves version 2 under -2, so three writes leave two backups.
  for (int i = 0; i < 3; ++i) zadidevi::write(zadidevi::Library("x"), zadidevi::RekordboxXml(xml), {}, std::nullopt, args);
  // What another program opens: the third version, and the two before it kept apart.
  EXPECT_EQ(read_file(xml), "<DJ_PLAYLISTS> version 3");
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path() != xml) backups.push_back(e.path().filename().string());
  std::sort(backups.begin(), backups.end());
  // The lines below index both names, so a wrong count has to end the test here.
  ASSERT_EQ(backups.size(), 2u);
  const std::string stamp = safeguards::stamp(noon);
  EXPECT_EQ(backups, (std::vector<std::string>{"rekordbox.xml.zadidevi-" + stamp, "rekordbox.xml.zadidevi-" + stamp + "-2"}));
  EXPECT_EQ(read_file(dir.path() / backups[0]), "<DJ_PLAYLISTS> version 1");
  EXPECT_EQ(read_file(dir.path() / backups[1]), "<DJ_PLAYLISTS> version 2");
}

}  // namespace
