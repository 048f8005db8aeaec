#include "zadidevi/detect.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zadidevi {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

const std::string kXmlHead = "<?xml version=\"1.0\"?>\n<DJ_PLAYLISTS Version=\"1.0.0\">";

// Entries as (format, path[, serato_root]) lines, easy to compare and to print.
std::vector<std::string> lines(const std::vector<LibraryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::string line;
    // The keys are printed in the entry's own order, so the helpers below must spell them as
    // format, path, serato_root.
    for (const auto& [key, value] : e) line += (line.empty() ? "" : " | ") + key + "=" + value;
    out.push_back(line);
  }
  return out;
}

// An export is reported by the folder that holds PIONEER or .PIONEER, not by the database file,
// unlike Mixxx and master.db.
std::string usb(const fs::path& p) { return "format=rekordbox_usb | path=" + p.string(); }
std::string serato(const fs::path& p, const std::string& root) {
  return "format=serato | path=" + p.string() + " | serato_root=" + root;
}
std::string mixxx(const fs::path& p) { return "format=mixxx | path=" + p.string(); }
std::string master(const fs::path& p) { return "format=rekordbox_db | path=" + p.string(); }
std::string xml(const fs::path& p) { return "format=rekordbox_xml | path=" + p.string(); }

TEST(DetectLibraries, FolderProbes) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // relative to the folder
    std::vector<std::string> expected;  // with "@" standing for the folder
  };
  // The rows also fix the order of the results: export, Serato, Mixxx, master.db. In the "inner"
  // row master.db is created as a folder, so it must not count as a database.
  const Case cases[] = {
      {"export in PIONEER", {"PIONEER/rekordbox/export.pdb"}, {"usb:@"}},
      {"OneLibrary in .PIONEER", {".PIONEER/rekordbox/exportLibrary.db"}, {"usb:@"}},
      {"both export folders: one entry",
       {"PIONEER/rekordbox/export.pdb", ".PIONEER/rekordbox/exportLibrary.db"},
       {"usb:@"}},
      {"Serato in _Serato_", {"_Serato_/database V2"}, {"serato:@/_Serato_"}},
      {"Serato database in the folder itself", {"database V2"}, {"serato:@"}},
      {"Mixxx: the folder's database wins over .mixxx", {"mixxxdb.sqlite", ".mixxx/mixxxdb.sqlite"}, {"mixxx:@/mixxxdb.sqlite"}},
      {"Mixxx in .mixxx", {".mixxx/mixxxdb.sqlite"}, {"mixxx:@/.mixxx/mixxxdb.sqlite"}},
      {"master.db in rekordbox", {"rekordbox/master.db"}, {"master:@/rekordbox/master.db"}},
      {"export and Serato: both, export first",
       {"_Serato_/database V2", "PIONEER/rekordbox/export.pdb", "mixxxdb.sqlite", "master.db"},
       {"usb:@", "serato:@/_Serato_", "mixxx:@/mixxxdb.sqlite", "master:@/master.db"}},
      {"master.db hides the XML files", {"master.db", "a.xml"}, {"master:@/master.db"}},
      {"a folder named like a database is no file", {"master.db/inner"}, {}},
      {"capital Master.db is no library", {"Master.db"}, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // XML files get the real marker, so a.xml would be found if master.db didn't suppress it.
    for (const auto& f : c.files) write_file(dir / f, f.ends_with(".xml") ? kXmlHead : "x");
    std::vector<std::string> expected;
    for (const auto& e : c.expected) {
      // "serato:@/_Serato_" splits at the first colon into the kind and "@/_Serato_", and then the
      // leading @ is swapped for the temporary folder.
      const auto colon = e.find(':');
      const std::string kind = e.substr(0, colon);
      std::string rest = e.substr(colon + 1);
      rest.replace(0, 1, dir.path().string());
      if (kind == "usb") expected.push_back(usb(rest));
      // The root is "/" because the temporary folder is expected to lie outside removable mounts
      // such as /media or /mnt.
      if (kind == "serato") expected.push_back(serato(rest, "/"));
      if (kind == "mixxx") expected.push_back(mixxx(rest));
      if (kind == "master") expected.push_back(master(rest));
    }
    EXPECT_EQ(lines(detect_libraries(dir.path())), expected) << c.what;
  }
}

TEST(DetectLibraries, XmlFilesOfAFolder) {
  TempDir dir;
  // Written from c112 down to c101, so creation order can't pass for the sorted order the result
  // must have.
  for (int i = 12; i >= 1; --i) write_file(dir / ("c" + std::to_string(100 + i) + ".xml"), kXmlHead);
  write_file(dir / "a-not-rekordbox.xml", "<?xml version=\"1.0\"?><playlist/>");
  // "U" sorts before "c", so this file would be in the result if the folder scan accepted an
  // upper-case extension.
  write_file(dir / "UPPER.XML", kXmlHead);
  write_file(dir / ".hidden.xml", kXmlHead);
  // Thirteen files qualify but ten are returned: .hidden.xml, then c101 to c109. The file without
  // the marker sorts before c101 and still takes none of the ten places, so the limit counts
  // matches, not files looked at.
  std::vector<std::string> expected{xml(dir / ".hidden.xml")};
  for (int i = 1; i <= 9; ++i) expected.push_back(xml(dir / ("c" + std::to_string(100 + i) + ".xml")));
  EXPECT_EQ(lines(detect_libraries(dir.path())), expected);
}

TEST(DetectLibraries, MarkerMustLieWithinTheHead) {
  const struct {
    std::size_t padding;
    // With 2036 spaces the 12-byte marker ends exactly at byte 2048 and is found. One more space
    // pushes its last letter out, although the file itself goes on for another 100 bytes.
    bool found;
  } cases[] = {{2048 - 12, true}, {2048 - 11, false}, {0, true}, {5000, false}};
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "c.xml", std::string(c.padding, ' ') + "DJ_PLAYLISTS" + std::string(100, ' '));
    EXPECT_EQ(is_rekordbox_xml(dir / "c.xml"), c.found) << c.padding;
    EXPECT_EQ(detect_libraries(dir.path()).size(), c.found ? 1u : 0u) << c.padding;
  }
  // A missing file and a folder both answer false instead of throwing.
  EXPECT_FALSE(is_rekordbox_xml("/nonexistent/file.xml"));
  TempDir dir;
  EXPECT_FALSE(is_rekordbox_xml(dir.path()));
}

TEST(DetectLibraries, SingleFiles) {
  TempDir dir;
  const fs::path stick = dir / "stick";
  write_file(stick / "PIONEER/rekordbox/export.pdb", "x");
  write_file(dir / "lib/mixxxdb.sqlite", "x");
  write_file(dir / "lib/master.db", "x");
  write_file(dir / "lib/_Serato_/database V2", "x");
  // Named directly, an upper-case .XML is accepted, unlike in a folder scan.
  write_file(dir / "lib/Collection.XML", kXmlHead);
  write_file(dir / "lib/other.xml", "<nothing/>");
  write_file(dir / "lib/notes.txt", "x");
  const struct {
    fs::path file;
    std::vector<std::string> expected;
  } cases[] = {
      {stick / "PIONEER/rekordbox/export.pdb", {usb(stick)}},
      {dir / "lib/mixxxdb.sqlite", {mixxx(dir / "lib/mixxxdb.sqlite")}},
      {dir / "lib/master.db", {master(dir / "lib/master.db")}},
      {dir / "lib/_Serato_/database V2", {serato(dir / "lib/_Serato_", "/")}},
      {dir / "lib/Collection.XML", {xml(dir / "lib/Collection.XML")}},
      {dir / "lib/other.xml", {}},
      {dir / "lib/notes.txt", {}},
      {dir / "missing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines(detect_libraries(c.file)), c.expected) << c.file;
}

TEST(DetectLibraries, RelativeExportFileNeedsThreeAncestors) {
  TempDir dir;
  write_file(dir / "rekordbox/export.pdb", "x");
  // The working folder belongs to the whole process, so it is saved here and put back before the
  // checks and before the temporary folder is removed.
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  // From this path one can climb to rekordbox and then to the current folder, which is one level
  // short. With PIONEER in front, the third level is the current folder, reported as ".".
  const auto two = detect_libraries("rekordbox/export.pdb");
  write_file(dir / "PIONEER/rekordbox/export.pdb", "x");
  const auto three = detect_libraries("PIONEER/rekordbox/export.pdb");
  fs::current_path(old);
  EXPECT_TRUE(two.empty());
  EXPECT_EQ(lines(three), std::vector<std::string>{usb(".")});
}

TEST(DetectLibraries, CurrentFolderAddsNothingToThePaths) {
  TempDir dir;
  write_file(dir / "_Serato_/database V2", "x");
  write_file(dir / "mixxxdb.sqlite", "x");
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  // Both calls must run while the working folder is changed. The results have to start with
  // "_Serato_", not "./_Serato_".
  const auto found = detect_libraries(".");
  const auto from_file = detect_libraries("_Serato_/database V2");
  fs::current_path(old);
  EXPECT_EQ(lines(found), (std::vector<std::string>{serato("_Serato_", "/"), mixxx("mixxxdb.sqlite")}));
  EXPECT_EQ(lines(from_file), std::vector<std::string>{serato("_Serato_", "/")});
}

// A missing folder and an empty one give the same empty list, with no exception.
TEST(DetectLibraries, MissingFolderAnswersNothing) {
  EXPECT_TRUE(detect_libraries("/nonexistent/place").empty());
  TempDir dir;
  EXPECT_TRUE(detect_libraries(dir.path()).empty());
}

TEST(SeratoRoot, RemovablePrefixes) {
  const struct {
    std::string drive;
    std::string root;
  } cases[] = {
      {"/Volumes/USB", "/Volumes/USB"}, {"/media/ann/KEY", "/media/ann/KEY"}, {"/mnt/a/b", "/mnt/a/b"},
      {"/run/media/ann/X", "/run/media/ann/X"}, {"/mnt", "/"}, {"/Volumes", "/"}, {"/home/ann/Music", "/"},
      {"/volumes/usb", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(serato_root(c.drive), c.root) << c.drive;
}

TEST(SeratoRoot, EntryOfADatabaseOnAVolume) {
  // The volume path text is what counts: a database under "/Volumes/..." cannot be made
  // here, so the text test is shown through serato_root and the home case through a file.
  TempDir dir;
  write_file(dir / "_Serato_/database V2", "x");
  EXPECT_EQ(lines(detect_libraries(dir / "_Serato_/database V2")),
            std::vector<std::string>{serato(dir / "_Serato_", "/")});
}

TEST(IsHidden, ComponentsBelowTheRoot) {
  const struct {
    std::string path;
    std::string root;
    bool hidden;
  } cases[] = {
      {"/media/usb/.Trash/x.mp3", "/media/usb", true},
      {"/media/usb/$RECYCLE.BIN/x", "/media/usb", true},
      {"/media/.usb/x.mp3", "/media/.usb", false},
      {"/media/usb/.mixxx/mixxxdb.sqlite", "/media/usb", false},
      {"/media/usb/a/../x", "/media/usb", true},
      {"/elsewhere/.x", "/media/usb", false},
      {"/media/usb", "/media/usb", false},
      {"/media/usb/Music/a.mp3", "/media/usb/", false},
      {"/media/usbx/.a", "/media/usb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hidden(c.path, c.root), c.hidden) << c.path << " in " << c.root;
}

}  // namespace
}  // namespace zadidevi
