/*
 * Builds small fake worlds and checks what the device code reports about them: roots from the
 * environment, mount-table lines, advice notes, DJ libraries, drives, and the processes using a
 * drive. A TempDir holds the sticks, the mounts file and the process folder, while FakeFacts
 * answers where the code would ask the system about processes or partitions. The helpers write
 * just the files that detection looks for, so a test lays out a tree, calls the function and
 * compares whole lists, order included. Folders whose paths are matched against mount lines or
 * link targets are made canonical first, since a temp folder may itself be reached through a
 * symlink.
 */
#include "zadidevi/devices.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "base/mount_table.hpp"
#include "base/text.hpp"
#include "zadidevi/processes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zadidevi;
using namespace zadidevi::devices;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Process facts given by the test.
class FakeFacts : public SystemFacts {
 public:
  // With false, drive_users and native_drives must return nothing even though the lists below stay
  // filled.
  bool present = true;
  std::vector<ProcessInfo> list;
  // Keyed by process id. An id without an entry has no open files, which is not the same as being
  // refused.
  std::map<long, std::vector<fs::path>> files;
  std::map<long, std::string> refusals;  // "denied" or "gone"
  std::vector<Partition> parts;
  bool available() const override { return present; }
  std::vector<ProcessInfo> processes() const override { return list; }
  // Refusals are looked up first, so an id present in both maps throws. Only the exact text
  // "denied" gives AccessDenied; any other text gives NoSuchProcess.
  std::vector<fs::path> open_files(long pid) const override {
    if (auto r = refusals.find(pid); r != refusals.end()) {
      if (r->second == "denied") throw AccessDenied("denied");
      throw NoSuchProcess("gone");
    }
    auto f = files.find(pid);
    return f == files.end() ? std::vector<fs::path>{} : f->second;
  }
  std::vector<Partition> partitions() const override { return parts; }
};

// Writes a single marker file, stick/folder/rekordbox/db. Its content is no real database, so a
// test that finds the library shows that the file's place and name are enough.
void make_export(const fs::path& stick, const std::string& folder = "PIONEER", const std::string& db = "export.pdb") {
  write_file(stick / folder / "rekordbox" / db, "pdb");
}
void make_serato(const fs::path& stick) { write_file(stick / "_Serato_" / "database V2", "db"); }

TEST(Drives, RootsComeFromTheEnvironment) {
  // A null value stands for an unset variable. Unset and empty both give the four defaults, but
  // ":" is a set value with nothing between its separators, so it gives no roots at all. Empty
  // pieces are dropped, which is why "/a::/b" gives two roots.
  struct Case {
    const char* value;
    std::vector<fs::path> roots;
  } cases[] = {
      {nullptr, {"/media", "/run/media", "/mnt", "/Volumes"}},
      {"", {"/media", "/run/media", "/mnt", "/Volumes"}},
      {"/a::/b", {"/a", "/b"}},
      {":", {}},
  };
  for (const auto& c : cases) {
    ScopedEnv env("USB_ROOTS", c.value);
    EXPECT_EQ(usb_roots(), c.roots) << (c.value ? c.value : "(unset)");
  }
}

TEST(Drives, MountTableFieldsAndEscapes) {
  // A backslash followed by three octal digits is one character: \040 is 4 * 8 = 32, a space, and
  // \134 is 64 + 24 + 4 = 92, the backslash itself. Fewer than three octal digits, as in "\04" at
  // the end or "\4a0", leave the text as it is.
  struct Case {
    std::string field;
    std::string text;
  } cases[] = {
      {"/media/usb\\040stick", "/media/usb stick"},
      {"a\\011b\\012c\\134d", "a\tb\nc\\d"},
      {"end\\04", "end\\04"},
      {"x\\4a0y", "x\\4a0y"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::mount_table::unescape(c.field), c.text) << c.field;

  TempDir dir;
  write_file(dir / "mounts",
             "/dev/sdb1 /media/usb\\040stick vfat rw,relatime 0 0\n"
             "onlytwo fields\n"
             "\n"
             "proc /proc proc rw 0 0\n");
  // Of the four lines, the one with two fields and the blank one are dropped without an error. The
  // proc line stays, because mounts() only parses; choosing real drives is left to list_drives.
  const auto lines = mounts(dir / "mounts");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].device, "/dev/sdb1");
  EXPECT_EQ(lines[0].mountpoint, fs::path("/media/usb stick"));
  EXPECT_EQ(lines[0].fstype, "vfat");
  EXPECT_TRUE(mounts(dir / "missing").empty());
  EXPECT_TRUE(mounts(dir.path()).empty());  // a folder is no table
}

TEST(Drives, AdviceNotesFollowTheFileSystem) {
  TempDir dir;
  // Types are matched without regard to case, and the FAT names, tmpfs and an unknown (empty) type
  // get no advice. A type that has no text of its own, such as ext4, is named in the general note.
  struct Case {
    std::string type;
    std::vector<std::string> notes;
  } cases[] = {
      {"vfat", {}},
      {"msdos", {}},
      {"fat", {}},
      {"FAT32", {}},
      {"tmpfs", {}},
      {"", {}},
      {"EXFAT",
       {"exFAT: fine on a laptop (DDJ-400/FLX4) and the CDJ-3000, but CDJ-2000NXS2 and older players only read FAT32."}},
      {"ntfs3",
       {"NTFS: rekordbox won't write to it, macOS only reads it, and no player reads it. Use exFAT (laptop only) or "
        "FAT32."}},
      {"fuseblk",
       {"A FUSE filesystem (often exFAT or NTFS): if it's NTFS, reformat it; exFAT is fine on a laptop, but "
        "CDJ-2000NXS2 and older players only read FAT32."}},
      {"ext4",
       {"Formatted ext4: Windows and macOS laptops may not read it, and players only read FAT32 (the CDJ-3000 also "
        "reads exFAT)."}},
  };
  for (const auto& c : cases) {
    // The same writable temp folder serves each case, so the notes can differ only through the
    // type and no access note gets mixed in.
    const Drive d = drive(dir.path(), c.type, "/dev/x");
    EXPECT_EQ(d.notes, c.notes) << c.type;
    EXPECT_EQ(d.fstype, base::text::lower(c.type));
    EXPECT_TRUE(d.writable);
    // The size comes from whatever file system holds the temp folder, so only its being above zero
    // can be checked.
    EXPECT_GT(d.total_bytes, 0);
    EXPECT_EQ(d.label, dir.path().filename().string());
  }
  // "/" has no last name to use as a label, so the path itself is the label.
  EXPECT_EQ(drive("/").label, "/");
  EXPECT_EQ(drive(dir.path() / "gone").total_bytes, 0);  // usage unknown, still listed
  // A folder nobody may write to (here one that is gone, so even root cannot): the access
  // note comes first, then the file-system note.
  EXPECT_EQ(drive(dir.path() / "gone", "NTFS").notes,
            (std::vector<std::string>{
                "Not writable here: check USB_MOUNT_MODE and that the container runs as your user.",
                "NTFS: rekordbox won't write to it, macOS only reads it, and no player reads it. Use exFAT (laptop "
                "only) or FAT32."}));

  // Root may write whatever the mode bits say, so this part makes sense only for another user.
  if (::geteuid() != 0) {
    fs::create_directories(dir / "ro");
    ::chmod((dir / "ro").c_str(), 0555);
    // Mode 0555 allows reading and entering but not writing, so an existing folder also gets the
    // access note ahead of the NTFS one.
    const Drive ro = drive(dir / "ro", "ntfs");
    ASSERT_EQ(ro.notes.size(), 2u);
    EXPECT_EQ(ro.notes[0], "Not writable here: check USB_MOUNT_MODE and that the container runs as your user.");
    ::chmod((dir / "ro").c_str(), 0755);
  }
}

TEST(Drives, LibrariesAtTheTop) {
  TempDir dir;
  EXPECT_TRUE(libraries(dir / "missing").empty());
  make_export(dir / "both");
  make_export(dir / "both", ".PIONEER", "exportLibrary.db");
  make_serato(dir / "both");
  const auto both = libraries(dir / "both");
  // Three marker files but two libraries: PIONEER and .PIONEER on one stick count as a single
  // rekordbox_usb entry, which comes before Serato.
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].at("format"), "rekordbox_usb");
  // A rekordbox entry's path is the drive, while a Serato entry's path is the _Serato_ folder,
  // with the drive kept apart in serato_root.
  EXPECT_EQ(both[0].at("path"), (dir / "both").string());
  EXPECT_EQ(both[1].at("format"), "serato");
  EXPECT_EQ(both[1].at("path"), (dir / "both" / "_Serato_").string());
  EXPECT_EQ(both[1].at("serato_root"), (dir / "both").string());

  // A folder given with a trailing separator is named in its normal form.
  const auto slashed = libraries(fs::path((dir / "both").string() + "/"));
  ASSERT_EQ(slashed.size(), 2u);
  EXPECT_EQ(slashed[0].at("path"), (dir / "both").string());
  EXPECT_EQ(slashed[1].at("path"), (dir / "both" / "_Serato_").string());
  EXPECT_EQ(drive(fs::path((dir / "both").string() + "/")).libraries, both);

  // The newer-named database is enough without an export.pdb beside it.
  make_export(dir / "new", "PIONEER", "exportLibrary.db");
  EXPECT_EQ(libraries(dir / "new").size(), 1u);
  write_file(dir / "bare" / "database V2", "db");  // not inside _Serato_
  EXPECT_TRUE(libraries(dir / "bare").empty());
  // A folder that bears the database's name must not count; the marker has to be a file.
  fs::create_directories(dir / "folder" / "PIONEER" / "rekordbox" / "export.pdb");
  EXPECT_TRUE(libraries(dir / "folder").empty());
}

TEST(Drives, ListsMountsAndLibraryFoldersBelowTheRoots) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "media";
  // These three exist so that their mount lines can qualify. "absent", named in the table below,
  // is deliberately not created.
  fs::create_directories(root / "usb stick");
  fs::create_directories(root / "twice");
  fs::create_directories(root / "procfs");
  make_export(root / "usb stick" / "inner");   // inside a mounted drive: not separate
  make_export(root / "user" / "Stick");        // two levels down, no mount line
  make_export(root / "user" / "Stick" / "x");  // inside a library folder
  make_export(root / ".Trashes");              // hidden
  make_serato(root / "$RECYCLE" );             // hidden by its "$"
  fs::create_directories(root / "empty");
  // The table writes the space as \040 while the folder has a real one, so a match needs the
  // unescaped form. The proc line is left out although its folder exists, the root is left out
  // because only places below it count, and "absent" is left out because no such folder exists.
  write_file(dir / "mounts",
             "/dev/sdb1 " + (root / "usb\\040stick").string() + " vfat rw 0 0\n" +
             "/dev/sdc1 " + (root / "twice").string() + " vfat rw 0 0\n" +
             "/dev/sdd1 " + (root / "twice").string() + " EXFAT rw 0 0\n" +
             "proc " + (root / "procfs").string() + " proc rw 0 0\n" +
             "/dev/sde1 " + root.string() + " ext4 rw 0 0\n" +
             "/dev/sdf1 " + (root / "absent").string() + " vfat rw 0 0\n");
  // A root that does not exist is skipped without an error.
  const auto drives = list_drives(std::vector<fs::path>{root, dir / "no-such-root"}, dir / "mounts");
  std::vector<std::string> paths;
  for (const auto& d : drives) paths.push_back(d.path);
  // The order follows the paths, not the table: "twice" comes first although its lines stand after
  // the stick's.
  EXPECT_EQ(paths, (std::vector<std::string>{(root / "twice").string(), (root / "usb stick").string(),
                                             (root / "user" / "Stick").string()}));
  EXPECT_EQ(drives[0].device, "/dev/sdd1");  // the later line wins
  EXPECT_EQ(drives[0].fstype, "exfat");
  EXPECT_EQ(drives[1].label, "usb stick");
  EXPECT_TRUE(drives[1].notes.empty());
  // This drive was found by its library folder alone, so no type is known and no file-system note
  // can follow.
  EXPECT_EQ(drives[2].fstype, "");
  EXPECT_EQ(drives[2].libraries.size(), 1u);
  EXPECT_TRUE(drives[2].notes.empty());

  const auto dict = drives[2].as_dict();
  std::vector<std::string> keys;
  for (auto it = dict.begin(); it != dict.end(); ++it) keys.push_back(it.key());
  // The keys are not in alphabetical order, so the JSON object has to keep the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "label", "fstype", "device", "total_bytes", "free_bytes",
                                            "writable", "libraries", "notes"}));
  EXPECT_EQ(dict["libraries"][0]["format"], "rekordbox_usb");

  // No roots at all: nothing from the table or the folders.
  EXPECT_TRUE(list_drives(std::vector<fs::path>{}, dir / "mounts").empty());
}

TEST(Drives, LibraryFoldersAreHiddenOnlyByTheDetectionRule) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "media";
  make_export(root / ".mixxx");           // a leading dot, but never a hidden name
  make_export(root / ".Trashes");
  make_serato(root / "$RECYCLE.BIN");
  make_export(root / "user" / ".cache");  // hidden two levels down
  make_export(root / ".mixxx" / "inner"); // inside a listed library folder
  // The table exists but has no lines, so the folder search is the only way for a drive to be
  // listed.
  write_file(dir / "mounts", "");
  std::vector<std::string> paths;
  for (const auto& d : list_drives(std::vector<fs::path>{root}, dir / "mounts")) paths.push_back(d.path);
  EXPECT_EQ(paths, std::vector<std::string>{(root / ".mixxx").string()});
}

TEST(Drives, PartitionsOnlyWithoutAMountTable) {
  TempDir dir;
  FakeFacts facts;
  facts.parts = {{"/Volumes", "/dev/disk1", "apfs"}, {"/Volumes/none-here-xyz", "/dev/disk2", "msdos"}};
  // The real /Volumes does not exist here, so no partition qualifies; the facility is asked
  // only when the table file is missing.
  EXPECT_TRUE(native_drives(facts).empty());
  facts.present = false;
  EXPECT_TRUE(native_drives(facts).empty());
}

// Makes `at` a symlink to `target`, creating the folders above it. The target need not exist,
// since a symlink only stores text; that is how a name like socket:[123] or a track that was never
// written can be used.
void link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

TEST(DriveUsers, ReadsTheProcessFolder) {
  TempDir dir;
  const fs::path stick = fs::canonical(dir.path()) / "stick";
  fs::create_directories(stick / "Music");
  // Shares the beginning "stick" with the drive's name. Process 8 works in it and must not be
  // reported, so paths have to be compared by whole components and not as text.
  fs::create_directories(dir / "stick-long");
  const fs::path proc = dir / "proc";
  write_file(proc / "100" / "comm", "cp\n");
  link(stick / "Music" / "a.mp3", proc / "100" / "fd" / "3");
  // Two files open on the stick still give one entry for the process, which names a.mp3.
  link(stick / "Music" / "b.mp3", proc / "100" / "fd" / "4");
  write_file(proc / "99" / "comm", "bash\n");
  link(stick, proc / "99" / "cwd");
  link(stick / "Music" / "z.mp3", proc / "99" / "fd" / "1");  // the working folder comes first
  // Has neither a working folder nor open files here; it is reported for its name alone, as
  // running.
  write_file(proc / "7" / "comm", "Rekordbox Agent\n");
  write_file(proc / "8" / "comm", "sibling\n");
  link(dir / "stick-long", proc / "8" / "cwd");
  link("socket:[123]", proc / "8" / "fd" / "0");
  fs::create_directories(proc / "8" / "fd");
  // A process without an fd folder is passed over and must not end the listing.
  write_file(proc / "9" / "comm", "nofd\n");
  // The calling process is left out even though its working folder is the stick.
  write_file(proc / std::to_string(::getpid()) / "comm", "self\n");
  link(stick, proc / std::to_string(::getpid()) / "cwd");
  fs::create_directories(proc / std::to_string(::getpid()) / "fd");
  // Not a number, so it is no process entry.
  fs::create_directories(proc / "self");
  const auto users = drive_users(stick, proc);
  // Open paths are shown relative to the stick, so the stick itself appears as ".". The line break
  // that ends each comm file is not part of the name.
  EXPECT_EQ(users, (std::vector<std::string>{"Rekordbox Agent (running), process 7", "bash (has . open), process 99",
                                             "cp (has Music/a.mp3 open), process 100"}));
  // A DJ program is reported whichever drive is asked about, even one that does not exist; the
  // other processes drop out because nothing of theirs lies there.
  EXPECT_TRUE(drive_users(dir / "elsewhere", proc).size() == 1u);  // only the DJ program
}

TEST(DriveUsers, AsksTheProcessFactsWithoutAProcFolder) {
  TempDir dir;
  const fs::path stick = fs::canonical(dir.path());
  FakeFacts facts;
  // Process 5 has an empty name, which is shown as "?". Process 6 has no open files and is listed
  // only because its name, compared without case, is a DJ program's.
  facts.list = {{5, std::string("")}, {6, std::string("SERATO DJ Pro")}, {7, std::string("denied")},
                {8, std::string("gone")}, {9, std::string("vlc")}, {static_cast<long>(::getpid()), std::string("me")}};
  facts.files[5] = {stick / "a.mp3"};
  // The stick itself among the open files is passed over in favour of the file below it, so the
  // entry names Music/b.flac.
  facts.files[9] = {stick, stick / "Music" / "b.flac"};
  facts.files[static_cast<long>(::getpid())] = {stick / "a.mp3"};
  // Neither a refusal nor a vanished process may stop the listing: process 9 comes after both and
  // is still reported.
  facts.refusals[7] = "denied";
  facts.refusals[8] = "gone";
  EXPECT_EQ(drive_users(stick, dir / "no-proc", facts),
            (std::vector<std::string>{"? (has a.mp3 open), process 5", "SERATO DJ Pro (running), process 6",
                                      "vlc (has Music/b.flac open), process 9"}));
  facts.present = false;
  EXPECT_TRUE(drive_users(stick, dir / "no-proc", facts).empty());
}

TEST(Processes, NamesAreComparedByTheirBeginning) {
  // Only the beginning counts, so version numbers and extensions do no harm while "my-mixxx" does
  // not match. For Serato the beginning must reach past the brand, since "Serato Studio" is not a
  // match.
  struct Case {
    std::string name;
    bool mixxx;
    bool serato;
  } cases[] = {
      {"Mixxx", true, false},
      {"MIXXX.exe", true, false},
      {"mixxx-2.4.1", true, false},
      {"my-mixxx", false, false},
      {"Serato DJ Pro", false, true},
      {"serato dj lite.app", false, true},
      {"Serato Studio", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    FakeFacts facts;
    // The second process has no readable name; it must match nothing and cause no failure.
    facts.list = {{1, c.name}, {2, std::nullopt}};
    EXPECT_EQ(processes::mixxx_running(facts), c.mixxx) << c.name;
    EXPECT_EQ(processes::serato_running(facts), c.serato) << c.name;
  }
  FakeFacts any;
  any.list = {{1, std::string("x")}};
  // With no names to look for nothing matches, whereas an empty name is the beginning of every
  // name.
  EXPECT_FALSE(processes::running({}, any));
  EXPECT_TRUE(processes::running({""}, any));
  // The name is lowered and its last extension cut, but only within the last path component, so
  // the dot in "/opt/a.b/run" stays. Leading dots start no extension: "..x" is left whole. A
  // version can lose its tail this way, as "tool-1.2" does.
  struct Stem {
    std::string name;
    std::string comparable;
  } stems[] = {{"Mixxx.app", "mixxx"}, {".hidden", ".hidden"}, {"..x", "..x"}, {"tool-1.2", "tool-1"},
               {"/opt/a.b/run", "/opt/a.b/run"}, {"/opt/run.sh", "/opt/run"}};
  for (const auto& s : stems) EXPECT_EQ(processes::comparable_name(s.name), s.comparable) << s.name;
}

}  // namespace
